// The five scripts of the map driver, byte for byte, and the texts it refuses
// because they would change a script's meaning.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "driver.hpp"

namespace {

// Checks what tq_build_map_scripts makes of a map job: five lists of script lines and an empty
// string when the job is accepted, or a message naming the cause when it is refused. Each test
// takes the valid job built here, changes what it needs and builds again, so a result can be
// traced to the fields changed. Exact lines are compared first, then defaults, then tables of
// refused texts and numbers. The last test feeds built lines back to the engine's parser, which
// needs tq_renew_tolvek before and tq_shutdown_tolvek after.
tq_map_job job_1cbs() {
  tq_map_job j;
  j.space_group = "P 21 21 21";
  const double cell[6] = {45.65, 47.56, 77.61, 90, 90, 90};
  for (int i = 0; i < 6; ++i) j.cell[i] = cell[i];
  j.reso_high = 1.8;
  j.reso_low = 8.0;
  j.reflection_file = "1cbs_map.mtz";
  j.ampl_label = "FWT";
  j.phase_label = "PHWT";
  j.fom_label = "";
  j.map_file = "out.ccp4";
  return j;
}

using Lines = std::vector<std::string>;

TEST(MapScripts, WithoutFigureOfMerit) {
  tq_map_scripts s;
  ASSERT_EQ(tq_build_map_scripts(job_1cbs(), s), "");
  // Whole lists are compared, so an added, missing or reordered line fails too. Later tests index
  // into this layout: xcry[3] is the resolution line, xcry[4] the read line and xmap[2] the map
  // parameters.
  EXPECT_EQ(s.xcry,
            (Lines{"xcry\n", "spgname P 21 21 21\n",
                   "cell 45.650000 47.560000 77.610000 90.000000 90.000000 90.000000\n",
                   "reso 1.800000 8.000000\n",
                   "read refl mtz file \"1cbs_map.mtz\" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\n",
                   "xend\n"}));
  EXPECT_EQ(s.xgrid, (Lines{"xgrid\n", "frac 0.330000\n", "xend\n"}));
  EXPECT_EQ(s.xfft, (Lines{"xfft\n", "memory 400.000000\n", "xend\n"}));
  EXPECT_EQ(s.xmap, (Lines{"xmap\n", "mapdef generated with amplitude input phase input\n",
                           "param type unweighted u 1 v 0 scale yes cushion 4.0\n", "extent unit\n",
                           "generate\n", "write ccp4 file \"out.ccp4\"\n", "xend\n"}));
  EXPECT_EQ(s.xter, (Lines{"xter\n", "xend\n"}));
}

TEST(MapScripts, WithFigureOfMerit) {
  tq_map_job j = job_1cbs();
  j.fom_label = "FOM";
  tq_map_scripts s;
  ASSERT_EQ(tq_build_map_scripts(j, s), "");
  // The label shows up in two scripts that must agree: the read line gains the FOM clause and the
  // map type turns from unweighted to fomweight.
  EXPECT_EQ(s.xcry[4],
            "read refl mtz file \"1cbs_map.mtz\" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT FOM=FOM\n");
  EXPECT_EQ(s.xmap[2], "param type fomweight u 1 v 0 scale yes cushion 4.0\n");
}

TEST(MapScripts, ResolutionDefaultsAndBlankFigureOfMerit) {
  // Each limit is replaced on its own when it is below 0.01, the high one by 1 and the low one by
  // 50. The bound itself is kept: 0.01 stays 0.010000, while 0.009 becomes 50.000000.
  struct {
    double high, low;
    const char* fom;
    const char* reso_line;
    bool fom_clause;
  } cases[] = {
      {0.0, 0.0, "   ", "reso 1.000000 50.000000\n", false},
      {0.01, 0.009, "", "reso 0.010000 50.000000\n", false},
      {-3, 2.5, "\tF", "reso 1.000000 2.500000\n", true},  // a tab is not a blank
  };
  for (const auto& c : cases) {
    tq_map_job j = job_1cbs();
    j.reso_high = c.high;
    j.reso_low = c.low;
    j.fom_label = c.fom;
    tq_map_scripts s;
    std::string err = tq_build_map_scripts(j, s);
    if (c.fom_clause) {
      // The clause is wanted, but a tab in a label would turn into a blank.
      EXPECT_NE(err.find("figure-of-merit label"), std::string::npos);
      continue;
    }
    // This has to be an ASSERT, since the checks after it index into lines that are only expected
    // once the build succeeds.
    ASSERT_EQ(err, "");
    EXPECT_EQ(s.xcry[3], c.reso_line);
    EXPECT_EQ(s.xcry[4].find("FOM="), std::string::npos);
    EXPECT_NE(s.xmap[2].find("unweighted"), std::string::npos);
  }
}

TEST(MapScripts, RefusesTextsThatWouldChangeAScript) {
  // Every row breaks one field of a valid job, so the fragment in reason must come from that
  // field. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct {
    const char* what;
    void (*edit)(tq_map_job&);
    const char* reason;
  } cases[] = {
      {"quote in file", [](tq_map_job& j) { j.reflection_file = "a\"b.mtz"; },
       "holds a double quote"},
      {"newline in file", [](tq_map_job& j) { j.map_file = "a\nxend.ccp4"; }, "newline"},
      {"empty map file", [](tq_map_job& j) { j.map_file = ""; }, "map file name is empty"},
      {"blank in label", [](tq_map_job& j) { j.ampl_label = "F WT"; }, "amplitude label"},
      {"quote in label", [](tq_map_job& j) { j.phase_label = "PH\"WT"; }, "phase label"},
      {"hash in label", [](tq_map_job& j) { j.ampl_label = "F#"; }, "holds a blank"},
      {"bang in label", [](tq_map_job& j) { j.fom_label = "F!OM"; }, "figure-of-merit label"},
      {"minus at end", [](tq_map_job& j) { j.phase_label = "PHWT-"; }, "ends in '-' or '&'"},
      {"ampersand at end", [](tq_map_job& j) { j.ampl_label = "FWT&"; }, "ends in '-' or '&'"},
      {"empty label", [](tq_map_job& j) { j.ampl_label = ""; }, "amplitude label is empty"},
      {"space group comment", [](tq_map_job& j) { j.space_group = "P 1 # x"; }, "space group"},
      {"space group newline", [](tq_map_job& j) { j.space_group = "P 1\nxend"; }, "space group"},
  };
  for (const auto& c : cases) {
    tq_map_job j = job_1cbs();
    c.edit(j);
    tq_map_scripts s;
    std::string err = tq_build_map_scripts(j, s);
    // A job wrongly accepted fails here as well: its message is empty and holds no fragment.
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
  }
}

