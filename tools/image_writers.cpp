#include "image_writers.h"

#include <algorithm>
#include <fcntl.h>
#include <limits.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "checksums.h"
#include "simd_level.h"
#include "temp_files.h"

namespace tvxtool {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Position of the extension's dot in the file-name part of `path`, or npos.
size_t extension_dot(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name) return std::string::npos;  // ".hidden" has none
    return dot;
}

const char *format_label(Format f) {
    switch (f) {
        case Format::PGX:
            return "PGX";
        case Format::PGM:
            return ".pgm";
        case Format::PPM:
            return ".ppm";
        case Format::PNM:
            return "PNM";
        case Format::PNG:
            return "PNG";
        case Format::RAW:
            return "raw";
        default:
            return "this format";
    }
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

unsigned bytes_for_prec(uint32_t prec) { return prec <= 8 ? 1 : prec <= 16 ? 2 : 4; }

struct Range {
    int64_t lo, hi;
};
Range range_of(const tvx_image_comp_t &c) {
    if (c.sgnd) return {-(int64_t(1) << (c.prec - 1)), (int64_t(1) << (c.prec - 1)) - 1};
    return {0, (int64_t(1) << c.prec) - 1};
}

// Samples first .. first + count - 1 of c within its precision, in one
// vectorisable pass.
bool in_range(const tvx_image_comp_t &c, size_t first, size_t count) {
    const Range r = range_of(c);
    const int32_t *d = c.data + first;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (size_t i = 0; i < count; ++i) {
        lo = d[i] < lo ? d[i] : lo;
        hi = d[i] > hi ? d[i] : hi;
    }
    return count == 0 || (lo >= r.lo && hi <= r.hi);
}

// Every sample of component `n` within its precision; checked before a byte
// is written so that no writer truncates a value silently.
std::string check_samples(const tvx_image_t *image, uint32_t n) {
    const tvx_image_comp_t &c = image->comps[n];
    if (!c.data) return fmt("component %u holds no samples", n);
    Range r = range_of(c);
    size_t count = static_cast<size_t>(c.w) * c.h;
    // The slow loop only finds the first offending sample.
    if (in_range(c, 0, count)) return std::string();
    for (size_t i = 0; i < count; ++i) {
        int64_t v = c.data[i];
        if (v < r.lo || v > r.hi)
            return fmt("component %u: sample %lld at (%zu,%zu) is outside the range of a %u-bit %s component", n,
                       static_cast<long long>(v), i % c.w, i / c.w, c.prec, c.sgnd ? "signed" : "unsigned");
    }
    return std::string();
}

std::string check_all_samples(const tvx_image_t *image) {
    for (uint32_t n = 0; n < image->numcomps; ++n) {
        std::string e = check_samples(image, n);
        if (!e.empty()) return e;
    }
    return std::string();
}

// ---------------------------------------------------------------- channel types

// A component's channel type, as a JP2 file's channel definitions mark it.
enum ChannelType : uint16_t { kColour = 0, kOpacity = 1, kPremultipliedOpacity = 2 };

bool any_channel_marked(const tvx_image_t *image) {
    for (uint32_t n = 0; n < image->numcomps; ++n)
        if (image->comps[n].alpha != kColour) return true;
    return false;
}

const char *channel_name(uint16_t type) {
    switch (type) {
        case kOpacity:
            return "an opacity channel";
        case kPremultipliedOpacity:
            return "a premultiplied opacity channel";
        default:
            return "a channel of unspecified type";
    }
}

// What the marked channels forbid: PNM holds colour only; PNG colour (grey
// or RGB) and at most one plain opacity channel.
std::string check_channel_types(const tvx_image_t *image, Format f) {
    if (!any_channel_marked(image)) return std::string();
    uint32_t colour = 0, opacity = 0;
    for (uint32_t n = 0; n < image->numcomps; ++n) {
        const uint16_t type = image->comps[n].alpha;
        if (type == kColour) {
            ++colour;
            continue;
        }
        if (f != Format::PNG)
            return fmt("component %u is %s, which PNM does not hold: use .png, .pgx or .raw", n, channel_name(type));
        if (type != kOpacity)
            return fmt("component %u is %s, which PNG does not hold: use .pgx or .raw", n, channel_name(type));
        ++opacity;
    }
    if (opacity > 1) return fmt("PNG holds one opacity channel, the image has %u: use .pgx or .raw", opacity);
    if (colour != 1 && colour != 3)
        return fmt(
            "PNG holds grey or RGB with an opacity channel, the image has %u colour components: use .pgx or "
            ".raw",
            colour);
    return std::string();
}

// The components in the order PNG stores them: colour first, then opacity.
// Returns `image` itself when no channel is marked, else `view`, which
// refers to `comps`.
const tvx_image_t *png_channel_order(const tvx_image_t *image, tvx_image_t *view,
                                     std::vector<tvx_image_comp_t> *comps) {
    if (!any_channel_marked(image)) return image;
    comps->clear();
    for (uint32_t n = 0; n < image->numcomps; ++n)
        if (image->comps[n].alpha == kColour) comps->push_back(image->comps[n]);
    for (uint32_t n = 0; n < image->numcomps; ++n)
        if (image->comps[n].alpha != kColour) comps->push_back(image->comps[n]);
    *view = *image;
    view->comps = comps->data();
    return view;
}

// A file written under a temporary name beside its target and renamed into
// place by commit(); dropped without commit, it leaves nothing behind.
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;
    ~OutFile() { discard(); }

    std::string open(const std::string &target) {
        static std::atomic<unsigned> counter{0};
        if (target == kStdout) {
            target_ = "standard output";
            fp_ = stdout;
            to_stdout_ = true;
            return std::string();
        }
        // A device or a pipe (/dev/stdout, a FIFO) is written in place:
        // renaming a file over it would replace the node itself.
        struct stat st;
        if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) return fmt("cannot create %s: %s", target.c_str(), strerror(EISDIR));
            target_ = target;
            fp_ = fopen(target.c_str(), "wb");
            if (!fp_) return fmt("cannot open %s: %s", target.c_str(), strerror(errno));
            in_place_ = true;
            return std::string();
        }
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        std::string base = target.substr(dir.size());
        if (base.empty()) return fmt("no file name in \"%s\"", target.c_str());
        target_ = target;
        for (int attempt = 0; attempt < 100; ++attempt) {
            tmp_ = dir + "." + base + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
            int fd, open_errno = 0;
            {
                // A signal between creating and registering would leave the file behind.
                SignalsHeldFromNewThreads held;
                // 0666 and the umask give the target the permissions of a plain new file.
                fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                open_errno = errno;
                if (fd >= 0) {
                    created_ = true;
                    slot_ = register_temp_file(tmp_.c_str());
                }
            }
            if (fd < 0) {
                if (open_errno == EEXIST) continue;
                return fmt("cannot create %s: %s", target.c_str(), strerror(open_errno));
            }
            fp_ = fdopen(fd, "wb");
            if (!fp_) {
                int e = errno;
                ::close(fd);
                discard();
                return fmt("cannot create %s: %s", target.c_str(), strerror(e));
            }
            return std::string();
        }
        return fmt("cannot create a temporary file for %s", target.c_str());
    }

    FILE *fp() const { return fp_; }

    void write(const void *p, size_t n) {
        if (n && !failed_ && fwrite(p, 1, n, fp_) != n) {
            failed_ = true;
            errno_ = errno;
        }
    }

    // Large pieces straight to the file with as few calls as it takes,
    // after what stdio holds. Consumes `iov` (count entries).
    void write_pieces(struct iovec *iov, int count) {
        if (failed_ || count <= 0) return;
        if (fflush(fp_) != 0) {
            failed_ = true;
            errno_ = errno;
            return;
        }
        const int fd = fileno(fp_);
        while (count > 0 && iov->iov_len == 0) ++iov, --count;
        while (count > 0) {
            const ssize_t n = ::writev(fd, iov, std::min(count, IOV_MAX));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                errno_ = n < 0 ? errno : EIO;
                return;
            }
            size_t done = static_cast<size_t>(n);
            while (count > 0 && done >= iov->iov_len) {
                done -= iov->iov_len;
                ++iov, --count;
            }
            if (count > 0) {
                iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + done;
                iov->iov_len -= done;
            }
        }
    }

    // Flushes and closes; an error of any earlier write shows here.
    std::string close() {
        if (!fp_) return std::string();
        if (fflush(fp_) != 0 && !failed_) {
            failed_ = true;
            errno_ = errno;
        }
        if (ferror(fp_) && !failed_) {
            failed_ = true;
            errno_ = EIO;
        }
        if (!to_stdout_ && fclose(fp_) != 0 && !failed_) {
            failed_ = true;
            errno_ = errno;
        }
        fp_ = nullptr;
        if (failed_) return fmt("cannot write %s: %s", target_.c_str(), strerror(errno_ ? errno_ : EIO));
        return std::string();
    }

    std::string commit() {
        if (to_stdout_ || in_place_) return std::string();
        if (rename(tmp_.c_str(), target_.c_str()) != 0)
            return fmt("cannot create %s: %s", target_.c_str(), strerror(errno));
        // Renamed first: a signal in between finds no temporary to remove.
        unregister_temp_file(slot_);
        slot_ = -1;
        created_ = false;
        committed_ = true;
        return std::string();
    }

    // Takes a committed file away again (a later file of a set failed).
    void undo() {
        if (committed_) unlink(target_.c_str());
        committed_ = false;
    }

    void discard() {
        if (fp_ && !to_stdout_) fclose(fp_);
        fp_ = nullptr;
        if (created_) unlink(tmp_.c_str());
        unregister_temp_file(slot_);
        slot_ = -1;
        created_ = false;
    }

