/*
 * Walks the boxes of a JP2 file, collects size, colour, palette and channel data from them, and
 * reworks the decoded components accordingly. tvx_jp2_read_header queues the walk, whose handlers
 * fill the shared tvx_jp2_t, and then hands the stream to the codestream decoder. The bits in
 * jp2_state enforce box order: signature, file type, header, codestream. Palette and channel
 * definitions can be checked only against a decoded image, so that work waits for tvx_jp2_decode
 * or tvx_jp2_get_tile. tvx_jp2_end_decompress resumes the walk behind the codestream, at the
 * position noted in m_codestream_end.
 */
#include "jp2.h"

#include "image.h"
#include "tvx_intmath.h"
#include "tvx_malloc.h"

namespace {

using jp2_procedure = TVX_BOOL (*)(tvx_jp2_t *, tvx_stream_private_t *, tvx_event_mgr_t *);

// The list stores a generic function pointer, so the type is cast away here. exec_list casts back
// to jp2_procedure before calling; a procedure with any other signature must not be queued, as
// calling it through the wrong type is undefined.
TVX_BOOL add_procedure(tvx_procedure_list_t *p_list, jp2_procedure p_proc, tvx_event_mgr_t *p_manager) {
    return tvx_procedure_list_add_procedure(p_list, reinterpret_cast<tvx_procedure>(p_proc), p_manager);
}

// Runs the queued procedures in order and stops at the first failure. An empty list gives
// TVX_TRUE.
TVX_BOOL exec_list(tvx_jp2_t *jp2, tvx_procedure_list_t *p_list, tvx_stream_private_t *p_stream,
                   tvx_event_mgr_t *p_manager) {
    const TVX_UINT32 nb = tvx_procedure_list_get_nb_procedures(p_list);
    tvx_procedure *proc = tvx_procedure_list_get_first_procedure(p_list);
    TVX_BOOL result = TVX_TRUE;
    for (TVX_UINT32 i = 0; i < nb && result; ++i)
        result = reinterpret_cast<jp2_procedure>(proc[i])(jp2, p_stream, p_manager);
    // Cleared after failure as well as success, so that tvx_jp2_end_decompress can queue the same
    // walk again without running it twice.
    tvx_procedure_list_clear(p_list);
    return result;
}

// Makes one 32-bit number of n big-endian bytes. There is no bounds check: callers must have made
// sure that n bytes are there, and n may not exceed 4.
inline TVX_UINT32 read_be(const TVX_BYTE *p, TVX_UINT32 n) {
    TVX_UINT32 v;
    tvx_read_bytes(p, &v, n);
    return v;
}

// What the stream still holds; a position past the declared end counts as 0.
inline TVX_UINT64 bytes_left(const tvx_stream_private_t *p_stream) {
    // The sign is tested before the cast, since -1 turned unsigned would be 2^64-1 and would pass
    // the size checks in walk_boxes.
    const TVX_OFF_T left = tvx_stream_get_number_byte_left(p_stream);
    return left > 0 ? static_cast<TVX_UINT64>(left) : 0;
}

// The four characters of a box type, as printf arguments.
#define TVX_JP2_TYPE_CHARS(t)                                                     \
    static_cast<int>(((t) >> 24) & 0xffu), static_cast<int>(((t) >> 16) & 0xffu), \
        static_cast<int>(((t) >> 8) & 0xffu), static_cast<int>((t)&0xffu)

// Boxes with a handler at the top level of the file. JP2C is not among them because walk_boxes
// stops there itself.
constexpr tvx_jp2_header_handler_t jp2_header[] = {
    {JP2_JP, tvx_jp2_read_jp},
    {JP2_FTYP, tvx_jp2_read_ftyp},
    {JP2_JP2H, tvx_jp2_read_jp2h},
};

// Boxes that belong inside jp2h. walk_boxes also searches this table, to tell a misplaced header
// box from an unknown one.
constexpr tvx_jp2_header_handler_t jp2_img_header[] = {
    {JP2_IHDR, tvx_jp2_read_ihdr}, {JP2_COLR, tvx_jp2_read_colr}, {JP2_BPCC, tvx_jp2_read_bpcc},
    {JP2_PCLR, tvx_jp2_read_pclr}, {JP2_CMAP, tvx_jp2_read_cmap}, {JP2_CDEF, tvx_jp2_read_cdef},
};

// Linear search by box type. Null means the type is not in this table, which callers take as a
// case of its own and not as an error.
template <size_t N>
tvx_jp2_box_handler_fn find_handler(const tvx_jp2_header_handler_t (&p_table)[N], TVX_UINT32 p_id) {
    for (const tvx_jp2_header_handler_t &entry : p_table)
        if (entry.id == p_id) return entry.handler;
    return nullptr;
}

// Also takes a half-filled palette: cmap is still null when no CMAP box followed, and tvx_free is
// then handed that null.
void pclr_destroy(tvx_jp2_pclr_t *p_pclr) {
    if (!p_pclr) return;
    tvx_free(p_pclr->entries);
    tvx_free(p_pclr->channel_sign);
    tvx_free(p_pclr->channel_size);
    tvx_free(p_pclr->cmap);
    tvx_free(p_pclr);
}

// Null is accepted, so tvx_jp2_destroy can call this for files without channel definitions.
void cdef_destroy(tvx_jp2_cdef_t *p_cdef) {
    if (!p_cdef) return;
    tvx_free(p_cdef->info);
    tvx_free(p_cdef);
}

// The top-level boxes, one after another; `*p_data` is the scratch buffer
// for box bodies, grown as needed.
TVX_BOOL walk_boxes(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, TVX_BYTE **p_data, TVX_UINT32 *p_capacity,
                    tvx_event_mgr_t *p_manager) {
    // TVX_TRUE means the walk ended, not that a header was found: it is also returned at the end
    // of the stream and for boxes too large to handle. tvx_jp2_read_header therefore tests
    // has_jp2h and has_ihdr afterwards.
    for (;;) {
        TVX_BYTE head[16];
        // Fewer than 8 bytes cannot hold a box header, so a short read is the ordinary end of the
        // file.
        if (tvx_stream_read_data(p_stream, head, 8, p_manager) != 8) return TVX_TRUE;
        // The length counts the header too: a signature box has length 12, of which 8 are header,
        // leaving the 4 body bytes tvx_jp2_read_jp asks for.
        const TVX_UINT32 lbox = read_be(head, 4), type = read_be(head + 4, 4);
        // Every length below fits 32 bits: larger ones end the walk.
        TVX_UINT32 length, header_size = 8;
        // Length 0 means the box runs to the end of the stream. The 8 header bytes are already
        // consumed and are added back below; the limit keeps that sum from wrapping, as 0xFFFFFFF7
        // + 8 is exactly 0xFFFFFFFF.
        if (lbox == 0) {
            const TVX_UINT64 left = bytes_left(p_stream);
            if (left >= 0xFFFFFFF8u) {
                tvx_event_msg(p_manager, TVX_MSG_ERROR, "Cannot handle box sizes higher than 2^32\n");
                return TVX_TRUE;
            }
            length = static_cast<TVX_UINT32>(left) + 8;
        } else if (lbox == 1) {
            // Length 1 announces a 64-bit length after the type. Its upper half must be zero, and
            // the header is then 16 bytes long, which the body size has to reflect.
            if (tvx_stream_read_data(p_stream, head + 8, 8, p_manager) != 8) return TVX_TRUE;
            if (read_be(head + 8, 4) != 0) {
                tvx_event_msg(p_manager, TVX_MSG_ERROR, "Cannot handle box sizes higher than 2^32\n");
                return TVX_TRUE;
            }
            length = read_be(head + 12, 4);
            header_size = 16;
        } else {
            length = lbox;
        }

        // Handled before the length checks, and without consuming any of the body, so that the
        // stream stands on the first codestream byte when tvx_j2k_read_header takes over.
        if (type == JP2_JP2C) {
            TVX_FAIL_IF(!(jp2->jp2_state & JP2_STATE_HEADER), p_manager, TVX_MSG_ERROR, "bad placed jpeg codestream\n");
            jp2->jp2_state |= JP2_STATE_CODESTREAM;
            // For a box of length 1008 whose body starts at position 85, the end is 85 + 1000 =
            // 1085. The value -1 stands for a box that runs to the end of the stream or whose
            // length is shorter than its own header; tvx_jp2_end_decompress then walks no further.
            jp2->m_codestream_end = lbox != 0 && length >= header_size
                                        ? tvx_stream_tell(p_stream) + static_cast<TVX_OFF_T>(length - header_size)
                                        : -1;
            return TVX_TRUE;
        }
        // Only an extended length can still be 0 here, since a plain 0 was replaced above by the
        // rest of the stream plus 8.
        TVX_FAIL_IF(length == 0, p_manager, TVX_MSG_ERROR, "Cannot handle box of undefined sizes\n");
        // Catches plain lengths 2 to 7 and extended ones below 16. Without it the subtraction that
        // follows would wrap to a huge body size.
        TVX_FAIL_IF(length < header_size, p_manager, TVX_MSG_ERROR, "invalid box size %d (%x)\n",
                    static_cast<int>(length), type);
        const TVX_UINT32 body = length - header_size;
        // At most one of the two look-ups succeeds. A hit in the second means a header box found
        // outside jp2h.
        tvx_jp2_box_handler_fn handler = find_handler(jp2_header, type);
        const tvx_jp2_box_handler_fn misplaced = find_handler(jp2_img_header, type);

        // Unknown boxes are skipped, but not before the signature and file type boxes have been
        // seen; this is how those two are forced to come first.
        if (!handler && !misplaced) {
            TVX_FAIL_IF(!(jp2->jp2_state & JP2_STATE_SIGNATURE), p_manager, TVX_MSG_ERROR,
                        "Malformed JP2 file format: first box must be JPEG 2000 signature box\n");
            TVX_FAIL_IF(!(jp2->jp2_state & JP2_STATE_FILE_TYPE), p_manager, TVX_MSG_ERROR,
                        "Malformed JP2 file format: second box must be file type box\n");
            jp2->jp2_state |= JP2_STATE_UNKNOWN;
            if (tvx_stream_skip(p_stream, body, p_manager) != static_cast<TVX_OFF_T>(body)) {
                // Once the codestream has been reached, a box cut short costs no image data, so
                // the walk ends with a warning. Before that point the same fault is fatal.
                if (jp2->jp2_state & JP2_STATE_CODESTREAM) {
                    tvx_event_msg(p_manager, TVX_MSG_WARNING, "Problem with skipping JPEG2000 box, stream error\n");
                    return TVX_TRUE;
                }
                tvx_event_msg(p_manager, TVX_MSG_ERROR, "Problem with skipping JPEG2000 box, stream error\n");
                return TVX_FALSE;
            }
            continue;
        }

        if (!handler) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Found a misplaced '%c%c%c%c' box outside jp2h box\n",
                          TVX_JP2_TYPE_CHARS(type));
            if (!(jp2->jp2_state & JP2_STATE_HEADER)) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING,
                              "JPEG2000 Header box not read yet, '%c%c%c%c' box will be ignored\n",
                              TVX_JP2_TYPE_CHARS(type));
                // The bit has an effect on order as well: tvx_jp2_read_jp wants an untouched
                // state, so a signature box that comes after an ignored box is refused.
                jp2->jp2_state |= JP2_STATE_UNKNOWN;
                TVX_FAIL_IF(tvx_stream_skip(p_stream, body, p_manager) != static_cast<TVX_OFF_T>(body), p_manager,
                            TVX_MSG_ERROR, "Problem with skipping JPEG2000 box, stream error\n");
                continue;
            }
            // With the header already read, the box is treated as if it had stood inside jp2h. The
            // handlers' own rules on repeats still apply, so a second ihdr is ignored while a
            // second pclr fails.
            handler = misplaced;
        }

        // Compared before the buffer grows, so that a box claiming 4 GB in a stream of 1 kB fails
        // without a matching allocation.
        const TVX_UINT64 left = bytes_left(p_stream);
        TVX_FAIL_IF(body > left, p_manager, TVX_MSG_ERROR,
                    "Invalid box size %d for box '%c%c%c%c'. Need %d bytes, %d bytes remaining \n",
                    static_cast<int>(length), TVX_JP2_TYPE_CHARS(type), static_cast<int>(body), static_cast<int>(left));
        // The buffer is reused for the next box and may move when it grows. Handlers must copy
        // what they want to keep.
        TVX_FAIL_IF(!tvx_grow_array(p_data, p_capacity, body), p_manager, TVX_MSG_ERROR,
                    "Not enough memory to handle jpeg2000 box\n");
        // A box without a body skips the read; its handler is still called, with size 0, and
        // decides whether that is acceptable.
        TVX_FAIL_IF(body && tvx_stream_read_data(p_stream, *p_data, body, p_manager) != body, p_manager, TVX_MSG_ERROR,
                    "Problem with reading JPEG2000 box, stream error\n");
        if (!handler(jp2, *p_data, body, p_manager)) return TVX_FALSE;
    }
}

