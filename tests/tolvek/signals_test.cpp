// A tolvek run ended by SIGTERM, SIGINT (as Ctrl-C sends it) or SIGHUP while
// it writes: the temporary file of its output is removed, the file it would
// have replaced stays as it was, and the run ends with the signal's status.
// The run stops itself once the temporary exists (the test hook
// TOLVEK_TEST_STOP_WITH_TEMPORARY), so the signal comes at that moment and
// not at a time the test guesses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "../program_child.hpp"
#include "tolvek_run.hpp"

namespace {

using program_child::Child;
using program_child::End;
using program_child::Spec;
using program_child::names_in;

TEST(Signals, StopWhileWritingLeavesNoTemporary) {
  const struct {
    int signal;
    bool ignored_from_start;  // nohup: the signal stays ignored, the run ends well
  } rows[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGHUP, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(strsignal(row.signal)) + (row.ignored_from_start ? ", ignored" : ""));
    ScratchDir dir;
    const std::string out = dir.file("out.mtz", "the file as it was\n");
    const std::string script = dir.file(
        "write.tvk", "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
                     "READ refl mtz file \"" + std::string(TEST_DATA_DIR) +
                         "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP\n"
                         "WRIT refl mtz file \"" + out + "\" coid FOBS SIGF\nXEND\n");
    Spec run{TOLVEK_EXE, {script}, {"TOLVEK_TEST_STOP_WITH_TEMPORARY=1"}};
    if (row.ignored_from_start) run.ignored = {row.signal};
    Child child(run);
    ASSERT_TRUE(child.wait_stopped()) << "the run did not stop with its temporary";
    const std::vector<std::string> held = names_in(dir.path);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[1].rfind("out.mtz.part", 0), 0u) << held[1];
    ::kill(child.pid(), row.signal);
    ::kill(child.pid(), SIGCONT);
    const End end = child.wait();
    ASSERT_TRUE(end.ended) << end.out;
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.mtz", "write.tvk"}));
    if (row.ignored_from_start) {
      EXPECT_EQ(end.status, 0) << end.out;
      EXPECT_EQ(read_whole(out).rfind("MTZ ", 0), 0u);
    } else {
      EXPECT_EQ(end.signal, row.signal) << "status " << end.status << ": " << end.out;
      EXPECT_EQ(read_whole(out), "the file as it was\n");
    }
  }
}

}  // namespace