private:
    std::string target_, tmp_;
    FILE *fp_ = nullptr;
    int slot_ = -1;
    bool created_ = false, committed_ = false, failed_ = false, to_stdout_ = false, in_place_ = false;
    int errno_ = 0;
};

// Big-endian, `bytes` wide; signed values keep their two's-complement bits.
inline void put_be(uint8_t *&p, int32_t v, unsigned bytes) {
    uint32_t u = static_cast<uint32_t>(v);
    for (unsigned b = bytes; b-- > 0;) *p++ = static_cast<uint8_t>(u >> (8 * b));
}

inline void put_le(uint8_t *&p, int32_t v, unsigned bytes) {
    uint32_t u = static_cast<uint32_t>(v);
    for (unsigned b = 0; b < bytes; ++b) *p++ = static_cast<uint8_t>(u >> (8 * b));
}

// Bytes of `count` samples of `bytes` each, or 0 when that cannot be held.
size_t plane_bytes(const tvx_image_comp_t &c, size_t channels, unsigned bytes) {
    size_t n = static_cast<size_t>(c.w) * c.h;
    if (c.h && n / c.h != c.w) return 0;
    size_t per = channels * bytes;
    if (n > SIZE_MAX / per) return 0;
    return n * per;
}

// ---------------------------------------------------------------- PNM and PNG bodies
//
// Samples of unsigned components of `prec` bits are in range when none has
// a bit set at or above `prec`: the OR of them all tells, in the pass that
// interleaves them. The vector packers compute the same bytes and the same
// OR as the plain one.

