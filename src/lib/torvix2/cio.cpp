/*
 * Converts numbers to and from big-endian bytes and implements buffered streams over user
 * callbacks, with ready-made callbacks for files and memory. A stream is created for one
 * direction, then given its callbacks and user data, and only then used. Reads and writes pass
 * through one buffer, while skips and seeks are dispatched to a reading or writing version chosen
 * at creation. m_byte_offset counts what the caller has consumed or produced, so it lags the media
 * when reading ahead and leads it when output is still buffered. End and error conditions are kept
 * as bits in m_status.
 */
#include "cio.h"

#include "tvx_malloc.h"

// ---------------------------------------------------------------- byte order

void tvx_write_bytes_BE(TVX_BYTE *p_buffer, TVX_UINT32 p_value, TVX_UINT32 p_nb_bytes) {
    // The suffix names the host's byte order, not the output's: on a big-endian host the low-order
    // bytes of the value come last in memory, so copying the tail keeps them in order. p_nb_bytes
    // must not exceed 4.
    const TVX_BYTE *data_ptr = (reinterpret_cast<const TVX_BYTE *>(&p_value)) + sizeof(TVX_UINT32) - p_nb_bytes;
    memcpy(p_buffer, data_ptr, p_nb_bytes);
}

// Shifts out the highest requested byte first, so the buffer gets the same layout as from the BE
// version: 0x1234 in 2 bytes is stored as 0x12, 0x34. Higher bytes of the value are dropped.
void tvx_write_bytes_LE(TVX_BYTE *p_buffer, TVX_UINT32 p_value, TVX_UINT32 p_nb_bytes) {
    for (TVX_UINT32 i = 0; i < p_nb_bytes; ++i)
        p_buffer[i] = static_cast<TVX_BYTE>(p_value >> (8 * (p_nb_bytes - 1 - i)));
}

// Fills only the low-order end of the value, so the value is cleared first; otherwise a read of
// fewer than 4 bytes would leave stale high bytes. p_nb_bytes must not exceed 4.
void tvx_read_bytes_BE(const TVX_BYTE *p_buffer, TVX_UINT32 *p_value, TVX_UINT32 p_nb_bytes) {
    TVX_BYTE *data_ptr = (reinterpret_cast<TVX_BYTE *>(p_value));
    *p_value = 0;
    memcpy(data_ptr + sizeof(TVX_UINT32) - p_nb_bytes, p_buffer, p_nb_bytes);
}

// Each step moves earlier bytes up by 8 bits: 0x12, 0x34 gives 0x12, then 0x1234. The result is
// built in a local and stored once at the end.
void tvx_read_bytes_LE(const TVX_BYTE *p_buffer, TVX_UINT32 *p_value, TVX_UINT32 p_nb_bytes) {
    TVX_UINT32 v = 0;
    for (TVX_UINT32 i = 0; i < p_nb_bytes; ++i) v = (v << 8) | p_buffer[i];
    *p_value = v;
}

namespace {
// Mirrors the bytes of one T. The two ranges must not overlap, since a byte written early could be
// one still to be read.
template <typename T>
void copy_reversed(TVX_BYTE *dst, const TVX_BYTE *src) {
    for (size_t i = 0; i < sizeof(T); ++i) dst[i] = src[sizeof(T) - 1 - i];
}
}  // namespace

void tvx_write_double_BE(TVX_BYTE *p_buffer, TVX_FLOAT64 p_value) { memcpy(p_buffer, &p_value, sizeof(TVX_FLOAT64)); }
// Reversal puts the most significant byte first, matching what the plain copy yields on a
// big-endian host. The value is handled as bytes, so the buffer needs no alignment.
void tvx_write_double_LE(TVX_BYTE *p_buffer, TVX_FLOAT64 p_value) {
    copy_reversed<TVX_FLOAT64>(p_buffer, reinterpret_cast<const TVX_BYTE *>(&p_value));
}
void tvx_read_double_BE(const TVX_BYTE *p_buffer, TVX_FLOAT64 *p_value) {
    memcpy(p_value, p_buffer, sizeof(TVX_FLOAT64));
}
void tvx_read_double_LE(const TVX_BYTE *p_buffer, TVX_FLOAT64 *p_value) {
    copy_reversed<TVX_FLOAT64>(reinterpret_cast<TVX_BYTE *>(p_value), p_buffer);
}
void tvx_write_float_BE(TVX_BYTE *p_buffer, TVX_FLOAT32 p_value) { memcpy(p_buffer, &p_value, sizeof(TVX_FLOAT32)); }
// As an IEEE single, 1.0 lies in little-endian memory as 00 00 80 3F and is written as 3F 80 00
// 00.
void tvx_write_float_LE(TVX_BYTE *p_buffer, TVX_FLOAT32 p_value) {
    copy_reversed<TVX_FLOAT32>(p_buffer, reinterpret_cast<const TVX_BYTE *>(&p_value));
}
void tvx_read_float_BE(const TVX_BYTE *p_buffer, TVX_FLOAT32 *p_value) {
    memcpy(p_value, p_buffer, sizeof(TVX_FLOAT32));
}
void tvx_read_float_LE(const TVX_BYTE *p_buffer, TVX_FLOAT32 *p_value) {
    copy_reversed<TVX_FLOAT32>(reinterpret_cast<TVX_BYTE *>(p_value), p_buffer);
}

