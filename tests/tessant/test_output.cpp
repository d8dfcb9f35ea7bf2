// Output files: written under a temporary name and renamed when complete; a
// write that fails midway, or a fatal exit while a file is open, leaves no
// file under the final name and no temporary behind.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "../memory_device.hpp"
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

  // A device is written in place and stays a device (one made in the test's
  // folder, so that a fault can harm nothing else; where none may be made,
  // the test skips at its end, saying why).
  std::string no_device;
  const std::string null = device_in(d.string(), "null", 3, no_device);
  if (!null.empty()) {
    std::FILE* dev = OutputOpen(null);
    ASSERT_NE(dev, nullptr);
    std::fputs("x", dev);
    EXPECT_TRUE(OutputClose(dev)) << OutputFailure();
    ASSERT_EQ(::stat(null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    fs::remove(null);
  }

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
  if (null.empty()) GTEST_SKIP() << "the null device's case is left out: " << no_device;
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
       " WriteInterpolation-ERR: could not finish writing m.pdb: File too large\n"},
      {"morph frame files", analysed + "write interpolation steps 3 prefix m end end\nstop\n",
       20000, " WriteInterpolation-ERR: could not finish writing m.001.pdb: File too large\n"},
      {"plain structure files", ref + "write pdbs prefix p end end\nstop\n", 20000,
       " Write-PDB-ERR: could not finish writing p.001.pdb: File too large\n"},
      {"comparison tables", analysed + "write comparison prefix c end end\nstop\n", 100000,
       " Write-Comparison-ERR: could not finish writing c.angle: File too large\n"},
      {"viewer command file", analysed + "write analysis domains d.cmd end end\nstop\n", 0,
       " Write-Analysis-ERR: could not finish writing d.cmd: File too large\n"},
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

// A run whose standard output, descriptor 3 and TMPDIR a test chooses; what
// reaches standard output (when it is a pipe), descriptor 3 (a pipe, or a FIFO
// the test reads) and standard error is collected as it comes, and a run that
// takes more than a minute is killed, so a stream that never ends fails the
// test instead of hanging it.
struct StreamRun {
  int status = -1;  // -1: killed (a signal, or the minute ran out)
  std::string out, fd3, err;
};

struct StreamSetup {
  std::string script;
  fs::path dir;
  std::string stdout_file;  // standard output into this file; empty: a pipe
  bool fd3 = false;         // descriptor 3: a pipe the test reads
  bool fd3_reader_gone = false;  // ... whose read end is closed before the run
  bool stdout_reader_gone = false;
  std::string fifo;    // a FIFO the test reads as the run writes it
  std::string tmpdir;  // empty: the test's own
  rlim_t limit = RLIM_INFINITY;
  std::string cannot;  // why the case cannot be set up here (no device may be made)
};

StreamRun RunWithStreams(const StreamSetup& s) {
  StreamRun r;
  std::ofstream(s.dir / "script.tsn") << s.script;
  int out[2], err[2], three[2] = {-1, -1};
  if (::pipe(out) != 0 || ::pipe(err) != 0 || (s.fd3 && ::pipe(three) != 0)) return r;
  const int fifo = s.fifo.empty() ? -1 : ::open(s.fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(s.dir.c_str()) != 0) ::_exit(98);
    if (!s.stdout_file.empty()) {
      const int f = ::open(s.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(f, 1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    if (s.fd3) ::dup2(three[1], 3);
    // The run holds no read end: a reader the test closed is gone.
    for (int fd : {out[0], out[1], err[0], err[1], three[0], three[1], fifo})
      if (fd > 2 && !(s.fd3 && fd == 3)) ::close(fd);
    if (!s.tmpdir.empty()) ::setenv("TMPDIR", s.tmpdir.c_str(), 1);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {s.limit, s.limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::alarm(60);
    ::execl(TESSANT_EXE, TESSANT_EXE, "script.tsn", static_cast<char*>(nullptr));
    ::_exit(99);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (s.fd3) ::close(three[1]);
  if (s.fd3 && s.fd3_reader_gone) {
    ::close(three[0]);
    three[0] = -1;
  }
  if (s.stdout_reader_gone) {
    ::close(out[0]);
    out[0] = -1;
  }
  struct Source {
    int fd;
    std::string* into;
  } sources[] = {{out[0], &r.out}, {err[0], &r.err}, {three[0], &r.fd3}, {fifo, &r.fd3}};
  for (const Source& src : sources)
    if (src.fd >= 0) ::fcntl(src.fd, F_SETFL, O_NONBLOCK);
  int st = 0;
  bool done = false;
  while (!done) {
    std::vector<pollfd> fds;
    for (const Source& src : sources)
      if (src.fd >= 0) fds.push_back({src.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    done = ::waitpid(pid, &st, WNOHANG) == pid;
    // Everything there is now; after the end, everything that is left.
    for (const Source& src : sources) {
      char buf[65536];
      for (ssize_t n; src.fd >= 0 && (n = ::read(src.fd, buf, sizeof buf)) > 0;)
        src.into->append(buf, static_cast<std::size_t>(n));
    }
  }
  for (const Source& src : sources)
    if (src.fd >= 0) ::close(src.fd);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// What an output path names is what gets the file: a link's target (the link
// stays a link), a FIFO, a device and a descriptor of the run (the file that
// standard output goes to, a pipe on descriptor 3), each the whole file in
// order, the bytes of the same morph written to a plain file. A reader that
// goes away is named ("Broken pipe", status 1, not a silent SIGPIPE), and so
// are a full device and the temporary file in TMPDIR that a stream's file is
// held in, when that cannot be made or written. Streams and devices are
// reached through links and nodes in the test's own folder only.
TEST(Output, WhatThePathNamesGetsTheFile) {
  const std::string structures = "load pdb filename " + DataPath("hinge_a.pdb") +
                                 " end pdb filename " + DataPath("hinge_b.pdb") +
                                 " end end\nreference end\nwrite\n";
  const std::string morph = structures + "interpolation steps 3 refine 1 output plain.pdb end\n";
  const auto to = [](const std::string& path) {
    return "interpolation steps 3 refine 1 output " + path + " end end\nstop\n";
  };
  enum class Got { target, fifo, stdout_file, fd3, none };
  struct {
    const char* what;
    std::function<void(const fs::path&, StreamSetup&)> prepare;
    std::string output;
    Got got;
    int status;
    std::string says;  // on standard error
  } cases[] = {
      {"link to a file in another folder",
       [](const fs::path& d, StreamSetup&) {
         fs::create_directory(d / "sub");
         std::ofstream(d / "sub" / "real.pdb") << "old\n";
         fs::create_symlink("sub/real.pdb", d / "link.pdb");
       },
       "link.pdb", Got::target, 0, ""},
      {"link to a file still to be made",
       [](const fs::path& d, StreamSetup&) {
         fs::create_directory(d / "sub");
         fs::create_symlink("sub/real.pdb", d / "link.pdb");
       },
       "link.pdb", Got::target, 0, ""},
      {"FIFO",
       [](const fs::path& d, StreamSetup& s) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         s.fifo = (d / "fifo").string();
       },
       "fifo", Got::fifo, 0, ""},
      {"standard output sent to a file",
       [](const fs::path& d, StreamSetup& s) {
         fs::create_symlink("/proc/self/fd/1", d / "stdout");
         s.stdout_file = (d / "frames.pdb").string();
       },
       "stdout", Got::stdout_file, 0, ""},
      {"a pipe on descriptor 3",
       [](const fs::path& d, StreamSetup& s) {
         fs::create_symlink("/dev/fd/3", d / "three");
         s.fd3 = true;
       },
       "three", Got::fd3, 0, ""},
      {"a pipe whose reader went away",
       [](const fs::path& d, StreamSetup& s) {
         fs::create_symlink("/dev/fd/3", d / "three");
         s.fd3 = s.fd3_reader_gone = true;
       },
       "three", Got::none, 1,
       " WriteInterpolation-ERR: could not finish writing three: Broken pipe\n"},
      {"standard error's pipe, where the messages go",
       [](const fs::path& d, StreamSetup&) { fs::create_symlink("/proc/self/fd/2", d / "err"); },
       "err", Got::none, 1,
       " FILE-ERR: unable to open file err for writing: it is standard error, where the messages "
       "of this run go, and the two cannot share it (the file may go down a descriptor of its "
       "own: /dev/fd/3 with 3>out.pdb)."},
      {"a descriptor that is not open",
       [](const fs::path& d, StreamSetup&) { fs::create_symlink("/dev/fd/7", d / "seven"); },
       "seven", Got::none, 1,
       " FILE-ERR: unable to open file seven for writing: descriptor 7 is not open in this run."},
      {"a full device",
       [](const fs::path& d, StreamSetup& s) { device_in(d.string(), "full", 7, s.cannot); },
       "full", Got::none, 1,
       " WriteInterpolation-ERR: could not finish writing full: No space left on device\n"},
      {"no folder for the temporary file",
       [](const fs::path& d, StreamSetup& s) {
         fs::create_symlink("/dev/fd/3", d / "three");
         s.fd3 = true;
         s.tmpdir = (d / "no").string();
       },
       "three", Got::none, 1, "for writing: cannot make the temporary file in "},
      {"a temporary file that cannot be written whole",
       [](const fs::path& d, StreamSetup& s) {
         fs::create_symlink("/dev/fd/3", d / "three");
         s.fd3 = true;
         s.limit = 100000;  // the morph is 138 kB
         s.tmpdir = d.string();
       },
       "three", Got::none, 1,
       "could not finish writing three: cannot write the temporary file in "},
  };
  std::string left_out;  // the cases that cannot be set up here, and why
  for (const auto& c : cases) {
    StreamSetup setup;
    setup.dir = FreshDir("streams");
    c.prepare(setup.dir, setup);
    if (!setup.cannot.empty()) {
      left_out += std::string(left_out.empty() ? "" : "; ") + c.what + ": " + setup.cannot;
      fs::remove_all(setup.dir);
      continue;
    }
    // A failing stream is the only output: the limit is the stream's.
    setup.script = (c.got == Got::none ? structures : morph) + to(c.output);
    const StreamRun r = RunWithStreams(setup);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    if (!c.says.empty()) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << "\n" << r.err;
    }
    const std::string plain = Slurp(setup.dir / "plain.pdb");
    if (c.got == Got::none) {
      // A stream gets nothing of a failed file.
      EXPECT_TRUE(r.fd3.empty()) << c.what << ": " << r.fd3.size() << " bytes";
    } else {
      EXPECT_GT(plain.size(), 100000u) << c.what;
      EXPECT_EQ(plain.rfind("MODEL        1\n", 0), 0u) << c.what;
    }
    switch (c.got) {
      case Got::target:
        EXPECT_TRUE(fs::is_symlink(setup.dir / "link.pdb")) << c.what;
        EXPECT_TRUE(Slurp(setup.dir / "sub" / "real.pdb") == plain) << c.what;
        break;
      case Got::fifo:
        EXPECT_TRUE(r.fd3 == plain) << c.what << ": " << r.fd3.size() << " bytes";
        EXPECT_EQ(fs::status(setup.dir / "fifo").type(), fs::file_type::fifo);
        break;
      case Got::stdout_file:
        EXPECT_TRUE(Slurp(setup.dir / "frames.pdb") == plain) << c.what;
        EXPECT_TRUE(fs::is_symlink(setup.dir / "stdout")) << c.what;
        break;
      case Got::fd3:
        EXPECT_TRUE(r.fd3 == plain) << c.what << ": " << r.fd3.size() << " bytes";
        break;
      case Got::none:
        break;
    }
    fs::remove_all(setup.dir);
  }

  // Frames on standard output (no output file) whose reader went away.
  StreamSetup gone;
  gone.dir = FreshDir("streams");
  gone.stdout_reader_gone = true;
  gone.script = "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                DataPath("hinge_b.pdb") + " end end\nreference end\nwrite\n" +
                "interpolation steps 3 refine 1 end end\nstop\n";
  const StreamRun r = RunWithStreams(gone);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(" WriteInterpolation-ERR: could not finish writing standard output: "
                       "Broken pipe\n"),
            std::string::npos)
      << r.err;
  fs::remove_all(gone.dir);
  if (!left_out.empty()) GTEST_SKIP() << "cases left out: " << left_out;
}

// A tessant run in `dir` with its signals at their defaults (a test runner
// may have been started ignoring SIGINT), standard output and standard error
// into `log`, and descriptor 3 the read end `fd3` when it is not -1. It is
// killed after a minute, so a run that waits for ever fails the test.
pid_t StartTessant(const fs::path& dir, const fs::path& log, int fd3 = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(dir.c_str()) != 0) ::_exit(98);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::dup2(out, 2);
  if (fd3 >= 0 && fd3 != 3) ::dup2(fd3, 3);
  if (fd3 == 3) ::fcntl(3, F_SETFD, 0);  // kept open through the exec
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGXFSZ}) ::signal(sig, SIG_DFL);
  const struct rlimit no_core = {0, 0};  // QUIT's default leaves one
  ::setrlimit(RLIMIT_CORE, &no_core);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::alarm(60);
  ::execl(TESSANT_EXE, TESSANT_EXE, "script.tsn", static_cast<char*>(nullptr));
  ::_exit(99);
}

// The structure a run loads through a FIFO or a pipe is the structure of the
// same bytes in a file: the same atom count and the same morph, byte for byte
// (it was read as an empty file, and the run stopped blaming the match).
TEST(Output, StructureFromAFifoOrAPipeIsTheFilesStructure) {
  // A run that stops before reading all fails the write, not the test.
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const std::string bytes = Slurp(DataPath("hinge_a.pdb"));
  const auto script = [](const std::string& first) {
    return "load pdb filename " + first + " end pdb filename " + DataPath("hinge_b.pdb") +
           " end end\nreference end\nwrite interpolation steps 3 output m.pdb end end\nstop\n";
  };
  const auto count_said = [](const std::string& log) {
    const std::size_t at = log.find(" PDBRead: atom count = ");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  fs::path plain = FreshDir("instream");
  fs::copy_file(DataPath("hinge_a.pdb"), plain / "a.pdb");
  std::ofstream(plain / "script.tsn") << script("a.pdb");
  int st = 0;
  ::waitpid(StartTessant(plain, plain / "log"), &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Slurp(plain / "log");
  const std::string want = Slurp(plain / "m.pdb");
  ASSERT_GT(want.size(), 100000u);
  for (const bool fifo : {true, false}) {
    const fs::path d = FreshDir("instream");
    int fds[2] = {-1, -1};
    if (fifo) {
      ASSERT_EQ(::mkfifo((d / "a.fifo").c_str(), 0600), 0);
      std::ofstream(d / "script.tsn") << script("a.fifo");
    } else {
      // The run holds the read end only (as 3): its end of file is the writer's close.
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      std::ofstream(d / "script.tsn") << script("/proc/self/fd/3");
    }
    const pid_t pid = StartTessant(d, d / "log", fds[0]);
    if (!fifo) ::close(fds[0]);
    // The bytes go in as the run reads them; a FIFO's writer waits for the
    // run to open it (and is let go at the end if the run never does).
    std::thread writer([&] {
      const int w = fifo ? ::open((d / "a.fifo").c_str(), O_WRONLY) : fds[1];
      for (std::size_t done = 0; w >= 0 && done < bytes.size();) {
        const ssize_t n = ::write(w, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (w >= 0) ::close(w);
    });
    ::waitpid(pid, &st, 0);
    if (fifo) ::close(::open((d / "a.fifo").c_str(), O_RDONLY | O_NONBLOCK));
    writer.join();
    const std::string log = Slurp(d / "log");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (fifo ? "FIFO\n" : "pipe\n") << log;
    EXPECT_EQ(count_said(log), count_said(Slurp(plain / "log"))) << log;
    EXPECT_TRUE(Slurp(d / "m.pdb") == want) << (fifo ? "FIFO" : "pipe");
    fs::remove_all(d);
  }
  fs::remove_all(plain);
  ::signal(SIGPIPE, old_pipe);
}

// A run stopped by SIGTERM, SIGINT, SIGHUP or SIGQUIT (Ctrl-\) while its
// write block holds temporaries (the comparison's two files, closed and
// waiting for the block's end, and the first frame file) removes them all,
// keeps the files they were to replace, and ends by the signal. The run is held where it writes by a
// FIFO as the second PDB file, whose opening waits for a reader that never
// comes, so the signal comes while the temporaries exist, whatever the load.
TEST(Output, RunStoppedBySignalLeavesNoTemporary) {
  const std::string script =
      "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
      DataPath("hinge_b.pdb") + " end end\nreference end\ncompare end\n" +
      "write comparison prefix c end pdbs prefix p end end\nstop\n";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    const fs::path d = FreshDir("signal");
    std::ofstream(d / "script.tsn") << script;
    std::ofstream(d / "c.angle") << "original angles\n";
    std::ofstream(d / "p.001.pdb") << "original model\n";
    ASSERT_EQ(::mkfifo((d / "p.002.pdb").c_str(), 0600), 0);
    const pid_t pid = StartTessant(d, d / ".." / (d.filename().string() + ".log"));
    // Waits (a minute at most) for the first frame's temporary: by then the
    // comparison's are made, and the run is on its way to the FIFO.
    const auto first_frame_held = [&] {
      for (const auto& e : fs::directory_iterator(d))
        if (e.path().filename().string().rfind("p.001.pdb.part", 0) == 0) return true;
      return false;
    };
    int st = 0;
    bool ended = false;
    for (int tick = 0; tick < 6000 && !first_frame_held(); ++tick) {
      if ((ended = ::waitpid(pid, &st, WNOHANG) == pid)) break;
      ::usleep(10000);
    }
    ASSERT_FALSE(ended) << "the run ended before its write";
    ASSERT_TRUE(first_frame_held()) << "no temporary after a minute";
    ::kill(pid, sig);
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig)
        << strsignal(sig) << ": status " << st << "\n"
        << Slurp(d / ".." / (d.filename().string() + ".log"));
    EXPECT_EQ(Names(d),
              (std::set<std::string>{"script.tsn", "c.angle", "p.001.pdb", "p.002.pdb"}))
        << strsignal(sig);
    EXPECT_EQ(Slurp(d / "c.angle"), "original angles\n");
    EXPECT_EQ(Slurp(d / "p.001.pdb"), "original model\n");
    fs::remove(d / ".." / (d.filename().string() + ".log"));
    fs::remove_all(d);
  }
}

// The files of one write block are one result: a signal that comes between
// two of the block's renames (the run stops itself there, the test hook
// TESSANT_TEST_STOP_AT) finds them all old or, as the renames hold it back
// until the last, all new; never some of each. No temporary is left.
TEST(Output, WriteBlockStoppedBetweenRenamesIsAllOldOrAllNew) {
  const std::string script =
      "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
      DataPath("hinge_b.pdb") + " end end\nreference end\ncompare end\n" +
      "write comparison prefix c end pdbs prefix p end end\nstop\n";
  const fs::path fresh = FreshDir("block");
  std::ofstream(fresh / "script.tsn") << script;
  int st = 0;
  ::waitpid(StartTessant(fresh, fresh / ".." / "block.log"), &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Slurp(fresh / ".." / "block.log");
  std::set<std::string> block = Names(fresh);
  block.erase("script.tsn");
  ASSERT_GE(block.size(), 3u);
  for (const int sig : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path d = FreshDir("block");
    std::ofstream(d / "script.tsn") << script;
    for (const std::string& name : block) std::ofstream(d / name) << "old " << name << "\n";
    ::setenv("TESSANT_TEST_STOP_AT", "between-renames", 1);
    const pid_t pid = StartTessant(d, d / ".." / "block.log");
    ::unsetenv("TESSANT_TEST_STOP_AT");
    ASSERT_EQ(::waitpid(pid, &st, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(st)) << "the run did not stop between renames: "
                                << Slurp(d / ".." / "block.log");
    ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "status " << st;
    std::set<std::string> names = Names(d);
    names.erase("script.tsn");
    EXPECT_EQ(names, block);
    int fresh_ones = 0;
    for (const std::string& name : block)
      fresh_ones += Slurp(d / name) == Slurp(fresh / name) ? 1 : 0;
    EXPECT_EQ(fresh_ones, static_cast<int>(block.size())) << "of " << block.size() << " files";
    fs::remove_all(d);
  }
  fs::remove(fresh / ".." / "block.log");
  fs::remove_all(fresh);
}

// A structure read from a stream is held up to a bound (TESSANT_STREAM_MB):
// an endless stream stops the run with the cause and the cure within the
// test's short time limit, not after it has filled the memory; the cure (a
// larger bound) reads a stream past the smaller one as the file it is.
TEST(Output, StreamReadStopsAtItsBound) {
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  std::string big = Slurp(DataPath("hinge_a.pdb"));
  while (big.size() < (std::size_t(3) << 19)) big += "REMARK 999 a stream past one megabyte\n";
  const struct {
    const char* what;
    const char* bound;
    bool endless;
    bool fine;
  } rows[] = {{"endless", "1", true, false},
              {"1.5 MB under a bound of 1 MB", "1", false, false},
              {"1.5 MB under a bound of 2 MB", "2", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path d = FreshDir("bound");
    ASSERT_EQ(::mkfifo((d / "a.fifo").c_str(), 0600), 0);
    std::ofstream(d / "script.tsn") << "load pdb filename a.fifo end end\nstop\n";
    ::setenv("TESSANT_STREAM_MB", row.bound, 1);
    const pid_t pid = StartTessant(d, d / ".." / "bound.log");
    ::unsetenv("TESSANT_STREAM_MB");
    std::thread writer([&] {
      const int w = ::open((d / "a.fifo").c_str(), O_WRONLY);
      bool more = w >= 0;
      for (bool first = true; more && (first || row.endless); first = false)
        for (std::size_t done = 0; more && done < big.size();) {
          const ssize_t n = ::write(w, big.data() + done, big.size() - done);
          more = n > 0;
          done += more ? static_cast<std::size_t>(n) : 0;
        }
      if (w >= 0) ::close(w);
    });
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(::open((d / "a.fifo").c_str(), O_RDONLY | O_NONBLOCK));
    writer.join();
    const std::string log = Slurp(d / ".." / "bound.log");
    if (row.fine) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;
      EXPECT_NE(log.find(" PDBRead: atom count = "), std::string::npos) << log;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st << "\n" << log;
      EXPECT_NE(log.find(" ParseLoadPDB-ERR: a.fifo gave more than 1 MB, the most tessant holds "
                         "of a stream (TESSANT_STREAM_MB=1); nothing of it was used. Read it "
                         "from a file, or set TESSANT_STREAM_MB to a larger bound in "
                         "megabytes.\n"),
                std::string::npos)
          << log;
    }
    fs::remove(d / ".." / "bound.log");
    fs::remove_all(d);
  }
  ::signal(SIGPIPE, old_pipe);
}

// A morph written into descriptor 3 that the shell opened for appending on a
// regular file (3>>all.pdb) whose write fails part way (the file-size limit,
// with the file's old bytes near it; the morph's own temporary copy fits)
// leaves the file as it was, its old bytes whole and nothing after them, and
// the failure says so.
TEST(Output, CopyIntoAnAppendedFileCutShortPutsItBack) {
  const fs::path d = FreshDir("append");
  std::string old(100000, 'x');
  old += "END OF THE EARLIER MODELS\n";
  std::ofstream(d / "all.pdb", std::ios::binary) << old;
  std::ofstream(d / "script.tsn")
      << "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
             DataPath("hinge_b.pdb") +
             " end end\nreference end\nwrite interpolation steps 3 output /dev/fd/3 end end\n"
             "stop\n";
  const int fd = ::open((d / "all.pdb").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit limited = before;
  limited.rlim_cur = 200000;  // the morph is 138 kB
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const pid_t pid = StartTessant(d, d / ".." / "append.log", fd);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::close(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  const std::string log = Slurp(d / ".." / "append.log");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st << "\n" << log;
  EXPECT_NE(log.find("could not finish writing /dev/fd/3: File too large; /dev/fd/3 was put back "
                     "to the " + std::to_string(old.size()) + " bytes it held before\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(Slurp(d / "all.pdb") == old) << Slurp(d / "all.pdb").size() << " bytes";
  fs::remove(d / ".." / "append.log");
  fs::remove_all(d);
}

}  // namespace