// ---------------------------------------------------------------- colour checks

// The channel definitions must name every channel once and nothing beyond.
TVX_BOOL check_cdef(const tvx_jp2_t *jp2, const tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    const tvx_jp2_cdef_t *cdef = jp2->color.jp2_cdef;
    const tvx_jp2_pclr_t *pclr = jp2->color.jp2_pclr;
    // Definitions refer to the channels as they will be after apply_pclr, so a mapped palette sets
    // the count. A palette without a mapping is dropped later and does not change it.
    const TVX_UINT32 nr = pclr && pclr->cmap ? pclr->nr_channels : p_image->numcomps;
    for (TVX_UINT32 i = 0; i < cdef->n; ++i) {
        const tvx_jp2_cdef_info_t &info = cdef->info[i];
        TVX_FAIL_IF(info.cn >= nr, p_manager, TVX_MSG_ERROR, "Invalid component index %d (>= %d).\n",
                    static_cast<int>(info.cn), static_cast<int>(nr));
        // The values 0 (whole image) and 65535 (no association) name no channel. Others count from
        // 1: asoc 3 means channel 2 and needs nr to be at least 3.
        TVX_FAIL_IF(info.asoc != 0 && info.asoc != 65535 && static_cast<TVX_UINT32>(info.asoc - 1) >= nr, p_manager,
                    TVX_MSG_ERROR, "Invalid component index %d (>= %d).\n", static_cast<int>(info.asoc) - 1,
                    static_cast<int>(nr));
    }
    // Every channel below nr named by some entry: a bit per channel number.
    TVX_UINT64 named[65536 / 64] = {};
    // Channel 70 sets bit 6 of word 1. The array has a bit for every 16-bit number, and a repeated
    // channel just sets its bit again.
    for (TVX_UINT32 i = 0; i < cdef->n; ++i)
        named[cdef->info[i].cn >> 6] |= static_cast<TVX_UINT64>(1) << (cdef->info[i].cn & 63);
    // Fewer entries than channels must fail here: with three channels and entries for 0 and 1, bit
    // 2 is still clear.
    for (TVX_UINT32 c = 0; c < nr; ++c) {
        TVX_FAIL_IF(!(named[c >> 6] >> (c & 63) & 1), p_manager, TVX_MSG_ERROR, "Incomplete channel definitions.\n");
    }
    return TVX_TRUE;
}

