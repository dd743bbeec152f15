// SPDX-License-Identifier: MIT
// nimbrel-cli's views of a stereogram's hidden surface, made from its separation map and written
// as PNG pictures and a mesh file.
#include "cli/depth_exports.h"

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/file_write.h"
#include "cli/png_write.h"
#include "decode/depth_views.h"

namespace {

bool EndsWith(const std::string& text, const char* ending) {
  const std::size_t length = std::strlen(ending);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - length + i])) != ending[i])
      return false;
  return true;
}

bool Report(const std::string& name, const std::string& path) {
  std::fprintf(stderr, "nimbrel-cli: %s: cannot write %s%s%s\n", name.c_str(), path.c_str(),
               errno != 0 ? ": " : "", errno != 0 ? std::strerror(errno) : "");
  return false;
}

bool WritePicture(const std::string& path, const std::vector<PixelWord>& pixels, int width,
                  int height, const std::string& name) {
  errno = 0;
  return WritePngRgb(path, pixels.data(), width, height, PngContent::Smooth) || Report(name, path);
}

bool WriteMesh(const std::string& path, const HeightMesh& mesh, const std::string& name) {
  const auto stl = [](std::FILE* file, const void* solid) {
    return WriteMeshStl(*static_cast<const HeightMesh*>(solid), file);
  };
  const auto ply = [](std::FILE* file, const void* solid) {
    return WriteMeshPly(*static_cast<const HeightMesh*>(solid), file);
  };
  errno = 0;
  return WriteFileWhole(path, EndsWith(path, ".ply") ? +ply : +stl, &mesh) || Report(name, path);
}

// Runs a piece of work on a thread of its own while the caller goes on (on the caller's thread when
// no thread can be started). Wait() returns what the work returned, or throws what it threw; the
// destructor waits too, so the work never outlives what it reads.
class Helper {
 public:
  template <typename Work>
  explicit Helper(Work work) {
    try {
      thread_ = std::thread([this, work] {
        try {
          ok_ = work();
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      ok_ = work();
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (thread_.joinable()) thread_.join();
  }
  bool Wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return ok_;
  }

 private:
  std::thread thread_;
  bool ok_ = false;
  std::exception_ptr failure_;
};

// The anaglyph and pair asked for, and the relief's file, from the filled map and the relief. Each
// file is written while the next picture is made; what is no longer needed is let go on the way.
bool WritePictures(SeparationMap& filled, std::vector<PixelWord> relief,
                   const DepthExports& exports, bool crossEyed, const std::string& name) {
  const int width = filled.width;
  const int height = filled.height;
  bool ok = true;
  EyeViews views;
  {
    // The relief's file is written while the eyes' views are drawn from it.
    Helper reliefFile([&] {
      return exports.relief.empty() || WritePicture(exports.relief, relief, width, height, name);
    });
    if (!exports.anaglyph.empty() || !exports.stereoPair.empty())
      views = RenderEyeViews(relief, filled, crossEyed);
    ok = reliefFile.Wait();
  }
  if (views.left.empty()) return ok;
  std::vector<PixelWord>().swap(relief);
  std::vector<std::uint16_t>().swap(filled.values);

  // The anaglyph's file is written while the pair is, its rows made from the views' on the way.
  struct Anaglyph {
    const EyeViews& views;
    int width;
  } const source{views, width};
  const auto anaglyphRow = [](const void* context, int y, PixelWord* out) {
    const auto& [views, width] = *static_cast<const Anaglyph*>(context);
    const std::size_t at = static_cast<std::size_t>(y) * width;
    AnaglyphRow(&views.left[at], &views.right[at], width, out);
  };
  Helper anaglyphFile([&] {
    errno = 0;
    return exports.anaglyph.empty() ||
           WritePngRgbRows(exports.anaglyph, anaglyphRow, &source, width, height, PngContent::Smooth) ||
           Report(name, exports.anaglyph);
  });
  if (!exports.stereoPair.empty()) {
    const PairHalves halves = StereoPairHalves(views, crossEyed);
    errno = 0;
    ok = (WritePngRgbPair(exports.stereoPair, halves.left.data(), halves.right.data(), width,
                          height, PngContent::Smooth) ||
          Report(name, exports.stereoPair)) &&
         ok;
  }
  return anaglyphFile.Wait() && ok;
}

}  // namespace

bool IsMeshFileName(const std::string& path) {
  return EndsWith(path, ".stl") || EndsWith(path, ".ply");
}

bool WriteDepthExports(const SeparationMap& map, const DepthExports& exports, bool crossEyed,
                       const std::string& name) {
  SeparationMap filled = SmoothSeparationMap(FillSeparationMap(map));
  if (filled.width == 0) {
    std::fprintf(stderr, "nimbrel-cli: %s: no depth was found to show\n", name.c_str());
    return false;
  }
  const int width = filled.width;
  const int height = filled.height;
  std::vector<float> nearness = NearnessMap(filled, crossEyed);
  HeightMesh solid;
  if (!exports.mesh.empty()) {
    solid = BuildHeightMesh(nearness, width, height, exports.meshWidth, exports.meshRelief);
    if (solid.triangles.empty()) {
      std::fprintf(stderr, "nimbrel-cli: %s: a picture %d x %d pixels is too small for a mesh\n",
                   name.c_str(), width, height);
      return false;
    }
  }
  // The mesh's file is written while the pictures are made.
  Helper mesh([&] { return exports.mesh.empty() || WriteMesh(exports.mesh, solid, name); });
  bool pictures = true;
  if (!exports.relief.empty() || !exports.anaglyph.empty() || !exports.stereoPair.empty()) {
    std::vector<PixelWord> relief = ShadeRelief(nearness, width, height, true);
    std::vector<float>().swap(nearness);
    pictures = WritePictures(filled, std::move(relief), exports, crossEyed, name);
  }
  return mesh.Wait() && pictures;
}
