// CCP4 map files: the writer of the engine's current map (the output of
// tolvekmap) and a reader that takes either byte order and any axis order.
#include <cmath>
#include <cstring>

#include "core/containers.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "reflections/refl_internal.hpp"

namespace {

// Both directions work through the same 1024-byte header, read and written strictly in sequence,
// so each field's place depends on those before it. The writer checks the engine's objects,
// gathers statistics, then emits the header and one float section per z. The reader finds the
// number encoding first, parses and checks the header, then scatters the sections into a new array
// indexed z, y, x. Errors go to tq_refl_fatal, and the code after each such call relies on it not
// returning.
const char* const kWriter = "tq_wr_ccp4_map():";
const char* const kReader = "tq_rd_ccp4_map():";

}  // namespace

// Needs the cell, grid, space group and map objects to exist already. All checks come before the
// file is opened, because opening it empties whatever was at the path.
void tq_wr_ccp4_map(const char* path) {
  tqcell* cell = tq_get_tqcell();
  if (!cell) tq_refl_fatal(kWriter, "tqcell object has not been created yet \n");
  tqgrid* grid = tq_get_tqgrid();
  if (!grid) tq_refl_fatal(kWriter, "tqgrid object has not been created yet.\n");
  tqspg* spg = tq_get_tqspg();
  if (!spg) tq_refl_fatal(kWriter, "tqspg object has not been created yet \n");
  tqmap* map = tq_get_tqmap();
  if (!map) tq_refl_fatal(kWriter, "tqmap object has not been created yet.\n");

  // Bounds are inclusive and may be negative: -5..10 is 16 points, hence the + 1 in the counts
  // below.
  const int xmin = map->nxbound[0], xmax = map->nxbound[1];
  const int ymin = map->nybound[0], ymax = map->nybound[1];
  const int zmin = map->nzbound[0], zmax = map->nzbound[1];
  // Widening before the subtraction keeps a very wide pair of bounds from overflowing int.
  const long long nc = static_cast<long long>(xmax) - xmin + 1;
  const long long nr = static_cast<long long>(ymax) - ymin + 1;
  const long long ns = static_cast<long long>(zmax) - zmin + 1;
  // The grid must be there and cover the bounds it is written with.
  if (!map->map || nc <= 0 || nr <= 0 || ns <= 0 || nc * nr * ns > INT32_MAX ||
      map->map_dim[0] != ns || map->map_dim[1] != nr || map->map_dim[2] != nc)
    tq_refl_fatal(kWriter, "The map grid does not match its bounds %d..%d %d..%d %d..%d \n", xmin,
                  xmax, ymin, ymax, zmin, zmax);
  const int NC = static_cast<int>(nc), NR = static_cast<int>(nr), NS = static_cast<int>(ns);
  const double npts = static_cast<double>(nc * nr * ns);

  // The statistics need a full pass of their own, since the header that holds them precedes the
  // data. Sums are kept in double and narrowed to float only at the end, so rounding does not
  // build up over many points.
  double dmin = 1e10, dmax = -1e10, sum = 0.0, sum2 = 0.0;
  for (int z = 0; z < NS; ++z)
    for (int y = 0; y < NR; ++y) {
      const double* row = map->map[z][y];
      for (int x = 0; x < NC; ++x) {
        const double v = row[x];
        dmin = std::min(dmin, v);
        dmax = std::max(dmax, v);
        sum += v;
        sum2 += v * v;
      }
    }
  const float fmin = static_cast<float>(dmin), fmax = static_cast<float>(dmax);
  const float fmean = static_cast<float>(sum / npts),
              frms = static_cast<float>(std::sqrt(sum2 / npts));

  FILE* fp = std::fopen(path, "wb+");
  if (!fp) tq_refl_fatal(kWriter, "Failed to open file \"%s\" \n", path);
  std::fseek(fp, 0, SEEK_SET);

  // The message goes through "%s", so it is printed as text and never read as a format.
  auto put_int = [&](int32_t v, const char* msg) {
    if (tq_write_raw_int(fp, &v, 1) != 1) tq_refl_fatal(kWriter, "%s", msg);
  };
  auto put_float = [&](double v, const char* msg) {
    const float f = static_cast<float>(v);
    if (tq_write_raw_float(fp, &f, 1) != 1) tq_refl_fatal(kWriter, "%s", msg);
  };
  // The header begins with the counts of columns, rows and sections. Here columns run along x,
  // rows along y and sections along z, matching the axis codes 1, 2, 3 written further down.
  put_int(NC, "Failed to write nxdim. \n");
  put_int(NR, "Failed to write nydim. \n");
  put_int(NS, "Failed to write nzdim. \n");
  // Mode 2 means 4-byte reals, the type of the sections below and the only mode the reader
  // accepts.
  put_int(2, "Failed to write data mode. \n");
  // The first index of the stored box on each axis. Only the starts are stored; the reader gets
  // each end back as start + count - 1.
  put_int(xmin, "Failed to write nxbl. \n");
  put_int(ymin, "Failed to write nybl. \n");
  put_int(zmin, "Failed to write nzbl. \n");
  // These come from the grid object, not from the box, so they can differ from NC, NR and NS when
  // the map covers another range.
  put_int(grid->nx, "Failed to write nx. \n");
  put_int(grid->ny, "Failed to write ny. \n");
  put_int(grid->nz, "Failed to write nz. \n");
  put_float(cell->cell[0], "Failed to write cell a. \n");
  put_float(cell->cell[1], "Failed to write cell b. \n");
  put_float(cell->cell[2], "Failed to write cell c. \n");
  put_float(cell->cell[3], "Failed to write cell alpha. \n");
  put_float(cell->cell[4], "Failed to write cell beta. \n");
  put_float(cell->cell[5], "Failed to write cell gamma. \n");
  put_int(1, "Failed to write xorder. \n");
  put_int(2, "Failed to write yorder. \n");
  put_int(3, "Failed to write zorder. \n");
  put_float(fmin, "Failed to write the minimum eletron density dmin. \n");
  put_float(fmax, "Failed to write the maximum eletron density dmax. \n");
  put_float(fmean, "Failed to write the mean eletron density dmean. \n");
  put_int(spg->spg_id, "Failed to write the space group number. \n");
  // No symmetry records are written, so the data starts right after the header, at byte 1024.
  put_int(0, "Failed to write the symmetric operations size \n");
  put_int(0, "Failed to write map skew \n");
  // The skew fields keep their room although the skew flag is 0: 12 + 8 floats are 80 bytes, and
  // leaving them out would shift every later field.
  const float zeros[12] = {};
  if (tq_write_raw_float(fp, zeros, 12) != 12)
    tq_refl_fatal(kWriter, "Failed to write map skew rotation. \n");
  if (tq_write_raw_float(fp, zeros, 8) != 8)
    tq_refl_fatal(kWriter, "Failed to write map skew translation \n");
  // One blank buffer serves twice: 24 bytes of it here, and all 80 for each unused label.
  char spaces[80];
  std::memset(spaces, ' ', sizeof spaces);
  if (tq_write_raw_char(fp, spaces, 24) != 24) tq_refl_fatal(kWriter, "Failed to write uacess \n");
  put_int(0, "Failed to write header size \n");
  // This must land at byte 208, where the reader looks first: 25 words (100 bytes), 80 bytes of
  // skew, 24 blanks and one more word make 208.
  if (tq_write_raw_char(fp, "MAP ", 4) != 4) tq_refl_fatal(kWriter, "Failed to write \"MAP \" \n");
  tq_write_machine_stamp(fp, -1);
  put_float(frms, "Failed to write map rmsd. \n");
  // Two labels carry text, yet the format has ten fixed slots, so the other eight are still
  // written, as blanks.
  put_int(2, "Failed to write number of lables \n");

  char label[81];
  std::memset(label, ' ', 80);
  // Exactly the 25 letters are copied, without the terminating zero, so the rest of the 80-byte
  // label stays blank.
  std::memcpy(label, "Map generated from Tolvek", 25);
  if (tq_write_raw_char(fp, label, 80) != 80) tq_refl_fatal(kWriter, "%s", "");
  // Nearest integer, halves to even: the host's default rounding.
  const long u = std::lrint(map->u), v = std::lrint(map->v);
  // With u = 2 and v = 1 the label reads "Map type: 2Fo - 1Fc". It is cut at 80 characters to fit
  // its slot.
  std::string text = tq_refl_format("Map type: %ldFo - %ldFc", u, v);
  if (text.size() > 80) text.resize(80);
  std::memset(label, ' ', 80);
  std::memcpy(label, text.data(), text.size());
  if (tq_write_raw_char(fp, label, 80) != 80)
    tq_refl_fatal(kWriter, "Failed to write map label: \n%s\n", text.c_str());
  // Together with the two labels above this fills 800 bytes and ends the header at byte 224 + 800
  // = 1024.
  for (int i = 0; i < 8; ++i)
    if (tq_write_raw_char(fp, spaces, 80) != 80)
      tq_refl_fatal(kWriter, "Failed to write empty string \n");

  // One section is converted and written at a time, so the float copy takes the room of a single z
  // layer, not of the whole map. The pointer rows of the map need not be contiguous; this buffer
  // is.
  tq_scratch<float> section(static_cast<std::size_t>(NC) * NR, "pwcm_et");
  for (int z = 0; z < NS; ++z) {
    for (int y = 0; y < NR; ++y) {
      const double* row = map->map[z][y];
      float* dst = section.get() + static_cast<std::size_t>(y) * NC;
      for (int x = 0; x < NC; ++x) dst[x] = static_cast<float>(row[x]);
    }
    if (tq_write_raw_float(fp, section.get(), NC * NR) != NC * NR)
      tq_refl_fatal(kWriter, "Failed to write map data \n");
  }
  // Buffered data may reach the disk only at the close, so a failure here is a failed write too.
  if (std::fclose(fp) != 0) tq_refl_fatal(kWriter, "Failed to write map data \n");
}

