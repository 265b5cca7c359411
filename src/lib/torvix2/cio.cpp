#include "cio.h"

#include "tvx_malloc.h"

// ---------------------------------------------------------------- byte order

void tvx_write_bytes_BE(TVX_BYTE *p_buffer, TVX_UINT32 p_value, TVX_UINT32 p_nb_bytes) {
    const TVX_BYTE *l_data_ptr = (reinterpret_cast<const TVX_BYTE *>(&p_value)) + sizeof(TVX_UINT32) - p_nb_bytes;
    memcpy(p_buffer, l_data_ptr, p_nb_bytes);
}

void tvx_write_bytes_LE(TVX_BYTE *p_buffer, TVX_UINT32 p_value, TVX_UINT32 p_nb_bytes) {
    for (TVX_UINT32 i = 0; i < p_nb_bytes; ++i)
        p_buffer[i] = static_cast<TVX_BYTE>(p_value >> (8 * (p_nb_bytes - 1 - i)));
}

void tvx_read_bytes_BE(const TVX_BYTE *p_buffer, TVX_UINT32 *p_value, TVX_UINT32 p_nb_bytes) {
    TVX_BYTE *l_data_ptr = (reinterpret_cast<TVX_BYTE *>(p_value));
    *p_value = 0;
    memcpy(l_data_ptr + sizeof(TVX_UINT32) - p_nb_bytes, p_buffer, p_nb_bytes);
}

void tvx_read_bytes_LE(const TVX_BYTE *p_buffer, TVX_UINT32 *p_value, TVX_UINT32 p_nb_bytes) {
    TVX_UINT32 v = 0;
    for (TVX_UINT32 i = 0; i < p_nb_bytes; ++i) v = (v << 8) | p_buffer[i];
    *p_value = v;
}

namespace {
template <typename T>
void copy_reversed(TVX_BYTE *dst, const TVX_BYTE *src) {
    for (size_t i = 0; i < sizeof(T); ++i) dst[i] = src[sizeof(T) - 1 - i];
}
}  // namespace

void tvx_write_double_BE(TVX_BYTE *p_buffer, TVX_FLOAT64 p_value) { memcpy(p_buffer, &p_value, sizeof(TVX_FLOAT64)); }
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
TVX_SIZE_T tvx_stream_default_write(void *, TVX_SIZE_T, void *) { return static_cast<TVX_SIZE_T>(-1); }
TVX_OFF_T tvx_stream_default_skip(TVX_OFF_T, void *) { return static_cast<TVX_OFF_T>(-1); }
TVX_BOOL tvx_stream_default_seek(TVX_OFF_T, void *) { return TVX_FALSE; }

// ---------------------------------------------------------------- public

tvx_stream_t tvx_stream_create(TVX_SIZE_T p_buffer_size, TVX_BOOL l_is_input) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(tvx_calloc(1, sizeof(tvx_stream_private_t)));
    if (!l_stream) return nullptr;
    l_stream->m_buffer_size = p_buffer_size;
    l_stream->m_stored_data = static_cast<TVX_BYTE *>(tvx_malloc(p_buffer_size));
    if (!l_stream->m_stored_data) {
        tvx_free(l_stream);
        return nullptr;
    }
    l_stream->m_current_data = l_stream->m_stored_data;
    if (l_is_input) {
        l_stream->m_status |= TVX_STREAM_FLAG_INPUT;
        l_stream->m_tvx_skip = tvx_stream_read_skip;
        l_stream->m_tvx_seek = tvx_stream_read_seek;
    } else {
        l_stream->m_status |= TVX_STREAM_FLAG_OUTPUT;
        l_stream->m_tvx_skip = tvx_stream_write_skip;
        l_stream->m_tvx_seek = tvx_stream_write_seek;
    }
    l_stream->m_read_fn = tvx_stream_default_read;
    l_stream->m_write_fn = tvx_stream_default_write;
    l_stream->m_skip_fn = tvx_stream_default_skip;
    l_stream->m_seek_fn = tvx_stream_default_seek;
    return static_cast<tvx_stream_t>(l_stream);
}

tvx_stream_t tvx_stream_default_create(TVX_BOOL l_is_input) {
    return tvx_stream_create(TVX_J2K_STREAM_CHUNK_SIZE, l_is_input);
}

