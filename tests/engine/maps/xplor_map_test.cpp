// X-PLOR/CNS map files, XYZ grid listings and the scratch units: the number
// fields and layouts byte for byte, readers against writers in both layouts,
// and corrupt or truncated files through the error path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../engine_test_util.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"

namespace {

// The process id in the name keeps test processes that run at the same time from overwriting each
// other's files.
std::string tmp_path(const std::string& leaf) {
  return testing::TempDir() + "xplor_" + std::to_string(getpid()) + "_" + leaf;
}

// Binary mode keeps every byte, so the size and the offsets counted in the tests hold for record
// files too. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the end of the statement, so the whole text is on disk
// before a reader opens the path. An existing file is replaced, which lets the loops below reuse
// one path.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A blank line is kept as an empty string, which the tests need because map files start with one.
// The newline that ends the last line adds no extra entry, so the size equals the number of
// terminated lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The braces zero every field before the six cell lengths and angles are filled in; nothing
// derived from them is computed here.
tqcell make_cell() {
  tqcell c{};
  const double v[6] = {45.65, 47.56, 77.61, 90, 90, 90};
  for (int i = 0; i < 6; ++i) c.cell[i] = v[i];
  return c;
}

// A box of values with both signs, a zero and magnitudes over many decades.
std::vector<double> box_values(std::size_t n) {
  std::vector<double> v(n);
  // The powers run from -3 to 3 as i % 7 goes from 0 to 6. The cast comes before the subtraction
  // because i is unsigned and 0 - 3 would wrap round to a huge number.
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::sin(0.7 * static_cast<double>(i)) * std::pow(10.0, static_cast<int>(i % 7) - 3);
  // This is written without looking at n, so callers must ask for at least one value.
  v[0] = 0.0;
  return v;
}

// The mantissa lies between 0.1 and 1, so 1.2345 becomes 0.12345E+01. When rounding carries it up
// to 1, the exponent grows instead: 9.999996 gives 0.10000E+02. A three-digit exponent takes the
// place of the letter E, as in 0.10000+101, and the parser has to read that form back.
TEST(XplorFields, FortranExponentAndIntegerFields) {
  struct Case {
    double v;
    int w, d;
    const char* want;
  } cases[] = {
      {1.2345, 12, 5, " 0.12345E+01"},
      {-1.2345, 12, 5, "-0.12345E+01"},
      {0.0, 12, 5, " 0.00000E+00"},
      {1.5, 12, 4, "  0.1500E+01"},
      {0.25, 15, 8, " 0.25000000E+00"},
      {-0.000123456, 12, 5, "-0.12346E-03"},
      {9.999996, 12, 5, " 0.10000E+02"},
      {1.0e100, 12, 5, " 0.10000+101"},
      {-2.5e-120, 12, 5, "-0.25000-119"},
      // Half-way in decimal, not in binary: 0.123455 is stored just below, 1.00005 just above.
      {0.123455, 12, 5, " 0.12345E+00"},
      {1.00005, 12, 5, " 0.10001E+01"},
      {0.99999949, 15, 8, " 0.99999949E+00"},
  };
  for (const Case& c : cases) {
    std::string s;
    tq_put_exp_field(s, c.v, c.w, c.d);
    EXPECT_EQ(s, c.want) << c.v;
    double back = 0;
    ASSERT_TRUE(tq_parse_real_field(s, &back)) << s;
    // Rounding to d digits costs at most half a unit of the last digit, for five digits 0.000005
    // on a mantissa of at least 0.1, or 5e-5 relative. For 0.0 the tolerance is 0, so zero must
    // come back exactly.
    EXPECT_NEAR(back, c.v, std::fabs(c.v) * 1e-4) << s;
  }
  // The writers append to the string, so three calls build one line of 24 characters. 123456789
  // has nine digits and does not fit a width of 8: its field is filled with asterisks, and the
  // line keeps its columns.
  std::string s;
  tq_put_int_field(s, -9999, 8);
  tq_put_int_field(s, 10, 8);
  tq_put_int_field(s, 123456789, 8);
  EXPECT_EQ(s, "   -9999      10********");
  // Several of these, such as nan, inf and 0x10, are numbers to the C library's strtod, so a
  // parser that only called it would let them through. Blank fields, trailing letters, an
  // overflowing exponent and an exponent without digits must fail as well.
  const char* bad[] = {"",     "   ",      "abc",   "1.0x", "nan", "inf",     "1e999",
                       "0x10", "0x1p3",    "0X1P3", "-inf", "NaN", "nan(0x1)", "infinity",
                       "1.2E", "1.2E+",    ".",     "+"};
  for (const char* b : bad) {
    double v;
    EXPECT_FALSE(tq_parse_real_field(b, &v)) << b;
  }
}

// A section has 10 x 10 = 100 values, six to a line of 12-character fields: 16 full lines and one
// of four values, 48 characters long. With the section number line that makes 18 lines, so section
// 1 starts 18 lines after section 0.
TEST(XplorMap, FormattedLayoutAndRoundTrip) {
  const tqcell cell = make_cell();
  const std::vector<double> v = box_values(1000);
  const std::string path = tmp_path("f10.map");
  tq_write_xplor_map_formatted(path, "REMARKS Map type: 2Fo - 1Fc", 0, 9, 0, 9, 0, 9, 10, 10, 10,
                               &cell, v.data(), 0.5, 1.5);
  const std::vector<std::string> L = lines_of(slurp(path));
  // 7 header lines, ten sections of 1 + 17 lines, the end mark and average/sigma.
  ASSERT_EQ(L.size(), 7u + 10u * 18u + 2u);
  EXPECT_EQ(L[0], "");
  EXPECT_EQ(L[1], "       2");
  EXPECT_EQ(L[2], "Generated from Tolvek");
  EXPECT_EQ(L[4], "      10       0       9      10       0       9      10       0       9");
  EXPECT_EQ(L[5], " 0.45650E+02 0.47560E+02 0.77610E+02 0.90000E+02 0.90000E+02 0.90000E+02");
  EXPECT_EQ(L[6], "ZYX");
  EXPECT_EQ(L[7], "       0");
  EXPECT_EQ(L[7 + 17].size(), 48u);  // last line of a section: four values
  EXPECT_EQ(L[7 + 18], "       1");
  EXPECT_EQ(L[L.size() - 2], "   -9999");
  EXPECT_EQ(L.back(), "  0.5000E+00   0.1500E+01");

  // The nine integers follow the order of the grid line: grid size, first and last index for each
  // axis in turn. Checking the first and the last one catches a shifted order.
  int g[9];
  double c[6];
  tq_read_xplor_header_formatted(path, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7],
                                 &g[8], c);
  EXPECT_EQ(g[0], 10);
  EXPECT_EQ(g[8], 9);
  EXPECT_DOUBLE_EQ(c[1], 47.56);
  std::vector<double> back(1000);
  double avg = 0, sig = 0;
  tq_read_xplor_map_formatted(path, 0, 9, 0, 9, 0, 9, back.data(), &avg, &sig);
  // Five digits on a mantissa of at least 0.1 allow a relative error of 5e-5. The zero at index 0
  // gets no tolerance at all.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], std::fabs(v[i]) * 5e-5);
  EXPECT_DOUBLE_EQ(avg, 0.5);
  EXPECT_DOUBLE_EQ(sig, 1.5);
  std::remove(path.c_str());
}

