// Sine and cosine lookup tables over one turn.
#include "model/model.hpp"

#include "core/core.hpp"

// Manages the record of the sine and cosine tables, created empty and replacing any current one.
// Both arrays belong to the record and are freed with it.
void tq_new_tqsincostab() {
  if (tq_get_tqsincostab()) tq_delete_tqsincostab();
  tqsincostab* sc = tq_new_record<tqsincostab>("pnp_sct");
  sc->n = 0;
  sc->step = 0.0;
  tq_set_tqsincostab(sc);
}

void tq_delete_tqsincostab() {
  tqsincostab* sc = tq_get_tqsincostab();
  if (!sc) return;
  if (sc->sintab) {
    xfree(sc->sintab);
    sc->sintab = nullptr;
  }
  if (sc->costab) {
    xfree(sc->costab);
    sc->costab = nullptr;
  }
  tq_delete_record(sc);
  tq_set_tqsincostab(nullptr);
}

void tq_print_tqsincostab() {
  tqsincostab* sc = tq_get_tqsincostab();
  if (!sc) return;
  // Rows need both tables; each shows the index, its angle i * step, then sine and cosine.
  if (sc->sintab && sc->costab) {
    for (int i = 0; i < sc->n; ++i)
      std::printf("%d  %15.10f  %15.10f  %15.10f \n", i, i * sc->step, sc->sintab[i],
                  sc->costab[i]);
  }
  std::fflush(stdout);
}