void tvx_stream_destroy(tvx_stream_t p_stream) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!l_stream) return;
    if (l_stream->m_free_user_data_fn) l_stream->m_free_user_data_fn(l_stream->m_user_data);
    tvx_free(l_stream->m_stored_data);
    tvx_free(l_stream);
}

void tvx_stream_set_read_function(tvx_stream_t p_stream, tvx_stream_read_fn p_function) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!l_stream || !(l_stream->m_status & TVX_STREAM_FLAG_INPUT)) return;
    l_stream->m_read_fn = p_function;
}

void tvx_stream_set_write_function(tvx_stream_t p_stream, tvx_stream_write_fn p_function) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!l_stream || !(l_stream->m_status & TVX_STREAM_FLAG_OUTPUT)) return;
    l_stream->m_write_fn = p_function;
}

void tvx_stream_set_skip_function(tvx_stream_t p_stream, tvx_stream_skip_fn p_function) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!l_stream) return;
    l_stream->m_skip_fn = p_function;
}

void tvx_stream_set_seek_function(tvx_stream_t p_stream, tvx_stream_seek_fn p_function) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!l_stream) return;
    l_stream->m_seek_fn = p_function;
}

void tvx_stream_set_user_data(tvx_stream_t p_stream, void *p_data, tvx_stream_free_user_data_fn p_function) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!l_stream) return;
    l_stream->m_user_data = p_data;
    l_stream->m_free_user_data_fn = p_function;
}

void tvx_stream_set_user_data_length(tvx_stream_t p_stream, TVX_UINT64 data_length) {
    tvx_stream_private_t *l_stream = static_cast<tvx_stream_private_t *>(p_stream);
    if (!l_stream) return;
    l_stream->m_user_data_length = data_length;
}

// ---------------------------------------------------------------- reading

namespace {
// A read function that returns 0 for a non-zero request breaks its contract;
// treat it as the end of the media so that no loop can spin on it.
inline TVX_SIZE_T call_read(tvx_stream_private_t *s, void *buf, TVX_SIZE_T n) {
    TVX_SIZE_T r = s->m_read_fn(buf, n, s->m_user_data);
    if (r == 0 && n != 0) return static_cast<TVX_SIZE_T>(-1);
    // Never trust a callback that claims more than was asked.
    if (r != static_cast<TVX_SIZE_T>(-1) && r > n) return static_cast<TVX_SIZE_T>(-1);
    return r;
}
}  // namespace