// ---------------------------------------------------------------- default I/O

TVX_SIZE_T tvx_stream_default_read(void *, TVX_SIZE_T, void *) { return static_cast<TVX_SIZE_T>(-1); }
// tvx_stream_flush treats this -1 as a write error, so an output stream without a write callback
// fails at its first flush that has data, not at creation.
TVX_SIZE_T tvx_stream_default_write(void *, TVX_SIZE_T, void *) { return static_cast<TVX_SIZE_T>(-1); }
TVX_OFF_T tvx_stream_default_skip(TVX_OFF_T, void *) { return static_cast<TVX_OFF_T>(-1); }
// Also serves as a marker: tvx_stream_has_seek compares against this function's address to tell
// whether a seek callback was installed.
TVX_BOOL tvx_stream_default_seek(TVX_OFF_T, void *) { return TVX_FALSE; }

// ---------------------------------------------------------------- public

tvx_stream_t tvx_stream_create(TVX_SIZE_T p_buffer_size, TVX_BOOL is_input) {
    // The zeroed block matters: status, buffered count, offset, user data and its release function
    // all start out empty without being set below.
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(tvx_calloc(1, sizeof(tvx_stream_private_t)));
    if (!stream) return nullptr;
    stream->m_buffer_size = p_buffer_size;
    stream->m_stored_data = static_cast<TVX_BYTE *>(tvx_malloc(p_buffer_size));
    if (!stream->m_stored_data) {
        tvx_free(stream);
        return nullptr;
    }
    stream->m_current_data = stream->m_stored_data;
    // The direction is fixed here for the stream's life. It selects the handlers behind
    // tvx_stream_skip and tvx_stream_seek, and the flag decides whether the read or the write
    // callback setter takes effect.
    if (is_input) {
        stream->m_status |= TVX_STREAM_FLAG_INPUT;
        stream->m_tvx_skip = tvx_stream_read_skip;
        stream->m_tvx_seek = tvx_stream_read_seek;
    } else {
        stream->m_status |= TVX_STREAM_FLAG_OUTPUT;
        stream->m_tvx_skip = tvx_stream_write_skip;
        stream->m_tvx_seek = tvx_stream_write_seek;
    }
    // Failing defaults keep the callback pointers non-null, so the transfer code can call them
    // without a check and sees an ordinary end or error if one was not set.
    stream->m_read_fn = tvx_stream_default_read;
    stream->m_write_fn = tvx_stream_default_write;
    stream->m_skip_fn = tvx_stream_default_skip;
    stream->m_seek_fn = tvx_stream_default_seek;
    return static_cast<tvx_stream_t>(stream);
}

tvx_stream_t tvx_stream_default_create(TVX_BOOL is_input) {
    return tvx_stream_create(TVX_J2K_STREAM_CHUNK_SIZE, is_input);
}

// Null is accepted. The release function runs first, while the stream still exists. Bytes still
// buffered for output are not written here, so a writer must call tvx_stream_flush beforehand.
void tvx_stream_destroy(tvx_stream_t p_stream) {
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!stream) return;
    if (stream->m_free_user_data_fn) stream->m_free_user_data_fn(stream->m_user_data);
    tvx_free(stream->m_stored_data);
    tvx_free(stream);
}

// Has no effect on an output stream, which lets tvx_stream_create_file_stream install both the
// read and the write callback without looking at the direction.
void tvx_stream_set_read_function(tvx_stream_t p_stream, tvx_stream_read_fn p_function) {
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!stream || !(stream->m_status & TVX_STREAM_FLAG_INPUT)) return;
    stream->m_read_fn = p_function;
}

