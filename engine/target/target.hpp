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

struct tqtargetfunc {
  int mode;  // 1 plain, 2 coarse pass, 3 corrected coarse
  int16_t update_bulksolvent;
  int target_type;  // 1 LSF, 3 MLF, 5 SIM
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
void tq_check_need_update_bulksolvent();
// Bulk-solvent partition first (when due), then every atom partition.
void tq_calc_struct_factor();
int tq_set_use_analytic_method_flag();
int tq_set_use_analytic_method();

// SCAL (model_sf.cpp): refits the scale and prints R and free R.
void tq_xfc_scale_ctrl();
// Model structure factors of every partition, the scale refit when due, R
// factors and (MLF) the scaled structure factors (model_sf.cpp).
void tq_calc_model_structure_factor();
// The model's map coefficients by the map record's type, and the mark that
// the atoms moved (model_map_coef.cpp); registered with the map code.
void tq_calc_model_map_coef(double* amp, double* phase);
void tq_mark_model_for_refit();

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

// ---------------------------------------------------------------------------
// Real-space target
// ---------------------------------------------------------------------------

// Source map of the real-space target until a driver chooses another: 1 is
// the map record, 2 the omit map. Nothing in the engine sets it, so it starts
// on the map record, the one source every run has.
constexpr int TQ_REALSPACE_SOURCE_DEFAULT = 1;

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
  int16_t*** patch_label;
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
// has not been computed; R is given only together with a free R.
void tq_get_rfactors(double* rfree, double* r, int* has_r, int* has_rfree);
// tq_calc_rfactor then tq_get_rfactors (values 0 when absent): the reporter
// the minimisers' iteration rows use (registered with the target record).
void tq_report_rfactors_for_minimizer(double* rfree, double* r, int* has_r, int* has_rfree);