TVX_SIZE_T tvx_stream_read_data(tvx_stream_private_t *p_stream, TVX_BYTE *p_buffer, TVX_SIZE_T p_size,
                                tvx_event_mgr_t *p_event_mgr) {
    TVX_SIZE_T l_read_nb_bytes = 0;
    if (p_stream->m_bytes_in_buffer >= p_size) {
        memcpy(p_buffer, p_stream->m_current_data, p_size);
        p_stream->m_current_data += p_size;
        p_stream->m_bytes_in_buffer -= p_size;
        p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_size);
        return p_size;
    }

    if (p_stream->m_status & TVX_STREAM_FLAG_END) {
        l_read_nb_bytes = p_stream->m_bytes_in_buffer;
        if (l_read_nb_bytes) memcpy(p_buffer, p_stream->m_current_data, l_read_nb_bytes);
        p_stream->m_current_data += l_read_nb_bytes;
        p_stream->m_byte_offset += static_cast<TVX_OFF_T>(l_read_nb_bytes);
        p_stream->m_bytes_in_buffer = 0;
        return l_read_nb_bytes ? l_read_nb_bytes : static_cast<TVX_SIZE_T>(-1);
    }

    if (p_stream->m_bytes_in_buffer) {
        l_read_nb_bytes += p_stream->m_bytes_in_buffer;
        memcpy(p_buffer, p_stream->m_current_data, p_stream->m_bytes_in_buffer);
        p_buffer += p_stream->m_bytes_in_buffer;
        p_size -= p_stream->m_bytes_in_buffer;
        p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_bytes_in_buffer = 0;
    }
    p_stream->m_current_data = p_stream->m_stored_data;

    for (;;) {
        if (p_size < p_stream->m_buffer_size) {
            p_stream->m_bytes_in_buffer = call_read(p_stream, p_stream->m_stored_data, p_stream->m_buffer_size);
            if (p_stream->m_bytes_in_buffer == static_cast<TVX_SIZE_T>(-1)) {
                tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
                p_stream->m_bytes_in_buffer = 0;
                p_stream->m_status |= TVX_STREAM_FLAG_END;
                return l_read_nb_bytes ? l_read_nb_bytes : static_cast<TVX_SIZE_T>(-1);
            } else if (p_stream->m_bytes_in_buffer < p_size) {
                l_read_nb_bytes += p_stream->m_bytes_in_buffer;
                memcpy(p_buffer, p_stream->m_current_data, p_stream->m_bytes_in_buffer);
                p_stream->m_current_data = p_stream->m_stored_data;
                p_buffer += p_stream->m_bytes_in_buffer;
                p_size -= p_stream->m_bytes_in_buffer;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
                p_stream->m_bytes_in_buffer = 0;
            } else {
                l_read_nb_bytes += p_size;
                memcpy(p_buffer, p_stream->m_current_data, p_size);
                p_stream->m_current_data += p_size;
                p_stream->m_bytes_in_buffer -= p_size;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_size);
                return l_read_nb_bytes;
            }
        } else {
            // Large reads go straight into the caller's memory.
            p_stream->m_bytes_in_buffer = call_read(p_stream, p_buffer, p_size);
            if (p_stream->m_bytes_in_buffer == static_cast<TVX_SIZE_T>(-1)) {
                tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
                p_stream->m_bytes_in_buffer = 0;
                p_stream->m_status |= TVX_STREAM_FLAG_END;
                return l_read_nb_bytes ? l_read_nb_bytes : static_cast<TVX_SIZE_T>(-1);
            } else if (p_stream->m_bytes_in_buffer < p_size) {
                l_read_nb_bytes += p_stream->m_bytes_in_buffer;
                p_stream->m_current_data = p_stream->m_stored_data;
                p_buffer += p_stream->m_bytes_in_buffer;
                p_size -= p_stream->m_bytes_in_buffer;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
                p_stream->m_bytes_in_buffer = 0;
            } else {
                l_read_nb_bytes += p_stream->m_bytes_in_buffer;
                p_stream->m_current_data = p_stream->m_stored_data;
                p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
                p_stream->m_bytes_in_buffer = 0;
                return l_read_nb_bytes;
            }
        }
    }
}

TVX_OFF_T tvx_stream_read_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    TVX_OFF_T l_skip_nb_bytes = 0;
    if (p_size < 0) return -1;

    if (p_stream->m_bytes_in_buffer >= static_cast<TVX_SIZE_T>(p_size)) {
        p_stream->m_current_data += p_size;
        p_stream->m_bytes_in_buffer -= static_cast<TVX_SIZE_T>(p_size);
        p_stream->m_byte_offset += p_size;
        return p_size;
    }

    if (p_stream->m_status & TVX_STREAM_FLAG_END) {
        l_skip_nb_bytes = static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_current_data += p_stream->m_bytes_in_buffer;
        p_stream->m_bytes_in_buffer = 0;
        p_stream->m_byte_offset += l_skip_nb_bytes;
        return l_skip_nb_bytes ? l_skip_nb_bytes : static_cast<TVX_OFF_T>(-1);
    }

    if (p_stream->m_bytes_in_buffer) {
        l_skip_nb_bytes += static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_current_data = p_stream->m_stored_data;
        p_size -= static_cast<TVX_OFF_T>(p_stream->m_bytes_in_buffer);
        p_stream->m_bytes_in_buffer = 0;
    }

    while (p_size > 0) {
        // The media's skip function is never asked to go past the declared length.
        // Summed unsigned: a huge request must not overflow the signed offset.
        if (static_cast<TVX_UINT64>(p_stream->m_byte_offset) + static_cast<TVX_UINT64>(l_skip_nb_bytes) +
                static_cast<TVX_UINT64>(p_size) >
            p_stream->m_user_data_length) {
            tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
            // Counted from the position at the call, so bytes served from the
            // buffer are part of what the caller is told was skipped.
            l_skip_nb_bytes = static_cast<TVX_UINT64>(p_stream->m_byte_offset) < p_stream->m_user_data_length
                                  ? static_cast<TVX_OFF_T>(p_stream->m_user_data_length -
                                                           static_cast<TVX_UINT64>(p_stream->m_byte_offset))
                                  : 0;
            tvx_stream_read_seek(p_stream, static_cast<TVX_OFF_T>(p_stream->m_user_data_length), p_event_mgr);
            p_stream->m_status |= TVX_STREAM_FLAG_END;
            return l_skip_nb_bytes ? l_skip_nb_bytes : static_cast<TVX_OFF_T>(-1);
        }
        TVX_OFF_T l_current_skip_nb_bytes = p_stream->m_skip_fn(p_size, p_stream->m_user_data);
        if (l_current_skip_nb_bytes == static_cast<TVX_OFF_T>(-1)) {
            tvx_event_msg(p_event_mgr, TVX_MSG_INFO, "Stream reached its end !\n");
            p_stream->m_status |= TVX_STREAM_FLAG_END;
            p_stream->m_byte_offset += l_skip_nb_bytes;
            return l_skip_nb_bytes ? l_skip_nb_bytes : static_cast<TVX_OFF_T>(-1);
        }
        // A skip function that makes no progress would loop forever.
        if (l_current_skip_nb_bytes <= 0 || l_current_skip_nb_bytes > p_size) {
            p_stream->m_status |= TVX_STREAM_FLAG_END;
            p_stream->m_byte_offset += l_skip_nb_bytes;
            return l_skip_nb_bytes ? l_skip_nb_bytes : static_cast<TVX_OFF_T>(-1);
        }
        p_size -= l_current_skip_nb_bytes;
        l_skip_nb_bytes += l_current_skip_nb_bytes;
    }
    p_stream->m_byte_offset += l_skip_nb_bytes;
    return l_skip_nb_bytes;
}

