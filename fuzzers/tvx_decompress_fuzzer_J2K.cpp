// Fuzz target: decode one raw codestream from memory, restricted to a window
// of at most 1024 x 1024 samples at the image origin, and throw it away.
#include "fuzz_decode.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len);

namespace {
const uint8_t jpc_header[] = {0xFF, 0x4F};
}  // namespace

int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len) {
    if (len < sizeof(jpc_header) || memcmp(buf, jpc_header, sizeof(jpc_header)) != 0) return 0;
    return tvxfuzz::DecodeOneInput(buf, len, TVX_CODEC_J2K);
}
