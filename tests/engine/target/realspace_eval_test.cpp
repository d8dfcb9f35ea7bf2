// The real-space target on 1cbs: the evaluation against the model's own map
// (gemmi's structure factors of the model through the XMAP input route),
// gradients against central differences, and the calls that must stop.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "reflections/reflections.hpp"
#include "target/realspace_test_util.hpp"
#include "water/water.hpp"

namespace {

using RealSpace = EngineTest;

struct residue {
  int first, natom;
};

std::vector<residue> residues_1cbs() {
  std::ifstream in(rs_data("1cbs_residues.txt"));
  std::vector<residue> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    residue r;
    w >> r.first >> r.natom;
    out.push_back(r);
  }
  return out;
}

// Residues [r0, r1) refined.
void refine_residues(int r0, int r1) {
  const std::vector<residue> res = residues_1cbs();
  refine_atoms(res[r0].first, res[r1 - 1].first + res[r1 - 1].natom);
}

TEST_F(RealSpace, FirstEvaluationBuildsTheBoxAndLaterOnesOnlyTheModel) {
  load_1cbs_map("FC", "PHIC", rs_data("1cbs_fc.mtz"));
  refine_residues(0, 10);
  set_minimizer(1, 1, 1);
  const double v0 = evaluate(true);
  const tqrealtarget* rt = tq_get_tqrealtarget();
  EXPECT_EQ(rt->need_box, 0);
  EXPECT_EQ(rt->need_scaling, 0);
  EXPECT_GT(v0, 0.0);
  double*** tm = rt->target_map;
  double*** gs = rt->grid_scale;
  const double rms = rt->map_rms;
  EXPECT_EQ(evaluate(true), v0);
  EXPECT_EQ(rt->target_map, tm);
  EXPECT_EQ(rt->grid_scale, gs);
  // Only the B refine of fixed atoms' neighbours: entries of atoms that are
  // not refined stay zero.
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const int natom = tq_get_molsys()->natom;
  for (int i = residues_1cbs()[10].first; i < natom; ++i) {
    ASSERT_EQ(tf->gxyz[3 * i], 0.0) << i;
    ASSERT_EQ(tf->go[i], 0.0) << i;
  }
  // A rebuild in the same map keeps the whole map's rms.
  tq_get_tqrealtarget()->need_box = 1;
  refine_residues(20, 30);
  evaluate(false);
  EXPECT_EQ(rt->map_rms, rms);
  // Every grid and list of the record (blob peaks and patch labels included)
  // goes with its destroyer.
  EXPECT_GT(tq_get_tqrealtarget()->ngroup, 0);
  tq_delete_tolvek();
  EXPECT_EQ(tq_get_teardown_leftover_blocks(), 0u);
}

// One residue of 1cbs moved 0.3 A along a direction (the way back is -dir).
struct residue_shift {
  int residue;
  double dir[3];
};
const residue_shift kShifts[] = {{4, {1, 0, 0}}, {6, {0.6, -0.8, 0}}, {2, {0.48, 0.6, 0.64}}};

// Cosine of the uphill gradient g with dir: the downhill step -g points back
// along -dir with the same cosine.
double cosine_with(const double* g, const double* dir) {
  return (g[0] * dir[0] + g[1] * dir[1] + g[2] * dir[2]) /
         std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
}

void move_atom(int i, const double* dir, double by) {
  molsys* ms = tq_get_molsys();
  ms->coord->x[i] += by * dir[0];
  ms->coord->y[i] += by * dir[1];
  ms->coord->z[i] += by * dir[2];
}

// What one residue shift shows on the model's own map, the scales fitted at
// the true coordinates and then held.
struct shift_figures {
  double r_true, r_shift;
  double summed;        // cosine of the residue's summed gradient (its rigid move)
  double mean, lowest;  // per-atom cosines with the whole residue moved
  double alone;         // lowest cosine of an atom moved by itself
  double left;          // rms gradient at the true coordinates over rms gradient the shift adds
};

