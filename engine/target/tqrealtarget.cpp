// The real-space target record: settings, the box, the box-sized working
// grids and the results of the map-preparation steps.
#include "core/core.hpp"
#include "target/target.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"

namespace {

// Keeps one shared real-space target record, reached through a global getter and setter, and works
// out the grid box for refinement. Creation fills in the defaults and registers the record, the
// setters overwrite single settings in it, and deletion releases its arrays and then clears the
// registration. The box routine reads the buffer setting together with the atoms, cell, grid and
// map, and hands back index limits through its arguments without storing them in the record. The
// record must therefore exist before a setter or the box routine is called, and the other objects
// before the box routine.
tqrealtarget* record_or_stop(const char* who) {
  return tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
}

}  // namespace

void tq_new_tqrealtarget() {
  // A second call starts afresh: the old record goes with its arrays, and settings made through
  // the setters fall back to the defaults below.
  if (tq_get_tqrealtarget()) tq_delete_tqrealtarget();
  tqrealtarget* rt = tq_new_record<tqrealtarget>("pnp_targ");
  rt->need_box = 1;
  rt->need_scaling = 1;
  rt->overall_scale = 1.0;
  rt->overall_offset = 0.0;
  rt->refine_buffer = 5.0;
  rt->map_rms = 0.0;
  rt->map_mean = 0.0;
  rt->mlevel = 2;
  rt->edge = 1.0;
  rt->threshold = 1.0;
  rt->bondlow = 2.0;
  rt->bondup = 2.5;
  rt->midecut = 1.0;
  rt->eradcut = 3.0;
  rt->edenminval = 0.0;
  rt->extendlevel = 3;
  rt->popup_margin = 6.0;
  rt->map_source = TQ_REALSPACE_SOURCE_DEFAULT;
  tq_set_tqrealtarget(rt);
}

// Does nothing when no record is registered, so it may be called twice.
void tq_delete_tqrealtarget() {
  tqrealtarget* rt = tq_get_tqrealtarget();
  if (!rt) return;
  // The table holds the addresses of the fields, so the loop can null the record's own pointers
  // and not copies of them.
  double**** grids[4] = {&rt->target_map, &rt->work_map, &rt->grid_scale, &rt->grid_offset};
  for (double**** g : grids) {
    if (*g) {
      tq_free_3d_double_array(*g);
      *g = nullptr;
    }
  }
  if (rt->grid_marker) {
    tq_free_3d_short_array(rt->grid_marker);
    rt->grid_marker = nullptr;
  }
  if (rt->patch_label) {
    tq_free_3d_int_array(rt->patch_label);
    rt->patch_label = nullptr;
  }
  tq_free_array(rt->group_start);
  tq_free_array(rt->peak_xyz);
  tq_free_array(rt->peak_grid);
  tq_free_array(rt->peak_value);
  tq_free_array(rt->patch_npoint);
  tq_delete_record(rt);
  // The getter must return null from here on, or the next creation would try to delete a freed
  // record.
  tq_set_tqrealtarget(nullptr);
}

// The value is stored unchecked, in the units of the atom coordinates, and counts from the next
// tq_set_realspace_box call; limits already returned stay as they were.
void tq_set_realspace_buffer(double value) {
  record_or_stop("tq_set_realspace_buffer():")->refine_buffer = value;
}
void tq_set_realspace_edge(double value) {
  record_or_stop("tq_set_realspace_edge():")->edge = value;
}
void tq_set_realspace_threshold(double value) {
  record_or_stop("tq_set_realspace_threshold():")->threshold = value;
}
void tq_set_realspace_bondlow(double value) {
  record_or_stop("tq_set_realspace_bondlow():")->bondlow = value;
}
void tq_set_realspace_bondup(double value) {
  record_or_stop("tq_set_realspace_bondup():")->bondup = value;
}
void tq_set_realspace_eradcut(double value) {
  record_or_stop("tq_set_realspace_eradcut():")->eradcut = value;
}
void tq_set_realspace_midecut(double value) {
  record_or_stop("tq_set_realspace_midecut():")->midecut = value;
}
void tq_set_realspace_edenminval(double value) {
  record_or_stop("tq_set_realspace_edenminval():")->edenminval = value;
}
void tq_set_realspace_mlevel(int value) {
  record_or_stop("tq_set_realspace_mlevel():")->mlevel = value;
}
void tq_set_realspace_extendlevel(int value) {
  record_or_stop("tq_set_realspace_extendlevel():")->extendlevel = value;
}

namespace {

// Grid index of a fractional coordinate: the nearest grid point (ties to
// even, the default rounding mode), truncated to int.
int nearest_grid_index(double f, int n) {
  // The index is not wrapped into the cell: with n = 100, f = 0.26 gives 26 and f = -0.03 gives
  // -3. n must not be zero.
  return static_cast<int>(std::nearbyint(f / (1.0 / n)));
}

}  // namespace

