// The tolvekmap command line, run as a child process: argument count, number
// parsing and the exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
  int status;
  std::string out;
};

Result run(std::vector<std::string> args) {
  args.insert(args.begin(), TOLVEKMAP_EXE);
  char path[] = "/tmp/tolvekmap_cliXXXXXX";
  int fd = mkstemp(path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Result r{-1, ""};
  if (posix_spawn(&pid, TOLVEKMAP_EXE, &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  unlink(path);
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

TEST(Cli, UsageAndArgumentCount) {
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{}, 1},
      {{"-h"}, 1},
      {std::vector<std::string>(13, "1"), 1},
      {std::vector<std::string>(15, "1"), 1},
      {{"--help", "x"}, 1},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.size() << " arguments";
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST(Cli, NumbersThatDoNotParse) {
  struct {
    int pos;
    const char* text;
  } cases[] = {{0, "abc"}, {3, "abc"}, {7, ""}, {5, "nan"}, {2, "-inf"}};
  for (const auto& c : cases) {
    auto a = args14();
    a[1 + c.pos] = c.text;
    Result r = run(a);
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_EQ(r.out, "Error: failed to parse float argument #" + std::to_string(c.pos) + "\n");
  }
  // The example of the documentation: a non-numeric c is argument #2.
  Result r =
      run({"P1", "10", "10", "abc", "90", "90", "90", "2", "30", "x.mtz", "F", "PHI", "", "o.map"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Error: failed to parse float argument #2\n");
}

TEST(Cli, LeadingNumericTextIsANumber) {
  // 90x reads as 90: the run goes on into the engine, which stops at the
  // missing reflection file (status 1), not at argument parsing.
  Result r = run(args14("90x"));
  EXPECT_EQ(r.out.find("failed to parse"), std::string::npos);
  EXPECT_EQ(r.status, 1);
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

}  // namespace
