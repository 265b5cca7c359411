// Byte stream: buffering, end of media, skip and seek rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cio.h"

namespace {

// Runs the byte stream against an in-memory media whose callbacks log each request, so a test can
// check both the bytes delivered and how the stream fetched them. Data goes from Media through
// media_read into the stream's buffer, or straight to the caller, and then into the test's array.
// The fixture's open() must come first in each test that uses it: it fills the media, creates the
// stream and installs the callbacks and the message sink. Later tests work without the fixture and
// cover defaults, user-data release, byte order and the memory stream.
struct Media {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    int reads = 0;
    // Recorded before any early return, so requests answered with zero or with the end mark are
    // listed too.
    std::vector<size_t> requests;
    bool zero_reads = false;  // misbehaving read function
};

// The end mark (size_t)-1 comes only from a call that starts at or past the end; a short count
// comes before it. With 10 bytes and a request of 1024, the first call gives 10 and the second
// gives -1.
size_t media_read(void *buf, size_t n, void *u) {
    Media *m = static_cast<Media *>(u);
    ++m->reads;
    m->requests.push_back(n);
    if (m->zero_reads) return 0;
    if (m->pos >= m->bytes.size()) return static_cast<size_t>(-1);
    size_t k = std::min(n, m->bytes.size() - m->pos);
    memcpy(buf, m->bytes.data() + m->pos, k);
    m->pos += k;
    return k;
}
// Does not clamp: pos may pass the last byte, and media_read then reports the end. A skip that
// stops at the length is therefore the stream's doing.
TVX_OFF_T media_skip(TVX_OFF_T n, void *u) {
    static_cast<Media *>(u)->pos += static_cast<size_t>(n);
    return n;
}
TVX_BOOL media_seek(TVX_OFF_T n, void *u) {
    static_cast<Media *>(u)->pos = static_cast<size_t>(n);
    return TVX_TRUE;
}

void on_info(const char *msg, void *d) { static_cast<std::vector<std::string> *>(d)->push_back(msg); }

// The stream holds a pointer to the media member and gets no free function for it, so the fixture
// keeps ownership and outlives the stream destroyed in TearDown.
struct StreamFixture : ::testing::Test {
    Media media;
    tvx_stream_private_t *s = nullptr;
    tvx_event_mgr_t mgr{};
    std::vector<std::string> infos;

    // The byte at offset p is p + 1 modulo 256, so a value read tells its own position: offset 20
    // holds 21 and offset 255 holds 0.
    void open(size_t media_len, size_t buffer_size, bool set_length = true) {
        for (size_t i = 0; i < media_len; ++i) media.bytes.push_back(static_cast<uint8_t>(i + 1));
        s = static_cast<tvx_stream_private_t *>(tvx_stream_create(buffer_size, TVX_TRUE));
        ASSERT_NE(s, nullptr);
        tvx_stream_set_user_data(s, &media, nullptr);
        if (set_length) tvx_stream_set_user_data_length(s, media_len);
        tvx_stream_set_read_function(s, media_read);
        tvx_stream_set_skip_function(s, media_skip);
        tvx_stream_set_seek_function(s, media_seek);
        // The defaults have to go in before on_info, or they would replace it and infos would stay
        // empty.
        tvx_set_default_event_handler(&mgr);
        mgr.info_handler = on_info;
        mgr.m_info_data = &infos;
    }
    void TearDown() override { tvx_stream_destroy(s); }
    size_t read(uint8_t *buf, size_t n) { return tvx_stream_read_data(s, buf, n, &mgr); }
};

TEST_F(StreamFixture, SmallMediaBehindLargeBuffer) {
    open(10, 1024);
    uint8_t buf[16];
    EXPECT_EQ(read(buf, 4), 4u);
    EXPECT_EQ(media.reads, 1);
    // Only 4 bytes were wanted, but a refill asks for the whole buffer.
    EXPECT_EQ(media.requests[0], 1024u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3], 4);
    // 6 bytes remain; the media ends during the refill.
    EXPECT_EQ(read(buf, 8), 6u);
    EXPECT_EQ(media.reads, 2);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[5], 10);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "Stream reached its end !\n");
    EXPECT_TRUE(s->m_status & TVX_STREAM_FLAG_END);
    // After the end the media is not asked again.
    EXPECT_EQ(read(buf, 1), static_cast<size_t>(-1));
    EXPECT_EQ(media.reads, 2);
    EXPECT_EQ(tvx_stream_tell(s), 10);
}

