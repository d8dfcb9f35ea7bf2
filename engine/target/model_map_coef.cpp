// The model's map coefficients: one amplitude and phase per reflection of the
// current data, unweighted (u Fo - v |k Fc|) or sigmaA-weighted (u m Fo -
// v |D Fc|) with the likelihood parameters by bins or by continuous functions
// of resolution. Registered with the map code by the target record's creator,
// since the weights read the scale and likelihood records above it.
#include <cmath>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

bool weight_is_zero(const tqrefdata* d, int i) {
  return d->WT && static_cast<double>(d->WT[i]) < 1e-5;
}

// Amplitude of (a, b) and its phase in degrees, 0 <= phase < 360.
void amp_phase(double a, double b, double* f, double* phi) {
  *f = std::sqrt(a * a + b * b);
  double p = *f > 0.0 ? std::atan2(b, a) * 180.0 / tq::kPi : 0.0;
  if (p < 0.0) p += 360.0;
  *phi = p;
}

bool table_covers(const tqsftable& t, int npart, int n) {
  if (!t.rows || t.ntable < npart || t.nrefl != n) return false;
  for (int j = 0; j < npart; ++j)
    if (!t.rows[j]) return false;
  return true;
}

void need_fobs(const tqrefdata* rd, const char* who) {
  if (!rd->FOBS || !rd->SIGF)
    tq_fail(who, "A map from the model needs the observed amplitudes (FOBS and SIGF).\n");
}

void unweighted(double* amp, double* phase) {
  const char* who = "tq_set_map_coef():";
  const tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet \n");
  const tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  const tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet \n");
  const tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  tq_need(tq_get_tqml(), who, "ML object has not been created \n");
  const tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  const int n = rd->nrefl, np = sp->npart;
  need_fobs(rd, who);
  if (!table_covers(sf->a_raw, np, n) || !table_covers(sf->b_raw, np, n))
    tq_fail(who, "The model structure factors have not been calculated yet.\n");
  if (!sc->ls_scale_factor || sc->nls_scale_factor < np || sc->nrefl != n)
    tq_fail(who, "The model has not been scaled to the data yet.\n");
  // Each reflection on its own: ranges side by side on threads.
  tq_parallel_for(n, 2048, [&](long i0, long i1) {
    for (int i = static_cast<int>(i0); i < i1; ++i) {
      if (weight_is_zero(rd, i)) {
        amp[i] = phase[i] = 0.0;
        continue;
      }
      double a = 0.0, b = 0.0;
      for (int j = 0; j < np; ++j) {
        a += sf->a_raw.rows[j][i] * sc->ls_scale_factor[j][i];
        b += sf->b_raw.rows[j][i] * sc->ls_scale_factor[j][i];
      }
      double f = 0.0;
      amp_phase(a, b, &f, &phase[i]);
      amp[i] = m->u * static_cast<double>(rd->FOBS[i]) - m->v * f;
    }
  });
}

// The per-reflection weights of a sigmaA map: the variance term and the
// scale of each partition's scaled structure factor.
struct sigmaa_terms {
  const char* who;
  const tqml* ml;
  int method;
  double var(const tqrefdata* rd, int i) const {
    double v = 0.0;
    if (method == TQ_ML_BINS) {
      const tqmlbin* mb = ml->tqmlbin;
      v = mb->sigmaA_wc[bin(rd->smod[i])];
    } else {
      const double* p = ml->tqmlcon->a;
      const double x = rd->smod[i] * rd->smod[i] * 0.25;
      v = std::exp(p[0] - p[1] * x + p[2] * x * x + p[3] * x * x * x);
    }
    v *= rd->epsilon[i];
    if (rd->centric[i]) v *= 2.0;
    const double sf = rd->SIGF[i];
    return v + 2.0 * sf * sf;
  }
  double scale(int j, double s) const {
    if (method == TQ_ML_BINS) return ml->tqmlbin->sigmaA[j][bin(s)];
    return tq_calc_ml_cont_scale_factor(ml->tqmlcon, j, s);
  }
  int bin(double s) const {
    const tqmlbin* mb = ml->tqmlbin;
    for (int b = 0; b < mb->nbin; ++b)
      if (mb->range[b][0] <= s && s < mb->range[b][1]) return b;
    return mb->nbin - 1;
  }
};

