// The asymmetric unit as a box: fractional upper limits from the space-group
// database, the same limits as FFT grid indices, the search for a grid
// point's symmetry copy inside the box, and the grid-marking diagnostics.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crystal/crystal.hpp"
#include "crystal/int_rotation.hpp"

namespace {

tqasu* asu_or_fail(const char* who) {
  tqasu* a = tq_need(tq_get_tqasu(), who, "tqasu object has not been created yet \n");
  return a;
}

tqgrid* grid_or_fail(const char* who) {
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet \n");
  return g;
}

tqspg* spg_or_fail(const char* who) {
  tqspg* s = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  return s;
}

// A true modulo: the result lies in 0..n-1 however far v is from the origin.
inline int wrap(long v, int n) {
  // The % of C++ keeps the sign of v, so a negative remainder needs n added once: v = -5 with n =
  // 48 leaves -5, which becomes 43. n must be positive; grid_ops checks its grid sizes before it
  // builds any table.
  long r = v % n;
  return static_cast<int>(r < 0 ? r + n : r);
}

// One coordinate of an image is a rotation row times (x, y, z) plus the shift t in grid steps,
// wrapped into 0..n-1. The indices are multiplied as they stand, without rescaling between axes,
// so a row that mixes two axes is exact only when both axes have the same number of grid points.
int image_coord(const int* rot_row, int t, int x, int y, int z, int n) {
  long v = static_cast<long>(rot_row[0]) * x + static_cast<long>(rot_row[1]) * y +
           static_cast<long>(rot_row[2]) * z + t;
  return wrap(v, n);
}

// The operators of the space group on the FFT grid: rotations rounded to
// integers and translations in grid steps.
struct grid_ops {
  int n = 0;
  int nx = 0, ny = 0, nz = 0;
  // rot holds nine integers per operator, row by row, and trans holds three, both in operator
  // order. box_image expects the same layout behind its raw pointers, so the two must change
  // together.
  tq_scratch<int> rot;
  tq_scratch<int> trans;

  explicit grid_ops(const char* who) {
    tqspg* spg = spg_or_fail(who);
    tqgrid* g = grid_or_fail(who);
    n = spg->n_symm_opers;
    nx = g->nx;
    ny = g->ny;
    nz = g->nz;
    // Zero operators would leave the tables empty, and a zero grid size would make wrap divide by
    // zero, so both are refused before the tables are sized.
    if (n <= 0) tq_fail(who, "The space group has not been set up yet \n");
    if (nx <= 0 || ny <= 0 || nz <= 0) tq_fail(who, "The FFT grid has not been set up yet \n");
    rot.reset(static_cast<std::size_t>(n) * 9, "pnp_asuops");
    trans.reset(static_cast<std::size_t>(n) * 3, "pnp_asuops");
    const int sizes[3] = {nx, ny, nz};
    for (int k = 0; k < n; ++k) {
      const double* m = spg->symm_oper_matrix[k];
      tq_int_rotation r;
      tq_int_rotation_of(m, r);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) rot[k * 9 + i * 3 + j] = r[i * 3 + j];
        // The operator rows are four wide with the fractional translation last. Times the axis
        // size it becomes grid steps: 1/2 on 48 points is 24, and 0.333333 gives 15.99998, rounded
        // to 16. Images land exactly on grid points only when the true product is a whole number.
        trans[k * 3 + i] = static_cast<int>(std::lround(m[i * 4 + 3] * sizes[i]));
      }
    }
  }

  void image(int k, int x, int y, int z, int* out) const {
    const int* r = &rot[k * 9];
    const int* t = &trans[k * 3];
    out[0] = image_coord(r, t[0], x, y, z, nx);
    out[1] = image_coord(r + 3, t[1], x, y, z, ny);
    out[2] = image_coord(r + 6, t[2], x, y, z, nz);
  }

  // Representative of the orbit of (x, y, z): smallest z, then y, then x;
  // returns the multiplicity (operators, identity included, fixing the point).
  int representative(int x, int y, int z, int* rep) const {
    rep[0] = x;
    rep[1] = y;
    rep[2] = z;
    // The count starts at 1 for the identity and the loop starts at operator 1, so operator 0 must
    // be the identity. With 4 operators, a point that one other operator also leaves in place gets
    // multiplicity 2, and its orbit holds 4 / 2 = 2 distinct points.
    int mult = 1;
    for (int k = 1; k < n; ++k) {
      int p[3];
      image(k, x, y, z, p);
      if (p[0] == x && p[1] == y && p[2] == z) ++mult;
      // The points of one orbit share the same set of images, so this fixed ordering makes them
      // agree on a single representative whichever point the search starts from.
      if (p[2] < rep[2] ||
          (p[2] == rep[2] && (p[1] < rep[1] || (p[1] == rep[1] && p[0] < rep[0])))) {
        rep[0] = p[0];
        rep[1] = p[1];
        rep[2] = p[2];
      }
    }
    return mult;
  }
};

