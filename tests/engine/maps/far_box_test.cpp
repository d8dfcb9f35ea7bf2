// A model-extent map around atoms far apart: the box's extents multiply past
// what 64-bit integers hold, and the map stops at its size check, with and
// without kicks, instead of counting a wrapped-around size. The model reader
// refuses such coordinates; the atoms are moved here as a refinement or a host
// holding the atom system could move them.
#include <gtest/gtest.h>

#include <string>

#include "core/core.hpp"
#include "maps/maps.hpp"
#include "model/model_test_util.hpp"

namespace {

using FarBox = EngineTest;

TEST_F(FarBox, ModelBoxPastSixtyFourBitsStopsAtTheSizeCheck) {
  for (const char* kick : {"", "KICK seed 3 length 0.3 naverage 2\n"}) {
    EXPECT_FATAL(
        {
          load_table(model_data("1cbs.table"));
          run_sections(
              "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3.5 50\n"
              "READ refl mtz file \"" +
              std::string(TEST_DATA_DIR) +
              "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\nXMOL\nHYDR NO\n"
              "XEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\nXTAR\nTYPE LSF\nXEND\n");
          molsys* ms = tq_get_molsys();
          // Some 8.5 million grid points a side at 3.5 A: 6e20 points.
          for (double* v : {ms->coord->x, ms->coord->y, ms->coord->z}) {
            v[0] = -5e6;
            v[1] = 5e6;
          }
          run_sections(std::string("XMAP\nMAPDEF generated with amplitude calc phase calc\n") +
                       kick + "EXTENT model\nGENERATE\nXEND\n");
        },
        "The map grid of [0-9]+ x [0-9]+ x [0-9]+ points needs [0-9]+ bytes, more than the "
        "[0-9]+ bytes of memory available")
        << kick;
  }
}

}  // namespace