// The component mapping must send each output channel to an existing
// component, directly or through its own palette column. Every fault is
// reported before the check fails.
TVX_BOOL check_cmap(tvx_jp2_t *jp2, const tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    tvx_jp2_pclr_t *pclr = jp2->color.jp2_pclr;
    tvx_jp2_cmap_comp_t *cmap = pclr->cmap;
    const TVX_UINT32 nr = pclr->nr_channels;
    for (TVX_UINT32 i = 0; i < nr; ++i) {
        // Fails at once, unlike the checks below, because apply_pclr uses cmp as an index into the
        // image's components.
        TVX_FAIL_IF(cmap[i].cmp >= p_image->numcomps, p_manager, TVX_MSG_ERROR, "Invalid component index %d (>= %d).\n",
                    static_cast<int>(cmap[i].cmp), static_cast<int>(p_image->numcomps));
    }
    // Both pcol and nr_channels come from single bytes, so 256 marks cover every possible column.
    TVX_BYTE used[256] = {};
    TVX_BOOL sane = TVX_TRUE;
    for (TVX_UINT32 i = 0; i < nr; ++i) {
        const TVX_UINT32 pcol = cmap[i].pcol, mtyp = cmap[i].mtyp;
        // The tests run from general to specific. A pcol beyond the palette has to be caught
        // before used[pcol] and the column look-up rely on it.
        if (mtyp != 0 && mtyp != 1) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Invalid value for cmap[%d].mtyp = %d.\n", static_cast<int>(i),
                          static_cast<int>(mtyp));
            sane = TVX_FALSE;
        } else if (pcol >= nr) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Invalid component/palette index for direct mapping %d.\n",
                          static_cast<int>(pcol));
            sane = TVX_FALSE;
        } else if (used[pcol] && mtyp == 1) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Component %d is mapped twice.\n", static_cast<int>(pcol));
            sane = TVX_FALSE;
        } else if (mtyp == 0 && pcol != 0) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Direct use at #%d however pcol=%d.\n", static_cast<int>(i),
                          static_cast<int>(pcol));
            sane = TVX_FALSE;
        } else if (mtyp == 1 && pcol != i) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR,
                          "Implementation limitation: for palette mapping, pcol[%d] should be equal to %d, but is "
                          "equal to %d.\n",
                          static_cast<int>(i), static_cast<int>(i), static_cast<int>(pcol));
            sane = TVX_FALSE;
        } else {
            used[pcol] = 1;
        }
    }
    // A direct channel may stay unmarked, since its pcol of 0 marks column 0 and not its own
    // number.
    for (TVX_UINT32 i = 0; i < nr; ++i) {
        if (!used[i] && cmap[i].mtyp != 0) {
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Component %d doesn't have a mapping.\n", static_cast<int>(i));
            sane = TVX_FALSE;
        }
    }
    // With a single component, unmarked columns show that a palette was declared but entered as
    // direct use. Three channels, all with mtyp 0 and pcol 0, mark column 0 alone; they are
    // rewritten to palette columns 0, 1 and 2. The cmp values stay, as they can only be 0 here.
    if (sane && p_image->numcomps == 1) {
        for (TVX_UINT32 i = 0; i < nr; ++i) {
            if (used[i]) continue;
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Component mapping seems wrong. Trying to correct.\n");
            for (TVX_UINT32 k = 0; k < nr; ++k) {
                cmap[k].mtyp = 1;
                cmap[k].pcol = static_cast<TVX_BYTE>(k);
            }
            break;
        }
    }
    return sane;
}

