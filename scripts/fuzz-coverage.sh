#!/usr/bin/env bash
# Line coverage of the library over fuzzing corpora. Builds the reproducers
# with clang's source-based coverage (build/fuzz-cov), replays each corpus
# directory through its target, and prints llvm-cov's totals for the library
# (src/lib/torvix2), the files by missed lines and the largest functions
# never entered.
#
#   scripts/fuzz-coverage.sh [-n N] [-s "LEVELS"] TARGET=DIR [TARGET=DIR ...]
#
#   TARGET=DIR  replay DIR (every file below it) through
#               tvx_decompress_fuzzer_TARGET, e.g. J2K=/tmp/corpus-j2k
#               J2K_options=/tmp/corpus-opt; a target may be named twice
#   -n N        list the N largest unreached functions (default 40)
#   -s LEVELS   replay every corpus once per TVX_SIMD value named, e.g.
#               "avx2 sse2 none" (default: once, TVX_SIMD as set)
#
# The profile data and the full per-line report stay in build/fuzz-cov/:
# llvm-cov show -instr-profile=build/fuzz-cov/cov.profdata
# build/fuzz-cov/fuzzers/tvx_decompress_fuzzer_J2K src/lib/torvix2/t2.cpp
set -euo pipefail
cd "$(dirname "$0")/.."

top=40
levels=("")
runs=()
while [ $# -gt 0 ]; do
    case "$1" in
        -n) top="${2:?-n needs a number}"; shift 2 ;;
        -s) read -r -a levels <<<"${2:?-s needs TVX_SIMD values}"; shift 2 ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *=*) runs+=("$1"); shift ;;
        *) echo "fuzz-coverage.sh: expected TARGET=DIR, not \"$1\" (see -h)" >&2; exit 2 ;;
    esac
done
[ ${#runs[@]} -gt 0 ] || { echo "fuzz-coverage.sh: name at least one TARGET=DIR (see -h)" >&2; exit 2; }
for run in "${runs[@]}"; do
    [ -d "${run#*=}" ] || { echo "fuzz-coverage.sh: ${run#*=} is not a directory" >&2; exit 2; }
done

profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
llvmcov=$(command -v llvm-cov || command -v llvm-cov-14)
build=build/fuzz-cov
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DTVX_BUILD_TESTS=OFF -DTVX_BUILD_TOOLS=OFF -DTVX_BUILD_BENCH=OFF -DTVX_BUILD_SHARED=OFF >/dev/null
cmake --build "$build" -j "${TVX_JOBS:-4}" >/dev/null

rm -rf "$build/prof"
mkdir -p "$build/prof"
objects=()
for run in "${runs[@]}"; do
    target=${run%%=*} dir=${run#*=}
    binary="$build/fuzzers/tvx_decompress_fuzzer_$target"
    [ -x "$binary" ] || { echo "fuzz-coverage.sh: no target tvx_decompress_fuzzer_$target" >&2; exit 2; }
    [[ " ${objects[*]} " == *" $binary "* ]] || objects+=("$binary")
    for level in "${levels[@]}"; do
        # An input that kills the reproducer would lose the whole profile: the
        # hang guard stops one that runs away, and a crash is reported here.
        if ! env ${level:+TVX_SIMD=$level} LLVM_PROFILE_FILE="$PWD/$build/prof/%p.profraw" \
            "$binary" -timeout 30 "$dir" 2>"$build/prof/replay.log"; then
            echo "fuzz-coverage.sh: replaying $dir through $target${level:+ (TVX_SIMD=$level)} failed:" >&2
            tail -5 "$build/prof/replay.log" >&2
            exit 1
        fi
        echo "replayed $(tail -1 "$build/prof/replay.log" | sed 's/^ran //') from $dir through $target${level:+ (TVX_SIMD=$level)}"
    done
done
"$profdata" merge -sparse -o "$build/cov.profdata" "$build/prof"/*.profraw

cov_args=(-instr-profile="$build/cov.profdata" "${objects[0]}")
for o in "${objects[@]:1}"; do cov_args+=(-object "$o"); done
lib=src/lib/torvix2
"$llvmcov" report "${cov_args[@]}" "$lib" >"$build/report.txt"
"$llvmcov" export -format=text "${cov_args[@]}" "$lib" >"$build/export.json"

echo
echo "Files of the library by missed lines (llvm-cov report):"
python3 - "$build/report.txt" "$build/export.json" "$top" <<'EOF'
import json, subprocess, sys
report, export, top = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows, total = [], None
for line in open(report):
    f = line.split()
    if len(f) != 13 or not f[9].endswith('%'):
        continue
    name, lines, missed, pct = f[0], f[7], f[8], f[9]
    if name == 'TOTAL':
        total = (lines, missed, pct)
    elif lines.isdigit():
        rows.append((int(missed), int(lines), pct, name))
for missed, lines, pct, name in sorted(rows, reverse=True):
    print(f"  {name:40} {lines:6} lines {missed:5} missed  {pct:>7}")
print(f"  {'TOTAL (whole library)':40} {total[0]:>6} lines {total[1]:>5} missed  {total[2]:>7}")

# A function counts as unreached when its entry region never ran; its size is
# the span of lines it covers.
data = json.load(open(export))['data'][0]
seen, cold = set(), []
for fn in data['functions']:
    if fn['count'] != 0:
        continue
    # Regions: line, column, end line, end column, count, file, expanded
    # file, kind; file 0 is the function's own.
    own = [r for r in fn['regions'] if r[5] == 0]
    path = fn['filenames'][0]
    if not own or '/src/lib/torvix2/' not in path:
        continue
    first, last = min(r[0] for r in own), max(r[2] for r in own)
    if (path, first) in seen:
        continue
    seen.add((path, first))
    cold.append((last - first + 1, fn['name'].split(':')[-1], path.split('/')[-1], first))
cold.sort(key=lambda c: -c[0])
names = subprocess.run(['c++filt', '-p'], input='\n'.join(c[1] for c in cold[:top]), capture_output=True,
                       text=True).stdout.split('\n')
print(f"\n{len(cold)} functions never entered; the {min(top, len(cold))} largest:")
for (size, _, path, line), name in zip(cold[:top], names):
    print(f"  {size:4} lines  {path}:{line}  {name}")
EOF
