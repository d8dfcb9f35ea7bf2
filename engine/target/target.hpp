// Refinement targets and gradients: the target record with its settings,
// derivative arrays and results, the weight record, the diagonal-Hessian
// tables and the real-space target record.
//
// Arrays sized by a count (positions of the reflection set, atoms,
// partitions) keep the length they were made with; destroyers free tables
// with that length, so they never need the partition record.
#pragma once

#include <cstdint>

// Table of per-position arrays, one row per partition.
struct tqtargettable {
  double** rows;
  int ntable;  // row pointers as allocated
  int npos;    // entries of each row as allocated
};

// Passes of the target driver (tqtargetfunc's mode): a plain evaluation, the
// coarse-grid pass that makes structure factors only, and the coarse pass
// corrected towards the fine grid.
enum : int {
  TQ_TARGET_PLAIN = 1,
  TQ_TARGET_COARSE = 2,
  TQ_TARGET_CORRECTED = 3,
};

// Targets of XTAR TYPE (target_type): least squares, maximum likelihood and
// the simple target.
enum : int {
  TQ_TARGET_LSF = 1,
  TQ_TARGET_MLF = 3,
  TQ_TARGET_SIM = 5,
};

struct tqtargetfunc {
  int mode;  // TQ_TARGET_PLAIN, TQ_TARGET_COARSE or TQ_TARGET_CORRECTED
  int16_t update_bulksolvent;
  int target_type;  // TQ_TARGET_LSF, TQ_TARGET_MLF or TQ_TARGET_SIM
  int dataset;      // 1 FREE, 2 WORK, 3 FULL
  int need_inter_scale;
  double sw;  // reflection weight, kept as its magnitude
  double ew;  // energy weight
  int calc_f;
  int calc_g;
  int calc_h;
  int need_gxyz;
  int need_gb;
  int need_go;
  int need_hxyz;
  int need_hb;
  int need_ho;
  int ures;
  int resm;
  double ref_ener_scale;
  int16_t use_analytic;
  int* whichbin;  // per position
  int nwhichbin;  // entries of whichbin as allocated
  tqtargettable ml_cont_scale;
  tqtargettable target_scale;
  int calc_derivatives;
  double* ah;
  double* bh;
  double* ahah;
  double* bhbh;
  double* ahbh;
  double target_ref;
  double* gxyz;
  double* gb;
  double* gu;
  double* go;
  int ener_ksparse_pt;
  double* hxyz;
  double* ho;
  double* hu;
  double* huo;
  double target_ref_fine;
  double* gxyzf;
  double* gbf;
  double* guf;
  double* gof;
  double target_ref_coarse;
  double* gxyzc;
  double* gbc;
  double* guc;
  double* goc;
  // Lengths the arrays were made with, so that a change of the reflection
  // set or of the atom count is seen before an array is indexed.
  int npos;          // entries of ah, bh, ahah, bhbh, ahbh
  int natom_alloc;   // atoms of gxyz, go, hxyz, ho, hu, huo and their twins
  int niso_alloc;    // entries of gb and its twins
  int naniso_alloc;  // U slots of gu and its twins
};

// A 4-byte record that shares the target container; nothing reads it.
struct tqweight {
  int32_t value;
};

void tq_new_tqtargetfunc();
void tq_delete_tqtargetfunc();
// Frees the per-atom gradient and Hessian arrays (and their fine and coarse
// twins), clearing each field; used when the atom count changes.
void tq_free_tqtargetfunc_atom_arrays(tqtargetfunc* tf);
void tq_set_tqtargetfunc_sw(double w);
void tq_set_tqtargetfunc_ew(double w);
void tq_set_tqtargetfunc_target_type(int t);
void tq_set_tqtargetfunc_dataset(int d);
void tq_set_tqtargetfunc_ures(int u);
void tq_set_tqtargetfunc_resm(int r);
int tq_set_update_bulksolvent_on();
void tq_set_ener_ksparse_pt(int* value);
void tq_get_need_inter_scale(int* value);
void tq_has_target_ener_part(int* value);
void tq_has_target_ref_part(int* value);
void tq_get_energy_weight(double* value);
void tq_get_xray_weight(double* value);

