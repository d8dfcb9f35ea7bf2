// What the columns read hold against what they are read as: MTZ column types
// against the item asked for, MTZ labels that two datasets hold, and phase
// columns that look like radians. The values are used as given; standard
// error says so once for each read.
#include <cmath>
#include <cstdio>
#include <vector>

#include "reflections/cell_check.hpp"
#include "reflections/column_check.hpp"
#include "refl_test_util.hpp"

namespace {

const std::string k1cbsHead =
    "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n";
const std::string k1cbs = data_path("mtz/1cbs_map.mtz");
const std::string kP1Head = "XCRY\nSPGN P 1\nCELL 30 30 30 90 90 90\nRESO 2 100\n";

// Standard error of the sections run (standard output dropped).
std::string stderr_of(const std::string& sections) {
  testing::internal::CaptureStderr();
  captured([&] { run_sections(sections); });
  return testing::internal::GetCapturedStderr();
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Every item asked for is held to the types of its values: amplitudes F or
// G, sigmas Q or L, phases P, weights W, flags I. One line for each column
// of the wrong type, with its label, its type and the type expected.
TEST_F(EngineTest, MtzColumnOfTheWrongTypeIsWarned) {
  const struct {
    const char* coid;
    const char* said;  // "" : nothing
  } cases[] = {
      {"FOBS=FP SIGF=SIGFP TEST=FREE PHIB=PHIC FOM", ""},
      {"FOBS=FREE SIGF=SIGFP", "FOBS column FREE of FILE is of type I, an integer, not an "
                               "amplitude (F or G)"},
      {"FOBS=FP SIGF=FC", "SIGF column FC of FILE is of type F, an amplitude, not a standard "
                          "deviation (Q or L)"},
      {"FOBS=FP SIGF=SIGFP PHIB=FP", "PHIB column FP of FILE is of type F, an amplitude, not a "
                                     "phase (P)"},
      {"FOBS=FP SIGF=SIGFP FOM=PHIC", "FOM column PHIC of FILE is of type P, a phase, not a "
                                      "weight (W or R)"},
      // Whole numbers of the wrong type (amplitudes as flags stop: not whole).
      {"FOBS=FP SIGF=SIGFP TEST=L", "TEST column L of FILE is of type H, a Miller index, not an "
                                    "integer (I)"},
      {"FOBS=FP SIGF=SIGFP IOBS=FP", "IOBS column FP of FILE is of type F, an amplitude, not an "
                                     "intensity (J or K)"},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    const std::string err =
        stderr_of(k1cbsHead + "READ refl mtz file " + k1cbs + " coid " + c.coid + "\nXEND\n");
    std::string want;
    if (*c.said) {
      std::string line = c.said;
      line.replace(line.find("FILE"), 4, k1cbs);
      want = "Warning: " + line + "; its values are used as given\n";
    }
    EXPECT_EQ(err, want) << c.coid;
    EXPECT_GT(tq_get_tqrefdata()->nrefl, 0) << c.coid;  // the run went on
  }
  // A host that words these checks itself switches them off.
  tq_renew_tolvek();
  std::string quiet;
  {
    tq_xcry_file_checks_off off;
    quiet = stderr_of(k1cbsHead + "READ refl mtz file " + k1cbs + " coid FOBS=FREE\nXEND\n");
  }
  EXPECT_EQ(quiet, "");
}

// The 1cbs columns `read` written by the engine's MTZ writer as `written` to
// `out`; gemmi's "LABEL:TYPE" list of the file ("" without gemmi).
std::string written_column_types(const std::string& read, const std::string& written,
                                 const std::string& out) {
  run_sections(k1cbsHead + "READ refl mtz file " + k1cbs + " coid " + read +
               "\nWRITE refl mtz file " + out + " coid " + written + "\nXEND\n");
  int status = 0;
  const std::string types = run_command("/usr/bin/python3 -c \"import gemmi; m = "
                                        "gemmi.read_mtz_file('" + out + "'); print(' '.join("
                                        "c.label + ':' + c.type for c in m.columns))\"",
                                        &status);
  return status == 0 ? types : "";
}

// Intensities read as amplitudes: the engine writes intensities in a column
// of type J, which read back as FOBS is warned about, naming the label.
TEST_F(EngineTest, IntensityColumnReadAsAmplitudesIsWarned) {
  const std::string out = temp_path("intensities.mtz");
  const std::string report = written_column_types("IOBS=FP SIGI=SIGFP", "IOBS=I SIGI=SIGI", out);
  if (!report.empty()) {
    EXPECT_NE(report.find("I:J SIGI:Q"), std::string::npos) << report;
  }
  tq_renew_tolvek();
  const std::string err =
      stderr_of(k1cbsHead + "READ refl mtz file " + out + " coid FOBS=I SIGF=SIGI\nXEND\n");
  std::remove(out.c_str());
  EXPECT_EQ(err, "Warning: FOBS column I of " + out +
                     " is of type J, an intensity, not an amplitude (F or G); its values are "
                     "used as given\n");
}

// The engine's own MTZ file reads back without a word: its figure of merit
// is of type R (gemmi says so), which FOM accepts beside W.
TEST_F(EngineTest, EnginesOwnMtzReadsBackWithoutWarning) {
  const std::string out = temp_path("own.mtz");
  const std::string report = written_column_types("FOBS=FP SIGF=SIGFP PHIB=PHWT FOM TEST=FREE",
                                                  "FOBS SIGF PHIB FOM TEST", out);
  if (!report.empty()) {
    EXPECT_NE(report.find(" FOM:R "), std::string::npos) << report;
  }
  tq_renew_tolvek();
  const std::string err = stderr_of(k1cbsHead + "READ refl mtz file " + out +
                                    " coid FOBS=FP SIGF=SIGFP PHIB FOM TEST=FreeR_flag\nXEND\n");
  std::remove(out.c_str());
  EXPECT_EQ(err, "");
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 14540);
}

// A label that two datasets hold (FP of a native and of a derivative,
// tools/gen_two_dataset_mtz.py): the column of the first is read and
// standard error names both datasets, the one read and the form that picks
// the other; dataset/label and crystal/dataset/label read the column named,
// without a word. The derivative's FP is 2 FP + 10.
TEST_F(EngineTest, LabelInTwoDatasetsIsWarnedAndTheLongFormPicksOne) {
  const std::string file = data_path("reflections/two_datasets.mtz");
  const std::string head = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 4 100\n";
  run_sections(head + "READ refl mtz file " + file + " coid FOBS=native/FP SIGF=native/SIGFP\nXEND\n");
  const tqrefdata* rd = tq_get_tqrefdata();
  const std::vector<float> native(rd->FOBS, rd->FOBS + rd->nrefl);
  ASSERT_EQ(native.size(), 1140u);
  const struct {
    const char* coid;
    float scale, shift;  // FOBS read = scale * native FP + shift
    bool warned;
  } cases[] = {
      {"FOBS=FP SIGF=SIGFP", 1, 0, true},
      {"FOBS=deriv/FP SIGF=deriv/SIGFP", 2, 10, false},
      {"FOBS=xtal/deriv/FP SIGF=xtal/deriv/SIGFP", 2, 10, false},
      {"FOBS=xtal/native/FP SIGF=xtal/native/SIGFP", 1, 0, false},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    const std::string err =
        stderr_of(head + "READ refl mtz file " + file + " coid " + c.coid + "\nXEND\n");
    rd = tq_get_tqrefdata();
    ASSERT_EQ(rd->nrefl, 1140) << c.coid;
    for (int i = 0; i < rd->nrefl; ++i)
      ASSERT_FLOAT_EQ(rd->FOBS[i], c.scale * native[static_cast<std::size_t>(i)] + c.shift)
          << c.coid << " " << i;
    if (!c.warned) {
      EXPECT_EQ(err, "") << c.coid;
      continue;
    }
    EXPECT_EQ(err,
              "Warning: FOBS label FP of " + file +
                  " names a column in 2 datasets (xtal/native, xtal/deriv); the column of "
                  "xtal/native is read; a label of the form dataset/label (deriv/FP) or "
                  "crystal/dataset/label picks another\n"
                  "Warning: SIGF label SIGFP of " + file +
                  " names a column in 2 datasets (xtal/native, xtal/deriv); the column of "
                  "xtal/native is read; a label of the form dataset/label (deriv/SIGFP) or "
                  "crystal/dataset/label picks another\n");
  }
}

// An HKL file of n reflections of P 1 whose phases are phase(i).
template <class Phase>
std::string hkl_file(const std::string& name, int n, Phase phase) {
  std::string text;
  char line[96];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "HKL %4d%4d%4d%8.1f%8.1f%8.3f%8.4f\n", 1 + i % 6,
                  (i / 6) % 6 - 2, i / 36, 100.0 + i, 1.0, phase(i), 0.5);
    text += line;
  }
  return write_text(name, text);
}

