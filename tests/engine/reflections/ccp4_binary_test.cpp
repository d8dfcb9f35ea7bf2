// Raw binary I/O with machine stamps, and CCP4 map files: the writer's exact
// header, maps read back by the engine and by gemmi, gemmi-written and
// foreign-order maps read by the engine, and corrupt maps.
#include <cmath>
#include <cstring>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "refl_test_util.hpp"

namespace {

// Exercises the engine's raw binary reads, machine stamps and CCP4 map reader and writer by
// comparing them with known bytes and with reference values. Small inputs are built as byte
// vectors in temporary files, whose handle the caller must close. Map reading is checked against
// text references, while map writing first fills the engine's grid and map records and then
// inspects the file's bytes, or reads the file back through the engine and through a Python
// script. The refusal tests damage a good fixture one way at a time and match the fatal message.
FILE* file_with(const std::vector<unsigned char>& bytes) {
  FILE* fp = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::rewind(fp);
  return fp;
}

TEST_F(EngineTest, RawIntegerReadsByCode) {
  // The code names the byte order of the file: 1 takes the first byte as the highest, 4 as the
  // lowest. So 00 00 00 01 gives 1 under code 1 and 0x01000000 = 16777216 under code 4.
  struct {
    short code;
    int32_t expect;
  } cases[] = {{1, 1}, {4, 16777216}};
  for (const auto& c : cases) {
    FILE* fp = file_with({0x00, 0x00, 0x00, 0x01});
    int32_t v = 0;
    EXPECT_EQ(tq_read_raw_int(fp, c.code, &v, 1), 1);
    EXPECT_EQ(v, c.expect) << c.code;
    std::fclose(fp);
  }
  // Four asked, ten bytes left: two whole words, converted; the rest consumed.
  FILE* fp = file_with({0, 0, 0, 7, 0, 0, 0, 9, 1, 2});
  // The -1 fill is a value the file does not hold, so a word left unconverted cannot pass for one
  // that was read.
  int32_t v[4] = {-1, -1, -1, -1};
  EXPECT_EQ(tq_read_raw_int(fp, 1, v, 4), 2);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1], 9);
  EXPECT_EQ(std::fgetc(fp), EOF);
  std::fclose(fp);
}

TEST_F(EngineTest, MachineStampCodes) {
  struct {
    unsigned char b0, b1;
    // The float code is the high half of the stamp's first byte and the integer code the high half
    // of its second: 0x21, 0x40 gives fcode 2 and icode 4. The low halves do not count, which is
    // why 0x4F, 0x4A reads the same as 0x44, 0x41.
    short icode, fcode;
  } cases[] = {{0x44, 0x41, 4, 4}, {0x11, 0x11, 1, 1}, {0x4F, 0x4A, 4, 4}, {0x21, 0x40, 4, 2}};
  for (const auto& c : cases) {
    // The stamp starts at byte 2, behind two filler bytes, so a reader that ignored its offset
    // would decode 'x' instead.
    FILE* fp = file_with({'x', 'x', c.b0, c.b1, 0, 0, 'y'});
    short ic = 0, fc = 0;
    tq_read_machine_stamp(fp, 2, &ic, &fc);
    EXPECT_EQ(ic, c.icode);
    EXPECT_EQ(fc, c.fcode);
    EXPECT_EQ(std::fgetc(fp), 'y');  // left just behind the stamp
    std::fclose(fp);
  }
  // Writing: at the current position for offsets 0 and -1, at byte 8 for 8.
  for (long offset : {0L, -1L, 8L}) {
    FILE* fp = std::tmpfile();
    const char head[4] = {'a', 'b', 'c', 'd'};
    tq_write_raw_char(fp, head, 4);
    tq_write_machine_stamp(fp, offset);
    std::rewind(fp);
    unsigned char got[12] = {};
    const std::size_t n = std::fread(got, 1, sizeof got, fp);
    // Four bytes are already written, so offsets 0 and -1 both put the stamp at byte 4 and the
    // file ends at 8. Offset 8 leaves bytes 4 to 7 as a gap and the file ends at 12, the size of
    // the buffer.
    const std::size_t at = offset == 8 ? 8 : 4;
    ASSERT_EQ(n, at + 4);
    EXPECT_EQ(got[at], 0x44);
    EXPECT_EQ(got[at + 1], 0x41);
    EXPECT_EQ(got[at + 2], 0);
    EXPECT_EQ(got[at + 3], 0);
    std::fclose(fp);
  }
}

