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

// What the pictures' rows are made from, and where each picture asked for goes among the rows a
// band is made into (-1: not asked for).
struct PictureSource {
  const ReliefShader& shader;
  const EyeViewRenderer& renderer;
  int width;
  bool crossEyed;
  int relief, anaglyph, pair;
};

// Rows [first, end) of the relief, the anaglyph and the pair (the eyes' views side by side), each
// row of the relief made once and the views drawn from it.
void MakePictureRows(const void* context, int first, int end, PixelWord* const* rows) {
  const PictureSource& source = *static_cast<const PictureSource*>(context);
  const int width = source.width;
  const bool views = source.anaglyph >= 0 || source.pair >= 0;
  std::vector<float> shading(ReliefShader::WorkSize(width));
  std::vector<std::int32_t> drawing(EyeViewRenderer::WorkSize(width));
  std::vector<PixelWord> spare(3 * static_cast<std::size_t>(width));  // rows not asked for
  for (int y = first; y < end; ++y) {
    const auto at = [&](int picture, int wide) {
      return rows[picture] + static_cast<std::size_t>(y - first) * wide * width;
    };
    PixelWord* relief = source.relief >= 0 ? at(source.relief, 1) : spare.data();
    source.shader.Shade(y, shading.data(), relief);
    if (!views) continue;
    // The pair shows the left view on the left for parallel viewing, on the right for crossed eyes.
    PixelWord* left = spare.data() + width;
    PixelWord* right = left + width;
    if (source.pair >= 0) {
      PixelWord* pair = at(source.pair, 2);
      left = source.crossEyed ? pair + width : pair;
      right = source.crossEyed ? pair : pair + width;
    }
    source.renderer.Render(y, relief, drawing.data(), left, right);
    if (source.anaglyph >= 0) AnaglyphRow(left, right, width, at(source.anaglyph, 1));
  }
}

// The relief, anaglyph and pair asked for, made a band of rows at a time while their files are
// written, from the nearness and the filled map.
bool WritePictures(const std::vector<float>& nearness, const SeparationMap& filled,
                   const DepthExports& exports, bool crossEyed, const std::string& name) {
  const int width = filled.width;
  const ReliefShader shader(nearness, width, filled.height, true);
  const EyeViewRenderer renderer(filled, crossEyed);
  std::vector<PngPicture> pictures;
  const auto add = [&](const std::string& path, int wide) {
    if (path.empty()) return -1;
    pictures.push_back({path, wide * width});
    return static_cast<int>(pictures.size()) - 1;
  };
  PictureSource source{shader, renderer, width, crossEyed, -1, -1, -1};
  source.relief = add(exports.relief, 1);
  source.anaglyph = add(exports.anaglyph, 1);
  source.pair = add(exports.stereoPair, 2);
  errno = 0;
  const std::vector<bool> written =
      WritePngRgbTogether(pictures, filled.height, PngContent::Smooth, MakePictureRows, &source);
  bool ok = true;
  for (std::size_t i = 0; i < pictures.size(); ++i)
    ok = (written[i] || Report(name, pictures[i].path)) && ok;
  return ok;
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
  const std::vector<float> nearness = NearnessMap(filled, crossEyed);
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
  const bool pictures = (exports.relief.empty() && exports.anaglyph.empty() &&
                         exports.stereoPair.empty()) ||
                        WritePictures(nearness, filled, exports, crossEyed, name);
  return mesh.Wait() && pictures;
}
