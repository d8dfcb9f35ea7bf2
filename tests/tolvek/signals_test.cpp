// A tolvek run ended by a signal whose default ends it (TERM, INT as Ctrl-C
// sends it, HUP, QUIT as Ctrl-\ sends it, PIPE, ALRM, USR1, USR2, XCPU) while
// it writes: the temporary file of its output is removed, whether the signal
// comes once it is noted or between its making and its noting, the --waters
// trial file included; the file it would have replaced stays as it was, and
// the run ends with the signal's status. A copy into a descriptor open on a
// regular file (3>>acc, 3>m) cut short by a signal or a failure puts the file
// back to the size it had. The run stops itself at the instant (the test
// hook TOLVEK_TEST_STOP_AT), so the signal comes at that moment and not at a
// time the test guesses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "../program_child.hpp"
#include "tolvek_run.hpp"

namespace {

using program_child::Child;
using program_child::End;
using program_child::Spec;
using program_child::names_in;

// A script that reads 1cbs and writes its amplitudes as MTZ to `out`.
std::string write_script(const std::string& out) {
  return "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
         "READ refl mtz file \"" + std::string(TEST_DATA_DIR) +
         "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP\n"
         "WRIT refl mtz file \"" + out + "\" coid FOBS SIGF\nXEND\n";
}

// QUIT's default leaves a core, which a test does not want.
void no_core_files() {
  const struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

TEST(Signals, StopWhileWritingLeavesNoTemporary) {
  no_core_files();
  const struct {
    const char* instant;  // where the run stops itself (TOLVEK_TEST_STOP_AT)
    int signal;
    bool waters;              // the --waters trial file is the temporary
    bool ignored_from_start;  // nohup: the signal stays ignored, the run ends well
  } rows[] = {
      {"making", SIGTERM, false, false},    {"making", SIGINT, false, false},
      {"temporary", SIGTERM, false, false}, {"temporary", SIGINT, false, false},
      {"temporary", SIGHUP, false, false},  {"temporary", SIGQUIT, false, false},
      {"temporary", SIGPIPE, false, false}, {"temporary", SIGALRM, false, false},
      {"temporary", SIGUSR1, false, false}, {"temporary", SIGUSR2, false, false},
      {"temporary", SIGXCPU, false, false}, {"temporary", SIGHUP, false, true},
      {"making", SIGTERM, true, false},     {"temporary", SIGQUIT, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.instant) + ", " + strsignal(row.signal) +
                 (row.waters ? ", the --waters trial" : "") +
                 (row.ignored_from_start ? ", ignored" : ""));
    ScratchDir dir;
    const std::string out = dir.file("out.mtz", "the file as it was\n");
    const std::string script = dir.file("write.tvk", write_script(out));
    std::vector<std::string> args{script};
    if (row.waters) args.insert(args.begin(), {"--waters", dir.path + "/wat.pdb"});
    Spec run{TOLVEK_EXE, args, {std::string("TOLVEK_TEST_STOP_AT=") + row.instant}};
    if (row.ignored_from_start) run.ignored = {row.signal};
    Child child(run);
    ASSERT_TRUE(child.wait_stopped()) << "the run did not stop at " << row.instant;
    const std::vector<std::string> held = names_in(dir.path);
    ASSERT_EQ(held.size(), 3u);
    const std::string temporary = row.waters ? "wat.pdb.part" : "out.mtz.part";
    EXPECT_EQ(held[1].rfind(temporary, 0), 0u) << held[1];
    ::kill(child.pid(), row.signal);
    ::kill(child.pid(), SIGCONT);
    const End end = child.wait();
    ASSERT_TRUE(end.ended) << end.out;
    if (row.ignored_from_start) {
      EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.mtz", "write.tvk"}));
      EXPECT_EQ(end.status, 0) << end.out;
      EXPECT_EQ(read_whole(out).rfind("MTZ ", 0), 0u);
    } else {
      EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.mtz", "write.tvk"}));
      EXPECT_EQ(end.signal, row.signal) << "status " << end.status << ": " << end.out;
      EXPECT_EQ(read_whole(out), "the file as it was\n");
    }
  }
}

// WRITE into "/dev/fd/3" that the shell opened on a regular file, for
// appending (3>>acc: a file that gathers the results of many runs) or
// truncated (3>acc). A stop signal during the copy, or a write that fails
// part way (the file-size limit, with the file's old bytes near it), leaves
// the file as it was before the run: its old bytes whole and nothing after
// them. The failure says so. SIGPIPE is held back for the copy (a write
// into a pipe whose reader left must fail and be told): a PIPE sent then
// ends the run once the copy is whole.
TEST(Signals, CopyIntoADescriptorCutShortPutsTheFileBack) {
  no_core_files();
  std::string old(200000, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 23);
  old += "END OF THE EARLIER RESULTS\n";
  const struct {
    const char* what;
    bool append;
    int signal;             // 0: a failure, no signal
    long long size_limit;   // ulimit -f in bytes: the output's copy fits, the file's end not
    bool whole;             // the output is whole after the old bytes
  } rows[] = {
      {"appended, TERM", true, SIGTERM, -1, false},
      {"appended, INT", true, SIGINT, -1, false},
      {"appended, QUIT", true, SIGQUIT, -1, false},
      {"appended, PIPE", true, SIGPIPE, -1, true},
      {"truncated, TERM", false, SIGTERM, -1, false},
      {"appended, past the file-size limit", true, 0, 400000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    const std::string acc = dir.file("acc", old);
    const std::string script = dir.file("write.tvk", write_script("/dev/fd/3"));
    const int fd = ::open(acc.c_str(), O_WRONLY | O_CLOEXEC | (row.append ? O_APPEND : O_TRUNC));
    ASSERT_GE(fd, 0);
    Spec run{TOLVEK_EXE, {script}, {}};
    run.give_fd = fd;
    run.file_size_limit = row.size_limit;
    if (row.signal) run.env = {"TOLVEK_TEST_STOP_AT=copying"};
    Child child(run);
    ::close(fd);
    if (row.signal) {
      ASSERT_TRUE(child.wait_stopped()) << "the run did not stop in its copy";
      EXPECT_GT(std::filesystem::file_size(acc), row.append ? old.size() : 0u);
      ::kill(child.pid(), row.signal);
      ::kill(child.pid(), SIGCONT);
    }
    const End end = child.wait();
    ASSERT_TRUE(end.ended) << end.out;
    const std::string now = read_whole(acc);
    if (row.whole) {
      EXPECT_EQ(now.substr(0, old.size()), old);
      EXPECT_EQ(now.substr(old.size(), 4), "MTZ ");
      EXPECT_NE(now.find("MTZENDOFHEADERS", old.size()), std::string::npos);
    } else {
      EXPECT_EQ(now == (row.append ? old : ""), true)
          << "the file holds " << now.size() << " bytes";
    }
    if (row.signal) {
      EXPECT_EQ(end.signal, row.signal) << "status " << end.status << ": " << end.out;
    } else {
      EXPECT_EQ(end.status, 1) << end.out;
      EXPECT_NE(end.err.find("Cannot write /dev/fd/3: File too large"), std::string::npos)
          << end.err;
      EXPECT_NE(end.err.find("; /dev/fd/3 was put back to the " + std::to_string(old.size()) +
                             " bytes it held before"),
                std::string::npos)
          << end.err;
    }
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"acc", "write.tvk"}));
  }
}

}  // namespace
