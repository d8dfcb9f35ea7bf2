// Pieces shared by the omit-map generators (see omit_setup.hpp).
#include "water/omit_setup.hpp"

#include <cmath>
#include <cstring>

#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "water/water.hpp"

namespace tq_omit {

namespace {

// Turns per-axis {lo, hi} pairs into two corner points: x {2,5}, y {0,3}, z {1,1} become lo
// (2,0,1) and hi (5,3,1), a region of 4 * 4 * 1 = 16 points, since both limits count.
region from_pairs(const int x[2], const int y[2], const int z[2]) {
  return {{x[0], y[0], z[0]}, {x[1], y[1], z[1]}};
}

}  // namespace

region omit_volume(const tqomitmap* om) {
  return from_pairs(om->omit_volume_x, om->omit_volume_y, om->omit_volume_z);
}

region comp_volume(const tqomitmap* om) {
  return from_pairs(om->comp_volume_x, om->comp_volume_y, om->comp_volume_z);
}

region omit_phased(const tqomitmap* om) {
  return from_pairs(om->omit_phased_x, om->omit_phased_y, om->omit_phased_z);
}

region comp_box(const tqomitmap* om, int b) {
  return from_pairs(om->comp_phased_x[b], om->comp_phased_y[b], om->comp_phased_z[b]);
}

void set_map_for_omit(tqmap* m, const tqomitmap* om) {
  m->u = om->u;
  m->v = om->v;
  m->map_type = om->map_type;
  m->extent = TQ_MAP_EXTENT_UNIT;
  m->amplitude_source = TQ_COEF_FROM_MODEL;
  m->phase_source = TQ_COEF_FROM_MODEL;
}

void renew_map(double**** slot, const region& r, const char* tag, const char* who) {
  // The old map goes before the new one is asked for, so the two are not held together; pointers
  // taken from the old map are dead after this call.
  if (*slot) tq_free_3d_double_array(*slot);
  *slot = nullptr;
  // Widened before the subtraction, so bounds far apart cannot overflow an int while the extents
  // are being checked.
  const long long nx = static_cast<long long>(r.hi[0]) - r.lo[0] + 1,
                  ny = static_cast<long long>(r.hi[1]) - r.lo[1] + 1,
                  nz = static_cast<long long>(r.hi[2]) - r.lo[2] + 1;
  if (nx < 1 || ny < 1 || nz < 1)
    tq_fail(who, "The omit region %d..%d, %d..%d, %d..%d is empty.\n", r.lo[0], r.hi[0], r.lo[1],
            r.hi[1], r.lo[2], r.hi[2]);
  // Atoms far outside the cell make a region of many cells: counted before
  // it is asked for, as every map grid is.
  tqmap_check_grid_bytes(who, nx, ny, nz, 8.0 * static_cast<double>(nx) * ny * nz);
  double*** m = tq_new_3d_double_array(static_cast<int>(nz), static_cast<int>(ny),
                                       static_cast<int>(nx), tag);
  // One memset clears the whole map because the points lie in one block behind m[0][0], x fastest;
  // scale_map and multiply rely on the same layout.
  std::memset(m[0][0], 0, sizeof(double) * static_cast<std::size_t>(nx) * ny * nz);
  *slot = m;
}

void scale_map(double*** map, const region& r, int need_scale, double* average, double* rms) {
  if (need_scale != 1) {
    *average = 0.0;
    *rms = 1.0;
    return;
  }
  if (!map) return;
  const std::size_t npt = r.points();
  double* v = map[0][0];
  double s = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < npt; ++i) {
    s += v[i];
    ss += v[i] * v[i];
  }
  *average = s / static_cast<double>(npt);
  *rms = std::sqrt(ss / static_cast<double>(npt));
  // The divisor is the rms about zero, and the mean is not subtracted: values 1 and 3 give mean 2
  // and rms sqrt(5) = 2.236, and become 0.447 and 1.342. A map that is practically zero stays as
  // it is, which avoids dividing by nothing.
  if (*rms > 1e-10) {
    const double f = 1.0 / *rms;
    for (std::size_t i = 0; i < npt; ++i) v[i] *= f;
  }
}

void multiply(double*** map, const region& r, double f) {
  const std::size_t npt = r.points();
  for (std::size_t i = 0; i < npt; ++i) map[0][0][i] *= f;
}

// Stores x, y, z of atom i at 3i, 3i+1 and 3i+2, the order restore reads back.
void saved_coords::save(const molsys* ms, const char* tag) {
  xyz_.reset(3 * static_cast<std::size_t>(ms->natom), tag);
  for (int i = 0; i < ms->natom; ++i) {
    xyz_[3 * i] = ms->coord->x[i];
    xyz_[3 * i + 1] = ms->coord->y[i];
    xyz_[3 * i + 2] = ms->coord->z[i];
  }
}

void saved_coords::kick(molsys* ms, int seed, double length) const {
  int s = seed;
  tq_kick_coordinates(ms->natom, xyz_.get(), length, &s, ms->coord->x, ms->coord->y,
                      ms->coord->z);
}

// Needs an earlier save of a model with at least as many atoms, because the loop runs over the
// present natom.
void saved_coords::restore(molsys* ms) const {
  for (int i = 0; i < ms->natom; ++i) {
    ms->coord->x[i] = xyz_[3 * i];
    ms->coord->y[i] = xyz_[3 * i + 1];
    ms->coord->z[i] = xyz_[3 * i + 2];
  }
}

}  // namespace tq_omit