// All four bytes of the float are present, so the failure comes from code 2 and not from a short
// read.
TEST_F(EngineTest, UnknownFloatCodeIsFatalAfterTheRead) {
  REFL_EXPECT_FATAL(
      {
        FILE* fp = file_with({1, 2, 3, 4});
        float v;
        tq_read_raw_float(fp, 2, &v, 1);
      },
      "Donot know how to handle this file arch code");
  REFL_EXPECT_FATAL(tq_read_raw_int(nullptr, 4, nullptr, 1), "file is not readable");
}

// ---------------------------------------------------------------------------
// Reading maps.

struct map_reference {
  // Expected values for one map, parsed from lines that start with a key word. Lines with other
  // keys are skipped. The plain fields have no defaults, so the reference must give each key that
  // a test compares; "point" may repeat, and each one adds x, y, z and the density there.
  int grid[3], bounds[6], spg;
  double cell[6], stats[4], sum;
  std::vector<std::array<double, 4>> points;
  explicit map_reference(const std::string& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      std::string k;
      ss >> k;
      if (k == "grid")
        ss >> grid[0] >> grid[1] >> grid[2];
      else if (k == "bounds")
        for (int& b : bounds) ss >> b;
      else if (k == "spg")
        ss >> spg;
      else if (k == "cell")
        for (double& c : cell) ss >> c;
      else if (k == "stats")
        for (double& s : stats) ss >> s;
      else if (k == "sum")
        ss >> sum;
      else if (k == "point") {
        std::array<double, 4> p;
        for (double& v : p) ss >> v;
        points.push_back(p);
      }
    }
  }
};

// Holds everything tq_rd_ccp4_map returns for one file. There is no destructor: whoever makes one
// must pass map to tq_free_3d_double_array.
struct read_map {
  int nx, ny, nz, xmin, xmax, ymin, ymax, zmin, zmax, spg;
  double cell[6], dmin, dmax, dmean, rms;
  double*** map = nullptr;
  explicit read_map(const std::string& path) {
    tq_rd_ccp4_map(path.c_str(), &nx, &ny, &nz, &xmin, &xmax, &ymin, &ymax, &zmin, &zmax, &spg,
                   cell, &dmin, &dmax, &dmean, &rms, &map);
  }
  // Takes absolute grid indices, with both bounds inclusive, and does no range check. Storage runs
  // section, row, column, so with minima -3, 2, 5 the point (-3, 2, 5) is map[0][0][0].
  double at(int x, int y, int z) const { return map[z - zmin][y - ymin][x - xmin]; }
};