// The six outputs are inclusive grid limits, written only after every check has passed.
void tq_set_realspace_box(int* xlo, int* xhi, int* ylo, int* yhi, int* zlo, int* zhi) {
  const char* const name = "tq_set_realspace_box():";
  tqrealtarget* rt = tq_get_tqrealtarget();
  tq_need(rt, name, "tqrealtarget object has not been created yet. \n");
  tqmap* map = tq_get_tqmap();
  tq_need(map, name, "tqmap object has not been created yet. \n");
  tqcell* cell = tq_get_tqcell();
  tq_need(cell, name, "tqcell object has not been created yet \n");
  tqgrid* grid = tq_get_tqgrid();
  tq_need(grid, name, "tqgrid object has not been created yet \n");
  molsys* ms = tq_get_molsys();
  tq_need(ms, name, "molsys object has not been created yet.\n");
  tqatomb* ab = tq_get_tqatomb();
  tq_need(ab, name, "tqatomb object has not been created yet.\n");
  tqatomocc* ao = tq_get_tqatomocc();
  tq_need(ao, name, "tqatomocc object has not been created yet.\n");

  // Extent of the atoms that are refined in any way. A flag array that does
  // not exist counts as all zero.
  double lo[3] = {1e10, 1e10, 1e10};
  double hi[3] = {-1e10, -1e10, -1e10};
  const int* frozen = ms->frzat ? ms->frzat->frozen : nullptr;
  const double* xyz[3] = {ms->coord ? ms->coord->x : nullptr, ms->coord ? ms->coord->y : nullptr,
                          ms->coord ? ms->coord->z : nullptr};
  int ntaken = 0;
  // If any coordinate column is missing, no atom is taken and the ntaken test below stops the run.
  if (xyz[0] && xyz[1] && xyz[2]) {
    for (int i = 0; i < ms->natom; ++i) {
      const bool fixed = frozen && frozen[i] == 1;
      const bool refine_b = ab->refine_b && ab->refine_b[i] != 0;
      const bool refine_occ = ao->refine_occ && ao->refine_occ[i] != 0;
      // A frozen atom still widens the box when its refine_b or refine_occ flag is set; it is
      // skipped only if neither is.
      if (fixed && !refine_b && !refine_occ) continue;
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], xyz[k][i]);
        hi[k] = std::fmax(hi[k], xyz[k][i]);
      }
      ++ntaken;
    }
  }
  // Without a refined atom the box would span the sentinels: refuse it.
  if (ntaken == 0)
    tq_fail(name, "%s", "There is no refined atom to define the real space refinement box.\n");
  for (int k = 0; k < 3; ++k) {
    lo[k] -= rt->refine_buffer;
    hi[k] += rt->refine_buffer;
  }
  double flo[3], fhi[3];
  // The matrix is read as three rows of four, the fourth number in each row being a shift added
  // after the product.
  const double* m = cell->orth2frac;
  for (int r = 0; r < 3; ++r) {
    flo[r] = m[4 * r] * lo[0] + m[4 * r + 1] * lo[1] + m[4 * r + 2] * lo[2] + m[4 * r + 3];
    fhi[r] = m[4 * r] * hi[0] + m[4 * r + 1] * hi[1] + m[4 * r + 2] * hi[2] + m[4 * r + 3];
  }
  const int n[3] = {grid->nx, grid->ny, grid->nz};
  int box[6];
  // Rounding can move a limit inwards by up to half a grid step, so one extra point is added on
  // each side. With n = 100, fractions 0.104 and 0.296 round to 10 and 30, giving 9 to 31.
  for (int k = 0; k < 3; ++k) {
    box[2 * k] = nearest_grid_index(flo[k], n[k]) - 1;
    box[2 * k + 1] = nearest_grid_index(fhi[k], n[k]) + 1;
  }
  // Both ends are inclusive and compared without cell repeats: a map over 0 to 99 accepts a box of
  // 0 to 99 but refuses one starting at -1.
  const int* bounds[3] = {map->nxbound, map->nybound, map->nzbound};
  bool covered = true;
  for (int k = 0; k < 3; ++k)
    if (box[2 * k] < bounds[k][0] || box[2 * k + 1] > bounds[k][1]) covered = false;
  if (!covered) {
    tq_fail(name,
            "Real space refinement box:[%4d:%4d %4d:%4d %4d:%4d]"
            "is not covered by the suppiled map boundary:[%4d:%4d %4d:%4d %4d:%4d]",
            box[0], box[1], box[2], box[3], box[4], box[5], map->nxbound[0], map->nxbound[1],
            map->nybound[0], map->nybound[1], map->nzbound[0], map->nzbound[1]);
  }
  *xlo = box[0];
  *xhi = box[1];
  *ylo = box[2];
  *yhi = box[3];
  *zlo = box[4];
  *zhi = box[5];
}