shift_figures shift_residue(const residue_shift& c) {
  const residue res = residues_1cbs()[c.residue];
  tqrealtarget* rt = tq_get_tqrealtarget();
  rt->need_box = rt->need_scaling = 1;
  shift_figures f{};
  evaluate(true);
  f.r_true = tq_get_tqrfactor()->r;
  const double* g = tq_get_tqtargetfunc()->gxyz;
  const std::vector<double> g0(g + 3 * res.first, g + 3 * (res.first + res.natom));
  for (int i = res.first; i < res.first + res.natom; ++i) move_atom(i, c.dir, 0.3);
  evaluate(true);
  f.r_shift = tq_get_tqrfactor()->r;
  double sum[3] = {0, 0, 0}, left2 = 0.0, added2 = 0.0;
  f.lowest = 2.0;
  for (int i = res.first; i < res.first + res.natom; ++i) {
    for (int k = 0; k < 3; ++k) {
      const double at_truth = g0[3 * (i - res.first) + k];
      sum[k] += g[3 * i + k];
      left2 += at_truth * at_truth;
      added2 += (g[3 * i + k] - at_truth) * (g[3 * i + k] - at_truth);
    }
    const double cs = cosine_with(&g[3 * i], c.dir);
    f.mean += cs / res.natom;
    f.lowest = std::min(f.lowest, cs);
  }
  f.summed = cosine_with(sum, c.dir);
  f.left = std::sqrt(left2 / added2);
  for (int i = res.first; i < res.first + res.natom; ++i) move_atom(i, c.dir, -0.3);
  f.alone = 2.0;
  for (int i = res.first; i < res.first + res.natom; ++i) {
    move_atom(i, c.dir, 0.3);
    evaluate(true);
    f.alone = std::min(f.alone, cosine_with(&g[3 * i], c.dir));
    move_atom(i, c.dir, -0.3);
  }
  std::printf(
      "residue %d (%d atoms): R true %.6f, shifted %.6f; cosines: summed %.4f, per atom mean "
      "%.4f lowest %.4f, atom moved alone lowest %.4f; gradient left at the true coordinates "
      "%.3f of the shift's\n",
      c.residue, res.natom, f.r_true, f.r_shift, f.summed, f.mean, f.lowest, f.alone, f.left);
  return f;
}

// On the model's own map the true coordinates fit better than a residue
// moved by 0.3 A, and the residue's summed gradient points back. At 2 A the
// atom-by-atom directions do not: the engine's density (not limited in
// resolution) is sharper than the map, so the fit leaves a gradient at the
// true coordinates of a quarter to a half of the one the shift brings, and
// the 0.63 A grid samples the sharpest atoms (B 6-9) so coarsely that the
// target ripples with an atom's place on the grid; see the 1.2 A case.
TEST_F(RealSpace, ShiftedResidueRaisesRAndItsGradientPointsBack) {
  load_1cbs_map("FC", "PHIC", rs_data("1cbs_fc.mtz"));
  refine_residues(0, 10);
  set_minimizer(1, 0, 0);
  tq_set_realspace_mlevel(0);
  for (const auto& c : kShifts) {
    const shift_figures f = shift_residue(c);
    EXPECT_LT(f.r_true, f.r_shift) << c.residue;
    EXPECT_GE(f.summed, 0.9) << c.residue;
  }
}

// On a 1.2 A map of the model, which the engine's density matches (the
// gradient left at the true coordinates is a few per cent of the shift's),
// every atom's gradient points back when it is moved alone. With the whole
// residue moved, the gradient of an atom also carries the pull of its moved
// neighbours' density (the target's cross terms between bonded atoms), which
// tilts some atoms' gradients below 0.9 even on a map made from the engine's
// own density; their mean stays above it.
TEST_F(RealSpace, OnAHighResolutionOwnMapAtomGradientsPointBack) {
  load_1cbs_map("FC", "PHIC", rs_data("1cbs_fc_1.2.mtz"), "1.2 40.0");
  refine_residues(0, 10);
  set_minimizer(1, 0, 0);
  tq_set_realspace_mlevel(0);
  for (const auto& c : kShifts) {
    const shift_figures f = shift_residue(c);
    EXPECT_LT(f.r_true, f.r_shift) << c.residue;
    EXPECT_GE(f.summed, 0.9) << c.residue;
    EXPECT_GE(f.mean, 0.9) << c.residue;
    EXPECT_GE(f.alone, 0.9) << c.residue;
    EXPECT_LE(f.left, 0.1) << c.residue;
  }
}

