#!/usr/bin/env bash
# Writes a few small hand-made codestreams into the given directory, as fuzz
# seeds for machines without the test corpus.
set -euo pipefail
dir="$1"
mkdir -p "$dir"
hex() { printf '%b' "$(echo "$1" | sed 's/ //g; s/\(..\)/\\x\1/g')"; }
# SOC, SIZ 8x8 grey 8-bit, COD (1 level, 64x64 blocks, LRCP, 1 layer), QCD
# (no quantisation), SOT/SOD of one empty packet, EOC.
hex "ff4f ff51 0029 0000 00000008 00000008 00000000 00000000 00000008 00000008 00000000 00000000 0001 07 01 01
     ff52 000c 00 00 0001 00 01 04 04 00 01
     ff5c 0007 40 40 48 48 50
     ff90 000a 0000 0000 000f 00 01
     ff93 00 ffd9" > "$dir/gray8x8.j2k"
# The same with three components and the colour transform on.
hex "ff4f ff51 002f 0000 00000010 00000010 00000000 00000000 00000010 00000010 00000000 00000000 0003 07 01 01 07 01 01 07 01 01
     ff52 000c 00 00 0001 01 02 04 04 00 01
     ff5c 0007 40 40 48 48 50
     ff90 000a 0000 0000 000f 00 01
     ff93 00 ffd9" > "$dir/rgb16x16.j2k"
# Irreversible wavelet with scalar derived quantisation, 2 tiles.
hex "ff4f ff51 0029 0000 00000010 00000008 00000000 00000000 00000008 00000008 00000000 00000000 0001 07 01 01
     ff52 000c 00 00 0001 00 01 04 04 00 00
     ff5c 0005 21 4000
     ff90 000a 0000 0000 000e 00 01
     ff93 00
     ff90 000a 0001 0000 000e 00 01
     ff93 00 ffd9" > "$dir/irr_2tiles.j2k"
