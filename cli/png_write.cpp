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
  // Writes row y's samples in the file's order (width x pixelBytes bytes).
  void (*row)(const PngRows& rows, int y, unsigned char* out);
  const void* pixels;
  int firstRow;  // the row `pixels` starts at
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

void RgbRow(const PngRows& rows, int y, unsigned char* out) {
  WordsToRgb(static_cast<const PixelWord*>(rows.pixels) +
                 static_cast<std::size_t>(y - rows.firstRow) * rows.width,
             rows.width, out);
}

void Grey8Row(const PngRows& rows, int y, unsigned char* out) {
  const auto* values = static_cast<const std::uint8_t*>(rows.pixels) + static_cast<std::size_t>(y) * rows.width;
  std::copy(values, values + rows.width, out);
}

void Grey16Row(const PngRows& rows, int y, unsigned char* out) {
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
  if (first > 0) rows.row(rows, first - 1, above.data());
  for (int y = first; y < end; ++y) {
    rows.row(rows, y, row.data());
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

// One PNG file as it is written: libpng's structures, and the running sum of its zlib stream.
class PngStream {
 public:
  PngStream() {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  PngStream(const PngStream&) = delete;
  PngStream& operator=(const PngStream&) = delete;
  ~PngStream() { png_destroy_write_struct(&png_, &info_); }

  // The signature, the header and the zlib stream's two bytes: deflate with a 32 KiB window, the
  // level's class, and the check bits.
  bool Begin(std::FILE* file, const PngRows& rows) {
    if (info_ == nullptr || !BeginPng(png_, info_, file, rows)) return false;
    const int levelClass = FastestClass || rows.level < 2 ? 0 : rows.level < 6 ? 1 : rows.level == 6 ? 2 : 3;
    unsigned header = 0x78u << 8 | static_cast<unsigned>(levelClass) << 6;
    header += 31 - header % 31;
    const unsigned char head[2] = {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
    return WriteImageData(png_, head, sizeof head);
  }
  // The next slice of the stream.
  bool Put(const Slice& slice) {
    adler_ = adler32_combine(adler_, slice.adler, static_cast<z_off_t>(slice.length));
    return WriteImageData(png_, slice.bytes.data(), slice.bytes.size());
  }
  // The stream's sum and the end of the file.
  bool End() {
    const unsigned char tail[4] = {static_cast<unsigned char>(adler_ >> 24), static_cast<unsigned char>(adler_ >> 16),
                                   static_cast<unsigned char>(adler_ >> 8), static_cast<unsigned char>(adler_)};
    return WriteImageData(png_, tail, sizeof tail) && EndPng(png_);
  }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  uLong adler_ = 1;
};

// The rows in each slice of a picture whose widest file row (filter byte included) is `line` bytes.
int SliceRows(std::size_t line) { return static_cast<int>(std::max<std::size_t>(1, SliceBytes / line)); }

bool WriteRows(std::FILE* file, const PngRows& rows) {
  PngStream stream;
  if (!stream.Begin(file, rows)) return false;
  const int sliceRows = SliceRows(RowBytes(rows) + 1);
  const int slices = (rows.height + sliceRows - 1) / sliceRows;
  std::vector<Slice> done(static_cast<std::size_t>(std::min(SlicesInBatch, slices)));
  for (int first = 0; first < slices; first += SlicesInBatch) {
    const int count = std::min(SlicesInBatch, slices - first);
    std::vector<char> ok(static_cast<std::size_t>(count), 0);
    RunParallel(HardwareThreads(), count, [&](int i) {
      const int slice = first + i;
      Slice& out = done[static_cast<std::size_t>(i)];
      out = Slice{};
      ok[static_cast<std::size_t>(i)] = DeflateSlice(rows, slice * sliceRows,
                                                     std::min(rows.height, (slice + 1) * sliceRows),
                                                     slice + 1 == slices, out);
    });
    for (int i = 0; i < count; ++i)
      if (!ok[static_cast<std::size_t>(i)] || !stream.Put(done[static_cast<std::size_t>(i)])) return false;
  }
  return stream.End();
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
  return {width, height, 8, PNG_COLOR_TYPE_RGB, 3, RgbRow, nullptr, 0,
          smooth ? Filter::Up : Filter::None, smooth ? 1 : 3};
}

}  // namespace

bool WritePngRgb(const std::string& path, const PixelWord* pixels, int width, int height,
                 PngContent content) {
  PngRows rows = Rgb(width, height, content);
  rows.pixels = pixels;
  return WritePng(path, rows);
}

std::vector<bool> WritePngRgbTogether(const std::vector<PngPicture>& pictures, int height,
                                      PngContent content, PixelBandMaker maker,
                                      const void* context) {
  const std::size_t count = pictures.size();
  std::vector<bool> written(count, false);
  std::vector<WholeFile> files(count);
  std::vector<std::unique_ptr<PngStream>> streams(count);
  std::vector<PngRows> rows;
  std::vector<char> going(count, 0);  // still being written
  std::size_t line = 1;
  int primer = 0;  // the most rows any picture's slices are primed with
  for (std::size_t i = 0; i < count; ++i) {
    rows.push_back(Rgb(pictures[i].width, height, content));
    streams[i] = std::make_unique<PngStream>();
    going[i] = pictures[i].width > 0 && OpenWholeFile(pictures[i].path, files[i]) &&
               streams[i]->Begin(files[i].file, rows[i]);
    line = std::max(line, RowBytes(rows[i]) + 1);
    primer = std::max(primer, static_cast<int>((Window + RowBytes(rows[i])) / (RowBytes(rows[i]) + 1)));
  }
  const int sliceRows = SliceRows(line);
  const int slices = height > 0 ? (height + sliceRows - 1) / sliceRows : 0;
  // done[k * count + i]: picture i's part of the batch's slice k.
  std::vector<Slice> done(count * static_cast<std::size_t>(std::min(SlicesInBatch, slices)));
  try {
    const auto anyGoing = [&going] { return std::find(going.begin(), going.end(), 1) != going.end(); };
    for (int first = 0; first < slices && anyGoing(); first += SlicesInBatch) {
      const int batch = std::min(SlicesInBatch, slices - first);
      std::vector<char> ok(count * static_cast<std::size_t>(batch), 0);
      RunParallel(HardwareThreads(), batch, [&](int k) {
        // The slice's rows and, before them, those its parts are primed with and the one above.
        const int begin = (first + k) * sliceRows, end = std::min(height, begin + sliceRows);
        const int bandFirst = std::max(0, begin - primer - 1);
        std::vector<std::vector<PixelWord>> band(count);
        std::vector<PixelWord*> bandRows(count);
        for (std::size_t i = 0; i < count; ++i) {
          band[i].resize(static_cast<std::size_t>(end - bandFirst) * pictures[i].width);
          bandRows[i] = band[i].data();
        }
        maker(context, bandFirst, end, bandRows.data());
        for (std::size_t i = 0; i < count; ++i) {
          if (!going[i]) continue;
          PngRows part = rows[i];
          part.pixels = band[i].data();
          part.firstRow = bandFirst;
          Slice& out = done[static_cast<std::size_t>(k) * count + i];
          out = Slice{};
          ok[static_cast<std::size_t>(k) * count + i] = DeflateSlice(part, begin, end, end == height, out);
        }
      });
      for (int k = 0; k < batch; ++k)
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t at = static_cast<std::size_t>(k) * count + i;
          going[i] = going[i] && ok[at] && streams[i]->Put(done[at]);
        }
    }
  } catch (...) {
    for (WholeFile& file : files) FinishWholeFile(file, false);  // no partial file is left
    throw;
  }
  for (std::size_t i = 0; i < count; ++i) {
    going[i] = going[i] && streams[i]->End();
    written[i] = FinishWholeFile(files[i], going[i]);
  }
  return written;
}

bool WritePngGrey8(const std::string& path, const std::uint8_t* values, int width, int height) {
  return WritePng(path, {width, height, 8, PNG_COLOR_TYPE_GRAY, 1, Grey8Row, values, 0,
                         Filter::None, 3});
}

bool WritePngGrey16(const std::string& path, const std::uint16_t* values, int width, int height) {
  return WritePng(path, {width, height, 16, PNG_COLOR_TYPE_GRAY, 2, Grey16Row, values, 0,
                         Filter::None, 3});
}
