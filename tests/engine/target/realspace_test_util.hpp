// Helpers of the real-space target tests: 1cbs with a map through the XMAP
// input route, the refined-atom selection, and one evaluation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/model_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

inline std::string rs_data(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/realspace/" + name;
}

// The 1cbs model and a map synthesised from the amplitude and phase columns
// of `mtz` over the model's extent (wide enough for any box of its atoms).
inline void load_1cbs_map(const char* fcol, const char* pcol, const std::string& mtz,
                          const char* reso = "2.0 40.0") {
  load_table(model_data("1cbs.table"));
  captured([&] {
    run_sections("XMOL\nHYDR NO\nXEND\n");
    run_sections(std::string("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO ") +
                 reso + "\nread refl mtz file \"" + mtz + "\" coid MAP_COEFFA=" + fcol +
                 " MAP_COEFFP=" + pcol + "\nXEND\n");
    run_sections("XGRID\nFRAC 0.33\nXEND\n");
    run_sections(
        "XMAP\nmapdef generated with amplitude input phase input\n"
        "param type unweighted u 1 v 0 scale none cushion 9.0\nextent model\ngenerate\nXEND\n");
    tq_run_xrsm_checker();
  });
}

// Atoms first..last-1 are refined (coordinates, B and occupancy); every other
// atom is fixed with nothing refined.
inline void refine_atoms(int first, int last) {
  molsys* ms = tq_get_molsys();
  tqatomb* ab = tq_get_tqatomb();
  tqatomocc* ao = tq_get_tqatomocc();
  for (int i = 0; i < ms->natom; ++i) {
    const bool on = i >= first && i < last;
    ms->frzat->frozen[i] = on ? 0 : 1;
    ab->refine_b[i] = on ? 1 : 0;
    ao->refine_occ[i] = on ? 1 : 0;
  }
}

inline void refine_residue_atoms(int first, int last) {
  refine_atoms(first, last);
}

inline void set_minimizer(int xyz, int temp, int occ) {
  tqminimizer* mn = tq_get_tqminimizer();
  mn->need_xyz_min = xyz;
  mn->need_temp_min = temp;
  mn->need_occ_min = occ;
}

// One evaluation (value, and the gradient when asked); returns the value.
inline double evaluate(bool gradient) {
  int v = 1, g = gradient ? 1 : 0, h = 0;
  captured([&] { tq_calc_target_real_fgh(&v, &g, &h); });
  return tq_get_tqtargetfunc()->target_ref;
}

// Gives atom n an anisotropic U (six terms) in a new U slot of tqatomb.
inline void make_anisotropic(int n, const std::vector<double>& u6) {
  tqatomb* ab = tq_get_tqatomb();
  double* u = static_cast<double*>(xmalloc(6 * (ab->naniso + 1) * sizeof(double), "t"));
  for (int i = 0; i < 6 * ab->naniso; ++i) u[i] = ab->u_list[i];
  for (int i = 0; i < 6; ++i) u[6 * ab->naniso + i] = u6[i];
  if (ab->u_list) xfree(ab->u_list);
  ab->u_list = u;
  ab->b_slot[n] = ~ab->naniso;
  ++ab->naniso;
}
