#!/usr/bin/env bash
# Builds and runs the whole suite: release (GCC, then again with SIMD forced
# off), ASan+UBSan (Clang) and TSan (Clang, with worker threads).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tvx_ensure_packages "${TVX_BUILD_PACKAGES[@]}"
# The HT differential test decodes what the peer encoder makes.
tvx_ensure_packages "${TVX_PEER_PACKAGES[@]}"

export TVX_TEST_DATA="${TVX_TEST_DATA:-$(cd .. && pwd)/shared/corpus}"
[ -d "$TVX_TEST_DATA" ] || echo "note: corpus not found at $TVX_TEST_DATA; corpus tests will be skipped"
jobs="${TVX_JOBS:-$(nproc)}"
if [ $# -gt 0 ]; then presets=("$@"); else presets=(release asan tsan); fi

run() { echo "+ $*"; "$@"; }

for preset in "${presets[@]}"; do
    echo "=== $preset"
    run cmake --preset "$preset" >/dev/null
    run cmake --build --preset "$preset" -j "$jobs"
    run ctest --preset "$preset" -j "$jobs"
    if [ "$preset" = release ]; then
        echo "=== release, SIMD off"
        TVX_SIMD=none run ctest --preset release -j "$jobs"
    fi
done
echo "all test runs passed"
