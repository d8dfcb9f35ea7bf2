// Maximum-likelihood settings; the binned and continuous parameter sets hang
// on it as sub-records.
#include "core/core.hpp"
#include "scaling/scaling.hpp"

#include <string>

namespace {

// Keeps one likelihood settings record with two owned sub-records, tqmlbin and tqmlcon. Creation
// builds the parent first and deletion removes it last. Setters look the parent up through
// record_or_stop, and those that write into a sub-record check that pointer as well.
constexpr const char* kNoRecord = "ML object has not been created yet.\n";

tqml* record_or_stop(const char* who) {
  return tq_need(tq_get_tqml(), who, kNoRecord);
}

}  // namespace

void tq_new_tqml() {
  if (tq_get_tqml()) tq_delete_tqml();
  tqml* ml = tq_new_record<tqml>("pnrp_tqml");
  // Registered this early because the two sub-record creators below find their parent through
  // tq_get_tqml().
  tq_set_tqml(ml);
  ml->method = TQ_ML_BINS;
  ml->minimizer = TQ_ML_MINIMIZER_DEFAULT;
  ml->ncyc = 3;
  ml->sigmaA_wc_ncyc = 20;
  ml->dataset = 2;
  ml->update = 1;
  // Both creators delete a sub-record that is already attached, so the pointers must be null
  // before the calls.
  ml->tqmlbin = nullptr;
  ml->tqmlcon = nullptr;
  tq_new_tqml_tqmlbin();
  tq_new_tqml_tqmlcon();
}

void tq_delete_tqml() {
  tqml* ml = tq_get_tqml();
  if (!ml) return;
  // The sub-records are found through the registered parent, so they must go before it is
  // unregistered.
  tq_delete_tqml_tqmlcon();
  tq_delete_tqml_tqmlbin();
  tq_delete_record(ml);
  tq_set_tqml(nullptr);
}

void tq_set_tqml_ncyc(int value) {
  record_or_stop("tq_set_tqml_ncyc():")->ncyc = value;
}

void tq_set_tqml_nbin(int value) {
  tqml* ml = record_or_stop("tq_set_tqml_nbin():");
  tq_need(ml->tqmlbin, "tq_set_tqml_nbin():", kNoRecord);
  ml->tqmlbin->nbin = value;
}

void tq_on_tqml_babinet() {
  tqml* ml = record_or_stop("tq_on_tqml_babinet():");
  tq_need(ml->tqmlcon, "tq_on_tqml_babinet():", kNoRecord);
  ml->tqmlcon->babinet = 1;
}

void tq_off_tqml_babinet() {
  tqml* ml = record_or_stop("tq_off_tqml_babinet():");
  tq_need(ml->tqmlcon, "tq_off_tqml_babinet():", kNoRecord);
  ml->tqmlcon->babinet = 0;
}

void tq_set_tqml_dataset(int value) {
  record_or_stop("tq_set_tqml_dataset():")->dataset = value;
}
void tq_set_tqml_minimizer(int value) {
  record_or_stop("tq_set_tqml_minimizer():")->minimizer = value;
}
void tq_set_tqml_method(int value) {
  record_or_stop("tq_set_tqml_method():")->method = value;
}
void tq_set_update_ml_on() {
  record_or_stop("tq_set_update_ml_on():")->update = 1;
}
