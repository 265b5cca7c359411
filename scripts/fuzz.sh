#!/usr/bin/env bash
# Builds an AFL++ fuzz target and fuzzes it until stopped, or for a given
# number of seconds:
#
#   scripts/fuzz.sh [-t TARGET] [-j N] [--fresh] [seconds] [output-dir]
#
#   -t TARGET  J2K (the default: raw codestreams), JP2 (JP2 files), or any
#              other tvx_decompress_fuzzer_TARGET that fuzzers/ builds,
#              e.g. J2K_options
#   -j N       N instances: one main, N-1 secondary (default 1)
#   --fresh    start a new run; the previous findings are kept aside in
#              OUTPUT/TARGET/afl.<date>. Without it, a run resumes the last.
#
# Findings go to OUTPUT/TARGET/afl/ (OUTPUT defaults to fuzz-out). Seeds are
# the corpus files under $TVX_TEST_DATA (default ../shared/corpus) that suit
# the target, minimised with afl-cmin once and kept in OUTPUT/TARGET/seeds/
# until the corpus changes; without a corpus the script writes a few small
# codestreams itself.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

target=J2K
instances=1
fresh=0
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
        -t) target="${2:?-t needs a target name}"; shift 2 ;;
        -t*) target="${1#-t}"; shift ;;
        -j) instances="${2:?-j needs a number}"; shift 2 ;;
        -j*) instances="${1#-j}"; shift ;;
        --fresh) fresh=1; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1 (see scripts/fuzz.sh -h)" >&2; exit 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
duration="${positional[0]:-0}"
out="${positional[1]:-fuzz-out}"
[[ "$duration" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: the duration is a number of seconds, not \"$duration\"" >&2; exit 2; }
[[ "$instances" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: -j needs a positive number, not \"$instances\"" >&2; exit 2; }
[[ "$target" =~ ^[A-Za-z0-9_]+$ ]] || { echo "fuzz.sh: \"$target\" is not a target name" >&2; exit 2; }

tvx_ensure_packages "${TVX_BUILD_PACKAGES[@]}" "${TVX_FUZZ_PACKAGES[@]}"
export TVX_TEST_DATA="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"

# ---------------------------------------------------------------- build
name="tvx_decompress_fuzzer_$target"
cmake --preset fuzz-afl >/dev/null
available=$(ninja -C build/fuzz-afl -t targets all 2>/dev/null |
    sed -n 's/^\(tvx_decompress_fuzzer_[A-Za-z0-9_]*\): .*/\1/p' | sort -u | sed 's/^tvx_decompress_fuzzer_//')
if ! grep -qx "$target" <<<"$available"; then
    echo "fuzz.sh: this tree has no fuzz target $name." >&2
    echo "Targets it builds: $(echo $available)" >&2
    exit 2
fi
cmake --build --preset fuzz-afl -j "${TVX_JOBS:-$(nproc)}" --target "$name"
binary="build/fuzz-afl/fuzzers/$name"

# ---------------------------------------------------------------- seeds and dictionaries
codestreams=(-name '*.j2k' -o -name '*.j2c' -o -name '*.jpc' -o -name '*.jhc')
case "$target" in
    JP2*) patterns=(-name '*.jp2' -o -name '*.jph'); dicts=(fuzzers/jp2.dict fuzzers/j2k.dict) ;;
    # The options target takes codestreams and JP2 files both.
    J2K_options) patterns=("${codestreams[@]}" -o -name '*.jp2' -o -name '*.jph'); dicts=(fuzzers/jp2.dict fuzzers/j2k.dict) ;;
    *) patterns=("${codestreams[@]}"); dicts=(fuzzers/j2k.dict) ;;
esac
dict_args=()
for d in "${dicts[@]}"; do [ -f "$d" ] && dict_args+=(-x "$d"); done

work="$out/$target"
mkdir -p "$work"
raw=()
if [ -d "$TVX_TEST_DATA" ]; then
    # Small files only: AFL++ works best on short inputs.
    mapfile -d '' raw < <(find "$TVX_TEST_DATA" -type f \( "${patterns[@]}" \) -size -256k -print0 | sort -z)