// Verifies both tables before the image is touched. A missing table passes, and so does a palette
// without a mapping. check_cmap may rewrite the mapping, so this has to run before apply_pclr.
TVX_BOOL check_color(tvx_jp2_t *jp2, const tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    if (jp2->color.jp2_cdef && !check_cdef(jp2, p_image, p_manager)) return TVX_FALSE;
    if (jp2->color.jp2_pclr && jp2->color.jp2_pclr->cmap && !check_cmap(jp2, p_image, p_manager)) return TVX_FALSE;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- colour application

// One output component per palette column: direct copies, or samples
// clamped to the palette and replaced by the column's entry.
TVX_BOOL apply_pclr(tvx_jp2_t *jp2, tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    const tvx_jp2_pclr_t *pclr = jp2->color.jp2_pclr;
    const tvx_jp2_cmap_comp_t *cmap = pclr->cmap;
    const TVX_UINT32 nr = pclr->nr_channels;
    // Highest valid palette index, for example 255 with 256 entries. It is at least 0 because
    // tvx_jp2_read_pclr rejects an empty palette.
    const TVX_INT32 top = static_cast<TVX_INT32>(pclr->nr_entries) - 1;
    tvx_image_comp_t *old = p_image->comps;

    // Components without samples are found before anything is allocated, so this failure leaves
    // nothing to undo.
    for (TVX_UINT32 i = 0; i < nr; ++i) {
        TVX_FAIL_IF(!old[cmap[i].cmp].data, p_manager, TVX_MSG_ERROR,
                    "image->comps[%d].data == NULL in tvx_jp2_apply_pclr().\n", static_cast<int>(i));
    }
    tvx_image_comp_t *fresh = static_cast<tvx_image_comp_t *>(tvx_malloc(nr * sizeof(tvx_image_comp_t)));
    TVX_FAIL_IF(!fresh, p_manager, TVX_MSG_ERROR, "Memory allocation failure in tvx_jp2_apply_pclr().\n");
    for (TVX_UINT32 i = 0; i < nr; ++i) {
        // Copies size, position and the other properties of the source component. The copied data
        // pointer still belongs to the old component and must be replaced straight away.
        fresh[i] = old[cmap[i].cmp];
        // Widened before multiplying, so that the product of two 32-bit sizes does not wrap in 32
        // bits. An empty component gets no buffer and ends in the failure branch below.
        const TVX_SIZE_T count = static_cast<TVX_SIZE_T>(fresh[i].w) * fresh[i].h;
        fresh[i].data = count && count <= SIZE_MAX / sizeof(TVX_INT32)
                            ? static_cast<TVX_INT32 *>(tvx_image_data_alloc(count * sizeof(TVX_INT32)))
                            : nullptr;
        if (!fresh[i].data) {
            // Frees just the buffers obtained so far. The image still holds its old components, so
            // the caller keeps a consistent image on failure.
            for (TVX_UINT32 k = 0; k < i; ++k) tvx_image_data_free(fresh[k].data);
            tvx_free(fresh);
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Memory allocation failure in tvx_jp2_apply_pclr().\n");
            return TVX_FALSE;
        }
        fresh[i].prec = pclr->channel_size[i];
        fresh[i].sgnd = pclr->channel_sign[i];
    }

    // Sized to the 1024 entries that tvx_jp2_read_pclr allows at most; the two limits must change
    // together.
    TVX_INT32 column[1024];
    for (TVX_UINT32 i = 0; i < nr; ++i) {
        const TVX_INT32 *src = old[cmap[i].cmp].data;
        TVX_INT32 *dst = fresh[i].data;
        const TVX_SIZE_T count = static_cast<TVX_SIZE_T>(fresh[i].w) * fresh[i].h;
        if (cmap[i].mtyp == 0) {
            memcpy(dst, src, count * sizeof(TVX_INT32));
            continue;
        }
        // The column's entries side by side, so that the look-up stays in a few cache lines.
        const TVX_UINT32 pcol = cmap[i].pcol;
        // Entries are stored row by row: with 3 columns, entry 2 of column 1 lies at 2 * 3 + 1 =
        // 7.
        for (TVX_INT32 j = 0; j <= top; ++j)
            column[j] = static_cast<TVX_INT32>(pclr->entries[static_cast<TVX_UINT32>(j) * nr + pcol]);
        // Samples outside the palette use its nearest end: with 256 entries, 300 reads entry 255
        // and -4 reads entry 0. Without the clamp they would index outside the column.
        for (TVX_SIZE_T k = 0; k < count; ++k) dst[k] = column[tvx_int_clamp(src[k], 0, top)];
    }

    // The old samples may be released only now, as several channels can read the same source
    // component. The loop needs the old component count, so numcomps is replaced after it.
    for (TVX_UINT32 i = 0; i < p_image->numcomps; ++i) tvx_image_data_free(old[i].data);
    tvx_free(old);
    p_image->comps = fresh;
    p_image->numcomps = nr;
    return TVX_TRUE;
}

// Marks alpha channels and puts each colour channel where its association
// says. An entry's own channel is the one its number names once the earlier
// exchanges are accounted for: pos[v] is where the component that stood at
// v now stands, at[p] the original place of what stands at p.
TVX_BOOL apply_cdef(tvx_jp2_t *jp2, tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    tvx_jp2_cdef_t *cdef = jp2->color.jp2_cdef;
    const TVX_UINT32 nc = p_image->numcomps;
    TVX_UINT32 *pos = nullptr, *at = nullptr;
    TVX_BOOL ok = TVX_TRUE;
    for (TVX_UINT32 i = 0; i < cdef->n; ++i) {
        const tvx_jp2_cdef_info_t &info = cdef->info[i];
        // Take blue, green, red with associations 3, 2, 1. Entry 0 exchanges places 0 and 2, entry
        // 1 stays put, and entry 2 finds its channel through pos[2] = 0, already in place. Using
        // cn = 2 directly would exchange the two back again.
        const TVX_UINT32 cn = pos && info.cn < nc ? pos[info.cn] : info.cn;
        // check_cdef has tested the same numbers against the same channel count, so this is a
        // second guard in front of the indexing.
        if (cn >= nc) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_jp2_apply_cdef: cn=%d, numcomps=%d\n", static_cast<int>(cn),
                          static_cast<int>(nc));
            continue;
        }
        // Without an associated colour there is no place to move to; the channel just receives its
        // type as alpha mark.
        if (info.asoc == 0 || info.asoc == 65535) {
            p_image->comps[cn].alpha = info.typ;
            continue;
        }
        const TVX_UINT32 acn = static_cast<TVX_UINT32>(info.asoc) - 1;
        if (acn >= nc) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "tvx_jp2_apply_cdef: acn=%d, numcomps=%d\n",
                          static_cast<int>(acn), static_cast<int>(nc));
            continue;
        }
        // Colour channels alone (type 0) are moved. An opacity channel tied to a colour keeps its
        // place and is marked at the end of the loop.
        if (cn != acn && info.typ == 0) {
            // Built at the first exchange, since most files have their channels in order. One
            // block holds both tables, pos in the first half and at in the second.
            if (!pos) {
                pos = static_cast<TVX_UINT32 *>(tvx_malloc(2 * static_cast<TVX_SIZE_T>(nc) * sizeof(TVX_UINT32)));
                if (!pos) {
                    tvx_event_msg(p_manager, TVX_MSG_ERROR, "Unexpected OOM.\n");
                    // No exchange has happened yet at this point, as the tables are created before
                    // the first one. Leaving by break still releases the definitions below.
                    ok = TVX_FALSE;
                    break;
                }
                at = pos + nc;
                for (TVX_UINT32 c = 0; c < nc; ++c) pos[c] = at[c] = c;
            }
            const tvx_image_comp_t tmp = p_image->comps[cn];
            p_image->comps[cn] = p_image->comps[acn];
            p_image->comps[acn] = tmp;
            // Here a and b are the original numbers of the two components just exchanged. Both
            // tables are updated from them, so that at[pos[v]] == v keeps holding for every v.
            const TVX_UINT32 a = at[cn], b = at[acn];
            pos[a] = acn;
            pos[b] = cn;
            at[cn] = b;
            at[acn] = a;
            // The entry's channel now stands at acn; the one moved to cn keeps its mark.
            p_image->comps[acn].alpha = info.typ;
            continue;
        }
        // Reached by channels already in place and by non-colour channels that have an
        // association.
        p_image->comps[cn].alpha = info.typ;
    }
    // Releases both tables, as at points into the same block. It is null when nothing was
    // exchanged.
    tvx_free(pos);
    // Applied once: a later decode of the same image must not exchange again.
    cdef_destroy(cdef);
    // Without this, tvx_jp2_destroy would free the definitions a second time.
    jp2->color.jp2_cdef = nullptr;
    return ok;
}

}  // namespace

// ---------------------------------------------------------------- box handlers

TVX_BOOL tvx_jp2_read_jp(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                         tvx_event_mgr_t *p_manager) {
    // Any state bit at all means that another box came first, or that this is a second signature.
    TVX_FAIL_IF(jp2->jp2_state != JP2_STATE_NONE, p_manager, TVX_MSG_ERROR,
                "The signature box must be the first box in the file.\n");
    TVX_FAIL_IF(p_header_size != 4, p_manager, TVX_MSG_ERROR, "Error with JP signature Box size\n");
    TVX_FAIL_IF(read_be(p_header_data, 4) != JP2_SIGNATURE, p_manager, TVX_MSG_ERROR,
                "Error with JP Signature : bad magic number\n");
    jp2->jp2_state |= JP2_STATE_SIGNATURE;
    return TVX_TRUE;
}

TVX_BOOL tvx_jp2_read_ftyp(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    // An exact comparison and not a bit test: the signature must have been seen and nothing else.
    // It also refuses a second file type box, which would otherwise overwrite the cl array and
    // leak it.
    TVX_FAIL_IF(jp2->jp2_state != JP2_STATE_SIGNATURE, p_manager, TVX_MSG_ERROR,
                "The ftyp box must be the second box in the file.\n");
    // The body is brand and minor version, 4 bytes each, followed by 4-byte list entries. A body
    // of 20 bytes thus gives numcl = (20 - 8) / 4 = 3.
    TVX_FAIL_IF(p_header_size < 8 || (p_header_size & 3) != 0, p_manager, TVX_MSG_ERROR,
                "Error with FTYP signature Box size\n");
    jp2->brand = read_be(p_header_data, 4);
    jp2->minversion = read_be(p_header_data + 4, 4);
    jp2->numcl = (p_header_size - 8) / 4;
    if (jp2->numcl) {
        jp2->cl = static_cast<TVX_UINT32 *>(tvx_calloc(jp2->numcl, sizeof(TVX_UINT32)));
        if (!jp2->cl) {
            // Keeps the count and the array in step: a non-zero numcl never goes with a null cl.
            jp2->numcl = 0;
            tvx_event_msg(p_manager, TVX_MSG_ERROR, "Not enough memory with FTYP Box\n");
            return TVX_FALSE;
        }
        for (TVX_UINT32 i = 0; i < jp2->numcl; ++i) jp2->cl[i] = read_be(p_header_data + 8 + 4 * i, 4);
    }
    jp2->jp2_state |= JP2_STATE_FILE_TYPE;
    return TVX_TRUE;
}

