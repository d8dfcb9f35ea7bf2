// Likelihood parameters as continuous functions of resolution: the Fwc scale
// model (k, B, the Babinet solvent term, k_i and B_i per partition) and
// ln SigmaA_wc as a cubic in x = |s|^2/4, their targets with exact gradients
// and Hessians, the vector transfers of the fits and the initial guess.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/newton.hpp"
#include "scaling/scaling.hpp"

int tq_get_ml_dataset_list(const tqcross* c, int dataset, const int** list) {
  *list = nullptr;
  // Dataset 1 selects the free reflections, 2 the working ones and 3 the complete order. The list
  // still belongs to the cross-validation record and must not be freed. A missing record, a
  // missing list or another number gives a count of 0, which the parameter fits treat as an error.
  if (!c) return 0;
  switch (dataset) {
    case 1:
      *list = c->free;
      return c->free ? c->nfree : 0;
    case 2:
      *list = c->work;
      return c->work ? c->nwork : 0;
    case 3:
      *list = c->order;
      return c->order ? c->nrefl : 0;
    default:
      return 0;
  }
}

void tq_need_ml_columns(const tqrefdata* rd, const char* who) {
  // Separates columns that come with the data from those derived with the crystal, so the message
  // tells which step is missing. After this check the loops may read all five columns directly.
  if (!rd->FOBS || !rd->SIGF)
    tq_fail(who, "The reflection data have no FOBS and SIGF columns for the ML fits.\n");
  if (!rd->centric || !rd->epsilon || !rd->smod)
    tq_fail(who, "The reflection data have not been checked against the crystal yet.\n");
}

int tq_ml_skip_reflection(const tqrefdata* rd, int r) {
  // A weight column is optional; where it exists, a reflection with almost no weight stays out of
  // all sums.
  if (rd->WT && rd->WT[r] < 1e-5f) return 1;
  // An acentric reflection needs an amplitude above zero. A centric one with zero amplitude is
  // kept. The test is written as a negated comparison, so an amplitude that is not a number is
  // skipped as well.
  return !rd->centric[r] && !(rd->FOBS[r] > 0.0f);
}

