#!/usr/bin/env bash
# Thread scaling of the in-process decode: bench_decode with 1 and with N
# worker threads (default 8) on N cores, same run, on the corpus's
# part1/bench streams (target: N=8 at least 6x) and ht/bench streams
# (HT=4 threads, target at least 3x). First the machine's own ceiling: the
# same arithmetic loop on 1 and on N threads; a shared or virtual machine
# that gives N threads less than N cores caps every figure below it.
#   bench/thread_scaling.sh [BUILD_DIR]       (default build/release)
# CPUS=LIST the cores (default 0-7), N=threads, HT=threads for ht/bench,
# RUNS=runs per setting (default 7).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
bench="$build/bench/bench_decode"
corpus="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"
cpus="${CPUS:-0-7}"
n="${N:-8}"
ht="${HT:-4}"
runs="${RUNS:-7}"
[ -x "$bench" ] || { echo "build $bench first (cmake --build --preset release)" >&2; exit 1; }

taskset -c "$cpus" "$bench" -ceiling "$n"
# Prints one line per stream: name, median ms with 1 thread, with k, ratio.
scale() {
    local k="$1"; shift
    taskset -c "$cpus" "$bench" -n "$runs" -threads "1,$k" "$@" | awk -v k="$k" '
        NR > 2 && $2 == 1 { one[$1] = $4; order[++m] = $1 }
        NR > 2 && $2 == k { many[$1] = $4 }
        END { for (i = 1; i <= m; ++i) { s = order[i];
              printf "%-44s %10.1f %10.1f %7.2fx\n", s, one[s], many[s], one[s] / many[s] } }'
}
printf '%-44s %10s %10s %8s\n' stream "1 thr ms" "$n thr ms" speedup
scale "$n" "$corpus/part1/bench"
printf '%-44s %10s %10s %8s\n' stream "1 thr ms" "$ht thr ms" speedup
scale "$ht" "$corpus/ht/bench"
