// SPDX-License-Identifier: MIT
// nimbrel-cli: loads stereograms through the image store and decoders, runs the search, difference
// and stretch, and writes each revealed picture as an 8-bit RGB PNG.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "cli/depth_exports.h"
#include "cli/png_write.h"
#include "decode/depth.h"
#include "decode/kernels.h"
#include "decode/pixel_buffer.h"
#include "platform/platform.h"
#include "shell/acquisition.h"
#include "shell/application.h"

namespace {

// Progress is drawn only when standard error is a terminal, so that output redirected to a file or
// pipe is not filled with carriage-return redraws.
bool ErrorIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

// Printed on standard output by --help or -h; ParseOptions then returns 1, and main ends with
// status 0.
constexpr const char* Usage =
    "Usage: nimbrel-cli [options] FILE...\n"
    "Finds the repeat width of each autostereogram, subtracts from every pixel the pixel one\n"
    "repeat width to its right, stretches the levels and writes the result as an RGB PNG.\n"
    "\n"
    "Options:\n"
    "  -o FILE             write the result of the single input FILE to this PNG\n"
    "  -d DIR              write each result to DIR/<input name without extension>.png\n"
    "  --repeat-width N    use N pixels instead of searching for the repeat width\n"
    "  --no-stretch        write the difference image without the level stretch\n"
    "  --json              print one JSON object per input on standard output\n"
    "  --scores FILE.csv   write file, shift, sum and score of every searched candidate\n"
    "\n"
    "Depth (the hidden surface's separation at every pixel, found from the picture alone):\n"
    "  --disparity FILE.png  write the separation map: 16-bit grey, the separation of\n"
    "                      every pixel in 1/16 pixel, 0 where unknown\n"
    "  --depth FILE.png    write a depth view: 8-bit grey, near bright, far dark grey,\n"
    "                      unknown black\n"
    "  --cross-eyed        the picture is made for crossed eyes: near and far swap\n"
    "  --relief FILE.png  write the hidden surface as a shaded relief, lit from the upper\n"
    "                      left and tinted from far (blue) to near (sand)\n"
    "  --anaglyph FILE.png  write a red/cyan anaglyph of the relief (left eye red)\n"
    "  --stereo-pair FILE.png  write the relief as the left and right eyes see it, side by\n"
    "                      side: the left view on the left, on the right with --cross-eyed\n"
    "  --mesh FILE.stl|FILE.ply  write the surface as a closed solid for 3D printing:\n"
    "                      binary STL or PLY, millimetres, a flat base below\n"
    "  --mesh-width MM     the solid's width, 0.1 to 100000 (default 100)\n"
    "  --mesh-relief MM    its height from the farthest to the nearest surface, 0.1 to\n"
    "                      100000 (default 10)\n"
    "  With -d DIR the depth files go into DIR, and {} in their names stands for each\n"
    "  input's name without extension (needed with several inputs). Without -o or -d\n"
    "  only the depth files are written.\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Exit status: 0 when every input was decoded, 1 when some could not be or a mesh size is\n"
    "out of range, 2 for bad usage.\n";

// Holds the parsed command line; ParseOptions fills it, and DecodeFile and its helpers only read
// it.
struct Options {
  std::string output;       // -o
  std::string directory;    // -d
  int repeatWidth = -1;     // --repeat-width; -1: search
  bool stretch = true;
  bool json = false;
  std::string scoresPath;   // --scores
  std::string disparityPath;  // --disparity
  std::string depthPath;      // --depth
  bool crossEyed = false;     // --cross-eyed
  DepthExports exports;       // --relief, --anaglyph, --stereo-pair, --mesh and its sizes
  std::vector<std::string> files;

