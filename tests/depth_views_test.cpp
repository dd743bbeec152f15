// SPDX-License-Identifier: MIT
// The views of a separation map: filling, nearness, shaded relief, the eyes' views, anaglyph and
// pair, the printable solid and its files. Maps are drawn here with the stereogram generator's
// separation formula, or made by the depth test harness (the true separation on every checkable
// pixel of a pamstereogram rendering) where the hidden surfaces matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "decode/depth_views.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace {

// ---- Maps --------------------------------------------------------------------------------------

// pamstereogram's separation for depth level `level` (0 far .. 255 near), planes near and far.
int TrueSeparation(int level, int near, int far, bool crossEyed) {
  double z = level / 255.0;
  if (crossEyed) z = 1.0 - z;
  const double mu = 2.0 * (far - near) / (2.0 * far - near);
  return static_cast<int>(std::floor((1.0 - mu * z) * 2.0 * far / (2.0 - mu * z) + 0.5));
}

using Scene = std::function<double(double x, double y, int width, int height)>;

double Sphere(double x, double y, int width, int height) {
  const double radius = 0.38 * std::min(width, height);
  const double r2 = ((x - width / 2.0) * (x - width / 2.0) + (y - height / 2.0) * (y - height / 2.0)) /
                    (radius * radius);
  return std::sqrt(std::clamp(1.0 - r2, 0.0, 1.0));
}

double Boxes(double x, double y, int width, int height) {
  auto in = [&](double top, double bottom, double left, double right) {
    return y >= static_cast<int>(top * height) && y < static_cast<int>(bottom * height) &&
           x >= static_cast<int>(left * width) && x < static_cast<int>(right * width);
  };
  if (in(0.35, 0.80, 0.30, 0.60)) return 1.0;
  if (in(0.15, 0.55, 0.12, 0.45)) return 0.5;
  if (in(0.20, 0.75, 0.68, 0.88)) return 0.25;
  return 0.0;
}

double Ridge(double x, double y, int width, int height) {
  const double ramp = y / std::max(height - 1, 1);
  const double ridge = std::clamp(1.0 - std::abs(x - width / 2.0) / (0.15 * width), 0.0, 1.0);
  return std::clamp(0.6 * ramp + 0.4 * ridge, 0.0, 1.0);
}

struct Drawn {
  SeparationMap map;            // links leaving the picture unknown, as a depth engine leaves them
  std::vector<int> levels;      // the drawn depth, 0 far .. 255 near
};

Drawn Draw(const Scene& scene, int width, int height, int near, int far, bool crossEyed) {
  Drawn drawn;
  drawn.map = {width, height, near, far, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int level = static_cast<int>(std::lround(scene(x, y, width, height) * 255.0));
      const int s = TrueSeparation(level, near, far, crossEyed);
      const int left = x - s / 2;
      const bool inside = left >= 0 && left + s < width;
      drawn.map.values.push_back(static_cast<std::uint16_t>(inside ? s * SeparationScale : 0));
      drawn.levels.push_back(level);
    }
  return drawn;
}

// An 8- or 16-bit binary PGM without comments; empty when it cannot be read.
std::vector<int> ReadPgm(const std::string& path, int& width, int& height) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  if (!in || magic != "P5" || width <= 0 || height <= 0) return {};
  const int bytes = maxval > 255 ? 2 : 1;
  std::vector<unsigned char> raw(static_cast<std::size_t>(width) * height * bytes);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (!in) return {};
  std::vector<int> values(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = bytes == 2 ? raw[2 * i] << 8 | raw[2 * i + 1] : raw[i];
  return values;
}

// The harness's truth for one scene: the true separation on its checkable pixels, 0 elsewhere.
// False (with the reason) when the harness cannot run here.
bool HarnessTruth(const std::string& scene, int width, int height, int near, int far,
                  bool crossEyed, Drawn& truth, std::string& why) {
  if (std::system("command -v pamstereogram >/dev/null 2>&1 && "
                  "/usr/bin/python3 -c 'import numpy, PIL' >/dev/null 2>&1") != 0) {
    why = "the depth harness needs netpbm and /usr/bin/python3 with numpy and PIL";
    return false;
  }
  const std::string dir = MakeTempDir();
  const std::string prefix = dir + "/" + scene;
  const std::string command = "/usr/bin/python3 " + FixturesDir() + "/../depth/write_truth_map.py " +
                              scene + " " + std::to_string(width) + " " + std::to_string(height) +
                              " " + std::to_string(near) + " " + std::to_string(far) +
                              (crossEyed ? " crosseyed " : " ") + prefix;
  if (std::system(command.c_str()) != 0) {
    why = "the harness failed: " + command;
    return false;
  }
  int w = 0, h = 0, lw = 0, lh = 0;
  const std::vector<int> separation = ReadPgm(prefix + ".separation.pgm", w, h);
  truth.levels = ReadPgm(prefix + ".levels.pgm", lw, lh);
  std::filesystem::remove_all(dir);
  if (w != width || h != height || lw != width || lh != height) {
    why = "the harness wrote no readable map";
    return false;
  }
  truth.map = {width, height, near, far, std::vector<std::uint16_t>(separation.begin(), separation.end())};
  return true;
}

