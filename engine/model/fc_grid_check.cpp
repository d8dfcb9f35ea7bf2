// Whether the grid of the model's FFT structure factors samples the model's
// density finely enough for them at the data's resolution: said once per
// grid, at the first structure factors computed on it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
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

// The largest B0 the engine chooses. The pre-factor A = exp(B0 s^2 / 4)
// at the data's limit multiplies whatever small error the blurred density
// leaves, where that error is spread over every frequency. Its source: an
// atom image whose lattice tables (lattice_gaussian.hpp) are refused takes
// the per-point route, whose exponential table rounds its argument down to
// steps of 1e-4, a staircase over r^2 of up to 1e-4 of the density. That
// happens in oblique cells, where the cross terms of a sharp form-factor
// term over the box of the atom's widest term pass the exponent bound of
// 300 (3al1 at 0.75 A: half the images; none on 1cbs). There it is about
// 1e-5 of R(|F|) per unit of A (3al1 at 0.75 A with B0 20, A 7250: 5.1%,
// 0.23% with a table of steps of 1e-6; ECUT 1e-12, whose wider spheres
// refuse more images, 20%); elsewhere the rounding of the tables' running
// products and of the transform, about 1e-10 per unit of A on 1cbs.
// Holding A within 50 keeps the first within 0.05%, a tenth of the grid's
// share, at B0 = 4 ln(50) d^2, about 15.6 d^2 (50.7 A^2 at 1.8 A, 8.8 A^2 at
// 0.75 A). Every B0 the engine picks on its own d/3 grid has A between 1
// and 5; on an asked grid too coarse for the model at that B0 (a spacing of
// d/2 or coarser folds whatever B0 is) the cap is taken and the structure
// factors are measured, rather than a B0 whose A multiplies the residual to
// garbage (before the cap: 1000 A^2 and |Fc| 1e28 on 1cbs at FRAC 0.5).
constexpr double kLargestDeblur = 50.0;
// The range the engine's B0 is searched in, halved to 0.05 A^2.
constexpr double kB0SearchRange = 1000.0;

// Structure factors off from the direct sum by more than this share
// (R(|F|) in a shell) are said, with the causes found and the cure.
constexpr double kFcAccuracy = 0.01;
// ... and by more than |Fc| itself, or not finite, they are refused: no
// file, map or target is to be made from them.
constexpr double kFcAbsurd = 1.0;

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