template <unsigned N, unsigned B>
uint32_t pack_plain_fixed(const int32_t *const *src, size_t count, uint8_t *p) {
    uint32_t acc = 0;
    for (size_t i = 0; i < count; ++i)
        for (unsigned n = 0; n < N; ++n) {
            const uint32_t u = static_cast<uint32_t>(src[n][i]);
            acc |= u;
            if (B == 2) *p++ = static_cast<uint8_t>(u >> 8);
            *p++ = static_cast<uint8_t>(u);
        }
    return acc;
}

uint32_t pack_plain(const int32_t *const *src, uint32_t nc, unsigned bytes, size_t count, uint8_t *p) {
    if (nc == 3 && bytes == 1) return pack_plain_fixed<3, 1>(src, count, p);
    if (nc == 3 && bytes == 2) return pack_plain_fixed<3, 2>(src, count, p);
    if (nc == 1 && bytes == 1) return pack_plain_fixed<1, 1>(src, count, p);
    if (nc == 1 && bytes == 2) return pack_plain_fixed<1, 2>(src, count, p);
    uint32_t acc = 0;
    for (size_t i = 0; i < count; ++i)
        for (uint32_t n = 0; n < nc; ++n) {
            const uint32_t u = static_cast<uint32_t>(src[n][i]);
            acc |= u;
            for (unsigned b = bytes; b-- > 0;) *p++ = static_cast<uint8_t>(u >> (8 * b));
        }
    return acc;
}

#if defined(__SSE2__)
inline __m128i load4(const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// The OR of the four lanes: every bit any sample had, for the range check.
inline uint32_t or_lanes(__m128i x) {
    x = _mm_or_si128(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_or_si128(x, _mm_shuffle_epi32(x, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// Two 6-byte groups, at bytes 0..5 and 8..13 of y (the others zero), made
// into bytes 0..11.
inline __m128i close_gap(__m128i y) {
    const __m128i lo = _mm_set_epi32(0, 0, -1, -1);
    return _mm_or_si128(_mm_and_si128(y, lo), _mm_srli_si128(_mm_andnot_si128(lo, y), 2));
}

// The two low bytes of each 32-bit lane swapped, the rest cleared.
inline __m128i swap16(__m128i v) {
    const __m128i ff = _mm_set1_epi32(0xFF);
    return _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, ff), 8), _mm_and_si128(_mm_srli_epi32(v, 8), ff));
}

// Each 16-byte store covers the group's bytes and the start of the next
// one's, so the vector loops stop where a store would pass the end.
uint32_t pack_rgb8_sse2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *r = src[0], *g = src[1], *b = src[2];
    const __m128i low24 = _mm_set_epi32(0, -1, 0, -1);
    const __m128i ff = _mm_set1_epi32(0xFF);
    __m128i acc = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 6 <= count; i += 4, p += 12) {
        const __m128i vr = load4(r + i), vg = load4(g + i), vb = load4(b + i);
        acc = _mm_or_si128(acc, _mm_or_si128(vr, _mm_or_si128(vg, vb)));
        const __m128i x = _mm_or_si128(_mm_and_si128(vr, ff), _mm_or_si128(_mm_slli_epi32(_mm_and_si128(vg, ff), 8),
                                                                           _mm_slli_epi32(_mm_and_si128(vb, ff), 16)));
        // Pixel pairs: the odd one's 3 bytes right after the even one's.
        const __m128i y = _mm_or_si128(_mm_and_si128(x, low24), _mm_slli_epi64(_mm_srli_epi64(x, 32), 24));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), close_gap(y));
    }
    const int32_t *rest[3] = {r + i, g + i, b + i};
    return or_lanes(acc) | pack_plain_fixed<3, 1>(rest, count - i, p);
}

uint32_t pack_rgb16_sse2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *r = src[0], *g = src[1], *b = src[2];
    __m128i acc = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 5 <= count; i += 4, p += 24) {
        const __m128i vr = load4(r + i), vg = load4(g + i), vb = load4(b + i);
        acc = _mm_or_si128(acc, _mm_or_si128(vr, _mm_or_si128(vg, vb)));
        const __m128i rg = _mm_or_si128(swap16(vr), _mm_slli_epi32(swap16(vg), 16));
        const __m128i bs = swap16(vb);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), close_gap(_mm_unpacklo_epi32(rg, bs)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 12), close_gap(_mm_unpackhi_epi32(rg, bs)));
    }
    const int32_t *rest[3] = {r + i, g + i, b + i};
    return or_lanes(acc) | pack_plain_fixed<3, 2>(rest, count - i, p);
}

uint32_t pack_grey8_sse2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *s = src[0];
    const __m128i mask = _mm_set1_epi32(0xFF);
    __m128i acc = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= count; i += 16, p += 16) {
        const __m128i a = load4(s + i), b = load4(s + i + 4), c = load4(s + i + 8), d = load4(s + i + 12);
        acc = _mm_or_si128(acc, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
        // Low bytes only, so that the saturating packs keep them as they are.
        const __m128i ab = _mm_packs_epi32(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
        const __m128i cd = _mm_packs_epi32(_mm_and_si128(c, mask), _mm_and_si128(d, mask));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(ab, cd));
    }
    const int32_t *rest[1] = {s + i};
    return or_lanes(acc) | pack_plain_fixed<1, 1>(rest, count - i, p);
}

uint32_t pack_grey16_sse2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *s = src[0];
    __m128i acc = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= count; i += 8, p += 16) {
        const __m128i a = load4(s + i), b = load4(s + i + 4);
        acc = _mm_or_si128(acc, _mm_or_si128(a, b));
        // Sign-extended from 16 bits, so that the saturating pack keeps them.
        const __m128i sa = _mm_srai_epi32(_mm_slli_epi32(swap16(a), 16), 16);
        const __m128i sb = _mm_srai_epi32(_mm_slli_epi32(swap16(b), 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_packs_epi32(sa, sb));
    }
    const int32_t *rest[1] = {s + i};
    return or_lanes(acc) | pack_plain_fixed<1, 2>(rest, count - i, p);
}

