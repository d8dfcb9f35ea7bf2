// HKL files: the fixed-column layout, header lines, the no-phase mark, and
// the write-read round trip through the XCRY section.
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "reflections/refl_internal.hpp"
#include "refl_test_util.hpp"
#include "thread_watch.hpp"

namespace {

// Checks HKL records from single lines up to files of 40,000, through the line parser, the file
// reader, the section's READ and WRIT, and the line counter. The reader fills an hkldata that the
// caller allocates and frees; a section turns the records into the engine's tqrefdata. The thread
// tests make their lines together with the values expected from the C library, write them to one
// file and read it under several thread counts. Results and error messages must not depend on that
// count.
const std::string kHead = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";

// Reads the whole file into one string through the stream buffer, blanks and newlines included. A
// file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(EngineTest, HklLineLayout) {
  int h, k, l;
  float f, s, p, m;
  // After "HKL " come three fields of 4 columns for the indices and four of 8 columns for
  // amplitude, sigma, phase and figure of merit.
  tq_parser_hkl_record("HKL    1  -2   3   123.4     5.6    45.0  0.8765 \n", &h, &k, &l, &f, &s,
                       &p, &m);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(k, -2);
  EXPECT_EQ(l, 3);
  EXPECT_FLOAT_EQ(f, 123.4f);
  EXPECT_FLOAT_EQ(s, 5.6f);
  EXPECT_FLOAT_EQ(p, 45.0f);
  EXPECT_FLOAT_EQ(m, 0.8765f);
  // An empty line is no record for the parser, so any skipping of header lines has to happen
  // before it is called.
  REFL_EXPECT_FATAL(tq_parser_hkl_record("\n", &h, &k, &l, &f, &s, &p, &m), "Failed to parse line");
  REFL_EXPECT_FATAL(tq_parser_hkl_record("HKL    1  -2   3   abc", &h, &k, &l, &f, &s, &p, &m),
                    "Failed to parse line");
  // A field is a number only when the whole of it is one.
  for (const char* line : {"HKL  1.5  -2   3   123.4     5.6    45.0  0.8765",
                           "HKL    1  -2   3   12O.4     5.6    45.0  0.8765",
                           "HKL    1  -2   3   123.4   5,6      45.0  0.8765"})
    REFL_EXPECT_FATAL(tq_parser_hkl_record(line, &h, &k, &l, &f, &s, &p, &m),
                      "Failed to parse line")
        << line;
}

TEST_F(EngineTest, HklWriteReadRoundTrip) {
  const std::string out = temp_path("rt.hkl");
  run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
              " coid FOBS SIGF PHIB FOM\nWRIT refl hkl file " + out + " coid FOBS SIGF\nXEND\n");
  tqrefdata* a = tq_get_tqrefdata();
  const int n = a->nrefl;
  std::vector<std::array<double, 7>> rows;
  // The rows are copied out because tq_renew_tolvek comes before the second read. Doubles hold the
  // ints and floats exactly, so the copy adds no error.
  for (int i = 0; i < n; ++i)
    rows.push_back({double(a->h[i]), double(a->k[i]), double(a->l[i]), a->FOBS[i], a->SIGF[i],
                    a->PHIB[i], a->FOM[i]});
  const std::string text = slurp(out);
  char first[64];
  // The expected line has PHIB and FOM too, though the WRIT names only FOBS and SIGF: the format
  // has fixed fields for them, filled from what was read.
  std::snprintf(first, sizeof first, "HKL %4d%4d%4d%8.1f%8.1f%8.1f%8.4f \n", a->h[0], a->k[0],
                a->l[0], a->FOBS[0], a->SIGF[0], a->PHIB[0], a->FOM[0]);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), first);
  // 4 + 3 x 4 + 4 x 8 = 48 columns and one closing blank put the newline at offset 49.
  EXPECT_EQ(text.find('\n'), 49u);

  tq_renew_tolvek();
  run_section(kHead + "READ refl hkl file " + out + " coid FOBS SIGF PHIB FOM\nXEND\n");
  tqrefdata* b = tq_get_tqrefdata();
  ASSERT_EQ(b->nrefl, n);
  for (int i = 0; i < n; ++i) {
    const double got[7] = {double(b->h[i]), double(b->k[i]), double(b->l[i]), b->FOBS[i],
                           b->SIGF[i],      b->PHIB[i],      b->FOM[i]};
    for (int c = 0; c < 7; ++c) {
      // Indices must agree exactly. The others may be off by half of the last decimal written:
      // 0.00005 for the figure of merit with four decimals, 0.05 for the fields with one, plus a
      // small relative margin for large values.
      const double tol = c < 3 ? 0.0 : c == 6 ? 5e-5 : 0.05 + 1e-4 * std::fabs(rows[i][c]);
      ASSERT_NEAR(got[c], rows[i][c], tol) << i << " " << c;
    }
  }
  std::remove(out.c_str());
}