TVX_BOOL tvx_stream_read_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    TVX_ARG_NOT_USED(p_event_mgr);
    p_stream->m_current_data = p_stream->m_stored_data;
    p_stream->m_bytes_in_buffer = 0;
    if (!p_stream->m_seek_fn(p_size, p_stream->m_user_data)) {
        p_stream->m_status |= TVX_STREAM_FLAG_END;
        return TVX_FALSE;
    }
    p_stream->m_status &= ~TVX_STREAM_FLAG_END;
    p_stream->m_byte_offset = p_size;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- writing

TVX_SIZE_T tvx_stream_write_data(tvx_stream_private_t *p_stream, const TVX_BYTE *p_buffer, TVX_SIZE_T p_size,
                                 tvx_event_mgr_t *p_event_mgr) {
    TVX_SIZE_T l_write_nb_bytes = 0;
    if (p_stream->m_status & TVX_STREAM_FLAG_ERROR) return static_cast<TVX_SIZE_T>(-1);
    for (;;) {
        TVX_SIZE_T l_remaining_bytes = p_stream->m_buffer_size - p_stream->m_bytes_in_buffer;
        if (l_remaining_bytes >= p_size) {
            memcpy(p_stream->m_current_data, p_buffer, p_size);
            p_stream->m_current_data += p_size;
            p_stream->m_bytes_in_buffer += p_size;
            l_write_nb_bytes += p_size;
            p_stream->m_byte_offset += static_cast<TVX_OFF_T>(p_size);
            return l_write_nb_bytes;
        }
        if (l_remaining_bytes) {
            l_write_nb_bytes += l_remaining_bytes;
            memcpy(p_stream->m_current_data, p_buffer, l_remaining_bytes);
            p_stream->m_current_data = p_stream->m_stored_data;
            p_buffer += l_remaining_bytes;
            p_size -= l_remaining_bytes;
            p_stream->m_bytes_in_buffer += l_remaining_bytes;
            p_stream->m_byte_offset += static_cast<TVX_OFF_T>(l_remaining_bytes);
        }
        if (!tvx_stream_flush(p_stream, p_event_mgr)) return static_cast<TVX_SIZE_T>(-1);
    }
}

