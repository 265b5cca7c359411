// Messages, allocation rules, procedure lists and the image model.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "event.h"
#include "function_list.h"
#include "image.h"
#include "j2k.h"
#include "tvx_malloc.h"

namespace {

// Checks the library's support layer: message routing, allocation, procedure lists and image
// headers. Message tests pass a Captured as the handler's data pointer, and capture appends each
// formatted text to it, so a test can count and compare what got through. Procedure tests share
// the g_calls counters, which have to be cleared before a run whose counts matter. The memory and
// image tests use the allocator's own calls for blocks that change owner, because the matching
// free or destroy function releases them later.
struct Captured {
    std::vector<std::string> msgs;
};
// Stores a copy of the text, so nothing depends on the message buffer after the handler returns.
void capture(const char *msg, void *d) { static_cast<Captured *>(d)->msgs.push_back(msg); }

TEST(Event, LevelsAndRouting) {
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    // Default handlers swallow everything but count as called.
    EXPECT_TRUE(tvx_event_msg(&mgr, TVX_MSG_ERROR, "x"));
    EXPECT_TRUE(tvx_event_msg(&mgr, TVX_MSG_WARNING, "x"));
    EXPECT_TRUE(tvx_event_msg(&mgr, TVX_MSG_INFO, "x"));
    // None of these values selects a handler, so the call reports false instead of falling back to
    // another level.
    for (int level : {0, 3, 8}) EXPECT_FALSE(tvx_event_msg(&mgr, level, "x")) << level;
    EXPECT_FALSE(tvx_event_msg(nullptr, TVX_MSG_ERROR, "x"));

    // Each level has its own data pointer; separate captures show that a message reaches its own
    // sink and no other.
    Captured err, warn;
    mgr.error_handler = capture;
    mgr.m_error_data = &err;
    mgr.warning_handler = capture;
    mgr.m_warning_data = &warn;
    tvx_event_msg(&mgr, TVX_MSG_ERROR, "tile %d/%d\n", 3, 7);
    tvx_event_msg(&mgr, TVX_MSG_WARNING, "w %s %u %ld", "a", 5u, -9L);
    ASSERT_EQ(err.msgs.size(), 1u);
    EXPECT_EQ(err.msgs[0], "tile 3/7\n");
    EXPECT_EQ(warn.msgs.at(0), "w a 5 -9");
    // Unlike the default handler, which swallows the text and still counts as called, a null
    // handler makes the call return false.
    mgr.warning_handler = nullptr;
    EXPECT_FALSE(tvx_event_msg(&mgr, TVX_MSG_WARNING, "dropped"));
    EXPECT_EQ(warn.msgs.size(), 1u);
}

TEST(Event, LongMessageIsCut) {
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    Captured c;
    mgr.info_handler = capture;
    mgr.m_info_data = &c;
    std::string big(600, 'q');
    tvx_event_msg(&mgr, TVX_MSG_INFO, "%s", big.c_str());
    ASSERT_EQ(c.msgs.size(), 1u);
    // Of 600 characters the first 511 arrive, as one message; the rest is dropped and not sent in
    // a second call.
    EXPECT_EQ(c.msgs[0], std::string(511, 'q'));
}

TEST(Memory, ZeroSizedRequestsGiveNull) {
    EXPECT_EQ(tvx_malloc(0), nullptr);
    EXPECT_EQ(tvx_calloc(0, 4), nullptr);
    EXPECT_EQ(tvx_calloc(4, 0), nullptr);
    EXPECT_EQ(tvx_aligned_malloc(0), nullptr);
    EXPECT_EQ(tvx_aligned_32_malloc(0), nullptr);
    void *p = tvx_malloc(8);
    ASSERT_NE(p, nullptr);
    memset(p, 7, 8);
    // A null result here does not mean the block was released. The old pointer stays valid and
    // must still be freed, or it leaks.
    EXPECT_EQ(tvx_realloc(p, 0), nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(p)[7], 7);  // still owned by us
    tvx_free(p);
    tvx_free(nullptr);
    tvx_aligned_free(nullptr);
}

TEST(Memory, Alignment) {
    // Sizes such as 1 and 3 are not multiples of the alignment, so the address has to be aligned
    // whatever the size.
    for (size_t n : {1u, 3u, 64u, 1000u}) {
        void *a = tvx_aligned_malloc(n);
        void *b = tvx_aligned_32_malloc(n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 32, 0u);
        tvx_aligned_free(a);
        tvx_aligned_free(b);
    }
}

// Blocks of 2 MiB and more take the huge-page path: the aligned ones and the
// sample planes start on a 2 MiB boundary, calloc's stay zero, and every
// kind keeps its bytes through growth and is released by its own free.
TEST(Memory, LargeBlocks) {
    const size_t huge = size_t(2) << 20;
    // One byte under the 2 MiB threshold, exactly on it, and two larger sizes that are not
    // multiples of it.
    for (size_t n : {huge - 1, huge, 3 * huge + 12345, 4 * huge + 1}) {
        SCOPED_TRACE(n);
        // The list is built before the loop body runs, so all three blocks are live at once and
        // each is freed in its own pass.
        for (void *a : {tvx_aligned_malloc(n), tvx_aligned_32_malloc(n), tvx_aligned_malloc_to(64, n)}) {
            ASSERT_NE(a, nullptr);
            // Below the threshold only 16-byte alignment is checked, the weakest that the three
            // calls share.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % (n >= huge ? huge : 16), 0u);
            memset(a, 0x5A, n);
            tvx_aligned_free(a);
        }
        void *plane = tvx_image_data_alloc(n);
        ASSERT_NE(plane, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plane) % (n >= huge ? huge : 16), 0u);
        memset(plane, 0x5A, n);
        tvx_image_data_free(plane);
        // Dividing by 4 drops up to 3 bytes: for 2097151 the block is 524287 * 4 = 2097148 bytes,
        // so the count below uses n / 4 * 4 and not n.
        unsigned char *z = static_cast<unsigned char *>(tvx_calloc(n / 4, 4));
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(std::count(z, z + n / 4 * 4, 0), static_cast<std::ptrdiff_t>(n / 4 * 4));
        tvx_free(z);
        unsigned char *m = static_cast<unsigned char *>(tvx_malloc(n));
        ASSERT_NE(m, nullptr);
        // The stride is just under 4096, so each 4 KiB page gets at least one mark. Neighbouring
        // marks differ by 77 modulo 251, which makes a misplaced page visible.
        for (size_t i = 0; i < n; i += 4093) m[i] = static_cast<unsigned char>(i % 251);
        // Even the smallest n grows to 6291454 bytes, so that case moves a block from below the
        // threshold to above it with its contents kept.
        m = static_cast<unsigned char *>(tvx_realloc(m, 2 * n + huge));
        ASSERT_NE(m, nullptr);
        for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(m[i], static_cast<unsigned char>(i % 251)) << i;
        tvx_free(m);
    }
}