  // Any one of the two depth maps or the relief, anaglyph, stereo-pair or mesh exports is enough
  // to run the depth search for every input.
  bool WantsDepth() const { return !disparityPath.empty() || !depthPath.empty() || exports.Any(); }
  // The revealed picture is made when it is written, and whenever no depth is asked for (the
  // command line's work as it always was).
  bool WantsReveal() const { return !output.empty() || !directory.empty() || !WantsDepth(); }
};

// Strips the last extension from the file's name: "a.b.png" gives "a.b". A name whose only dot is
// its first character, such as ".png", is kept whole so the stem is never empty.
std::string Stem(const std::string& path) {
  const std::string name = NamePart(path);
  const std::size_t dot = name.find_last_of('.');
  return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Follows the usual CSV quoting: a field is quoted only when it holds a comma, quote, CR or LF.
// Each quote inside is doubled, so a"b becomes "a""b".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    // Emits the extra quote before the original one, which gives the doubled quote.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Nine significant digits are enough to read the same float back exactly, and %g drops trailing
// zeros.
std::string FloatText(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// Context for DrawProgress: the input's name, the first and last candidate shift the percentage is
// measured over, and the last percentage drawn (-1 before any).
struct ProgressLine {
  std::string name;
  int first;
  int last;
  int shown;
};

// Passed to the repeat-width search as its progress callback. It redraws one line in place with a
// leading carriage return: a 40-cell bar and the percentage.
void DrawProgress(int shift, void* context) {
  auto* line = static_cast<ProgressLine*>(context);
  const int percent = CandidatePercent(shift, line->first, line->last);
  // Skips the redraw when the percentage has not changed, so the terminal is written at most once
  // per percent.
  if (percent == line->shown) return;
  line->shown = percent;
  char bar[41];
  // Each cell stands for 2.5 %. At 50 % it gives 20 '#' and 20 '.'; at 99 % it gives 39 filled
  // cells.
  const int filled = percent * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d%%", line->name.c_str(), bar, percent);
  std::fflush(stderr);
}

// Accepts only a whole decimal number from 0 to ImageMaxSide with nothing after it. "12x" fails
// because end stops at 'x', and an empty string fails because end equals text.
bool ParseCount(const char* text, int& value) {
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < 0 || parsed > ImageMaxSide) return false;
  value = static_cast<int>(parsed);
  return true;
}

// A mesh size in millimetres: 0 taken, 2 not a number, 3 a number out of range (each reported).
int ParseMeshSize(const std::string& option, const char* text, double& value) {
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "nimbrel-cli: %s needs a size in millimetres, not '%s'\n", option.c_str(), text);
    return 2;
  }
  // Written as a negated range test so that a NaN, which fails every comparison, is rejected too;
  // "inf" is out of range as well.
  if (!(parsed >= MeshSizeLowest && parsed <= MeshSizeHighest)) {
    std::fprintf(stderr, "nimbrel-cli: %s %s is out of range: sizes go from %g to %g mm\n",
                 option.c_str(), text, MeshSizeLowest, MeshSizeHighest);
    return 3;
  }
  value = parsed;
  return 0;
}

