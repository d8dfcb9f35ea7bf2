// The Newton minimiser of the small dense fits (scale parameters, likelihood
// parameters) and its singular-value step.
//
// Like the other minimiser routines the step takes every argument by address.
#pragma once

#include <functional>

// ---------------------------------------------------------------------------
// Singular-value Newton step (LAPACK dgesvd_, BLAS dgemv_ and ddot_)
// ---------------------------------------------------------------------------

// Solves H p = r for a symmetric n x n H (column-major, leading dimension n)
// by singular value decomposition, dropping singular values below 1e-6 of
// the largest. A is destroyed (left singular vectors), r is unchanged, S gets
// the singular values after the cut, VT the right singular vectors V column
// by column, c the coefficients U^T r / S. `spare` is not read; work/lwork is
// LAPACK's work area (lwork >= 5n).
void tq_svd_newton_step(int* n, double* A, double* r, double* S, double* VT, double* p, double* c,
                        int* spare, double* work, int* lwork);
// The two halves of the same work for a general m x n matrix, without a cut:
// U (over A) and V (transposed in place in VT), then p = V c with
// c_j = U_j . r / S_j (0 when S_j is 0).
void tq_svd_decompose(double* A, int* m, int* n, int* lda, int* ldvt, double* S, double* VT,
                      double* work, int* lwork);
void tq_svd_back_substitute(double* U, double* S, double* V, int* m, int* k, int* ldu, int* ldv,
                            double* r, double* p, double* c);

// ---------------------------------------------------------------------------
// Newton minimiser
// ---------------------------------------------------------------------------

// evaluate(n, want_gradient, want_hessian, value, gradient, hessian rows):
// the target at the parameters last uploaded; null for what is not wanted.
// A callback carries what it needs (a lambda's captures: the route's units,
// its memo), so a minimisation keeps no state of its own outside the call.
using tq_newton_eval_fn =
    std::function<void(int n, int want_gradient, int want_hessian, double* f, double* g, double** h)>;
// upload(n, x) stores x into the caller's records; download(n, x) fills x.
using tq_newton_param_fn = std::function<void(int n, double* x)>;

// Minimises with full Newton steps d = -H+ g and a back-tracking line search.
// H is an n x n array from tq_new_2d_double_array (one contiguous block with
// row pointers). The work vectors are the caller's: trial, g, d, s (n each),
// vt (n*n), t (tlen = 2n) and work (lwork >= 5n). report 1: iteration rows
// carry R and free R (through the R-factor reporter below).
void tq_newton_minimize(int n, double* x, double** H, double* trial, double* g, double* d,
                        double* s, double* vt, double* t, int tlen, double* work, int lwork,
                        int maxcyc, int maxreduce, double tol, int nprint,
                        tq_newton_eval_fn evaluate, tq_newton_param_fn upload,
                        tq_newton_param_fn download, int report);

// d = -H+ g through tq_svd_newton_step (H's contiguous block is destroyed).
void tq_newton_direction(int n, double** H, double* g, double* d, double* s, double* vt, double* t,
                         int tlen, double* work, int lwork);
// Back-tracking line search from x along d (f_end: the value where it ends);
// 1 when it failed (x unchanged).
int tq_newton_line_search(int n, const double* d, double* x, double* trial, double f0,
                          int maxreduce, tq_newton_eval_fn evaluate, tq_newton_param_fn upload,
                          double* f_end, double* lambda);
// Next trial step from the quadratic through (0, f0), (a1, f1), (a2, f2),
// clamped to [0.1, 0.5] of a1; 0.5 a1 when that quadratic is not convex.
double tq_newton_interpolate_step(double a1, double a2, double f0, double f1, double f2);

// Least-squares reflection terms D^2/v with D = Fo - |A + iB| and their
// derivatives with respect to A and B. A zero model amplitude gives zero
// derivatives.
void tq_calc_lsq_refl_f(double v, double fo, double a, double b, double* f);
void tq_calc_lsq_refl_fg(double v, double fo, double a, double b, double* f, double* da,
                         double* db);
void tq_calc_lsq_refl_fgh(double v, double fo, double a, double b, double* f, double* da,
                          double* db, double* daa, double* dbb, double* dab);
double tq_norm2(int n, const double* x);

// ---------------------------------------------------------------------------
// R factors for the minimisers' progress rows
// ---------------------------------------------------------------------------

// Recomputes R and free R of the current model and reports them: presence
// flags 0 for a value not available (see tq_get_rfactors). The R factors need
// the scale model and the target record, which sit beside the minimisers, so
// the target layer registers the reporter when its record is created; without
// one both flags are 0.
using tq_rfactor_reporter = void (*)(double* rfree, double* r, int* has_r, int* has_rfree);
void tq_set_rfactor_reporter(tq_rfactor_reporter fn);
void tq_report_current_rfactors(double* rfree, double* r, int* has_r, int* has_rfree);
// Recomputes R and free R through the reporter (nothing without one).
void tq_refresh_minimizer_rfactor();
