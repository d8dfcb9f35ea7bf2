// Maps from the model: kicked maps against one synthesis from the shifted
// model, the coordinates given back, the symmetry of the kicks, and the
// model-route and Fo-Fo stops on a small 1cbs set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "model/model_test_util.hpp"

namespace {

using ModelMaps = EngineTest;

const std::string kMtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
const std::string kFofo = std::string(TEST_DATA_DIR) + "/maps/fofo/";

// 1cbs with a bulk-solvent partition and the least-squares target at 3.5 A,
// so that each synthesis is quick.
void setup_1cbs(const std::string& target = "LSF") {
  load_table(model_data("1cbs.table"));
  run_sections(
      "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3.5 50\n"
      "READ refl mtz file \"" +
      kMtz +
      "\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\nXMOL\nHYDR NO\nXEND\n"
      "XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\nXTAR\nTYPE " +
      target + "\nXEND\n");
}

std::vector<double> map_values() {
  const tqmap* m = tq_get_tqmap();
  const std::size_t n = static_cast<std::size_t>(m->map_dim[0]) * m->map_dim[1] * m->map_dim[2];
  return std::vector<double>(m->map[0][0], m->map[0][0] + n);
}

struct coords {
  std::vector<double> x, y, z;
};

coords current_coords() {
  const molsys* ms = tq_get_molsys();
  const int n = ms->natom;
  return {{ms->coord->x, ms->coord->x + n},
          {ms->coord->y, ms->coord->y + n},
          {ms->coord->z, ms->coord->z + n}};
}

// A message as a POSIX extended regular expression matching it literally.
std::string literal(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

const char* const kXmapHead =
    "XMAP\nMAPDEF generated with amplitude calc phase calc\nPARAM type unweighted u 2 v 1\n"
    "EXTENT unit\n";

TEST_F(ModelMaps, OneKickWithNegativeSeedIsTheMapOfTheShiftedModel) {
  setup_1cbs();
  const coords before = current_coords();
  captured([] {
    run_sections(std::string(kXmapHead) + "KICK seed -7 length 0.4 naverage 1\n" +
                 "GENERATE\nXEND\n");
  });
  const std::vector<double> kicked = map_values();
  const coords after = current_coords();
  // The atoms get their own coordinates back, to the bit.
  for (std::size_t i = 0; i < before.x.size(); ++i) {
    ASSERT_EQ(std::memcmp(&before.x[i], &after.x[i], sizeof(double)), 0) << i;
    ASSERT_EQ(std::memcmp(&before.y[i], &after.y[i], sizeof(double)), 0) << i;
    ASSERT_EQ(std::memcmp(&before.z[i], &after.z[i], sizeof(double)), 0) << i;
  }

  // A fresh engine, the model shifted by the same draws, one plain map.
  tq_shutdown_tolvek();
  tq_renew_tolvek();
  setup_1cbs();
  molsys* ms = tq_get_molsys();
  std::vector<double> saved(3 * ms->natom);
  for (int i = 0; i < ms->natom; ++i) {
    saved[3 * i] = ms->coord->x[i];
    saved[3 * i + 1] = ms->coord->y[i];
    saved[3 * i + 2] = ms->coord->z[i];
  }
  int seed = -7;
  tq_kick_coordinates(ms->natom, saved.data(), 0.4, &seed, ms->coord->x, ms->coord->y,
                      ms->coord->z);
  captured([] { run_sections(std::string(kXmapHead) + "GENERATE\nXEND\n"); });
  const std::vector<double> plain = map_values();
  ASSERT_EQ(kicked.size(), plain.size());
  double largest = 0.0, diff = 0.0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    largest = std::max(largest, std::fabs(plain[i]));
    diff = std::max(diff, std::fabs(plain[i] - kicked[i]));
  }
  EXPECT_GT(largest, 0.0);
  EXPECT_LE(diff, 1e-9 * largest);
}

// After structure factors on the whole grid, a one-cell map is made in the
// FFT record's density grid (its half spectrum packed in place), which the
// map takes and hands back when it goes. Over
// work grids left full of NaN, maps in a row equal to the bit the same maps
// made alone and the map of the same coefficients made in its own block,
// and one grid goes round from map to structure factors to map.
TEST_F(ModelMaps, MapsInTheFftWorkGridsEqualMapsMadeAlone) {
  const std::string sigmaa =
      "XMAP\nMAPDEF generated with amplitude calc phase calc\n"
      "PARAM type sigmaa u 2 v 1\nEXTENT unit\nGENERATE\nXEND\n";
  const std::string unweighted = std::string(kXmapHead) + "GENERATE\nXEND\n";
  auto alone = [](const std::string& map) {
    tq_renew_tolvek();
    setup_1cbs("MLF");
    captured([&] { run_sections(map); });
    return map_values();
  };
  const std::vector<double> sigmaa_alone = alone(sigmaa);
  const std::vector<double> unweighted_alone = alone(unweighted);
  // This engine's map is in the work grids: its own-block twin from the same
  // coefficients, with no work grids to take, is the same map.
  tqmap* m = tq_get_tqmap();
  ASSERT_EQ(m->map_in_work_grid, 1);
  // Freed, the map goes back to the record, which then lets its grids go.
  tq_free_tqmap_grid();
  tq_release_fft_work_grids();
  captured([&] { tq_generate_map_core(m->FA, m->FB); });
  EXPECT_EQ(m->map_in_work_grid, 0);
  EXPECT_EQ(map_values(), unweighted_alone);

  tq_renew_tolvek();
  setup_1cbs("MLF");
  captured([&] { run_sections(sigmaa); });
  m = tq_get_tqmap();
  const tqgrid* g = tq_get_tqgrid();
  // The grid's data block (its row tables are small blocks that the heap
  // may give out again at the same place).
  const double* block = m->map[0][0];
  ASSERT_EQ(m->map_in_work_grid, 1);
  EXPECT_FALSE(tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, g->nz, g->ny, g->nx));
  EXPECT_EQ(map_values(), sigmaa_alone);
  // Maps in a row; the kicked one (structure factors again between its
  // trials) last, as its kicks refit the scale for whatever follows.
  const std::string kicked = std::string(kXmapHead) + "KICK naverage 2\nGENERATE\nXEND\n";
  const struct {
    const std::string* map;
    const std::vector<double>* want;
  } row[] = {{&unweighted, &unweighted_alone}, {&sigmaa, &sigmaa_alone}, {&kicked, nullptr}};
  for (const auto& r : row) {
    // The structure factors are made again (model and solvent), so the
    // grids go through them between the maps.
    tq_get_tqstructfact()->recompute_fixed = 1;
    tq_set_update_bulksolvent_on();
    poison_fft_work_grids();
    const auto blocks = tq_get_xmalloc_block_count();
    captured([&] { run_sections(*r.map); });
    EXPECT_EQ(m->map[0][0], block) << *r.map;
    EXPECT_EQ(tq_get_xmalloc_block_count(), blocks) << *r.map;
    if (r.want) {
      EXPECT_EQ(map_values(), *r.want) << *r.map;
    }
  }
  // Freed, the map is the density work grid again.
  tq_free_tqmap_grid();
  EXPECT_EQ(m->map_in_work_grid, 0);
  EXPECT_TRUE(tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, g->nz, g->ny, g->nx));
  EXPECT_EQ(tq_get_tqfft()->work[TQ_FFT_WORK_DENSITY][0][0], block);
}