void tvx_stream_set_write_function(tvx_stream_t p_stream, tvx_stream_write_fn p_function) {
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!stream || !(stream->m_status & TVX_STREAM_FLAG_OUTPUT)) return;
    stream->m_write_fn = p_function;
}

void tvx_stream_set_skip_function(tvx_stream_t p_stream, tvx_stream_skip_fn p_function) {
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!stream) return;
    stream->m_skip_fn = p_function;
}

void tvx_stream_set_seek_function(tvx_stream_t p_stream, tvx_stream_seek_fn p_function) {
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!stream) return;
    stream->m_seek_fn = p_function;
}

// With a non-null p_function the stream takes over p_data and releases it in tvx_stream_destroy;
// with null the caller keeps it. Data set earlier is replaced without being released, and a null
// stream leaves p_data with the caller.
void tvx_stream_set_user_data(tvx_stream_t p_stream, void *p_data, tvx_stream_free_user_data_fn p_function) {
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!stream) return;
    stream->m_user_data = p_data;
    stream->m_free_user_data_fn = p_function;
}

// The length bounds tvx_stream_read_skip and feeds tvx_stream_get_number_byte_left.
// tvx_stream_read_data does not consult it and relies on the callback to report the end.
void tvx_stream_set_user_data_length(tvx_stream_t p_stream, TVX_UINT64 data_length) {
    tvx_stream_private_t *stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!stream) return;
    stream->m_user_data_length = data_length;
}

// ---------------------------------------------------------------- reading

namespace {
// A read function that returns 0 for a non-zero request breaks its contract;
// treat it as the end of the media so that no loop can spin on it.
inline TVX_SIZE_T call_read(tvx_stream_private_t *s, void *buf, TVX_SIZE_T n) {
    // Both bad results become -1, the one end marker the read loop tests. The upper bound also
    // protects its arithmetic: a count above n would be taken as that many bytes present in the
    // buffer.
    TVX_SIZE_T r = s->m_read_fn(buf, n, s->m_user_data);
    if (r == 0 && n != 0) return static_cast<TVX_SIZE_T>(-1);
    // Never trust a callback that claims more than was asked.
    if (r != static_cast<TVX_SIZE_T>(-1) && r > n) return static_cast<TVX_SIZE_T>(-1);
    return r;
}
}  // namespace

