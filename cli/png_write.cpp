// SPDX-License-Identifier: MIT
// nimbrel-cli's PNG files, written whole under a temporary name and then renamed into place. The
// rows are filtered and deflated here, in slices of the picture side by side on the machine's
// threads; libpng writes the chunks around them.
#include "cli/png_write.h"

#include <png.h>
#include <zlib.h>
#ifdef NIMBREL_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/file_write.h"
#include "decode/parallel.h"

namespace {

// The row filters of the PNG format that these files use: the samples as they are, or their
// differences from the row above.
enum class Filter : unsigned char { None = 0, Up = 2 };

// How a picture's rows become the bytes of its file.
struct PngRows {
  int width;        // pixels
  int height;
  int bitDepth;     // 8 or 16
  int colourType;   // PNG_COLOR_TYPE_RGB or PNG_COLOR_TYPE_GRAY
  int pixelBytes;   // bytes of one pixel in the file
  // Writes row y's samples in the file's order (width x pixelBytes bytes); `words` is room for a
  // row of pixel words.
  void (*row)(const PngRows& rows, int y, unsigned char* out, PixelWord* words);
  const void* pixels;
  const void* right;  // the right half's pixels of a side-by-side pair
  PixelRowMaker maker;  // or what makes the rows, with its context in `pixels`
  Filter filter;
  int level;          // zlib's (the faster library has one level for all)
};

std::size_t RowBytes(const PngRows& rows) {
  return static_cast<std::size_t>(rows.width) * rows.pixelBytes;
}

// Pixel words (blue, green, red, top byte in memory order on little-endian machines) to RGB.
void WordsToRgb(const PixelWord* words, int count, unsigned char* out) {
  for (int x = 0; x < count; ++x) {
    const PixelWord w = words[x];
    out[3 * x] = static_cast<unsigned char>(w >> 16);
    out[3 * x + 1] = static_cast<unsigned char>(w >> 8);
    out[3 * x + 2] = static_cast<unsigned char>(w);
  }
}

void RgbRow(const PngRows& rows, int y, unsigned char* out, PixelWord*) {
  WordsToRgb(static_cast<const PixelWord*>(rows.pixels) + static_cast<std::size_t>(y) * rows.width,
             rows.width, out);
}

void PairRow(const PngRows& rows, int y, unsigned char* out, PixelWord*) {
  const int half = rows.width / 2;
  const std::size_t start = static_cast<std::size_t>(y) * half;
  WordsToRgb(static_cast<const PixelWord*>(rows.pixels) + start, half, out);
  WordsToRgb(static_cast<const PixelWord*>(rows.right) + start, half, out + 3 * half);
}

void MadeRow(const PngRows& rows, int y, unsigned char* out, PixelWord* words) {
  rows.maker(rows.pixels, y, words);
  WordsToRgb(words, rows.width, out);
}

void Grey8Row(const PngRows& rows, int y, unsigned char* out, PixelWord*) {
  const auto* values = static_cast<const std::uint8_t*>(rows.pixels) + static_cast<std::size_t>(y) * rows.width;
  std::copy(values, values + rows.width, out);
}

void Grey16Row(const PngRows& rows, int y, unsigned char* out, PixelWord*) {
  const auto* values = static_cast<const std::uint16_t*>(rows.pixels) + static_cast<std::size_t>(y) * rows.width;
  for (int x = 0; x < rows.width; ++x) {
    out[2 * x] = static_cast<unsigned char>(values[x] >> 8);
    out[2 * x + 1] = static_cast<unsigned char>(values[x]);
  }
}

// The filter byte and the filtered samples of a row, from its samples and those of the row above
// (zeros above the first row).
void FilterRow(Filter filter, const unsigned char* row, const unsigned char* above,
               std::size_t count, unsigned char* out) {
  out[0] = static_cast<unsigned char>(filter);
  ++out;
  if (filter == Filter::None) {
    std::copy(row, row + count, out);
    return;
  }
  // Eight bytes at a time, each subtracted on its own: the top bits are set aside so that no
  // borrow crosses into the next byte, and put back by the exclusive or.
  constexpr std::uint64_t High = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t r, a;
    std::memcpy(&r, row + i, 8);
    std::memcpy(&a, above + i, 8);
    const std::uint64_t d = ((r | High) - (a & ~High)) ^ ((r ^ ~a) & High);
    std::memcpy(out + i, &d, 8);
  }
  for (; i < count; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i]);
}

