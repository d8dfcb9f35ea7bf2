// FFT grid sizes, coarse grids, sub-grid cuts, the boundary box, the
// reflection-to-grid tables and the XGRI and XFFT sections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"

namespace {

class GridTest : public EngineTest {
 protected:
  // Space group by name, cell and resolution, completed as XCRY completes
  // them.
  static void crystal(const char* spg, double a, double b, double c, double al, double be,
                      double ga, double high, double low = 50.0) {
    tq_set_tqspg_spgname(spg);
    tq_run_tqspg_checker();
    tq_set_tqcell_cell(a, b, c, al, be, ga);
    tq_run_tqcell_checker();
    tq_set_tqresol_resol(high, low);
  }
  static void run(const std::string& script) { tq_run_section_job(script); }
  static tqgrid* grid() { return tq_get_tqgrid(); }
  static tqsubgrid* sub() { return tq_get_tqsubgrid(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Pure rules
// ---------------------------------------------------------------------------

TEST(GridRules, SizeSearch) {
  struct Case {
    int start;
    std::vector<int> factors;
    int expect;
  };
  const Case cases[] = {
      {7, {}, 8},      {49, {}, 50},    {65, {}, 72},    {97, {}, 100},    {121, {}, 125},
      {100, {3}, 108}, {101, {4}, 108}, {13, {6}, 18},   {31, {4, 3}, 36}, {1, {}, 1},
      {0, {}, 1},      {-40, {2}, 2},   {1, {4, 3}, 12}, {144, {2}, 144},  {97, {8}, 120},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tq_next_grid_size(c.start, c.factors.data(), static_cast<int>(c.factors.size())),
              c.expect)
        << "start " << c.start;
}

TEST(GridRules, SmoothSizeHelpers) {
  const int by_parts[][2] = {{14, 16}, {12, 12}, {7, 8}, {11, 12}, {13, 16}, {1, 1}};
  for (const auto& c : by_parts) {
    int out = 0;
    tq_get_235_ngrid_by_parts(c[0], &out);
    EXPECT_EQ(out, c[1]) << c[0];
  }
  const int closest[][2] = {{14, 15}, {7, 8}, {1, 1}, {0, 1}, {121, 125}};
  for (const auto& c : closest) {
    int out = 0;
    tq_get_closest_235_ngrid(c[0], &out);
    EXPECT_EQ(out, c[1]) << c[0];
  }
}

TEST(GridRules, SubgridCutUnderBudget) {
  struct Case {
    double memory;
    int n[3];
    int rc, whole, nsubz, ngz;
  };
  const Case cases[] = {
      {400, {100, 100, 100}, 0, 1, -1, -1},  // 8 MB: whole
      {400, {300, 300, 300}, 0, 0, 4, 75},
      {400, {360, 360, 360}, 0, 0, 8, 45},
      {400, {320, 320, 320}, 0, 0, 4, 80},
      {10, {300, 300, 300}, 0, 0, 300, 1},  // fewer planes than the last factor
      {48, {100, 100, 100}, 0, 0, 2, 50},   // exactly six times the size: cut
      {48.000001, {100, 100, 100}, 0, 1, -1, -1},
      // 2^30 points: the size product overflows 32 bits.
      {400, {1024, 1024, 1024}, 0, 0, 256, 4},
      {-99999, {300, 300, 300}, 0, 1, -1, -1},  // no budget
      {1, {100, 100, 7}, 1, 0, -1, -1},
      {1e-3, {100, 100, 1}, 2, 0, -1, -1},
  };
  for (const auto& c : cases) {
    tqsubgrid s{c.memory, c.memory > 0 ? 0 : 1, 1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(tq_cut_subgrid(&s, c.n[0], c.n[1], c.n[2]), c.rc) << c.memory << " " << c.n[2];
    if (c.rc != 0) continue;
    EXPECT_EQ(s.whole_grid, c.whole) << c.memory << " " << c.n[2];
    if (c.nsubz < 0) continue;
    EXPECT_EQ(s.nsubz, c.nsubz) << c.memory << " " << c.n[2];
    EXPECT_EQ(s.ngz, c.ngz) << c.memory << " " << c.n[2];
    EXPECT_EQ(s.nsubx, 1);
    EXPECT_EQ(s.nsuby, 1);
    EXPECT_EQ(s.ngx, c.n[0]);
    EXPECT_EQ(s.ngy, c.n[1]);
  }
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

TEST_F(GridTest, RecordsStartWithTheirDefaults) {
  tqgrid* g = grid();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->input_nx, -99999);
  EXPECT_EQ(g->input_sz, -99999.0);
  EXPECT_EQ(g->nx, 0);
  EXPECT_EQ(g->sx, 0.0);
  EXPECT_EQ(g->coarse_flag, 0);
  EXPECT_EQ(g->use_coarse, 0);
  EXPECT_EQ(g->coarse_ratio_max, 0.614125);
  EXPECT_EQ(g->coarse_factor, 0.75);
  EXPECT_EQ(g->sincosmem, 1);
  EXPECT_EQ(g->rgx, nullptr);
  EXPECT_EQ(g->sin_table, nullptr);
  tqsubgrid* s = sub();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->memory, -99999.0);
  EXPECT_EQ(s->whole_grid, 1);
  EXPECT_EQ(s->whole_grid_saved, 1);
  EXPECT_EQ(s->nsubz, 0);
  EXPECT_EQ(s->ngz, 0);
  tqboundary* b = tq_get_tqboundary();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->inner_xmin, -99999.0);
  EXPECT_EQ(b->outer_zmax, -99999.0);
  tqfft* f = tq_get_tqfft();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->plan_cache->nbucket, 20);
  EXPECT_EQ(f->plan_cache->nentry, 0);
}

TEST_F(GridTest, DestroyersClearTheirSlotsAndFreeEverything) {
  const auto blocks = tq_get_xmalloc_block_count();
  std::vector<double> x(12, 1.0), s(12), r(12), i(12);
  tq_fft_real_1d(12, x.data(), s.data(), r.data(), i.data());
  tq_fft_complex_1d(12, x.data(), s.data(), r.data(), i.data());
  EXPECT_GT(tq_get_xmalloc_block_count(), blocks);
  tq_delete_tqfft();
  tq_delete_tqboundary();
  tq_delete_tqsubgrid();
  tq_delete_tqgrid();
  EXPECT_EQ(tq_get_tqfft(), nullptr);
  EXPECT_EQ(tq_get_tqgrid(), nullptr);
  EXPECT_EQ(tq_get_tqsubgrid(), nullptr);
  EXPECT_EQ(tq_get_tqboundary(), nullptr);
  tq_delete_tqgrid();  // nothing without a record
  tq_new_tqgrid();
  tq_new_tqsubgrid();
  tq_new_tqboundary();
  tq_new_tqfft();
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

TEST_F(GridTest, BoundaryBoxes) {
  tqboundary* b = tq_define_tqboundary(0.1, 0.2, 0.3, 0.1, 0.2, 0.3);
  EXPECT_DOUBLE_EQ(b->inner_xmin, 0.1);
  EXPECT_DOUBLE_EQ(b->inner_xmax, 0.9);
  EXPECT_DOUBLE_EQ(b->outer_xmin, -0.1);
  EXPECT_DOUBLE_EQ(b->outer_xmax, 1.1);
  EXPECT_DOUBLE_EQ(b->inner_zmin, 0.3);
  EXPECT_DOUBLE_EQ(b->inner_zmax, 0.7);
  EXPECT_DOUBLE_EQ(b->outer_zmin, -0.3);
  EXPECT_DOUBLE_EQ(b->outer_zmax, 1.3);
  EXPECT_DOUBLE_EQ(b->inner_ymax, 0.8);
  EXPECT_DOUBLE_EQ(b->outer_ymin, -0.2);
}

TEST_F(GridTest, MissingRecordsStop) {
  EXPECT_FATAL(
      {
        tq_delete_tqboundary();
        tq_define_tqboundary(0, 0, 0, 0, 0, 0);
      },
      "tq_define_tqboundary\\(\\):\nBoundary object has not been created yet");
  EXPECT_FATAL(
      {
        tq_delete_tqsubgrid();
        tq_set_tqsubgrid_memory(5);
      },
      " tq_set_tqsubgrid_memory\\(\\):\n tqsubgrid object has not been created yet\\.");
  EXPECT_FATAL(
      {
        tq_delete_tqgrid();
        tq_print_tqgrid();
      },
      "tq_print_tqgrid\\(\\)\ntqgrid object has not been created yet");
  EXPECT_FATAL(
      {
        tq_delete_tqgrid();
        tq_set_grid_sincosmem(0);
      },
      "tq_set_grid_sincosmem\\(\\):\ntqgrid object has not been created yet\\.\n");
  EXPECT_FATAL(
      {
        tq_delete_tqgrid();
        tq_run_tqgrid_io_checker();
      },
      "tqgrid has not been created yet");
}

// ---------------------------------------------------------------------------
// Grid choice through the XGRI section
// ---------------------------------------------------------------------------

TEST_F(GridTest, SizesFromResolutionAndSymmetry) {
  struct Case {
    const char* spg;
    double cell[6];
    double high;
    const char* script;
    int n[3];
  };
  // Sizes worked by hand from the rule: start at trunc(edge / spacing) for
  // an asked spacing, ceil(edge / spacing) for the engine's own d/3, then
  // the first 2,3,5-smooth size divisible by the axis's denominators.
  // At 2.0 A the engine's own sizes are 45, 60, 75 (30, 40, 50 / 0.667).
  const Case cases[] = {
      // P 21 21 21: halves on every axis.  0.33 x 1.8 (single precision)
      // = 0.594: 76.85 -> 80, 80.07 -> 80, 130.66 -> 144.
      {"P212121",
       {45.65, 47.56, 77.61, 90, 90, 90},
       1.8,
       "xgrid\nfrac 0.330000\nxend\n",
       {80, 80, 144}},
      // No grid command: d/3 = 0.6: 76.08 -> 80, 79.27 -> 80, 129.35 -> 144.
      {"P212121",
       {45.65, 47.56, 77.61, 90, 90, 90},
       1.8,
       "xgrid\nxend\n",
       {80, 80, 144}},
      // P 1: no factors; sizes as given when already smooth, else the next.
      {"P1",
       {30, 40, 50, 90, 90, 90},
       2.0,
       "xgrid\nngrid nx 7 ny 49 nz 121\nxend\n",
       {8, 50, 125}},
      {"P1",
       {30, 40, 50, 90, 90, 90},
       2.0,
       "xgrid\nngrid nx 1 ny 65 nz 97\nxend\n",
       {1, 72, 100}},
      // The engine's d/3 = 1.0 on an edge of four spacings and a bit:
      // 4.866 -> 5 (4 would be 1.217 A apart); 21.94 -> 22 -> 24, 23.48 -> 24.
      // An asked spacing of 1.0 keeps 4.
      {"P1", {21.937, 4.866, 23.477, 90, 90, 90}, 3.0, "xgrid\nxend\n", {24, 5, 24}},
      {"P1",
       {21.937, 4.866, 23.477, 90, 90, 90},
       3.0,
       "xgrid\nspacing sx 1.0 sy 1.0 sz 1.0\nxend\n",
       {24, 4, 24}},
      // SPAC: 30/0.7 = 42.86 -> 45; 40/0.7 = 57.1 -> 60; 50/0.7 = 71.4 -> 72.
      {"P1",
       {30, 40, 50, 90, 90, 90},
       2.0,
       "xgrid\nspacing sx 0.7 sy 0.7 sz 0.7\nxend\n",
       {45, 60, 72}},
  };
  for (const auto& c : cases) {
    SetUp();
    crystal(c.spg, c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5], c.high);
    run(c.script);
    EXPECT_EQ(grid()->nx, c.n[0]) << c.script;
    EXPECT_EQ(grid()->ny, c.n[1]) << c.script;
    EXPECT_EQ(grid()->nz, c.n[2]) << c.script;
    EXPECT_DOUBLE_EQ(grid()->sx, static_cast<double>(static_cast<float>(c.cell[0])) / c.n[0]);
    EXPECT_EQ(sub()->whole_grid, 1);
    EXPECT_EQ(sub()->nsubz, 1);
    EXPECT_EQ(sub()->ngz, grid()->nz);
    TearDown();
  }
}

TEST_F(GridTest, SpaceGroupFactorsDivideTheSizes) {
  // Every size is smooth and divisible by the axis's translation and
  // asymmetric-unit denominators, whatever the group.
  const char* groups[] = {"P1",    "P21", "C2",  "P212121", "P41212", "P31",
                          "P6122", "I4",  "F23", "R3",      "P622",   "Fd-3m"};
  for (const char* name : groups) {
    SetUp();
    crystal(name, 37.3, 41.9, 53.1, 90, 90, 90, 2.3);
    tqspg* spg = tq_get_tqspg();
    run("xgrid\nfrac 0.33\nxend\n");
    const int n[3] = {grid()->nx, grid()->ny, grid()->nz};
    const int* tn[3] = {spg->tnx, spg->tny, spg->tnz};
    const int ntn[3] = {spg->ntnx, spg->ntny, spg->ntnz};
    const int* asu[3] = {spg->asu_denom_x, spg->asu_denom_y, spg->asu_denom_z};
    const int nasu[3] = {spg->n_asu_denom_x, spg->n_asu_denom_y, spg->n_asu_denom_z};
    for (int a = 0; a < 3; ++a) {
      int m = n[a];
      for (int p : {2, 3, 5})
        while (m % p == 0) m /= p;
      EXPECT_EQ(m, 1) << name << " axis " << a << " n " << n[a];
      for (int i = 0; i < ntn[a]; ++i) EXPECT_EQ(n[a] % tn[a][i], 0) << name << " axis " << a;
      for (int i = 0; i < nasu[a]; ++i) EXPECT_EQ(n[a] % asu[a][i], 0) << name << " axis " << a;
    }
    TearDown();
  }
}

TEST_F(GridTest, ZeroResolutionFallsBackToFixedSpacing) {
  crystal("P1", 30, 40, 50, 90, 90, 90, 0.0);
  const std::string out = warned([&] { run("xgrid\nxend\n"); });
  EXPECT_EQ(out,
            "Warning: the high resolution has not been defined yet, 0.6 A will be tried for the "
            "grid spacing.\n");
  EXPECT_EQ(grid()->input_sx, 0.6);
  EXPECT_EQ(grid()->nx, 50);  // 30 / 0.6 = 50
}

// SPACING, NGRID and FRAC each ask for the whole grid: on two lines, of one
// section or of two, the later request replaces the one before, silently.
TEST_F(GridTest, TheLaterGridRequestWins) {
  const struct {
    const char* script;
    int nx, ny, nz;
  } cases[] = {
      {"xgrid\nngrid nx 60 ny 80 nz 100\nspacing sx 1 sy 1 sz 1\nxend\n", 30, 40, 50},
      {"xgrid\nspacing sx 1 sy 1 sz 1\nngrid nx 60 ny 80 nz 100\nxend\n", 60, 80, 100},
      {"xgrid\nfrac 0.5\nngrid nx 60 ny 80 nz 100\nxend\n", 60, 80, 100},
      {"xgrid\nngrid nx 60 ny 80 nz 100\nfrac 0.5\nxend\n", 30, 40, 50},
      {"xgrid\nngrid nx 8 ny 8 nz 8\nngrid nx 60 ny 80 nz 100\nxend\n", 60, 80, 100},
      {"xgrid\nngrid nx 60 ny 80 nz 100\nxend\nxgrid\nspacing sx 1 sy 1 sz 1\nxend\n", 30,
       40, 50},
      {"xgrid\nspacing sx 1 sy 1 sz 1\nxend\nxgrid\nngrid nx 60 ny 80 nz 100\nxend\n", 60,
       80, 100},
  };
  for (const auto& c : cases) {
    SetUp();
    crystal("P1", 30, 40, 50, 90, 90, 90, 2.0);
    const std::string said = warned([&] { run_sections(c.script); });
    EXPECT_EQ(said, "") << c.script;
    EXPECT_EQ(grid()->nx, c.nx) << c.script;
    EXPECT_EQ(grid()->ny, c.ny) << c.script;
    EXPECT_EQ(grid()->nz, c.nz) << c.script;
    TearDown();
  }
}

// A grid coarser than half the high-resolution limit on any axis folds
// reflections onto one another; it is used as asked, with one warning that
// gives the spacing, the limit and a sound setting. The 1cbs cell at 1.8 A:
// FRAC 0.6 (1.08 A) gives 48 x 48 x 72 points (c: 77.61 / 72 = 1.078 A),
// FRAC 1.0 30 x 32 x 48 (c: 1.617 A), SPACING 2.0 24 x 24 x 40 (b: 1.982 A);
// the coarsest axis is named. The engine's own grid (0.6 A) says nothing.
TEST_F(GridTest, GridCoarserThanTheDataIsSaid) {
  struct Case {
    const char* script;
    const char* warning;
  };
  const Case cases[] = {
      {"xgrid\nfrac 0.6\nxend\n", "the grid spacing along c, 1.078 A (72 points)"},
      {"xgrid\nfrac 1.0\nxend\n", "the grid spacing along c, 1.617 A (48 points)"},
      {"xgrid\nspacing sx 2.0 sy 2.0 sz 2.0\nxend\n",
       "the grid spacing along b, 1.982 A (24 points)"},
      {"xgrid\nxend\n", nullptr},
      {"xgrid\nfrac 0.33\nxend\n", nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    crystal("P212121", 45.65, 47.56, 77.61, 90, 90, 90, 1.8);
    std::string seen;
    auto old = tq_set_warning_sink([&](const std::string& line) { seen += line; });
    testing::internal::CaptureStdout();
    run(c.script);
    run(c.script);  // said once, however often the grid is set up
    testing::internal::GetCapturedStdout();
    tq_set_warning_sink(std::move(old));
    if (!c.warning) {
      EXPECT_EQ(seen, "") << c.script;
    } else {
      EXPECT_EQ(seen, std::string("Warning: ") + c.warning +
                          ", is coarser than 0.900 A, half the 1.80 A high-resolution limit; "
                          "reflections fold onto one another, so maps and structure factors "
                          "are aliased; XGRI FRAC 0.33 (the engine's own d/3 when XGRI asks "
                          "for nothing) gives a sound grid\n")
          << c.script;
    }
    TearDown();
  }
}

TEST_F(GridTest, SwitchesAndSectionEnd) {
  crystal("P1", 30, 40, 50, 90, 90, 90, 2.0);
  run("xgrid\ncoarse yes\nxen\n");
  EXPECT_EQ(grid()->coarse_flag, 1);
  run("xgrid\ncoarse MAYBE\nxend\n");
  EXPECT_EQ(grid()->coarse_flag, 1);
  run("xgrid\ncoarse no\nxend\n");
  EXPECT_EQ(grid()->coarse_flag, 0);
  run("xgrid\nasucheck yes\nxend\n");
  EXPECT_EQ(tq_get_tqasu()->asu_check_flag, 1);
  run("xgrid\nasucheck No\nxend\n");
  EXPECT_EQ(tq_get_tqasu()->asu_check_flag, 0);
}

TEST_F(GridTest, XgriErrors) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"xgrid\nngrid nx 10 ny 10\nxend\n", "tq_grid_ctrl\\(\\):\nFailed to get nz value\n"},
      {"xgrid\nngrid nx 0 ny 1 nz 1\nxend\n", "tq_grid_ctrl\\(\\):\nInvalid nx value: 0\n"},
      {"xgrid\nspacing sy 1 sz 1\nxend\n", "Failed to get sx value\\.\n"},
      {"xgrid\nspacing sx 1 sy -2 sz 1\nxend\n", "Invalid sy value: -2\\.000000\n"},
      {"xgrid\nfrac abc\nxend\n", "Invalid specification for frac: abc\n"},
      {"xgrid\nfrac nan\nxend\n", "Invalid specification for frac: nan\n"},
      {"xgrid\nspacing sx -1e999 sy 1 sz 1\nxend\n", "Invalid sx value: -inf\n"},
      {"xgrid\nspacing sx nan sy 1 sz 1\nxend\n",
       "Failed to convert double value from string \"nan\" of key \"SX\"\n"},
      {"xgrid\nfrac -1\nxend\n", "Invalid frac value: -1\\.000000\n"},
      {"xgrid\nxe\n", "\\*\\*\\* Unknow xgrid task: XE \\*\\*\\*\n"},
      {"xgrid\nfrac 0\nxend\n", "invalid grid spacing \\(0\\.000000  0\\.000000  0\\.000000\\) \n"},
      // Absurd requests stop cleanly instead of overflowing the size search.
      {"xgrid\nngrid nx 2000000000 ny 8 nz 8\nxend\n", "grid size 2000000000 is too large"},
      {"xgrid\nspacing sx 1e-30 sy 1 sz 1\nxend\n", "invalid grid spacing"},
  };
  for (const auto& c : cases) {
    EXPECT_FATAL(
        {
          crystal("P1", 30, 40, 50, 90, 90, 90, 2.0);
          run(c.script);
        },
        c.message)
        << c.script;
  }
  EXPECT_FATAL(
      {
        crystal("P1", 30, 40, 50, 90, 90, 90, 0.0);
        run("xgrid\nfrac 0.3\nxend\n");
      },
      "Can not define spacing through fraction of high resolution\\.\n"
      "Since the high resolution is: 0\\.000000 \n");
}

