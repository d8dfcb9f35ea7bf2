// R and free R of 1cbs_map.mtz's FC (as the model's one partition) against
// FP under the scale model, checked against tools/gen_xrfa_reference.py
// (gemmi + numpy); the XRFA section's commands, printouts and stops.
#include <cmath>

#include "model/model.hpp"
#include "refl_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

const std::string k1cbs =
    "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 8.0\n"
    "READ refl mtz file \"" +
    data_path("mtz/1cbs_map.mtz") + "\" coid FOBS=FP SIGF=SIGFP FC PHIC TEST=FREE\nXEND\n";

struct scale_case {
  std::string name;
  double k = 1, b = 0, b1 = 0, k1 = 0, part_k = 1, part_b = 0;
  int b_on = 0, b1_on = 0, u_on = 0;
  double u[6] = {};
  double r = 0, rfree = 0;
  std::vector<int> bin_count;
  std::vector<double> bin_r, bin_rfree;
};

std::vector<scale_case> read_cases() {
  std::ifstream in(data_path("reflections/xrfa_1cbs.ref"));
  std::vector<scale_case> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string key;
    ss >> key;
    if (key == "case") {
      scale_case c;
      ss >> c.name >> c.k >> c.b_on >> c.b >> c.b1_on >> c.b1 >> c.k1 >> c.u_on;
      for (double& x : c.u) ss >> x;
      ss >> c.part_k >> c.part_b >> c.r >> c.rfree;
      cases.push_back(c);
    } else if (key == "bin") {
      std::string name;
      int b = 0, n = 0;
      double r = 0, rf = 0;
      ss >> name >> b >> n >> r >> rf;
      cases.back().bin_count.push_back(n);
      cases.back().bin_r.push_back(r);
      cases.back().bin_rfree.push_back(rf);
    }
  }
  return cases;
}

// The data's FC at PHIC as the structure factor of the model's one partition.
void model_from_fc() {
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_TRUE(rd->FC && rd->PHIC);
  set_one_partition_model([&](int i) { return rd->FC[i]; },
                          [&](int i) { return rd->PHIC[i] * M_PI / 180.0; });
}

void apply(const scale_case& c) {
  tqscale* sc = tq_get_tqscale();
  sc->overall_k = c.k;
  sc->need_iso_b_overall_scale = c.b_on;
  sc->overall_b = c.b;
  sc->need_iso_b1_overall_scale = c.b1_on;
  sc->overall_b1 = c.b1;
  sc->overall_k1 = c.k1;
  sc->need_aniso_u_overall_scale = c.u_on;
  for (int j = 0; j < 6; ++j) sc->overall_u_aniso[j] = c.u[j];
  sc->part_k[0] = c.part_k;
  sc->part_b[0] = c.part_b;
}

class Xrfa1cbs : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    run_section(k1cbs);
    model_from_fc();
  }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_get_tqsyspart()->npart = 0;  // the partition tables were never made
    EngineTest::TearDown();
  }
};

// Every scale switch against the independent numbers, overall and by bin.
// No XCRO ran: the first R makes the default split (MTZ flag 0 free).
TEST_F(Xrfa1cbs, RFactorsMatchIndependentComputation) {
  const std::vector<scale_case> cases = read_cases();
  ASSERT_EQ(cases.size(), 7u);
  const tqrfactor* rf = tq_get_tqrfactor();
  EXPECT_EQ(tq_get_tqcross()->nfree, 0);
  for (const scale_case& sc : cases) {
    SCOPED_TRACE(sc.name);
    apply(sc);
    tq_calc_rfactor();
    const tqcross* c = tq_get_tqcross();
    ASSERT_EQ(c->nrefl, 14540);
    ASSERT_EQ(c->nfree, 1479);
    ASSERT_EQ(c->nbin, static_cast<int>(sc.bin_count.size()));
    EXPECT_NEAR(rf->r, sc.r, 1e-7);
    EXPECT_NEAR(rf->rfree, sc.rfree, 1e-7);
    int has_r = 0, has_rfree = 0;
    double r = 0, rfree = 0;
    tq_get_hv_rfactors(&has_r, &r, &has_rfree, &rfree);
    EXPECT_TRUE(has_r && has_rfree);
    EXPECT_EQ(r, rf->r);
    EXPECT_EQ(rfree, rf->rfree);
    for (int b = 0; b < c->nbin; ++b) {
      EXPECT_EQ(c->bin_count[b], sc.bin_count[static_cast<std::size_t>(b)]) << "bin " << b;
      EXPECT_NEAR(c->bin_r[b], sc.bin_r[static_cast<std::size_t>(b)], 1e-7) << "bin " << b;
      EXPECT_NEAR(c->bin_rfree[b], sc.bin_rfree[static_cast<std::size_t>(b)], 1e-7) << "bin " << b;
    }
  }
}

