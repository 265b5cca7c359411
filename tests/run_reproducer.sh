#!/usr/bin/env bash
# Runs the fuzz reproducer over every file of the corpus. Exit 77 = skipped;
# in CI (CI=true) a missing corpus is a failure.
set -u
repro="$1"
data="${TVX_TEST_DATA:-$2}"
if [ ! -d "$data" ]; then
    if [ -n "${CI:-}" ] && [ "$CI" != 0 ] && [ "$CI" != false ]; then
        echo "FAILED: corpus not found at $data (set TVX_TEST_DATA); CI needs it"
        exit 1
    fi
    echo "SKIPPED: corpus not found at $data (set TVX_TEST_DATA)"
    exit 77
fi
# One process for the whole corpus keeps it fast; the hang guard is per input.
"$repro" -timeout 10 "$data"
