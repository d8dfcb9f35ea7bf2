// Intensities and amplitudes: every reader that makes amplitudes of
// intensities gives sigma(F) = sigma(I) / (2F), as cctbx does; every writer
// that turns them back gives sigma(I) = 2F sigma(F), so a file written and
// read again keeps its sigmas; an intensity item that names a d*TREK file's
// intensity column holds intensities.
#include <cmath>

#include "refl_test_util.hpp"

namespace {

// The minimum keeps every reflection of the table (its smallest F is 0.7).
const std::string kHead = "XCRY\nSPGN P 1\nCELL 20 20 20\nREJE amplitude minimum=0.01\n";

struct conversion {
  double i, si, f, sf;
};

// tests/data/reflections/intensity_amplitude_cctbx.txt
// (tools/gen_intensity_amplitude_ref.py).
std::vector<conversion> cctbx_table() {
  std::ifstream in(data_path("reflections/intensity_amplitude_cctbx.txt"));
  std::vector<conversion> t;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    conversion c{};
    std::istringstream(line) >> c.i >> c.si >> c.f >> c.sf;
    t.push_back(c);
  }
  return t;
}

// The table's intensities as a file of each format, reflection n at (n+1, 0, 0).
std::string intensity_file(const std::string& format, const std::vector<conversion>& t) {
  std::string text;
  if (format == "sca")
    text = "    1\n -987\n  20.000  20.000  20.000  90.000  90.000  90.000 p1\n";
  else if (format == "dtrek")
    text = "3 2 0 1\nCRYSTAL_UNIT_CELL=20 20 20 90 90 90\nnH\nnK\nnL\nfIntensity\nfSigmaI\n";
  else if (format == "cns")
    text = " NREFlection=" + std::to_string(t.size()) +
           "\n DECLare NAME=IOBS DOMAin=RECIprocal TYPE=REAL END\n"
           " DECLare NAME=SIGI DOMAin=RECIprocal TYPE=REAL END\n";
  else
    text = "data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
           "_refln.intensity_meas\n_refln.intensity_sigma\n";
  for (std::size_t n = 0; n < t.size(); ++n) {
    char buf[96];
    if (format == "sca")
      std::snprintf(buf, sizeof buf, "%4zu%4d%4d%8.1f%8.1f\n", n + 1, 0, 0, t[n].i, t[n].si);
    else if (format == "cns")
      std::snprintf(buf, sizeof buf, " INDE %zu 0 0 IOBS= %.1f SIGI= %.1f\n", n + 1, t[n].i,
                    t[n].si);
    else
      std::snprintf(buf, sizeof buf, "%zu 0 0 %.1f %.1f\n", n + 1, t[n].i, t[n].si);
    text += buf;
  }
  return write_text("conv." + format, text);
}

struct format_case {
  const char* format;  // the read and write word
  const char* read;    // items of the read
};
// d*TREK's intensity pair is the layout's own: FOBS and SIGF given no label
// are its amplitudes, as they are when they name it.
const format_case kFormats[] = {
    {"sca", "FOBS SIGF"},
    {"dtrek", "FOBS=fIntensity SIGF=fSigmaI"},
    {"dtrek", "FOBS SIGF"},
    {"cif", "FOBS SIGF"},
};
// A CNS file of IOBS and SIGI (read, not written: the CNS writer puts out
// the amplitudes).
const format_case kReadOnly[] = {{"cns", "FOBS SIGF"}};

// An MTZ file of the table's intensities (IMEAN and SIGIMEAN, written by
// gemmi: tools/gen_mtz_read_cases.py), read as IOBS or as IMEAN, gives its
// amplitudes by the same rule.
const format_case kMtzIntensities[] = {
    {"mtz", "IOBS=IMEAN SIGI=SIGIMEAN"},
    {"mtz", "IMEAN SIGIMEAN"},
};

TEST_F(EngineTest, IntensityReadersAgreeWithCctbx) {
  const std::vector<conversion> t = cctbx_table();
  ASSERT_GE(t.size(), 20u);
  std::vector<format_case> cases(std::begin(kFormats), std::end(kFormats));
  cases.insert(cases.end(), std::begin(kReadOnly), std::end(kReadOnly));
  cases.insert(cases.end(), std::begin(kMtzIntensities), std::end(kMtzIntensities));
  for (const format_case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.read);
    tq_renew_tolvek();
    const bool mtz = std::string(c.format) == "mtz";
    const std::string path = mtz ? data_path("reflections/intensity_amplitude_cctbx.mtz")
                                 : intensity_file(c.format, t);
    captured([&] {
      run_section(kHead + "READ refl " + c.format + " file " + path + " coid " + c.read +
                  "\nXEND\n");
    });
    const tqrefdata* rd = tq_get_tqrefdata();
    ASSERT_EQ(rd->nrefl, static_cast<int>(t.size()));
    for (int n = 0; n < rd->nrefl; ++n) {
      const conversion& e = t[static_cast<std::size_t>(rd->h[n] - 1)];
      EXPECT_NEAR(rd->FOBS[n], e.f, 1e-6 * e.f) << n;
      EXPECT_NEAR(rd->SIGF[n], e.sf, 1e-6 * e.sf) << n;
    }
    if (!mtz) std::remove(path.c_str());
  }
}