// The smallest B0 (to 0.05 A^2, on the safe side) whose folding bound at
// the spacings h (axis_error_bound, summed over the axes) is within
// kFcAliasError at s, and never above tq_largest_engine_b0: the cap when
// none below it is (a spacing of d/2 or coarser folds whatever B0 is). `t0`
// holds the terms at B0 = 0: B0 multiplies Phi(x) by exp(-B0 x / 2), so the
// bound at any B0 follows from Phi at the few points it reads.
double b0_for_grid(const placed_terms& t0, double s, const double h[3]) {
  const double cap = tq_largest_engine_b0(s);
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
// within `target` (to 0.001 A, on the safe side). With `engine_b0` the
// terms are those at B0 = 0 and each spacing is judged at the B0 the engine
// picks on it (b0_for_grid, capped): the grid advised is sound with the B0
// that will then be in force, not with the one in force now.
double sound_spacing(const placed_terms& t, double s, double signal, bool engine_b0,
                     double target) {
  const double d = 1.0 / s;
  auto error = [&](double h) {
    const double hh[3] = {h, h, h};
    return fold_error(t, s, hh, signal, engine_b0 ? b0_for_grid(t, s, hh) : 0.0, target);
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

// The coarse grid of XGRI COARSE is current: its structure factors enter
// only through the difference from the fine grid's at the last fine
// evaluation, which takes its folding out again.
bool on_coarse_grid(const tqgrid* g) {
  return g->use_coarse && g->nx == g->nx_coarse && g->ny == g->ny_coarse && g->nz == g->nz_coarse;
}

// A share of |Fc| as text: a percentage, or a multiple of |Fc| where it
// would run to many digits.
std::string share_text(double r) {
  char text[64];
  if (!std::isfinite(r))
    std::snprintf(text, sizeof text, "more than a double holds");
  else if (r < 10.0)
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * r);
  else
    std::snprintf(text, sizeof text, "%.2g times |Fc|", r);
  return text;
}

// The reflections the measurement takes: ten shells of equal count (as the
// accuracy is stated), kMeasuredPerShell from each shell spread over it by
// rank and more from the last two, where the grid's folding is largest.
constexpr int kShells = 10;
constexpr int kMeasuredPerShell = 40;
constexpr int kMeasuredOuter = 150;

struct fc_measurement {
  double worst = 0.0;                // R(|F|) of the worst shell whose |F| does not vanish
  double d_low = 0.0, d_high = 0.0;  // that shell's d range
  int count = 0;                     // reflections summed
};

// The FFT structure factors (every partition's but the bulk solvent's)
// against the exact sum at a few hundred reflections.
fc_measurement measure_fc(const char* who) {
  fc_measurement out;
  tq_refl_view rd;
  if (!tq_get_refl_view(&rd) || rd.nrefl <= 0) return out;
  const tqrecicell* rc = tq_get_tqrecicell();
  const tqstructfact* sf = tq_get_tqstructfact();
  const tqsyspart* sp = tq_get_tqsyspart();
  const int n = rd.nrefl;
  const double* m = rc->dspacing_coef;
  std::vector<double> s2(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) {
    const double h = rd.h[r], k = rd.k[r], l = rd.l[r];
    s2[r] = h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5];
  }
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return s2[a] < s2[b]; });
  std::vector<int> which, shell_of;
  for (int sh = 0; sh < kShells; ++sh) {
    const long lo = static_cast<long>(n) * sh / kShells,
               hi = static_cast<long>(n) * (sh + 1) / kShells;
    const long size = hi - lo;
    if (size <= 0) continue;
    const long want = std::min<long>(size, sh >= kShells - 2 ? kMeasuredOuter : kMeasuredPerShell);
    for (long i = 0; i < want; ++i) {
      which.push_back(order[static_cast<std::size_t>(lo + (2 * i + 1) * size / (2 * want))]);
      shell_of.push_back(sh);
    }
  }
  const int count = static_cast<int>(which.size());
  std::vector<double> a(which.size()), b(which.size());
  tq_sum_struct_factor_direct_at(who, which.data(), count, a.data(), b.data());
  double rms = 0.0;
  for (int j = 0; j < count; ++j) rms += a[j] * a[j] + b[j] * b[j];
  rms = std::sqrt(rms / std::max(1, count));
  double diff[kShells] = {}, sum[kShells] = {};
  int in_shell[kShells] = {};
  for (int j = 0; j < count; ++j) {
    const int r = which[j];
    double fa = 0.0, fb = 0.0;
    for (int p = 0; p < sp->npart; ++p) {
      if (p == sp->solvent_part || p >= sf->a_raw.ntable || !sf->a_raw.rows[p]) continue;
      fa += sf->a_raw.rows[p][r];
      fb += sf->b_raw.rows[p][r];
    }
    const double exact = std::hypot(a[j], b[j]);
    diff[shell_of[j]] += std::fabs(std::hypot(fa, fb) - exact);
    sum[shell_of[j]] += exact;
    ++in_shell[shell_of[j]];
  }
  out.count = count;
  for (int sh = 0; sh < kShells; ++sh) {
    // Where |F| itself vanishes (high B far out) the relative error is noise.
    if (in_shell[sh] == 0 || !(sum[sh] / in_shell[sh] >= 1e-3 * rms)) continue;
    const double r = diff[sh] / sum[sh];
    if (!(r <= out.worst)) {
      out.worst = r;
      const long lo = static_cast<long>(n) * sh / kShells,
                 hi = static_cast<long>(n) * (sh + 1) / kShells;
      out.d_low = 1.0 / std::sqrt(s2[order[static_cast<std::size_t>(lo)]]);
      out.d_high = 1.0 / std::sqrt(s2[order[static_cast<std::size_t>(hi - 1)]]);
    }
  }
  return out;
}