// The same at twice the width. Each 32-byte store covers the group's bytes
// and the start of the next one's, as above.
#define TVX_AVX2 __attribute__((target("avx2")))
TVX_AVX2 inline __m256i load8(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
TVX_AVX2 inline uint32_t or_lanes(__m256i v) {
    return or_lanes(_mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// Eight pixels as R | G << 8 | B << 16 words, squeezed to 3 bytes each
// within each half, then the halves joined: 24 bytes.
TVX_AVX2 uint32_t pack_rgb8_avx2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *r = src[0], *g = src[1], *b = src[2];
    const __m256i ff = _mm256_set1_epi32(0xFF);
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                             8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 11 <= count; i += 8, p += 24) {
        const __m256i vr = load8(r + i), vg = load8(g + i), vb = load8(b + i);
        acc = _mm256_or_si256(acc, _mm256_or_si256(vr, _mm256_or_si256(vg, vb)));
        // B's higher bits fall into the fourth byte, which the squeeze drops.
        const __m256i x =
            _mm256_or_si256(_mm256_and_si256(vr, ff),
                            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(vg, ff), 8), _mm256_slli_epi32(vb, 16)));
        const __m256i y = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, squeeze), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), y);
    }
    const int32_t *rest[3] = {r + i, g + i, b + i};
    return or_lanes(acc) | pack_plain_fixed<3, 1>(rest, count - i, p);
}

// Eight pixels: R | G << 16 words beside the B ones, two pixels to 16
// bytes, each pair swapped to big-endian and squeezed to 12 bytes.
TVX_AVX2 uint32_t pack_rgb16_avx2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *r = src[0], *g = src[1], *b = src[2];
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i squeeze = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 9, 8, 11, 10, 13, 12, -1, -1, -1, -1, 1, 0, 3, 2, 5, 4,
                                             9, 8, 11, 10, 13, 12, -1, -1, -1, -1);
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 9 <= count; i += 8, p += 48) {
        const __m256i vr = load8(r + i), vg = load8(g + i), vb = load8(b + i);
        acc = _mm256_or_si256(acc, _mm256_or_si256(vr, _mm256_or_si256(vg, vb)));
        const __m256i rg = _mm256_or_si256(_mm256_and_si256(vr, low16), _mm256_slli_epi32(vg, 16));
        // Pixels 0 1 | 4 5 and 2 3 | 6 7.
        const __m256i lo = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(rg, vb), squeeze);
        const __m256i hi = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(rg, vb), squeeze);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 12), _mm256_castsi256_si128(hi));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 24), _mm256_extracti128_si256(lo, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 36), _mm256_extracti128_si256(hi, 1));
    }
    const int32_t *rest[3] = {r + i, g + i, b + i};
    return or_lanes(acc) | pack_plain_fixed<3, 2>(rest, count - i, p);
}

TVX_AVX2 uint32_t pack_grey8_avx2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *s = src[0];
    const __m256i ff = _mm256_set1_epi32(0xFF);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= count; i += 32, p += 32) {
        const __m256i a = load8(s + i), b = load8(s + i + 8), c = load8(s + i + 16), d = load8(s + i + 24);
        acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)));
        // Low bytes only, so that the saturating packs keep them; the packs
        // work within halves, the permutation puts the words back in order.
        const __m256i ab = _mm256_packs_epi32(_mm256_and_si256(a, ff), _mm256_and_si256(b, ff));
        const __m256i cd = _mm256_packs_epi32(_mm256_and_si256(c, ff), _mm256_and_si256(d, ff));
        const __m256i x = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), x);
    }
    const int32_t *rest[1] = {s + i};
    return or_lanes(acc) | pack_plain_fixed<1, 1>(rest, count - i, p);
}

TVX_AVX2 uint32_t pack_grey16_avx2(const int32_t *const *src, size_t count, uint8_t *p) {
    const int32_t *s = src[0];
    // The two low bytes of each word, swapped, into the low or the high
    // eight bytes of each half.
    const __m256i to_low = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9, 8,
                                            13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i to_high = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1,
                                             -1, -1, -1, -1, 1, 0, 5, 4, 9, 8, 13, 12);
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 16 <= count; i += 16, p += 32) {
        const __m256i a = load8(s + i), b = load8(s + i + 8);
        acc = _mm256_or_si256(acc, _mm256_or_si256(a, b));
        const __m256i x = _mm256_or_si256(_mm256_shuffle_epi8(a, to_low), _mm256_shuffle_epi8(b, to_high));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_permute4x64_epi64(x, 0xD8));
    }
    const int32_t *rest[1] = {s + i};
    return or_lanes(acc) | pack_plain_fixed<1, 2>(rest, count - i, p);
}
#endif

}  // namespace

uint32_t pack_samples(const tvx_image_t *image, unsigned bytes, size_t first, size_t count, uint8_t *p, int level) {
    const uint32_t nc = image->numcomps;
    const int32_t *src[4];
    const int32_t *const *s = src;
    std::vector<const int32_t *> many;
    if (nc > 4) {
        many.resize(nc);
        s = many.data();
    }
    for (uint32_t n = 0; n < nc; ++n) (nc > 4 ? many[n] : src[n]) = image->comps[n].data + first;
#if defined(__SSE2__)
    if (level >= kSimdAvx2 && cpu_has_avx2()) {
        if (nc == 3 && bytes == 1) return pack_rgb8_avx2(s, count, p);
        if (nc == 3 && bytes == 2) return pack_rgb16_avx2(s, count, p);
        if (nc == 1 && bytes == 1) return pack_grey8_avx2(s, count, p);
        if (nc == 1 && bytes == 2) return pack_grey16_avx2(s, count, p);
    }
    if (level >= kSimdSse2) {
        if (nc == 3 && bytes == 1) return pack_rgb8_sse2(s, count, p);
        if (nc == 3 && bytes == 2) return pack_rgb16_sse2(s, count, p);
        if (nc == 1 && bytes == 1) return pack_grey8_sse2(s, count, p);
        if (nc == 1 && bytes == 2) return pack_grey16_sse2(s, count, p);
    }
#else
    (void)level;
#endif
    return pack_plain(s, nc, bytes, count, p);
}

