// Files the reflection writers make, read back by other programs' readers
// (gemmi for mmCIF and MTZ, cctbx for CNS, scalepack and d*TREK through
// text_read_check.py): small values keep their digits, names and labels are
// ones those readers take, and values a format cannot hold stop the write.
#include <sys/stat.h>

#include <cstdlib>

#include "refl_test_util.hpp"

namespace {

// No Fo minimum: amplitudes on a small scale are what these tests write.
const std::string kHead =
    "XCRY\nSPGN P 21 21 21\nCELL 30 40 50 90 90 90\nRESO 2 30\nREJE amplitude minimum=0.000000000001\n";
constexpr int kRows = 6;

// CNS input of kRows reflections whose amplitudes and sigmas are `scale`
// times a spread of ordinary values.
std::string cns_input(const std::string& name, double scale) {
  std::string text = " NREFlection=6\n ANOMalous=FALSe\n"
                     " DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
                     " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n";
  for (int i = 0; i < kRows; ++i)
    text += tq_format(" INDE %d %d %d FOBS=%.9g SIGMA=%.9g\n", i + 1, i % 3, 2 * i + 1,
                      scale * (12.3456 + 371.1 * i), scale * (1.23456 + 0.37 * i));
  return write_text(name, text);
}

std::string text_check(const std::string& fmt, const std::string& path, const std::string& items,
                       int* status) {
  return run_command("/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/text_read_check.py " + fmt +
                         " " + path + " " + items + " 2>&1",
                     status);
}

// "h k l v..." lines into rows.
std::map<std::vector<int>, std::vector<double>> rows_of(const std::string& text) {
  std::map<std::vector<int>, std::vector<double>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<int> hkl(3);
    l >> hkl[0] >> hkl[1] >> hkl[2];
    std::vector<double> v;
    std::string w;
    while (l >> w) v.push_back(w == "?" ? NAN : std::strtod(w.c_str(), nullptr));
    rows[hkl] = v;
  }
  return rows;
}

// Amplitudes scaled far below 1 through every text writer that holds them,
// read back by another program's reader: every reflection comes back, each
// value within 1e-5 of what was read (intensities as the amplitude squared
// and 2 F sigma F). Scalepack, whose fields hold five decimals at most, keeps
// five digits (1e-4) of the values it can hold and stops for the others.
TEST_F(EngineTest, SmallValuesKeepTheirDigitsThroughTextWriters) {
  const struct {
    const char* format;  // the WRITE word
    const char* reader;  // text_read_check.py's word
    const char* items;
    bool intensities;
    double tolerance;  // relative
  } writers[] = {
      {"cif", "mmcif", "F_meas_au F_meas_sigma_au", false, 1e-5},
      {"cns", "cns", "FOBS SIGMA", false, 1e-5},
      {"dtrek", "dtrek", "fIntensity fSigmaI", true, 1e-5},
      {"scalepack", "sca", "", true, 1e-4},
  };
  for (double scale : {1e-1, 1e-3, 1e-4, 1e-6}) {
    const std::string in = cns_input("small.cns", scale);
    for (const auto& w : writers) {
      SCOPED_TRACE(std::string(w.format) + " scale " + std::to_string(scale));
      const std::string out = temp_path(std::string("small_out.") + w.format);
      const std::string script = kHead + "READ refl cns file " + in +
                                 " coid FOBS SIGF\nWRIT refl " + w.format + " file " + out +
                                 " coid FOBS SIGF\nXEND\n";
      // Scalepack intensities and sigmas below 0.001 keep fewer than three
      // digits in five decimals (from amplitudes of 1e-3 on, the sigmas of
      // the intensities are such): refused, with the factor that helps.
      if (std::string(w.format) == "scalepack" && scale < 1e-2) {
        REFL_EXPECT_FATAL(run_section(script),
                          "would keep fewer than three significant digits.*multiply the "
                          "amplitudes by [0-9.]+ or more");
        continue;
      }
      run_section(script);
      int status = 0;
      const std::string text = text_check(w.reader, out, w.items, &status);
      if (status == 77) GTEST_SKIP() << "gemmi or cctbx not installed";
      ASSERT_EQ(status, 0) << text;
      const auto rows = rows_of(text);
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << text;
      for (int i = 0; i < kRows; ++i) {
        const double f = scale * (12.3456 + 371.1 * i), sf = scale * (1.23456 + 0.37 * i);
        const auto it = rows.find({i + 1, i % 3, 2 * i + 1});
        ASSERT_NE(it, rows.end()) << text;
        const double want[2] = {w.intensities ? f * f : f, w.intensities ? 2 * f * sf : sf};
        for (int c = 0; c < 2; ++c)
          EXPECT_NEAR(it->second[c], want[c], w.tolerance * want[c]) << "row " << i << " item " << c;
      }
      tq_renew_tolvek();
      std::remove(out.c_str());
    }
    std::remove(in.c_str());
  }
}

