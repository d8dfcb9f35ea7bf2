// Lookup tables of the density kernels (exponential, sine and cosine), the
// per-atom density radii with the grid boundary they imply, and the XCUT
// section.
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
// The engine's fixed forms of 4*pi and 4*pi^2 (single precision).
constexpr double kFourPi = 12.56637096405029;
constexpr double kFourPiSq = 39.47842025756836;

// The default radius rule (no explicit XCUT ECUT). A density cut at radius R
// changes the atom's scattering at s = 1/d by what lies outside R; for one
// Gaussian term (weight a, width Bt = b + B + B0, density A exp(-C r^2) with
// C = 4 pi^2 / Bt) that change is at most the smaller of
//   M(R)    = a [erfc(sqrt(C) R) + 2 sqrt(C / pi) R exp(-C R^2)]  (all of it)
//   N(R, s) = A exp(-C R^2) / (C s)                (|sin x / x| <= 1 / x).
// It is held to a fraction of the model's rms atomic scattering at s (the
// root of the mean of every atom's squared scattering sum |a| exp(-Bt s^2 /
// 4)), in the smeared frame, so B0 cancels: the changes of the atoms add to
// the structure factors as their scattering does, so the model's |Fc| moves
// by at most that fraction of itself in every shell, while a wide atom, whose
// own scattering at high resolution is far below the model's, keeps a small
// sphere. A fraction of the peak alone leaves, at B + B0 = 120 and 1.8 A, an
// error larger than the scattering itself. The bound is within a factor of
// about two of the true error, but the errors of atoms of one type and B add
// as one (the cut changes their form factor alike): at 1% 1cbs with every
// B = 5 was off by 1.2% in shells near 0.75 A. 0.4% keeps the model's
// structure factors within 1% (R) of a direct sum in every shell, with the
// grid's share, from 0.7 A to 4 A (0.4% there).
constexpr double kDefaultRadiusError = 0.004;
// Resolutions at which the bound is tested, evenly from 0 to the data's
// limit: the ratio peaks at 0 (the mass left out) or near the limit.
constexpr int kErrorSamples = 8;
// The peak fraction of the default radii (XCUT PARA ECUT's default).
constexpr double kDefaultPeakFraction = 0.005;

// The Gaussian terms of one atom's isotropic density.
struct atom_gaussians {
  int ng = 0;
  double a[5], bt[5], amp[5], width[5];
  double peak = 0.0;
};

// Whether the terms cut at radius r leave more than kDefaultRadiusError of
// the model's rms atomic scattering (`rms`) at one of the sampled
// resolutions.
bool cut_error_too_large(const atom_gaussians& g, const double* s, const double* rms, double r) {
  double m[5], e[5];
  for (int k = 0; k < g.ng; ++k) {
    const double c = g.width[k];
    const double rc = std::sqrt(c) * r;
    e[k] = std::exp(-rc * rc);
    m[k] = std::fabs(g.a[k]) * (std::erfc(rc) + 2.0 * std::sqrt(c / std::numbers::pi) * r * e[k]);
  }
  for (int j = 0; j <= kErrorSamples; ++j) {
    double bound = 0.0;
    for (int k = 0; k < g.ng; ++k) {
      const double tail = s[j] > 0.0 ? std::fabs(g.amp[k]) * e[k] / (g.width[k] * s[j]) : m[k];
      bound += std::fmin(m[k], tail);
    }
    if (bound > kDefaultRadiusError * rms[j]) return true;
  }
  return false;
}

// What decides a radius, the same for every atom of one computation.
struct radius_rule {
  const double* table;  // exp(-i dx)
  int ntab;
  double rdx;  // 1 / dx
  double cutoff;  // fraction of the peak
  double limit;  // the largest radius
  bool by_error;  // also the error at the data's resolution
  double s_at[kErrorSamples + 1];
  double rms[kErrorSamples + 1];  // the model's rms atomic scattering there
};

// An atom's scattering at the sampled resolutions (the smeared frame).
void scattering_at(const atom_gaussians& g, const double* s_at, double* f) {
  for (int j = 0; j <= kErrorSamples; ++j) {
    f[j] = 0.0;
    for (int k = 0; k < g.ng; ++k)
      f[j] += std::fabs(g.a[k]) * std::exp(-0.25 * g.bt[k] * s_at[j] * s_at[j]);
  }
}

