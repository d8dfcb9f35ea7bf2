// Real-space target: the Gaussian density of single atoms on the box, the
// flags that cut other atoms' density out of the map, the drivers over the
// atom system, and the two box statistics (rms and mean, least-squares line).
#include <cmath>

#include "target/realspace_atoms.hpp"

namespace tq_rs {

// Paints atoms as sums of Gaussians onto a box of grid points, either adding density or setting
// flags, and computes simple statistics over such boxes. A driver checks the shared records, picks
// the atoms and positions, and calls an isotropic or anisotropic kernel for each. The kernel
// gathers the atom's terms, turns them into coefficients, and lets the walk visit the points
// within the density radius, where exponentials come from a table. Boxes are indexed from their
// low corner, with z first. The painting functions add to or set points but do not clear the box,
// so its starting contents matter.
walk_cell make_walk_cell(const tqcell* cell, const tqgrid* grid) {
  walk_cell wc{};
  wc.a = cell->cell[0];
  wc.b = cell->cell[1];
  wc.c = cell->cell[2];
  wc.ca = cell->cosang[0];
  wc.cb = cell->cosang[1];
  wc.cg = cell->cosang[2];
  wc.sg = cell->sinang[2];
  wc.theta = cell->theta[0];
  // Y in the walk is sg * Q + m12 * J, which is zero at Q = -kappa * J because m12 is kappa * sg.
  // This is how the y window follows the slant of the cell as z changes, so the two terms must
  // stay consistent.
  wc.kappa = (wc.ca - wc.cb * wc.cg) / (wc.sg * wc.sg);
  wc.m12 = tq_cell_std_cy(cell);
  // Step lengths along the cell edges. The divisions rely on kernel_records having refused grid
  // sizes of zero or less before it calls this.
  wc.dX = wc.a / grid->nx;
  wc.dY = wc.b / grid->ny;
  wc.dZ = wc.c / grid->nz;
  // The walk's orthogonal frame is the standard one.
  tq_cell_orth_to_std_rot(cell, wc.P);
  return wc;
}

kernel_ctx kernel_records(const char* who, kernel_kind kind, int n, double u, double v, double w,
                          atom_terms* at) {
  const bool grad = kind == kernel_kind::grad_iso || kind == kernel_kind::grad_aniso;
  const bool iso = kind == kernel_kind::density_iso || kind == kernel_kind::grad_iso;
  molsys* ms = nullptr;
  // The gradient kernels only require the atom system to exist; nothing is read from it here.
  if (grad) ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  tqatomb* ab = nullptr;
  // The isotropic gradient kernel checks the B record before the grid, cell and table, the
  // isotropic density kernel after them. The order decides which message is given when several
  // records are absent.
  if (kind == kernel_kind::grad_iso) {
    ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
    if (n < 0 || n >= ab->natom) tq_fail(who, "atom %d is not in the atom system.\n", n);
    // A negative slot marks an atom without an isotropic B, so it must be refused before the slot
    // is used as an index.
    if (ab->b_slot[n] < 0) tq_fail(who, "This is an anisotropic atom %d.\n", n);
  }
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqexptab* et = tq_need(tq_get_tqexptab(), who, "tqexptab object has not been created yet.\n");
  if (!et->table || et->n <= 0) tq_fail(who, "%s", "tqexptab object has not been created yet.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  if (!mf->ngauss) tq_fail(who, "%s", "molformfact object has not been created yet.\n");
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet.\n");
  // A null ab means that the check above has not run, which leaves only the isotropic density
  // kernel. For the anisotropic kinds ab stays null and must not be read.
  if (iso && !ab) {
    ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
    if (n < 0 || n >= ab->natom) tq_fail(who, "atom %d is not in the atom system.\n", n);
    if (ab->b_slot[n] < 0) tq_fail(who, "This is an anisotropic atom %d.\n", n);
  }
  (void)ms;
  // The form factor, occupancy and radius records have their own lengths, so the index is tested
  // against each of them before the reads below.
  if (n < 0 || n >= mf->natom || n >= ao->natom || !rc->radius || n >= rc->nradius)
    tq_fail(who, "atom %d is not in the atom system.\n", n);
  if (grid->nx <= 0 || grid->ny <= 0 || grid->nz <= 0)
    tq_fail(who, "%s", "tqgrid object has not been created yet.\n");
  at->u = u;
  at->v = v;
  at->w = w;
  at->R = rc->radius[n];
  at->occ = ao->occupancy[n];
  // The atom points to a row of the shared form factor table. The row and the number of Gaussians
  // are tested before the copy, since the arrays in atom_terms hold only kMaxGauss entries.
  const int row = mf->aff_row[n];
  at->ng = mf->ngauss[n];
  if (row < 0 || row >= fb->natomformfactors || at->ng < 1 || at->ng > kMaxGauss)
    tq_fail(who, "atom %d has no form factor.\n", n);
  for (int k = 0; k < at->ng; ++k) {
    at->a[k] = fb->coef_a[row][k];
    at->b[k] = fb->coef_b[row][k];
  }
  at->aniso = !iso;
  // Stays zero for an anisotropic kernel, whose widths come from the tensors instead.
  at->B = 0.0;
  if (iso) {
    // B is reached through the atom's slot, not by the atom index. With b = 2 and B = -3 the width
    // is -1 and the atom is refused; the negated comparison also catches a width that is not a
    // number.
    at->B = ab->b_list[ab->b_slot[n]];
    // The real-space kernels use B without the overall B0: a width that is
    // not positive has no Gaussian.
    for (int k = 0; k < at->ng; ++k)
      if (!(at->b[k] + at->B > 0.0) || !std::isfinite(at->b[k] + at->B)) {
        const molsys* m = tq_get_molsys();
        // The name only serves the message, so a question mark stands in when the atom names
        // cannot be reached.
        const char* name = (m && m->atominfo && m->atominfo->atom_name && n < m->natom)
                               ? m->atominfo->atom_name[n]
                               : "?";
        tq_fail(who, "atom %d (%s): B %g gives a Gaussian width b + B = %g that is not positive\n",
                n, name, at->B, at->b[k] + at->B);
      }
  }
  // A non-finite value would spread through the sums into every point it touches, so it is refused
  // before the walk.
  if (!std::isfinite(at->u) || !std::isfinite(at->v) || !std::isfinite(at->w) ||
      !std::isfinite(at->R) || !std::isfinite(at->occ))
    tq_fail(who, "atom %d has a position, radius or occupancy that is not a number.\n", n);
  return kernel_ctx{et, make_walk_cell(cell, grid), cell};
}

// The inverse tensors must be computed first, because the transformation reads them. The density
// kernels use only det and T.
void make_aniso_tensors(int n, aniso_tensors* t) {
  tq_calc_aniso_unk(n, t->unk, t->det, t->inv);
  tq_transform_aniso_u_to_oper(n, t->inv, t->T);
}

}  // namespace tq_rs

using namespace tq_rs;

namespace {

box_limits limits(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi) {
  return box_limits{zlo, zhi, ylo, yhi, xlo, xhi};
}

// Per-Gaussian coefficients (occupancy included) and table factors of an
// isotropic atom.
void iso_coeffs(const atom_terms& at, const tqexptab* et, double* C, double* c) {
  // Each Gaussian is a * (4 pi / (b + B))^1.5 * exp(-4 pi^2 r^2 / (b + B)). C holds the height and
  // c turns r^2 straight into a table position. With b + B = 20, a table step of 0.01 and r^2 = 1,
  // the exponent 1.974 falls at position 197.4 and reads entry 197, which is exp(-1.97). The
  // division relies on kernel_records having refused widths that are not positive.
  for (int k = 0; k < at.ng; ++k) {
    const double wk = 1.0 / (at.b[k] + at.B);
    C[k] = at.occ * at.a[k] * std::pow(kFourPi * wk, 1.5);
    c[k] = kFourPiSq * wk / et->dx;
  }
}

// Height of each Gaussian at its centre, a / sqrt((2 pi)^3 det), times the occupancy. Every det
// must be positive, or the height is not a finite number.
void aniso_coeffs(const atom_terms& at, const double* det, double* C) {
  for (int k = 0; k < at.ng; ++k)
    C[k] = at.occ * at.a[k] / std::sqrt(kTwoPiAniso * kTwoPiAniso * kTwoPiAniso * det[k]);
}

}  // namespace

// The position passed in is that of the copy to paint, which may be a symmetry copy or a shifted
// one; n only selects the atom's radius, occupancy, form factor and B. Points outside the box are
// clipped by the walk, so an atom centred outside can still paint its edge.
void tq_calc_box_density_atom_iso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                  double u, double v, double w, double*** box) {
  atom_terms at;
  const kernel_ctx kc =
      kernel_records("tq_calc_box_density_atom_iso():", kernel_kind::density_iso, n, u, v, w, &at);
  double C[kMaxGauss], c[kMaxGauss];
  iso_coeffs(at, kc.et, C, c);
  const box_limits bx = limits(zlo, zhi, ylo, yhi, xlo, xhi);
  walk_atom(kc.wc, at.R, u, v, w, bx, [&](int z, int y, int x, double, double, double, double r2) {
    double rho = 0.0;
    for (int k = 0; k < at.ng; ++k) rho += C[k] * table_exp(kc.et, r2 * c[k]);
    // Added and not assigned, so overlapping atoms and copies sum up. The walk gives absolute grid
    // indices, hence the subtraction of the low corner.
    box[z - zlo][y - ylo][x - xlo] += rho;
  });
}