TEST(Memory, GrowArray) {
    // Growth to what is asked, new elements cleared on request, old ones kept.
    TVX_UINT32 *a = nullptr;
    TVX_UINT32 cap = 0;
    // A null array with capacity 0 is a valid start, so the first growth also allocates.
    ASSERT_TRUE(tvx_grow_array(&a, &cap, 3, TVX_GROW_ZERO));
    EXPECT_EQ(cap, 3u);
    for (TVX_UINT32 i = 0; i < 3; ++i) EXPECT_EQ(a[i], 0u);
    a[2] = 42;
    ASSERT_TRUE(tvx_grow_array(&a, &cap, 2));  // never shrinks
    EXPECT_EQ(cap, 3u);
    ASSERT_TRUE(tvx_grow_array(&a, &cap, 7, TVX_GROW_ZERO));
    EXPECT_EQ(cap, 7u);
    EXPECT_EQ(a[2], 42u);
    EXPECT_EQ(a[6], 0u);
    // Doubling: at least twice the capacity, or what is needed when more.
    ASSERT_TRUE(tvx_grow_array(&a, &cap, 8, TVX_GROW_DOUBLE));
    EXPECT_EQ(cap, 14u);
    ASSERT_TRUE(tvx_grow_array(&a, &cap, 40, TVX_GROW_DOUBLE));
    EXPECT_EQ(cap, 40u);

    // Counts past the capacity's type or the size's range fail and keep the block.
    TVX_UINT32 *const before = a;
    // The cast keeps the sum in 64 bits. In 32 bits it would wrap to 0, which counts as already
    // large enough and would succeed.
    EXPECT_FALSE(tvx_grow_array(&a, &cap, (TVX_UINT64)UINT32_MAX + 1));
    // A size_t capacity can hold the count below, so the refusal must come from the byte size:
    // that many 4-byte elements no longer fit in size_t.
    size_t big_cap = cap;
    EXPECT_FALSE(tvx_grow_array(&a, &big_cap, SIZE_MAX / sizeof(TVX_UINT32) + 1));
    EXPECT_EQ(a, before);
    EXPECT_EQ(cap, 40u);
    EXPECT_EQ(big_cap, 40u);
    EXPECT_EQ(a[2], 42u);
    // Doubling stops at the largest capacity the type holds.
    TVX_UINT8 small_cap = 200;
    // The block must really have the 200 bytes that small_cap claims, since the growth takes the
    // old size from the capacity.
    TVX_BYTE *b = static_cast<TVX_BYTE *>(tvx_malloc(200));
    // Twice 200 is 400, more than a TVX_UINT8 holds, so the capacity stops at 255, still enough
    // for 201.
    ASSERT_TRUE(tvx_grow_array(&b, &small_cap, 201, TVX_GROW_DOUBLE));
    EXPECT_EQ(small_cap, 255u);
    EXPECT_FALSE(tvx_grow_array(&b, &small_cap, 256, TVX_GROW_DOUBLE));
    tvx_free(b);
    tvx_free(a);
}