// ---- Filling -----------------------------------------------------------------------------------

// A row of `width` unknown values with some set: {column, value}.
std::vector<std::uint16_t> Row(int width, std::initializer_list<std::pair<int, std::uint16_t>> set) {
  std::vector<std::uint16_t> row(static_cast<std::size_t>(width), 0);
  for (const auto& [x, value] : set) row[x] = value;
  return row;
}

std::vector<std::uint16_t> Concat(std::initializer_list<std::vector<std::uint16_t>> parts) {
  std::vector<std::uint16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(FillSeparationMap, SmallMaps) {
  constexpr std::uint16_t P = SeparationScale;  // one pixel
  struct Case {
    const char* what;
    int width, height;
    std::vector<std::uint16_t> in, out;
  };
  const Case cases[] = {
      {"gap beside an edge takes the larger separation", 6, 1,
       {20 * P, 20 * P, 0, 0, 30 * P, 30 * P}, {20 * P, 20 * P, 30 * P, 30 * P, 30 * P, 30 * P}},
      {"larger separation on the left", 5, 1, {30 * P, 0, 0, 0, 20 * P},
       {30 * P, 30 * P, 30 * P, 30 * P, 20 * P}},
      {"within a pixel: one surface, interpolated", 5, 1, {320, 0, 0, 0, 332},
       {320, 323, 326, 329, 332}},
      {"row ends take the one known value beside them", 6, 1, {0, 0, 25 * P, 27 * P, 0, 0},
       {25 * P, 25 * P, 25 * P, 27 * P, 27 * P, 27 * P}},
      {"a row with nothing known comes from the rows around it", 3, 3,
       {20 * P, 320, 20 * P, 0, 0, 0, 30 * P, 324, 20 * P},
       {20 * P, 320, 20 * P, 30 * P, 322, 20 * P, 30 * P, 324, 20 * P}},
      {"first and last rows unknown", 2, 4, {0, 0, 400, 400, 0, 0, 500, 500},
       {400, 400, 400, 400, 500, 500, 500, 500}},
      {"a wall hidden all along a row by two objects shows above and below them", 5, 3,
       {30 * P, 30 * P, 30 * P, 30 * P, 30 * P, 20 * P, 0, 0, 25 * P, 25 * P, 30 * P, 30 * P, 30 * P,
        30 * P, 30 * P},
       {30 * P, 30 * P, 30 * P, 30 * P, 30 * P, 20 * P, 30 * P, 30 * P, 25 * P, 25 * P, 30 * P,
        30 * P, 30 * P, 30 * P, 30 * P}},
      {"a single known pixel fills everything", 3, 2, {0, 0, 0, 0, 7, 0},
       {7, 7, 7, 7, 7, 7}},
      {"nothing to fill", 2, 1, {10, 11}, {10, 11}},
      // Rows wider than a surface's run, with separations their width can hold.
      {"a chance match in an edge strip is dropped, and links leaving the picture", 24, 1,
       Row(24, {{3, 2 * P}, {4, 2 * P}, {6, 4 * P}, {7, 4 * P}, {8, 4 * P}, {9, 4 * P}, {10, 4 * P},
                {11, 4 * P}, {12, 4 * P}, {13, 4 * P}, {14, 4 * P}, {15, 4 * P}, {16, 4 * P},
                {17, 4 * P}, {18, 4 * P}, {19, 4 * P}, {20, 4 * P}, {21, 4 * P}, {22, 4 * P},
                {23, 4 * P}}),
       std::vector<std::uint16_t>(24, 4 * P)},
      {"a short run between the surfaces beside it stays; narrow holes are interpolated", 40, 1,
       Concat({std::vector<std::uint16_t>(15, 6 * P), {0, 5 * P, 5 * P, 0},
               std::vector<std::uint16_t>(21, 4 * P)}),
       Concat({std::vector<std::uint16_t>(15, 6 * P), {88, 5 * P, 5 * P, 72},
               std::vector<std::uint16_t>(21, 4 * P)})},
      {"short runs alone in their row stay", 6, 1, {0, 5 * P, 0, 0, 7 * P, 0},
       {5 * P, 5 * P, 7 * P, 7 * P, 7 * P, 7 * P}},
  };
  for (const Case& c : cases) {
    const SeparationMap filled = FillSeparationMap({c.width, c.height, 16, 32, c.in});
    EXPECT_EQ(filled.values, c.out) << c.what;
    EXPECT_EQ(filled.width, c.width) << c.what;
    EXPECT_EQ(filled.farSeparation, 32) << c.what;
  }
  EXPECT_EQ(FillSeparationMap({3, 2, 16, 32, std::vector<std::uint16_t>(6, 0)}).width, 0)
      << "a map that knows nothing cannot be filled";
  EXPECT_EQ(FillSeparationMap({3, 2, 16, 32, std::vector<std::uint16_t>(5, 9)}).width, 0)
      << "values that do not cover the map";
}

// Whole-pixel separations make terraces of a smooth surface; averaging within a surface turns them
// into slopes and leaves a surface's edge where it was.
TEST(SmoothSeparationMap, TerracesBecomeSlopesAndEdgesStay) {
  constexpr int W = 320, H = 40;
  constexpr std::uint16_t P = SeparationScale;
  std::vector<std::uint16_t> stairs, edge;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      stairs.push_back(static_cast<std::uint16_t>((40 + x / 10) * P));    // a pixel every 10 columns
      edge.push_back(static_cast<std::uint16_t>((x < W / 2 ? 40 : 42) * P));  // two pixels at once
    }
  const SeparationMap smoothStairs = SmoothSeparationMap({W, H, 40, 72, stairs});
  const SeparationMap smoothEdge = SmoothSeparationMap({W, H, 40, 42, edge});
  ASSERT_EQ(smoothStairs.values.size(), stairs.size());
  EXPECT_EQ(smoothEdge.values, edge) << "a step of two pixels is an edge between two flat surfaces";
  // Inside (clear of the ends, where the window shrinks), neighbours differ by a tenth of a pixel
  // as the slope does, never by the terraces' whole pixel.
  int steepest = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 20; x + 1 < W - 20; ++x)
      steepest = std::max(steepest, std::abs(smoothStairs.values[y * W + x + 1] - smoothStairs.values[y * W + x]));
  EXPECT_LE(steepest, 4) << "sixteenths between neighbours";
  for (int x = 20; x < W - 20; ++x)
    EXPECT_NEAR(smoothStairs.values[H / 2 * W + x], (40 + (x - 4.5) / 10.0) * P, 0.6 * P) << "column " << x;
}

