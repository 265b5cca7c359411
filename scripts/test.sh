#!/usr/bin/env bash
# Builds and runs the whole suite: release (GCC, then again with SIMD forced
# off), ASan+UBSan (Clang) and TSan (Clang, with worker threads).
#
# The corpus is $TVX_TEST_DATA, else ../shared/corpus beside the repository.
# Without it the corpus tests skip and the summary names them; in CI
# (CI=true) a missing corpus fails the run before anything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tvx_ensure_packages "${TVX_BUILD_PACKAGES[@]}"
# The HT differential test decodes what the peer encoder makes.
tvx_ensure_packages "${TVX_PEER_PACKAGES[@]}"

in_ci() { [ -n "${CI:-}" ] && [ "${CI}" != 0 ] && [ "${CI}" != false ]; }

export TVX_TEST_DATA="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"
if [ ! -d "$TVX_TEST_DATA" ]; then
    if in_ci; then
        echo "error: corpus not found at $TVX_TEST_DATA (looked for \$TVX_TEST_DATA, else ../shared/corpus" \
             "beside the repository); CI runs every corpus test and cannot go on without it" >&2
        exit 1
    fi
    echo "note: corpus not found at $TVX_TEST_DATA; corpus tests will be skipped"
fi
jobs="${TVX_JOBS:-$(nproc)}"
if [ $# -gt 0 ]; then presets=("$@"); else presets=(release asan tsan); fi

run() { echo "+ $*"; "$@"; }

# The tests a CTest JUnit report lists as not run, one per line: "corpus" or
# "other" (by the skip message), a tab, the test's name.
skipped_tests() {
    awk '/<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
                        notrun = $0 ~ /status="notrun"/; corpus = 0 }
         notrun && /corpus not found/ { corpus = 1 }
         /<\/testcase>/ { if (notrun) print (corpus ? "corpus" : "other") "\t" name; notrun = 0 }' "$1"
}

skips=$(mktemp)
trap 'rm -f "$skips"' EXIT
runs=0
run_tests() {  # label, then the ctest arguments
    local label="$1" report
    shift
    report="$(pwd)/build/ctest-${label// /-}.xml"
    run ctest "$@" --output-junit "$report"
    skipped_tests "$report" | sed "s/\$/\t$label/" >> "$skips"
    runs=$((runs + 1))
}

for preset in "${presets[@]}"; do
    echo "=== $preset"
    run cmake --preset "$preset" >/dev/null
    run cmake --build --preset "$preset" -j "$jobs"
    run_tests "$preset" --preset "$preset" -j "$jobs"
    if [ "$preset" = release ]; then
        echo "=== release, SIMD off"
        TVX_SIMD=none run_tests "release SIMD off" --preset release -j "$jobs"
    fi
done

corpus_names=$(awk -F'\t' '$1 == "corpus" { print $2 }' "$skips" | sort -u)
corpus_skips=$(awk -F'\t' '$1 == "corpus"' "$skips" | wc -l)
corpus_tests=$(echo "$corpus_names" | grep -c . || true)
other=$(awk -F'\t' '$1 == "other" { print $2 " (" $3 ")" }' "$skips")
summary="all $runs test runs passed"
if [ -n "$corpus_names" ]; then
    summary+="; corpus not found at $TVX_TEST_DATA, so $corpus_tests corpus tests skipped"
    summary+=" ($corpus_skips skips in $runs runs):"
    summary+=" $(echo "$corpus_names" | paste -sd ' ')"
fi
[ -z "$other" ] || summary+="; skipped for other reasons: $(echo "$other" | paste -sd ',' | sed 's/,/, /g')"
echo "$summary"
