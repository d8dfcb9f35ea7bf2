// Spatial hash grid: atoms of one structure sorted into cubic cells at least
// as wide as a search radius, so the 27 cells around a point hold every atom
// within the radius of it.
#pragma once

#include <vector>

#include "PDB.hpp"

struct SpatialMap {
  float MapDiv = 1.0f;  // cell edge
  int dims[3] = {0, 0, 0};
  std::vector<int> cell_head;  // first atom of each cell, -1 when empty
  float upper[3] = {0, 0, 0};
  float lower[3] = {0, 0, 0};
  std::vector<int> next_atom;  // next atom in the same cell, -1 at the end

  std::size_t cell(int a, int b, int c) const {
    return (static_cast<std::size_t>(a) * dims[1] + static_cast<std::size_t>(b)) * dims[2] +
           static_cast<std::size_t>(c);
  }
};

SpatialMap* MapSetup(const StructureRecord* s, float radius);
void MapCellOf(const SpatialMap* map, const float* point, int* a, int* b, int* c);
void MapRelease(SpatialMap* map);