// 0: run; 1: stop with status 0 (help, version); 2: bad usage, 3: a value out of range (status
// 1); both already reported.
int ParseOptions(int argc, char** argv, Options& options) {
  // After "--", every later argument is taken as an input file, even one starting with '-'.
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and advances i past it, so the loop never reads that
    // value as an option; at the end of argv it reports what was needed.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "nimbrel-cli: %s needs %s\n", arg.c_str(), what);
        return nullptr;
      }
      return argv[++i];
    };
    // A lone "-" and an empty argument count as file names, not options.
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.push_back(arg);
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      return 1;
    } else if (arg == "--version") {
      std::printf("nimbrel-cli %s\n", NIMBREL_VERSION);
      return 1;
    } else if (arg == "-o") {
      const char* v = value("a file name");
      if (v == nullptr) return 2;
      options.output = v;
    } else if (arg == "-d") {
      const char* v = value("a directory");
      if (v == nullptr) return 2;
      options.directory = v;
    } else if (arg == "--scores") {
      const char* v = value("a file name");
      if (v == nullptr) return 2;
      options.scoresPath = v;
    } else if (arg == "--repeat-width") {
      const char* v = value("a number");
      if (v == nullptr) return 2;
      if (!ParseCount(v, options.repeatWidth)) {
        std::fprintf(stderr, "nimbrel-cli: --repeat-width needs a whole number from 0 to %d, not '%s'\n",
                     ImageMaxSide, v);
        return 2;
      }
    } else if (arg == "--disparity" || arg == "--depth") {
      const char* v = value("a file name");
      if (v == nullptr) return 2;
      (arg == "--disparity" ? options.disparityPath : options.depthPath) = v;
    } else if (arg == "--relief" || arg == "--anaglyph" || arg == "--stereo-pair") {
      const char* v = value("a file name");
      if (v == nullptr) return 2;
      (arg == "--relief" ? options.exports.relief
                         : arg == "--anaglyph" ? options.exports.anaglyph : options.exports.stereoPair) = v;
    } else if (arg == "--mesh") {
      const char* v = value("a file name ending in .stl or .ply");
      if (v == nullptr) return 2;
      if (!IsMeshFileName(v)) {
        std::fprintf(stderr, "nimbrel-cli: --mesh writes .stl or .ply files, not '%s'\n", v);
        return 2;
      }
      options.exports.mesh = v;
    } else if (arg == "--mesh-width" || arg == "--mesh-relief") {
      const char* v = value("a size in millimetres");
      if (v == nullptr) return 2;
      const int taken = ParseMeshSize(
          arg, v, arg == "--mesh-width" ? options.exports.meshWidth : options.exports.meshRelief);
      if (taken != 0) return taken;
    } else if (arg == "--cross-eyed") {
      options.crossEyed = true;
    } else if (arg == "--no-stretch") {
      options.stretch = false;
    } else if (arg == "--json") {
      options.json = true;
    } else {
      std::fprintf(stderr, "nimbrel-cli: unknown option '%s'\n", arg.c_str());
      return 2;
    }
  }
  // The checks after the loop look at the whole command line, so options may come in any order.
  if (options.files.empty()) {
    std::fprintf(stderr, "nimbrel-cli: no input file\n");
    return 2;
  }
  if (!options.output.empty() && !options.directory.empty()) {
    std::fprintf(stderr, "nimbrel-cli: -o and -d exclude each other\n");
    return 2;
  }
  if (!options.output.empty() && options.files.size() != 1) {
    std::fprintf(stderr, "nimbrel-cli: -o takes exactly one input; use -d for several\n");
    return 2;
  }
  // With several inputs, each depth output must go under -d with {} in its name. Otherwise every
  // input would write the same file, and ClaimOutput would then refuse all but the first.
  for (const auto& [name, file] : {std::pair{"--disparity", &options.disparityPath},
                                   std::pair{"--depth", &options.depthPath},
                                   std::pair{"--relief", &options.exports.relief},
                                   std::pair{"--anaglyph", &options.exports.anaglyph},
                                   std::pair{"--stereo-pair", &options.exports.stereoPair},
                                   std::pair{"--mesh", &options.exports.mesh}}) {
    if (file->empty() || options.files.size() == 1) continue;
    if (options.directory.empty()) {
      std::fprintf(stderr, "nimbrel-cli: %s takes one input; for several use -d DIR and {} in "
                   "the name\n", name);
      return 2;
    }
    if (file->find("{}") == std::string::npos) {
      std::fprintf(stderr, "nimbrel-cli: %s needs {} in its name with several inputs, so that "
                   "each input gets its own file\n", name);
      return 2;
    }
  }
  return 0;
}

// Where a depth file asked for as `name` goes for the input `path`: into -d DIR when there is
// one, with {} standing for the input's name without extension.
std::string DepthFilePath(const Options& options, const std::string& name, const std::string& path) {
  // Without -d the name is used exactly as given; ParseOptions allows that only with a single
  // input, so any {} stays literal.
  if (options.directory.empty()) return name;
  std::string file = name;
  // Continues the search after the inserted stem, so a stem that itself contains "{}" is not
  // expanded again. With -d out, "{}-depth.png" and input cat.jpg give out/cat-depth.png.
  for (std::size_t at = file.find("{}"); at != std::string::npos; at = file.find("{}", at))
    file.replace(at, 2, Stem(path)), at += Stem(path).size();
  return (std::filesystem::path(options.directory) / file).string();
}