// The box runs over -1..2, 5..7 and 3..4, that is 4 x 3 x 2 points with a negative start and none
// beginning at 0. A section of 12 doubles takes 96 bytes. There are 12 records: six of header, two
// for each section, the end mark and the average with sigma.
TEST(XplorMap, UnformattedRecordsAndExactRoundTrip) {
  const tqcell cell = make_cell();
  const std::vector<double> v = box_values(4 * 3 * 2);
  const std::string path = tmp_path("u.map");
  tq_write_xplor_map_unformatted(path, "REMARKS Map type: 1Fo - 0Fc", -1, 2, 5, 7, 3, 4, 8, 9, 10,
                                 &cell, v.data(), -0.25, 2.0);
  const std::string bytes = slurp(path);
  // 4 + 80 + 80 + 36 + 48 + 3, two sections of 4 + 96, 4, 16; 8 framing bytes each.
  EXPECT_EQ(bytes.size(), 251u + 2 * 100u + 20u + 8u * 12u);
  std::vector<double> back(v.size());
  double avg = 0, sig = 0;
  tq_read_xplor_map_unformatted(path, -1, 2, 5, 7, 3, 4, back.data(), &avg, &sig);
  // The values are stored as raw doubles, so unlike the formatted file the comparison can be
  // exact.
  EXPECT_EQ(back, v);
  EXPECT_EQ(avg, -0.25);
  EXPECT_EQ(sig, 2.0);
  std::remove(path.c_str());
}

