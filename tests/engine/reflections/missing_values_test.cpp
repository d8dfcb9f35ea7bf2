// Values that measure nothing and columns that do not reach the file: missing
// ("?", ".", NaN) and infinite values (1e999 in a text file) in every reader, rejected and counted;
// map coefficients written where a format holds them, items a format cannot
// hold named on standard error; a second READ in one XCRY said on standard
// error.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "maps/maps.hpp"
#include "refl_test_util.hpp"

namespace {

const std::string kHead = "XCRY\nSPGN P 1\nCELL 20 20 20\n";

struct run_output {
  std::string out, err;
};

template <class F>
run_output run_captured(F f) {
  testing::internal::CaptureStderr();
  run_output r;
  r.out = captured(f);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

std::string count_line(const char* what, int n) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Total number of reflections %-9s: %-10d \n", what, n);
  return buf;
}

// Every reader: a reflection with a missing or infinite value in a column the
// run reads is dropped before the rules and counted among the rejected; an
// infinite one is also said on standard error, once, with the items it was
// found in. Every Fo here is at least 1, so nothing else is dropped.
TEST_F(EngineTest, MissingAndInfiniteValuesAreRejectedInEveryReader) {
  const std::string cif_loop =
      "data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
      "_refln.F_meas_sigma_au\n_refln.phase_meas\n";
  const std::string cns_head =
      " NREFlection=4\n ANOMalous=FALSe\n DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
      " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n";
  const std::string sca_head = "    1\n -987\n  20.000  20.000  20.000  90.000  90.000  90.000 p1\n";
  const std::string dtr_head = "3 2 0 1\nCRYSTAL_UNIT_CELL=20 20 20 90 90 90\nnH\nnK\nnL\nfI\nfSigI\n";
  const struct {
    const char* name;
    const char* format;
    std::string text;
    const char* coid;
    int input, used;
    const char* err;  // what standard error must hold ("" nothing)
  } cases[] = {
      // "?" and "." are missing in any column the run reads, and only there.
      {"cif_unknown", "cif",
       cif_loop + "1 0 0 10.0 1.0 20\n0 1 0 12.0 ? 30\n0 0 1 11.0 1.0 .\n1 1 1 9.0 2.0 40\n",
       "FOBS SIGF PHIB", 4, 2, ""},
      {"cif_phase_not_read", "cif",
       cif_loop + "1 0 0 10.0 1.0 20\n0 1 0 12.0 ? 30\n0 0 1 11.0 1.0 .\n1 1 1 9.0 2.0 40\n",
       "FOBS SIGF", 4, 3, ""},
      {"cif_intensity_unknown", "cif",
       "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.intensity_meas\n"
       "_refln.intensity_sigma\n1 0 0 100 4\n0 1 0 ? 4\n0 0 1 144 .\n1 1 1 81 3\n",
       "FOBS SIGF", 4, 2, ""},
      {"cif_infinite", "cif",
       cif_loop + "1 0 0 1e999 1.0 20\n0 1 0 12.0 1.0 -1e999\n0 0 1 11.0 1.0 30\n1 1 1 9.0 2.0 40\n",
       "FOBS SIGF PHIB", 4, 2,
       "Warning: 2 reflections of the mmCIF file \"@\" have an infinite value (in FOBS PHIB); "
       "they are rejected and counted among the rejected reflections\n"},
      {"cif_intensity_infinite", "cif",
       "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.intensity_meas\n"
       "_refln.intensity_sigma\n1 0 0 1e999 4\n0 1 0 121 4\n",
       "FOBS SIGF", 2, 1, "1 reflection of the mmCIF file \"@\" has an infinite value (in FOBS SIGF IOBS)"},
      {"hkl", "hkl",
       "HKL    1   0   0   1e999     1.0    20.0  0.5000 \n"
       "HKL    0   1   0    12.0  -1e999    30.0  0.5000 \n"
       "HKL    0   0   1    11.0     1.0   1e999  0.5000 \n"
       "HKL    1   1   1     9.0     2.0    40.0  0.5000 \n",
       "FOBS SIGF PHIB", 4, 1, "3 reflections of the HKL file \"@\" have an infinite value (in FOBS SIGF PHIB)"},
      {"cns", "cns",
       cns_head + " INDE 1 0 0 FOBS=1e999 SIGMA=1\n INDE 0 1 0 FOBS=12 SIGMA=1e999\n"
                  " INDE 0 0 1 FOBS=11 SIGMA=1\n INDE 1 1 1 FOBS=9 SIGMA=2\n",
       "FOBS SIGF", 4, 2, "2 reflections of the CNS file \"@\" have an infinite value (in FOBS SIGF)"},
      {"scalepack", "sca",
       sca_head + "   1   0   0   1e999     1.0\n   0   1   0   144.0  -1e999\n"
                  "   0   0   1   121.0     1.0\n   1   1   1    81.0     2.0\n",
       "FOBS SIGF", 4, 2, "2 reflections of the scalepack file \"@\" have an infinite value"},
      {"dtrek", "dtr",
       dtr_head + "1 0 0 1e999 1\n0 1 0 144 -1e999\n0 0 1 121 1\n1 1 1 81 2\n",
       "FOBS=fI SIGF=fSigI", 4, 2,
       "2 reflections of the d*trek file \"@\" have an infinite value (in FOBS SIGF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq_renew_tolvek();
    const std::string path = write_text(std::string(c.name) + "." + c.format, c.text);
    const run_output r = run_captured([&] {
      run_section(kHead + "READ refl " + c.format + " file " + path + " coid " + c.coid +
                  "\nXEND\n");
    });
    std::remove(path.c_str());
    EXPECT_NE(r.out.find(count_line("input", c.input)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(count_line("used", c.used)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(count_line("rejected", c.input - c.used)), std::string::npos) << r.out;
    EXPECT_EQ(tq_get_tqrefdata()->nrefl, c.used);
    std::string err = c.err;
    if (const std::size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, path);
    if (err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    // Standard error says it once, not once per reflection.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// An MTZ amplitude of +inf or -inf (or an infinite sigma) is rejected as a
// NaN is, counted among the rejected and said on standard error; before,
// +inf reached the scaling fit and -inf went only because it is below 1.
TEST_F(EngineTest, MtzInfiniteValuesAreRejectedAsMissing) {
  const std::string clean = data_path("mtz/phaser_1.mtz");
  const std::string read = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file ";
  const std::string coid = " coid FOBS=FP SIGF=SIGFP PHIB\nXEND\n";
  const run_output base = run_captured([&] { run_section(read + clean + coid); });
  const int used = tq_get_tqrefdata()->nrefl;
  ASSERT_GT(used, 10);
  EXPECT_EQ(base.err, "");

  std::vector<unsigned char> b = read_bytes(clean);
  // Rows 3, 4 and 5 (21 columns a row: FP is column 3, SIGFP 4, PHIB 5).
  auto set = [&](int row, int col, float v) { std::memcpy(&b[80 + (row * 21 + col) * 4], &v, 4); };
  set(3, 3, INFINITY);
  set(4, 3, -INFINITY);
  set(5, 4, INFINITY);
  set(5, 5, NAN);  // missing and infinite: counted as missing
  set(6, 5, INFINITY);
  const std::string path = temp_path("inf.mtz");
  write_bytes(path, b);
  tq_renew_tolvek();
  const run_output r = run_captured([&] { run_section(read + path + coid); });
  std::remove(path.c_str());
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, used - 4);
  EXPECT_NE(r.out.find(count_line("used", used - 4)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(count_line("rejected", 1090 - used + 4)), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Warning: 3 reflections of the mtz file \"" + path +
                       "\" have an infinite value (in FOBS=FP PHIB=PHIB); they are rejected and "
                       "counted among the rejected reflections\n"
                       "Warning: the mtz file \"" + path + "\" lacks values (NaN) in columns "
                       "read: PHIB (read as PHIB) 1, of its 1090 reflections; the 1 reflection "
                       "that lacks one is rejected and counted among the rejected reflections\n");
  const tqrefdata* rd = tq_get_tqrefdata();
  for (int i = 0; i < rd->nrefl; ++i)
    ASSERT_TRUE(std::isfinite(rd->FOBS[i]) && std::isfinite(rd->SIGF[i]) &&
                std::isfinite(rd->PHIB[i]))
        << i;
}

// A second READ in one XCRY replaces the columns of the first: standard error
// names them and their file; a READ in a later section says nothing.
TEST_F(EngineTest, SecondReadInOneXcryNamesTheColumnsItReplaces) {
  const std::string a = data_path("mtz/1cbs_map.mtz"), b = a;
  const std::string head = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n";
  const run_output r = run_captured([&] {
    run_section(head + "READ refl mtz file " + a + " coid FOBS=FP SIGF=SIGFP\nREAD refl mtz file " +
                b + " coid PHIB=PHWT\nXEND\n");
  });
  EXPECT_EQ(r.err, "Warning: READ of \"" + b +
                       "\" replaces the columns read before it in this XCRY from \"" + a +
                       "\" (FOBS=FP SIGF=SIGFP); only the columns of the last READ are used\n");
  EXPECT_EQ(tq_get_tqrefdata()->FOBS, nullptr);
  const run_output later = run_captured(
      [&] { run_section(head + "READ refl mtz file " + a + " coid FOBS=FP SIGF=SIGFP\nXEND\n"); });
  EXPECT_EQ(later.err, "");
  EXPECT_NE(tq_get_tqrefdata()->FOBS, nullptr);
}

// Coefficients of a map record made by hand for the reflections read: row i
// has amplitude 10 + i and phase (37 i) mod 360.
void set_map_coefficients() {
  const int n = tq_get_tqrefdata()->nrefl;
  tqmap* m = tq_get_tqmap();
  ASSERT_NE(m, nullptr);
  if (m->FA) xfree(m->FA);
  if (m->FB) xfree(m->FB);
  m->FA = block<double>(n, 0.0, "test_fa");
  m->FB = block<double>(n, 0.0, "test_fb");
  for (int i = 0; i < n; ++i) {
    m->FA[i] = 10.0 + i;
    m->FB[i] = (37 * i) % 360;
  }
  m->ncoef = n;
}

// WRITE with map coefficients: mmCIF holds them as _refln.pdbx_FWT and
// _refln.pdbx_PHWT (gemmi reads them, and so does the engine), CNS as one
// complex MAP_COEFF item (the engine's CNS reader reads it back); a format
// that cannot hold an item leaves it out and names it on standard error.
TEST_F(EngineTest, MapCoefficientsAreWrittenWhereTheFormatHoldsThem) {
  const std::string head = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";
  captured([&] {
    run_section(head + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
                " coid FOBS=FP SIGF=SIGFP\nXEND\n");
  });
  set_map_coefficients();
  const int n = tq_get_tqrefdata()->nrefl;
  const std::string cif = temp_path("coef.cif"), cns = temp_path("coef.cns"),
                    hkl = temp_path("coef.hkl"), half = temp_path("half.cns");
  const run_output r = run_captured([&] {
    run_section(head + "WRITE refl cif file " + cif + " coid FOBS SIGF MAP_COEFFA MAP_COEFFP\n" +
                "WRITE refl cns file " + cns + " coid FOBS SIGF MAP_COEFFA MAP_COEFFP\n" +
                "WRITE refl hkl file " + hkl + " coid FOBS SIGF MAP_COEFFA MAP_COEFFP\n" +
                "WRITE refl cns file " + half + " coid FOBS SIGF MAP_COEFFA\nXEND\n");
  });
  ASSERT_EQ(tq_get_tqrefdata()->nrefl, n);
  EXPECT_EQ(r.err,
            "Warning: WRITE refl HKL file \"" + hkl +
                "\" leaves out MAP_COEFFA MAP_COEFFP: the format holds FOBS SIGF PHIB FOM only "
                "(besides H K L)\n"
                "Warning: WRITE refl CNS file \"" + half +
                "\" leaves out MAP_COEFFA: the format holds FOBS (PHIB with it) SIGF IOBS SIGI "
                "TEST FC (PHIC with it) MAP_FOM MAP_PHASE MAP_COEFF (or MAP_COEFFA with "
                "MAP_COEFFP) only (besides H K L)\n");

  // The engine's own readers.
  double want_a = 0, want_p = 0;
  for (int i = 0; i < n; ++i) want_a += 10.0 + i, want_p += (37 * i) % 360;
  mmcifdata* c = tq_alloc_mmcifdata();
  tq_read_refdata_mmcif_file(cif.c_str(), c);
  cnsdata* s = tq_alloc_cnsdata();
  tq_read_refdata_cns_file(cns.c_str(), s);
  for (const auto& [what, nrefl, amp, phase] :
       {std::tuple{"cif", c->nrefl, c->value[COID_MAP_COEFFA], c->value[COID_MAP_COEFFP]},
        std::tuple{"cns", s->nrefl, s->value[COID_MAP_COEFFA], s->value[COID_MAP_COEFFP]}}) {
    SCOPED_TRACE(what);
    ASSERT_EQ(nrefl, n);
    ASSERT_NE(amp, nullptr);
    ASSERT_NE(phase, nullptr);
    double sa = 0, sp = 0;
    for (int i = 0; i < n; ++i) sa += amp[i], sp += phase[i];
    EXPECT_DOUBLE_EQ(sa, want_a);
    EXPECT_DOUBLE_EQ(sp, want_p);
  }
  tq_free_mmcifdata(c);
  tq_free_cnsdata(s);
  std::ifstream in(half);
  const std::string half_text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(half_text.find("MAP_COEFF"), std::string::npos);

  // gemmi: the PDBx map-coefficient items, every reflection, the same sums.
  int status = 0;
  const std::string said = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py cif " + cif, &status);
  for (const std::string& p : {cif, cns, hkl, half}) std::remove(p.c_str());
  if (status == 77) GTEST_SKIP() << "python3-gemmi not installed";
  ASSERT_EQ(status, 0) << said;
  EXPECT_NE(said.find("\nnrefl " + std::to_string(n) + "\n"), std::string::npos) << said;
  char line[160];
  std::snprintf(line, sizeof line, "\ncolumn pdbx_FWT 0 %.9g\n", want_a);
  EXPECT_NE(said.find(line), std::string::npos) << said;
  std::snprintf(line, sizeof line, "\ncolumn pdbx_PHWT 0 %.9g\n", want_p);
  EXPECT_NE(said.find(line), std::string::npos) << said;
}

}  // namespace

namespace {

// gemmi_check.py's sums of the columns of an MTZ file, by label.
std::map<std::string, double> gemmi_mtz_sums(const std::string& path, int* status) {
  const std::string said = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py mtz " + path, status);
  std::map<std::string, double> sums;
  std::vector<std::string> labels;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    for (std::string w; key == "labels" && ls >> w;) labels.push_back(w.substr(0, w.find(':')));
    double v = 0;
    for (std::size_t c = 0; key == "sums" && c < labels.size() && ls >> v; ++c) sums[labels[c]] = v;
  }
  return sums;
}

// Map coefficients read (MAP_COEFFA=FWT MAP_COEFFP=PHWT) and no map made:
// WRITE puts out the coefficients read, in MTZ (gemmi finds the sums of the
// file they came from), mmCIF (gemmi) and CNS (the engine reads them back).
// With none read, standard error names what the file lacks and why.
TEST_F(EngineTest, MapCoefficientsReadAreWrittenWhenNoMapHoldsThem) {
  const std::string head =
      "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n";
  const std::string src = data_path("mtz/1cbs_map.mtz");
  const std::string mtz = temp_path("read_coef.mtz"), cif = temp_path("read_coef.cif"),
                    cns = temp_path("read_coef.cns");
  const run_output r = run_captured([&] {
    run_section(head + "READ refl mtz file " + src +
                " coid FOBS=FP SIGF=SIGFP MAP_COEFFA=FWT MAP_COEFFP=PHWT\n"
                "WRITE refl mtz file " + mtz + " coid FOBS SIGF MAP_COEFFA=FWT MAP_COEFFP=PHWT\n" +
                "WRITE refl cif file " + cif + " coid MAP_COEFFA MAP_COEFFP\n" +
                "WRITE refl cns file " + cns + " coid MAP_COEFF\nXEND\n");
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("has not been set up yet"), std::string::npos) << r.out;
  const int n = tq_get_tqrefdata()->nrefl;
  ASSERT_EQ(n, 14540);
  double want_a = 0, want_p = 0;
  for (int i = 0; i < n; ++i)
    want_a += tq_get_tqrefdata()->MAP_COEFFA[i], want_p += tq_get_tqrefdata()->MAP_COEFFP[i];
  cnsdata* c = tq_alloc_cnsdata();
  tq_read_refdata_cns_file(cns.c_str(), c);
  ASSERT_EQ(c->nrefl, n);
  ASSERT_NE(c->value[COID_MAP_COEFFA], nullptr);
  double sa = 0, sp = 0;
  for (int i = 0; i < n; ++i) sa += c->value[COID_MAP_COEFFA][i], sp += c->value[COID_MAP_COEFFP][i];
  tq_free_cnsdata(c);
  EXPECT_NEAR(sa, want_a, 5e-4 * n);
  EXPECT_NEAR(sp, want_p, 5e-4 * n);

  // Nothing to write: standard error says so (the writer's line for each
  // column) and names the items; the log holds no warning.
  tq_renew_tolvek();
  const std::string bare = temp_path("no_coef.mtz");
  const run_output none = run_captured([&] {
    run_section(head + "READ refl mtz file " + src + " coid FOBS=FP SIGF=SIGFP\n" +
                "WRITE refl mtz file " + bare + " coid FOBS SIGF MAP_COEFFA=FWT MAP_COEFFP=PHWT\n" +
                "XEND\n");
  });
  EXPECT_EQ(none.out.find("need to write out"), std::string::npos) << none.out;
  EXPECT_NE(none.err.find("Warning: need to write out Map Amplitude, which has not been set up "
                          "yet, ignored.\n"),
            std::string::npos)
      << none.err;
  EXPECT_NE(none.err.find("Warning: WRITE refl MTZ file \"" + bare +
                          "\" leaves out MAP_COEFFA MAP_COEFFP: there are no map coefficients for "
                          "these reflections, neither from a map made (XMAP GENERATE) nor read "
                          "with them (READ ... coid MAP_COEFFA=label MAP_COEFFP=label); the other "
                          "columns are written\n"),
            std::string::npos)
      << none.err;

  int status = 0;
  std::map<std::string, double> from = gemmi_mtz_sums(src, &status);
  std::map<std::string, double> written = gemmi_mtz_sums(mtz, &status);
  const std::string said = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py cif " + cif, &status);
  for (const std::string& p : {mtz, cif, cns, bare}) std::remove(p.c_str());
  if (status == 77) GTEST_SKIP() << "python3-gemmi not installed";
  ASSERT_EQ(status, 0) << said;
  EXPECT_NEAR(written["FWT"], from["FWT"], 1e-6 * from["FWT"]);
  EXPECT_NEAR(written["PHWT"], from["PHWT"], 1e-6 * from["PHWT"]);
  for (const auto& [tag, want] : {std::pair{"pdbx_FWT", from["FWT"]}, {"pdbx_PHWT", from["PHWT"]}}) {
    const std::size_t at = said.find(std::string("\ncolumn ") + tag + " 0 ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NEAR(std::stod(said.substr(at + std::strlen(tag) + 11)), want, 5e-4 * n) << tag;
  }
}

}  // namespace