TEST_F(ModelMaps, KicksAreSymmetricAndBounded) {
  // 1,000 draws of every atom of 1cbs: the mean shift along each axis is 0
  // within 0.01 A (a kick of 0 .. length would give length / 2), and every
  // shift lies strictly inside (-length, length).
  load_table(model_data("1cbs.table"));
  run_sections("XMOL\nHYDR NO\nXEND\n");
  const molsys* ms = tq_get_molsys();
  const int n = ms->natom;
  ASSERT_GT(n, 1000);
  std::vector<double> saved(3 * n, 0.0), x(n), y(n), z(n);
  const double length = 0.3;
  double sum[3] = {0, 0, 0}, lo = 0.0, hi = 0.0;
  int seed = 137;
  for (int draw = 0; draw < 1000; ++draw) {
    tq_kick_coordinates(n, saved.data(), length, &seed, x.data(), y.data(), z.data());
    for (int i = 0; i < n; ++i) {
      for (double v : {x[i], y[i], z[i]}) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      sum[0] += x[i];
      sum[1] += y[i];
      sum[2] += z[i];
    }
  }
  for (double s : sum) EXPECT_LE(std::fabs(s / (1000.0 * n)), 0.01);
  EXPECT_GT(lo, -length);
  EXPECT_LT(hi, length);
  EXPECT_LT(lo, -0.9 * length);
  EXPECT_GT(hi, 0.9 * length);
}