// With the box and the scales held, the gradient is the derivative of the
// value: central differences on a fine exponential table (steps of 2e-6 in
// the exponent, so the table's own steps stay below the differences' error).
TEST_F(RealSpace, GradientsMatchCentralDifferences) {
  load_1cbs_map("FC", "PHIC", rs_data("1cbs_fc.mtz"));
  const std::vector<residue> res = residues_1cbs();
  refine_residues(3, 6);
  // Radii out to 1e-8 of the peak: the sphere's edge adds no step of its own.
  tq_get_tqradcut()->rad_cutoff = 1e-8;
  // One atom carries a U tensor (its own B spread over the diagonal plus a
  // tilt), so the anisotropic kernels are differenced too.
  const int aniso_atom = res[4].first + 1;
  make_anisotropic(aniso_atom, {0.30, 0.25, 0.35, 0.04, -0.03, 0.02});
  set_minimizer(1, 1, 1);
  captured([] { tq_init_tqexptab(15000000, 2e-6); });
  evaluate(true);  // builds the box and fixes the scales
  ASSERT_EQ(tq_get_tqrealtarget()->need_scaling, 0);
  molsys* ms = tq_get_molsys();
  tqatomb* ab = tq_get_tqatomb();
  tqatomocc* ao = tq_get_tqatomocc();
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  // Each row is one parameter group of one atom (coordinates, occupancy, B,
  // the six U terms); the error is measured on the group's vector.
  struct group {
    const char* what;
    int atom;
    std::vector<double*> values;
    double step;
    std::vector<double> analytic;
  };
  std::vector<group> groups;
  evaluate(true);
  const int iso_atom = res[4].first;
  const int u = ~ab->b_slot[aniso_atom];
  for (int atom : {iso_atom, aniso_atom, res[3].first + 3}) {
    groups.push_back({"xyz",
                      atom,
                      {&ms->coord->x[atom], &ms->coord->y[atom], &ms->coord->z[atom]},
                      8e-3,
                      {tf->gxyz[3 * atom], tf->gxyz[3 * atom + 1], tf->gxyz[3 * atom + 2]}});
    groups.push_back({"occ", atom, {&ao->occupancy[atom]}, 1e-3, {tf->go[atom]}});
  }
  const int s = ab->b_slot[iso_atom];
  groups.push_back({"B", iso_atom, {&ab->b_list[s]}, 2e-2, {tf->gb[s]}});
  group ug{"U", aniso_atom, {}, 8e-4, {}};
  for (int k = 0; k < 6; ++k) {
    ug.values.push_back(&ab->u_list[6 * u + k]);
    ug.analytic.push_back(tf->gu[6 * u + k]);
  }
  groups.push_back(ug);
  // Central differences at h and h/2, extrapolated (Richardson) so that the
  // O(h^2) error of the sharp Gaussians drops out.
  auto central = [](double* value, double h) {
    const double v0 = *value;
    *value = v0 + h;
    const double fp = evaluate(false);
    *value = v0 - h;
    const double fm = evaluate(false);
    *value = v0;
    return (fp - fm) / (2.0 * h);
  };
  for (const group& g : groups) {
    double err2 = 0.0, norm2 = 0.0;
    for (std::size_t k = 0; k < g.values.size(); ++k) {
      const double numeric =
          (4.0 * central(g.values[k], 0.5 * g.step) - central(g.values[k], g.step)) / 3.0;
      err2 += (g.analytic[k] - numeric) * (g.analytic[k] - numeric);
      norm2 += numeric * numeric;
    }
    const double rel = std::sqrt(err2 / norm2);
    std::printf("%s atom %d: |analytic - numeric| / |numeric| = %.2e\n", g.what, g.atom, rel);
    EXPECT_LE(rel, 1e-3) << g.what << " atom " << g.atom;
  }
}

