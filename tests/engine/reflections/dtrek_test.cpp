// d*TREK files: intensities on file, amplitudes in the engine, columns found
// by their exact names, and the write-read round trip.
#include <algorithm>
#include <cmath>

#include "refl_test_util.hpp"

namespace {

// Puts d*TREK files through the reader alone, through READ and WRIT in an XCRY section, and
// through iotbx. Short texts check column lookup, conversion and fatal messages, while the two
// larger tests start from MTZ data, write a d*TREK file and read it back. The reader fills a
// dtrekdata with the numbers as they stand in the file; the section builds from it the tqrefdata
// where amplitudes and flags are checked. The engine's data outlive a section, so the round trip
// copies out its values before tq_renew_tolvek and the second read.
const std::string kHead = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";

// The first line counts the integer, float and string columns and then the header lines: 4 + 3 + 1
// gives the eight names, and the last 1 is the CRYSTAL_UNIT_CELL line. The intensities 9, 0, -4
// and 16 leave two rows that have an amplitude and two that do not.
const char* const kSmall =
    "4 3 1 1\nCRYSTAL_UNIT_CELL=25 25 25 90 100 90\nnH\nnK\nnL\nnFlag\nfI\nfSigI\nfFom\nsBatch\n"
    "1 0 0 1 9.0 3.0 0.5 a\n0 1 0 0 0.0 2.0 0.6 b\n0 0 1 1 -4.0 1.0 0.7 c\n1 1 1 0 16.0 4.0 0.8 "
    "d\n";

TEST_F(EngineTest, DtrekReadsIntensitiesAsAmplitudes) {
  const std::string path = write_text("a.dtrek", kSmall);
  dtrekdata* o = tq_alloc_dtrekdata();
  tq_read_refdata_dtrek_file(path.c_str(), o);
  ASSERT_EQ(o->nrefl, 4);
  ASSERT_EQ(o->column_names.size(), 8u);
  EXPECT_EQ(o->column_names[7], "sBatch");
  // The intensities as the file gives them; the build makes amplitudes.
  EXPECT_FLOAT_EQ(o->float_columns[0][0], 9.0f);
  EXPECT_FLOAT_EQ(o->float_columns[1][0], 3.0f);
  // The first index is the column and the second the row, so this is fI of 0 0 1, whose sign the
  // reader has to keep.
  EXPECT_FLOAT_EQ(o->float_columns[0][2], -4.0f);
  // The header's crystal, for the check against XCRY.
  const double cell[6] = {25, 25, 25, 90, 100, 90};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(o->cell[i], cell[i]) << i;
  tq_free_dtrekdata(o);

  const std::string out = warned([&] {
    run_section(kHead + "READ refl dtrek file " + path +
                " coid FOBS=fI SIGF=fSigI FOM=fFom TEST=nFlag PHIB=fphib\nXEND\n");
  });
  // One warning for the one missing column.
  EXPECT_NE(out.find("Warning: the d*trek file has no column \"fphib\" (requested for PHIB)"),
            std::string::npos)
      << out;
  // The first and the last place found agree only when the name occurs once, so a repeated warning
  // fails here.
  EXPECT_EQ(out.find("fphib"), out.rfind("fphib")) << out;
  EXPECT_EQ(out.find("does not have"), std::string::npos) << out;
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 2) << out;  // F = 0 twice: intensities of 0 or below
  // Row 1 is now 1 1 1, the fourth row of the file, because the two rows between were dropped. Its
  // amplitude is the square root of 16.
  EXPECT_EQ(rd->h[1], 1);
  EXPECT_FLOAT_EQ(rd->FOBS[1], 4.0f);
  EXPECT_FLOAT_EQ(rd->SIGF[1], 0.5f);  // 4 / (2 x 4)
  EXPECT_FLOAT_EQ(rd->FOM[1], 0.8f);
  // The flags have to move with their rows: 1 comes from 1 0 0 and 0 from 1 1 1.
  EXPECT_EQ(rd->TEST[0], 1);
  EXPECT_EQ(rd->TEST[1], 0);
  std::remove(path.c_str());
}

TEST_F(EngineTest, DtrekCrLfColumnNames) {
  // With CR LF line ends the column names are found as with LF ones.
  std::string crlf;
  // Each LF becomes CR LF, in the name lines too. A CR left on a name would make it "fI\r", which
  // an exact comparison with "fI" does not match.
  for (const char* c = kSmall; *c; ++c)
    crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  const std::string path = write_text("crlf.dtrek", crlf);
  const std::string out = warned([&] {
    run_section(kHead + "READ refl dtrek file " + path +
                " coid FOBS=fI SIGF=fSigI FOM=fFom TEST=nFlag\nXEND\n");
  });
  EXPECT_EQ(out.find("has no column"), std::string::npos) << out;
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 2) << out;
  ASSERT_NE(rd->FOBS, nullptr);
  EXPECT_FLOAT_EQ(rd->FOBS[1], 4.0f);
  EXPECT_FLOAT_EQ(rd->FOM[1], 0.8f);
  EXPECT_EQ(rd->TEST[0], 1);
  std::remove(path.c_str());
}

