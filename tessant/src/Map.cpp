/*
 * Sorts a structure's atoms into a uniform grid for neighbour searches. MapSetup pads the box,
 * picks the cell edge and files each atom through MapCellOf, which reads lower, MapDiv and dims,
 * so these must be set first. The caller owns the grid until MapRelease.
 */
#include "Map.hpp"

#include <cmath>
#include <cstdio>

#include "Util.hpp"
#include "Vector.hpp"

SpatialMap* MapSetup(const StructureRecord* s, float radius) {
  // A radius that is not a positive number gives no box to divide.
  if (!(radius > 0.0f) || !std::isfinite(radius))
    FatalError("MapSetup", "search radius must be a positive number");
  auto* map = new SpatialMap;
  map->next_atom.assign(s->atoms.size(), -1);
  PDBComputeExtent(s, map->lower, map->upper);
  const double pad = static_cast<double>(radius) + 0.01;
  for (int k = 0; k < 3; ++k) {
    map->lower[k] = static_cast<float>(map->lower[k] - pad);
    map->upper[k] = static_cast<float>(map->upper[k] + pad);
  }
  float extent[3];
  Subtract3f(map->upper, map->lower, extent);
  float largest = extent[0];
  if (extent[1] > largest) largest = extent[1];
  if (extent[2] > largest) largest = extent[2];
  // Rounding down keeps the edge at least as wide as the padded radius: a longest side of 30 with
  // radius 4 gives n = 7 and an edge of about 4.29.
  float n = static_cast<float>(std::trunc(static_cast<double>(largest) / pad));
  if (n > 50.0f) n = 50.0f;
  if (n < 1.0f) {
    n = 1.0f;
    map->MapDiv = 1.0f;
  } else {
    map->MapDiv = largest / n;
  }
  std::fprintf(stderr, " map->MapSetup: map->MapDiv: %8.3f\n", static_cast<double>(map->MapDiv));
  for (int k = 0; k < 3; ++k) {
    float d = extent[k] / map->MapDiv + 5.0f;
    // At most 50 cells fit the longest side; anything beyond means the
    // coordinates are not numbers a grid can hold.
    if (!(d >= 5.0f && d < 1000.0f))
      FatalError("MapSetup", "search radius or coordinates too large for the grid");
    // The 5 extra cells leave two spare at each end: 7 cells give dims 12 and atoms in 2 to 9, so
    // an index one cell away stays valid.
    map->dims[k] = static_cast<int>(d);
  }
  map->cell_head.assign(static_cast<std::size_t>(map->dims[0]) * map->dims[1] * map->dims[2], -1);
  for (int i = 0; i < s->atom_count(); ++i) {
    int a, b, c;
    MapCellOf(map, &s->atoms[i].x, &a, &b, &c);
    std::size_t e = map->cell(a, b, c);
    // Atoms are pushed at the head: a cell with atoms 3 and 8 lists 8, 3, -1.
    map->next_atom[i] = map->cell_head[e];
    map->cell_head[e] = i;
  }
  return map;
}

void MapCellOf(const SpatialMap* map, const float* point, int* a, int* b, int* c) {
  int* out[3] = {a, b, c};
  for (int k = 0; k < 3; ++k) {
    float v = (point[k] - map->lower[k]) / map->MapDiv + 2.0f;
    // Clamp before converting: a far point must not overflow the int.
    const float hi = static_cast<float>(map->dims[k] - 3);
    if (!(v >= 2.0f)) v = 2.0f;
    if (v > hi) v = hi;
    int idx = static_cast<int>(v);
    if (idx < 2) idx = 2;
    if (idx > map->dims[k] - 3) idx = map->dims[k] - 3;
    *out[k] = idx;
  }
}

void MapRelease(SpatialMap* map) {
  delete map;
}
