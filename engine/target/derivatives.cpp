// Target structure factors and the reflection target in the space of the
// structure factors: per position of the chosen set the derivatives of the
// target with respect to the real and imaginary parts of the model structure
// factor (ah, bh; ahah, bhbh, ahbh when a Hessian is wanted) and their sum,
// target_ref. Least squares on amplitudes with the fitted scale model (LSF),
// the maximum-likelihood target with parameters by bins or continuous (MLF),
// and least squares with one overall scale (SIM). After a refit of the scale
// or likelihood parameters the per-partition target scale factors, which
// carry the derivatives to each partition's own A and B, are rebuilt.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/likelihood.hpp"
#include "scaling/scale_fit.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "target/target_set.hpp"

namespace {

// exp(-e) with the scale model's cut: 0 beyond an exponent of 30.
inline double cut_exp(double e) {
  // The cut works on one side only: at e = 30 the result is still about 9.4e-14 and just above
  // that it is exactly 0, while a negative e gives a factor above 1 with no limit.
  return e > 30.0 ? 0.0 : std::exp(-e);
}

// What each type writes for one position.
struct want {
  bool g;  // ah, bh
  bool h;  // ahah, bhbh, ahbh
};

// One gradient flag is enough to select both first derivatives, and one Hessian flag selects all
// three second ones. The two groups are independent, so a Hessian can be asked for without ah and
// bh.
want wanted(const tqtargetfunc* tf) {
  return {tf->need_gxyz || tf->need_gb || tf->need_go, tf->need_hxyz || tf->need_hb || tf->need_ho};
}

// Values that were not asked for are dropped here, so a caller may hand over all five whatever the
// flags say. Arrays of a group that is not selected are not touched and may be null.
void store(tqtargetfunc* tf, want w, int i, double a, double b, double aa, double bb, double ab) {
  if (w.g) {
    tf->ah[i] = a;
    tf->bh[i] = b;
  }
  if (w.h) {
    tf->ahah[i] = aa;
    tf->bhbh[i] = bb;
    tf->ahbh[i] = ab;
  }
}

// The selected arrays must cover the set before any position is written.
void need_arrays(tqtargetfunc* tf, want w, int n, const char* who) {
  // An empty set passes even with null arrays, because the loop over its positions then writes
  // nothing.
  if (n <= 0) return;
  if ((w.g && (!tf->ah || !tf->bh || tf->npos < n)) ||
      (w.h && (!tf->ahah || !tf->bhbh || !tf->ahbh || tf->npos < n)))
    tq_fail(who, "the target derivative arrays do not cover the %d reflections of the set.\n", n);
}

// Prints the total, then samples two positions of each block of ten, j and j + 5. The bound n - 10
// keeps j + 5 inside the set: with n = 25 the loop visits j = 0 and 10, and a set of ten positions
// or fewer lists no derivatives.
void debug_listing(const char* tag, const tqtargetfunc* tf, want w, int n, double total) {
  if (!tq_get_verbsys_debug()) return;
  std::printf("DEBUG TARGET %s DER: TARGET = %15.7e", tag, total);
  if (w.g)
    for (int j = 0; j < n - 10; j += 10)
      std::printf("DEBUG TARGET %s DER: Tah/Tbh %8d %15.7e %15.7e %15.7e %15.7e", tag, j, tf->ah[j],
                  tf->bh[j], tf->ah[j + 5], tf->bh[j + 5]);
  if (w.h)
    for (int j = 0; j < n - 10; j += 10)
      std::printf("DEBUG TARGET %s DER: Tahah/Tbhbh %8d %15.7e %15.7e %15.7e %15.7e %15.7e %15.7e",
                  tag, j, tf->ahah[j], tf->bhbh[j], tf->ahbh[j], tf->ahah[j + 5], tf->bhbh[j + 5],
                  tf->ahbh[j + 5]);
}

// Partition rows of A and B (raw or scaled) for reflection-indexed reads.
bool have_rows(const tqsftable& t, int npart, int nrefl) {
  // The table may hold more partitions than asked for, but its reflection count must match
  // exactly, since the rows are read by reflection number and a table left from another data set
  // would give wrong or out-of-range values.
  if (!t.rows || t.ntable < npart || t.nrefl != nrefl) return false;
  for (int p = 0; p < npart; ++p)
    if (!t.rows[p]) return false;
  return true;
}

// Rows of every partition except the bulk-solvent one (whose raw rows may be
// filled by the solvent model).
bool have_atom_rows(const tqsftable& t, int npart, int nrefl) {
  return t.rows && t.ntable >= npart && t.nrefl == nrefl;
}

// The likelihood kernel that computes no more than asked.
double ml_term(want w, int centric, int use_hl, double var, double fo, double A, double B,
               const tqrefdata* rd, int r, double* da, double* db, double* daa, double* dbb,
               double* dab) {
  // The Hendrickson-Lattman columns are read only under use_hl, so they may be null otherwise; the
  // kernels then receive zeros.
  const double hla = use_hl ? rd->HLA[r] : 0.0, hlb = use_hl ? rd->HLB[r] : 0.0;
  const double hlc = use_hl ? rd->HLC[r] : 0.0, hld = use_hl ? rd->HLD[r] : 0.0;
  double f = 0.0, fom = 0.0;
  *da = *db = *daa = *dbb = *dab = 0.0;
  // The Hessian kernel also takes da and db, so it is tested first and serves a request for both
  // orders in one call. When neither order is wanted, the five outputs keep the zeros set above.
  if (w.h)
    tq_calc_ml_refl_fgh(centric, use_hl, var, fo, A, B, hla, hlb, hlc, hld, &f, da, db, daa, dbb,
                        dab, &fom);
  else if (w.g)
    tq_calc_ml_refl_fg(centric, use_hl, var, fo, A, B, hla, hlb, hlc, hld, &f, da, db, &fom);
  else
    tq_calc_ml_refl_f(centric, use_hl, var, fo, A, B, hla, hlb, hlc, hld, &f);
  return f;
}

// The derivatives of one position; a position left out by its weight, or
// one without a model phase, keeps the zeros.
struct pos_derivs {
  double a = 0.0, b = 0.0, aa = 0.0, bb = 0.0, ab = 0.0;
};

// The reflection loop every type shares: each position of the set either
// left out by its weight (zero rows) or given to the type's body, which
// returns its term of the target and fills its derivatives; then the sum,
// stored when asked for, and the debug listing under `tag`.
template <class Body>
void position_loop(tqtargetfunc* tf, want w, const tq_target_set& s, const tqrefdata* rd,
                   const char* tag, Body body) {
  double total = 0.0;
  for (int i = 0; i < s.n; ++i) {
    // Two indices run through all the bodies: i is the position in the chosen set and r the
    // reflection number stored there. Derivative arrays, the bin table and the continuous scale go
    // by i; data columns and structure factor rows go by r.
    const int r = s.list[i];
    pos_derivs d;
    if (!tq_target_weight_out(rd, r)) total += body(i, r, d);
    // The store also runs for positions left out by weight, so that their zeros overwrite whatever
    // an earlier call left in the arrays. Later sums over the set can then include these positions
    // without testing the weight.
    store(tf, w, i, d.a, d.b, d.aa, d.bb, d.ab);
  }
  // Without calc_f the sum is still formed and listed, but target_ref keeps its former value.
  if (tf->calc_f) tf->target_ref = total;
  debug_listing(tag, tf, w, s.n, total);
}

// Checks the columns that the likelihood bodies and ml_term read without further tests. The phase
// columns are required only under use_hl, matching the condition under which ml_term reads them.
void need_ml_columns(const tqrefdata* rd, const char* who) {
  if (rd->nrefl > 0 && (!rd->FOBS || !rd->SIGF || !rd->centric || !rd->epsilon || !rd->smod))
    tq_fail(who, "The reflection data lack FOBS, SIGF or the crystal check's columns.\n");
  if (rd->use_hl && (!rd->HLA || !rd->HLB || !rd->HLC || !rd->HLD))
    tq_fail(who, "The reflection data lack the Hendrickson-Lattman columns.\n");
}

}  // namespace

