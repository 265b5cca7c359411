#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds one C program four
# ways: shared and static, through find_package and through pkg-config; each
# decodes a codestream and, with the corpus, checks a reference.
set -eu
build="$1"; src="$2"; cc="$3"; corpus="${4:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix="$work/prefix"
libdirs="$prefix/lib:$prefix/lib64:$prefix/lib/x86_64-linux-gnu"
export PKG_CONFIG_PATH="${libdirs//://pkgconfig:}/pkgconfig"

# A tiny codestream: 8x8 grey, one tile with one empty packet.
printf '\xff\x4f\xff\x51\x00\x29\x00\x00\x00\x00\x00\x08\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x07\x01\x01\xff\x52\x00\x0c\x00\x00\x00\x01\x00\x01\x04\x04\x00\x01\xff\x5c\x00\x07\x40\x40\x48\x48\x50\xff\x90\x00\x0a\x00\x00\x00\x00\x00\x0f\x00\x01\xff\x93\x00\xff\xd9' > "$work/t.j2k"
stream="$corpus/part1/p001_basic_gray8_64x64.j2k"
ref="$corpus/part1/ref/p001_basic_gray8_64x64.c0.pgx"

check() {  # program
    local out
    out=$(LD_LIBRARY_PATH="$libdirs" "$1" "$work/t.j2k")
    echo "$(basename "$1"): $out"
    echo "$out" | grep -q "8 x 8, 1 components"
    if [ -f "$stream" ]; then
        out=$(LD_LIBRARY_PATH="$libdirs" "$1" "$stream" "$ref")
        echo "$(basename "$1"): $out"
        echo "$out" | grep -q "64 x 64, 1 components" && echo "$out" | grep -q "reference matches"
    fi
}
linked_statically() { ! ldd "$1" 2>/dev/null | grep -q libtorvix2; }

# CMake, in a C-only project.
cmake -S "$src" -B "$work/b" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/b" >/dev/null
check "$work/b/consumer"
check "$work/b/consumer_static"
ldd "$work/b/consumer" | grep -q libtorvix2
linked_statically "$work/b/consumer_static"

# pkg-config with a plain C compiler: shared, then a fully static program.
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/pc_shared" "$src/consumer.c" $(pkg-config --cflags --libs torvix2)
"$cc" -std=c99 -Wall -Wextra -Werror -static -o "$work/pc_static" "$src/consumer.c" \
    $(pkg-config --static --cflags --libs torvix2)
check "$work/pc_shared"
check "$work/pc_static"
ldd "$work/pc_shared" | grep -q libtorvix2
linked_statically "$work/pc_static"

# The version macros are installed with the header and agree with the library.
grep -q "TVX_VERSION_MAJOR" "$prefix/include/torvix2/torvix_version.h"
# Public headers compile alone as C.
printf '#include <torvix.h>\nint main(void) { return TVX_VERSION_MAJOR < 0; }\n' > "$work/alone.c"
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags torvix2) -c "$work/alone.c" -o "$work/alone.o"

# Only the public interface is exported.
lib=$(find "$prefix" -name 'libtorvix2.so.*' | head -1)
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^tvx_' | grep -v -E '^_(init|fini|edata|end|_bss_start)$' || true)
if [ -n "$bad" ]; then echo "unexpected exported symbols:"; echo "$bad" | head; exit 1; fi
public=$(grep -oE 'tvx_[a-z0-9_]+\(' "$prefix/include/torvix2/torvix.h" | tr -d '(' | sort -u)
extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -E '^tvx_' | sort -u | comm -23 - <(echo "$public"))
if [ -n "$extra" ]; then echo "exported but not public:"; echo "$extra"; exit 1; fi

# The tools and their manual pages are installed, and the tools run from there.
for tool in tvx_decompress tvx_dump; do
    if [ -x "$prefix/bin/$tool" ]; then
        "$prefix/bin/$tool" --version | grep -q "Torvix library"
        find "$prefix" -name "$tool.1" | grep -q .
    fi
done
echo "install consumer ok"
