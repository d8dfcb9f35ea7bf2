// The scaling fit on noise-free synthetic data made outside the engine
// (tools/gen_scale_fixtures.py): 1cbs reflections with gemmi's model Fc and
// flat-solvent mask Fmask, Fo from a known scale model for each scaling
// method and each crystal system's anisotropic tie set. Each fit, with CG
// alone and with Newton after CG, must recover the truth and reach the
// optimum scipy.optimize.least_squares found on the same target (the multi
// method on data with a solvent: that optimum only, made in its two stages).
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

namespace {

const std::string kData = std::string(TEST_DATA_DIR) + "/scaling/scale_synth_1cbs";

// k B k1 B1 U11 U22 U33 U12 U13 U23 ksol Bsol
enum { PK, PB, PK1, PB1, PU, PKS = 10, PBS, NPARAM };

struct synth_case {
  std::string name;
  int method = 0, crystal_system = 0;
  bool babinet = false, solvent = false;
  double truth[NPARAM] = {}, scipy[NPARAM] = {};
};

std::vector<synth_case> read_cases() {
  std::vector<synth_case> cases;
  std::ifstream in(kData + ".txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    synth_case c;
    int bab = 0, sol = 0;
    row >> c.name >> c.method >> c.crystal_system >> bab >> sol;
    for (double& v : c.truth) row >> v;
    for (double& v : c.scipy) row >> v;
    if (!row) continue;  // a damaged line: the count check below fails
    c.babinet = bab != 0;
    c.solvent = sol != 0;
    cases.push_back(c);
  }
  return cases;
}

struct synth_run {
  synth_case c;
  int minimizer;  // 1 CG, 2 Newton after CG
};

std::vector<synth_run> runs() {
  std::vector<synth_run> out;
  for (const synth_case& c : read_cases())
    for (int m : {1, 2}) out.push_back({c, m});
  return out;
}

double* filled(int n, double v, const char* tag) {
  double* p = static_cast<double*>(xmalloc(sizeof(double) * static_cast<std::size_t>(n), tag));
  for (int i = 0; i < n; ++i) p[i] = v;
  return p;
}

class SyntheticScaling : public EngineTest, public ::testing::WithParamInterface<synth_run> {
 protected:
  void TearDown() override {
    if (tq_tolvek_exists()) {
      tq_get_tqsyspart()->npart = 0;  // the partition tables were never made
      tq_get_tqsyspart()->solvent_part = -9999;
    }
    EngineTest::TearDown();
  }
  // The reflections and the case's Fo through the MTZ reader; partition 0
  // the model (FC, PHIC), partition 1 the mask (FM, PHIM) when the case has
  // a solvent.
  void load(const synth_case& c) {
    tq_run_section_job(
        "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.0 1000\n"
        "READ refl mtz file " +
        kData + ".mtz coid FOBS=FO_" + c.name +
        " SIGF=SIGF TEST=FREE FC=FC PHIC=PHIC FPART=FM PHIP=PHIM\nXEND\n");
    tq_run_tqexptab_checker();
    tqrefdata* rd = tq_get_tqrefdata();
    ASSERT_EQ(rd->nrefl, 2500) << "every fixture reflection read";
    ASSERT_TRUE(rd->FC && rd->PHIC && rd->FPART && rd->PHIP);
    const int n = rd->nrefl, np = c.solvent ? 2 : 1;
    tqstructfact* sf = tq_get_tqstructfact();
    for (tqsftable* t : {&sf->a_raw, &sf->b_raw}) {
      tq_free_sftable(t);
      t->rows = static_cast<double**>(xmalloc(sizeof(double*) * np, "test_sft"));
      for (int i = 0; i < np; ++i) t->rows[i] = filled(n, 0.0, "test_sfr");
      t->ntable = np;
      t->nrefl = n;
    }
    const double rad = std::acos(-1.0) / 180.0;
    for (int h = 0; h < n; ++h) {
      sf->a_raw.rows[0][h] = rd->FC[h] * std::cos(rd->PHIC[h] * rad);
      sf->b_raw.rows[0][h] = rd->FC[h] * std::sin(rd->PHIC[h] * rad);
      if (c.solvent) {
        sf->a_raw.rows[1][h] = rd->FPART[h] * std::cos(rd->PHIP[h] * rad);
        sf->b_raw.rows[1][h] = rd->FPART[h] * std::sin(rd->PHIP[h] * rad);
      }
    }
    tqsyspart* sp = tq_get_tqsyspart();
    sp->npart = np;
    sp->solvent_part = c.solvent ? 1 : -9999;
    tq_get_tqspg()->crystal_system_id = c.crystal_system;
  }
};

TEST(SyntheticScalingFixture, EveryCaseIsRead) {
  // Four methods; the anisotropic one over the eight tie sets; the multi
  // method with and without solvent; Babinet with and without solvent.
  EXPECT_EQ(read_cases().size(), 14u);
}

TEST_P(SyntheticScaling, FitRecoversTruthAndMatchesScipy) {
  const synth_case& c = GetParam().c;
  load(c);
  if (HasFatalFailure()) return;
  tqscale* sc = tq_get_tqscale();
  sc->method = c.method;
  sc->minimizer = GetParam().minimizer;
  sc->babinet = c.babinet ? 1 : 0;
  sc->ncyc = 200;
  sc->nrepeat = 4;
  sc->cutoff = 1e-9;
  sc->reso = 100.0;  // every reflection on the scale list
  tq_get_tqsolvent()->solvden = 0.3;
  tq_get_tqsolvent()->solvtemp = 30.0;
  captured([] { tq_opt_tqscale_param(); });

  double got[NPARAM] = {sc->overall_k, sc->overall_b, sc->overall_k1, sc->overall_b1};
  for (int i = 0; i < 6; ++i) got[PU + i] = sc->overall_u_aniso[i];
  if (c.solvent) {
    got[PKS] = sc->part_k[1];
    got[PBS] = sc->part_b[1];
  }
  const char* names[NPARAM] = {"k",   "B",   "k1",  "B1",  "B11",  "B22",
                               "B33", "B12", "B13", "B23", "ksol", "Bsol"};
  const bool iso = c.method == 2 || c.method == 4, aniso = c.method == 3 || c.method == 4;
  // The multi method fits U with the solvent left out, so with a solvent in
  // the data its optimum is not the truth: scipy's two stages are the check.
  const bool truth_reached = !(c.method == 4 && c.solvent);
  for (int p = 0; p < NPARAM; ++p) {
    if ((p == PB && !iso) || ((p == PK1 || p == PB1) && !c.babinet) ||
        (p >= PU && p < PU + 6 && !aniso) || ((p == PKS || p == PBS) && !c.solvent))
      continue;
    // The tensor is compared as B (4 U), as it is printed.
    const double unit = (p >= PU && p < PU + 6) ? 4.0 : 1.0;
    const double v = got[p] * unit, t = c.truth[p] * unit, s = c.scipy[p] * unit;
    if (truth_reached) {
      EXPECT_NEAR(v, t, 1e-3 * std::max(1.0, std::fabs(t))) << names[p] << " against the truth";
    }
    EXPECT_NEAR(v, s, 1e-3 * std::max(1.0, std::fabs(s))) << names[p] << " against scipy";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntheticScaling, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<synth_run>& param_info) {
                           return param_info.param.c.name +
                                  (param_info.param.minimizer == 1 ? "_CG" : "_Newton");
                         });

}  // namespace
