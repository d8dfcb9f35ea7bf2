// Map bounds from the extent on a real cell and grid (P 21 21 21 on a
// 72 x 90 x 64 grid), and the extents that cannot give bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"

namespace {

struct MapBound : ::testing::Test {
  void SetUp() override {
    tq_new_tolvek();
    testing::internal::CaptureStdout();
    tq_run_section_job(
        "xcry\nspgname P 21 21 21\ncell 45.65 47.56 77.61 90 90 90\nreso 1.8 8.0\nxend\n");
    tq_run_section_job("xgrid\nngrid nx 72 ny 90 nz 64\nxend\n");
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_delete_tolvek();
  }
};

struct Bounds {
  int x0, x1, y0, y1, z0, z1;
};

Bounds bounds_of(const tqmap* m) {
  return {m->nxbound[0], m->nxbound[1], m->nybound[0], m->nybound[1], m->nzbound[0], m->nzbound[1]};
}

TEST_F(MapBound, ExtentsGiveGridBounds) {
  const tqgrid* g = tq_get_tqgrid();
  ASSERT_EQ(g->nx, 72);
  ASSERT_EQ(g->ny, 90);
  ASSERT_EQ(g->nz, 64);
  struct Case {
    const char* what;
    int extent;
    double lim[6];
    Bounds want;
  } cases[] = {
      {"unit", TQ_MAP_EXTENT_UNIT, {}, {0, 71, 0, 89, 0, 63}},
      // The asymmetric unit 0<=x<1/2; 0<=y<=1/2; 0<=z<1: one point past
      // y = 1/2 (x stops short of its strict limit), and n itself, not
      // n + 1, where the unit reaches the cell edge.
      {"asym", TQ_MAP_EXTENT_ASYM, {}, {0, 36, 0, 46, 0, 64}},
      {"frac with negative start",
       TQ_MAP_EXTENT_FRAC,
       {-0.5, 0.5, 0.0, 1.0, 0.25, 0.75},
       {-36, 36, 0, 90, 16, 48}},
      // Exact halves (k + 1/2)/64 along z round to the even neighbour.
      {"frac halves to even",
       TQ_MAP_EXTENT_FRAC,
       {0, 0.5, 0, 0.5, -5.0 / 128, 3.0 / 128},
       {0, 36, 0, 45, -2, 2}},
      // An orthogonal box in an orthorhombic cell: fractions x/a, y/b, z/c.
      {"box",
       TQ_MAP_EXTENT_BOX,
       {-45.65 / 4, 45.65 / 2, 0, 47.56, 77.61 / 8, 77.61 / 4},
       {-18, 36, 0, 90, 8, 16}},
  };
  tqmap* m = tq_get_tqmap();
  for (const Case& c : cases) {
    m->extent = c.extent;
    m->xlimit[0] = c.lim[0];
    m->xlimit[1] = c.lim[1];
    m->ylimit[0] = c.lim[2];
    m->ylimit[1] = c.lim[3];
    m->zlimit[0] = c.lim[4];
    m->zlimit[1] = c.lim[5];
    tq_set_map_bound();
    const Bounds b = bounds_of(m);
    EXPECT_EQ(b.x0, c.want.x0) << c.what;
    EXPECT_EQ(b.x1, c.want.x1) << c.what;
    EXPECT_EQ(b.y0, c.want.y0) << c.what;
    EXPECT_EQ(b.y1, c.want.y1) << c.what;
    EXPECT_EQ(b.z0, c.want.z0) << c.what;
    EXPECT_EQ(b.z1, c.want.z1) << c.what;
  }
}

void bound_to_stderr(int extent, double limit) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  tqmap* m = tq_get_tqmap();
  m->extent = extent;
  m->xlimit[0] = m->ylimit[0] = m->zlimit[0] = 0.0;
  m->xlimit[1] = limit;
  m->ylimit[1] = m->zlimit[1] = 1.0;
  tq_set_map_bound();
  std::_Exit(0);
}

TEST_F(MapBound, ExtentsThatCannotGiveBounds) {
  EXPECT_EXIT(bound_to_stderr(TQ_MAP_EXTENT_MODEL, 1.0), ::testing::ExitedWithCode(1),
              "The model extent has no atoms to cover");
  EXPECT_EXIT(bound_to_stderr(TQ_MAP_EXTENT_FRAC, 1e300), ::testing::ExitedWithCode(1),
              "gives a grid bound out of range");
}

}  // namespace
