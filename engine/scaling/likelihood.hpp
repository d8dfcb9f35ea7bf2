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

// ---------------------------------------------------------------------------
// Per-reflection likelihood kernels: the negative log-likelihood of Fo given
// the model (A, B), the variance term var, the centric flag and optional HL
// coefficients (read only when use_hl is non-zero), with derivatives and the
// figure of merit. For a centric reflection var is twice the variance of its
// one real component.
// ---------------------------------------------------------------------------

#define TQ_ML_KERNEL_ARGS                                                                  \
  int centric, int use_hl, double var, double fo, double a, double b, double hla, double hlb, \
      double hlc, double hld

void tq_calc_ml_refl_f(TQ_ML_KERNEL_ARGS, double* f);
void tq_calc_ml_refl_fg(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* fom);
void tq_calc_ml_refl_fgh(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* dfaa,
                         double* dfbb, double* dfab, double* fom);
void tq_calc_ml_refl_fg_sig(TQ_ML_KERNEL_ARGS, double* f, double* dfv, double* fom);
void tq_calc_ml_refl_fgh_sig(TQ_ML_KERNEL_ARGS, double* f, double* dfv, double* dfvv,
                             double* fom);
void tq_calc_ml_refl_fg_all(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* dfv,
                            double* fom);
void tq_calc_ml_refl_fgh_all(TQ_ML_KERNEL_ARGS, double* f, double* dfa, double* dfb, double* dfv,
                             double* dfaa, double* dfbb, double* dfvv, double* dfab, double* dfav,
                             double* dfbv, double* fom);

#undef TQ_ML_KERNEL_ARGS