TEST_F(StreamFixture, ReadOfOneBufferBypassesIt) {
    open(100, 16);
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(read(buf.data(), 16), 16u);
    ASSERT_EQ(media.requests.size(), 1u);
    EXPECT_EQ(media.requests[0], 16u);
    // With the buffer empty and a request as large as the buffer, the bytes go straight to the
    // caller and nothing is left behind.
    EXPECT_EQ(s->m_bytes_in_buffer, 0u);
    EXPECT_EQ(buf[15], 16);
    // Then small reads refill the buffer with whole-buffer requests.
    EXPECT_EQ(read(buf.data(), 3), 3u);
    EXPECT_EQ(media.requests.back(), 16u);
    EXPECT_EQ(buf[0], 17);
}

TEST_F(StreamFixture, ReadsSpanningBufferRefills) {
    open(1000, 7);
    std::vector<uint8_t> all;
    uint8_t buf[64];
    // Sizes below, equal to and above the 7-byte buffer. One pass takes 103 bytes, so nine passes
    // give 927; in the tenth the 64-byte read gets only the last 39, and the read of 5 then
    // returns the end mark.
    size_t sizes[] = {1, 3, 7, 8, 13, 2, 64, 5};
    size_t total = 0;
    while (total < 1000) {
        for (size_t n : sizes) {
            size_t r = read(buf, n);
            if (r == static_cast<size_t>(-1)) break;
            all.insert(all.end(), buf, buf + r);
            total += r;
            EXPECT_EQ(tvx_stream_tell(s), static_cast<TVX_OFF_T>(total));
        }
        // The break above leaves only the inner loop. Without this test a stream that ended early
        // would keep the outer loop running for ever, as total would stop growing.
        if (s->m_status & TVX_STREAM_FLAG_END) break;
    }
    ASSERT_EQ(all.size(), 1000u);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<uint8_t>(i + 1));
}

TEST_F(StreamFixture, SkipStopsAtDeclaredLength) {
    open(50, 8);
    uint8_t buf[4];
    EXPECT_EQ(read(buf, 2), 2u);  // buffer now holds 6 more
    // Of the 50 declared bytes 2 are consumed, so 48 can be skipped: 6 from the buffer and 42
    // through media_skip.
    EXPECT_EQ(tvx_stream_skip(s, 100, &mgr), 48);
    EXPECT_TRUE(s->m_status & TVX_STREAM_FLAG_END);
    EXPECT_EQ(tvx_stream_tell(s), 50);
    // At the end a skip answers -1, not 0, which keeps it apart from a skip that moved nothing.
    EXPECT_EQ(tvx_stream_skip(s, 1, &mgr), -1);
    EXPECT_EQ(read(buf, 1), static_cast<size_t>(-1));
}

TEST_F(StreamFixture, SkipWithinLengthAndBytesLeft) {
    open(50, 8);
    EXPECT_EQ(tvx_stream_skip(s, 20, &mgr), 20);
    EXPECT_EQ(tvx_stream_get_number_byte_left(s), 30);
    uint8_t b;
    // The refill loads 21 to 28. After this read, skipping 3 passes over 22, 23 and 24, so the
    // next byte is 25.
    EXPECT_EQ(read(&b, 1), 1u);
    EXPECT_EQ(b, 21);
    EXPECT_EQ(tvx_stream_skip(s, 3, &mgr), 3);  // served from the buffer
    EXPECT_EQ(read(&b, 1), 1u);
    EXPECT_EQ(b, 25);
}

TEST_F(StreamFixture, HugeSkipDoesNotOverflow) {
    open(50, 8);
    // media_skip would accept the full count, so the result of 50 shows the declared length being
    // applied first.
    EXPECT_EQ(tvx_stream_skip(s, INT64_MAX, &mgr), 50);
    EXPECT_EQ(tvx_stream_tell(s), 50);
}

