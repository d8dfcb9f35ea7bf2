// The statistics harvest: run statistics, each with a has-value flag, filled
// by the subsystems as values are produced and read back by the R-factor
// section.
#include <cstdio>
#include <cstring>

#include "core/internal.hpp"

namespace {
// Keeps one record of run statistics, reached through tq_get_tqharvest, in which each value is
// paired with a flag telling whether it was set. The record must be created before a setter is
// called, since the setters fetch it here and pass a missing one to tq_need with the caller's
// name. Each setter stores its value and raises the flag, so a later call replaces an earlier one;
// only the add function accumulates. Reading the R factors back is more tolerant and reports a
// missing record as no values.
tqharvest* harvest_or_die(const char* name) {
  tqharvest* h = tq_get_tqharvest();
  return tq_need(h, name, "tqharvest object has not been created yet \n");
}
}  // namespace

void tq_new_tqharvest() {
  tqharvest* h = tq_new_record<tqharvest>("pnp_harv");
  // Clears each flag, so a statistic counts as absent until its setter runs, and zeroes the
  // values, which gives tq_add_hv_overall_iso_B a defined starting point.
  std::memset(static_cast<void*>(h), 0, sizeof *h);
  // The target type is the one statistic that counts as set from the start, with the value 1.
  h->has_targettype = 1;
  h->targettype = 1;
  tq_set_tqharvest(h);
}

void tq_delete_tqharvest() {
  tqharvest* h = tq_get_tqharvest();
  if (!h) return;
  // The record is unregistered before it is freed, so tq_get_tqharvest does not hand out a
  // dangling pointer. A second delete then finds null and returns.
  tq_set_tqharvest(nullptr);
  tq_delete_record(h);
}

void tq_set_hv_targettype(int v) {
  tqharvest* h = harvest_or_die("tq_set_hv_targettype():");
  // The flag is already raised at creation, so in a fresh record this changes only the value.
  h->targettype = v;
  h->has_targettype = 1;
}

void tq_set_hv_nrefl(int v) {
  tqharvest* h = harvest_or_die("tq_set_hv_nrefl():");
  // Zero is stored like any other count; the flag, not the value, tells a reader that it was set.
  h->nrefl = v;
  h->has_nrefl = 1;
}

void tq_set_hv_high_res(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_high_res():");
  h->high_res = v;
  h->has_high_res = 1;
}

void tq_set_hv_low_res(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_low_res():");
  h->low_res = v;
  h->has_low_res = 1;
}

void tq_set_hv_data_reject_sigma(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_data_reject_sigma():");
  h->data_reject_sigma = v;
  h->has_data_reject_sigma = 1;
}

void tq_set_hv_data_reject_rms(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_data_reject_rms():");
  h->data_reject_rms = v;
  h->has_data_reject_rms = 1;
}

void tq_set_hv_data_reject_amplitude(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_data_reject_amplitude():");
  h->data_reject_amplitude = v;
  h->has_data_reject_amplitude = 1;
}

void tq_set_hv_complete_ratio(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_complete_ratio():");
  h->complete_ratio = v;
  h->has_complete_ratio = 1;
}

void tq_set_hv_r(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_r():");
  // Stored as given, with no range check; tq_get_hv_rfactors hands it back unchanged.
  h->r = v;
  h->has_r = 1;
}

void tq_set_hv_rfree(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_rfree():");
  // Has a flag of its own, so it can be present without r and the other way round.
  h->rfree = v;
  h->has_rfree = 1;
}

void tq_set_hv_rfree_percent(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_rfree_percent():");
  h->rfree_percent = v;
  h->has_rfree_percent = 1;
}

void tq_set_hv_rfree_nrefl(int v) {
  tqharvest* h = harvest_or_die("tq_set_hv_rfree_nrefl():");
  h->rfree_nrefl = v;
  h->has_rfree_nrefl = 1;
}

void tq_set_hv_rfree_error(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_rfree_error():");
  h->rfree_error = v;
  h->has_rfree_error = 1;
}

void tq_set_hv_nbin(int v) {
  tqharvest* h = harvest_or_die("tq_set_hv_nbin():");
  h->nbin = v;
  h->has_nbin = 1;
}

