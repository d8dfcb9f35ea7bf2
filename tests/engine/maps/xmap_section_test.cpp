// The map record's life cycle and the XMAP section's commands: settings they
// leave behind, and the messages of the commands that must stop the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "maps/maps.hpp"

namespace {

struct XmapSection : ::testing::Test {
  void SetUp() override { tq_new_tolvek(); }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_delete_tolvek();
  }
};

// The engine prints on standard output; death tests read standard error.
void run_to_stderr(const std::string& script) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  tq_run_section_job(script);
  std::fflush(stdout);
  std::_Exit(0);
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

TEST_F(XmapSection, RecordDefaultsAndResetKeepCoefficients) {
  tqmap* m = tq_get_tqmap();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->u, 2.0);
  EXPECT_EQ(m->v, 1.0);
  EXPECT_EQ(m->map_type, 2);
  EXPECT_EQ(m->need_scale, 0);
  EXPECT_EQ(m->kick_method, 1);
  EXPECT_EQ(m->seed, 137);
  EXPECT_EQ(m->length, 0.3);
  EXPECT_EQ(m->naverage, 5);
  EXPECT_EQ(m->extent, 2);
  EXPECT_EQ(m->xlimit[1], -99999.0);
  EXPECT_EQ(m->atom_list_mode, 1);
  EXPECT_EQ(m->cushion, 3.0);
  EXPECT_EQ(m->file_format, 0);
  EXPECT_EQ(m->sigma, 0.0);
  EXPECT_EQ(m->nzbound[0], -99999);
  EXPECT_EQ(m->amplitude_source, 2);
  EXPECT_EQ(m->phase_source, 2);
  EXPECT_EQ(m->FA, nullptr);
  EXPECT_EQ(m->map, nullptr);

  // A generated map's coefficients outlive the reset; its grid and bounds do not.
  m->FA = static_cast<double*>(xmalloc(4 * sizeof(double), "test_fa"));
  m->FB = static_cast<double*>(xmalloc(4 * sizeof(double), "test_fb"));
  m->map = tq_new_3d_double_array(2, 2, 2, "test_map");
  m->nxbound[0] = 0;
  m->nxbound[1] = 1;
  m->u = 7.0;
  m->extent = 6;
  double* fa = m->FA;
  tq_set_map_default();
  EXPECT_EQ(m->FA, fa);
  EXPECT_NE(m->FB, nullptr);
  EXPECT_EQ(m->map, nullptr);
  EXPECT_EQ(m->nxbound[0], -99999);
  EXPECT_EQ(m->nxbound[1], -99999);
  EXPECT_EQ(m->u, 2.0);
  EXPECT_EQ(m->extent, 2);
}

TEST_F(XmapSection, PrintOfModelExtentHasNoExtentLines) {
  tqmap* m = tq_get_tqmap();
  m->extent = 6;
  m->map_type = 5;
  testing::internal::CaptureStdout();
  tq_print_tqmap();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("extent"), std::string::npos);
  EXPECT_EQ(out.find("limit"), std::string::npos);
  EXPECT_EQ(out.find("map type"), std::string::npos);
  EXPECT_EQ(out.rfind("u: 2.000000 v: 1.000000 \ncushion: 3.000000 \nneed_scale = 0 \n", 0), 0u)
      << out;
  m->extent = 5;
  m->natom = 12;
  m->atom_list = static_cast<int*>(xmalloc(12 * sizeof(int), "test_al"));
  for (int i = 0; i < 12; ++i) m->atom_list[i] = i;
  testing::internal::CaptureStdout();
  tq_print_tqmap();
  const std::string out2 = testing::internal::GetCapturedStdout();
  EXPECT_NE(out2.find("extent: atom \nnatom covered in map: 12 \n0 1 2 3 4 5 6 7 8 9 \n10 11 \n"),
            std::string::npos)
      << out2;
}

TEST_F(XmapSection, SectionSettingsAccumulate) {
  testing::internal::CaptureStdout();
  tq_run_section_job(
      "xmap\n"
      "mapdef generated with amplitude input phase input\n"
      "param type fomw u 1 v 0 scale yes cushion 4.0\n"
      "kick seed 5 length 0 naverage 1000\n"
      "extent frac xmin -0.5 xmax 0.5 ymin 0 ymax 1 zmin 0.25 zmax 0.75\n"
      "xend\n");
  testing::internal::GetCapturedStdout();
  const tqmap* m = tq_get_tqmap();
  EXPECT_EQ(m->amplitude_source, 1);
  EXPECT_EQ(m->phase_source, 1);
  EXPECT_EQ(m->map_type, TQ_MAP_TYPE_FOMWEIGHT);
  EXPECT_EQ(m->u, 1.0);
  EXPECT_EQ(m->v, 0.0);
  EXPECT_EQ(m->need_scale, 1);
  EXPECT_EQ(m->cushion, 4.0);
  EXPECT_EQ(m->kick_method, 2);
  EXPECT_EQ(m->seed, 5);
  EXPECT_EQ(m->length, 0.3);  // a length of 0 is ignored
  EXPECT_EQ(m->naverage, 1000);  // the largest count taken
  EXPECT_EQ(m->extent, TQ_MAP_EXTENT_FRAC);
  EXPECT_EQ(m->xlimit[0], -0.5);
  EXPECT_EQ(m->zlimit[1], 0.75);

  // Without WITH the word read in its place is consumed: AMPL goes with it.
  std::string out;
  const tq_warning_sink old = tq_set_warning_sink([&](const std::string& l) { out += l; });
  testing::internal::CaptureStdout();
  tq_run_section_job(
      "xmap\nmapdef generated amplitude input phase input\nparam type unwe scale none\nxend\n");
  testing::internal::GetCapturedStdout();
  tq_set_warning_sink(old);
  EXPECT_NE(out.find("Warning: The command line should be:"), std::string::npos);
  EXPECT_EQ(m->amplitude_source, 2);
  EXPECT_EQ(m->phase_source, 1);
  EXPECT_EQ(m->map_type, TQ_MAP_TYPE_UNWEIGHTED);
  EXPECT_EQ(m->need_scale, 0);
}