// Returns the bytes delivered, which are fewer than p_size only when the media ends, or -1 if
// there were none. Example with a 1024-byte buffer holding 100 bytes and a request of 1500: the
// 100 are copied, the other 1400 are read directly; if the callback supplies 1000 of them, the
// last 400 come from a refill of the buffer, whose remainder serves later calls.
TVX_SIZE_T tvx_stream_read_data(tvx_stream_private_t *p_stream, TVX_BYTE *p_buffer, TVX_SIZE_T p_size,
                                tvx_event_mgr_t *p_event_mgr) {
    TVX_SIZE_T read_nb_bytes = 0;
    // A request for 0 bytes also ends here and returns 0, even after the end of the stream.
    if (p_stream->m_bytes_in_buffer >= p_size) {
        memcpy(p_buffer, p_stream->m_current_data, p_size);
        p_stream->m_current_data += p_size;
        p_stream->m_bytes_in_buffer -= p_size;
        p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_size);
        return p_size;
    }

    // Once the end is marked the callback is not asked again; only a successful
    // tvx_stream_read_seek clears the mark.
    if (p_stream->m_status & TVX_STREAM_FLAG_END) {
        read_nb_bytes = p_stream->m_bytes_in_buffer;
        if (read_nb_bytes) memcpy(p_buffer, p_stream->m_current_data, read_nb_bytes);
        p_stream->m_current_data += read_nb_bytes;
        p_stream->m_byte_offset += static_cast<TVX_OFF_T>(read_nb_bytes);
        p_stream->m_bytes_in_buffer = 0;
        return read_nb_bytes ? read_nb_bytes : static_cast<TVX_SIZE_T>(-1);
    }

    // Hands over what is buffered before the media is touched, because those bytes come earlier in
    // the stream than anything the callback would return next.
    if (p_stream->m_bytes_in_buffer) {
        read_nb_bytes += p_stream->m_bytes_in_buffer;
        memcpy(p_buffer, p_stream->m_current_data, p_stream->m_bytes_in_buffer);
        p_buffer += p_stream->m_bytes_in_buffer;
        p_size -= p_stream->m_bytes_in_buffer;
        p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_bytes_in_buffer = 0;
    }
    p_stream->m_current_data = p_stream->m_stored_data;

    for (;;) {
        // The whole buffer is requested, not just p_size, so that following small reads need no
        // callback. A remainder as large as the buffer or larger gains nothing from the extra
        // copy.
        if (p_size < p_stream->m_buffer_size) {
            p_stream->m_bytes_in_buffer = call_read(p_stream, p_stream->m_stored_data, p_stream->m_buffer_size);
            if (p_stream->m_bytes_in_buffer == static_cast<TVX_SIZE_T>(-1)) {
                tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
                // m_bytes_in_buffer briefly held the -1 result. Left in place, it would look like
                // a huge buffered count and the next read would copy from an empty buffer.
                p_stream->m_bytes_in_buffer = 0;
                p_stream->m_status |= TVX_STREAM_FLAG_END;
                return read_nb_bytes ? read_nb_bytes : static_cast<TVX_SIZE_T>(-1);
            } else if (p_stream->m_bytes_in_buffer < p_size) {
                // A short fill is not the end: everything received is passed on and the loop asks
                // again for the rest. The test at the loop's top is repeated with the smaller
                // p_size.
                read_nb_bytes += p_stream->m_bytes_in_buffer;
                memcpy(p_buffer, p_stream->m_current_data, p_stream->m_bytes_in_buffer);
                p_stream->m_current_data = p_stream->m_stored_data;
                p_buffer += p_stream->m_bytes_in_buffer;
                p_size -= p_stream->m_bytes_in_buffer;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
                p_stream->m_bytes_in_buffer = 0;
            } else {
                read_nb_bytes += p_size;
                memcpy(p_buffer, p_stream->m_current_data, p_size);
                p_stream->m_current_data += p_size;
                p_stream->m_bytes_in_buffer -= p_size;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_size);
                return read_nb_bytes;
            }
        } else {
            // Large reads go straight into the caller's memory.
            p_stream->m_bytes_in_buffer = call_read(p_stream, p_buffer, p_size);
            if (p_stream->m_bytes_in_buffer == static_cast<TVX_SIZE_T>(-1)) {
                tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
                p_stream->m_bytes_in_buffer = 0;
                p_stream->m_status |= TVX_STREAM_FLAG_END;
                return read_nb_bytes ? read_nb_bytes : static_cast<TVX_SIZE_T>(-1);
            } else if (p_stream->m_bytes_in_buffer < p_size) {
                read_nb_bytes += p_stream->m_bytes_in_buffer;
                p_stream->m_current_data = p_stream->m_stored_data;
                p_buffer += p_stream->m_bytes_in_buffer;
                p_size -= p_stream->m_bytes_in_buffer;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
                p_stream->m_bytes_in_buffer = 0;
            } else {
                // call_read caps its result at the request, so the count equals p_size here. The
                // bytes are already with the caller, hence the buffer is left empty.
                read_nb_bytes += p_stream->m_bytes_in_buffer;
                p_stream->m_current_data = p_stream->m_stored_data;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
                p_stream->m_bytes_in_buffer = 0;
                return read_nb_bytes;
            }
        }
    }
}

namespace {
// A skip that stops short: the stream is marked, the bytes skipped so far
// still count, and skipping none is a failure.
TVX_OFF_T skip_stopped(tvx_stream_private_t *p_stream, TVX_UINT32 flag, TVX_OFF_T skipped) {
    p_stream->m_status |= flag;
    p_stream->m_byte_offset += skipped;
    return skipped ? skipped : static_cast<TVX_OFF_T>(-1);
}
}  // namespace

