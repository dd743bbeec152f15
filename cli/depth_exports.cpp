// SPDX-License-Identifier: MIT
// nimbrel-cli's views of a stereogram's hidden surface, made from its separation map and written
// as PNG pictures and a mesh file.
#include "cli/depth_exports.h"

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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
    if (std::tolower(static_cast<unsigned char>(text[text.size() - length + i])) != ending[i]) return false;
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
  return WritePngRgb(path, pixels.data(), width, height) || Report(name, path);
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

}  // namespace

bool IsMeshFileName(const std::string& path) { return EndsWith(path, ".stl") || EndsWith(path, ".ply"); }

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
  bool ok = true;
  if (!exports.mesh.empty()) {
    const HeightMesh mesh = BuildHeightMesh(nearness, width, height, exports.meshWidth, exports.meshRelief);
    if (mesh.triangles.empty()) {
      std::fprintf(stderr, "nimbrel-cli: %s: a picture %d x %d pixels is too small for a mesh\n",
                   name.c_str(), width, height);
      ok = false;
    } else {
      ok = WriteMesh(exports.mesh, mesh, name) && ok;
    }
  }
  if (exports.relief.empty() && exports.anaglyph.empty() && exports.stereoPair.empty()) return ok;

  std::vector<PixelWord> relief = ShadeRelief(nearness, width, height, true);
  std::vector<float>().swap(nearness);
  if (!exports.relief.empty()) ok = WritePicture(exports.relief, relief, width, height, name) && ok;
  if (exports.anaglyph.empty() && exports.stereoPair.empty()) return ok;

  EyeViews views = RenderEyeViews(relief, filled, crossEyed);
  std::vector<PixelWord>().swap(relief);
  std::vector<std::uint16_t>().swap(filled.values);
  if (!exports.anaglyph.empty())
    ok = WritePicture(exports.anaglyph, ComposeAnaglyph(views), width, height, name) && ok;
  if (!exports.stereoPair.empty())
    ok = WritePicture(exports.stereoPair, ComposeStereoPair(views, width, height, crossEyed),
                      2 * width, height, name) && ok;
  return ok;
}
