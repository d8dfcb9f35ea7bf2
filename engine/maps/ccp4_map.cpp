// CCP4 map files: the writer of the engine's current map (the output of
// tolvekmap) and a reader that takes either byte order and any axis order.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "reflections/reflections.hpp"

namespace {

const char* const kWriter = "tq_wr_ccp4_map():";
// Words 1-56 and the ten 80-character labels.
constexpr int kHeaderBytes = 1024;
const char* const kReader = "tq_rd_ccp4_map():";

// ---------------------------------------------------------------------------
// Writing.

struct map_stats {
  float min, max, mean, rms;
};

// The header's statistics, summed over the map's values in file order.
struct stats_sum {
  // Four partial sums side by side (the lanes of two two-value vectors, the
  // width every x86-64 has), each row's values dealt to them by their place
  // in the row: one running sum would be a chain of additions, each waiting
  // for the one before. The lanes are added in one fixed order at the end,
  // so the sums do not depend on the thread count.
  typedef double v2d __attribute__((vector_size(16)));
  v2d lo[2] = {{1e10, 1e10}, {1e10, 1e10}}, hi[2] = {{-1e10, -1e10}, {-1e10, -1e10}};
  v2d sum[2] = {}, sum2[2] = {};
  double tail_lo = 1e10, tail_hi = -1e10, tail_sum = 0.0, tail_sum2 = 0.0;
  void add_row(const double* row, int n) {
    // In locals: the row could be these very doubles as far as the
    // compiler knows, which would keep them in memory.
    v2d lo0 = lo[0], lo1 = lo[1], hi0 = hi[0], hi1 = hi[1];
    v2d s0 = sum[0], s1 = sum[1], q0 = sum2[0], q1 = sum2[1];
    int x = 0;
    for (; x + 4 <= n; x += 4) {
      v2d a, b;
      std::memcpy(&a, row + x, sizeof a);
      std::memcpy(&b, row + x + 2, sizeof b);
      // As std::min and std::max: a NaN leaves the bound as it was.
      lo0 = a < lo0 ? a : lo0;
      lo1 = b < lo1 ? b : lo1;
      hi0 = hi0 < a ? a : hi0;
      hi1 = hi1 < b ? b : hi1;
      s0 += a;
      s1 += b;
      q0 += a * a;
      q1 += b * b;
    }
    lo[0] = lo0, lo[1] = lo1, hi[0] = hi0, hi[1] = hi1;
    sum[0] = s0, sum[1] = s1, sum2[0] = q0, sum2[1] = q1;
    double tl = tail_lo, th = tail_hi, ts = tail_sum, ts2 = tail_sum2;
    for (; x < n; ++x) {
      const double v = row[x];
      tl = std::min(tl, v);
      th = std::max(th, v);
      ts += v;
      ts2 += v * v;
    }
    tail_lo = tl, tail_hi = th, tail_sum = ts, tail_sum2 = ts2;
  }
  map_stats finish(double npts) const {
    double dmin = tail_lo, dmax = tail_hi, s = 0.0, s2 = 0.0;
    for (int v = 0; v < 2; ++v)
      for (int i = 0; i < 2; ++i) {
        dmin = std::min(dmin, lo[v][i]);
        dmax = std::max(dmax, hi[v][i]);
        s += sum[v][i];
        s2 += sum2[v][i];
      }
    s += tail_sum;
    s2 += tail_sum2;
    return {static_cast<float>(dmin), static_cast<float>(dmax), static_cast<float>(s / npts),
            static_cast<float>(std::sqrt(s2 / npts))};
  }
};

struct map_out {
  FILE* fp;
  void put_int(int32_t v, const char* msg) {
    if (tq_write_raw_int(fp, &v, 1) != 1) tq_fail(kWriter, "%s", msg);
  }
  void put_float(double v, const char* msg) {
    const float f = static_cast<float>(v);
    if (tq_write_raw_float(fp, &f, 1) != 1) tq_fail(kWriter, "%s", msg);
  }
  void put_bytes(const void* bytes, int n, const char* msg) {
    if (tq_write_raw_char(fp, bytes, n) != n) tq_fail(kWriter, "%s", msg);
  }
};

// Words 1-56 of the 1024-byte header.
void write_header_words(map_out& out, const tqmap* map, const tqgrid* grid, const tqcell* cell,
                        const tqspg* spg, int NC, int NR, int NS, const map_stats& st) {
  out.put_int(NC, "Failed to write nxdim. \n");
  out.put_int(NR, "Failed to write nydim. \n");
  out.put_int(NS, "Failed to write nzdim. \n");
  out.put_int(2, "Failed to write data mode. \n");
  out.put_int(map->nxbound[0], "Failed to write nxbl. \n");
  out.put_int(map->nybound[0], "Failed to write nybl. \n");
  out.put_int(map->nzbound[0], "Failed to write nzbl. \n");
  out.put_int(grid->nx, "Failed to write nx. \n");
  out.put_int(grid->ny, "Failed to write ny. \n");
  out.put_int(grid->nz, "Failed to write nz. \n");
  out.put_float(cell->cell[0], "Failed to write cell a. \n");
  out.put_float(cell->cell[1], "Failed to write cell b. \n");
  out.put_float(cell->cell[2], "Failed to write cell c. \n");
  out.put_float(cell->cell[3], "Failed to write cell alpha. \n");
  out.put_float(cell->cell[4], "Failed to write cell beta. \n");
  out.put_float(cell->cell[5], "Failed to write cell gamma. \n");
  out.put_int(1, "Failed to write xorder. \n");
  out.put_int(2, "Failed to write yorder. \n");
  out.put_int(3, "Failed to write zorder. \n");
  out.put_float(st.min, "Failed to write the minimum eletron density dmin. \n");
  out.put_float(st.max, "Failed to write the maximum eletron density dmax. \n");
  out.put_float(st.mean, "Failed to write the mean eletron density dmean. \n");
  out.put_int(spg->spg_id, "Failed to write the space group number. \n");
  out.put_int(0, "Failed to write the symmetric operations size \n");
  out.put_int(0, "Failed to write map skew \n");
  const float zeros[12] = {};
  if (tq_write_raw_float(out.fp, zeros, 12) != 12)
    tq_fail(kWriter, "Failed to write map skew rotation. \n");
  if (tq_write_raw_float(out.fp, zeros, 8) != 8)
    tq_fail(kWriter, "Failed to write map skew translation \n");
  // Words 46-51 stay zero: readers take words 50-52 as the map origin in
  // angstrom, which must be 0 for a map placed by its grid start.
  const char unused[24] = {};
  out.put_bytes(unused, 24, "Failed to write uacess \n");
  out.put_int(0, "Failed to write header size \n");
  out.put_bytes("MAP ", 4, "Failed to write \"MAP \" \n");
  tq_write_machine_stamp(out.fp, -1);
  out.put_float(st.rms, "Failed to write map rmsd. \n");
  out.put_int(2, "Failed to write number of lables \n");
}

// The ten 80-character labels: two used, eight blank.
void write_labels(map_out& out, const tqmap* map) {
  char label[81];
  std::memset(label, ' ', 80);
  std::memcpy(label, "Map generated from Tolvek", 25);
  out.put_bytes(label, 80, "");
  // Nearest integer, halves to even: the host's default rounding.
  const long u = std::lrint(map->u), v = std::lrint(map->v);
  char buf[128];
  std::snprintf(buf, sizeof buf, "Map type: %ldFo - %ldFc", u, v);
  std::string text = buf;
  if (text.size() > 80) text.resize(80);
  std::memset(label, ' ', 80);
  std::memcpy(label, text.data(), text.size());
  if (tq_write_raw_char(out.fp, label, 80) != 80)
    tq_fail(kWriter, "Failed to write map label: \n%s\n", text.c_str());
  std::memset(label, ' ', 80);
  for (int i = 0; i < 8; ++i) out.put_bytes(label, 80, "Failed to write empty string \n");
}

// A map row in single precision, four values a step in vector registers
// (each value converted on its own, as one at a time).
void row_to_float(const double* src, float* dst, int n) {
  typedef double v4d __attribute__((vector_size(32)));
  typedef float v4f __attribute__((vector_size(16)));
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    v4d v;
    std::memcpy(&v, src + x, sizeof v);
    const v4f f = __builtin_convertvector(v, v4f);
    std::memcpy(dst + x, &f, sizeof f);
  }
  for (; x < n; ++x) dst[x] = static_cast<float>(src[x]);
}

