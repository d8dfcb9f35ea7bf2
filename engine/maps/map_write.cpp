// Map writing: the map record's grid handed to the writer of its file format.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "reflections/reflections.hpp"

namespace {

const char* const kWho = "tq_write_map():";

tqmap* records_for_writing() {
  if (!tq_get_tqcell()) tq_fail(kWho, "tqcell object has not been created yet \n");
  if (!tq_get_tqsubgrid()) tq_fail(kWho, "tqsubgrid object has not been created yet \n");
  tqmap* m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  if (!tq_get_tqgrid()) tq_fail(kWho, "tqgrid object has not been created yet \n");
  return m;
}

// Every writer reads the map grid over the record's bounds: there must be a
// grid, made for exactly these bounds.
void require_map(const tqmap* m) {
  if (!m->map) tq_fail(kWho, "No map has been generated yet: run generate before write.\n");
  const int dims[3] = {m->nzbound[1] - m->nzbound[0] + 1, m->nybound[1] - m->nybound[0] + 1,
                       m->nxbound[1] - m->nxbound[0] + 1};
  if (dims[0] != m->map_dim[0] || dims[1] != m->map_dim[1] || dims[2] != m->map_dim[2])
    tq_fail(kWho, "The map bounds no longer match the generated map.\n");
}

// Nearest integers, halves to even: the host's default rounding.
std::string map_title(const tqmap* m) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "REMARKS Map type: %ldFo - %ldFc", std::lrint(m->u),
                std::lrint(m->v));
  return buf;
}

}  // namespace

void tq_write_map(const std::string& filename) {
  tqmap* m = records_for_writing();
  switch (m->file_format) {
    case 1: {
      require_map(m);
      const tqgrid* g = tq_get_tqgrid();
      const double* values = m->map[0][0];
      if (m->formatted)
        tq_write_xplor_map_formatted(filename, map_title(m), m->nxbound[0], m->nxbound[1],
                                     m->nybound[0], m->nybound[1], m->nzbound[0], m->nzbound[1],
                                     g->nx, g->ny, g->nz, tq_get_tqcell(), values, m->average,
                                     m->sigma);
      else
        tq_write_xplor_map_unformatted(filename, map_title(m), m->nxbound[0], m->nxbound[1],
                                       m->nybound[0], m->nybound[1], m->nzbound[0], m->nzbound[1],
                                       g->nx, g->ny, g->nz, tq_get_tqcell(), values, m->average,
                                       m->sigma);
      return;
    }
    case 2:
      require_map(m);
      tq_wr_ccp4_map(filename.c_str());
      return;
    case 3:
      tq_fail(kWho, "Write Tolvek map format has not been implemented.\n");
    case 4: {
      require_map(m);
      const tqgrid* g = tq_get_tqgrid();
      const tqcell* cell = tq_get_tqcell();
      tq_scratch<double> f2o(16, "pwm_f2o");
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) f2o.get()[4 * c + r] = cell->frac2orth[4 * r + c];
      tq_write_xyz_listing(filename, m->nxbound[0], m->nxbound[1], m->nybound[0], m->nybound[1],
                           m->nzbound[0], m->nzbound[1], g->nx, g->ny, g->nz, cell, f2o.get(),
                           m->map[0][0]);
      return;
    }
    default:
      return;
  }
}

void tq_write_map_sectioned(const std::string& filename) {
  tqmap* m = records_for_writing();
  switch (m->file_format) {
    case 1:
    case 4:
      require_map(m);
      tq_fail(
          kWho,
          "Writing CNS/X-PLOR map files and XYZ grid listings is not available in this build.\n");
    case 2:
      tq_fail(kWho, "Write CCP4 map format has not been implemented.\n");
    case 3:
      tq_fail(kWho, "Write Tolvek map format has not been implemented.\n");
    default:
      (void)filename;
      return;
  }
}

tq_map_coeffs tq_map_coeffs_for(int n) {
  // Per-reflection arrays of the map record are handed out only when they
  // cover exactly the current reflections.
  const tqmap* m = tq_get_tqmap();
  if (!m || m->ncoef != n) return {};
  return {m->FA, m->FB, m->FOM};
}