TEST_F(EngineTest, HklHeaderAndNoPhaseMark) {
  const std::string path = temp_path("marks.hkl");
  {
    std::ofstream f(path);
    // The comment and the empty line ahead of the first record are passed over, and a record may
    // start with blanks and a lower case hkl. The phases lie on both sides of the cut at 360.1,
    // above which a record counts as having no phase.
    f << "# a comment line\n\n   hkl   1   0   0    20.0     1.0   360.1  0.5000 \n"
      << "HKL    0   1   0    30.0     1.0   360.2  0.6000 \n"
      << "HKL    0   0   1    40.0     1.0  1000.0  0.7000 \n"
      << "HKL    1   1   1    50.0     1.0    10.0  0.8000 \n";
  }
  hkldata* obj = tq_alloc_hkldata();
  tq_read_refdata_hkl_file(path.c_str(), obj);
  ASSERT_EQ(obj->nrefl, 4);
  EXPECT_EQ(obj->h[0], 1);
  EXPECT_FLOAT_EQ(obj->fom[0], 0.5f);  // 360.1 is still a phase
  EXPECT_EQ(obj->fom[1], 0.0f);
  EXPECT_EQ(obj->fom[2], 0.0f);
  EXPECT_FLOAT_EQ(obj->fom[3], 0.8f);
  // Only the figure of merit is set to 0 for such a record; the phase stays as the file gives it.
  EXPECT_FLOAT_EQ(obj->phase[2], 1000.0f);
  tq_free_hkldata(obj);
  {
    // Once records have begun, an empty line is an error, unlike the one in the header.
    std::ofstream f(path, std::ios::app);
    f << "\n";
  }
  REFL_EXPECT_FATAL(
      {
        hkldata* o = tq_alloc_hkldata();
        tq_read_refdata_hkl_file(path.c_str(), o);
      },
      "Failed to parse line");
  std::remove(path.c_str());
}

TEST_F(EngineTest, HklLongAndCrLfLines) {
  // Blanks past column 79 belong to the record; CR LF ends are taken off.
  const std::string rec = "HKL    1  -2   3   123.4     5.6    45.0  0.8765";
  // Three records: one with 100 blanks behind it, one with a CR LF end, and one with blanks before
  // its CR LF, where the CR has to go before the blanks are judged.
  const std::string text = rec + std::string(100, ' ') + "\n" + rec + "\r\n" + rec + "   \r\n";
  const std::string path = write_text("long.hkl", text);
  hkldata* obj = tq_alloc_hkldata();
  tq_read_refdata_hkl_file(path.c_str(), obj);
  ASSERT_EQ(obj->nrefl, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(obj->k[i], -2);
    EXPECT_FLOAT_EQ(obj->fom[i], 0.8765f);
  }
  tq_free_hkldata(obj);
  std::remove(path.c_str());
  // With no LF at all the file is a single line with CRs in it. It has to stop, or the second
  // record would be lost without a word.
  const std::string bare = write_text("bare_cr.hkl", rec + "\r" + rec + "\r");
  REFL_EXPECT_FATAL(
      {
        hkldata* o = tq_alloc_hkldata();
        tq_read_refdata_hkl_file(bare.c_str(), o);
      },
      "tq_read_refdata_hkl_file\\(\\):\nFile .*bare_cr.hkl has a carriage return inside a line");
  std::remove(bare.c_str());
}