double radians(int i) {
  return std::fmod(i * 0.7, 6.2) - 3.1;
}

// Phases are read in degrees: a column of at least 100 phases none of which
// lies beyond 2 pi (a little past it for rounding) holds radians, said once
// for each read, naming the column; values beyond 360.1 (no phase) are not
// counted. The values are still read as degrees.
TEST_F(EngineTest, PhasesThatLookLikeRadiansAreWarnedOnce) {
  const int n = kTqRadianCheckMinPhases;
  const struct {
    const char* what;
    int nrefl;
    double (*phase)(int);
    int counted;  // 0: no warning
  } cases[] = {
      {"radians", n + 20, radians, n + 20},
      {"too few to tell", n - 1, radians, 0},
      {"rounded past 2 pi", n + 20, [](int i) { return i == 5 ? 6.285 : radians(i); }, n + 20},
      {"degrees", n + 20, [](int i) { return i == 5 ? 6.3 : radians(i); }, 0},
      {"degrees, all of them", n + 20, [](int i) { return std::fmod(i * 37.0, 360.0); }, 0},
      {"no-phase marks", n + 40, [](int i) { return i < 40 ? 1000.0 : radians(i); }, n},
      // One value throughout (zeros standing for phases not known) tells no unit.
      {"all zero", n + 20, [](int) { return 0.0; }, 0},
      {"all one value", n + 20, [](int) { return 1.5; }, 0},
      {"zeros but one", n + 20, [](int i) { return i == 7 ? 1.5 : 0.0; }, n + 20},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    const std::string path = hkl_file("phases.hkl", c.nrefl, c.phase);
    const std::string err =
        stderr_of(kP1Head + "READ refl hkl file " + path + " coid FOBS SIGF PHIB FOM\nXEND\n");
    const tqrefdata* rd = tq_get_tqrefdata();
    ASSERT_EQ(rd->nrefl, c.nrefl) << c.what;
    EXPECT_FLOAT_EQ(rd->PHIB[1], static_cast<float>(c.phase(1))) << c.what;  // as read
    if (c.counted == 0) {
      EXPECT_EQ(err, "") << c.what;
      continue;
    }
    char want[256];
    std::snprintf(want, sizeof want, "Warning: the %d phases of column PHIB of %s all lie within "
                  "+-2 pi (largest ", c.counted, path.c_str());
    EXPECT_EQ(err.rfind(want, 0), 0u) << c.what << ": " << err;
    EXPECT_NE(err.find("): they look like radians, but phases are read in degrees; they are used "
                       "as degrees\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, "Warning"), 1) << c.what;
    // The data built again without a new read: nothing more is said.
    EXPECT_EQ(stderr_of("XCRY\nRESO 2.5 100\nXEND\n"), "") << c.what;
    std::remove(path.c_str());
  }
}

// The same check where XMAP reads a phase column of its own (phase input),
// after the MTZ writer kept the radians in a column of type P.
TEST_F(EngineTest, RadiansReadByXmapAreWarned) {
  const std::string hkl = hkl_file("xmap_phases.hkl", kTqRadianCheckMinPhases + 20, radians);
  const std::string mtz = temp_path("xmap_phases.mtz");
  const std::string first = stderr_of(kP1Head + "READ refl hkl file " + hkl +
                                      " coid FOBS SIGF PHIB FOM\nWRITE refl mtz file " + mtz +
                                      " coid FOBS SIGF PHIB\nXEND\n");
  EXPECT_EQ(count_of(first, "Warning"), 1) << first;
  tq_renew_tolvek();
  const std::string err =
      stderr_of(kP1Head + "READ refl mtz file " + mtz + " coid FOBS=FP SIGF=SIGFP\nXEND\n" +
                "XMAP\nREAD refl mtz file " + mtz + " coid MAP_COEFFA=FP MAP_COEFFP=PHIB\nXEND\n");
  std::remove(hkl.c_str());
  std::remove(mtz.c_str());
  EXPECT_EQ(err.rfind("Warning: the " + std::to_string(kTqRadianCheckMinPhases + 20) +
                          " phases of column PHIB (read as MAP_COEFFP) of " + mtz +
                          " all lie within +-2 pi",
                      0),
            0u)
      << err;
  EXPECT_EQ(count_of(err, "Warning"), 1) << err;
}

}  // namespace