namespace {

constexpr const char* kNoDataset = "There is no dataset for ML parameter fittings\n";

bool verbose(const tqverbsys* v) {
  return v->verb_ml > 1 || v->verb_ml == -2;
}
bool report(const tqverbsys* v) {
  return v->verb_ml > 0 || v->verb_ml == -1;
}

// Element 0 of the bound is the lower limit and element 1 the upper, and the lower one wins if the
// value is below it.
double clampd(double v, const double b[2]) {
  return v < b[0] ? b[0] : (v > b[1] ? b[1] : v);
}

// The solvent factor G = ksol e^(-Bsol x) clamped into [1e-4, 1 - 1e-4].
double solvent_g(double ksol, double h) {
  // The second argument is the exponential itself, not x. With ksol at its default of 0 the lower
  // limit applies, so the solvent term starts as 1 - 0.0001 = 0.9999 and not exactly 1.
  double g = ksol * h;
  if (g < 1e-4) g = 1e-4;
  if (g > 1.0 - 1e-4) g = 1.0 - 1e-4;
  return g;
}

double sigma_wc(const tqmlcon* mc, double x) {
  // The linear term carries a minus sign, so a positive a[1] makes the variance fall with
  // resolution. The exponential keeps the variance positive for any coefficients.
  // tq_calc_ml_sigwc_basis has to use the same signs, or its derivatives no longer belong to this
  // function.
  const double* a = mc->a;
  return std::exp(a[0] - a[1] * x + a[2] * x * x + a[3] * x * x * x);
}

// The records every continuous target reads, fetched in the order of its
// messages.
struct cont_inputs {
  tqml* ml;
  tqmlcon* mc;
  tqsyspart* sp;
  tqrefdata* rd;
  tqstructfact* sf;
  int n;
  const int* list;
  int npart;
};

void need_sf(const tqstructfact* sf, int npart, int nrefl, const char* who) {
  // The continuous method works on the raw structure factors, because its own k and B terms do the
  // scaling. Tables larger than required pass.
  if (!sf->a_raw.rows || !sf->b_raw.rows || sf->a_raw.ntable < npart || sf->b_raw.ntable < npart ||
      sf->a_raw.nrefl < nrefl || sf->b_raw.nrefl < nrefl)
    tq_fail(who, "The model structure factors have not been computed yet.\n");
  for (int p = 0; p < npart; ++p)
    if (!sf->a_raw.rows[p] || !sf->b_raw.rows[p])
      tq_fail(who, "The model structure factors have not been computed yet.\n");
}

void need_params(const tqmlcon* mc, int npart, const char* who) {
  // One test of k_part stands for all per-partition arrays, since tq_init_ml_param_cont allocates
  // them together. The polynomial must have exactly 4 coefficients, the number that sigma_wc and
  // the basis are written for.
  if (!mc || !mc->a || mc->npoly != 4 || !mc->k_part || mc->npart < npart)
    tq_fail(who, "The continuous ML parameters have not been initialised yet.\n");
}

// Awc, Bwc of reflection r under the current Fwc parameters.
void scaled_model(const tqmlcon* mc, const tqstructfact* sf, int npart, int r, double x,
                  double* awc, double* bwc) {
  // The overall part is computed once and applied after the sum over the partitions. The same
  // product appears in tq_calc_ml_cont_scale_factor and, split into factors, in
  // tq_calc_ml_Fwc_deriv_cont; a change to the model has to be made in all three.
  double kE = mc->k * std::exp(-mc->B * x);
  if (mc->babinet) kE *= 1.0 - solvent_g(mc->ksol, std::exp(-mc->Bsol * x));
  double sa = 0.0, sb = 0.0;
  for (int p = 0; p < npart; ++p) {
    const double q = mc->k_part[p] * std::exp(-mc->B_part[p] * x);
    sa += q * sf->a_raw.rows[p][r];
    sb += q * sf->b_raw.rows[p][r];
  }
  *awc = kE * sa;
  *bwc = kE * sb;
}

void hl_of(const tqrefdata* rd, int r, int* use_hl, double hl[4]) {
  *use_hl = rd->use_hl && rd->HLA && rd->HLB && rd->HLC && rd->HLD;
  if (*use_hl) {
    hl[0] = rd->HLA[r];
    hl[1] = rd->HLB[r];
    hl[2] = rd->HLC[r];
    hl[3] = rd->HLD[r];
  } else {
    // Zeros give the likelihood functions defined arguments when phase information is absent or
    // incomplete.
    hl[0] = hl[1] = hl[2] = hl[3] = 0.0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Scale factor and parameter vector
// ---------------------------------------------------------------------------

double tq_calc_ml_cont_scale_factor(const tqmlcon* mc, int i, double s) {
  // The factor that scaled_model applies to one partition, here as a function of |s| itself. For
  // |s| = 0.5, x is 0.0625; with k = 1, B = 20, no solvent term and a neutral partition the factor
  // is exp(-1.25), about 0.287. The index i is not checked here.
  const double x = s * s * 0.25;
  double f = mc->k * std::exp(-mc->B * x);
  if (mc->babinet) f *= 1.0 - solvent_g(mc->ksol, std::exp(-mc->Bsol * x));
  return f * mc->k_part[i] * std::exp(-mc->B_part[i] * x);
}

int tq_get_ml_nparam_cont(int* n) {
  const char* who = "tq_get_ml_nparam_cont():";
  tqml* ml = tq_need(tq_get_tqml(), who, "ML object has not been created \n");
  tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "System partition object has not been created yet. \n");
  tqmlcon* mc = ml->tqmlcon;
  need_params(mc, sp->npart, who);
  // The refine flags are added up as numbers, so they must be 0 or 1. With the default flags and
  // two partitions the count is 4 without the solvent term (k, B, k_1, B_1) and 6 with it.
  int count = mc->refine_k + mc->refine_B;
  if (mc->babinet) count += mc->refine_ksol + mc->refine_Bsol;
  for (int p = 0; p < sp->npart; ++p) count += mc->refine_k_part[p] + mc->refine_B_part[p];
  // Stored as well as returned, because the upload and download compare their vector length with
  // this field. After a change of flags or partitions this function must run before the next
  // transfer.
  mc->nparam = count;
  *n = count;
  return count;
}

namespace {

// Walks the refined Fwc parameters in vector order.
template <class F>
void walk_fwc(tqmlcon* mc, int npart, F f) {
  // This order defines the parameter vector: k, B, ksol, Bsol, then k and B of each partition,
  // leaving out what is not refined. The push calls in tq_calc_ml_Fwc_deriv_cont must follow the
  // same order, otherwise gradients land on the wrong parameters. Values are passed by reference
  // so the upload can write them.
  if (mc->refine_k) f(mc->k, mc->k_bound);
  if (mc->refine_B) f(mc->B, mc->B_bound);
  if (mc->babinet) {
    if (mc->refine_ksol) f(mc->ksol, mc->ksol_bound);
    if (mc->refine_Bsol) f(mc->Bsol, mc->Bsol_bound);
  }
  for (int p = 0; p < npart; ++p) {
    if (mc->refine_k_part[p]) f(mc->k_part[p], mc->k_part_bound);
    if (mc->refine_B_part[p]) f(mc->B_part[p], mc->B_part_bound);
  }
}

tqmlcon* fwc_transfer_records(const char* who, int n, int* npart) {
  tqml* ml = tq_need(tq_get_tqml(), who, "ML object has not been created yet.\n");
  tqmlcon* mc = ml->tqmlcon;
  tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "System partition object has not been created yet. \n");
  need_params(mc, sp->npart, who);
  // A vector of another length would shift values between parameters, so it is refused. The
  // reference is the count last stored by tq_get_ml_nparam_cont.
  if (n != mc->nparam)
    tq_fail(who, "Number of sigma_wc parameters updated is not the same as defined.\n");
  *npart = sp->npart;
  return mc;
}

}  // namespace

int tq_upload_ml_Fwc_cont(int n, double* x) {
  int npart;
  tqmlcon* mc = fwc_transfer_records("tq_upload_ml_Fwc_cont():", n, &npart);
  int j = 0;
  // Stored values are held within their bounds, but x itself is not changed. A minimiser that
  // steps outside gets the target at the bound.
  walk_fwc(mc, npart, [&](double& v, const double* b) { v = clampd(x[j++], b); });
  return n;
}

int tq_download_ml_Fwc_cont(int n, double* x) {
  int npart;
  tqmlcon* mc = fwc_transfer_records("tq_download_ml_Fwc_cont():", n, &npart);
  int j = 0;
  // Reads in the same walk as the upload, so element j means the same parameter in both
  // directions.
  walk_fwc(mc, npart, [&](double& v, const double*) { x[j++] = v; });
  return n;
}

namespace {

tqmlcon* sigma_transfer_records(const char* who, int n) {
  tqml* ml = tq_need(tq_get_tqml(), who, "ML object has not been created yet.\n");
  tqmlcon* mc = ml->tqmlcon;
  // The four coefficients are always fitted together; there are no refine flags for them as there
  // are for the Fwc parameters.
  if (!mc || !mc->a || n != mc->npoly || n != 4)
    tq_fail(who, "Number of sigma_wc parameters updated is not the same as defined.\n");
  return mc;
}

}  // namespace

int tq_upload_ml_sigma_cont(int n, double* x) {
  tqmlcon* mc = sigma_transfer_records("tq_upload_ml_sigma_cont():", n);
  // No bounds apply here, unlike for the Fwc parameters, because the exponential gives a positive
  // variance for any finite coefficients.
  for (int j = 0; j < n; ++j) mc->a[j] = x[j];
  std::fflush(stdout);
  return n;
}

int tq_download_ml_sigma_cont(int n, double* x) {
  tqmlcon* mc = sigma_transfer_records("tq_download_ml_sigma_cont():", n);
  for (int j = 0; j < n; ++j) x[j] = mc->a[j];
  return n;
}

// ---------------------------------------------------------------------------
// Initialisation, initial guess, changes
// ---------------------------------------------------------------------------

void tq_init_ml_param_cont() {
  const char* who = "tq_init_ml_param_cont():";
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml has not been created \n");
  tqmlcon* mc = tq_need(ml->tqmlcon, who, "tqml has not been created \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  // Prepares the arrays and then sets all values to their defaults. It runs at the start of each
  // estimation, so a continuous estimation never continues from the previous one.
  const int npart = sp->npart;
  if (npart < 1) tq_fail(who, "There are no partitions defined.\n");
  // The per-partition arrays follow the partition count: a later estimation
  // with more partitions gets arrays of its own size.
  if (mc->k_part && mc->npart != npart) {
    tq_free_array(mc->k_part);
    tq_free_array(mc->B_part);
    tq_free_array(mc->k_part_save);
    tq_free_array(mc->B_part_save);
    tq_free_array(mc->refine_k_part);
    tq_free_array(mc->refine_B_part);
  }
  // Reached on first use and after the release above, so it relies on k_part being null once
  // freed. All six arrays are made together with npart, which keeps their sizes in step.
  if (!mc->k_part) {
    mc->k_part = tq_alloc_array<double>(npart, "pimpc_kp");
    mc->B_part = tq_alloc_array<double>(npart, "pimpc_bp");
    mc->k_part_save = tq_alloc_array<double>(npart, "pimpc_kps");
    mc->B_part_save = tq_alloc_array<double>(npart, "pimpc_bps");
    mc->refine_k_part = tq_alloc_array<int>(npart, "pimpc_rkp");
    mc->refine_B_part = tq_alloc_array<int>(npart, "pimpc_rbp");
    mc->npart = npart;
  }
  // The coefficients do not depend on the partitions, so this pair is allocated once and survives
  // a change of their number.
  if (!mc->a) {
    mc->npoly = 4;
    mc->a = tq_alloc_array<double>(4, "pimpc_sp");
    mc->a_save = tq_alloc_array<double>(4, "pimpc_sps");
    for (int j = 0; j < 4; ++j) mc->a[j] = mc->a_save[j] = 0.0;
  }
  tq_make_ml_param_cont_default();
}

namespace {

// The start of the overall k and B: a line through 0.5 ln(<Fo^2>/<|F|^2>)
// of resolution shells against x = |s|^2/4. From k = 1, B = 0 a model far
// from the data's fall-off (B of 10 or more at 1.6 A) sends the first Newton
// steps to k at its lower bound, where the likelihood is flat in every
// model parameter (I0 and cosh are even in |F|) and no fit comes back.
void start_overall_scale(tqmlcon* mc) {
  const tqrefdata* rd = tq_get_tqrefdata();
  const tqcross* c = tq_get_tqcross();
  const tqstructfact* sf = tq_get_tqstructfact();
  const tqml* ml = tq_get_tqml();
  const tqsyspart* sp = tq_get_tqsyspart();
  // Any missing record or column means no estimate. The function then returns without a message,
  // and the caller's k = 1 and B = 0 stay in place; the same holds for the other early returns
  // below.
  if (!rd || !c || !sf || !ml || !sp || !rd->FOBS || !rd->smod || !rd->centric) return;
  const int* list;
  const int n = tq_get_ml_dataset_list(c, ml->dataset, &list);
  const int npart = sp->npart;
  if (n <= 0 || !sf->a_raw.rows || sf->a_raw.ntable < npart || sf->a_raw.nrefl < rd->nrefl ||
      !sf->b_raw.rows || sf->b_raw.ntable < npart || sf->b_raw.nrefl < rd->nrefl)
    return;
  constexpr int kShells = 20;
  // The shells are laid out over the chosen dataset only, from x = 0 up to its largest value.
  double xmax = 0.0;
  for (int j = 0; j < n; ++j) xmax = std::fmax(xmax, rd->smod[list[j]] * rd->smod[list[j]] * 0.25);
  if (!(xmax > 0.0) || !std::isfinite(xmax)) return;
  double fo2[kShells] = {}, fc2[kShells] = {}, xs[kShells] = {};
  int cnt[kShells] = {};
  for (int j = 0; j < n; ++j) {
    const int h = list[j];
    if (tq_ml_skip_reflection(rd, h)) continue;
    double A = 0.0, B = 0.0;
    for (int p = 0; p < npart; ++p) {
      // Partitions are added with unit weight, because their own k and B still have their neutral
      // defaults at this point.
      A += sf->a_raw.rows[p][h];
      B += sf->b_raw.rows[p][h];
    }
    const double x = rd->smod[h] * rd->smod[h] * 0.25;
    // Shells are equally wide in x, since the fitted line is linear in x. The reflection at xmax
    // gives exactly 20 and is put back into shell 19.
    int k = static_cast<int>(x / xmax * kShells);
    if (k >= kShells) k = kShells - 1;
    fo2[k] += double(rd->FOBS[h]) * double(rd->FOBS[h]);
    fc2[k] += A * A + B * B;
    xs[k] += x;
    ++cnt[k];
  }
  double N = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int k = 0; k < kShells; ++k) {
    // Shells without reflections, or with a zero sum on either side, have no usable logarithm and
    // are left out.
    if (cnt[k] < 1 || !(fo2[k] > 0.0) || !(fc2[k] > 0.0)) continue;
    // If Fo is about k * exp(-B * x) * |F|, then half the log of the ratio of squares is ln k - B
    // * x. The intercept gives k and the negative slope gives B. The count as weight lets
    // well-filled shells decide.
    const double w = cnt[k], x = xs[k] / cnt[k], y = 0.5 * std::log(fo2[k] / fc2[k]);
    N += w;
    sx += w * x;
    sy += w * y;
    sxx += w * x * x;
    sxy += w * x * y;
  }
  if (N <= 0.0) return;
  // The determinant of the weighted line fit. Two shells of weight 1 at x = 0 and 0.1 with y = 0
  // and -1 give a determinant of 0.01, ln k = 0 and B = 10, so k = 1.
  const double det = N * sxx - sx * sx;
  double lnk = sy / N, B = 0.0;
  // With only one distinct x the slope is undefined. The limit is relative to N * sxx, so it does
  // not depend on the number of reflections. In that case the mean of y sets k and B stays 0.
  if (det > 1e-12 * N * sxx) {
    lnk = (sy * sxx - sxy * sx) / det;
    B = -(N * sxy - sx * sy) / det;
  }
  if (!std::isfinite(lnk) || !std::isfinite(B)) return;
  // The estimate is held within the same bounds the uploads use, so the first vector a fit
  // downloads is already valid.
  mc->k = clampd(std::exp(lnk), mc->k_bound);
  mc->B = clampd(B, mc->B_bound);
}

}  // namespace

void tq_make_ml_param_cont_default() {
  const char* who = "tq_make_ml_param_cont_default():";
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml has not been created \n");
  tqmlcon* mc = tq_need(ml->tqmlcon, who, "tqml has not been created \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  need_params(mc, sp->npart, who);
  // These neutral values must be set before start_overall_scale, which may return early and leave
  // them as the start.
  mc->k = 1.0;
  mc->B = 0.0;
  mc->ksol = 0.0;
  mc->Bsol = 0.0;
  // All refine flags are switched on again at each call, so flags set before an estimation do not
  // survive it. The solvent pair counts as refined only while babinet is on.
  mc->refine_k = mc->refine_B = mc->refine_ksol = mc->refine_Bsol = 1;
  for (int p = 0; p < mc->npart; ++p) {
    mc->k_part[p] = 1.0;
    mc->B_part[p] = 0.0;
    mc->k_part_save[p] = 1.0;
    mc->B_part_save[p] = 0.0;
    // The overall k and B carry partition 0.
    mc->refine_k_part[p] = p == 0 ? 0 : 1;
    mc->refine_B_part[p] = p == 0 ? 0 : 1;
  }
  // The order matters: the variance guess below compares the data with the model under the k and B
  // set here. With k = 1 on badly scaled data, the scale error would be taken for model error.
  start_overall_scale(mc);
  double a, b;
  tq_make_ml_sigwc_param_ig(&a, &b);
  mc->a[0] = a;
  // The guess returns b for exp(a - b * x), the same sign convention as a[1] in sigma_wc, so it is
  // copied without a change of sign. The square and cubic terms start at zero and are left to the
  // fit.
  mc->a[1] = b;
  mc->a[2] = 0.0;
  mc->a[3] = 0.0;
}

void tq_make_ml_sigwc_param_ig(double* a_out, double* b_out) {
  const char* who = "tq_make_ml_sigwc_param_ig():";
  tqverbsys* vs =
      tq_need(check_and_get_tqverbsys(), who, "tqverbsys object has not been created yet.\n");
  tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), who, "Reflection data object has not been created yet. \n");
  tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "System partition object has not been created yet. \n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "Cross-validation object has not been created \n");
  tqml* ml = tq_need(tq_get_tqml(), who, "ML object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet \n");
  // Gives each reflection its own variance by the fixed-point idea of the binned update, then fits
  // a straight line to the logarithms. The line is a start for the cubic, so the solvent term and
  // the partition scales are left out.
  const int* list;
  const int n = tq_get_ml_dataset_list(c, ml->dataset, &list);
  if (n <= 0) tq_fail(who, "%s", kNoDataset);
  const int npart = sp->npart;
  tq_need_ml_columns(rd, who);
  need_sf(sf, npart, rd->nrefl, who);
  const tqmlcon* mc = ml->tqmlcon;
  tq_scratch<double> s2(static_cast<std::size_t>(n), "pmmspi_sw");
  for (int j = 0; j < n; ++j) s2[j] = 1.0;
  for (int round = 0; round < ml->sigmaA_wc_ncyc; ++round) {
    for (int j = 0; j < n; ++j) {
      const int h = list[j];
      if (tq_ml_skip_reflection(rd, h)) {
        // Only a placeholder. The line fit below skips the same reflections, so this value never
        // enters it.
        s2[j] = 1.0;
        continue;
      }
      double A = 0.0, B = 0.0;
      for (int p = 0; p < npart; ++p) {
        A += sf->a_raw.rows[p][h];
        B += sf->b_raw.rows[p][h];
      }
      // The model under the overall scale the fits start from.
      const double ks = mc ? mc->k * std::exp(-mc->B * rd->smod[h] * rd->smod[h] * 0.25) : 1.0;
      const double F = ks * std::sqrt(A * A + B * B), fo = rd->FOBS[h], eps = rd->epsilon[h];
      const double v = eps * s2[j];
      // The argument for centric reflections is half the acentric one, matching the doubled
      // variance of the binned code. With fo 10, F 8, epsilon 1 and variance 1 a centric
      // reflection has tanh(80) = 1, an error of 4 and, after halving, a new variance of 2.
      const double m =
          rd->centric[h] ? std::tanh(fo * F / v) : tq_bessel_i1_ratio(2.0 * fo * F / v);
      double e = (fo * fo + F * F - 2.0 * F * fo * m) / eps;
      if (rd->centric[h]) e *= 0.5;
      // The floor of 1.0 makes the logarithm taken below zero or more and keeps the next round
      // from dividing by zero.
      s2[j] = e < 1.0 ? 1.0 : e;
    }
  }
  double N = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int j = 0; j < n; ++j) {
    const int h = list[j];
    if (tq_ml_skip_reflection(rd, h)) continue;
    // Unlike the k and B start, no shells are used here: each reflection that is not skipped is
    // one point of weight 1.
    const double x = rd->smod[h] * rd->smod[h] * 0.25, y = std::log(s2[j]);
    N += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double det = N * sxx - sx * sx;
  double a = 1.0, b = 0.0;
  // b is the negative slope, to match exp(a - b * x). Points (0, 3) and (0.1, 1) give det = 0.01,
  // a = 3 and b = 20. If the determinant is exactly zero, for instance with no usable reflection,
  // a = 1 and b = 0 remain.
  if (det != 0.0) {
    a = (sy * sxx - sxy * sx) / det;
    b = (sx * sy - N * sxy) / det;
  }
  *a_out = a;
  *b_out = b;
  if (tq_get_verbsys_debug()) std::printf("DEBUG SIGWC PARAM IG: %15.7e  %15.7e", a, b);
  // Printed for any verb_ml other than 0, negative levels included, which is wider than the report
  // test used by the fits.
  if (vs->verb_ml != 0) {
    std::printf(" Initial gauess in Sigma = exp(a - b*s*s/4): \n");
    std::printf(" a = %10.4f  b = %10.4f \n", a, b);
    std::fflush(stdout);
  }
}

