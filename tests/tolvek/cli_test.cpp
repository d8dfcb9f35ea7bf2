// The tolvek command line, run as a child process: usage, the script from a
// file or from standard input, unreadable scripts and the exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "tolvek_run.hpp"

namespace {

// Sections that need no data file: a verbosity setting, then the end of the
// run, which prints the memory line that the setting asks for.
const std::string kScript =
    "# verbosity, then the end\n"
    "XVER\n"
    "PARA verb_mem 1   ! the memory line of XTER\n"
    "XEND\n"
    "\n"
    "XTER\n"
    "XEND\n";

TEST(Cli, HelpPrintsTheUsageOnStandardOutput) {
  for (const char* arg : {"--help", "-h"}) {
    const TolvekRun r = run_tolvek({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out.rfind("Usage: tolvek ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("standard input"), std::string::npos);
    EXPECT_EQ(r.err, "") << arg;
  }
}

TEST(Cli, BadUsageExitsTwoWithTheUsageOnStandardError) {
  ScratchDir dir;
  const std::string a = dir.file("a.tvk", kScript), b = dir.file("b.tvk", kScript);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{a, b}, "more than one script"},
      {{"-", a}, "more than one script"},
      {{"--waters"}, "--waters needs a file name"},
      {{a, "--waters="}, "--waters needs a file name"},
      {{"--waters", dir.path + "/w.txt", a}, "the name must end in .pdb, .ent, .cif or .mmcif"},
      {{"--waters", dir.path + "/w.pdb", "--waters=" + dir.path + "/w.cif", a},
       "--waters given twice"},
  };
  for (const auto& c : cases) {
    const TolvekRun r = run_tolvek(c.args, kScript);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: tolvek "), std::string::npos) << r.err;
  }
}

// The same script from a file, from "-" and with no argument gives the same
// run: the memory line of XTER and status 0.
TEST(Cli, ScriptFromFileOrStandardInput) {
  ScratchDir dir;
  const std::string path = dir.file("run.tvk", kScript);
  const TolvekRun from_file = run_tolvek({path});
  ASSERT_EQ(from_file.status, 0) << from_file.out << from_file.err;
  EXPECT_NE(from_file.out.find("Maximum memory used in Tolvek:"), std::string::npos)
      << from_file.out;
  EXPECT_EQ(from_file.err, "");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-"}, std::vector<std::string>{}}) {
    const TolvekRun r = run_tolvek(args, kScript);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, from_file.out);
    EXPECT_EQ(r.err, "");
  }
}

// A script the program cannot read: status 1, the reason on standard error,
// nothing run.
TEST(Cli, UnreadableOrEmptyScripts) {
  ScratchDir dir;
  const std::string empty = dir.file("empty.tvk", "");
  const std::string comments = dir.file("comments.tvk", "# nothing\n\n   ! here either\n");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{dir.path + "/missing.tvk"}, "cannot open script"},
      {{dir.path}, "it is a directory"},
      {{empty}, "holds no section"},
      {{comments}, "holds no section"},
      {{"-"}, "standard input holds no section"},
  };
  for (const auto& c : cases) {
    const TolvekRun r = run_tolvek(c.args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// --waters: a folder that is not there is found before the run; a script
// without XWAT ADD runs, then writes no file and ends with status 1. The
// waters themselves are checked with gemmi by waters_check.py.
TEST(Cli, WatersWithoutAFolderOrWithoutXwatAdd) {
  ScratchDir dir;
  const std::string script = dir.file("run.tvk", kScript);
  const TolvekRun missing = run_tolvek({"--waters", dir.path + "/no/such/w.pdb", script});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("there is no folder " + dir.path + "/no/such"), std::string::npos)
      << missing.err;
  for (const char* name : {"w.pdb", "w.ENT", "w.cif", "w.mmCIF"}) {
    const std::string out = dir.path + "/" + name;
    const TolvekRun r = run_tolvek({"--waters=" + out, script});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.out.find("Maximum memory used in Tolvek:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the script ran no XWAT ADD"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
}

// An error inside the engine stops the run with status 1 and the engine's
// message on standard output; the sections before it ran, those after it did
// not.
TEST(Cli, FatalScriptStopsWithStatusOne) {
  const struct {
    std::string script;
    const char* says;
  } cases[] = {
      {"XVER\nPARA verb_mem 1\nXEND\nXFOO\nXEND\nXTER\nXEND\n",
       "\ntq_tolvek_ctrl():\n*** Unknow tolvek task: XFOO ***\n"},
      {"XVER\nPARA verb_mem 1\nXEND\nXTER\nBOGUS\nXEND\n",
       "\n tq_xter_ctrl():\n *** Unknow xter task: BOGU *** \n"},
      // A section after XTER finds no engine.
      {"XTER\nXEND\nXVER\nXEND\n", "tq_get_tqparser\ntolvek system has not been set up yet."},
  };
  for (const auto& c : cases) {
    const TolvekRun r = run_tolvek({"-"}, c.script);
    EXPECT_EQ(r.status, 1) << c.script;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Maximum memory used"), std::string::npos) << r.out;
  }
}

}  // namespace