void check_ranges(const char* who, const grid_ops& ops, int x0, int x1, int y0, int y1, int z0,
                  int z1) {
  // Upper ends are exclusive, so x1 may equal the grid size, and x0 == x1 is accepted as an empty
  // range.
  if (x0 < 0 || y0 < 0 || z0 < 0 || x1 > ops.nx || y1 > ops.ny || z1 > ops.nz || x0 > x1 ||
      y0 > y1 || z0 > z1)
    tq_fail(who, "Index ranges %d-%d %d-%d %d-%d lie outside the grid %d %d %d \n", x0, x1, y0, y1,
            z0, z1, ops.nx, ops.ny, ops.nz);
}

// The record's own mark array has known dimensions: refuse ranges beyond it.
void check_mark_fits(const char* who, char*** mark, int nx, int ny, int nz) {
  // Dimensions are recorded only for the array held by the record. The size of an array the caller
  // allocated cannot be looked up here and stays the caller's duty.
  tqasu* asu = tq_get_tqasu();
  if (asu && mark && mark == asu->asu_grid_mark &&
      (nx > asu->mark_nx || ny > asu->mark_ny || nz > asu->mark_nz))
    tq_fail(who, "Mark array of %d x %d x %d points is too small for %d x %d x %d \n", asu->mark_nz,
            asu->mark_ny, asu->mark_nx, nz, ny, nx);
}

}  // namespace

void tq_new_tqasu() {
  tqasu* a = tq_new_record<tqasu>("pnp_asu");
  a->asu_check_flag = 0;
  a->asu_low_x = a->asu_low_y = a->asu_low_z = 0.0;
  // Upper limits of 1.0 make the box the whole cell until tq_set_tqasu_limit narrows it.
  a->asu_up_x = a->asu_up_y = a->asu_up_z = 1.0;
  a->nxlow = a->nxup = a->nylow = a->nyup = a->nzlow = a->nzup = 0;
  a->asu_grid_mark = nullptr;
  a->n_special_points = 0;
  a->special_points = nullptr;
  // Zero sizes match no grid that has been set up, so the first run of tq_run_tqasu_checker
  // computes the integer limits.
  a->limits_nx = a->limits_ny = a->limits_nz = 0;
  a->mark_nx = a->mark_ny = a->mark_nz = 0;
  tq_set_tqasu(a);
}

void tq_delete_tqasu() {
  tqasu* a = tq_get_tqasu();
  if (!a) return;
  tq_free_3d_char_array(a->asu_grid_mark);
  if (a->special_points) xfree(a->special_points);
  // The global pointer is cleared before the record is released, so tq_get_tqasu cannot hand out a
  // record that is already gone. The mark array and the special-point list belong to the record
  // and are freed with it.
  tq_set_tqasu(nullptr);
  tq_delete_record(a);
}

