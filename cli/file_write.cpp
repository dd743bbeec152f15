// SPDX-License-Identifier: MIT
// nimbrel-cli's files written whole: under a temporary name beside the target, renamed into place
// once complete.
#include "cli/file_write.h"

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

}  // namespace

bool OpenWholeFile(const std::string& path, WholeFile& whole) {
  whole = WholeFile{};
  if (IsSpecialFile(path)) {
    whole.file = std::fopen(path.c_str(), "wb");
    return whole.file != nullptr;
  }
  whole.target = FollowLink(path);
  const std::string stem = whole.target + "." + std::to_string(ProcessNumber());
  // A name left by an earlier run that ended half-way is passed over, not reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    whole.temporary = stem + "-" + std::to_string(attempt) + ".tmp";
    whole.file = CreateNewFile(whole.temporary, whole.target);
    if (whole.file != nullptr) return true;
    if (errno != EEXIST) break;
  }
  whole.temporary.clear();
  return false;
}

bool FinishWholeFile(WholeFile& whole, bool written) {
  if (whole.file == nullptr) return false;
  written = std::fclose(whole.file) == 0 && written;
  whole.file = nullptr;
  if (whole.temporary.empty()) return written;  // a device or a pipe
  if (written && ReplaceFile(whole.temporary, whole.target)) return true;
  std::remove(whole.temporary.c_str());
  return false;
}

bool WriteFileWhole(const std::string& path, bool (*write)(std::FILE* file, const void* context),
                    const void* context) {
  WholeFile whole;
  if (!OpenWholeFile(path, whole)) return false;
  const bool written = write(whole.file, context);
  return FinishWholeFile(whole, written);
}
