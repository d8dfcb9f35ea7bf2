// What XCRY refuses or says beside a run that goes on: resolution limits that
// are no numbers, space-group names that match no entry, requested columns a
// file lacks (said on standard error with the file's labels), and mmCIF
// values that are not finite (dropped and counted, never written on).
#include <cmath>
#include <cstring>
#include <fstream>

#include "refl_test_util.hpp"

namespace {

const std::string k1cbs = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n";
const std::string kRead1cbs = "READ refl mtz file " + data_path("mtz/1cbs_map.mtz");

TEST_F(EngineTest, ResolutionLimitsThatAreNoNumbersAreRefused) {
  const struct {
    const char* reso;
    const char* stop;
  } cases[] = {
      // "nan", "inf" and hexadecimal are no numbers, nor is a third one a limit.
      {"RESO 2.0 nan", "Invalid specification \"2.0 nan\" for resolution: one or two decimal"},
      {"RESO nan 2.0", "Invalid specification \"nan 2.0\" for resolution"},
      {"RESO inf", "Invalid specification \"inf\" for resolution"},
      {"RESO 2.0 -inf", "Invalid specification \"2.0 -inf\" for resolution"},
      {"RESO 0x2", "Invalid specification \"0x2\" for resolution"},
      {"RESO 2 50 60", "Invalid specification \"2 50 60\" for resolution"},
      {"RESO 1e999", "Resolution limit high \\(inf\\) is not a finite number"},
      // No number in single precision, where the limits are kept.
      {"RESO 2.0 1e39", "Resolution limit low \\(1e\\+39\\) is not a finite number"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(run_section("XCRY\nSPGN P 1\nCELL 50 60 70\n" + std::string(c.reso) + "\nXEND\n"),
                 std::string("tq_xcry_ctrl\\(\\):\n ") + c.stop)
        << c.reso;
}

// A reflection at a limit, within the rounding of the limit's road (single
// precision in the record, six decimals from tolvekmap), is in; one a step
// beyond is out. The d values are edges over an index: 101/20 = 5.05,
// 45.65/2 = 22.825, 77.61/4 = 19.4025; 20/sqrt(3) = 11.5470054 on a cube.
TEST_F(EngineTest, ReflectionsAtAResolutionLimitAreKept) {
  const struct {
    const char* cell;
    const char* hkl;  // the reflection at (or near) the limit
    const char* reso;
    int kept;  // of it and 1 0 0 (or 1 1 0), which lies inside every limit
  } cases[] = {
      {"101 101 101 90 90 120", "0 0 20", "5.05", 2},
      {"101 101 101 90 90 120", "0 0 20", "5.05 200", 2},
      {"101 101 101 90 90 120", "0 0 20", "5.0501", 1},
      {"101 101 101 90 90 120", "0 0 1", "5 101", 2},  // the low limit
      {"101 101 101 90 90 120", "0 0 1", "5 100.999", 1},
      {"45.65 47.56 77.61 90 90 90", "2 0 0", "1.8 22.825", 1},  // 1 0 0 lies beyond
      {"45.65 47.56 77.61 90 90 90", "0 0 4", "19.4025", 2},
      {"20 20 20 90 90 90", "1 1 1", "11.547006", 2},  // six decimals, rounded up
      {"20 20 20 90 90 90", "1 1 1", "11.54702", 1},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    const std::string cns = write_text(
        "limit.cns", std::string(" NREFlection=2\n DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL "
                                 "END\n DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n"
                                 " INDE ") +
                         c.hkl + " FOBS=10 SIGMA=1\n INDE 1 0 0 FOBS=12 SIGMA=1\n");
    captured([&] {
      run_section(std::string("XCRY\nSPGN P 1\nCELL ") + c.cell + "\nRESO " + c.reso +
                  "\nREAD refl cns file " + cns + " coid FOBS SIGF\nXEND\n");
    });
    std::remove(cns.c_str());
    EXPECT_EQ(tq_get_tqrefdata()->nrefl, c.kept) << c.cell << " " << c.hkl << " RESO " << c.reso;
  }
}

TEST_F(EngineTest, SpaceGroupNamesMatchWithoutCaseOrBlanks) {
  const struct {
    const char* name;
    int id;
  } names[] = {{"P 21 21 21", 19}, {"P212121", 19}, {"p 21 21 21", 19},
               {"P 1 21 1", 4},    {"P21", 4},       {"C 1 2 1", 5}};
  for (const auto& n : names) {
    tq_renew_tolvek();
    // A cell on each group's lattice (beta free in the monoclinic ones).
    const char* beta = n.id == 19 ? "90" : "100";
    run_section(std::string("XCRY\nSPGN ") + n.name + "\nCELL 50 60 70 90 " + beta +
                " 90\nXEND\n");
    EXPECT_EQ(tq_get_tqspg()->spg_id, n.id) << n.name;
  }
  // A number is no name: the stop keeps its sentence and names the text.
  tq_renew_tolvek();
  for (const char* text : {"19", "P 21 21 22"})
    EXPECT_FATAL(run_section(std::string("XCRY\nSPGN ") + text + "\nCELL 50 60 70\nXEND\n"),
                 std::string("tq_set_spg_guts\\(\\):\n Failed to get proper space group\\. "
                             "\\(no space group named '") +
                     text + "' in spgbase\\.dat: a name is matched against")
        << text;
}

// The first XCRY sets the space group; a later one may name it again in any
// spelling, or not at all, and goes on; naming another group, or another
// setting of the same number, stops before anything is written and names the
// group in force and the one asked for.
TEST_F(EngineTest, LaterXcryMayOnlyRepeatTheSpaceGroup) {
  const struct {
    const char* first;
    const char* later;
    const char* stop;  // empty: the later section runs
  } cases[] = {
      {"P 21 21 21", "P212121", ""},
      {"P 21 21 21", "p 21 21 21", ""},
      {"P 1 21 1", "P 21", ""},
      {"P 21 21 21", nullptr, ""},
      {"P 21 21 21", "P 1 21 1",
       "The space group in force is P 21 21 21 \\(number 19\\); this XCRY asks for 'P 1 21 1' "
       "\\(P 1 21 1, number 4\\)\\. The space group is set once, by the first XCRY, and a later "
       "XCRY may only repeat it"},
      {"P 1 21 1", "P 1 1 21",
       "The space group in force is P 1 21 1 \\(number 4\\); this XCRY asks for 'P 1 1 21' "
       "\\(P 1 1 21, number 4\\)"},
      {"P 21 21 21", "P 21 21 22",
       "The space group in force is P 21 21 21 \\(number 19\\); this XCRY asks for 'P 21 21 22'\\."},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    const std::string first = std::string("XCRY\nSPGN ") + c.first + "\nCELL 50 60 70\nXEND\n";
    const std::string later =
        std::string("XCRY\n") + (c.later ? std::string("SPGN ") + c.later + "\n" : "") +
        "CELL 51 60 70\nXEND\n";
    captured([&] { run_section(first); });
    const int id = tq_get_tqspg()->spg_id;
    if (!*c.stop) {
      captured([&] { run_section(later); });
      EXPECT_EQ(tq_get_tqspg()->spg_id, id) << c.first << " then " << c.later;
      EXPECT_EQ(tq_get_tqcell()->cell[0], 51.0) << c.first << " then " << c.later;
    } else {
      EXPECT_FATAL(run_section(later), std::string("tq_run_tqspg_checker\\(\\):\n ") + c.stop)
          << c.first << " then " << c.later;
    }
  }
  // The reported case: a WRITE in the later section stops before its file.
  tq_renew_tolvek();
  const std::string out = temp_path("later_group.mtz");
  std::remove(out.c_str());
  captured([] { run_section(k1cbs + kRead1cbs + " coid FOBS=FP SIGF=SIGFP\nXEND\n"); });
  EXPECT_FATAL(run_section("XCRY\nSPGNAME P 1 21 1\nCELL 45.65 47.56 77.61 90 100 90\nWRITE refl "
                           "mtz file " + out + " coid FOBS SIGF\nXEND\n"),
               "this XCRY asks for 'P 1 21 1'");
  EXPECT_FALSE(std::ifstream(out).good()) << out;
}

// A group given by SYMP and SYMC lines, the translation written first or
// last, is found in the database; a later XCRY giving its group by such lines
// is held to the rule above: the operators of the group in force pass, in
// any order, those of another setting or group stop.
TEST_F(EngineTest, LaterXcryOperatorsMustGiveTheGroupInForce) {
  const char* const p21 = "SYMP x,y,z\nSYMP -x,1/2+y,-z\nSYMC x,y,z\n";
  const struct {
    const char* first;
    const char* later;
    const char* stop;  // empty: the later section runs
  } cases[] = {
      {"SPGN P 1 21 1\n", "SYMP -x,y+1/2,-z\nSYMP x,y,z\nSYMC x,y,z\n", ""},
      {p21, p21, ""},
      {p21, "SPGN P 21\n", ""},
      {"SPGN P 1 21 1\n", "SYMP x,y,z\nSYMP -x,-y,1/2+z\nSYMC x,y,z\n",
       "tq_run_tqspg_checker\\(\\):\n The space group in force is P 1 21 1 \\(number 4\\); this XCRY asks for the operators of "
       "its SYMP and SYMC lines \\(P 1 1 21, number 4\\)\\. The space group is set once"},
      {p21,
       "SYMP x,y,z\nSYMP -x+1/2,-y,z+1/2\nSYMP -x,y+1/2,-z+1/2\nSYMP x+1/2,-y+1/2,-z\n"
       "SYMC x,y,z\n",
       "this XCRY asks for the operators of its SYMP and SYMC lines \\(P 21 21 21, number 19\\)"},
      {"SPGN P 1 21 1\n", "SYMP x,y,z\nSYMC x,y,z\n",
       "this XCRY asks for the operators of its SYMP and SYMC lines \\(P 1, number 1\\)"},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    captured([&] { run_section(std::string("XCRY\n") + c.first + "CELL 50 60 70 90 100 90\nXEND\n"); });
    ASSERT_EQ(tq_get_tqspg()->spg_id, 4) << c.first;
    const std::string later = std::string("XCRY\n") + c.later + "CELL 51 60 70 90 100 90\nXEND\n";
    if (!*c.stop) {
      captured([&] { run_section(later); });
      EXPECT_EQ(tq_get_tqspg()->spg_id, 4) << c.later;
      EXPECT_EQ(tq_get_tqcell()->cell[0], 51.0) << c.later;
    } else {
      EXPECT_FATAL(run_section(later), c.stop) << c.later;
    }
  }
}

// The file's free-set column is FREE: asking for FreeR_flag reads none, and
// the run goes on with one warning on standard error, a line that names the
// label and the file's labels (none on standard output).
TEST_F(EngineTest, MissingMtzColumnIsNamedOnStandardError) {
  testing::internal::CaptureStderr();
  const std::string out = captured([] {
    run_section(k1cbs + kRead1cbs + " coid FOBS=FP SIGF=SIGFP TEST=FreeR_flag\nXEND\n");
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(err.find("Warning:"), err.rfind("Warning:")) << err;
  EXPECT_NE(err.find("Warning: the mtz file has no column \"FreeR_flag\" (requested for TEST), so "
                     "it is not read; the file's columns are: \"H\" \"K\" \"L\" \"FREE\" \"FP\" "
                     "\"SIGFP\""),
            std::string::npos)
      << err;
  EXPECT_EQ(tq_get_tqrefdata()->TEST, nullptr);
  EXPECT_GT(tq_get_tqrefdata()->nrefl, 0);
  // The right label reads the column and says nothing on standard error.
  tq_renew_tolvek();
  testing::internal::CaptureStderr();
  captured([] { run_section(k1cbs + kRead1cbs + " coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(tq_get_tqrefdata()->TEST, nullptr);
}

TEST_F(EngineTest, MissingIndexColumnStopNamesTheLabels) {
  EXPECT_FATAL(run_section(k1cbs + kRead1cbs + " coid H=IDX FOBS=FP SIGF=SIGFP\nXEND\n"),
               "tq_build_tqrefdata_mtz\\(\\):\n mtz does not have \"H\" column defined\\.\n "
               "\\(no column \"IDX\" for H; the file's columns are: \"H\" \"K\" \"L\" \"FREE\"");
}

// Text formats name their items; what a file lacks is said the same way.
TEST_F(EngineTest, MissingTextColumnsAreNamedOnStandardError) {
  const std::string cns = write_text(
      "missing.cns",
      "NREFlection=     2\nANOMalous=FALSe\nDECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
      "DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n"
      "INDE 1 0 0 FOBS= 10.0 SIGMA= 1.0\nINDE 0 1 0 FOBS= 12.0 SIGMA= 1.0\n");
  const std::string cif = write_text(
      "missing.cif",
      "data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
      "_refln.F_meas_sigma_au\n1 0 0 10.0 1.0\n0 1 0 12.0 1.0\n");
  const struct {
    const char* format;
    std::string path;
    const char* said;
  } cases[] = {
      {"cns", cns, "Warning: the CNS file has no column \"TEST\" (requested for TEST), so it is "
                   "not read; the file's columns are: \"FOBS\" \"SIGF\""},
      {"cif", cif, "Warning: the mmCIF file has no column \"TEST\" (requested for TEST), so it is "
                   "not read; the file's columns are: \"FOBS\" \"SIGF\""},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    testing::internal::CaptureStderr();
    captured([&] {
      run_section("XCRY\nSPGN P 1\nCELL 20 20 20\nREAD refl " + std::string(c.format) + " file " +
                  c.path + " coid FOBS SIGF TEST\nXEND\n");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.said), std::string::npos) << c.format << ": " << err;
    EXPECT_EQ(tq_get_tqrefdata()->nrefl, 2) << c.format;
  }
  std::remove(cns.c_str());
  std::remove(cif.c_str());
}

// Missing ("?", ".") and infinite amplitudes and sigmas measure nothing: their reflections
// are dropped and counted among the rejected, and the MTZ written from the
// data holds only the finite ones (read back by gemmi).
TEST_F(EngineTest, MmcifValuesThatAreNotFiniteAreDropped) {
  const std::string cif = write_text(
      "nonfinite.cif",
      "data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
      "_refln.F_meas_sigma_au\n"
      "1 0 0 10.0 1.0\n0 1 0 ? 1.0\n0 0 1 12.0 1e999\n1 1 0 -1e999 1.0\n1 0 1 9.0 .\n"
      "0 1 1 1e39 1.0\n1 1 1 11.0 2.0\n");
  const std::string out = temp_path("nonfinite.mtz");
  const std::string text = captured([&] {
    run_section("XCRY\nSPGN P 1\nCELL 20 20 20\nREAD refl cif file " + cif +
                " coid FOBS SIGF\nWRITE refl mtz file " + out + " coid FOBS SIGF\nXEND\n");
  });
  std::remove(cif.c_str());
  EXPECT_NE(text.find("Reflections with a value that is not a finite number, dropped : 5 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Total number of reflections input    : 7 "), std::string::npos) << text;
  EXPECT_NE(text.find("Total number of reflections used     : 2 "), std::string::npos) << text;
  EXPECT_NE(text.find("Total number of reflections rejected : 5 "), std::string::npos) << text;
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 2);
  for (int i = 0; i < rd->nrefl; ++i)
    EXPECT_TRUE(std::isfinite(rd->FOBS[i]) && std::isfinite(rd->SIGF[i])) << i;
  int status = 0;
  const std::string report = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py mtz " + out, &status);
  std::remove(out.c_str());
  if (status == 77) GTEST_SKIP() << "python3-gemmi not installed";
  ASSERT_EQ(status, 0) << report;
  EXPECT_NE(report.find("\nnrefl 2\n"), std::string::npos) << report;
  // H+K+L, Fo and sigma sums of 1 0 0 (10, 1) and 1 1 1 (11, 2).
  EXPECT_NE(report.find("\nsums 2 1 1 21 3\n"), std::string::npos) << report;
}

}  // namespace