void tq_get_ml_param_delta_cont(double* delta_Fwc, double* delta_sigmaA_wc) {
  const char* who = "tq_get_ml_param_delta_cont():";
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  tqmlcon* mc = ml->tqmlcon;
  need_params(mc, sp->npart, who);
  double num = 0.0, den = 0.0;
  // The change is measured relative to the current values, while the binned version divides by the
  // saved ones. The order of the results also differs: here the Fwc change comes first and the
  // variance change second.
  auto add = [&](double v, double s) {
    num += std::fabs(v - s);
    den += std::fabs(v);
  };
  // All refined parameters share one ratio, so large numbers dominate it. If k goes from 1.0 to
  // 1.1 while B stays at 20, the change is 0.1 / 21.1, about 0.005, far below the 0.05 at which
  // the cycle may stop.
  if (mc->refine_k) add(mc->k, mc->k_save);
  if (mc->refine_B) add(mc->B, mc->B_save);
  if (mc->babinet) {
    if (mc->refine_ksol) add(mc->ksol, mc->ksol_save);
    if (mc->refine_Bsol) add(mc->Bsol, mc->Bsol_save);
  }
  for (int p = 0; p < sp->npart; ++p) {
    if (mc->refine_k_part[p]) add(mc->k_part[p], mc->k_part_save[p]);
    if (mc->refine_B_part[p]) add(mc->B_part[p], mc->B_part_save[p]);
  }
  *delta_Fwc = num / (den + 1e-15);
  // The sums are shared with the first ratio through the lambda, so they must be cleared before
  // the coefficients are added.
  num = den = 0.0;
  for (int j = 0; j < 4; ++j) add(mc->a[j], mc->a_save[j]);
  *delta_sigmaA_wc = num / (den + 1e-15);
}