// Sums (FOBS - F)^2, where F is the amplitude of the scaled sum over partitions. It starts from
// the raw structure factors and applies the scale model itself, so it does not depend on the
// scaled tables being current. The derivatives refer to the scaled total, not to the raw A and B
// of a partition.
void tq_calc_lsf_target_derivatives() {
  const char* who = "tq_calc_lsf_target_derivatives():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, "Linear scaling object has not been created.\n");
  tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "Partition system object has not been created.\n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "Cross-validation object has not been created.\n");
  const tq_target_set s = tq_chosen_target_set(
      c, tf->dataset, who, "Not valid choice for choosing reflection data set.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  const want w = wanted(tf);
  need_arrays(tf, w, s.n, who);
  const int npart = sp->npart;
  if (s.n > 0 && (!rd->FOBS || !rd->smod || !rd->s))
    tq_fail(who, "The reflection data have not been checked against the crystal yet.\n");
  if (s.n > 0 &&
      (!have_rows(sf->a_raw, npart, rd->nrefl) || !have_rows(sf->b_raw, npart, rd->nrefl)))
    tq_fail(who, "The structure factors have not been computed for the current reflections.\n");

  position_loop(tf, w, s, rd, "LST", [&](int, int r, pos_derivs& d) {
    // The argument of the isotropic scale terms is smod squared over four. With smod = 0.5, x is
    // 0.0625, and an overall_b of 20 gives exp(-1.25), about 0.287.
    const double x = rd->smod[r] * rd->smod[r] / 4.0;
    const double N = sc->need_iso_b_overall_scale ? cut_exp(sc->overall_b * x) : 1.0;
    // The fallback is 0 here but 1 for N: a zero O turns the factor 1 - overall_k1 * O below into
    // 1, so overall_k1 drops out when this term is switched off.
    const double O = sc->need_iso_b1_overall_scale ? cut_exp(sc->overall_b1 * x) : 0.0;
    double P = 1.0;
    if (sc->need_aniso_u_overall_scale) {
      const double* u = sc->overall_u_aniso;
      const double a = rd->s[r][0], b = rd->s[r][1], cc = rd->s[r][2];
      // The six values are the symmetric tensor in the order 11, 22, 33, 12, 13, 23. Each
      // off-diagonal element is stored once but occurs twice in the quadratic form, hence the
      // factors of 2.
      const double q = u[0] * a * a + u[1] * b * b + u[2] * cc * cc + 2.0 * u[3] * a * b +
                       2.0 * u[4] * a * cc + 2.0 * u[5] * b * cc;
      P = cut_exp(q);
    }
    // The second term lowers the scale most at small x, where O is largest. With overall_k = 1, N
    // = P = 1, overall_k1 = 0.8 and O = 0.5, K is 1 - 0.4 = 0.6.
    const double K = sc->overall_k * N * (1.0 - sc->overall_k1 * O) * P;
    double sa = 0.0, sb = 0.0;
    for (int p = 0; p < npart; ++p) {
      // Partitions the scale model has no terms for keep k = 1, B = 0.
      const bool own = sc->part_k && sc->part_b && p < sc->npart;
      const double S = own ? sc->part_k[p] * cut_exp(sc->part_b[p] * x) : 1.0;
      sa += S * sf->a_raw.rows[p][r];
      sb += S * sf->b_raw.rows[p][r];
    }
    // K is multiplied in before the amplitude is taken, so the derivatives below are with respect
    // to Ac and Bc and hold no factor of K. The chain to a partition's raw values needs K and S
    // from the target scale table.
    const double Ac = K * sa, Bc = K * sb;
    const double F = std::sqrt(Ac * Ac + Bc * Bc);
    const double wgt = 1.0;
    const double fo = rd->FOBS[r];
    const double D = wgt * (fo - F);
    const double term = wgt * (fo - F) * (fo - F);
    // A zero model amplitude has no phase: the reflection adds its term but
    // no derivative.
    if (F <= 0.0) return term;
    // These are the cosine and sine of the model phase, which is why F must be above zero at this
    // point.
    const double a = Ac / F, b = Bc / F;
    const double F3 = F * F * F;
    // For Ac = 3, Bc = 4 and FOBS = 6, F is 5 and D is 1. The first derivatives are then -1.2 and
    // -1.6, and the second ones 0.464, 1.136 and 1.152. When FOBS equals F, the terms in D vanish
    // and 2aa, 2bb and 2ab remain.
    d = {-2.0 * D * a, -2.0 * D * b, 2.0 * a * a - 2.0 * D * (1.0 / F - Ac * Ac / F3),
         2.0 * b * b - 2.0 * D * (1.0 / F - Bc * Bc / F3), 2.0 * a * b + 2.0 * D * Ac * Bc / F3};
    return term;
  });
}

// Likelihood target with one variance and one sigmaA per partition for each bin. It reads the
// scaled structure factors, so tq_scale_structfactor must have run on the current raw ones; the
// checks below test the shape of the tables, not whether their values are up to date.
void tq_calc_mlf_target_bin_derivatives() {
  const char* who = "tq_calc_mlf_target_bin_derivatives():";
  tqcross* c = tq_need(tq_get_tqcross(), who, "Cross-validation object has not been created.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  const tq_target_set s = tq_chosen_target_set(
      c, tf->dataset, who, "Not valid choice for choosing reflection data set.\n");
  const want w = wanted(tf);
  need_arrays(tf, w, s.n, who);
  // An empty set ends here with a zero target, before the likelihood tables are looked at, so it
  // does not need estimated parameters. The continuous route treats an empty set as an error
  // instead.
  if (s.n <= 0) {
    if (tf->calc_f) tf->target_ref = 0.0;
    return;
  }
  need_ml_columns(rd, who);
  const int npart = sp->npart;
  const tqmlbin* mb = ml->tqmlbin;
  // Rows of sigmaA are read for each partition of the current system, so parameters allocated for
  // fewer partitions are refused.
  if (!mb || !mb->sigmaA || !mb->sigmaA_wc || mb->nbin < 1 || mb->npart_alloc < npart)
    tq_fail(who, "The likelihood parameters by bins have not been estimated yet.\n");
  if (!have_atom_rows(sf->a_scaled, npart, rd->nrefl) ||
      !have_atom_rows(sf->b_scaled, npart, rd->nrefl) ||
      !have_rows(sf->a_scaled, npart, rd->nrefl) || !have_rows(sf->b_scaled, npart, rd->nrefl))
    tq_fail(who, "The scaled structure factors have not been computed yet.\n");
  // The bin table follows the chosen set, which may have changed since the
  // bins were made: it is made again (a pass over the set) before it is read.
  tq_set_ml_whichbin();

  position_loop(tf, w, s, rd, "BIN", [&](int i, int r, pos_derivs& d) {
    int bin = tf->whichbin[i];
    // An index outside the table falls back to the last bin. With 20 bins, both -1 and 20 are read
    // as 19. The rebuild of the target scale uses the same rule, and the two must agree or the
    // gradient would mix parameters of different bins.
    if (bin < 0 || bin >= mb->nbin) bin = mb->nbin - 1;
    const int centric = rd->centric[r];
    const double sig = rd->SIGF[r];
    // The order of these steps matters: the model variance is doubled for a centric reflection
    // before the measurement part is added, so that part is the same for both kinds. With
    // sigmaA_wc = 100, epsilon = 1 and SIGF = 3, the result is 118 for an acentric and 218 for a
    // centric reflection.
    double var = mb->sigmaA_wc[bin] * rd->epsilon[r];
    if (centric) var *= 2.0;
    var += 2.0 * sig * sig;
    double A = 0.0, B = 0.0;
    for (int p = 0; p < npart; ++p) {
      // The derivatives are taken with respect to this weighted sum. The factor sigmaA is
      // therefore not in them, and tq_update_target_scale_factor multiplies it into each
      // partition's scale.
      A += mb->sigmaA[p][bin] * sf->a_scaled.rows[p][r];
      B += mb->sigmaA[p][bin] * sf->b_scaled.rows[p][r];
    }
    const double v = ml_term(w, centric, rd->use_hl, var, rd->FOBS[r], A, B, rd, r, &d.a, &d.b,
                             &d.aa, &d.bb, &d.ab);
    // The logarithm does not depend on A or B, so it changes the target value but not the
    // derivatives already filled in. For var = 100 it takes off 4.605 for an acentric and 2.303
    // for a centric reflection.
    return centric ? v - 0.5 * std::log(var) : v - std::log(var);
  });
}

void tq_calc_mlf_target_con_derivatives() {
  const char* who = "tq_calc_mlf_target_derivatives():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  const tq_target_set s = tq_chosen_target_set(
      c, tf->dataset, who, "Not valid choice for choosing reflection data set.\n");
  // An empty set is an error on this route, whether or not calc_f is set.
  if (s.n <= 0) tq_fail(who, "There is no dataset for ML parameter fittings.\n");
  const want w = wanted(tf);
  need_arrays(tf, w, s.n, who);
  need_ml_columns(rd, who);
  const int npart = sp->npart;
  const tqmlcon* mc = ml->tqmlcon;
  // The variance below reads coefficients 0 to 3 with no further test, so at least four must be
  // there.
  if (!mc || !mc->a || mc->npoly < 4)
    tq_fail(who, "The continuous ML parameters have not been estimated yet.\n");
  if (!have_rows(sf->a_scaled, npart, rd->nrefl) || !have_rows(sf->b_scaled, npart, rd->nrefl))
    tq_fail(who, "The scaled structure factors have not been computed yet.\n");
  // Likewise the continuous scale of every partition and position.
  tq_set_ml_cont_scale_factor();

  const double* cp = mc->a;
  position_loop(tf, w, s, rd, "CON", [&](int i, int r, pos_derivs& d) {
    const double x = rd->smod[r] * rd->smod[r] / 4.0;
    const int centric = rd->centric[r];
    const double sig = rd->SIGF[r];
    // The exponential keeps the model variance positive whatever the fitted coefficients are. The
    // linear coefficient enters with a minus sign: with coefficients 4, 10, 0, 0 and x = 0.1, the
    // value is exp(3), about 20.1, before epsilon is applied.
    double var = std::exp(cp[0] - cp[1] * x + cp[2] * x * x + cp[3] * x * x * x) * rd->epsilon[r];
    if (centric) var *= 2.0;
    var += 2.0 * sig * sig;
    double A = 0.0, B = 0.0;
    for (int p = 0; p < npart; ++p) {
      // The two tables in this product are indexed differently: the continuous scale by position
      // in the set, the structure factors by reflection number.
      A += tf->ml_cont_scale.rows[p][i] * sf->a_scaled.rows[p][r];
      B += tf->ml_cont_scale.rows[p][i] * sf->b_scaled.rows[p][r];
    }
    return ml_term(w, centric, rd->use_hl, var, rd->FOBS[r], A, B, rd, r, &d.a, &d.b, &d.aa, &d.bb,
                   &d.ab);
  });
}