TEST(MapScripts, RefusesNumbersThatDescribeNoCell) {
  // NaN compares false with everything, so a plain "value <= 0" test would let it pass; these rows
  // keep that case covered.
  const double nan = std::nan("");
  struct {
    int field;  // 0..5 cell, 6 high, 7 low
    double value;
    const char* reason;
  } cases[] = {
      {0, -45.65, "cell edge a (-45.650000) is not a positive length"},
      {1, 0.0, "cell edge b (0.000000) is not a positive length"},
      {2, nan, "cell edge c (nan) is not a positive length"},
      {3, 0.0, "cell angle alpha (0.000000) does not lie between 0 and 180 degrees"},
      {4, -90.0, "cell angle beta (-90.000000) does not lie between 0 and 180 degrees"},
      {5, 400.0, "cell angle gamma (400.000000) does not lie between 0 and 180 degrees"},
      {5, 180.0, "cell angle gamma (180.000000) does not lie between 0 and 180 degrees"},
      {6, nan, "high resolution limit (nan) is not a number"},
      {7, INFINITY, "low resolution limit (inf) is not a number"},
  };
  for (const auto& c : cases) {
    tq_map_job j = job_1cbs();
    if (c.field < 6) j.cell[c.field] = c.value;
    if (c.field == 6) j.reso_high = c.value;
    if (c.field == 7) j.reso_low = c.value;
    tq_map_scripts s;
    // The full message is compared, with the value in six decimals. The angle range is open at
    // both ends: 0 and 180 are themselves refused.
    EXPECT_EQ(tq_build_map_scripts(j, s), c.reason);
    // A refusal must not leave a partly built crystal section behind.
    EXPECT_TRUE(s.xcry.empty());
  }
  // Swapped limits are not refused: the engine puts them in order (limits
  // below 0.01 take the defaults, see ResolutionDefaultsAndBlankFigureOfMerit).
  tq_map_job j = job_1cbs();
  // Both limits are above 0.01, so neither is replaced and the line carries them in the order
  // given.
  j.reso_high = 8.0;
  j.reso_low = 1.8;
  tq_map_scripts s;
  ASSERT_EQ(tq_build_map_scripts(j, s), "");
  EXPECT_EQ(s.xcry[3], "reso 8.000000 1.800000\n");
}

TEST(MapScripts, FileNamesReachTheEngineUnchanged) {
  // A map file name with "#", "!", blanks and UTF-8 goes through the parser
  // as written.
  const char* names[] = {"out#1.ccp4", "my dir/map!2 \xc3\xa9.ccp4", "x-", "a&"};
  // The last two names end in '-' and '&', which are refused at the end of a label but accepted in
  // a file name, written between double quotes.
  for (const char* name : names) {
    tq_map_job j = job_1cbs();
    j.map_file = name;
    // Another file of the same characters (the map may not be the data).
    j.reflection_file = std::string("in ") + name;
    tq_map_scripts s;
    ASSERT_EQ(tq_build_map_scripts(j, s), "") << name;
    tq_renew_tolvek();
    tq_set_parser_from_text(s.xmap, 0);
    std::string w, file;
    // Command words come back as four capitals, so "write" is read as WRIT. An empty word also
    // ends the loop, and the ASSERT below then reports that the command was not found.
    do tq_get_tolvek_cmd_word(w);
    while (!w.empty() && w != "WRIT");
    ASSERT_EQ(w, "WRIT");
    ASSERT_EQ(tq_get_tolvek_key_string_value("FILE", file), 0);
    EXPECT_EQ(file, name);
    tq_set_parser_from_text(s.xcry, 0);
    do tq_get_tolvek_cmd_word(w);
    while (!w.empty() && w != "READ");
    ASSERT_EQ(tq_get_tolvek_key_string_value("FILE", file), 0);
    EXPECT_EQ(file, j.reflection_file);
    std::string coid;
    tq_get_rest_of_tolvek_cmdline(coid);
    // Reading FILE took the key and its value out of the line, which leaves the two blanks after
    // "mtz". The rest must therefore be fetched after the file name.
    EXPECT_EQ(coid, "refl mtz  coid MAP_COEFFA=FWT MAP_COEFFP=PHWT");
    tq_shutdown_tolvek();
  }
}

}  // namespace
