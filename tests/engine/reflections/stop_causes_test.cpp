// Stops that used to say what failed but not why: each keeps its message and
// adds the cause found, the file (and line), and what to do.
#include <filesystem>
#include <functional>
#include <limits>

#include "refl_test_util.hpp"
#include "scaling/newton.hpp"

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
                  "_refln.F_meas_sigma_au\n" +
                  extra;
  for (int i = 1; i <= n; ++i)
    t += std::to_string(i) + " 2 3 " + std::to_string(f) + " 1.0" + (*extra ? " 1" : "") + "\n";
  return t;
}

TEST_F(StopCauses, NameWhatWasFoundAndWhatToDo) {
  const std::string dir = temp_folder("stop_causes");
  const std::string folder = dir + "/data";
  std::filesystem::create_directory(folder);
  const std::string mtz = data_path("mtz/1cbs_map.mtz");
  const std::string unmerged = data_path("tolvekmap/1cbs_unmerged.mtz");
  const std::string shelx = dir + "/shelx.hkl";
  std::ofstream(shelx) << "\n   1   2   3  100.50    4.20\n   2   2   3  100.50    4.20\n";
  const std::string two = dir + "/two.cif";
  std::ofstream(two) << refln_block("first", 3, 10.0) << "#\n" << refln_block("second", 3, 10.0);
  const std::string commented = dir + "/commented.cif";
  std::ofstream(commented) << "#\n# 1\n# -987\n\n" << refln_block("first", 3, 10.0);
  const std::string big = dir + "/big.cif";
  std::ofstream(big) << refln_block("big", 3, 1000.0);  // intensities 1e6
  const std::string sca = dir + "/data.sca";
  std::ofstream(sca) << "    1\n -987\n  45.650  47.560  77.610  90.000  90.000  90.000 p212121\n"
                        "   1   2   3   100.0    10.0\n";
  const std::string cns = dir + "/data.cns";
  std::ofstream(cns) << " NREFlection=1\n DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
                        " INDE 1 2 3 FOBS= 10.0\n";
  const struct {
    const char* what;
    std::string script;
    std::vector<std::string> says;  // in the log, in this order
  } cases[] = {
      {"a folder read as MTZ",
       kCrystal + read_cmd("mtz", folder) + "XEND\n",
       {" Failed to read MTZ file " + folder + ". \n" + folder +
        " is a folder, not a file: give the path of the reflection file\n"}},
      {"a folder written",
       kCrystal + read_cmd("mtz", mtz) + "WRITE refl mtz file \"" + folder +
           "\" coid FOBS SIGF\nXEND\n",
       {"Cannot write \"" + folder + "\": it is a folder, not a file"}},
      {"an MTZ file read as CNS",
       kCrystal + read_cmd("cns", mtz) + "XEND\n",
       {" Failed to read CNS file " + mtz + ". \n" + mtz +
        " is an MTZ file (it begins with \"MTZ \"), not a CNS file: read it as one"}},
      {"an mmCIF file read as CNS",
       kCrystal + read_cmd("cns", two) + "XEND\n",
       {" Failed to read CNS file " + two + ". \n" + two +
        " is an mmCIF file (its first line of text, \"data_first\", begins a data block), not a "
        "CNS file: read it as one (READ refl cif file ...)\n"}},
      {"an mmCIF file read as scalepack",
       kCrystal + read_cmd("sca", two) + "XEND\n",
       {"is an mmCIF file (its first line of text, \"data_first\", begins a data block), not a "
        "scalepack file"}},
      {"a scalepack file read as CNS",
       kCrystal + read_cmd("cns", sca) + "XEND\n",
       {"cns file " + sca + " holds no reflection record. It is a scalepack file (its first "
        "lines are \"1\" and \"-987\"): read it as one (READ refl sca file ...).\n"}},
      {"a CNS file read as mmCIF",
       kCrystal + read_cmd("cif", cns) + "XEND\n",
       {"mmcif file \"" + cns + "\" does not have a \"loop_\" line.\nIt is a CNS file (it has "
        "NREFlection, DECLare or INDE statements): read it as one (READ refl cns file ...).\n"}},
      {"a CNS file read as scalepack",
       kCrystal + read_cmd("sca", cns) + "XEND\n",
       {"Line 1 of scalepack file " + cns + " is not a header's first line, the number 1: \" "
        "NREFlection=1\". ",
        "It is a CNS file (it has NREFlection, DECLare or INDE statements): read it as one (READ "
        "refl cns file ...).\n"}},
      {"a scalepack file read as d*TREK",
       kCrystal + read_cmd("dtr", sca) + "XEND\n",
       {"Failed to read the first line in file " + sca + "\nIt is a scalepack file (its first "
        "lines are \"1\" and \"-987\"): read it as one (READ refl sca file ...).\n"}},
      // Told from the bytes the read's path check took: a file that does
      // not begin with "MTZ " is no MTZ file, and names its format.
      {"a CNS file read as MTZ",
       kCrystal + read_cmd("mtz", cns) + "XEND\n",
       {" Failed to read MTZ file " + cns + ". \n" + cns +
        " is a CNS file (it has NREFlection, DECLare or INDE statements), not an MTZ file: read "
        "it as one (READ refl cns file ...)\n"}},
      {"a scalepack file read as HKL",
       kCrystal + read_cmd("hkl", sca) + "XEND\n",
       {"File " + sca + " has no line beginning with HKL (line 1 is the first with text). It is "
        "a scalepack file (its first lines are \"1\" and \"-987\"): read it as one (READ refl "
        "sca file ...).\n"}},
      {"an mmCIF file after a header of comments, read as d*TREK",
       kCrystal + read_cmd("dtr", commented) + "XEND\n",
       {" Failed to read d*trek file " + commented + ". \n" + commented +
        " is an mmCIF file (its first line of text, \"data_first\", begins a data block), not a "
        "d*trek file: read it as one (READ refl cif file ...)\n"}},
      {"bare h k l columns read as HKL",
       kCrystal + read_cmd("hkl", shelx) + "XEND\n",
       {"Failed to parse line: 1   2   3  100.50    4.20 \nFile " + shelx +
            " has no line beginning with HKL (line 2 is the first with text)",
        "SHELX layout"}},
      {"a second mmCIF data block",
       kCrystal + read_cmd("cif", two) + "XEND\n",
       {"Failed to read H \nIn file " + two + ", line 12: \"data_second\"\n",
        "A second data block begins there"}},
      // gemmi gives the file's d range as 1.80009 to 7.99918 A.
      {"RESO 8.0 alone",
       kCrystal + "RESO 8.0\n" + read_cmd("mtz", mtz) + "XEND\n",
       {" There is no reflection survived. \nOf the 14540 reflections read, 14540 lie outside "
        "the resolution limits in force, 8 to 99999 A, while the data span 1.801 to 7.999 A: "
        "none is left. To keep them, give XCRY RESO limits that overlap the data"}},
      {"a sigma cut-off above every reflection",
       kCrystal + "REJE amplitude sigcut=2000\n" + read_cmd("cif", big) + "XEND\n",
       {"There is no reflection survived. \nOf the 3 reflections read, 3 fall under the sigma "
        "cut-off 2000: none is left. To keep them, lower the sigma cut-off"}},
      // Unmerged observations (tools/gen_unmerged_mtz.py: M/ISYM and BATCH
      // columns) are no reflection data: the read stops for tolvek as for
      // tolvekmap.
      {"an unmerged MTZ file",
       kCrystal + "READ refl mtz file \"" + unmerged + "\" coid FOBS=FP SIGF=SIGFP\nXEND\n",
       {" Failed to read MTZ file " + unmerged + ". \n" + unmerged +
        " holds unmerged data (column M/ISYM of type Y): refinement and maps need merged data, "
        "one value for each unique reflection, and each observation would be taken as a "
        "reflection of its own; merge the observations first\n"}},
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
  const std::string refln =
      "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
      "_refln.F_meas_au\n_refln.F_meas_sigma_au\n";
  const struct {
    const char* ext;
    std::string text;
    std::function<void(const char*)> read;
  } cases[] = {
      {".cif",
       refln + "1 2 3 30\0\0\x10"
               "74.6 1\n"s,
       [](const char* p) { tq_read_refdata_mmcif_file(p, tq_alloc_mmcifdata()); }},
      {".hkl", "HKL    1  -2   3   12\0.4     5.6    45.0  0.8765\n"s,
       [](const char* p) { tq_read_refdata_hkl_file(p, tq_alloc_hkldata()); }},
      {".dtrek", "3 2 0 0\nnH\nnK\nnL\nfI\nfS\n1 2 3 4\0x 1\n"s,
       [](const char* p) { tq_read_refdata_dtrek_file(p, tq_alloc_dtrekdata()); }},
      {".sca",
       "    1\n -987\n   25.000   25.000   25.000   90.000  100.000   90.000 p21\n"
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

namespace {

// Intensities read as amplitudes: typed J by the file, or spread within
// resolution shells as intensities are (tools/gen_read_check_mtz.py: FP^2 of
// 1cbs to 3 A, typed J and typed F). The amplitudes themselves name nothing.
TEST_F(StopCauses, IntensitiesReadAsAmplitudesAreNamedAsTheCause) {
  const struct {
    const char* file;
    const char* items;
    std::string says;  // "" for nothing
  } cases[] = {
      {"reflections/1cbs_intensities.mtz", "FOBS=I SIGF=SIGI",
       "The data are a likely cause: column I (read as FOBS) of " +
           data_path("reflections/1cbs_intensities.mtz") +
           " is of type J, an intensity, and intensities read as amplitudes match no model's "
           "structure factors. Amplitudes are needed"},
      {"reflections/1cbs_intensities_typed_f.mtz", "FOBS=I SIGF=SIGI",
       "The data are a likely cause: the values of column I (read as FOBS) of " +
           data_path("reflections/1cbs_intensities_typed_f.mtz") +
           " (the largest 1.7281e+06) are spread as intensities are, not amplitudes: within "
           "shells of resolution <F^2>/<F>^2 is 2."},
      {"mtz/1cbs_map.mtz", "FOBS=FP SIGF=SIGFP", ""},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_in_child([&] {
      captured([&] {
        run_sections(kCrystal + "RESO 3.0 100\nREAD refl mtz file \"" + data_path(c.file) +
                     "\" coid " + c.items + "\nXEND\n");
      });
      std::printf("[%s]", tq_refl_intensity_cause().c_str());
      std::fflush(stdout);
      std::_Exit(0);
    });
    EXPECT_EQ(r.exit_code, 0) << c.file << "\n" << r.out;
    if (c.says.empty())
      EXPECT_EQ(r.out, "[]") << c.file;
    else
      EXPECT_EQ(r.out.rfind("[" + c.says, 0), 0u) << c.file << "\n" << r.out;
  }
}

// A read that gives no FOBS (intensities, or one side of a Friedel pair,
// without their sigma; items the file does not hold) stops the step that
// needs it, saying why and what to read, told from the file's own columns:
// the sigma to add, the columns that give FOBS, or that none does. The read
// the stop advises runs.
TEST_F(StopCauses, NoAmplitudesNameTheSigmaTheReadLeftOut) {
  const std::string model = "XMOD\nREAD PDB FILE \"" + data_path("pdb/1cbs.cif.gz") +
                            "\"\nXEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
                            "XFCC\nCALC\nSCAL\nXEND\n";
  const std::string intensities = data_path("reflections/1cbs_intensities.mtz");
  const std::string map = data_path("mtz/1cbs_map.mtz");
  // A CNS file of the same intensities without their sigmas.
  const std::string cns = temp_path("iobs_only.cns");
  run_in_child([&] {
    run_sections(kCrystal + "READ refl mtz file \"" + intensities +
                 "\" coid IOBS=I SIGI=SIGI TEST=FREE\nWRITE refl cns file \"" + cns +
                 "\" coid IOBS TEST\nXEND\n");
  });
  const std::string holds = "none gives amplitudes with their sigmas, or intensities with "
                            "theirs, so this file gives no FOBS. Read FOBS and SIGF (or "
                            "intensities with their sigmas) from a file that holds them.\n";
  const struct {
    std::string read;
    std::string says;
    std::string advised;  // the read the stop advises
  } cases[] = {
      {"mtz file \"" + intensities + "\" coid IOBS=I TEST=FREE",
       "The read names the intensities IOBS=I without their sigma (SIGI): intensities become "
       "amplitudes (FOBS and SIGF) only with their sigmas. Add SIGI=SIGI to the read's items.\n",
       "mtz file \"" + intensities + "\" coid IOBS=I TEST=FREE SIGI=SIGI"},
      {"mtz file \"" + data_path("reflections/1cbs_ipm.mtz") + "\" coid IP=I(+) TEST=FREE",
       "The read names the intensities IP=I(+) without their sigma (SIGIP): intensities become "
       "amplitudes (FOBS and SIGF) only with their sigmas. Add SIGIP=SIGI(+) to the read's "
       "items.\n",
       "mtz file \"" + data_path("reflections/1cbs_ipm.mtz") +
           "\" coid IP=I(+) TEST=FREE SIGIP=SIGI(+)"},
      {"mtz file \"" + map + "\" coid FP=FP TEST=FREE",
       "The read names the amplitudes FP=FP without their sigma (SIGFP): a Friedel pair's "
       "amplitudes become FOBS and SIGF only with their sigmas. Add SIGFP=SIGFP to the read's "
       "items, or read merged amplitudes as FOBS=FP SIGF=SIGFP.\n",
       "mtz file \"" + map + "\" coid FP=FP TEST=FREE SIGFP=SIGFP"},
      // The items' own labels, F(+) and SIGF(+), are not in the file: its
      // merged amplitudes are FP SIGFP.
      {"mtz file \"" + map + "\" coid FP SIGFP TEST=FREE",
       "None of the columns read gives amplitudes. The file's columns are H K L FREE FP SIGFP FC "
       "PHIC FC_ALL PHIC_ALL FWT PHWT DELFWT PHDELWT FOM FC_ALL_LS PHIC_ALL_LS: read FOBS=FP "
       "SIGF=SIGFP.\n",
       "mtz file \"" + map + "\" coid FOBS=FP SIGF=SIGFP TEST=FREE"},
      // No sigma at all (tools/gen_no_sigma_mtz.py): the file gives no FOBS,
      // the file of these intensities with their sigmas does.
      {"mtz file \"" + data_path("reflections/1cbs_imean_no_sigma.mtz") +
           "\" coid IMEAN TEST=FREE",
       "The read names the intensities IMEAN=IMEAN without their sigma (SIGIMEAN): intensities "
       "become amplitudes (FOBS and SIGF) only with their sigmas. The file's columns are H K L "
       "IMEAN FREE: " + holds,
       "mtz file \"" + intensities + "\" coid IMEAN=I SIGIMEAN=SIGI TEST=FREE"},
      {"cns file \"" + cns + "\" coid IOBS TEST",
       "The read names the intensities IOBS without their sigma (SIGI): intensities become "
       "amplitudes (FOBS and SIGF) only with their sigmas. The file's items are IOBS TEST: " +
           holds,
       "mtz file \"" + intensities + "\" coid IOBS=I SIGI=SIGI TEST=FREE"},
      {"cns file \"" + cns + "\" coid FOBS SIGF TEST",
       "None of the columns read gives amplitudes. The file's items are IOBS TEST: " + holds,
       "mtz file \"" + intensities + "\" coid IOBS=I SIGI=SIGI TEST=FREE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    for (const bool advised : {false, true}) {
      const ChildRun r = run_in_child([&] {
        run_sections(kCrystal + "RESO 3.0 100\nREAD refl " + (advised ? c.advised : c.read) +
                     "\nXEND\n" + model);
      });
      if (advised) {
        EXPECT_EQ(r.exit_code, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
        continue;
      }
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.out.find("The reflection data have no observed amplitudes (FOBS).\n" + c.says),
                std::string::npos)
          << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    }
  }
  std::remove(cns.c_str());
}

// A fit that stops on intensities read as amplitudes names them: with the
// B values of a model that leave nothing to match (every B at 1000 A^2, at
// 3 A), a minimisation whose target is not finite stops at once, and the stop
// gives both causes.
TEST_F(StopCauses, AFitThatStopsOnIntensitiesNamesThem) {
  const ChildRun r = run_in_child([&] {
    run_sections("XMOD\nREAD PDB FILE \"" + data_path("pdb/1cbs.cif.gz") + "\"\nXEND\n" + kCrystal +
                 "RESO 3.0 100\nREAD refl mtz file \"" +
                 data_path("reflections/1cbs_intensities.mtz") +
                 "\" coid FOBS=I SIGF=SIGI TEST=FREE\nXEND\nXMOL\nHYDR NO\nXEND\n");
    tqatomb* ab = tq_get_tqatomb();
    for (int i = 0; i < ab->niso; ++i) ab->b_list[i] = 1000.0;
    double x[8] = {}, work[16];
    double** H = tq_new_2d_double_array(1, 1, "test_h");
    tq_newton_minimize(
        1, x, H, x + 1, x + 2, x + 3, x + 4, x + 5, x + 6, 2, work, 16, 5, 5, 1e-8, 0,
        [](int, int, int, double* f, double* g, double** h) {
          *f = std::numeric_limits<double>::infinity();
          if (g) g[0] = 0.0;
          if (h) h[0][0] = 1.0;
        },
        [](int, double*) {}, [](int, double*) {}, 0);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("The target value is not finite (inf) at iteration 0.\nThe model's B "),
            std::string::npos)
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_NE(r.out.find("of those of atoms at rest, too faint for any scale to match to the data."),
            std::string::npos);
  EXPECT_NE(r.out.find("The data are a likely cause: column I (read as FOBS) of "),
            std::string::npos);
}

// MTZ labels are case-sensitive: fp and FP are two columns of one file
// (tools/gen_read_check_mtz.py: FP = 100 + h, fp = 200 + h). Each label reads
// its own column; a label that matches only when case is ignored stops,
// naming the file's label.
TEST_F(StopCauses, MtzLabelsMatchWithCase) {
  const std::string file = data_path("reflections/case_labels.mtz");
  const struct {
    const char* items;
    double first;      // FOBS of the first reflection read
    const char* says;  // the stop's text, or null
  } cases[] = {
      {"FOBS=FP SIGF=SIGFP", 101.0, nullptr},
      {"FOBS=fp SIGF=sigfp", 201.0, nullptr},
      {"FOBS=case/fp SIGF=case/sigfp", 201.0, nullptr},
      {"FOBS=Fp SIGF=SIGFP", 0.0,
       "The file has no column \"Fp\" (asked for FOBS), but one labelled \"FP\": MTZ labels are "
       "case-sensitive; give the label as the file writes it (FOBS=FP)\n"},
      {"FOBS=CASE/FP SIGF=SIGFP", 0.0,
       "The file has no column \"CASE/FP\" (asked for FOBS), but one labelled \"case/FP\""},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_in_child([&] {
      run_sections(kCrystal + "READ refl mtz file \"" + file + "\" coid " + c.items + "\nXEND\n");
      std::printf("[%g]", static_cast<double>(tq_get_tqrefdata()->FOBS[0]));
      std::fflush(stdout);
      std::_Exit(0);
    });
    if (c.says) {
      EXPECT_EQ(r.exit_code, 1) << c.items;
      EXPECT_NE(r.out.find(" Failed to read MTZ file " + file + ". \n" + c.says), std::string::npos)
          << c.items << "\n"
          << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 0) << c.items << "\n" << r.out;
      const std::string tail = tq_format("\n[%g]", c.first);
      EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail)
          << c.items << "\n"
          << r.out;
    }
  }
}

// A cell that breaks the lattice of the space group stops XCRY, naming the
// group's rule and the value that breaks it; gemmi's verdict on each cell
// (tools/gen_lattice_cells.py) is the engine's.
TEST_F(StopCauses, CellsOffTheGroupsLatticeStop) {
  std::ifstream in(data_path("crystal/lattice_cells.txt"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    const std::size_t b1 = line.find(" | "), b2 = line.rfind(" | ");
    ASSERT_NE(b1, b2) << line;
    const std::string group = line.substr(0, b1), cell = line.substr(b1 + 3, b2 - b1 - 3);
    const bool fits = line.substr(b2 + 3) == "1";
    const ChildRun r = run_in_child(
        [&] { run_sections("XCRY\nSPGNAME " + group + "\nCELL " + cell + "\nXEND\n"); });
    ++n;
    EXPECT_EQ(r.exit_code, fits ? 0 : 1) << line << "\n" << r.out;
    if (!fits) {
      EXPECT_NE(r.out.find("does not fit the lattice of space group"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(n, 19);
  // The message: the group's rule and what breaks it.
  const struct {
    const char* script;
    const char* says;
  } cases[] = {
      {"SPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 95 90 90",
       " In XCRY, the cell (45.65 47.56 77.61 95 90 90) does not fit the lattice of space group "
       "P 21 21 21 (orthorhombic: alpha = beta = gamma = 90): alpha is 95, not 90. Give the "
       "cell the data were measured in (CELL), or the space group of that lattice (SPGNAME)\n"},
      {"SPGNAME P 61 2 2\nCELL 56.7 58 163.1 90 90 90",
       "(hexagonal: a = b, alpha = beta = 90, gamma = 120): b (58) is not equal to a (56.7); "
       "gamma is 90, not 120."},
      {"SPGNAME P 1 21 1\nCELL 30.1 40.2 50.3 95 100 90",
       "(monoclinic: alpha = gamma = 90): alpha is 95, not 90."},
      {"SPGNAME R 3:R\nCELL 50 50 50 80 80 85",
       "(rhombohedral: a = b = c, alpha = beta = gamma): gamma (85) is not equal to alpha (80)."},
      {"SPGNAME P 2 3\nCELL 70 70 71",
       "(cubic: a = b = c, alpha = beta = gamma = 90): c (71) is not equal to a (70)."},
  };
  for (const auto& c : cases) {
    const ChildRun r =
        run_in_child([&] { run_sections(std::string("XCRY\n") + c.script + "\nXEND\n"); });
    EXPECT_EQ(r.exit_code, 1) << c.script;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.script << "\n" << r.out;
  }
}

}  // namespace