// Walks the child boxes inside the buffer already read by walk_boxes and gives each known one to
// its handler. A handler's failure ends the whole header.
TVX_BOOL tvx_jp2_read_jp2h(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(!(jp2->jp2_state & JP2_STATE_FILE_TYPE), p_manager, TVX_MSG_ERROR,
                "The  box must be the first box in the file.\n");
    jp2->jp2_img_state = JP2_IMG_STATE_NONE;
    // Reports the specific cause and then the general error, and returns TVX_FALSE so that each
    // caller can return it in one statement.
    auto stream_error = [p_manager](const char *p_why) {
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "%s", p_why);
        tvx_event_msg(p_manager, TVX_MSG_ERROR, "Stream error while reading JP2 Header box\n");
        return TVX_FALSE;
    };
    TVX_BOOL has_ihdr = TVX_FALSE;
    while (p_header_size > 0) {
        if (p_header_size < 8) return stream_error("Cannot handle box of less than 8 bytes\n");
        const TVX_UINT32 lbox = read_be(p_header_data, 4), type = read_be(p_header_data + 4, 4);
        TVX_UINT32 length = lbox, header_size = 8;
        if (lbox == 1) {
            if (p_header_size < 16) return stream_error("Cannot handle XL box of less than 16 bytes\n");
            if (read_be(p_header_data + 8, 4) != 0) return stream_error("Cannot handle box sizes higher than 2^32\n");
            length = read_be(p_header_data + 12, 4);
            // Unlike at the top level, no child may have length 0, neither in the plain nor in the
            // extended form.
            if (length == 0) return stream_error("Cannot handle box of undefined sizes\n");
            header_size = 16;
        } else if (lbox == 0) {
            return stream_error("Cannot handle box of undefined sizes\n");
        }
        if (length < header_size) return stream_error("Box length is inconsistent.\n");
        // length includes the child's header, and so does p_header_size, so the two compare
        // directly. The check keeps the handler inside the buffer and the subtraction below from
        // wrapping.
        TVX_FAIL_IF(length > p_header_size, p_manager, TVX_MSG_ERROR,
                    "Stream error while reading JP2 Header box: box length is inconsistent.\n");
        const tvx_jp2_box_handler_fn handler = find_handler(jp2_img_header, type);
        if (handler) {
            if (!handler(jp2, p_header_data + header_size, length - header_size, p_manager)) return TVX_FALSE;
        } else {
            // Unknown children are noted and stepped over, not treated as errors.
            jp2->jp2_img_state = JP2_IMG_STATE_UNKNOWN;
        }
        // Counts for this jp2h box alone, and also when tvx_jp2_read_ihdr ignored the child as a
        // repeat.
        if (type == JP2_IHDR) has_ihdr = TVX_TRUE;
        p_header_data += length;
        p_header_size -= length;
    }
    TVX_FAIL_IF(!has_ihdr, p_manager, TVX_MSG_ERROR, "Stream error while reading JP2 Header box: no 'ihdr' box.\n");
    // Set after all children have succeeded. walk_boxes refuses a codestream without this bit.
    jp2->jp2_state |= JP2_STATE_HEADER;
    jp2->has_jp2h = 1;
    return TVX_TRUE;
}

TVX_BOOL tvx_jp2_read_ihdr(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    // An allocated comps array is the sign that an ihdr was read. Keeping the first one protects
    // numcomps, which is the length of that array.
    if (jp2->comps) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING, "Ignoring ihdr box. First ihdr box already read\n");
        return TVX_TRUE;
    }
    // Height and width take 4 bytes each, the component count 2, and four single bytes follow: 14
    // in all. Height comes first.
    TVX_FAIL_IF(p_header_size != 14, p_manager, TVX_MSG_ERROR, "Bad image header box (bad size)\n");
    jp2->h = read_be(p_header_data, 4);
    jp2->w = read_be(p_header_data + 4, 4);
    jp2->numcomps = read_be(p_header_data + 8, 2);
    // Zero components must stop here, before the array is allocated; the later use of comps as a
    // mark relies on a real array.
    TVX_FAIL_IF(jp2->h == 0 || jp2->w == 0 || jp2->numcomps == 0, p_manager, TVX_MSG_ERROR,
                "Wrong values for: w(%d) h(%d) numcomps(%d) (ihdr)\n", static_cast<int>(jp2->w),
                static_cast<int>(jp2->h), static_cast<int>(jp2->numcomps));
    TVX_FAIL_IF(jp2->numcomps > TVX_J2K_MAX_COMPONENTS, p_manager, TVX_MSG_ERROR,
                "Invalid number of components (ihdr)\n");
    jp2->comps = static_cast<tvx_jp2_comps_t *>(tvx_calloc(jp2->numcomps, sizeof(tvx_jp2_comps_t)));
    TVX_FAIL_IF(!jp2->comps, p_manager, TVX_MSG_ERROR, "Not enough memory to handle image header (ihdr)\n");
    jp2->bpc = p_header_data[10];
    jp2->C = p_header_data[11];
    jp2->UnkC = p_header_data[12];
    jp2->IPR = p_header_data[13];
    if (jp2->C != 7) {
        tvx_event_msg(p_manager, TVX_MSG_INFO,
                      "JP2 IHDR box: compression type indicate that the file is not a conforming JP2 file (%d) \n",
                      static_cast<int>(jp2->C));
    }
    // A bpc of 255 says that depths differ between components, with the details in a BPCC box. The
    // codestream decoder is told to accept such a mix.
    jp2->j2k->m_cp.allow_different_bit_depth_sign = jp2->bpc == 255;
    // Handed over before tvx_j2k_read_header runs, so the codestream decoder has the declared size
    // at hand.
    jp2->j2k->ihdr_w = jp2->w;
    jp2->j2k->ihdr_h = jp2->h;
    jp2->has_ihdr = 1;
    return TVX_TRUE;
}

TVX_BOOL tvx_jp2_read_colr(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    TVX_FAIL_IF(p_header_size < 3, p_manager, TVX_MSG_ERROR, "Bad COLR header box (bad size)\n");
    // The flag is set only for methods 1 and 2. A box with another method is passed over, leaving
    // room for a later one to supply the colour space.
    if (jp2->color.jp2_has_colr) {
        tvx_event_msg(p_manager, TVX_MSG_INFO,
                      "A conforming JP2 reader shall ignore all Colour Specification boxes after the first, so we "
                      "ignore this one.\n");
        return TVX_TRUE;
    }
    jp2->meth = p_header_data[0];
    jp2->precedence = p_header_data[1];
    jp2->approx = p_header_data[2];

    if (jp2->meth == 1) {
        // Three leading bytes and the 4-byte colour space number make 7.
        TVX_FAIL_IF(p_header_size < 7, p_manager, TVX_MSG_ERROR, "Bad COLR header box (bad size: %d)\n",
                    static_cast<int>(p_header_size));
        jp2->enumcs = read_be(p_header_data + 3, 4);
        // Surplus bytes cause a warning and the number is still used. CIELab is left out here
        // because it may carry parameters and has a size check of its own.
        if (p_header_size > 7 && jp2->enumcs != 14) {
            tvx_event_msg(p_manager, TVX_MSG_WARNING, "Bad COLR header box (bad size: %d)\n",
                          static_cast<int>(p_header_size));
        }
        if (jp2->enumcs == 14) {
            // CIELab: the colour space, a default-values mark, then RL, OL,
            // RA, OA, RB, OB and the illuminant.
            TVX_UINT32 *lab = static_cast<TVX_UINT32 *>(tvx_malloc(9 * sizeof(TVX_UINT32)));
            TVX_FAIL_IF(!lab, p_manager, TVX_MSG_ERROR, "Not enough memory for cielab\n");
            lab[0] = 14;
            lab[1] = 0x44454600u;
            for (int i = 2; i < 8; ++i) lab[i] = 0;
            lab[8] = 0x00443530u;
            // Seven parameters of 4 bytes after the first 7 bytes make 35. They replace the
            // defaults, and lab[1] is cleared to show that the file supplied them. Any other size
            // keeps the defaults.
            if (p_header_size == 35) {
                for (int i = 0; i < 7; ++i) lab[2 + i] = read_be(p_header_data + 7 + 4 * i, 4);
                lab[1] = 0;
            } else if (p_header_size != 7) {
                tvx_event_msg(p_manager, TVX_MSG_WARNING, "Bad COLR header box (CIELab, bad size: %d)\n",
                              static_cast<int>(p_header_size));
            }
            tvx_free(jp2->color.icc_profile_buf);
            // The profile buffer doubles as carrier for the nine CIELab words. A length of 0
            // beside a non-null buffer is what distinguishes them from an ICC profile, so readers
            // must look at both fields.
            jp2->color.icc_profile_buf = reinterpret_cast<TVX_BYTE *>(lab);
            jp2->color.icc_profile_len = 0;
        }
        jp2->color.jp2_has_colr = 1;
    } else if (jp2->meth == 2) {
        tvx_free(jp2->color.icc_profile_buf);
        // Everything after the three leading bytes is the ICC profile. It is copied because
        // walk_boxes reuses its buffer.
        jp2->color.icc_profile_len = p_header_size - 3;
        jp2->color.icc_profile_buf = static_cast<TVX_BYTE *>(tvx_calloc(1, jp2->color.icc_profile_len));
        if (!jp2->color.icc_profile_buf) {
            // The old buffer is gone and no new one exists, so the length must not go on
            // describing one.
            jp2->color.icc_profile_len = 0;
            return TVX_FALSE;
        }
        memcpy(jp2->color.icc_profile_buf, p_header_data + 3, jp2->color.icc_profile_len);
        jp2->color.jp2_has_colr = 1;
    } else if (jp2->meth > 2) {
        tvx_event_msg(p_manager, TVX_MSG_INFO,
                      "COLR BOX meth value is not a regular value (%d), so we will ignore the entire Colour "
                      "Specification box. \n",
                      static_cast<int>(jp2->meth));
    }
    return TVX_TRUE;
}

