// The free set as the reflection writers put it out: in the convention of
// each format (MTZ FreeR_flag 0, mmCIF status "f", CNS TEST 1), from the free
// set the engine knows (the split in force, else the flags read taken in the
// convention of the file they came from), never the flags copied as read.
#include <sstream>

#include "refl_test_util.hpp"

namespace {

const std::string kHead = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n";

// 1cbs_map.mtz: gemmi counts 1479 reflections with FREE 0 (free in the MTZ
// convention) and 13061 with FREE 1, of 14540.
constexpr int kTotal = 14540, kFreeZero = 1479, kFreeOne = 13061;

TEST_F(EngineTest, WritersPutTheFreeSetInTheirFormatsConvention) {
  const struct {
    const char* what;
    const char* split;  // an XCRO section, or none
    int nfree;
  } splits[] = {
      {"flags as read", "", kFreeZero},
      {"flag chosen", "XCRO\nINPU free_flag=1\nXEND\n", kFreeOne},
      {"random split", "XCRO\nPARA percent=5\nXEND\n", kTotal * 5 / 100},
  };
  const struct {
    const char* word;  // as in WRITE and READ
    const char* kind;  // free_count.py's
  } formats[] = {{"mtz", "mtz"}, {"cif", "cif"}, {"cns", "cns"}};
  const std::string dir = temp_folder("free_flags");
  std::string args;
  std::map<std::string, int> want;
  for (const auto& s : splits) {
    tq_renew_tolvek();
    captured([&] {
      run_sections(kHead + "READ refl mtz file " + data_path("mtz/1cbs_map.mtz") +
                   " coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n" + s.split);
    });
    for (const auto& f : formats) {
      const std::string path = dir + "/" + std::to_string(&s - splits) + "." + f.word;
      captured([&] {
        run_sections("XCRY\nWRITE refl " + std::string(f.word) + " file " + path +
                     " coid FOBS SIGF TEST\nXEND\n");
      });
      args += std::string(" ") + f.kind + ":" + path;
      want[path] = s.nfree;
    }
  }
  // The engine reads each file back with the default flag of its format.
  for (const auto& [path, nfree] : want) {
    tq_renew_tolvek();
    const std::string word = path.substr(path.rfind('.') + 1);
    const std::string label = word == "mtz" ? "FreeR_flag" : "TEST";
    captured([&] {
      run_sections(kHead + "READ refl " + word + " file " + path + " coid FOBS SIGF TEST=" +
                   label + "\nXEND\nXCRO\nINPU\nXEND\n");
    });
    EXPECT_EQ(tq_get_tqcross()->nfree, nfree) << path;
  }
  int status = 0;
  const std::string said =
      run_command("/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/free_count.py" + args, &status);
  for (const auto& [path, nfree] : want) std::remove(path.c_str());
  ::rmdir(dir.c_str());
  if (status == 77) GTEST_SKIP() << "python3-gemmi or python3-cctbx not installed";
  ASSERT_EQ(status, 0) << said;
  std::istringstream in(said);
  int lines = 0;
  for (std::string path, free_word, other_word; in >> path >> free_word;) {
    int nfree = 0, nother = 0;
    in >> nfree >> other_word >> nother;
    ++lines;
    EXPECT_EQ(nfree, want[path]) << path;
    EXPECT_EQ(nother, kTotal - want[path]) << path;
  }
  EXPECT_EQ(lines, 9) << said;
}

}  // namespace

// Free flags read from an MTZ column of reals are whole numbers that fit the
// 16-bit flag, or the read stops naming the column, how many fail and the
// first: 65536 would wrap to 0 (the free set) and 0.4 round to it. The edges
// of the range are kept as they are, one past either stops.
TEST_F(EngineTest, MtzFreeFlagsOutsideTheFlagRangeStop) {
  const std::vector<unsigned char> clean = read_bytes(data_path("mtz/1cbs_map.mtz"));
  constexpr int kColumns = 17, kFree = 3;
  auto flag = [](std::vector<unsigned char>& b, int row) {
    return reinterpret_cast<float*>(&b[80 + (static_cast<std::size_t>(row) * kColumns + kFree) * 4]);
  };
  const struct {
    const char* name;
    float first, second;  // at rows 100 and 200
    const char* stop;     // none: read as given
  } cases[] = {
      {"2^16", 65536.0f, 65537.0f, "2 free flags of TEST \\(column FREE\\) are not a whole number "
                                   "within -32768..32767.*the first is 65536, of reflection"},
      {"-2^16", -65536.0f, 1.0f, "1 free flag of TEST \\(column FREE\\) is not.*the first is -65536"},
      {"70000", 1.0f, 70000.0f, "1 free flag of TEST \\(column FREE\\) is not.*the first is 70000"},
      {"fraction", 0.4f, 1.0f, "1 free flag .*the first is 0.40"},
      {"beyond int", 3e9f, 3e9f, "2 free flags .*the first is 3000000000"},
      {"32768", 32768.0f, 1.0f,
       "1 free flag of TEST \\(column FREE\\) is not.*the first is 32768, of reflection"},
      {"-32769", 1.0f, -32769.0f,
       "1 free flag of TEST \\(column FREE\\) is not.*the first is -32769, of reflection"},
      {"whole and in range", 19.0f, -1.0f, nullptr},
      {"the range's edges", 32767.0f, -32768.0f, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = clean;
    *flag(bytes, 100) = c.first;
    *flag(bytes, 200) = c.second;
    const std::string path = temp_path("flags.mtz");
    write_bytes(path, bytes);
    const std::string script =
        kHead + "READ refl mtz file " + path + " coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n";
    if (c.stop) {
      EXPECT_FATAL(run_section(script), c.stop);
    } else {
      tq_renew_tolvek();
      captured([&] { run_section(script); });
      const tqrefdata* rd = tq_get_tqrefdata();
      ASSERT_EQ(rd->nrefl, kTotal);
      EXPECT_EQ(rd->TEST[100], static_cast<int>(c.first));
      EXPECT_EQ(rd->TEST[200], static_cast<int>(c.second));
    }
    std::remove(path.c_str());
  }
}