// What XRFA CALC prints once R is computed: the harvest's two values, each
// without a line end, the line naming the free set, then the bin table;
// before any R only the table, with every bin's R absent.
TEST_F(Xrfa1cbs, PrintsHarvestValuesThenBinTable) {
  run_section("XCRO\nINPU\nXEND\n");
  testing::internal::CaptureStdout();
  tq_print_xrfa_rfactors();
  const std::string before = testing::internal::GetCapturedStdout();
  EXPECT_EQ(before.substr(0, before.find('\n') + 1),
            "bin #  nreflection  high_res   low_res   RFree       R\n");
  EXPECT_NE(before.find("       -       -\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("RFactor"), std::string::npos);

  apply(read_cases().front());
  tq_calc_rfactor();
  testing::internal::CaptureStdout();
  tq_print_xrfa_rfactors();
  const std::string after = testing::internal::GetCapturedStdout();
  EXPECT_EQ(after.substr(0, after.find("bin #")),
            "RFactor:    0.191RFree:      0.194\nFree set: read from the data, column FREE, flag 0; "
            "1479 of 14540 reflections, percentage = 10.17\n");
  EXPECT_EQ(after.find(" -"), std::string::npos) << after;
}

// A bin that holds none of a set's counted reflections has no R of that set:
// -1.0 in the record, "-" in the table, never 0/0 or 0. Zero weights keep
// reflections out of every sum.
TEST_F(Xrfa1cbs, EmptyBinRIsAbsentNotZero) {
  run_section("XCRO\nINPU\nXEND\n");
  apply(read_cases().front());
  tqrefdata* rd = tq_get_tqrefdata();
  const tqcross* c = tq_get_tqcross();
  for (int q = 0; q < c->nfree; ++q)
    if (c->refl_bin[c->free[q]] == 3) rd->WT[c->free[q]] = 0.0f;
  for (int q = 0; q < c->nwork; ++q)
    if (c->refl_bin[c->work[q]] == 5) rd->WT[c->work[q]] = 0.0f;
  tq_calc_rfactor();
  EXPECT_EQ(c->bin_rfree[3], -1.0);
  EXPECT_GT(c->bin_r[3], 0.0);
  EXPECT_EQ(c->bin_r[5], -1.0);
  EXPECT_GT(c->bin_rfree[5], 0.0);
  testing::internal::CaptureStdout();
  tq_print_bin_rfactor();
  std::istringstream out(testing::internal::GetCapturedStdout());
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(out, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[4].substr(rows[4].size() - 14, 6), "     -");
  EXPECT_EQ(rows[6].substr(rows[6].size() - 6), "     -");

  // No counted reflection at all: R and free R are not computed (-1.0),
  // and the harvest keeps the last values rather than taking 0.
  int has_r = 0, has_rfree = 0;
  double r0 = 0, rfree0 = 0, r = 0, rfree = 0;
  tq_get_hv_rfactors(&has_r, &r0, &has_rfree, &rfree0);
  for (int i = 0; i < rd->nrefl; ++i) rd->WT[i] = 0.0f;
  tq_calc_rfactor();
  EXPECT_EQ(tq_get_tqrfactor()->r, -1.0);
  EXPECT_EQ(tq_get_tqrfactor()->rfree, -1.0);
  tq_get_hv_rfactors(&has_r, &r, &has_rfree, &rfree);
  EXPECT_EQ(r, r0);
  EXPECT_EQ(rfree, rfree0);
  tq_calc_rfactor_sim();
  EXPECT_EQ(tq_get_tqrfactor()->r, -1.0);
  EXPECT_EQ(tq_get_tqrfactor()->rfree, -1.0);
}

// XRFA scripts: the section's frame, skipped words, a missing XEND, and the
// stops of CALC, which needs model structure factors.
struct script_case {
  const char* what;
  std::vector<std::string> sections;
  int status;
  std::string regex;
};

void PrintTo(const script_case& c, std::ostream* os) {
  *os << c.what;
}

class XrfaScript : public EngineTest, public ::testing::WithParamInterface<script_case> {};

TEST_P(XrfaScript, RunsOrStops) {
  const script_case& p = GetParam();
  EXPECT_EXIT(
      {
        dup2(2, 1);
        for (const std::string& sec : p.sections) run_section(sec);
        std::fflush(stdout);
        tq_shutdown_tolvek();
        std::exit(0);
      },
      ::testing::ExitedWithCode(p.status), p.regex);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XrfaScript,
    ::testing::Values(
        script_case{"skips_unknown_words",
                    {"XRFA\nBOGUS word\nPRINT\nXEND\n"},
                    0,
                    " \nbegin xrfactor processing:\nWarning: XRFA line 2: unknown command BOGUS; "
                    "the command is ignored\nWarning: XRFA line 3: unknown command PRINT; the "
                    "command is ignored\nend xrfactor processing.\n"},
        script_case{
            "ends_without_xend",
            {"XRFA\nBOGUS\n\n"},
            0,
            "begin xrfactor processing:\nWarning: XRFA line 2: unknown command BOGUS; the command "
            "is ignored\nWarning: xrfactor section ends without XEND\nend xrfactor processing.\n"},
        script_case{"calc_without_data",
                    {"XRFA\nCALC\nXEND\n"},
                    1,
                    "tq_set_tqgrid_nxyz_by_sxyz\\(\\)\nCan not define grid through spacing\\.\n"
                    "Since the cell has not been defined yet"},
        script_case{"calc_without_atoms",
                    {k1cbs, "XRFA\nCALC\nXEND\n"},
                    1,
                    "tq_run_map_checker\\(\\):\nno atoms has been defined for reflection system."},
        script_case{"calc_with_data_map",
                    {k1cbs, "XMAP\nMAPDEF generated with amplitude input phase input\nXEND\n",
                     "XRFA\nCALC\nXEND\n"},
                    1,
                    "tq_calc_model_structure_factor\\(\\):\nno atoms has been defined for "
                    "reflection system."}),
    [](const ::testing::TestParamInfo<script_case>& i) { return std::string(i.param.what); });

}  // namespace
