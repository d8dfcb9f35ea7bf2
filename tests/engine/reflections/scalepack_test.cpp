// Scalepack files: records read by their columns as cctbx reads them,
// intensities to amplitudes, Friedel mates as reflections of their own, the
// record layout written, and malformed files.
#include <array>
#include <cmath>
#include <sstream>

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
  // The intensities as the file gives them; the build makes them amplitudes.
  EXPECT_FLOAT_EQ(obj->iobs[0], 100.0f);
  EXPECT_FLOAT_EQ(obj->sigi[0], 10.0f);
  EXPECT_EQ(obj->has_mate[0], 0);
  EXPECT_EQ(obj->has_mate[1], 1);
  EXPECT_FLOAT_EQ(obj->iobs_mate[1], 400.0f);
  EXPECT_FLOAT_EQ(obj->sigi_mate[1], 20.0f);
  EXPECT_EQ(obj->iobs[2], 0.0f);
  tq_free_scalepackdata(obj);

  testing::internal::CaptureStdout();
  run_section(kHead + "READ refl sca file " + path + " coid FOBS SIGF\nXEND\n");
  const std::string out = testing::internal::GetCapturedStdout();
  const tqrefdata* rd = tq_get_tqrefdata();
  // (1,2,3); (-1,2,3) and its mate (1,-2,-3); (2,0,0), I = 0, dropped.
  ASSERT_EQ(rd->nrefl, 3);
  const int expect[3][3] = {{1, 2, 3}, {-1, 2, 3}, {1, -2, -3}};
  const float fo[3] = {10, 10, 20};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rd->h[i], expect[i][0]);
    EXPECT_EQ(rd->k[i], expect[i][1]);
    EXPECT_EQ(rd->l[i], expect[i][2]);
    EXPECT_FLOAT_EQ(rd->FOBS[i], fo[i]);
    EXPECT_FLOAT_EQ(rd->SIGF[i], 0.5f);  // sigma(I) / (2F): 10 / 20, 20 / 40
  }
  // Three records and one mate: four measurements.
  EXPECT_NE(out.find("Total number of reflections input    : 4"), std::string::npos);
  EXPECT_NE(out.find("Total number of reflections used     : 3"), std::string::npos);
  std::remove(path.c_str());
}

// Amplitudes made of intensities have no Fo minimum: intensities on a small
// scale keep every reflection with I above 0. A file whose intensities are
// all 0 or below stops with that cause and what can help (the Fo minimum
// cannot).
TEST_F(EngineTest, ScalepackIntensitiesHaveNoFoMinimum) {
  const std::string head = "    1\n -987\n  30.000  40.000  50.000  90.000  90.000  90.000 p 1\n";
  const std::string small = write_text("small.sca", head +
                                                        "   1   2   3  0.0400  0.0100  0.0100  0.0100\n"
                                                        "   2   3   4  0.2500  0.0200\n"
                                                        "   3   4   5 -0.0100  0.0200\n");
  run_section(kHead + "REJE amplitude minimum=0.5\nREAD refl sca file " + small +
              " coid FOBS SIGF\nXEND\n");
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 3);  // F 0.2, its mate 0.1 and 0.5; (3,4,5) I <= 0
  EXPECT_FLOAT_EQ(rd->FOBS[0], 0.2f);
  EXPECT_FLOAT_EQ(rd->FOBS[1], 0.1f);
  const std::string none = write_text("none.sca", head +
                                                      "   1   2   3     0.0    10.0\n"
                                                      "   2   3   4   -20.0    10.0   -5.0     1.0\n");
  REFL_EXPECT_FATAL(
      run_section(kHead + "READ refl sca file " + none + " coid FOBS SIGF\nXEND\n"),
      "Of the 3 reflections read, 3 have an intensity of 0 or below, of which no amplitude is "
      "made \\(F = 0\\): none is left\\. To keep them, read data with intensities above 0 .*"
      "French and Wilson's method\\)\\.\n");
  std::remove(small.c_str());
  std::remove(none.c_str());
}

