#!/usr/bin/env bash
# What tvx_decompress adds to the in-process decode: bench_decode's warm
# decode beside the tool's wall time, both pinned to the same cores, the tool
# writing PPM/PGM and PNG into /dev/shm. The two take turns, ROUNDS rounds
# (default 7) of one in-process run (3 decodes, its fastest counted) and one
# tool run per output, so that a noisy neighbour slows both alike; minima
# and medians over the rounds are printed. "cold" is bench_decode's first
# decode of the process, which like the one-shot tool touches its planes'
# memory fresh (the later ones reuse freed memory), and "added cold" the
# tool's median against its median. Streams: the corpus's part1/bench and
# ht/bench (8-bit RGB and 16-bit grey); -c 0 of the 8-bit RGB streams gives
# 8-bit grey.
#   bench/tool_overhead.sh [BUILD_DIR]        (default build/release)
# CPUS=LIST the cores (default 2), THREADS=N worker threads (default 0).
# BASE=PATH another tvx_decompress (an earlier build, say) run in the same
# rounds, turn about with this one, for a before/after table from one run.
# STREAMS="FILE..." decodes these instead of the corpus's bench streams.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
tool="$build/tools/tvx_decompress"
bench="$build/bench/bench_decode"
corpus="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"
rounds="${ROUNDS:-${RUNS:-7}}"
cpus="${CPUS:-2}"
threads="${THREADS:-0}"
for need in hyperfine jq taskset; do
    command -v "$need" >/dev/null || { echo "missing: $need" >&2; exit 1; }
done
base="${BASE:-}"
for x in "$tool" "$bench" ${base:+"$base"}; do
    [ -x "$x" ] || { echo "build $x first (cmake --build --preset release)" >&2; exit 1; }
done
out=/dev/shm/tvx_overhead_bench_$$
trap 'rm -f "$out".*' EXIT

# hyperfine itself is pinned, and the tool inherits its cores: a taskset
# in the timed command would add its own start (3-4 ms) to the tool's.
one_run_ms() {
    taskset -c "$cpus" hyperfine -N -w 0 -r 1 --export-json "$out.json" "$@" >/dev/null 2>&1
    jq '.results[0].times[0] * 1000' "$out.json"
}
# Minimum and median of the numbers on standard input.
min_med() { sort -g | awk '{ v[NR] = $1 } END { print v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", (a / b - 1) * 100 }'; }

printf '%-40s %-9s %15s %8s %15s %8s %8s %8s' stream output "in-proc min/med" "cold med" "tool min/med" \
    "added" "med" "cold"
[ -n "$base" ] && printf ' %15s %8s %8s' "base min/med" "added" "med"
printf '\n'
if [ -n "${STREAMS:-}" ]; then
    read -ra streams <<<"$STREAMS"
else
    streams=("$corpus"/part1/bench/*.j2k "$corpus"/ht/bench/*.j2c)
fi
for f in "${streams[@]}"; do
    [ -f "$f" ] || continue
    name=$(basename "$f")
    case "$name" in
        *gray*) outputs="pgm png" ;;
        *) outputs="ppm png pgm:-c0" ;;
    esac
    lib=() cold=()
    declare -A tool_ms=() base_ms=()
    for ((r = 0; r < rounds; r++)); do
        read -r l c < <(taskset -c "$cpus" "$bench" -n 3 -threads "$threads" "$f" | awk 'NR > 2 { print $3, $6 }')
        lib+=("$l") cold+=("$c")
        for o in $outputs; do
            ext=${o%%:*}
            opt=""
            [ "$o" = "pgm:-c0" ] && opt="-c 0"
            # The two tools take turns at going first.
            if [ -n "$base" ] && ((r % 2)); then
                base_ms[$o]+="$(one_run_ms "$base -quiet -threads $threads $opt -i $f -o $out.b.$ext") "
            fi
            tool_ms[$o]+="$(one_run_ms "$tool -quiet -threads $threads $opt -i $f -o $out.$ext") "
            if [ -n "$base" ] && ! ((r % 2)); then
                base_ms[$o]+="$(one_run_ms "$base -quiet -threads $threads $opt -i $f -o $out.b.$ext") "
            fi
        done
    done
    read -r lib_min lib_med < <(printf '%s\n' "${lib[@]}" | min_med)
    read -r _ cold_med < <(printf '%s\n' "${cold[@]}" | min_med)
    for o in $outputs; do
        label=${o%%:*}
        [ "$o" = "pgm:-c0" ] && label="pgm -c 0"
        read -r t_min t_med < <(printf '%s\n' ${tool_ms[$o]} | min_med)
        printf '%-40s %-9s %7.1f/%7.1f %8.1f %7.1f/%7.1f %8s %8s %8s' "$name" "$label" "$lib_min" "$lib_med" \
            "$cold_med" "$t_min" "$t_med" "$(pct "$t_min" "$lib_min")" "$(pct "$t_med" "$lib_med")" \
            "$(pct "$t_med" "$cold_med")"
        if [ -n "$base" ]; then
            read -r b_min b_med < <(printf '%s\n' ${base_ms[$o]} | min_med)
            printf ' %7.1f/%7.1f %8s %8s' "$b_min" "$b_med" "$(pct "$b_min" "$lib_min")" "$(pct "$b_med" "$lib_med")"
        fi
        printf '\n'
    done
    unset tool_ms base_ms
done
