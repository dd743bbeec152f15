// SPDX-License-Identifier: MIT
// nimbrel-cli's PNG files, written whole under a temporary name and then renamed into place.
#include "cli/png_write.h"

#include <png.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

// What one writer hands to libpng: rows of rowBytes bytes, top row first.
struct PngRows {
  const unsigned char* rows;
  std::size_t rowBytes;
  int width;
  int height;
  int bitDepth;     // 8 or 16
  int colourType;   // PNG_COLOR_TYPE_RGB or PNG_COLOR_TYPE_GRAY
  bool pixelWords;  // RGB from pixel words: blue, green, red, top byte in memory
};

// libpng's error path jumps back here; nothing with a destructor lives across the jump.
bool WriteRows(std::FILE* file, const PngRows& picture) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), picture.bitDepth, picture.colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A revealed picture is black where the pattern repeats and noise where it does not: no row filter
  // helps such data, and choosing one per row costs more than the whole deflate. Unfiltered rows at
  // zlib's level 3 write a 4000 x 3000 result 2 to 4 times faster than libpng's defaults (adaptive
  // filters, level 6), in a file at most 9 % larger and mostly smaller.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  if (picture.pixelWords) {
    // Swap to RGB and strip the fourth byte.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
  }
  if (picture.bitDepth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (int y = 0; y < picture.height; ++y)
    png_write_row(png, picture.rows + static_cast<std::size_t>(y) * picture.rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes the whole file to an open stream and closes it; true when every byte got out.
bool WriteAndClose(std::FILE* file, const PngRows& picture) {
  const bool written = WriteRows(file, picture);
  return std::fclose(file) == 0 && written;
}

#ifdef _WIN32

int ProcessNumber() { return _getpid(); }

std::FILE* CreateNewFile(const std::string& name, const std::string& /*like*/) {
  const int fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                       _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Windows paths name no devices or pipes that a program writes its pictures to.
bool IsSpecialFile(const std::string& /*path*/) { return false; }
std::string FollowLink(const std::string& path) { return path; }

#else

int ProcessNumber() { return static_cast<int>(::getpid()); }

// A new file that no other process has open; it takes the permissions of the file it is meant to
// replace, when there is one, as writing into that file would have kept them.
std::FILE* CreateNewFile(const std::string& name, const std::string& like) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat old;
  if (::stat(like.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// A device or a pipe (-o /dev/stdout) cannot be replaced by renaming, and must not be.
bool IsSpecialFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string FollowLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

#endif

bool WritePng(const std::string& path, const PngRows& picture) {
  if (IsSpecialFile(path)) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    return file != nullptr && WriteAndClose(file, picture);
  }
  const std::string target = FollowLink(path);
  const std::string stem = target + "." + std::to_string(ProcessNumber());
  // A name left by an earlier run that ended half-way is passed over, not reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = stem + "-" + std::to_string(attempt) + ".tmp";
    std::FILE* file = CreateNewFile(temporary, target);
    if (file == nullptr && errno == EEXIST) continue;
    if (file == nullptr) return false;
    if (WriteAndClose(file, picture) && ReplaceFile(temporary, target)) return true;
    std::remove(temporary.c_str());
    return false;
  }
  return false;
}

}  // namespace

bool WritePngRgb(const std::string& path, const PixelWord* pixels, int width, int height) {
  return WritePng(path, {reinterpret_cast<const unsigned char*>(pixels),
                         static_cast<std::size_t>(width) * sizeof(PixelWord), width, height, 8,
                         PNG_COLOR_TYPE_RGB, true});
}

bool WritePngGrey8(const std::string& path, const std::uint8_t* values, int width, int height) {
  return WritePng(path, {values, static_cast<std::size_t>(width), width, height, 8,
                         PNG_COLOR_TYPE_GRAY, false});
}

bool WritePngGrey16(const std::string& path, const std::uint16_t* values, int width, int height) {
  return WritePng(path, {reinterpret_cast<const unsigned char*>(values),
                         static_cast<std::size_t>(width) * sizeof(std::uint16_t), width, height, 16,
                         PNG_COLOR_TYPE_GRAY, false});
}
