// SPDX-License-Identifier: MIT
// Helpers shared by the test programs.
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>

#include <random>
#endif

#include "platform/platform.h"

std::string SharedDir() {
  const char* dir = std::getenv("NIMBREL_SHARED");
  struct stat info {};
  // Empty when the variable is unset, the path cannot be stat'ed, or it is not a directory, so
  // callers can treat "" as a single "absent" case.
  if (dir == nullptr || ::stat(dir, &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  return dir;
}

std::string FixturesDir() {
  const char* dir = std::getenv("NIMBREL_FIXTURES");
  return dir == nullptr ? std::string() : std::string(dir);
}

std::string CliProgram() {
  const char* binaryDir = std::getenv("NIMBREL_BINARY_DIR");
#ifdef _WIN32
  const std::string cli = std::string(binaryDir ? binaryDir : ".") + "/cli/nimbrel-cli.exe";
#else
  const std::string cli = std::string(binaryDir ? binaryDir : ".") + "/cli/nimbrel-cli";
#endif
  // Only checks that the file can be opened for reading, not that it runs.
  return std::ifstream(cli).fail() ? std::string() : cli;
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp needs the pattern to end in exactly six X's and rewrites them in place, which is why
  // the buffer is passed through data().
  std::string pattern = std::string(base ? base : "/tmp") + "/nimbrel-test-XXXXXX";
#ifdef _WIN32
  // No mkdtemp in the Windows C library, and _mktemp's 26 names per process id run out when the
  // ids repeat from run to run (as under wine): random names until one can be made.
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Drops the six X's and appends a number below 1000000, e.g. "/tmp/nimbrel-test-483920";
    // _mkdir fails on an existing name, so a clash moves on to the next attempt.
    std::string name = pattern.substr(0, pattern.size() - 6) + std::to_string(entropy() % 1000000);
    if (_mkdir(name.c_str()) == 0) return name;
  }
  return "";
#else
  char* made = ::mkdtemp(pattern.data());
  return made == nullptr ? std::string() : std::string(made);
#endif
}

bool PutImage(int number, int width, int height, int depth,
              const std::vector<std::uint32_t>& words) {
  if (!CreateImage(number, width, height, depth)) return false;
  ImageWords target = AccessImage(number);
  // Copies at most width x height words; extra words are ignored, and a shorter vector leaves the
  // remaining pixels untouched.
  for (std::size_t i = 0; i < words.size() && i < static_cast<std::size_t>(width) * height; ++i) {
    // At depth 24 the top byte is cleared, so 0xFF123456 is stored as 0x00123456.
    target.words[i] = depth == 24 ? words[i] & 0x00FFFFFFu : words[i];
  }
  return true;
}

std::vector<std::uint32_t> GetImage(int number) {
  ImageWords image = AccessImage(number);
  if (image.words == nullptr) return {};
  return std::vector<std::uint32_t>(image.words,
                                    image.words + static_cast<std::size_t>(image.width) * image.height);
}

std::string WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  // Nothing checks the write, so the path comes back even when it failed.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}