void tq_calc_mlf_target_derivatives() {
  const char* who = "tq_calc_mlf_target_derivatives():";
  tqml* ml = tq_need(tq_get_tqml(), who, "ML object has not been created.\n");
  if (ml->method == TQ_ML_BINS)
    tq_calc_mlf_target_bin_derivatives();
  else if (ml->method == TQ_ML_CONTINUOUS)
    tq_calc_mlf_target_con_derivatives();
  else
    tq_fail(who, "ML parameters must be estimated with bins or continuous function.\n");
}

void tq_calc_sim_target_derivatives() {
  const char* who = "tq_calc_sim_target_derivatives():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created.\n");
  // One overall scale is fitted to a single model contribution, and only row 0 of the raw tables
  // is read below.
  if (sp->npart != 1)
    tq_fail(who, "only one partition is allowed for target function type: sim.\n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created.\n");
  const tq_target_set s = tq_chosen_target_set(
      c, tf->dataset, who, "Not valid choice for choosing reflection data set.\n");
  tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), who, "tqrefdata data object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  // SIM writes ah and bh under any need flag.
  want w = wanted(tf);
  w.g = w.g || w.h;
  need_arrays(tf, w, s.n, who);
  if (s.n > 0 && !rd->FOBS) tq_fail(who, "The reflection data have no FOBS column.\n");
  if (s.n > 0 && (!have_rows(sf->a_raw, 1, rd->nrefl) || !have_rows(sf->b_raw, 1, rd->nrefl)))
    tq_fail(who, "The structure factors have not been computed for the current reflections.\n");
  // With an empty set the raw tables were not checked, so they are not touched; the null pointers
  // are never read because the loops have no positions.
  const double* A = s.n > 0 ? sf->a_raw.rows[0] : nullptr;
  const double* B = s.n > 0 ? sf->b_raw.rows[0] : nullptr;

  double sfo = 0.0, sff = 0.0;
  for (int i = 0; i < s.n; ++i) {
    const int r = s.list[i];
    if (tq_target_weight_out(rd, r)) continue;
    const double F = std::sqrt(A[r] * A[r] + B[r] * B[r]);
    sfo += std::fabs(static_cast<double>(rd->FOBS[r])) * F;
    sff += F * F;
  }
  // The sum is also zero when the weights leave out every position, so that case stops here too,
  // before the division.
  if (s.n > 0 && sff <= 0.0)
    tq_fail(who, "the model structure factors are all zero: the SIM scale is undefined.\n");
  // This k minimises the sum of (|FOBS| - kF)^2 over the positions the target loop will use. For
  // FOBS of 10 and 20 against F of 4 and 8, it is 200 / 80 = 2.5.
  const double k = s.n > 0 ? sfo / sff : 0.0;

  position_loop(tf, w, s, rd, "SIM", [&](int, int r, pos_derivs& d) {
    const double a = A[r], b = B[r];
    const double F = std::sqrt(a * a + b * b);
    const double D = rd->FOBS[r] - k * F;
    const double term = D * D;
    if (F <= 0.0) return term;
    // k is treated as a constant in the derivatives. Because it is the least-squares optimum for
    // non-negative FOBS, its own change adds nothing to the first derivatives; the second ones
    // leave that change out.
    const double t = -2.0 * k * D / F;
    const double F2 = F * F, F3 = F2 * F;
    const double k2 = k * k;
    // These derivatives refer to the raw A and B and already contain k, which is why the target
    // scale of this type is 1. For a = 3, b = 4, k = 2 and FOBS = 11, D is 1, the first
    // derivatives are -2.4 and -3.2, and ahah is 2.368.
    d = {a * t, b * t, 2.0 * k2 * a * a / F2 - 2.0 * k * D / F + 2.0 * k * D * a * a / F3,
         2.0 * k2 * b * b / F2 - 2.0 * k * D / F + 2.0 * k * D * b * b / F3,
         2.0 * k2 * a * b / F2 + 2.0 * k * D * a * b / F3};
    return term;
  });
}