struct HarnessCase {
  const char* scene;
  bool crossEyed;
  double hiddenFound;  // the share of hidden pixels the fill must get within a pixel
};
const HarnessCase HarnessCases[] = {
    // A sphere's steepest rim cannot be matched either, and there the surface behind is a guess
    // a pixel or more off; drawn for crossed eyes its depth is turned over and the rim is all of
    // its flank, which the fill flattens into the top (not held to anything).
    {"sphere", false, 0.5}, {"boxes", false, 0.99}, {"steps", false, 0.99}, {"ramp", false, 0.99},
    {"boxes", true, 0.99},  {"sphere", true, 0.0},
};
constexpr int HarnessWidth = 240, HarnessHeight = 120, HarnessNear = 24, HarnessFar = 56;

// A case's drawn truth and its name in messages; false, with the reason in why, when it cannot be
// drawn here.
bool DrawHarnessCase(const HarnessCase& c, Drawn& truth, std::string& what, std::string& why) {
  what = std::string(c.scene) + (c.crossEyed ? " crossed" : " parallel");
  return HarnessTruth(c.scene, HarnessWidth, HarnessHeight, HarnessNear, HarnessFar, c.crossEyed,
                      truth, why);
}

// Unknown pixels between known ones in their row are hidden surfaces: those of a box or a step lie
// on the wall behind it, and the fill must find the wall even where two boxes hide it all along the
// row. (The edge strips are a guess: the surface beside them goes on.)
TEST(FillSeparationMap, HiddenSurfacesTakeTheSurfaceBehind) {
  for (const HarnessCase& c : HarnessCases) {
    Drawn truth;
    std::string what, why;
    if (!DrawHarnessCase(c, truth, what, why)) GTEST_SKIP() << why;
    const SeparationMap filled = FillSeparationMap(truth.map);
    ASSERT_EQ(filled.values.size(), truth.map.values.size()) << what;
    int hidden = 0, close = 0;
    for (int y = 0; y < HarnessHeight; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * HarnessWidth;
      int first = HarnessWidth, last = -1;
      for (int x = 0; x < HarnessWidth; ++x)
        if (truth.map.values[row + x] != 0) first = std::min(first, x), last = x;
      for (int x = 0; x < HarnessWidth; ++x) {
        const std::size_t i = row + x;
        ASSERT_NE(filled.values[i], 0) << what << " pixel " << x << ", " << y;
        if (truth.map.values[i] != 0) {
          ASSERT_EQ(filled.values[i], truth.map.values[i]) << what << ": a known pixel changed";
        } else if (x > first && x < last) {
          ++hidden;
          const int s = TrueSeparation(truth.levels[i], HarnessNear, HarnessFar, c.crossEyed);
          close += std::abs(filled.values[i] - s * SeparationScale) <= SeparationScale;
        }
      }
    }
    EXPECT_GE(close, c.hiddenFound * hidden) << what << ": hidden pixels filled within a pixel of the truth";
  }
}

