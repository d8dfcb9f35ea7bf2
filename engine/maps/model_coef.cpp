// Map coefficients from the model: the dispatch on the map type, through the
// routine the target record registers (the weights read the scale and
// likelihood records, which sit above the map code).
#include "core/core.hpp"
#include "maps/maps.hpp"

namespace {

tq_model_map_coef_fn g_coef = nullptr;
tq_model_moved_fn g_moved = nullptr;

}  // namespace

void tq_set_model_map_source(tq_model_map_coef_fn coef, tq_model_moved_fn moved) {
  g_coef = coef;
  g_moved = moved;
}

void tq_set_map_coef(double* amp, double* phase) {
  const char* who = "tq_set_map_coef():";
  const tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  switch (m->map_type) {
    case TQ_MAP_TYPE_SIGMAA:
    case TQ_MAP_TYPE_UNWEIGHTED:
      if (!g_coef) tq_fail(who, "tqtargetfunc object has not been created yet.\n");
      g_coef(amp, phase);
      return;
    case TQ_MAP_TYPE_COMBINED:
      tq_fail(who, "Has not implemented map type = combined \n");
    case TQ_MAP_TYPE_EXPERIMENT:
      tq_fail(who, "Has not implemented map type = experiment \n");
    default:
      // The figure-of-merit weight applies to input amplitudes only.
      tq_fail(who,
              "Map type %d has no coefficients from the model; choose type sigmaa or "
              "unweighted.\n",
              m->map_type);
  }
}

void tq_mark_model_moved() {
  if (g_moved) g_moved();
}