// Whether every structure factor of the placed partitions is a finite
// number.
bool all_finite() {
  const tqstructfact* sf = tq_get_tqstructfact();
  const tqsyspart* sp = tq_get_tqsyspart();
  bool finite = true;
  for (int p = 0; p < sp->npart && finite; ++p) {
    if (p == sp->solvent_part || p >= sf->a_raw.ntable || !sf->a_raw.rows[p]) continue;
    const double* a = sf->a_raw.rows[p];
    const double* b = sf->b_raw.rows[p];
    for (int r = 0; r < sf->a_raw.nrefl && finite; ++r)
      finite = std::isfinite(a[r]) && std::isfinite(b[r]);
  }
  return finite;
}

// What the script asked that the structure factors depend on, and what the
// engine would take instead, worked out for the message.
struct fc_settings_text {
  std::string causes, advice;
};

void add_to(std::string* list, const std::string& item, const char* sep) {
  if (!list->empty()) *list += sep;
  *list += item;
}

// The types whose two-Gaussian rows ATMF asked for while the data are finer
// than those rows hold, separated by spaces.
std::string two_term_types(double s) {
  const ioafrmfact* io = tq_get_ioafrmfact();
  const molformfact* mf = tq_get_molformfact();
  const molsys* ms = tq_get_molsys();
  std::string list;
  if (!io || !io->aff || !mf || !mf->ngauss || !ms || !ms->atominfo || !(1.0 / s < 1.5 - 1e-6))
    return list;
  std::vector<std::string> seen;
  for (int i = 0; i < mf->natom && i < ms->natom; ++i) {
    int n = 0;
    const char* name = ms->atominfo->atom_name[i];
    if (mf->ngauss[i] != 2 || !tq_get_tqinthash_value(io->aff, name, &n) || n != 2) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.emplace_back(name);
    add_to(&list, name, " ");
  }
  return list;
}

