// Lookup tables of the density kernels (exponential, sine and cosine), the
// per-atom density radii with the grid boundary they imply, and the XCUT
// section.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"

namespace {
// The engine's fixed forms of 4*pi, 4*pi^2 and 8*pi^2 (single precision).
constexpr double kFourPi = 12.56637096405029;
constexpr double kFourPiSq = 39.47842025756836;
constexpr double kEightPiSq = 78.95684051513672;
}  // namespace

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
  for (int i = 0; i < n; ++i) et->table[i] = std::exp(static_cast<double>(-i) * dx);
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
  for (int i = 0; i < 100000; ++i) {
    const double angle = sc->step * i;
    sc->sintab[i] = std::sin(angle);
    sc->costab[i] = std::cos(angle);
  }
  if (tq_get_verbsys_debug()) {
    for (int i = 0; i < 99200; i += 800)
      std::printf("DEBUG SINCOS: %8d %16.8e %16.8e %16.8e %16.8e %16.8e %16.8e %16.8e %16.8e", i,
                  sc->sintab[i], sc->costab[i], sc->sintab[i + 200], sc->costab[i + 200],
                  sc->sintab[i + 400], sc->costab[i + 400], sc->sintab[i + 600],
                  sc->costab[i + 600]);
  }
}

void tq_calc_tqradcut() {
  const char* who = " tq_calc_tqradcut():";
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, " tqradcut object has not been created yet \n");
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, " molformfact object has not been created yet \n");
  atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), who, " atmfrmfactbase object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  const int natom = ms->natom;
  // Form factors made for another atom system cannot be read for this one.
  if (natom > 0 && (!mf->ngauss || !mf->aff_row || mf->natom != natom))
    tq_fail(who, " molformfact object has not been created yet \n");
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
  tqcell* cell = tq_need(tq_get_tqcell(), who, " tqcell object has not been created yet \n");
  tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, " tqatomb object has not been created yet \n");
  const double b0 = ab->B0;
  const double cutoff = rc->rad_cutoff;
  const double limit = rc->radlimit;
  tqexptab* et = tq_get_tqexptab();
  if (!et || !et->table) tq_fail(who, " tqexptab object has not been created yet \n");
  const int ntab = et->n;
  const double* table = et->table;
  const double rdx = 1.0 / et->dx;

  double maxr = 0.0;
  for (int a = 0; a < natom; ++a) {
    const int s = ab->b_slot[a];
    double beff;
    if (s >= 0) {
      beff = ab->b_list[s];
    } else {
      double w1, w2, w3;
      tq_calc_U_eigen_value(ab->u_list + 6 * (~s), &w1, &w2, &w3);
      beff = kEightPiSq * std::fmax(std::fabs(w1), std::fmax(std::fabs(w2), std::fabs(w3)));
    }
    const int ng = mf->ngauss[a];
    const int row = mf->aff_row[a];
    double amp[5], width[5];
    double peak = 0.0;
    for (int k = 0; k < ng; ++k) {
      const double total = fb->coef_b[row][k] + beff + b0;
      // A non-positive width has no Gaussian, and would index the table
      // below its start.
      if (!(total > 0.0))
        tq_fail(who, " atom %d (%s): Gaussian width b + B + B0 = %g + %g + %g is not positive \n",
                a, ms->atominfo->atom_name[a], fb->coef_b[row][k], beff, b0);
      const double w = 1.0 / total;
      const double r = std::sqrt(kFourPi * w);
      amp[k] = fb->coef_a[row][k] * (r * r * r);
      width[k] = kFourPiSq * w;
      peak += amp[k];
    }
    auto tail = [&](double rr) {
      double t = 0.0;
      const double r2 = rr * rr;
      for (int k = 0; k < ng; ++k) {
        const double arg = (r2 * width[k]) * rdx;
        if (arg >= ntab) continue;
        t += amp[k] * table[static_cast<int>(arg)];
      }
      return t;
    };
    double radius;
    if (std::fabs(peak) < 0.001) {
      radius = 1.0;
    } else if (std::fabs(tail(limit) / peak) > cutoff) {
      std::printf("WARNING: atom(%s) has non-ignorable electron density contribution\n",
                  ms->atominfo->atom_name[a]);
      std::printf(" beyond the radius cutoff (%f).\n", limit);
      radius = limit;
    } else {
      double lo = 0.0, hi = limit;
      for (;;) {
        const double width_now = hi - lo;
        const double mid = 0.5 * (hi + lo);
        const double t = tail(mid);
        if (width_now <= 0.2) {
          radius = 0.5 * (hi + lo);
          break;
        }
        if (std::fabs(t / peak) > cutoff)
          lo = mid;
        else
          hi = mid;
      }
    }
    rc->radius[a] = radius;
    if (radius > maxr) maxr = radius;
  }
  rc->max_radius = maxr;
  if (tq_get_verbsys_debug()) {
    std::printf("DEBUG TQRAD: Maximum radius = %15.8e", maxr);
    for (int i = 0; i < natom - 5; i += 5)
      std::printf("DEBUG TQRAD: %8d %13.5e %8d %13.5e %8d %13.5e %8d %13.5e %8d %13.5e", i,
                  rc->radius[i], i + 1, rc->radius[i + 1], i + 2, rc->radius[i + 2], i + 3,
                  rc->radius[i + 3], i + 4, rc->radius[i + 4]);
  }
  const double wa = maxr / cell->cell[0] / cell->delta[0];
  const double wb = maxr / cell->cell[1] / cell->omega[0];
  const double wc = maxr / cell->cell[2] / cell->theta[0];
  tq_define_tqboundary(wa, wb, wc, wa, wb, wc);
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
          std::printf("\n%s\n", who);
          std::printf("Warning: ecut <= 0.0, and reset it to 0.005\n");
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
