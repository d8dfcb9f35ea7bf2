// Whether the grid of the model's FFT structure factors samples the model's
// density finely enough for them at the data's resolution: said once per
// grid, at the first structure factors computed on it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"

namespace {

// The model's density goes on the grid as Gaussians: for atom j and form-
// factor term k, weight q_j a_k and width W_jk = b_k + B_j + B0 (B0 the
// smearing of XFFT, taken out again by the pre-factor exp(B0 s^2 / 4)).
// Sampled with spacing h along an axis, its transform at a reflection s
// holds, beside the wanted g(s), the images g(s -/+ e / h) (e along that
// axis): the density's frequencies beyond the data fold back onto it. This
// is finer than the map rule's d/2, which only keeps reflections apart. The
// folded part's phase is unrelated to F(s), so over a model of many atoms at
// random places its size relative to F has the root mean square
//   rho(s, c) = sqrt((Phi(t-^2) + Phi(t+^2)) / Phi(s^2)),
//   Phi(x) = sum_j (sum_k q_j a_k exp(-W_jk x / 4))^2,
//   t-+^2 = s^2 + u^2 -+ 2 s u c,  u = 1 / h,
// with c the cosine of the angle between the reflection and the axis (the
// pre-factor multiplies g(t) and g(s) alike, so the ratio is all it takes).
// A folded part of relative size rho at a random phase changes |F| by
// rho |cos phi|, 2 rho / pi on average, and the reflections of a shell are
// spread evenly in c, so the shell's R(|F|) against an exact sum is
//   R(s) = 2 / pi  sum over the axes of  integral_0^1 rho(s, c) dc.
// Each term falls as exp(-W u (u - 2 s c) / 4): the sharpest density placed
// (the smallest B with the form factor's narrowest term, and B0) decides.
// The model's structure factors are to follow an exact sum within 1% (R) in
// every shell. The density radii (radcut.cpp) bound their part by 1% of each
// atom's scattering, a bound about twice the true change, and take about half
// of that in the last shell (1cbs at 1.8 A: 0.51% at its own B, 0.36% at
// B + 60, on a grid that folds nothing). The two errors are independent and
// add at most linearly, so the grid gets the other half: R at the data's
// limit from folding within 0.5%. The prediction follows the direct sum on
// 1cbs (FRAC 0.45: 3.05% predicted, 3.0% measured with the radii's share;
// FRAC 0.5 at B + 60: 4.9% and 3.5%) and errs on the safe side on a small
// model (1yjp, 1.5 A: 1.0% and 0.6%). On 1cbs it allows spacings up to
// 0.712 A (FRAC 0.39) at the model's own B (from 3.9 A^2, B0 20) and 0.834 A
// (FRAC 0.46) at B + 60; the default d/3 (0.6 A) folds nothing that counts.
constexpr double kFcAliasError = 0.005;
// Simpson intervals over the cosine c: each term grows as exp(W s u c / 2),
// and 128 intervals keep the integral within 1% while W s u / 2 < 128 (W up
// to about 400 A^2 at 1.8 A on a grid of d/2; wider terms fold next to
// nothing).
constexpr int kDirections = 128;
// The finest spacing tried for the advice, as a fraction of d: only a model
// with next to no width (B and B0 near 0 with a form factor's constant term)
// needs a finer grid, and no grid cures that one.
constexpr double kFinestFraction = 0.05;

// The largest B0 the engine chooses: beyond it the grid, not B0, is what
// has to change (a spacing of d/2 or coarser folds whatever B0 is).
constexpr double kMaxDefaultB0 = 1000.0;

// The Gaussian terms placed on the grid, atom by atom.
struct placed_terms {
  std::vector<double> weight;  // q a_k
  std::vector<double> width;   // W / 4
  std::vector<int> end;        // per atom: one past its last term
  std::vector<char> on_grid;   // per atom: its density goes on the grid
  double sharpest_b = 0.0;     // the smallest B of the atoms on the grid
  int n_on_grid = 0;
};

// The terms of the atoms placed on the grid at smearing b0, each atom at its
// sharpest B. With b0 = 0 (the default B0's search) a width of 0 is kept:
// the smearing added later makes it a Gaussian.
bool collect_terms(bool varying_on_grid, double b0, placed_terms* t) {
  const molsys* ms = tq_get_molsys();
  const tqatomb* ab = tq_get_tqatomb();
  const tqatomocc* ao = tq_get_tqatomocc();
  const molformfact* mf = tq_get_molformfact();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  const tqsyspart* sp = tq_get_tqsyspart();
  if (!ms || !ab || !ao || !mf || !fb || !sp || !sp->atom_part || !ab->b_slot || !ao->occupancy ||
      !mf->ngauss || !mf->aff_row || !fb->coef_a || !fb->coef_b)
    return false;
  const int natom = ms->natom;
  if (natom <= 0 || ab->natom < natom || ao->natom < natom || mf->natom < natom ||
      sp->natom < natom)
    return false;
  t->weight.reserve(static_cast<std::size_t>(natom) * 5);
  t->width.reserve(static_cast<std::size_t>(natom) * 5);
  // Each atom's sharpest B and Gaussians (an eigenvalue problem for an
  // anisotropic atom) side by side on the threads, then gathered in order.
  struct one_atom {
    tq_atom_gaussians g;
    double b = 0.0;
    int bad = -1;
    bool placed = false;
  };
  std::vector<one_atom> atoms(static_cast<std::size_t>(natom));
  tq_parallel_for(natom, 512, [&](long a0, long a1) {
    for (int a = static_cast<int>(a0); a < a1; ++a) {
      one_atom& o = atoms[static_cast<std::size_t>(a)];
      // An atom of no partition (or of the bulk solvent's) is not placed.
      if (sp->atom_part[a] < 0 || sp->atom_part[a] == sp->solvent_part) continue;
      o.placed = true;
      double widest;
      tq_atom_b_range(ab, a, &o.b, &widest);
      o.bad = tq_gather_atom_gaussians(mf, fb, a, o.b, b0, &o.g);
    }
  });
  for (int a = 0; a < natom; ++a) {
    const one_atom& o = atoms[static_cast<std::size_t>(a)];
    if (!o.placed) continue;
    const double b = o.b;
    const bool on = varying_on_grid || tq_is_fixed_atom(a);
    const tq_atom_gaussians& g = o.g;
    const int bad = o.bad;
    // A width of 0 or less stops the radii before any density is made.
    if (bad >= 0 && !(b0 == 0.0 && g.width[bad] == 0.0)) return false;
    for (int k = 0; k < g.n; ++k) {
      if (b0 == 0.0 && g.width[k] < 0.0) return false;
      t->weight.push_back(ao->occupancy[a] * g.a[k]);
      t->width.push_back(0.25 * g.width[k]);
    }
    t->end.push_back(static_cast<int>(t->weight.size()));
    t->on_grid.push_back(on ? 1 : 0);
    if (!on) continue;
    if (t->n_on_grid == 0 || b < t->sharpest_b) t->sharpest_b = b;
    ++t->n_on_grid;
  }
  return t->n_on_grid > 0;
}

// Phi(x) over the atoms on the grid, or over every atom: pieces of atoms of
// a fixed length summed on the threads, then the pieces' sums in order (the
// same value at every thread count).
double phi(const placed_terms& t, double x, bool on_grid_only) {
  constexpr long kPiece = 2048;
  const long natom = static_cast<long>(t.end.size());
  std::vector<double> sums(static_cast<std::size_t>(tq_piece_count(natom, kPiece)), 0.0);
  tq_for_pieces(natom, kPiece, [&](long p, long j0, long j1) {
    double sum = 0.0;
    int k = j0 > 0 ? t.end[static_cast<std::size_t>(j0 - 1)] : 0;
    for (long j = j0; j < j1; ++j) {
      const int end = t.end[static_cast<std::size_t>(j)];
      if (on_grid_only && !t.on_grid[static_cast<std::size_t>(j)]) {
        k = end;
        continue;
      }
      double g = 0.0;
      for (; k < end; ++k) g += t.weight[k] * std::exp(-t.width[k] * x);
      sum += g * g;
    }
    sums[static_cast<std::size_t>(p)] = sum;
  });
  double sum = 0.0;
  for (const double s : sums) sum += s;
  return sum;
}

// The shell R(|F|) at s that folding along one axis of spacing h adds.
double axis_error(const placed_terms& t, double s, double h, double signal) {
  const double u = 1.0 / h;
  double sum = 0.0;
  for (int i = 0; i <= kDirections; ++i) {
    const double c = static_cast<double>(i) / kDirections;
    const double simpson = (i == 0 || i == kDirections) ? 1.0 : (i % 2 ? 4.0 : 2.0);
    const double near = s * s + u * u - 2.0 * s * u * c, far = s * s + u * u + 2.0 * s * u * c;
    sum += simpson * std::sqrt((phi(t, near, true) + phi(t, far, true)) / signal);
  }
  return 2.0 / std::numbers::pi * sum / (3.0 * kDirections);
}

// A bound on axis_error from the largest value of each image over c (Phi
// falls as x grows, so each is strongest where it comes nearest): a grid well
// inside the limit is passed with a few sums over the atoms, not hundreds.
double axis_error_bound(const placed_terms& t, double s, double h, double signal) {
  const double u = 1.0 / h;
  const double near = (u - s) * (u - s), far = s * s + u * u;
  return 2.0 / std::numbers::pi * std::sqrt((phi(t, near, true) + phi(t, far, true)) / signal);
}

// The smallest B0 (to 0.05 A^2, on the safe side) whose folding bound at
// the spacings h (axis_error_bound, summed over the axes) is within
// kFcAliasError at s; kMaxDefaultB0 when none up to it is. `t0` holds the
// terms at B0 = 0: B0 multiplies Phi(x) by exp(-B0 x / 2), so the bound at
// any B0 follows from Phi at the few points it reads.
double b0_for_grid(const placed_terms& t0, double s, const double h[3]) {
  const double s2 = s * s;
  const double signal0 = phi(t0, s2, false);
  if (!(signal0 > 0.0) || !std::isfinite(signal0)) return kMaxDefaultB0;
  double x[3][2], p[3][2];
  for (int axis = 0; axis < 3; ++axis) {
    const double u = 1.0 / h[axis];
    if (!(u > 2.0 * s)) return kMaxDefaultB0;
    x[axis][0] = (u - s) * (u - s);
    x[axis][1] = s2 + u * u;
    for (int i = 0; i < 2; ++i) p[axis][i] = phi(t0, x[axis][i], true);
  }
  auto bound = [&](double b0) {
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
      double images = 0.0;
      for (int i = 0; i < 2; ++i) images += p[axis][i] * std::exp(-0.5 * b0 * (x[axis][i] - s2));
      sum += 2.0 / std::numbers::pi * std::sqrt(images / signal0);
    }
    return sum;
  };
  if (bound(0.0) <= kFcAliasError) return 0.0;
  if (bound(kMaxDefaultB0) > kFcAliasError) return kMaxDefaultB0;
  double lo = 0.0, hi = kMaxDefaultB0;
  while (hi - lo > 0.05) {
    const double mid = 0.5 * (lo + hi);
    if (bound(mid) > kFcAliasError)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// The largest spacing, the same along the three axes, that keeps R at s
// within kFcAliasError (to 0.001 A, on the safe side).
double sound_spacing(const placed_terms& t, double s, double signal) {
  const double d = 1.0 / s;
  double lo = kFinestFraction * d, hi = 0.5 * d;
  if (3.0 * axis_error(t, s, lo, signal) > kFcAliasError) return lo;
  while (hi - lo > 1e-3) {
    const double mid = 0.5 * (lo + hi);
    if (3.0 * axis_error_bound(t, s, mid, signal) > kFcAliasError &&
        3.0 * axis_error(t, s, mid, signal) > kFcAliasError)
      hi = mid;
    else
      lo = mid;
  }
  return lo;
}

// The coarse grid of XGRI COARSE is current: its structure factors enter
// only through the difference from the fine grid's at the last fine
// evaluation, which takes its folding out again.
bool on_coarse_grid(const tqgrid* g) {
  return g->use_coarse && g->nx == g->nx_coarse && g->ny == g->ny_coarse && g->nz == g->nz_coarse;
}

}  // namespace

void tq_check_fc_grid(bool varying_on_grid) {
  tqgrid* g = tq_get_tqgrid();
  tqstructfact* sf = tq_get_tqstructfact();
  const tqatomb* ab = tq_get_tqatomb();
  if (!g || !sf || !ab || g->nx < 1 || g->ny < 1 || g->nz < 1 || on_coarse_grid(g)) return;
  const int size[3] = {g->nx, g->ny, g->nz};
  if (sf->fc_grid_checked[0] == size[0] && sf->fc_grid_checked[1] == size[1] &&
      sf->fc_grid_checked[2] == size[2] && sf->fc_grid_checked_b0 == ab->B0)
    return;
  for (int axis = 0; axis < 3; ++axis) sf->fc_grid_checked[axis] = size[axis];
  sf->fc_grid_checked_b0 = ab->B0;

  const double s = tq_data_s_max();
  if (!(s > 0.0)) return;
  placed_terms t;
  if (!collect_terms(varying_on_grid, ab->B0, &t)) return;
  const double signal = phi(t, s * s, false);
  if (!(signal > 0.0) || !std::isfinite(signal)) return;
  const double spacing[3] = {g->sx, g->sy, g->sz};
  double bound = 0.0;
  for (int axis = 0; axis < 3; ++axis)
    if (spacing[axis] > 0.0) bound += axis_error_bound(t, s, spacing[axis], signal);
  if (!(bound > kFcAliasError)) return;
  double error[3], total = 0.0;
  int worst = 0;
  for (int axis = 0; axis < 3; ++axis) {
    error[axis] = spacing[axis] > 0.0 ? axis_error(t, s, spacing[axis], signal) : 0.0;
    total += error[axis];
    if (error[axis] > error[worst]) worst = axis;
  }
  if (!(total > kFcAliasError)) return;
  const double d = 1.0 / s;
  const double sound = sound_spacing(t, s, signal);
  const double frac = std::floor(100.0 * sound / d + 1e-9) / 100.0;
  const char* names = "abc";
  char cause[160];
  std::snprintf(cause, sizeof cause, "fc-grid-too-coarse:%d,%d,%d:%.6g:%.6g", size[0], size[1],
                size[2], d, ab->B0);
  // What the script asked for, and the setting that gives sound structure
  // factors: the grid's spacing, or (on the engine's own grid with an asked
  // B0) the B0 that keeps this grid sound.
  char advice[200];
  placed_terms t0;
  const double b0_needed = ab->b0_explicit && g->size_by_default &&
                                   collect_terms(varying_on_grid, 0.0, &t0)
                               ? b0_for_grid(t0, s, spacing)
                               : kMaxDefaultB0;
  if (!g->size_by_default)
    std::snprintf(advice, sizeof advice,
                  "the structure factors are computed on this grid as asked; XGRI FRAC %.2f "
                  "gives a sound grid",
                  frac);
  else if (b0_needed < kMaxDefaultB0)
    std::snprintf(advice, sizeof advice,
                  "XFFT B0 %.2f A^2 was asked; XFFT B0 %.1f (or no XFFT B0) or XGRI FRAC %.2f "
                  "gives sound structure factors",
                  ab->B0, std::ceil(10.0 * b0_needed) / 10.0, frac);
  else
    std::snprintf(advice, sizeof advice, "XGRI FRAC %.2f gives a sound grid", frac);
  tq_warn_about(cause,
                "the grid spacing along %c, %.3f A (%d points), is coarser than %.3f A, what the "
                "model's structure factors need at %.2f A: the density placed on the grid (B "
                "from %.2f A^2, B0 %.2f A^2) holds frequencies beyond the data, which fold back "
                "onto the reflections (about %.1f%% of |Fc| at the limit, where %g%% is allowed); "
                "%s",
                names[worst], spacing[worst], size[worst], sound, d, t.sharpest_b, ab->B0,
                100.0 * total, 100.0 * kFcAliasError, advice);
}

void tq_settle_fc_defaults() {
  bool changed = false;
  molformfact* mf = tq_get_molformfact();
  if (mf && mf->ngauss && mf->aff_row &&
      (mf->five_by_default != 0) != tq_default_five_term_rows()) {
    tq_make_molformfact();
    changed = true;
  }
  tqatomb* ab = tq_get_tqatomb();
  const tqgrid* g = tq_get_tqgrid();
  if (ab && !ab->b0_explicit && g && g->nx > 0 && g->ny > 0 && g->nz > 0 && !on_coarse_grid(g)) {
    const double s = tq_data_s_max();
    const bool same = ab->b0_for_n[0] == g->nx && ab->b0_for_n[1] == g->ny &&
                      ab->b0_for_n[2] == g->nz && ab->b0_for_s == s && !changed;
    placed_terms t0;
    if (s > 0.0 && !same && collect_terms(true, 0.0, &t0)) {
      const double spacing[3] = {g->sx, g->sy, g->sz};
      const double b0 = b0_for_grid(t0, s, spacing);
      ab->b0_for_n[0] = g->nx;
      ab->b0_for_n[1] = g->ny;
      ab->b0_for_n[2] = g->nz;
      ab->b0_for_s = s;
      if (b0 != ab->B0) {
        ab->B0 = b0;
        changed = true;
      }
    }
  }
  tqradcut* rc = tq_get_tqradcut();
  if (changed && rc) rc->update_flag = 1;
}
