// The reflection-target record: settings, request flags, per-reflection
// derivative arrays and per-atom results.
#include "core/core.hpp"
#include "maps/maps.hpp"
#include "scaling/likelihood.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

#include <cmath>
#include <string>

namespace {

// The record's existence and analytic switch, for the model layer below.
int target_switch(int* use_analytic) {
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  if (!tf) return 0;
  *use_analytic = tf->use_analytic;
  return 1;
}

tqtargetfunc* record_or_stop(const char* who) {
  return tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
}

void free_table(tqtargettable& t) {
  if (t.rows) {
    for (int p = 0; p < t.ntable; ++p)
      if (t.rows[p]) xfree(t.rows[p]);
    xfree(t.rows);
  }
  t.rows = nullptr;
  t.ntable = 0;
  t.npos = 0;
}

}  // namespace

void tq_new_tqtargetfunc() {
  if (tq_get_tqtargetfunc()) tq_delete_tqtargetfunc();
  tqtargetfunc* tf = tq_new_record<tqtargetfunc>("pnrp_func");
  // The minimisers' iteration rows report R factors through this layer.
  tq_set_rfactor_reporter(&tq_report_rfactors_for_minimizer);
  // XRFA CALC (maps layer) reaches the model structure factors through this.
  tq_set_model_sf_source(&tq_calc_model_structure_factor);
  tq_set_model_map_source(&tq_calc_model_map_coef, &tq_mark_model_for_refit);
  // The model's density and structure-factor code reads the analytic switch.
  tq_set_target_switch_source(&target_switch);
  // The likelihood bins (scaling layer) make the record's bin table.
  tq_set_whichbin_maker(&tq_set_ml_whichbin);
  tf->mode = TQ_TARGET_PLAIN;
  tf->update_bulksolvent = 1;
  tf->target_type = TQ_TARGET_MLF;
  tf->dataset = 2;
  tf->need_inter_scale = 1;
  tf->sw = 1.0;
  tf->ew = 1.0;
  tf->ref_ener_scale = 1.0;
  tf->use_analytic = 0;
  tf->calc_derivatives = 1;
  tf->target_ref = 0.0;
  tf->target_ref_fine = 0.0;
  tf->target_ref_coarse = 0.0;
  tq_set_tqtargetfunc(tf);
}

void tq_free_tqtargetfunc_atom_arrays(tqtargetfunc* tf) {
  if (!tf) return;
  tq_free_array(tf->gxyz);
  tq_free_array(tf->gb);
  tq_free_array(tf->gu);
  tq_free_array(tf->go);
  tq_free_array(tf->hxyz);
  tq_free_array(tf->ho);
  tq_free_array(tf->hu);
  tq_free_array(tf->huo);
  tq_free_array(tf->gxyzf);
  tq_free_array(tf->gbf);
  tq_free_array(tf->guf);
  tq_free_array(tf->gof);
  tq_free_array(tf->gxyzc);
  tq_free_array(tf->gbc);
  tq_free_array(tf->guc);
  tq_free_array(tf->goc);
  tf->natom_alloc = tf->niso_alloc = tf->naniso_alloc = 0;
}

void tq_delete_tqtargetfunc() {
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  if (!tf) return;
  tq_free_array(tf->whichbin);
  tf->nwhichbin = 0;
  // The per-partition tables are freed with the row count they were made
  // with; the partition record is not consulted, so teardown cannot stop here.
  free_table(tf->ml_cont_scale);
  free_table(tf->target_scale);
  tq_free_array(tf->ah);
  tq_free_array(tf->bh);
  tq_free_array(tf->ahah);
  tq_free_array(tf->bhbh);
  tq_free_array(tf->ahbh);
  tq_free_tqtargetfunc_atom_arrays(tf);
  tq_delete_record(tf);
  tq_set_tqtargetfunc(nullptr);
}

void tq_set_tqtargetfunc_sw(double w) {
  tqtargetfunc* tf = record_or_stop("tq_set_tqtargetfunc_sw():");
  tf->need_inter_scale = w >= 0.0 ? 1 : 0;
  tf->sw = std::fabs(w);
}

void tq_set_tqtargetfunc_ew(double w) {
  record_or_stop("tq_set_tqtargetfunc_ew():")->ew = w;
}

void tq_set_tqtargetfunc_target_type(int t) {
  record_or_stop("tq_set_tqtargetfunc_target_type():")->target_type = t;
  tq_set_hv_targettype(t == 3 ? 1 : 2);
}

void tq_set_tqtargetfunc_dataset(int d) {
  record_or_stop("tq_set_tqtargetfunc_dataset():")->dataset = d;
}
void tq_set_tqtargetfunc_ures(int u) {
  record_or_stop("tq_set_tqtargetfunc_ures():")->ures = u;
}
void tq_set_tqtargetfunc_resm(int r) {
  record_or_stop("tq_set_tqtargetfunc_resm():")->resm = r;
}

int tq_set_update_bulksolvent_on() {
  record_or_stop("tq_set_update_bulksolvent_on():")->update_bulksolvent = 1;
  return 1;
}

void tq_set_ener_ksparse_pt(int* value) {
  record_or_stop("tq_set_ener_ksparse_pt():")->ener_ksparse_pt = *value;
}

void tq_get_need_inter_scale(int* value) {
  *value = record_or_stop("tq_get_need_inter_scale():")->need_inter_scale;
}

void tq_has_target_ener_part(int* value) {
  *value = std::fabs(record_or_stop("tq_has_target_ener_part():")->ew) > 1e-5 ? 1 : 0;
}

void tq_has_target_ref_part(int* value) {
  *value = std::fabs(record_or_stop("tq_has_target_ref_part():")->sw) > 1e-5 ? 1 : 0;
}

void tq_get_energy_weight(double* value) {
  *value = record_or_stop("tq_get_energy_weight():")->ew;
}

void tq_get_xray_weight(double* value) {
  *value = record_or_stop("tq_get_xray_weight():")->sw;
}
