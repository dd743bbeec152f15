// SPDX-License-Identifier: MIT
// Hostile-file sweep: every file of the shared corpora through the program's load path, each in a
// child process under time and memory limits, tallied per format; valid files must load at size.
//
//   hostile_sweep [--verbose] [CORPORA_DIR]     (default: $NIMBREL_SHARED/corpora)
//
// Exit 0 when no file crashed, ran over time or over memory and every valid file the program can
// read loaded at its size; 1 otherwise; 77 when the corpora are absent.
//
// Time is the child's processor time (the machine is shared, so its wall time says little); a
// child that sleeps or waits is stopped after ten times the limit of wall time.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/acquisition.h"
#include "shell/picture_fallback.h"
#include "support/corpus.h"
#include "support/limited_load.h"
#include "support/test_support.h"

namespace {

// GIF suite files whose .conf lists no frame are no picture, whatever a decoder makes of them.
std::map<std::string, int> ReadGifFrames(const std::string& corpora) {
  std::map<std::string, int> frames;
  std::ifstream in(corpora + "/observed/gif_suite_expect.txt");
  std::string line;
  while (std::getline(in, line)) {
    char name[256] = {};
    int count = 0;
    const char* at = std::strstr(line.c_str(), "frames=");
    if (at == nullptr || std::sscanf(line.c_str(), "%255s", name) != 1) continue;
    count = std::atoi(at + 7);
    frames[std::string("gif/gif-test-suite/") + name + ".gif"] = count;
  }
  return frames;
}

// A valid file the program cannot read by design (or that the reference library itself refuses)
// is reported, not held against the sweep. Answers the reason, or "" when the file must load.
std::string OutOfReach(const std::string& relative, const std::string& path,
                       const ProbeResults& refs, const std::map<std::string, int>& gifFrames) {
  const std::string format = relative.substr(0, relative.find('/'));
  const bool ownLibrary = format == "png" || format == "jpeg" || format == "j2k" || format == "tiff";
  const std::optional<ProbeRow>& ref = ownLibrary ? refs.library : refs.pixbuf;
  if (format == "ico") return "";  // sizes come from the rules
  if (!ref) return "no reference result";
  if (!ref->loads) return "the reference library refuses it too";
  if (ref->width > ImageMaxSide || ref->height > ImageMaxSide) return "larger than the store holds";
  if (format == "j2k") {
    const long components = ProbeDetailValue(ref->detail, "comps", 0);
    if (components != 3 && components != 4) return "a codestream of neither 3 nor 4 components";
  } else if (format == "tiff") {
    const long compression = ProbeDetailValue(ref->detail, "comp", 1);
    if (compression == 6 || compression == 32946) return "old-style JPEG or old Deflate code";
    if (ProbeDetailValue(ref->detail, "bigtiff", 0) != 0) return "BigTIFF";
  } else if (format == "tga") {
    int depth = 0;
    if (!TgaTakenByDecoder(ReadFile(path), depth)) return "colour-mapped or grey TGA, or no header";
  } else if (format == "gif") {
    auto found = gifFrames.find(relative);
    if (found != gifFrames.end() && found->second == 0) return "no frame in the suite's .conf";
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// One file in a child process.

enum class Outcome { Loaded, Refused, Crashed, OverTime, OverMemory };
const char* const OutcomeNames[] = {"loaded", "refused", "CRASHED", "OVER TIME", "OVER MEMORY"};

struct Result {
  Outcome outcome = Outcome::Crashed;
  int route = 0;  // 1: the store's load, 2: the picture fallback
  int width = 0;
  int height = 0;
  int depth = 0;
  double seconds = 0;      // processor time, user and system
  double wallSeconds = 0;
  long rssKb = 0;
  int signal = 0;
};

// As the program does it: the store's load, then the picture service when no image came.
int LoadAsTheProgram(const std::string& path) {
  if (LoadImageFile(0, path)) return 1;
  return !ImageExists(0) && LoadPictureFallback(0, path) != 0 ? 2 : 0;
}

Result LoadInChild(const std::string& path, int seconds, long megabytes) {
  const LimitedLoad child = LoadInLimitedChild(LoadAsTheProgram, path, seconds, megabytes);
  Result result{Outcome::Crashed, child.route, child.width, child.height, child.depth,
                child.cpuSeconds, child.wallSeconds, child.maxRssKb, child.signal};
  switch (child.outcome) {
    case LoadOutcome::Crashed: return result;
    case LoadOutcome::OverTime: result.outcome = Outcome::OverTime; return result;
    case LoadOutcome::OverMemory: result.outcome = Outcome::OverMemory; return result;
    case LoadOutcome::Finished: break;
  }
  result.outcome = child.route != 0 ? Outcome::Loaded : Outcome::Refused;
  if (result.seconds > seconds) result.outcome = Outcome::OverTime;
  if (result.rssKb > megabytes * 1024) result.outcome = Outcome::OverMemory;
  return result;
}

// ---------------------------------------------------------------------------------------------

void ListFiles(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  while (dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    if (::stat((root + "/" + child).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (child != "observed") ListFiles(root, child, out);
    } else if (S_ISREG(info.st_mode) && !relative.empty()) {
      out.push_back(child);  // files at the top (EXPECT.md, SOURCES.md) are notes
    }
  }
  ::closedir(handle);
  std::sort(out.begin(), out.end());
}

long EnvNumber(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atol(value) : otherwise;
}

struct Tally {
  int counts[5] = {};
  int byFallback = 0;
  int valid = 0;
  int validAtSize = 0;
  int validOutOfReach = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::string corpora;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else {
      corpora = arg;
    }
  }
  if (corpora.empty()) {
    const char* shared = std::getenv("NIMBREL_SHARED");
    if (shared != nullptr) corpora = std::string(shared) + "/corpora";
  }
  struct stat info {};
  if (corpora.empty() || ::stat(corpora.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::printf("skipped: no corpora (set NIMBREL_SHARED or pass the corpora folder)\n");
    return 77;
  }

  // Sanitized code runs a few times slower and keeps freed memory in quarantine.
  const int seconds =
      static_cast<int>(EnvNumber("NIMBREL_SWEEP_SECONDS", AddressSanitized() ? 8 : 2));
  const long megabytes = EnvNumber("NIMBREL_SWEEP_MEGABYTES", AddressSanitized() ? 1024 : 512);

  RegisterImageDecoders();
  const auto references = ReadProbeResults(corpora);
  const auto gifFrames = ReadGifFrames(corpora);
  std::vector<std::string> files;
  ListFiles(corpora, "", files);

  std::map<std::string, Tally> tallies;
  std::vector<std::string> failures;
  std::vector<std::string> outOfReach;
  double slowest = 0;
  std::string slowestFile;
  long largest = 0;
  std::string largestFile;
  for (const std::string& relative : files) {
    const std::string path = corpora + "/" + relative;
    const std::string format = relative.substr(0, relative.find('/'));
    const Result got = LoadInChild(path, seconds, megabytes);
    Tally& tally = tallies[format];
    tally.counts[static_cast<int>(got.outcome)]++;
    if (got.outcome == Outcome::Loaded && got.route == 2) tally.byFallback++;
    if (got.seconds > slowest) slowest = got.seconds, slowestFile = relative;
    if (got.rssKb > largest) largest = got.rssKb, largestFile = relative;

    char line[512];
    std::snprintf(line, sizeof line, "%-11s %5dx%-5d %2d %s %6.2f s cpu %6.2f s wall %7ld kB  %s",
                  OutcomeNames[static_cast<int>(got.outcome)], got.width, got.height, got.depth,
                  got.route == 2 ? "fallback" : got.route == 1 ? "store   " : "        ", got.seconds,
                  got.wallSeconds, got.rssKb, relative.c_str());
    if (verbose) std::printf("%s\n", line);
    if (got.outcome != Outcome::Loaded && got.outcome != Outcome::Refused) {
      failures.push_back(std::string(line) +
                         (got.signal != 0 ? "  (signal " + std::to_string(got.signal) + ")" : ""));
      continue;
    }

    const CorpusRule* rule = FindCorpusRule(relative);
    if (rule == nullptr || !rule->valid) continue;
    auto found = references.find(relative);
    const ProbeResults refs = found != references.end() ? found->second : ProbeResults{};
    int width = rule->width;
    int height = rule->height;
    if (width == 0) {
      const std::string why = OutOfReach(relative, path, refs, gifFrames);
      if (!why.empty()) {
        tally.validOutOfReach++;
        outOfReach.push_back(relative + ": " + why + " (" + OutcomeNames[static_cast<int>(got.outcome)] + ")");
        continue;
      }
      const ProbeRow& ref = format == "png" || format == "jpeg" || format == "j2k" || format == "tiff"
                                ? *refs.library
                                : *refs.pixbuf;
      width = ref.width;
      height = ref.height;
    }
    tally.valid++;
    if (got.outcome == Outcome::Loaded && got.width == width && got.height == height) {
      tally.validAtSize++;
    } else {
      failures.push_back(std::string(line) + "  (valid: expected " + std::to_string(width) + "x" +
                         std::to_string(height) + ")");
    }
  }

  std::printf("%zu files, limits %d s of processor time and %ld MB per file\n", files.size(), seconds,
              megabytes);
  std::printf("%-6s %6s %7s %8s %7s %7s %9s %11s   %s\n", "format", "files", "loaded",
              "fallback", "refused", "crashed", "over time", "over memory", "valid at size");
  for (const auto& [format, t] : tallies) {
    int total = 0;
    for (int c : t.counts) total += c;
    std::printf("%-6s %6d %7d %8d %7d %7d %9d %11d   %d/%d (%d more valid out of reach)\n",
                format.c_str(), total, t.counts[0], t.byFallback, t.counts[1], t.counts[2],
                t.counts[3], t.counts[4], t.validAtSize, t.valid, t.validOutOfReach);
  }
  std::printf("slowest %.2f s of processor time (%s); largest resident size %ld kB (%s)\n", slowest,
              slowestFile.c_str(), largest, largestFile.c_str());
  if (verbose) {
    std::printf("valid files out of reach by design:\n");
    for (const std::string& line : outOfReach) std::printf("  %s\n", line.c_str());
  }
  if (!failures.empty()) {
    std::printf("FAILURES:\n");
    for (const std::string& line : failures) std::printf("  %s\n", line.c_str());
    return 1;
  }
  return 0;
}