// Claims an output file for this run; false (and a message) when an earlier input wrote it.
bool ClaimOutput(std::set<std::string>& written, const std::string& file, const std::string& name) {
  // The set spans the whole run, so two inputs with the same stem under -d cannot overwrite each
  // other's results.
  if (written.insert(file).second) return true;
  std::fprintf(stderr, "nimbrel-cli: %s: %s was already written for an earlier input\n",
               name.c_str(), file.c_str());
  return false;
}

// The depth view: brightness in proportion to how near the separation lies between the map's
// farthest (DepthViewFar, a dark grey) and nearest (255) surfaces; unknown pixels black.
constexpr int DepthViewFar = 40;
// Returns one byte per map value, row by row, in the same order as map.values.
std::vector<std::uint8_t> DepthView(const SeparationMap& map, bool crossEyed) {
  std::vector<std::uint8_t> view(map.values.size(), 0);
  // The separations are scaled by SeparationScale to match the units of map.values. Crossed eyes
  // swap which separation counts as near.
  const int nearest = (crossEyed ? map.farSeparation : map.nearSeparation) * SeparationScale;
  const int farthest = (crossEyed ? map.nearSeparation : map.farSeparation) * SeparationScale;
  for (std::size_t i = 0; i < view.size(); ++i) {
    // A value of 0 marks an unknown pixel and stays black.
    if (map.values[i] == 0) continue;
    // When the whole surface lies at one separation there is no range to divide by, so every known
    // pixel gets the middle grey 147.
    if (nearest == farthest) {
      view[i] = (255 + DepthViewFar) / 2;
      continue;
    }
    // Example: nearest 320, farthest 160, value 240 gives share 0.5 and 40 + lround(215 × 0.5) =
    // 148. Values outside the range are clamped to 40 or 255.
    const double share = static_cast<double>(map.values[i] - farthest) / (nearest - farthest);
    view[i] = static_cast<std::uint8_t>(
        DepthViewFar + std::lround((255 - DepthViewFar) * std::clamp(share, 0.0, 1.0)));
  }
  return view;
}

// The depth outputs of one input from its pixels; false when there is no depth or a file could not
// be written (the reason is on stderr). `found` gets the engine's result for --json.
bool WriteDepth(const Options& options, const std::string& path, const std::vector<PixelWord>& pixels,
                int width, int height, std::set<std::string>& written, DepthResult& found) {
  const std::string name = NamePart(path);
  // The depth search works on the full source pixels before any difference is taken, and its
  // result is kept in `found` even when writing fails later.
  found = FindDepth(pixels.data(), width, height, ShippedDepthKernel(), HardwareThreads());
  if (found.outcome == DepthOutcome::TooSmall) {
    std::fprintf(stderr, "nimbrel-cli: %s: no depth found: the picture is smaller than %d x %d pixels\n",
                 name.c_str(), DepthMinimumWidth, DepthMinimumHeight);
    return false;
  }
  if (found.outcome != DepthOutcome::Found) {
    std::fprintf(stderr, "nimbrel-cli: %s: no depth found: nothing in the picture repeats\n",
                 name.c_str());
    return false;
  }
  const SeparationMap& map = found.map;
  // Each output is claimed before it is written, and the first failure returns at once. Files
  // already written for this input stay on disk.
  if (!options.disparityPath.empty()) {
    const std::string file = DepthFilePath(options, options.disparityPath, path);
    if (!ClaimOutput(written, file, name)) return false;
    if (!WritePngGrey16(file, map.values.data(), map.width, map.height)) {
      std::fprintf(stderr, "nimbrel-cli: %s: cannot write %s\n", name.c_str(), file.c_str());
      return false;
    }
  }
  if (!options.depthPath.empty()) {
    const std::string file = DepthFilePath(options, options.depthPath, path);
    if (!ClaimOutput(written, file, name)) return false;
    const std::vector<std::uint8_t> view = DepthView(map, options.crossEyed);
    if (!WritePngGrey8(file, view.data(), map.width, map.height)) {
      std::fprintf(stderr, "nimbrel-cli: %s: cannot write %s\n", name.c_str(), file.c_str());
      return false;
    }
  }
  // Only the export file names are rewritten per input, in a copy, so the options keep their {}
  // patterns for the next input.
  if (!options.exports.Any()) return true;
  DepthExports exports = options.exports;
  for (std::string* file : {&exports.relief, &exports.anaglyph, &exports.stereoPair, &exports.mesh}) {
    if (file->empty()) continue;
    *file = DepthFilePath(options, *file, path);
    if (!ClaimOutput(written, *file, name)) return false;
  }
  return WriteDepthExports(map, exports, options.crossEyed, name);
}

