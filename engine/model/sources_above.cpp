// What the model reads of the records of higher layers, through routines
// those layers register when their records are made: the reflection record's
// view and reflection-to-grid tables (tq_new_tqrefdata) and the target
// record's existence and analytic switch (tq_new_tqtargetfunc). Before a
// registration the record counts as missing.
#include "core/core.hpp"
#include "model/model.hpp"

#include <algorithm>
#include <cstdlib>

namespace {

tq_refl_view_source g_refl_view = nullptr;
tq_ref2gind_maker g_ref2gind = nullptr;
tq_target_switch_source g_target_switch = nullptr;

}  // namespace

void tq_set_refl_sources(tq_refl_view_source view, tq_ref2gind_maker ref2gind) {
  g_refl_view = view;
  g_ref2gind = ref2gind;
}

int tq_get_refl_view(tq_refl_view* v) {
  return g_refl_view ? g_refl_view(v) : 0;
}

void tq_refl_view_largest(const tq_refl_view& v, int out[3]) {
  out[0] = out[1] = out[2] = 0;
  for (int r = 0; r < v.nrefl; ++r) {
    out[0] = std::max(out[0], std::abs(v.h[r]));
    out[1] = std::max(out[1], std::abs(v.k[r]));
    out[2] = std::max(out[2], std::abs(v.l[r]));
  }
}

void tq_make_ref2gind() {
  // Without a reflection record ever made, as the maker itself would stop.
  if (!g_ref2gind) tq_fail("tq_calc_ref2gind():", "tqrefdata object has not been created yet.\n");
  g_ref2gind();
}

void tq_set_target_switch_source(tq_target_switch_source source) {
  g_target_switch = source;
}

int tq_target_record_exists() {
  int use_analytic = 0;
  return g_target_switch && g_target_switch(&use_analytic) ? 1 : 0;
}

int tq_get_use_analytic() {
  int use_analytic = 0;
  return g_target_switch && g_target_switch(&use_analytic) ? use_analytic : 0;
}