fc_settings_text explain(bool varying_on_grid, double s) {
  fc_settings_text out;
  const tqgrid* g = tq_get_tqgrid();
  const tqatomb* ab = tq_get_tqatomb();
  const tqradcut* rc = tq_get_tqradcut();
  const double d = 1.0 / s;
  const double cap = tq_largest_engine_b0(s);
  char text[400];
  placed_terms t, t0;
  const bool have_t = collect_terms(varying_on_grid, ab->B0, &t);
  const bool have_t0 = collect_terms(varying_on_grid, 0.0, &t0);
  const double spacing[3] = {g->sx, g->sy, g->sz};
  const int points[3] = {g->nx, g->ny, g->nz};
  double fold = 0.0;
  int worst = 0;
  if (have_t) {
    const double signal = phi(t, s * s, false);
    if (signal > 0.0 && std::isfinite(signal)) {
      fold = fold_error(t, s, spacing, signal, 0.0, kFcAliasError);
      for (int axis = 1; axis < 3; ++axis)
        if (spacing[axis] > spacing[worst]) worst = axis;
    }
  }
  const bool b0_deblurs = ab->b0_explicit && ab->B0 > cap;
  const bool folds = fold > kFcAliasError;
  // The asked B0 is a cause when it deblurs beyond the engine's cap, or
  // folds on the engine's own grid.
  const bool b0_cause = ab->b0_explicit && (b0_deblurs || (folds && g->size_by_default));
  const bool grid_cause = folds && !g->size_by_default;
  if (folds) {
    std::snprintf(text, sizeof text,
                  "the grid spacing along %c, %.3f A (%d points), lets the density placed on "
                  "it (B from %.2f A^2, B0 %.2f A^2) fold back onto the reflections (about %s "
                  "of |Fc| at %.2f A)",
                  "abc"[worst], spacing[worst], points[worst], t.sharpest_b, ab->B0,
                  share_text(fold).c_str(), d);
    add_to(&out.causes, text, "; ");
  }
  if (b0_deblurs) {
    const double a = std::exp(0.25 * ab->B0 * s * s);
    std::snprintf(text, sizeof text,
                  "XFFT B0 %.2f A^2 multiplies what the density leaves by exp(B0 s^2 / 4) = "
                  "%.3g at %.2f A, where the engine's B0 stays within %.1f A^2 (a factor of %g)",
                  ab->B0, a, d, cap, kLargestDeblur);
    add_to(&out.causes, text, "; ");
  }
  const int short_radii = rc && rc->cutoff_explicit ? tq_count_radii_short_of_default() : 0;
  if (short_radii > 0) {
    std::snprintf(text, sizeof text,
                  "XCUT PARA ECUT %g cuts the density of %d atom%s closer than the data at "
                  "%.2f A need",
                  rc->rad_cutoff, short_radii, short_radii == 1 ? "" : "s", d);
    add_to(&out.causes, text, "; ");
  }
  // The cure: the asked settings found to be the causes replaced, the
  // grid's judged at the B0 that will be in force on it.
  if (grid_cause) {
    double frac = 0.0;
    // Half the grid's share: the grid advised leaves room for what the
    // radii and the form factors take beside it.
    const double target = 0.5 * kFcAliasError;
    if ((b0_cause || !ab->b0_explicit) && have_t0) {
      frac = sound_spacing(t0, s, phi(t0, s * s, false), true, target) / d;
    } else if (have_t) {
      frac = sound_spacing(t, s, phi(t, s * s, false), false, target) / d;
    }
    std::snprintf(text, sizeof text, "XGRI FRAC %.2f", std::floor(100.0 * frac + 1e-9) / 100.0);
    add_to(&out.advice, text, " and ");
  }
  if (b0_cause) {
    double b0 = 0.0;
    if (!grid_cause && have_t0) b0 = b0_for_grid(t0, s, spacing);
    if (!grid_cause && have_t0 && b0 < cap) {
      std::snprintf(text, sizeof text, "XFFT B0 %.1f", std::ceil(10.0 * b0) / 10.0);
      add_to(&out.advice, text, " and ");
    } else {
      add_to(&out.advice, "no XFFT B0", " and ");
    }
  }
  if (short_radii > 0) add_to(&out.advice, "no XCUT PARA ECUT", " and ");
  const std::string two = two_term_types(s);
  if (!two.empty()) {
    std::string five;
    for (std::size_t at = 0; at < two.size();) {
      const std::size_t end = std::min(two.find(' ', at), two.size());
      five += (five.empty() ? "ATMF " : " ") + two.substr(at, end - at) + " 5";
      at = end + 1;
    }
    add_to(&out.causes,
           "ATMF asks for the two-Gaussian form factors of " + two +
               ", which are off by 1% and more beyond 1.5 A",
           "; ");
    add_to(&out.advice, five, " and ");
  }
  if (out.advice.empty()) {
    // Nothing found to blame: the engine's own choice for each asked setting.
    if (!g->size_by_default) add_to(&out.advice, "no XGRI SPACING, NGRID or FRAC", " and ");
    if (ab->b0_explicit) add_to(&out.advice, "no XFFT B0", " and ");
    if (rc && rc->cutoff_explicit) add_to(&out.advice, "no XCUT PARA ECUT", " and ");
  }
  if (out.causes.empty()) out.causes = "no single setting was found to be the cause";
  out.advice += out.advice.find(" and ") == std::string::npos ? " gives" : " give";
  return out;
}