TVX_BOOL tvx_stream_flush(tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_event_mgr) {
    p_stream->m_current_data = p_stream->m_stored_data;
    while (p_stream->m_bytes_in_buffer) {
        TVX_SIZE_T l_current_write_nb_bytes =
            p_stream->m_write_fn(p_stream->m_current_data, p_stream->m_bytes_in_buffer, p_stream->m_user_data);
        if (l_current_write_nb_bytes == static_cast<TVX_SIZE_T>(-1) || l_current_write_nb_bytes == 0) {
            p_stream->m_status |= TVX_STREAM_FLAG_ERROR;
            tvx_event_msg(p_event_mgr, TVX_MSG_ERROR, "Error on writing stream!\n");
            return TVX_FALSE;
        }
        p_stream->m_current_data += l_current_write_nb_bytes;
        p_stream->m_bytes_in_buffer -= l_current_write_nb_bytes;
    }
    p_stream->m_current_data = p_stream->m_stored_data;
    return TVX_TRUE;
}

TVX_OFF_T tvx_stream_write_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    TVX_OFF_T l_skip_nb_bytes = 0;
    if (p_stream->m_status & TVX_STREAM_FLAG_ERROR) return static_cast<TVX_OFF_T>(-1);
    if (!tvx_stream_flush(p_stream, p_event_mgr)) {
        p_stream->m_status |= TVX_STREAM_FLAG_ERROR;
        p_stream->m_bytes_in_buffer = 0;
        return static_cast<TVX_OFF_T>(-1);
    }
    while (p_size > 0) {
        TVX_OFF_T l_current_skip_nb_bytes = p_stream->m_skip_fn(p_size, p_stream->m_user_data);
        if (l_current_skip_nb_bytes <= 0) {
            tvx_event_msg(p_event_mgr, TVX_MSG_ERROR, "Stream error!\n");
            p_stream->m_status |= TVX_STREAM_FLAG_ERROR;
            p_stream->m_byte_offset += l_skip_nb_bytes;
            return l_skip_nb_bytes ? l_skip_nb_bytes : static_cast<TVX_OFF_T>(-1);
        }
        p_size -= l_current_skip_nb_bytes;
        l_skip_nb_bytes += l_current_skip_nb_bytes;
    }
    p_stream->m_byte_offset += l_skip_nb_bytes;
    return l_skip_nb_bytes;
}

TVX_BOOL tvx_stream_write_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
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
    p_stream->m_byte_offset = p_size;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- common

TVX_OFF_T tvx_stream_tell(const tvx_stream_private_t *p_stream) { return p_stream->m_byte_offset; }

TVX_OFF_T tvx_stream_get_number_byte_left(const tvx_stream_private_t *p_stream) {
    if (p_stream->m_user_data_length == 0) return 0;
    return static_cast<TVX_OFF_T>(p_stream->m_user_data_length - static_cast<TVX_UINT64>(p_stream->m_byte_offset));
}

TVX_OFF_T tvx_stream_skip(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    return p_stream->m_tvx_skip(p_stream, p_size, p_event_mgr);
}

TVX_BOOL tvx_stream_seek(tvx_stream_private_t *p_stream, TVX_OFF_T p_size, tvx_event_mgr_t *p_event_mgr) {
    return p_stream->m_tvx_seek(p_stream, p_size, p_event_mgr);
}

TVX_BOOL tvx_stream_has_seek(const tvx_stream_private_t *p_stream) {
    return p_stream->m_seek_fn != tvx_stream_default_seek;
}

// ---------------------------------------------------------------- files

