// Sub-grids: the FFT grid cut along z into interleaved pieces of whole
// planes under a memory budget, and the XFFT section that sets the budget.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"

// Keeps the memory budget for the FFT grid and splits the grid along z into equal pieces when the
// budget is too small for the whole. The record must exist before a budget is set or the checker
// runs. The checker hands the current grid's size to the cutting step, which stores the piece
// counts and sizes back in the record.
void tq_new_tqsubgrid() {
  tqsubgrid* s = tq_new_record<tqsubgrid>("pnrp_g");
  s->memory = -99999.0;
  s->whole_grid = 1;
  s->whole_grid_saved = 1;
  s->nsubx = s->nsuby = s->nsubz = 0;
  s->ngx = s->ngy = s->ngz = 0;
  tq_set_tqsubgrid(s);
}

void tq_delete_tqsubgrid() {
  tqsubgrid* s = tq_get_tqsubgrid();
  if (!s) return;
  tq_set_tqsubgrid(nullptr);
  tq_delete_record(s);
}

void tq_set_tqsubgrid_memory(double mb) {
  tqsubgrid* s =
      tq_need(tq_get_tqsubgrid(),
              " tq_set_tqsubgrid_memory():", " tqsubgrid object has not been created yet. \n");
  // Zero or a negative value is ignored, so an earlier budget stays in force.
  if (mb > 0.0) {
    s->memory = mb;
    s->whole_grid = 0;
  }
}

void tq_print_tqsubgrid() {
  tqsubgrid* s = tq_get_tqsubgrid();
  if (!s) return;
  std::printf("\n");
  std::printf(" sub-grid space info:\n");
  std::printf(" number of sub-grid space along x/y/z directions: %d  %d  %d \n", s->nsubx, s->nsuby,
              s->nsubz);
  std::printf(" number of sub-grid grid points along x/y/z directions: %d  %d  %d \n", s->ngx,
              s->ngy, s->ngz);
  std::printf("\n");
}

// Returns 0 on success, 1 when nz is zero or has a prime factor other than 2, 3 and 5, and 2 when
// nz is 1. A negative budget means none was set, and the record stays untouched.
int tq_cut_subgrid(tqsubgrid* s, int nx, int ny, int nz) {
  if (s->memory < 0.0) return 0;
  // Point count times 8 bytes, in 64 bits: grids of 2^28 points and more
  // are legitimate under a budget.
  const double size_mb = static_cast<double>(static_cast<std::int64_t>(nx) * ny * nz * 8) * 1e-6;
  if (s->memory > 6.0 * size_mb) {
    s->whole_grid = 1;
    return 0;
  }
  s->whole_grid = 0;
  int c[3] = {0, 0, 0};
  const int primes[3] = {2, 3, 5};
  int left = nz;
  for (int i = 0; i < 3; ++i)
    while (left > 0 && left % primes[i] == 0) {
      left /= primes[i];
      ++c[i];
    }
  if (left != 1) return 1;
  const double planes = (s->memory / 6.0) / (8e-6 * nx * ny);
  // Rounds down to whole planes; the cap keeps the cast within a 32-bit long.
  const long maxplanes = planes < 1e9 ? static_cast<long>(planes) : 1000000000L;
  const int nlast = c[2] > 0 ? 5 : c[1] > 0 ? 3 : c[0] > 0 ? 2 : 0;
  if (nlast == 0) return 2;
  s->nsubx = s->nsuby = 1;
  s->ngx = nx;
  s->ngy = ny;
  if (maxplanes < nlast) {
    s->nsubz = nz;
    s->ngz = 1;
    return 0;
  }
  // Divides out the smallest primes first until a piece is strictly thinner than maxplanes. With
  // nx = ny = 100, nz = 60 and 12.5 MB, maxplanes is 26, so 60 goes to 30, then 15: four pieces of
  // 15 planes.
  int m = nz, nsub = 1;
  bool done = false;
  for (int i = 0; i < 3 && !done; ++i)
    for (int j = 0; j < c[i] && !done; ++j) {
      nsub *= primes[i];
      m /= primes[i];
      if (m < maxplanes) done = true;
    }
  s->nsubz = nsub;
  s->ngz = m;
  return 0;
}

void tq_run_tqsubgrid_checker() {
  const char* who = " tq_run_tqsubgrid_checker():";
  if (!tq_get_tqcell()) tq_fail(who, " tqcell object has not been defined yet \n");
  tqsubgrid* s = tq_need(tq_get_tqsubgrid(), who, " tqsubgrid object has not been created yet. \n");
  tqgrid* g = tq_need(tq_get_tqgrid(), who, " tqgrid object has not been created yet. \n");
  const int rc = tq_cut_subgrid(s, g->nx, g->ny, g->nz);
  if (rc == 1) tq_fail(who, " The grid for FFT has not been set up properly \n");
  if (rc == 2) tq_fail(who, " nlast should not be zero \n");
}