// Uses up buffered bytes first, then the skip callback. Until the loop is left, m_byte_offset
// keeps its value from the start of the call and skip_nb_bytes holds the progress; the two are
// added once on exit.
TVX_OFF_T tvx_stream_read_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    TVX_OFF_T skip_nb_bytes = 0;
    // Skipping backwards is refused; tvx_stream_read_seek is the way to an earlier position.
    if (p_size < 0) return -1;

    if (p_stream->m_bytes_in_buffer >= static_cast<TVX_SIZE_T>(p_size)) {
        p_stream->m_current_data += p_size;
        p_stream->m_bytes_in_buffer -= static_cast<TVX_SIZE_T>(p_size);
        p_stream->m_byte_offset += p_size;
        return p_size;
    }

    if (p_stream->m_status & TVX_STREAM_FLAG_END) {
        skip_nb_bytes = static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_current_data += p_stream->m_bytes_in_buffer;
        p_stream->m_bytes_in_buffer = 0;
        p_stream->m_byte_offset += skip_nb_bytes;
        return skip_nb_bytes ? skip_nb_bytes : static_cast<TVX_OFF_T>(-1);
    }

    // The media has already moved past the buffered bytes, so they are taken off the amount to ask
    // of the callback. Asking for the full p_size would skip them twice.
    if (p_stream->m_bytes_in_buffer) {
        skip_nb_bytes += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_current_data = p_stream->m_stored_data;
        p_size -= static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_bytes_in_buffer = 0;
    }

    while (p_size > 0) {
        // The media's skip function is never asked to go past the declared length.
        // Summed unsigned: a huge request must not overflow the signed offset.
        if (static_cast<TVX_UINT64>(p_stream->m_byte_offset) + static_cast<TVX_UINT64>(skip_nb_bytes) +
                static_cast<TVX_UINT64>(p_size) >
            p_stream->m_user_data_length) {
            // Example: offset 10, 20 bytes buffered, length 100, skip of 200. The sum is 10 + 20 +
            // 180 = 210, past 100, so the result is 100 - 10 = 90 and the stream is moved to 100.
            tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
            // Counted from the position at the call, so bytes served from the
            // buffer are part of what the caller is told was skipped.
            skip_nb_bytes = static_cast<TVX_UINT64>(p_stream->m_byte_offset) < p_stream->m_user_data_length
                                ? static_cast<TVX_OFF_T>(p_stream->m_user_data_length -
                                                         static_cast<TVX_UINT64>(p_stream->m_byte_offset))
                                : 0;
            // The order matters on both sides: the count above must be taken before the seek
            // changes m_byte_offset, and the end flag must be set after it, because a successful
            // seek clears that flag.
            tvx_stream_read_seek(p_stream, static_cast<TVX_OFF_T>(p_stream->m_user_data_length), p_event_mgr);
            p_stream->m_status |= TVX_STREAM_FLAG_END;
            return skip_nb_bytes ? skip_nb_bytes : static_cast<TVX_OFF_T>(-1);
        }
        // The callback may skip less than asked; the loop then requests the remainder.
        TVX_OFF_T current_skip_nb_bytes = p_stream->m_skip_fn(p_size, p_stream->m_user_data);
        if (current_skip_nb_bytes == static_cast<TVX_OFF_T>(-1)) {
            tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
            return skip_stopped(p_stream, TVX_STREAM_FLAG_END, skip_nb_bytes);
        }
        // A skip function that makes no progress would loop forever.
        if (current_skip_nb_bytes <= 0 || current_skip_nb_bytes > p_size) {
            return skip_stopped(p_stream, TVX_STREAM_FLAG_END, skip_nb_bytes);
        }
        p_size -= current_skip_nb_bytes;
        skip_nb_bytes += current_skip_nb_bytes;
    }
    p_stream->m_byte_offset += skip_nb_bytes;
    return skip_nb_bytes;
}

// The target is an absolute position. Buffered bytes belong to the old position and are dropped
// before the callback runs, so they are gone even if the seek fails.
TVX_BOOL tvx_stream_read_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    TVX_ARG_NOT_USED(p_event_mgr);
    p_stream->m_current_data = p_stream->m_stored_data;
    p_stream->m_bytes_in_buffer = 0;
    if (!p_stream->m_seek_fn(p_size, p_stream->m_user_data)) {
        p_stream->m_status |= TVX_STREAM_FLAG_END;
        return TVX_FALSE;
    }
    // Clearing the end flag lets a caller read to the end, go back and read again.
    p_stream->m_status &= ~TVX_STREAM_FLAG_END;
    p_stream->m_byte_offset = p_size;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- writing

