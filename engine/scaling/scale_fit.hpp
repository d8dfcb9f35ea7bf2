// The scaling fit: the scale model that puts the model amplitudes on the scale
// of the observed ones, its least-squares target with gradient and Hessian,
// the parameter vector the minimisers move, and the per-partition,
// per-reflection scale factors applied to the model structure factors.
#pragma once

// ---------------------------------------------------------------------------
// Target, gradient and Hessian
// ---------------------------------------------------------------------------

// Normalised residual sum (Fo - K |sum_i c_i F_i|)^2 / sum Fo^2 over the
// current reference list, with its gradient and exact Hessian over the
// refined parameters (n = tq_cnt_tqscale_nparm()). g and H are zeroed first;
// H may be null when want_hessian is 0. Same signature as the Newton
// minimiser's evaluate callback.
void tq_calc_tqscale_fgh(int n, int want_gradient, int want_hessian, double* f, double* g,
                         double** H);
// Upload x (with limits), value and gradient; H (flat, n x n) = g g^T.
void tq_tqscale_fgh_outer(int* n, int* want_value, int* want_gradient, int* want_hessian, double* x,
                          double* f, double* g, double* H);
// Value, gradient and exact Hessian at the record's parameters; H column by
// column with leading dimension ld.
void tq_tqscale_fgh_full(int* n, int* ld, double* f, double* g, double* H);

// ---------------------------------------------------------------------------
// The fit
// ---------------------------------------------------------------------------

void tq_opt_tqscale_param();
void tq_init_tqscale();
void tq_make_scalebulk_ref_set();
void tq_make_tqscale_default();
void tq_estimate_overall_k(double* k);
void tq_opt_tqscale_param_no();
void tq_opt_tqscale_param_iso();
void tq_opt_tqscale_param_aniso();
void tq_opt_tqscale_param_multi();
void tq_opt_tqscale_param_multi_aniso();
void tq_run_tqscale_cg_mini();
void tq_run_tqscale_newton_mini();
int tq_cnt_tqscale_nparm();
int tq_has_tqscale_refine_param();
int tq_download_tqscale_parm(int n, double* x);
void tq_upload_tqscale_parm_core(int n, double* x);
void tq_upload_tqscale_parm(int n, double* x);
int tq_limit_tqscale_parm();
// The bounds tq_limit_tqscale_parm holds each entry of the parameter vector
// to (infinite for the unbounded ones).
void tq_scale_parameter_bounds(int n, double* lo, double* hi);
void tq_apply_ls_shifts(int* n, double* step, double* shifts);
void tq_tqscale_cg_eval(int* n, double* x, double* f, double* g);
// The conjugate-gradient minimiser's download callback (tq_download_tqscale_parm).
void tq_tqscale_cg_getparm(int* n, double* x);
int tq_download_tqscale_parm_ref(int* n, double* x);
void tq_upload_tqscale_parm_ref(int* n, double* x);
int tq_cnt_tqscale_nparm_ref(int* n);
void tq_trial_tqscale_parm_ref(int* n, double* step, double* x, double* trial, double* direction);

// ---------------------------------------------------------------------------
// Scale factors
// ---------------------------------------------------------------------------

double tq_get_linear_scale_factor(int i, double smod, const double* s);
void tq_set_ls_scale_factor();
void tq_scale_structfactor();
void tq_apply_biso_to_fc(double b);
void tq_assign_biso_to_each_atom();
void tq_shift_atom_b_factor(int* sign);
int tq_scale_sf_by_utrace(double utrace);
int save_back_ls_param(double* k, double* b, double* u, double* k1, double* b1, double* pk,
                       double* pb);