// The macro returns from the function that contains it, so it needs a helper returning TVX_BOOL
// and cannot stand in a test body, which returns void.
TVX_BOOL fail_if_over(tvx_event_mgr_t *mgr, int v) {
    TVX_FAIL_IF(v > 3, mgr, TVX_MSG_WARNING, "value %d over %d\n", v, 3);
    TVX_FAIL_IF(v < 0, mgr, TVX_MSG_ERROR, "negative\n");
    return TVX_TRUE;
}

TEST(Event, FailIfReportsAndReturnsFalse) {
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    Captured err, warn;
    mgr.error_handler = capture;
    mgr.m_error_data = &err;
    mgr.warning_handler = capture;
    mgr.m_warning_data = &warn;
    EXPECT_TRUE(fail_if_over(&mgr, 2));
    EXPECT_FALSE(fail_if_over(&mgr, 5));
    // -1 passes the first check and is stopped by the second, so it is reported as an error and
    // adds no warning.
    EXPECT_FALSE(fail_if_over(&mgr, -1));
    EXPECT_EQ(warn.msgs, std::vector<std::string>{"value 5 over 3\n"});
    EXPECT_EQ(err.msgs, std::vector<std::string>{"negative\n"});
}

// Indexed by the digit in each procedure's name. The counts carry over between tests in the same
// process.
int g_calls[3];
// The signature has to be the one tvx_j2k_exec calls with; the casts to tvx_procedure would hide a
// mismatch from the compiler.
TVX_BOOL proc_ok0(tvx_j2k_t *, tvx_stream_private_t *, tvx_event_mgr_t *) { return ++g_calls[0], TVX_TRUE; }
TVX_BOOL proc_fail1(tvx_j2k_t *, tvx_stream_private_t *, tvx_event_mgr_t *) { return ++g_calls[1], TVX_FALSE; }
TVX_BOOL proc_ok2(tvx_j2k_t *, tvx_stream_private_t *, tvx_event_mgr_t *) { return ++g_calls[2], TVX_TRUE; }