// Where the writer reads the map's rows: the record's grid, or a streamed
// map's planes finished a group at a time into a slab of doubles.
struct section_source {
  const tqmap* map;
  int NC, NR;
  tq_scratch<double> slab, edge;
  int z0 = 0;
  // Makes sections [z, z + count) readable (a streamed map's are finished
  // now, on worker threads).
  void prepare(int z, int count) {
    if (!map->stream) return;
    z0 = z;
    tqmap_stream_planes(map->stream, z, count, slab.get(), edge.get());
  }
  const double* row(int z, int y) const {
    if (!map->stream) return map->map[z][y];
    return slab.get() + (static_cast<std::size_t>(z - z0) * NR + y) * NC;
  }
};

// The sections after the header's place, a group at a time, and the
// header's statistics. One pass of worker threads a group: one item writes
// the group before (converted in the last pass), one sums the group's values
// into the statistics in file order, and the others convert the group's rows
// to single precision into the other of two buffers; so the file write, the
// sums (which must run in order) and the conversion go side by side. A group
// is about a sixteenth of the map, at most kMostGroupValues; the writes go
// 256 KB a call, which the kernel copies into the file's pages several times
// faster than writes of megabytes. A streamed map's group is finished before
// its pass, on all threads: at least one plane a thread, so that its planes'
// transforms keep them busy.
map_stats write_sections(map_out& out, const tqmap* map, int NC, int NR, int NS) {
  // 2 MB of single-precision values: the two buffers are held beside the
  // whole map, at its peak, so they are kept to a few per cent of a typical
  // job's map (141 MB for 0.32 M reflections); the pass a group costs is
  // small beside the conversion of 2 MB.
  constexpr std::size_t kMostGroupValues = std::size_t{1} << 19;
  const std::size_t section = static_cast<std::size_t>(NC) * NR;
  const std::size_t want = std::min<std::size_t>(section * NS / 16, kMostGroupValues);
  int group = static_cast<int>(
      std::clamp<std::size_t>(want / section, 1, static_cast<std::size_t>(NS)));
  section_source src{map, NC, NR, {}, {}};
  if (map->stream) {
    group = std::clamp(std::max(group, tq_get_thread_count()), 1, NS);
    src.slab.reset(section * group, "pwcm_slab");
    src.edge.reset(2 * static_cast<std::size_t>(NR) * group, "pwcm_slab");
  }
  const int ngroup = (NS + group - 1) / group;
  constexpr int kPiece = 1 << 16;
  tq_scratch<float> values(2 * section * group, "pwcm_et");
  // Conversion items a group: a few per thread, so that the pass hands out
  // its items one at a time and the write and the sums start at once.
  const long nconvert = 4L * std::max(1, tq_get_thread_count());
  stats_sum st;
  bool write_failed = false;
  for (int g = 0; g <= ngroup; ++g) {
    const int z0 = g * group;
    const int planes = g < ngroup ? std::min(group, NS - z0) : 0;
    const long rows = static_cast<long>(planes) * NR;
    float* fill = values.get() + (g % 2) * section * group;
    const float* ready = values.get() + ((g + 1) % 2) * section * group;
    const int nready =
        g > 0 ? static_cast<int>(section * std::min(group, NS - (g - 1) * group)) : 0;
    if (planes > 0) src.prepare(z0, planes);
    tq_parallel_for(2 + nconvert, 1, [&](long b, long e) {
      for (long item = b; item < e; ++item) {
        if (item == 0) {
          // Plain fwrite: a failure is reported after the pass.
          for (int at = 0; at < nready && !write_failed; at += kPiece) {
            const std::size_t n = static_cast<std::size_t>(std::min(kPiece, nready - at));
            write_failed = std::fwrite(ready + at, sizeof(float), n, out.fp) != n;
          }
        } else if (item == 1) {
          for (long r = 0; r < rows; ++r) st.add_row(src.row(z0 + r / NR, r % NR), NC);
        } else {
          const long part = item - 2;
          for (long r = rows * part / nconvert; r < rows * (part + 1) / nconvert; ++r)
            row_to_float(src.row(z0 + r / NR, r % NR), fill + r * NC, NC);
        }
      }
    });
    if (write_failed) tq_fail(kWriter, "Failed to write map data \n");
  }
  return st.finish(static_cast<double>(section) * NS);
}