void tq_set_asu_check_flag_on() {
  asu_or_fail("tq_set_asu_check_flag_on():")->asu_check_flag = 1;
}

void tq_set_asu_check_flag_off() {
  asu_or_fail("tq_set_asu_check_flag_off():")->asu_check_flag = 0;
}

void tq_set_tqasu_limit(float xlow, float xup, float ylow, float yup, float zlow, float zup) {
  tqasu* a = asu_or_fail("tq_set_tqasu_limit():");
  // The box is anchored at the origin: the lower limits are stored as zero whatever is passed in,
  // and box_image likewise searches from index 0.
  a->asu_low_x = a->asu_low_y = a->asu_low_z = 0.0;
  a->asu_up_x = xup;
  a->asu_up_y = yup;
  a->asu_up_z = zup;
  // New fractional limits make the integer ones stale: the next check redoes them.
  a->limits_nx = a->limits_ny = a->limits_nz = 0;
}

void tq_set_tqasu_intlimit() {
  const char* who = "tq_set_tqasu_intlimit():";
  tqasu* a = asu_or_fail(who);
  tqgrid* g = grid_or_fail(who);
  // The result is an exclusive upper index, and the + 1 keeps the boundary point itself in the
  // box. On 48 points a limit of 0.5 gives 24 + 1 = 25, so indices 0 to 24. A limit of 1.0 gives
  // 49 and is cut to 48, because index 48 is index 0 of the next cell.
  auto upper = [](double frac, int n) {
    // Nearest integer with halves to even (the default rounding mode).
    int v = static_cast<int>(std::nearbyint(frac * n)) + 1;
    return v < n ? v : n;
  };
  a->nxlow = a->nylow = a->nzlow = 0;
  a->nxup = upper(a->asu_up_x, g->nx);
  a->nyup = upper(a->asu_up_y, g->ny);
  a->nzup = upper(a->asu_up_z, g->nz);
  // Remembering the grid these limits were made for lets tq_run_tqasu_checker notice a later
  // change of grid.
  a->limits_nx = g->nx;
  a->limits_ny = g->ny;
  a->limits_nz = g->nz;
}

// Limits that are still current are left alone, so repeated calls cost little. An existing mark
// array is not resized here, which is why tq_check_asu_consistent compares its size with the
// limits afterwards.
int tq_run_tqasu_checker() {
  const char* who = "tq_run_tqasu_checker():";
  tqasu* a = asu_or_fail(who);
  tqgrid* g = grid_or_fail(who);
  // Limits computed for another grid would cut the box at the wrong points.
  if (a->nxup == 0 || a->limits_nx != g->nx || a->limits_ny != g->ny || a->limits_nz != g->nz)
    tq_set_tqasu_intlimit();
  return 0;
}

void tq_calc_box_with_asu(double c, double* xlow, double* xhigh, double* ylow, double* yhigh,
                          double* zlow, double* zhigh) {
  const char* who = "tq_calc_box_with_asu():";
  tqasu* a = asu_or_fail(who);
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  // cell[0] * delta[0] is the height of the cell above the b-c plane, so c is a distance
  // perpendicular to the box face, in the unit of the edges. With right angles, a = 50 and c = 5,
  // delta[0] is 1 and dx is 0.1; shear lowers the height and raises dx. The cell checker must have
  // filled delta, omega and theta first.
  double dx = c / (cell->cell[0] * cell->delta[0]);
  double dy = c / (cell->cell[1] * cell->omega[0]);
  double dz = c / (cell->cell[2] * cell->theta[0]);
  *xlow = 0.0 - dx;
  *xhigh = a->asu_up_x + dx;
  *ylow = 0.0 - dy;
  *yhigh = a->asu_up_y + dy;
  *zlow = 0.0 - dz;
  *zhigh = a->asu_up_z + dz;
}