// The caller supplies det and T from make_aniso_tensors for the same atom, with six values of T
// per Gaussian. They are not checked against n here.
void tq_calc_box_density_atom_aniso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                    double u, double v, double w, const double* det,
                                    const double* T, double*** box) {
  atom_terms at;
  const kernel_ctx kc = kernel_records(
      "tq_calc_box_density_atom_aniso():", kernel_kind::density_aniso, n, u, v, w, &at);
  double C[kMaxGauss];
  aniso_coeffs(at, det, C);
  // The exponent is half the quadratic form, and dividing by the table step makes it a table
  // position. With a step of 0.01, a form of 4 becomes position 200, which is exp(-2).
  const double half_dx = 0.5 / kc.et->dx;
  const box_limits bx = limits(zlo, zhi, ylo, yhi, xlo, xhi);
  walk_atom(kc.wc, at.R, u, v, w, bx,
            [&](int z, int y, int x, double X, double Y, double Z, double) {
              double rho = 0.0;
              for (int k = 0; k < at.ng; ++k)
                rho += C[k] * table_exp(kc.et, quad_form(T + 6 * k, X, Y, Z) * half_dx);
              box[z - zlo][y - ylo][x - xlo] += rho;
            });
}

// Flags the points where the atom's density exceeds one hundredth of its value at the centre. For
// a single Gaussian with b + B = 20 that holds while the exponent stays below about 4.6, so out to
// a distance of about 1.53, unless the density radius ends the walk sooner.
void tq_calc_targetmap_flag_atom_iso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                     double u, double v, double w, int16_t*** box) {
  atom_terms at;
  const kernel_ctx kc = kernel_records(
      "tq_calc_targetmap_flag_atom_iso():", kernel_kind::density_iso, n, u, v, w, &at);
  double C[kMaxGauss], c[kMaxGauss];
  iso_coeffs(at, kc.et, C, c);
  // All exponentials are one at the centre, so the sum of the heights is the central density. The
  // occupancy is in both this sum and rho and cancels out of the ratio.
  double peak = 0.0;
  for (int k = 0; k < at.ng; ++k) peak += C[k];
  // A central density that is tiny, zero or negative gives a scale of zero, so no point passes the
  // test and the division is avoided.
  const double scale = peak > 1e-7 ? 1.0 / peak : 0.0;
  const box_limits bx = limits(zlo, zhi, ylo, yhi, xlo, xhi);
  walk_atom(kc.wc, at.R, u, v, w, bx, [&](int z, int y, int x, double, double, double, double r2) {
    double rho = 0.0;
    for (int k = 0; k < at.ng; ++k) rho += C[k] * table_exp(kc.et, r2 * c[k]);
    // Points are only ever set to 1, so the order of atoms and copies does not matter and a flag
    // from an earlier atom stays.
    if (rho * scale > 0.01) box[z - zlo][y - ylo][x - xlo] = 1;
  });
}

