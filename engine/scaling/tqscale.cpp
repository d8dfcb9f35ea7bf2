// The scaling record: settings, parameters, reference lists and the
// per-partition, per-reflection scale factors of the scaling fit.
#include "core/core.hpp"
#include "core/digest.hpp"
#include "scaling/scaling.hpp"

#include <string>

#include "model/model.hpp"

namespace {

// Manages the single scaling record: its defaults, switches, printout and removal. It also tracks
// whether the last fit still matches the state it was made for: tq_note_scale_fitted() marks a fit
// as made, and tq_refit_scale_for_state() later asks for a new one by raising update flags.
// Setters and switches need the record to exist, while deletion, printing and the refit check
// return quietly without it.
tqscale* record_or_stop(const char* who) {
  return tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
}

}  // namespace

void tq_new_tqscale() {
  if (tq_get_tqscale()) tq_delete_tqscale();
  tqscale* sc = tq_new_record<tqscale>("pnrp_ps");
  sc->ncyc = 200;
  sc->nrepeat = 2;
  sc->minimizer = 1;
  sc->method = TQ_SCALE_ANISO;
  sc->ref_set = 0;
  sc->babinet = 0;
  sc->cutoff = 0.001;
  // The defaults ask for k and isotropic b only; the k1 and b1 requests are off, in step with
  // babinet = 0.
  sc->need_k_overall_scale = 1;
  sc->need_iso_b_overall_scale = 1;
  sc->need_iso_k1_overall_scale = 0;
  sc->need_iso_b1_overall_scale = 0;
  sc->need_aniso_u_overall_scale = 0;
  sc->overall_k = 0.0;
  sc->overall_b = 0.0;
  sc->overall_k1 = 0.0;
  sc->overall_b1 = 200.0;
  for (double& u : sc->overall_u_aniso) u = 0.0;
  sc->overall_b_min = -200.0;
  sc->overall_b_max = 300.0;
  sc->overall_k1_min = -100.0;
  sc->overall_k1_max = 100.0;
  sc->overall_b1_min = -200.0;
  sc->overall_b1_max = 300.0;
  sc->part_b_min = -200.0;
  sc->part_b_max = 300.0;
  sc->reso = 6.0;
  sc->bulk_reso = 0.0;
  sc->multi_done = 0;
  sc->update_overallscale = 1;
  sc->dataset = 2;
  tq_set_tqscale(sc);
}

void tq_delete_tqscale() {
  tqscale* sc = tq_get_tqscale();
  if (!sc) return;
  // Rows are freed with the count the table was made with, so the partition
  // record is not needed and teardown cannot stop here.
  if (sc->ls_scale_factor) {
    // Rows go before the pointer table, which holds their addresses; null rows are skipped.
    for (int p = 0; p < sc->nls_scale_factor; ++p)
      if (sc->ls_scale_factor[p]) xfree(sc->ls_scale_factor[p]);
    xfree(sc->ls_scale_factor);
    sc->ls_scale_factor = nullptr;
  }
  sc->nls_scale_factor = 0;
  tq_free_array(sc->need_part_k_scale);
  tq_free_array(sc->need_part_b_scale);
  tq_free_array(sc->fit_part_k_scale);
  tq_free_array(sc->fit_part_b_scale);
  tq_free_array(sc->part_k);
  tq_free_array(sc->part_b);
  tq_free_array(sc->scale_ref);
  tq_free_array(sc->bulk_ref);
  tq_delete_record(sc);
  tq_set_tqscale(nullptr);
}

void tq_set_tqscale_ncyc(int value) {
  record_or_stop("tq_set_tqscale_ncyc():")->ncyc = value;
}
void tq_set_tqscale_nrepeat(int value) {
  record_or_stop("tq_set_tqscale_nrepeat():")->nrepeat = value;
}
void tq_set_tqscale_reso(double value) {
  record_or_stop("tq_set_tqscale_reso():")->reso = value;
}
void tq_set_tqscale_cutoff(double value) {
  record_or_stop("tq_set_tqscale_cutoff():")->cutoff = value;
}
void tq_set_tqscale_method(int value) {
  record_or_stop("tq_set_tqscale_method():")->method = value;
}
void tq_set_tqscale_dataset(int value) {
  record_or_stop("tq_set_tqscale_dataset():")->dataset = value;
}
void tq_set_tqscale_minimizer(int value) {
  record_or_stop("tq_set_tqscale_minimizer():")->minimizer = value;
}