namespace {

// Samples first .. first + count - 1 of every component, interleaved;
// false when one lies outside the (common, unsigned) precision.
bool pack_in_range(const tvx_image_t *image, unsigned bytes, size_t first, size_t count, uint8_t *p, int level) {
    const uint32_t prec = image->comps[0].prec;
    const uint32_t acc = pack_samples(image, bytes, first, count, p, level);
    return prec >= 32 || (acc >> prec) == 0;
}

// ---------------------------------------------------------------- PNG

struct PngContext {
    char msg[256];
    bool in_iccp;       // the failure came while embedding the ICC profile
    bool out_of_range;  // the band filler found a sample out of range
};

[[noreturn]] void png_on_error(png_structp png, png_const_charp msg) {
    PngContext *ctx = static_cast<PngContext *>(png_get_error_ptr(png));
    snprintf(ctx->msg, sizeof ctx->msg, "%s", msg ? msg : "libpng error");
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// Fills `rows` rows of the picture from row `y` into `buf`, a row every
// `pitch` bytes; false stops the write (a sample out of range).
typedef bool (*png_fill_fn)(void *ctx, uint32_t y, uint32_t rows, uint8_t *buf, size_t pitch);

// Kept free of C++ objects: libpng leaves it by longjmp on error. Writes the
// signature and the chunks before the picture (IHDR, iCCP); with a `fill`,
// also the picture, compressed at `level`, band by band through `band_buf`
// (band_rows rows of `stride` bytes), and IEND.
bool png_encode(FILE *fp, png_fill_fn fill, void *fill_ctx, uint8_t *band_buf, size_t band_rows, size_t stride,
                uint32_t w, uint32_t h, int depth, int color_type, const uint8_t *icc, uint32_t icc_len, int level,
                PngContext *ctx) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, png_on_error, png_on_warning);
    if (!png) {
        snprintf(ctx->msg, sizeof ctx->msg, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        snprintf(ctx->msg, sizeof ctx->msg, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_init_io(png, fp);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (icc_len) {
        // libpng checks the profile against the colour type; a misfit fails the write.
        ctx->in_iccp = true;
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc, icc_len);
        ctx->in_iccp = false;
    }
    png_write_info(png, info);
    for (uint32_t y = 0; fill && y < h;) {
        const uint32_t rows = h - y < band_rows ? h - y : static_cast<uint32_t>(band_rows);
        if (!fill(fill_ctx, y, rows, band_buf, stride)) {
            ctx->out_of_range = true;
            png_destroy_write_struct(&png, &info);
            return false;
        }
        for (uint32_t r = 0; r < rows; ++r) png_write_row(png, band_buf + static_cast<size_t>(r) * stride);
        y += rows;
    }
    if (fill) png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// What the band filler of write_png reads.
struct PngSource {
    const tvx_image_t *image;
    unsigned bytes;  // 1 or 2; 0 for grey packed below a byte
    size_t stride;
    int level;  // of the packers
};

// Each band's range check reads what its interleaving then finds in cache.
bool png_fill(void *v, uint32_t y, uint32_t rows, uint8_t *buf, size_t pitch) {
    PngSource *src = static_cast<PngSource *>(v);
    const tvx_image_t *image = src->image;
    const tvx_image_comp_t &c0 = image->comps[0];
    const size_t first = static_cast<size_t>(y) * c0.w, count = static_cast<size_t>(rows) * c0.w;
    if (src->bytes && pitch == src->stride) return pack_in_range(image, src->bytes, first, count, buf, src->level);
    if (src->bytes) {
        for (uint32_t r = 0; r < rows; ++r)
            if (!pack_in_range(image, src->bytes, first + static_cast<size_t>(r) * c0.w, c0.w, buf + r * pitch,
                               src->level))
                return false;
        return true;
    }
    for (uint32_t n = 0; n < image->numcomps; ++n)
        if (!in_range(image->comps[n], first, count)) return false;
    // Grey below a byte: packed, leftmost sample in the high bits.
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t *row = buf + static_cast<size_t>(r) * pitch;
        memset(row, 0, src->stride);
        const int32_t *s = c0.data + first + static_cast<size_t>(r) * c0.w;
        for (uint32_t x = 0; x < c0.w; ++x) {
            size_t bit = static_cast<size_t>(x) * c0.prec;
            row[bit / 8] |= static_cast<uint8_t>(s[x] << (8 - c0.prec - bit % 8));
        }
    }
    return true;
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The picture unfiltered in deflate's stored blocks, and IEND: what zlib's
// level 0 makes, without its copies. Each band of rows is packed behind its
// filter bytes, summed (Adler-32 of the zlib stream, CRC-32 of the chunk)
// while it is in cache, and written in one call as IDAT chunks of at most
// kChunkBlocks blocks each. False: a sample out of range.
bool png_write_stored(OutFile &out, PngSource &src, uint32_t h) {
    constexpr size_t kBlock = 65535;  // the most a stored block holds
    constexpr size_t kChunkBlocks = 64;
    const Checksums sums = checksums_for_cpu();
    const size_t pitch = src.stride + 1;  // a filter byte (0: none) before each row
    const size_t band = std::max<size_t>(1, (size_t(1) << 18) / pitch);
    std::vector<uint8_t> buf(band * pitch);
    std::vector<uint8_t> heads(kChunkBlocks * 5);
    std::vector<struct iovec> iov(2 * kChunkBlocks + 2);
    uint8_t lead[10], tail[4 + 4 + 12];
    uint32_t adler = 1;
    bool first = true;
    for (uint32_t y = 0; y < h;) {
        const uint32_t rows = h - y < band ? h - y : static_cast<uint32_t>(band);
        if (!png_fill(&src, y, rows, buf.data() + 1, pitch)) return false;
        for (uint32_t r = 0; r < rows; ++r) buf[r * pitch] = 0;
        y += rows;
        const bool last_band = y == h;
        const size_t bytes = rows * pitch;
        adler = sums.adler32(adler, buf.data(), bytes);
        for (size_t at = 0; at < bytes;) {
            const size_t blocks = std::min(kChunkBlocks, (bytes - at + kBlock - 1) / kBlock);
            const size_t data = std::min(bytes - at, blocks * kBlock);
            const bool last = last_band && at + data == bytes;
            size_t n = 0, lead_len = 8;
            if (first) {
                lead[8] = 0x78;  // deflate, 32 KiB window
                lead[9] = 0x01;  // no preset dictionary, fastest; a multiple of 31 with 0x78
                lead_len = 10;
            }
            put_be32(lead, static_cast<uint32_t>(lead_len - 8 + blocks * 5 + data + (last ? 4 : 0)));
            memcpy(lead + 4, "IDAT", 4);
            uint32_t crc = sums.crc32(0, lead + 4, lead_len - 4);
            iov[n++] = {lead, lead_len};
            for (size_t b = 0; b < blocks; ++b) {
                const size_t len = std::min(kBlock, bytes - at);
                uint8_t *hd = heads.data() + 5 * b;
                hd[0] = last && at + len == bytes ? 1 : 0;  // BFINAL, stored
                hd[1] = static_cast<uint8_t>(len);
                hd[2] = static_cast<uint8_t>(len >> 8);
                hd[3] = static_cast<uint8_t>(~len);
                hd[4] = static_cast<uint8_t>(~len >> 8);
                crc = sums.crc32(crc, hd, 5);
                crc = sums.crc32(crc, buf.data() + at, len);
                iov[n++] = {hd, 5};
                iov[n++] = {buf.data() + at, len};
                at += len;
            }
            size_t tail_len = 0;
            if (last) {
                put_be32(tail, adler);
                crc = sums.crc32(crc, tail, 4);
                tail_len = 4;
            }
            put_be32(tail + tail_len, crc);
            tail_len += 4;
            if (last) {
                static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
                memcpy(tail + tail_len, iend, sizeof iend);
                tail_len += sizeof iend;
            }
            iov[n++] = {tail, tail_len};
            out.write_pieces(iov.data(), static_cast<int>(n));
            first = false;
        }
    }
    return true;
}

}  // namespace

Format format_from_path(const std::string &path) {
    size_t dot = extension_dot(path);
    if (dot == std::string::npos) return Format::Unknown;
    return format_from_name(path.substr(dot + 1));
}

Format format_from_name(const std::string &name) {
    std::string ext = lower(!name.empty() && name[0] == '.' ? name.substr(1) : name);
    if (ext == "pgx") return Format::PGX;
    if (ext == "pgm") return Format::PGM;
    if (ext == "ppm") return Format::PPM;
    if (ext == "pnm") return Format::PNM;
    if (ext == "png") return Format::PNG;
    if (ext == "raw") return Format::RAW;
    return Format::Unknown;
}

std::string pgx_component_path(const std::string &path, uint32_t label) {
    if (path == kStdout) return path;
    size_t dot = extension_dot(path);
    std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string(".pgx") : path.substr(dot);
    return stem + "_" + std::to_string(label) + ext;
}

std::string check_fit(const tvx_image_t *image, Format f) {
    if (f == Format::Unknown) return "unknown output format: use .pgx, .pgm, .ppm, .pnm, .png or .raw";
    if (!image || image->numcomps == 0 || !image->comps) return "the image has no components";
    const char *name = format_label(f);
    for (uint32_t n = 0; n < image->numcomps; ++n) {
        const tvx_image_comp_t &c = image->comps[n];
        if (c.prec < 1 || c.prec > 32)
            return fmt("component %u has a precision of %u bits, which no output format of this tool holds", n, c.prec);
        if (c.w == 0 || c.h == 0) return fmt("component %u is empty (%ux%u samples)", n, c.w, c.h);
    }
    if (f == Format::PGX || f == Format::RAW) return std::string();

    // PNM and PNG: one picture of equal, unsigned, uniformly deep channels.
    std::string channels = check_channel_types(image, f);
    if (!channels.empty()) return channels;
    const uint32_t nc = image->numcomps;
    const tvx_image_comp_t &c0 = image->comps[0];
    if (f == Format::PGM && nc != 1)
        return fmt(".pgm holds one component, the image has %u: choose one with -c, or use .pgx", nc);
    if (f == Format::PPM && nc != 3)
        return fmt(".ppm holds three components, the image has %u: use .pgm for one, or .pgx", nc);
    if (f == Format::PNM && nc != 1 && nc != 3)
        return fmt("PNM holds one or three components, the image has %u: choose with -c, or use .png or .pgx", nc);
    if (f == Format::PNG && nc > 4)
        return fmt(
            "PNG holds one to four components (grey, grey+alpha, RGB, RGBA), the image has %u: choose "
            "with -c, or use .pgx",
            nc);
    if (image->color_space == TVX_CLRSPC_SYCC || image->color_space == TVX_CLRSPC_EYCC ||
        image->color_space == TVX_CLRSPC_CMYK)
        return fmt("the image is in a %s colour space, which this tool does not convert to %s: use .pgx or .raw",
                   image->color_space == TVX_CLRSPC_CMYK ? "CMYK" : "YCC", name);
    // The library hands over CIELab parameters in the profile's place, with a length of 0.
    if (image->icc_profile_buf && image->icc_profile_len == 0)
        return fmt("the image is in the CIELab colour space, which this tool does not convert to %s: use .pgx or .raw",
                   name);
    for (uint32_t n = 0; n < nc; ++n) {
        const tvx_image_comp_t &c = image->comps[n];
        if (c.sgnd) return fmt("component %u is signed and %s holds no negative samples: use .pgx or .raw", n, name);
        if (c.dx != c0.dx || c.dy != c0.dy || c.w != c0.w || c.h != c0.h)
            return fmt(
                "components differ in size (component 0 is %ux%u with sub-sampling %ux%u, component %u is "
                "%ux%u with %ux%u) and %s needs equal ones: use .pgx or .raw",
                c0.w, c0.h, c0.dx, c0.dy, n, c.w, c.h, c.dx, c.dy, name);
        if (c.prec != c0.prec)
            return fmt("components differ in precision (%u and %u bits) and %s has one depth: use .pgx or .raw",
                       c0.prec, c.prec, name);
    }
    if (f == Format::PNG) {
        bool exact = c0.prec == 8 || c0.prec == 16 || (nc == 1 && (c0.prec == 1 || c0.prec == 2 || c0.prec == 4));
        if (!exact)
            return fmt("PNG stores %s samples and this tool does not scale %u-bit ones: use .pnm, .pgx or .raw",
                       nc == 1 ? "1-, 2-, 4-, 8- or 16-bit" : "8- or 16-bit", c0.prec);
    } else if (c0.prec > 16) {
        return fmt("PNM holds at most 16 bits per sample, component 0 has %u: use .pgx or .raw", c0.prec);
    }
    return std::string();
}

std::string write_pgx(const tvx_image_t *image, const std::string &path, const std::vector<uint32_t> *labels) {
    std::string e = check_fit(image, Format::PGX);
    if (e.empty()) e = check_all_samples(image);
    if (!e.empty()) return e;
    if (labels && labels->size() != image->numcomps) return "one file label per component is needed";
    if (path == kStdout && image->numcomps != 1)
        return fmt(
            "PGX is one file per component and standard output takes one, the image has %u: choose one "
            "with -c",
            image->numcomps);

    std::vector<OutFile> files(image->numcomps);
    std::vector<uint8_t> row;
    for (uint32_t n = 0; n < image->numcomps; ++n) {
        const tvx_image_comp_t &c = image->comps[n];
        std::string name = pgx_component_path(path, labels ? (*labels)[n] : n);
        e = files[n].open(name);
        if (!e.empty()) return e;
        std::string header = fmt("PG ML %c %u %u %u\n", c.sgnd ? '-' : '+', c.prec, c.w, c.h);
        files[n].write(header.data(), header.size());
        unsigned bytes = bytes_for_prec(c.prec);
        row.resize(static_cast<size_t>(c.w) * bytes);
        for (uint32_t y = 0; y < c.h; ++y) {
            uint8_t *p = row.data();
            const int32_t *s = c.data + static_cast<size_t>(y) * c.w;
            for (uint32_t x = 0; x < c.w; ++x) put_be(p, s[x], bytes);
            files[n].write(row.data(), row.size());
        }
        e = files[n].close();
        if (!e.empty()) return e;
    }
    for (uint32_t n = 0; n < image->numcomps; ++n) {
        e = files[n].commit();
        if (!e.empty()) {
            for (uint32_t k = 0; k < n; ++k) files[k].undo();
            return e;
        }
    }
    return std::string();
}

std::string write_pnm(const tvx_image_t *image, const std::string &path) {
    return write_pnm_as(image, path, format_from_path(path));
}

std::string write_pnm_as(const tvx_image_t *image, const std::string &path, Format f, int threads) {
    if (f != Format::PGM && f != Format::PPM) f = Format::PNM;
    std::string e = check_fit(image, f);
    for (uint32_t n = 0; e.empty() && n < image->numcomps; ++n)
        if (!image->comps[n].data) e = check_samples(image, n);
    if (!e.empty()) return e;

    const tvx_image_comp_t &c0 = image->comps[0];
    unsigned bytes = c0.prec <= 8 ? 1 : 2;
    std::string header = fmt("P%c\n%u %u\n%u\n", image->numcomps == 1 ? '5' : '6', c0.w, c0.h,
                             static_cast<unsigned>((1u << c0.prec) - 1));
    // Bands of rows through small buffers: the whole body is never held,
    // and each band is range-checked in the pass that packs it. With
    // threads, `lanes` bands are packed at once, then written in order. A
    // sample out of range drops the unfinished file.
    const size_t row_bytes = plane_bytes(c0, image->numcomps, bytes) / (c0.h ? c0.h : 1);
    if (c0.w && c0.h && !row_bytes) return "the image is too large";
    // Threads pay for themselves on large bodies only: starting them and
    // touching their buffers costs more than packing a few megabytes.
    constexpr unsigned max_lanes = 16;
    constexpr size_t threaded_body = size_t(16) << 20;
    const bool big = row_bytes && c0.h >= threaded_body / row_bytes;
    const unsigned lanes = threads > 1 && big ? std::min<unsigned>(static_cast<unsigned>(threads), max_lanes) : 1;
    const size_t band_bytes = lanes > 1 ? size_t(1) << 20 : size_t(1) << 18;
    const size_t band = row_bytes ? std::max<size_t>(1, band_bytes / row_bytes) : 1;
    std::vector<uint8_t> buf(lanes * band * row_bytes);
    const int level = simd_level_for_cpu();
    OutFile out;
    e = out.open(path);
    if (!e.empty()) return e;
    out.write(header.data(), header.size());
    const size_t group = lanes * band;
    for (size_t y = 0; y < c0.h; y += group) {
        bool ok[max_lanes];
        size_t rows[max_lanes];
        auto pack = [&](unsigned k) {
            const size_t y0 = y + k * band;
            rows[k] = y0 < c0.h ? std::min<size_t>(band, c0.h - y0) : 0;
            uint8_t *to = buf.data() + k * band * row_bytes;
            ok[k] = rows[k] == 0 || pack_in_range(image, bytes, y0 * c0.w, rows[k] * c0.w, to, level);
        };
        std::vector<std::thread> helpers;
        for (unsigned k = 1; k < lanes; ++k) {
            try {
                helpers.emplace_back(pack, k);
            } catch (const std::system_error &) {
                pack(k);  // no thread to be had: packed here
            }
        }
        pack(0);
        for (std::thread &t : helpers) t.join();
        for (unsigned k = 0; k < lanes; ++k) {
            if (!ok[k]) {
                for (uint32_t n = 0; n < image->numcomps; ++n) {
                    e = check_samples(image, n);
                    if (!e.empty()) return e;
                }
                return "a sample is outside the precision";
            }
            if (rows[k]) out.write(buf.data() + k * band * row_bytes, rows[k] * row_bytes);
        }
    }
    e = out.close();
    if (!e.empty()) return e;
    return out.commit();
}

std::string write_png(const tvx_image_t *image, const std::string &path, int level) {
    std::string e = check_fit(image, Format::PNG);
    for (uint32_t n = 0; e.empty() && n < image->numcomps; ++n)
        if (!image->comps[n].data) e = check_samples(image, n);
    if (!e.empty()) return e;
    tvx_image_t ordered;
    std::vector<tvx_image_comp_t> ordered_comps;
    const tvx_image_t *coded = image;
    image = png_channel_order(image, &ordered, &ordered_comps);

    const tvx_image_comp_t &c0 = image->comps[0];
    static const int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                      PNG_COLOR_TYPE_RGB_ALPHA};
    int color_type = color_types[image->numcomps - 1];
    PngSource src{image, c0.prec < 8 ? 0u : c0.prec / 8, 0, simd_level_for_cpu()};
    if (src.bytes) {
        src.stride = plane_bytes(c0, image->numcomps, src.bytes) / (c0.h ? c0.h : 1);
        if (c0.w && c0.h && !src.stride) return "the image is too large";
    } else {
        src.stride = (static_cast<size_t>(c0.w) * c0.prec + 7) / 8;
    }
    OutFile f;
    e = f.open(path);
    if (!e.empty()) return e;
    PngContext ctx{};
    bool ok;
    if (level == 0) {
        // The default: libpng writes the header (and checks the profile),
        // the picture goes out as stored blocks from here. That costs a copy
        // and two checksums, a few per cent of a decode, where even zlib's
        // fastest level takes longer than decoding a 4K picture; the file is
        // about as large as the PPM one.
        ok = png_encode(f.fp(), nullptr, nullptr, nullptr, 0, src.stride, c0.w, c0.h, static_cast<int>(c0.prec),
                        color_type, image->icc_profile_buf, image->icc_profile_len, level, &ctx);
        if (ok && !png_write_stored(f, src, c0.h)) {
            ok = false;
            ctx.out_of_range = true;
        }
    } else {
        // Bands of rows through one small buffer, as for PNM.
        const size_t band = src.stride ? std::max<size_t>(1, (size_t(1) << 18) / src.stride) : 1;
        std::vector<uint8_t> buf(band * src.stride);
        ok = png_encode(f.fp(), png_fill, &src, buf.data(), band, src.stride, c0.w, c0.h, static_cast<int>(c0.prec),
                        color_type, image->icc_profile_buf, image->icc_profile_len, level, &ctx);
    }
    if (!ok && ctx.out_of_range) return check_all_samples(coded);  // names the component as coded
    e = f.close();
    if (!e.empty()) return e;
    if (!ok && ctx.in_iccp)
        return fmt("the image's ICC profile cannot be stored in PNG (%s): use .pgx or .raw", ctx.msg);
    if (!ok) return fmt("cannot write %s: %s", path.c_str(), ctx.msg);
    return f.commit();
}

std::string write_raw(const tvx_image_t *image, const std::string &path) {
    std::string e = check_fit(image, Format::RAW);
    if (e.empty()) e = check_all_samples(image);
    if (!e.empty()) return e;

    OutFile f;
    e = f.open(path);
    if (!e.empty()) return e;
    std::vector<uint8_t> row;
    for (uint32_t n = 0; n < image->numcomps; ++n) {
        const tvx_image_comp_t &c = image->comps[n];
        unsigned bytes = bytes_for_prec(c.prec);
        row.resize(static_cast<size_t>(c.w) * bytes);
        for (uint32_t y = 0; y < c.h; ++y) {
            uint8_t *p = row.data();
            const int32_t *s = c.data + static_cast<size_t>(y) * c.w;
            for (uint32_t x = 0; x < c.w; ++x) put_le(p, s[x], bytes);
            f.write(row.data(), row.size());
        }
    }
    e = f.close();
    if (!e.empty()) return e;
    return f.commit();
}

std::string write_image(const tvx_image_t *image, const std::string &path, const std::vector<uint32_t> *labels) {
    return write_image_as(image, path, format_from_path(path), labels);
}

std::string write_image_as(const tvx_image_t *image, const std::string &path, Format format,
                           const std::vector<uint32_t> *labels, int png_level, int threads) {
    switch (format) {
        case Format::PGX:
            return write_pgx(image, path, labels);
        case Format::PGM:
        case Format::PPM:
        case Format::PNM:
            return write_pnm_as(image, path, format, threads);
        case Format::PNG:
            return write_png(image, path, png_level);
        case Format::RAW:
            return write_raw(image, path);
        default:
            return check_fit(image, Format::Unknown);
    }
}

}  // namespace tvxtool