TEST_F(EngineTest, HklWriteRules) {
  const std::string out = temp_path("nophase.hkl");
  // Without a PHIB column every phase is 1000, and every fom reads back 0.
  run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
              " coid FOBS SIGF FOM\nWRIT refl hkl file " + out + " coid FOBS SIGF\nXEND\n");
  hkldata* obj = tq_alloc_hkldata();
  tq_read_refdata_hkl_file(out.c_str(), obj);
  ASSERT_EQ(obj->nrefl, tq_get_tqrefdata()->nrefl);
  for (int i = 0; i < obj->nrefl; ++i) {
    // An exact comparison will do, as 1000.0 is written without rounding and a float holds it
    // exactly.
    ASSERT_EQ(obj->phase[i], 1000.0f);
    ASSERT_EQ(obj->fom[i], 0.0f);
  }
  tq_free_hkldata(obj);
  REFL_EXPECT_FATAL(run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nWRIT refl hkl file " +
                                out + " coid FOBS\nXEND\n"),
                    "HKL format has to include Fo and Sigma\\(Fo\\)");
  // A requested column the format does not carry is warned about.
  tq_renew_tolvek();
  const std::string said =
      warned([&] { run_section(kHead + "READ refl hkl file " + out + " coid FOBS SIGF IOBS\nXEND\n"); });
  EXPECT_NE(said.find("Warning: the HKL file has no column \"IOBS\" (requested for IOBS)"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("does not have"), std::string::npos) << said;
  // An item with no column leaves its pointer null and is not filled with zeros, so code using it
  // has to test the pointer.
  EXPECT_EQ(tq_get_tqrefdata()->IOBS, nullptr);
  // The free set and bins work on HKL data as well (no flag column: random split).
  run_section("XCRO\nPARA percent=5\nXEND\n");
  EXPECT_GT(tq_get_tqcross()->nfree, 0);
  std::remove(out.c_str());
}

// Records enough for many pieces of the reader's split (tens of kilobytes
// each), so that several threads read them; every value checked against the
// C library's strtof and strtol of its field.
struct hkl_lines {
  // The three vectors run in step: entry i of each belongs to the same record. The floats are in
  // the order of the fields, with the figure of merit already set to 0 where the phase is beyond
  // the cut.
  std::vector<std::string> lines;
  std::vector<std::array<long, 3>> hkl;
  std::vector<std::array<float, 4>> v;
};