// Every output pointer is written without a null test. The density statistics returned are the
// header's own values, not recomputed from the data. The outputs fill as the header is parsed, but
// *map is set only after all sections have been read.
void tq_rd_ccp4_map(const char* path, int* nx, int* ny, int* nz, int* xmin, int* xmax, int* ymin,
                    int* ymax, int* zmin, int* zmax, int* spg, double cell[6], double* dmin,
                    double* dmax, double* dmean, double* rms, double**** map) {
  // Read-only: reading a map never changes the file.
  FILE* fp = std::fopen(path, "rb");
  if (!fp) tq_refl_fatal(kReader, "Failed to open file \"%s\" \n", path);
  // Kept for the later test of the header's sizes against the real length. The seeks that follow
  // are absolute, so the position left by this call does not matter.
  const long long fsize = tq_refl_file_size(fp);

  char word[5] = {};
  if (std::fseek(fp, 208, SEEK_SET) != 0 || tq_read_raw_char(fp, word, 4) != 4)
    tq_refl_fatal(kReader, "Failed to read \"MAP \" \n");
  if (std::memcmp(word, "MAP ", 4) != 0)
    tq_refl_fatal(kReader, "This is not a CCP4 formated map. \n");
  // The stamp says how integers and reals are encoded, so it has to be read before any number.
  // That is why the reader jumps to bytes 208 and 212 first and then goes back to the start.
  short icode = 0, fcode = 0;
  tq_read_machine_stamp(fp, 212, &icode, &fcode);

  if (std::fseek(fp, 0, SEEK_SET) != 0) tq_refl_fatal(kReader, "Failed to read ncol. \n");
  auto get_int = [&](const char* msg) {
    int32_t v = 0;
    if (tq_read_raw_int(fp, icode, &v, 1) != 1) tq_refl_fatal(kReader, "%s", msg);
    return static_cast<int>(v);
  };
  auto get_float = [&](const char* msg) {
    float v = 0.0f;
    if (tq_read_raw_float(fp, fcode, &v, 1) != 1) tq_refl_fatal(kReader, "%s", msg);
    return static_cast<double>(v);
  };
  // From here the reads follow the writer's order field by field; one added or dropped would
  // misalign all the rest. Values are only collected now and checked once the header is complete.
  const int ncol = get_int("Failed to read ncol. \n");
  const int nrow = get_int("Failed to read nrow. \n");
  const int nsec = get_int("Failed to read nsec. \n");
  const int mode = get_int("");
  const int col0 = get_int("Failed to read column origin \n");
  const int row0 = get_int("Failed to read row origin. \n");
  const int sec0 = get_int("Failed to read section origin. \n");
  *nx = get_int("Failed to read nx \n");
  *ny = get_int("Failed to read ny \n");
  *nz = get_int("Failed to read nz \n");
  static const char* const cell_msg[6] = {
      "Failed to read cell a. \n",    "Failed to read cell b. \n",
      "Failed to read cell c. \n",    "Failed to read cell alpha. \n",
      "Failed to read cell beta. \n", "Failed to read cell gamma. \n"};
  for (int i = 0; i < 6; ++i) cell[i] = get_float(cell_msg[i]);
  // A braced list is evaluated left to right, so the three reads keep file order. As function
  // arguments their order would not be fixed.
  const int axis[3] = {get_int("Failed to read column axis. \n"),
                       get_int("Failed to read row axis. \n"),
                       get_int("Failed to read section axis. \n")};
  *dmin = get_float("Failed to read the minimum eletron density dmin. \n");
  *dmax = get_float("Failed to read the maximum eletron density dmax. \n");
  *dmean = get_float("Failed to read the mean eletron density dmean. \n");
  *spg = get_int("Failed to read space group number. \n");
  const int nsymbt = get_int("Failed to read symetry operation size \n");
  const int skew = get_int("Failed to read mapskew indicator \n");
  // Both branches move on by the same 80 bytes, (12 + 8) * 4, and the skew values are discarded.
  if (skew != 0) {
    float skip[12];
    if (tq_read_raw_float(fp, fcode, skip, 12) != 12)
      tq_refl_fatal(kReader, "Failed to read map skew rotation. \n");
    if (tq_read_raw_float(fp, fcode, skip, 8) != 8)
      tq_refl_fatal(kReader, "Failed to read map skew transaltion. \n");
  } else if (std::fseek(fp, 80, SEEK_CUR) != 0) {
    tq_refl_fatal(kReader, "Failed to read uacess \n");
  }
  char extra[24];
  if (tq_read_raw_char(fp, extra, 24) != 24) tq_refl_fatal(kReader, "Failed to read uacess \n");
  const int gap = get_int("Failed to read data header size \n");
  if (tq_read_raw_char(fp, word, 4) != 4) tq_refl_fatal(kReader, "Failed to read \"MAP \" \n");
  // The tag was found by an absolute seek before; meeting it again here shows that the sequential
  // reads have stayed in step with the layout.
  if (std::memcmp(word, "MAP ", 4) != 0)
    tq_refl_fatal(kReader, "This is not a CCP4 formated map. \n");
  // The encoding is already known, so these four bytes are read only to reach the next field.
  char stamp[4];
  if (tq_read_raw_char(fp, stamp, 4) != 4)
    tq_refl_fatal(kReader, "Failed to read machine stamp \n");
  *rms = get_float("Failed to read map rms. \n");
  // The label count is dropped, because the label area is 800 bytes however many are in use.
  get_int("Failed to read number of map labels \n");
  char labels[800];
  if (tq_read_raw_char(fp, labels, 800) != 800)
    tq_refl_fatal(kReader, "Failed to read map labels \n");

  // Everything that sizes the map or a skip is checked against the file
  // before it is used.
  if (mode != 2)
    tq_refl_fatal(kReader,
                  "Map file %s holds values of mode %d; only mode 2 (4-byte reals) is read. \n",
                  path, mode);
  // Symmetry records are 80 characters each, so a length of 160 means two records and one of 100
  // is refused.
  if (nsymbt < 0 || nsymbt % 80 != 0)
    tq_refl_fatal(kReader, "Invalid length %d of the symmetry records of map file %s \n", nsymbt,
                  path);
  if (gap < 0) tq_refl_fatal(kReader, "Invalid section gap %d in map file %s \n", gap, path);
  if (ncol <= 0 || nrow <= 0 || nsec <= 0)
    tq_refl_fatal(kReader, "Invalid map size %d x %d x %d in map file %s \n", ncol, nrow, nsec,
                  path);
  // The 4LL makes the product long long. Holding the byte count to INT32_MAX also keeps ncol *
  // nrow within int, which the section read below needs.
  const long long section_bytes = 4LL * ncol * nrow;
  if (section_bytes > INT32_MAX)
    tq_refl_fatal(kReader, "Invalid map size %d x %d x %d in map file %s \n", ncol, nrow, nsec,
                  path);
  // A 10 x 10 x 10 map with 160 bytes of symmetry and no gap needs 1024 + 160 + 10 * 400 = 5184
  // bytes. A longer file is accepted. Testing this before the allocation keeps a bad header from
  // asking for a huge array.
  if (1024 + static_cast<long long>(nsymbt) + nsec * (section_bytes + gap) > fsize)
    tq_refl_fatal(kReader, "Map file %s is shorter than its header says (%d x %d x %d points) \n",
                  path, ncol, nrow, nsec);
  // Indexed by axis code 1 to 3, with slot 0 unused. The range tests come first so that seen[a] is
  // not read out of bounds. Three codes in range without a repeat must be a permutation; 1 1 3
  // stops at the second 1.
  bool seen[4] = {};
  for (int a : axis) {
    if (a < 1 || a > 3 || seen[a])
      tq_refl_fatal(kReader, "Invalid axis order %d %d %d in map file %s \n", axis[0], axis[1],
                    axis[2], path);
    seen[a] = true;
  }

  // The symmetry text is not kept; reading it brings the position to the first section.
  for (int i = 0; i < nsymbt / 80; ++i)
    if (tq_read_raw_char(fp, labels, 80) != 80)
      tq_refl_fatal(kReader, "Failed to read symmetry operations \n");

  // File axes (column, row, section) to x, y, z.
  int count[4] = {}, start[4] = {};
  // With axes 2 1 3, ncol = 20 and col0 = -4, the columns run along y: count[2] = 20 and start[2]
  // = -4, which give ymin = -4 and ymax = 15.
  count[axis[0]] = ncol;
  start[axis[0]] = col0;
  count[axis[1]] = nrow;
  start[axis[1]] = row0;
  count[axis[2]] = nsec;
  start[axis[2]] = sec0;
  *xmin = start[1];
  *ymin = start[2];
  *zmin = start[3];
  *xmax = start[1] + count[1] - 1;
  *ymax = start[2] + count[2] - 1;
  *zmax = start[3] + count[3] - 1;

  // Always laid out z, y, x, whatever the file's order. The caller receives this array through
  // *map.
  double*** out = tq_new_3d_double_array(count[3], count[2], count[1], "prcm_emap");
  tq_scratch<float> section(static_cast<std::size_t>(ncol) * nrow, "prcm_et");
  int pos[4] = {};
  for (int s = 0; s < nsec; ++s) {
    if (tq_read_raw_float(fp, fcode, section.get(), ncol * nrow) != ncol * nrow)
      tq_refl_fatal(kReader, "Failed to read map data \n");
    pos[axis[2]] = s;
    for (int r = 0; r < nrow; ++r) {
      pos[axis[1]] = r;
      for (int c = 0; c < ncol; ++c) {
        // With axes 2 1 3 and ncol = 20, the point s = 0, r = 3, c = 5 is section[65] and goes to
        // out[0][5][3].
        pos[axis[0]] = c;
        out[pos[3]][pos[2]][pos[1]] = section[static_cast<std::size_t>(r) * ncol + c];
      }
    }
    // The gap follows each section, the last included, just as the length test counted it.
    if (gap > 0 && std::fseek(fp, gap, SEEK_CUR) != 0)
      tq_refl_fatal(kReader, "Failed to read map data \n");
  }
  std::fclose(fp);
  *map = out;
}