// ---------------------------------------------------------------------------
// Target evaluation driver (value road; derivatives are not in this build)
// ---------------------------------------------------------------------------

// Requests by address, non-zero = requested: value, gradient, Hessian.
void tq_calc_target_ref_fgh(int* value, int* gradient, int* hessian);
void tq_calc_target_ref_fgh_core(int* value, int* gradient, int* hessian);
void tq_calc_reft_fgh();
// Only checks that the atom system, the partitions, the target record and
// the bulk-solvent record exist (stopping on the first missing one); it
// changes nothing. Whether the bulk solvent is recomputed is decided by
// update_bulksolvent in tq_calc_struct_factor.
void tq_check_need_update_bulksolvent();
// Bulk-solvent partition first (when due), then every atom partition.
void tq_calc_struct_factor();

// Two-grid evaluation: the fine pass stores the fine-minus-coarse differences
// of structure factors and gradients, the coarse pass adds them to its own.
// With the coarse-grid flag of tqgrid clear both are tq_calc_target_ref_fgh.
void tq_calc_target_ref_fgh_fine(int* value, int* gradient, int* hessian);
void tq_calc_target_ref_fgh_coarse(int* value, int* gradient, int* hessian);
void tq_calc_target_ref_fgh_fine_impl(int* value, int* gradient, int* hessian);
void tq_calc_target_ref_fgh_coarse_impl(int* value, int* gradient, int* hessian);
// Exchange the current grid sizes, spacings, sub-grid mode, pre-factors and
// density grid with their coarse twins, and back.
void tq_switch_to_coarse_grid();
void tq_switch_to_fine_grid();

// ---------------------------------------------------------------------------
// Target derivatives by type (derivatives.cpp)
// ---------------------------------------------------------------------------

// Refits a stale scale (and likelihood parameters), then the derivatives of
// the target type under the record's flags, then the target scale factors.
void tq_calc_target_derivatives();
void tq_calc_lsf_target_derivatives();
void tq_calc_mlf_target_derivatives();
void tq_calc_mlf_target_bin_derivatives();
void tq_calc_mlf_target_con_derivatives();
void tq_calc_sim_target_derivatives();
// target_scale[p][i]: what carries ah, bh of position i to partition p's A, B.
void tq_update_target_scale_factor();
// Check route the driver keeps switched off (no caller): SIM-like derivatives
// indexed by reflection.
void tq_calc_target_derivatives_debug();

// ---------------------------------------------------------------------------
// Target gradients (gradient_fft.cpp, gradient_kernels.cpp, direct_gradient.cpp)
// ---------------------------------------------------------------------------

// Gradient of the target with respect to every atom's x, y, z, B or U and
// occupancy through the FFT gradient map, whole grid or z slabs; fills the
// arrays the need flags select.
void tq_calc_target_gradient();
// Adds the stored fine-minus-coarse gradient difference; returns 0.
double tq_calc_corrected_target_gradient();
// The same gradient on x-major [x][y][z] grids with sub-grids cut along all
// axes, with the standard-frame anisotropic kernels (no caller).
void tq_calc_target_gradient_xmajor();
// Entry of an n-entry sine/cosine table for a phase of u turns (fraction made
// non-negative, index wrapped modulo n): what the slab route looks up.
int tq_target_sincos_index(double u, int n);

// Gradient-density kernels of one isotropic atom image: sums over the grid
// points within the atom's radius of G times the derivatives of its density
// with respect to x, y, z (model frame), B and occupancy, each written only
// under its need flag. `unused` is not read. The slab form reads slab j of
// nsub (planes j, j + nsub, ... of the full grid).
void tq_calc_geden_atom_iso(int atom, double x, double y, double z, double*** map, double*** unused,
                            double* d_xyz, double* d_b, double* d_o);
void tq_calc_subg_eden_atom_iso(int atom, int j, int nsub, double x, double y, double z,
                                double*** map, double*** unused, double* d_xyz, double* d_b,
                                double* d_o);
// Builds for x-major [x][y][z] maps, the sub-grid one cut along all axes.
void tq_calc_geden_atom_iso_xmajor(int atom, double x, double y, double z, double*** map,
                                   double* d_xyz, double* d_b, double* d_o);