// The density terms of an atom's widened Gaussians: amplitude and width of
// A exp(-C r^2) for each.
atom_gaussians density_terms(const tq_atom_gaussians& widened) {
  atom_gaussians g;
  g.ng = widened.n;
  for (int k = 0; k < g.ng; ++k) {
    const double w = 1.0 / widened.width[k];
    const double r = std::sqrt(kFourPi * w);
    g.a[k] = widened.a[k];
    g.bt[k] = widened.width[k];
    g.amp[k] = widened.a[k] * (r * r * r);
    g.width[k] = kFourPiSq * w;
    g.peak += g.amp[k];
  }
  return g;
}

enum class radius_end { found, peak_beyond_limit, error_beyond_limit };

// The radius of one atom, on the bisection grid of [0, limit]: the smallest
// that leaves at most the cut-off fraction of the peak beyond it and, by
// default, at most kDefaultRadiusError of the model's rms atomic scattering at every
// sampled resolution. Both tests fall as the radius grows, so one bisection
// finds the larger of the two radii. An atom with a negligible peak gets 1 A.
//
// `hint` is the bisection's last interval for an earlier atom (the steps it
// took to it, as bits from the top; none while steps is 0). The atoms of one residue are alike, so
// the last interval is often the same: when the tests say its lower end is too small and its upper
// end is not, and both tests fall with the radius (no Gaussian of negative weight), the bisection
// takes the same steps to it, and the radius is its upper end at the cost of two tests instead of
// nine.
struct radius_hint {
  int at = 0, steps = 0;
};

radius_end search_radius(const atom_gaussians& g, const radius_rule& rule, double* radius,
                         radius_hint* hint) {
  auto tail = [&](double rr) {
    double t = 0.0;
    const double r2 = rr * rr;
    for (int k = 0; k < g.ng; ++k) {
      const double arg = (r2 * g.width[k]) * rule.rdx;
      if (arg >= rule.ntab) continue;
      t += g.amp[k] * rule.table[static_cast<int>(arg)];
    }
    return t;
  };
  auto peak_too_high = [&](double rr) { return std::fabs(tail(rr) / g.peak) > rule.cutoff; };
  auto too_small = [&](double rr) {
    return peak_too_high(rr) || (rule.by_error && cut_error_too_large(g, rule.s_at, rule.rms, rr));
  };
  *radius = rule.limit;
  if (std::fabs(g.peak) < 0.001) {
    *radius = 1.0;
    return radius_end::found;
  }
  bool monotone = true;
  for (int k = 0; k < g.ng; ++k) monotone = monotone && g.amp[k] >= 0.0;
  if (monotone && hint->steps > 0) {
    // Interval `at` of the hinted level by the bisection's arithmetic along
    // its steps; neighbouring intervals share their end.
    auto interval = [&](int at, double* lo, double* hi) {
      *lo = 0.0;
      *hi = rule.limit;
      for (int d = hint->steps - 1; d >= 0; --d) {
        const double mid = 0.5 * (*hi + *lo);
        if ((at >> d) & 1)
          *lo = mid;
        else
          *hi = mid;
      }
    };
    // From the hinted interval to a neighbour or two, while the tests say
    // which way the radius lies.
    const int last = (1 << hint->steps) - 1;
    int at = hint->at;
    double lo, hi;
    interval(at, &lo, &hi);
    if (!too_small(hi)) {
      for (int moves = 0; moves < 3; ++moves) {
        if (lo == 0.0 || too_small(lo)) {
          hint->at = at;
          *radius = hi;
          return radius_end::found;
        }
        interval(--at, &lo, &hi);
      }
    } else {
      for (int moves = 0; moves < 3 && at < last; ++moves) {
        interval(++at, &lo, &hi);
        if (!too_small(hi)) {
          hint->at = at;
          *radius = hi;
          return radius_end::found;
        }
      }
    }
  }
  if (peak_too_high(rule.limit)) return radius_end::peak_beyond_limit;
  if (too_small(rule.limit)) return radius_end::error_beyond_limit;
  // hi always meets the bound (lo never does): the radius is hi, since the
  // midpoint of the last interval may lie on the too-small side.
  double lo = 0.0, hi = rule.limit;
  radius_hint path;
  while (hi - lo > 0.2) {
    const double mid = 0.5 * (hi + lo);
    const bool up = too_small(mid);
    if (up)
      lo = mid;
    else
      hi = mid;
    path.at = 2 * (path.at & 0x3fffffff) + up;
    ++path.steps;
  }
  // A path longer than the bits kept (a limit past 2e8 A) gives no hint.
  *hint = path.steps <= 30 ? path : radius_hint{};
  *radius = hi;
  return radius_end::found;
}