// The k1 and b1 requests move together with the babinet flag, here and in
// tq_off_tqscale_babinet(), so the three agree after either call.
void tq_on_tqscale_babinet() {
  tqscale* sc = record_or_stop("tq_on_tqscale_babinet():");
  sc->need_iso_k1_overall_scale = 1;
  sc->need_iso_b1_overall_scale = 1;
  sc->babinet = 1;
}

void tq_off_tqscale_babinet() {
  tqscale* sc = record_or_stop("tq_off_tqscale_babinet():");
  sc->need_iso_k1_overall_scale = 0;
  sc->need_iso_b1_overall_scale = 0;
  sc->babinet = 0;
}

// Anisotropic U and isotropic b replace each other: asking for one drops the other. The method
// field is not touched.
void tq_on_tqscale_ansio() {
  tqscale* sc = record_or_stop("tq_on_tqscale_ansio():");
  sc->need_aniso_u_overall_scale = 1;
  sc->need_iso_b_overall_scale = 0;
}

void tq_off_tqscale_ansio() {
  tqscale* sc = record_or_stop("tq_off_tqscale_ansio():");
  sc->need_aniso_u_overall_scale = 0;
  sc->need_iso_b_overall_scale = 1;
}

void tq_set_update_overallscale_on() {
  record_or_stop("tq_set_update_overallscale_on():")->update_overallscale = 1;
}

namespace {
// Names the parts of the state that a fit depends on. Both callers go through this one list, so
// noting a fit and testing it later use the same parts.
bool fit_state_stale(tqscale* sc) {
  return sc->fit_state.stale(
      {tq_part::cell, tq_part::reflections, tq_part::partitions, tq_part::scaling_limit});
}
}  // namespace

void tq_note_scale_fitted() {
  tqscale* sc = record_or_stop("tq_note_scale_fitted():");
  // The answer is ignored here, since the fit is marked as made whether or not the state had
  // changed.
  fit_state_stale(sc);
  sc->fit_state.made();
}

void tq_refit_scale_for_state() {
  tqscale* sc = tq_get_tqscale();
  // Never fitted: nothing to fit again (the first fit is asked for by the
  // record's creation, or deliberately not by a value-only evaluation).
  if (!sc || sc->fit_state.made_for == 0 || !fit_state_stale(sc)) return;
  // Only flags are raised; no fit runs here. The likelihood record is optional, and its parameters
  // are marked for update too when it exists.
  sc->update_overallscale = 1;
  if (tqml* ml = tq_get_tqml()) ml->update = 1;
  sc->fit_state.forget();
}

void tq_print_tqscale() {
  tqscale* sc = tq_get_tqscale();
  if (!sc) return;
  tqsyspart* sp = tq_get_tqsyspart();
  tq_need(sp, "tq_print_tqscale():", "tqsyspart object has not been created yet.\n");
  std::printf("overall scale factor k : %f \n", sc->overall_k);
  std::printf("overall scale factor b : %f \n", sc->overall_b);
  std::printf("overall scale factor k1: %f \n", sc->overall_k1);
  std::printf("overall scale factor b1: %f \n", sc->overall_b1);
  const double* u = sc->overall_u_aniso;
  // U is printed at four times its stored value: 0.25 appears as 1.0.
  std::printf("overall anisotropic U  : %f %f %f %f %f %f\n", 4 * u[0], 4 * u[1], 4 * u[2],
              4 * u[3], 4 * u[4], 4 * u[5]);
  // The per-partition values exist only after the first fit, and only for
  // the partitions of that moment.
  if (!sc->part_k || !sc->part_b) return;
  // The smaller count keeps the loop inside the arrays when the partitions have changed since the
  // fit: with values for 3 partitions and 5 present now, 3 are printed.
  const int np = sp->npart < sc->npart ? sp->npart : sc->npart;
  for (int p = 0; p < np; ++p)
    std::printf("partial structure: %d  k: %f b: %f \n", p, sc->part_k[p], sc->part_b[p]);
}

// x must hold at least *m values; the pointers are only read.
void tq_print_tqscale_iter(int* iter, int* m, double* value, double* x) {
  std::printf(" %4d  %10.5f ", *iter, *value);
  for (int i = 0; i < *m; ++i) std::printf(" %9.3f", x[i]);
  std::printf("\n");
}

// Only the two resolution limits enter the digest, so a change of cutoff or cycles leaves it as it
// was. Without a record it is the digest of no input.
std::uint64_t tq_scaling_limit_digest() {
  tq_digest d;
  if (const tqscale* sc = tq_get_tqscale()) {
    d.add(sc->reso);
    d.add(sc->bulk_reso);
  }
  return d.value();
}