// Labels that would make two MTZ columns one for a reader: refused, nothing
// written; distinct labels are written and gemmi reads each column.
TEST_F(EngineTest, MtzWriteRefusesCollidingLabels) {
  const std::string in = cns_input("labels.cns", 1.0);
  const std::string out = temp_path("labels.mtz");
  const char* colliding[] = {"FOBS=H SIGF", "FOBS=X SIGF=X", "FOBS SIGF=FP"};
  for (const char* c : colliding) {
    SCOPED_TRACE(c);
    REFL_EXPECT_FATAL(run_section(kHead + "READ refl cns file " + in +
                                  " coid FOBS SIGF\nWRIT refl mtz file " + out + " coid " + c +
                                  "\nXEND\n"),
                      "tq_make_mtz_obj\\(\\):\nTwo columns would have the label");
    struct stat st {};
    EXPECT_NE(::stat(out.c_str(), &st), 0);
  }
  run_section(kHead + "READ refl cns file " + in + " coid FOBS SIGF\nWRIT refl mtz file " + out +
              " coid FOBS=HX SIGF=SIGHX\nXEND\n");
  // Labels are case-sensitive: F beside f, or l beside the index column L, are
  // two labels and are written.
  for (const char* c : {"FOBS=l SIGF", "FOBS=F SIGF=f"}) {
    SCOPED_TRACE(c);
    const std::string other = temp_path("labels_case.mtz");
    run_section(kHead + "READ refl cns file " + in + " coid FOBS SIGF\nWRIT refl mtz file " +
                other + " coid " + c + "\nXEND\n");
    struct stat st {};
    EXPECT_EQ(::stat(other.c_str(), &st), 0);
    std::remove(other.c_str());
    tq_renew_tolvek();
  }
  int status = 0;
  const std::string text = text_check("mtz", out, "HX SIGHX", &status);
  if (status == 77) GTEST_SKIP() << "gemmi not installed";
  ASSERT_EQ(status, 0) << text;
  const auto rows = rows_of(text);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  EXPECT_NEAR(rows.at({2, 1, 3})[0], 12.3456 + 371.1, 1e-3);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// File names whose bare base name is no CIF value (a tag, a reserved word,
// letters outside ASCII, quotes): gemmi and cctbx read the file, the entry id
// is the block's name.
TEST_F(EngineTest, MmcifEntryIdIsAValidValue) {
  const std::string in = cns_input("entry.cns", 1.0);
  const std::string dir = temp_folder("entry_ids");
  const char* names[] = {"_x", "loop_", "save_a", "data_b", "global_", "stop_", "\xc3\xa9",
                         "a'b", "#c", "$d", "[e]", ";f"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    const std::string out = dir + "/" + n + ".cif";
    run_section(kHead + "READ refl cns file " + in + " coid FOBS SIGF\nWRIT refl cif file \"" +
                out + "\" coid FOBS SIGF\nXEND\n");
    int status = 0;
    std::string q = "'";
    for (char ch : out) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    q += "'";
    const std::string text = run_command(
        "/usr/bin/python3 -c \"import sys, gemmi; from iotbx import cif; "
        "b = gemmi.cif.read(sys.argv[1]).sole_block(); "
        "m = cif.reader(file_path=sys.argv[1]).build_miller_arrays(); "
        "print(b.name, gemmi.cif.as_string(b.find_value('_cell.entry_id')), len(m))\" " + q +
            " 2>&1",
        &status);
    if (text.find("ModuleNotFoundError") != std::string::npos) GTEST_SKIP() << text;
    ASSERT_EQ(status, 0) << text;
    std::istringstream words(text);
    std::string block, id;
    words >> block >> id;
    EXPECT_EQ(block, id) << text;
    EXPECT_FALSE(block.empty());
    tq_renew_tolvek();
    std::remove(out.c_str());
  }
  ::rmdir(dir.c_str());
  std::remove(in.c_str());
}

// Intensities read from d*TREK and written back asked for as amplitudes: the
// amplitudes are written (as the file's intensities) with the same values.
TEST_F(EngineTest, DtrekIntensitiesWrittenAsAmplitudes) {
  const std::string in = write_text("iobs.ref",
                                    "3 2 0 0\nnH\nnK\nnL\nfIntensity\nfSigmaI\n"
                                    "1 2 3 400.0 20.0\n2 3 4 0.0001 0.00002\n3 4 5 9.0 1.5\n");
  const std::string out = temp_path("iobs_out.ref");
  testing::internal::CaptureStdout();
  run_section(kHead + "READ refl dtrek file " + in + " coid IOBS=fIntensity SIGI=fSigmaI\n" +
              "WRIT refl dtrek file " + out + " coid FOBS SIGF\nXEND\n");
  const std::string said = testing::internal::GetCapturedStdout();
  int status = 0;
  const std::string text = text_check("dtrek", out, "fIntensity fSigmaI", &status);
  if (status == 77) GTEST_SKIP() << "cctbx not installed";
  ASSERT_EQ(status, 0) << text << said;
  const auto rows = rows_of(text);
  ASSERT_EQ(rows.size(), 3u) << text << said;
  EXPECT_NEAR(rows.at({1, 2, 3})[0], 400.0, 1e-3);
  EXPECT_NEAR(rows.at({1, 2, 3})[1], 20.0, 1e-3);
  EXPECT_NEAR(rows.at({2, 3, 4})[0], 0.0001, 1e-9);
  EXPECT_NEAR(rows.at({3, 4, 5})[1], 1.5, 1e-5);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// Values a writer's number form cannot hold stop the write, nothing written,
// with the value named and a remedy that works.
TEST_F(EngineTest, WritersRefuseValuesTheirFieldsCannotHold) {
  const struct {
    const char* name;
    const char* format;
    double f, sigf;
    const char* message;
  } cases[] = {
      // F^2 beyond single precision.
      {"dtrek_inf", "dtrek", 2e19, 1.0,
       "tq_write_refdata_dtrek_file\\(\\):\nReflection 1 1 1 does not fit a d\\*trek record.*"
       "divide the amplitudes by 10 or more"},
      {"dtrek_sig_inf", "dtrek", 1e19, 1e20,
       "tq_write_refdata_dtrek_file\\(\\):\nReflection 1 1 1 does not fit.*divide the "
       "amplitudes by 100 or more"},
      // The sigma alone too wide: I = 100, sigma(I) = 2 * 10 * 6000 = 120000.
      {"sca_sigma_wide", "scalepack", 10.0, 6000.0,
       "Its sigma of the intensity, 120000, does not fit a field of 8 characters.*divide the "
       "amplitudes by 1.1 or more"},
      {"sca_intensity_wide", "scalepack", 400.0, 1.0,
       "Its intensity, 160000, does not fit.*divide the amplitudes by 1.3 or more"},
      // I = 0.00015129 in five decimals is 0.00015, and sigma(I) = 0.0000246
      // is 0.00002: the factor brings the smallest value to 0.01.
      {"sca_small", "scalepack", 0.0123, 0.001,
       "Its intensity, 0.00015129, would keep fewer than three significant digits.*multiply "
       "the amplitudes by 20.2 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = write_text(
        std::string(c.name) + ".cns",
        " DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
        " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n" +
            tq_format(" INDE 1 1 1 FOBS=%.9g SIGMA=%.9g\n INDE 1 2 1 FOBS=5 SIGMA=0.5\n", c.f,
                      c.sigf));
    const std::string out = temp_path(std::string(c.name) + ".out");
    REFL_EXPECT_FATAL(run_section(kHead + "READ refl cns file " + in +
                                  " coid FOBS SIGF\nWRIT refl " + c.format + " file " + out +
                                  " coid FOBS SIGF\nXEND\n"),
                      c.message);
    struct stat st {};
    EXPECT_NE(::stat(out.c_str(), &st), 0);
    std::remove(in.c_str());
  }
}

// DECLare statements indented or separated by tabs are read as with blanks
// (cctbx reads the same file).
TEST_F(EngineTest, CnsDeclareWithTabs) {
  const std::string text =
      "\tNREFlection=2\n\tANOMalous=FALSe\n"
      "\tDECLare\tNAME=FOBS\tDOMAin=RECIprocal\tTYPE=REAL\tEND\n"
      "\tDECLare NAME=SIGMA\tDOMAin=RECIprocal TYPE=REAL\tEND\n"
      "\tINDE\t1\t2\t3\tFOBS=10.5\tSIGMA=1.5\n\tINDE\t2\t0\t1\tFOBS=20.25\tSIGMA=2.5\n";
  const std::string in = write_text("tabs.cns", text);
  run_section(kHead + "READ refl cns file " + in + " coid FOBS SIGF\nXEND\n");
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 2);
  ASSERT_NE(rd->FOBS, nullptr);
  EXPECT_FLOAT_EQ(rd->FOBS[0], 10.5f);
  EXPECT_FLOAT_EQ(rd->SIGF[1], 2.5f);
  int status = 0;
  const std::string got = text_check("cns", in, "FOBS SIGMA", &status);
  if (status == 77) GTEST_SKIP() << "cctbx not installed";
  ASSERT_EQ(status, 0) << got;
  EXPECT_EQ(got, "1 2 3 10.5 1.5\n2 0 1 20.25 2.5\n");
  std::remove(in.c_str());
}

// The scalepack header as its readers expect it, read by cctbx; both header
// forms read by the engine.
TEST_F(EngineTest, ScalepackHeaderCctbxReads) {
  const std::string in = cns_input("sca_head.cns", 0.1);
  const std::string out = temp_path("head.sca");
  run_section(kHead + "READ refl cns file " + in + " coid FOBS SIGF\nWRIT refl scalepack file " +
              out + " coid FOBS SIGF\nXEND\n");
  std::ifstream f(out);
  std::string l1, l2, l3;
  std::getline(f, l1);
  std::getline(f, l2);
  std::getline(f, l3);
  EXPECT_EQ(l1, "    1");
  EXPECT_EQ(l2, " -987");
  EXPECT_EQ(l3, "    30.000    40.000    50.000    90.000    90.000    90.000 P 21 21 21");
  int status = 0;
  const std::string text = text_check("sca", out, "", &status);
  if (status == 77) GTEST_SKIP() << "cctbx not installed";
  ASSERT_EQ(status, 0) << text;
  const auto rows = rows_of(text);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << text;
  EXPECT_NEAR(rows.at({1, 0, 1})[0], 1.23456 * 1.23456, 1e-4);
  tq_renew_tolvek();
  run_section(kHead + "READ refl sca file " + out + " coid FOBS SIGF\nXEND\n");
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, kRows);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