TVX_SIZE_T tvx_stream_write_data(tvx_stream_private_t *p_stream, const TVX_BYTE *p_buffer, TVX_SIZE_T p_size,
                                 tvx_event_mgr_t *p_event_mgr) {
    TVX_SIZE_T write_nb_bytes = 0;
    // After a failure the position on the media is uncertain, so further writes are refused.
    if (p_stream->m_status & TVX_STREAM_FLAG_ERROR) return static_cast<TVX_SIZE_T>(-1);
    // Fills the buffer, flushes it and repeats until the rest fits. With a 1024-byte buffer
    // holding 1000 bytes, a write of 100 stores 24, flushes, then stores 76 at the start and
    // returns 100.
    for (;;) {
        TVX_SIZE_T remaining_bytes = p_stream->m_buffer_size - p_stream->m_bytes_in_buffer;
        if (remaining_bytes >= p_size) {
            memcpy(p_stream->m_current_data, p_buffer, p_size);
            p_stream->m_current_data += p_size;
            p_stream->m_bytes_in_buffer += p_size;
            write_nb_bytes += p_size;
            p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_size);
            return write_nb_bytes;
        }
        if (remaining_bytes) {
            write_nb_bytes += remaining_bytes;
            memcpy(p_stream->m_current_data, p_buffer, remaining_bytes);
            p_stream->m_current_data = p_stream->m_stored_data;
            p_buffer += remaining_bytes;
            p_size -= remaining_bytes;
            p_stream->m_bytes_in_buffer += remaining_bytes;
            // Advances when bytes are accepted into the buffer, not when they reach the media, so
            // tvx_stream_tell gives the logical position without a flush.
            p_stream->m_byte_offset += static_cast<TVX_OFF_T>(remaining_bytes);
        }
        // A successful flush empties the buffer and rewinds m_current_data, so the next pass has
        // the full buffer size to fill. On failure -1 is returned even if part of the input was
        // already taken.
        if (!tvx_stream_flush(p_stream, p_event_mgr)) return static_cast<TVX_SIZE_T>(-1);
    }
}

TVX_BOOL tvx_stream_flush(tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_event_mgr) {
    p_stream->m_current_data = p_stream->m_stored_data;
    // The callback may accept less than offered: of 1000 bytes, if 600 are taken, the next call
    // offers the remaining 400. An empty buffer succeeds without any call.
    while (p_stream->m_bytes_in_buffer) {
        TVX_SIZE_T current_write_nb_bytes =
            p_stream->m_write_fn(p_stream->m_current_data, p_stream->m_bytes_in_buffer, p_stream->m_user_data);
        // Zero counts as an error because a callback that takes nothing would keep this loop
        // running forever.
        if (current_write_nb_bytes == static_cast<TVX_SIZE_T>(-1) || current_write_nb_bytes == 0) {
            p_stream->m_status |= TVX_STREAM_FLAG_ERROR;
            tvx_event_msg(p_event_mgr, TVX_MSG_ERROR, "Error on writing stream!\n");
            return TVX_FALSE;
        }
        p_stream->m_current_data += current_write_nb_bytes;
        p_stream->m_bytes_in_buffer -= current_write_nb_bytes;
    }
    p_stream->m_current_data = p_stream->m_stored_data;
    return TVX_TRUE;
}

// Buffered output must reach the media first, since it belongs before the gap being skipped. A
// size of zero or less just flushes and returns 0.
TVX_OFF_T tvx_stream_write_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    TVX_OFF_T skip_nb_bytes = 0;
    if (p_stream->m_status & TVX_STREAM_FLAG_ERROR) return static_cast<TVX_OFF_T>(-1);
    if (!tvx_stream_flush(p_stream, p_event_mgr)) {
        p_stream->m_status |= TVX_STREAM_FLAG_ERROR;
        // Drops the unwritten bytes so that a later flush does not try them again.
        p_stream->m_bytes_in_buffer = 0;
        return static_cast<TVX_OFF_T>(-1);
    }
    while (p_size > 0) {
        TVX_OFF_T current_skip_nb_bytes = p_stream->m_skip_fn(p_size, p_stream->m_user_data);
        if (current_skip_nb_bytes <= 0) {
            tvx_event_msg(p_event_mgr, TVX_MSG_ERROR, "Stream error!\n");
            return skip_stopped(p_stream, TVX_STREAM_FLAG_ERROR, skip_nb_bytes);
        }
        p_size -= current_skip_nb_bytes;
        skip_nb_bytes += current_skip_nb_bytes;
    }
    p_stream->m_byte_offset += skip_nb_bytes;
    return skip_nb_bytes;
}

TVX_BOOL tvx_stream_write_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    // Pending bytes are written at the old position before the media moves; after the seek they
    // would land in the wrong place.
    if (!tvx_stream_flush(p_stream, p_event_mgr)) {
        p_stream->m_status |= TVX_STREAM_FLAG_ERROR;
        return TVX_FALSE;
    }
    p_stream->m_current_data = p_stream->m_stored_data;
    p_stream->m_bytes_in_buffer = 0;
    if (!p_stream->m_seek_fn(p_size, p_stream->m_user_data)) {
        p_stream->m_status |= TVX_STREAM_FLAG_ERROR;
        return TVX_FALSE;
    }
    // Set only once the callback has succeeded; a failed seek leaves the old offset and marks the
    // stream with the error flag.
    p_stream->m_byte_offset = p_size;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- common