void tq_save_ml_param_cont() {
  const char* who = "tq_save_ml_param_cont():";
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  tqmlcon* mc = ml->tqmlcon;
  need_params(mc, sp->npart, who);
  // Only refined parameters are saved, the same selection that tq_get_ml_param_delta_cont
  // compares. The call must come after that comparison, or the next one would measure no change.
  if (mc->refine_k) mc->k_save = mc->k;
  if (mc->refine_B) mc->B_save = mc->B;
  if (mc->babinet) {
    if (mc->refine_ksol) mc->ksol_save = mc->ksol;
    if (mc->refine_Bsol) mc->Bsol_save = mc->Bsol;
  }
  for (int p = 0; p < sp->npart; ++p) {
    if (mc->refine_k_part[p]) mc->k_part_save[p] = mc->k_part[p];
    if (mc->refine_B_part[p]) mc->B_part_save[p] = mc->B_part[p];
  }
  for (int j = 0; j < 4; ++j) mc->a_save[j] = mc->a[j];
}

// ---------------------------------------------------------------------------
// Model derivatives
// ---------------------------------------------------------------------------

namespace {

// A refined Fwc parameter: the factor of Awc = k * E * J * sum_i q_i A_i that
// it enters (0 k, 1 E, 2 J, 3 the partition term q_i), which one of J's two
// parameters (0 ksol, 1 Bsol), and its partition.
struct fwc_param {
  int factor;
  // For a partition term it chooses between that partition's two parameters instead: 0 is its k
  // and 1 its B.
  int which;
  // Set to -1 for the overall parameters, which belong to no partition.
  int part;
};

}  // namespace

