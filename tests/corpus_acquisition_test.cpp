// SPDX-License-Identifier: MIT
// Holds the store's file load to the shared corpora: valid files load at their size, refused files
// are refused, and no file crashes, hangs or swells the process. Each file loads in a child process.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/acquisition.h"
#include "support/corpus.h"
#include "support/limited_load.h"
#include "support/test_support.h"


namespace {

// A width, height or depth of 0 means that value is not checked. why is shown in the failure
// trace.
struct Expected {
  Want want = Want::Either;
  int width = 0;
  int height = 0;
  int depth = 0;
  std::string why;
};

// PngSuite names say the colour type (…n4a16, …n6a08) and the transparency cases start with t.
int PngSuiteDepth(const std::string& name) {
  if (name.size() < 8) return 0;
  char type = name[4];
  if (type == '4' || type == '6') return 32;
  if (name[0] == 't' && name.rfind("tp0", 0) != 0) return 32;
  return 24;
}

// What the store's load must do with one file: its rule, or the stock library's observed result
// under the format's own rules. `observed` is the format's own library's row, else gdk-pixbuf's.
Expected Expectation(const std::string& relative, const std::string& absolute,
                     const ProbeRow* observed) {
  // Precedence: a corpus rule other than Observed wins. Next, TGA is decided by the decoder's own
  // test. Files with no observation, or only gdk-pixbuf's, may go either way. Otherwise the stock
  // library's refusal or load is followed, adjusted per format.
  Expected e;
  // A size is taken only from a row where the file loaded.
  const int ow = observed != nullptr && observed->loads ? observed->width : 0;
  const int oh = observed != nullptr && observed->loads ? observed->height : 0;
  const CorpusRule* rule = FindCorpusRule(relative);
  if (rule != nullptr && rule->want != Want::Observed) {
    e.want = rule->want;
    // A rule that leaves the size at 0 borrows the observed size.
    e.width = rule->width != 0 ? rule->width : ow;
    e.height = rule->height != 0 ? rule->height : oh;
    e.depth = rule->depth;
    e.why = rule->why;
    if (relative.rfind("bmp/bmpsuite/g/", 0) == 0) {
      std::string bytes = ReadFile(absolute);
      // Byte 28 of a BMP is the info header's bits per pixel. Files of 30 bytes or fewer read as 0
      // and so expect 24.
      int bits = bytes.size() > 30 ? static_cast<unsigned char>(bytes[28]) : 0;
      e.depth = bits == 32 ? 32 : 24;
    }
    return e;
  }
  // The format is the first path component, such as tga from tga/ctc24.tga.
  const std::string format = relative.substr(0, relative.find('/'));
  if (format == "tga") {
    int depth = 0;
    // The decoder's test also reports the depth it would load at.
    if (TgaTakenByDecoder(ReadFile(absolute), depth)) {
      e.want = Want::Loads;
      e.width = ow;
      e.height = oh;
      e.depth = depth;
      e.why = "type 2 or 10, 16/24/32 bits";
    } else {
      e.want = Want::Refused;
      e.why = "TGA type or depth left to the picture fallback";
    }
    return e;
  }
  if (observed == nullptr || observed->library == "pixbuf") {
    e.want = Want::Either;
    e.why = "no rule and no observation";
    return e;
  }
  if (observed->outcome != "loads") {
    e.want = Want::Refused;
    e.why = "refused by the stock library: " + observed->detail;
    return e;
  }
  e.want = Want::Loads;
  e.width = ow;
  e.height = oh;
  e.why = "loaded by the stock library";
  if (format == "j2k") {
    // A missing comps value defaults to 0, which is refused like any count other than 3 or 4.
    long comps = ProbeDetailValue(observed->detail, "comps", 0);
    if (comps != 3 && comps != 4) {
      e.want = Want::Refused;
      e.why = "codestream of " + std::to_string(comps) + " components";
    } else {
      e.depth = comps == 4 ? 32 : 24;
    }
  } else if (format == "tiff") {
    // A missing comp value defaults to 1, which is TIFF's code for no compression.
    long compression = ProbeDetailValue(observed->detail, "comp", 1);
    if (compression == 6 || compression == 32946 || ProbeDetailValue(observed->detail, "bigtiff", 0)) {
      e.want = Want::Refused;
      e.why = "old JPEG, old Deflate code or BigTIFF";
    } else if (!TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression))) {
      // The Windows build's libtiff has no LZMA or WebP codec, for one.
      e.want = Want::Refused;
      e.why = "compression " + std::to_string(compression) + " is not in this build's libtiff";
    } else {
      // TIFF files that the store accepts are expected at 32 bits.
      e.depth = 32;
    }
  } else if (format == "jpeg") {
    e.depth = 24;
  } else if (format == "png" && relative.rfind("png/pngsuite/", 0) == 0) {
    e.depth = PngSuiteDepth(relative.substr(relative.rfind('/') + 1));
  }
  return e;
}