TVX_OFF_T tvx_stream_tell(const tvx_stream_private_t *p_stream) { return p_stream->m_byte_offset; }

// A length of 0 stands for one that was not set, as on a fresh stream, and gives 0 instead of a
// negative offset.
TVX_OFF_T tvx_stream_get_number_byte_left(const tvx_stream_private_t *p_stream) {
    if (p_stream->m_user_data_length == 0) return 0;
    return static_cast<TVX_OFF_T>(p_stream->m_user_data_length - static_cast<TVX_UINT64>(p_stream->m_byte_offset));
}

// Goes through the pointer chosen in tvx_stream_create, so callers need not know the direction. A
// result below p_size means the skip stopped early, and -1 that nothing was skipped.
TVX_OFF_T tvx_stream_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    return p_stream->m_tvx_skip(p_stream, p_size, p_event_mgr);
}

TVX_BOOL tvx_stream_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    return p_stream->m_tvx_seek(p_stream, p_size, p_event_mgr);
}

// Tells whether a callback was installed, not whether seeking will work: a file stream answers
// true whatever kind of file it has open.
TVX_BOOL tvx_stream_has_seek(const tvx_stream_private_t *p_stream) {
    return p_stream->m_seek_fn != tvx_stream_default_seek;
}

// ---------------------------------------------------------------- files

namespace {
TVX_SIZE_T file_read(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data) {
    TVX_SIZE_T nb_read = fread(p_buffer, 1, p_nb_bytes, (FILE *)p_user_data);
    // fread returns 0 both at the end and on an error, so both are reported as the end of the
    // stream.
    return nb_read ? nb_read : static_cast<TVX_SIZE_T>(-1);
}
TVX_SIZE_T file_write(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data) {
    // A short count is passed on as it is; tvx_stream_flush retries the rest and treats 0 as
    // failure.
    return fwrite(p_buffer, 1, p_nb_bytes, (FILE *)p_user_data);
}
TVX_OFF_T file_skip(TVX_OFF_T p_nb_bytes, void *p_user_data) {
    // fseeko can move beyond the end of a file without an error, so success here does not prove
    // that the bytes exist. When reading, the length check in tvx_stream_read_skip catches that
    // case.
    if (fseeko((FILE *)p_user_data, (off_t)p_nb_bytes, SEEK_CUR)) return -1;
    return p_nb_bytes;
}
TVX_BOOL file_seek(TVX_OFF_T p_nb_bytes, void *p_user_data) {
    if (fseeko((FILE *)p_user_data, (off_t)p_nb_bytes, SEEK_SET)) return TVX_FALSE;
    return TVX_TRUE;
}
void file_close(void *p_user_data) { fclose((FILE *)p_user_data); }

// Measures by moving to the end, then rewinds so that the first read starts at byte 0. A file that
// cannot be positioned yields 0.
TVX_UINT64 file_length(FILE *p_file) {
    if (fseeko(p_file, 0, SEEK_END) != 0) return 0;
    off_t len = ftello(p_file);
    fseeko(p_file, 0, SEEK_SET);
    return len > 0 ? static_cast<TVX_UINT64>(len) : 0;
}
}  // namespace

tvx_stream_t tvx_stream_create_default_file_stream(const char *fname, TVX_BOOL p_is_read_stream) {
    return tvx_stream_create_file_stream(fname, TVX_J2K_STREAM_CHUNK_SIZE, p_is_read_stream);
}

// Reading opens an existing file, while writing creates it or empties it. Null is returned for a
// null name, a failed open or a failed allocation.
tvx_stream_t tvx_stream_create_file_stream(const char *fname, TVX_SIZE_T p_size, TVX_BOOL p_is_read_stream) {
    if (!fname) return nullptr;
    FILE *p_file = fopen(fname, p_is_read_stream ? "rb" : "wb");
    if (!p_file) return nullptr;
    tvx_stream_t stream = tvx_stream_create(p_size, p_is_read_stream);
    if (!stream) {
        // The stream does not own the file until tvx_stream_set_user_data below, so it has to be
        // closed here.
        fclose(p_file);
        return nullptr;
    }
    tvx_stream_set_user_data(stream, p_file, file_close);
    tvx_stream_set_user_data_length(stream, file_length(p_file));
    // Only one of these two setters takes effect, depending on the direction given at creation.
    tvx_stream_set_read_function(stream, file_read);
    tvx_stream_set_write_function(stream, file_write);
    tvx_stream_set_skip_function(stream, file_skip);
    tvx_stream_set_seek_function(stream, file_seek);
    return stream;
}

