// SPDX-License-Identifier: MIT
// nimbrel-cli's views of a stereogram's hidden surface: relief, anaglyph, stereo pair, mesh.
#pragma once

#include <string>

#include "decode/depth.h"

// The mesh's sizes the command line accepts, millimetres.
constexpr double MeshWidthDefault = 100.0;
constexpr double MeshReliefDefault = 10.0;
constexpr double MeshSizeLowest = 0.1;
constexpr double MeshSizeHighest = 100000.0;

struct DepthExports {
  std::string relief;      // PNG files; "" when not asked for
  std::string anaglyph;
  std::string stereoPair;
  std::string mesh;        // .stl or .ply
  double meshWidth = MeshWidthDefault;
  double meshRelief = MeshReliefDefault;
  bool Any() const { return !relief.empty() || !anaglyph.empty() || !stereoPair.empty() || !mesh.empty(); }
};

// True when `path` ends in .stl or .ply (any case): the mesh formats there are.
bool IsMeshFileName(const std::string& path);

// Writes every view asked for from the separation map of a picture made for parallel viewing or
// for `crossEyed` ones, one after the other so that at most one view's pictures are held at a time.
// Each file is written whole or not at all. false when one could not be written or the map knows
// no pixel; the reason is on stderr, after `name` (the input's name part). Throws std::bad_alloc
// when memory runs out.
bool WriteDepthExports(const SeparationMap& map, const DepthExports& exports, bool crossEyed,
                       const std::string& name);
