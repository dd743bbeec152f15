// SPDX-License-Identifier: MIT
// The hidden surface as a closed solid for a 3D printer (top from the depth, walls, a flat base),
// and its binary STL and PLY files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "decode/depth_views.h"

namespace {

// Averages `count` values `stride` apart down to `outCount` values `outStride` apart, each the mean
// of the stretch of the line it covers (partly covered values count in part).
void AverageLine(const float* in, std::ptrdiff_t stride, int count, float* out,
                 std::ptrdiff_t outStride, int outCount) {
  const double span = static_cast<double>(count) / outCount;
  for (int i = 0; i < outCount; ++i) {
    const double low = i * span;
    const double high = std::min((i + 1) * span, static_cast<double>(count));
    double sum = 0.0;
    for (int p = static_cast<int>(low); p < count && p < high; ++p) {
      const double cover = std::min(high, p + 1.0) - std::max(low, static_cast<double>(p));
      sum += cover * in[p * stride];
    }
    out[i * outStride] = static_cast<float>(sum / (high - low));
  }
}

// The map averaged down to the grid, then stretched again to 0..1 (averaging rounds the peaks off,
// and the solid's relief is measured between the surface's own extremes).
std::vector<float> GridHeights(const std::vector<float>& nearness, int width, int height,
                               MeshGrid grid) {
  std::vector<float> heights;
  if (grid.width == width && grid.height == height) {
    heights = nearness;
  } else {
    std::vector<float> across(static_cast<std::size_t>(grid.width) * height);
    for (int y = 0; y < height; ++y)
      AverageLine(&nearness[static_cast<std::size_t>(y) * width], 1, width,
                  &across[static_cast<std::size_t>(y) * grid.width], 1, grid.width);
    heights.resize(static_cast<std::size_t>(grid.width) * grid.height);
    for (int x = 0; x < grid.width; ++x)
      AverageLine(&across[x], grid.width, height, &heights[x], grid.width, grid.height);
  }
  const auto [lowest, highest] = std::minmax_element(heights.begin(), heights.end());
  const float low = *lowest;
  const float range = *highest - low;
  for (float& h : heights) h = range > 0.0f ? (h - low) / range : 0.0f;
  return heights;
}

// ---- Files -------------------------------------------------------------------------------------

// Bytes gathered in a block and written a block at a time; numbers little-endian whatever the
// machine's order.
class ByteSink {
 public:
  explicit ByteSink(std::FILE* file) : file_(file) {}
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  void Put(const void* data, std::size_t size) {
    if (used_ + size > sizeof block_) Flush();
    if (size > sizeof block_) {
      failed_ = failed_ || std::fwrite(data, 1, size, file_) != size;
      return;
    }
    std::memcpy(block_ + used_, data, size);
    used_ += size;
  }
  void PutU8(std::uint8_t v) { Put(&v, 1); }
  void PutU16(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    Put(b, 2);
  }
  void PutU32(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      Put(&v, 4);
    } else {
      const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 24)};
      Put(b, 4);
    }
  }
  void PutFloat(float v) { PutU32(std::bit_cast<std::uint32_t>(v)); }
  // Writes what is gathered; false once any write has failed.
  bool Flush() {
    if (used_ > 0) failed_ = failed_ || std::fwrite(block_, 1, used_, file_) != used_;
    used_ = 0;
    return !failed_;
  }

 private:
  std::FILE* file_;
  unsigned char block_[1 << 16];
  std::size_t used_ = 0;
  bool failed_ = false;
};

struct Point {
  float x, y, z;
};

Point VertexAt(const HeightMesh& mesh, std::uint32_t index) {
  const float* v = &mesh.vertices[3 * static_cast<std::size_t>(index)];
  return {v[0], v[1], v[2]};
}

}  // namespace

std::int64_t MeshTriangleCount(MeshGrid grid) {
  const std::int64_t w = grid.width - 1;
  const std::int64_t h = grid.height - 1;
  // The top, then the walls (two triangles a boundary step) and the base (one each).
  return 2 * w * h + 3 * 2 * (w + h);
}

MeshGrid ChooseMeshGrid(int width, int height, int maxTriangles) {
  MeshGrid grid{width, height};
  if (width < 2 || height < 2 || MeshTriangleCount(grid) <= maxTriangles) return grid;
  double scale = std::sqrt(maxTriangles / (2.0 * width * height));
  for (;;) {
    grid = {std::max(2, static_cast<int>(width * scale)), std::max(2, static_cast<int>(height * scale))};
    if (MeshTriangleCount(grid) <= maxTriangles || (grid.width == 2 && grid.height == 2)) return grid;
    scale *= 0.995;
  }
}

