// Density grids kept between calls (the one in use and the fine and coarse
// grids put aside by the grid switch), the omit switch and removal radius.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {
// The grid switch copies a grid pointer without clearing the field it came
// from, so up to three fields can hold one array: free each distinct one once.
void free_grids(tqelecden* ed) {
  double*** grids[3] = {ed->eden, ed->coarse_eden, ed->fine_eden};
  for (int i = 0; i < 3; ++i) {
    bool seen = grids[i] == nullptr;
    for (int j = 0; j < i && !seen; ++j) seen = grids[j] == grids[i];
    if (!seen) tq_free_3d_double_array(grids[i]);
  }
  ed->eden = ed->coarse_eden = ed->fine_eden = nullptr;
}
}  // namespace

void tq_new_tqelecden() {
  if (tq_get_tqelecden()) tq_delete_tqelecden();
  tqelecden* ed = tq_new_record<tqelecden>("pnrp_eden");
  ed->remove_radius = 3.0;
  ed->in_omit = 0;
  tq_set_tqelecden(ed);
}

void tq_delete_tqelecden() {
  tqelecden* ed = tq_get_tqelecden();
  if (!ed) return;
  free_grids(ed);
  tq_delete_record(ed);
  tq_set_tqelecden(nullptr);
}

void tq_free_tqelecden_maps() {
  tqelecden* ed = tq_get_tqelecden();
  if (!ed) return;
  free_grids(ed);
}