void tq_calc_subg_eden_atom_iso_xmajor(int atom, int ox, int oy, int oz, int nsx, int nsy, int nsz,
                                       double x, double y, double z, double*** map, double* d_xyz,
                                       double* d_b, double* d_o);

// Direct check routes: plain sums over atoms, reflections and operators,
// printed. The _sum forms fill five doubles per atom (x, y, z, occupancy, B)
// and, for the Hessian, twelve (xx yy zz xy xz yz, ab x y z, bb, oo, bo);
// an anisotropic atom (no term here) gets NaN in all of its entries.
void tq_calc_target_gradient_direct();
void tq_calc_target_hessian_direct();
void tq_sum_target_gradient_direct(const char* who, double* out);
void tq_sum_target_hessian_direct(const char* who, double* out);
// Gradient (calc_g non-zero) and diagonal Hessian (calc_h) of every refined
// atom by analytic sums over the chosen set and the operators, in place of
// the FFT gradient and the table Hessian (analytic_gradient.cpp).
void tq_calc_target_gradient_by_analytic(int calc_g, int calc_h);

// XFCC (xfcc.cpp): model structure factors for the current reflections (CALC
// runs the target driver), their amplitude or phase from another reflection
// file (REPL), the scale refit with R and free R (SCAL, model_sf.cpp) and the
// reflection writer (WRIT). It reads the reflection, map and model records
// and runs the target driver, so it sits in target/.
int tq_xfc_ctrl();
void tq_xfc_calc_ctrl();
void tq_xfc_replace_ctrl();
void tq_xfc_scale_ctrl();
// Model structure factors of every partition, the scale refit when due, R
// factors and (MLF) the scaled structure factors (model_sf.cpp).
void tq_calc_model_structure_factor();
// The model's map coefficients by the map record's type, and the mark that
// the atoms moved (model_map_coef.cpp); registered with the map code.
void tq_calc_model_map_coef(double* amp, double* phase);
void tq_mark_model_for_refit();
// The likelihood target's step after a scale fit: the structure factors
// scaled (tq_scale_structfactor), then, when tqml's update flag is set, the
// likelihood parameters estimated (bins or continuous), the flag cleared and,
// for the continuous method, the target's per-position scale made again.
void tq_update_ml_target_param();

void tq_new_tqweight();
void tq_delete_tqweight();

// XTAR: target type, reflection set and weights.
int tq_target_ctrl();

// Clears the analytic-route switch (the FFT route serves every refinement)
// and raises the structure-factor recompute flag; returns 1.
int tq_set_use_analytic_method_flag();
int tq_set_use_analytic_method();

// Refinement checkers, offered to a refinement driver (the minimiser
// settings of the engine root say what it varies).
// Reciprocal space: makes sure every record a refinement needs exists and is
// built, and raises the rebuild flags of the structure-factor pre-factors,
// the fixed atoms' structure factors and the atom radii.
void tq_run_minimization_checker();
// Real space: the same for the real-space target (no reflection data,
// partitions or free set needed); its map box, grids and scaling are rebuilt.
void tq_run_xrsm_checker();
// Asks the real-space target to refit its map scaling at the next evaluation.
void tq_update_param_on_repeat();

// ---------------------------------------------------------------------------
// Diagonal-Hessian tables
// ---------------------------------------------------------------------------

struct tqhesstab {
  double tau_end1;
  double tau_end2;
  double tau_end3;
  double tau_end4;
  double tau_step1;
  double tau_step2;
  double tau_step3;
  double tau_step4;
  double tau_inv_step1;
  double tau_inv_step2;
  double tau_inv_step3;
  double tau_inv_step4;
  int bin_end1;
  int bin_end2;
  int bin_end3;
  int nbin;
  int** nti;
  int** nta;
  int** nt;
  double** tab_xx;
  double** tab_yy;
  double** tab_zz;
  double** tab_oo;
  double** tab_bb;
  double** tab_bo;
  double** tab_uu;  // 3 doubles per bin
  double** tab_uo;
  int ntable;  // partitions the tables were made for
};

