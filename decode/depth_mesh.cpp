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
#include "decode/parallel.h"

namespace {

// How a line of `count` values is averaged down to `outCount`: each value the mean of the stretch
// of the line it covers, values partly covered counting in part. Output i takes the inputs from
// first[i] on, one share each from shares[start[i]] up to shares[start[i + 1]], and the sum of
// those is divided by length[i].
struct LineAverage {
  std::vector<int> first;
  std::vector<std::size_t> start;
  std::vector<double> shares;
  std::vector<double> length;

  LineAverage(int count, int outCount) {
    const double span = static_cast<double>(count) / outCount;
    start.push_back(0);
    for (int i = 0; i < outCount; ++i) {
      const double low = i * span;
      const double high = std::min((i + 1) * span, static_cast<double>(count));
      first.push_back(static_cast<int>(low));
      for (int p = static_cast<int>(low); p < count && p < high; ++p)
        shares.push_back(std::min(high, p + 1.0) - std::max(low, static_cast<double>(p)));
      start.push_back(shares.size());
      length.push_back(high - low);
    }
  }
};

// The map averaged down to the grid, then stretched again to 0..1 (averaging rounds the peaks off,
// and the solid's relief is measured between the surface's own extremes). Along the rows first,
// then down the columns, a row of the grid at a time from whole rows of the first pass.
std::vector<float> GridHeights(const std::vector<float>& nearness, int width, int height,
                               MeshGrid grid) {
  std::vector<float> heights;
  const int parts = PartsFor(static_cast<std::int64_t>(width) * height, PixelsPerSlice);
  if (grid.width == width && grid.height == height) {
    heights = nearness;
  } else {
    const LineAverage along(width, grid.width), down(height, grid.height);
    std::vector<float> across(static_cast<std::size_t>(grid.width) * height);
    SplitWork(height, parts, [&](std::int64_t firstRow, std::int64_t endRow, int) {
      for (std::int64_t y = firstRow; y < endRow; ++y) {
        const float* in = &nearness[static_cast<std::size_t>(y) * width];
        float* out = &across[static_cast<std::size_t>(y) * grid.width];
        for (int i = 0; i < grid.width; ++i) {
          double sum = 0.0;
          const float* p = in + along.first[i];
          for (std::size_t k = along.start[i]; k < along.start[i + 1]; ++k) sum += along.shares[k] * *p++;
          out[i] = static_cast<float>(sum / along.length[i]);
        }
      }
    });
    heights.resize(static_cast<std::size_t>(grid.width) * grid.height);
    std::vector<double> sums(static_cast<std::size_t>(grid.width) * parts);
    SplitWork(grid.height, parts, [&](std::int64_t firstRow, std::int64_t endRow, int part) {
      double* sum = &sums[static_cast<std::size_t>(grid.width) * part];
      for (std::int64_t j = firstRow; j < endRow; ++j) {
        std::fill(sum, sum + grid.width, 0.0);
        const float* in = &across[static_cast<std::size_t>(down.first[j]) * grid.width];
        for (std::size_t k = down.start[j]; k < down.start[j + 1]; ++k, in += grid.width)
          for (int x = 0; x < grid.width; ++x) sum[x] += down.shares[k] * in[x];
        float* out = &heights[static_cast<std::size_t>(j) * grid.width];
        for (int x = 0; x < grid.width; ++x) out[x] = static_cast<float>(sum[x] / down.length[j]);
      }
    });
  }
  const auto [lowest, highest] = std::minmax_element(heights.begin(), heights.end());
  const float low = *lowest;
  const float range = *highest - low;
  for (float& h : heights) h = range > 0.0f ? (h - low) / range : 0.0f;
  return heights;
}

// ---- Files -------------------------------------------------------------------------------------

// A number little-endian at `at`, whatever the machine's order.
void StoreU32(unsigned char* at, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 4);
  } else {
    at[0] = static_cast<unsigned char>(v), at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v >> 16), at[3] = static_cast<unsigned char>(v >> 24);
  }
}
void StoreFloat(unsigned char* at, float v) { StoreU32(at, std::bit_cast<std::uint32_t>(v)); }

// Bytes gathered in a block and written a block at a time.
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
  void PutU32(std::uint32_t v) {
    unsigned char bytes[4];
    StoreU32(bytes, v);
    Put(bytes, 4);
  }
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

const float* VertexAt(const HeightMesh& mesh, std::uint32_t index) {
  return &mesh.vertices[3 * static_cast<std::size_t>(index)];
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
  mesh.triangles.resize(3 * static_cast<std::size_t>(MeshTriangleCount(grid)));
  std::uint32_t* corner = mesh.triangles.data();
  auto triangle = [&corner](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    corner[0] = a, corner[1] = b, corner[2] = c;
    corner += 3;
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
  // Each triangle's record: its normal, its corners, and two bytes of nothing.
  unsigned char record[50] = {};
  for (std::size_t t = 0; t < count; ++t) {
    const float* a = VertexAt(mesh, mesh.triangles[3 * t]);
    const float* b = VertexAt(mesh, mesh.triangles[3 * t + 1]);
    const float* c = VertexAt(mesh, mesh.triangles[3 * t + 2]);
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (length > 0.0) nx /= length, ny /= length, nz /= length;
    const float values[12] = {static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(nz),
                              a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
    for (int k = 0; k < 12; ++k) StoreFloat(record + 4 * k, values[k]);
    sink->Put(record, sizeof record);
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
  unsigned char bytes[13] = {3};  // a face: its corner count, then its corners
  for (const float v : mesh.vertices) {
    StoreFloat(bytes, v);
    sink->Put(bytes, 4);
  }
  bytes[0] = 3;
  for (std::size_t t = 0; t < faceCount; ++t) {
    for (int k = 0; k < 3; ++k) StoreU32(bytes + 1 + 4 * k, mesh.triangles[3 * t + k]);
    sink->Put(bytes, sizeof bytes);
  }
  return sink->Flush();
}
