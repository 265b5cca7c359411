/*
 * Tests the bit reader that decodes packet headers, where the byte after a 0xFF carries only 7
 * bits. Hand-written byte strings pin down single-bit reads, wide reads, reads past the end and
 * the byte alignment that closes a header. A random round trip then packs fields with an
 * independent writer and reads them back. Along the way the tests compare the reader's byte count,
 * since that count tells where a header stops.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bio.h"
#include "entropy_test_writers.h"

namespace {

// Reading one bit per call makes the string show exactly where a stuffed bit was dropped.
std::string read_bits(tvx_bio_t *bio, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += tvx_bio_read(bio, 1) ? '1' : '0';
    return s;
}

struct BitCase {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string bits;  // what single-bit reads return, past the end included
};

TEST(Bio, SingleBitsFollowStuffingRule) {
    const BitCase cases[] = {
        {"stuffed top bit skipped",
         {0xFF, 0x7F, 0x80},
         "11111111"
         "1111111"
         "10000000"},
        {"no stuffing without 0xFF",
         {0xFE, 0x80},
         "11111110"
         "10000000"},
        {"two 0xFF in a row",
         {0xFF, 0x7F, 0xFF, 0x00},
         "11111111"
         "1111111"
         "11111111"
         "0000000"},
        {"0xFF then 0xFF: both following bytes 7 bits",
         {0xFF, 0xFF, 0x01},
         "11111111"
         "1111111"
         "0000001"
         "00000000"},
        {"past the end reads zeros",
         {0xA5},
         "10100101"
         "00000000"
         "00000000"},
        {"past the end after 0xFF",
         {0xFF},
         "11111111"
         "0000000"
         "00000000"},
        {"empty input", {}, "0000000000000000"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        tvx_bio_t *bio = tvx_bio_create();
        ASSERT_NE(bio, nullptr);
        tvx_bio_init_dec(bio, tc.bytes.data(), static_cast<TVX_UINT32>(tc.bytes.size()));
        EXPECT_EQ(read_bits(bio, tc.bits.size()), tc.bits);
        // The count stops at the input size even when the reads went on past it: {0xA5} is read
        // for 24 bits and still counts 1 byte.
        EXPECT_EQ(tvx_bio_numbytes(bio), static_cast<ptrdiff_t>(tc.bytes.size()));
        tvx_bio_destroy(bio);
    }
}

TEST(Bio, CreateIsZeroedAndDestroyAcceptsNull) {
    tvx_bio_t *bio = tvx_bio_create();
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->start, nullptr);
    EXPECT_EQ(bio->bp, nullptr);
    EXPECT_EQ(bio->buf, 0u);
    EXPECT_EQ(bio->ct, 0u);
    tvx_bio_destroy(bio);
    tvx_bio_destroy(nullptr);
}

TEST(Bio, MultiBitReadsMostSignificantFirst) {
    const std::vector<uint8_t> bytes = {0xFF, 0x7F, 0x12, 0x34, 0x56, 0x78, 0x9A};
    tvx_bio_t bio;
    tvx_bio_init_dec(&bio, bytes.data(), static_cast<TVX_UINT32>(bytes.size()));
    EXPECT_EQ(tvx_bio_read(&bio, 4), 0xFu);
    EXPECT_EQ(tvx_bio_read(&bio, 11), 0x7FFu);  // 4 ones of 0xFF, 7 of 0x7F
    // The two reads above took 4 + 11 = 15 bits, which is 8 of 0xFF and 7 of 0x7F, so this one
    // starts exactly on 0x12.
    EXPECT_EQ(tvx_bio_read(&bio, 32), 0x12345678u);
    EXPECT_EQ(tvx_bio_read(&bio, 8), 0x9Au);
    EXPECT_EQ(tvx_bio_read(&bio, 32), 0u);
}

struct AlignCase {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t bits_before;  // bits read before aligning
    TVX_BOOL ok;
    ptrdiff_t numbytes;  // after aligning
};

TEST(Bio, InalignEndsHeader) {
    const AlignCase cases[] = {
        {"mid-byte drops the rest", {0xA0, 0x55}, 3, TVX_TRUE, 1},
        {"byte boundary", {0xA0, 0x55}, 8, TVX_TRUE, 1},
        {"nothing read", {0xA0}, 0, TVX_TRUE, 0},
        {"final 0xFF takes its stuffed byte", {0xFF, 0x00, 0x33}, 8, TVX_TRUE, 2},
        {"0xFF partly read takes its stuffed byte", {0xFF, 0x00, 0x33}, 2, TVX_TRUE, 2},
        {"stuffed byte missing", {0x12, 0xFF}, 16, TVX_FALSE, 2},
        {"7-bit byte after 0xFF not 0xFF", {0xFF, 0x7F, 0x33}, 15, TVX_TRUE, 2},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        tvx_bio_t bio;
        tvx_bio_init_dec(&bio, tc.bytes.data(), static_cast<TVX_UINT32>(tc.bytes.size()));
        for (uint32_t i = 0; i < tc.bits_before; ++i) tvx_bio_read(&bio, 1);
        // When the last byte loaded is 0xFF, alignment also takes the byte after it, however few
        // bits were read: {0xFF, 0x00, 0x33} gives 2 bytes after 2 bits as well as after 8.
        EXPECT_EQ(tvx_bio_inalign(&bio), tc.ok);
        EXPECT_EQ(tvx_bio_numbytes(&bio), tc.numbytes);
        if (tc.ok && static_cast<size_t>(tc.numbytes) < tc.bytes.size()) {
            // The next read starts on a fresh byte.
            EXPECT_EQ(tvx_bio_read(&bio, 8), tc.bytes[static_cast<size_t>(tc.numbytes)]);
        }
    }
}

// Random headers of random-width fields, packed by the plain writer, read
// back with the header length found by alignment.
TEST(Bio, RoundTripsAgainstStuffingPacker) {
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937 rng(12345);
    int headers_with_ff = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        SCOPED_TRACE(iter);
        tvxtest::StuffedBitWriter w;
        std::vector<std::pair<uint32_t, uint32_t>> fields;
        const int nfields = static_cast<int>(rng() % 40);
        // Some headers are mostly ones so that 0xFF bytes are frequent.
        const bool dense = iter % 3 == 0;
        for (int i = 0; i < nfields; ++i) {
            const uint32_t n = 1 + rng() % 32;
            // The AND of three random words has a bit set one time in eight, so its complement is
            // about seven eighths ones.
            uint32_t v = dense ? ~(rng() & rng() & rng()) : static_cast<uint32_t>(rng());
            // A shift by 32 would be undefined, so full-width values skip the mask.
            if (n < 32) v &= (1u << n) - 1;
            fields.emplace_back(v, n);
            w.write(v, n);
        }
        w.end_header();
        // The last byte is left out, so only a 0xFF with another header byte after it counts.
        for (size_t i = 0; i + 1 < w.out.size(); ++i) headers_with_ff += w.out[i] == 0xFF;
        std::vector<uint8_t> stream = w.out;
        const size_t header_len = stream.size();
        // A byte after the header makes an alignment that goes too far show up as a wrong length.
        stream.push_back(0xA5);  // packet body follows
        tvx_bio_t bio;
        tvx_bio_init_dec(&bio, stream.data(), static_cast<TVX_UINT32>(stream.size()));
        for (const auto &[v, n] : fields) ASSERT_EQ(tvx_bio_read(&bio, n), v);
        ASSERT_TRUE(tvx_bio_inalign(&bio));
        ASSERT_EQ(tvx_bio_numbytes(&bio), static_cast<ptrdiff_t>(header_len));
    }
    // Fails if the generator stops producing 0xFF bytes, for then the loop would no longer
    // exercise stuffing.
    EXPECT_GT(headers_with_ff, 100);
}

}  // namespace
