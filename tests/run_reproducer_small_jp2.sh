#!/usr/bin/env bash
# Degenerate JP2 inputs: a signature box alone or cut short, boxes that claim
# more than the file holds, run to its end, or use the 64-bit length form.
set -eu
repro="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sig='\x00\x00\x00\x0c\x6a\x50\x20\x20\x0d\x0a\x87\x0a'
ftyp='\x00\x00\x00\x14ftypjp2 \x00\x00\x00\x00jp2 '
ihdr='\x00\x00\x00\x16ihdr\x00\x00\x00\x08\x00\x00\x00\x08\x00\x01\x07\x07\x00\x00'
printf "$sig" | head -c 11 > "$dir/sig_cut"
printf "$sig" > "$dir/sig"
printf "$sig$ftyp" > "$dir/sig_ftyp"
printf "$sig$ftyp\x00\x00\x00\x08jp2h" > "$dir/empty_jp2h"
printf "$sig$ftyp\x00\x00\x00\x1ejp2h$ihdr\x00\x00\x00\x08jp2c" > "$dir/empty_jp2c"
printf "$sig$ftyp\x00\x00\x00\x1ejp2h$ihdr\x00\x00\x00\x00jp2c\xff\x4f" > "$dir/jp2c_to_end"
printf "$sig$ftyp\xff\xff\xff\xffjp2h$ihdr" > "$dir/jp2h_too_long"
printf "$sig$ftyp\x00\x00\x00\x01jp2h\x00\x00\x00\x00\x00\x00\x00\x26$ihdr" > "$dir/jp2h_xl"
printf "$sig$ftyp\x00\x00\x00\x01jp2h\xff\xff\xff\xff\xff\xff\xff\xff" > "$dir/jp2h_xl_huge"
printf "$sig$ftyp\x00\x00\x00\x00uuid" > "$dir/unknown_to_end"
printf "$sig$ftyp\x00\x00\x00\x03uuid" > "$dir/box_below_header"
head -c 3000 /dev/urandom > "$dir/random"
printf "$sig" | cat - "$dir/random" > "$dir/sig_random"
printf "$sig$ftyp\x00\x00\x0b\xd0jp2h" | cat - "$dir/random" > "$dir/jp2h_random"
"$repro" -timeout 10 "$dir"
