// Times one real-space evaluation (value and gradient of coordinates, B and
// occupancy) on 1cbs against the map of its own FC/PHIC: the first call,
// which builds the box, the map copies, flags, blob, smoothing and scales,
// and the later calls, which recompute only the model density, the value and
// the gradient. Prints one JSON line.
//
// Usage: realspace_bench TABLE MTZ RESIDUES_FILE NRES [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

#include "../model/bench_setup.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "Usage: %s TABLE MTZ RESIDUES_FILE NRES [RUNS]\n", argv[0]);
    return 1;
  }
  const int nres = std::atoi(argv[4]);
  const int runs = argc > 5 ? std::atoi(argv[5]) : 10;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  model_table table;
  if (!bench::load_table(argv[1], table)) return 1;
  std::vector<int> first, count;
  {
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream w(line);
      int f, n;
      w >> f >> n;
      first.push_back(f);
      count.push_back(n);
    }
  }
  if (nres < 1 || nres > static_cast<int>(first.size())) {
    std::fprintf(stderr, "NRES out of range\n");
    return 1;
  }
  tq_new_tolvek();
  tq_set_verbsys_debug(0);
  add_model_table(table);
  tq_run_section_job("XMOL\nHYDR NO\nXEND\n");
  tq_run_section_job(std::string("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
                                 "RESO 2.0 40.0\nread refl mtz file \"") +
                     argv[2] + "\" coid MAP_COEFFA=FC MAP_COEFFP=PHIC\nXEND\n");
  tq_run_section_job("XGRID\nFRAC 0.33\nXEND\n");
  tq_run_section_job(
      "XMAP\nmapdef generated with amplitude input phase input\n"
      "param type unweighted u 1 v 0 scale none cushion 9.0\nextent model\ngenerate\nXEND\n");
  tq_run_xrsm_checker();
  molsys* ms = tq_get_molsys();
  const int last = first[nres - 1] + count[nres - 1];
  for (int i = 0; i < ms->natom; ++i) {
    const bool on = i < last;
    ms->frzat->frozen[i] = on ? 0 : 1;
    tq_get_tqatomb()->refine_b[i] = on;
    tq_get_tqatomocc()->refine_occ[i] = on;
  }
  tqminimizer* mn = tq_get_tqminimizer();
  mn->need_xyz_min = 1;
  mn->need_temp_min = 0;  // radii kept between calls, as while coordinates are refined
  mn->need_occ_min = 1;
  int v = 1, g = 1, h = 0;
  const double t0 = bench::now();
  tq_calc_target_real_fgh(&v, &g, &h);
  const double first_call = bench::now() - t0;
  std::vector<double> later;
  for (int r = 0; r < runs; ++r) {
    const double t1 = bench::now();
    tq_calc_target_real_fgh(&v, &g, &h);
    later.push_back(bench::now() - t1);
  }
  std::sort(later.begin(), later.end());
  const tqrealtarget* rt = tq_get_tqrealtarget();
  const long points = long(rt->box_xhi - rt->box_xlo + 1) * (rt->box_yhi - rt->box_ylo + 1) *
                      (rt->box_zhi - rt->box_zlo + 1);
  std::fprintf(stderr,
               "{\"residues\": %d, \"atoms\": %d, \"box_points\": %ld, \"first_s\": %.6f, "
               "\"later_median_s\": %.6f, \"later_min_s\": %.6f, \"value\": %.6g}\n",
               nres, last, points, first_call, later[later.size() / 2], later[0],
               tq_get_tqtargetfunc()->target_ref);
  tq_delete_tolvek();
  return 0;
}
