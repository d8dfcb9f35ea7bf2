// Scalepack files: intensities to amplitudes, Friedel mates as reflections
// of their own, the record layout written, and malformed records.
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
  EXPECT_NE(out.find("Total number of reflections input    : 6"), std::string::npos);
  EXPECT_NE(out.find("Total number of reflections used     : 3"), std::string::npos);
  std::remove(path.c_str());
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
  EXPECT_EQ(l1, "1");
  EXPECT_EQ(l2, "-987");
  EXPECT_EQ(l3, "  30.000   40.000   50.000   90.000   90.000   90.000 P 1 ");
  EXPECT_EQ(l4, "   1   2   3   100.0    10.0");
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