TEST_F(GridTest, CoarseGrid) {
  crystal("P1", 40, 40, 40, 90, 90, 90, 2.0);
  tqrefdata* rd = tq_get_tqrefdata();
  rd->hmax = 5;
  rd->kmax = 12;
  rd->lmax = 30;
  run("xgrid\ncoarse yes\nxend\n");
  // Fine: 40 / (2/3) = 60. Coarse per axis: the larger of the size for
  // 2 hmax + 1 and of trunc(60 x 0.75) = 45.
  EXPECT_EQ(grid()->nx, 60);
  EXPECT_EQ(grid()->nx_coarse, 45);  // 11 -> 12 < 45
  EXPECT_EQ(grid()->ny_coarse, 45);  // 25 -> 25 < 45
  EXPECT_EQ(grid()->nz_coarse, 64);  // 61 -> 64 > 45
  EXPECT_DOUBLE_EQ(grid()->sz_coarse, 40.0 / 64);
  // 45/60 x 45/60 x 64/60 = 0.6 <= 0.614125
  EXPECT_EQ(grid()->use_coarse, 1);
  run("xgrid\ncoarse no\nxend\n");
  EXPECT_EQ(grid()->use_coarse, 0);
  rd->lmax = 40;  // 81 -> 81: ratio 0.759
  run("xgrid\ncoarse yes\nxend\n");
  EXPECT_EQ(grid()->nz_coarse, 81);
  EXPECT_EQ(grid()->use_coarse, 0);
}