TEST_F(ModelMaps, ModelAndFofoStops) {
  struct Case {
    const char* target;
    std::string script;
    const char* message;
    int ml_method = 0;  // non-zero: the likelihood record's method is set to it first
  } cases[] = {
      {"MLF", std::string(kXmapHead) + "PARAM type sigmaa\nGENERATE\nXEND\n",
       "ML parameters must be estimated with bins or continuous function.", 7},
      {"LSF", std::string(kXmapHead) + "PARAM type sigmaa\nGENERATE\nXEND\n", "XTAR TYPE MLF"},
      {"LSF", std::string(kXmapHead) + "PARAM type combined\nGENERATE\nXEND\n",
       "Has not implemented map type = combined"},
      {"LSF", std::string(kXmapHead) + "PARAM type experiment\nGENERATE\nXEND\n",
       "Has not implemented map type = experiment"},
      {"LSF", std::string(kXmapHead) + "PARAM type fomweight\nGENERATE\nXEND\n",
       "has no coefficients from the model"},
      {"LSF",
       std::string(kXmapHead) + "GENERATE\nWRITE ccp4 file \"/nonexistent/dir/m.ccp4\"\nXEND\n",
       "nonexistent/dir/m.ccp4"},
      // A kicked map over the model with a wide cushion: the running sum of
      // the kicked maps is counted against the memory before it is asked for.
      {"LSF",
       "XMAP\nMAPDEF generated with amplitude calc phase calc\nPARAM cushion 1000\n"
       "KICK seed 3 length 0.3 naverage 2\nEXTENT model\nGENERATE\nXEND\n",
       "tq_generate_map():\nThe map grid of "},
      {"LSF", "XFOF\nGENERATE\nXEND\n", "Has not read the second reflection data."},
      {"LSF", "XFOF\nREAD map x\nXEND\n", "Wrong line, should be \"read refl ...\""},
      {"LSF", "XFOF\nFOO\nXEND\n", "Unknow xfofo task: \"FOO\""},
      {"LSF", "XFOF\nWRITE refl mtz file x\nXEND\n", "Unknown map format: REFL"},
      {"LSF", "XFOF\nREAD refl mtz file \"" + kFofo + "fofo_nofobs.mtz\" coid SIGF=SIGF2\nXEND\n",
       "The second reflection data set has no observed amplitudes"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          setup_1cbs(c.target);
          if (c.ml_method) tq_get_tqml()->method = c.ml_method;
          std::fflush(stdout);
          dup2(2, 1);
          run_sections(c.script);
          std::fflush(stdout);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), literal(c.message))
        << c.script;
  }
}

