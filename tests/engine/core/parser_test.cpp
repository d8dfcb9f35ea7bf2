// The section-script parser: command assembly, the accessors and their 0/1
// return conventions, the record-line getters, and the fatal paths.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.hpp"

namespace {

// Whether the one warning said while `f` ran names the script line and the
// text no accessor read.
template <class F>
::testing::AssertionResult says_unread(F f, int line, const std::string& text) {
  // The callable runs inside warned(), which hands back the text said meanwhile. So whatever the
  // call changes, such as a word it fills by reference, can still be checked after the assertion.
  const std::string said = warned(f);
  // True when the first newline is also the last character, so two warnings fail. Silence passes
  // here too, because npos + 1 wraps to 0 and equals the empty size, but the searches below then
  // find nothing and fail.
  const bool one = said.find('\n') + 1 == said.size();
  if (one && said.find(" line " + std::to_string(line) + ": ") != std::string::npos &&
      said.find("did not read \"" + text + "\"") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << said;
}

// One accessor call and what it must give: the return code and the text it
// produced (numbers printed with %g).
struct Step {
  // Selects the branch in run_step; a new op needs a branch there as well as its name here.
  const char* op;   // CMD NEXT NEXTCMD KEY INT DBL FLT CHR STR PAIR PAIRD REST ENDOF LINE
  const char* arg;  // key, when the op takes one
  // The meaning of the code depends on the op: the typed key readers give 0 on success and 1 when
  // the key is absent, while KEY, NEXT and the pair readers give 1 on success and 0 otherwise.
  int rc;
  // Not compared for KEY, which produces no text.
  const char* out;
};

struct ParserCase {
  // Serves both as the failure label and as the source of the test's name, so the opening words
  // must differ from those of every other case.
  const char* name;
  std::vector<std::string> lines;
  // The steps run in order against one parser, and most of them use up words, so a step's result
  // depends on the ones before it.
  std::vector<Step> steps;
};

// Makes one accessor call and turns its output into text, so that a single table can hold results
// of every type. Each output variable starts at a marker value; finding the marker in the result
// shows that the accessor did not write to it.
std::string run_step(const Step& s, int& rc) {
  std::string op = s.op, out;
  char buf[64];
  if (op == "CMD")
    rc = tq_get_tolvek_cmd_word(out);
  else if (op == "NEXTCMD")
    rc = tq_get_next_tolvek_cmd_word(out);
  else if (op == "NEXT") {
    // A returned empty string would otherwise look the same as a buffer left alone.
    out = "<unchanged>";
    rc = tq_get_next_tolvek_word(out);
  } else if (op == "KEY")
    rc = tq_does_tolvek_key_exist(s.arg);
  else if (op == "INT") {
    // An absent key must leave this value in place, so a case expects "-7" together with return
    // code 1.
    int v = -7;
    rc = tq_get_tolvek_key_int_value(s.arg, &v);
    out = std::to_string(v);
  } else if (op == "DBL") {
    double v = -7;
    rc = tq_get_tolvek_key_double_value(s.arg, &v);
    std::snprintf(buf, sizeof buf, "%g", v);
    out = buf;
  } else if (op == "FLT") {
    float v = -7;
    rc = tq_get_tolvek_key_float_value(s.arg, &v);
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    out = buf;
  } else if (op == "CHR") {
    char c = '?';
    rc = tq_get_tolvek_key_char_value(s.arg, &c);
    out = std::string(1, c);
  } else if (op == "STR") {
    out = "<unchanged>";
    rc = tq_get_tolvek_key_string_value(s.arg, out);
  } else if (op == "PAIR") {
    // The word and the number are joined by a comma, so "C 5" gives "C,5". At the end of the
    // command the word is empty and the number untouched, which gives ",-7".
    int v = -7;
    rc = tq_get_tolvek_pair_string_int(out, &v);
    out += "," + std::to_string(v);
  } else if (op == "PAIRD") {
    double v = -7;
    rc = tq_get_tolvek_pair_string_double(out, &v);
    std::snprintf(buf, sizeof buf, ",%g", v);
    out += buf;
  } else if (op == "REST")
    rc = tq_get_rest_of_tolvek_cmdline(out);
  else if (op == "ENDOF")
    rc = tq_get_tolvek_key_endof_string(s.arg, out);
  else if (op == "LINE") {
    // No valid index is negative, so -1 in the result means that nothing was written.
    int idx = -1;
    rc = tq_get_tolvek_cmd_line_index(&idx);
    out = std::to_string(idx);
  } else
    ADD_FAILURE() << "unknown op " << op;
  // An unknown op also leaves rc as the caller set it, so the step fails on its return code too.
  return out;
}

// Each case is a script and the calls made on it. REST shows what the earlier steps left behind:
// in "generate fast fast", KEY "FA" removes one "fast" and REST returns the other. In the pair
// case, "N -7" gives the same number as the untouched marker, so there the return code and the
// word tell a real pair from the end. A CMD step that expects an empty word checks that the script
// is used up.
const std::vector<ParserCase> kCases = {
    {"continuation joins lines and drops comments",
     {"cell 50 60 70 &", "90 90 90 ! angles"},
     {{"CMD", "", 0, "CELL"},
      {"LINE", "", 0, "0"},
      {"REST", "", 0, "50 60 70 90 90 90"},
      {"CMD", "", 0, ""}}},
    {"a lone continuation mark adds nothing and does not end the command",
     {"cell 1 &", "  &  ", "", "# comment only", "2"},
     {{"CMD", "", 0, "CELL"}, {"REST", "", 0, "1 2"}}},
    {"a trailing minus continues whatever it meant",
     {"reso 2.0 -", "50"},
     {{"CMD", "", 0, "RESO"}, {"REST", "", 0, "2.0 50"}}},
    {"tabs and other non-printables act as blanks",
     {"para\tverb_mem\t1\r"},
     {{"CMD", "", 0, "PARA"}, {"INT", "verb_mem", 0, "1"}, {"REST", "", 0, ""}}},
    {"blank and comment lines before a command are skipped; line index is of the command",
     {"", "! note", "# note", "  xgrid  "},
     {{"CMD", "", 0, "XGRI"}, {"LINE", "", 0, "3"}, {"CMD", "", 0, ""}}},
    {"command word is cut to four letters and upper-cased",
     {"xpartition", "Generate now"},
     {{"CMD", "", 0, "XPAR"}, {"CMD", "", 0, "GENE"}, {"NEXT", "", 1, "NOW"}}},
    {"quoted value with a blank comes back whole and without quotes",
     {"write ccp4 file \"my map.ccp4\" extra"},
     {{"CMD", "", 0, "WRIT"}, {"STR", "FILE", 0, "my map.ccp4"}, {"REST", "", 0, "ccp4  extra"}}},
    {"comment marks and continuation marks inside quotes are text",
     {"write ccp4 file \"out#1!x.ccp4\" ! real comment", "read file \"a b -"},
     {{"CMD", "", 0, "WRIT"},
      {"STR", "file", 0, "out#1!x.ccp4"},
      {"REST", "", 0, "ccp4"},
      {"CMD", "", 0, "READ"},
      {"STR", "file", 0, "a b -"}}},
    {"a key word inside quoted text is not a key",
     {"write file \"fom u.map\" fom 3"},
     {{"CMD", "", 0, "WRIT"}, {"INT", "FOM", 0, "3"}, {"STR", "FILE", 0, "fom u.map"}}},
    {"key prefix matching takes the first word the key begins",
     {"param type unweighted u 1 filename x.map"},
     {{"CMD", "", 0, "PARA"},
      {"STR", "U", 0, "u"},
      {"STR", "FILE", 0, "x.map"},
      {"REST", "", 0, "type  1"}}},
    {"key readers: 0 when read, 1 when absent with the output untouched",
     {"x ncyc 3 wt 2.5e1 sc 1.5 ch x"},
     {{"CMD", "", 0, "X"},
      {"INT", "NCYC", 0, "3"},
      {"INT", "NCYC", 1, "-7"},
      {"DBL", "WT", 0, "25"},
      {"FLT", "SC", 0, "1.5"},
      {"CHR", "CH", 0, "x"},
      {"DBL", "none", 1, "-7"},
      {"STR", "none", 1, "<unchanged>"},
      {"KEY", "none", 0, ""}}},
    {"a key without a value counts as absent and stays for the leftover warning",
     {"para verb_ls"},
     {{"CMD", "", 0, "PARA"}, {"INT", "verb_ls", 1, "-7"}, {"REST", "", 0, "verb_ls"}}},
    {"a key's value follows an equals sign, joined to either word or standing alone",
     {"spacing sx=0.5 sy= 0.25 sz =2 nx = 3 ny==4 file=\"a b.map\""},
     {{"CMD", "", 0, "SPAC"},
      {"DBL", "SX", 0, "0.5"},
      {"DBL", "SY", 0, "0.25"},
      {"DBL", "SZ", 0, "2"},
      {"INT", "NX", 0, "3"},
      {"STR", "FILE", 0, "a b.map"},
      {"STR", "NY", 0, "=4"}}},
    {"an equals sign with nothing after it leaves the key for the leftover warning",
     {"spacing sx= ", "ngrid nx ="},
     {{"CMD", "", 0, "SPAC"},
      {"DBL", "SX", 1, "-7"},
      {"REST", "", 0, "sx="},
      {"CMD", "", 0, "NGRI"},
      {"INT", "NX", 1, "-7"},
      {"REST", "", 0, "nx ="}}},
    {"end-of-string reader takes the text after an equals sign",
     {"select name=CA and resid 5"},
     {{"CMD", "", 0, "SELE"}, {"ENDOF", "name", 0, "CA and resid 5"}, {"REST", "", 0, ""}}},
    {"key existence removes the first matching word only",
     {"generate fast fast"},
     {{"CMD", "", 0, "GENE"}, {"KEY", "FA", 1, ""}, {"REST", "", 0, "fast"}}},
    {"pair readers: 1 per pair, 0 at the end",
     {"occ C 5 N -7", "dp O 1.25"},
     {{"CMD", "", 0, "OCC"},
      {"PAIR", "", 1, "C,5"},
      {"PAIR", "", 1, "N,-7"},
      {"PAIR", "", 0, ",-7"},
      {"CMD", "", 0, "DP"},
      {"PAIRD", "", 1, "O,1.25"}}},
    {"next word at the end returns 0 and leaves the buffer",
     {"xend"},
     {{"CMD", "", 0, "XEND"}, {"NEXT", "", 0, "<unchanged>"}, {"NEXTCMD", "", 0, ""}}},
    {"end-of-string reader cuts the command at the key",
     {"select atom name CA and resid 5"},
     {{"CMD", "", 0, "SELE"}, {"ENDOF", "name", 0, "CA and resid 5"}, {"REST", "", 0, "atom"}}},
    {"end-of-string reader with nothing after the key leaves the command",
     {"select name"},
     {{"CMD", "", 0, "SELE"}, {"ENDOF", "name", 0, ""}, {"REST", "", 0, "name"}}},
};

// Joins the engine fixture with GoogleTest's parameter interface, which TEST_P needs for
// GetParam().
class ParserTable : public EngineTest, public ::testing::WithParamInterface<ParserCase> {};

TEST_P(ParserTable, Steps) {
  const ParserCase& c = GetParam();
  // An assertion rather than an expectation, since the steps mean nothing if the script did not
  // load.
  ASSERT_EQ(tq_set_parser_from_text(c.lines, 0), 0);
  // Only expectations may stand between here and the matching GetCapturedStdout(). A fatal
  // assertion would return with the capture still open, and GoogleTest allows just one at a time.
  testing::internal::CaptureStdout();  // key warnings
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    // A value outside the 0/1 convention, so a return code that was never set cannot pass as a
    // real one.
    int rc = -99;
    std::string out = run_step(c.steps[i], rc);
    EXPECT_EQ(rc, c.steps[i].rc) << c.name << ", step " << i << " " << c.steps[i].op;
    if (std::string(c.steps[i].op) != "KEY") {
      EXPECT_EQ(out, c.steps[i].out) << c.name << ", step " << i << " " << c.steps[i].op;
    }
  }
  testing::internal::GetCapturedStdout();
}

// GoogleTest finds this through argument-dependent lookup when it prints a parameter, so it has to
// stay in the same namespace as ParserCase.
void PrintTo(const ParserCase& c, std::ostream* os) {
  *os << c.name;
}

// A test name from a case's description: its first words, letters and digits
// only, joined by underscores, at most 32 characters.
std::string readable_name(const std::string& text) {
  // For example, "continuation joins lines and drops comments" becomes
  // "continuation_joins_lines_and": that is 28 characters, and "_drops" would make it 34.
  std::string out, word;
  std::istringstream in(text);
  while (in >> word) {
    std::string w;
    // GoogleTest accepts only letters, digits and underscores in a parameter's name, so quotes,
    // commas and hyphens are dropped. The cast matters because isalnum is undefined for negative
    // char values.
    for (char ch : word)
      if (std::isalnum(static_cast<unsigned char>(ch))) w += ch;
    // A word made only of punctuation would otherwise add a stray underscore.
    if (w.empty()) continue;
    // Stops at the first word that does not fit instead of trying shorter ones later, so the name
    // always reads as the start of the description.
    if (!out.empty() && out.size() + 1 + w.size() > 32) break;
    out += (out.empty() ? "" : "_") + w;
  }
  return out;
}

// GoogleTest rejects duplicate names within a suite, so two descriptions that shorten to the same
// text would stop the test program from starting its tests.
INSTANTIATE_TEST_SUITE_P(Cases, ParserTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParserCase>& p) {
                           return readable_name(p.param.name);
                         });