HeightMesh BuildHeightMesh(const std::vector<float>& nearness, int width, int height,
                           double widthMm, double reliefMm, int maxTriangles) {
  HeightMesh mesh;
  if (width < 2 || height < 2 || nearness.size() != static_cast<std::size_t>(width) * height ||
      !(widthMm > 0.0) || !(reliefMm > 0.0))
    return mesh;
  const MeshGrid grid = ChooseMeshGrid(width, height, maxTriangles);
  const std::vector<float> heights = GridHeights(nearness, width, height, grid);

  // Grid samples are spaced evenly across widthMm; a sample covers width / grid.width by
  // height / grid.height pixels of the map, which sets the spacing along y.
  const double stepX = widthMm / (grid.width - 1);
  const double stepY = stepX * (static_cast<double>(height) / grid.height) /
                       (static_cast<double>(width) / grid.width);
  const std::size_t top = static_cast<std::size_t>(grid.width) * grid.height;
  const int boundary = 2 * (grid.width - 1) + 2 * (grid.height - 1);
  mesh.vertices.reserve(3 * (top + boundary + 1));
  auto add = [&mesh](double x, double y, double z) {
    mesh.vertices.push_back(static_cast<float>(x));
    mesh.vertices.push_back(static_cast<float>(y));
    mesh.vertices.push_back(static_cast<float>(z));
  };
  for (int j = 0; j < grid.height; ++j)
    for (int i = 0; i < grid.width; ++i)
      add(i * stepX, (grid.height - 1 - j) * stepY,
          MeshBaseMm + reliefMm * heights[static_cast<std::size_t>(j) * grid.width + i]);

  auto index = [&grid](int i, int j) { return static_cast<std::uint32_t>(j * grid.width + i); };
  mesh.triangles.reserve(3 * static_cast<std::size_t>(MeshTriangleCount(grid)));
  auto triangle = [&mesh](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    mesh.triangles.insert(mesh.triangles.end(), {a, b, c});
  };
  // Top: row j + 1 lies nearer y = 0 than row j, so (i, j + 1), (i + 1, j + 1), (i + 1, j), (i, j)
  // go counter-clockwise seen from above.
  for (int j = 0; j + 1 < grid.height; ++j)
    for (int i = 0; i + 1 < grid.width; ++i) {
      triangle(index(i, j + 1), index(i + 1, j + 1), index(i + 1, j));
      triangle(index(i, j + 1), index(i + 1, j), index(i, j));
    }

  // The top's boundary counter-clockwise seen from above, starting at the corner at the origin.
  std::vector<std::uint32_t> rim;
  rim.reserve(boundary);
  for (int i = 0; i + 1 < grid.width; ++i) rim.push_back(index(i, grid.height - 1));
  for (int j = grid.height - 1; j > 0; --j) rim.push_back(index(grid.width - 1, j));
  for (int i = grid.width - 1; i > 0; --i) rim.push_back(index(i, 0));
  for (int j = 0; j + 1 < grid.height; ++j) rim.push_back(index(0, j));
  // A base vertex under each rim vertex, and one in the middle of the base that fans the base out
  // without slivers (rim vertices along a side are in line with each other).
  const auto firstBase = static_cast<std::uint32_t>(top);
  for (const std::uint32_t v : rim) add(mesh.vertices[3 * v], mesh.vertices[3 * v + 1], 0.0);
  const auto middle = static_cast<std::uint32_t>(top + rim.size());
  add(stepX * (grid.width - 1) / 2.0, stepY * (grid.height - 1) / 2.0, 0.0);
  for (int k = 0; k < boundary; ++k) {
    const int next = (k + 1) % boundary;
    const std::uint32_t topHere = rim[k], topNext = rim[next];
    const std::uint32_t baseHere = firstBase + k, baseNext = firstBase + next;
    // Outside lies to the right of the rim's direction; seen from there the wall goes base here,
    // base next, top next, top here counter-clockwise. The base faces down.
    triangle(baseHere, baseNext, topNext);
    triangle(baseHere, topNext, topHere);
    triangle(middle, baseNext, baseHere);
  }
  return mesh;
}

bool WriteMeshStl(const HeightMesh& mesh, std::FILE* file) {
  auto sink = std::make_unique<ByteSink>(file);
  char header[80] = {};
  std::snprintf(header, sizeof header, "Nimbrel: the surface hidden in a stereogram, millimetres");
  sink->Put(header, sizeof header);
  const std::size_t count = mesh.triangles.size() / 3;
  sink->PutU32(static_cast<std::uint32_t>(count));
  for (std::size_t t = 0; t < count; ++t) {
    const Point a = VertexAt(mesh, mesh.triangles[3 * t]);
    const Point b = VertexAt(mesh, mesh.triangles[3 * t + 1]);
    const Point c = VertexAt(mesh, mesh.triangles[3 * t + 2]);
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (length > 0.0) nx /= length, ny /= length, nz /= length;
    const float record[12] = {static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(nz),
                              a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z};
    for (const float v : record) sink->PutFloat(v);
    sink->PutU16(0);
  }
  return sink->Flush();
}

bool WriteMeshPly(const HeightMesh& mesh, std::FILE* file) {
  auto sink = std::make_unique<ByteSink>(file);
  const std::size_t vertexCount = mesh.vertices.size() / 3;
  const std::size_t faceCount = mesh.triangles.size() / 3;
  char header[400];
  const int length = std::snprintf(
      header, sizeof header,
      "ply\nformat binary_little_endian 1.0\n"
      "comment Nimbrel: the surface hidden in a stereogram, millimetres\n"
      "element vertex %llu\nproperty float x\nproperty float y\nproperty float z\n"
      "element face %llu\nproperty list uchar int vertex_indices\nend_header\n",
      static_cast<unsigned long long>(vertexCount), static_cast<unsigned long long>(faceCount));
  sink->Put(header, static_cast<std::size_t>(length));
  for (const float v : mesh.vertices) sink->PutFloat(v);
  for (std::size_t t = 0; t < faceCount; ++t) {
    sink->PutU8(3);
    for (int k = 0; k < 3; ++k) sink->PutU32(mesh.triangles[3 * t + k]);
  }
  return sink->Flush();
}