TVX_BOOL tvx_jp2_read_bpcc(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    // Contradicts the ihdr box but does not stop the reading; the depths below are stored all the
    // same.
    if (jp2->bpc != 255) {
        tvx_event_msg(p_manager, TVX_MSG_WARNING,
                      "A BPCC header box is available although BPC given by the IHDR box (%d) indicate components "
                      "bit depth is constant\n",
                      static_cast<int>(jp2->bpc));
    }
    // One byte per component. Before any ihdr numcomps is 0, so a BPCC box with content fails when
    // it comes first.
    TVX_FAIL_IF(p_header_size != jp2->numcomps, p_manager, TVX_MSG_ERROR, "Bad BPCC header box (bad size)\n");
    if (jp2->comps)
        for (TVX_UINT32 i = 0; i < jp2->numcomps; ++i) jp2->comps[i].bpcc = p_header_data[i];
    return TVX_TRUE;
}

TVX_BOOL tvx_jp2_read_pclr(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    // A second palette is refused, as it would replace and leak the first one.
    if (p_header_size < 3 || jp2->color.jp2_pclr) return TVX_FALSE;
    const TVX_UINT32 nr_entries = read_be(p_header_data, 2);
    // The upper limit matches the fixed column array in apply_pclr.
    TVX_FAIL_IF(nr_entries == 0 || nr_entries > 1024, p_manager, TVX_MSG_ERROR,
                "Invalid PCLR box. Reports %d entries\n", static_cast<int>(nr_entries));
    const TVX_UINT32 nr_channels = p_header_data[2];
    TVX_FAIL_IF(nr_channels == 0, p_manager, TVX_MSG_ERROR, "Invalid PCLR box. Reports 0 palette columns\n");
    // Ensures that the depth byte of each column is present before the loop below reads them.
    if (p_header_size < 3 + nr_channels) return TVX_FALSE;

    TVX_UINT32 *entries =
        static_cast<TVX_UINT32 *>(tvx_malloc(static_cast<TVX_SIZE_T>(nr_channels) * nr_entries * sizeof(TVX_UINT32)));
    TVX_BYTE *sign = static_cast<TVX_BYTE *>(tvx_malloc(nr_channels));
    TVX_BYTE *size = static_cast<TVX_BYTE *>(tvx_malloc(nr_channels));
    tvx_jp2_pclr_t *pclr = static_cast<tvx_jp2_pclr_t *>(tvx_calloc(1, sizeof(tvx_jp2_pclr_t)));
    // Any of the four may have failed, so all are released; nothing has been attached to jp2 yet.
    if (!entries || !sign || !size || !pclr) {
        tvx_free(entries);
        tvx_free(sign);
        tvx_free(size);
        tvx_free(pclr);
        return TVX_FALSE;
    }
    pclr->entries = entries;
    pclr->channel_sign = sign;
    pclr->channel_size = size;
    pclr->nr_entries = static_cast<TVX_UINT16>(nr_entries);
    pclr->nr_channels = static_cast<TVX_BYTE>(nr_channels);
    // Attached before the entries are read. If the data ends early, the half-filled palette is
    // owned by jp2 and tvx_jp2_destroy releases it.
    jp2->color.jp2_pclr = pclr;

    for (TVX_UINT32 i = 0; i < nr_channels; ++i) {
        const TVX_UINT32 b = p_header_data[3 + i];
        // The low 7 bits hold the depth minus one and the top bit the sign: 0x87 is a signed
        // column of 8 bits, 0x07 an unsigned one.
        size[i] = static_cast<TVX_BYTE>((b & 0x7f) + 1);
        sign[i] = static_cast<TVX_BYTE>(b >> 7);
    }
    const TVX_BYTE *p = p_header_data + 3 + nr_channels;
    TVX_UINT32 left = p_header_size - 3 - nr_channels;
    for (TVX_UINT32 j = 0; j < nr_entries; ++j) {
        for (TVX_UINT32 i = 0; i < nr_channels; ++i) {
            const TVX_UINT32 bits = size[i];
            // Rounds up to whole bytes: 8 bits take 1 byte, 12 take 2 and 24 take 3. Above 24 the
            // value takes 4.
            const TVX_UINT32 bytes = bits > 24 ? 4 : (bits + 7) >> 3;
            if (left < bytes) return TVX_FALSE;
            TVX_UINT32 value = read_be(p, bytes);
            // A signed column stores two's complement in its own width; the
            // sample must carry the sign, not the raw bits.
            if (sign[i] && bits < 32) {
                const TVX_UINT32 top = static_cast<TVX_UINT32>(1) << (bits - 1);
                value &= (top << 1) - 1;
                // For 8 bits top is 0x80: 0xFF becomes 0x7F, and minus 0x80 gives 0xFFFFFFFF,
                // which is -1 as a signed sample. A positive 0x7F becomes 0xFF and returns to
                // 0x7F.
                value = (value ^ top) - top;
            }
            // Stored row by row, the layout apply_pclr expects when it gathers a column.
            entries[j * nr_channels + i] = value;
            p += bytes;
            left -= bytes;
        }
    }
    return TVX_TRUE;
}

