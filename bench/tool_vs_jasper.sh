#!/usr/bin/env bash
# Times tvx_decompress against the JasPer tool on the corpus's part1/bench
# streams: one core each (taskset), output into /dev/shm as PNM, the minimum
# of RUNS runs (default 7), and the ratio JasPer / Torvix.
#   bench/tool_vs_jasper.sh [BUILD_DIR]       (default build/release)
# CPU=N picks the core (default 2); JASPER=PATH the peer.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
tool="$build/tools/tvx_decompress"
corpus="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"
jasper="${JASPER:-$(cd .. && pwd)/shared/peers/jasper}"
runs="${RUNS:-7}"
cpu="${CPU:-2}"
for need in hyperfine jq taskset; do
    command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "build $tool first (cmake --build --preset release)" >&2; exit 1; }
[ -x "$jasper" ] || { echo "no JasPer tool at $jasper" >&2; exit 1; }
[ -d "$corpus/part1/bench" ] || { echo "no streams at $corpus/part1/bench" >&2; exit 1; }
out=/dev/shm/tvx_jasper_bench_$$
trap 'rm -f "$out".*' EXIT

# Minimum wall time in ms of a command over $runs runs (after one warm-up).
min_ms() {
    hyperfine -N -w 1 -r "$runs" --export-json "$out.json" "$@" >/dev/null 2>&1
    jq '.results[0].min * 1000' "$out.json"
}

printf '%-44s %10s %10s %8s\n' stream "JasPer ms" "Torvix ms" ratio
for f in "$corpus"/part1/bench/*.j2k; do
    name=$(basename "$f")
    ext=ppm
    case "$name" in *gray*) ext=pgm ;; esac
    j=$(min_ms "taskset -c $cpu $jasper --input $f --output $out.j.$ext --output-format pnm")
    t=$(min_ms "taskset -c $cpu $tool -quiet -i $f -o $out.t.$ext")
    # Same samples, or the comparison means nothing.
    cmp -s "$out.j.$ext" "$out.t.$ext" || echo "note: $name: the two outputs differ (lossy stream or header layout)" >&2
    printf '%-44s %10.1f %10.1f %7.2fx\n' "$name" "$j" "$t" "$(awk -v a="$j" -v b="$t" 'BEGIN { print a / b }')"
done