// What the radius searches ended in, said after them: an atom whose peak
// reaches beyond the limit by name, the atoms cut short of the error bound
// at the limit counted once.
// The atoms named when many are: the first few, by index and type.
constexpr int kAtomsNamed = 3;

void report_radius_ends(const std::vector<signed char>& ends, const molsys* ms,
                        const radius_rule& rule, double s_max) {
  int beyond_limit = 0;
  std::string named;
  for (std::size_t a = 0; a < ends.size(); ++a) {
    switch (static_cast<radius_end>(ends[a])) {
      case radius_end::peak_beyond_limit:
        tq_warn(
            "atom(%s) has non-ignorable electron density contribution beyond the radius "
            "cutoff (%f).",
            ms->atominfo->atom_name[a], rule.limit);
        break;
      case radius_end::error_beyond_limit:
        if (beyond_limit++ < kAtomsNamed) {
          char one[48];
          std::snprintf(one, sizeof one, "%satom %zu (%.6s)", named.empty() ? "" : ", ", a,
                        ms->atominfo->atom_name[a]);
          named += one;
        }
        break;
      case radius_end::found:
        break;
    }
  }
  if (beyond_limit == 0) return;
  if (beyond_limit > kAtomsNamed)
    named += " and " + std::to_string(beyond_limit - kAtomsNamed) + " more";
  tq_warn_about("density-radius-limit",
                "%d atom%s (%s) would need a density radius beyond %.1f A for their structure "
                "factors to %g%% at %.2f A; %s cut at %.1f A",
                beyond_limit, beyond_limit == 1 ? "" : "s", named.c_str(), rule.limit,
                100.0 * kDefaultRadiusError, 1.0 / s_max, beyond_limit == 1 ? "it is" : "they are",
                rule.limit);
}

}  // namespace

double tq_data_s_max() {
  const tqrecicell* rc = tq_get_tqrecicell();
  tq_refl_view v;
  if (rc && tq_get_refl_view(&v) && v.nrefl > 0 && v.h && v.k && v.l) {
    const double* m = rc->dspacing_coef;
    // Each piece's own maximum, then the largest of them.
    constexpr long kPiece = 1 << 15;
    std::vector<double> most(static_cast<std::size_t>(tq_piece_count(v.nrefl, kPiece)), 0.0);
    tq_for_pieces(v.nrefl, kPiece, [&](long p, long r0, long r1) {
      double lane[4] = {0.0, 0.0, 0.0, 0.0};
      for (long r = r0; r < r1; ++r) {
        const double h = v.h[r], k = v.k[r], l = v.l[r];
        const double q =
            h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5];
        double& x = lane[r & 3];
        x = q > x ? q : x;
      }
      most[static_cast<std::size_t>(p)] =
          std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
    });
    const double s2 = *std::max_element(most.begin(), most.end());
    if (s2 > 0.0) return std::sqrt(s2);
  }
  const tqresol* res = tq_get_tqresol();
  return res && res->high_res > 0.0 ? 1.0 / res->high_res : 0.0;
}

void tq_init_tqexptab(int n, double dx) {
  const char* who = "tq_init_tqexptab():";
  tqexptab* et = tq_need(tq_get_tqexptab(), who, "tqexptab object has not been created yet \n");
  if (n <= 0) tq_fail(who, "invalid input argument n = %d \n", n);
  // A table already present is replaced, not leaked.
  if (et->table) xfree(et->table);
  et->n = n;
  et->dx = dx;
  et->table = static_cast<double*>(
      xmalloc(tq_checked_bytes(static_cast<std::size_t>(n), sizeof(double), who), "pipp_etab"));
  double* table = et->table;
  tq_parallel_for(n, 1 << 14, [table, dx](long i0, long i1) {
    for (long i = i0; i < i1; ++i) table[i] = std::exp(static_cast<double>(-i) * dx);
  });
  if (tq_get_verbsys_debug()) {
    for (int i = 0; i < n - 200; i += 200)
      std::printf("DEBUG EXPTAB: %14.6e %14.6e %14.6e %14.6e %14.6e", et->table[i],
                  et->table[i + 40], et->table[i + 80], et->table[i + 120], et->table[i + 160]);
  }
}