namespace {
TVX_SIZE_T file_read(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data) {
    TVX_SIZE_T l_nb_read = fread(p_buffer, 1, p_nb_bytes, (FILE *)p_user_data);
    return l_nb_read ? l_nb_read : static_cast<TVX_SIZE_T>(-1);
}
TVX_SIZE_T file_write(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data) {
    return fwrite(p_buffer, 1, p_nb_bytes, (FILE *)p_user_data);
}
TVX_OFF_T file_skip(TVX_OFF_T p_nb_bytes, void *p_user_data) {
    if (fseeko((FILE *)p_user_data, (off_t)p_nb_bytes, SEEK_CUR)) return -1;
    return p_nb_bytes;
}
TVX_BOOL file_seek(TVX_OFF_T p_nb_bytes, void *p_user_data) {
    if (fseeko((FILE *)p_user_data, (off_t)p_nb_bytes, SEEK_SET)) return TVX_FALSE;
    return TVX_TRUE;
}
void file_close(void *p_user_data) { fclose((FILE *)p_user_data); }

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

tvx_stream_t tvx_stream_create_file_stream(const char *fname, TVX_SIZE_T p_size, TVX_BOOL p_is_read_stream) {
    if (!fname) return nullptr;
    FILE *p_file = fopen(fname, p_is_read_stream ? "rb" : "wb");
    if (!p_file) return nullptr;
    tvx_stream_t l_stream = tvx_stream_create(p_size, p_is_read_stream);
    if (!l_stream) {
        fclose(p_file);
        return nullptr;
    }
    tvx_stream_set_user_data(l_stream, p_file, file_close);
    tvx_stream_set_user_data_length(l_stream, file_length(p_file));
    tvx_stream_set_read_function(l_stream, file_read);
    tvx_stream_set_write_function(l_stream, file_write);
    tvx_stream_set_skip_function(l_stream, file_skip);
    tvx_stream_set_seek_function(l_stream, file_seek);
    return l_stream;
}

// ---------------------------------------------------------------- memory

namespace {
struct memory_source {
    const TVX_BYTE *data;
    TVX_SIZE_T size;
    TVX_SIZE_T pos;  // may pass size after a seek; reads then end
};

TVX_SIZE_T memory_read(void *p_buffer, TVX_SIZE_T p_nb_bytes, void *p_user_data) {
    memory_source *l_src = static_cast<memory_source *>(p_user_data);
    if (l_src->pos >= l_src->size || p_nb_bytes == 0) return static_cast<TVX_SIZE_T>(-1);
    const TVX_SIZE_T l_left = l_src->size - l_src->pos;
    const TVX_SIZE_T l_n = p_nb_bytes < l_left ? p_nb_bytes : l_left;
    memcpy(p_buffer, l_src->data + l_src->pos, l_n);
    l_src->pos += l_n;
    return l_n;
}

TVX_OFF_T memory_skip(TVX_OFF_T p_nb_bytes, void *p_user_data) {
    memory_source *l_src = static_cast<memory_source *>(p_user_data);
    if (p_nb_bytes < 0) {
        if (static_cast<TVX_UINT64>(-(p_nb_bytes + 1)) >= l_src->pos) return -1;
        l_src->pos -= static_cast<TVX_SIZE_T>(-p_nb_bytes);
        return p_nb_bytes;
    }
    // Past the end is allowed, as for a file; the next read reports the end.
    const TVX_UINT64 l_room = static_cast<TVX_UINT64>(SIZE_MAX) - l_src->pos;
    if (static_cast<TVX_UINT64>(p_nb_bytes) > l_room) return -1;
    l_src->pos += static_cast<TVX_SIZE_T>(p_nb_bytes);
    return p_nb_bytes;
}

TVX_BOOL memory_seek(TVX_OFF_T p_pos, void *p_user_data) {
    memory_source *l_src = static_cast<memory_source *>(p_user_data);
    if (p_pos < 0 || static_cast<TVX_UINT64>(p_pos) > static_cast<TVX_UINT64>(SIZE_MAX)) return TVX_FALSE;
    l_src->pos = static_cast<TVX_SIZE_T>(p_pos);
    return TVX_TRUE;
}

void memory_free(void *p_user_data) { tvx_free(p_user_data); }

// Small reads are served from the buffer; tile data of this size or more
// goes straight from the caller's bytes into the decoder's.
constexpr TVX_SIZE_T kMemoryStreamBuffer = 64 * 1024;
}  // namespace

tvx_stream_t tvx_stream_create_memory_stream(const void *p_data, TVX_SIZE_T p_size) {
    if (!p_data && p_size) return nullptr;
    memory_source *l_src = static_cast<memory_source *>(tvx_malloc(sizeof(memory_source)));
    if (!l_src) return nullptr;
    l_src->data = static_cast<const TVX_BYTE *>(p_data);
    l_src->size = p_size;
    l_src->pos = 0;
    tvx_stream_t l_stream = tvx_stream_create(kMemoryStreamBuffer, TVX_TRUE);
    if (!l_stream) {
        tvx_free(l_src);
        return nullptr;
    }
    tvx_stream_set_user_data(l_stream, l_src, memory_free);
    tvx_stream_set_user_data_length(l_stream, p_size);
    tvx_stream_set_read_function(l_stream, memory_read);
    tvx_stream_set_skip_function(l_stream, memory_skip);
    tvx_stream_set_seek_function(l_stream, memory_seek);
    return l_stream;
}
