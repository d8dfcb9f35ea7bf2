// Reflection files given to tolvek as streams (a FIFO, a pipe named
// /dev/fd/3): a stream is read once, whole, into a temporary file; when that
// copy cannot be made whole the run stops with the cause before any reading,
// and the stream is not opened again (a FIFO whose writer has gone would be
// waited on for ever; the rest of a pipe would pass for the whole file).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "../program_child.hpp"
#include "tolvek_run.hpp"

namespace {

using program_child::Child;
using program_child::End;
using program_child::Spec;
using program_child::StreamWriter;

const std::string kCrystal = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n";

// A CNS file of 1cbs (14540 reflections, 0.9 MB) written by tolvek itself.
std::string cns_of_1cbs(const ScratchDir& dir) {
  const std::string path = dir.path + "/1cbs.cns";
  const TolvekRun r = run_tolvek(
      {}, kCrystal + "READ refl mtz file \"" + TEST_DATA_DIR +
              "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP\nWRIT refl cns file \"" + path +
              "\" coid FOBS SIGF\nXEND\n");
  EXPECT_EQ(r.status, 0) << r.out;
  return read_whole(path);
}

// The script that reads `stream` as a CNS file and writes what it read.
std::string read_and_write(const std::string& stream, const std::string& out) {
  return kCrystal + "READ refl cns file \"" + stream + "\" coid FOBS SIGF\nWRIT refl mtz file \"" +
         out + "\" coid FOBS SIGF\nXEND\n";
}

struct StreamCase {
  const char* name = "";
  std::string bytes = {};
  bool endless = false;
  std::vector<std::string> env = {};
  long long file_size_limit = -1;
};

// Runs tolvek on a script that reads `c`'s bytes from a FIFO or a pipe named
// /dev/fd/3 (through a link in the test's folder) and writes them to an MTZ
// file; what it ended with, and whether the MTZ file was written.
struct StreamRun {
  End end;
  bool wrote = false;
};

StreamRun through(const ScratchDir& dir, const StreamCase& c, bool fifo) {
  const std::string stream = dir.path + (fifo ? "/fifo" : "/fd_link");
  const std::string out = dir.path + "/out.mtz";
  const std::string script = dir.file("read.tvk", read_and_write(stream, out));
  std::filesystem::remove(stream);
  std::filesystem::remove(out);
  StreamWriter writer(c.bytes, c.endless, c.endless ? "INDE 1 2 3 FOBS= 1.0 SIGMA= 0.1\n" : "");
  // The copy goes into the test's folder, unless the case names another.
  Spec run{TOLVEK_EXE, {script}, {"TMPDIR=" + dir.path}};
  run.env.insert(run.env.end(), c.env.begin(), c.env.end());
  run.file_size_limit = c.file_size_limit;
  StreamRun r;
  r.end = program_child::run_fed_by(run, stream, writer, fifo);
  r.wrote = std::filesystem::exists(out);
  return r;
}

// The control: a stream read whole gives what the file gives.
TEST(Streams, HeldWholeTheyReadAsTheFile) {
  ScratchDir dir;
  const std::string cns = cns_of_1cbs(dir);
  ASSERT_GT(cns.size(), 800000u);
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "/dev/fd/3");
    const StreamRun r = through(dir, {"whole", cns}, fifo);
    ASSERT_TRUE(r.end.ended) << "the run did not end: " << r.end.out;
    EXPECT_EQ(r.end.status, 0) << r.end.out << r.end.err;
    EXPECT_NE(r.end.out.find("Total number of reflections used     : 14540"), std::string::npos)
        << r.end.out;
    EXPECT_TRUE(r.wrote);
  }
}

// A copy that cannot be made whole stops the run with its cause, in the log
// and on standard error, before any reading: nothing is written, and no
// reader takes the rest of the stream (which, from a pipe, would be read as a
// shorter file, and from a FIFO whose writer has gone would be waited on for
// ever). The causes: more than the bound of a stream (TOLVEK_STREAM_MB), an
// endless stream among them; a file-size limit (ulimit -f), which the copy
// meets as a failed write, not as death by SIGXFSZ; a temporary folder that
// does not exist.
TEST(Streams, CopyThatCannotBeMadeWholeStopsBeforeAnyRead) {
  ScratchDir dir;
  const std::string cns = cns_of_1cbs(dir);
  ASSERT_GT(cns.size(), 800000u);
  const std::string none = dir.path + "/no_folder";
  const struct {
    StreamCase c;
    std::string says;
  } rows[] = {
      {{"an endless stream", cns, true, {"TOLVEK_STREAM_MB=1"}},
       "whole: the stream gave more than 1 MB, the most a stream read is held in " + dir.path +
           " (TOLVEK_STREAM_MB=1). Read the data from a file, or set TOLVEK_STREAM_MB"},
      // After the first megabyte, what is left would read as a CNS file.
      {{"a stream past the bound", cns + cns, false, {"TOLVEK_STREAM_MB=1"}},
       "whole: the stream gave more than 1 MB"},
      {{"a file-size limit", cns, false, {}, 512 * 1024},
       ": File too large (files this process writes may hold at most 524288 bytes: the limit "
       "of ulimit -f)"},
      {{"no temporary folder", cns, false, {"TMPDIR=" + none}},
       ": No such file or directory (there is no folder " + none + ")"},
  };
  for (const auto& row : rows) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(row.c.name) + (fifo ? ", FIFO" : ", /dev/fd/3"));
      const StreamRun r = through(dir, row.c, fifo);
      if (!r.end.ended) {
        ADD_FAILURE() << "the run did not end: " << r.end.out;
        continue;
      }
      EXPECT_EQ(r.end.signal, 0);
      EXPECT_EQ(r.end.status, 1) << r.end.out;
      const std::string stream = dir.path + (fifo ? "/fifo" : "/fd_link");
      const std::string cause = "Failed to open cns reflection file: " + stream;
      EXPECT_NE(r.end.out.find(cause), std::string::npos) << r.end.out;
      EXPECT_NE(r.end.out.find(row.says), std::string::npos) << r.end.out;
      EXPECT_NE(r.end.err.find(row.says), std::string::npos) << r.end.err;
      EXPECT_EQ(r.end.out.find("Total number of reflections"), std::string::npos) << r.end.out;
      EXPECT_FALSE(r.wrote);
    }
  }
}