// The pair is the map's path under the data folder and the stem of its reference file, which also
// serves as the test's name.
class MapReference : public EngineTest,
                     public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(MapReference, ReaderAgreesWithGemmi) {
  const map_reference ref(data_path(std::string("reflections/") + GetParam().second + ".ref"));
  const read_map m(data_path(GetParam().first));
  EXPECT_EQ(m.nx, ref.grid[0]);
  EXPECT_EQ(m.ny, ref.grid[1]);
  EXPECT_EQ(m.nz, ref.grid[2]);
  const int b[6] = {m.xmin, m.xmax, m.ymin, m.ymax, m.zmin, m.zmax};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b[i], ref.bounds[i]) << i;
  EXPECT_EQ(m.spg, ref.spg);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.cell[i], ref.cell[i], 1e-3);
  EXPECT_NEAR(m.dmin, ref.stats[0], 1e-6);
  EXPECT_NEAR(m.dmax, ref.stats[1], 1e-6);
  EXPECT_NEAR(m.dmean, ref.stats[2], 1e-6);
  EXPECT_NEAR(m.rms, ref.stats[3], 1e-6);
  double sum = 0.0;
  for (int z = m.zmin; z <= m.zmax; ++z)
    for (int y = m.ymin; y <= m.ymax; ++y)
      for (int x = m.xmin; x <= m.xmax; ++x) sum += m.at(x, y, z);
  // The tolerance grows with the size of the sum, but stays at 1e-6 when the sum is below 1, so a
  // sum near zero does not demand an exact match.
  EXPECT_NEAR(sum, ref.sum, 1e-6 * std::max(1.0, std::fabs(ref.sum)));
  // Compared as floats, because the map stores 32-bit values and the reference's decimals carry no
  // more than that.
  for (const auto& p : ref.points)
    EXPECT_FLOAT_EQ(m.at(int(p[0]), int(p[1]), int(p[2])), p[3])
        << p[0] << " " << p[1] << " " << p[2];
  tq_free_3d_double_array(m.map);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MapReference,
    ::testing::Values(std::make_pair("reflections/gemmi_p212121.ccp4", "gemmi_p212121"),
                      std::make_pair("reflections/axes312_be.ccp4", "axes312_be"),
                      std::make_pair("maps/non_zero_origin_map.ccp4", "non_zero_origin_map")),
    [](const ::testing::TestParamInfo<std::pair<const char*, const char*>>& i) {
      // Test names may hold only letters, digits and underscores, so the stem is used and not the
      // path with its slashes and dots.
      return std::string(i.param.second);
    });

// ---------------------------------------------------------------------------
// Writing maps.

// Puts a map of the given extent into the engine's records: cell and space
// group through an XCRY section, the grid and the map directly.
void set_map(int nx, int ny, int nz, const int lo[3], const int hi[3], double u, double v,
             double (*value)(int, int, int)) {
  // The section runs before the records are filled by hand, so that nothing it sets can replace
  // the grid and bounds given here.
  run_section("XCRY\nSPGN P 21 21 21\nCELL 30 40 50\nXEND\n");
  tqgrid* g = tq_get_tqgrid();
  g->nx = nx;
  g->ny = ny;
  g->nz = nz;
  tqmap* m = tq_get_tqmap();
  m->u = u;
  m->v = v;
  m->nxbound[0] = lo[0];
  m->nxbound[1] = hi[0];
  m->nybound[0] = lo[1];
  m->nybound[1] = hi[1];
  m->nzbound[0] = lo[2];
  m->nzbound[1] = hi[2];
  // The bounds are inclusive, hence the + 1: -3 to 6 is 10 columns.
  const int nc = hi[0] - lo[0] + 1, nr = hi[1] - lo[1] + 1, ns = hi[2] - lo[2] + 1;
  // A map left from an earlier call is freed before its pointer is overwritten.
  if (m->map) tq_free_3d_double_array(m->map);
  m->map = tq_new_3d_double_array(ns, nr, nc, "test_map");
  // The dimensions go in storage order, sections first, which is the reverse of the x, y, z order
  // of the bounds.
  m->map_dim[0] = ns;
  m->map_dim[1] = nr;
  m->map_dim[2] = nc;
  for (int z = 0; z < ns; ++z)
    for (int y = 0; y < nr; ++y)
      for (int x = 0; x < nc; ++x) m->map[z][y][x] = value(x + lo[0], y + lo[1], z + lo[2]);
}

// Header words count from 1, so word n starts at byte 4 * (n - 1): word 53 is at byte 208, and
// word 257 at byte 1024 is the first density value when there are no symmetry records. The bytes
// are taken in the host's own order.
int32_t word_i(const std::vector<unsigned char>& b, int n) {
  int32_t v;
  std::memcpy(&v, &b[static_cast<std::size_t>(4 * (n - 1))], 4);
  return v;
}
float word_f(const std::vector<unsigned char>& b, int n) {
  float v;
  std::memcpy(&v, &b[static_cast<std::size_t>(4 * (n - 1))], 4);
  return v;
}

