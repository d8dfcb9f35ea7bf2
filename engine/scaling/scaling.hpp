// Scaling, maximum likelihood and minimisers: the settings of the
// minimisers, the likelihood parameters by bins and by continuous functions,
// the phase-probability tables, the scaling record and the Wilson plot.
//
// Arrays sized by a count (partitions, bins, reflections) keep the length
// they were made with; destroyers free tables with that length, whatever the
// current partition or bin count is.
#pragma once

#include <cstdint>
#include <functional>

#include "core/kept.hpp"
#include "scaling/newton.hpp"
#include "scaling/scale_fit.hpp"

// ---------------------------------------------------------------------------
// Minimiser settings (engine root)
// ---------------------------------------------------------------------------

struct tqcgminimizer {
  double initstepsize;
  double maxstepsize;
  int maxstepinlinesearch;
};

struct tqsdminimizer {
  double initstepsize;
  double maxstepsize;
};

struct tqtnminimizer {
  int fullfreq;
  int hscale;
  double* work[4];  // never allocated by the engine
};

struct tqminimizer {
  int space;
  int method;
  int nrepeat;
  int maxcyc;
  double rcut;
  int nprint;
  int need_xyz_min;
  int need_temp_min;
  int need_occ_min;
  int scale_method;
  int nxfreq;
  double bad_grad_cutoff;
  double xray_reduced_factor;
  int rmsdonly;
  tqcgminimizer* cg;
  tqtnminimizer* tn;
  tqsdminimizer* sd;
};

// Line-search settings of the conjugate-gradient scaling fit.
struct tqminparm {
  double initstepsize;
  double maxstepsize;
  int maxstepinlinesearch;
  double unused;  // carried along, read by nothing
};

void tq_new_tqminimizer();
void tq_delete_tqminimizer();
void tq_set_minimizer_space(int value);
void tq_set_minimizer_rmsdonly(int value);
void tq_set_minimizer_method(int value);
void tq_set_minimizer_maxcyc(int value);
void tq_set_minimizer_nrepeat(int value);
void tq_set_minimizer_nprint(int value);
void tq_set_minimizer_bad_grad_cutoff(double value);
void tq_set_minimizer_xray_reduced_factor(double value);
void tq_set_minimizer_nxfreq(int value);
void tq_set_minimizer_scale_method(int value);
void tq_set_minimizer_rcut(double value);
void tq_set_minimizer_need_xyz_min(int value);
void tq_set_minimizer_need_xyz_min_ref(int* value);
void tq_set_minimizer_need_temp_min(int value);
void tq_set_minimizer_need_occ_min(int value);
void tq_set_cgminimizer_initstepsize(double value);
void tq_set_cgminimizer_maxstepsize(double value);
void tq_set_cgminimizer_maxstepinlinesearch(int value);
void tq_set_sdminimizer_initstepsize(double value);
void tq_set_sdminimizer_maxstepsize(double value);
void tq_set_tnminimizer_fullfreq(int value);
void tq_set_tnminimizer_hscale(int value);
void tq_get_minimization_space(int* space);

void tq_new_tqminparm();
void tq_delete_tqminparm();

// ---------------------------------------------------------------------------
// Conjugate-gradient minimiser
// ---------------------------------------------------------------------------

// Callbacks of the minimiser: evaluate stores x into the caller's records
// and returns the value in f and the gradient in g; download copies the
// caller's current parameters into x. Every argument is passed by address.
// A callback carries its own context (a lambda's captures).
using tq_cg_evaluate_fn = std::function<void(int* n, double* x, double* f, double* g)>;
using tq_cg_download_fn = std::function<void(int* n, double* x)>;

// Work done by one minimisation, for tests and benchmarks.
struct tq_cg_stats {
  int iterations;
  long evaluations;
};

// Minimises the function of the n parameters the callbacks serve. x: out, the
// last point evaluated; g: out, the negated gradient there; xt, d, g_start:
// work arrays of n (g_start holds the gradient at an iteration's start);
// xsave: out, x after the last iteration. Ends on the iteration limit (below
// 1 counts as 1), on a relative change of f at most tol, or on a rise of f
// over an iteration (x then goes back to the iteration's start, evaluated
// again: the run never ends above a point it evaluated; a line search
// likewise ends at its lowest trial). print 1 refreshes the R factors after
// the first evaluation and at the end of the run. A non-finite value or
// gradient from evaluate stops the run.
void tq_cg_minimize(int* n, double* x, double* f, double* g, double* xt, double* d,
                    double* g_start, double* xsave, int* maxiter, double* tol, double* step0,
                    double* stepmax, int* maxls, int* print, tq_cg_evaluate_fn evaluate,
                    tq_cg_download_fn download, tq_cg_stats* stats = nullptr);
// The end-of-iteration test of the minimiser on its own: done = 1 when iter
// equals maxiter, when the relative change from f_start (the iteration's
// start) to f_end is at most tol or when f_end rose above f_start; then
// xsave = x. spare is not read.
void tq_cg_converged(int* done, int* n, int* maxiter, int* iter, int* print, double* f_start,
                     double* f_end, double* x, double* xsave, double* spare, double* tol);