// Builds, for each partition but the solvent one, the factor that turns a derivative of the target
// by the total structure factor into one by the partition's raw A or B. Scale and likelihood
// parameters must be final before the call, because their current values are copied into the
// table.
void tq_update_target_scale_factor() {
  const char* who = "tq_update_target_scale_factor():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet.\n");
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, "Linear scaling object has not been created.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  const tq_target_set s = tq_chosen_target_set(
      c, tf->dataset, who, "Not valid choice for choosing reflection data set.\n");
  if (s.n <= 0) tq_fail(who, "No reflection defined to calculate target gradient.\n");
  const int npart = sp->npart;
  const bool sim = tf->target_type == TQ_TARGET_SIM;
  const bool mlf = tf->target_type == TQ_TARGET_MLF;
  const tqrefdata* rd = tq_get_tqrefdata();
  // The amplitude scale factors are not read for the SIM type, so their absence is an error only
  // for the other types. They are indexed by reflection, hence the match of the reflection counts.
  if (!sim) {
    if (!sc->ls_scale_factor || sc->nls_scale_factor < npart || !rd || sc->nrefl != rd->nrefl)
      tq_fail(who,
              "The scale factors have not been set for the current partitions and "
              "reflections.\n");
  }
  if (mlf && ml->method == TQ_ML_BINS) {
    const tqmlbin* mb = ml->tqmlbin;
    if (!mb || !mb->sigmaA || mb->npart_alloc < npart)
      tq_fail(who, "The likelihood parameters by bins have not been estimated yet.\n");
    // The bin indices go by position in the set, so they are made again for the current set before
    // the loop below reads them.
    tq_set_ml_whichbin();
  }
  if (mlf && ml->method == TQ_ML_CONTINUOUS) tq_set_ml_cont_scale_factor();

  tqtargettable& t = tf->target_scale;
  if (t.rows) {
    // The old rows are released by the old table's own count, since the number of partitions may
    // have changed since it was built.
    for (int p = 0; p < t.ntable; ++p) tq_free_array(t.rows[p]);
    tq_free_array(t.rows);
  }
  t.ntable = t.npos = 0;
  t.rows = tq_alloc_array<double*>(npart, "putsf_sf");
  t.ntable = npart;
  t.npos = s.n;
  for (int p = 0; p < npart; ++p) {
    t.rows[p] = nullptr;
    // The solvent partition's row stays null, so a reader of the table must skip that partition or
    // test the pointer.
    if (p == sp->solvent_part) continue;
    double* row = tq_alloc_array<double>(s.n, "putsf_sfi");
    t.rows[p] = row;
    for (int i = 0; i < s.n; ++i) {
      if (sim) {
        row[i] = 1.0;
        continue;
      }
      const int r = s.list[i];
      double m = 1.0;
      if (mlf && ml->method == TQ_ML_BINS) {
        int bin = tf->whichbin[i];
        if (bin < 0 || bin >= ml->tqmlbin->nbin) bin = ml->tqmlbin->nbin - 1;
        m = ml->tqmlbin->sigmaA[p][bin];
      } else if (mlf && ml->method == TQ_ML_CONTINUOUS) {
        m = tf->ml_cont_scale.rows[p][i];
      }
      // The product follows the chain rule: the amplitude scale acts on the raw value first, then
      // the likelihood factor. A scale of 0.9 with a sigmaA of 0.8 gives 0.72; for LSF the second
      // factor stays 1.
      row[i] = sc->ls_scale_factor[p][r] * m;
    }
  }
}

