// Fuzz target: decode one raw codestream from memory, restricted to a window
// of at most 1024 x 1024 samples at the image origin, and throw it away.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "torvix.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len);

namespace {

const uint8_t jpc_header[] = {0xFF, 0x4F};

struct MemFile {
    const uint8_t *pabyData;
    size_t nCurPos;
    size_t nLength;
};

void ErrorCallback(const char *, void *) {}
void WarningCallback(const char *, void *) {}
void InfoCallback(const char *, void *) {}

size_t ReadCallback(void *pBuffer, size_t nBytes, void *pUserData) {
    MemFile *memFile = static_cast<MemFile *>(pUserData);
    if (memFile->nCurPos >= memFile->nLength) return static_cast<size_t>(-1);
    // Compared as a difference so a huge request cannot wrap the sum.
    if (nBytes >= memFile->nLength - memFile->nCurPos) {
        size_t nToRead = memFile->nLength - memFile->nCurPos;
        memcpy(pBuffer, memFile->pabyData + memFile->nCurPos, nToRead);
        memFile->nCurPos = memFile->nLength;
        return nToRead;
    }
    if (nBytes == 0) return static_cast<size_t>(-1);
    memcpy(pBuffer, memFile->pabyData + memFile->nCurPos, nBytes);
    memFile->nCurPos += nBytes;
    return nBytes;
}

TVX_BOOL SeekCallback(TVX_OFF_T nBytes, void *pUserData) {
    MemFile *memFile = static_cast<MemFile *>(pUserData);
    memFile->nCurPos = static_cast<size_t>(nBytes);
    return TVX_TRUE;
}

TVX_OFF_T SkipCallback(TVX_OFF_T nBytes, void *pUserData) {
    MemFile *memFile = static_cast<MemFile *>(pUserData);
    memFile->nCurPos += static_cast<size_t>(nBytes);
    return nBytes;
}

}  // namespace

int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *buf, size_t len) {
    if (len < sizeof(jpc_header) || memcmp(buf, jpc_header, sizeof(jpc_header)) != 0) return 0;

    tvx_codec_t pCodec = tvx_create_decompress(TVX_CODEC_J2K);
    tvx_set_info_handler(pCodec, InfoCallback, nullptr);
    tvx_set_warning_handler(pCodec, WarningCallback, nullptr);
    tvx_set_error_handler(pCodec, ErrorCallback, nullptr);

    tvx_dparameters_t parameters;
    tvx_set_default_decoder_parameters(&parameters);
    tvx_setup_decoder(pCodec, &parameters);

    tvx_stream_t pStream = tvx_stream_create(1024, TVX_TRUE);
    MemFile memFile;
    memFile.pabyData = buf;
    memFile.nLength = len;
    memFile.nCurPos = 0;
    tvx_stream_set_user_data_length(pStream, len);
    tvx_stream_set_read_function(pStream, ReadCallback);
    tvx_stream_set_seek_function(pStream, SeekCallback);
    tvx_stream_set_skip_function(pStream, SkipCallback);
    tvx_stream_set_user_data(pStream, &memFile, nullptr);

    tvx_image_t *psImage = nullptr;
    if (!tvx_read_header(pStream, pCodec, &psImage)) {
        tvx_destroy_codec(pCodec);
        tvx_stream_destroy(pStream);
        tvx_image_destroy(psImage);
        return 0;
    }

    uint32_t width = psImage->x1 - psImage->x0;
    uint32_t height = psImage->y1 - psImage->y0;
    uint32_t width_to_read = width < 1024 ? width : 1024;
    uint32_t height_to_read = height < 1024 ? height : 1024;

    if (tvx_set_decode_area(pCodec, psImage, static_cast<TVX_INT32>(psImage->x0), static_cast<TVX_INT32>(psImage->y0),
                            static_cast<TVX_INT32>(psImage->x0 + width_to_read),
                            static_cast<TVX_INT32>(psImage->y0 + height_to_read))) {
        tvx_decode(pCodec, pStream, psImage);
    }

    tvx_end_decompress(pCodec, pStream);
    tvx_stream_destroy(pStream);
    tvx_destroy_codec(pCodec);
    tvx_image_destroy(psImage);
    return 0;
}