// The reader has to step over all 60 title lines to find the grid line; if it stopped early, a
// title would be taken for the grid.
TEST(XplorMap, TitlesBeyondFiftyAreReadAndDropped) {
  std::string text = "\n      60 !NTITLE\n";
  for (int i = 0; i < 60; ++i) text += " REMARKS title " + std::to_string(i) + "\n";
  text += "       2       0       1       2       0       1       2       0       0\n";
  text += " 0.10000E+02 0.10000E+02 0.10000E+02 0.90000E+02 0.90000E+02 0.90000E+02\nZYX\n";
  // No blank separates the first value from the minus sign of the second, so the line can only be
  // split by its 12-character columns.
  text += "       0\n 0.10000E+01-0.20000E+01 0.30000E+01 0.40000E+01\n   -9999\n";
  text += "  0.0000E+00   0.1000E+01\n";
  const std::string path = tmp_path("titles.map");
  spit(path, text);
  double v[4], avg, sig;
  tq_read_xplor_map_formatted(path, 0, 1, 0, 1, 0, 0, v, &avg, &sig);
  EXPECT_EQ(v[1], -2.0);
  EXPECT_EQ(v[3], 4.0);
  std::remove(path.c_str());
}

TEST(XplorMap, WholeCellAndScratchWritersTakeTheirSections) {
  const tqcell cell = make_cell();
  // Whole cell of 10 x 1 x 1: x = -2 .. 1 takes cell x = 8, 9, 0, 1.
  std::vector<double> cellmap(10);
  for (int i = 0; i < 10; ++i) cellmap[i] = i;
  double section[4];
  const std::string path = tmp_path("cell.map");
  // The flag of 1 before the average and sigma asks for scaled values. With average 0 and sigma 2,
  // cell values 8, 9, 0 and 1 come out as 4, 4.5, 0 and 0.5. The section array is the writer's
  // work space and must hold one whole section.
  tq_write_xplor_map_unformatted_cell(path, "t", -2, 1, 0, 0, 0, 0, 10, 1, 1, &cell, section,
                                      cellmap.data(), 1, 0.0, 2.0);
  double back[4], avg, sig;
  tq_read_xplor_map_unformatted(path, -2, 1, 0, 0, 0, 0, back, &avg, &sig);
  EXPECT_EQ(std::vector<double>(back, back + 4), (std::vector<double>{4.0, 4.5, 0.0, 0.5}));
  EXPECT_EQ(sig, 2.0);  // written as passed although the values were scaled

  // Two sections of 2 values from scratch unit 11.
  tq_scratch11_open(2);
  const double r1[2] = {1, 2}, r2[2] = {3, -4};
  // Record numbers start at 1 while the box's z starts at 0, so records 1 and 2 supply sections 0
  // and 1.
  tq_scratch11_write(1, 2, r1);
  tq_scratch11_write(2, 2, r2);
  // Here the flag is 0 and the values pass through unscaled. The call reuses the path, replacing
  // the unformatted file written above.
  tq_write_xplor_map_formatted_scratch(path, "t", 0, 1, 0, 0, 0, 1, 2, 1, 2, &cell, section, 0, 0.0,
                                       1.0);
  tq_read_xplor_map_formatted(path, 0, 1, 0, 0, 0, 1, back, &avg, &sig);
  EXPECT_EQ(std::vector<double>(back, back + 4), (std::vector<double>{1, 2, 3, -4}));
  // The unit stays open until this call, so it must come before another test uses the scratch
  // units.
  tq_close_scratch_units();
  std::remove(path.c_str());
}

TEST(ScratchUnits, RecordsByNumberAndUnwrittenRecordsRefused) {
  tq_scratch10_open(3);
  const double a[3] = {1, 2, 3}, b[3] = {-1, -2, -3};
  // Record 5 is written before record 2, which shows that records are found by number and not by
  // order of writing. Record 3 lies inside the written range but was never written, and must still
  // be refused.
  tq_scratch10_write(5, 3, b);
  tq_scratch10_write(2, 3, a);
  double r[3];
  tq_scratch10_read(5, 3, r);
  EXPECT_EQ(r[2], -3.0);
  tq_scratch10_read(2, 3, r);
  EXPECT_EQ(r[0], 1.0);
  tq_scratch10_read(3, 0, r);  // a count of 0 does nothing
  EXPECT_FATAL(tq_scratch10_read(3, 3, r), "Record 3 of scratch unit 10 has not been written");
  EXPECT_FATAL(tq_scratch12_read(1, 3, r), "Scratch unit 12 has not been opened");
  tq_close_scratch_units();
  // Record 2 was written before the close, yet reading it now must fail: values of an earlier run
  // may not pass for new ones.
  tq_scratch10_open(3);  // a new run of the unit: nothing to read back
  EXPECT_FATAL(tq_scratch10_read(2, 3, r), "has not been written in this run");
  tq_close_scratch_units();
}