void tq_calc_ml_Fwc_deriv_cont(int want_gradient, int want_hessian, int n, int npart, int babinet,
                               int refine_k, int refine_B, int refine_ksol, int refine_Bsol,
                               const int* refine_k_part, const int* refine_B_part, double x,
                               double k, double B, double ksol, double Bsol, const double* k_part,
                               const double* B_part, double* work_o, double* work_qx,
                               const double* A_part, const double* B_part_sf, double* Awc_p,
                               double* Bwc_p, double** Awc_pq, double** Bwc_pq) {
  // Works on one reflection. Awc and Bwc share all factors and differ only in the partition sums,
  // so each derivative is one common coefficient times a sum over partitions or a single partition
  // value. Of the second derivatives only those with q >= p are written.
  if (!want_gradient && !want_hessian) return;
  const double E = std::exp(-B * x), kE = k * E;
  double H = 0.0, G = 0.0, J = 1.0;
  if (babinet) {
    H = std::exp(-Bsol * x);
    G = solvent_g(ksol, H);
    // Without the solvent term J stays 1, so the formulas below need no separate case.
    J = 1.0 - G;
  }
  double SA = 0.0, SB = 0.0;
  for (int i = 0; i < npart; ++i) {
    // Keeps the exponential of each partition and its scale times x, since these are the building
    // blocks of the derivatives by the partition's k and B. The caller provides both arrays with
    // npart elements.
    work_o[i] = std::exp(-B_part[i] * x);
    const double q = k_part[i] * work_o[i];
    work_qx[i] = q * x;
    SA += q * A_part[i];
    SB += q * B_part_sf[i];
  }
  // The parameters in vector order.
  fwc_param prm[64];
  tq_scratch<fwc_param> big;
  fwc_param* ps = prm;
  // This function runs once per reflection, so the usual small parameter lists stay on the stack
  // and only more than 64 parameters cause an allocation.
  if (n > 64) {
    big.reset(static_cast<std::size_t>(n), "pcmFrc_prm");
    ps = big.get();
  }
  int m = 0;
  auto push = [&](int f, int w, int p) {
    // Counting goes on past n without writing. A wrong n is then reported by the comparison below
    // and does not overrun the list.
    if (m < n) ps[m] = {f, w, p};
    ++m;
  };
  // Must match the order of walk_fwc, since the position here is the index in the gradient and in
  // the vector exchanged with the minimisers.
  if (refine_k) push(0, 0, -1);
  if (refine_B) push(1, 0, -1);
  if (babinet) {
    if (refine_ksol) push(2, 0, -1);
    if (refine_Bsol) push(2, 1, -1);
  }
  for (int i = 0; i < npart; ++i) {
    if (refine_k_part[i]) push(3, 0, i);
    if (refine_B_part[i]) push(3, 1, i);
  }
  if (m != n)
    tq_fail("tq_calc_ml_Fwc_deriv_cont():",
            "Number of Fwc parameters %d is not the refined count %d.\n", n, m);
  const double fac[3] = {k, E, J};
  // First derivative of a parameter's own factor. Bsol: x*G with G clamped
  // (x*ksol*H, unclamped, beside a partition parameter).
  auto d1 = [&](const fwc_param& p, bool beside_part) -> double {
    switch (p.factor) {
      case 0:
        return 1.0;
      case 1:
        return -x * E;
      case 2:
        if (p.which == 0) return -H;
        return beside_part ? x * ksol * H : x * G;
      default:
        // Covers only the partition's own factor; the overall product kE * J is applied where the
        // result is used.
        return p.which == 0 ? work_o[p.part] : -work_qx[p.part];
    }
  };
  // The product of the overall factors k, E and J without the named ones. A second argument of -1
  // leaves out only the first, as needed for a first derivative.
  auto others = [&](int f1, int f2) {
    double v = 1.0;
    for (int f = 0; f < 3; ++f)
      if (f != f1 && f != f2) v *= fac[f];
    return v;
  };
  if (want_gradient || want_hessian) {
    for (int p = 0; p < n; ++p) {
      const fwc_param& a = ps[p];
      if (a.factor < 3) {
        // An overall parameter acts on all partitions alike, so the full sums SA and SB are used.
        // A partition parameter, in the other branch, sees only its own A and B.
        const double c = others(a.factor, -1) * d1(a, false);
        Awc_p[p] = c * SA;
        Bwc_p[p] = c * SB;
      } else {
        const double c = kE * J * d1(a, false);
        Awc_p[p] = c * A_part[a.part];
        Bwc_p[p] = c * B_part_sf[a.part];
      }
    }
  }
  if (!want_hessian) return;
  for (int p = 0; p < n; ++p) {
    for (int q = p; q < n; ++q) {
      const fwc_param& a = ps[p];
      const fwc_param& b = ps[q];
      // The coefficient starts at zero and stays there for parameters of two different partitions:
      // they sit in separate terms of the sum, so their mixed derivative vanishes.
      double c = 0.0, ua = SA, ub = SB;
      if (a.factor < 3 && b.factor < 3) {
        if (a.factor != b.factor) {
          // Two different overall factors are simply multiplied, so the mixed derivative is the
          // product of both first derivatives and the remaining factor. For k and B that is J *
          // (-x * E), times SA or SB.
          c = others(a.factor, b.factor) * d1(a, false) * d1(b, false);
        } else {
          // Second derivative within one factor.
          double d2 = 0.0;
          // Within one factor only three cases are not zero: B twice, ksol with Bsol, and Bsol
          // twice. k and ksol enter linearly, so their own second derivatives stay 0.
          if (a.factor == 1) {
            d2 = x * x * E;
          } else if (a.factor == 2) {
            if (a.which != b.which)
              d2 = x * H;
            else if (a.which == 1)
              d2 = -x * x * G;
          }
          c = others(a.factor, -1) * d2;
        }
      } else if (a.factor < 3 || b.factor < 3) {
        // One overall and one partition parameter. They are sorted by kind, so the formula does
        // not depend on which comes first, and only the partition of t contributes.
        const fwc_param& o = a.factor < 3 ? a : b;
        const fwc_param& t = a.factor < 3 ? b : a;
        c = others(o.factor, -1) * d1(o, true) * d1(t, false);
        ua = A_part[t.part];
        ub = B_part_sf[t.part];
      } else if (a.part == b.part) {
        const int i = a.part;
        double d2;
        // Within one partition the term is k_i * exp(-B_i * x): the mixed derivative is -x times
        // the exponential, the second derivative by B_i is x * x times the scale, and the one by
        // k_i is zero.
        if (a.which != b.which)
          d2 = -x * work_o[i];
        else
          d2 = a.which == 0 ? 0.0 : x * work_qx[i];
        c = kE * J * d2;
        ua = A_part[i];
        ub = B_part_sf[i];
      }
      Awc_pq[p][q] = c * ua;
      Bwc_pq[p][q] = c * ub;
    }
  }
}

void tq_calc_ml_sigwc_basis(int /*n*/, int want_gradient, int want_hessian, double x,
                            const double* /*param*/, double* basis, double** outer) {
  if (!want_gradient && !want_hessian) return;
  // These are the derivatives of ln SigmaA_wc by its four coefficients, with the minus sign of the
  // linear term. They do not depend on the coefficients, which is why the parameter argument has
  // no name.
  basis[0] = 1.0;
  basis[1] = -x;
  basis[2] = x * x;
  basis[3] = x * x * x;
  // Only the elements with q >= p are filled, which is the part the target reads before it mirrors
  // its own sum.
  if (want_hessian)
    for (int p = 0; p < 4; ++p)
      for (int q = p; q < 4; ++q) outer[p][q] = basis[p] * basis[q];
}

// ---------------------------------------------------------------------------
// Targets
// ---------------------------------------------------------------------------

namespace {

void print_debug(const char* tag, int n, double value, const double* g, double** h) {
  // Passing null for the gradient or the matrix leaves that part out, so value-only evaluations
  // print one entry.
  if (!tq_get_verbsys_debug()) return;
  std::printf("DEBUG %s: Target = %15.8e", tag, value);
  if (g)
    for (int p = 0; p < n; ++p) std::printf("DEBUG %s: Res[%d]=%15.8e", tag, p, g[p]);
  if (h)
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        std::printf("DEBUG %s: ResGrad[%d][%d] = %15.8e", tag, p, q, h[p][q]);
}

}  // namespace