// ---------------------------------------------------------------------------
// Maximum-likelihood parameters (xtarget container)
// ---------------------------------------------------------------------------

// Parameters by resolution bins.
struct tqmlbin {
  int nbin;                // bins; lowered by the set-up when bins come out empty
  int current_bin;         // bin whose SigmaA the fit in progress varies
  double (*range)[2];      // per bin: lower (inclusive), upper (exclusive) |s|
  int* nref;               // per bin: reflection count
  int** refl;              // per bin: reflection indices
  double** sigmaA;         // [partition][bin], 2-D array
  double* sigmaA_wc;       // per bin
  double** sigmaA_save;    // [partition][bin], 2-D array
  double* sigmaA_wc_save;  // per bin
  int sigmaA_wc_newton_ncyc;
  double* a_work;   // per partition
  double* b_work;   // per partition
  int nrefl_table;  // entries of refl as allocated (nbin while 0)
  int nbin_alloc;   // bins the per-bin arrays were made for
  int npart_alloc;  // partitions of sigmaA, the saved copy and scratch
  // The reflections' resolutions the bins were cut from, and their sigmaA
  // started: a later XCRY's reflections get bins of their own.
  tq_kept bins_made;
};

// Parameters as continuous functions of resolution.
struct tqmlcon {
  int npoly;  // SigmaA_wc parameters; 4 once allocated
  double* a;  // a0..a3 of ln SigmaA_wc = a0 - a1 x + a2 x^2 + a3 x^3
  double* a_save;
  int nparam;  // refined Fwc parameters
  double k;
  double B;
  double ksol;
  double Bsol;
  double* k_part;  // per partition
  double* B_part;  // per partition
  double k_save;
  double B_save;
  double ksol_save;
  double Bsol_save;
  double* k_part_save;
  double* B_part_save;
  double k_bound[2];
  double B_bound[2];
  double ksol_bound[2];
  double Bsol_bound[2];
  double k_part_bound[2];
  double B_part_bound[2];
  int refine_k;
  int refine_B;
  int refine_ksol;
  int refine_Bsol;
  int* refine_k_part;  // per partition
  int* refine_B_part;  // per partition
  int babinet;
  int npart;  // entries of the per-partition arrays as allocated
  // While a conjugate-gradient fit runs: the unit of each entry of the
  // minimiser's vector (its own scratch array), null otherwise, and the
  // target value at the fit's start, which the minimiser's values are taken from.
  const double* cg_unit;
  double cg_origin;
};

// Minimiser of the likelihood fits until XMLF MINI chooses one: conjugate
// gradients, the same default as the scaling fit, so that a run without an
// XMLF section still fits its likelihood parameters.
constexpr int TQ_ML_MINIMIZER_DEFAULT = 1;

// Largest counts a script may set for the fits (XOVE NCYC and NREPEAT, XMLF
// NCYC): far past any fit that converges, short of one that runs for days.
inline constexpr int kTqMaxScaleCycles = 10000;
inline constexpr int kTqMaxScaleRepeats = 1000;
inline constexpr int kTqMaxMlCycles = 1000;

// How the likelihood's parameters vary with resolution (tqml's method, XMLF
// METH): in bins, or as continuous functions.
enum : int {
  TQ_ML_BINS = 1,
  TQ_ML_CONTINUOUS = 2,
};

struct tqml {
  int method;     // TQ_ML_BINS or TQ_ML_CONTINUOUS
  int minimizer;  // 1 CG, 2 Newton, else no fit
  int ncyc;
  int sigmaA_wc_ncyc;  // iterations of the SigmaA_wc update
  int dataset;         // 1 free, 2 work, 3 all
  int update;          // 1: re-estimate at the next likelihood use
  struct tqmlbin* tqmlbin;
  struct tqmlcon* tqmlcon;
};

void tq_new_tqml();
void tq_delete_tqml();
void tq_new_tqml_tqmlbin();
void tq_delete_tqml_tqmlbin();
void tq_new_tqml_tqmlcon();
void tq_delete_tqml_tqmlcon();
void tq_set_tqml_ncyc(int value);
void tq_set_tqml_nbin(int value);
void tq_on_tqml_babinet();
void tq_off_tqml_babinet();
void tq_set_tqml_dataset(int value);
void tq_set_tqml_minimizer(int value);
void tq_set_tqml_method(int value);
void tq_set_update_ml_on();

// ---------------------------------------------------------------------------
// Phase-probability tables and scaling (xtarget container)
// ---------------------------------------------------------------------------

struct tqprobint {
  int nangle;
  double angle_step;
  double* cos_tab;
  double* sin_tab;
  double* cos2_tab;
  double* sin2_tab;
  double* work;
  double exp_range;
  double exp_npoint;
  double exp_step;
  double exp_inv_step;
  double* exp_tab;
};

// Overall B models of the scale fit (tqscale's method, XOVE BSCALE): none,
// isotropic, anisotropic, and anisotropic with a scale and B per partition.
enum : int {
  TQ_SCALE_NO_B = 1,
  TQ_SCALE_ISO = 2,
  TQ_SCALE_ANISO = 3,
  TQ_SCALE_MULTI = 4,
};

