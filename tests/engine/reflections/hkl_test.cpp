// HKL files: the fixed-column layout, header lines, the no-phase mark, and
// the write-read round trip through the XCRY section.
#include <cmath>
#include <cstring>

#include "refl_test_util.hpp"

namespace {

const std::string kHead = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(EngineTest, HklLineLayout) {
  int h, k, l;
  float f, s, p, m;
  tq_parser_hkl_record("HKL    1  -2   3   123.4     5.6    45.0  0.8765 \n", &h, &k, &l, &f, &s,
                       &p, &m);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(k, -2);
  EXPECT_EQ(l, 3);
  EXPECT_FLOAT_EQ(f, 123.4f);
  EXPECT_FLOAT_EQ(s, 5.6f);
  EXPECT_FLOAT_EQ(p, 45.0f);
  EXPECT_FLOAT_EQ(m, 0.8765f);
  REFL_EXPECT_FATAL(tq_parser_hkl_record("\n", &h, &k, &l, &f, &s, &p, &m), "Failed to parse line");
  REFL_EXPECT_FATAL(tq_parser_hkl_record("HKL    1  -2   3   abc", &h, &k, &l, &f, &s, &p, &m),
                    "Failed to parse line");
  // A field is a number only when the whole of it is one.
  for (const char* line : {"HKL  1.5  -2   3   123.4     5.6    45.0  0.8765",
                           "HKL    1  -2   3   12O.4     5.6    45.0  0.8765",
                           "HKL    1  -2   3   123.4   5,6      45.0  0.8765"})
    REFL_EXPECT_FATAL(tq_parser_hkl_record(line, &h, &k, &l, &f, &s, &p, &m),
                      "Failed to parse line")
        << line;
}

TEST_F(EngineTest, HklWriteReadRoundTrip) {
  const std::string out = temp_path("rt.hkl");
  run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
              " coid FOBS SIGF PHIB FOM\nWRIT refl hkl file " + out + " coid FOBS SIGF\nXEND\n");
  tqrefdata* a = tq_get_tqrefdata();
  const int n = a->nrefl;
  std::vector<std::array<double, 7>> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back({double(a->h[i]), double(a->k[i]), double(a->l[i]), a->FOBS[i], a->SIGF[i],
                    a->PHIB[i], a->FOM[i]});
  const std::string text = slurp(out);
  char first[64];
  std::snprintf(first, sizeof first, "HKL %4d%4d%4d%8.1f%8.1f%8.1f%8.4f \n", a->h[0], a->k[0],
                a->l[0], a->FOBS[0], a->SIGF[0], a->PHIB[0], a->FOM[0]);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), first);
  EXPECT_EQ(text.find('\n'), 49u);

  tq_renew_tolvek();
  run_section(kHead + "READ refl hkl file " + out + " coid FOBS SIGF PHIB FOM\nXEND\n");
  tqrefdata* b = tq_get_tqrefdata();
  ASSERT_EQ(b->nrefl, n);
  for (int i = 0; i < n; ++i) {
    const double got[7] = {double(b->h[i]), double(b->k[i]), double(b->l[i]), b->FOBS[i],
                           b->SIGF[i],      b->PHIB[i],      b->FOM[i]};
    for (int c = 0; c < 7; ++c) {
      const double tol = c < 3 ? 0.0 : c == 6 ? 5e-5 : 0.05 + 1e-4 * std::fabs(rows[i][c]);
      ASSERT_NEAR(got[c], rows[i][c], tol) << i << " " << c;
    }
  }
  std::remove(out.c_str());
}