TEST_F(XmapSection, CommandsThatStopTheRun) {
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"xmap\nparam type bogus\nxend\n", "Unknow map type: bogus"},
      {"xmap\nparam scale maybe\nxend\n", "Unknow scale value: maybe"},
      {"xmap\nkick naverage 0\nxend\n", "NAVERAGE must be at least 1"},
      // Each kicked map is a whole synthesis: 2^31 - 1 of them would run for months.
      {"xmap\nkick naverage 2147483647\nxend\n",
       "NAVERAGE 2147483647 is above the largest number of kicked maps, 1000."},
      // An infinite kick sends the atoms off every grid (their grid indices
      // no longer fit an int); a huge one leaves no density where it was.
      {"xmap\nkick length 1e999\nxend\n", "KICK LENGTH inf is not a length from 0 to 10 A."},
      {"xmap\nkick length 1e12\nxend\n", "KICK LENGTH 1e+12 is not a length from 0 to 10 A."},
      {"xmap\nparam cushion 1e9\nxend\n", "PARAM CUSHION 1e+09 is not a length from 0 to 1000 A."},
      {"xmap\nparam cushion -2\nxend\n", "PARAM CUSHION -2 is not a length from 0 to 1000 A."},
      {"xmap\nparam cushion -1e999\nxend\n",
       "PARAM CUSHION -inf is not a length from 0 to 1000 A."},
      {"xmap\nwrite ccp4 file \"never.ccp4\"\nxend\n", "No map has been generated yet"},
      {"xmap\nwrite map ccp4 file \"never.ccp4\"\nxend\n", "No map has been generated yet"},
      {"xmap\nwrite cns file x\nxend\n",
       "There is a problem for defining formated/unformated map file."},
      {"xmap\nwrite tolvek form file x\nxend\n",
       "Write Tolvek map format has not been implemented."},
      {"xmap\nwrite pdf file x\nxend\n", "Unknown map format: PDF"},
      {"xmap\nwrite ccp4\nxend\n", "Undefined map file name."},
      {"xmap\nextent box xmin 0 ymin 0\nxend\n", "No xmax for box defined."},
      {"xmap\nextent frac xmin 0 xmax 1 ymin 0 ymax 1 zmin 0\nxend\n", "No zmax for frac defined."},
      {"xmap\nextent sphere\nxend\n", "Unknown extent type."},
      {"xmap\nmapdef input\nxend\n", "Feature for reading map data has not been implemented yet."},
      {"xmap\nmapdef generated with amplitude maybe\nxend\n",
       "Unknown value \"maybe\" for amplitude."},
      {"xmap\nread map x\nxend\n", "Feature for reading map data has not been implemented yet."},
      {"xmap\nfoo\nxend\n", "*** Unknow xmap task: \"FOO\" ****"},
      {"xmap\nmapdef generated with amplitude input phase input\n",
       "*** Unknow xmap task: \"\" ****"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(run_to_stderr(c.script), ::testing::ExitedWithCode(1), literal(c.message))
        << c.script;
  }
}

// The map-file words of WRIT, one parser for XMAP, XFOF, XWAT and XOMI: the
// fields it sets, and every stop under the caller's name line with the
// caller's text prefix (XWAT's messages start with a blank).
TEST_F(XmapSection, MapFileWordsSetTheRecordAndStopUnderTheCallersName) {
  // The parser reads the command "WRIT <rest>" as a section controller sees it.
  auto parse = [](const std::string& rest, const char* who, const char* prefix) {
    tq_reset_tqparser();
    tq_set_parser_from_text({"WRIT " + rest}, 0);
    std::string cmd;
    tq_get_tolvek_cmd_word(cmd);
    return tqmap_read_file_words(tq_get_tqmap(), who, prefix);
  };
  struct Good {
    const char* rest;
    int format, formatted;
  } good[] = {{"CNS FORM FILE \"a.map\"", 1, 1},
              {"cns unformatted file \"a.map\"", 1, 0},
              {"CCP4 FILE \"a.map\"", 2, -1},
              {"xyz FILE \"a.map\"", 4, -1},
              {"TOLVEK UNFORM FILE \"a.map\"", 3, 0}};
  for (const Good& g : good) {
    tqmap* m = tq_get_tqmap();
    m->formatted = -1;
    EXPECT_EQ(parse(g.rest, "tq_x():", ""), "a.map") << g.rest;
    EXPECT_EQ(m->file_format, g.format) << g.rest;
    EXPECT_EQ(m->formatted, g.formatted) << g.rest;
  }
  struct Bad {
    const char* rest;
    const char* message;
  } bad[] = {
      {"", "Failed to get map format \n"},
      {"PDF FILE x", "Unknown map format: PDF\n"},
      {"CNS", "Has not declared to write formated or unformated map file.\n"},
      {"TOLVEK FILE x", "There is a problem for defining formated/unformated map file.\n"},
      {"XYZ", "Undefined map file name. \n"},
  };
  for (const Bad& b : bad)
    for (const char* prefix : {"", " "}) {
      const std::string want =
          std::string("\ntq_x\\(\\):\n") + literal(prefix + std::string(b.message));
      EXPECT_EXIT(
          {
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            parse(b.rest, "tq_x():", prefix);
          },
          ::testing::ExitedWithCode(1), want)
          << b.rest << " prefix '" << prefix << "'";
    }
}

}  // namespace