TEST(ProcedureList, GrowsByTen) {
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    tvx_procedure_list_t *l = tvx_procedure_list_create();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->m_nb_max_procedures, 10u);
    // The first 10 fill the initial capacity and the eleventh forces the step to 20. Ten more make
    // 21, which forces 30.
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(tvx_procedure_list_add_procedure(l, (tvx_procedure)proc_ok0, &mgr));
    EXPECT_EQ(l->m_nb_max_procedures, 20u);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tvx_procedure_list_add_procedure(l, (tvx_procedure)proc_ok0, &mgr));
    EXPECT_EQ(l->m_nb_max_procedures, 30u);
    EXPECT_EQ(tvx_procedure_list_get_nb_procedures(l), 21u);
    tvx_procedure_list_clear(l);
    EXPECT_EQ(tvx_procedure_list_get_nb_procedures(l), 0u);
    // Clearing resets the count only; the storage stays for reuse.
    EXPECT_EQ(l->m_nb_max_procedures, 30u);
    tvx_procedure_list_destroy(l);
    tvx_procedure_list_destroy(nullptr);
}

TEST(ProcedureList, RunStopsAtFirstFailure) {
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    tvx_procedure_list_t *l = tvx_procedure_list_create();
    tvx_procedure_list_add_procedure(l, (tvx_procedure)proc_ok0, &mgr);
    tvx_procedure_list_add_procedure(l, (tvx_procedure)proc_fail1, &mgr);
    tvx_procedure_list_add_procedure(l, (tvx_procedure)proc_ok2, &mgr);
    memset(g_calls, 0, sizeof g_calls);
    // The null codec and stream are acceptable because these procedures ignore their arguments.
    EXPECT_FALSE(tvx_j2k_exec(nullptr, l, nullptr, &mgr));
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_EQ(g_calls[2], 0);
    // The list is emptied after a failure too, so the procedure that was not reached is dropped,
    // and the next run finds nothing to do and succeeds.
    EXPECT_EQ(tvx_procedure_list_get_nb_procedures(l), 0u);
    EXPECT_TRUE(tvx_j2k_exec(nullptr, l, nullptr, &mgr));  // empty list
    tvx_procedure_list_destroy(l);
}

TEST(Image, CreateAndDestroy) {
    tvx_image_destroy(nullptr);
    tvx_image_destroy(tvx_image_create0());
    tvx_image_cmptparm_t p[2] = {};
    p[0].w = 5;
    p[0].h = 3;
    p[0].dx = p[0].dy = 1;
    p[0].prec = 8;
    p[1].w = 2;
    p[1].h = 2;
    p[1].dx = p[1].dy = 2;
    p[1].prec = 12;
    p[1].sgnd = 1;
    tvx_image_t *img = tvx_image_create(2, p, TVX_CLRSPC_SRGB);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->numcomps, 2u);
    EXPECT_EQ(img->comps[1].prec, 12u);
    EXPECT_EQ(img->comps[1].sgnd, 1u);
    // 5 * 3 = 15 samples, all zero without the caller clearing them.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(img->comps[0].data[i], 0);
    tvx_image_destroy(img);

    EXPECT_EQ(tvx_image_create(0, p, TVX_CLRSPC_GRAY), nullptr);
    // One component without width is enough to refuse the whole image, although the first one is
    // valid.
    p[1].w = 0;
    EXPECT_EQ(tvx_image_create(2, p, TVX_CLRSPC_GRAY), nullptr);
    p[1].w = 0x7FFFFFFF;
    p[1].h = 0x7FFFFFFF;
    EXPECT_EQ(tvx_image_create(2, p, TVX_CLRSPC_GRAY), nullptr);  // size overflow refused
    // The same dimensions are accepted here because no sample planes are allocated; data stays
    // null and the destroy call has to cope with that.
    tvx_image_t *t = tvx_image_tile_create(2, p, TVX_CLRSPC_GRAY);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->comps[1].data, nullptr);
    tvx_image_destroy(t);
}

// The first row holds the image area, the subsampling steps and the reduction factor; the second
// holds the expected component origin and size.
struct GeomCase {
    TVX_UINT32 ix0, iy0, ix1, iy1, dx, dy, factor;
    TVX_UINT32 x0, y0, w, h;
};