struct Outcome {
  // crashed is also set on a time-out, and timedOut says which of the two it was.
  bool crashed = false;
  bool timedOut = false;
  bool loaded = false;
  int width = 0;
  int height = 0;
  int depth = 0;
  long maxRssKb = 0;
  double seconds = 0;
  int signal = 0;
  unsigned long exitCode = 0;
};

int EnvInt(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  // An unset or empty variable gives the default, while a value that is not a number reads as 0
  // through atoi.
  return value != nullptr && *value != '\0' ? std::atoi(value) : otherwise;
}

// Under AddressSanitizer the resident size stands in for the address-space limit, and the
// instrumented readers are slower.
int DefaultSeconds() { return AddressSanitized() ? 8 : 2; }
int DefaultMegabytes() { return AddressSanitized() ? 1024 : 512; }

// The decoders are registered here too: on Windows the child is a fresh start of this program.
int LoadThroughStore(const std::string& path) {
  // Returns 1 when the file loaded into slot 0 and 0 when it was refused.
  RegisterImageDecoders();
  return LoadImageFile(0, path) ? 1 : 0;
}

// Loads one file in a child limited in address space and processor time.
Outcome LoadInChild(const std::string& path, int seconds, int megabytes) {
  const LimitedLoad child = LoadInLimitedChild(LoadThroughStore, path, seconds, megabytes);
  Outcome result;
  // Any end other than Finished, including going over time, counts as a crash. A route of 0 means
  // the file was refused.
  result.crashed = child.outcome != LoadOutcome::Finished;
  result.timedOut = child.outcome == LoadOutcome::OverTime;
  result.loaded = child.route != 0;
  result.width = child.width;
  result.height = child.height;
  result.depth = child.depth;
  result.maxRssKb = child.maxRssKb;
  result.seconds = child.cpuSeconds;
  result.signal = child.signal;
  result.exitCode = child.exitCode;
  return result;
}

bool ImageFile(const std::string& relative) {
  static const char* const Skip[] = {".txt", ".md", ".md5", ".list", ".conf", ".rgba", ".icc",
                                     ".xmp", ".ijg", "README", "LICENSE", "COPYRIGHT", "VERSION"};
  // Matches the end of the path, so README also catches a name such as docs/README.
  for (const char* tail : Skip) {
    std::string t(tail);
    if (relative.size() >= t.size() && relative.compare(relative.size() - t.size(), t.size(), t) == 0)
      return false;
  }
  return true;
}

class CorpusAcquisition : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusAcquisition, EveryFileAsExpected) {
  const std::string shared = SharedDir();
  // Corpus runs are optional: without the shared corpora or the probe results, the test is skipped
  // instead of failing.
  if (shared.empty()) GTEST_SKIP() << "NIMBREL_SHARED is not set or not a directory: no corpora";
  const std::string corpora = shared + "/corpora";
  const auto observations = ReadProbeResults(corpora);
  if (observations.empty()) GTEST_SKIP() << "no " << corpora << "/observed/probe_results.tsv";
  RegisterImageDecoders();