void tq_calc_ml_Fwc_res_cont(int n, int want_gradient, int want_hessian, double* value,
                             double* gradient, double** hessian) {
  const char* who = "tq_calc_ml_Fwc_res_cont():";
  // The Hessian sum uses the first derivatives ap and bp, which are allocated only when the
  // gradient is wanted. The caller therefore has to ask for both; the variance target switches the
  // gradient on by itself instead.
  if (want_hessian && !want_gradient)
    tq_fail(who, "Hessian is needed, and gradient should be needed. \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), who, "Reflection data object has not been created yet. \n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "Cross-validation object has not been created \n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet \n");
  tqml* ml = tq_need(tq_get_tqml(), who, "ML object has not been created yet.\n");
  const int* list;
  const int nlist = tq_get_ml_dataset_list(c, ml->dataset, &list);
  if (nlist <= 0) tq_fail(who, "%s", kNoDataset);
  tqmlcon* mc = ml->tqmlcon;
  const int npart = sp->npart;
  need_params(mc, npart, who);
  tq_need_ml_columns(rd, who);
  need_sf(sf, npart, rd->nrefl, who);
  int nref;
  // Also refreshes the stored count, so an upload that follows is checked against the present
  // flags. A value-only call may pass any n, because n is then not used as an array size.
  tq_get_ml_nparam_cont(&nref);
  if ((want_gradient || want_hessian) && n != nref)
    tq_fail(who, "Number of Fwc parameters %d is not the refined count %d.\n", n, nref);

  double total = 0.0;
  if (want_gradient)
    for (int p = 0; p < n; ++p) gradient[p] = 0.0;
  if (want_hessian)
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) hessian[p][q] = 0.0;
  tq_scratch<double> ap, bp;
  double** apq = nullptr;
  double** bpq = nullptr;
  if (want_gradient) {
    ap.reset(static_cast<std::size_t>(n), "pcmFrc_Ap");
    bp.reset(static_cast<std::size_t>(n), "pcmFrc_Bp");
  }
  if (want_hessian) {
    apq = tq_new_2d_double_array(n, n, "pcmFrc_Apq");
    bpq = tq_new_2d_double_array(n, n, "pcmFrc_Bpq");
  }
  // Scratch for one reflection, allocated once outside the loop: the raw A and B per partition and
  // the two work arrays of the derivative routine.
  tq_scratch<double> at(static_cast<std::size_t>(npart), "pcmFrc_Apt");
  tq_scratch<double> bt(static_cast<std::size_t>(npart), "pcmFrc_Bpt");
  tq_scratch<double> wo(static_cast<std::size_t>(npart), "pcmFrc_pbc");
  tq_scratch<double> wq(static_cast<std::size_t>(npart), "pcmFrc_pkc");

  for (int j = 0; j < nlist; ++j) {
    const int r = list[j];
    if (tq_ml_skip_reflection(rd, r)) continue;
    const double x = rd->smod[r] * rd->smod[r] * 0.25;
    for (int p = 0; p < npart; ++p) {
      at[p] = sf->a_raw.rows[p][r];
      bt[p] = sf->b_raw.rows[p][r];
    }
    double awc, bwc;
    // The parameters come from the record, not from an argument, so a minimiser has to upload its
    // trial vector before calling this target.
    scaled_model(mc, sf, npart, r, x, &awc, &bwc);
    const int centric = rd->centric[r] ? 1 : 0;
    // The same variance rule as in the binned target, with the smooth function in place of the bin
    // value: the model part is doubled for centric reflections and the measurement part is not.
    const double var = rd->epsilon[r] * sigma_wc(mc, x) * (centric ? 2.0 : 1.0) +
                       2.0 * double(rd->SIGF[r]) * double(rd->SIGF[r]);
    int use_hl;
    double hl[4];
    hl_of(rd, r, &use_hl, hl);
    const double fo = rd->FOBS[r];
    double f, da = 0, db = 0, daa = 0, dbb = 0, dab = 0, fom;
    if (want_hessian)
      tq_calc_ml_refl_fgh(centric, use_hl, var, fo, awc, bwc, hl[0], hl[1], hl[2], hl[3], &f, &da,
                          &db, &daa, &dbb, &dab, &fom);
    else if (want_gradient)
      tq_calc_ml_refl_fg(centric, use_hl, var, fo, awc, bwc, hl[0], hl[1], hl[2], hl[3], &f, &da,
                         &db, &fom);
    else
      tq_calc_ml_refl_f(centric, use_hl, var, fo, awc, bwc, hl[0], hl[1], hl[2], hl[3], &f);
    total += f;
    if (!want_gradient) continue;
    tq_calc_ml_Fwc_deriv_cont(want_gradient, want_hessian, n, npart, mc->babinet, mc->refine_k,
                              mc->refine_B, mc->refine_ksol, mc->refine_Bsol, mc->refine_k_part,
                              mc->refine_B_part, x, mc->k, mc->B, mc->ksol, mc->Bsol, mc->k_part,
                              mc->B_part, wo.get(), wq.get(), at.get(), bt.get(), ap.get(),
                              bp.get(), apq, bpq);
    for (int p = 0; p < n; ++p) gradient[p] += da * ap[p] + db * bp[p];
    if (!want_hessian) continue;
    // Unlike in the binned target, Awc and Bwc are not linear in the parameters. The last two
    // terms therefore add the first derivatives of the likelihood times the second derivatives of
    // the model; without them the Hessian would not be exact.
    for (int p = 0; p < n; ++p)
      for (int q = p; q < n; ++q)
        hessian[p][q] += daa * ap[p] * ap[q] + dbb * bp[p] * bp[q] +
                         dab * (ap[p] * bp[q] + ap[q] * bp[p]) + da * apq[p][q] + db * bpq[p][q];
  }
  // Fills the lower triangle from the summed upper one. The binned target sums the other triangle,
  // but both return the full matrix.
  if (want_hessian)
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < p; ++q) hessian[p][q] = hessian[q][p];
  *value = total;
  print_debug("FWC RES CON", n, total, want_gradient ? gradient : nullptr,
              want_hessian ? hessian : nullptr);
  // The two matrices were allocated only for a Hessian request and are null otherwise.
  tq_free_2d_double_array(apq);
  tq_free_2d_double_array(bpq);
  return;
}

void tq_calc_ml_sig_res_cont(int n, int want_gradient, int want_hessian, double* value,
                             double* gradient, double** hessian) {
  const char* who = "tq_calc_ml_sig_res_cont():";
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet. \n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet. \n");
  const int* list;
  const int nlist = tq_get_ml_dataset_list(c, ml->dataset, &list);
  if (nlist <= 0) tq_fail(who, "%s", kNoDataset);
  tqmlcon* mc = ml->tqmlcon;
  const int npart = sp->npart;
  need_params(mc, npart, who);
  tq_need_ml_columns(rd, who);
  need_sf(sf, npart, rd->nrefl, who);
  if ((want_gradient || want_hessian) && n != 4)
    tq_fail(who, "Number of sigma_wc parameters updated is not the same as defined.\n");
  // The Hessian needs the first derivative dv and the basis, so it switches the gradient on. A
  // caller that asks for the Hessian must supply a gradient array as well.
  if (want_hessian) want_gradient = 1;

  double total = 0.0;
  if (want_gradient)
    for (int p = 0; p < n; ++p) gradient[p] = 0.0;
  if (want_hessian)
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) hessian[p][q] = 0.0;
  tq_scratch<double> u;
  double** uu = nullptr;
  if (want_gradient) u.reset(4, "pcmsrc_sp");
  if (want_hessian) uu = tq_new_2d_double_array(4, 4, "pcmsrc_spq");

  for (int j = 0; j < nlist; ++j) {
    const int r = list[j];
    if (tq_ml_skip_reflection(rd, r)) continue;
    const double x = rd->smod[r] * rd->smod[r] * 0.25;
    double awc, bwc;
    scaled_model(mc, sf, npart, r, x, &awc, &bwc);
    const int centric = rd->centric[r] ? 1 : 0;
    // The model part is kept apart from the total variance because only it depends on the
    // coefficients: the derivative of var by coefficient p is vm times basis p. The Fwc scales
    // stay fixed during this fit.
    const double vm = rd->epsilon[r] * sigma_wc(mc, x) * (centric ? 2.0 : 1.0);
    const double var = vm + 2.0 * double(rd->SIGF[r]) * double(rd->SIGF[r]);
    int use_hl;
    double hl[4];
    hl_of(rd, r, &use_hl, hl);
    const double fo = rd->FOBS[r];
    double f, dv = 0, dvv = 0, fom;
    if (want_hessian)
      tq_calc_ml_refl_fgh_sig(centric, use_hl, var, fo, awc, bwc, hl[0], hl[1], hl[2], hl[3], &f,
                              &dv, &dvv, &fom);
    else if (want_gradient)
      tq_calc_ml_refl_fg_sig(centric, use_hl, var, fo, awc, bwc, hl[0], hl[1], hl[2], hl[3], &f,
                             &dv, &fom);
    else
      tq_calc_ml_refl_f(centric, use_hl, var, fo, awc, bwc, hl[0], hl[1], hl[2], hl[3], &f);
    total += f;
    if (!want_gradient) continue;
    tq_calc_ml_sigwc_basis(n, want_gradient, want_hessian, x, mc->a, u.get(), uu);
    for (int p = 0; p < 4; ++p) gradient[p] += dv * u[p] * vm;
    if (!want_hessian) continue;
    // The first term is the curvature of the likelihood along the variance, the second comes from
    // the variance being an exponential, whose own second derivative is vm times the same product
    // of basis values.
    for (int p = 0; p < 4; ++p)
      for (int q = p; q < 4; ++q) hessian[p][q] += dvv * vm * vm * uu[p][q] + dv * vm * uu[p][q];
  }
  if (want_hessian)
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < p; ++q) hessian[p][q] = hessian[q][p];
  *value = total;
  print_debug("SIG RES CON", n, total, want_gradient ? gradient : nullptr,
              want_hessian ? hessian : nullptr);
  tq_free_2d_double_array(uu);
  return;
}

// ---------------------------------------------------------------------------
// Estimation
// ---------------------------------------------------------------------------