// Read, write in the same format, read again: the intensities on file and
// the amplitudes' sigmas come back (to the digits each format writes).
TEST_F(EngineTest, IntensityFilesKeepTheirSigmasWrittenAndReadAgain) {
  const std::vector<conversion> t = cctbx_table();
  for (const format_case& c : kFormats) {
    SCOPED_TRACE(std::string(c.format) + " " + c.read);
    tq_renew_tolvek();
    const std::string in = intensity_file(c.format, t);
    const std::string out = temp_path(std::string("again.") + c.format);
    // The mmCIF writer puts out what it holds: F and the intensities read.
    const std::string write_items =
        std::string(c.format) == "cif" ? "FOBS SIGF IOBS SIGI" : "FOBS SIGF";
    const std::string read_items =
        std::string(c.format) == "cif" ? "FOBS SIGF IOBS SIGI" : c.read;
    captured([&] {
      run_section(kHead + "READ refl " + c.format + " file " + in + " coid " + read_items +
                  "\nWRIT refl " + c.format + " file " + out + " coid " + write_items +
                  "\nXEND\n");
    });
    const tqrefdata* a = tq_get_tqrefdata();
    const int n = a->nrefl;
    const std::vector<float> f(a->FOBS, a->FOBS + n), sf(a->SIGF, a->SIGF + n);
    tq_renew_tolvek();
    captured([&] {
      run_section(kHead + "READ refl " + c.format + " file " + out + " coid " + read_items +
                  "\nXEND\n");
    });
    const tqrefdata* b = tq_get_tqrefdata();
    ASSERT_EQ(b->nrefl, n);
    // Scalepack writes one decimal of I, mmCIF three of F: the sigmas come
    // back within what those digits carry.
    for (int r = 0; r < n; ++r) {
      const std::size_t q = static_cast<std::size_t>(r);
      const conversion& e = t[static_cast<std::size_t>(b->h[r] - 1)];
      EXPECT_NEAR(b->FOBS[r], f[q], 1e-3 + 1e-6 * f[q]) << r;
      EXPECT_NEAR(b->SIGF[r], sf[q], 1e-3 + 2e-3 * sf[q]) << r;
      if (b->IOBS) {
        EXPECT_NEAR(b->IOBS[r], e.i, 1e-3) << r;
        EXPECT_NEAR(b->SIGI[r], e.si, 1e-3) << r;
      }
    }
    // The intensities on file are those read: the fourth and fifth numbers
    // of each record (after the scalepack file's three header lines, the
    // d*TREK file's three and its five column names).
    if (std::string(c.format) != "cif") {
      std::ifstream file(out);
      std::string line;
      for (int skip = 0; skip < (std::string(c.format) == "sca" ? 3 : 8); ++skip)
        std::getline(file, line);
      std::size_t r = 0;
      for (; std::getline(file, line); ++r) {
        int h = 0, k = 0, l = 0;
        double i = 0, si = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %lf %lf", &h, &k, &l, &i, &si), 5) << line;
        const conversion& e = t[static_cast<std::size_t>(h - 1)];
        EXPECT_NEAR(i, e.i, 0.051 + 1e-6 * e.i) << line;
        EXPECT_NEAR(si, e.si, 0.051 + 1e-5 * e.si) << line;
      }
      EXPECT_EQ(r, t.size());
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
}

// IOBS and SIGI that name a d*TREK file's intensity and sigma columns hold
// the intensities, beside FOBS and SIGF made from them, and an MTZ file
// written from them holds intensities in its J column (it held the
// amplitudes: 175.6 where the file had 30834.9).
TEST_F(EngineTest, DtrekIntensityItemsHoldIntensities) {
  const std::vector<conversion> t = cctbx_table();
  const std::string in = intensity_file("dtrek", t);
  const std::string mtz = temp_path("from_dtrek.mtz");
  captured([&] {
    run_section(kHead + "READ refl dtrek file " + in +
                " coid FOBS=fIntensity SIGF=fSigmaI IOBS=fIntensity SIGI=fSigmaI\n"
                "WRIT refl mtz file " + mtz + " coid FOBS=F SIGF=SIGF IOBS=I SIGI=SIGI\nXEND\n");
  });
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, static_cast<int>(t.size()));
  for (int n = 0; n < rd->nrefl; ++n) {
    const conversion& e = t[static_cast<std::size_t>(rd->h[n] - 1)];
    EXPECT_FLOAT_EQ(rd->IOBS[n], static_cast<float>(e.i)) << n;
    EXPECT_FLOAT_EQ(rd->SIGI[n], static_cast<float>(e.si)) << n;
    EXPECT_NEAR(rd->FOBS[n], e.f, 1e-6 * e.f) << n;
  }
  tq_renew_tolvek();
  captured([&] {
    run_section(kHead + "READ refl mtz file " + mtz +
                " coid FOBS=F SIGF=SIGF IOBS=I SIGI=SIGI\nXEND\n");
  });
  rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, static_cast<int>(t.size()));
  for (int n = 0; n < rd->nrefl; ++n) {
    const conversion& e = t[static_cast<std::size_t>(rd->h[n] - 1)];
    EXPECT_FLOAT_EQ(rd->IOBS[n], static_cast<float>(e.i)) << n;
  }
  std::remove(in.c_str());
  std::remove(mtz.c_str());
}

}  // namespace