// A stream gives its bytes once: a second READ of the pipe an earlier READ
// of the job took is told so, with the cure, not blamed on the file (which
// would hold "no reflection record"). Both cures run: the second READ from a
// stream of its own (/dev/fd/4, a second pipe), or from a file.
TEST(Streams, SecondReadOfAPipeSaysAnEarlierReadTookIt) {
  ScratchDir dir;
  const std::string cns = cns_of_1cbs(dir);
  const std::string file = dir.file("copy.cns", cns);
  const auto two_reads = [&](const std::string& second) {
    return kCrystal + "READ refl cns file \"/dev/fd/3\" coid FOBS SIGF\nXEND\nXCRY\n"
                      "READ refl cns file \"" + second + "\" coid FOBS SIGF\nXEND\n";
  };
  const struct {
    const char* what;
    std::string second;  // the second READ's path
    bool fine;
  } rows[] = {
      {"the same pipe", "/dev/fd/3", false},
      {"a second pipe", "/dev/fd/4", true},
      {"a file", file, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string script = dir.file("two.tvk", two_reads(row.second));
    int first[2], second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    Spec run{TOLVEK_EXE, {script}, {"TMPDIR=" + dir.path}};
    run.give_fd = first[0];
    run.give_fd2 = second[0];
    Child child(run);
    ::close(first[0]);
    ::close(second[0]);
    StreamWriter one(cns, false), two(cns, false);
    one.into_descriptor(first[1]);
    two.into_descriptor(second[1]);
    const End end = child.wait();
    ASSERT_TRUE(end.ended) << end.out;
    if (row.fine) {
      EXPECT_EQ(end.status, 0) << end.out;
      continue;
    }
    EXPECT_EQ(end.status, 1) << end.out;
    const std::string says =
        "Cannot read /dev/fd/3: it is a stream that an earlier READ of this job already took "
        "whole, and a stream gives its bytes once. Read the data from a file, or give this READ "
        "a stream of its own (a second descriptor: /dev/fd/4 with 4<(...)).";
    EXPECT_NE(end.out.find("Failed to open cns reflection file: /dev/fd/3\n" + says),
              std::string::npos)
        << end.out;
    EXPECT_NE(end.err.find(says), std::string::npos) << end.err;
  }
}

// A stream's copy that runs out of space in TMPDIR (TOLVEK_STREAM_MB raised
// the bound past the space free there) names the cure, and the cure works: a
// folder with more free space in TMPDIR. The small folder is a tmpfs of the
// test's own, mounted where only this process sees it; where no mount can be
// made (no privilege) the test skips, saying why.
TEST(Streams, CopyOutOfSpaceNamesACureThatWorks) {
  ScratchDir dir;
  const std::string cns = cns_of_1cbs(dir);
  const std::string small = dir.path + "/small";
  std::filesystem::create_directory(small);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no folder of a small file system can be made here: " << std::strerror(errno);
  const struct {
    std::string tmpdir;
    bool fine;
  } rows[] = {{small, false}, {dir.path, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tmpdir);
    const StreamRun r =
        through(dir, {"full", cns, false, {"TMPDIR=" + row.tmpdir, "TOLVEK_STREAM_MB=100"}}, false);
    ASSERT_TRUE(r.end.ended) << r.end.out;
    if (row.fine) {
      EXPECT_EQ(r.end.status, 0) << r.end.out;
      EXPECT_TRUE(r.wrote);
      continue;
    }
    EXPECT_EQ(r.end.status, 1) << r.end.out;
    const std::string says = "Cannot write the temporary file in " + small + " that holds " +
                             dir.path + "/fd_link: No space left on device (TOLVEK_STREAM_MB=100 "
                             "let the stream past the space free there). Read the data from a "
                             "file, or name a folder with more free space in TMPDIR.";
    EXPECT_NE(r.end.out.find(says), std::string::npos) << r.end.out;
    EXPECT_FALSE(r.wrote);
  }
  ::umount(small.c_str());
}

}  // namespace