// ---------------------------------------------------------------------------
// XFFT section and the cut
// ---------------------------------------------------------------------------

TEST_F(GridTest, XfftCutsAndPrintsTheGridLine) {
  crystal("P1", 300, 300, 300, 90, 90, 90, 3.0);
  // XFFT tells a grid the log has not shown (made here without its line);
  // after XGRI, which told the grid it made, the line stands once in the
  // log (tolvekmap's job).
  tq_set_grids_and_asu();
  testing::internal::CaptureStdout();
  run("xfft\nxend\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("grid: nx="), std::string::npos);
  testing::internal::CaptureStdout();
  run("xgrid\nngrid nx 300 ny 300 nz 300\nxend\n");
  run("xfft\nmemory 400.000000\nxend\n");
  const std::string out = testing::internal::GetCapturedStdout();
  // A line of its own: what the log prints next must not run on after it.
  const std::string line = "grid: nx= 300 ny= 300 nz= 300 sx= 1.00000 sy= 1.00000 sz= 1.00000\n";
  EXPECT_NE(out.find(line), std::string::npos);
  EXPECT_EQ(out.find("grid: nx="), out.rfind("grid: nx=")) << out;
  EXPECT_EQ(sub()->memory, 400.0);
  EXPECT_EQ(sub()->whole_grid, 0);
  EXPECT_EQ(sub()->nsubz, 4);
  EXPECT_EQ(sub()->ngz, 75);
  // MEMO 0 and a negative MEMO leave the budget; a new set-up puts the grid
  // back to one piece, and the check cuts it again.
  run("xfft\nmemory 0\nmemory -5\nxend\n");
  EXPECT_EQ(sub()->memory, 400.0);
  tq_set_grids_and_asu();
  EXPECT_EQ(sub()->whole_grid, 1);
  EXPECT_EQ(sub()->nsubz, 1);
  tq_run_tqsubgrid_checker();
  EXPECT_EQ(sub()->nsubz, 4);
}

TEST_F(GridTest, XfftCommands) {
  crystal("P1", 30, 40, 50, 90, 90, 90, 2.0);
  run("xgrid\nxend\n");
  run("xfft\nsinc   no\nxend\n");
  EXPECT_EQ(grid()->sincosmem, 0);
  run("xfft\nsinc maybe\nxend\n");
  EXPECT_EQ(grid()->sincosmem, 0);
  run("xfft\nsinc YES\nxend\n");
  EXPECT_EQ(grid()->sincosmem, 1);
  run("xfft\nb0x 12.5\nxend\n");
  EXPECT_EQ(tq_get_tqatomb()->B0, 12.5);
  EXPECT_EQ(warned([&] { run("xfft\nb0 -3\nxend\n"); }),
            "Warning: B0 is set as negative, no effect.\n");
  EXPECT_EQ(tq_get_tqatomb()->B0, 12.5);
  // No budget: the grid stays whole.
  EXPECT_EQ(sub()->memory, -99999.0);
  EXPECT_EQ(sub()->whole_grid, 1);

  struct Case {
    const char* script;
    const char* message;
  };
  const Case errors[] = {
      {"xfft\nmemory lots\nxend\n",
       " tq_xfft_ctrl\\(\\):\n Invalid specification for memory: lots \n"},
      {"xfft\nb0 x\nxend\n", " Invalid specification for B0: x \n"},
      {"xfft\nb0 inf\nxend\n", " Invalid specification for B0: inf \n"},
      {"xfft\nmemory nan\nxend\n", " Invalid specification for memory: nan \n"},
      {"xfft\nb 5\nxend\n", " \\*\\*\\* Unknow xfft task: B \\*\\*\\* \n"},
  };
  for (const auto& c : errors) EXPECT_FATAL(run(c.script), c.message) << c.script;
}

// ---------------------------------------------------------------------------
// Reflection-to-grid tables
// ---------------------------------------------------------------------------

namespace {

void set_reflections(const std::vector<std::array<int, 3>>& hkl) {
  tqrefdata* rd = tq_get_tqrefdata();
  const int n = static_cast<int>(hkl.size());
  rd->nrefl = n;
  rd->h = static_cast<int*>(xmalloc(sizeof(int) * n, "t_h"));
  rd->k = static_cast<int*>(xmalloc(sizeof(int) * n, "t_k"));
  rd->l = static_cast<int*>(xmalloc(sizeof(int) * n, "t_l"));
  for (int i = 0; i < n; ++i) {
    rd->h[i] = hkl[i][0];
    rd->k[i] = hkl[i][1];
    rd->l[i] = hkl[i][2];
  }
}

}  // namespace

TEST_F(GridTest, ReflectionToGridTablesForP21) {
  crystal("P21", 30, 40, 50, 90, 100, 90, 2.0);
  run("xgrid\nngrid nx 10 ny 12 nz 16\nxend\n");
  set_reflections({{1, 2, 3}, {-2, 0, 5}, {0, 1, -1}});
  tq_calc_ref2gind();
  tqgrid* g = grid();
  tqspg* spg = tq_get_tqspg();
  ASSERT_EQ(spg->n_symm_opers, 2);
  // Find the screw axis operator: -x, y+1/2, -z.
  const int o = spg->symm_oper_matrix[0][0] < 0 ? 0 : 1;
  EXPECT_EQ(g->rgx[o][0], 9);  // -1 mod 10
  EXPECT_EQ(g->rgy[o][0], 2);
  EXPECT_EQ(g->rgz[o][0], 13);  // -3 mod 16
  EXPECT_EQ(g->rgx[o][1], 2);
  EXPECT_EQ(g->rgz[o][1], 11);
  EXPECT_EQ(g->rgz[o][2], 1);
  EXPECT_EQ(g->rgx[1 - o][1], 8);  // identity: -2 mod 10
  // Whole grid: one piece of tables, the phase of the screw translation
  // (k/2 cycles), and no l' or t.h tables left behind.
  ASSERT_NE(g->sin_table, nullptr);
  EXPECT_EQ(g->rgz2, nullptr);
  EXPECT_EQ(g->rt, nullptr);
  const double ang0 = 1.0 * 6.28318548202515;  // k = 2: one cycle
  EXPECT_DOUBLE_EQ(g->cos_table[0][o][0], std::cos(ang0));
  EXPECT_DOUBLE_EQ(g->sin_table[0][o][0], std::sin(ang0));
  const double ang2 = 0.5 * 6.28318548202515;  // k = 1: half a cycle
  EXPECT_DOUBLE_EQ(g->cos_table[0][o][2], std::cos(ang2));

  // Sub-grids without tables keep l' and t.h for the callers.
  run("xfft\nsinc no\nmemory 0.0001\nxend\n");
  ASSERT_EQ(sub()->whole_grid, 0);
  tq_calc_ref2gind();
  EXPECT_EQ(g->sin_table, nullptr);
  ASSERT_NE(g->rgz2, nullptr);
  EXPECT_EQ(g->rgz2[o][0], -3);
  EXPECT_DOUBLE_EQ(g->rt[o][0], 1.0);
  EXPECT_EQ(g->rgz[o][0], ((-3 % sub()->ngz) + sub()->ngz) % sub()->ngz);
}

// The density cut into interleaved z pieces, each transformed on its own and
// read through the tables with its piece's phase, gives the structure
// factors of the whole grid: the route the structure-factor code takes under
// a memory budget.
TEST_F(GridTest, SubgridRouteThroughTablesEqualsWholeGrid) {
  crystal("P1", 20, 24, 30, 90, 90, 90, 2.0);
  run("xgrid\nngrid nx 10 ny 12 nz 24\nxend\n");
  std::vector<std::array<int, 3>> hkl;
  for (int h = -4; h <= 4; ++h)
    for (int k = -5; k <= 5; ++k)
      for (int l = -11; l <= 11; ++l) hkl.push_back({h, k, l});
  set_reflections(hkl);
  const int nx = 10, ny = 12, nz = 24;
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double*** dens = tq_new_3d_double_array(nz, ny, nx, "t_den");
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) dens[z][y][x] = u(rng);

  // Whole grid.
  double*** fr = tq_new_3d_double_array(nz, ny, nx, "t_fr");
  double*** fi = tq_new_3d_double_array(nz, ny, nx, "t_fi");
  tq_fft_real_3d(nz, ny, nx, dens, fr, fi);
  tq_calc_ref2gind();
  tqgrid* g = grid();
  const int n = static_cast<int>(hkl.size());
  std::vector<std::complex<double>> whole(n);
  for (int r = 0; r < n; ++r) {
    const int x = g->rgx[0][r], y = g->rgy[0][r], z = g->rgz[0][r];
    whole[r] = std::complex<double>(fr[z][y][x], fi[z][y][x]) *
               std::complex<double>(g->cos_table[0][0][r], g->sin_table[0][0][r]);
  }

  for (const char* sinc : {"yes", "no"}) {
    run(std::string("xfft\nsinc ") + sinc + "\nmemory 0.01\nxend\n");
    tqsubgrid* s = sub();
    ASSERT_EQ(s->whole_grid, 0);
    ASSERT_GT(s->nsubz, 1);
    tq_calc_ref2gind();
    const int ngz = s->ngz;
    double*** piece = tq_new_3d_double_array(ngz, ny, nx, "t_pc");
    double*** pr = tq_new_3d_double_array(ngz, ny, nx, "t_pr");
    double*** pi = tq_new_3d_double_array(ngz, ny, nx, "t_pi");
    std::vector<std::complex<double>> sum(n, 0.0);
    for (int p = 0; p < s->nsubz; ++p) {
      for (int m = 0; m < ngz; ++m)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) piece[m][y][x] = dens[p + m * s->nsubz][y][x];
      tq_fft_real_3d(ngz, ny, nx, piece, pr, pi);
      for (int r = 0; r < n; ++r) {
        const int x = g->rgx[0][r], y = g->rgy[0][r], z = g->rgz[0][r];
        double c, sn;
        if (g->sin_table) {
          c = g->cos_table[p][0][r];
          sn = g->sin_table[p][0][r];
        } else {
          const double ang =
              (g->rt[0][r] + static_cast<double>(p) / nz * g->rgz2[0][r]) * 6.28318548202515;
          c = std::cos(ang);
          sn = std::sin(ang);
        }
        sum[r] += std::complex<double>(pr[z][y][x], pi[z][y][x]) * std::complex<double>(c, sn);
      }
    }
    double worst = 0, scale = 0;
    for (int r = 0; r < n; ++r) {
      worst = std::max(worst, std::abs(sum[r] - whole[r]));
      scale = std::max(scale, std::abs(whole[r]));
    }
    // The single-precision 2 pi of the phase tables bounds the agreement.
    EXPECT_LT(worst / scale, 1e-5) << "sinc " << sinc;
    tq_free_3d_double_array(piece);
    tq_free_3d_double_array(pr);
    tq_free_3d_double_array(pi);
  }
  tq_free_3d_double_array(dens);
  tq_free_3d_double_array(fr);
  tq_free_3d_double_array(fi);
}

