// Helpers of the tests of the model's structure factors: one value-only
// evaluation through the target driver, and an exact direct sum read back.
#pragma once

#include <complex>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "model/model.hpp"
#include "model/model_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

using hkl_key = std::tuple<int, int, int>;

// 1yjp (P21, 1.5 A) with the reflections of tools/gen_density_reference.py,
// the five-term form factors of gemmi's direct sum and radii wide enough
// that only the grid is left to differ from it; `grid_and_fft` follows.
inline std::string one_yjp_sections(const std::string& grid_and_fft) {
  return "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.5 99\n"
         "read refl mtz file \"" +
         model_data("1yjp_hkl.mtz") +
         "\" coid FOBS=FP SIGF=SIGFP\nXEND\n"
         "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
         "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXCUT\nPARA ECUT 1e-5\nXEND\n" +
         grid_and_fft;
}

// What a value-only evaluation needs before the driver runs, as the model
// structure-factor commands prepare it; then the driver itself.
inline void calc_fc() {
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  tq_run_tqexptab_checker();
  tq_get_tqstructfact()->prefactor_stale = 1;
  tq_get_tqradcut()->update_flag = 1;
  tq_get_tqstructfact()->recompute_fixed = 1;
  tq_get_tqscale()->update_overallscale = 0;
  tq_get_tqtargetfunc()->calc_derivatives = 0;
  int one = 1, zero = 0;
  tq_calc_target_ref_fgh(&one, &zero, &zero);
}

// "h k l A B" lines ("#" lines are comments), as tools/gen_density_reference.py
// writes them.
inline std::map<hkl_key, std::complex<double>> read_direct(const std::string& path) {
  std::ifstream in(path);
  std::map<hkl_key, std::complex<double>> m;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    int h, k, l;
    double a, b;
    ls >> h >> k >> l >> a >> b;
    m[{h, k, l}] = {a, b};
  }
  return m;
}