int tq_calc_ml_param_cont() {
  const char* who = "tq_calc_ml_param_bins():";
  tqverbsys* vs =
      tq_need(check_and_get_tqverbsys(), who, "tqverbsys object has not been created yet.\n");
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  const double tol = 0.05;
  tq_init_ml_param_cont();
  // This extra fit comes before the loop because the first Fwc fit weights its reflections by the
  // variance, and until now only the straight-line guess exists.
  tq_calc_ml_sigma_param_cont();
  for (int cycle = 0; cycle < ml->ncyc; ++cycle) {
    if (verbose(vs)) {
      std::printf("ML parameter fitting cycle: %d \n", cycle);
      std::fflush(stdout);
    }
    tq_calc_ml_Fwc_cont();
    tq_calc_ml_sigma_param_cont();
    // As no values of this estimation have been saved in the first cycle, both changes stay at 1.0
    // there and the loop cannot stop before the second cycle.
    double dF = 1.0, dS = 1.0;
    // Compare first, then save: the save below overwrites the reference that this call reads.
    if (cycle > 0) tq_get_ml_param_delta_cont(&dF, &dS);
    tq_save_ml_param_cont();
    if (verbose(vs)) {
      std::printf("at cycle: %d, delta_Fwc=%8.4f delta_sigmaA_wc=%8.4f \n", cycle, dF, dS);
      std::fflush(stdout);
    }
    // Both groups must have settled, each to 5 percent. Reaching ncyc without that ends the loop
    // without a message and keeps the last values.
    if (dF <= tol && dS <= tol) break;
  }
  return 0;
}

void tq_calc_ml_Fwc_cont() {
  tqml* ml =
      tq_need(tq_get_tqml(), "tq_calc_ml_Fwc_cont():", "tqml object has not been created yet.\n");
  // A minimizer value other than 1 or 2 runs no fit and leaves the parameters as they are.
  if (ml->minimizer == 1)
    tq_run_ml_Fwc_cont_cg();
  else if (ml->minimizer == 2)
    tq_run_ml_Fwc_cont_newton();
}

void tq_calc_ml_sigma_param_cont() {
  tqml* ml = tq_need(tq_get_tqml(),
                     "tq_calc_ml_sigma_param_cont():", "ML object has not been created yet.\n");
  if (ml->minimizer == 1)
    tq_run_ml_sigma_param_cont_cg();
  else if (ml->minimizer == 2)
    tq_run_ml_sigma_param_cont_newton();
}

namespace {

tqverbsys* fit_records(const char* who, tqml** ml) {
  tqverbsys* vs =
      tq_need(check_and_get_tqverbsys(), who, "tqverbsys object has not been created yet.\n");
  *ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  return vs;
}

void list_fwc(const tqmlcon* mc, const char* who) {
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  std::printf(" parameters in Fwc: \n");
  int count = 0;
  // Lists all values in use, refined or not, seven to a line. The last test ends a line only if it
  // was left open.
  auto put = [&](double v) {
    std::printf(" %10.4f", v);
    if (++count % 7 == 0) std::printf("\n");
  };
  put(mc->k);
  put(mc->B);
  if (mc->babinet) {
    put(mc->ksol);
    put(mc->Bsol);
  }
  for (int p = 0; p < sp->npart; ++p) {
    put(mc->k_part[p]);
    put(mc->B_part[p]);
  }
  if (count % 7 != 0) std::printf("\n");
}

void list_sigma(const tqmlcon* mc) {
  std::printf(" parameters in SigmaA_wc: \n");
  for (int j = 0; j < 4; ++j) std::printf("  %10.4f", mc->a[j]);
  std::printf("\n");
}

// Adapters between the minimisers' callback shapes and the fits. The
// conjugate-gradient minimiser walks a vector in units of mc->cg_unit (see
// run_cg): value j of its vector is parameter j divided by unit j.
const double* cg_units() {
  // A null pointer means the parameters are walked in their own units. The pointer is set only
  // while run_cg is active, so the three conversions below become plain copies or do nothing at
  // other times.
  const tqml* ml = tq_get_tqml();
  return ml && ml->tqmlcon ? ml->tqmlcon->cg_unit : nullptr;
}
void to_params(int n, const double* y, double* x) {
  const double* u = cg_units();
  // With a unit of 4, a parameter of 10 is 2.5 in the minimiser's vector; this is the way back,
  // 2.5 * 4 = 10. The result goes to a separate array, so the minimiser's own vector is not
  // disturbed.
  for (int j = 0; j < n; ++j) x[j] = u ? y[j] * u[j] : y[j];
}
void to_cg(int n, double* x) {
  const double* u = cg_units();
  if (u)
    for (int j = 0; j < n; ++j) x[j] /= u[j];
}
void gradient_to_cg(int n, double* g) {
  const double* u = cg_units();
  // By the chain rule the derivative by the scaled value is the derivative by the parameter times
  // its unit, so a gradient of 0.5 with a unit of 4 becomes 2. The value is divided and the
  // gradient multiplied; swapping them would give wrong step directions.
  if (u)
    for (int j = 0; j < n; ++j) g[j] *= u[j];
}
void cg_download_fwc(int* n, double* x) {
  tq_download_ml_Fwc_cont(*n, x);
  to_cg(*n, x);
}
void cg_eval_fwc(int* n, double* x, double* f, double* g) {
  std::fflush(stdout);
  // The trial vector is converted into a copy, uploaded and then evaluated, in that order, because
  // the target reads the record. The value goes back relative to cg_origin and the gradient in
  // scaled units.
  tq_scratch<double> p(static_cast<std::size_t>(*n), "pcgfwc_p");
  to_params(*n, x, p.get());
  tq_upload_ml_Fwc_cont(*n, p.get());
  tq_calc_ml_Fwc_res_cont(*n, 1, 0, f, g, nullptr);
  *f -= tq_get_tqml()->tqmlcon->cg_origin;
  gradient_to_cg(*n, g);
  std::fflush(stdout);
}
void cg_download_sigma(int* n, double* x) {
  std::fflush(stdout);
  tq_download_ml_sigma_cont(*n, x);
  to_cg(*n, x);
  std::fflush(stdout);
}
void cg_eval_sigma(int* n, double* x, double* f, double* g) {
  std::fflush(stdout);
  // Four elements are enough because run_cg starts this fit with n = 4, the only length the upload
  // accepts.
  double p[4];
  to_params(*n, x, p);
  tq_upload_ml_sigma_cont(*n, p);
  tq_calc_ml_sig_res_cont(*n, 1, 0, f, g, nullptr);
  *f -= tq_get_tqml()->tqmlcon->cg_origin;
  gradient_to_cg(*n, g);
  std::fflush(stdout);
}
// The Newton fits work in the parameters' own units, so their wrappers skip the conversion and
// only drop the returned count.
void nt_upload_fwc(int n, double* x) {
  tq_upload_ml_Fwc_cont(n, x);
}
void nt_download_fwc(int n, double* x) {
  tq_download_ml_Fwc_cont(n, x);
}
void nt_upload_sigma(int n, double* x) {
  tq_upload_ml_sigma_cont(n, x);
}
void nt_download_sigma(int n, double* x) {
  tq_download_ml_sigma_cont(n, x);
}

// The conjugate-gradient fits walk the parameters in units that give every
// one the curvature of the stiffest: k (about 1) and B (about 10, entering
// through x <= 0.1) or the powers of x in ln SigmaA_wc differ in curvature by
// orders of magnitude, and in their own units the minimiser's first steps
// and its relative-change test stop it long before the optimum.
// The minimiser stops on the change of the value relative to the value; the
// likelihood is a sum over the reflections (1e5 for 20,000 of them), where a
// relative 1e-4 is some ten units, far above the change that moves k or B by
// a standard error. The values it sees are taken from the value at the start,
// so the test reads the change against the gain made.
using target_fn = void (*)(int, int, int, double*, double*, double**);
using transfer_fn = int (*)(int, double*);
// With a target given, the vector is walked in units u_j = c / sqrt(H_jj) of
// the Hessian's diagonal at the start, c being the length of the
// diagonal-Newton step sum g_j^2 / H_jj: there every parameter has the same
// curvature, the largest step (1.0) is that Newton step and the minimiser's
// unconditional first step (0.05) a twentieth of it. A fit that ends above
// its start puts the start back.
void run_cg(int n, int maxiter, double tol, bool verb, tq_cg_evaluate_fn eval,
            tq_cg_download_fn download, target_fn target, transfer_fn get, transfer_fn put) {
  // Nothing is refined when all flags are off, and the sizes below need n above zero.
  if (n <= 0) return;
  const std::size_t un = static_cast<std::size_t>(n);
  tq_scratch<double> unit(un, "porpp_unit"), start(un, "porpp_start");
  // Unit values are the fallback. They stay when no target is given or when the start gives no
  // usable curvature.
  for (std::size_t j = 0; j < un; ++j) unit[j] = 1.0;
  tqmlcon* mc = tq_get_tqml()->tqmlcon;
  double f0 = 0.0;
  if (target) {
    get(n, start.get());
    tq_scratch<double> g(un, "porpp_hg");
    double** h = tq_new_2d_double_array(n, n, "porpp_h");
    target(n, 1, 1, &f0, g.get(), h);
    double c2 = 0.0;
    bool usable = std::isfinite(f0);
    for (int j = 0; j < n; ++j) {
      // One bad diagonal element makes the whole scaling unusable, since mixing scaled and
      // unscaled parameters would spoil the equal curvature. Positive values are also needed for
      // the square root below.
      usable = usable && std::isfinite(g[j]) && std::isfinite(h[j][j]) && h[j][j] > 0.0;
      if (usable) c2 += g[j] * g[j] / h[j][j];
    }
    // With g = (2, 10) and a diagonal of (4, 100), c2 is 1 + 1 = 2 and the units are about 0.71
    // and 0.14; in these units both curvatures are 2. A zero gradient would give zero units, and
    // dividing by them in to_cg would fail, so the units stay at 1.
    if (usable && c2 > 0.0)
      for (int j = 0; j < n; ++j) unit[j] = std::sqrt(c2 / h[j][j]);
    tq_free_2d_double_array(h);
  }
  // The callbacks have no argument for the units or the origin, so both travel through the record.
  // They must be in place before the minimiser makes its first download.
  mc->cg_unit = unit.get();
  mc->cg_origin = std::isfinite(f0) ? f0 : 0.0;
  tq_scratch<double> q(un, "porpp_q"), d(un, "porpp_d"), g(un, "porpp_g"), w1(un, "popp_wrk1"),
      w2(un, "popp_wrk2"), qold(un, "porpp_qold");
  double f = 0.0, step0 = 0.05, stepmax = 1.0;
  int maxls = 5, print = verb ? 2 : 0;
  tq_cg_minimize(&n, q.get(), &f, g.get(), d.get(), w1.get(), w2.get(), qold.get(), &maxiter, &tol,
                 &step0, &stepmax, &maxls, &print, eval, download);
  // The units live in a local array that ends with this function. A pointer left behind would be
  // used by the next conversion after its memory is gone.
  mc->cg_unit = nullptr;
  mc->cg_origin = 0.0;
  // The end value is computed afresh from the record, without the origin, so it compares directly
  // with f0. Without a target there is no start vector to return to, and the fit keeps whatever it
  // reached.
  if (target && std::isfinite(f0)) {
    double f1;
    target(n, 0, 0, &f1, nullptr, nullptr);
    // Written as a negated comparison so that an end value that is not a number also brings the
    // start back.
    if (!(f1 <= f0)) put(n, start.get());
  }
}

void run_newton(int n, int maxcyc, bool verb, const char* tag_x, const char* tag_h,
                tq_newton_eval_fn eval, tq_newton_param_fn upload, tq_newton_param_fn download) {
  if (n <= 0) return;
  // The work area has at least 10000 values, against 1000 in the binned fit. The block is cut in
  // the same way: five vectors of n, the n by n matrix, 2n values, then the work area, together n
  // * n + 7 * n + lwork.
  const int lwork = 5 * n > 10000 ? 5 * n : 10000;
  tq_scratch<double> block(static_cast<std::size_t>(2 * n + n * (n + 5) + lwork), tag_x);
  double* x = block.get();
  double** h = tq_new_2d_double_array(n, n, tag_h);
  tq_newton_minimize(n, x, h, x + n, x + 2 * n, x + 3 * n, x + 4 * n, x + 5 * n, x + 5 * n + n * n,
                     2 * n, x + 7 * n + n * n, lwork, maxcyc, 10, 0.001, verb ? 1 : 0, eval, upload,
                     download, 2);
  tq_free_2d_double_array(h);
}

}  // namespace

