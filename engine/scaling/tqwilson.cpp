// Wilson-plot settings and results, on the engine root.
#include "scaling/scaling.hpp"

#include "core/core.hpp"

// Creates the one Wilson record and deletes it with the plot file name it owns. Creating it again
// discards earlier results, and K = 0 marks that no plot has been run.
void tq_new_tqwilson() {
  if (tq_get_tqwilson()) tq_delete_tqwilson();
  tqwilson* w = tq_new_record<tqwilson>("pnp_wilson");
  w->nbin = 50;
  w->reso_high = 0.0;
  w->reso_low = 3.0;
  w->scale_high = 0.0;
  w->scale_low = 3.0;
  w->B = 0.0;
  w->K = 0.0;
  w->plotfile = nullptr;
  tq_set_tqwilson(w);
}

void tq_delete_tqwilson() {
  tqwilson* w = tq_get_tqwilson();
  if (!w) return;
  if (w->plotfile) {
    xfree(w->plotfile);
    w->plotfile = nullptr;
  }
  tq_delete_record(w);
  tq_set_tqwilson(nullptr);
}
