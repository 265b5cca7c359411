// Buffered, callback-driven byte stream and the big-endian readers with
// which every marker segment is parsed.
#ifndef TVX_CIO_H
#define TVX_CIO_H

#include "event.h"
#include "tvx_includes.h"

// Each flag is a separate bit, so one TVX_UINT32 status can hold several of them and has to be
// tested with & instead of ==. An input stream that has ended reads 0x2 | 0x4 = 0x6.
#define TVX_STREAM_FLAG_OUTPUT 0x1u
#define TVX_STREAM_FLAG_INPUT 0x2u
#define TVX_STREAM_FLAG_END 0x4u
#define TVX_STREAM_FLAG_ERROR 0x8u

typedef struct tvx_stream_private {
    void *m_user_data;
    tvx_stream_free_user_data_fn m_free_user_data_fn;
    // Unsigned, so subtracting a larger offset from it wraps instead of going negative: 10 - 12
    // gives 2^64 - 2. Compare the two before taking a difference.
    TVX_UINT64 m_user_data_length;
    tvx_stream_read_fn m_read_fn;
    tvx_stream_write_fn m_write_fn;
    tvx_stream_skip_fn m_skip_fn;
    tvx_stream_seek_fn m_seek_fn;
    TVX_BYTE *m_stored_data;
    TVX_BYTE *m_current_data;
    // Takes the stream itself and an event manager, so tvx_stream_read_skip and
    // tvx_stream_write_skip both fit here and a stream can be bound to one direction. m_tvx_seek
    // pairs with the read and write seeks in the same way.
    TVX_OFF_T (*m_tvx_skip)(struct tvx_stream_private *, TVX_OFF_T, tvx_event_mgr_t *);
    TVX_BOOL (*m_tvx_seek)(struct tvx_stream_private *, TVX_OFF_T, tvx_event_mgr_t *);
    TVX_SIZE_T m_bytes_in_buffer;
    TVX_OFF_T m_byte_offset;
    TVX_SIZE_T m_buffer_size;
    TVX_UINT32 m_status;
} tvx_stream_private_t;

// Byte order: the value the count bytes spell, first byte most significant.
void tvx_write_bytes_BE(TVX_BYTE *p_buffer, TVX_UINT32 p_value, TVX_UINT32 p_nb_bytes);
// The result is a full TVX_UINT32 whatever the count, so a one-byte or two-byte field still needs
// a 32-bit variable to land in. The bytes 0x12 0x34 with a count of 2 give 0x1234, and a count
// above 4 would not fit the value.
void tvx_read_bytes_BE(const TVX_BYTE *p_buffer, TVX_UINT32 *p_value, TVX_UINT32 p_nb_bytes);
void tvx_write_bytes_LE(TVX_BYTE *p_buffer, TVX_UINT32 p_value, TVX_UINT32 p_nb_bytes);
void tvx_read_bytes_LE(const TVX_BYTE *p_buffer, TVX_UINT32 *p_value, TVX_UINT32 p_nb_bytes);
// The floating-point forms take no count: the width follows from the value type, and the caller's
// buffer must have room for all of it.
void tvx_write_double_LE(TVX_BYTE *p_buffer, TVX_FLOAT64 p_value);
void tvx_write_double_BE(TVX_BYTE *p_buffer, TVX_FLOAT64 p_value);
void tvx_read_double_LE(const TVX_BYTE *p_buffer, TVX_FLOAT64 *p_value);
void tvx_read_double_BE(const TVX_BYTE *p_buffer, TVX_FLOAT64 *p_value);
void tvx_write_float_LE(TVX_BYTE *p_buffer, TVX_FLOAT32 p_value);
void tvx_write_float_BE(TVX_BYTE *p_buffer, TVX_FLOAT32 p_value);
void tvx_read_float_LE(const TVX_BYTE *p_buffer, TVX_FLOAT32 *p_value);
void tvx_read_float_BE(const TVX_BYTE *p_buffer, TVX_FLOAT32 *p_value);

// The host's variants.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define tvx_write_bytes tvx_write_bytes_BE
// These names follow the host's order, not that of the codestream. Marker segments are big-endian
// on every host, so their parsing has to name the _BE functions.
#define tvx_read_bytes tvx_read_bytes_BE
#define tvx_write_double tvx_write_double_BE
#define tvx_read_double tvx_read_double_BE
#define tvx_write_float tvx_write_float_BE
#define tvx_read_float tvx_read_float_BE
#else
// Also taken when the compiler does not define __BYTE_ORDER__, so such a target is treated as
// little-endian.
#define tvx_write_bytes tvx_write_bytes_LE
#define tvx_read_bytes tvx_read_bytes_LE
#define tvx_write_double tvx_write_double_LE
#define tvx_read_double tvx_read_double_LE
#define tvx_write_float tvx_write_float_LE
#define tvx_read_float tvx_read_float_LE
#endif

// Codec side. A short count (or (size_t)-1) is possible only once the media
// has ended; callers compare with what they asked for.
TVX_SIZE_T tvx_stream_read_data(tvx_stream_private_t *p_stream, TVX_BYTE *p_buffer, TVX_SIZE_T p_size,
                                tvx_event_mgr_t *p_event_mgr);
TVX_SIZE_T tvx_stream_write_data(tvx_stream_private_t *p_stream, const TVX_BYTE *p_buffer, TVX_SIZE_T p_size,
                                 tvx_event_mgr_t *p_event_mgr);
TVX_BOOL tvx_stream_flush(tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_event_mgr);
TVX_OFF_T tvx_stream_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr);
// The stream is const here, so asking for the position cannot refill the buffer or move the
// stream.
TVX_OFF_T tvx_stream_tell(const tvx_stream_private_t *p_stream);
TVX_OFF_T tvx_stream_get_number_byte_left(const tvx_stream_private_t *p_stream);
TVX_OFF_T tvx_stream_write_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr);
TVX_OFF_T tvx_stream_read_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr);
TVX_BOOL tvx_stream_read_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr);
TVX_BOOL tvx_stream_write_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr);
TVX_BOOL tvx_stream_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr);
TVX_BOOL tvx_stream_has_seek(const tvx_stream_private_t *p_stream);

// Default I/O: always at the end of the media.
TVX_SIZE_T tvx_stream_default_read(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data);
TVX_SIZE_T tvx_stream_default_write(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data);
TVX_OFF_T tvx_stream_default_skip(TVX_OFF_T p_nb_bytes, void *p_user_data);
TVX_BOOL tvx_stream_default_seek(TVX_OFF_T p_nb_bytes, void *p_user_data);

#endif
