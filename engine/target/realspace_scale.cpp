// Real-space target: smoothing layers around the target points, the per-atom
// scaling of the map to the model (points claimed by the heaviest atom that
// dominates them), the overall refit, and the real-space R-factor,
// correlation and out-of-density score.
#include <algorithm>
#include <cmath>
#include <vector>

#include "target/realspace_atoms.hpp"

using namespace tq_rs;

namespace {

tqrealtarget* record_or_stop(const char* who) {
  return tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
}

// The record and the atoms' records both atom routines read, in this order.
struct atom_records {
  tqrealtarget* rt;
  molsys* ms;
  tqatomb* ab;
  tqatomocc* ao;
  tqcell* cell;
};

atom_records atom_records_or_stop(const char* who) {
  atom_records r;
  r.rt = record_or_stop(who);
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  return r;
}

// box_limits is filled by position with z first and x last, the same order as the map indices.
box_limits box_of(const tqrealtarget* rt) {
  return box_limits{rt->box_zlo, rt->box_zhi, rt->box_ylo, rt->box_yhi, rt->box_xlo, rt->box_xhi};
}

// The box arrays of the record must exist (an evaluation builds them).
void need_box_arrays(const char* who, const tqrealtarget* rt, bool scales) {
  // The scales are asked for only by the routine that fills them. Smoothing runs after the driver
  // has dropped the old scales and before the rescale makes new ones, so demanding them there
  // would stop a valid evaluation.
  if (!rt->target_map || !rt->work_map || !rt->grid_marker ||
      (scales && (!rt->grid_scale || !rt->grid_offset)))
    tq_fail(who, "%s", "the real space refinement box has not been built yet.\n");
}

// Returns a newly allocated model density on the box, set to zero before the density call as the
// driver does; the caller must free it.
double*** model_on_box(const box_limits& b) {
  double*** m = tq_new_3d_double_array(b.nz(), b.ny(), b.nx(), "pcrfd_df");
  for (int z = 0; z < b.nz(); ++z)
    for (int y = 0; y < b.ny(); ++y)
      for (int x = 0; x < b.nx(); ++x) m[z][y][x] = 0.0;
  tq_calc_box_density(b.zlo, b.zhi, b.ylo, b.yhi, b.xlo, b.xhi, m);
  return m;
}

}  // namespace

// Grows up to five layers around the target points and gives their points a work map value. The
// size of extendlevel is the number of layers; its sign picks the value: negative copies the
// target map back, positive sets a level that falls with each layer. The target map itself is not
// changed.
void tq_smooth_map_neighbor() {
  tqrealtarget* rt = record_or_stop("tq_smooth_map_neighbor():");
  const int L = rt->extendlevel;
  if (L == 0) return;
  need_box_arrays("tq_smooth_map_neighbor():", rt, false);
  int n = L < 0 ? -L : L;
  if (n > 5) n = 5;
  tq_scratch<double> level(n, "psmn_el");
  const double b = rt->edge * rt->map_rms;
  level[0] = 0.8 * b;
  // The levels fall in equal steps of 0.6 / n from 0.8 b: with n = 3 they are 0.8, 0.6 and 0.4
  // times b.
  for (int i = 1; i < n; ++i) level[i] = level[i - 1] - ((0.8 - 0.2) / n) * b;
  const box_limits bx = box_of(rt);
  int16_t*** gm = rt->grid_marker;
  for (int i = 0; i < n; ++i) {
    // The outer shell of the box is left out so that all 26 neighbours of a point can be read
    // without a bounds check.
    for (int z = 1; z < bx.nz() - 1; ++z)
      for (int y = 1; y < bx.ny() - 1; ++y)
        for (int x = 1; x < bx.nx() - 1; ++x) {
          if (gm[z][y][x] >= 1) continue;
          bool touch = false;
          // Pass i looks for neighbours marked exactly i + 1 and writes i + 2, so points marked in
          // this pass cannot spread further within it. That is what allows the update in place; a
          // test for any nonzero marker would let one layer run across the box.
          for (int dz = -1; dz <= 1 && !touch; ++dz)
            for (int dy = -1; dy <= 1 && !touch; ++dy)
              for (int dx = -1; dx <= 1 && !touch; ++dx)
                if ((dx || dy || dz) && gm[z + dz][y + dy][x + dx] == i + 1) touch = true;
          if (touch) gm[z][y][x] = static_cast<int16_t>(i + 2);
        }
  }
  // Marker 1 is an original target point and keeps its map value. Marker 2 is the first layer and
  // takes level[0], hence the offset of 2.
  for (int z = 1; z < bx.nz() - 1; ++z)
    for (int y = 1; y < bx.ny() - 1; ++y)
      for (int x = 1; x < bx.nx() - 1; ++x)
        if (gm[z][y][x] > 1)
          rt->work_map[z][y][x] = L < 0 ? rt->target_map[z][y][x] : level[gm[z][y][x] - 2];
}