// ---------------------------------------------------------------------------
// Reading.

struct map_header {
  int ncol, nrow, nsec, mode, col0, row0, sec0;
  int axis[3];
  int nsymbt, gap;
};

struct map_in {
  FILE* fp;
  short icode = 0, fcode = 0;
  int get_int(const char* msg) {
    int32_t v = 0;
    if (tq_read_raw_int(fp, icode, &v, 1) != 1) tq_fail(kReader, "%s", msg);
    return static_cast<int>(v);
  }
  double get_float(const char* msg) {
    float v = 0.0f;
    if (tq_read_raw_float(fp, fcode, &v, 1) != 1) tq_fail(kReader, "%s", msg);
    return static_cast<double>(v);
  }
};

long long file_size(FILE* fp) {
  if (std::fseek(fp, 0, SEEK_END) != 0) return -1;
  const long long n = std::ftell(fp);
  return std::fseek(fp, 0, SEEK_SET) == 0 ? n : -1;
}

// The "MAP " word and the machine stamp that tells the byte order.
void read_stamp(map_in& in) {
  char word[5] = {};
  if (std::fseek(in.fp, 208, SEEK_SET) != 0 || tq_read_raw_char(in.fp, word, 4) != 4)
    tq_fail(kReader, "Failed to read \"MAP \" \n");
  if (std::memcmp(word, "MAP ", 4) != 0) tq_fail(kReader, "This is not a CCP4 formated map. \n");
  tq_read_machine_stamp(in.fp, 212, &in.icode, &in.fcode);
}

