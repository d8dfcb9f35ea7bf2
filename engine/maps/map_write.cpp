// Map writing: the map record's grid handed to the writer of its file format.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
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
void require_map(tqmap* m, bool stream_ok = false) {
  if (!m->map && m->stream && !stream_ok) {
    // A streamed map made whole for a writer that reads the grid.
    m->map = tqmap_stream_grid(m->stream, "pgm_emap");
    tqmap_free_stream(m->stream);
    m->stream = nullptr;
  }
  if (!m->map && !(stream_ok && m->stream)) tq_fail(kWho, "No map has been generated yet: run generate before write.\n");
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

// Points of one cell of the grid; stops unless the map's bounds cover every
// point of it (along each axis at least n consecutive points).
std::size_t whole_cell_of_map(const tqmap* m, const tqgrid* g) {
  const int n[3] = {g->nx, g->ny, g->nz};
  const int span[3] = {m->nxbound[1] - m->nxbound[0] + 1, m->nybound[1] - m->nybound[0] + 1,
                       m->nzbound[1] - m->nzbound[0] + 1};
  for (int a = 0; a < 3; ++a) {
    if (n[a] <= 0) tq_fail(kWho, "Grid size %d along axis %d.\n", n[a], a + 1);
    if (span[a] < n[a])
      tq_fail(kWho,
              "The whole-cell writer needs a map that covers the unit cell: %d of %d grid "
              "points along axis %d.\n",
              span[a], n[a], a + 1);
  }
  return static_cast<std::size_t>(n[0]) * n[1] * n[2];
}

// The cell [z][y][x] from the map: each cell point takes the map point of
// its first image inside the bounds.
void fill_whole_cell(const tqmap* m, const tqgrid* g, double* cellmap) {
  const int nx = g->nx, ny = g->ny, nz = g->nz;
  for (int z = 0; z < nz; ++z) {
    const int mz = tq_wrap_index(static_cast<long long>(z) - m->nzbound[0], nz);
    for (int y = 0; y < ny; ++y) {
      const int my = tq_wrap_index(static_cast<long long>(y) - m->nybound[0], ny);
      const double* row = m->map[mz][my];
      double* out = cellmap + (static_cast<std::size_t>(z) * ny + y) * nx;
      for (int x = 0; x < nx; ++x)
        out[x] = row[tq_wrap_index(static_cast<long long>(x) - m->nxbound[0], nx)];
    }
  }
}

}  // namespace

void tq_write_map(const std::string& filename) {
  tqmap* m = records_for_writing();
  switch (m->file_format) {
    case TQ_MAP_FILE_CNS: {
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
    case TQ_MAP_FILE_CCP4:
      require_map(m, true);
      tq_wr_ccp4_map(filename.c_str());
      return;
    case TQ_MAP_FILE_OWN:
      tq_fail(kWho, "Write Tolvek map format has not been implemented.\n");
    case TQ_MAP_FILE_XYZ: {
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
  const int format = m->file_format;
  if (format == TQ_MAP_FILE_CCP4)
    tq_fail(kWho, "Write CCP4 map format has not been implemented.\n");
  if (format == TQ_MAP_FILE_OWN)
    tq_fail(kWho, "Write Tolvek map format has not been implemented.\n");
  if (format != TQ_MAP_FILE_CNS && format != TQ_MAP_FILE_XYZ) return;
  const tqgrid* g = tq_get_tqgrid();
  const tqcell* cell = tq_get_tqcell();
  const int xlo = m->nxbound[0], xhi = m->nxbound[1], ylo = m->nybound[0], yhi = m->nybound[1],
            zlo = m->nzbound[0], zhi = m->nzbound[1];
  if (xhi < xlo || yhi < ylo || zhi < zlo)
    tq_fail(kWho, "No map has been generated yet: run generate before write.\n");
  const std::size_t plane =
      static_cast<std::size_t>(xhi - xlo + 1) * static_cast<std::size_t>(yhi - ylo + 1);
  tq_scratch<double> f2o(format == 4 ? 16 : 0, "pwm_f2o");
  if (format == 4)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) f2o.get()[4 * c + r] = cell->frac2orth[4 * r + c];
  tq_scratch<double> section(plane, format == 4 ? "pwm_xyzemap" : "pwm_emap");
  const std::string title = map_title(m);
  if (tq_get_tqsubgrid()->whole_grid) {
    // The whole-cell writers index one cell of nx x ny x nz points by the
    // periodic image of each bound point: make that cell from the map, which
    // must then cover every point of it.
    require_map(m);
    // The record's grid is already divided by its rms when it was scaled:
    // it is written as it stands.
    tq_scratch<double> cellmap(whole_cell_of_map(m, g), "pwm_cell");
    fill_whole_cell(m, g, cellmap.get());
    if (format == 1 && m->formatted)
      tq_write_xplor_map_formatted_cell(filename, title, xlo, xhi, ylo, yhi, zlo, zhi, g->nx, g->ny,
                                        g->nz, cell, section.get(), cellmap.get(), 0, m->average,
                                        m->sigma);
    else if (format == 1)
      tq_write_xplor_map_unformatted_cell(filename, title, xlo, xhi, ylo, yhi, zlo, zhi, g->nx,
                                          g->ny, g->nz, cell, section.get(), cellmap.get(), 0,
                                          m->average, m->sigma);
    else
      tq_write_xyz_listing_cell(filename, xlo, xhi, ylo, yhi, zlo, zhi, g->nx, g->ny, g->nz, cell,
                                f2o.get(), section.get(), cellmap.get(), 0, m->average, m->sigma);
    return;
  }
  // Sections of a split synthesis come from scratch unit 11, one record per
  // z section of the bounds.
  if (format == 1 && m->formatted)
    tq_write_xplor_map_formatted_scratch(filename, title, xlo, xhi, ylo, yhi, zlo, zhi, g->nx,
                                         g->ny, g->nz, cell, section.get(), m->need_scale,
                                         m->average, m->sigma);
  else if (format == 1)
    tq_write_xplor_map_unformatted_scratch(filename, title, xlo, xhi, ylo, yhi, zlo, zhi, g->nx,
                                           g->ny, g->nz, cell, section.get(), m->need_scale,
                                           m->average, m->sigma);
  else
    tq_write_xyz_listing_scratch(filename, xlo, xhi, ylo, yhi, zlo, zhi, g->nx, g->ny, g->nz, cell,
                                 f2o.get(), section.get(), m->need_scale, m->average, m->sigma);
}

tq_map_coeffs tq_map_coeffs_for(int n) {
  // Per-reflection arrays of the map record are handed out only when they
  // cover exactly the current reflections.
  const tqmap* m = tq_get_tqmap();
  if (!m || m->ncoef != n) return {};
  return {m->FA, m->FB, m->FOM};
}