// A record's Friedel mate is a measurement of its own before the rules: the
// same Fo minimum, sigma and rms cuts decide it as any record, whatever its
// partner's fate, and the counts are the file's measurements.
TEST_F(EngineTest, ScalepackMatesAreMeasurementsOfTheirOwn) {
  const std::string head = "1\n-987\n 30 40 50 90 90 90 P 1\n";
  // Ten ordinary records without mates (F = 10), then the case's own.
  std::string plain;
  for (int i = 1; i <= 10; ++i) plain += tq_format("%4d   1   1   100.0     1.0\n", i);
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
      {"rms_cut", "   1   2   3   400.0    20.0 1000000   100.0\n",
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
  EXPECT_FLOAT_EQ(obj->iobs_mate[0], 400.0f);
  EXPECT_FLOAT_EQ(obj->sigi_mate[0], 20.0f);
  tq_free_scalepackdata(obj);
  std::remove(path.c_str());
}

// Records and headers that are none stop the read, naming the line.
TEST_F(EngineTest, ScalepackBadFiles) {
  const std::string head = "    1\n -987\n 30 40 50 90 90 90 P1\n";
  const std::string records[][2] = {
      {"six_numbers", "   1   2   3   100.0    10.0   400.0\n"},
      {"letters", "   1   2   x   100.0    10.0\n"},
      {"index_fraction", "   1   2.5   3   100.0    10.0\n"},
      {"value_tail", "   1   2   3   100.0abc    10.0\n"},
      {"mate_tail", "   1   2   3   100.0    10.0  400.0 4O.0\n"},
      {"index_blank", "   1       3   100.0    10.0\n"},
      {"sigma_alone", "   1   2   3            10.0\n"},
      {"free_format", "1 2 3 100.0 10.0\n"},
      {"second_record", "   1   2   3   100.0    10.0\n   1   2   4   1OO.0    10.0\n"},
      {"int_min", "   1-2147483648   3   100.0    10.0\n"},
  };
  std::vector<std::string> texts;
  std::vector<bad_file> cases;
  for (const auto& r : records) texts.push_back(head + r[1]);
  for (std::size_t i = 0; i < std::size(records); ++i)
    cases.push_back({records[i][0].c_str(), texts[i].c_str(),
                     records[i][0] == "second_record"
                         ? "tq_parser_scalepack_record\\(\\):\nFailed to parse line 5 of "
                           "scalepack file .*second_record\\.sca: \"   1   2   4   1OO\\.0"
                         : "tq_parser_scalepack_record\\(\\):\nFailed to parse line 4 of "
                           "scalepack file .*\\.sca: \""});
  const std::string header =
      "A merged scalepack file begins with three header lines: \"    1\", \" -987\"";
  const std::string msg[] = {
      "tq_read_refdata_scalepack_file\\(\\):\nScalepack file .*empty.sca ends before its "
      "header line 1\\. " + header,
      "Line 1 of scalepack file .* is a reflection record where a header line belongs: \"   1   "
      "2   3   100\\.0    10\\.0\"\\. " + header,
      "Line 1 of scalepack file .* is not a header's first line, the number 1: \"    2\"",
      "Line 3 of scalepack file .* is a reflection record where a header line belongs",
      "Scalepack file .* ends before its header line 3",
      "has a carriage return inside a line",
  };
  for (const bad_file& b : std::vector<bad_file>{
           {"empty", "", msg[0].c_str()},
           {"no_header", "   1   2   3   100.0    10.0\n   1   2   4   100.0    10.0\n"
                         "   1   2   5   100.0    10.0\n   1   2   6   100.0    10.0\n",
            msg[1].c_str()},
           {"first_not_1", "    2\n -987\n 30 40 50 90 90 90 P1\n   1   2   3   100.0    10.0\n",
            msg[2].c_str()},
           {"cell_is_record",
            "    1\n -987\n   1   2   3   100.0    10.0   400.0    20.0\n", msg[3].c_str()},
           {"two_lines", "    1\n -987\n", msg[4].c_str()},
           {"bare_cr", "1\r-987\r 30 40 50 90 90 90 P1\r   1   2   3   100.0    10.0\r",
            msg[5].c_str()}})
    cases.push_back(b);
  expect_read_fails<scalepackdata>(cases, ".sca", tq_alloc_scalepackdata,
                                   tq_read_refdata_scalepack_file);
  // A cell line without six numbers is reported and reading goes on.
  const std::string path =
      write_text("nocell.sca", "1\n-987\nno cell here\n   1   2   3   100.0    10.0\n");
  scalepackdata* o = tq_alloc_scalepackdata();
  EXPECT_EQ(warned([&] { tq_read_refdata_scalepack_file(path.c_str(), o); }),
            "Warning: Failed to read cell from scalepack reflection file: " + path +
                ": its third line, \"no cell here\", does not begin with six numbers (a value "
                "that is no number, such as nan, or fields that run together, as a cell too "
                "large for its fields of 10 characters writes them); XCRY's cell is not "
                "compared with it\n");
  EXPECT_EQ(o->nrefl, 1);
  EXPECT_EQ(o->cell[0], 0.0f);
  tq_free_scalepackdata(o);
  // Too wide for its field: refused on writing instead of a file that reads back wrong.
  const std::string big =
      write_text("big.sca", "1\n-987\n 30 40 50 90 90 90 P1\n   1   2   3200000.0    10.0\n");
  const std::string out = temp_path("big_out.sca");
  REFL_EXPECT_FATAL(
      run_section(kHead + "READ refl sca file " + big + " coid FOBS SIGF\nWRIT refl sca file " +
                  out + " coid FOBS SIGF\nXEND\n"),
      "does not fit the fixed fields of a scalepack record");
  std::remove(path.c_str());
  std::remove(big.c_str());
}

// The files of tools/gen_refl_scalepack.py hold what cctbx's scalepack
// reader takes from them: every measurement, with its index (the Friedel
// mate's (-h,-k,-l), also for a record that gives only the mate's pair),
// read by the columns where fields touch; blank lines and "0 -1" pairs hold
// none, a field of asterisks none either (and is said); the text past column
// 44 is passed over and a tab is one column; a file without its header is
// refused.
TEST_F(EngineTest, ScalepackReadsWhatCctbxReads) {
  std::ifstream ref(data_path("reflections/scalepack/cctbx.ref"));
  struct expected {
    std::string name;
    bool refused = false;
    std::vector<std::array<double, 5>> rows;
  };
  std::vector<expected> cases;
  for (std::string line; std::getline(ref, line);) {
    std::istringstream ss(line);
    std::string key;
    ss >> key;
    if (key == "case") {
      cases.emplace_back();
      ss >> cases.back().name;
    } else if (key == "refused") {
      cases.back().refused = true;
    } else if (key == "row") {
      std::array<double, 5> r{};
      for (double& x : r) ss >> x;
      cases.back().rows.push_back(r);
    }
  }
  ASSERT_EQ(cases.size(), 6u);
  for (const expected& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = data_path("reflections/scalepack/" + c.name + ".sca");
    if (c.refused) {
      REFL_EXPECT_FATAL(tq_read_refdata_scalepack_file(path.c_str(), tq_alloc_scalepackdata()),
                        "Line 1 of scalepack file .* is a reflection record");
      continue;
    }
    scalepackdata* o = tq_alloc_scalepackdata();
    const std::string said = warned([&] { tq_read_refdata_scalepack_file(path.c_str(), o); });
    std::vector<std::array<double, 5>> got;  // h k l I sigI, mates after their records
    for (int i = 0; i < o->nrefl; ++i) {
      got.push_back({double(o->h[i]), double(o->k[i]), double(o->l[i]), o->iobs[i], o->sigi[i]});
      if (o->has_mate[i])
        got.push_back({-double(o->h[i]), -double(o->k[i]), -double(o->l[i]), o->iobs_mate[i],
                       o->sigi_mate[i]});
    }
    ASSERT_EQ(got.size(), c.rows.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& want = c.rows[i];
      for (int j = 0; j < 3; ++j) EXPECT_EQ(got[i][j], want[j]) << i;
      EXPECT_FLOAT_EQ(got[i][3], want[3]) << i;
      EXPECT_FLOAT_EQ(got[i][4], want[4]) << i;
    }
    const bool starred = c.name == "blank_and_starred";
    EXPECT_EQ(said.find("2 intensities or sigmas of the scalepack file \"" + path +
                        "\" are fields of asterisks") != std::string::npos,
              starred)
        << said;
    tq_free_scalepackdata(o);
  }
}

}  // namespace