// The settings the script asked that decide the structure factors' accuracy.
std::string asked_settings() {
  const tqgrid* g = tq_get_tqgrid();
  const tqatomb* ab = tq_get_tqatomb();
  const tqradcut* rc = tq_get_tqradcut();
  std::string list;
  char text[96];
  if (!g->size_by_default) {
    std::snprintf(text, sizeof text, "the grid of %d x %d x %d points (%.3f, %.3f, %.3f A)", g->nx,
                  g->ny, g->nz, g->sx, g->sy, g->sz);
    add_to(&list, text, ", ");
  }
  if (ab->b0_explicit) {
    std::snprintf(text, sizeof text, "XFFT B0 %.2f", ab->B0);
    add_to(&list, text, ", ");
  }
  if (rc && rc->cutoff_explicit) {
    std::snprintf(text, sizeof text, "XCUT PARA ECUT %g", rc->rad_cutoff);
    add_to(&list, text, ", ");
  }
  return list.empty() ? "the engine's own settings" : list;
}

}  // namespace

double tq_largest_engine_b0(double s) {
  return s > 0.0 ? 4.0 * std::log(kLargestDeblur) / (s * s) : 0.0;
}

void tq_check_fc_accuracy(bool varying_on_grid) {
  const char* who = "tq_calc_system_struct_factor():";
  tqgrid* g = tq_get_tqgrid();
  tqstructfact* sf = tq_get_tqstructfact();
  const tqatomb* ab = tq_get_tqatomb();
  const tqradcut* rc = tq_get_tqradcut();
  if (!g || !sf || !ab || !tq_get_tqsyspart() || g->nx < 1 || g->ny < 1 || g->nz < 1 ||
      on_coarse_grid(g))
    return;
  const double s = tq_data_s_max();
  const bool finite = all_finite();
  const bool asked = !g->size_by_default || ab->b0_explicit || (rc && rc->cutoff_explicit);
  if (finite && !asked) return;
  const double ecut = rc && rc->cutoff_explicit ? rc->rad_cutoff : 0.0;
  const int size[3] = {g->nx, g->ny, g->nz};
  const bool same = sf->fc_grid_checked[0] == size[0] && sf->fc_grid_checked[1] == size[1] &&
                    sf->fc_grid_checked[2] == size[2] && sf->fc_grid_checked_b0 == ab->B0 &&
                    sf->fc_checked_ecut == ecut && sf->fc_checked_hkl == sf->pre_hkl_sum;
  if (finite && same) return;
  for (int axis = 0; axis < 3; ++axis) sf->fc_grid_checked[axis] = size[axis];
  sf->fc_grid_checked_b0 = ab->B0;
  sf->fc_checked_ecut = ecut;
  sf->fc_checked_hkl = sf->pre_hkl_sum;
  if (!(s > 0.0)) {
    if (!finite)
      tq_fail(who, "the model's structure factors are not finite numbers with %s.\n",
              asked_settings().c_str());
    return;
  }
  const fc_measurement m = finite ? measure_fc(who) : fc_measurement{};
  if (finite && !(m.worst > kFcAccuracy)) return;
  const fc_settings_text why = explain(varying_on_grid, s);
  if (!finite || !(m.worst <= kFcAbsurd)) {
    const std::string off = finite
                                ? "off from an exact sum by " + share_text(m.worst) + " in a shell"
                                : "not finite numbers";
    tq_fail(who,
            "the model's structure factors at %.2f A would be %s with %s: %s; %s sound "
            "structure factors.\n",
            1.0 / s, off.c_str(), asked_settings().c_str(), why.causes.c_str(), why.advice.c_str());
  }
  char cause[200];
  std::snprintf(cause, sizeof cause, "fc-accuracy:%d,%d,%d:%.6g:%.6g:%g", size[0], size[1], size[2],
                1.0 / s, ab->B0, ecut);
  tq_warn_about(cause,
                "the model's structure factors are off from an exact sum by about %s of |Fc| in "
                "the shell %.2f-%.2f A (measured at %d reflections, where 1%% is allowed) with "
                "%s: %s; %s sound structure factors",
                share_text(m.worst).c_str(), m.d_low, m.d_high, m.count, asked_settings().c_str(),
                why.causes.c_str(), why.advice.c_str());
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