TEST_F(EngineTest, LeftoverTextIsReportedWithTheCommandsFirstLine) {
  tq_set_parser_from_text({"xver", "", "para verb_mem 1 &", "junk", "xend"}, 0);
  std::string w;
  tq_get_tolvek_cmd_word(w);
  tq_get_tolvek_cmd_word(w);
  int v = 0;
  tq_get_tolvek_key_int_value("verb_mem", &v);
  // Leftover text is reported when the next command is read, not when the last accessor returns,
  // so this call is the one that is watched.
  EXPECT_TRUE(says_unread([&] { tq_get_tolvek_cmd_word(w); }, 3, "junk"));
  // The warning does not stop the read: the same call still delivers the next command.
  EXPECT_EQ(w, "XEND");
}

TEST_F(EngineTest, KeyWithoutValueWarns) {
  tq_set_parser_from_text({"para verb_ls"}, 0);
  std::string w;
  tq_get_tolvek_cmd_word(w);
  // Starts at a value the script does not hold, to show that a key without a value leaves the
  // caller's default alone.
  int v = 2;
  int got = 0;
  EXPECT_EQ(warned([&] { got = tq_get_tolvek_key_int_value("verb_ls", &v); }),
            "Warning: key verb_ls defined with no value\n");
  EXPECT_EQ(got, 1);
  EXPECT_EQ(v, 2);
}

