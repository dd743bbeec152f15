// SPDX-License-Identifier: MIT
// The shared corpora's bookkeeping: the stock libraries' results and the rules every file follows.
#include "support/corpus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// First match wins.
const CorpusRule Rules[] = {
    // BMP: the store's own reader.
    {"bmp/bmpsuite/g/*.bmp", Want::Loads, true, 0, 0, 0, "bmpsuite good files"},
    {"bmp/bmpsuite/q/*", Want::Either, false, 0, 0, 0, "questionable: must not crash"},
    {"bmp/bmpsuite/b/*", Want::Either, false, 0, 0, 0, "bad: must not crash"},
    {"bmp/bmpsuite/x/*", Want::Refused, false, 0, 0, 0, "OS/2 bitmap array, another format"},
    {"bmp/image-rs-bad/Bad_clrsUsed.bmp", Want::Either, false, 0, 0, 0, "colour count only"},
    {"bmp/image-rs-bad/*", Want::Refused, false, 0, 0, 0, "absurd sizes for the data"},
    {"bmp/image-rs-lenient/*", Want::Either, false, 0, 0, 0, "decoded leniently elsewhere"},
    {"bmp/pillow/l2rgb_read.bmp", Want::Refused, false, 0, 0, 0, "57 bytes claiming 3158064x48"},
    {"bmp/pillow/rgb32bf-*.bmp", Want::Loads, true, 0, 0, 32, "32-bit bit fields"},
    {"bmp/pillow/*.bmp", Want::Loads, true, 0, 0, 24, "Pillow's valid files"},
    {"bmp/gdk-pixbuf-fail/*", Want::Refused, false, 0, 0, 0, "must fail"},
    {"bmp/gdk-pixbuf-cve/*", Want::Refused, false, 0, 0, 0, "must fail"},
    {"bmp/gdk-pixbuf-randomly-modified/*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"bmp/gdk-pixbuf-reftests/mandatory-bitmasks.bmp", Want::Loads, true, 350, 400, 32,
     "reference"},

    // ICO: the chosen entry is the deepest of the first entry's size, so sizes are given here.
    {"ico/gdk-pixbuf-reftests/bug785447.ico", Want::Loads, true, 48, 48, 32,
     "48x48 group, 32 bits"},
    {"ico/gdk-pixbuf-reftests/squares.ico", Want::Loads, true, 100, 100, 24, "4-bit entry"},
    {"ico/gdk-pixbuf-fail/*", Want::Refused, false, 0, 0, 0, "must fail"},
    {"ico/gdk-pixbuf-randomly-modified/*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"ico/image-rs/bmp-24bpp-mask.ico", Want::Loads, true, 32, 32, 24, ""},
    {"ico/image-rs/bmp-32bpp-alpha.ico", Want::Loads, true, 32, 32, 32, ""},
    {"ico/image-rs/bmp-32bpp-conflicting-and-mask.ico", Want::Loads, true, 16, 16, 32, ""},
    {"ico/image-rs/bmp_v5_with_icc.ico", Want::Loads, true, 127, 64, 24, "V5 header in an icon"},
    {"ico/image-rs/lenient-bpp.ico", Want::Loads, true, 256, 256, 0, "PNG entry, odd bit count"},
    {"ico/image-rs/multiple_entries_with_different_bit_depth.ico", Want::Loads, true, 32, 32, 32,
     "first entry 32x32 4 bits; its 32-bit sibling wins"},
    {"ico/image-rs/png-32bpp-alpha.ico", Want::Loads, true, 32, 32, 32, "PNG entry"},
    {"ico/image-rs/png_l8.ico", Want::Loads, true, 32, 32, 24, "PNG entry without alpha"},
    {"ico/image-rs/png_rgb8.ico", Want::Loads, true, 32, 32, 24, "PNG entry without alpha"},
    {"ico/image-rs/smile.ico", Want::Loads, true, 32, 32, 24, "first of two sizes"},
    {"ico/image-rs/truncated_mask_32bpp.ico", Want::Loads, true, 64, 64, 32, "alpha of its own"},
    {"ico/image-rs/two-entry-order-test.ico", Want::Loads, true, 48, 48, 24, "tie: the earliest"},
    {"ico/image-rs-bad/*", Want::Refused, false, 0, 0, 0, "entry length too short for its bitmap"},
    {"ico/image-rs-regression/*", Want::Either, false, 0, 0, 0, "must not crash or swell"},
    {"ico/pillow/decompression_bomb.ico", Want::Refused, false, 0, 0, 0, "bitmap of 65535x65535"},
    {"ico/pillow/*.cur", Want::Refused, false, 0, 0, 0, "cursors are not icons"},
    {"ico/pillow/hopper_256x256.ico", Want::Loads, true, 256, 256, 24, ""},
    {"ico/pillow/hopper_draw.ico", Want::Loads, false, 16, 16, 32, "PNG entry"},
    {"ico/pillow/python.ico", Want::Loads, true, 16, 16, 32, "first entry's size"},
    {"ico/pillow/hopper.ico", Want::Loads, true, 16, 16, 24, "small icons"},
    {"ico/pillow/black_and_white.ico", Want::Loads, true, 16, 16, 24, "small icons"},
    {"ico/pillow/hopper_mask.ico", Want::Loads, true, 16, 16, 24, "small icons"},
    {"ico/pillow/*", Want::Loads, false, 16, 16, 24, "small icons"},

    // TGA: no rule for the store; the corpus test reads the header (types 2 and 10, 16/24/32 bits).
    {"tga/pillow/cross_scan_line_truncated.tga", Want::Refused, false, 0, 0, 0, "truncated"},
    {"tga/pillow/p_8.tga", Want::Refused, false, 0, 0, 0, "header only"},
    {"tga/gdk-pixbuf-reftests/*.disabled", Want::Either, false, 0, 0, 0, "not asserted upstream"},
    {"tga/image-rs-regression/*", Want::Either, false, 0, 0, 0, "must not panic"},
    {"tga/gdk-pixbuf-fail/*", Want::Refused, false, 0, 0, 0, "must fail"},
    {"tga/gdk-pixbuf-randomly-modified/*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"tga/truevision-conformance/*.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/tga_test_files/*.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/tga_test_files/*.TGA", Want::Observed, true, 0, 0, 0, ""},
    {"tga/pillow-common/*.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/pillow/cross_scan_line.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/pillow/rgba16.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/pillow/rgb32rle*.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/pillow/tga_id_field.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/pillow/la.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/pillow/p_16.tga", Want::Observed, true, 0, 0, 0, ""},
    {"tga/gdk-pixbuf-reftests/gtk-logo-*.tga", Want::Observed, true, 0, 0, 0, ""},

    // PNG.
    {"png/libspng-crashers/empty_ancillary_chunks.png", Want::Loads, false, 1, 1, 24,
     "empty ancillary chunks: libpng only warns"},
    {"png/libspng-crashers/*", Want::Refused, false, 0, 0, 0,
     "should_fail; huge chunks refused early"},
    {"png/pngsuite/x*", Want::Observed, false, 0, 0, 0, ""},
    {"png/pngsuite/*.png", Want::Observed, true, 0, 0, 0, ""},
    {"png/pillow/png_decompression_dos.png", Want::Observed, true, 0, 0, 0, ""},

    // JPEG.
    {"jpeg/jpeg-decoder-reftest/mozilla/jpg-size-6x6.jpg", Want::Loads, true, 6, 6, 0,
     "really a PNG: the store goes by the bytes"},
    {"jpeg/jpeg-decoder-crashtest/imagetestsuite/6903d4538fd33c8fd0ded32cb30d618e.jpg", Want::Refused, false, 0, 0, 0,
     "49157x27397 progressive bomb"},
    {"jpeg/jpeg-decoder-crashtest/*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"jpeg/gdk-pixbuf-randomly-modified/*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"jpeg/libjpeg-turbo/*.jpg", Want::Observed, true, 0, 0, 0, ""},
    {"jpeg/jpeg-decoder-reftest/*.jpg", Want::Observed, true, 0, 0, 0, ""},
    {"jpeg/pillow/pil_sample_cmyk.jpg", Want::Observed, true, 0, 0, 0, ""},
    {"jpeg/pillow/truncated_app14.jpg", Want::Observed, true, 0, 0, 0, ""},
    {"jpeg/pillow/photoshop-200dpi-broken.jpg", Want::Observed, true, 0, 0, 0, ""},

    // JPEG 2000.
    {"j2k/jp2-boxed/*", Want::Refused, false, 0, 0, 0, "boxed JP2 is not a codestream"},
    {"j2k/htj2k/byte.jph", Want::Refused, false, 0, 0, 0, "boxed"},
    {"j2k/nonregression-codestreams/broken.jpc", Want::Refused, false, 0, 0, 0, "203x2097304 bomb"},
    {"j2k/nonregression-codestreams/issue226.j2k", Want::Either, true, 0, 0, 0, "stream too short"},
    {"j2k/pillow/crash-*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"j2k/conformance/*.j2k", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/conformance/*.j2c", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/htj2k/*.j2k", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/htj2k/*.jhc", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/nonregression-codestreams/*.jp2", Want::Observed, false, 0, 0, 0, ""},
    {"j2k/nonregression-codestreams/27ac95*", Want::Observed, false, 0, 0, 0, ""},
    {"j2k/nonregression-codestreams/issue1438.j2k", Want::Observed, false, 0, 0, 0, ""},
    {"j2k/nonregression-codestreams/issue1472-bigloop.j2k", Want::Observed, false, 0, 0, 0, ""},
    {"j2k/nonregression-codestreams/issue775*", Want::Observed, false, 0, 0, 0, ""},
    {"j2k/nonregression-codestreams/v4dwt_interleave_h.gsr105.j2k", Want::Observed, false, 0, 0, 0,
     ""},
    {"j2k/nonregression-codestreams/*", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/pillow/issue_6194.j2k", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/pillow/9bit.j2k", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/pillow/16bit.cropped.j2k", Want::Observed, true, 0, 0, 0, ""},
    {"j2k/pillow/rgb_trns_ycbc.j2k", Want::Observed, true, 0, 0, 0, ""},

    // TIFF.
    {"tiff/image-tiff-bigtiff/*", Want::Refused, false, 0, 0, 0, "BigTIFF"},
    {"tiff/generated-here/*bigtiff*", Want::Refused, true, 0, 0, 0, "BigTIFF"},
    {"tiff/image-tiff-seq/*bigtiff*.tif*", Want::Refused, true, 0, 0, 0, "BigTIFF"},
    {"tiff/pillow/*bigtiff*", Want::Refused, true, 0, 0, 0, "BigTIFF"},
    {"tiff/*bigtiff*", Want::Refused, false, 0, 0, 0, "BigTIFF"},
    {"tiff/gdk-pixbuf-fail/*", Want::Refused, false, 0, 0, 0, "absurd sizes"},
    {"tiff/gdk-pixbuf-randomly-modified/*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"tiff/image-tiff-fuzz/*", Want::Either, false, 0, 0, 0, "fuzz crashers"},
    {"tiff/pillow/crash-*", Want::Either, false, 0, 0, 0, "must not crash"},
    {"tiff/pillow/oom-*", Want::Either, false, 0, 0, 0, "must not swell"},
    {"tiff/pillow/libtiff_segfault.tif", Want::Either, false, 0, 0, 0, "must not crash"},
    {"tiff/pillow/seek_too_large.tif", Want::Either, false, 0, 0, 0, "must not crash"},
    {"tiff/libtiff-test-images/*.tif*", Want::Observed, true, 0, 0, 0, ""},
    {"tiff/libtiffpic/*.tif", Want::Observed, true, 0, 0, 0, ""},
    {"tiff/image-tiff-seq/*.tif*", Want::Observed, true, 0, 0, 0, ""},
    {"tiff/generated-here/*", Want::Observed, true, 0, 0, 0, ""},
    {"tiff/pillow/*", Want::Observed, true, 0, 0, 0, ""},

    // Formats no built-in reader or registered decoder takes: left to the picture fallback.
    {"gif/gif-test-suite/*.gif", Want::Refused, true, 0, 0, 0, "GIF: picture fallback"},
    {"gif/image-rs/*", Want::Refused, true, 0, 0, 0, "GIF: picture fallback"},
    {"gif/pillow/decompression_bomb_extents.gif", Want::Refused, true, 0, 0, 0,
     "GIF: picture fallback"},
    {"gif/*", Want::Refused, false, 0, 0, 0, "GIF: picture fallback"},
    {"webp/libwebp-test-data/*.webp", Want::Refused, true, 0, 0, 0, "WebP: picture fallback"},
    {"webp/image-rs/*", Want::Refused, true, 0, 0, 0, "WebP: picture fallback"},
    {"webp/*", Want::Refused, false, 0, 0, 0, "WebP: picture fallback"},
    {"other/*", Want::Refused, false, 0, 0, 0, "other formats: picture fallback"},
};

// Whether `text` matches `pattern`, whose '*' stands for any run of characters ('/' included).
bool Matches(const char* pattern, const char* text) {
  // An empty pattern matches only an empty text, so a pattern must use up the whole path to match.
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*')
    return Matches(pattern + 1, text) || (*text != '\0' && Matches(pattern, text + 1));
  // Any other pattern character must equal the text's character. If the text runs out first, its
  // '\0' differs from that character and the match fails.
  return *text == *pattern && Matches(pattern + 1, text + 1);
}

}  // namespace

// Reads corpora/observed/probe_results.tsv one tab-separated line at a time. If the file cannot be
// opened, no line is read and the map comes back empty. Lines with fewer than three cells are
// skipped. The seconds cell is never read, and the detail is the fifth cell or empty. The map is
// keyed by the first cell, the file path.
std::map<std::string, ProbeResults> ReadProbeResults(const std::string& corpora) {
  std::map<std::string, ProbeResults> results;
  std::ifstream in(corpora + "/observed/probe_results.tsv");
  for (std::string line; std::getline(in, line);) {
    // file, library, outcome, seconds, detail
    std::vector<std::string> cells;
    std::stringstream split(line);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    ProbeRow row{cells[1], cells[2], cells.size() > 4 ? cells[4] : "", false, 0, 0};
    // A row counts as loading only when its outcome is exactly "loads" and its detail starts with
    // "OK" followed by both sizes. For example, "OK 350x400" gives width 350 and height 400. A
    // "loads" row whose detail lacks the sizes keeps loads false and both sizes 0.
    row.loads = row.outcome == "loads" &&
                std::sscanf(row.detail.c_str(), "OK %dx%d", &row.width, &row.height) == 2;
    // Each file has one slot for the "pixbuf" library and one for any other library, so a later
    // row for the same file and slot replaces the earlier one.
    ProbeResults& file = results[cells[0]];
    (row.library == "pixbuf" ? file.pixbuf : file.library) = row;
  }
  return results;
}

// Looks for the key preceded by a space and followed by '=', so a key at the very start of the
// detail, or one that is only the tail of a longer key, is not found. The number is read in base
// 10 just past the '=', which is at + key.size() + 2 bytes in. For example, "depth" in a detail
// such as "OK 32x32 depth=24" gives 24. If no digits follow the '=', strtol yields 0 rather than
// the fallback.
long ProbeDetailValue(const std::string& detail, const std::string& key, long otherwise) {
  const std::size_t at = detail.find(" " + key + "=");
  if (at == std::string::npos) return otherwise;
  return std::strtol(detail.c_str() + at + key.size() + 2, nullptr, 10);
}

// Rules are tried in table order and the first match wins. A narrow pattern must therefore come
// before a wildcard that also covers it, as Bad_clrsUsed.bmp comes before the rest of
// bmp/image-rs-bad. The pointer refers into the static table, so it stays valid for the whole run.
// A path no rule matches gets nullptr.
const CorpusRule* FindCorpusRule(const std::string& relative) {
  for (const CorpusRule& rule : Rules)
    if (Matches(rule.pattern, relative.c_str())) return &rule;
  return nullptr;
}

// Reads the standard 18-byte TGA header: byte 2 is the image type and byte 16 the bits per pixel.
// Shorter input returns false without touching depth.
bool TgaTakenByDecoder(const std::string& bytes, int& depth) {
  if (bytes.size() < 18) return false;
  const unsigned type = static_cast<unsigned char>(bytes[2]);
  const unsigned bits = static_cast<unsigned char>(bytes[16]);
  // Depth is set whenever the header is long enough, even when the function then returns false. A
  // 16-bit file is reported as depth 24, as is any bit count other than 32.
  depth = bits == 32 ? 32 : 24;
  // Only types 2 and 10 are taken, the uncompressed and run-length true-colour kinds, at 16, 24 or
  // 32 bits. Colour-mapped and grey files are left out.
  return (type == 2 || type == 10) && (bits == 16 || bits == 24 || bits == 32);
}
