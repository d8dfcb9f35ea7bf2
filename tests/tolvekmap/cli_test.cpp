// The tolvekmap command line, run as a child process: argument count, number
// parsing and the exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

// Runs tolvekmap with its standard output and standard error in two files, or
// (one_file) both in one, as "2>&1" does; the text is then in `out`.
Result run(std::vector<std::string> args, bool one_file = false) {
  args.insert(args.begin(), TOLVEKMAP_EXE);
  char out_path[] = "/tmp/tolvekmap_cliXXXXXX";
  char err_path[] = "/tmp/tolvekmap_errXXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, one_file ? out_fd : err_fd, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Result r{-1, "", ""};
  if (posix_spawn(&pid, TOLVEKMAP_EXE, &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out_fd);
  close(err_fd);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

std::vector<std::string> args14(const char* alpha = "90", const char* amp = "F") {
  return {"P1", "10",  "10", "10",   alpha, "90", "90", "2", "30", "/nonexistent/x.mtz",
          amp,  "PHI", "",   "o.map"};
}

const std::string kUsage =
    "Usage: " TOLVEKMAP_EXE
    " <space_group> <a> <b> <c> <alpha> <beta> <gamma> <reso_high> <reso_low> <reflection_file> "
    "<map_ampl_label> <map_phase_label> <fom_label> <map_file>\n";

// --help: the usage line and every argument explained, on standard output,
// status 0. A wrong count is bad usage: how many were given and needed, and
// the usage line, on standard error, status 2.
TEST(Cli, HelpAndArgumentCount) {
  for (const char* help : {"--help", "-h"}) {
    Result r = run({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, "") << help;
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    const char* const explained[] = {
        "   1 space_group ", "   2 a, 3 b, 4 c ", "   5 alpha, 6 beta, 7 gamma\n",
        "   8 reso_high ",   "   9 reso_low ",    "  10 reflection_file ",
        "  11 map_ampl_label ", "  12 map_phase_label ", "  13 fom_label ",
        "  14 map_file ",    "Exit status: "};
    for (const char* e : explained) EXPECT_NE(r.out.find(e), std::string::npos) << e;
  }
  struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "tolvekmap: 0 arguments given, 14 needed\n"},
      {std::vector<std::string>(13, "1"), "tolvekmap: 13 arguments given, 14 needed\n"},
      {std::vector<std::string>(15, "1"), "tolvekmap: 15 arguments given, 14 needed\n"},
      {{"--help", "x"}, "tolvekmap: 2 arguments given, 14 needed\n"},
      {{"x"}, "tolvekmap: 1 argument given, 14 needed\n"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args.size() << " arguments";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(c.says) + kUsage + TOLVEKMAP_EXE " --help explains them\n");
  }
}

// Every number argument must be wholly a number: the refusal names its
// 1-based place on the command line and its text, on standard error, status 2.
TEST(Cli, NumbersMustBeWhollyNumbers) {
  struct {
    int arg;  // 1-based place on the command line
    const char* name;
    const char* text;
  } cases[] = {{4, "c", "45.65x"}, {2, "a", "abc"},      {8, "reso_high", ""},
               {6, "beta", "nan"}, {4, "c", "-inf"},      {5, "alpha", "90 "},
               {3, "b", " 10"},    {9, "reso_low", "1e999"}, {7, "gamma", "90,0"},
               // Decimal numbers only.
               {2, "a", "0x10"},   {8, "reso_high", "0x1p1"}, {6, "beta", "infinity"},
               {9, "reso_low", "nan(0x1)"}};
  for (const auto& c : cases) {
    auto a = args14();
    a[static_cast<std::size_t>(c.arg - 1)] = c.text;
    Result r = run(a);
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_EQ(r.err, "tolvekmap: argument " + std::to_string(c.arg) + " (" + c.name + ") \"" +
                         c.text + "\" is not a number\n");
  }
  // Decimal numbers in every form go on to the engine, which stops at the
  // missing reflection file (status 1).
  auto a = args14();
  a[1] = "1e1";
  a[2] = "+10.0";
  a[7] = ".5";
  Result r = run(a);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find("not a number"), std::string::npos);
}

