// Maximum likelihood: phase-probability integrals, the per-reflection
// likelihood kernels, the continuous-function targets and fits, the binned
// fits, and the XMLF section. Included by scaling.hpp.
#pragma once

struct tqprobint;
struct tqmlbin;
struct tqmlcon;

// ---------------------------------------------------------------------------
// Phase-probability integrals. Each gives the integral over the circle of
// exp(a cos phi + b sin phi + c cos 2phi + d sin 2phi) / 2pi as a mantissa I
// and a log shift t (integral = I e^t), and the mean phase moments.
// ---------------------------------------------------------------------------

// I0(x) = I e^t.
void tq_bessel_i0_scaled(double x, double* I, double* t);
// I1(x)/I0(x), odd in x.
double tq_bessel_i1_ratio(double x);
tqprobint* tq_make_prob_tables();

void tq_calc_prob_int(int centric, int use_hl, double var, double fo, double A, double B,
                      double hla, double hlb, double hlc, double hld, double* I, double* t);
void tq_calc_prob_int_m1(int centric, int use_hl, double var, double fo, double A, double B,
                         double hla, double hlb, double hlc, double hld, double* C1, double* S1,
                         double* I, double* t);
void tq_calc_prob_int_m2(int centric, int use_hl, double var, double fo, double A, double B,
                         double hla, double hlb, double hlc, double hld, double* C1, double* S1,
                         double* C2, double* S2, double* I, double* t);

void tq_calc_prob_closed(int centric, double a, double b, double* I, double* t);
void tq_calc_prob_closed_m1(int centric, double a, double b, double* C1, double* S1, double* I,
                            double* t);
void tq_calc_prob_closed_m2(int centric, double a, double b, double* C1, double* S1, double* C2,
                            double* S2, double* I, double* t);

void tq_calc_prob_table(int centric, double a, double b, double c, double d, double* I, double* t);
void tq_calc_prob_table_m1(int centric, double a, double b, double c, double d, double* C1,
                           double* S1, double* I, double* t);
void tq_calc_prob_table_m2(int centric, double a, double b, double c, double d, double* C1,
                           double* S1, double* C2, double* S2, double* I, double* t);

// The derivatives of ln(I e^t) as the integral is computed, in the arguments
// (a, b) of the closed or table form: the gradient (ga, gb) and, at level 2,
// the Hessian (haa, hbb, hab). On the table route they are the phase moments
// (mean and covariance of cos phi, sin phi). On the closed route they are the
// exact derivatives of the closed form as evaluated: of the I0 polynomial
// (not the quotient of the I1 and I0 polynomials, which differs from its
// log-derivative by up to 1e-6) and of ln cosh |(a, b)|, whose curvature
// across (a, b) is tanh(z)/z. C1, S1 are the moments the dispatchers give
// (the figure of merit).
struct tq_prob_derivs {
  double I, t, C1, S1;
  double ga, gb;
  double haa, hbb, hab;
};
void tq_calc_prob_int_derivs(int level, int centric, int use_hl, double var, double fo, double A,
                             double B, double hla, double hlb, double hlc, double hld,
                             tq_prob_derivs* d);

// ---------------------------------------------------------------------------
// Per-reflection likelihood kernels: the negative log-likelihood of Fo given
// the model (A, B), the variance term var, the centric flag and optional HL
// coefficients (read only when use_hl is non-zero), with derivatives and the
// figure of merit. For a centric reflection var is twice the variance of its
// one real component.
// ---------------------------------------------------------------------------

#define TQ_ML_KERNEL_ARGS                                                                     \
  int centric, int use_hl, double var, double fo, double a, double b, double hla, double hlb, \
      double hlc, double hld

void tq_calc_ml_refl_f(TQ_ML_KERNEL_ARGS, double* f);
void tq_calc_ml_refl_fg(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* fom);
void tq_calc_ml_refl_fgh(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* dfaa,
                         double* dfbb, double* dfab, double* fom);
void tq_calc_ml_refl_fg_sig(TQ_ML_KERNEL_ARGS, double* f, double* dfv, double* fom);
void tq_calc_ml_refl_fgh_sig(TQ_ML_KERNEL_ARGS, double* f, double* dfv, double* dfvv, double* fom);
void tq_calc_ml_refl_fg_all(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* dfv,
                            double* fom);
void tq_calc_ml_refl_fgh_all(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* dfv,
                             double* dfaa, double* dfbb, double* dfvv, double* dfab, double* dfav,
                             double* dfbv, double* fom);

#undef TQ_ML_KERNEL_ARGS

// ---------------------------------------------------------------------------
// Data set of the likelihood fits
// ---------------------------------------------------------------------------

struct tqcross;
struct tqrefdata;