void tq_run_tqexptab_checker() {
  tqexptab* et =
      tq_need(tq_get_tqexptab(),
              "tq_run_tqexptab_checker():", "tqexptab object has not been created yet \n");
  if (et->n > 0 && et->table) return;
  tq_init_tqexptab(300000, 1e-4);
}

void tq_init_tqsincostab() {
  tqsincostab* sc =
      tq_need(tq_get_tqsincostab(),
              "tq_init_tqsincostab():", " tqsincostab object has not been created yet \n");
  if (sc->sintab) xfree(sc->sintab);
  if (sc->costab) xfree(sc->costab);
  sc->n = 100000;
  sc->step = 6.28318548202515e-5;
  sc->sintab = static_cast<double*>(xmalloc(sizeof(double) * 100000, "pip_st"));
  sc->costab = static_cast<double*>(xmalloc(sizeof(double) * 100000, "pip_ct"));
  double* const sn = sc->sintab;
  double* const cs = sc->costab;
  const double step = sc->step;
  tq_parallel_for(100000, 1 << 13, [=](long i0, long i1) {
    for (long i = i0; i < i1; ++i) {
      const double angle = step * static_cast<double>(i);
      sn[i] = std::sin(angle);
      cs[i] = std::cos(angle);
    }
  });
  if (tq_get_verbsys_debug()) {
    for (int i = 0; i < 99200; i += 800)
      std::printf("DEBUG SINCOS: %8d %16.8e %16.8e %16.8e %16.8e %16.8e %16.8e %16.8e %16.8e", i,
                  sc->sintab[i], sc->costab[i], sc->sintab[i + 200], sc->costab[i + 200],
                  sc->sintab[i + 400], sc->costab[i + 400], sc->sintab[i + 600],
                  sc->costab[i + 600]);
  }
}