// Each axis contributes differently and x * y ties two of them together, so swapped axes or a
// shifted start change the values.
double wave(int x, int y, int z) {
  return std::sin(0.7 * x) + 0.25 * y - 0.5 * std::cos(1.3 * z) + 0.01 * x * y;
}
// With an even number of columns starting at 0, half the points are 1 and half 3. The mean is then
// 2, and the rms about zero is sqrt((1 + 9) / 2) = sqrt(5), where the rms about the mean would be
// 1.
double one_three(int x, int, int) {
  return x % 2 == 0 ? 1.0 : 3.0;
}

TEST_F(EngineTest, MapWriterHeaderIsExact) {
  const std::string path = temp_path("exact.ccp4");
  const int lo[3] = {0, 0, 0}, hi[3] = {47, 47, 63};
  set_map(48, 48, 64, lo, hi, 2.5, 1.0, one_three);
  tq_wr_ccp4_map(path.c_str());
  const std::vector<unsigned char> b = read_bytes(path);
  // 48 * 48 * 64 = 147456 points of four bytes follow the 1024-byte header, so no symmetry records
  // lie between them.
  ASSERT_EQ(b.size(), 1024u + 4u * 147456u);
  // Pairs of word number and expected value: extents in 1-3, mode in 4, starts in 5-7, grid in
  // 8-10, axis order in 17-19, space group in 23, symmetry length in 24 and label count in 56.
  const int32_t ints[][2] = {{1, 48}, {2, 48},  {3, 64}, {4, 2},   {5, 0},  {6, 0},
                             {7, 0},  {8, 48},  {9, 48}, {10, 64}, {17, 1}, {18, 2},
                             {19, 3}, {23, 19}, {24, 0}, {25, 0},  {52, 0}, {56, 2}};
  for (const auto& w : ints) EXPECT_EQ(word_i(b, w[0]), w[1]) << "word " << w[0];
  const float cell[6] = {30, 40, 50, 90, 90, 90};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(word_f(b, 11 + i), cell[i]);
  EXPECT_EQ(word_f(b, 20), 1.0f);
  EXPECT_EQ(word_f(b, 21), 3.0f);
  EXPECT_EQ(word_f(b, 22), 2.0f);                         // mean
  EXPECT_FLOAT_EQ(word_f(b, 55), float(std::sqrt(5.0)));  // rms about zero
  for (int i = 100; i < 180; ++i) ASSERT_EQ(b[static_cast<std::size_t>(i)], 0) << i;
  // Words 46-52 are zero: readers take words 50-52 as the origin in angstrom.
  for (int i = 180; i < 208; ++i) ASSERT_EQ(b[static_cast<std::size_t>(i)], 0) << i;
  const unsigned char tail[8] = {'M', 'A', 'P', ' ', 0x44, 0x41, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(&b[208], tail, 8));
  std::string label1(reinterpret_cast<const char*>(&b[224]), 80);
  std::string label2(reinterpret_cast<const char*>(&b[304]), 80);
  EXPECT_EQ(label1, std::string("Map generated from Tolvek") + std::string(55, ' '));
  EXPECT_EQ(label2,
            std::string("Map type: 2Fo - 1Fc") + std::string(61, ' '));  // 2.5 rounds to even
  // Two labels of 80 bytes from byte 224 end at 384; the eight unused labels up to 1024 must be
  // blanks and not zero bytes.
  for (int i = 384; i < 1024; ++i) ASSERT_EQ(b[static_cast<std::size_t>(i)], ' ') << i;
  // Neighbouring values differ by one step in x, the fastest axis, so the file opens with 1 and
  // then 3.
  float first[2];
  std::memcpy(first, &b[1024], 8);
  EXPECT_EQ(first[0], 1.0f);
  EXPECT_EQ(first[1], 3.0f);
  std::remove(path.c_str());
}

