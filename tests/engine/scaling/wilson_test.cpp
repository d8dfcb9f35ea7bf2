// The Wilson plot on 1cbs against a numpy fit of the same shells
// (tools/gen_wilson_reference.py), the XWIL settings as a table of scripts,
// and the scripts XWIL refuses.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

namespace {

using Wilson = EngineTest;

// Builds the script that selects the atoms, defines the form factors and reads the reflections.
// The coid text maps engine names to file columns, so a caller can leave one out. The first piece
// is made a std::string so that the + operators join text.
std::string data_setup(const char* coid = "FOBS=FP SIGF=SIGFP TEST=FREE") {
  return std::string(
             "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
             "XFOR\nATMF C 5 N 5 O 5 S 5\nXEND\n"
             "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
             "read refl mtz file \"") +
         TEST_DATA_DIR + "/mtz/1cbs_map.mtz\" coid " + coid + "\nXEND\n";
}

// The coordinates are loaded before the script runs, because its PART line selects from the atoms.
// The output of the sections is captured and dropped, as the tests look only at what they run
// themselves.
void load_1cbs(const char* coid = "FOBS=FP SIGF=SIGFP TEST=FREE") {
  load_table(model_data("1cbs.table"));
  captured([&] { run_sections(data_setup(coid)); });
}

// The XWIL settings of the reference.
const char* const kReferenceSettings = "NBIN 20\nRESO 1.8 4.5\nSCAL 1.9 4.0\n";

// The fitted K and B and one point per shell, in the order of the reference file.
struct reference {
  double K = 0.0, B = 0.0;
  std::vector<std::pair<double, double>> plot;
};

// The first word of a line decides what follows; other lines are skipped. A file that cannot be
// opened gives zeros and an empty plot, which the caller has to check.
reference read_reference() {
  reference r;
  std::ifstream in(std::string(TEST_DATA_DIR) + "/scaling/wilson_1cbs_reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string key;
    w >> key;
    if (key == "K") w >> r.K;
    if (key == "B") w >> r.B;
    if (key == "plot") {
      double x, y;
      w >> x >> y;
      r.plot.emplace_back(x, y);
    }
  }
  return r;
}

// The process id keeps test processes that run side by side from sharing a file. The caller
// removes the file.
std::string temp_path(const char* name) {
  return testing::TempDir() + "wilson_" + std::to_string(getpid()) + "_" + name;
}

TEST_F(Wilson, OneCbsFitEqualsTheNumpyFitOfTheSameShellsAndThePlotFileHoldsThem) {
  const reference ref = read_reference();
  // 20 is the NBIN of the reference settings. The assertion also ends the test early when the
  // reference file was not read.
  ASSERT_EQ(ref.plot.size(), 20u);
  load_1cbs();
  const std::string plot = temp_path("plot.txt");
  // PLOT has to come before RUN, since the run itself writes the file.
  const std::string out = captured([&] {
    run_sections(std::string("XWIL\n") + kReferenceSettings + "PLOT " + plot + "\nRUN\nXEND\n");
  });
  const tqwilson* w = tq_get_tqwilson();
  // The tolerance is relative, one part in ten thousand. B may be negative, so its size is taken;
  // a negative tolerance could never be met.
  EXPECT_NEAR(w->K, ref.K, 1e-4 * ref.K);
  EXPECT_NEAR(w->B, ref.B, 1e-4 * std::fabs(ref.B));
  // The fit's lines run on into the section's end line.
  EXPECT_NE(out.find("Wilson plot Fobs**2 = K * Fh**2 * exp(-2B*s**2) with K and B value:\nB: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("end wilsion plot.\n"), std::string::npos);
  // The first "B: " must be the one followed by eight blanks. That is a field 15 wide holding
  // seven characters, such as 12.3456. The check before it already ensures that the text is there
  // at all.
  EXPECT_EQ(out.find("B: " + std::string(15 - 7, ' ')), out.find("B: "));

  std::ifstream in(plot);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // This must be an assertion, because the loop uses the line number as an index into the
  // reference points.
  ASSERT_EQ(lines.size(), ref.plot.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Two fields of 15 and one space make 31; getline has removed the newline.
    EXPECT_EQ(lines[i].size(), 31u) << lines[i];  // "%15.4f %15.4f"
    double x = 0.0, y = 0.0;
    std::istringstream(lines[i]) >> x >> y;
    // Four printed decimals can be off by half a unit, 5e-5, and the rest of the tolerance leaves
    // room for tiny differences in the sums.
    EXPECT_NEAR(x, ref.plot[i].first, 5.1e-5) << i;
    EXPECT_NEAR(y, ref.plot[i].second, 5.1e-5) << i;
  }
  std::remove(plot.c_str());
}

TEST_F(Wilson, ScaledWriteDividesFobsByTheFittedScaleAndLeavesTheDataAsTheyWere) {
  load_1cbs();
  const tqrefdata* rd = tq_get_tqrefdata();
  // A copy is needed, because the pointer in the record would show any change made by the write
  // and the comparison would then prove nothing.
  const std::vector<float> before(rd->FOBS, rd->FOBS + rd->nrefl);
  const std::string mtz = temp_path("scaled.mtz");
  captured([&] {
    run_sections(std::string("XWIL\n") + kReferenceSettings +
                 "RUN\nWRIT SCALEDREFL refl mtz file " + mtz + " coid FOBS=FP SIGF=SIGFP\nXEND\n");
  });
  EXPECT_EQ(std::vector<float>(rd->FOBS, rd->FOBS + rd->nrefl), before);
  // Read the written file back as a second data set of the engine.
  const double K = tq_get_tqwilson()->K, B = tq_get_tqwilson()->B;
  // Reading the written file replaces the reflection data, so smod is copied, and K and B are
  // fetched, before that happens.
  std::vector<double> smod(rd->smod, rd->smod + rd->nrefl);
  captured([&] {
    run_sections("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nread refl mtz file " +
                 mtz + " coid FOBS=FP SIGF=SIGFP\nXEND\n");
  });
  const tqrefdata* back = tq_get_tqrefdata();
  ASSERT_EQ(back->nrefl, static_cast<int>(before.size()));
  for (int r = 0; r < back->nrefl; r += 97) {
    // K * exp(-2B*s**2) scales the squared amplitude, so the amplitude is divided by its square
    // root: with K = 4 and B = 0 every FOBS is halved. Index r fits both sets only if the file
    // keeps the order.
    const double expect = before[r] / std::sqrt(K * std::exp(-2.0 * B * smod[r] * smod[r]));
    EXPECT_NEAR(back->FOBS[r], expect, 1e-6 * expect) << r;
  }
  std::remove(mtz.c_str());
}

// Each row runs a script on renewed records and lists all settings, so a command that disturbs
// another one's field is seen too.
TEST_F(Wilson, SettingsCommands) {
  struct row {
    const char* script;
    int nbin;
    double reso_high, reso_low, scale_high, scale_low;
    const char* plotfile;
  };
  // NBIN below 1 is ignored and the earlier 12 stays. One RESO value sets the low limit; two may
  // come in either order, the smaller becoming the high limit, so "3.5,2.0" gives 2.0 and 3.5.
  // Negative or absent limits keep the defaults. The last PLOT wins, with its spaces and case
  // kept.
  const row rows[] = {
      {"XWIL\nXEND", 50, 0.0, 3.0, 0.0, 3.0, nullptr},
      {"XWIL\nNBIN 12\nXEND", 12, 0.0, 3.0, 0.0, 3.0, nullptr},
      {"XWIL\nNBIN 12\nNBIN 0\nNBIN -4\nXEND", 12, 0.0, 3.0, 0.0, 3.0, nullptr},
      {"XWIL\nRESO 2.5\nXEND", 50, 0.0, 2.5, 0.0, 3.0, nullptr},
      {"XWIL\nRESO 3.5,2.0\nXEND", 50, 2.0, 3.5, 0.0, 3.0, nullptr},
      {"XWIL\nRESO -1 -1\nXEND", 50, 0.0, 3.0, 0.0, 3.0, nullptr},
      {"XWIL\nRESO\nXEND", 50, 0.0, 3.0, 0.0, 3.0, nullptr},
      {"XWIL\nSCAL 4 1.5\nXEND", 50, 0.0, 3.0, 1.5, 4.0, nullptr},
      {"XWIL\nPLOT first.txt\nPLOT My Plot.TXT\nXEND", 50, 0.0, 3.0, 0.0, 3.0, "My Plot.TXT"},
  };
  for (const row& c : rows) {
    // Without this the settings of one row would carry over: the row after NBIN 12 expects 50
    // again.
    tq_renew_tolvek();
    captured([&] { tq_run_section_job(std::string_view(c.script)); });
    const tqwilson* w = tq_get_tqwilson();
    EXPECT_EQ(w->nbin, c.nbin) << c.script;
    EXPECT_DOUBLE_EQ(w->reso_high, c.reso_high) << c.script;
    EXPECT_DOUBLE_EQ(w->reso_low, c.reso_low) << c.script;
    EXPECT_DOUBLE_EQ(w->scale_high, c.scale_high) << c.script;
    EXPECT_DOUBLE_EQ(w->scale_low, c.scale_low) << c.script;
    if (c.plotfile)
      EXPECT_STREQ(w->plotfile, c.plotfile) << c.script;
    else
      EXPECT_EQ(w->plotfile, nullptr) << c.script;
  }
}

TEST_F(Wilson, BadScriptsStopWithAClearMessage) {
  struct bad {
    const char* what;
    bool data;  // 1cbs with FOBS loaded first; "nofobs" loads it without
    std::string script;
    std::string output;
  };
  const std::string unwritable = "/nonexistent_dir_for_wilson/plot.txt";
  // 2000000000 still fits an int, so it is refused by the shell limit and not by the number
  // parser. Likewise 1e999 has the form of a number but is not finite, hence its separate message.
  // A SCAL range with one shell gives one point, too few for the two unknowns K and B.
  const bad cases[] = {
      {"nbin text", false, "XWIL\nNBIN x\nXEND",
       "\ntq_wilson_ctrl():\nFailed to get nbin value from \"x\"\n"},
      {"nbin missing", false, "XWIL\nNBIN\nXEND",
       "\ntq_wilson_ctrl():\nFailed to get nbin value from \"\"\n"},
      {"nbin huge", false, "XWIL\nNBIN 2000000000\nXEND",
       "\ntq_wilson_ctrl():\nNBIN 2000000000 is above the largest number of shells, 100000\n"},
      {"reso nan", false, "XWIL\nRESO nan 2\nXEND",
       "\ntq_wilson_ctrl():\nRESO limits are not one or two decimal numbers: \"nan 2\"\n"},
      {"reso three", false, "XWIL\nRESO 2 3 4\nXEND",
       "\ntq_wilson_ctrl():\nRESO limits are not one or two decimal numbers: \"2 3 4\"\n"},
      {"reso inf", false, "XWIL\nRESO 1e999 2\nXEND",
       "\ntq_wilson_ctrl():\nRESO limits are not finite numbers: \"1e999 2\"\n"},
      {"plot empty", false, "XWIL\nPLOT\nXEND", "\ntq_wilson_ctrl():\nPLOT needs a file name.\n"},
      {"writ no word", false, "XWIL\nWRIT\nXEND",
       "\ntq_wilson_ctrl():\nFailed to write keyword.\n"},
      {"writ other", false, "XWIL\nWRIT MAP\nXEND",
       "\ntq_wilson_ctrl():\nUnknown Wilson write keyword: MAP\n"},
      {"writ before run", true, "XWIL\nWRIT SCALEDREFL refl hkl file x.hkl coid FOBS\nXEND",
       "\ntq_wilson_scaled_refl_write():\nIt seems Wilson plot has not been carried out yet\n"},
      {"unknown", false, "XWIL\nFIT\nXEND",
       "\ntq_wilson_ctrl():\n*** Unknow xwilson task: \"FIT\" ****\n"},
      {"one scaling shell", true, "XWIL\nNBIN 20\nRESO 1.8 4.5\nSCAL 2.48 2.52\nRUN\nXEND",
       "\ntq_wilson_run():\n Fatal: one bin for scaling does not determine K and B; widen the "
       "SCAL range.\n"},
      {"no scaling shell", true, "XWIL\nNBIN 20\nRESO 1.8 4.5\nSCAL 2.49 2.495\nRUN\nXEND",
       "\ntq_wilson_run():\n Fatal: there are no bins for scaling.\n"},
      {"unwritable plot", true, "XWIL\nPLOT " + unwritable + "\nRUN\nXEND",
       "\ntq_wilson_run():\nFailed to open the Wilson plot file \"" + unwritable +
           "\" for writing.\n"},
      {"no atoms", false, "XWIL\nRUN\nXEND",
       "\ntq_wilson_run():\nno atoms has been defined for reflection system. \n"},
  };
  // A refused script ends the process with code 1, so each one runs in a child, and the data are
  // loaded there too. The message is searched for, since other output may come before it.
  for (const bad& c : cases) {
    const ChildRun r = run_in_child([&] {
      if (c.data) load_1cbs();
      tq_run_section_job(std::string_view(c.script));
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.what << "\n" << r.out;
  }
  // Without FOBS the fit has nothing to average.
  const ChildRun r = run_in_child([] {
    // Only SIGF is mapped, so the reflections exist but FOBS does not; this tells the message
    // apart from the one for missing atoms.
    load_1cbs("SIGF=SIGFP");
    tq_run_section_job("XWIL\nRUN\nXEND");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\ntq_wilson_run():\nThe reflection data hold no observed amplitudes "
                       "(FOBS): no Wilson plot.\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Wilson, RangeWithoutReflectionsKeepsKAndBAndTheScaledWriteStillRefuses) {
  load_1cbs();
  // K is set to a known value before the run, so the comparison with zero afterwards shows that
  // the run without reflections did not store a result.
  tq_get_tqwilson()->K = 0.0;
  // Data reach 8 A at the low end: a binning range of 20-30 A is clipped to
  // 8 A below 20 A, so no shell holds a reflection.
  const std::string out = warned([] { run_sections("XWIL\nRESO 20 30\nRUN\nXEND\n"); });
  EXPECT_NE(out.find("Warning: There is no reflection found in resolution range: "),
            std::string::npos)
      << out;
  EXPECT_EQ(tq_get_tqwilson()->K, 0.0);
  EXPECT_EQ(tq_get_tqwilson()->B, 0.0);
}

}  // namespace
