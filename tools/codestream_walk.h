// A walk over the tile-parts of a raw codestream that reads only their
// headers: where each tile-part starts, its SOT fields and the markers of
// its header. The decoder reads tile-parts only when it decodes them; the
// tools use this to show them and to find settings that tile-part headers
// change.
#ifndef TVX_TOOLS_CODESTREAM_WALK_H
#define TVX_TOOLS_CODESTREAM_WALK_H

#include <cstdint>
#include <string>
#include <vector>

namespace tvxtool {

// Random access to the input: a file or bytes in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads n bytes at off; false if they are not all there.
    virtual bool read_at(uint64_t off, void *buf, size_t n) const = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read_at(uint64_t off, void *buf, size_t n) const override;

private:
    const uint8_t *data_;
    size_t size_;
};

class FileSource : public ByteSource {
public:
    // Check ok() after construction; error() says why it is not.
    explicit FileSource(const std::string &path);
    ~FileSource() override;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;
    bool ok() const { return fd_ >= 0; }
    const std::string &error() const { return error_; }
    uint64_t size() const override { return size_; }
    bool read_at(uint64_t off, void *buf, size_t n) const override;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string error_;
};

struct MarkerSegment {
    uint16_t code;
    uint64_t pos;  // of the marker code
    uint32_t len;  // marker code and length field included
};

struct TilePartHeader {
    uint64_t sot_pos;
    uint32_t tile;                       // Isot
    uint32_t part;                       // TPsot
    uint32_t num_parts;                  // TNsot, 0 when not given
    uint32_t psot;                       // 0: runs to the end of the codestream
    uint64_t sod_pos;                    // 0 when the header has no SOD
    uint64_t end_pos;                    // just past the tile-part
    std::vector<MarkerSegment> markers;  // SOT first, SOD last
};

struct CodestreamWalk {
    std::vector<TilePartHeader> tile_parts;
    bool ends_with_eoc = false;
    uint64_t eoc_pos = 0;
    std::string error;  // empty when the walk reached EOC or the end cleanly
};

// Walks from the first SOT at `first_sot` to EOC or the end of the source.
CodestreamWalk walk_tile_parts(const ByteSource &src, uint64_t first_sot);

// Whether any tile-part header of the walk holds a COD that turns a
// component transform on.
bool tile_parts_turn_on_mct(const ByteSource &src, const CodestreamWalk &walk);

}  // namespace tvxtool

#endif