TEST_F(EngineTest, WrittenMapReadsBackInEngineAndGemmi) {
  const std::string path = temp_path("offset.ccp4");
  const int lo[3] = {-3, 2, 5}, hi[3] = {6, 9, 8};  // xmin below zero
  set_map(12, 16, 20, lo, hi, 2.0, 1.0, wave);
  tq_wr_ccp4_map(path.c_str());
  const std::vector<unsigned char> b = read_bytes(path);
  EXPECT_EQ(word_i(b, 5), -3);
  EXPECT_EQ(word_f(b, 257), float(wave(-3, 2, 5)));  // first value: (xmin, ymin, zmin)

  const read_map m(path);
  EXPECT_EQ(m.xmin, -3);
  EXPECT_EQ(m.xmax, 6);
  EXPECT_EQ(m.zmax, 8);
  EXPECT_EQ(m.nx, 12);
  EXPECT_EQ(m.spg, 19);
  // Exact equality holds because the writer narrows each double to float once, and widening it
  // again on reading loses nothing.
  for (int z = lo[2]; z <= hi[2]; ++z)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x) ASSERT_EQ(m.at(x, y, z), float(wave(x, y, z)));
  tq_free_3d_double_array(m.map);

  int status = 0;
  const std::string out = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py map " + path, &status);
  // Exit status 77 means the Python module is absent. The engine's own read-back has been checked
  // by then, so only the gemmi half is skipped.
  if (status == 77) GTEST_SKIP() << "python3-gemmi not installed";
  ASSERT_EQ(status, 0) << out;
  std::map<std::string, std::string> got;
  // Each output line is split at its first space into key and value. A key that was not printed
  // looks up as an empty string and fails its comparison.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    got[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  EXPECT_EQ(got["spg"], "19");
  EXPECT_EQ(got["cell"], "30 40 50 90 90 90");
  EXPECT_EQ(got["grid"], "12 16 20");
  EXPECT_EQ(got["start"], "-3 2 5");
  EXPECT_EQ(got["count"], "10 8 4");
  EXPECT_EQ(got["mode"], "2");
  EXPECT_EQ(got["labels"], "Map generated from Tolvek|Map type: 2Fo - 1Fc");
  // Origin 0, so that gemmi places the map by its grid start and can expand
  // it by the space group's symmetry.
  EXPECT_EQ(got["origin"], "0 0 0");
  EXPECT_EQ(got["symmetrize"], "ok");
  // All densities stand on one line with x running fastest, so the loops must keep z outside and x
  // inside to stay in step.
  std::istringstream vals(got["values"]);
  for (int z = lo[2]; z <= hi[2]; ++z)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x) {
        double g;
        vals >> g;
        ASSERT_FLOAT_EQ(float(g), float(wave(x, y, z))) << x << " " << y << " " << z;
      }
  std::remove(path.c_str());
}