TVX_BOOL tvx_jp2_read_cmap(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    tvx_jp2_pclr_t *pclr = jp2->color.jp2_pclr;
    // The palette must come first because its column count determines how many mappings this box
    // holds.
    TVX_FAIL_IF(!pclr, p_manager, TVX_MSG_ERROR, "Need to read a PCLR box before the CMAP box.\n");
    TVX_FAIL_IF(pclr->cmap, p_manager, TVX_MSG_ERROR, "Only one CMAP box is allowed.\n");
    const TVX_UINT32 nr = pclr->nr_channels;
    // Four bytes per mapping, so 3 columns need 12. Surplus bytes are ignored.
    TVX_FAIL_IF(p_header_size < 4 * nr, p_manager, TVX_MSG_ERROR, "Insufficient data for CMAP box.\n");
    tvx_jp2_cmap_comp_t *cmap = static_cast<tvx_jp2_cmap_comp_t *>(tvx_malloc(nr * sizeof(tvx_jp2_cmap_comp_t)));
    if (!cmap) return TVX_FALSE;
    for (TVX_UINT32 i = 0; i < nr; ++i) {
        // The values are stored unchecked, since the decoded components are not known yet;
        // check_cmap tests them before use.
        cmap[i].cmp = static_cast<TVX_UINT16>(read_be(p_header_data + 4 * i, 2));
        cmap[i].mtyp = p_header_data[4 * i + 2];
        cmap[i].pcol = p_header_data[4 * i + 3];
    }
    pclr->cmap = cmap;
    return TVX_TRUE;
}

