// Output files: written under a temporary name and renamed when complete; a
// write that fails midway, or a fatal exit while a file is open, leaves no
// file under the final name and no temporary behind.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "Output.hpp"
#include "Util.hpp"

namespace fs = std::filesystem;

namespace {

fs::path FreshDir(const std::string& tag) {
  static int serial = 0;
  fs::path d = fs::temp_directory_path() /
               ("tessant_out_" + std::to_string(::getpid()) + "_" + tag + std::to_string(serial++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(Output, CompleteFilesGetTheirNameOthersLeaveNothing) {
  fs::path d = FreshDir("unit");
  std::string done = (d / "done.txt").string();
  std::FILE* f = OutputOpen(done);
  ASSERT_NE(f, nullptr);
  std::fputs("complete\n", f);
  std::fflush(f);
  // Until it is closed the result is not under its name.
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(OutputClose(f));
  EXPECT_EQ(Slurp(done), "complete\n");
  struct stat st;
  ASSERT_EQ(::stat(done.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IRGRP, 0u) << "permissions of a plain new file";

  // Replacing an existing file keeps the old one until the new one is whole.
  std::FILE* again = OutputOpen(done);
  std::fputs("second", again);
  OutputAbandon(again);
  EXPECT_EQ(Slurp(done), "complete\n");
  EXPECT_EQ(Names(d), std::set<std::string>{"done.txt"});

  // A folder that does not exist: no file can be made.
  EXPECT_EQ(OutputOpen((d / "no" / "such.txt").string()), nullptr);

  // A device is written in place and stays a device.
  std::FILE* null = OutputOpen("/dev/null");
  ASSERT_NE(null, nullptr);
  std::fputs("x", null);
  EXPECT_TRUE(OutputClose(null));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // The fatal exit removes what is still being written.
  std::string partial = (d / "partial.pdb").string();
  EXPECT_EXIT(
      {
        std::FILE* p = OutputOpen(partial);
        std::fputs("ATOM  half a record", p);
        std::fflush(p);
        FatalError("Test", "stopped while writing");
      },
      testing::ExitedWithCode(1), " Test-ERR: stopped while writing");
  EXPECT_EQ(Names(d), std::set<std::string>{"done.txt"});
  fs::remove_all(d);
}

struct LimitedRun {
  int status = -1;
  std::string log;  // standard output and standard error
  fs::path dir;
};

// Runs tessant on a script in a fresh folder with every file it writes limited
// to limit bytes, so a larger output fails midway (EFBIG, not a signal).
// `prepare` puts input files in the folder first.
LimitedRun RunWithFileLimit(const std::string& script, rlim_t limit,
                            const std::function<void(const fs::path&)>& prepare = nullptr) {
  LimitedRun r;
  r.dir = FreshDir("run");
  std::ofstream(r.dir / "script.tsn") << script;
  if (prepare) prepare(r.dir);
  int fds[2];
  if (::pipe(fds) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (::chdir(r.dir.c_str()) != 0) ::_exit(98);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::execl(TESSANT_EXE, TESSANT_EXE, "script.tsn", static_cast<char*>(nullptr));
    ::_exit(99);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.log.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Output, WritesThatFailMidwayLeaveNoPartialFile) {
  const std::string ref = "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                          DataPath("hinge_b.pdb") + " end end\nreference end\n";
  const std::string analysed = ref + "compare end\nanalyze end\n";
  struct {
    const char* what;
    std::string script;
    rlim_t limit;
    const char* message;
  } cases[] = {
      // One morph frame of this pair is about 47 kB, the whole morph 470 kB.
      {"morph file", analysed + "write interpolation steps 10 output m.pdb end end\nstop\n", 100000,
       " WriteInterpolation-ERR: could not finish writing m.pdb\n"},
      {"morph frame files", analysed + "write interpolation steps 3 prefix m end end\nstop\n",
       20000, " WriteInterpolation-ERR: could not finish writing m.001.pdb\n"},
      {"plain structure files", ref + "write pdbs prefix p end end\nstop\n", 20000,
       " Write-PDB-ERR: could not finish writing p.001.pdb\n"},
      {"comparison tables", analysed + "write comparison prefix c end end\nstop\n", 100000,
       " Write-Comparison-ERR: could not finish writing c.angle/.dist\n"},
      {"viewer command file", analysed + "write analysis domains d.cmd end end\nstop\n", 0,
       " Write-Analysis-ERR: could not finish writing d.cmd\n"},
  };
  for (const auto& c : cases) {
    LimitedRun r = RunWithFileLimit(c.script, c.limit);
    EXPECT_EQ(r.status, 1) << c.what << "\n"
                           << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
    EXPECT_NE(r.log.find(c.message), std::string::npos) << c.what;
    EXPECT_NE(r.log.find(" Tessant: abnormal program termination due to errors.\n"),
              std::string::npos)
        << c.what;
    EXPECT_EQ(Names(r.dir), std::set<std::string>{"script.tsn"}) << c.what;
    fs::remove_all(r.dir);
  }
  // The same scripts without the limit write their files.
  LimitedRun ok =
      RunWithFileLimit(analysed +
                           "write interpolation steps 3 output m.pdb end comparison prefix c end "
                           "analysis domains d.cmd end pdbs prefix p end end\nstop\n",
                       RLIM_INFINITY);
  ASSERT_EQ(ok.status, 0) << ok.log;
  EXPECT_EQ(Names(ok.dir), (std::set<std::string>{"script.tsn", "m.pdb", "c.angle", "c.dist",
                                                  "d.cmd", "p.001.pdb", "p.002.pdb"}));
  fs::remove_all(ok.dir);
}

// The files of one write block are one result: a block that stops after some
// of its files were finished leaves none of them (the demo's viewer commands
// used to stay behind when the morph after them failed); the files of an
// earlier block that ended are kept.
TEST(Output, WriteBlockThatFailsLeavesNoneOfItsFiles) {
  const std::string analysed = "load pdb filename " + DataPath("hinge_a.pdb") +
                               " end pdb filename " + DataPath("hinge_b.pdb") +
                               " end end\nreference end\ncompare end\nanalyze end\n";
  const std::string finished_first =
      "write analysis domains d.cmd end comparison prefix c end pdbs prefix p end ";
  struct {
    const char* what;
    std::string block;
    const char* message;
  } cases[] = {
      {"morph file cannot be made",
       finished_first + "interpolation steps 3 output no/such/m.pdb end end\n",
       " FILE-ERR: unable to open file no/such/m.pdb"},
      {"bad option after finished files",
       finished_first + "interpolation steps 3 from 7 output m.pdb end end\n",
       " Write-Interpolation-ERR: structure 7 is not loaded (2 loaded)\n"},
      {"script ends inside the block", finished_first,
       " NextLine-ERR: Unexpected END OF SCRIPT"},
  };
  for (const auto& c : cases) {
    LimitedRun r = RunWithFileLimit(analysed + c.block, RLIM_INFINITY);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
    EXPECT_NE(r.log.find(c.message), std::string::npos) << c.what;
    EXPECT_EQ(Names(r.dir), std::set<std::string>{"script.tsn"}) << c.what;
    fs::remove_all(r.dir);
  }
  // A block that ended keeps its files when a later block fails.
  LimitedRun r = RunWithFileLimit(
      analysed + "write analysis domains d.cmd end end\nwrite interpolation steps 3 output "
                 "no/such/m.pdb end end\nstop\n",
      RLIM_INFINITY);
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_EQ(Names(r.dir), (std::set<std::string>{"script.tsn", "d.cmd"}));
  EXPECT_NE(Slurp(r.dir / "d.cmd").find("color"), std::string::npos);
  fs::remove_all(r.dir);
}

// An output that names one of the run's inputs (a loaded structure or the
// script), as given, through "./" or through a link, stops the write block
// before anything is written, naming both; every input keeps its bytes and
// the block leaves no file.
TEST(Output, OutputOverAnInputIsRefused) {
  const auto inputs = [](const fs::path& d) {
    fs::copy_file(DataPath("hinge_a.pdb"), d / "a.pdb");
    fs::copy_file(DataPath("hinge_b.pdb"), d / "in.002.pdb");
    fs::create_symlink("a.pdb", d / "link.pdb");
  };
  const std::string analysed =
      "load pdb filename a.pdb end pdb filename in.002.pdb end end\nreference end\n";
  const std::string before = "write analysis domains d.cmd end ";
  struct {
    const char* block;
    const char* message;
  } cases[] = {
      {"interpolation steps 3 output a.pdb end end\n",
       " Write-ERR: output file a.pdb is the input file a.pdb read earlier"},
      {"interpolation steps 3 output ./a.pdb end end\n",
       " Write-ERR: output file ./a.pdb is the input file a.pdb read earlier"},
      {"interpolation steps 3 output link.pdb end end\n",
       " Write-ERR: output file link.pdb is the input file a.pdb read earlier"},
      {"interpolation steps 3 prefix ./in end end\n",
       " Write-ERR: output file ./in.002.pdb is the input file in.002.pdb read earlier"},
      {"pdbs prefix in end end\n",
       " Write-ERR: output file in.002.pdb is the input file in.002.pdb read earlier"},
      {"interpolation steps 3 output script.tsn end end\n",
       " Write-ERR: output file script.tsn is the input file script.tsn read earlier"},
  };
  const std::string a_bytes = Slurp(DataPath("hinge_a.pdb"));
  const std::string b_bytes = Slurp(DataPath("hinge_b.pdb"));
  for (const auto& c : cases) {
    const std::string script =
        analysed + "compare end\nanalyze end\n" + before + c.block + "stop\n";
    LimitedRun r = RunWithFileLimit(script, RLIM_INFINITY, inputs);
    EXPECT_EQ(r.status, 1) << c.block << r.log;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << c.block << r.log;
    EXPECT_EQ(Names(r.dir),
              (std::set<std::string>{"script.tsn", "a.pdb", "in.002.pdb", "link.pdb"}))
        << c.block;
    EXPECT_EQ(Slurp(r.dir / "a.pdb"), a_bytes) << c.block;
    EXPECT_EQ(Slurp(r.dir / "in.002.pdb"), b_bytes) << c.block;
    EXPECT_EQ(Slurp(r.dir / "script.tsn"), script) << c.block;
    fs::remove_all(r.dir);
  }
}

}  // namespace