fi
# The minimised set is kept until the files it was made from change.
key=$( { echo "$target"; for f in "${raw[@]}"; do stat -c '%s %Y %n' "$f"; done; } | sha256sum | cut -c1-16)
seeds="$work/seeds"
if [ "$(cat "$work/seeds.key" 2>/dev/null)" != "$key" ] || [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
    rm -rf "$seeds" "$work/seeds.raw"
    mkdir -p "$work/seeds.raw"
    if [ ${#raw[@]} -gt 0 ]; then
        n=0
        for f in "${raw[@]}"; do cp "$f" "$work/seeds.raw/$n-$(basename "$f")"; n=$((n + 1)); done
    else
        echo "no corpus files for $target at $TVX_TEST_DATA: using built-in seeds"
        scripts/make_seeds.sh "$work/seeds.raw"
    fi
    # The repository's own codestreams reach what the corpus barely does.
    case "$target" in
        JP2*) cp fuzzers/seeds/*.jp2 "$work/seeds.raw/" ;;
        J2K_options) cp fuzzers/seeds/* "$work/seeds.raw/" ;;
        *) cp fuzzers/seeds/*.j2k "$work/seeds.raw/" ;;
    esac
    echo "minimising $(ls "$work/seeds.raw" | wc -l) seeds with afl-cmin"
    AFL_ALLOW_TMP=1 afl-cmin -i "$work/seeds.raw" -o "$seeds" -t 10000 -m none -- "$binary" >"$work/cmin.log" 2>&1 || {
        echo "afl-cmin failed (see $work/cmin.log); fuzzing from all the seeds"
        rm -rf "$seeds"
        cp -r "$work/seeds.raw" "$seeds"
    }
    rm -rf "$work/seeds.raw"
    echo "$key" >"$work/seeds.key"
fi
echo "$(ls "$seeds" | wc -l) seeds in $seeds"

# ---------------------------------------------------------------- findings
findings="$work/afl"
if [ "$fresh" = 1 ] && [ -d "$findings" ]; then
    kept="$work/afl.$(date +%Y%m%d-%H%M%S)"
    mv "$findings" "$kept"
    echo "previous findings kept in $kept"
elif [ -d "$findings" ]; then
    echo "resuming the run in $findings (--fresh starts a new one)"
fi
mkdir -p "$findings"

replay() {
    echo "Crashes are in $findings/*/crashes/, hangs in $findings/*/hangs/. Replay them with the reproducer:"
    echo "  cmake --preset asan && cmake --build --preset asan --target $name"
    echo "  build/asan/fuzzers/$name -timeout 10 $findings/main/crashes/"
}
replay

# ---------------------------------------------------------------- fuzzing
export AFL_SKIP_CPUFREQ=1
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_AUTORESUME=1
# The kernel keeps every instance within the CPUs this script may use
# (taskset, a container's set); AFL++'s own binding would not.
export AFL_NO_AFFINITY=1
args=(-i "$seeds" -o "$findings" "${dict_args[@]}" -t 10000)
[ "$duration" != 0 ] && args+=(-V "$duration")

secondaries=()
stop() {
    for pid in "${secondaries[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${secondaries[@]}"; do wait "$pid" 2>/dev/null || true; done
    secondaries=()
}
interrupted=0
trap stop EXIT
# Ctrl-C reaches afl-fuzz too, which ends; the summary below still prints.
trap 'interrupted=1' INT
for ((k = 1; k < instances; k++)); do
    AFL_NO_UI=1 afl-fuzz "${args[@]}" -S "secondary$k" -- "$binary" >"$work/secondary$k.log" 2>&1 &
    secondaries+=($!)
done
[ "$instances" -gt 1 ] && echo "$((instances - 1)) secondary instances log to $work/secondary*.log"
[ -t 1 ] || export AFL_NO_UI=1
status=0
afl-fuzz "${args[@]}" -M main -- "$binary" || status=$?
stop

count() { find "$findings" -path "*/$1/*" -type f ! -name README.txt 2>/dev/null | wc -l; }
echo "fuzzing ended: $(count crashes) crashes, $(count hangs) hangs"
replay
[ "$interrupted" = 1 ] && exit 130
exit "$status"