  const std::string format = GetParam();
  const int seconds = EnvInt("NIMBREL_CORPUS_SECONDS", DefaultSeconds());
  const int megabytes = EnvInt("NIMBREL_CORPUS_MEGABYTES", DefaultMegabytes());
  const bool verbose = EnvInt("NIMBREL_CORPUS_VERBOSE", 0) != 0;
  int loaded = 0;
  int refused = 0;
  int files = 0;
  double slowest = 0;
  std::string slowestFile;
  long largestRss = 0;
  std::string largestFile;
  for (const auto& [relative, results] : observations) {
    // observations holds every format, so only paths under this format's folder are taken.
    if (relative.rfind(format + "/", 0) != 0 || !ImageFile(relative)) continue;
    const std::string path = corpora + "/" + relative;
    // The format's own library's row is preferred over gdk-pixbuf's.
    const ProbeRow& observed = results.library ? *results.library : *results.pixbuf;
    const Expected want = Expectation(relative, path, &observed);
    // Each file loads in a fresh limited child, so a crash or a runaway allocation cannot end the
    // test itself.
    const Outcome got = LoadInChild(path, seconds, megabytes);
    ++files;
    if (verbose) {
      std::printf("%-8s %-7s %5dx%-5d %2d  %.2fs %7ld kB  %s\n",
                  got.crashed ? "CRASHED" : got.loaded ? "loaded" : "refused",
                  want.want == Want::Loads ? "loads" : want.want == Want::Refused ? "refused" : "either",
                  got.width, got.height, got.depth, got.seconds, got.maxRssKb, relative.c_str());
    }
    // The slowest and the largest files are tracked only for the summary line.
    if (got.seconds > slowest) {
      slowest = got.seconds;
      slowestFile = relative;
    }
    if (got.maxRssKb > largestRss) {
      largestRss = got.maxRssKb;
      largestFile = relative;
    }
    SCOPED_TRACE(relative + " (" + want.why + ")");
    EXPECT_FALSE(got.crashed) << (got.timedOut ? "took longer than " + std::to_string(seconds) + " s"
                                               : "child ended by signal " + std::to_string(got.signal) +
                                                     ", exit code " + std::to_string(got.exitCode));
    // A crashed child reports no usable size, time or memory, so the remaining checks are skipped.
    if (got.crashed) continue;
    // The memory limit is in megabytes and the reported size is in kB, hence the factor of 1024.
    EXPECT_LE(got.maxRssKb, static_cast<long>(megabytes) * 1024) << "resident size in kB";
    EXPECT_LE(got.seconds, seconds) << "processor seconds";
    got.loaded ? ++loaded : ++refused;
    if (want.want == Want::Refused) {
      EXPECT_FALSE(got.loaded) << "loaded as " << got.width << "x" << got.height << " depth "
                               << got.depth;
    } else if (want.want == Want::Loads) {
      EXPECT_TRUE(got.loaded);
      // Size and depth are compared only where the expectation names them.
      if (got.loaded && want.width != 0) {
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
      }
      if (got.loaded && want.depth != 0) {
        EXPECT_EQ(got.depth, want.depth);
      }
    }
    // Whatever the expectation, even Either, a loaded image must be 24 or 32 bits deep.
    if (got.loaded) {
      EXPECT_TRUE(got.depth == 24 || got.depth == 32) << got.depth;
    }
  }
  std::printf("%s: %d files, %d loaded, %d refused; slowest %.2f s CPU (%s), largest RSS %ld kB (%s)\n",
              format.c_str(), files, loaded, refused, slowest, slowestFile.c_str(), largestRss,
              largestFile.c_str());
  // An empty format folder, or one with no image files, fails instead of passing silently.
  EXPECT_GT(files, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CorpusAcquisition,
                         ::testing::Values("bmp", "ico", "tga", "png", "jpeg", "j2k", "tiff", "gif",
                                           "webp", "other"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
