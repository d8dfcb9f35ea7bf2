// The seven records that painting one atom's Gaussian image on the crystal
// grid reads: the form-factor base, the grid, the cell, the exponential
// table, the occupancies, the atoms' form factors and their radius cut-offs.
// Every painting kernel (the density kernels, the anisotropic gradient
// kernels, the host's box densities) fetches them here, in this order, so a
// missing one stops with the same message wherever it is found.
// Internal to engine/model.
#pragma once

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"

struct tq_image_records {
  atfrmfactbase* fb;
  tqgrid* g;
  tqcell* cell;
  tqexptab* et;
  tqatomocc* ao;
  molformfact* mf;
  tqradcut* rc;
};

// The records, each checked (the exponential table with its values); a
// missing one stops with `who`.
inline tq_image_records tq_fetch_image_records(const char* who) {
  tq_image_records r;
  r.fb = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.et = tq_get_tqexptab();
  if (!r.et || !r.et->table) tq_fail(who, "tqexptab object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  r.rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet.\n");
  return r;
}