TEST(Image, ComponentHeaderUpdate) {
    // Divisions round up. In the first case x1 = 10 with dx = 3 gives 4, halved once by factor 1
    // to 2; the height goes from 10 to 5. In the second, 7 and 20 with dx = 2 give 4 and 10, so
    // the width is 6.
    const GeomCase cases[] = {
        {0, 0, 10, 10, 3, 1, 1, 0, 0, 2, 5},
        {7, 0, 20, 4, 2, 1, 0, 4, 0, 6, 4},
        {1, 1, 2, 2, 1, 1, 0, 1, 1, 1, 1},
    };
    for (const GeomCase &c : cases) {
        tvx_image_t *img = tvx_image_create0();
        img->x0 = c.ix0;
        img->y0 = c.iy0;
        img->x1 = c.ix1;
        img->y1 = c.iy1;
        img->numcomps = 1;
        // Must come from the library's allocator, as tvx_image_destroy releases it. Zeroing leaves
        // the data pointer null, so there is no plane to free.
        img->comps = static_cast<tvx_image_comp_t *>(tvx_calloc(1, sizeof(tvx_image_comp_t)));
        img->comps[0].dx = c.dx;
        img->comps[0].dy = c.dy;
        img->comps[0].factor = c.factor;
        // A single tile reaching from the origin to the image's far corner, so the tile grid does
        // not cut the image area and the results depend on the image alone.
        tvx_cp_t cp{};
        cp.tx0 = 0;
        cp.ty0 = 0;
        cp.tdx = c.ix1;
        cp.tdy = c.iy1;
        cp.tw = 1;
        cp.th = 1;
        tvx_image_comp_header_update(img, &cp);
        EXPECT_EQ(img->comps[0].x0, c.x0);
        EXPECT_EQ(img->comps[0].y0, c.y0);
        EXPECT_EQ(img->comps[0].w, c.w);
        EXPECT_EQ(img->comps[0].h, c.h);
        tvx_image_destroy(img);
    }
}

TEST(Image, CopyHeaderReplacesPlanes) {
    tvx_image_cmptparm_t p[1] = {};
    p[0].w = 4;
    p[0].h = 4;
    p[0].dx = p[0].dy = 1;
    p[0].prec = 8;
    tvx_image_t *src = tvx_image_create(1, p, TVX_CLRSPC_GRAY);
    src->x1 = 4;
    src->y1 = 4;
    tvx_image_cmptparm_t q[2] = {};
    // The destination starts with two planes of another size, so the copy has to replace existing
    // components and not just fill empty ones.
    q[0].w = q[1].w = q[0].h = q[1].h = 2;
    q[0].dx = q[0].dy = q[1].dx = q[1].dy = 1;
    tvx_image_t *dst = tvx_image_create(2, q, TVX_CLRSPC_SRGB);
    tvx_copy_image_header(src, dst);
    EXPECT_EQ(dst->numcomps, 1u);
    // Only the header is copied: the size is now 4, but no samples come along and the plane has to
    // be allocated separately.
    EXPECT_EQ(dst->comps[0].data, nullptr);
    EXPECT_EQ(dst->comps[0].w, 4u);
    EXPECT_EQ(dst->icc_profile_buf, nullptr);
    EXPECT_EQ(dst->color_space, TVX_CLRSPC_GRAY);

    src->icc_profile_len = 3;
    src->icc_profile_buf = static_cast<TVX_BYTE *>(tvx_malloc(3));
    memcpy(src->icc_profile_buf, "abc", 3);
    tvx_copy_image_header(src, dst);
    ASSERT_NE(dst->icc_profile_buf, nullptr);
    EXPECT_EQ(memcmp(dst->icc_profile_buf, "abc", 3), 0);
    // The profile is duplicated, so each image owns its block and both can be destroyed without
    // freeing the same memory twice.
    EXPECT_NE(dst->icc_profile_buf, src->icc_profile_buf);
    tvx_image_destroy(src);
    tvx_image_destroy(dst);
}

}  // namespace