TEST_F(GridTest, SubgridPrintAndUnsetGrid) {
  crystal("P1", 30, 40, 50, 90, 90, 90, 2.0);
  run("xgrid\nngrid nx 30 ny 40 nz 60\nxend\n");
  run("xfft\nmemory 0.05\nxend\n");
  testing::internal::CaptureStdout();
  tq_print_tqsubgrid();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n sub-grid space info:\n"
            " number of sub-grid space along x/y/z directions: 1  1  60 \n"
            " number of sub-grid grid points along x/y/z directions: 30  40  1 \n\n");
  // Tables asked for before any grid exists stop instead of dividing by a
  // zero grid size.
  EXPECT_FATAL(
      {
        tq_renew_tolvek();
        set_reflections({{1, 2, 3}});
        tq_calc_ref2gind();
      },
      "tq_calc_ref2gind\\(\\):\nthe FFT grid has not been set up yet\\.");
}

// ---------------------------------------------------------------------------
// Grid offsets within a radius
// ---------------------------------------------------------------------------

// The neighbourhoods of a grid point in a monoclinic cell against a plain
// search of a wide box with the cell's metric: the same points, the plain
// list in z, y, x order, the shell list nearest cube first and z, y, x
// order inside each cube.
TEST_F(GridTest, OffsetsWithinARadius) {
  const double a = 40, b = 50, c = 60, beta = 110;
  crystal("P 1", a, b, c, 90, beta, 90, 2.0);
  run("XGRI\nNGRID nx 40 ny 50 nz 60\nXEND\n");
  const tqgrid* g = grid();
  ASSERT_EQ(g->nx, 40);
  ASSERT_EQ(g->ny, 50);
  ASSERT_EQ(g->nz, 60);
  const double cb = std::cos(beta * M_PI / 180.0);
  auto key = [](const tq_grid_offset& o) { return std::array<int, 3>{o.d[2], o.d[1], o.d[0]}; };
  for (const double r : {0.5, 1.3, 2.6, 4.1}) {
    SCOPED_TRACE(r);
    std::vector<std::array<int, 3>> want;  // z, y, x
    for (int dz = -12; dz <= 12; ++dz)
      for (int dy = -12; dy <= 12; ++dy)
        for (int dx = -12; dx <= 12; ++dx) {
          const double fx = a * dx / g->nx, fy = b * dy / g->ny, fz = c * dz / g->nz;
          const double len2 = fx * fx + fy * fy + fz * fz + 2.0 * fx * fz * cb;
          ASSERT_GT(std::fabs(len2 - r * r), 1e-9) << "a point on the sphere";
          if ((dx || dy || dz) && len2 < r * r) want.push_back({dz, dy, dx});
        }
    const std::vector<tq_grid_offset> plain = tq_grid_offsets_within(tq_get_tqcell(), g, r);
    std::vector<std::array<int, 3>> got;
    for (const tq_grid_offset& o : plain) got.push_back(key(o));
    EXPECT_EQ(got, want);

    const std::vector<tq_grid_offset> shells = tq_grid_shells_within(tq_get_tqcell(), g, r);
    ASSERT_EQ(shells.size(), want.size());
    std::vector<std::array<int, 3>> shell_keys;
    for (std::size_t k = 0; k < shells.size(); ++k) {
      const tq_grid_offset& o = shells[k];
      shell_keys.push_back(key(o));
      if (k == 0) continue;
      const tq_grid_offset& p = shells[k - 1];
      auto cheb = [](const tq_grid_offset& q) {
        return std::max({std::abs(q.d[0]), std::abs(q.d[1]), std::abs(q.d[2])});
      };
      ASSERT_GE(cheb(o), cheb(p)) << k;
      if (cheb(o) == cheb(p)) {
        EXPECT_LT(key(p), key(o)) << k;
      }
    }
    std::sort(shell_keys.begin(), shell_keys.end());
    EXPECT_EQ(shell_keys, want);
  }
}
