#!/usr/bin/env bash
# Times tvx_decompress beside ojph_expand on the corpus's ht/bench streams,
# both writing PPM/PGM into /dev/shm, in one hyperfine run per stream, each
# pinned to its own core. Then Torvix with 1 and 4 threads.
#   bench/ht_vs_openjph.sh [BUILD_DIR]        (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
tool="$build/tools/tvx_decompress"
data="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}/ht/bench"
runs="${RUNS:-20}"
for need in hyperfine ojph_expand taskset; do
    command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "build $tool first (cmake --build --preset release)" >&2; exit 1; }
[ -d "$data" ] || { echo "no streams at $data" >&2; exit 1; }
out=/dev/shm/tvx_ht_bench_$$
trap 'rm -f "$out".*' EXIT
for f in "$data"/*.j2c; do
    ext=ppm
    case "$(basename "$f")" in gray*) ext=pgm ;; esac
    echo "=== $(basename "$f")"
    hyperfine -N -w 3 -r "$runs" \
        -n torvix "taskset -c 2 $tool -i $f -o $out.a.$ext" \
        -n ojph_expand "taskset -c 3 ojph_expand -i $f -o $out.b.$ext"
    hyperfine -N -w 3 -r "$runs" \
        -n "torvix 1 thread" "taskset -c 2 $tool -i $f -o $out.a.$ext" \
        -n "torvix 4 threads" "taskset -c 2-5 $tool -threads 4 -i $f -o $out.a.$ext"
done
