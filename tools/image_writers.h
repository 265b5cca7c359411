// Writers of decoded images: PGX, PNM, PNG and raw planes.
//
// Every writer returns an empty string on success, else a one-line reason
// (no trailing newline). A writer never leaves a file behind on failure: it
// writes to a temporary file beside the target and renames it at the end, so
// an existing file of that name stays as it was; the temporary is registered
// with temp_files.h so that an interrupted run removes it too. Samples are stored exactly;
// nothing is scaled, shifted or converted, and an image that a format cannot
// hold exactly is refused.
#ifndef TVX_TOOLS_IMAGE_WRITERS_H
#define TVX_TOOLS_IMAGE_WRITERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "torvix.h"

namespace tvxtool {

enum class Format { Unknown, PGX, PGM, PPM, PNM, PNG, RAW };

// The name that stands for standard output.
inline const char *const kStdout = "-";

// From the extension of the file name, case-insensitive.
Format format_from_path(const std::string &path);
// From a format name such as "png" or ".PNG".
Format format_from_name(const std::string &name);

// Why the components of `image` cannot be stored as `fmt`, or empty. Reads
// only the component headers, so it also serves before decoding.
std::string check_fit(const tvx_image_t *image, Format fmt);

// Name of component file `label` for the PGX target `path`: the path without
// its extension, then "_<label>" and the extension ("out.pgx" -> "out_0.pgx").
std::string pgx_component_path(const std::string &path, uint32_t label);

// One file per component. `labels` (optional, one per component) names the
// files; by default component n goes to "_<n>".
std::string write_pgx(const tvx_image_t *image, const std::string &path, const std::vector<uint32_t> *labels = nullptr);
// P5 for one component, P6 for three; ".pgm" and ".ppm" insist on theirs.
// An image with an opacity channel is refused.
std::string write_pnm(const tvx_image_t *image, const std::string &path);
// The same with the format given, whatever the name (PGM, PPM or PNM).
// `threads` above 1 packs that many bands of rows at once, one per thread.
std::string write_pnm_as(const tvx_image_t *image, const std::string &path, Format format, int threads = 0);
// Grey, grey+alpha, RGB or RGBA by component count. Components that a JP2
// file's channel definitions mark as opacity are stored as alpha, after the
// colour ones; an ICC profile is embedded (iCCP). `level` is zlib's: 0
// stores the rows (fastest, about as large as PNM), 1 to 9 compress them.
std::string write_png(const tvx_image_t *image, const std::string &path, int level = 0);
// Planes one after another, each sample little-endian in 1, 2 or 4 bytes.
std::string write_raw(const tvx_image_t *image, const std::string &path);

// Chooses the writer by the extension of `path`.
std::string write_image(const tvx_image_t *image, const std::string &path,
                        const std::vector<uint32_t> *labels = nullptr);
// Writes `format` whatever the name; `path` "-" is standard output (one
// file only: PGX of a single component).
std::string write_image_as(const tvx_image_t *image, const std::string &path, Format format,
                           const std::vector<uint32_t> *labels = nullptr, int png_level = 0, int threads = 0);

// The body of PNM and PNG rows: samples first .. first + count - 1 of every
// component, interleaved, big-endian in `bytes` each, into p (count x
// numcomps x bytes). Returns the OR of all those samples, by which the
// caller checks their precision. `level` (simd_level.h) picks the vector
// packers where they exist, each falling to the level below on a processor
// that lacks it; all give the same bytes and the same OR (for the tests).
uint32_t pack_samples(const tvx_image_t *image, unsigned bytes, size_t first, size_t count, uint8_t *p, int level);

}  // namespace tvxtool

#endif