namespace {

// Claims for one atom the unclaimed points where its density exceeds `cut`
// times its central density; `density(X, Y, Z, r2)` is the atom's density
// without normalisation and `centre` its value at the centre.
template <class Density>
void claim_points(const kernel_ctx& kc, const atom_terms& at, const box_limits& bx, double centre,
                  double cut, int rank, int*** gm, Density&& density) {
  // An atom whose central density is not above 1e-7 claims nothing, which also avoids dividing by
  // a vanishing or negative centre.
  const double N = centre > 1e-7 ? 1.0 / centre : 0.0;
  if (N == 0.0) return;
  walk_atom(kc.wc, at.R, at.u, at.v, at.w, bx,
            [&](int z, int y, int x, double X, double Y, double Z, double r2) {
              int& g = gm[z - bx.zlo][y - bx.ylo][x - bx.xlo];
              // The first claim on a point stands, so the order in which the caller runs atoms and
              // cuts decides who owns it.
              if (g != 0) return;
              if (N * density(X, Y, Z, r2) > cut) g = rank;
            });
}

}  // namespace

// Marks with rank the free points where this isotropic atom keeps more than the fraction cut of
// its peak. The exponential is 1 at the centre, so the peak is simply the sum of the A[j]. The
// rank must not be 0, which means unclaimed.
void tq_calc_grid_marker_atom_iso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                  double u, double v, double w, double cut, int rank, int*** gm) {
  atom_terms at;
  const kernel_ctx kc =
      kernel_records("tq_calc_grid_marker_atom_iso():", kernel_kind::density_iso, n, u, v, w, &at);
  double A[kMaxGauss], c[kMaxGauss], centre = 0.0;
  for (int j = 0; j < at.ng; ++j) {
    A[j] = at.a[j] * at.occ * std::pow(kFourPi / (at.b[j] + at.B), 1.5);
    c[j] = kFourPiSq / (at.b[j] + at.B) / kc.et->dx;
    centre += A[j];
  }
  claim_points(kc, at, box_limits{zlo, zhi, ylo, yhi, xlo, xhi}, centre, cut, rank, gm,
               [&](double, double, double, double r2) {
                 double s = 0.0;
                 for (int j = 0; j < at.ng; ++j) s += A[j] * table_exp(kc.et, r2 * c[j]);
                 return s;
               });
}

void tq_calc_grid_marker_atom_aniso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                    double u, double v, double w, const double* det,
                                    const double* T, double cut, int rank, int*** gm) {
  atom_terms at;
  const kernel_ctx kc = kernel_records(
      "tq_calc_grid_marker_atom_aniso():", kernel_kind::density_aniso, n, u, v, w, &at);
  double A[kMaxGauss], centre = 0.0;
  for (int j = 0; j < at.ng; ++j) {
    // The constant stands where the gradient routine has kTwoPiAniso cubed. Occupancy enters both
    // the density and the centre, so it cancels in the ratio compared with cut.
    A[j] = at.a[j] * at.occ / std::sqrt(248.0502134423978 * det[j]);
    centre += A[j];
  }
  const double half_dx = 0.5 / kc.et->dx;
  claim_points(kc, at, box_limits{zlo, zhi, ylo, yhi, xlo, xhi}, centre, cut, rank, gm,
               [&](double X, double Y, double Z, double) {
                 double s = 0.0;
                 for (int j = 0; j < at.ng; ++j)
                   s += A[j] * table_exp(kc.et, quad_form(T + 6 * j, X, Y, Z) * half_dx);
                 return s;
               });
}