// The 1024-byte header, words in file order.
map_header read_header(map_in& in, int* nx, int* ny, int* nz, int* spg, double cell[6],
                       double* dmin, double* dmax, double* dmean, double* rms) {
  map_header h{};
  if (std::fseek(in.fp, 0, SEEK_SET) != 0) tq_fail(kReader, "Failed to read ncol. \n");
  h.ncol = in.get_int("Failed to read ncol. \n");
  h.nrow = in.get_int("Failed to read nrow. \n");
  h.nsec = in.get_int("Failed to read nsec. \n");
  h.mode = in.get_int("");
  h.col0 = in.get_int("Failed to read column origin \n");
  h.row0 = in.get_int("Failed to read row origin. \n");
  h.sec0 = in.get_int("Failed to read section origin. \n");
  *nx = in.get_int("Failed to read nx \n");
  *ny = in.get_int("Failed to read ny \n");
  *nz = in.get_int("Failed to read nz \n");
  static const char* const cell_msg[6] = {
      "Failed to read cell a. \n",    "Failed to read cell b. \n",
      "Failed to read cell c. \n",    "Failed to read cell alpha. \n",
      "Failed to read cell beta. \n", "Failed to read cell gamma. \n"};
  for (int i = 0; i < 6; ++i) cell[i] = in.get_float(cell_msg[i]);
  h.axis[0] = in.get_int("Failed to read column axis. \n");
  h.axis[1] = in.get_int("Failed to read row axis. \n");
  h.axis[2] = in.get_int("Failed to read section axis. \n");
  *dmin = in.get_float("Failed to read the minimum eletron density dmin. \n");
  *dmax = in.get_float("Failed to read the maximum eletron density dmax. \n");
  *dmean = in.get_float("Failed to read the mean eletron density dmean. \n");
  *spg = in.get_int("Failed to read space group number. \n");
  h.nsymbt = in.get_int("Failed to read symetry operation size \n");
  const int skew = in.get_int("Failed to read mapskew indicator \n");
  if (skew != 0) {
    float skip[12];
    if (tq_read_raw_float(in.fp, in.fcode, skip, 12) != 12)
      tq_fail(kReader, "Failed to read map skew rotation. \n");
    if (tq_read_raw_float(in.fp, in.fcode, skip, 8) != 8)
      tq_fail(kReader, "Failed to read map skew transaltion. \n");
  } else if (std::fseek(in.fp, 80, SEEK_CUR) != 0) {
    tq_fail(kReader, "Failed to read uacess \n");
  }
  char extra[24];
  if (tq_read_raw_char(in.fp, extra, 24) != 24) tq_fail(kReader, "Failed to read uacess \n");
  h.gap = in.get_int("Failed to read data header size \n");
  char word[4];
  if (tq_read_raw_char(in.fp, word, 4) != 4) tq_fail(kReader, "Failed to read \"MAP \" \n");
  if (std::memcmp(word, "MAP ", 4) != 0) tq_fail(kReader, "This is not a CCP4 formated map. \n");
  char stamp[4];
  if (tq_read_raw_char(in.fp, stamp, 4) != 4) tq_fail(kReader, "Failed to read machine stamp \n");
  *rms = in.get_float("Failed to read map rms. \n");
  in.get_int("Failed to read number of map labels \n");
  char labels[800];
  if (tq_read_raw_char(in.fp, labels, 800) != 800) tq_fail(kReader, "Failed to read map labels \n");
  return h;
}