// A stop keeps its log on standard output and says its message on standard
// error too, once, unless both go to one file: a job refused before the
// engine starts, and a stop inside the engine.
TEST(Cli, StopsAreAlsoSaidOnStandardError) {
  auto refused = args14();
  refused[1] = "-10";
  const struct {
    std::vector<std::string> args;
    const char* log;
    const char* err;      // standard error starts so
    const char* err_has;  // and holds this
  } cases[] = {
      {refused, "\ntq_mtz_map_driver():\nError: cell edge a (-10.000000) is not a positive length\n",
       "tolvekmap: cell edge a (-10.000000) is not a positive length\n", "cell edge a"},
      {args14(), "/nonexistent/x.mtz", "tolvekmap: ", "/nonexistent/x.mtz"},
  };
  for (const auto& c : cases) {
    Result split = run(c.args);
    EXPECT_EQ(split.status, 1);
    EXPECT_NE(split.out.find(c.log), std::string::npos) << split.out;
    EXPECT_EQ(split.err.rfind(c.err, 0), 0u) << split.err;
    EXPECT_NE(split.err.find(c.err_has), std::string::npos) << split.err;
    EXPECT_EQ(split.err.find("tolvekmap: ", 1), std::string::npos) << "said once: " << split.err;
    Result one = run(c.args, true);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.out, split.out) << "one file: the log only";
  }
}