void tq_new_tqhesstab();
void tq_delete_tqhesstab();
// Makes the tables for the current partitions (every partition but the bulk
// solvent); tables made for another partition count are remade. Returns 0.
int tq_open_hesstab_mem();
// Bin of a summed Gaussian width tau, -1 when tau is 100 or more.
int tq_hesstab_bin(double tau);
// The tau at which bin b is evaluated (its lower end).
double tq_hesstab_tau(const tqhesstab* ht, int b);
// Marks the bins the refined atoms need (nt, and nti/nta for the B/U Hessian).
void tq_set_need_this_tao();
// Fills every table from the target's second derivatives of the last evaluation.
void tq_make_hesstab();
// Diagonal Hessian of every atom from the tables (hxyz, ho, hu, huo of the
// target record, each under its need flag).
void tq_calc_target_diag_hession();

// ---------------------------------------------------------------------------
// Real-space target
// ---------------------------------------------------------------------------

// Source maps of the real-space target (map_source): the map record or the
// omit map.
enum : int {
  TQ_REALSPACE_FROM_MAP = 1,
  TQ_REALSPACE_FROM_OMIT_MAP = 2,
};
// Source map of the real-space target until a driver chooses another.
// Nothing in the engine sets it, so it starts on the map record, the one
// source every run has.
constexpr int TQ_REALSPACE_SOURCE_DEFAULT = TQ_REALSPACE_FROM_MAP;

// The omit map of water/, which builds on this folder: its record's
// creator registers the routine that gives the grid, null when no omit map was
// generated, and its x, y, z bounds, and stops with `who` named when the
// omit-map record is missing (tq_get_omit_map_grid, water/tqomitmap.cpp).
using tq_omit_map_source = double*** (*)(const char* who, int lo[3], int hi[3]);
void tq_set_omit_map_source(tq_omit_map_source source);

struct tqrealtarget {
  int need_box;
  int need_scaling;
  double overall_scale;
  double overall_offset;
  double refine_buffer;
  double map_rms;
  double map_mean;
  int mlevel;
  double edge;
  double threshold;
  double bondlow;
  double bondup;
  double midecut;
  double eradcut;
  double edenminval;
  double*** target_map;
  double*** work_map;
  int extendlevel;
  int16_t*** grid_marker;
  double*** grid_scale;
  double*** grid_offset;
  int box_xlo;
  int box_xhi;
  int box_ylo;
  int box_yhi;
  int box_zlo;
  int box_zhi;
  int ngroup;
  int* group_start;
  double* peak_xyz;
  int* peak_grid;
  double* peak_value;
  int npatch;
  int* patch_npoint;
  int*** patch_label;  // patch number + 1 per box point (int: no 16-bit wrap)
  double popup_margin;
  int map_source;
};

void tq_new_tqrealtarget();
void tq_delete_tqrealtarget();
void tq_set_realspace_buffer(double value);
void tq_set_realspace_edge(double value);
void tq_set_realspace_threshold(double value);
void tq_set_realspace_bondlow(double value);
void tq_set_realspace_bondup(double value);
void tq_set_realspace_eradcut(double value);
void tq_set_realspace_midecut(double value);
void tq_set_realspace_edenminval(double value);
void tq_set_realspace_mlevel(int value);
void tq_set_realspace_extendlevel(int value);
// Grid limits (inclusive) of the box around the refined atoms widened by
// refine_buffer; stops the run when the map's bounds do not cover it.
void tq_set_realspace_box(int* xlo, int* xhi, int* ylo, int* yhi, int* zlo, int* zhi);

// Real-space evaluation: value, gradient and Hessian requests by address
// (non-zero asks); the value goes to target_ref, R to tqrfactor, the gradient
// to the arrays of tqtargetfunc. The map is the map record's or the omit map,
// by map_source.
void tq_calc_target_real_fgh(int* value, int* gradient, int* hessian);
void tq_calc_target_real_fgh_impl(int* value, int* gradient, int* hessian);
void tq_calc_realt_fgh_driver();
// Box arrays are [z - zlo][y - ylo][x - xlo] over inclusive grid limits.
void tq_calc_box_density(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** box);
void tq_calc_model_density(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** box);
void tq_calc_targetmap_flag(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, int16_t*** box);
void tq_calc_box_density_atom_iso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                  double u, double v, double w, double*** box);
void tq_calc_box_density_atom_aniso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                    double u, double v, double w, const double* det,
                                    const double* T, double*** box);
