// Fuzz target: decode one JP2 (or JPH) file from memory through the container
// reader, restricted like the codestream target, and throw it away.
#include "fuzz_decode.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len);

namespace {
// The signature box every JP2 file begins with.
const uint8_t jp2_header[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
}  // namespace

int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len) {
    if (len < sizeof(jp2_header) || memcmp(buf, jp2_header, sizeof(jp2_header)) != 0) return 0;
    return tvxfuzz::DecodeOneInput(buf, len, TVX_CODEC_JP2);
}