// Builds each record as text and takes the expected values from that same text, field by field, so
// the reference never passes through the reader under test. The seed is fixed and the generator's
// sequence is set by the C++ standard, so a failing line turns up again in the next run.
hkl_lines varied_hkl_lines(int n) {
  std::mt19937 rng(20261216);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  // Dividing by 2^32 gives a fraction from 0 up to but not including 1.
  auto uniform = [&](double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rng()) / 4294967296.0);
  };
  char buf[64];
  // A real field of 8 columns in one of the ways files write them: fixed
  // decimals, digits near 2^24 (where a float no longer holds every whole
  // number), seven decimals, an exponent, a sign, a bare point, a tab.
  auto real_field = [&]() -> std::string {
    switch (pick(12)) {
      case 0:
        std::snprintf(buf, sizeof buf, "%8.1f", uniform(-9999, 99999));
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "%8.4f", uniform(-99, 999));
        break;
      case 2:
        // Runs from 16777196 to 16777235. Above 2^24 floats are 2 apart, so 16777217 lies halfway
        // between two of them and the rounding rule decides.
        std::snprintf(buf, sizeof buf, "%8d", 16777216 + pick(40) - 20);
        break;
      case 3:
        std::snprintf(buf, sizeof buf, "%8d", static_cast<int>(rng() % 100000000u));
        break;
      case 4:
        // The point and seven digits fill all 8 columns, so this field touches the one before it
        // and can be told apart only by its columns.
        std::snprintf(buf, sizeof buf, ".%07u", static_cast<unsigned>(rng() % 10000000u));
        break;
      case 5:
        std::snprintf(buf, sizeof buf, "%8.1e", uniform(-1e6, 1e6));
        break;
      case 6:
        std::snprintf(buf, sizeof buf, "  +%4.2f", uniform(0, 9.99));
        break;
      case 7:
        std::snprintf(buf, sizeof buf, "%7.0f.", uniform(0, 999999));
        break;
      case 8:
        std::snprintf(buf, sizeof buf, "%s", pick(2) ? "  -0.000" : "    0.  ");
        break;
      case 9:
        // The tab counts as one column, so with the seven of the number the field is full.
        std::snprintf(buf, sizeof buf, "\t%7.2f", uniform(0, 9999));
        break;
      case 10:
        // These values lie close to 360.1, so when the field falls on the phase both sides of the
        // cut are met.
        std::snprintf(buf, sizeof buf, "%8.3f", uniform(359.0, 362.0));
        break;
      default:
        std::snprintf(buf, sizeof buf, "%8.6f", uniform(0, 1));
        break;
    }
    const std::string f = buf;
    // Pads on the left to 8 columns, as one field of another width would shift those behind it.
    // The min keeps the unsigned subtraction from wrapping if a text were longer.
    return std::string(8 - std::min<std::size_t>(8, f.size()), ' ') + f;
  };
  hkl_lines out;
  for (int i = 0; i < n; ++i) {
    std::string line = "HKL ";
    std::array<long, 3> idx{};
    for (long& x : idx) {
      // Indices run from -999 to 999, at most four characters with the sign. About one in ten is
      // written with an explicit plus.
      std::snprintf(buf, sizeof buf, pick(10) ? "%4d" : "%+4d", pick(1999) - 999);
      line += buf;
      x = std::strtol(buf, nullptr, 10);
    }
    std::array<float, 4> val{};
    for (float& x : val) {
      const std::string f = real_field();
      line += f;
      x = std::strtof(f.c_str(), nullptr);
    }
    // The reader's own rule, applied to the expected values: a phase beyond 360.1 clears the
    // figure of merit. The phase field can hold any of the forms above, so 16777216 clears it as
    // well.
    if (val[2] > 360.1f) val[3] = 0.0f;
    out.lines.push_back(line);
    out.hkl.push_back(idx);
    out.v.push_back(val);
  }
  return out;
}

std::string hkl_text(const std::vector<std::string>& lines) {
  std::string text = "# made by the thread tests\n";
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += lines[i] + (i % 997 == 5 ? "   \r\n" : "\n");
  return text;
}

TEST_F(EngineTest, HklRecordsAreStrtofsOnAnyThreadCount) {
  const hkl_lines want = varied_hkl_lines(40000);
  std::string text = hkl_text(want.lines);
  text.pop_back();  // the last line without its newline is a record too
  const std::string path = write_text("threads.hkl", text);
  thread_watch watch;
  // The same file is read again for each count into a fresh object, so a difference can come only
  // from how the work was split.
  for (int threads : watch.counts({1, 3, 8})) {
    tq_set_thread_count(threads);
    hkldata* obj = tq_alloc_hkldata();
    tq_read_refdata_hkl_file(path.c_str(), obj);
    ASSERT_EQ(obj->nrefl, 40000) << threads;
    for (int i = 0; i < obj->nrefl; ++i) {
      const auto u = static_cast<std::size_t>(i);
      const int got[3] = {obj->h[i], obj->k[i], obj->l[i]};
      const float val[4] = {obj->fobs[i], obj->sigf[i], obj->phase[i], obj->fom[i]};
      for (int c = 0; c < 3; ++c) ASSERT_EQ(got[c], want.hkl[u][c]) << want.lines[u];
      // Bit for bit: -0.0 and the last place count.
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(std::memcmp(&val[c], &want.v[u][c], sizeof(float)), 0)
            << threads << " threads, line " << want.lines[u] << ": " << val[c] << " for "
            << want.v[u][c];
    }
    tq_free_hkldata(obj);
  }
  tq_set_thread_count(0);
  std::remove(path.c_str());
}