// Everything that sizes the map or a skip is checked against the file before
// it is used.
void check_header(const map_header& h, const char* path, long long fsize) {
  if (h.mode != 2)
    tq_fail(kReader, "Map file %s holds values of mode %d; only mode 2 (4-byte reals) is read. \n",
            path, h.mode);
  if (h.nsymbt < 0 || h.nsymbt % 80 != 0)
    tq_fail(kReader, "Invalid length %d of the symmetry records of map file %s \n", h.nsymbt, path);
  if (h.gap < 0) tq_fail(kReader, "Invalid section gap %d in map file %s \n", h.gap, path);
  if (h.ncol <= 0 || h.nrow <= 0 || h.nsec <= 0)
    tq_fail(kReader, "Invalid map size %d x %d x %d in map file %s \n", h.ncol, h.nrow, h.nsec,
            path);
  const long long section_bytes = 4LL * h.ncol * h.nrow;
  if (section_bytes > INT32_MAX)
    tq_fail(kReader, "Invalid map size %d x %d x %d in map file %s \n", h.ncol, h.nrow, h.nsec,
            path);
  if (1024 + static_cast<long long>(h.nsymbt) + h.nsec * (section_bytes + h.gap) > fsize)
    tq_fail(kReader, "Map file %s is shorter than its header says (%d x %d x %d points) \n", path,
            h.ncol, h.nrow, h.nsec);
  // The last index of each axis, start + count - 1, must be an int as well:
  // a start word near the int limit would wrap round.
  static const char* const axis_name[3] = {"column", "row", "section"};
  const int starts[3] = {h.col0, h.row0, h.sec0}, counts[3] = {h.ncol, h.nrow, h.nsec};
  for (int i = 0; i < 3; ++i) {
    const long long last = static_cast<long long>(starts[i]) + counts[i] - 1;
    if (last > INT32_MAX)
      tq_fail(kReader,
              "Invalid %s start %d (word %d) in map file %s: with %d points its last index %lld "
              "is beyond %d \n",
              axis_name[i], starts[i], 5 + i, path, counts[i], last, INT32_MAX);
  }
  bool seen[4] = {};
  for (int a : h.axis) {
    if (a < 1 || a > 3 || seen[a])
      tq_fail(kReader, "Invalid axis order %d %d %d in map file %s \n", h.axis[0], h.axis[1],
              h.axis[2], path);
    seen[a] = true;
  }
}

// The sections after the symmetry records, file axes (column, row, section)
// put in x, y, z order.
double*** read_sections(map_in& in, const map_header& h, const int count[4]) {
  char record[80];
  for (int i = 0; i < h.nsymbt / 80; ++i)
    if (tq_read_raw_char(in.fp, record, 80) != 80)
      tq_fail(kReader, "Failed to read symmetry operations \n");
  double*** out = tq_new_3d_double_array(count[3], count[2], count[1], "prcm_emap");
  tq_scratch<float> section(static_cast<std::size_t>(h.ncol) * h.nrow, "prcm_et");
  const int n = h.ncol * h.nrow;
  int pos[4] = {};
  for (int s = 0; s < h.nsec; ++s) {
    if (tq_read_raw_float(in.fp, in.fcode, section.get(), n) != n)
      tq_fail(kReader, "Failed to read map data \n");
    pos[h.axis[2]] = s;
    for (int r = 0; r < h.nrow; ++r) {
      pos[h.axis[1]] = r;
      for (int c = 0; c < h.ncol; ++c) {
        pos[h.axis[0]] = c;
        out[pos[3]][pos[2]][pos[1]] = section[static_cast<std::size_t>(r) * h.ncol + c];
      }
    }
    if (h.gap > 0 && std::fseek(in.fp, h.gap, SEEK_CUR) != 0)
      tq_fail(kReader, "Failed to read map data \n");
  }
  return out;
}

}  // namespace

