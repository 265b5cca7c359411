#!/usr/bin/env bash
# Runs oss-fuzz/build.sh the way OSS-Fuzz's base-builder image runs it, for
# libFuzzer with each sanitizer named (default: address undefined memory),
# then runs every target it installed over its seed zip with the settings of
# its .options file.  scripts/oss-fuzz-check.sh [sanitizer ...]
#
# Differences from the real image: Debian's clang 14 instead of the image's
# newer clang, and libstdc++ instead of libc++ (Debian's libFuzzer is built
# against libstdc++, and neither standard library here is built with MSan).
# The memory build works regardless: neither the library nor its targets call
# into the C++ runtime library beyond inline templates.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tvx_ensure_packages "${TVX_BUILD_PACKAGES[@]}" "${TVX_OSSFUZZ_PACKAGES[@]}"

if [ $# -gt 0 ]; then sanitizers=("$@"); else sanitizers=(address undefined memory); fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/src"
ln -s "$PWD" "$root/src/torvix"
cp oss-fuzz/build.sh "$root/src/build.sh"

# OSS-Fuzz's flags for each sanitizer (infra/base-images/base-clang).
common="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
ubsan_checks=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size
ubsan_checks+=,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable,vla-bound,vptr
flags_for() {
    case "$1" in
        address) echo "-fsanitize=address -fsanitize-address-use-after-scope" ;;
        undefined) echo "-fsanitize=$ubsan_checks,unsigned-integer-overflow -fno-sanitize-recover=$ubsan_checks" ;;
        memory) echo "-fsanitize=memory -fsanitize-memory-track-origins" ;;
        *) echo "unknown sanitizer $1" >&2; return 1 ;;
    esac
}
export ASAN_OPTIONS="alloc_dealloc_mismatch=0:allocator_may_return_null=1:allocator_release_to_os_interval_ms=500:check_malloc_usable_size=0:detect_container_overflow=1:detect_odr_violation=0:detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_fatal=0:handle_abort=1:handle_segv=1:handle_sigill=1:max_uar_stack_size_log=16:print_scariness=1:quarantine_size_mb=10:strict_memcmp=1:symbolize=1:use_sigaltstack=1:dedup_token_length=3"
export UBSAN_OPTIONS="print_stacktrace=1:print_summary=1:silence_unsigned_overflow=1:symbolize=1:dedup_token_length=3"
export MSAN_OPTIONS="print_stats=1:strip_path_prefix=/workspace/:symbolize=1:dedup_token_length=3"

status=0
for san in "${sanitizers[@]}"; do
    echo "=== libFuzzer + $san"
    export SRC="$root/src" WORK="$root/work-$san" OUT="$root/out-$san"
    mkdir -p "$WORK" "$OUT"
    export CC=clang CXX=clang++ SANITIZER="$san" FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64
    export CFLAGS="$common $(flags_for "$san") -fsanitize=fuzzer-no-link"
    export CXXFLAGS="$CFLAGS"
    export LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
    (cd "$SRC/torvix" && bash -eu "$SRC/build.sh") > "$WORK/build.log" 2>&1 || {
        tail -40 "$WORK/build.log"
        echo "FAILED: build.sh with $san"
        exit 1
    }

    targets=0
    for bin in "$OUT"/*; do
        [ -f "$bin" ] && [ -x "$bin" ] || continue
        name=$(basename "$bin")
        targets=$((targets + 1))
        zip="$OUT/${name}_seed_corpus.zip"
        opts="$OUT/$name.options"
        [ -f "$zip" ] || { echo "FAILED: $name has no seed zip"; status=1; continue; }
        [ -f "$opts" ] || { echo "FAILED: $name has no .options"; status=1; continue; }
        max_len=$(sed -n 's/^max_len *= *//p' "$opts")
        dict=$(sed -n 's/^dict *= *//p' "$opts")
        [ -n "$max_len" ] && [ -f "$OUT/$dict" ] || { echo "FAILED: $name.options lacks max_len or dict"; status=1; continue; }
        seeds="$WORK/seeds-$name"
        rm -rf "$seeds"
        mkdir -p "$seeds"
        unzip -q "$zip" -d "$seeds"
        # The options target takes codestreams and JP2 files both.
        case "$name" in
            *JP2*) signature=0000000c6a5020200d0a870a ;;
            *J2K_options*) signature="ff4f|0000000c6a5020200d0a870a" ;;
            *) signature=ff4f ;;
        esac
        count=$(find "$seeds" -type f | wc -l)
        bad=$(find "$seeds" -type f -exec sh -c 'head -c 12 "$1" | od -An -tx1 | tr -d " \n" | grep -Eq "^($2)" || echo "$1"' _ {} "$signature" \; | wc -l)
        if [ "$count" -eq 0 ] || [ "$bad" -ne 0 ]; then
            echo "FAILED: $name seed zip holds $count files, $bad without the signature $signature"
            status=1
            continue
        fi
        log="$WORK/run-$name.log"
        if "$bin" -runs=0 -max_len="$max_len" -dict="$OUT/$dict" -timeout=25 -rss_limit_mb=2560 \
            -close_fd_mask=1 "$seeds" > "$log" 2>&1; then
            echo "ok: $name over $count seeds ($(grep -o 'INITED.*' "$log" | head -1))"
        else
            tail -60 "$log"
            echo "FAILED: $name with $san"
            status=1
        fi
    done
    [ "$targets" -gt 0 ] || { echo "FAILED: no target installed to \$OUT"; status=1; }
done
[ "$status" -eq 0 ] && echo "oss-fuzz check passed: ${sanitizers[*]}"
exit "$status"