// A file with two bad lines far apart (in pieces read by different threads)
// stops at the first, with its own words, whatever the threads.
TEST(TextLines, CountsLinesAndOddBytesAtEveryLengthAndPlace) {
  // Pieces of every length up to three vector widths and beyond, newlines,
  // CR and NUL bytes anywhere (within the vector part or in the tail), with
  // and without a newline at the end: the count is the line reader's.
  std::mt19937 rng(7);
  // Three of the 19 characters are newlines, so lines are short and empty ones are common. The
  // sizeof below counts the closing NUL as well, hence the 1 taken off.
  const char alphabet[] = "HKL 0123456789.-\n\n\n";
  for (int len = 0; len <= 200; ++len)
    for (int odd_at : {-1, 0, 31, 32, 63, 64, 95, 97, 150, 199})
      for (char odd_byte : {'\r', '\0'}) {
        // Places past the end are left out. With -1 there is no odd byte, which also lets the
        // empty text through.
        if (odd_at >= len) continue;
        std::string text(static_cast<std::size_t>(len), ' ');
        for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
        if (odd_at >= 0) text[static_cast<std::size_t>(odd_at)] = odd_byte;
        long want = 0;
        // The expected count, one line per step: "HK\nL" gives 2 and "HK\n" gives 1, as a last
        // line without a newline counts and nothing follows a closing one. It is taken after the
        // odd byte is set, since that may have replaced a newline.
        for (const char* q = text.data(); q < text.data() + len; ++want) {
          const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(text.data() + len - q));
          q = nl ? static_cast<const char*>(nl) + 1 : text.data() + len;
        }
        // Starts as true, so the call has to clear it when the text has no CR or NUL.
        bool odd = true;
        EXPECT_EQ(tq_count_text_lines(text.data(), text.data() + len, &odd), want)
            << "length " << len << ", odd byte at " << odd_at;
        EXPECT_EQ(odd, odd_at >= 0) << "length " << len << ", odd byte at " << odd_at;
      }
}

// With several threads a later piece may meet its bad line before an earlier piece does. The
// message must still be that of the line that comes first in the file, as with one thread.
TEST_F(EngineTest, HklFirstBadLineStopsOnAnyThreadCount) {
  const hkl_lines good = varied_hkl_lines(40000);
  const std::string bad_number = "HKL    7   7   7   12O.5     1.0     0.0  1.0000";
  // The indices 8 8 8 tell this line from the 7 7 7 one, so the message shows which of the two
  // stopped the read.
  const std::string later_number = "HKL    8   8   8   12O.5     1.0     0.0  1.0000";
  const std::string with_cr = "HKL    1   2   3   100.0\r    1.0     0.0  1.0000";
  // The NUL is added as a character because a literal turned into a string would end at it.
  const std::string with_nul = std::string("HKL    1   2   3   100.0") + '\0' + "   1.0";
  const struct {
    std::string first, second;
    const char* says;
  } cases[] = {
      {bad_number, with_cr, "Failed to parse line: HKL +7 +7 +7 +12O\\.5"},
      {with_cr, later_number, "carriage return inside a line"},
      {with_nul, later_number, "NUL byte inside a line"},
      {bad_number, later_number, "Failed to parse line: HKL +7 +7 +7 +12O\\.5"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = good.lines;
    // Neither 3000 nor 33000 leaves 5 when divided by 997, so these lines end in a plain LF and
    // the CR under test is the one inside the line.
    lines[3000] = c.first;
    lines[33000] = c.second;
    const std::string path = write_text("two_bad.hkl", hkl_text(lines));
    for (int threads : {1, 8})
      REFL_EXPECT_FATAL(
          {
            tq_set_thread_count(threads);
            hkldata* o = tq_alloc_hkldata();
            tq_read_refdata_hkl_file(path.c_str(), o);
          },
          c.says)
          << threads << " threads";
    std::remove(path.c_str());
  }
}

}  // namespace