// The box has 3 x 2 x 2 = 12 points, one line each after three header lines. x runs fastest, so
// L[3] is x = 0 and L[4] is x = 1 with y = -1 and z = 0. The identity matrix leaves the fractions
// unchanged: 1/3, -1/4 and 0. Each line has four fields of 15 characters, 60 in all.
TEST(XyzListing, LinesAndSinglePrecisionReciprocals) {
  tqcell cell = make_cell();
  double m[16] = {};
  m[0] = m[5] = m[10] = 1.0;  // identity, zero fourth column
  std::vector<double> v = box_values(3 * 2 * 2);
  const std::string path = tmp_path("xyz.txt");
  tq_write_xyz_listing(path, 0, 2, -1, 0, 0, 1, 3, 4, 4, &cell, m, v.data());
  const std::vector<std::string> L = lines_of(slurp(path));
  ASSERT_EQ(L.size(), 12u + 3u);
  EXPECT_EQ(L[0], "      12");
  EXPECT_EQ(L[1], "       3       0       2       4      -1       0       4       0       1");
  // x = 1 of 3: the reciprocal in single precision shows in the eighth digit.
  EXPECT_EQ(L[4].substr(0, 45), " 0.33333334E+00-0.25000000E+00 0.00000000E+00");
  EXPECT_EQ(L[4].size(), 60u);
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------
// Bad input.

class XplorBad : public EngineTest {};

TEST_F(XplorBad, TruncatedFilesAreErrors) {
  const tqcell cell = make_cell();
  const std::vector<double> v = box_values(4 * 3 * 2);
  const std::string f = tmp_path("tf.map"), u = tmp_path("tu.map"), cut = tmp_path("cut.map");
  tq_write_xplor_map_formatted(f, "t", 0, 3, 0, 2, 0, 1, 4, 3, 2, &cell, v.data(), 0, 1);
  tq_write_xplor_map_unformatted(u, "t", 0, 3, 0, 2, 0, 1, 4, 3, 2, &cell, v.data(), 0, 1);
  for (const std::string& src : {f, u}) {
    const std::string full = slurp(src);
    const bool text = src == f;
    for (double frac : {0.0, 0.05, 0.3, 0.6, 0.9, 0.99}) {
      spit(cut, full.substr(0, static_cast<std::size_t>(frac * full.size())));
      double back[24], avg, sig;
      if (text)
        EXPECT_FATAL(tq_read_xplor_map_formatted(cut, 0, 3, 0, 2, 0, 1, back, &avg, &sig),
                     "Error read in file:");
      else
        EXPECT_FATAL(tq_read_xplor_map_unformatted(cut, 0, 3, 0, 2, 0, 1, back, &avg, &sig),
                     "Error read in file:");
    }
  }
  for (const std::string& p : {f, u, cut}) std::remove(p.c_str());
}

TEST_F(XplorBad, WrongCountsAndBadNumbersAreErrors) {
  // The header, body and tail together form a valid file of one title and a 2 x 2 x 1 box, so each
  // case below fails only for the part it changes.
  const std::string head =
      "\n       1\n REMARKS\n"
      "       2       0       1       2       0       1       2       0       0\n"
      " 0.10000E+02 0.10000E+02 0.10000E+02 0.90000E+02 0.90000E+02 0.90000E+02\nZYX\n";
  const std::string body = "       0\n 0.10000E+01-0.20000E+01 0.30000E+01 0.40000E+01\n";
  const std::string tail = "   -9999\n  0.0000E+00   0.1000E+01\n";
  // The message is a fragment that the error text must contain. Values are counted from 1 within a
  // section, so the damaged second field is reported as value 2.
  struct Case {
    std::string text, message;
  } cases[] = {
      {head + "       0\n 0.10000E+01-0.2000xE+01 0.30000E+01 0.40000E+01\n" + tail, "value 2"},
      {head + "       0\n 0.10000E+01-0.20000E+01 0.30000E+01\n" + tail, "value 4"},
      {head + "       3\n 0.10000E+01-0.20000E+01 0.30000E+01 0.40000E+01\n" + tail,
       "section number"},
      {head + body + "       7\n" + "  0.0000E+00   0.1000E+01\n", "end mark"},
      {"\n  -5\n" + head.substr(12), "title count"},
      {"\n       3\n REMARKS\n", "end of file"},
      {"\n       0\n       2       0  999999       2       0       1       2       0       0\n" +
           head.substr(head.find(" 0.1")),
       "bounds"},
      {"\n       0\n       0       0       1       2       0       1       2       0       0\n" +
           head.substr(head.find(" 0.1")) + body + tail,
       "grid size 0"},
  };
  const std::string path = tmp_path("bad.map");
  for (const Case& c : cases) {
    spit(path, c.text);
    // The array holds just the four values of the expected box, so a file that claims more must be
    // refused before its values are stored.
    double v[4], avg, sig;
    EXPECT_FATAL(tq_read_xplor_map_formatted(path, 0, 1, 0, 1, 0, 0, v, &avg, &sig),
                 c.message.c_str())
        << c.text;
  }
  // A file of other bounds than the caller expects.
  spit(path, head + body + tail);
  double v[4], avg, sig;
  // The file is well formed here, with y from 0 to 1; only the caller's y range of 0 to 0 differs.
  EXPECT_FATAL(tq_read_xplor_map_formatted(path, 0, 1, 0, 0, 0, 0, v, &avg, &sig), "expected");
  std::remove(path.c_str());
}

TEST_F(XplorBad, UnformattedLengthsAreChecked) {
  const tqcell cell = make_cell();
  const std::vector<double> v = box_values(4);
  const std::string u = tmp_path("bu.map"), bad = tmp_path("bu2.map");
  tq_write_xplor_map_unformatted(u, "t", 0, 1, 0, 1, 0, 0, 2, 2, 1, &cell, v.data(), 0, 1);
  const std::string full = slurp(u);
  // Each case overwrites four bytes at the offset in a fresh copy, so the file keeps its length
  // and damage does not add up. The message is a regular expression, and a bar in it separates
  // accepted alternatives.
  struct Case {
    std::size_t at;
    std::int32_t value;
    const char* message;
  } cases[] = {
      {0, 1 << 30, "runs past the end"},   // the first record's length
      {0, -8, "runs past the end"},        // a negative length
      {8, 0, "title count|title record"},  // zero titles, then a title record as grid
      {4 + 8 + 4 + 88 + 88 + 4, 999999, "bounds|grid size"},  // grid value nb... xhi
  };
  for (const Case& c : cases) {
    std::string b = full;
    // The bytes are copied because an offset into a string cannot be written through an integer
    // pointer without breaking the language's aliasing rules.
    std::memcpy(b.data() + c.at, &c.value, 4);
    spit(bad, b);
    double back[4], avg, sig;
    EXPECT_FATAL(tq_read_xplor_map_unformatted(bad, 0, 1, 0, 1, 0, 0, back, &avg, &sig), c.message);
  }
  for (const std::string& p : {u, bad}) std::remove(p.c_str());
}

TEST_F(XplorBad, UnwritablePathLeavesNoFile) {
  const tqcell cell = make_cell();
  const std::vector<double> v = box_values(4);
  // This directory is never created, so opening a file two levels below it fails.
  const std::string dir = tmp_path("nodir");
  EXPECT_FATAL(tq_write_xplor_map_formatted(dir + "/sub/x.map", "t", 0, 1, 0, 1, 0, 0, 2, 2, 1,
                                            &cell, v.data(), 0, 1),
               "Cannot open map file");
  // The name of 1025 characters is refused for its length, with a message different from that of a
  // failed open.
  EXPECT_FATAL(tq_write_xplor_map_formatted(std::string(1025, 'a'), "t", 0, 1, 0, 1, 0, 0, 2, 2, 1,
                                            &cell, v.data(), 0, 1),
               "Mapfile name is too file");
  // The matrix can stay all zero because the call stops at the open, before a coordinate is
  // written.
  double m[16] = {};
  EXPECT_FATAL(
      tq_write_xyz_listing(dir + "/sub/x.xyz", 0, 1, 0, 1, 0, 0, 2, 2, 1, &cell, m, v.data()),
      "Cannot open map file");
}

}  // namespace