namespace {

// The grid point itself when it lies in the box bx x by x bz (and, with a
// mark table, is marked), otherwise its first image under operators
// 1..nops-1 that does; false when there is none. Coordinates are tried in the
// order z, y, x so a point leaves as soon as one falls outside.
bool box_image(int nops, const int* rot, const int* trans, int bx, int by, int bz, int nx, int ny,
               int nz, char*** mark, int x, int y, int z, int* ox, int* oy, int* oz) {
  // The point is tested as given, without wrapping, and the range tests come before the mark
  // lookup because the table covers just the box.
  if (x >= 0 && x < bx && y >= 0 && y < by && z >= 0 && z < bz && (!mark || mark[z][y][x])) {
    *ox = x;
    *oy = y;
    *oz = z;
    return true;
  }
  for (int k = 1; k < nops; ++k) {
    const int* r = rot + k * 9;
    const int* t = trans + k * 3;
    int zz = image_coord(r + 6, t[2], x, y, z, nz);
    // image_coord never returns a negative value, so the upper limit is the only one to test. All
    // three tests must pass before the mark table may be indexed.
    if (zz >= bz) continue;
    int yy = image_coord(r + 3, t[1], x, y, z, ny);
    if (yy >= by) continue;
    int xx = image_coord(r, t[0], x, y, z, nx);
    if (xx >= bx || (mark && !mark[zz][yy][xx])) continue;
    *ox = xx;
    *oy = yy;
    *oz = zz;
    return true;
  }
  return false;
}

}  // namespace

void tq_get_asubox_grid_point(int nops, const int* rot, const int* trans, int bx, int by, int bz,
                              int nx, int ny, int nz, int x, int y, int z, int* ox, int* oy,
                              int* oz) {
  // Without a mark table the first operator that reaches the box wins, so when an orbit has
  // several points in the box, the answer can depend on the operator order.
  if (box_image(nops, rot, trans, bx, by, bz, nx, ny, nz, nullptr, x, y, z, ox, oy, oz)) return;
  tq_fail(" tq_get_asubox_grid_point(): ",
          "Can not find symmetry grid point inside the ASU box for (%d %d %d) \n", x, y, z);
}

void tq_get_asu_grid_point(int nops, const int* rot, const int* trans, int bx, int by, int bz,
                           int nx, int ny, int nz, char*** mark, int x, int y, int z, int* ox,
                           int* oy, int* oz) {
  // With marks made by tq_sortout_ASU_grid_points there is one marked point per orbit, so the
  // answer does not depend on which operator reaches it first.
  if (box_image(nops, rot, trans, bx, by, bz, nx, ny, nz, mark, x, y, z, ox, oy, oz)) return;
  tq_fail(" tq_get_asu_grid_point(): ",
          "Failed to get the ASU grid point for non-ASU grid point %d %d %d \n", x, y, z);
}

void tq_sortout_ASU_grid_points(int nxlow, int nxup, int nylow, int nyup, int nzlow, int nzup,
                                char*** mark) {
  const char* who = "tq_sortout_ASU_grid_points():";
  grid_ops ops(who);
  check_ranges(who, ops, 0, nxup, 0, nyup, 0, nzup);
  check_mark_fits(who, mark, nxup, nyup, nzup);
  for (int z = 0; z < nzup; ++z)
    for (int y = 0; y < nyup; ++y) std::memset(mark[z][y], 0, static_cast<std::size_t>(nxup));
  // The whole cell is scanned, not just the box, so each orbit is met from all of its points. That
  // sets the same mark repeatedly, but it also brings to light any representative the box leaves
  // out.
  for (int z = 0; z < ops.nz; ++z)
    for (int y = 0; y < ops.ny; ++y)
      for (int x = 0; x < ops.nx; ++x) {
        int rep[3];
        ops.representative(x, y, z, rep);
        // A mark outside the box would be written outside the array.
        if (rep[0] >= nxup || rep[1] >= nyup || rep[2] >= nzup)
          tq_fail(who, "ASU boundary (%d %d %d) is not defined properly. \n", nxup, nyup, nzup);
        mark[rep[2]][rep[1]][rep[0]] = 1;
      }
}

