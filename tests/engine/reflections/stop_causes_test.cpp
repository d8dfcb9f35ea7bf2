// Stops that used to say what failed but not why: each keeps its message and
// adds the cause found, the file (and line), and what to do.
#include <filesystem>
#include <functional>

#include "refl_test_util.hpp"

namespace {

using StopCauses = EngineTest;

const std::string kCrystal = "XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n";

std::string read_cmd(const char* format, const std::string& path) {
  return std::string("READ refl ") + format + " file \"" + path + "\" coid FOBS SIGF\n";
}

// An mmCIF reflection loop of `n` rows from h = 1, F = `f`, sigma 1.
std::string refln_block(const char* name, int n, double f, const char* extra = "") {
  std::string t = std::string("data_") + name +
                  "\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
                  "_refln.F_meas_sigma_au\n" + extra;
  for (int i = 1; i <= n; ++i)
    t += std::to_string(i) + " 2 3 " + std::to_string(f) + " 1.0" +
         (*extra ? " 1" : "") + "\n";
  return t;
}

TEST_F(StopCauses, NameWhatWasFoundAndWhatToDo) {
  const std::string dir = temp_folder("stop_causes");
  const std::string folder = dir + "/data";
  std::filesystem::create_directory(folder);
  const std::string mtz = data_path("mtz/1cbs_map.mtz");
  const std::string shelx = dir + "/shelx.hkl";
  std::ofstream(shelx) << "\n   1   2   3  100.50    4.20\n   2   2   3  100.50    4.20\n";
  const std::string two = dir + "/two.cif";
  std::ofstream(two) << refln_block("first", 3, 10.0) << "#\n" << refln_block("second", 3, 10.0);
  const std::string big = dir + "/big.cif";
  std::ofstream(big) << refln_block("big", 3, 1000.0);  // intensities 1e6
  const struct {
    const char* what;
    std::string script;
    std::vector<std::string> says;  // in the log, in this order
  } cases[] = {
      {"a folder read as MTZ", kCrystal + read_cmd("mtz", folder) + "XEND\n",
       {" Failed to read MTZ file " + folder + ". \n" + folder +
        " is a folder, not a file: give the path of the reflection file\n"}},
      {"a folder written", kCrystal + read_cmd("mtz", mtz) +
                              "WRITE refl mtz file \"" + folder + "\" coid FOBS SIGF\nXEND\n",
       {"Cannot write \"" + folder + "\": it is a folder, not a file"}},
      {"an MTZ file read as CNS", kCrystal + read_cmd("cns", mtz) + "XEND\n",
       {" Failed to read CNS file " + mtz + ". \n" + mtz +
        " is an MTZ file (it begins with \"MTZ \"), not a CNS file: read it as one"}},
      {"bare h k l columns read as HKL", kCrystal + read_cmd("hkl", shelx) + "XEND\n",
       {"Failed to parse line: 1   2   3  100.50    4.20 \nFile " + shelx +
        " has no line beginning with HKL (line 2 is the first with text)", "SHELX layout"}},
      {"a second mmCIF data block", kCrystal + read_cmd("cif", two) + "XEND\n",
       {"Failed to read H \nIn file " + two + ", line 12: \"data_second\"\n",
        "A second data block begins there"}},
      // gemmi gives the file's d range as 1.80009 to 7.99918 A.
      {"RESO 8.0 alone", kCrystal + "RESO 8.0\n" + read_cmd("mtz", mtz) + "XEND\n",
       {" There is no reflection survived. \nOf the 14540 reflections read, 14540 lie outside "
        "the resolution limits in force, 8 to 99999 A, while the data span 1.801 to 7.999 A: "
        "none is left. To keep them, give XCRY RESO limits that overlap the data"}},
      {"a sigma cut-off above every reflection",
       kCrystal + "REJE amplitude sigcut=2000\n" + read_cmd("cif", big) + "XEND\n",
       {"There is no reflection survived. \nOf the 3 reflections read, 3 fall under the sigma "
        "cut-off 2000: none is left. To keep them, lower the sigma cut-off"}},
      // sqrt(1e6 / 99999.9) = 3.16: the amplitudes divided by 3.2 fit.
      {"scalepack intensities too large",
       kCrystal + read_cmd("cif", big) + "WRITE refl sca file \"" + dir +
           "/big.sca\" coid FOBS SIGF\nXEND\n",
       {"Reflection 1 2 3 does not fit the fixed fields of a scalepack record. \n",
        "Its intensity, 1e+06, does not fit a field of 8 characters (-9999.9 to 99999.9). "
        "Write the data as MTZ or mmCIF, which take any value, or divide the amplitudes by 3.2 "
        "or more first (intensities and their sigmas scale with the amplitudes squared).\n"}},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_in_child([&] { run_sections(c.script); });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    std::size_t at = 0;
    for (const std::string& s : c.says) {
      const std::size_t found = r.out.find(s, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": no \"" << s << "\" in\n" << r.out;
      if (found != std::string::npos) at = found + s.size();
    }
  }
  // Nothing was written beside the folder or into it.
  for (const std::string& e : folder_entries(dir))
    EXPECT_EQ(e.find(".part"), std::string::npos) << e;
  EXPECT_TRUE(folder_entries(folder).empty());
  std::filesystem::remove_all(dir);
}

// A flag column of one value marks no free set: the advice is to let XCRO
// choose one, not to take another flag.
TEST_F(StopCauses, AOneValueFreeColumnIsNotTakenForTheOtherConvention) {
  const std::string dir = temp_folder("one_flag");
  const std::string cif = dir + "/flags.cif";
  std::ofstream(cif) << refln_block("flags", 40, 10.0, "_refln.status\n");
  const ChildRun r = run_for_stderr(kCrystal + "READ refl cif file \"" + cif +
                                    "\" coid FOBS SIGF TEST\nXEND\nXCRO\nINPUT\nXEND\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("are 1: 40; the column holds no other value, so it marks no free set: let "
                       "XCRO choose one (PARA percent=5) or read a column of free flags; the set "
                       "read is used\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("INPUT free_flag="), std::string::npos) << r.out;
  std::filesystem::remove_all(dir);
}

// A NUL byte inside a line of a text reflection file (a binary file, or one
// damaged in transfer) stops the read: scanned as C text, the line would end
// at the NUL and the token before it would be read as if it were whole.
TEST_F(EngineTest, TextReflectionFilesWithANulByteAreRefused) {
  using namespace std::string_literals;
  const std::string stop = "has a NUL byte inside a line: a text reflection file holds none";
  const std::string refln = "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
                            "_refln.F_meas_au\n_refln.F_meas_sigma_au\n";
  const struct {
    const char* ext;
    std::string text;
    std::function<void(const char*)> read;
  } cases[] = {
      {".cif", refln + "1 2 3 30\0\0\x10""74.6 1\n"s,
       [](const char* p) { tq_read_refdata_mmcif_file(p, tq_alloc_mmcifdata()); }},
      {".hkl", "HKL    1  -2   3   12\0.4     5.6    45.0  0.8765\n"s,
       [](const char* p) { tq_read_refdata_hkl_file(p, tq_alloc_hkldata()); }},
      {".dtrek", "3 2 0 0\nnH\nnK\nnL\nfI\nfS\n1 2 3 4\0x 1\n"s,
       [](const char* p) { tq_read_refdata_dtrek_file(p, tq_alloc_dtrekdata()); }},
      {".sca", "    1\n -987\n   25.000   25.000   25.000   90.000  100.000   90.000 p21\n"
               "   1   2   3   100.0\0   10.0\n"s,
       [](const char* p) { tq_read_refdata_scalepack_file(p, tq_alloc_scalepackdata()); }},
      {".cns", "NREF=1\nDECL NAME=FOBS DOMAIN=RECI TYPE=REAL END\nINDE 1 2 3 FOBS= 10.5\0x\n"s,
       [](const char* p) { tq_read_refdata_cns_file(p, tq_alloc_cnsdata()); }},
  };
  for (const auto& c : cases) {
    const std::string path = temp_path(std::string("nul") + c.ext);
    std::ofstream(path, std::ios::binary) << c.text;
    REFL_EXPECT_FATAL(c.read(path.c_str()), stop) << c.ext;
    std::remove(path.c_str());
  }
}

}  // namespace
