// Real-space target: the symmetry copies of one atom, under every operator and
// every unit-cell shift of -1, 0 or +1 per axis, whose density window meets a
// box of grid points.
#include <cmath>

#include "target/realspace_atoms.hpp"

using namespace tq_rs;

namespace {

// Turns one atom into the fractional positions of its symmetry copies and keeps those whose index
// window overlaps a box of grid points. A call first fetches and checks the shared records,
// converts a reach into half-widths per axis, then walks operators and cell shifts and hands each
// hit to a callback. The two list functions store the hits in the caller's arrays, while the test
// function stops at the first one. The overlap test compares windows along the cell axes and not
// true distances, so a listed copy may still put no density in the box.
struct list_records {
  tqcell* cell;
  molsys* ms;
  tqgrid* grid;
  tqspg* spg;
  tqradcut* rc;
};

// The atom index is checked against both the atom system and the radius table, and the grid sizes
// must be positive, because the later steps index by n and divide by the sizes without looking
// again.
list_records list_records_or_stop(const char* who, int n) {
  list_records r;
  r.cell = tq_need(tq_get_tqcell(), who, " tqcell object has not been created yet \n");
  r.ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  r.grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  r.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  r.rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet.\n");
  if (n < 0 || n >= r.ms->natom || !r.ms->coord || !r.rc->radius || n >= r.rc->nradius)
    tq_fail(who, "atom %d is not in the atom system.\n", n);
  if (r.grid->nx <= 0 || r.grid->ny <= 0 || r.grid->nz <= 0)
    tq_fail(who, "%s", "tqgrid object has not been created yet.\n");
  if (r.spg->n_symm_opers <= 0 || !r.spg->symm_oper_matrix)
    tq_fail(who, "%s", "tqspg object has not been created yet \n");
  return r;
}

// Half-widths in grid points of a reach along the three cell axes.
void half_widths(const list_records& r, double reach, int h[3]) {
  const tqcell* c = r.cell;
  // The reach is divided by the axis factor and the step length, truncated, and widened by one
  // point to make up for the lost fraction. With a factor of 1 and a step of 0.5, a reach of 3.2
  // gives 6.4, then 6, then 7.
  const double d[3] = {c->cell[0] / r.grid->nx, c->cell[1] / r.grid->ny, c->cell[2] / r.grid->nz};
  const double f[3] = {c->delta[0], c->omega[0], c->theta[0]};
  for (int k = 0; k < 3; ++k) h[k] = trunc_window(reach / f[k] / d[k]) + 1;
}

// Rounds a fractional coordinate to a grid index without wrapping it into the cell: on 10 points
// 0.26 gives 3 and -0.26 gives -3.
inline int nearest_index(double f, int n) {
  const double t = std::nearbyint(f / (1.0 / n));
  return trunc_window(t);
}

// Walks the copies in the listing order (operator, then x, y and z shift);
// near(u, v, w, sx, sy, sz) is called for each copy whose three windows meet
// the box; it returns false to stop the walk.
template <class Near>
void each_near_copy(const list_records& r, int n, const int h[3], const box_limits& b,
                    Near&& near) {
  double f[3];
  tq_cell_orth_to_frac(r.cell, r.ms->coord->x[n], r.ms->coord->y[n], r.ms->coord->z[n], f);
  const int ng[3] = {r.grid->nx, r.grid->ny, r.grid->nz};
  for (int o = 0; o < r.spg->n_symm_opers; ++o) {
    const double* m = r.spg->symm_oper_matrix[o];
    double p[3];
    for (int k = 0; k < 3; ++k)
      p[k] = m[4 * k] * f[0] + m[4 * k + 1] * f[1] + m[4 * k + 2] * f[2] + m[4 * k + 3];
    // Shifts count from the operator's image as it comes out, not from one wrapped into the cell.
    for (int sx = -1; sx <= 1; ++sx) {
      const int gx = nearest_index(p[0] + sx, ng[0]);
      // Both ends are inclusive: index 12 with half-width 5 still meets a box that starts at 17. A
      // miss here skips the nine y and z shifts below it.
      if (gx - h[0] > b.xhi || gx + h[0] < b.xlo) continue;
      for (int sy = -1; sy <= 1; ++sy) {
        const int gy = nearest_index(p[1] + sy, ng[1]);
        if (gy - h[1] > b.yhi || gy + h[1] < b.ylo) continue;
        for (int sz = -1; sz <= 1; ++sz) {
          const int gz = nearest_index(p[2] + sz, ng[2]);
          if (gz - h[2] > b.zhi || gz + h[2] < b.zlo) continue;
          if (!near(p[0] + sx, p[1] + sy, p[2] + sz, sx, sy, sz)) return;
        }
      }
    }
  }
}

void list_copies(const char* who, bool noself, int n, const box_limits& b, int* count, int capacity,
                 double* xs, double* ys, double* zs) {
  const list_records r = list_records_or_stop(who, n);
  int h[3];
  half_widths(r, r.rc->radius[n], h);
  int c = 0;
  each_near_copy(r, n, h, b, [&](double u, double v, double w, int sx, int sy, int sz) {
    // The zero shift is dropped for every operator, not just for the identity; returning true
    // keeps the walk going.
    if (noself && sx == 0 && sy == 0 && sz == 0) return true;
    // Tested before the write, so exactly capacity copies fit.
    if (c >= capacity) tq_fail(who, "%s", "There is no enough memory for xout/yout/zout.\n");
    xs[c] = u;
    ys[c] = v;
    zs[c] = w;
    ++c;
    return true;
  });
  *count = c;
}

}  // namespace

void tq_popup_box_atomlist(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, int* count,
                           int capacity, double* xs, double* ys, double* zs) {
  list_copies("tq_popup_box_atomlist():", false, n, box_limits{zlo, zhi, ylo, yhi, xlo, xhi}, count,
              capacity, xs, ys, zs);
}

void tq_popup_box_atomlist_noself(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                  int* count, int capacity, double* xs, double* ys, double* zs) {
  list_copies("tq_popup_box_atomlist_noself():", true, n, box_limits{zlo, zhi, ylo, yhi, xlo, xhi},
              count, capacity, xs, ys, zs);
}

void tq_popup_box_atom_test(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                            int* near) {
  const char* who = "tq_popup_box_atom_test():";
  const list_records r = list_records_or_stop(who, n);
  tqrealtarget* rt =
      tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  int h[3], hm[3];
  half_widths(r, r.rc->radius[n], h);
  half_widths(r, rt->popup_margin, hm);
  // The two reaches are converted separately and each brings its own extra point, so even a zero
  // margin widens the window by one.
  for (int k = 0; k < 3; ++k) h[k] += hm[k];
  int found = 0;
  each_near_copy(r, n, h, box_limits{zlo, zhi, ylo, yhi, xlo, xhi},
                 [&](double, double, double, int, int, int) {
                   // One hit settles the answer, so the walk ends here.
                   found = 1;
                   return false;
                 });
  *near = found;
}