// The picture is deflated in slices of about this many bytes, each on whichever thread is free,
// and a batch of slices is written before the next is begun (what is held at a time stays bounded
// whatever the picture's size). The slices, and so the file, are the same on any machine.
constexpr std::size_t SliceBytes = 1 << 20;
constexpr int SlicesInBatch = 16;
// deflate looks back this far: a slice is primed with as many of the bytes before it.
constexpr std::size_t Window = 1 << 15;

struct Slice {
  std::vector<unsigned char> bytes;  // raw deflate, ending on a byte boundary
  uLong adler = 1;                   // of the slice's filtered bytes
  std::size_t length = 0;            // how many those are
};

// Filters rows [first, end) into `out`, a filter byte and the samples each.
void FilterRows(const PngRows& rows, int first, int end, unsigned char* out) {
  const std::size_t count = RowBytes(rows);
  std::vector<unsigned char> above(count, 0), row(count);
  std::vector<PixelWord> words(rows.maker != nullptr ? static_cast<std::size_t>(rows.width) : 0);
  if (first > 0) rows.row(rows, first - 1, above.data(), words.data());
  for (int y = first; y < end; ++y) {
    rows.row(rows, y, row.data(), words.data());
    FilterRow(rows.filter, row.data(), above.data(), count, out);
    out += count + 1;
    std::swap(above, row);
  }
}

#ifdef NIMBREL_ISAL

// Intel's ISA-L deflates at level 1 four to six times faster than zlib does at its level 1, in
// files as small as zlib's at level 3 (2000 x 2000 reliefs, anaglyphs and pairs, 1750 x 2000
// revealed pictures), and sums the bytes faster too.
constexpr bool FastestClass = true;

uLong Adler32(const unsigned char* data, std::size_t length) { return isal_adler32(1, data, length); }

// Deflates `length` bytes at `data` as raw deflate into `out`, primed with the `primed` bytes
// before them, closed byte-aligned but not final unless `last`. false when the library fails.
bool Deflate(const unsigned char* data, std::size_t length, std::size_t primed, int /*zlibLevel*/,
             bool last, std::vector<unsigned char>& out) {
  std::vector<std::uint8_t> levelBuffer(ISAL_DEF_LVL1_DEFAULT);
  isal_zstream z;
  isal_deflate_init(&z);
  z.level = 1;
  z.level_buf = levelBuffer.data();
  z.level_buf_size = static_cast<std::uint32_t>(levelBuffer.size());
  z.gzip_flag = IGZIP_DEFLATE;
  if (primed > 0 &&
      isal_deflate_set_dict(&z, const_cast<unsigned char*>(data - primed),
                            static_cast<std::uint32_t>(primed)) != COMP_OK)
    return false;
  z.end_of_stream = last ? 1 : 0;
  z.flush = last ? NO_FLUSH : SYNC_FLUSH;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<std::uint32_t>(length);
  // Stored blocks at worst, with their headers.
  out.resize(length + length / 16 + 1024);
  std::size_t used = 0;
  for (;;) {
    z.next_out = out.data() + used;
    z.avail_out = static_cast<std::uint32_t>(out.size() - used);
    if (isal_deflate(&z) != COMP_OK) return false;
    used = out.size() - z.avail_out;
    const bool done = last ? z.internal_state.state == ZSTATE_END : z.avail_in == 0 && z.avail_out > 0;
    if (done) break;
    out.resize(2 * out.size());
  }
  out.resize(used);
  return true;
}

#else

