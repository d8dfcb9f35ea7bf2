// The prediction of how much of the model's density placed on the FFT grid
// folds back onto the reflections (density_folding.hpp).
#include "model/density_folding.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/core.hpp"
#include "model/model.hpp"

namespace tq_fold {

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
// That share is kFcAliasError (density_folding.hpp).

namespace {

// Simpson intervals over the cosine c: each term grows as exp(W s u c / 2),
// and 128 intervals keep the integral within 1% while W s u / 2 < 128 (W up
// to about 400 A^2 at 1.8 A on a grid of d/2; wider terms fold next to
// nothing).
constexpr int kDirections = 128;
// The finest spacing tried for the advice, as a fraction of d: only a model
// with next to no width (B and B0 near 0 with a form factor's constant term)
// needs a finer grid, and no grid cures that one.
constexpr double kFinestFraction = 0.05;
// The range the engine's B0 is searched in, halved to 0.05 A^2.
constexpr double kB0SearchRange = 1000.0;

// The shell R(|F|) at s that folding along one axis of spacing h adds, with
// the terms `t` smeared by a further `db0` (B0 multiplies Phi(x) by
// exp(-B0 x / 2), so the ratio to the signal by exp(-db0 (x - s^2) / 2)).
double axis_error(const placed_terms& t, double s, double h, double signal, double db0 = 0.0) {
  const double u = 1.0 / h;
  double sum = 0.0;
  for (int i = 0; i <= kDirections; ++i) {
    const double c = static_cast<double>(i) / kDirections;
    const double simpson = (i == 0 || i == kDirections) ? 1.0 : (i % 2 ? 4.0 : 2.0);
    const double near = s * s + u * u - 2.0 * s * u * c, far = s * s + u * u + 2.0 * s * u * c;
    const double images = phi(t, near, true) * std::exp(-0.5 * db0 * (near - s * s)) +
                          phi(t, far, true) * std::exp(-0.5 * db0 * (far - s * s));
    sum += simpson * std::sqrt(images / signal);
  }
  return 2.0 / std::numbers::pi * sum / (3.0 * kDirections);
}

// A bound on axis_error from the largest value of each image over c (Phi
// falls as x grows, so each is strongest where it comes nearest): a grid well
// inside the limit is passed with a few sums over the atoms, not hundreds.
double axis_error_bound(const placed_terms& t, double s, double h, double signal,
                        double db0 = 0.0) {
  const double u = 1.0 / h;
  const double near = (u - s) * (u - s), far = s * s + u * u;
  const double images = phi(t, near, true) * std::exp(-0.5 * db0 * (near - s * s)) +
                        phi(t, far, true) * std::exp(-0.5 * db0 * (far - s * s));
  return 2.0 / std::numbers::pi * std::sqrt(images / signal);
}

}  // namespace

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

// The smallest B0 (to 0.05 A^2, on the safe side) whose folding bound at
// the spacings h (axis_error_bound, summed over the axes) is within
// kFcAliasError at s, and never above `largest`: that when
// none below it is (a spacing of d/2 or coarser folds whatever B0 is). `t0`
// holds the terms at B0 = 0: B0 multiplies Phi(x) by exp(-B0 x / 2), so the
// bound at any B0 follows from Phi at the few points it reads.
double b0_for_grid(const placed_terms& t0, double s, const double h[3], double largest) {
  const double cap = largest;
  const double s2 = s * s;
  const double signal0 = phi(t0, s2, false);
  if (!(signal0 > 0.0) || !std::isfinite(signal0)) return cap;
  double x[3][2], p[3][2];
  for (int axis = 0; axis < 3; ++axis) {
    const double u = 1.0 / h[axis];
    if (!(u > 2.0 * s)) return cap;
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
  if (bound(cap) > kFcAliasError) return cap;
  // Halved from a fixed range, so that a B0 below the cap does not depend
  // on the cap.
  double lo = 0.0, hi = kB0SearchRange;
  while (hi - lo > 0.05) {
    const double mid = 0.5 * (lo + hi);
    if (bound(mid) > kFcAliasError)
      lo = mid;
    else
      hi = mid;
  }
  return std::min(hi, cap);
}

// The folding share at s on the spacings h, the terms `t` smeared by a
// further db0: the bound where it is within `enough`, else the integral
// over the directions.
double fold_error(const placed_terms& t, double s, const double h[3], double signal, double db0,
                  double enough) {
  double bound = 0.0;
  for (int axis = 0; axis < 3; ++axis)
    if (h[axis] > 0.0) bound += axis_error_bound(t, s, h[axis], signal, db0);
  if (!(bound > enough)) return bound;
  double total = 0.0;
  for (int axis = 0; axis < 3; ++axis)
    if (h[axis] > 0.0) total += axis_error(t, s, h[axis], signal, db0);
  return total;
}

// The largest spacing, the same along the three axes, that keeps R at s
// within `target` (to 0.001 A, on the safe side). With `largest_b0` the
// terms are those at B0 = 0 and each spacing is judged at the B0 the engine
// picks on it (b0_for_grid, within `largest_b0`): the grid advised is sound
// with the B0 that will then be in force, not with the one in force now.
double sound_spacing(const placed_terms& t, double s, double signal, double largest_b0,
                     double target) {
  const double d = 1.0 / s;
  auto error = [&](double h) {
    const double hh[3] = {h, h, h};
    return fold_error(t, s, hh, signal, largest_b0 > 0.0 ? b0_for_grid(t, s, hh, largest_b0) : 0.0,
                      target);
  };
  double lo = kFinestFraction * d, hi = 0.5 * d;
  if (error(lo) > target) return lo;
  while (hi - lo > 1e-3) {
    const double mid = 0.5 * (lo + hi);
    if (error(mid) > target)
      hi = mid;
    else
      lo = mid;
  }
  return lo;
}

}  // namespace tq_fold
