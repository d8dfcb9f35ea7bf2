// The fractional box around the unit cell in which atoms and their lattice
// images are looked for: an inner box (atoms well inside need no image) and
// an outer box (images beyond it touch no grid point of the cell).
#include "core/core.hpp"
#include "crystal/fft.hpp"

void tq_new_tqboundary() {
  tqboundary* b = tq_new_record<tqboundary>("pnrp_bound");
  b->inner_xmin = b->inner_xmax = b->inner_ymin = b->inner_ymax = b->inner_zmin = b->inner_zmax =
      -99999.0;
  b->outer_xmin = b->outer_xmax = b->outer_ymin = b->outer_ymax = b->outer_zmin = b->outer_zmax =
      -99999.0;
  tq_set_tqboundary(b);
}

void tq_delete_tqboundary() {
  tqboundary* b = tq_get_tqboundary();
  if (!b) return;
  tq_set_tqboundary(nullptr);
  tq_delete_record(b);
}

tqboundary* tq_define_tqboundary(double ox, double oy, double oz, double ix, double iy, double iz) {
  tqboundary* b = tq_need(tq_get_tqboundary(),
                          "tq_define_tqboundary():", "Boundary object has not been created yet \n");
  b->inner_xmin = ix;
  b->inner_xmax = 1.0 - ix;
  b->inner_ymin = iy;
  b->inner_ymax = 1.0 - iy;
  b->inner_zmin = iz;
  b->inner_zmax = 1.0 - iz;
  b->outer_xmin = -ox;
  b->outer_xmax = 1.0 + ox;
  b->outer_ymin = -oy;
  b->outer_ymax = 1.0 + oy;
  b->outer_zmin = -oz;
  b->outer_zmax = 1.0 + oz;
  return b;
}