void tq_set_hv_high_res_hb(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_high_res_hb():");
  // The _hb statistics have fields and flags separate from those without the suffix, so setting
  // one leaves its counterpart as it was.
  h->high_res_hb = v;
  h->has_high_res_hb = 1;
}

void tq_set_hv_low_res_hb(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_low_res_hb():");
  h->low_res_hb = v;
  h->has_low_res_hb = 1;
}

void tq_set_hv_complete_ratio_hb(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_complete_ratio_hb():");
  h->complete_ratio_hb = v;
  h->has_complete_ratio_hb = 1;
}

void tq_set_hv_nrefl_hb(int v) {
  tqharvest* h = harvest_or_die("tq_set_hv_nrefl_hb():");
  h->nrefl_hb = v;
  h->has_nrefl_hb = 1;
}

void tq_set_hv_nrefl_rfree_hb(int v) {
  tqharvest* h = harvest_or_die("tq_set_hv_nrefl_rfree_hb():");
  h->nrefl_rfree_hb = v;
  h->has_nrefl_rfree_hb = 1;
}

void tq_set_hv_rfree_percent_hb(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_rfree_percent_hb():");
  h->rfree_percent_hb = v;
  h->has_rfree_percent_hb = 1;
}

void tq_set_hv_r_hb(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_r_hb():");
  h->r_hb = v;
  h->has_r_hb = 1;
}

void tq_set_hv_rfree_hb(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_rfree_hb():");
  h->rfree_hb = v;
  h->has_rfree_hb = 1;
}

void tq_set_hv_rfree_error_hb(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_rfree_error_hb():");
  h->rfree_error_hb = v;
  h->has_rfree_error_hb = 1;
}

void tq_set_hv_overall_iso_B(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_overall_iso_B():");
  // Replaces the whole value, including whatever tq_add_hv_overall_iso_B has added so far.
  h->overall_iso_B = v;
  h->has_overall_iso_B = 1;
}

void tq_set_hv_k_solvent(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_k_solvent():");
  h->k_solvent = v;
  h->has_k_solvent = 1;
}

void tq_set_hv_b_solvent(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_b_solvent():");
  h->b_solvent = v;
  h->has_b_solvent = 1;
}

void tq_set_hv_k_babinet(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_k_babinet():");
  h->k_babinet = v;
  h->has_k_babinet = 1;
}

void tq_set_hv_b_babinet(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_b_babinet():");
  h->b_babinet = v;
  h->has_b_babinet = 1;
}

void tq_set_hv_sol_vol_ratio(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_sol_vol_ratio():");
  h->sol_vol_ratio = v;
  h->has_sol_vol_ratio = 1;
}

void tq_add_hv_overall_iso_B(double v) {
  tqharvest* h = harvest_or_die("tq_set_hv_overall_iso_B():");
  // Adds to the value in place: after a set of 20.0, adding 1.5 leaves 21.5. Without an earlier
  // set the sum starts from the zero written at creation, and the flag is raised all the same.
  h->overall_iso_B += v;
  h->has_overall_iso_B = 1;
}

void tq_set_hv_overall_aniso_B(const double* u6) {
  tqharvest* h = harvest_or_die("tq_set_hv_overall_aniso_B():");
  // u6 must point to at least six values. They are copied, so the caller's array need not outlive
  // the call.
  for (int i = 0; i < 6; ++i) h->overall_aniso_B[i] = u6[i];
  h->has_overall_aniso_B = 1;
}

// Both flags are always written, but r and rfree only when their flag comes back 1, so a caller
// must test the flag before using the value.
void tq_get_hv_rfactors(int* has_r, double* r, int* has_rfree, double* rfree) {
  *has_r = 0;
  *has_rfree = 0;
  // Asks whether the engine exists before fetching the record, so the question can be put before
  // setup or after teardown and is answered with both flags 0.
  tqharvest* h = tq_tolvek_exists() ? tq_get_tqharvest() : nullptr;
  if (!h) return;
  if (h->has_r) {
    *has_r = 1;
    *r = h->r;
  }
  if (h->has_rfree) {
    *has_rfree = 1;
    *rfree = h->rfree;
  }
}