TEST_F(EngineTest, StreamLoadSkipsTrailingBlankLinesAndKeepsLongLinesWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Long enough to show up any cutting or splitting of a line at a fixed buffer size.
  std::string longword(3000, 'a');
  std::fprintf(f, "\n\nfile %s\n  xend  \n\n   \n", longword.c_str());
  testing::internal::CaptureStdout();
  // The stream is still positioned at its end after the writing above, so this relies on the
  // loader going back to the start by itself.
  EXPECT_EQ(tq_set_parser_from_stream(f), 0);
  std::string echo = testing::internal::GetCapturedStdout();
  // The two blank lines at the start and those after "xend" are not echoed as such: the echo opens
  // with one newline and closes with two blank lines whatever the script held. Blanks within a
  // kept line, as after "xend", stay.
  EXPECT_EQ(echo, "\nfile " + longword + "\n  xend  \n\n\n");
  std::string w, v;
  tq_get_tolvek_cmd_word(w);
  EXPECT_EQ(w, "FILE");
  tq_get_rest_of_tolvek_cmdline(v);
  EXPECT_EQ(v, longword);
  tq_get_tolvek_cmd_word(w);
  EXPECT_EQ(w, "XEND");
  std::fclose(f);

  // A zero byte or other binary noise inside a line acts as a blank.
  std::FILE* z = std::tmpfile();
  // fwrite with an explicit length is needed because the text holds a zero byte, where fputs would
  // stop. The literal is split after \x01 since a hexadecimal escape takes in every hex digit that
  // follows, and "\x011" would be a single escape. The 16 bytes are 4 + 1 + 8 + 1 + 1 + 1, without
  // the literal's own terminator.
  std::fwrite(
      "para\0verb_mem\x01"
      "1\n",
      1, 16, z);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tq_set_parser_from_stream(z), 0);
  testing::internal::GetCapturedStdout();
  tq_get_tolvek_cmd_word(w);
  EXPECT_EQ(w, "PARA");
  int mem = 0;
  // Succeeds only if both odd bytes separated words, giving "para", "verb_mem" and "1".
  EXPECT_EQ(tq_get_tolvek_key_int_value("verb_mem", &mem), 0);
  EXPECT_EQ(mem, 1);
  std::fclose(z);

  // A script of nothing but blank lines is not fatal: the loader prints a message and returns 1,
  // and the caller has to check for that.
  std::FILE* e = std::tmpfile();
  std::fprintf(e, "\n   \n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(tq_set_parser_from_stream(e), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\ntq_set_parser_from_stream():\nThe input file is empty \n");
  std::fclose(e);
}