TEST_F(EngineTest, DtrekErrors) {
  const std::string path = write_text("b.dtrek", kSmall);
  // The item decides which type of column it may take: TEST needs an integer one and fFom is
  // float, FOBS needs a float one and nFlag is integer.
  REFL_EXPECT_FATAL(run_section(kHead + "READ refl dtrek file " + path + " coid TEST=fFom\nXEND\n"),
                    "integer data is readed from an float field");
  REFL_EXPECT_FATAL(
      run_section(kHead + "READ refl dtrek file " + path + " coid FOBS=nFlag\nXEND\n"),
      "float data is readed from an integer field");
  // The extra newline makes an empty line after the last row. It is read as a record, so it stops
  // at the first integer and is not passed over as the end of the data.
  const std::string blank = write_text("c.dtrek", std::string(kSmall) + "\n");
  REFL_EXPECT_FATAL(
      {
        dtrekdata* o = tq_alloc_dtrekdata();
        tq_read_refdata_dtrek_file(blank.c_str(), o);
      },
      "Failed to read the 1-th integer");
  // Each entry holds a name, the file's text and a pattern for the message. Positions count from
  // 1, separately for integers and floats, so 4abc, the fourth value of its row, is the 1-th
  // float. The index limit is symmetric: -2147483648 fits an int but is refused, as its negative
  // would not fit. In names_cut the counts 3 + 2 ask for five names and the text has two.
  expect_read_fails<dtrekdata>(
      {
          {"no_counts", "\n\nthree columns\n", "Failed to read the first line"},
          {"one_real", "3 1 0 0\nnH\nnK\nnL\nfI\n1 2 3 4\n", "Invalid column counts"},
          {"huge_count", "3 2 2000000000 0\n", "Invalid column counts"},
          {"names_cut", "3 2 0 0\nnH\nnK\n", "ends before its 5 column names"},
          {"index_int_min", "3 2 0 0\nnH\nnK\nnL\nfI\nfS\n1 -2147483648 0 4 1\n",
           "tq_parser_dtrek_record\\(\\):\nThe 2-th integer is outside \\+-2147483647"},
          {"index_huge", "3 2 0 0\nnH\nnK\nnL\nfI\nfS\n1 2 99999999999999999999 4 1\n",
           "The 3-th integer is outside"},
          {"bare_cr", "3 2 0 0\rnH\rnK\rnL\rfI\rfS\r1 2 3 4 1\r",
           "has a carriage return inside a line"},
          {"index_fraction", "3 2 0 0\nnH\nnK\nnL\nfI\nfS\n1 2.5 3 4 1\n",
           "Failed to read the 2-th integer"},
          {"value_tail", "3 2 0 0\nnH\nnK\nnL\nfI\nfS\n1 2 3 4abc 1\n",
           "Failed to read the 1-th float"},
          {"count_tail", "3 2x 0 0\nnH\nnK\nnL\nfI\nfS\n1 2 3 4 1\n",
           "Failed to read the first line"},
      },
      ".dtrek", tq_alloc_dtrekdata, tq_read_refdata_dtrek_file);
  // A TEST flag that does not fit the record's 16-bit field.
  const std::string wide =
      write_text("wide.dtrek", "4 2 0 0\nnH\nnK\nnL\nnT\nfI\nfS\n1 0 0 65537 4 1\n");
  // Cut to 16 bits, 65537 would become 1 and pass for an ordinary flag, so the build has to stop
  // and name the reflection.
  REFL_EXPECT_FATAL(
      run_section(kHead + "READ refl dtrek file " + wide + " coid FOBS=fI SIGF=fS TEST=nT\nXEND\n"),
      "TEST value 65537 of reflection 1 0 0 does not fit its 16-bit field");
  std::remove(path.c_str());
  std::remove(blank.c_str());
  std::remove(wide.c_str());
}