void tq_mark_asu_grid_points_in_range(int x0, int x1, int y0, int y1, int z0, int z1,
                                      char*** mark) {
  const char* who = "tq_mark_asu_grid_points_in_range():";
  grid_ops ops(who);
  check_ranges(who, ops, x0, x1, y0, y1, z0, z1);
  check_mark_fits(who, mark, x1 - x0, y1 - y0, z1 - z0);
  tqasu* asu = asu_or_fail(who);
  int capacity = 0, count = 0;
  int(*list)[4] = nullptr;
  for (int z = z0; z < z1; ++z)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        int rep[3];
        int mult = ops.representative(x, y, z, rep);
        bool is_rep = rep[0] == x && rep[1] == y && rep[2] == z;
        // Marks are stored relative to the start of the range, so the array needs just the size of
        // the range and not that of the cell.
        mark[z - z0][y - y0][x - x0] = is_rep ? 1 : 0;
        // Only representatives that some further operator also fixes go on the list, so an orbit
        // appears at most once and general points are absent.
        if (!is_rep || mult <= 1) continue;
        // Capacity starts at 0, so the first special point allocates the list; after that it grows
        // by 10000 entries at a time, with the old entries copied over. An entry is x, y, z and
        // the multiplicity.
        if (count == capacity) {
          int grown = capacity + 10000;
          auto* bigger = static_cast<int(*)[4]>(xmalloc(sizeof(int[4]) * grown, "pnp_asusp"));
          if (list) {
            std::memcpy(bigger, list, sizeof(int[4]) * count);
            xfree(list);
          }
          list = bigger;
          capacity = grown;
        }
        list[count][0] = x;
        list[count][1] = y;
        list[count][2] = z;
        list[count][3] = mult;
        ++count;
      }
  // The list of an earlier scan is replaced, and ownership of the new one passes to the record. A
  // range without special points leaves a null list and a count of 0.
  if (asu->special_points) xfree(asu->special_points);
  asu->special_points = list;
  asu->n_special_points = count;
}

void tq_clean_non_ASU_gridpoints(int x0, int x1, int y0, int y1, int z0, int z1, double*** map) {
  const char* who = "tq_clean_non_ASU_gridpoints():";
  grid_ops ops(who);
  check_ranges(who, ops, x0, x1, y0, y1, z0, z1);
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      for (int z = z0; z < z1; ++z) {
        // The map is indexed x first, the reverse of the mark arrays, and relative to the start of
        // the range.
        double& v = map[x - x0][y - y0][z - z0];
        if (v == 0.0) continue;
        int rep[3];
        int mult = ops.representative(x, y, z, rep);
        // Dividing by the multiplicity lets a sum over representatives stand for the whole cell of
        // a symmetric map. With 4 operators and multiplicity 2, v / 2 times 4 is 2v, the total of
        // the orbit's two points. A second pass over the same map would divide special points
        // again.
        v = (rep[0] == x && rep[1] == y && rep[2] == z) ? v / mult : 0.0;
      }
}