TEST_F(EngineTest, StreamLoadTakesCrLfLineEnds) {
  // The CR of a CR LF end is no part of the line: blank lines stay blank and
  // the echo holds no CR.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Holds CR LF after a blank line, after text and at the end, so a CR left on any line would show
  // in the echo or in the words read below.
  std::fputs("\r\nfile a.mtz\r\n  xend\r\n\r\n", f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tq_set_parser_from_stream(f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nfile a.mtz\n  xend\n\n\n");
  std::string w, v;
  tq_get_tolvek_cmd_word(w);
  EXPECT_EQ(w, "FILE");
  tq_get_rest_of_tolvek_cmdline(v);
  EXPECT_EQ(v, "a.mtz");
  std::fclose(f);
}

// A script from a system that ends lines with CR alone, or mixes line ends,
// loads the same lines as one with LF ends.
TEST_F(EngineTest, StreamLoadTakesCrAndMixedLineEnds) {
  // Both texts must load as the same lines. In the second, LF followed by CR counts as two line
  // ends and yields the blank line that two CRs yield in the first; its last line has no end at
  // all.
  for (const char* text : {"xver\rpara verb_mem 1 &\r\r  junk\rxend\r",
                           "xver\r\npara verb_mem 1 &\n\r  junk\r\nxend"}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tq_set_parser_from_stream(f), 0);
    // Blank lines inside the script are kept in the echo, unlike those at its ends.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nxver\npara verb_mem 1 &\n\n  junk\nxend\n\n\n");
    std::string w;
    tq_get_tolvek_cmd_word(w);
    tq_get_tolvek_cmd_word(w);
    int v = 0;
    EXPECT_EQ(tq_get_tolvek_key_int_value("verb_mem", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(says_unread([&] { tq_get_tolvek_cmd_word(w); }, 2, "junk"));
    EXPECT_EQ(w, "XEND");
    std::fclose(f);
  }
}

TEST(ScriptLines, LfCrAndCrLfEndLinesAlike) {
  // A line end closes a line and does not open another, so "a" and "a\n" both give one line. Empty
  // text still gives one empty line, the same as a lone "\r".
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {"a\r\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR: two ends
      {"a\r\r\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"\r", {""}},
      {"x \"q\r\" y", {"x \"q", "\" y"}},  // a line end inside quotes still ends the line
  };
  for (const auto& c : cases) {
    // Starts with an old entry to check that the splitter replaces the contents of the vector and
    // does not append to them.
    std::vector<std::string> got = {"stale"};
    tq_split_script_lines(c.text, got);
    // PrintToString escapes the control characters, so a failure shows which line ends the text
    // had.
    EXPECT_EQ(got, c.lines) << testing::PrintToString(std::string(c.text));
  }
}

// Lines before the section in its script count: the warning and the command's
// line index name the script's lines.
TEST_F(EngineTest, LineNumbersCountTheLinesBeforeTheSection) {
  // The second argument is the number of script lines that come before this section, not the
  // number of its first line.
  tq_set_parser_from_text({"xver", "", "para verb_mem 1 &", "junk", "xend"}, 20);
  std::string w;
  tq_get_tolvek_cmd_word(w);
  int index = -1;
  tq_get_tolvek_cmd_line_index(&index);
  EXPECT_EQ(index, 20);  // 0-based: the script's line 21
  tq_get_tolvek_cmd_word(w);
  tq_get_tolvek_cmd_line_index(&index);
  // "para" is at index 2 within the section, and 20 + 2 = 22.
  EXPECT_EQ(index, 22);
  // Warnings count lines from 1, so index 22 is reported as 23. No accessor has read anything from
  // the command, so the leftover is its whole joined text without the command word.
  EXPECT_TRUE(says_unread([&] { tq_get_tolvek_cmd_word(w); }, 23, "verb_mem 1 junk"));

  // The section runner passes the section's first line on.
  const struct {
    // Counted from 1, unlike the offset above. "para" is the second line of the section, so a
    // first line of 27 gives 28. Zero gives the same result as 1.
    int first_line;
    int warned;
  } runs[] = {{1, 2}, {27, 28}, {0, 2}};
  for (const auto& r : runs) {
    EXPECT_TRUE(says_unread(
        [&] {
          // Goes through the whole section job, whose own handling of "para" reads verb_mem and
          // leaves only "junk" unread.
          tq_run_section_job(std::vector<std::string>{"xver", "para verb_mem 1 junk", "xend"},
                             r.first_line);
        },
        r.warned, "junk"))
        << r.first_line;
  }
}

TEST(RecordLineGetters, KeyForms) {
  double d = -1;
  // These getters return 1 on success and 0 on failure, the reverse of the typed key readers of
  // the command parser.
  EXPECT_EQ(tq_scan_key_double("FOBS=12.5 SIGMA= 0.8", "SIGMA", &d), 1);
  EXPECT_DOUBLE_EQ(d, 0.8);
  EXPECT_EQ(tq_scan_key_double("FOBS=12.5 SIGMA= 0.8", "FOBS", &d), 1);
  EXPECT_DOUBLE_EQ(d, 12.5);
  // The key must match a whole word, so SIGMA is not found in SIGMAX.
  EXPECT_EQ(tq_scan_key_double("SIGMAX=3", "SIGMA", &d), 0);
  // A failed read sets the output to zero, so a caller cannot keep a default in it as it can with
  // the command parser's key readers.
  EXPECT_EQ(d, 0.0);
  // A longer word that starts with the key does not end the search; the real key further on is
  // still found.
  EXPECT_EQ(tq_scan_key_double("FOBSX=1 FOBS = 2", "FOBS", &d), 1);
  EXPECT_DOUBLE_EQ(d, 2.0);
  int i = -1;
  // A blank may stand in place of the equals sign, and case is ignored.
  EXPECT_EQ(tq_scan_key_int(" INDE 1 2 3", "inde", &i), 1);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(tq_scan_key_int("INDE x", "INDE", &i), 0);
  // The whole word has to be an integer; 1.5 is refused and not cut to 1.
  EXPECT_EQ(tq_scan_key_int("INDE 1.5 2 3", "INDE", &i), 0);
  EXPECT_EQ(tq_scan_key_double("FOBS=12.5abc", "FOBS", &d), 0);
  float a = -1, b = -1;
  EXPECT_EQ(tq_scan_key_float_pair("ABCD=1.5 2.5", "ABCD", &a, &b), 1);
  EXPECT_FLOAT_EQ(a, 1.5f);
  EXPECT_FLOAT_EQ(b, 2.5f);
  // A comma does not separate the two numbers, so "2,5" is one bad word and the pair fails.
  EXPECT_EQ(tq_scan_key_float_pair("ABCD=1.5 2,5", "ABCD", &a, &b), 0);
  std::string s = "old";
  EXPECT_EQ(tq_scan_key_string("TYPE=REAL", "TYPE", s), 1);
  EXPECT_EQ(s, "REAL");
  // A key with nothing after it is a failure, and the old text is cleared.
  EXPECT_EQ(tq_scan_key_string("TYPE=", "TYPE", s), 0);
  EXPECT_EQ(s, "");
  char c = 'x';
  EXPECT_EQ(tq_scan_key_char("FLAG = Y", "FLAG", &c), 1);
  EXPECT_EQ(c, 'Y');
}

TEST(StringHelpers, Table) {
  // Each row holds the function, its two strings, the length to compare and the expected result,
  // where 0 means equal, as with strcmp. "ref" and "REFL" differ within 4 characters, while "abc"
  // and "abd" agree in their first 2.
  struct {
    int (*f)(std::string_view, std::string_view, int);
    const char *a, *b;
    int n, want;
  } strn[] = {
      {tq_strn_differs_nocase, "refl", "REFLECTION", 4, 0},
      {tq_strn_differs_nocase, "ref", "REFL", 4, 1},
      {tq_strn_differs_nocase, "ab", "AB", 4, 0},
      {tq_strn_differs_nocase, "abc", "abd", 2, 0},
  };
  for (auto& t : strn) EXPECT_EQ(t.f(t.a, t.b, t.n), t.want) << t.a << " " << t.b;
  EXPECT_EQ(tq_str_differs_nocase("Cell", "CELL"), 0);
  EXPECT_EQ(tq_str_differs_nocase("Cell", "CELLS"), 1);

  std::string t = "  one two  ";
  std::string w;
  // Only the letters of the word are taken out. The two blanks before "one" and the one after it
  // remain, so three stand before "two".
  tq_pop_first_word(t, w);
  EXPECT_EQ(w, "one");
  EXPECT_EQ(t, "   two  ");
  t = "KEY=val rest";
  // A key ends at the equals sign, which stays in the text for whoever reads the value.
  tq_pop_first_key(t, w);
  EXPECT_EQ(w, "KEY");
  EXPECT_EQ(t, "=val rest");
  t = "a,b,,c";
  // Each comma turns into one blank, so an empty field between two commas leaves two blanks.
  tq_commas_to_blanks(t);
  EXPECT_EQ(t, "a b  c");
  char buf[] = "  x y \n z";
  // Cutting comes first: it leaves "  x y ", and the trim then removes the blanks at both ends but
  // not the one inside.
  tq_cut_at_newline(buf);
  tq_trim_blanks(buf);
  EXPECT_STREQ(buf, "x y");
  const char* p = nullptr;
  EXPECT_EQ(tq_find_key_assignment("  fobs = 3", "FOBS", &p), 1);
  // The pointer is left on the equals sign, past the blank that follows the key.
  EXPECT_STREQ(p, "= 3");
  EXPECT_EQ(tq_find_key_assignment("fobsx=3", "FOBS", &p), 0);
  // UTF-8 bytes are word characters, not blanks.
  t = "file caf\xc3\xa9.mtz";
  tq_blank_nonprintables(t);
  EXPECT_EQ(t, "file caf\xc3\xa9.mtz");
}

// --- fatal paths ------------------------------------------------------------

using ParserDeath = EngineTest;

// A text as a regular expression that matches it alone.
std::string regex_quoted(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // EXPECT_FATAL takes a pattern, so "nan(0x1)" has to become "nan\(0x1\)". An unescaped "."
    // would match any character and prove nothing about the word reported.
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

TEST_F(ParserDeath, BadValuesStopTheRun) {
  // Loads a script and reads its command word, since the key readers work on the current command.
  // It is chained to the reader with a comma operator, and the extra parentheses keep the macro
  // from taking that comma as an argument separator.
  auto load = [](std::vector<std::string> lines) {
    tq_set_parser_from_text(lines, 0);
    std::string w;
    tq_get_tolvek_cmd_word(w);
  };
  int v;
  EXPECT_FATAL(
      (load({"x ncyc abc"}), tq_get_tolvek_key_int_value("ncyc", &v)),
      "tq_get_tolvek_cmd_word\\(\\):\nFailed to convert int value from string abc of key ncyc");
  // All digits, but too large for a 32-bit int: overflow is fatal and is not clamped.
  EXPECT_FATAL((load({"x ncyc 99999999999"}), tq_get_tolvek_key_int_value("ncyc", &v)),
               "Failed to convert int value from string 99999999999 of key ncyc");
  // A value is a number only when its whole word is one, an int a whole number.
  for (const char* word : {"12abc", "3.7", "8,432", "-9abc"})
    EXPECT_FATAL((load({std::string("x ncyc ") + word}), tq_get_tolvek_key_int_value("ncyc", &v)),
                 std::string("Failed to convert int value from string ") + word)
        << word;
  float f;
  // The character after 12 is the letter O, not a zero; reading only the leading 12 would hide
  // such a typing error.
  EXPECT_FATAL((load({"x sc 12O.5"}), tq_get_tolvek_key_float_value("sc", &f)),
               "Failed to convert float value from string \"12O.5\"");
  // Decimal numbers only: hexadecimal and the words of infinities and NaN
  // are no numbers for any key.
  for (const char* word : {"0x10", "0x1p3", "inf", "-infinity", "nan", "nan(0x1)", "1e", "."})
    EXPECT_FATAL((load({std::string("x sc ") + word}), tq_get_tolvek_key_float_value("sc", &f)),
                 std::string("Failed to convert float value from string \"") +
                     regex_quoted(word))
        << word;
  EXPECT_FATAL((load({"x ncyc 0x10"}), tq_get_tolvek_key_int_value("ncyc", &v)),
               "Failed to convert int value from string 0x10 of key ncyc");
  double d;
  EXPECT_FATAL((load({"x wt w"}), tq_get_tolvek_key_double_value("WT", &d)),
               "tq_get_tolvek_key_double_value\\(\\):\nFailed to convert double value from string "
               "\"w\" of key \"WT\"");
  char c;
  // A char value must be a single character; a longer word is fatal and not shortened.
  EXPECT_FATAL((load({"x ch ab"}), tq_get_tolvek_key_char_value("ch", &c)),
               "string \"ab\" has more than one char for key ch");
  std::string s;
  // Running out of words before a pair begins is the normal end and returns 0, but a word without
  // its number is fatal.
  EXPECT_FATAL((load({"x C"}), tq_get_tolvek_pair_string_int(s, &v)),
               "tq_get_tolvek_pair_string_int\\(\\):\nFailed to get pair \\(string, int\\)");
  // Here the second word exists but is not a number, which ends the same way as a missing one.
  EXPECT_FATAL((load({"x C N"}), tq_get_tolvek_pair_string_int(s, &v)),
               "Failed to get pair \\(string, int\\)");
}

TEST_F(ParserDeath, OverlongScriptTextIsRefused) {
  // One character over the limit, the smallest text that must be refused.
  std::string huge(TQ_MAX_SCRIPT_TEXT + 1, 'a');
  EXPECT_FATAL(tq_set_parser_from_text({huge}, 0), "longer than the limit");
  // Joined continuation lines are checked as they grow.
  std::string half(TQ_MAX_SCRIPT_TEXT / 2 + 1, 'b');
  std::string w;
  // Each half fits by itself. Joined they hold at least TQ_MAX_SCRIPT_TEXT + 1 characters, for an
  // odd limit as well as an even one, even before any blank between them is counted.
  EXPECT_FATAL((tq_set_parser_from_text({half + " &", half}, 0), tq_get_tolvek_cmd_word(w)),
               "longer than the limit");
  std::FILE* f = std::tmpfile();
  std::fputs(huge.c_str(), f);
  EXPECT_FATAL(tq_set_parser_from_stream(f), "tq_set_parser_from_stream\\(\\):\nscript text of");
  std::fclose(f);
}

TEST_F(ParserDeath, MissingParserRecord) {
  std::string w;
  // With the system set up but its parser record deleted, the message names the accessor that was
  // called.
  EXPECT_FATAL((tq_delete_tqparser(), tq_get_next_tolvek_word(w)),
               "tq_get_next_tolvek_word\\(\\):\ntqparser object has not been created yet. \n");
  // After a full shutdown the failure comes earlier, in the lookup of the parser record, so the
  // message names that lookup and not the accessor.
  EXPECT_FATAL((tq_shutdown_tolvek(), tq_get_tolvek_cmd_word(w)),
               "tq_get_tqparser\ntolvek system has not been set up yet.\n");
}

}  // namespace