constexpr bool FastestClass = false;

uLong Adler32(const unsigned char* data, std::size_t length) {
  return adler32(1, data, static_cast<uInt>(length));
}

// Deflates `length` bytes at `data` as raw deflate into `out` at zlib's `zlibLevel`, primed with
// the `primed` bytes before them, closed byte-aligned but not final unless `last`. false when the
// library fails.
bool Deflate(const unsigned char* data, std::size_t length, std::size_t primed, int zlibLevel,
             bool last, std::vector<unsigned char>& out) {
  z_stream z{};
  if (deflateInit2(&z, zlibLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> cleanup(&z, deflateEnd);
  if (primed > 0 && deflateSetDictionary(&z, data - primed, static_cast<uInt>(primed)) != Z_OK)
    return false;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(length);
  out.resize(deflateBound(&z, length) + 16);
  std::size_t used = 0;
  for (;;) {
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (result == Z_STREAM_ERROR) return false;
    used = out.size() - z.avail_out;
    const bool done = last ? result == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0;
    if (done) break;
    out.resize(2 * out.size());
  }
  out.resize(used);
  return true;
}

#endif

// Deflates rows [first, end) as a part of the picture's one zlib stream: primed with the filtered
// bytes before it, closed byte-aligned (not final) unless `last`. Throws std::bad_alloc when
// memory runs out; false when the deflate fails otherwise.
bool DeflateSlice(const PngRows& rows, int first, int end, bool last, Slice& slice) {
  const std::size_t line = RowBytes(rows) + 1;
  const int primer = std::min(first, static_cast<int>((Window + line - 1) / line));
  std::vector<unsigned char> filtered(line * static_cast<std::size_t>(end - first + primer));
  FilterRows(rows, first - primer, end, filtered.data());
  const std::size_t primed = std::min(line * primer, Window);
  const unsigned char* data = filtered.data() + line * primer;
  slice.length = line * static_cast<std::size_t>(end - first);
  slice.adler = Adler32(data, slice.length);
  return Deflate(data, slice.length, primed, rows.level, last, slice.bytes);
}

// ---- libpng's part -----------------------------------------------------------------------------
// Its error path jumps back into these functions only, and nothing in them has a destructor.

bool BeginPng(png_structp png, png_infop info, std::FILE* file, const PngRows& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rows.width), static_cast<png_uint_32>(rows.height),
               rows.bitDepth, rows.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

// One IDAT chunk of `size` bytes.
bool WriteImageData(png_structp png, const unsigned char* data, std::size_t size) {
  if (setjmp(png_jmpbuf(png))) return false;
  static const png_byte name[5] = "IDAT";
  png_write_chunk(png, name, data, size);
  return true;
}

bool EndPng(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  static const png_byte name[5] = "IEND";
  png_write_chunk(png, name, nullptr, 0);
  return true;
}

// --------------------------------------------------------------------------------------------------

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWriter() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

bool WriteRows(std::FILE* file, const PngRows& rows) {
  PngWriter writer;
  if (writer.info == nullptr || !BeginPng(writer.png, writer.info, file, rows)) return false;
  // zlib's two header bytes: deflate with a 32 KiB window, the level's class, and the check bits.
  const int levelClass = FastestClass || rows.level < 2 ? 0 : rows.level < 6 ? 1 : rows.level == 6 ? 2 : 3;
  unsigned header = 0x78u << 8 | static_cast<unsigned>(levelClass) << 6;
  header += 31 - header % 31;
  const unsigned char head[2] = {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
  if (!WriteImageData(writer.png, head, sizeof head)) return false;

  const std::size_t line = RowBytes(rows) + 1;
  const int sliceRows = static_cast<int>(std::max<std::size_t>(1, SliceBytes / line));
  const int slices = (rows.height + sliceRows - 1) / sliceRows;
  const int batch = SlicesInBatch;
  uLong adler = 1;
  std::vector<Slice> done(static_cast<std::size_t>(std::min(batch, slices)));
  for (int first = 0; first < slices; first += batch) {
    const int count = std::min(batch, slices - first);
    std::vector<char> ok(static_cast<std::size_t>(count), 0);
    RunParallel(HardwareThreads(), count, [&](int i) {
      const int slice = first + i;
      Slice& out = done[static_cast<std::size_t>(i)];
      out = Slice{};
      ok[static_cast<std::size_t>(i)] = DeflateSlice(rows, slice * sliceRows,
                                                     std::min(rows.height, (slice + 1) * sliceRows),
                                                     slice + 1 == slices, out);
    });
    for (int i = 0; i < count; ++i) {
      const Slice& slice = done[static_cast<std::size_t>(i)];
      if (!ok[static_cast<std::size_t>(i)] ||
          !WriteImageData(writer.png, slice.bytes.data(), slice.bytes.size()))
        return false;
      adler = adler32_combine(adler, slice.adler, static_cast<z_off_t>(slice.length));
    }
  }
  const unsigned char tail[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                 static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
  return WriteImageData(writer.png, tail, sizeof tail) && EndPng(writer.png);
}

bool WritePng(const std::string& path, const PngRows& rows) {
  const auto write = [](std::FILE* file, const void* rows) {
    try {
      return WriteRows(file, *static_cast<const PngRows*>(rows));
    } catch (const std::bad_alloc&) {
      return false;  // as libpng's own allocations: no file
    }
  };
  return WriteFileWhole(path, write, &rows);
}

// A revealed picture is black where the pattern repeats and noise where it does not: no row filter
// helps such data, and choosing one per row costs more than the whole deflate. Unfiltered rows at
// zlib's level 3 write a 4000 x 3000 result 2 to 4 times faster than libpng's defaults (adaptive
// filters, level 6), in a file at most 9 % larger and mostly smaller. A shaded view changes little
// from row to row: the rows' differences from the row above at level 1 write a 2000 x 2000 relief,
// anaglyph or pair 1.2 to 1.5 times faster than unfiltered rows at level 3, in files from 6 % larger
// (relief) to 5 % smaller (anaglyph).
PngRows Rgb(int width, int height, PngContent content) {
  const bool smooth = content == PngContent::Smooth;
  return {width, height, 8, PNG_COLOR_TYPE_RGB, 3, RgbRow, nullptr, nullptr, nullptr,
          smooth ? Filter::Up : Filter::None, smooth ? 1 : 3};
}

}  // namespace

bool WritePngRgb(const std::string& path, const PixelWord* pixels, int width, int height,
                 PngContent content) {
  PngRows rows = Rgb(width, height, content);
  rows.pixels = pixels;
  return WritePng(path, rows);
}

bool WritePngRgbPair(const std::string& path, const PixelWord* left, const PixelWord* right,
                     int width, int height, PngContent content) {
  if (width <= 0 || width > static_cast<int>(PNG_UINT_31_MAX / 2)) return false;
  PngRows rows = Rgb(2 * width, height, content);
  rows.row = PairRow;
  rows.pixels = left;
  rows.right = right;
  return WritePng(path, rows);
}

bool WritePngRgbRows(const std::string& path, PixelRowMaker maker, const void* context, int width,
                     int height, PngContent content) {
  PngRows rows = Rgb(width, height, content);
  rows.row = MadeRow;
  rows.maker = maker;
  rows.pixels = context;
  return WritePng(path, rows);
}

bool WritePngGrey8(const std::string& path, const std::uint8_t* values, int width, int height) {
  return WritePng(path, {width, height, 8, PNG_COLOR_TYPE_GRAY, 1, Grey8Row, values, nullptr,
                         nullptr, Filter::None, 3});
}

bool WritePngGrey16(const std::string& path, const std::uint16_t* values, int width, int height) {
  return WritePng(path, {width, height, 16, PNG_COLOR_TYPE_GRAY, 2, Grey16Row, values, nullptr,
                         nullptr, Filter::None, 3});
}