// Runs one evaluation in a fixed order: refit the overall scale if asked, rescale the structure
// factors and refit the likelihood parameters for MLF, compute the derivatives, then rebuild the
// target scale table. Each step reads what the earlier ones wrote, so they cannot be swapped.
void tq_calc_target_derivatives() {
  const char* who = "tq_calc_target_derivatives():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  bool refit = false;
  // The SIM type fits its own scale, so a pending request is left set and is served by a later
  // call with another type.
  if (sc->update_overallscale && tf->target_type != TQ_TARGET_SIM) {
    tq_opt_tqscale_param();
    // The per-reflection factors are derived from the parameters just fitted and must follow them.
    // Clearing the flag afterwards makes one request cause one refit.
    tq_set_ls_scale_factor();
    sc->update_overallscale = 0;
    refit = true;
  }
  if (tf->calc_derivatives) {
    switch (tf->target_type) {
      case TQ_TARGET_LSF:
        tq_calc_lsf_target_derivatives();
        break;
      case TQ_TARGET_MLF:
        // This runs on each MLF evaluation, ahead of both the parameter estimate and the
        // derivatives, because the likelihood routes read the scaled tables and not the raw ones.
        tq_scale_structfactor();
        if (ml->update) {
          tq_calc_ml_param();
          ml->update = 0;
          if (ml->method == TQ_ML_CONTINUOUS) tq_set_ml_cont_scale_factor();
          refit = true;
        }
        tq_calc_mlf_target_derivatives();
        break;
      case TQ_TARGET_SIM:
        tq_calc_sim_target_derivatives();
        break;
      default:
        tq_fail(who, "Unknow target function type : %d\n", tf->target_type);
    }
  }
  // A set or partition count that changed since the last rebuild would make
  // the gradient read past the table: it is rebuilt then too.
  const tqsyspart* sp = tq_get_tqsyspart();
  const tqtargettable& t = tf->target_scale;
  const int n = tq_get_target_set_size(tf->dataset);
  const bool stale = !t.rows || (sp && t.ntable != sp->npart) || t.npos != n;
  // A refit forces a rebuild even when no derivatives were asked for. A table that is merely stale
  // is rebuilt only when derivatives are wanted and the set is not empty, since the rebuild stops
  // with an error on an empty set.
  if (refit || (tf->calc_derivatives && stale && n > 0)) tq_update_target_scale_factor();
}