TEST_F(EngineTest, DtrekWriteReadRoundTrip) {
  const std::string out = temp_path("rt.dtrek");
  run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
              " coid FOBS SIGF PHIB\nXEND\n");
  // The split has to be made before the WRIT below, which takes its TEST column from it.
  run_section("XCRO\nPARA percent=10\nXEND\n");
  run_section("XCRY\nWRIT refl dtrek file " + out + " coid FOBS SIGF PHIB TEST\nXEND\n");
  const tqrefdata* a = tq_get_tqrefdata();
  const tqcross* c = tq_get_tqcross();
  const int n = a->nrefl;
  std::vector<float> fo(a->FOBS, a->FOBS + n), sf(a->SIGF, a->SIGF + n), ph(a->PHIB, a->PHIB + n);
  std::vector<int> is_free(static_cast<std::size_t>(n), 0);
  // The free list holds reflection positions. Spread out to one 0 or 1 per reflection, it can be
  // compared row by row with the TEST column read back.
  for (int q = 0; q < c->nfree; ++q) is_free[static_cast<std::size_t>(c->free[q])] = 1;
  std::ifstream f(out);
  std::string first, sg, cell, name;
  std::getline(f, first);
  std::getline(f, sg);
  std::getline(f, cell);
  // Four integer columns, three float columns, no string column and two header lines, which are
  // the space group and the cell.
  EXPECT_EQ(first, "4 3 0 2 ");
  EXPECT_EQ(sg, "CRYSTAL_SPACEGROUP=4;");
  std::vector<std::string> names;
  for (int i = 0; i < 7 && std::getline(f, name); ++i) names.push_back(name);
  // TEST was asked for last but stands before the floats, because the integer columns come first
  // in a row.
  EXPECT_EQ(names, (std::vector<std::string>{"nH", "nK", "nL", "nTEST", "fIntensity", "fSigmaI",
                                             "fPhiB"}));

  tq_renew_tolvek();
  // Read with the items it was written with: each takes its written column.
  run_section(kHead + "READ refl dtrek file " + out + " coid FOBS SIGF PHIB TEST\nXEND\n");
  const tqrefdata* b = tq_get_tqrefdata();
  ASSERT_EQ(b->nrefl, n);
  for (int i = 0; i < n; ++i) {
    // The amplitude was squared for the file and comes back through a square root, so the
    // tolerance is relative. The sigma below gets a small absolute part as well, for values near
    // zero.
    ASSERT_NEAR(b->FOBS[i], fo[static_cast<std::size_t>(i)], 1e-4 * fo[static_cast<std::size_t>(i)])
        << i;
    ASSERT_NEAR(b->SIGF[i], sf[static_cast<std::size_t>(i)],
                1e-4 * sf[static_cast<std::size_t>(i)] + 1e-5)
        << i;
    ASSERT_NEAR(b->PHIB[i], ph[static_cast<std::size_t>(i)], 1e-5) << i;
    ASSERT_EQ(b->TEST[i], is_free[static_cast<std::size_t>(i)]) << i;
  }
  std::remove(out.c_str());
}

// The engine's d*TREK file of 1cbs read by iotbx's d*TREK reader (its header
// lines end with ";", or it reads no cell or group) and read back by the
// engine with the items it was written with: every row and the 1,479 free
// flags of the file's free set come back.
TEST_F(EngineTest, DtrekFileOfTheEngineReadsBackWholeHereAndInIotbx) {
  const std::string out = temp_path("1cbs.dtrek");
  const std::string crystal = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n";
  run_section(crystal + "READ refl mtz file " + data_path("mtz/1cbs_map.mtz") +
              " coid FOBS=FP SIGF=SIGFP TEST=FREE\nWRIT refl dtrek file " + out +
              " coid FOBS SIGF TEST\nXEND\n");
  // The file's free set is its flag 0 (gemmi: 1,479 of 14,540).
  EXPECT_EQ(std::count(tq_get_tqrefdata()->TEST, tq_get_tqrefdata()->TEST + 14540, 0), 1479);
  int status = 0;
  const std::string text = run_command("/usr/bin/python3 " TEST_ENGINE_DIR
                                       "/reflections/text_read_check.py dtrek-crystal " +
                                           out + " 2>&1",
                                       &status);
  if (status == 77) GTEST_SKIP() << "cctbx not installed";
  EXPECT_EQ(status, 0) << text;
  // 19 is the number of P 21 21 21. Cell and group come from the header lines, the row count from
  // the records.
  EXPECT_EQ(text, "cell 45.65 47.56 77.61 90 90 90\ngroup 19\nrows 14540\n");

  tq_renew_tolvek();
  const std::string said = warned([&] {
    run_section(crystal + "READ refl dtrek file " + out + " coid FOBS SIGF TEST\nXEND\n");
  });
  EXPECT_EQ(said.find("has no column"), std::string::npos) << said;
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 14540);
  ASSERT_NE(rd->TEST, nullptr);
  // The MTZ marks its free reflections 0, the d*TREK file marks them 1. The same 1,479 are
  // therefore counted as ones here, where the count above was of zeros.
  EXPECT_EQ(std::count(rd->TEST, rd->TEST + rd->nrefl, 1), 1479);
  std::remove(out.c_str());
}

}  // namespace