// ---- Nearness ----------------------------------------------------------------------------------

TEST(NearnessMap, FollowsTheDrawnDepthInBothViewingModes) {
  for (const HarnessCase& c : HarnessCases) {
    Drawn truth;
    std::string what, why;
    if (!DrawHarnessCase(c, truth, what, why)) GTEST_SKIP() << why;
    const std::vector<float> nearness = NearnessMap(FillSeparationMap(truth.map), c.crossEyed);
    // The drawn depth, stretched between the extremes the map holds.
    int low = 255, high = 0;
    for (std::size_t i = 0; i < truth.levels.size(); ++i)
      if (truth.map.values[i] != 0) low = std::min(low, truth.levels[i]), high = std::max(high, truth.levels[i]);
    double worst = 0.0;
    for (std::size_t i = 0; i < truth.levels.size(); ++i) {
      if (truth.map.values[i] == 0) continue;
      const double drawn = static_cast<double>(truth.levels[i] - low) / (high - low);
      worst = std::max(worst, std::abs(nearness[i] - drawn));
    }
    // Separations are whole pixels: half a pixel of 32 is 0.016 of the range, more where the
    // separation changes fastest. A nearness straight in separation would be 0.09 to 0.13 off here.
    EXPECT_LT(worst, 0.035) << what;
  }
}

TEST(NearnessMap, RangeAndFlatMaps) {
  const Drawn sphere = Draw(Sphere, 80, 60, 20, 40, false);
  const std::vector<float> nearness = NearnessMap(FillSeparationMap(sphere.map), false);
  EXPECT_FLOAT_EQ(*std::min_element(nearness.begin(), nearness.end()), 0.0f);
  EXPECT_FLOAT_EQ(*std::max_element(nearness.begin(), nearness.end()), 1.0f);
  for (const bool crossEyed : {false, true}) {
    const std::vector<float> flat = NearnessMap({3, 1, 20, 40, {500, 500, 500}}, crossEyed);
    EXPECT_EQ(flat, std::vector<float>(3, 0.0f)) << "crossed " << crossEyed;
  }
}

// ---- Relief ------------------------------------------------------------------------------------

double MeanLuma(const std::vector<PixelWord>& picture, int width, const std::vector<bool>& where) {
  double sum = 0.0;
  int count = 0;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    if (!where[i]) continue;
    const PixelWord p = picture[i];
    sum += 0.299 * (p >> 16 & 0xFF) + 0.587 * (p >> 8 & 0xFF) + 0.114 * (p & 0xFF);
    ++count;
  }
  (void)width;
  return count > 0 ? sum / count : -1.0;
}

TEST(ShadeRelief, SlopesFacingTheUpperLeftAreBrighter) {
  constexpr int W = 200, H = 150;
  struct Case {
    const char* what;
    Scene scene;
    std::function<bool(int x, int y, double depth)> lit, unlit;
  };
  const Case cases[] = {
      {"sphere: upper left against lower right", Sphere,
       [](int x, int y, double d) { return d > 0.2 && d < 0.9 && x < W / 2 - 5 && y < H / 2 - 5; },
       [](int x, int y, double d) { return d > 0.2 && d < 0.9 && x > W / 2 + 5 && y > H / 2 + 5; }},
      {"ridge: its left flank against its right", Ridge,
       [](int x, int, double) { return x > W / 2 - 25 && x < W / 2 - 5; },
       [](int x, int, double) { return x > W / 2 + 5 && x < W / 2 + 25; }},
  };
  for (const Case& c : cases) {
    const Drawn drawn = Draw(c.scene, W, H, 30, 50, false);
    const std::vector<float> nearness = NearnessMap(FillSeparationMap(drawn.map), false);
    std::vector<bool> lit(nearness.size()), unlit(nearness.size());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double d = c.scene(x, y, W, H);
        lit[y * W + x] = c.lit(x, y, d);
        unlit[y * W + x] = c.unlit(x, y, d);
      }
    for (const bool tinted : {false, true}) {
      const std::vector<PixelWord> relief = ShadeRelief(nearness, W, H, tinted);
      ASSERT_EQ(relief.size(), nearness.size());
      EXPECT_GT(MeanLuma(relief, W, lit), MeanLuma(relief, W, unlit) + 40.0)
          << c.what << (tinted ? " (tinted)" : " (grey)");
    }
  }
  // Flat: one grey everywhere, lit at 45 degrees above an ambient quarter.
  const std::vector<PixelWord> flat = ShadeRelief(std::vector<float>(12, 0.0f), 4, 3, false);
  const PixelWord grey = static_cast<PixelWord>(std::lround(255 * (0.25 + 0.75 * std::sqrt(0.5))));
  EXPECT_EQ(flat, std::vector<PixelWord>(12, grey << 16 | grey << 8 | grey));
}