void tq_run_ml_Fwc_cont_cg() {
  tqml* ml;
  tqverbsys* vs = fit_records("tq_run_ml_Fwc_cont_cg():", &ml);
  int n;
  // Needed for more than n: it also stores the count that the uploads and downloads of this fit
  // are checked against.
  tq_get_ml_nparam_cont(&n);
  if (report(vs)) std::printf("fit parameters in Fwc with CG method: \n");
  std::fflush(stdout);
  // ncyc serves twice, as the number of outer cycles and as the iteration limit of each inner fit.
  // This fit passes its target and transfers, so it gets scaled units, a shifted value and the
  // return to the start.
  run_cg(n, ml->ncyc, 1e-4, verbose(vs), cg_eval_fwc, cg_download_fwc, tq_calc_ml_Fwc_res_cont,
         tq_download_ml_Fwc_cont, tq_upload_ml_Fwc_cont);
  std::fflush(stdout);
  if (report(vs)) list_fwc(ml->tqmlcon, "tq_run_ml_Fwc_cont_cg():");
}

void tq_run_ml_Fwc_cont_newton() {
  tqml* ml;
  tqverbsys* vs = fit_records("tq_run_ml_Fwc_cont_newton():", &ml);
  int n;
  tq_get_ml_nparam_cont(&n);
  if (report(vs)) std::printf(" fit parameters in Fwc with Newton method: \n");
  std::fflush(stdout);
  // The target has the minimiser's evaluation signature already, so it is passed directly; only
  // the transfers need wrappers.
  run_newton(n, ml->ncyc, verbose(vs), "prmFcn_x", "prmFcn_h", tq_calc_ml_Fwc_res_cont,
             nt_upload_fwc, nt_download_fwc);
  std::fflush(stdout);
  if (report(vs)) list_fwc(ml->tqmlcon, "tq_run_ml_Fwc_cont_newton():");
}

void tq_run_ml_sigma_param_cont_cg() {
  tqml* ml;
  tqverbsys* vs = fit_records("tq_run_ml_sigma_param_cont_cg():", &ml);
  if (report(vs)) std::printf(" fit parameters in SigmaA_wc with CG method: \n");
  std::fflush(stdout);
  // Null for the target and the transfers means unit scaling, an origin of zero and no return to
  // the start. The value the minimiser sees is then the full likelihood sum.
  run_cg(4, ml->ncyc, 5e-5, verbose(vs), cg_eval_sigma, cg_download_sigma, nullptr, nullptr,
         nullptr);
  std::fflush(stdout);
  if (report(vs)) list_sigma(ml->tqmlcon);
}

void tq_run_ml_sigma_param_cont_newton() {
  tqml* ml;
  tqverbsys* vs = fit_records("tq_run_ml_sigma_param_cont_newton():", &ml);
  if (report(vs)) std::printf(" fit parameters in SigmaA_wc with Newton method: \n");
  std::fflush(stdout);
  // The length is fixed at 4, the number of coefficients the target and the transfers insist on.
  run_newton(4, ml->ncyc, verbose(vs), "prmspcn_x", "prmspcn_h", tq_calc_ml_sig_res_cont,
             nt_upload_sigma, nt_download_sigma);
  std::fflush(stdout);
  if (report(vs)) list_sigma(ml->tqmlcon);
}