struct tqscale {
  int ncyc;
  int nrepeat;
  int minimizer;
  int method;  // TQ_SCALE_*
  int ref_set;
  int babinet;
  double cutoff;
  int need_k_overall_scale;
  int need_iso_b_overall_scale;
  int need_iso_k1_overall_scale;
  int need_iso_b1_overall_scale;
  int need_aniso_u_overall_scale;
  int* need_part_k_scale;
  int* need_part_b_scale;
  int fit_k_overall_scale;
  int fit_iso_b_overall_scale;
  int fit_iso_k1_overall_scale;
  int fit_iso_b1_overall_scale;
  int fit_aniso_u_overall_scale;
  int* fit_part_k_scale;
  int* fit_part_b_scale;
  double overall_k;
  double overall_b;
  double overall_k1;
  double overall_b1;
  double overall_u_aniso[6];
  double* part_k;
  double* part_b;
  double overall_b_min;
  double overall_b_max;
  double overall_k1_min;
  double overall_k1_max;
  double overall_b1_min;
  double overall_b1_max;
  double part_b_min;
  double part_b_max;
  double reso;
  double bulk_reso;
  int nscale_ref;
  int* scale_ref;
  int nbulk_ref;
  int* bulk_ref;
  int multi_done;
  double** ls_scale_factor;  // [partition][reflection]
  int update_overallscale;
  int dataset;
  int npart;             // entries of the per-partition arrays as allocated
  int nls_scale_factor;  // rows of ls_scale_factor as allocated
  int nrefl;             // entries of each ls_scale_factor row
  // What the reference lists (and the fit's start) were made for.
  tq_kept lists_made;
  // The state the scale factors were last fitted for (tq_set_ls_scale_factor).
  tq_kept fit_state;
};

// The scale fit's limits (XOVE PARA RESO, the bulk fit's limit): a part of
// the present state (core/kept.hpp).
std::uint64_t tq_scaling_limit_digest();
void tq_new_tqprobint();
void tq_delete_tqprobint();

void tq_new_tqscale();
void tq_delete_tqscale();
void tq_set_tqscale_ncyc(int value);
void tq_set_tqscale_nrepeat(int value);
void tq_set_tqscale_reso(double value);
void tq_set_tqscale_cutoff(double value);
void tq_set_tqscale_method(int value);
void tq_set_tqscale_dataset(int value);
void tq_set_tqscale_minimizer(int value);
void tq_on_tqscale_babinet();
void tq_off_tqscale_babinet();
void tq_on_tqscale_ansio();
void tq_off_tqscale_ansio();
void tq_set_update_overallscale_on();
// The scale factors and the likelihood's parameters are fitted to the cell,
// reflections, partitions and fit limit in force: after any of them changed
// (a later XCRY, XPAR or XOVE) the next evaluation fits them again, as a fresh
// host's first evaluation does. Called where an evaluation begins.
void tq_refit_scale_for_state();
// The scale factors were just fitted for the state in force.
void tq_note_scale_fitted();
void tq_print_tqscale();
void tq_print_tqscale_iter(int* iter, int* m, double* value, double* x);

// XOVE: the overall-scaling options (iteration limit, repeats, reference
// resolution, tolerance, B-factor model, Babinet term, data set, minimiser).
int tq_xoverall_ctrl();

// ---------------------------------------------------------------------------
// Wilson plot (engine root)
// ---------------------------------------------------------------------------

struct tqwilson {
  int nbin;
  double reso_high;
  double reso_low;
  double scale_high;
  double scale_low;
  double B;
  double K;
  char* plotfile;  // tracked copy of the plot file name, null when unset
};

void tq_new_tqwilson();
void tq_delete_tqwilson();
// Fits K and B of Fobs^2 = K Fh^2 exp(-2B s^2) over resolution shells.
void tq_wilson_run();
// Sum over the model's atoms of nsym occ f^2 at each of the nbin values s2.
void tq_wilson_atomic_form_factor(int nbin, const double* s2, double* sumf2);
// Writes the reflections with Fobs divided by the fitted scale; the rest of
// the current command is a write-reflections command.
void tq_wilson_scaled_refl_write();
// XWIL: Wilson-plot settings, the fit and the scaled write.
int tq_wilson_ctrl();

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqscale* tq_get_tqscale();
tqscale* tq_set_tqscale(tqscale* p);
tqprobint* tq_get_tqprobint();
tqprobint* tq_set_tqprobint(tqprobint* p);
tqml* tq_get_tqml();
tqml* tq_set_tqml(tqml* p);
// Root slots: setters return the root.
struct tolvek_system;
tqminimizer* tq_get_tqminimizer();
tolvek_system* tq_set_tqminimizer(tqminimizer* p);
tqminparm* tq_get_tqminparm();
tolvek_system* tq_set_tqminparm(tqminparm* p);
tqwilson* tq_get_tqwilson();
tolvek_system* tq_set_tqwilson(tqwilson* p);
#include "scaling/likelihood.hpp"