// ---- Eye views, anaglyph, pair -----------------------------------------------------------------

// How far each view moves the near box and the wall around it: a picture whose red level is its own
// column says, at every pixel of a view, which column of the map lies there.
TEST(RenderEyeViews, NearSurfacesMoveApartTowardsTheOtherEye) {
  constexpr int W = 240, H = 120, Near = 20, Far = 44;
  std::vector<PixelWord> columns(static_cast<std::size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) columns[y * W + x] = static_cast<PixelWord>(x) << 16;
  struct Case {
    const char* what;
    bool drawnCrossed, viewedCrossed;
    double boxShift;   // how far the left view moves the near box to the right, pixels
    double wallShift;  // and the far wall around it
  };
  const Case cases[] = {
      {"parallel", false, false, (Far - Near) / 2.0, 0.0},
      {"crossed", true, true, (Far - Near) / 2.0, 0.0},
      {"parallel taken for crossed: the box lies behind the wall", false, true, 0.0,
       (Far - Near) / 2.0},
  };
  const int y = H * 3 / 5;  // through the near box, columns 0.30 W .. 0.60 W
  for (const Case& c : cases) {
    const Drawn drawn = Draw(Boxes, W, H, Near, Far, c.drawnCrossed);
    const SeparationMap filled = FillSeparationMap(drawn.map);
    const EyeViews views = RenderEyeViews(columns, filled, c.viewedCrossed);
    ASSERT_EQ(views.left.size(), columns.size()) << c.what;
    ASSERT_EQ(views.right.size(), columns.size()) << c.what;
    // Map columns u inside the box and on the wall to its left, clear of every edge: the left view
    // shows u at u + shift, the right view at u - shift.
    const int boxLeft = static_cast<int>(0.30 * W), boxRight = static_cast<int>(0.60 * W);
    auto expectShift = [&](int from, int to, double shift, const char* where) {
      const int whole = static_cast<int>(std::lround(shift));
      for (int u = from; u < to; ++u) {
        EXPECT_NEAR(u + whole - static_cast<int>(views.left[y * W + u + whole] >> 16), shift, 1.0)
            << c.what << ", left view, " << where << " column " << u;
        EXPECT_NEAR(static_cast<int>(views.right[y * W + u - whole] >> 16) - (u - whole), shift, 1.0)
            << c.what << ", right view, " << where << " column " << u;
      }
    };
    expectShift(boxLeft + 14, boxRight - 14, c.boxShift, "box");
    expectShift(26, boxLeft - 14, c.wallShift, "wall");
  }
}

