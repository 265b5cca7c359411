/*
 * Steps through a codestream from one tile-part to the next, reading header markers and jumping
 * over the coded data by the length each SOT gives. walk_tile_parts checks the SOT fields and
 * hands the bounds to read_header_markers, which lists the segments up to SOD. All reads go
 * through ByteSource, whose two versions return false when the range is not all there. Problems in
 * the stream end the walk with a message in its error field, and what was found before stays in
 * the result.
 */
#include "codestream_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvxtool {

bool MemorySource::read_at(uint64_t off, void *buf, size_t n) const {
    // The first test keeps size_ - off from wrapping, and off + n is never formed, so a huge n
    // cannot overflow. With size_ 10, off 8 and n 4, 4 > 2 fails the read.
    if (off > size_ || n > size_ - off) return false;
    memcpy(buf, data_ + off, n);
    return true;
}

FileSource::FileSource(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = strerror(errno);
        return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = fstat(fd_, &st) != 0 ? strerror(errno) : S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
        ::close(fd_);
        // Makes ok() false and keeps the destructor from closing the descriptor a second time.
        fd_ = -1;
        return;
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileSource::read_at(uint64_t off, void *buf, size_t n) const {
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t got = pread(fd_, p, n, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file, so a short read fails too; buf may then be partly filled.
        if (got <= 0) return false;
        p += got;
        off += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

namespace {

uint32_t be(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::string at(uint64_t pos) { return " at offset " + std::to_string(pos); }

// The markers of one tile-part header, from its SOT to its SOD.
bool read_header_markers(const ByteSource &src, TilePartHeader *tp, std::string *error) {
    uint64_t pos = tp->sot_pos;
    for (;;) {
        uint8_t m[4];
        if (pos + 2 > tp->end_pos || !src.read_at(pos, m, 2)) {
            *error = "tile-part header of tile " + std::to_string(tp->tile) + " ends before its SOD" + at(pos);
            return false;
        }
        uint16_t code = static_cast<uint16_t>(be(m, 2));
        if (code == 0xFF93) {
            tp->markers.push_back({code, pos, 2});
            tp->sod_pos = pos;
            return true;
        }
        if (code < 0xFF00 || !src.read_at(pos + 2, m + 2, 2)) {
            *error = "no marker" + at(pos) + " in the tile-part header of tile " + std::to_string(tp->tile);
            return false;
        }
        uint32_t len = be(m + 2, 2);
        if (len < 2) {
            *error = "marker length " + std::to_string(len) + at(pos);
            return false;
        }
        // The length counts its own two bytes but not the marker code: an SOT with length 10 takes
        // 12 bytes.
        tp->markers.push_back({code, pos, len + 2});
        pos += len + 2;
    }
}

}  // namespace

CodestreamWalk walk_tile_parts(const ByteSource &src, uint64_t first_sot) {
    CodestreamWalk w;
    const uint64_t size = src.size();
    uint64_t pos = first_sot;
    // Every tile-part takes at least 14 bytes, so the walk is bounded by the input.
    while (pos + 2 <= size) {
        uint8_t h[12];
        if (!src.read_at(pos, h, 2)) break;
        uint16_t code = static_cast<uint16_t>(be(h, 2));
        if (code == 0xFFD9) {
            w.ends_with_eoc = true;
            w.eoc_pos = pos;
            return w;
        }
        if (code != 0xFF90) {
            w.error = "expected SOT or EOC" + at(pos);
            return w;
        }
        if (!src.read_at(pos, h, 12) || be(h + 2, 2) != 10) {
            w.error = "SOT marker segment cut short or of the wrong length" + at(pos);
            return w;
        }
        TilePartHeader tp{};
        tp.sot_pos = pos;
        tp.tile = be(h + 4, 2);
        tp.psot = be(h + 6, 4);
        tp.part = h[10];
        tp.num_parts = h[11];
        // 14 is the 12-byte SOT segment plus the 2-byte SOD.
        if (tp.psot != 0 && tp.psot < 14) {
            w.error = "tile-part length " + std::to_string(tp.psot) + " is too small" + at(pos);
            return w;
        }
        // Psot 0: the last tile-part, up to EOC.
        uint64_t end = tp.psot ? pos + tp.psot : size;
        if (!tp.psot && size >= 2) {
            uint8_t tail[2];
            if (src.read_at(size - 2, tail, 2) && be(tail, 2) == 0xFFD9) end = size - 2;
        }
        // The header scan gets the clamped end, while `end` keeps the declared one for the overrun
        // check below. With size 100, an SOT at 40 and Psot 80, end_pos is 100 and the error
        // reports 20 bytes.
        tp.end_pos = end > size ? size : end;
        bool ok = read_header_markers(src, &tp, &w.error);
        // Stored even when the header failed, so the markers read so far remain visible, with
        // sod_pos still 0.
        w.tile_parts.push_back(std::move(tp));
        if (!ok) return w;
        if (end > size) {
            w.error = "tile-part of tile " + std::to_string(w.tile_parts.back().tile) + " runs " +
                      std::to_string(end - size) + " bytes past the end of the codestream";
            return w;
        }
        pos = end;
    }
    if (pos < size) w.error = "stray byte" + at(pos);
    return w;
}

// The walk must come from the same source, as marker positions are offsets into it.
bool tile_parts_turn_on_mct(const ByteSource &src, const CodestreamWalk &walk) {
    for (const TilePartHeader &tp : walk.tile_parts)
        for (const MarkerSegment &m : tp.markers) {
            uint8_t mct = 0;
            // COD: Scod, progression, two bytes of layers, then the transform.
            if (m.code == 0xFF52 && m.len >= 9 && src.read_at(m.pos + 8, &mct, 1) && mct != 0) return true;
        }
    return false;
}

}  // namespace tvxtool
