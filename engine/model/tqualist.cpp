// The unique-atom list. Nothing in the engine fills it; it is kept for
// drivers that do.
#include "model/model.hpp"

#include "core/core.hpp"

// Creates, releases and prints the unique-atom record, whose four parallel arrays hold an atom
// number and x, y, z for each entry. A new record starts with a count of 0 and replaces the
// current one. Whoever fills it must give all four arrays at least ualist_n entries, since
// printing indexes them together.
void tq_new_tqualist() {
  if (tq_get_tqualist()) tq_delete_tqualist();
  tqualist* ul = tq_new_record<tqualist>("pnrp_ual");
  ul->ualist_n = 0;
  tq_set_tqualist(ul);
}

void tq_delete_tqualist() {
  tqualist* ul = tq_get_tqualist();
  if (!ul) return;
  if (ul->ualist_atom) xfree(ul->ualist_atom);
  if (ul->ualist_x) xfree(ul->ualist_x);
  if (ul->ualist_y) xfree(ul->ualist_y);
  if (ul->ualist_z) xfree(ul->ualist_z);
  tq_delete_record(ul);
  tq_set_tqualist(nullptr);
}

void tq_print_tqualist() {
  tqualist* ul = tq_get_tqualist();
  if (!ul || !ul->ualist_atom || !ul->ualist_x || !ul->ualist_y || !ul->ualist_z) return;
  std::printf("\n");
  std::printf("Unique atom list information: \n");
  std::printf("Number of atoms in the list: %d \n", ul->ualist_n);
  for (int i = 0; i < ul->ualist_n; ++i)
    std::printf("%d %f %f %f \n", ul->ualist_atom[i], ul->ualist_x[i], ul->ualist_y[i],
                ul->ualist_z[i]);
  std::printf("\n");
}