TEST(RenderEyeViews, WhatOneEyeSeesBehindAnEdgeIsTheWall) {
  // A near block on a far wall, one row: the left view moves the block 4 pixels right and shows
  // the wall (red 1) in the 4 pixels it uncovered, never the block (red 2) stretched.
  constexpr std::uint16_t P = SeparationScale;
  const SeparationMap map{12, 1, 12, 20, {20 * P, 20 * P, 20 * P, 12 * P, 12 * P, 12 * P, 12 * P,
                                           20 * P, 20 * P, 20 * P, 20 * P, 20 * P}};
  std::vector<PixelWord> picture(12, 1u << 16);
  for (int x = 3; x < 7; ++x) picture[x] = 2u << 16;
  const EyeViews views = RenderEyeViews(picture, map, false);
  std::vector<int> left, right;
  for (int x = 0; x < 12; ++x) {
    left.push_back(static_cast<int>(views.left[x] >> 16));
    right.push_back(static_cast<int>(views.right[x] >> 16));
  }
  EXPECT_EQ(left, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1}));
  EXPECT_EQ(right, (std::vector<int>{2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(ComposeViews, AnaglyphIsRedForTheLeftEye) {
  const EyeViews views{{0x00FF0000, 0x00000000}, {0x00000000, 0x0000FF00}};
  const std::vector<PixelWord> anaglyph = ComposeAnaglyph(views);
  ASSERT_EQ(anaglyph.size(), 2u);
  EXPECT_EQ(anaglyph[0], 77u << 16) << "left view's grey in red only";
  EXPECT_EQ(anaglyph[1], 149u << 8 | 149u) << "right view's grey in green and blue";
}

// ---- Mesh --------------------------------------------------------------------------------------

struct Solid {
  std::string fault;  // empty when closed, manifold, consistently wound, without slivers
  double volume = 0.0;
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30, minZ = 1e30, maxZ = -1e30;
};

Solid Examine(const HeightMesh& mesh) {
  Solid solid;
  const std::size_t vertexCount = mesh.vertices.size() / 3;
  for (std::size_t v = 0; v < vertexCount; ++v) {
    solid.minX = std::min<double>(solid.minX, mesh.vertices[3 * v]);
    solid.maxX = std::max<double>(solid.maxX, mesh.vertices[3 * v]);
    solid.minY = std::min<double>(solid.minY, mesh.vertices[3 * v + 1]);
    solid.maxY = std::max<double>(solid.maxY, mesh.vertices[3 * v + 1]);
    solid.minZ = std::min<double>(solid.minZ, mesh.vertices[3 * v + 2]);
    solid.maxZ = std::max<double>(solid.maxZ, mesh.vertices[3 * v + 2]);
  }
  // Each directed edge once, and its reverse once: every edge between exactly two triangles that
  // run along it in opposite directions.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  auto at = [&](std::uint32_t i, int k) { return static_cast<double>(mesh.vertices[3 * i + k]); };
  for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
    const std::uint32_t v[3] = {mesh.triangles[t], mesh.triangles[t + 1], mesh.triangles[t + 2]};
    for (int k = 0; k < 3; ++k) {
      if (v[k] >= vertexCount) return {"vertex index out of range"};
      ++edges[{v[k], v[(k + 1) % 3]}];
    }
    double u[3], w[3];
    for (int k = 0; k < 3; ++k) u[k] = at(v[1], k) - at(v[0], k), w[k] = at(v[2], k) - at(v[0], k);
    const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    if (std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) < 1e-9)
      return {"degenerate triangle " + std::to_string(t / 3)};
    // Divergence theorem: each triangle adds the signed volume of its tetrahedron with the origin.
    solid.volume += (at(v[0], 0) * (at(v[1], 1) * at(v[2], 2) - at(v[1], 2) * at(v[2], 1)) -
                     at(v[0], 1) * (at(v[1], 0) * at(v[2], 2) - at(v[1], 2) * at(v[2], 0)) +
                     at(v[0], 2) * (at(v[1], 0) * at(v[2], 1) - at(v[1], 1) * at(v[2], 0))) / 6.0;
  }
  for (const auto& [edge, count] : edges) {
    if (count != 1) return {"edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) +
                            " run the same way by " + std::to_string(count) + " triangles"};
    if (edges.find({edge.second, edge.first}) == edges.end())
      return {"edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) + " open"};
  }
  return solid;
}

std::vector<float> DrawnNearness(const Scene& scene, int width, int height) {
  const Drawn drawn = Draw(scene, width, height, 30, 50, false);
  return NearnessMap(FillSeparationMap(drawn.map), false);
}

TEST(BuildHeightMesh, ClosedSolidOfTheAskedSize) {
  std::mt19937 random(5);
  std::vector<float> noise(7 * 5);
  for (float& n : noise) n = static_cast<float>(random() % 1000) / 999.0f;
  struct Case {
    const char* what;
    std::vector<float> nearness;
    int width, height;
    double widthMm, reliefMm;
    int maxTriangles;
  };
  const Case cases[] = {
      {"2 x 2", {0.0f, 1.0f, 0.5f, 0.0f}, 2, 2, 100.0, 10.0, MeshTriangleLimit},
      {"random 7 x 5", noise, 7, 5, 40.0, 3.0, MeshTriangleLimit},
      {"flat", std::vector<float>(12, 0.0f), 4, 3, 100.0, 10.0, MeshTriangleLimit},
      {"sphere, full size", DrawnNearness(Sphere, 160, 120), 160, 120, 100.0, 10.0, MeshTriangleLimit},
      {"sphere, averaged to a tenth of its triangles", DrawnNearness(Sphere, 160, 120), 160, 120, 250.0,
       4.0, 3800},
      {"steps, averaged", DrawnNearness(Boxes, 160, 120), 160, 120, 60.0, 12.0, 5000},
  };
  for (const Case& c : cases) {
    const HeightMesh mesh = BuildHeightMesh(c.nearness, c.width, c.height, c.widthMm, c.reliefMm,
                                            c.maxTriangles);
    const Solid solid = Examine(mesh);
    ASSERT_EQ(solid.fault, "") << c.what;
    EXPECT_LE(mesh.triangles.size() / 3, static_cast<std::size_t>(c.maxTriangles)) << c.what;
    EXPECT_GT(solid.volume, 0.0) << c.what;
    EXPECT_NEAR(solid.maxX - solid.minX, c.widthMm, 0.01 * c.widthMm) << c.what;
    EXPECT_NEAR(solid.maxY - solid.minY, c.widthMm * (c.height - 1) / (c.width - 1),
                0.05 * c.widthMm) << c.what << ": the picture's proportions";
    EXPECT_EQ(solid.minZ, 0.0) << c.what << ": the base";
    // The top: every vertex above the base.
    double topLow = 1e30, topHigh = -1e30;
    for (std::size_t v = 2; v < mesh.vertices.size(); v += 3)
      if (mesh.vertices[v] > 0.0f) topLow = std::min<double>(topLow, mesh.vertices[v]),
                                   topHigh = std::max<double>(topHigh, mesh.vertices[v]);
    EXPECT_NEAR(topLow, MeshBaseMm, 1e-4) << c.what;
    const bool flat = *std::max_element(c.nearness.begin(), c.nearness.end()) == 0.0f;
    EXPECT_NEAR(topHigh - topLow, flat ? 0.0 : c.reliefMm, 0.01 * c.reliefMm) << c.what;
    // The solid's volume lies between the base slab's and that of a box up to the top's peak.
    const double area = (solid.maxX - solid.minX) * (solid.maxY - solid.minY);
    EXPECT_GE(solid.volume, area * MeshBaseMm * (1.0 - 1e-6)) << c.what;
    EXPECT_LE(solid.volume, area * topHigh * (1.0 + 1e-6)) << c.what;
  }
}

TEST(BuildHeightMesh, RefusesWhatCannotMakeASolid) {
  const std::vector<float> row(5, 0.5f);
  EXPECT_TRUE(BuildHeightMesh(row, 5, 1, 100.0, 10.0).triangles.empty()) << "one row";
  EXPECT_TRUE(BuildHeightMesh(row, 1, 5, 100.0, 10.0).triangles.empty()) << "one column";
  const std::vector<float> square(4, 0.5f);
  EXPECT_TRUE(BuildHeightMesh(square, 2, 2, 0.0, 10.0).triangles.empty()) << "no width";
  EXPECT_TRUE(BuildHeightMesh(square, 2, 2, 100.0, -1.0).triangles.empty()) << "negative relief";
  EXPECT_TRUE(BuildHeightMesh(square, 2, 2, std::nan(""), 10.0).triangles.empty()) << "not a number";
}

TEST(ChooseMeshGrid, LargeMapsShrinkToTheTriangleLimit) {
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{2000, 2000}, Case{3000, 1000}, Case{640, 480}, Case{32767, 2},
                       Case{32767, 32767}, Case{400, 300}}) {
    const MeshGrid grid = ChooseMeshGrid(c.width, c.height, MeshTriangleLimit);
    const std::int64_t triangles = MeshTriangleCount(grid);
    EXPECT_LE(triangles, MeshTriangleLimit) << c.width << " x " << c.height;
    if (MeshTriangleCount({c.width, c.height}) <= MeshTriangleLimit) {
      EXPECT_EQ(grid.width, c.width);
      EXPECT_EQ(grid.height, c.height);
    } else {
      EXPECT_GT(triangles, 0.97 * MeshTriangleLimit) << c.width << " x " << c.height << ": the budget used";
      EXPECT_NEAR(static_cast<double>(grid.width) / grid.height, static_cast<double>(c.width) / c.height,
                  0.02 * c.width / c.height) << c.width << " x " << c.height << ": the shape kept";
    }
  }
}

