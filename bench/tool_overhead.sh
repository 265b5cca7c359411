#!/usr/bin/env bash
# What tvx_decompress adds to the in-process decode: bench_decode's minimum
# beside the tool's minimum wall time (RUNS runs, default 7), both pinned to
# the same cores, the tool writing PPM/PGM and PNG into /dev/shm. "cold" is
# bench_decode's first decode of the process, which like the one-shot tool
# touches its planes' memory fresh (the later ones reuse freed memory), and
# "added cold" the tool against it. Streams:
# the corpus's part1/bench and ht/bench (8-bit RGB and 16-bit grey); -c 0 of
# the 8-bit RGB streams gives 8-bit grey.
#   bench/tool_overhead.sh [BUILD_DIR]        (default build/release)
# CPUS=LIST the cores (default 2), THREADS=N worker threads (default 0).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
tool="$build/tools/tvx_decompress"
bench="$build/bench/bench_decode"
corpus="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"
runs="${RUNS:-7}"
cpus="${CPUS:-2}"
threads="${THREADS:-0}"
for need in hyperfine jq taskset; do
    command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
for x in "$tool" "$bench"; do
    [ -x "$x" ] || { echo "build $x first (cmake --build --preset release)" >&2; exit 1; }
done
out=/dev/shm/tvx_overhead_bench_$$
trap 'rm -f "$out".*' EXIT

min_ms() {
    hyperfine -N -w 1 -r "$runs" --export-json "$out.json" "$@" >/dev/null 2>&1
    jq '.results[0].min * 1000' "$out.json"
}

printf '%-40s %-9s %10s %10s %10s %8s %11s\n' stream output "in-proc ms" "cold ms" "tool ms" added "added cold"
for f in "$corpus"/part1/bench/*.j2k "$corpus"/ht/bench/*.j2c; do
    [ -f "$f" ] || continue
    name=$(basename "$f")
    read -r lib cold < <(taskset -c "$cpus" "$bench" -n "$runs" -threads "$threads" "$f" | awk 'NR > 2 { print $3, $6 }')
    case "$name" in
        *gray*) outputs="pgm png" ;;
        *) outputs="ppm png pgm:-c0" ;;
    esac
    for o in $outputs; do
        ext=${o%%:*}
        opt=""
        [ "$o" = "pgm:-c0" ] && opt="-c 0"
        label=$ext
        [ -n "$opt" ] && label="$ext -c 0"
        t=$(min_ms "taskset -c $cpus $tool -quiet -threads $threads $opt -i $f -o $out.$ext")
        printf '%-40s %-9s %10.1f %10.1f %10.1f %7.1f%% %10.1f%%\n' "$name" "$label" "$lib" "$cold" "$t" \
            "$(awk -v a="$t" -v b="$lib" 'BEGIN { print (a / b - 1) * 100 }')" \
            "$(awk -v a="$t" -v b="$cold" 'BEGIN { print (a / b - 1) * 100 }')"
    done
done
