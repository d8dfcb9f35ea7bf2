// The crystal records as the map code reads them.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "crystal/crystal.hpp"
#include "crystal/int_rotation.hpp"
#include "maps/maps_internal.hpp"

// Reads the cell and space-group records for the map code: volume, fractional coordinates and
// symmetry operators with integer rotations. It also sets how many grid points a worker thread is
// worth and refuses a grid larger than the available memory. The synthesis collects the operators,
// checks the bytes and caps its threads before it asks for a map grid.
double tqmap_cell_volume(const tqcell* cell) {
  return cell->volume;
}

void tqmap_orth_to_frac(const tqcell* cell, const double xyz[3], double frac[3]) {
  // Three rows of four: row 1 is f[4], f[5], f[6] and the shift f[7]. frac must not be xyz itself,
  // since each row reads all of xyz.
  const double* f = cell->orth2frac;
  for (int r = 0; r < 3; ++r)
    frac[r] = f[4 * r] * xyz[0] + f[4 * r + 1] * xyz[1] + f[4 * r + 2] * xyz[2] + f[4 * r + 3];
}

int tqmap_collect_symops(const tqspg* spg, tq_scratch<tq_symop_int>& ops) {
  // A missing operator table counts as 0 operators, which the synthesis refuses.
  const int n = spg->symm_oper_matrix ? spg->n_symm_opers : 0;
  ops.reset(static_cast<std::size_t>(n), "pgm_symop");
  for (int s = 0; s < n; ++s) {
    const double* m = spg->symm_oper_matrix[s];
    tq_int_rotation rot;
    tq_int_rotation_of(m, rot);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) ops[s].r[r][c] = rot[3 * r + c];
      ops[s].t[r] = m[4 * r + 3];
    }
  }
  return n;
}

double tqmap_points_per_thread() {
  // Read once: a map's synthesis and its write take the same threads.
  static const double points = [] {
    const char* e = std::getenv("TOLVEK_MAP_POINTS_PER_THREAD");
    if (e == nullptr || *e == '\0') return kMapPointsPerThread;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(e, &end, 10);
    if (errno != 0 || end == e || *end != '\0' || v < 1 || v > (1L << 20)) {
      tq_warn("TOLVEK_MAP_POINTS_PER_THREAD=\"%.40s\" is not a count from 1 to %ld; using %ld",
              e, 1L << 20, 1L << 20);
      return kMapPointsPerThread;
    }
    return static_cast<double>(v);
  }();
  return points;
}

std::uint64_t tqmap_memory_available() {
  return tq_get_memory_available_bytes();
}

void tqmap_check_grid_bytes(const char* who, long long nx, long long ny, long long nz,
                            double bytes) {
  const double available = static_cast<double>(tqmap_memory_available());
  // The negated test also refuses a NaN byte count.
  if (!(bytes <= available))
    tq_fail(who,
            "The map grid of %lld x %lld x %lld points needs %.0f bytes, more than the %.0f bytes "
            "of memory available.\n",
            nx, ny, nz, bytes, available);
}