// The reflection-index list of a data-set code (1 free, 2 work, 3 all) and its
// length; 0 and a null list for any other code or sets not yet made.
int tq_get_ml_dataset_list(const tqcross* c, int dataset, const int** list);
// Stops the run when the reflection data lack what the fits read: FOBS, SIGF,
// and the centric flags, multiplicities and |s| of the crystal check.
void tq_need_ml_columns(const tqrefdata* rd, const char* who);
// 1 when reflection r stays out of every likelihood sum: a weight below 1e-5
// where the data carry weights, or an acentric reflection with Fo <= 0 (its
// Rice term is infinite).
int tq_ml_skip_reflection(const tqrefdata* rd, int r);

// ---------------------------------------------------------------------------
// Likelihood parameters as continuous functions of resolution
// ---------------------------------------------------------------------------

int tq_calc_ml_param_cont();
void tq_calc_ml_Fwc_cont();
void tq_calc_ml_sigma_param_cont();
int tq_get_ml_nparam_cont(int* n);
int tq_upload_ml_Fwc_cont(int n, double* x);
int tq_download_ml_Fwc_cont(int n, double* x);
int tq_upload_ml_sigma_cont(int n, double* x);
int tq_download_ml_sigma_cont(int n, double* x);
void tq_init_ml_param_cont();
void tq_make_ml_param_cont_default();
void tq_make_ml_sigwc_param_ig(double* a, double* b);
void tq_get_ml_param_delta_cont(double* delta_Fwc, double* delta_sigmaA_wc);
void tq_save_ml_param_cont();
double tq_calc_ml_cont_scale_factor(const tqmlcon* mc, int i, double s);
void tq_run_ml_Fwc_cont_cg();
void tq_run_ml_Fwc_cont_newton();
void tq_run_ml_sigma_param_cont_cg();
void tq_run_ml_sigma_param_cont_newton();

// Continuous targets: value, and on request the gradient and the full
// symmetric Hessian (n-by-n row table), at the parameters in tqmlcon.
void tq_calc_ml_Fwc_res_cont(int n, int want_gradient, int want_hessian, double* value,
                             double* gradient, double** hessian);
void tq_calc_ml_sig_res_cont(int n, int want_gradient, int want_hessian, double* value,
                             double* gradient, double** hessian);
// Derivatives of the scaled model (Awc, Bwc) of one reflection with respect
// to the refined Fwc parameters (second derivatives for q >= p only).
void tq_calc_ml_Fwc_deriv_cont(int want_gradient, int want_hessian, int n, int npart, int babinet,
                               int refine_k, int refine_B, int refine_ksol, int refine_Bsol,
                               const int* refine_k_part, const int* refine_B_part, double x,
                               double k, double B, double ksol, double Bsol, const double* k_part,
                               const double* B_part, double* work_o, double* work_qx,
                               const double* A_part, const double* B_part_sf, double* Awc_p,
                               double* Bwc_p, double** Awc_pq, double** Bwc_pq);
// Derivatives of ln SigmaA_wc: u = (1, -x, x^2, x^3) and u[p] u[q] (q >= p).
void tq_calc_ml_sigwc_basis(int n, int want_gradient, int want_hessian, double x,
                            const double* param, double* basis, double** outer);

// ---------------------------------------------------------------------------
// XMLF section
// ---------------------------------------------------------------------------

int tq_xmlf_ctrl();

// ---------------------------------------------------------------------------
// Likelihood parameters by resolution bins
// ---------------------------------------------------------------------------

void tq_calc_ml_param();
void tq_calc_ml_param_bins();
void tq_init_ml_bins();
void tq_setup_ml_bins();
// Frees the bin tables (the next binned estimation builds them again).
void tq_release_ml_bins(tqmlbin* mb);
void tq_make_ml_sigmaA_wc_ig();
void tq_calc_sigmaA_param();
void tq_run_ml_sigmaA_cg();
void tq_run_ml_sigmaA_newton();
int tq_upload_ml_sigmaA(int n, double* x);
int tq_download_ml_sigmaA(int n, double* x);
void tq_calc_ml_param_res_bin(int n, int want_gradient, int want_hessian, double* value,
                              double* gradient, double** hessian);
void tq_cg_download_ml_sigmaA(int* n, double* x);
void tq_cg_eval_ml_sigmaA(int* n, double* x, double* value, double* gradient);
void tq_eval_ml_sigmaA_fgh(int* n, int* want_value, int* want_gradient, int* want_hessian,
                           double* x, double* value, double* gradient, double* hessian);
void tq_get_ml_param_delta_bins(double* delta_sigmaA_wc, double* delta_sigmaA);
void tq_save_ml_param_bins();
double tq_get_ml_scale_factor(int partition, double s);
double tq_get_ml_bin_scale_factor(const tqmlbin* mb, int partition, double s);
void tq_calc_ml_sigmaA_wc_param();
void tq_calc_ml_sigmaA_wc_res_bin(double* total, double* gradient, double* curvature);

// The bin of every position of the target's reflection set, made when the
// bins are set up: a table of the target record, made by the target layer
// above (tq_set_ml_whichbin, target/ml_bin_table.cpp), which the target
// record's creator registers here.
using tq_whichbin_maker = void (*)();
void tq_set_whichbin_maker(tq_whichbin_maker fn);
