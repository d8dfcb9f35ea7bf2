// Scalepack files: intensities to amplitudes, Friedel mates as reflections
// of their own, the record layout written, and malformed records.
#include <array>
#include <cmath>

#include "refl_test_util.hpp"

namespace {

const std::string kHead = "XCRY\nSPGN P 1\nCELL 30 40 50\n";

TEST_F(EngineTest, ScalepackRecordsAndMates) {
  const std::string path =
      write_text("a.sca",
                 "    1\n -987\n  30.000  40.000  50.000  90.000  90.000  90.000 p 1  \n"
                 "   1   2   3   100.0    10.0\n"
                 "  -1   2   3   100.0    10.0   400.0    20.0\n"
                 "   2   0   0     0.0     5.0\n");
  scalepackdata* obj = tq_alloc_scalepackdata();
  tq_read_refdata_scalepack_file(path.c_str(), obj);
  ASSERT_EQ(obj->nrefl, 3);
  EXPECT_EQ(obj->spg_name, "p 1");
  EXPECT_EQ(obj->cell[2], 50.0f);
  EXPECT_FLOAT_EQ(obj->fobs[0], 10.0f);
  EXPECT_FLOAT_EQ(obj->sigf[0], 0.5f);  // sigma(I) / (2F) = 10 / 20
  EXPECT_EQ(obj->fobs_mate[0], 0.0f);
  EXPECT_EQ(obj->sigf_mate[0], 0.0f);
  EXPECT_FLOAT_EQ(obj->fobs_mate[1], 20.0f);
  EXPECT_FLOAT_EQ(obj->sigf_mate[1], 0.5f);
  EXPECT_EQ(obj->fobs[2], 0.0f);  // I <= 0: F and sigF 0
  EXPECT_EQ(obj->sigf[2], 0.0f);
  tq_free_scalepackdata(obj);

  testing::internal::CaptureStdout();
  run_section(kHead + "READ refl sca file " + path + " coid FOBS SIGF\nXEND\n");
  const std::string out = testing::internal::GetCapturedStdout();
  const tqrefdata* rd = tq_get_tqrefdata();
  // (1,2,3); (-1,2,3) and its mate (1,-2,-3); (2,0,0) dropped by the Fo minimum.
  ASSERT_EQ(rd->nrefl, 3);
  const int expect[3][3] = {{1, 2, 3}, {-1, 2, 3}, {1, -2, -3}};
  const float fo[3] = {10, 10, 20};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rd->h[i], expect[i][0]);
    EXPECT_EQ(rd->k[i], expect[i][1]);
    EXPECT_EQ(rd->l[i], expect[i][2]);
    EXPECT_FLOAT_EQ(rd->FOBS[i], fo[i]);
  }
  // Three records and one mate: four measurements.
  EXPECT_NE(out.find("Total number of reflections input    : 4"), std::string::npos);
  EXPECT_NE(out.find("Total number of reflections used     : 3"), std::string::npos);
  std::remove(path.c_str());
}

