// Helpers of the target tests: the shifted 1yjp and 1cbs-piece models with
// gemmi's "observed" amplitudes (tools/gen_target_fixtures.py), an evaluation
// with the scale held at 1, and the parameter vector of one atom.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_fit.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

inline std::string target_data(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/target/" + name;
}

struct target_case {
  const char* name;  // fixture prefix
  const char* xcry;  // XCRY lines before the reflection file
  const char* grid;  // XGRI NGRI line
  const char* reso = "RESO 1.4 99";  // resolution limits of the reflections read
};

inline const target_case kYjp = {"1yjp", "SPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\n",
                                 "NGRI NX 48 NY 10 NZ 48"};
inline const target_case kCbs = {"1cbs200", "SPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n",
                                 "NGRI NX 90 NY 96 NZ 160"};

// The sections that build the engine for one case: reflections, model,
// partitions, form factors, cut-off, grid, FFT settings and target.
inline std::string target_script(const target_case& c, const std::string& fft,
                                 const std::string& xtar) {
  return std::string("XCRY\n") + c.xcry + c.reso + "\nread refl mtz file \"" +
         target_data(std::string(c.name) + "_fo.mtz") +
         "\" coid FOBS=FP SIGF=SIGFP\nXEND\n"
         "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
         "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXCUT\nPARA ECUT 1e-5\nXEND\n"
         "XGRI\n" +
         c.grid + "\nXEND\n" + fft + xtar;
}

inline void load_target_model(const target_case& c) {
  model_table t;
  std::string error;
  ASSERT_TRUE(read_model_table(target_data(std::string(c.name) + "_loaded.table"), t, error))
      << error;
  add_model_table(t);
}

// Everything an evaluation reads that the sections leave to the first call,
// and the least-squares scale held at k = 1 with no resolution terms.
inline void prepare_evaluation(int xyz, int temp, int occ) {
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  tq_run_tqexptab_checker();
  // Every atom is refined: none is served from the fixed-atom cache.
  molsys* ms = tq_get_molsys();
  if (ms->frzat && ms->frzat->frozen)
    for (int i = 0; i < ms->natom; ++i) ms->frzat->frozen[i] = 0;
  tq_get_tqstructfact()->prefactor_stale = 1;
  tq_get_tqradcut()->update_flag = 1;
  tq_get_tqstructfact()->recompute_fixed = 1;
  tqscale* sc = tq_get_tqscale();
  sc->overall_k = 1.0;
  sc->overall_k1 = 0.0;
  sc->need_iso_b_overall_scale = 0;
  sc->need_iso_b1_overall_scale = 0;
  sc->need_aniso_u_overall_scale = 0;
  sc->update_overallscale = 0;
  tq_set_ls_scale_factor();
  tqminimizer* mn = tq_get_tqminimizer();
  mn->need_xyz_min = xyz;
  mn->need_temp_min = temp;
  mn->need_occ_min = occ;
  tq_get_tqtargetfunc()->calc_derivatives = 1;
}

inline void evaluate(int value, int gradient, int hessian) {
  tq_calc_target_ref_fgh(&value, &gradient, &hessian);
}

// The second derivatives too, taken by the derivative step alone (the
// Hessian routines of the driver are not part of this build).
inline void with_second_derivatives() {
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  for (double** p : {&tf->ahah, &tf->bhbh, &tf->ahbh})
    if (!*p) *p = tq_alloc_array<double>(tf->npos, "test_second");
  tf->calc_h = 1;
  tf->need_hxyz = 1;
}

// Value of the target alone with the atom radii held (they follow B only at
// a gradient evaluation), so that central differences see a smooth function.
inline double value_only() {
  tqminimizer* mn = tq_get_tqminimizer();
  const int keep = mn->need_temp_min;
  mn->need_temp_min = 0;
  evaluate(1, 0, 0);
  mn->need_temp_min = keep;
  return tq_get_tqtargetfunc()->target_ref;
}

// The parameters of one atom as addresses: x, y, z, then B or six U terms,
// then the occupancy.
inline std::vector<double*> atom_params(int atom) {
  molsys* ms = tq_get_molsys();
  tqatomb* ab = tq_get_tqatomb();
  std::vector<double*> p = {&ms->coord->x[atom], &ms->coord->y[atom], &ms->coord->z[atom]};
  const int slot = ab->b_slot[atom];
  if (slot >= 0)
    p.push_back(&ab->b_list[slot]);
  else
    for (int c = 0; c < 6; ++c) p.push_back(&ab->u_list[6 * (~slot) + c]);
  p.push_back(&tq_get_tqatomocc()->occupancy[atom]);
  return p;
}

// The gradient the target record holds for the same parameters.
inline std::vector<double> atom_gradient(int atom) {
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqatomb* ab = tq_get_tqatomb();
  std::vector<double> g = {tf->gxyz[3 * atom], tf->gxyz[3 * atom + 1], tf->gxyz[3 * atom + 2]};
  const int slot = ab->b_slot[atom];
  if (slot >= 0)
    g.push_back(tf->gb[slot]);
  else
    for (int c = 0; c < 6; ++c) g.push_back(tf->gu[6 * (~slot) + c]);
  g.push_back(tf->go[atom]);
  return g;
}

inline double rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0, n = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d += (a[i] - b[i]) * (a[i] - b[i]);
    n += b[i] * b[i];
  }
  return std::sqrt(d / n);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The least-squares target with the engine's direct structure factors in
// place of the FFT ones: a smooth function of the atoms.
inline double direct_target() {
  tqstructfact* sf = tq_get_tqstructfact();
  const int n = tq_get_tqrefdata()->nrefl;
  std::vector<double> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
  tq_sum_struct_factor_direct("test", a.data(), b.data());
  std::copy(a.begin(), a.end(), sf->a_raw.rows[0]);
  std::copy(b.begin(), b.end(), sf->b_raw.rows[0]);
  captured([] { tq_calc_target_derivatives(); });
  return tq_get_tqtargetfunc()->target_ref;
}

// Central differences of the direct target for one atom's parameters (as
// atom_params gives them), with steps small enough for its smoothness.
inline std::vector<double> direct_central_differences(const std::vector<double*>& p) {
  std::vector<double> cd(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    const bool xyz_or_occ = k < 3 || k + 1 == p.size();
    const double h = xyz_or_occ ? 1e-4 : p.size() == 5 ? 2e-3 : 2e-5;
    const double v0 = *p[k];
    *p[k] = v0 + h;
    const double up = direct_target();
    *p[k] = v0 - h;
    const double down = direct_target();
    *p[k] = v0;
    cd[k] = (up - down) / (2 * h);
  }
  return cd;
}

// cctbx's gradients: per atom x y z, B or six U, occupancy.
inline std::vector<std::vector<double>> read_cctbx_gradients(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> g;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    int atom;
    w >> atom;
    std::vector<double> v;
    for (double x; w >> x;) v.push_back(x);
    g.push_back(v);
  }
  return g;
}

// The target value cctbx's gradients belong to (the "# T value ..." line).
inline double read_cctbx_target(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("# T ", 0) == 0 && line.size() > 4 && std::isdigit(line[4]))
      return std::stod(line.substr(4));
  return std::nan("");
}