// ---------------------------------------------------------------- memory

namespace {
// Read position over bytes that are borrowed, not copied. The caller must keep them alive and
// unchanged until the stream is destroyed; only this small record is released with it.
struct memory_source {
    const TVX_BYTE *data;
    TVX_SIZE_T size;
    TVX_SIZE_T pos;  // may pass size after a seek; reads then end
};

TVX_SIZE_T memory_read(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data) {
    memory_source *src = static_cast<memory_source *>(p_user_data);
    // Testing pos against size first keeps the subtraction below from wrapping when a seek or skip
    // has gone past the end.
    if (src->pos >= src->size || p_nb_bytes == 0) return static_cast<TVX_SIZE_T>(-1);
    const TVX_SIZE_T left = src->size - src->pos;
    const TVX_SIZE_T n = p_nb_bytes < left ? p_nb_bytes : left;
    memcpy(p_buffer, src->data + src->pos, n);
    src->pos += n;
    return n;
}

TVX_OFF_T memory_skip(TVX_OFF_T p_nb_bytes, void *p_user_data) {
    memory_source *src = static_cast<memory_source *>(p_user_data);
    if (p_nb_bytes < 0) {
        // Fails when the step back is longer than pos. With pos 5, a step of -5 compares 4 >= 5
        // and moves to 0, while -6 compares 5 >= 5 and is refused. Adding 1 before negating avoids
        // overflow for the smallest signed value.
        if (static_cast<TVX_UINT64>(-(p_nb_bytes + 1)) >= src->pos) return -1;
        src->pos -= static_cast<TVX_SIZE_T>(-p_nb_bytes);
        return p_nb_bytes;
    }
    // Past the end is allowed, as for a file; the next read reports the end.
    const TVX_UINT64 room = static_cast<TVX_UINT64>(SIZE_MAX) - src->pos;
    // Compared with the room left, so that pos cannot wrap around to a small value and make reads
    // restart near the beginning.
    if (static_cast<TVX_UINT64>(p_nb_bytes) > room) return -1;
    src->pos += static_cast<TVX_SIZE_T>(p_nb_bytes);
    return p_nb_bytes;
}

TVX_BOOL memory_seek(TVX_OFF_T p_pos, void *p_user_data) {
    memory_source *src = static_cast<memory_source *>(p_user_data);
    // The upper bound matters where TVX_SIZE_T is narrower than the offset type: the cast would
    // otherwise cut the position down to a different one.
    if (p_pos < 0 || static_cast<TVX_UINT64>(p_pos) > static_cast<TVX_UINT64>(SIZE_MAX)) return TVX_FALSE;
    src->pos = static_cast<TVX_SIZE_T>(p_pos);
    return TVX_TRUE;
}

void memory_free(void *p_user_data) { tvx_free(p_user_data); }

// Small reads are served from the buffer; tile data of this size or more
// goes straight from the caller's bytes into the decoder's.
constexpr TVX_SIZE_T kMemoryStreamBuffer = 64 * 1024;
}  // namespace

tvx_stream_t tvx_stream_create_memory_stream(const void *p_data, TVX_SIZE_T p_size) {
    // Null with size 0 is accepted and makes an empty stream whose first read reports the end;
    // memory_read returns before it would touch the pointer.
    if (!p_data && p_size) return nullptr;
    memory_source *src = static_cast<memory_source *>(tvx_malloc(sizeof(memory_source)));
    if (!src) return nullptr;
    src->data = static_cast<const TVX_BYTE *>(p_data);
    src->size = p_size;
    src->pos = 0;
    tvx_stream_t stream = tvx_stream_create(kMemoryStreamBuffer, TVX_TRUE);
    if (!stream) {
        // tvx_stream_destroy releases the record only after it has been attached below, so until
        // then it must be freed here.
        tvx_free(src);
        return nullptr;
    }
    tvx_stream_set_user_data(stream, src, memory_free);
    tvx_stream_set_user_data_length(stream, p_size);
    tvx_stream_set_read_function(stream, memory_read);
    tvx_stream_set_skip_function(stream, memory_skip);
    tvx_stream_set_seek_function(stream, memory_seek);
    return stream;
}