// Decodes one file; false when it could not be (the reason is already on stderr).
bool DecodeFile(const Options& options, const std::string& path, std::set<std::string>& written,
                std::FILE* scores) {
  const std::string name = NamePart(path);
  const std::string problem = LoadSourceImage(path);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return false;
  }
  // LoadSourceImage leaves the picture in the image store's slot 0. Its pixels are copied out and
  // the slot freed before the heavy work, so only one copy is held.
  const int width = ImageWidth(0);
  const int height = ImageHeight(0);
  const int depth = ImageDepth(0);
  std::vector<PixelWord> source(static_cast<std::size_t>(width) * height);
  ReadPixels(0, source.data());
  FreeImage(0);

  // Stays at its default outcome when no depth is asked for, so the JSON below then adds no
  // separation fields.
  DepthResult depthFound;
  if (options.WantsDepth() && !WriteDepth(options, path, source, width, height, written, depthFound))
    return false;

  int repeat = options.repeatWidth;
  bool found = false;
  float score = -1.0f;
  // A negative width means --repeat-width was not given; an explicit width skips the search and
  // the score stays unknown.
  if (repeat < 0) {
    const bool terminal = ErrorIsTerminal();
    // The progress percentage is measured over shifts from a sixteenth to a quarter of the width:
    // a 1024-pixel picture gives 64 to 256.
    ProgressLine line{name, width >> 4, width >> 2, -1};
    const RepeatSearch search =
        SearchRepeatWidth(source.data(), width, height, ShippedSearchKernel(), HardwareThreads(),
                          terminal ? DrawProgress : nullptr, &line);
    // Erases the progress line with the ANSI erase-line sequence, so later messages start on a
    // clean line.
    if (terminal) std::fputs("\r\033[K", stderr);
    if (scores != nullptr) {
      // One CSV row per searched shift; search.sums is indexed from search.first, so shift s is at
      // s - first.
      for (int s = search.first; s <= search.last; ++s) {
        const std::int64_t sum = search.sums[static_cast<std::size_t>(s - search.first)];
        std::fprintf(scores, "%s,%d,%lld,%s\n", CsvField(path).c_str(), s,
                     static_cast<long long>(sum), FloatText(ShiftScore(sum, width, height, s)).c_str());
      }
    }
    // A negative shift means nothing was found; the difference then uses width 0, and the JSON
    // score is null.
    found = search.shift >= 0;
    repeat = found ? search.shift : 0;
    score = search.score;
    if (!found)
      std::fprintf(stderr, "nimbrel-cli: %s: no repeat width found; using 0\n", name.c_str());
  } else if (repeat >= width) {
    // The revealed picture is width - repeat pixels wide, so a width of repeat or more would leave
    // no columns.
    std::fprintf(stderr, "nimbrel-cli: %s: repeat width %d leaves nothing of an image %d pixels wide\n",
                 name.c_str(), repeat, width);
    return false;
  }

  std::string output = options.output;
  if (options.WantsReveal()) {
    // Example: an 800-pixel picture with repeat width 120 gives a 680-pixel result.
    const int outWidth = width - repeat;
    std::vector<PixelWord> result(static_cast<std::size_t>(outWidth) * height);
    DifferencePixels(ShippedDifferenceKernel(), source.data(), width, height, repeat, result.data());
    // Assigning an empty vector releases the source buffer before the stretch and the PNG write.
    source = std::vector<PixelWord>();
    if (options.stretch) StretchPixels(result.data(), outWidth * height);

    // With -d the result is named after the input's stem and claimed first; with -o the given name
    // is used, and without either nothing is written.
    if (!options.directory.empty()) {
      output = (std::filesystem::path(options.directory) / (Stem(path) + ".png")).string();
      if (!ClaimOutput(written, output, name)) return false;
    }
    if (!output.empty() && !WritePngRgb(output, result.data(), outWidth, height)) {
      std::fprintf(stderr, "nimbrel-cli: %s: cannot write %s\n", name.c_str(), output.c_str());
      return false;
    }
  }
  if (options.json) {
    // The depth fields come with the depth outputs, after the ones every run prints.
    std::string separations;
    // Near and far are swapped for crossed eyes here in the same way as in DepthView, so the JSON
    // matches the depth view.
    if (depthFound.outcome == DepthOutcome::Found) {
      const SeparationMap& map = depthFound.map;
      char text[160];
      std::snprintf(text, sizeof text, ",\"separation_near\":%d,\"separation_far\":%d,\"unknown\":%.6f",
                    options.crossEyed ? map.farSeparation : map.nearSeparation,
                    options.crossEyed ? map.nearSeparation : map.farSeparation,
                    depthFound.unknownShare);
      separations = text;
    }
    // One JSON object per line, flushed at once so a reader sees each input as soon as it is done;
    // "output" is null when no revealed picture was written.
    std::printf("{\"file\":%s,\"width\":%d,\"height\":%d,\"depth\":%d,\"repeat_width\":%d,"
                "\"score\":%s,\"output\":%s%s}\n",
                JsonString(path).c_str(), width, height, depth, repeat,
                found ? FloatText(score).c_str() : "null",
                output.empty() ? "null" : JsonString(output).c_str(), separations.c_str());
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // JSON lines, messages and the score curve end lines with LF on every system.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  Options options;
  // Maps the parser's results to exit statuses: 1 means help or version (0), 3 a mesh size out of
  // range (1), and 2 bad usage (2, with a hint).
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed == 1) return 0;
  if (parsed == 3) return 1;
  if (parsed == 2) {
    std::fputs("Try 'nimbrel-cli --help'.\n", stderr);
    return 2;
  }
  // The directory is made once, before any input; the error_code form reports failure instead of
  // throwing.
  if (!options.directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.directory, error);
    if (error) {
      std::fprintf(stderr, "nimbrel-cli: cannot make directory %s: %s\n", options.directory.c_str(),
                   error.message().c_str());
      return 1;
    }
  }
  std::FILE* scores = nullptr;
  if (!options.scoresPath.empty()) {
    // The scores file is opened once and shared by every input, so all candidates of the run go
    // under one header.
    scores = std::fopen(options.scoresPath.c_str(), "wb");
    if (scores == nullptr) {
      std::fprintf(stderr, "nimbrel-cli: cannot write %s: %s\n", options.scoresPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::fputs("file,shift,sum,score\n", scores);
  }

  // The decoders are registered before the first LoadSourceImage.
  RegisterImageDecoders();
  int status = 0;
  std::set<std::string> written;
  for (const std::string& path : options.files) {
    // A failed input sets status 1 but does not stop the run: the remaining inputs are still
    // decoded.
    try {
      if (!DecodeFile(options, path, written, scores)) status = 1;
    } catch (const std::bad_alloc&) {
      // Running out of memory can happen while slot 0 is still loaded, so it is freed before going
      // on to the next input.
      FreeImage(0);
      std::fprintf(stderr, "nimbrel-cli: %s: not enough memory\n", NamePart(path).c_str());
      status = 1;
    }
  }
  // Buffered CSV rows may only fail to reach the disk when the file is closed, so a failed fclose
  // also makes the run fail.
  if (scores != nullptr && std::fclose(scores) != 0) {
    std::fprintf(stderr, "nimbrel-cli: cannot write %s\n", options.scoresPath.c_str());
    status = 1;
  }
  // Releases whatever the image store still holds before exiting.
  FreeAllImages();
  return status;
}