// The same one-hundredth rule as for isotropic atoms, with the heights taken from det and the
// distance replaced by the quadratic form of T. The flagged region is therefore stretched along
// the directions in which the atom is more spread out.
void tq_calc_targetmap_flag_atom_aniso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                       double u, double v, double w, const double* det,
                                       const double* T, int16_t*** box) {
  atom_terms at;
  const kernel_ctx kc = kernel_records(
      "tq_calc_targetmap_flag_atom_aniso():", kernel_kind::density_aniso, n, u, v, w, &at);
  double C[kMaxGauss];
  aniso_coeffs(at, det, C);
  double peak = 0.0;
  for (int k = 0; k < at.ng; ++k) peak += C[k];
  const double scale = peak > 1e-7 ? 1.0 / peak : 0.0;
  const double half_dx = 0.5 / kc.et->dx;
  const box_limits bx = limits(zlo, zhi, ylo, yhi, xlo, xhi);
  walk_atom(kc.wc, at.R, u, v, w, bx,
            [&](int z, int y, int x, double X, double Y, double Z, double) {
              double rho = 0.0;
              for (int k = 0; k < at.ng; ++k)
                rho += C[k] * table_exp(kc.et, quad_form(T + 6 * k, X, Y, Z) * half_dx);
              if (rho * scale > 0.01) box[z - zlo][y - ylo][x - xlo] = 1;
            });
}