void tq_wr_ccp4_map(const char* path) {
  tqcell* cell = tq_need(tq_get_tqcell(), kWriter, "tqcell object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), kWriter, "tqgrid object has not been created yet.\n");
  tqspg* spg = tq_need(tq_get_tqspg(), kWriter, "tqspg object has not been created yet \n");
  tqmap* map = tq_need(tq_get_tqmap(), kWriter, "tqmap object has not been created yet.\n");

  const int xmin = map->nxbound[0], xmax = map->nxbound[1];
  const int ymin = map->nybound[0], ymax = map->nybound[1];
  const int zmin = map->nzbound[0], zmax = map->nzbound[1];
  const long long nc = static_cast<long long>(xmax) - xmin + 1;
  const long long nr = static_cast<long long>(ymax) - ymin + 1;
  const long long ns = static_cast<long long>(zmax) - zmin + 1;
  // The grid must be there and cover the bounds it is written with.
  if ((!map->map && !map->stream) || nc <= 0 || nr <= 0 || ns <= 0 || nc * nr * ns > INT32_MAX ||
      map->map_dim[0] != ns || map->map_dim[1] != nr || map->map_dim[2] != nc)
    tq_fail(kWriter, "The map grid does not match its bounds %d..%d %d..%d %d..%d \n", xmin, xmax,
            ymin, ymax, zmin, zmax);
  const int NC = static_cast<int>(nc), NR = static_cast<int>(nr), NS = static_cast<int>(ns);
  const tq_thread_cap cap(
      tq_threads_for_work(static_cast<double>(nc) * nr * ns, tqmap_points_per_thread()));

  // Written under a temporary name and renamed when complete: a failure on
  // the way (the fatal stop abandons the file) leaves nothing under `path`.
  // The sections go first, after the header's place; the header, which
  // holds their statistics, then fills that place.
  map_out out{tq_open_output(path, true)};
  if (!out.fp) tq_fail(kWriter, "Failed to open file \"%s\" \n", path);
  const char blank[kHeaderBytes] = {};
  out.put_bytes(blank, kHeaderBytes, "Failed to write the map header \n");
  const map_stats st = write_sections(out, map, NC, NR, NS);
  if (std::fseek(out.fp, 0, SEEK_SET) != 0) tq_fail(kWriter, "Failed to write the map header \n");
  write_header_words(out, map, grid, cell, spg, NC, NR, NS, st);
  write_labels(out, map);
  if (std::ftell(out.fp) != kHeaderBytes) tq_fail(kWriter, "Failed to write the map header \n");
  if (!tq_close_output(out.fp)) tq_fail(kWriter, "Failed to write map data \n");
}

void tq_rd_ccp4_map(const char* path, int* nx, int* ny, int* nz, int* xmin, int* xmax, int* ymin,
                    int* ymax, int* zmin, int* zmax, int* spg, double cell[6], double* dmin,
                    double* dmax, double* dmean, double* rms, double**** map) {
  // Read-only: reading a map never changes the file.
  map_in in{std::fopen(path, "rb")};
  if (!in.fp)
    tq_fail(kReader, "Failed to open file \"%s\" \n%s\n", path, tq_open_failure(path).c_str());
  const long long fsize = file_size(in.fp);
  read_stamp(in);
  const map_header h = read_header(in, nx, ny, nz, spg, cell, dmin, dmax, dmean, rms);
  check_header(h, path, fsize);

  // File axes (column, row, section) to x, y, z.
  int count[4] = {}, start[4] = {};
  count[h.axis[0]] = h.ncol;
  start[h.axis[0]] = h.col0;
  count[h.axis[1]] = h.nrow;
  start[h.axis[1]] = h.row0;
  count[h.axis[2]] = h.nsec;
  start[h.axis[2]] = h.sec0;
  *xmin = start[1];
  *ymin = start[2];
  *zmin = start[3];
  *xmax = start[1] + count[1] - 1;
  *ymax = start[2] + count[2] - 1;
  *zmax = start[3] + count[3] - 1;

  double*** out = read_sections(in, h, count);
  std::fclose(in.fp);
  *map = out;
}
