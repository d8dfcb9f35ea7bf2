// Set-up shared by the water test programs: section scripts run in-process,
// model tables added from the fixtures, and the data sets the tests use.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "model/model_test_util.hpp"
#include "water/water.hpp"

// Adds the model table tests/data/<name> (e.g. "model/1cbs.table") to the
// engine; on a table that cannot be read, fails the test and adds nothing.
inline void add_test_model(const std::string& name) {
  load_table(std::string(TEST_DATA_DIR) + "/" + name);
}

// The composite omit map the omit record holds: the grid [z][y][x] over the
// inclusive bounds it fills in, or null when none is held.
inline double*** composite_omit_map(int lo[3], int hi[3]) {
  const tqomitmap* om = tq_get_tqomitmap();
  if (!om || !om->comp_map) return nullptr;
  const int* cv[3] = {om->comp_volume_x, om->comp_volume_y, om->comp_volume_z};
  for (int a = 0; a < 3; ++a) {
    lo[a] = cv[a][0];
    hi[a] = cv[a][1];
  }
  return om->comp_map;
}

// The XCRY section of 1cbs with the amplitudes of 1cbs_map.mtz (FP, SIGFP
// and the free set) to `dmin` (the data go to 1.8 A).
inline std::string cbs_crystal_section(const char* dmin = "1.8") {
  return std::string("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO ") + dmin +
         " 100\nREAD refl mtz file \"" + TEST_DATA_DIR +
         "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n";
}

// 1yjp with its data (P 1 21 1, 912 reflections to 1.5 A), all atoms in one
// partition (`parts` adds more XPAR lines), LSF target: enough for a water
// map and an omit map in a moment.
inline void add_yjp_model(const std::string& parts = "") {
  add_test_model("model/1yjp.table");
  run_sections(std::string("XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\n"
                           "RESO 1.5 99\nREAD refl mtz file \"") +
               TEST_DATA_DIR +
               "/model/1yjp_hkl.mtz\" coid FOBS=FP SIGF=SIGFP\nXEND\n"
               "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\n" +
               parts + "XEND\nXTAR\nTYPE LSF\nXEND\n");
}
