// SPDX-License-Identifier: MIT
// What a separation map is turned into for people to look at: the map with its gaps filled, the
// surface's nearness, a shaded relief, the two eyes' views (anaglyph, side-by-side pair) and a
// closed solid for a 3D printer. Pure functions over plain blocks; only the mesh writers touch files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "decode/depth.h"
#include "decode/pixel_buffer.h"

// The map with every unknown pixel given a separation, so that every view of it is whole. Along a
// row, a gap between two known values is interpolated when they lie on one surface (within a pixel,
// and half a pixel more per missing one: a hole in a slope); otherwise it takes the larger
// separation, the surface whose links the nearer one took over (also in pictures for crossed eyes,
// which are drawn with the depth turned over). The strip at a row's end takes the first steady
// surface inwards. Columns are filled too, across gaps on one surface only, and the larger of the
// two fills holds, so a surface hidden all along a row is found above or below. Chance matches are
// dropped first: values whose link would leave the picture, and short runs among unknown pixels
// that match none of the surfaces beside them. A map of width 0 when no pixel is known.
SeparationMap FillSeparationMap(const SeparationMap& map);

// Most stereograms are drawn with whole-pixel separations, so a smooth surface comes out of the
// engine as terraces a pixel of separation apart (with some sub-pixel noise). The filled map with
// every pixel averaged with those around it on its own surface: never across neighbours more than
// 1.5 pixels of separation apart (a surface's edge stays sharp), over a window a 160th of the
// width to either side (at least 2 pixels), along the rows and down the columns, twice. The map is
// averaged where it lies: hand it over with std::move when it is not needed any more.
SeparationMap SmoothSeparationMap(SeparationMap filled);

// The smallest and the largest value of a map (sixteenths; 0 and 0 for an empty one), found on all
// threads.
struct SeparationSpan {
  std::uint16_t lowest, highest;
};
SeparationSpan FindSeparationSpan(const SeparationMap& map);

// How near every pixel of a filled map is, from 0 (the farthest surface in it) to 1 (the nearest),
// proportional to the distance in front of the farthest. A separation s lies s / (E - s) viewing
// distances behind the screen for eyes E apart, E twice the far separation (the geometry the
// pictures are drawn in), so equal steps in separation are not equal steps in depth. A flat map is
// 0 everywhere.
std::vector<float> NearnessMap(const SeparationMap& filled, bool crossEyed);

// The surface lit from the upper left with a gentle ambient term, width x height pixel words.
// Heights are nearness x ReliefDepthShare x width pixels. `tinted`: coloured by nearness (far blue,
// near sand) as well as shaded; otherwise grey.
constexpr float ReliefDepthShare = 0.15f;
std::vector<PixelWord> ShadeRelief(const std::vector<float>& nearness, int width, int height,
                                   bool tinted);

// The same relief a row at a time, on any thread (for making it while it is written). Shade puts
// row y's width pixel words at `out`; `work` holds WorkSize(width) values. The nearness must
// outlive the shader.
class ReliefShader {
 public:
  ReliefShader(const std::vector<float>& nearness, int width, int height, bool tinted);
  static std::size_t WorkSize(int width) { return 6 * (static_cast<std::size_t>(width) + 2); }
  void Shade(int y, float* work, PixelWord* out) const;

  struct Colour {
    float red, green, blue;
  };

 private:
  const std::vector<float>& nearness_;
  int width_, height_;
  float slopeScale_;
  std::vector<Colour> tints_;  // by nearness, already divided by a flat surface's shade
};

// A picture of the surface as the left and the right eye see it, from the filled map's separations:
// a point lies as many pixels nearer than the farthest surface as its separation differs from the
// farthest one (the stereogram's own eye separation), and the two views show it that many pixels
// apart, the left view to the right, so that the farthest surface lies in the screen and nearer
// ones in front of it. Hidden surfaces are hidden; what one eye sees behind an edge shows the
// surface behind.
struct EyeViews {
  std::vector<PixelWord> left;   // width x height
  std::vector<PixelWord> right;  // width x height
};
EyeViews RenderEyeViews(const std::vector<PixelWord>& picture, const SeparationMap& filled,
                        bool crossEyed);

// The same views a row at a time, on any thread (for making them while they are written): Render
// draws row y of both views (width pixel words each) from row y of the picture; `work` holds
// WorkSize(width) values. The map must outlive the renderer.
class EyeViewRenderer {
 public:
  EyeViewRenderer(const SeparationMap& filled, bool crossEyed);
  static std::size_t WorkSize(int width) { return 3 * static_cast<std::size_t>(width); }
  void Render(int y, const PixelWord* picture, std::int32_t* work, PixelWord* left,
              PixelWord* right) const;

 private:
  const SeparationMap& filled_;
  int farthest_;  // the farthest surface's separation, where both views agree
};

// Red/cyan anaglyph (left eye red) of the views' grey levels, width x height; a row of it from a
// row of each view.
std::vector<PixelWord> ComposeAnaglyph(const EyeViews& views);
void AnaglyphRow(const PixelWord* left, const PixelWord* right, int width, PixelWord* out);

// A closed solid for printing, in millimetres: the surface on top, four walls, a flat base at z = 0.
// Triangles are wound counter-clockwise seen from outside.
struct HeightMesh {
  std::vector<float> vertices;           // x, y, z of each vertex
  std::vector<std::uint32_t> triangles;  // three vertex indices each
};
constexpr int MeshTriangleLimit = 500000;
constexpr double MeshBaseMm = 2.0;       // the base's thickness below the farthest surface

// The grid of the surface's samples, gridWidth x gridHeight, for a map of width x height: the map
// itself when its solid fits in `maxTriangles`, else the largest grid of the same shape that does.
struct MeshGrid {
  int width;
  int height;
};
MeshGrid ChooseMeshGrid(int width, int height, int maxTriangles);
std::int64_t MeshTriangleCount(MeshGrid grid);

// The solid of a nearness map: widthMm across (x), the picture's top row at the far end (largest
// y), the surface's heights from MeshBaseMm (farthest) to MeshBaseMm + reliefMm (nearest). Larger
// maps are averaged down to ChooseMeshGrid's grid first. Empty for a map less than 2 pixels wide or
// high, or sizes that are not positive.
HeightMesh BuildHeightMesh(const std::vector<float>& nearness, int width, int height,
                           double widthMm, double reliefMm, int maxTriangles = MeshTriangleLimit);

// Binary STL and binary little-endian PLY, written to an open file from its current place; false
// when a write failed.
bool WriteMeshStl(const HeightMesh& mesh, std::FILE* file);
bool WriteMeshPly(const HeightMesh& mesh, std::FILE* file);