void tq_clean_non_ASU_sub_gridpoints(int ox, int oy, int oz, int sx, int sy, int sz, int x0, int x1,
                                     int y0, int y1, int z0, int z1, double*** map) {
  const char* who = "tq_clean_non_ASU_sub_gridpoints():";
  grid_ops ops(who);
  check_ranges(who, ops, x0, x1, y0, y1, z0, z1);
  if (sx <= 0 || sy <= 0 || sz <= 0)
    tq_fail(who, "Sub-grid steps %d %d %d must be positive \n", sx, sy, sz);
  for (int x = x0; x < x1; ++x) {
    // The x < ox test is needed beside the remainder: a negative difference can also be a multiple
    // of sx and would give a negative map index.
    if (x < ox || (x - ox) % sx) continue;
    for (int y = y0; y < y1; ++y) {
      if (y < oy || (y - oy) % sy) continue;
      for (int z = z0; z < z1; ++z) {
        if (z < oz || (z - oz) % sz) continue;
        // The map index counts sub-grid steps from ox, not from x0: with ox = 2 and sx = 3, x = 8
        // is index 2. The symmetry search below still uses the full-grid indices.
        double& v = map[(x - ox) / sx][(y - oy) / sy][(z - oz) / sz];
        if (v == 0.0) continue;
        int rep[3];
        int mult = ops.representative(x, y, z, rep);
        v = (rep[0] == x && rep[1] == y && rep[2] == z) ? v / mult : 0.0;
      }
    }
  }
}

void tq_check_asu_consistent() {
  const char* who = "tq_check_asu_consistent():";
  tqasu* asu = asu_or_fail(who);
  tqspg* spg = spg_or_fail(who);
  // The integer limits must be current before the mark array is allocated from them.
  tq_run_tqasu_checker();
  grid_ops ops(who);
  if (!asu->asu_grid_mark) {
    asu->asu_grid_mark = tq_new_3d_char_array(asu->nzup, asu->nyup, asu->nxup, "pnp_asumark");
    asu->mark_nx = asu->nxup;
    asu->mark_ny = asu->nyup;
    asu->mark_nz = asu->nzup;
    tq_sortout_ASU_grid_points(0, asu->nxup, 0, asu->nyup, 0, asu->nzup, asu->asu_grid_mark);
  }
  // A mark array kept from an earlier call may be smaller than today's limits, and the loops below
  // index it up to those limits.
  check_mark_fits(who, asu->asu_grid_mark, asu->nxup, asu->nyup, asu->nzup);
  std::printf("denominators: ");
  std::printf(" x: ");
  for (int i = 0; i < spg->ntnx; ++i) std::printf("%d", spg->tnx[i]);
  std::printf(" y: ");
  for (int i = 0; i < spg->ntny; ++i) std::printf("%d", spg->tny[i]);
  std::printf(" z: ");
  for (int i = 0; i < spg->ntnz; ++i) std::printf("%d", spg->tnz[i]);
  long marked = 0;
  for (int z = 0; z < asu->nzup; ++z)
    for (int y = 0; y < asu->nyup; ++y)
      for (int x = 0; x < asu->nxup; ++x) marked += asu->asu_grid_mark[z][y][x] ? 1 : 0;
  double inv_mult = 0.0;
  for (int i = 0; i < asu->n_special_points; ++i) inv_mult += 1.0 / asu->special_points[i][3];
  double total = static_cast<double>(ops.nx) * ops.ny * ops.nz;
  std::printf("number of special points: %d \n", asu->n_special_points);
  std::printf("grid: %d %d %d \n", ops.nx, ops.ny, ops.nz);
  std::printf("number of ASU grid points: %ld, number of grid points in cell: %ld \n", marked,
              static_cast<long>(total));
  // Each special point is taken out of the count and put back as 1/multiplicity. For an inversion
  // on a 4 x 4 x 4 grid, 8 points are fixed and 56 pair up: 36 representatives - 8 + 8 * 0.5 = 32,
  // and 32 / 64 = 1/2. The special-point list must therefore come from a scan of the whole cell.
  double r = (static_cast<double>(marked) - asu->n_special_points + inv_mult) / total;
  std::printf("ratio(effective ASU grid points / total grid points) = %f \n", r);
  double expect = 1.0 / spg->n_symm_opers;
  if (std::fabs(r - expect) > 1e-12) {
    std::printf("ASU grid points are not properly defined: \n");
    std::printf("ratio (%f) is not equal to 1/numbr-of-symmetry-operations (%f) \n", r, expect);
  } else {
    std::printf("1/numbr-of-symmetry-operations = %f \n", expect);
  }
  std::fflush(stdout);
  // Each unmarked point must reach a marked one through some operator. The coordinates found are
  // dropped; the call matters for the failure it reports when there is no such image.
  for (int z = 0; z < ops.nz; ++z)
    for (int y = 0; y < ops.ny; ++y)
      for (int x = 0; x < ops.nx; ++x) {
        bool inside = x < asu->nxup && y < asu->nyup && z < asu->nzup;
        if (inside && asu->asu_grid_mark[z][y][x]) continue;
        int o[3];
        tq_get_asu_grid_point(ops.n, ops.rot.get(), ops.trans.get(), asu->nxup, asu->nyup,
                              asu->nzup, ops.nx, ops.ny, ops.nz, asu->asu_grid_mark, x, y, z, &o[0],
                              &o[1], &o[2]);
      }
}

