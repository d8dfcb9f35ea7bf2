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
  } cases[] = {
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

}  // namespace