namespace {

// Borrowed pointers to the shared records; nothing here frees them.
struct driver_records {
  molsys* ms;
  tqatomb* ab;
  tqatomocc* ao;
};

driver_records driver_records_or_stop(const char* who) {
  // Only the existence of the real-space target is required, so its pointer is not kept.
  tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  driver_records r;
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  // The B and occupancy records must cover every atom, since the drivers index them by atom
  // number. An empty atom system passes, and the loops then paint nothing.
  if (r.ms->natom > 0 && (!r.ms->coord || !r.ms->coord->x || r.ab->natom < r.ms->natom ||
                          r.ao->natom < r.ms->natom || !r.ab->b_slot || !r.ao->occupancy))
    tq_fail(who, "%s", "molsys object has not been created yet.\n");
  return r;
}

// Copies of every atom near the box (all of them, or without the unshifted
// ones) painted with the density kernels or the flag kernels.
template <class Paint>
void over_copies(const char* who, const driver_records& r, const box_limits& b, bool occ_test,
                 Paint&& paint) {
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  // The listing yields at most 27 shifts per operator, so 1000 places per operator leave ample
  // room: 4 operators get 4000 places for at most 108 copies.
  const int cap = 1000 * (spg->n_symm_opers > 0 ? spg->n_symm_opers : 1);
  tq_scratch<double> xs(cap, "pcmd_xo"), ys(cap, "pcmd_yo"), zs(cap, "pcmd_zo");
  for (int i = 0; i < r.ms->natom; ++i) {
    // Only the density driver skips unoccupied atoms here; for flags the kernel's own limit on the
    // central density decides.
    if (occ_test && r.ao->occupancy[i] < 1e-10) continue;
    const bool refined = is_refined(r.ms, r.ab, r.ao, i);
    int count = 0;
    // When flagging, a refined atom keeps its unshifted positions unflagged and marks only its
    // copies in neighbouring cells. A fixed atom marks all its copies.
    if (!occ_test && refined)
      tq_popup_box_atomlist_noself(i, b.zlo, b.zhi, b.ylo, b.yhi, b.xlo, b.xhi, &count, cap,
                                   xs.get(), ys.get(), zs.get());
    else
      tq_popup_box_atomlist(i, b.zlo, b.zhi, b.ylo, b.yhi, b.xlo, b.xhi, &count, cap, xs.get(),
                            ys.get(), zs.get());
    // Leaves early for atoms far from the box, before any tensor work is done.
    if (count == 0) continue;
    const bool aniso = r.ab->b_slot[i] < 0;
    aniso_tensors t;
    if (aniso) make_aniso_tensors(i, &t);
    for (int m = 0; m < count; ++m) paint(i, aniso, t, xs[m], ys[m], zs[m]);
  }
}

}  // namespace

// Adds the density of the refined atoms alone, each at its stored coordinates, without symmetry
// copies or cell shifts. An atom whose own position lies away from the box adds nothing, even if
// one of its copies lies inside.
void tq_calc_box_density(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** box) {
  const char* who = "tq_calc_box_density():";
  const driver_records r = driver_records_or_stop(who);
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  for (int i = 0; i < r.ms->natom; ++i) {
    // The occupancy limit also skips negative occupancies.
    if (r.ao->occupancy[i] < 1e-10 || !is_refined(r.ms, r.ab, r.ao, i)) continue;
    double f[3];
    tq_cell_orth_to_frac(cell, r.ms->coord->x[i], r.ms->coord->y[i], r.ms->coord->z[i], f);
    if (r.ab->b_slot[i] < 0) {
      aniso_tensors t;
      make_aniso_tensors(i, &t);
      tq_calc_box_density_atom_aniso(i, zlo, zhi, ylo, yhi, xlo, xhi, f[0], f[1], f[2], t.det, t.T,
                                     box);
    } else {
      tq_calc_box_density_atom_iso(i, zlo, zhi, ylo, yhi, xlo, xhi, f[0], f[1], f[2], box);
    }
  }
}