void tq_build_ASU() {
  const char* who = "tq_build_ASU():";
  tqspg* spg = spg_or_fail(who);
  grid_ops ops(who);
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Append mode adds this space group after the entries already in the file, and the closer closes
  // the file when fp goes out of scope.
  std::unique_ptr<std::FILE, closer> fp(std::fopen("spg.data", "a"));
  if (!fp) tq_fail(who, "Failed to open file spg.data \n");
  std::size_t cells = static_cast<std::size_t>(ops.nx) * ops.ny * ops.nz;
  // One counter per cell point, with x running fastest. After the scan a representative holds the
  // size of its orbit and the other points hold 0.
  tq_scratch<int> leads(cells, "pnp_asubuild");
  for (std::size_t i = 0; i < cells; ++i) leads[i] = 0;
  int maxx = 0, maxy = 0, maxz = 0;
  for (int z = 0; z < ops.nz; ++z)
    for (int y = 0; y < ops.ny; ++y)
      for (int x = 0; x < ops.nx; ++x) {
        int rep[3];
        ops.representative(x, y, z, rep);
        ++leads[(static_cast<std::size_t>(rep[2]) * ops.ny + rep[1]) * ops.nx + rep[0]];
        if (rep[0] > maxx) maxx = rep[0];
        if (rep[1] > maxy) maxy = rep[1];
        if (rep[2] > maxz) maxz = rep[2];
      }
  int nrep = 0, nspecial = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < cells; ++i) {
    if (!leads[i]) continue;
    ++nrep;
    // An orbit has as many points as there are operators unless some of them fix the point, so a
    // smaller count marks a special position. The share added to sum, count over operators, equals
    // 1/multiplicity.
    if (leads[i] != spg->n_symm_opers) ++nspecial;
    sum += static_cast<double>(leads[i]) / spg->n_symm_opers;
  }
  std::FILE* f = fp.get();
  std::fprintf(f, "\n");
  std::fprintf(f, "space group number: %d \n", spg->spg_id);
  std::fprintf(f, "space group name  : %s\n", spg->full_spg_name.c_str());
  // Adding 1 turns the largest index into an exclusive limit: maxx = 24 on 48 points prints 25/48.
  std::fprintf(f, "ASU boundary               : %d/%d  %d/%d  %d/%d \n", maxx + 1, ops.nx, maxy + 1,
               ops.ny, maxz + 1, ops.nz);
  std::fprintf(f, "number of special points   : %d \n", nspecial);
  std::fprintf(f, "number of ASU grid points  : %d \n", nrep);
  std::fprintf(f, "number of cell grid points : %zu \n", cells);
  std::fprintf(f, "number of symmetry operat. : %d \n", spg->n_symm_opers);
  std::fprintf(f, "ratio(ASU/cell grid points): %10.9f \n", sum / static_cast<double>(cells));
  std::fprintf(f, "1/number-of-symmetry-oper  : %10.9f \n", 1.0 / spg->n_symm_opers);
  std::fprintf(f, "\n");
}