// Calls that must stop with a clear message, each in a child.
TEST_F(RealSpace, BadInputStops) {
  const struct {
    const char* what;
    std::function<void()> prepare;
    const char* name_line;
    const char* message;
  } cases[] = {
      {"map source 3", [] { tq_get_tqrealtarget()->map_source = 3; }, "tq_calc_realt_fgh_driver()",
       "Donot understand the map source. \n"},
      {"omit map missing", [] { tq_get_tqrealtarget()->map_source = 2; },
       "tq_calc_realt_fgh_driver()", "omit map has not been generated yet.\n"},
      {"omit map short of the box",
       [] {
         tq_get_tqrealtarget()->map_source = 2;
         tqomitmap* om = tq_get_tqomitmap();
         om->omit_volume_x[0] = om->omit_volume_y[0] = om->omit_volume_z[0] = 0;
         om->omit_volume_x[1] = om->omit_volume_y[1] = om->omit_volume_z[1] = 3;
         om->omit_map = tq_new_3d_double_array(4, 4, 4, "t");
       },
       "tq_calc_realt_fgh_driver()",
       "Real space refinement box:[  16:  46   11:  38   52:  78]is not covered by the omit map "
       "boundary:[   0:   3    0:   3    0:   3]"},
      // The kernels use B without B0: b + B below zero is refused even where
      // the radii (with B0) still pass.
      {"B leaving b + B below zero",
       [] { tq_get_tqatomb()->b_list[tq_get_tqatomb()->b_slot[2]] = -10.0; },
       "tq_calc_box_density_atom_iso():", nullptr},
      {"B leaving b + B + B0 below zero",
       [] { tq_get_tqatomb()->b_list[tq_get_tqatomb()->b_slot[2]] = -80.0; },
       " tq_calc_tqradcut():", nullptr},
      {"constant box",
       [] {
         tqmap* m = tq_get_tqmap();
         const int nz = m->nzbound[1] - m->nzbound[0] + 1, ny = m->nybound[1] - m->nybound[0] + 1,
                   nx = m->nxbound[1] - m->nxbound[0] + 1;
         for (int z = 0; z < nz; ++z)
           for (int y = 0; y < ny; ++y)
             for (int x = 0; x < nx; ++x) m->map[z][y][x] = 0.25;
         tq_set_realspace_mlevel(0);
       },
       "tq_fit_box_linear():",
       "The map is constant over the real space refinement box: no scale can be fitted.\n"},
  };
  load_1cbs_map("FC", "PHIC", rs_data("1cbs_fc.mtz"));
  refine_atoms(0, 20);
  set_minimizer(1, 1, 1);
  for (const auto& c : cases) {
    const ChildRun r = run_in_child([&] {
      c.prepare();
      int v = 1, g = 1, h = 0;
      tq_calc_target_real_fgh(&v, &g, &h);
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    if (c.message) {
      EXPECT_EQ(r.out, std::string("\n") + c.name_line + "\n" + c.message) << c.what;
    } else {
      // The atom is named with its width.
      EXPECT_EQ(r.out.rfind(std::string("\n") + c.name_line + "\n", 0), 0u) << c.what << r.out;
      EXPECT_NE(r.out.find("atom 2 (C)"), std::string::npos) << c.what << r.out;
      EXPECT_NE(r.out.find("is not positive"), std::string::npos) << c.what << r.out;
    }
  }
}

TEST_F(RealSpace, NoWeightLeavesEverythingAndHessianRequestsOnlyFlagsAndArrays) {
  load_1cbs_map("FC", "PHIC", rs_data("1cbs_fc.mtz"));
  refine_atoms(0, 20);
  set_minimizer(1, 1, 1);
  tq_set_tqtargetfunc_sw(0.0);
  int v = 1, g = 1, h = 1;
  captured([&] { tq_calc_target_real_fgh(&v, &g, &h); });
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  EXPECT_EQ(tf->gxyz, nullptr);
  EXPECT_EQ(tq_get_tqrealtarget()->need_box, 1);
  tq_set_tqtargetfunc_sw(1.0);
  v = 0;
  g = 0;
  captured([&] { tq_calc_target_real_fgh(&v, &g, &h); });
  EXPECT_EQ(tf->calc_f, 1);
  EXPECT_EQ(tf->need_hxyz + tf->need_hb + tf->need_ho, 3);
  EXPECT_NE(tf->hxyz, nullptr);
  EXPECT_NE(tf->huo, nullptr);
  EXPECT_EQ(tf->gxyz, nullptr);
  EXPECT_GT(tf->target_ref, 0.0);
  h = 0;
  captured([&] { tq_calc_target_real_fgh(&v, &g, &h); });
  EXPECT_EQ(tf->need_ho, 0);
}

}  // namespace

namespace {

TEST_F(RealSpace, PerResidueCorrelationsOnTheFwtMapMatchGemmiAndNumpy) {
  load_1cbs_map("FWT", "PHWT", std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz", "1.8 8.0");
  const tqgrid* grid = tq_get_tqgrid();
  ASSERT_EQ(grid->nx, 80);  // the grid of the committed figures
  ASSERT_EQ(grid->ny, 80);
  ASSERT_EQ(grid->nz, 144);
  const std::vector<residue> res = residues_1cbs();
  tq_set_realspace_mlevel(0);  // every box point is a target point
  set_minimizer(1, 0, 0);
  std::ifstream in(rs_data("residue_corr.txt"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line[0] == '#') continue;
    std::istringstream w(line);
    int r, first, natom;
    double want;
    w >> r >> first >> natom >> want;
    ASSERT_EQ(first, res[r].first);
    refine_residues(r, r + 1);
    tqrealtarget* rt = tq_get_tqrealtarget();
    rt->need_box = rt->need_scaling = 1;
    evaluate(false);
    double R, corr, score;
    tq_calculate_realspace_rfactor(&rt->overall_scale, &rt->overall_offset, &R, &corr, &score);
    std::printf("residue %d: corr %.4f, gemmi + numpy %.4f; R %.4f, score %.3f\n", r, corr, want, R,
                score);
    EXPECT_NEAR(corr, want, 0.002) << "residue " << r;
    ++n;
  }
  EXPECT_EQ(n, 12);
}

}  // namespace

namespace {

// R, correlation and score against numpy on the very box arrays of an
// evaluation with smoothing layers (markers 0 to 4), so the marker rules of
// the three sums are all exercised.
TEST_F(RealSpace, RFactorCorrelationAndScoreEqualNumpyOnTheBoxArrays) {
  load_1cbs_map("FC", "PHIC", rs_data("1cbs_fc.mtz"));
  refine_residues(10, 16);
  set_minimizer(1, 0, 0);
  tq_set_realspace_mlevel(3);
  tq_set_realspace_extendlevel(3);
  evaluate(false);
  tqrealtarget* rt = tq_get_tqrealtarget();
  const int nz = rt->box_zhi - rt->box_zlo + 1, ny = rt->box_yhi - rt->box_ylo + 1,
            nx = rt->box_xhi - rt->box_xlo + 1;
  // Planes of the lower third marked out: some free atoms leave the density
  // and the score counts them.
  for (int z = 0; z < nz / 3; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) rt->grid_marker[z][y][x] = 0;
  double*** model = tq_new_3d_double_array(nz, ny, nx, "t");
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) model[z][y][x] = 0.0;
  tq_calc_box_density(rt->box_zlo, rt->box_zhi, rt->box_ylo, rt->box_yhi, rt->box_xlo, rt->box_xhi,
                      model);
  const std::string path =
      ::testing::TempDir() + "/realspace_rfactor_" + std::to_string(getpid()) + ".txt";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const tqgrid* g = tq_get_tqgrid();
    std::fprintf(f, "dims %d %d %d\nbox %d %d %d %d %d %d\ngrid %d %d %d\nscale %.17g %.17g\n", nz,
                 ny, nx, rt->box_xlo, rt->box_xhi, rt->box_ylo, rt->box_yhi, rt->box_zlo,
                 rt->box_zhi, g->nx, g->ny, g->nz, rt->overall_scale, rt->overall_offset);
    const molsys* ms = tq_get_molsys();
    const tqcell* cell = tq_get_tqcell();
    std::vector<double> frac;
    for (int i = 0; i < ms->natom; ++i) {
      if (tq_get_tqatomocc()->occupancy[i] < 1e-10 || ms->frzat->frozen[i] == 1) continue;
      const double* m = cell->orth2frac;
      for (int r = 0; r < 3; ++r)
        frac.push_back(m[4 * r] * ms->coord->x[i] + m[4 * r + 1] * ms->coord->y[i] +
                       m[4 * r + 2] * ms->coord->z[i] + m[4 * r + 3]);
    }
    std::fprintf(f, "atoms %zu\n", frac.size() / 3);
    for (std::size_t i = 0; i < frac.size(); i += 3)
      std::fprintf(f, "%.17g %.17g %.17g\n", frac[i], frac[i + 1], frac[i + 2]);
    int count[5] = {0, 0, 0, 0, 0};
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          const int mk = rt->grid_marker[z][y][x];
          ++count[std::min(mk, 4)];
          std::fprintf(f, "%.17g %d %.17g\n", rt->target_map[z][y][x], mk, model[z][y][x]);
        }
    std::fclose(f);
    for (int i = 0; i < 5; ++i) EXPECT_GT(count[i], 0) << "marker " << i;
  }
  tq_free_3d_double_array(model);
  double R, corr, score;
  tq_calculate_realspace_rfactor(&rt->overall_scale, &rt->overall_offset, &R, &corr, &score);
  FILE* p = popen(
      ("/usr/bin/python3 " TEST_ENGINE_DIR "/target/realspace_rfactor_check.py " + path).c_str(),
      "r");
  ASSERT_NE(p, nullptr);
  double nR = 0, ncorr = 0, nscore = 0;
  ASSERT_EQ(std::fscanf(p, "%lf %lf %lf", &nR, &ncorr, &nscore), 3);
  pclose(p);
  std::remove(path.c_str());
  std::printf("R %.15g (numpy %.15g), corr %.15g (%.15g), score %.15g (%.15g)\n", R, nR, corr,
              ncorr, score, nscore);
  EXPECT_NEAR(R, nR, 1e-12 * std::fabs(nR));
  EXPECT_NEAR(corr, ncorr, 1e-12 * std::fabs(ncorr));
  EXPECT_NEAR(score, nscore, 1e-12);
  EXPECT_GT(score, 0.0);
}

}  // namespace
