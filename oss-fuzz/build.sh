#!/bin/bash -eu
# OSS-Fuzz build: the fuzz targets with the compiler, flags and engine the
# infrastructure gives ($CC, $CXX, $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE),
# installed to $OUT with their options, dictionary and seed corpora.
# scripts/oss-fuzz-check.sh runs this file outside the infrastructure.
cd "$SRC/torvix"

build="$WORK/torvix-build"
cmake -S . -B "$build" -G Ninja \
    -DTVX_FUZZ_ENGINE=oss-fuzz -DTVX_BUILD_TESTS=OFF -DTVX_BUILD_TOOLS=OFF \
    -DTVX_BUILD_BENCH=OFF -DTVX_BUILD_SHARED=OFF
cmake --build "$build" -j "${TVX_JOBS:-$(nproc)}"
cmake --install "$build" --component fuzzers --prefix "$OUT"

# Seeds: the streams the repository makes itself, plus those of
# $TVX_EXTRA_SEEDS (a folder, when set), each kept for the targets whose
# signature it begins with: FF4F for codestreams, the signature box for JP2;
# the options target takes both.
seeds="$WORK/torvix-seeds"
rm -rf "$seeds"
mkdir -p "$seeds/all" "$seeds/J2K" "$seeds/J2K_options" "$seeds/JP2"
cp fuzzers/seeds/* "$seeds/all/"
scripts/make_seeds.sh "$seeds/all"
if [ -n "${TVX_EXTRA_SEEDS:-}" ] && [ -d "$TVX_EXTRA_SEEDS" ]; then
    find "$TVX_EXTRA_SEEDS" -type f -size -64k -exec cp --backup=numbered -t "$seeds/all" {} +
fi
# The options target reads its choices from the last 8 bytes: each seed once
# with a trailer for each way of decoding.
with_trailers() {
    local k=0 t
    for t in '\x00\x00\xff\x00\x00\xff\xff\x00' '\x05\x09\x01\x40\x40\x20\x20\x83' \
             '\x32\x01\x05\x00\x00\xff\xff\x00' '\xce\x12\xff\x10\x80\x10\x10\x01' \
             '\x08\x00\x00\x00\x00\x00\x00\x41'; do
        k=$((k + 1))
        { cat "$1"; printf "$t"; } > "$seeds/J2K_options/$2-$k.$3"
    done
}
n=0
for f in "$seeds/all"/*; do
    n=$((n + 1))
    case "$(head -c 12 "$f" | od -An -tx1 | tr -d ' \n')" in
        ff4f*) cp "$f" "$seeds/J2K/$n.j2k"; with_trailers "$f" $n j2k ;;
        0000000c6a5020200d0a870a) cp "$f" "$seeds/JP2/$n.jp2"; with_trailers "$f" $n jp2 ;;
    esac
done
for kind in J2K J2K_options JP2; do
    zip="$OUT/tvx_decompress_fuzzer_${kind}_seed_corpus.zip"
    rm -f "$zip"
    (cd "$seeds/$kind" && zip -q -r "$zip" .)
    echo "$(ls "$seeds/$kind" | wc -l) seeds for tvx_decompress_fuzzer_$kind"
done
