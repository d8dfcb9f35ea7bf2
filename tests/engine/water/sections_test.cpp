// XWAT and XOMI sections: settings, warnings and the bad-input table (each a
// clear stop or the section's warning, nothing written).
#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "water/water.hpp"
#include "water_test_util.hpp"

namespace {

// One carbon at 6 A and one at (far, far, far) in the P1 cell of 60 A on a
// 60-point grid.
void far_model(double far) {
  run_sections("XCRY\nSPGN P 1\nCELL 60 60 60 90 90 90\nXEND\n");
  const double x[] = {6.0, far}, y[] = {6.0, far}, z[] = {6.0, far};
  const double b[] = {20, 20}, occ[] = {1, 1}, vdw[] = {1.7, 1.7};
  const int q[] = {0, 0}, an[] = {6, 6}, w[] = {0, 0}, ion[] = {0, 0};
  tq_add_xmodel_piece(2, x, y, z, b, occ, q, an, w, ion, vdw, nullptr, nullptr);
  run_sections("XMOL\nXEND\n");
  tqgrid* g = tq_get_tqgrid();
  g->nx = g->ny = g->nz = 60;
  g->sx = g->sy = g->sz = 1.0;
}

// Two carbons (6 A and 24 A on each axis) in a P1 cell of 60 A on a 60-point grid.
void small_model() { far_model(24.0); }

using WaterSections = EngineTest;

TEST_F(WaterSections, ParaSettingsAndWarnings) {
  const std::string out = warned([] {
    run_sections(
        "XWAT\nPARA NPEAK 150 THRE 0 BFAC -1 RESN WATER ANAM OW1X CHID w NEGA yes LIGSCREEN YES\n"
        "PARA DMIN 5 DMAX 6 HMIN 2.5 HMAX 4.5 BMIN -5 U 2 V 0.5 MAPTYPE sigmaa\nXEND\n");
  });
  tqwater* w = tq_get_tqwater();
  EXPECT_EQ(w->npeak_io, 150);
  EXPECT_EQ(w->thresh_hold, 3.0);
  EXPECT_EQ(w->bfactor_for_water, 20.0);
  EXPECT_STREQ(w->res_name, "WATE");
  EXPECT_STREQ(w->atom_name, "OW1");
  EXPECT_STREQ(w->chain_id, "w");
  EXPECT_EQ(w->negative_ok, 1);
  EXPECT_EQ(w->ligscreen, 1);
  EXPECT_EQ(w->dist_min, 5.0);
  EXPECT_EQ(w->dist_max, 6.0);
  EXPECT_EQ(w->h_min, 2.5);
  EXPECT_EQ(w->bfactor_min, -5.0);
  EXPECT_EQ(w->u, 2.0);
  EXPECT_EQ(w->v, 0.5);
  EXPECT_EQ(w->map_type, 1);
  EXPECT_NE(out.find("Warning: thresh <= 0.0, and reset it to 3.000000\n"), std::string::npos);
  EXPECT_NE(out.find("Warning: bfactor <= 0.0, and reset it to 20.000000\n"), std::string::npos);
  // A new section starts from the defaults.
  captured([] { run_sections("XWAT\nXEND\n"); });
  EXPECT_EQ(tq_get_tqwater()->npeak_io, 800);
  EXPECT_STREQ(tq_get_tqwater()->res_name, "HOH");
}

struct bad_case {
  const char* what;
  const char* script;
  const char* message;
  bool data = false;  // run on 1yjp with its data, not the two carbons
};

TEST_F(WaterSections, BadInputStopsClearly) {
  const bad_case cases[] = {
      {"XWAT DMIN above DMAX", "XWAT\nPARA DMIN 5\nXEND\n",
       "tq_water_ctrl\\(\\):\n Fatal: dmin \\(5.000000\\) > dmax \\(4.000000\\)"},
      {"XWAT HMIN above HMAX", "XWAT\nPARA HMAX 2\nXEND\n",
       " Fatal: hmin \\(2.200000\\) > hmax \\(2.000000\\)"},
      {"XWAT NPEAK 0", "XWAT\nPARA NPEAK 0\nXEND\n", "NPEAK must be at least 1 \\(got 0\\)"},
      {"XWAT NPEAK 2^31 - 1", "XWAT\nPARA NPEAK 2147483647\nXEND\n",
       "tq_water_ctrl\\(\\):\n NPEAK 2147483647 is above the largest number of waters, 1000000. \n"},
      // The screens' searches grow with the cube of their distances: a bond
      // limit of 1e9 A runs for hours, an infinite screen radius overflows
      // the grid's half-width.
      {"XWAT BONDUP 1e9", "XWAT\nPARA BONDUP 1e9\nXEND\n",
       "tq_water_ctrl\\(\\):\n PARA BONDUP 1e\\+09 is above its largest value, 10 \n"},
      {"XWAT ERADCUT inf", "XWAT\nPARA ERADCUT 1e999\nXEND\n",
       " PARA ERADCUT inf is above its largest value, 10 \n"},
      {"XWAT DMAX 1e30", "XWAT\nPARA DMAX 1e30\nXEND\n",
       " PARA DMAX 1e\\+30 is above its largest value, 10 \n"},
      {"XWAT CUSHION 1e12", "XWAT\nPARA CUSHION 1e12\nXEND\n",
       " PARA CUSHION 1e\\+12 is above its largest value, 1000 \n"},
      {"XWAT THRE inf", "XWAT\nPARA THRE 1e999\nXEND\n",
       " PARA THRE inf is above its largest value, 1e\\+06 \n"},
      {"XWAT MAPTYPE FOM", "XWAT\nPARA MAPTYPE FOM\nXEND\n", " Unknow map type: FOM"},
      {"XWAT WRIT before ADD", "XWAT\nWRIT CCP4 FILE never.map\nXEND\n",
       " Map data has not been generated yet."},
      {"XWAT WRIT CNS without FORM after ADD",
       "XWAT\nPARA THRE 2.0\nADD\nWRIT CNS FILE never.map\nXEND\n",
       "tq_water_ctrl\\(\\):\n There is a problem for defining formated/unformated map file.\n",
       true},
      {"XWAT unknown command", "XWAT\nPICK\nXEND\n", " \\*\\*\\* Unknow xwat task: PICK \\*\\*\\*"},
      {"XWAT without XEND", "XWAT\nPARA NPEAK 3\n", " \\*\\*\\* Unknow xwat task:  \\*\\*\\*"},
      {"XOMI COMP without a number", "XOMI\nCOMP many\nXEND\n",
       "Invalid specification for composite: many"},
      {"XOMI EXTE BOX missing a key", "XOMI\nEXTE BOX XMIN 0 XMAX 1 YMIN 0 YMAX 1 ZMIN 0\nXEND\n",
       "No zmax for box defined."},
      {"XOMI EXTE FRAC missing a key", "XOMI\nEXTE FRAC XMAX 1\nXEND\n",
       "No xmin for frac defined."},
      {"XOMI EXTE unknown", "XOMI\nEXTE SPHERE\nXEND\n", "Unknown extent type."},
      {"XOMI PARA SCALE Y", "XOMI\nPARA SCALE Y\nXEND\n", " Unknow scale value: Y"},
      {"XOMI WRIT before GENE", "XOMI\nCOMP 20\nWRIT COMP CCP4 FILE never.map\nXEND\n",
       "The omit map has not been generated"},
      {"XOMI WRIT after CLEA", "XOMI\nCOMP 0\nGENE\nCLEA\nWRIT COMP CCP4 FILE never.map\nXEND\n",
       " x_xomit_ctrl\\(\\):\nThe omit map has not been generated \\(or was cleared\\): run GENE "
       "first.\n",
       true},
      {"XOMI WRIT without boxes", "XOMI\nWRIT OMIT CCP4 FILE never.map\nXEND\n",
       "There is no omit map to write"},
      {"XOMI WRIT CNS without FORM", "XOMI\nCOMP 20\nWRIT COMP CNS FILE never.map\nXEND\n",
       "There is a problem for defining formated/unformated map file."},
      {"XOMI unknown command", "XOMI\nBLUR\nXEND\n",
       " \\*\\*\\* Unknow xomit task: BLUR \\*\\*\\*"},
      // Margins are lengths of at most 1000 A: more only repeats whole cells
      // and takes the boxes' grid bounds out of an int.
      {"XOMI CUSHION 1e9", "XOMI\nPARA CUSHION 1e9\nCOMP 20\nXEND\n",
       " x_xomit_ctrl\\(\\):\n PARA CUSHION 1e\\+09 is not a length from 0 to 1000 A \n"},
      {"XOMI OMITCUSHION inf", "XOMI\nPARA OMITCUSHION -1e999\nXEND\n",
       " PARA OMITCUSHION -inf is not a length from 0 to 1000 A"},
      {"XOMI RADIUS negative", "XOMI\nPARA RADIUS -3\nXEND\n",
       " PARA RADIUS -3 is not a length from 0 to 1000 A"},
      // Every box map is the average of NAVERAGE whole maps.
      {"XOMI NAVERAGE 0", "XOMI\nKICK NAVERAGE 0\nXEND\n", " NAVERAGE must be at least 1, not 0"},
      {"XOMI NAVERAGE 2^31 - 1", "XOMI\nKICK NAVERAGE 2147483647\nXEND\n",
       " NAVERAGE 2147483647 is above the largest number of kicked maps, 1000 \n"},
      {"XOMI KICK LENGTH inf", "XOMI\nKICK LENGTH 1e999\nXEND\n",
       " KICK LENGTH inf is not a length from 0 to 10 A \n"},
      {"XOMI KICK LENGTH 1e12", "XOMI\nKICK LENGTH 1e12\nXEND\n",
       " KICK LENGTH 1e\\+12 is not a length from 0 to 10 A \n"},
      // A new cut after GENE: the composite map of the old cut is dropped, not
      // written over the new (larger) region.
      {"XOMI WRIT after a new COMP",
       "XOMI\nCOMP 20\nGENE\nCOMP 1\nWRIT COMP CCP4 FILE never.map\nXEND\n",
       " x_xomit_ctrl\\(\\):\nThe omit map has not been generated \\(or was cleared\\): run GENE "
       "first.\n",
       true},
      // A share that small asks for a map per grid point along each axis.
      {"XOMI COMP 1e-7", "XOMI\nCOMP 1e-7\nXEND\n",
       "tq_set_comp_phased_volume\\(\\):\nCOMP 1e-07 cuts the model region into 60 x 60 x 60 boxes, "
       "a map for each; at most 20 a side are made.\n"},
  };
  for (const bad_case& c : cases) {
    EXPECT_FATAL(
        {
          if (c.data)
            add_yjp_model();
          else
            small_model();
          run_sections(c.script);
        },
        c.message)
        << c.what;
  }
  EXPECT_NE(std::fopen("never.map", "r") != nullptr, true);
}

// The composite region spans the model: an atom so far out that no int
// holds its grid index is refused when the boxes are cut, and one 3000 A
// out (a region of 50 cells a side, 200 GB of map) when the map would be
// asked for, by the size check every map grid passes.
TEST_F(WaterSections, OmitRegionsFarFromTheCellAreRefused) {
  EXPECT_FATAL_RELEASED(
      {
        far_model(1e12);
        run_sections("XOMI\nCOMP 20\nXEND\n");
      },
      // Such an atom no longer reaches the omit region: the model's coordinate
      // bound refuses it first.
      "\ntq_create_molsys\\(\\):\nmodel atom 1 \\(piece 0 atom 1\\): coordinate 1e\\+12 is "
      "outside -100000..100000 A\n");
  EXPECT_FATAL_RELEASED(
      {
        far_model(3000.0);
        run_sections("XOMI\nCOMP 5\nGENE\nXEND\n");
      },
      "\ntq_generate_regular_omit_map\\(\\):\nThe map grid of 2994 x 2994 x 2994 points needs "
      "214[0-9]{9} bytes, more than the [0-9]+ bytes of memory available.\n");
  // The largest counts are taken.
  small_model();
  captured([] { run_sections("XOMI\nPARA CUSHION 1000\nKICK NAVERAGE 1000\nCOMP 0.0126\nXEND\n"); });
  EXPECT_EQ(tq_get_tqomitmap()->naverage, 1000);
  EXPECT_EQ(tq_get_tqomitmap()->comp_count, 8000);  // 20 a side
}

// A composite map write that cannot open its file stops the run; the map
// record holds the grid while it is written, so the teardown frees it once
// and nothing is left.
TEST_F(WaterSections, FailedOmitMapWriteReleasesTheMapOnce) {
  EXPECT_FATAL_RELEASED(
      {
        add_yjp_model();
        run_sections("XOMI\nCOMP 50\nGENE\nWRIT COMP CCP4 FILE \"/nonexistent/omit.map\"\nXEND\n");
      },
      "/nonexistent/omit.map");
}

TEST_F(WaterSections, CompositePercentagesOutsideTheRangeFallBackToFive) {
  small_model();
  for (const char* p : {"150", "-1", "1e999"}) {
    const std::string out =
        warned([&] { run_sections(std::string("XOMI\nCOMP ") + p + "\nXEND\n"); });
    EXPECT_NE(out.find("Warning: not a valid percentage value for composite map"),
              std::string::npos)
        << p;
    EXPECT_NE(out.find(", and reset it to 5.000000\n"), std::string::npos) << p;
    EXPECT_EQ(tq_get_tqomitmap()->comp_count, 27) << p;  // k = 3
  }
  captured([] { run_sections("XOMI\nCOMP 0\nXEND\n"); });
  EXPECT_EQ(tq_get_tqomitmap()->comp_count, 1);
  // PARA CUSHION reaches the boxes; a new section resets it to 0.
  captured([] { run_sections("XOMI\nPARA CUSHION 6\nCOMP 100\nXEND\n"); });
  EXPECT_EQ(tq_get_tqomitmap()->comp_volume_x[0], 0);
  captured([] { run_sections("XOMI\nKICK LENGTH -1\nXEND\n"); });
  EXPECT_EQ(tq_get_tqomitmap()->kick_length, 0.3);
  EXPECT_EQ(tq_get_tqomitmap()->kick_method, 2);
  EXPECT_EQ(tq_get_tqomitmap()->cushion, 0.0);
}

TEST_F(WaterSections, PickUpGrowsTheModelByThePlacedWaters) {
  add_test_model("water/1cbs_nowat.table");
  captured([] {
    run_sections(cbs_crystal_section() +
                 "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
                 "XTAR\nTYPE LSF\nXEND\n");
  });
  const int before = tq_get_molsys()->natom;
  ASSERT_EQ(before, 1113);
  captured([] { run_sections("XWAT\nPARA NPEAK 40 THRE 3.0\nADD\nXEND\n"); });
  const tqwater* w = tq_get_tqwater();
  const molsys* ms = tq_get_molsys();
  ASSERT_EQ(w->nwater, 40);  // more survivors than NPEAK: exactly NPEAK, highest first
  EXPECT_EQ(ms->natom, before + w->nwater);
  for (int q = 0; q < w->nwater; ++q) {
    EXPECT_EQ(ms->coord->x[before + q], w->xw[q]);
    EXPECT_EQ(ms->coord->z[before + q], w->zw[q]);
    if (q > 0) {
      EXPECT_GE(w->peak[q - 1], w->peak[q]);
    }
    EXPECT_EQ(w->occ[q], 1.0);
    EXPECT_EQ(w->alt[q], 0);
  }
  // A second section adds to the grown model; the new map sees the waters.
  captured([] { run_sections("XWAT\nPARA NPEAK 5 THRE 3.0\nADD\nXEND\n"); });
  EXPECT_EQ(tq_get_molsys()->natom, before + 40 + tq_get_tqwater()->nwater);
}

}  // namespace
