#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a C consumer with
# find_package and another with pkg-config, and has both read a header.
set -eu
build="$1"; src="$2"; cc="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/b" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/b" >/dev/null
# A tiny codestream: 8x8 grey, one tile, main header only.
printf '\xff\x4f\xff\x51\x00\x29\x00\x00\x00\x00\x00\x08\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x07\x01\x01\xff\x52\x00\x0c\x00\x00\x00\x01\x00\x01\x04\x04\x00\x01\xff\x5c\x00\x07\x40\x40\x48\x48\x50\xff\x90\x00\x0a\x00\x00\x00\x00\x00\x0f\x00\x01\xff\x93\x00\xff\xd9' > "$work/t.j2k"
out=$("$work/b/consumer" "$work/t.j2k")
echo "$out"
echo "$out" | grep -q "8 x 8, 1 components"
# pkg-config route, plain C compiler, shared library.
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib64/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig" \
    "$cc" -std=c99 -Wall -Wextra -Werror -o "$work/pc" "$src/consumer.c" \
    $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib64/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig" pkg-config --cflags --libs torvix2)
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:$work/prefix/lib/x86_64-linux-gnu" "$work/pc" "$work/t.j2k" | grep -q "8 x 8"
# Only the public interface is exported.
lib=$(find "$work/prefix" -name 'libtorvix2.so.*' | head -1)
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^tvx_' | grep -v -E '^_(init|fini|edata|end|_bss_start)$' || true)
if [ -n "$bad" ]; then echo "unexpected exported symbols:"; echo "$bad" | head; exit 1; fi
public=$(grep -oE 'tvx_[a-z0-9_]+\(' "$work/prefix/include/torvix2/torvix.h" | tr -d '(' | sort -u)
extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -E '^tvx_' | sort -u | comm -23 - <(echo "$public"))
if [ -n "$extra" ]; then echo "exported but not public:"; echo "$extra"; exit 1; fi
echo "install consumer ok"
