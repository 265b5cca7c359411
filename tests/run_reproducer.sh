#!/usr/bin/env bash
# Runs the fuzz reproducer over every file of the corpus. Exit 77 = skipped.
set -u
repro="$1"
data="${TVX_TEST_DATA:-$2}"
if [ ! -d "$data" ]; then
    echo "SKIPPED: corpus not found at $data (set TVX_TEST_DATA)"
    exit 77
fi
# One process for the whole corpus keeps it fast; the hang guard is per input.
"$repro" -timeout 10 "$data"
