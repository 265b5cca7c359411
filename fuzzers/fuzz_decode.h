// The body both fuzz targets share: one input decoded from memory, restricted
// to a window of at most 1024 x 1024 samples at the image origin, and thrown
// away. Every message is swallowed.
#ifndef TVX_FUZZ_DECODE_H
#define TVX_FUZZ_DECODE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "torvix.h"

namespace tvxfuzz {

struct MemFile {
    const uint8_t *pabyData;
    size_t nCurPos;
    size_t nLength;
};

inline void ErrorCallback(const char *, void *) {}
inline void WarningCallback(const char *, void *) {}
inline void InfoCallback(const char *, void *) {}

inline size_t ReadCallback(void *pBuffer, size_t nBytes, void *pUserData) {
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

inline TVX_BOOL SeekCallback(TVX_OFF_T nBytes, void *pUserData) {
    MemFile *memFile = static_cast<MemFile *>(pUserData);
    memFile->nCurPos = static_cast<size_t>(nBytes);
    return TVX_TRUE;
}

inline TVX_OFF_T SkipCallback(TVX_OFF_T nBytes, void *pUserData) {
    MemFile *memFile = static_cast<MemFile *>(pUserData);
    memFile->nCurPos += static_cast<size_t>(nBytes);
    return nBytes;
}

// What a decode may hold at once: the fuzzing engines stop a process at a
// few gigabytes, and a small input may ask for more than that.
constexpr TVX_UINT64 kMemoryLimit = TVX_UINT64(1) << 30;

// A decoder whose messages are all swallowed, within the memory limit.
inline tvx_codec_t CreateQuietCodec(TVX_CODEC_FORMAT eCodecFormat) {
    tvx_codec_t pCodec = tvx_create_decompress(eCodecFormat);
    tvx_set_info_handler(pCodec, InfoCallback, nullptr);
    tvx_set_warning_handler(pCodec, WarningCallback, nullptr);
    tvx_set_error_handler(pCodec, ErrorCallback, nullptr);
    tvx_decoder_set_memory_limit(pCodec, kMemoryLimit);
    return pCodec;
}

// A stream with a 1024-byte buffer over `memFile`, which it reads in place.
inline tvx_stream_t CreateMemoryStream(MemFile *memFile, const uint8_t *buf, size_t len) {
    tvx_stream_t pStream = tvx_stream_create(1024, TVX_TRUE);
    memFile->pabyData = buf;
    memFile->nLength = len;
    memFile->nCurPos = 0;
    tvx_stream_set_user_data_length(pStream, len);
    tvx_stream_set_read_function(pStream, ReadCallback);
    tvx_stream_set_seek_function(pStream, SeekCallback);
    tvx_stream_set_skip_function(pStream, SkipCallback);
    tvx_stream_set_user_data(pStream, memFile, nullptr);
    return pStream;
}

// Decodes `buf` with a decoder of kind `eCodecFormat`; always returns 0.
inline int DecodeOneInput(const uint8_t *buf, size_t len, TVX_CODEC_FORMAT eCodecFormat) {
    tvx_codec_t pCodec = CreateQuietCodec(eCodecFormat);

    tvx_dparameters_t parameters;
    tvx_set_default_decoder_parameters(&parameters);
    tvx_setup_decoder(pCodec, &parameters);

    MemFile memFile;
    tvx_stream_t pStream = CreateMemoryStream(&memFile, buf, len);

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

}  // namespace tvxfuzz

#endif
