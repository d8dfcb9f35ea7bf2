// tolvekmap's MTZ file given as a stream (a FIFO, a pipe named /dev/fd/3):
// read whole, it gives the map the file gives; when its copy cannot be made
// whole (a file-size limit, an endless stream past the bound) the run stops
// with the cause before any reading, and no map is written. Its signals: a
// run ended by SIGTERM, SIGINT or SIGHUP while it writes its map leaves no
// temporary file, and the old map as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "../program_child.hpp"

namespace {

using program_child::Child;
using program_child::End;
using program_child::read_text;
using program_child::Spec;
using program_child::StreamWriter;
using program_child::names_in;

const std::string kMtz = std::string(TOLVEKMAP_TEST_DATA) + "/mtz/1cbs_map.mtz";

// A fresh folder of the test's own, removed with what it holds.
struct Folder {
  std::string path;
  Folder() {
    char p[] = "/tmp/tolvekmap_streamXXXXXX";
    path = ::mkdtemp(p) ? p : "";
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::vector<std::string> map_args(const std::string& mtz, const std::string& map) {
  return {"P 21 21 21", "45.65", "47.56", "77.61", "90", "90", "90", "1.8", "8.0",
          mtz,          "FWT",   "PHWT",  "",      map};
}

struct StreamCase {
  const char* name = "";
  bool endless = false;
  std::vector<std::string> env = {};
  long long file_size_limit = -1;
  std::string says = {};  // the cause said; empty: the map of the file is written
};

TEST(Streams, MtzReadOnceOrStoppedWithTheCause) {
  Folder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string ref_map = dir.path + "/ref.map";
  {
    Child child(Spec{TOLVEKMAP_EXE, map_args(kMtz, ref_map)});
    const End end = child.wait();
    ASSERT_EQ(end.status, 0) << end.out;
  }
  const std::string ref = read_text(ref_map);
  const std::string mtz = read_text(kMtz);
  ASSERT_GT(mtz.size(), 900000u);
  const StreamCase rows[] = {
      {"whole"},
      {"a file-size limit", false, {}, 512 * 1024,
       ": File too large (files this process writes may hold at most 524288 bytes: the limit "
       "of ulimit -f)"},
      // The MTZ file, then zeros without end.
      {"an endless stream", true, {"TOLVEK_STREAM_MB=1"}, -1,
       " whole: the stream gave more than 1 MB, the most a stream read is held in " + dir.path +
           " (TOLVEK_STREAM_MB=1)"},
  };
  for (const StreamCase& c : rows) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fifo ? ", FIFO" : ", /dev/fd/3"));
      const std::string stream = dir.path + (fifo ? "/fifo" : "/fd_link");
      const std::string map = dir.path + "/out.map";
      std::filesystem::remove(stream);
      std::filesystem::remove(map);
      StreamWriter writer(mtz, c.endless);
      Spec run{TOLVEKMAP_EXE, map_args(stream, map), {"TMPDIR=" + dir.path}};
      run.env.insert(run.env.end(), c.env.begin(), c.env.end());
      run.file_size_limit = c.file_size_limit;
      const End end = program_child::run_fed_by(run, stream, writer, fifo);
      if (!end.ended) {
        ADD_FAILURE() << "the run did not end: " << end.out;
        continue;
      }
      EXPECT_EQ(end.signal, 0);
      if (c.says.empty()) {
        EXPECT_EQ(end.status, 0) << end.out << end.err;
        EXPECT_TRUE(read_text(map) == ref) << "the map differs from the file's";
        continue;
      }
      EXPECT_EQ(end.status, 1) << end.out;
      const std::string said = "Failed to open file " + stream + " for reading reflection data";
      EXPECT_NE(end.out.find(said), std::string::npos) << end.out;
      EXPECT_NE(end.out.find(c.says), std::string::npos) << end.out;
      EXPECT_NE(end.err.find(c.says), std::string::npos) << end.err;
      EXPECT_FALSE(std::filesystem::exists(map));
    }
  }
}

// The run stops itself once its map's temporary exists, or between its
// making and its noting (the test hook TOLVEK_TEST_STOP_AT): the signal
// comes at that moment.
TEST(Signals, StopWhileWritingTheMapLeavesNoTemporary) {
  const struct rlimit no_core = {0, 0};  // QUIT's default leaves one
  ::setrlimit(RLIMIT_CORE, &no_core);
  const struct {
    const char* instant;
    int sig;
  } rows[] = {{"temporary", SIGTERM}, {"temporary", SIGINT},  {"temporary", SIGHUP},
              {"temporary", SIGQUIT}, {"temporary", SIGPIPE}, {"making", SIGTERM},
              {"making", SIGPIPE}};
  for (const auto& [instant, sig] : rows) {
    SCOPED_TRACE(std::string(instant) + ", " + strsignal(sig));
    Folder dir;
    const std::string map = dir.path + "/out.map";
    std::ofstream(map) << "the map as it was\n";
    Child child(Spec{TOLVEKMAP_EXE, map_args(kMtz, map),
                     {std::string("TOLVEK_TEST_STOP_AT=") + instant}});
    ASSERT_TRUE(child.wait_stopped()) << "the run did not stop at " << instant;
    const std::vector<std::string> held = names_in(dir.path);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[1].rfind("out.map.part", 0), 0u) << held[1];
    ::kill(child.pid(), sig);
    ::kill(child.pid(), SIGCONT);
    const End end = child.wait();
    ASSERT_TRUE(end.ended) << end.out;
    EXPECT_EQ(end.signal, sig) << "status " << end.status << ": " << end.out;
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.map"});
    EXPECT_EQ(read_text(map), "the map as it was\n");
  }
}

}  // namespace