// Gives every box point a scale and offset for the work map: points are shared out among the
// occupied refined atoms, a line is fitted for each atom, and the passed overall line fills the
// gaps. rescale allocates both scale arrays before calling this.
void tq_scale_map_grid_points(double overall_s, double overall_k, double*** model) {
  const char* who = "tq_scale_map_grid_points():";
  const atom_records ar = atom_records_or_stop(who);
  tqrealtarget* rt = ar.rt;
  const molsys* ms = ar.ms;
  const tqatomb* ab = ar.ab;
  const tqatomocc* ao = ar.ao;
  const tqcell* cell = ar.cell;
  need_box_arrays(who, rt, true);
  std::vector<int> order;
  for (int i = 0; i < ms->natom; ++i)
    if (ao->occupancy[i] >= 1e-10 && is_refined(ms, ab, ao, i)) order.push_back(i);
  if (order.empty()) tq_fail(who, "%s", "There is no active atoms\n");
  // Heaviest first; equal atomic numbers keep the atom order.
  const int* zn = ms->atominfo ? ms->atominfo->atomic_number : nullptr;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return (zn ? zn[a] : 0) > (zn ? zn[b] : 0); });
  const box_limits bx = box_of(rt);
  int*** gm = tq_new_3d_int_array(bx.nz(), bx.ny(), bx.nx(), "psmgp_gm");
  for (int z = 0; z < bx.nz(); ++z)
    for (int y = 0; y < bx.ny(); ++y)
      for (int x = 0; x < bx.nx(); ++x) gm[z][y][x] = 0;
  const int nfree = static_cast<int>(order.size());
  std::vector<aniso_tensors> tensors(nfree);
  std::vector<double> frac(3 * nfree);
  // Fractional coordinates and tensors are worked out once per atom, because the five sweeps below
  // use them again.
  for (int r = 0; r < nfree; ++r) {
    const int i = order[r];
    tq_cell_orth_to_frac(cell, ms->coord->x[i], ms->coord->y[i], ms->coord->z[i], &frac[3 * r]);
    if (ab->b_slot[i] < 0) make_aniso_tensors(i, &tensors[r]);
  }
  const double cuts[5] = {0.1, 0.01, 0.005, 0.001, 0.0005};
  // The cuts must be the outer loop: every atom claims its core before any atom claims its tail. A
  // point at 0.05 of a heavy atom's peak but 0.2 of a lighter neighbour's goes to the lighter one
  // in the first sweep. Where both pass the same cut, the heavier wins because it comes first.
  for (double cut : cuts)
    for (int r = 0; r < nfree; ++r) {
      const int i = order[r];
      const double* f = &frac[3 * r];
      if (ab->b_slot[i] < 0)
        tq_calc_grid_marker_atom_aniso(i, bx.zlo, bx.zhi, bx.ylo, bx.yhi, bx.xlo, bx.xhi, f[0],
                                       f[1], f[2], tensors[r].det, tensors[r].T, cut, r + 1, gm);
      else
        tq_calc_grid_marker_atom_iso(i, bx.zlo, bx.zhi, bx.ylo, bx.yhi, bx.xlo, bx.xhi, f[0], f[1],
                                     f[2], cut, r + 1, gm);
    }
  // Per-atom least-squares line model = s * work_map + k over its points.
  struct sums {
    double n = 0, w = 0, v = 0, ww = 0, wv = 0;
  };
  std::vector<sums> acc(nfree);
  for (int z = 0; z < bx.nz(); ++z)
    for (int y = 0; y < bx.ny(); ++y)
      for (int x = 0; x < bx.nx(); ++x) {
        const int g = gm[z][y][x];
        if (g <= 0) continue;
        sums& s = acc[g - 1];
        const double w = rt->work_map[z][y][x], v = model[z][y][x];
        s.n += 1.0;
        s.w += w;
        s.v += v;
        s.ww += w * w;
        s.wv += w * v;
      }
  std::vector<double> as(nfree), ak(nfree);
  for (int r = 0; r < nfree; ++r) {
    const sums& s = acc[r];
    // Solves the normal equations. Points (w, v) = (1, 3) and (2, 5) give n = 2, w = 3, v = 8, ww
    // = 5, wv = 13, so det = 9 - 10 = -1, the scale is (24 - 26) / -1 = 2 and the offset (39 - 40)
    // / -1 = 1.
    const double det = s.w * s.w - s.n * s.ww;
    // A single point, or points of one map value, have no line of their own.
    if (std::fabs(det) > 1e-10) {
      as[r] = (s.w * s.v - s.n * s.wv) / det;
      ak[r] = (s.w * s.wv - s.ww * s.v) / det;
    } else {
      as[r] = overall_s;
      ak[r] = overall_k;
    }
  }
  for (int z = 0; z < bx.nz(); ++z)
    for (int y = 0; y < bx.ny(); ++y)
      for (int x = 0; x < bx.nx(); ++x) {
        const int g = gm[z][y][x];
        rt->grid_scale[z][y][x] = g > 0 ? as[g - 1] : overall_s;
        rt->grid_offset[z][y][x] = g > 0 ? ak[g - 1] : overall_k;
      }
  tq_free_3d_int_array(gm);
}