namespace {

// The records the radii are made from, fetched in this order (a missing one
// stops the run), with the radius array made for the atom count and
// cleared.
struct radius_records {
  tqradcut* rc;
  molformfact* mf;
  atfrmfactbase* fb;
  molsys* ms;
  tqcell* cell;
  tqatomb* ab;
  const tqexptab* et;
};

radius_records fetch_radius_records(const char* who) {
  radius_records r{};
  r.rc = tq_need(tq_get_tqradcut(), who, " tqradcut object has not been created yet \n");
  r.mf = tq_need(tq_get_molformfact(), who, " molformfact object has not been created yet \n");
  r.fb = tq_need(tq_get_atfrmfactbase(), who, " atmfrmfactbase object has not been created yet \n");
  r.ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  const int natom = r.ms->natom;
  // Form factors made for another atom system cannot be read for this one.
  if (natom > 0 && (!r.mf->ngauss || !r.mf->aff_row || r.mf->natom != natom))
    tq_fail(who, " molformfact object has not been created yet \n");
  tqradcut* rc = r.rc;
  if (rc->radius && rc->nradius != natom) {
    xfree(rc->radius);
    rc->radius = nullptr;
  }
  if (!rc->radius && natom > 0) {
    rc->radius = static_cast<double*>(xmalloc(
        tq_checked_bytes(static_cast<std::size_t>(natom), sizeof(double), who), "purper_rad"));
    rc->nradius = natom;
  }
  for (int a = 0; a < natom; ++a) rc->radius[a] = 0.0;
  r.cell = tq_need(tq_get_tqcell(), who, " tqcell object has not been created yet \n");
  tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  r.ab = tq_need(tq_get_tqatomb(), who, " tqatomb object has not been created yet \n");
  r.et = tq_get_tqexptab();
  if (!r.et || !r.et->table) tq_fail(who, " tqexptab object has not been created yet \n");
  return r;
}

// The rule at peak fraction `cutoff`; with `s_max` > 0 also the error at
// the resolutions up to it (the model's rms scattering is filled in by
// gather_terms).
radius_rule make_rule(const tqexptab* et, double cutoff, double limit, double s_max) {
  radius_rule rule;
  rule.table = et->table;
  rule.ntab = et->n;
  rule.rdx = 1.0 / et->dx;
  rule.cutoff = cutoff;
  rule.limit = limit;
  rule.by_error = s_max > 0.0;
  for (int j = 0; j <= kErrorSamples; ++j) {
    rule.s_at[j] = s_max * j / kErrorSamples;
    rule.rms[j] = 0.0;
  }
  return rule;
}

// Every atom's density terms, and a term that is no Gaussian (its index,
// else -1) per atom.
struct model_terms {
  std::vector<atom_gaussians> terms;
  std::vector<signed char> bad_term;
};

// Each atom's Gaussians on its own, ranges of atoms side by side on the
// threads; then, for a rule by the error, the model's rms atomic scattering
// at the sampled resolutions, summed in atom order.
model_terms gather_terms(const radius_records& r, radius_rule* rule) {
  const int natom = r.ms->natom;
  model_terms m;
  m.terms.resize(static_cast<std::size_t>(natom));
  m.bad_term.assign(static_cast<std::size_t>(natom), -1);
  std::vector<double> own(rule->by_error ? static_cast<std::size_t>(natom) * (kErrorSamples + 1)
                                         : 0);
  const double b0 = r.ab->B0;
  tq_parallel_for(natom, 256, [&](long a0, long a1) {
    for (int a = static_cast<int>(a0); a < a1; ++a) {
      double sharpest, beff;
      tq_atom_b_range(r.ab, a, &sharpest, &beff);
      tq_atom_gaussians widened;
      const int bad = tq_gather_atom_gaussians(r.mf, r.fb, a, beff, b0, &widened);
      if (bad >= 0) {
        m.bad_term[a] = static_cast<signed char>(bad);
        continue;
      }
      m.terms[a] = density_terms(widened);
      if (rule->by_error)
        scattering_at(m.terms[a], rule->s_at,
                      &own[static_cast<std::size_t>(a) * (kErrorSamples + 1)]);
    }
  });
  if (!rule->by_error) return m;
  int counted = 0;
  double sum2[kErrorSamples + 1] = {};
  for (int a = 0; a < natom; ++a) {
    if (m.bad_term[a] >= 0) continue;
    ++counted;
    for (int j = 0; j <= kErrorSamples; ++j) {
      const double f = own[static_cast<std::size_t>(a) * (kErrorSamples + 1) + j];
      sum2[j] += f * f;
    }
  }
  for (int j = 0; j <= kErrorSamples; ++j)
    rule->rms[j] = counted > 0 ? std::sqrt(sum2[j] / counted) : 0.0;
  return m;
}

// Each atom's radius (0 for an atom with a bad term) on the threads, with
// how each search ended kept for the notes said after them in atom order.
void search_radii(const model_terms& m, const radius_rule& rule, double* radius,
                  std::vector<signed char>* ends) {
  const int natom = static_cast<int>(m.terms.size());
  ends->assign(static_cast<std::size_t>(natom), 0);
  tq_parallel_for(natom, 256, [&](long a0, long a1) {
    radius_hint hint;
    for (int a = static_cast<int>(a0); a < a1; ++a) {
      if (m.bad_term[a] >= 0) continue;
      double rr = 0.0;
      (*ends)[a] = static_cast<signed char>(search_radius(m.terms[a], rule, &rr, &hint));
      radius[a] = rr;
    }
  });
}

// A non-positive width has no Gaussian, and would index the table below its
// start: the first atom with one stops the run. Else the largest radius.
double largest_radius(const radius_records& r, const model_terms& m, const char* who) {
  double maxr = 0.0;
  for (int a = 0; a < r.ms->natom; ++a) {
    if (m.bad_term[a] >= 0) {
      double sharpest, beff;
      tq_atom_b_range(r.ab, a, &sharpest, &beff);
      tq_fail(who, " atom %d (%s): Gaussian width b + B + B0 = %g + %g + %g is not positive \n", a,
              r.ms->atominfo->atom_name[a], r.fb->coef_b[r.mf->aff_row[a]][m.bad_term[a]], beff,
              r.ab->B0);
    }
    maxr = std::max(maxr, r.rc->radius[a]);
  }
  return maxr;
}

void print_radii(const tqradcut* rc, int natom, double maxr) {
  std::printf("DEBUG TQRAD: Maximum radius = %15.8e", maxr);
  for (int i = 0; i < natom - 5; i += 5)
    std::printf("DEBUG TQRAD: %8d %13.5e %8d %13.5e %8d %13.5e %8d %13.5e %8d %13.5e", i,
                rc->radius[i], i + 1, rc->radius[i + 1], i + 2, rc->radius[i + 2], i + 3,
                rc->radius[i + 3], i + 4, rc->radius[i + 4]);
}

// The fractional box within which an atom's images reach the cell.
void define_boundary(const tqcell* cell, double maxr) {
  const double wa = maxr / cell->cell[0] / cell->delta[0];
  const double wb = maxr / cell->cell[1] / cell->omega[0];
  const double wc = maxr / cell->cell[2] / cell->theta[0];
  tq_define_tqboundary(wa, wb, wc, wa, wb, wc);
}

}  // namespace