// TOLVEK_MEMORY_MB caps what a map may ask for: a model-extent map that the
// machine could hold stops before allocating when it passes the budget, and
// names the map's own box, with and without kicks. The budget leaves room for
// the structure factors the map is made from (the solvent mask's grid and its
// density take some 14 MB).
TEST_F(ModelMaps, MapsStopAtTheMemoryBudget) {
  for (const char* kick : {"", "KICK seed 3 length 0.3 naverage 2\n"}) {
    EXPECT_FATAL_RELEASED(
        {
          setup_1cbs();
          setenv("TOLVEK_MEMORY_MB", "64", 1);
          run_sections(std::string("XMAP\nMAPDEF generated with amplitude calc phase calc\n"
                                   "PARAM cushion 200\n") +
                       kick + "EXTENT model\nGENERATE\nXEND\n");
        },
        "The map grid of [0-9]+ x [0-9]+ x [0-9]+ points needs [0-9]+ bytes, more than the "
        "[0-9]+ bytes of memory available")
        << kick;
  }
  // Without the budget the same map is made (a box of some 400 A a side).
  setup_1cbs();
  captured([] {
    run_sections(
        "XMAP\nMAPDEF generated with amplitude calc phase calc\nPARAM cushion 200\n"
        "EXTENT model\nGENERATE\nXEND\n");
  });
  const tqmap* m = tq_get_tqmap();
  EXPECT_GT(static_cast<long long>(m->map_dim[0]) * m->map_dim[1] * m->map_dim[2], 2000000LL);
}

// The second data set of XFOF belongs to the section: a stop after READ (in
// the read itself, or at a later command) frees it, so the teardown finds no
// block of it left and, in the sanitizer build, none of its strings is lost.
TEST_F(ModelMaps, FofoStopsReleaseTheSecondSet) {
  const std::string read =
      "READ refl mtz file \"" + kFofo + "fofo_inverted.mtz\" coid FOBS=F2 SIGF=SIGF2\n";
  const struct {
    std::string script;
    const char* message;
  } cases[] = {
      {"XFOF\n" + read + "FOO\nXEND\n", "Unknow xfofo task: \"FOO\""},
      {"XFOF\n" + read + read + "EXTENT box\nXEND\n", "No xmin for box defined"},
      {"XFOF\nREAD refl mtz file \"" + kFofo + "fofo_nofobs.mtz\" coid SIGF=SIGF2\nXEND\n",
       "The second reflection data set has no observed amplitudes"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL_RELEASED(
        {
          setup_1cbs();
          run_sections(c.script);
        },
        literal(c.message))
        << c.script;
}

// The sectioned writer: with the whole-grid flag it writes the same files as
// the plain writer for a map of one whole cell; a map short of the cell, the
// scratch route without sections written in this run, and formats 2 and 3
// stop.
TEST_F(ModelMaps, SectionedWriterMatchesThePlainWriter) {
  const std::string mtz = std::string(TEST_DATA_DIR) + "/mtz/phaser_1.mtz";
  const std::string head =
      "XCRY\nSPGN P 1 21 1\nCELL 25 25 25 90 100 90\nRESO 2.5 50\nREAD refl mtz file \"" + mtz +
      "\" coid MAP_COEFFA=FWT MAP_COEFFP=PHIFWT\nXEND\nXMAP\nMAPDEF generated with amplitude "
      "input phase input\nPARAM u 1 v 0\n";
  captured([&] { run_sections(head + "EXTENT unit\nGENERATE\nXEND\n"); });
  tqmap* m = tq_get_tqmap();
  ASSERT_NE(m->map, nullptr);
  const std::string dir = ::testing::TempDir();
  auto slurp = [](const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string out;
    if (!f) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  };
  tq_get_tqsubgrid()->whole_grid = 1;
  struct Case {
    int format, formatted;
    const char* name;
  } cases[] = {{1, 1, "form.map"}, {1, 0, "unform.map"}, {4, 0, "list.xyz"}};
  for (const Case& c : cases) {
    m->file_format = c.format;
    m->formatted = static_cast<int16_t>(c.formatted);
    const std::string plain = dir + "plain_" + c.name, sect = dir + "sect_" + c.name;
    captured([&] {
      tq_write_map(plain);
      tq_write_map_sectioned(sect);
    });
    const std::string a = slurp(plain), b = slurp(sect);
    EXPECT_GT(a.size(), 1000u) << c.name;
    EXPECT_TRUE(a == b) << c.name;
    std::remove(plain.c_str());
    std::remove(sect.c_str());
  }

  struct Stop {
    int whole, format;
    const char* message;
  } stops[] = {{1, 2, "Write CCP4 map format has not been implemented."},
               {1, 3, "Write Tolvek map format has not been implemented."},
               {0, 1, "Scratch unit 11"}};
  for (const Stop& c : stops) {
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(2, 1);
          tq_get_tqsubgrid()->whole_grid = c.whole;
          m->file_format = c.format;
          tq_write_map_sectioned(dir + "never.map");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), literal(c.message))
        << c.format;
  }
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        run_sections(head +
                     "EXTENT box xmin 0 xmax 5 ymin 0 ymax 5 zmin 0 zmax 5\nGENERATE\nXEND\n");
        tq_get_tqsubgrid()->whole_grid = 1;
        tq_get_tqmap()->file_format = 1;
        tq_write_map_sectioned(dir + "never.map");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), literal("needs a map that covers the unit cell"));
}

