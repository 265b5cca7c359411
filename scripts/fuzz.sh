#!/usr/bin/env bash
# Builds the AFL++ fuzz target and fuzzes it until stopped, or for a given
# number of seconds:  scripts/fuzz.sh [seconds] [output-dir]
# Seeds: the JPEG 2000 files under $TVX_TEST_DATA (default ../shared/corpus),
# else a few codestreams that this script writes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tvx_ensure_packages "${TVX_BUILD_PACKAGES[@]}" "${TVX_FUZZ_PACKAGES[@]}"

duration="${1:-0}"
out="${2:-fuzz-out}"
export TVX_TEST_DATA="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"

cmake --preset fuzz-afl >/dev/null
cmake --build --preset fuzz-afl -j "$(nproc)"
target=build/fuzz-afl/fuzzers/tvx_decompress_fuzzer_J2K

seeds="$out/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
if [ -d "$TVX_TEST_DATA" ]; then
    # Raw codestreams only, and small ones: AFL++ works best on short inputs.
    find "$TVX_TEST_DATA" -type f \( -name '*.j2k' -o -name '*.j2c' -o -name '*.jpc' \) -size -64k \
        -exec cp -t "$seeds" {} +
fi
if [ -z "$(ls -A "$seeds")" ]; then
    echo "no corpus at $TVX_TEST_DATA: using built-in seeds"
    scripts/make_seeds.sh "$seeds"
fi
echo "$(ls "$seeds" | wc -l) seeds"

export AFL_SKIP_CPUFREQ=1
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_TRY_AFFINITY=1
[ -t 1 ] || export AFL_NO_UI=1
args=(-i "$seeds" -o "$out/afl" -x fuzzers/j2k.dict -t 10000)
[ "$duration" != 0 ] && args+=(-V "$duration")
exec afl-fuzz "${args[@]}" -- "$target"