TEST_F(EngineTest, HklHeaderAndNoPhaseMark) {
  const std::string path = temp_path("marks.hkl");
  {
    std::ofstream f(path);
    f << "# a comment line\n\n   hkl   1   0   0    20.0     1.0   360.1  0.5000 \n"
      << "HKL    0   1   0    30.0     1.0   360.2  0.6000 \n"
      << "HKL    0   0   1    40.0     1.0  1000.0  0.7000 \n"
      << "HKL    1   1   1    50.0     1.0    10.0  0.8000 \n";
  }
  hkldata* obj = tq_alloc_hkldata();
  tq_read_refdata_hkl_file(path.c_str(), obj);
  ASSERT_EQ(obj->nrefl, 4);
  EXPECT_EQ(obj->h[0], 1);
  EXPECT_FLOAT_EQ(obj->fom[0], 0.5f);  // 360.1 is still a phase
  EXPECT_EQ(obj->fom[1], 0.0f);
  EXPECT_EQ(obj->fom[2], 0.0f);
  EXPECT_FLOAT_EQ(obj->fom[3], 0.8f);
  EXPECT_FLOAT_EQ(obj->phase[2], 1000.0f);
  tq_free_hkldata(obj);
  {
    std::ofstream f(path, std::ios::app);
    f << "\n";
  }
  REFL_EXPECT_FATAL(
      {
        hkldata* o = tq_alloc_hkldata();
        tq_read_refdata_hkl_file(path.c_str(), o);
      },
      "Failed to parse line");
  std::remove(path.c_str());
}

TEST_F(EngineTest, HklLongAndCrLfLines) {
  // Blanks past column 79 belong to the record; CR LF ends are taken off.
  const std::string rec = "HKL    1  -2   3   123.4     5.6    45.0  0.8765";
  const std::string text = rec + std::string(100, ' ') + "\n" + rec + "\r\n" + rec + "   \r\n";
  const std::string path = write_text("long.hkl", text);
  hkldata* obj = tq_alloc_hkldata();
  tq_read_refdata_hkl_file(path.c_str(), obj);
  ASSERT_EQ(obj->nrefl, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(obj->k[i], -2);
    EXPECT_FLOAT_EQ(obj->fom[i], 0.8765f);
  }
  tq_free_hkldata(obj);
  std::remove(path.c_str());
  const std::string bare = write_text("bare_cr.hkl", rec + "\r" + rec + "\r");
  REFL_EXPECT_FATAL(
      {
        hkldata* o = tq_alloc_hkldata();
        tq_read_refdata_hkl_file(bare.c_str(), o);
      },
      "tq_read_refdata_hkl_file\\(\\):\nFile .*bare_cr.hkl has a carriage return inside a line");
  std::remove(bare.c_str());
}

TEST_F(EngineTest, HklWriteRules) {
  const std::string out = temp_path("nophase.hkl");
  // Without a PHIB column every phase is 1000, and every fom reads back 0.
  run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
              " coid FOBS SIGF FOM\nWRIT refl hkl file " + out + " coid FOBS SIGF\nXEND\n");
  hkldata* obj = tq_alloc_hkldata();
  tq_read_refdata_hkl_file(out.c_str(), obj);
  ASSERT_EQ(obj->nrefl, tq_get_tqrefdata()->nrefl);
  for (int i = 0; i < obj->nrefl; ++i) {
    ASSERT_EQ(obj->phase[i], 1000.0f);
    ASSERT_EQ(obj->fom[i], 0.0f);
  }
  tq_free_hkldata(obj);
  REFL_EXPECT_FATAL(run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nWRIT refl hkl file " +
                                out + " coid FOBS\nXEND\n"),
                    "HKL format has to include Fo and Sigma\\(Fo\\)");
  // A requested column the format does not carry is warned about.
  tq_renew_tolvek();
  const std::string said =
      warned([&] { run_section(kHead + "READ refl hkl file " + out + " coid FOBS SIGF IOBS\nXEND\n"); });
  EXPECT_NE(said.find("Warning: the HKL file has no column \"IOBS\" (requested for IOBS)"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("does not have"), std::string::npos) << said;
  EXPECT_EQ(tq_get_tqrefdata()->IOBS, nullptr);
  // The free set and bins work on HKL data as well (no flag column: random split).
  run_section("XCRO\nPARA percent=5\nXEND\n");
  EXPECT_GT(tq_get_tqcross()->nfree, 0);
  std::remove(out.c_str());
}

}  // namespace
