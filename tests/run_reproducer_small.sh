#!/usr/bin/env bash
# Degenerate inputs: empty, one byte, no SOC, only SOC, SOC then garbage.
set -eu
repro="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: > "$dir/empty"
printf '\xff' > "$dir/one"
printf '\x00\x00\x00\x00' > "$dir/dummy"
printf '\xff\x4f' > "$dir/soc"
printf '\xff\x4f\xff\x51\x00\x02' > "$dir/short_siz"
printf '\xff\x4f\xff\x90\x00\x0a\x00\x00\x00\x00\x00\x0e\x00\x01' > "$dir/soc_sot"
head -c 3000 /dev/urandom > "$dir/random"
printf '\xff\x4f' | cat - "$dir/random" > "$dir/soc_random"
"$repro" -timeout 10 "$dir"