// The Fo-Fo coefficients on hand-made second sets: duplicates of one
// reflection each add a pair (the lists are sized by the second set), and
// the stops for no common reflection and for Fo1 all zero.
TEST_F(ModelMaps, FofoCoefficientsOnHandMadeSets) {
  setup_1cbs();
  tqrefdata* d = tq_get_tqrefdata();
  tq_get_tqmap()->u = 1.0;
  tq_get_tqmap()->v = 1.0;
  // 60 first-set reflections, acentric and centric, each twice, with
  // Fo2 = 2 Fo1: the centric ones are never matched.
  std::vector<int> h, k, l;
  std::vector<float> fo;
  int acentric = 0, centric = 0;
  for (int i = 0; i < d->nrefl && acentric + centric < 60; ++i) {
    if (d->centric[i] ? centric >= 10 : acentric >= 50) continue;
    (d->centric[i] ? centric : acentric) += 1;
    for (int twice = 0; twice < 2; ++twice) {
      h.push_back(d->h[i]);
      k.push_back(d->k[i]);
      l.push_back(d->l[i]);
      fo.push_back(2.0f * d->FOBS[i]);
    }
  }
  tqrefdata set2;
  set2.nrefl = static_cast<int>(h.size());
  set2.h = h.data();
  set2.k = k.data();
  set2.l = l.data();
  set2.FOBS = fo.data();
  std::vector<double> phase1(d->nrefl, 45.0), amp(set2.nrefl), phase(set2.nrefl);
  std::vector<int> ho(set2.nrefl), ko(set2.nrefl), lo(set2.nrefl);
  int count = -1;
  const std::string out = captured([&] {
    tq_calc_fofomap_coef(&set2, &count, ho.data(), ko.data(), lo.data(), amp.data(), phase.data(),
                         phase1.data());
  });
  ASSERT_EQ(centric, 10);
  EXPECT_EQ(count, 2 * acentric);
  EXPECT_NE(out.find("k = 2.000000"), std::string::npos) << out;
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(amp[i], 0.0, 1e-9 * std::fabs(fo[0]) + 1e-9);  // 2 Fo1 - 2 Fo1
    EXPECT_EQ(phase[i], 45.0);
  }

  // Nothing in common: indices far outside the first set's box.
  for (int& x : h) x += 1000;
  EXPECT_FATAL(tq_calc_fofomap_coef(&set2, &count, ho.data(), ko.data(), lo.data(), amp.data(),
                                    phase.data(), phase1.data()),
               "There is no match between two reflection data sets.");
  for (int& x : h) x -= 1000;
  // Matched reflections whose Fo1 are all 0: no scale.
  for (int i = 0; i < d->nrefl; ++i) d->FOBS[i] = 0.0f;
  EXPECT_FATAL(tq_calc_fofomap_coef(&set2, &count, ho.data(), ko.data(), lo.data(), amp.data(),
                                    phase.data(), phase1.data()),
               "all have Fo = 0");
  // The tqrefdata destructor must not see the borrowed arrays.
  set2.h = set2.k = set2.l = nullptr;
  set2.FOBS = nullptr;
}

}  // namespace