// A record's Friedel mate is a measurement of its own before the rules: the
// same Fo minimum, sigma and rms cuts decide it as any record, whatever its
// partner's fate, and the counts are the file's measurements.
TEST_F(EngineTest, ScalepackMatesAreMeasurementsOfTheirOwn) {
  const std::string head = "1\n-987\n 30 40 50 90 90 90 P 1\n";
  // Ten ordinary records without mates (F = 10), then the case's own.
  std::string plain;
  for (int i = 1; i <= 10; ++i) plain += "   " + std::to_string(i) + "   1   1   100.0     1.0\n";
  const struct {
    const char* name;
    std::string records;  // after the ten
    const char* reject;   // an XCRY REJE line or ""
    int input, used;
    std::vector<std::array<float, 4>> want;  // h k l F of the case's reflections kept
  } cases[] = {
      // I+ = 0 loses its partner, not the mate's F = 20.
      {"zero_partner", "   1   2   3     0.0     5.0   400.0    20.0\n", "", 12, 11,
       {{-1, -2, -3, 20}}},
      // A plain file: rows only; the record with I <= 0 is rejected.
      {"plain", "   1   2   3     0.0     5.0\n   1   2   4   400.0    20.0\n", "", 12, 11,
       {{1, 2, 4, 20}}},
      // The second pair 0 -1 is the mark of an unmeasured mate: none.
      {"unmeasured_mate", "   1   2   3   400.0    20.0     0.0    -1.0\n", "", 11, 11,
       {{1, 2, 3, 20}}},
      // F/sigF = 20/10 under the sigma cut 3 rejects the mate as a record.
      {"sigma_cut", "   1   2   3   400.0    20.0   400.0   400.0\n", "REJE amplitude sigcut=3\n",
       12, 11, {{1, 2, 3, 20}}},
      // F = 1000 lies over 2 x the rms (about 290, mates included).
      {"rms_cut", "   1   2   3   400.0    20.0 1000000.0   100.0\n",
       "REJE amplitude rmscut=2\n", 12, 11, {{1, 2, 3, 20}}},
      // Both measured: both kept, the mate right after its partner.
      {"both", "   1   2   3   400.0    20.0   900.0    30.0\n", "", 12, 12,
       {{1, 2, 3, 20}, {-1, -2, -3, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq_renew_tolvek();
    const std::string path = write_text(std::string(c.name) + ".sca", head + plain + c.records);
    testing::internal::CaptureStdout();
    run_section(kHead + c.reject + "READ refl sca file " + path + " coid FOBS SIGF\nXEND\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const tqrefdata* rd = tq_get_tqrefdata();
    EXPECT_NE(out.find("Total number of reflections input    : " + std::to_string(c.input)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Total number of reflections used     : " + std::to_string(c.used)),
              std::string::npos)
        << out;
    ASSERT_EQ(rd->nrefl, 10 + static_cast<int>(c.want.size()));
    for (std::size_t w = 0; w < c.want.size(); ++w) {
      const int i = 10 + static_cast<int>(w);
      EXPECT_EQ(rd->h[i], c.want[w][0]);
      EXPECT_EQ(rd->k[i], c.want[w][1]);
      EXPECT_EQ(rd->l[i], c.want[w][2]);
      EXPECT_FLOAT_EQ(rd->FOBS[i], c.want[w][3]);
    }
    std::remove(path.c_str());
  }
}

TEST_F(EngineTest, ScalepackWriteLayoutAndRoundTrip) {
  const std::string in =
      write_text("b.sca",
                 "1\n-987\n 30 40 50 90 90 90 P 1\n   1   2   3   100.0    10.0\n"
                 "   2   3   4   400.0    40.0\n");
  const std::string out = temp_path("b_out.sca");
  run_section(kHead + "READ refl scalepack file " + in +
              " coid FOBS SIGF\nWRIT refl scalepack file " + out + " coid FOBS SIGF\nXEND\n");
  std::ifstream f(out);
  std::string l1, l2, l3, l4;
  std::getline(f, l1);
  std::getline(f, l2);
  std::getline(f, l3);
  std::getline(f, l4);
  EXPECT_EQ(l1, "    1");
  EXPECT_EQ(l2, " -987");
  EXPECT_EQ(l3, "    30.000    40.000    50.000    90.000    90.000    90.000 P 1");
  EXPECT_EQ(l4, "   1   2   3  100.00  10.000");
  tq_renew_tolvek();
  run_section(kHead + "READ refl sca file " + out + " coid FOBS SIGF\nXEND\n");
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 2);
  EXPECT_FLOAT_EQ(rd->FOBS[1], 20.0f);
  EXPECT_FLOAT_EQ(rd->SIGF[1], 1.0f);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

TEST_F(EngineTest, ScalepackCrLfLines) {
  const std::string path =
      write_text("crlf.sca",
                 "    1\r\n -987\r\n  30.000  40.000  50.000  90.000  90.000  90.000 p 1  \r\n"
                 "  -1   2   3   100.0    10.0   400.0    20.0\r\n");
  scalepackdata* obj = tq_alloc_scalepackdata();
  tq_read_refdata_scalepack_file(path.c_str(), obj);
  ASSERT_EQ(obj->nrefl, 1);
  EXPECT_EQ(obj->spg_name, "p 1");
  EXPECT_FLOAT_EQ(obj->fobs_mate[0], 20.0f);
  EXPECT_FLOAT_EQ(obj->sigf_mate[0], 0.5f);
  tq_free_scalepackdata(obj);
  std::remove(path.c_str());
}

TEST_F(EngineTest, ScalepackBadRecords) {
  struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"six_numbers", "   1   2   3   100.0    10.0   400.0\n"},
      {"empty_line", "   1   2   3   100.0    10.0\n\n"},
      {"letters", "   1   2   x   100.0    10.0\n"},
      {"index_fraction", "   1   2.5   3   100.0    10.0\n"},
      {"value_tail", "   1   2   3   100.0abc    10.0\n"},
      {"mate_tail", "   1   2   3   100.0    10.0  400.0 4O.0\n"},
  };
  for (const auto& c : cases) {
    const std::string path = write_text(std::string(c.name) + ".sca",
                                        std::string("1\n-987\n 30 40 50 90 90 90 P1\n") + c.body);
    REFL_EXPECT_FATAL(
        {
          scalepackdata* o = tq_alloc_scalepackdata();
          tq_read_refdata_scalepack_file(path.c_str(), o);
        },
        "Failed to parse line");
    std::remove(path.c_str());
  }
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } bad[] = {
      {"int_min", "1\n-987\n 30 40 50 90 90 90 P1\n   1-2147483648   3   100.0    10.0\n",
       "tq_parser_scalepack_record\\(\\):\nIndex outside \\+-2147483647 in line"},
      {"bare_cr", "1\r-987\r 30 40 50 90 90 90 P1\r   1   2   3   100.0    10.0\r",
       "has a carriage return inside a line"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const std::string p = write_text(std::string(c.name) + ".sca", c.text);
    REFL_EXPECT_FATAL(
        {
          scalepackdata* o = tq_alloc_scalepackdata();
          tq_read_refdata_scalepack_file(p.c_str(), o);
        },
        c.message);
    std::remove(p.c_str());
  }
  // A cell line without six numbers is reported and reading goes on.
  const std::string path =
      write_text("nocell.sca", "1\n-987\nno cell here\n   1   2   3   100.0    10.0\n");
  scalepackdata* o = tq_alloc_scalepackdata();
  EXPECT_EQ(warned([&] { tq_read_refdata_scalepack_file(path.c_str(), o); }),
            "Warning: Failed to read cell from scalepack reflection file: " + path + "\n");
  EXPECT_EQ(o->nrefl, 1);
  EXPECT_EQ(o->cell[0], 0.0f);
  tq_free_scalepackdata(o);
  // Too wide for its field: refused on writing instead of a file that reads back wrong.
  const std::string big =
      write_text("big.sca", "1\n-987\n 30 40 50 90 90 90 P1\n   1   2   3 200000.0    10.0\n");
  const std::string out = temp_path("big_out.sca");
  REFL_EXPECT_FATAL(
      run_section(kHead + "READ refl sca file " + big + " coid FOBS SIGF\nWRIT refl sca file " +
                  out + " coid FOBS SIGF\nXEND\n"),
      "does not fit the fixed fields of a scalepack record");
  std::remove(path.c_str());
  std::remove(big.c_str());
}

}  // namespace