// ---- Mesh files --------------------------------------------------------------------------------

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

float FloatAt(const std::string& bytes, std::size_t at) {
  const std::uint32_t bits = U32At(bytes, at);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

using MeshWriter = bool (*)(const HeightMesh&, std::FILE*);

bool WriteMesh(MeshWriter write, const HeightMesh& mesh, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = write(mesh, file);
  return std::fclose(file) == 0 && written;
}

TEST(MeshFiles, StlAndPlyHoldTheSolid) {
  const HeightMesh mesh = BuildHeightMesh(DrawnNearness(Sphere, 60, 40), 60, 40, 100.0, 10.0);
  const std::size_t triangles = mesh.triangles.size() / 3;
  const std::size_t vertices = mesh.vertices.size() / 3;
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());

  const std::string stl = dir + "/sphere.stl";
  ASSERT_TRUE(WriteMesh(WriteMeshStl, mesh, stl));
  const std::string stlBytes = ReadFile(stl);
  ASSERT_EQ(stlBytes.size(), 84 + 50 * triangles);
  EXPECT_NE(stlBytes.compare(0, 5, "solid"), 0) << "a binary STL must not look like an ASCII one";
  EXPECT_EQ(U32At(stlBytes, 80), triangles);
  for (const std::size_t t : {std::size_t{0}, triangles / 2, triangles - 1}) {
    for (int corner = 0; corner < 3; ++corner)
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(FloatAt(stlBytes, 84 + 50 * t + 12 + 12 * corner + 4 * k),
                  mesh.vertices[3 * mesh.triangles[3 * t + corner] + k]) << "triangle " << t;
  }
  // The facet normal points outwards: down for the base's last triangle.
  EXPECT_FLOAT_EQ(FloatAt(stlBytes, 84 + 50 * (triangles - 1) + 8), -1.0f);

  const std::string ply = dir + "/sphere.ply";
  ASSERT_TRUE(WriteMesh(WriteMeshPly, mesh, ply));
  const std::string plyBytes = ReadFile(ply);
  const std::size_t headerEnd = plyBytes.find("end_header\n");
  ASSERT_NE(headerEnd, std::string::npos);
  const std::string header = plyBytes.substr(0, headerEnd);
  EXPECT_NE(header.find("format binary_little_endian 1.0\n"), std::string::npos);
  EXPECT_NE(header.find("element vertex " + std::to_string(vertices) + "\n"), std::string::npos);
  EXPECT_NE(header.find("element face " + std::to_string(triangles) + "\n"), std::string::npos);
  const std::size_t body = headerEnd + 11;
  ASSERT_EQ(plyBytes.size(), body + 12 * vertices + 13 * triangles);
  EXPECT_EQ(FloatAt(plyBytes, body + 12 * (vertices - 1) + 4), mesh.vertices[3 * (vertices - 1) + 1]);
  HeightMesh back;
  back.vertices = mesh.vertices;
  for (std::size_t t = 0; t < triangles; ++t) {
    const std::size_t at = body + 12 * vertices + 13 * t;
    ASSERT_EQ(plyBytes[at], 3) << "face " << t;
    for (int k = 0; k < 3; ++k) back.triangles.push_back(U32At(plyBytes, at + 1 + 4 * k));
  }
  EXPECT_EQ(back.triangles, mesh.triangles);
  std::filesystem::remove_all(dir);
}