// A label of another dataset of the file reads nothing: the stop's whole
// text ends the log on a line of its own and is said on standard error.
TEST(Cli, LabelOfAnotherDatasetStopsWithTheWholeText) {
  const std::string mtz = std::string(TOLVEKMAP_TEST_DATA) + "/mtz/1cbs_map.mtz";
  const struct {
    const char* amplitude;
    const char* phase;
    std::string says;
  } cases[] = {
      {"HKL_base/FWT", "PHWT", "There is no input amplitude data defined yet."},
      {"FWT", "HKL_base/PHWT", "There is no input phase data defined yet."},
  };
  for (const auto& c : cases) {
    const Result r = run({"P 21 21 21", "45.65", "47.56", "77.61", "90", "90", "90", "1.8", "8.0",
                          mtz, c.amplitude, c.phase, "", "/tmp/tolvekmap_never.map"});
    EXPECT_EQ(r.status, 1) << c.amplitude;
    const std::string end = "\ntq_assemble_input_map_coeff():\n" + c.says + "\n";
    ASSERT_GE(r.out.size(), end.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    EXPECT_NE(r.err.find("\ntolvekmap: " + c.says + "\n"), std::string::npos) << r.err;
  }
}

TEST(Cli, RefusedLabelEndsWithStatusOne) {
  Result r = run(args14("90", "F WT"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("tq_mtz_map_driver():\nError: amplitude label \"F WT\""), std::string::npos)
      << r.out;
}

}  // namespace

namespace {

TEST(Cli, AbsurdCellEndsWithStatusOneAndNoMap) {
  char dir[] = "/tmp/tolvekmap_cellXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string map = std::string(dir) + "/o.map";
  auto a = args14();
  a[13] = map;
  a[1] = "-10";
  Result r = run(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\ntq_mtz_map_driver():\nError: cell edge a (-10.000000) is not a positive length\n");
  EXPECT_NE(access(map.c_str(), F_OK), 0);
  rmdir(dir);
}

}  // namespace

namespace {

// tolvekmap checks the numbers it is given, then hands the cell to the
// engine in the XCRY script, whose cell checks it shares with every other
// caller: an edge beyond single precision, and angles between 0 and 180 that
// close no cell, stop there with status 1 and leave no map.
TEST(Cli, CellsTheEngineRefusesEndWithStatusOneAndNoMap) {
  const char* data = std::getenv("VEYLA_DATA");
  ASSERT_NE(data, nullptr);
  const std::string mtz = std::string(data) + "/../tests/data/mtz/1cbs_map.mtz";
  char dir[] = "/tmp/tolvekmap_cell2XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string map = std::string(dir) + "/o.map";
  const struct {
    std::vector<std::string> cell;
    const char* message;
  } cases[] = {
      {{"1e300", "47.56", "77.61", "90", "90", "90"},
       "\n tq_xcry_ctrl():\n Cell edge a (1e+300) is not a finite number \n"},
      {{"45.65", "47.56", "77.61", "30", "30", "120"},
       "\ntq_set_tqcell_volume():\n Cell angles 30.000000 30.000000 120.000000 give no real cell "
       "volume"},
      // An edge shorter than the grid spacing (0.33 x 1.804, the data's own
      // high limit): no grid point fits on it.
      {{"45.65", "0.5", "77.61", "90", "90", "90"},
       "\ntq_get_ideal_fftgrid()\ncell edge b (0.5 A) is shorter than the grid spacing along it "
       "(0.595"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = {"P 21 21 21"};
    a.insert(a.end(), c.cell.begin(), c.cell.end());
    a.insert(a.end(), {"1.8", "8", mtz, "FWT", "PHWT", "", map});
    Result r = run(a);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(access(map.c_str(), F_OK), 0);
  }
  rmdir(dir);
}

// Byte offset of column `label`'s value in row `row` of an MTZ file's data
// (little-endian file: the header's NCOL and COLUMN records give the layout).
std::size_t mtz_value_offset(const std::string& bytes, const std::string& label, int row) {
  int32_t header = 0;
  std::memcpy(&header, &bytes[4], 4);
  int ncol = 0, col = -1, k = 0;
  for (std::size_t at = static_cast<std::size_t>(header - 1) * 4; at + 80 <= bytes.size();
       at += 80) {
    const std::string rec = bytes.substr(at, 80);
    std::istringstream in(rec);
    std::string word, name;
    in >> word;
    if (word == "NCOL") in >> ncol;
    if (word == "COLUMN" && (in >> name) && name == label) col = k;
    if (word == "COLUMN") ++k;
    if (word == "END") break;
  }
  if (col < 0 || ncol <= 0) return 0;
  return 80 + (static_cast<std::size_t>(row) * ncol + col) * 4;
}

// An amplitude of +inf or -inf is rejected as a missing one, and the log's
// counts say so (before, both were dropped while the log said every
// reflection was used); standard error names the cause once.
TEST(Cli, InfiniteMapAmplitudesAreCountedAmongTheRejected) {
  const char* data = std::getenv("VEYLA_DATA");
  ASSERT_NE(data, nullptr);
  const std::string clean = std::string(data) + "/../tests/data/mtz/1cbs_map.mtz";
  std::ifstream in(clean, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::size_t a = mtz_value_offset(bytes, "FWT", 10), b = mtz_value_offset(bytes, "FWT", 20);
  ASSERT_GT(a, 0u);
  const float pos = INFINITY, neg = -INFINITY;
  std::memcpy(&bytes[a], &pos, 4);
  std::memcpy(&bytes[b], &neg, 4);
  char dir[] = "/tmp/tolvekmap_infXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string mtz = std::string(dir) + "/inf.mtz", map = std::string(dir) + "/o.map";
  std::ofstream(mtz, std::ios::binary) << bytes;
  auto args = [&](const std::string& file) {
    return std::vector<std::string>{"P 21 21 21", "45.65", "47.56", "77.61", "90",  "90",
                                    "90",         "1.8",   "8",     file,    "FWT", "PHWT",
                                    "",           map};
  };
  const Result base = run(args(clean));
  ASSERT_EQ(base.status, 0) << base.err;
  EXPECT_NE(base.out.find("Total number of reflections used     : 14540 "), std::string::npos);
  const Result r = run(args(mtz));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Total number of reflections input    : 14540 "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Total number of reflections used     : 14538 "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Total number of reflections rejected : 2 "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Warning: 2 reflections of the mtz file \"" + mtz +
                       "\" have an infinite value (in MAP_COEFFA=FWT); they are rejected and "
                       "counted among the rejected reflections\n");
  unlink(mtz.c_str());
  unlink(map.c_str());
  rmdir(dir);
}

}  // namespace

namespace {

// A map path that names the reflection file (as given, through "./" or a
// link) is refused with the job's other refusals (status 1) before anything
// is read or written; the file keeps its bytes.
TEST(Cli, MapOverTheReflectionFileIsRefused) {
  char dir[] = "/tmp/tolvekmap_sameXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string mtz = std::string(dir) + "/data.mtz", link = std::string(dir) + "/link.map";
  { std::ofstream(mtz) << "not read: the job stops first"; }
  ASSERT_EQ(symlink(mtz.c_str(), link.c_str()), 0);
  for (const std::string& map : {mtz, std::string(dir) + "/./data.mtz", link}) {
    auto a = args14();
    a[9] = mtz;
    a[13] = map;
    Result r = run(a);
    EXPECT_EQ(r.status, 1) << map;
    EXPECT_EQ(r.out, "\ntq_mtz_map_driver():\nError: map file \"" + map +
                         "\" is the reflection file \"" + mtz +
                         "\": writing the map would replace the data; name another map file\n");
  }
  std::ifstream in(mtz);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not read: the job stops first");
  unlink(link.c_str());
  unlink(mtz.c_str());
  rmdir(dir);
}

}  // namespace