// Adds the density of every occupied atom, refined or fixed, through all its copies near the box.
// This is the wider counterpart of tq_calc_box_density, so using both on one box counts the
// refined atoms twice.
void tq_calc_model_density(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** box) {
  const char* who = "tq_calc_model_density():";
  const driver_records r = driver_records_or_stop(who);
  over_copies(who, r, limits(zlo, zhi, ylo, yhi, xlo, xhi), true,
              [&](int i, bool aniso, const aniso_tensors& t, double u, double v, double w) {
                if (aniso)
                  tq_calc_box_density_atom_aniso(i, zlo, zhi, ylo, yhi, xlo, xhi, u, v, w, t.det,
                                                 t.T, box);
                else
                  tq_calc_box_density_atom_iso(i, zlo, zhi, ylo, yhi, xlo, xhi, u, v, w, box);
              });
}

// Marks the points covered by density that does not belong to the refined atoms at their unshifted
// positions. Points not reached keep the value they had.
void tq_calc_targetmap_flag(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, int16_t*** box) {
  const char* who = "tq_calc_targetmap_flag():";
  const driver_records r = driver_records_or_stop(who);
  over_copies(who, r, limits(zlo, zhi, ylo, yhi, xlo, xhi), false,
              [&](int i, bool aniso, const aniso_tensors& t, double u, double v, double w) {
                if (aniso)
                  tq_calc_targetmap_flag_atom_aniso(i, zlo, zhi, ylo, yhi, xlo, xhi, u, v, w, t.det,
                                                    t.T, box);
                else
                  tq_calc_targetmap_flag_atom_iso(i, zlo, zhi, ylo, yhi, xlo, xhi, u, v, w, box);
              });
}

// The rms is taken about zero and not about the mean: the values 1 and 3 give a mean of 2 and an
// rms of sqrt(5), about 2.24. The limits are inclusive, and the box needs at least one point,
// because both results divide by the point count.
void tq_calc_box_rms_mean(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** box,
                          double* rms, double* mean) {
  double s = 0.0, s2 = 0.0;
  for (int z = zlo; z <= zhi; ++z)
    for (int y = ylo; y <= yhi; ++y)
      for (int x = xlo; x <= xhi; ++x) {
        const double v = box[z - zlo][y - ylo][x - xlo];
        s += v;
        s2 += v * v;
      }
  // Multiplied as doubles so that a large box cannot overflow an int.
  const double n = double(zhi - zlo + 1) * double(yhi - ylo + 1) * double(xhi - xlo + 1);
  *rms = std::sqrt(s2 / n);
  *mean = s / n;
}

// Fits q = slope * p + intercept over all points of two boxes with the same limits. For p = 0, 1,
// 2 and q = 1, 3, 5 the sums are 3, 9, 5 and 13, det is 9 - 15 = -6, the slope is (27 - 39) / -6 =
// 2 and the intercept is (39 - 45) / -6 = 1.
void tq_fit_box_linear(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** p,
                       double*** q, double* slope, double* intercept) {
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (int z = zlo; z <= zhi; ++z)
    for (int y = ylo; y <= yhi; ++y)
      for (int x = xlo; x <= xhi; ++x) {
        const double a = p[z - zlo][y - ylo][x - xlo];
        const double b = q[z - zlo][y - ylo][x - xlo];
        sx += a;
        sy += b;
        sxx += a * a;
        sxy += a * b;
      }
  const double n = double(zhi - zlo + 1) * double(yhi - ylo + 1) * double(xhi - xlo + 1);
  // Equals minus n squared times the variance of p, so it vanishes when p is constant. The test
  // below is relative to n * sxx, which keeps it independent of the map's scale; a box of zeros
  // falls back to a factor of 1 and is refused too.
  const double det = sx * sx - n * sxx;
  // A constant map box has no line through it: a target fitted against it
  // would divide by zero.
  if (std::fabs(det) <= 1e-12 * (n * sxx > 0.0 ? n * sxx : 1.0))
    tq_fail("tq_fit_box_linear():",
            "The map is constant over the real space refinement box: no scale can be fitted.\n");
  *slope = (sx * sy - n * sxy) / det;
  *intercept = (sx * sxy - sxx * sy) / det;
}