TVX_BOOL tvx_jp2_read_cdef(tvx_jp2_t *jp2, const TVX_BYTE *p_header_data, TVX_UINT32 p_header_size,
                           tvx_event_mgr_t *p_manager) {
    // A second box fails, so the definitions attached earlier are neither leaked nor replaced.
    if (jp2->color.jp2_cdef) return TVX_FALSE;
    TVX_FAIL_IF(p_header_size < 2, p_manager, TVX_MSG_ERROR, "Insufficient data for CDEF box.\n");
    const TVX_UINT32 n = read_be(p_header_data, 2);
    TVX_FAIL_IF(n == 0, p_manager, TVX_MSG_ERROR, "Number of channel description is equal to zero in CDEF box.\n");
    // Two bytes of count and 6 per entry: 4 entries need 26. With a 16-bit n the sum cannot
    // overflow 32 bits.
    TVX_FAIL_IF(p_header_size < 2 + 6 * n, p_manager, TVX_MSG_ERROR, "Insufficient data for CDEF box.\n");
    tvx_jp2_cdef_info_t *info = static_cast<tvx_jp2_cdef_info_t *>(tvx_malloc(n * sizeof(tvx_jp2_cdef_info_t)));
    tvx_jp2_cdef_t *cdef = static_cast<tvx_jp2_cdef_t *>(tvx_malloc(sizeof(tvx_jp2_cdef_t)));
    if (!info || !cdef) {
        tvx_free(info);
        tvx_free(cdef);
        return TVX_FALSE;
    }
    const TVX_BYTE *p = p_header_data + 2;
    for (TVX_UINT32 i = 0; i < n; ++i, p += 6) {
        // Channel number, type and association, 2 bytes each. Their ranges are left to check_cdef,
        // which knows the channel count.
        info[i].cn = static_cast<TVX_UINT16>(read_be(p, 2));
        info[i].typ = static_cast<TVX_UINT16>(read_be(p + 2, 2));
        info[i].asoc = static_cast<TVX_UINT16>(read_be(p + 4, 2));
    }
    cdef->info = info;
    cdef->n = static_cast<TVX_UINT16>(n);
    jp2->color.jp2_cdef = cdef;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- steps

TVX_BOOL tvx_jp2_read_header_procedure(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    // The starting size is no limit, as walk_boxes grows the buffer when a box needs more. It does
    // so through the two addresses, so buf must be freed by its current value after the walk.
    TVX_UINT32 capacity = 1024;
    TVX_BYTE *buf = static_cast<TVX_BYTE *>(tvx_calloc(1, capacity));
    TVX_FAIL_IF(!buf, p_manager, TVX_MSG_ERROR, "Not enough memory to handle jpeg2000 file header\n");
    const TVX_BOOL ok = walk_boxes(jp2, p_stream, &buf, &capacity, p_manager);
    tvx_free(buf);
    return ok;
}

TVX_BOOL tvx_jp2_apply_color_postprocessing(tvx_jp2_t *jp2, tvx_image_t *p_image, tvx_event_mgr_t *p_manager) {
    // The mapping and the definitions number the channels of the complete image, so they do not
    // apply when a subset of components was decoded. The caller can also switch them off through
    // the decoder flags.
    if (jp2->j2k->m_specific_param.m_decoder.m_numcomps_to_decode || jp2->ignore_pclr_cmap_cdef) return TVX_TRUE;
    if (!check_color(jp2, p_image, p_manager)) return TVX_FALSE;
    // The palette goes first: channel definitions number the channels that exist after its columns
    // have been expanded.
    tvx_jp2_pclr_t *pclr = jp2->color.jp2_pclr;
    if (pclr) {
        if (!pclr->cmap) {
            // Without a mapping the palette cannot be applied. It is dropped and the components
            // stay as decoded.
            pclr_destroy(pclr);
            jp2->color.jp2_pclr = nullptr;
        } else if (!apply_pclr(jp2, p_image, p_manager)) {
            return TVX_FALSE;
        }
    }
    if (jp2->color.jp2_cdef) return apply_cdef(jp2, p_image, p_manager);
    return TVX_TRUE;
}

// ---------------------------------------------------------------- codec entry points

tvx_jp2_t *tvx_jp2_create(TVX_BOOL p_is_decoder) {
    if (!p_is_decoder) return nullptr;  // no encoder is built
    tvx_jp2_t *jp2 = static_cast<tvx_jp2_t *>(tvx_calloc(1, sizeof(tvx_jp2_t)));
    if (!jp2) return nullptr;
    // Zeroed memory would mean an end at position 0, which tvx_jp2_end_decompress takes as valid;
    // -1 means not known.
    jp2->m_codestream_end = -1;
    jp2->j2k = tvx_j2k_create_decompress();
    jp2->m_validation_list = tvx_procedure_list_create();
    jp2->m_procedure_list = tvx_procedure_list_create();
    // tvx_jp2_destroy copes with a partly built object, because the zeroed allocation left the
    // remaining pointers null.
    if (!jp2->j2k || !jp2->m_validation_list || !jp2->m_procedure_list) {
        tvx_jp2_destroy(jp2);
        return nullptr;
    }
    return jp2;
}

// Releases everything jp2 still owns. After a successful tvx_jp2_read_header the profile buffer
// usually belongs to the image, and its pointer here is null.
void tvx_jp2_destroy(tvx_jp2_t *jp2) {
    if (!jp2) return;
    tvx_j2k_destroy(jp2->j2k);
    tvx_free(jp2->comps);
    tvx_free(jp2->cl);
    tvx_free(jp2->color.icc_profile_buf);
    cdef_destroy(jp2->color.jp2_cdef);
    pclr_destroy(jp2->color.jp2_pclr);
    tvx_procedure_list_destroy(jp2->m_validation_list);
    tvx_procedure_list_destroy(jp2->m_procedure_list);
    tvx_free(jp2);
}

void tvx_jp2_setup_decoder(tvx_jp2_t *jp2, tvx_dparameters_t *parameters) {
    tvx_j2k_setup_decoder(jp2->j2k, parameters);
    // Cleared so that the first colour box of the coming header is accepted.
    jp2->color.jp2_has_colr = 0;
    jp2->ignore_pclr_cmap_cdef = (parameters->flags & TVX_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG) != 0;
}

void tvx_jp2_decoder_set_strict_mode(tvx_jp2_t *jp2, TVX_BOOL strict) {
    tvx_j2k_decoder_set_strict_mode(jp2->j2k, strict);
}

TVX_BOOL tvx_jp2_set_threads(tvx_jp2_t *jp2, TVX_UINT32 num_threads) {
    return tvx_j2k_set_threads(jp2->j2k, num_threads);
}

TVX_BOOL tvx_jp2_read_header(tvx_stream_private_t *p_stream, tvx_jp2_t *jp2, tvx_image_t **p_image,
                             tvx_event_mgr_t *p_manager) {
    // A header already read stays: walking on would parse the codestream as boxes.
    if (jp2->j2k->m_private_image) return TVX_FALSE;
    // Queued for this one run, as exec_list empties the list afterwards.
    if (!add_procedure(jp2->m_procedure_list, tvx_jp2_read_header_procedure, p_manager)) return TVX_FALSE;
    if (!exec_list(jp2, jp2->m_validation_list, p_stream, p_manager)) return TVX_FALSE;
    if (!exec_list(jp2, jp2->m_procedure_list, p_stream, p_manager)) return TVX_FALSE;
    // The walk also succeeds on a stream that simply ends, so the presence of the header has to be
    // tested separately.
    TVX_FAIL_IF(!jp2->has_jp2h, p_manager, TVX_MSG_ERROR, "JP2H box missing. Required.\n");
    TVX_FAIL_IF(!jp2->has_ihdr, p_manager, TVX_MSG_ERROR, "IHDR box_missing. Required.\n");
    const TVX_BOOL ok = tvx_j2k_read_header(p_stream, jp2->j2k, p_image, p_manager);
    if (ok && *p_image) {
        tvx_image_t *image = *p_image;
        // The number stays 0 unless a colour box with method 1 was read, so files described by an
        // ICC profile end up as unknown here.
        switch (jp2->enumcs) {
            case 12:
                image->color_space = TVX_CLRSPC_CMYK;
                break;
            case 16:
                image->color_space = TVX_CLRSPC_SRGB;
                break;
            case 17:
                image->color_space = TVX_CLRSPC_GRAY;
                break;
            case 18:
                image->color_space = TVX_CLRSPC_SYCC;
                break;
            case 24:
                image->color_space = TVX_CLRSPC_EYCC;
                break;
            default:
                image->color_space = TVX_CLRSPC_UNKNOWN;
                break;
        }
        // The buffer passes to the image, replacing any it already had. Clearing the pointer in
        // jp2 leaves a single owner; the length is copied too, as 0 marks CIELab data.
        if (jp2->color.icc_profile_buf) {
            tvx_free(image->icc_profile_buf);
            image->icc_profile_buf = jp2->color.icc_profile_buf;
            image->icc_profile_len = jp2->color.icc_profile_len;
            jp2->color.icc_profile_buf = nullptr;
        }
    }
    return ok;
}

TVX_BOOL tvx_jp2_decode(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                        tvx_event_mgr_t *p_manager) {
    if (!p_image) return TVX_FALSE;
    // Colour processing starts after a complete success, so a failed decode leaves the palette and
    // the definitions unapplied.
    TVX_FAIL_IF(!tvx_j2k_decode(jp2->j2k, p_stream, p_image, p_manager), p_manager, TVX_MSG_ERROR,
                "Failed to decode the codestream in the JP2 file\n");
    return tvx_jp2_apply_color_postprocessing(jp2, p_image, p_manager);
}

TVX_BOOL tvx_jp2_get_tile(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_image_t *p_image,
                          tvx_event_mgr_t *p_manager, TVX_UINT32 tile_index) {
    if (!p_image) return TVX_FALSE;
    tvx_event_msg(p_manager, TVX_MSG_WARNING,
                  "JP2 box which are after the codestream will not be read by this function.\n");
    TVX_FAIL_IF(!tvx_j2k_get_tile(jp2->j2k, p_stream, p_image, p_manager, tile_index), p_manager, TVX_MSG_ERROR,
                "Failed to decode the codestream in the JP2 file\n");
    // Same treatment as after tvx_jp2_decode. The channel definitions are used up by the first
    // successful call.
    return tvx_jp2_apply_color_postprocessing(jp2, p_image, p_manager);
}

TVX_BOOL tvx_jp2_end_decompress(tvx_jp2_t *jp2, tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    // The codestream reader may stop anywhere inside the codestream box (a
    // window, a single tile), so the walk goes on from the box's end. After
    // a box that runs to the end of the stream nothing is left to walk.
    const TVX_OFF_T end = jp2->m_codestream_end;
    // A negative end means that the codestream box runs to the end of the stream or that no end
    // was noted.
    if (end >= 0) {
        const TVX_OFF_T pos = tvx_stream_tell(p_stream);
        // Moves forward by skipping and needs a real seek only when the decoder has read beyond
        // the end of the box.
        const TVX_BOOL there = pos == end || (pos < end ? tvx_stream_skip(p_stream, end - pos, p_manager) == end - pos
                                                        : tvx_stream_seek(p_stream, end, p_manager));
        // Failing to reach the end is not an error: trailing boxes are left unread and the decoder
        // is still shut down below.
        if (there) {
            // The second walk starts with the earlier jp2_state. Its codestream bit turns a failed
            // skip of an unknown box into a warning.
            if (!add_procedure(jp2->m_procedure_list, tvx_jp2_read_header_procedure, p_manager)) return TVX_FALSE;
            if (!exec_list(jp2, jp2->m_procedure_list, p_stream, p_manager)) return TVX_FALSE;
        }
    }
    return tvx_j2k_end_decompress(jp2->j2k, p_stream, p_manager);
}

TVX_BOOL tvx_jp2_read_tile_header(tvx_jp2_t *jp2, TVX_UINT32 *p_tile_index, TVX_UINT32 *p_data_size,
                                  TVX_INT32 *p_tile_x0, TVX_INT32 *p_tile_y0, TVX_INT32 *p_tile_x1,
                                  TVX_INT32 *p_tile_y1, TVX_UINT32 *p_nb_comps, TVX_BOOL *p_go_on,
                                  tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    // Tile by tile reading goes straight to the codestream decoder and expects tvx_jp2_read_header
    // to have positioned the stream.
    return tvx_j2k_read_tile_header(jp2->j2k, p_tile_index, p_data_size, p_tile_x0, p_tile_y0, p_tile_x1, p_tile_y1,
                                    p_nb_comps, p_go_on, p_stream, p_manager);
}

TVX_BOOL tvx_jp2_decode_tile(tvx_jp2_t *jp2, TVX_UINT32 p_tile_index, TVX_BYTE *p_data, TVX_UINT32 p_data_size,
                             tvx_stream_private_t *p_stream, tvx_event_mgr_t *p_manager) {
    // Writes to the caller's buffer without the colour step, so neither palette nor channel
    // definitions are applied on this path.
    return tvx_j2k_decode_tile(jp2->j2k, p_tile_index, p_data, p_data_size, p_stream, p_manager);
}

TVX_BOOL tvx_jp2_set_decode_area(tvx_jp2_t *jp2, tvx_image_t *p_image, TVX_INT32 p_start_x, TVX_INT32 p_start_y,
                                 TVX_INT32 p_end_x, TVX_INT32 p_end_y, tvx_event_mgr_t *p_manager) {
    return tvx_j2k_set_decode_area(jp2->j2k, p_image, p_start_x, p_start_y, p_end_x, p_end_y, p_manager);
}

TVX_BOOL tvx_jp2_set_decoded_resolution_factor(tvx_jp2_t *jp2, TVX_UINT32 res_factor, tvx_event_mgr_t *p_manager) {
    return tvx_j2k_set_decoded_resolution_factor(jp2->j2k, res_factor, p_manager);
}

TVX_BOOL tvx_jp2_set_decoded_components(tvx_jp2_t *jp2, TVX_UINT32 numcomps, const TVX_UINT32 *comps_indices,
                                        tvx_event_mgr_t *p_manager) {
    // A selection recorded in the decoder's m_numcomps_to_decode also makes
    // tvx_jp2_apply_color_postprocessing leave the image as decoded.
    return tvx_j2k_set_decoded_components(jp2->j2k, numcomps, comps_indices, p_manager);
}