// Fits one line, model = s * map + k, over the target points and the first two smoothing layers
// (markers 1 to 3). It reads the target map rather than the work map, so smoothing levels do not
// enter the fit.
void tq_upate_realspace_scaling(double* s, double* k) {
  const char* who = "tq_upate_realspace_scaling():";
  tqrealtarget* rt = record_or_stop(who);
  need_box_arrays(who, rt, false);
  const box_limits bx = box_of(rt);
  double*** model = model_on_box(bx);
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int z = 0; z < bx.nz(); ++z)
    for (int y = 0; y < bx.ny(); ++y)
      for (int x = 0; x < bx.nx(); ++x) {
        const int g = rt->grid_marker[z][y][x];
        if (g < 1 || g > 3) continue;
        const double a = rt->target_map[z][y][x], b = model[z][y][x];
        n += 1.0;
        sx += a;
        sy += b;
        sxx += a * a;
        sxy += a * b;
      }
  tq_free_3d_double_array(model);
  const double det = sx * sx - sxx * n;
  // The limit is relative to sxx * n, so the test does not depend on the units of the map. Map
  // values 1 and 3 give det = 16 - 20 = -4 against 20, well above it. The negated comparison also
  // stops on a NaN.
  if (!(std::fabs(det) > 1e-12 * (sxx * n > 0.0 ? sxx * n : 1.0)))
    tq_fail(who, "%s",
            "The target map is constant (or empty) over the target points: no scale can be "
            "fitted.\n");
  *s = (sx * sy - sxy * n) / det;
  *k = (sx * sxy - sxx * sy) / det;
}

// Reads s and k as inputs and writes only R, corr and score. R covers markers 1 to 3 with the
// scaled target map; the correlation takes its map sums from marker 1 alone, without subtracting
// means.
void tq_calculate_realspace_rfactor(double* s, double* k, double* R, double* corr, double* score) {
  const char* who = "tq_calculate_realspace_rfactor():";
  const atom_records ar = atom_records_or_stop(who);
  const tqrealtarget* rt = ar.rt;
  const molsys* ms = ar.ms;
  const tqatomb* ab = ar.ab;
  const tqatomocc* ao = ar.ao;
  const tqcell* cell = ar.cell;
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  need_box_arrays(who, rt, false);
  const box_limits bx = box_of(rt);
  double*** model = model_on_box(bx);
  double s1 = 0, s2 = 0, st = 0, std_ = 0, sd = 0;
  for (int z = 0; z < bx.nz(); ++z)
    for (int y = 0; y < bx.ny(); ++y)
      for (int x = 0; x < bx.nx(); ++x) {
        const int g = rt->grid_marker[z][y][x];
        const double t = rt->target_map[z][y][x], d = model[z][y][x];
        if (g >= 1 && g <= 3) {
          const double m = *s * t + *k;
          s1 += (m - d) * (m - d);
          s2 += (m + d) * (m + d);
        }
        if (g == 1) {
          st += t * t;
          std_ += t * d;
        }
        // This sum runs over the whole box, so model density lying off the marker 1 points lowers
        // the correlation.
        sd += d * d;
      }
  tq_free_3d_double_array(model);
  // Vanishing sums leave R and the correlation without a value: -1 says so.
  const double r = s2 > 0.0 ? s1 / s2 : -1.0;
  const double c = (st < 1e-10 || sd < 1e-10) ? -1.0 : std_ / std::sqrt(st * sd);
  int nfree = 0;
  double G = 0.0;
  const int ng[3] = {grid->nx, grid->ny, grid->nz};
  const int lo[3] = {bx.xlo, bx.ylo, bx.zlo}, hi[3] = {bx.xhi, bx.yhi, bx.zhi};
  for (int i = 0; i < ms->natom; ++i) {
    if (ao->occupancy[i] < 1e-10 || !is_refined(ms, ab, ao, i)) continue;
    ++nfree;
    double f[3];
    tq_cell_orth_to_frac(cell, ms->coord->x[i], ms->coord->y[i], ms->coord->z[i], f);
    int c0[3];
    for (int a = 0; a < 3; ++a) {
      const int t = trunc_window(f[a] * ng[a]);
      // For a coordinate at or below zero the lower corner is one less than the truncated value:
      // -2.3 becomes -2, then -3, so the corners -3 and -2 still enclose the atom.
      c0[a] = f[a] > 0.0 ? t : t - 1;
    }
    for (int dz = 0; dz <= 1; ++dz)
      for (int dy = 0; dy <= 1; ++dy)
        for (int dx = 0; dx <= 1; ++dx) {
          const int p[3] = {c0[0] + dx, c0[1] + dy, c0[2] + dz};
          bool in = true;
          for (int a = 0; a < 3; ++a) in = in && p[a] >= lo[a] && p[a] <= hi[a];
          // A corner outside the box adds nothing and so counts as out of density.
          if (!in) continue;
          const int g = rt->grid_marker[p[2] - bx.zlo][p[1] - bx.ylo][p[0] - bx.xlo];
          // Each of the eight cell corners is worth one eighth, so an atom wholly inside the
          // target points or the first layer adds 1 to G. With 10 atoms, one of them with only
          // four corners inside, G is 9.5 and the score 0.1 * 0.5 = 0.05.
          if (g == 1 || g == 2) G += 0.125;
        }
  }
  *R = r;
  *corr = c;
  *score = 0.1 * (nfree - G);
}