// A map write that fails in the middle leaves neither the map nor a
// temporary file behind.
TEST_F(EngineTest, FailedMapWriteLeavesNoFile) {
  // The folder is used by this test alone, so anything found in it afterwards was left by the
  // failed write.
  const std::string dir = temp_folder("map_fail_dir");
  const std::string path = dir + "/cut.ccp4";
  const int lo[3] = {0, 0, 0}, hi[3] = {47, 47, 63};
  // The full map needs 1024 + 4 * 147456 = 590848 bytes, so a limit of 65536 stops it well inside
  // the data. Either function may be the one that reports it, hence the alternation in the
  // pattern.
  REFL_EXPECT_FATAL(
      {
        set_map(48, 48, 64, lo, hi, 2.0, 1.0, wave);
        limit_file_size(65536);
        tq_wr_ccp4_map(path.c_str());
      },
      "(tq_write_raw_float|tq_wr_ccp4_map)\\(\\):\nFailed to write");
  // front() is evaluated only when the check fails, so it is never called on an empty list.
  EXPECT_TRUE(folder_entries(dir).empty()) << folder_entries(dir).front();
  ::rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------
// Corrupt maps, each a mutation of the gemmi-written fixture.

struct bad_map {
  // The name becomes both the test's name and the file's, so it must keep to letters, digits and
  // underscores. The message is a regular expression, so literal parentheses in it are escaped.
  const char* name;
  void (*mutate)(std::vector<unsigned char>&);
  const char* message;
};

// The counterpart of word_i, with the same count from 1. The word must lie inside the buffer, so a
// cut made by resize must not come before it.
void put_i(std::vector<unsigned char>& b, int word, int32_t v) {
  std::memcpy(&b[static_cast<std::size_t>(4 * (word - 1))], &v, 4);
}

// The start cases rely on the fixture's size: a start of INT32_MAX overflows from 2 columns on,
// INT32_MAX - 1 from 3 rows and INT32_MAX - 2 from 4 sections, as 2147483645 + 4 - 1 = 2147483648.
// Likewise, 11 columns is too many only while the fixture has fewer.
const bad_map kBadMaps[] = {
    {"no_map_word", [](std::vector<unsigned char>& b) { b[208] = 'X'; },
     "This is not a CCP4 formated map"},
    {"cut_in_header", [](std::vector<unsigned char>& b) { b.resize(100); },
     "Failed to read \"MAP \""},
    {"cut_in_labels", [](std::vector<unsigned char>& b) { b.resize(600); },
     "Failed to read map labels"},
    {"cut_in_data", [](std::vector<unsigned char>& b) { b.resize(b.size() - 4); },
     "shorter than its header says"},
    {"huge_columns", [](std::vector<unsigned char>& b) { put_i(b, 1, 1 << 30); },
     "Invalid map size"},
    {"more_columns", [](std::vector<unsigned char>& b) { put_i(b, 1, 11); },
     "shorter than its header says"},
    {"zero_rows", [](std::vector<unsigned char>& b) { put_i(b, 2, 0); }, "Invalid map size"},
    {"negative_sections", [](std::vector<unsigned char>& b) { put_i(b, 3, -4); },
     "Invalid map size"},
    {"axis_repeated", [](std::vector<unsigned char>& b) { put_i(b, 18, 1); },
     "Invalid axis order 1 1 3"},
    {"axis_out_of_range", [](std::vector<unsigned char>& b) { put_i(b, 19, 7); },
     "Invalid axis order 1 2 7"},
    {"symmetry_not_80", [](std::vector<unsigned char>& b) { put_i(b, 24, 81); },
     "Invalid length 81"},
    {"symmetry_past_end", [](std::vector<unsigned char>& b) { put_i(b, 24, 80 * 1000); },
     "shorter than its header says"},
    {"negative_gap", [](std::vector<unsigned char>& b) { put_i(b, 52, -8); },
     "Invalid section gap"},
    {"mode_bytes", [](std::vector<unsigned char>& b) { put_i(b, 4, 0); }, "only mode 2"},
    {"unknown_int_code", [](std::vector<unsigned char>& b) { b[213] = 0x21; },
     "Donot know to how convert the bits for int"},
    // A start word whose axis would end past the int limit (start + count - 1).
    {"column_start_at_int_max", [](std::vector<unsigned char>& b) { put_i(b, 5, INT32_MAX); },
     "Invalid column start 2147483647 \\(word 5\\) in map file [^ ]*: with [0-9]+ points its "
     "last index [0-9]+ is beyond 2147483647"},
    {"row_start_near_int_max", [](std::vector<unsigned char>& b) { put_i(b, 6, INT32_MAX - 1); },
     "Invalid row start 2147483646 \\(word 6\\)"},
    {"section_start_near_int_max",
     [](std::vector<unsigned char>& b) { put_i(b, 7, INT32_MAX - 2); },
     "Invalid section start 2147483645 \\(word 7\\)"},
};

class BadMap : public EngineTest, public ::testing::WithParamInterface<bad_map> {};

// The fixture is read afresh for each case, so one mutation never carries over into the next.
TEST_P(BadMap, IsRefusedWithAClearError) {
  std::vector<unsigned char> b = read_bytes(data_path("reflections/gemmi_p212121.ccp4"));
  GetParam().mutate(b);
  const std::string path = temp_path(std::string(GetParam().name) + ".ccp4");
  write_bytes(path, b);
  // The read happens in the constructor, so declaring the object is the whole action under test.
  REFL_EXPECT_FATAL(read_map m(path), GetParam().message);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, BadMap, ::testing::ValuesIn(kBadMaps),
                         [](const ::testing::TestParamInfo<bad_map>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