void tq_calc_targetmap_flag_atom_iso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                     double u, double v, double w, int16_t*** box);
void tq_calc_targetmap_flag_atom_aniso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                       double u, double v, double w, const double* det,
                                       const double* T, int16_t*** box);
void tq_calc_box_rms_mean(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** box,
                          double* rms, double* mean);
// Least-squares line q = slope p + intercept over every box point; a constant
// box p stops the run.
void tq_fit_box_linear(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, double*** p,
                       double*** q, double* slope, double* intercept);
// Symmetry copies (operator, then cell shifts -1..1 per axis) of atom n whose
// density window meets the box, as fractional coordinates.
void tq_popup_box_atomlist(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, int* count,
                           int capacity, double* xs, double* ys, double* zs);
// The same without every operator's unshifted copy.
void tq_popup_box_atomlist_noself(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                  int* count, int capacity, double* xs, double* ys, double* zs);
void tq_popup_box_atom_test(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, int* near);
void tq_calc_real_gradient(int need_gxyz, int need_gb, int need_go, int zlo, int zhi, int ylo,
                           int yhi, int xlo, int xhi, double*** diff);
void tq_calc_real_gradient_atom_iso(int n, int need_gxyz, int need_gb, int need_go, int zlo,
                                    int zhi, int ylo, int yhi, int xlo, int xhi, double*** diff,
                                    double* gxyz, double* gb, double* go);
void tq_calc_real_gradient_atom_aniso(int n, int need_gxyz, int need_gb, int need_go, int zlo,
                                      int zhi, int ylo, int yhi, int xlo, int xhi, double*** diff,
                                      const double* sig, const double* det, const double* inv,
                                      const double* T, double* gxyz, double* gu, double* go);
void tq_sort_out_largest_blob();
void tq_smooth_map_neighbor();
void tq_scale_map_grid_points(double overall_s, double overall_k, double*** model);
void tq_calc_grid_marker_atom_iso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                  double u, double v, double w, double cut, int rank, int*** gm);
void tq_calc_grid_marker_atom_aniso(int n, int zlo, int zhi, int ylo, int yhi, int xlo, int xhi,
                                    double u, double v, double w, const double* det,
                                    const double* T, double cut, int rank, int*** gm);
void tq_upate_realspace_scaling(double* s, double* k);
// R = sum (s t + k - d)^2 / sum (s t + k + d)^2 over markers 1..3, the
// correlation over target points, the out-of-density score; R and corr are -1
// when their sums vanish.
void tq_calculate_realspace_rfactor(double* s, double* k, double* R, double* corr, double* score);

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqweight* tq_get_tqweight();
tqweight* tq_set_tqweight(tqweight* p);
tqhesstab* tq_get_tqhesstab();
tqhesstab* tq_set_tqhesstab(tqhesstab* p);
// Likelihood tables of the target record (target/ml_bin_table.cpp): the bin of
// every position of the chosen set, and the continuous likelihood scale of
// every partition and position.
void tq_set_ml_whichbin();
double tq_set_ml_cont_scale_factor();

tqtargetfunc* tq_get_tqtargetfunc();
tqtargetfunc* tq_set_tqtargetfunc(tqtargetfunc* p);
tqrealtarget* tq_get_tqrealtarget();
tqrealtarget* tq_set_tqrealtarget(tqrealtarget* p);

// ---------------------------------------------------------------------------
// R factors (the record tqrfactor is the reflections layer's)
// ---------------------------------------------------------------------------

// R and free R with the full scale model, overall and per bin; harvest.
void tq_calc_rfactor();
// R and free R for the SIM target, with a fitted linear scale.
void tq_calc_rfactor_sim();
void tq_refresh_rfactor();
void tq_calc_rfactor_hbin();
// The stored R factors: presence flags 0 when the engine, tqrfactor or the
// target record is missing, the reflection weight is (nearly) 0 or the free R
// has not been computed; R is given only together with a free R. C linkage:
// a hosting program takes it by address.
extern "C" void tq_get_rfactors(double* rfree, double* r, int* has_r, int* has_rfree);
// tq_calc_rfactor then tq_get_rfactors (values 0 when absent): the reporter
// the minimisers' iteration rows use (registered with the target record).
void tq_report_rfactors_for_minimizer(double* rfree, double* r, int* has_r, int* has_rfree);