TEST_F(StreamFixture, SeekClearsEnd) {
    open(10, 1024);
    uint8_t buf[32];
    EXPECT_EQ(read(buf, 32), 10u);
    EXPECT_EQ(read(buf, 1), static_cast<size_t>(-1));
    // The end flag is sticky, as the read before shows; a successful seek is what makes the stream
    // readable again.
    EXPECT_TRUE(tvx_stream_read_seek(s, 0, &mgr));
    EXPECT_FALSE(s->m_status & TVX_STREAM_FLAG_END);
    EXPECT_EQ(read(buf, 3), 3u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_TRUE(tvx_stream_has_seek(s));
}

TEST_F(StreamFixture, NoLengthMeansNothingLeft) {
    open(10, 16, /*set_length=*/false);
    // Zero here means that no length was declared, not that the media is exhausted: 10 bytes are
    // still waiting.
    EXPECT_EQ(tvx_stream_get_number_byte_left(s), 0);
    uint8_t b;
    read(&b, 1);
    EXPECT_EQ(tvx_stream_get_number_byte_left(s), 0);
}

TEST_F(StreamFixture, ZeroReturningReadFunctionEndsTheMedia) {
    open(10, 16);
    media.zero_reads = true;
    uint8_t buf[4];
    // A count of zero makes no progress towards the 4 bytes wanted, so it is handled like the end
    // mark and not retried.
    EXPECT_EQ(read(buf, 4), static_cast<size_t>(-1));
    EXPECT_TRUE(s->m_status & TVX_STREAM_FLAG_END);
}

TEST(Stream, DefaultsAndSetters) {
    tvx_stream_private_t *s = static_cast<tvx_stream_private_t *>(tvx_stream_create(64, TVX_TRUE));
    ASSERT_NE(s, nullptr);
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    uint8_t b;
    // Nothing installed: at the end from the first read.
    EXPECT_EQ(tvx_stream_read_data(s, &b, 1, &mgr), static_cast<size_t>(-1));
    EXPECT_FALSE(tvx_stream_has_seek(s));
    tvx_stream_destroy(s);

    tvx_stream_private_t *o = static_cast<tvx_stream_private_t *>(tvx_stream_create(64, TVX_FALSE));
    tvx_stream_set_read_function(o, media_read);
    // A stream created with TVX_FALSE does not take a read function; the setter leaves the default
    // in place.
    EXPECT_EQ(o->m_read_fn, tvx_stream_default_read);
    tvx_stream_destroy(o);

    tvx_stream_set_read_function(nullptr, media_read);  // ignored
    tvx_stream_destroy(nullptr);
    tvx_stream_t d = tvx_stream_default_create(TVX_TRUE);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(static_cast<tvx_stream_private_t *>(d)->m_buffer_size, 1u << 20);
    tvx_stream_destroy(d);
}

TEST(Stream, DestroyFreesUserData) {
    int freed = 0;
    tvx_stream_t s = tvx_stream_create(16, TVX_TRUE);
    // The free function is a plain function pointer, so the lambda cannot capture freed. A static
    // is reachable without a capture and is pointed at the local on each run.
    static int *counter;
    counter = &freed;
    tvx_stream_set_user_data(s, &freed, [](void *) { ++*counter; });
    tvx_stream_destroy(s);
    EXPECT_EQ(freed, 1);
}

// Despite the LE suffix, these functions put the most significant byte first in the byte array.
TEST(ByteOrder, ReadsBigEndianValues) {
    const TVX_BYTE b[] = {0x12, 0x34, 0x56, 0x78};
    // Starting from all ones shows that a short read also clears the upper bytes: n = 1 must give
    // 0x00000012.
    TVX_UINT32 v = 0xFFFFFFFF;
    for (TVX_UINT32 n = 1; n <= 4; ++n) {
        tvx_read_bytes_LE(b, &v, n);
        TVX_UINT32 expect = 0;
        for (TVX_UINT32 i = 0; i < n; ++i) expect = (expect << 8) | b[i];
        EXPECT_EQ(v, expect) << n;
    }
    TVX_BYTE out[4];
    // A 3-byte write keeps the low three bytes, AB CD EF, and drops the top one.
    tvx_write_bytes_LE(out, 0x00ABCDEF, 3);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[2], 0xEF);
    const TVX_BYTE fb[] = {0x3F, 0xC0, 0x00, 0x00};  // 1.5f
    TVX_FLOAT32 f;
    tvx_read_float_LE(fb, &f);
    EXPECT_EQ(f, 1.5f);
    const TVX_BYTE db[] = {0xC0, 0x04, 0, 0, 0, 0, 0, 0};  // -2.5
    TVX_FLOAT64 d;
    tvx_read_double_LE(db, &d);
    EXPECT_EQ(d, -2.5);
    TVX_BYTE rb[8];
    tvx_write_double_LE(rb, d);
    EXPECT_EQ(memcmp(rb, db, 8), 0);
}