void sigmaa(double* amp, double* phase) {
  const char* who = "tq_set_map_coef():";
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  const tqml* ml = tq_need(tq_get_tqml(), who, "ML object has not been created \n");
  const tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  // The scaled structure factors and the likelihood parameters are made for
  // the likelihood target only: without it they are absent or stale.
  if (tf->target_type != TQ_TARGET_MLF)
    tq_fail(who,
            "A sigmaA map needs the likelihood parameters of the maximum-likelihood target: "
            "set XTAR TYPE MLF.\n");
  if (ml->method != TQ_ML_BINS && ml->method != TQ_ML_CONTINUOUS)
    tq_fail(who, "Unknown likelihood method %d for a sigmaA map (1 bins, 2 continuous).\n",
            ml->method);
  const char* rwho =
      ml->method == TQ_ML_BINS ? "tq_set_sigmaa_map_coef_bin():" : "tq_set_sigmaa_map_coef_con():";
  const tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), rwho, "tqsyspart object has not been created yet. \n");
  const tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), rwho, "tqrefdata object has not been created yet. \n");
  const tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), rwho, "tqstructfact object has not been created yet. \n");
  const int n = rd->nrefl, np = sp->npart;
  need_fobs(rd, rwho);
  if (!rd->smod || !rd->epsilon || !rd->centric)
    tq_fail(rwho, "The reflection data lack their resolution, multiplicity and centric flags.\n");
  if (!table_covers(sf->a_scaled, np, n) || !table_covers(sf->b_scaled, np, n))
    tq_fail(rwho, "The scaled model structure factors have not been calculated yet.\n");
  if (ml->method == TQ_ML_BINS) {
    const tqmlbin* mb = ml->tqmlbin;
    if (!mb || mb->nbin < 1 || !mb->range || !mb->sigmaA || !mb->sigmaA_wc || mb->npart_alloc < np)
      tq_fail(rwho, "The likelihood parameters have not been estimated yet.\n");
  } else {
    const tqmlcon* mc = ml->tqmlcon;
    if (!mc || !mc->a || mc->npoly < 4 || !mc->k_part || !mc->B_part || mc->npart < np)
      tq_fail(rwho, "The likelihood parameters have not been estimated yet.\n");
  }
  const sigmaa_terms w{rwho, ml, ml->method};

  if (m->FOM) xfree(m->FOM);
  m->FOM = static_cast<double*>(xmalloc(sizeof(double) * (n > 0 ? n : 1),
                                        ml->method == TQ_ML_BINS ? "pssmcb_pf" : "pssmcc_pf"));
  const bool hl = rd->use_hl && rd->HLA && rd->HLB && rd->HLC && rd->HLD;
  auto one = [&](int i) {
    if (weight_is_zero(rd, i)) {
      amp[i] = phase[i] = m->FOM[i] = 0.0;
      return;
    }
    const double s = rd->smod[i];
    double a = 0.0, b = 0.0;
    for (int j = 0; j < np; ++j) {
      const double c = w.scale(j, s);
      a += sf->a_scaled.rows[j][i] * c;
      b += sf->b_scaled.rows[j][i] * c;
    }
    const double fo = rd->FOBS[i];
    double fom = 0.0;
    // An acentric reflection without an observed amplitude carries no
    // phase information: its weight is 0.
    if (rd->centric[i] || fo > 0.0) {
      double f = 0.0, dfa = 0.0, dfb = 0.0;
      tq_calc_ml_refl_fg(rd->centric[i], hl ? 1 : 0, w.var(rd, i), fo, a, b, hl ? rd->HLA[i] : 0.0,
                         hl ? rd->HLB[i] : 0.0, hl ? rd->HLC[i] : 0.0, hl ? rd->HLD[i] : 0.0, &f,
                         &dfa, &dfb, &fom);
    }
    m->FOM[i] = fom;
    double fc = 0.0;
    amp_phase(a, b, &fc, &phase[i]);
    amp[i] = m->u * fom * fo - m->v * fc;
  };
  // Without phase restraints each reflection's weight is a closed form of its
  // own: ranges side by side on threads. With them the phase integrals share
  // their tables' work space, so the reflections go one after another.
  if (hl) {
    for (int i = 0; i < n; ++i) one(i);
    return;
  }
  tq_parallel_for(n, 2048, [&](long i0, long i1) {
    for (int i = static_cast<int>(i0); i < i1; ++i) one(i);
  });
}

}  // namespace

void tq_calc_model_map_coef(double* amp, double* phase) {
  const tqmap* m =
      tq_need(tq_get_tqmap(), "tq_set_map_coef():", "tqmap object has not been created yet \n");
  if (m->map_type == TQ_MAP_TYPE_SIGMAA)
    sigmaa(amp, phase);
  else
    unweighted(amp, phase);
}

void tq_mark_model_for_refit() {
  if (tqscale* sc = tq_get_tqscale()) sc->update_overallscale = 1;
  if (tqml* ml = tq_get_tqml()) ml->update = 1;
  if (tqtargetfunc* tf = tq_get_tqtargetfunc()) tf->update_bulksolvent = 1;
}