TEST(MeshFiles, AdmeshFindsNothingToMend) {
#ifdef _WIN32
  GTEST_SKIP() << "admesh runs on the build machine, not under Windows";
#endif
  const std::string admesh = "/usr/bin/admesh";
  if (!std::filesystem::exists(admesh))
    GTEST_SKIP() << "admesh is not installed (scripts/setup test installs it)";
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string stl = dir + "/boxes.stl";
  ASSERT_TRUE(WriteMesh(WriteMeshStl, BuildHeightMesh(DrawnNearness(Boxes, 120, 80), 120, 80, 100.0, 10.0), stl));
  const ProgramRun run = RunAndCapture(admesh, {stl});
  ASSERT_EQ(run.status, 0) << run.err;
  // admesh's report lines read "Name  :  value".
  auto value = [&run](const std::string& name) {
    const std::size_t at = run.out.find(name);
    if (at == std::string::npos) return std::string("(missing)");
    const std::size_t colon = run.out.find(':', at);
    const std::size_t end = run.out.find('\n', colon);
    std::string text = run.out.substr(colon + 1, end - colon - 1);
    text.erase(0, text.find_first_not_of(' '));
    return text.substr(0, text.find(' '));
  };
  for (const char* zero : {"Degenerate facets", "Edges fixed", "Facets removed", "Facets added",
                           "Facets reversed", "Backwards edges", "Normals fixed"})
    EXPECT_EQ(value(zero), "0") << zero << "\n" << run.out;
  EXPECT_EQ(value("Number of parts"), "1") << run.out;
  EXPECT_GT(std::atof(value("Volume").c_str()), 0.0) << run.out;
  std::filesystem::remove_all(dir);
}

TEST(MeshFiles, AFullDiskIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Large enough that the writers' own blocks overflow before the end, and a tiny one that only
  // fails when the last block goes out.
  const HeightMesh large = BuildHeightMesh(DrawnNearness(Sphere, 120, 80), 120, 80, 100.0, 10.0);
  const HeightMesh tiny = BuildHeightMesh(std::vector<float>{0, 1, 1, 0}, 2, 2, 10.0, 1.0);
  for (const MeshWriter write : {&WriteMeshStl, &WriteMeshPly})
    for (const HeightMesh* mesh : {&large, &tiny}) {
      std::FILE* full = std::fopen("/dev/full", "wb");
      ASSERT_NE(full, nullptr);
      std::setvbuf(full, nullptr, _IONBF, 0);
      EXPECT_FALSE(write(*mesh, full)) << (mesh == &large ? "large" : "tiny");
      std::fclose(full);
    }
}

}  // namespace