void tq_calc_tqradcut() {
  const char* who = " tq_calc_tqradcut():";
  const radius_records r = fetch_radius_records(who);
  tqradcut* rc = r.rc;
  // Without an explicit ECUT the radii also follow the error at the data's
  // resolution (see kDefaultRadiusError); with no resolution known there is
  // none to keep, and the peak fraction alone rules.
  const double s_max = rc->cutoff_explicit ? 0.0 : tq_data_s_max();
  radius_rule rule = make_rule(r.et, rc->rad_cutoff, rc->radlimit, s_max);
  const model_terms m = gather_terms(r, &rule);
  std::vector<signed char> ends;
  search_radii(m, rule, rc->radius, &ends);
  const double maxr = largest_radius(r, m, who);
  rc->max_radius = maxr;
  report_radius_ends(ends, r.ms, rule, s_max);
  if (tq_get_verbsys_debug()) print_radii(rc, r.ms->natom, maxr);
  define_boundary(r.cell, maxr);
}

int tq_count_radii_short_of_default() {
  const tqradcut* rc = tq_get_tqradcut();
  const molsys* ms = tq_get_molsys();
  const molformfact* mf = tq_get_molformfact();
  const double s_max = tq_data_s_max();
  if (!rc || !ms || !rc->radius || rc->nradius != ms->natom || !mf || mf->natom != ms->natom ||
      !tq_get_atfrmfactbase() || !tq_get_tqatomb() || !tq_get_tqexptab() ||
      !tq_get_tqexptab()->table || !(s_max > 0.0))
    return 0;
  radius_records r{};
  r.rc = tq_get_tqradcut();
  r.mf = tq_get_molformfact();
  r.fb = tq_get_atfrmfactbase();
  r.ms = tq_get_molsys();
  r.ab = tq_get_tqatomb();
  r.et = tq_get_tqexptab();
  radius_rule rule = make_rule(r.et, kDefaultPeakFraction, rc->radlimit, s_max);
  const model_terms m = gather_terms(r, &rule);
  std::vector<double> wanted(static_cast<std::size_t>(ms->natom), 0.0);
  std::vector<signed char> ends;
  search_radii(m, rule, wanted.data(), &ends);
  int shorter = 0;
  for (int a = 0; a < ms->natom; ++a)
    if (rc->radius[a] < wanted[static_cast<std::size_t>(a)]) ++shorter;
  return shorter;
}

int tq_xcut_ctrl() {
  const char* who = " tq_xcut_ctrl():";
  tq_scratch<char> str(1024, "tqc_str");
  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      double value = 0.0;
      if (tq_get_tolvek_key_double_value("ECUT", &value) == 0) {
        if (!std::isfinite(value)) tq_fail(who, " ecut is not a finite number: %g \n", value);
        if (value <= 0.0) {
          tq_warn("ecut <= 0.0, and reset it to 0.005");
          value = 0.005;
        }
        tq_set_elec_den_rad_cutoff(value);
      }
    } else if (cmd == "XEND") {
      return 0;
    } else {
      tq_fail(who, " *** Unknow xcut task: %s *** \n", cmd.c_str());
    }
  }
}