// The memory stream reads the caller's bytes in place, within their length.
TEST(MemoryStream, ReadsSkipsAndSeeksWithinItsBytes) {
    std::vector<uint8_t> data(200000);
    // Multiples of 7 modulo 256 repeat only after 256 steps, so data shifted by fewer bytes than
    // that cannot match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    tvx_stream_private_t *s =
        static_cast<tvx_stream_private_t *>(tvx_stream_create_memory_stream(data.data(), data.size()));
    ASSERT_NE(s, nullptr);
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    std::vector<uint8_t> got(data.size() + 10);
    // A small read, one larger than the buffer (straight into ours), then the rest.
    ASSERT_EQ(tvx_stream_read_data(s, got.data(), 3, &mgr), 3u);
    ASSERT_EQ(tvx_stream_read_data(s, got.data() + 3, 150000, &mgr), 150000u);
    EXPECT_EQ(tvx_stream_get_number_byte_left(s), static_cast<TVX_OFF_T>(data.size() - 150003));
    // 60000 bytes are asked for and 49997 remain, so the count comes back short.
    ASSERT_EQ(tvx_stream_read_data(s, got.data() + 150003, 60000, &mgr), data.size() - 150003);
    got.resize(data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(tvx_stream_read_data(s, got.data(), 1, &mgr), static_cast<size_t>(-1));
    // Back to the start, skip, read; a skip past the end stops at the length.
    ASSERT_TRUE(tvx_stream_read_seek(s, 0, &mgr));
    EXPECT_EQ(tvx_stream_read_skip(s, 100, &mgr), 100);
    uint8_t b = 0;
    ASSERT_EQ(tvx_stream_read_data(s, &b, 1, &mgr), 1u);
    EXPECT_EQ(b, data[100]);
    // The position is 101 after the skip of 100 and the one-byte read, which leaves 199899 bytes
    // to skip.
    EXPECT_EQ(tvx_stream_read_skip(s, 1 << 30, &mgr), static_cast<TVX_OFF_T>(data.size() - 101));
    EXPECT_EQ(tvx_stream_tell(s), static_cast<TVX_OFF_T>(data.size()));
    EXPECT_EQ(tvx_stream_read_data(s, &b, 1, &mgr), static_cast<size_t>(-1));
    EXPECT_FALSE(tvx_stream_read_seek(s, -1, &mgr));
    ASSERT_TRUE(tvx_stream_read_seek(s, static_cast<TVX_OFF_T>(data.size() - 1), &mgr));
    ASSERT_EQ(tvx_stream_read_data(s, &b, 1, &mgr), 1u);
    EXPECT_EQ(b, data.back());
    tvx_stream_destroy(s);
}

TEST(MemoryStream, EmptyAndNullInput) {
    // A null pointer is refused when a length comes with it; with length 0 it makes a valid stream
    // that ends at the first read.
    EXPECT_EQ(tvx_stream_create_memory_stream(nullptr, 5), nullptr);
    tvx_stream_private_t *s = static_cast<tvx_stream_private_t *>(tvx_stream_create_memory_stream(nullptr, 0));
    ASSERT_NE(s, nullptr);
    tvx_event_mgr_t mgr;
    tvx_set_default_event_handler(&mgr);
    uint8_t b;
    EXPECT_EQ(tvx_stream_read_data(s, &b, 1, &mgr), static_cast<size_t>(-1));
    tvx_stream_destroy(s);
}

}  // namespace