// Least-squares derivatives over all reflections of the data, not over the chosen set, using
// partition 0 alone. It replaces ah, bh and target_ref and sets the R factor, so the set-based
// derivatives must be computed again before they are used.
void tq_calc_target_derivatives_debug() {
  const char* who = "tq_calc_target_derivatives_debug():";
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet.\n");
  if (rd->nrefl <= 0 || !rd->FOBS) tq_fail(who, "There is no reflection data has been set.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  const int n = rd->nrefl;
  if (!have_rows(sf->a_raw, 1, n) || !have_rows(sf->b_raw, 1, n))
    tq_fail(who, "The calculated structure factor has not been set up yet.\n");
  tqrfactor* rf = tq_need(tq_get_tqrfactor(), who, "tqrfactor object has not been created yet.\n");
  const double* A = sf->a_raw.rows[0];
  const double* B = sf->b_raw.rows[0];
  double so = 0.0, sc = 0.0;
  for (int r = 0; r < n; ++r) {
    if (tq_target_weight_out(rd, r)) continue;
    so += std::fabs(static_cast<double>(rd->FOBS[r]));
    sc += std::sqrt(A[r] * A[r] + B[r] * B[r]);
  }
  // This scale is the ratio of the summed amplitudes, unlike the least-squares one of the SIM
  // type: sums of 300 and 150 give k = 2. With no model amplitude at all it is 0, and no division
  // takes place.
  const double k = sc > 0.0 ? so / sc : 0.0;
  // Indexed by reflection, not by position: the arrays are made again.
  tq_free_array(tf->ah);
  tq_free_array(tf->bh);
  tf->ah = tq_alloc_array<double>(n, "pst_f_ah");
  tf->bh = tq_alloc_array<double>(n, "pst_f_bh");
  tf->npos = n;
  double sum_e = 0.0, sum_fo = 0.0, sum_e2 = 0.0;
  for (int r = 0; r < n; ++r) {
    tf->ah[r] = tf->bh[r] = 0.0;
    if (tq_target_weight_out(rd, r)) continue;
    const double F = std::sqrt(A[r] * A[r] + B[r] * B[r]);
    const double e = rd->FOBS[r] - k * F;
    if (F > 0.0) {
      const double g = -2.0 * k * e / F;
      tf->ah[r] = A[r] * g;
      tf->bh[r] = B[r] * g;
    }
    sum_e += std::fabs(e);
    sum_fo += rd->FOBS[r];
    sum_e2 += e * e;
  }
  // The R factor uses the same k as the derivatives and is set to 0 when the observed sum is not
  // positive.
  rf->r = sum_fo > 0.0 ? sum_e / sum_fo : 0.0;
  tf->target_ref = sum_e2;
}
