// The omit-map record: settings handed to the map record, kick settings, the
// single omit map's regions, the composite boxes and the finished maps.
#include "core/core.hpp"
#include "maps/maps.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

// Frees the lists and both maps but leaves the record itself in place. Of the counts, only
// omit_atom_count is cleared here; extent_atom_count, comp_count and comp_capacity still hold
// their old values until reset_settings runs, so a record that stays in use needs both calls.
void free_lists_and_maps(tqomitmap* om) {
  tq_free_array(om->comp_phased_x);
  tq_free_array(om->comp_phased_y);
  tq_free_array(om->comp_phased_z);
  tq_free_array(om->extent_atoms);
  if (om->omit_map) {
    tq_free_3d_double_array(om->omit_map);
    // Cleared so that a later call, such as tq_delete_tqomitmap after tq_set_omitmap_default, does
    // not free the same map twice, and so that tq_get_omit_map_grid returns null from here on.
    om->omit_map = nullptr;
  }
  if (om->comp_map) {
    tq_free_3d_double_array(om->comp_map);
    om->comp_map = nullptr;
  }
  tq_free_array(om->omit_atoms);
  om->omit_atom_count = 0;
}

void set_pair(int* p, int lo, int hi) {
  p[0] = lo;
  p[1] = hi;
}

// The settings a reset gives back; omit_method, radius and the map
// statistics are left as they are.
void reset_settings(tqomitmap* om) {
  // Only plain values are written from here on, and no memory is released. On a record already in
  // use free_lists_and_maps must come first, as in tq_set_omitmap_default, or the counts drop to 0
  // while the lists are still allocated.
  om->map_type = 2;
  om->u = 2.0;
  om->v = 1.0;
  om->need_scale = 0;
  om->cushion = 0.0;
  om->omit_cushion = 0.0;
  om->kick_method = TQ_MAP_PLAIN;
  om->kick_seed = 137;
  om->kick_length = 0.3;
  om->naverage = 5;
  om->omit_selected = 0;
  om->omit_phased_set = 0;
  set_pair(om->omit_phased_x, 0, 0);
  set_pair(om->omit_phased_y, 0, 0);
  set_pair(om->omit_phased_z, 0, 0);
  om->omit_volume_set = 0;
  om->extent = 0;
  om->xmin = om->xmax = om->ymin = om->ymax = om->zmin = om->zmax = -99999.0;
  om->extent_atom_count = 0;
  om->extent_atom_mode = 1;
  om->omit_atom_count = 0;
  set_pair(om->omit_volume_x, 0, 0);
  set_pair(om->omit_volume_y, 0, 0);
  set_pair(om->omit_volume_z, 0, 0);
  // With both counts at 0, tq_print_tqomitmap computes nbox as 0 and reads no box.
  om->comp_count = 0;
  om->comp_capacity = 0;
  set_pair(om->comp_volume_x, 0, 0);
  set_pair(om->comp_volume_y, 0, 0);
  set_pair(om->comp_volume_z, 0, 0);
}

}  // namespace

// Replaces an existing record instead of reusing it, so its lists and maps go too. The new record
// is filled completely before it is stored in its slot.
void tq_new_tqomitmap() {
  if (tq_get_tqomitmap()) tq_delete_tqomitmap();
  tqomitmap* om = tq_new_record<tqomitmap>("pno_om");
  // The real-space target (target layer, below) reads the omit map through this.
  tq_set_omit_map_source(&tq_get_omit_map_grid);
  reset_settings(om);
  // Must follow reset_settings, which sets cushion to 0.0. A new record therefore starts with 3.0,
  // while one put back by tq_set_omitmap_default has 0.0.
  om->cushion = 3.0;
  // From here to comp_sigma are the values reset_settings does not touch, so they need a start
  // value here and then survive a later reset.
  om->omit_method = TQ_OMIT_SPHERES;
  om->radius = 3.0;
  om->omit_average = 0.0;
  om->omit_sigma = 1.0;
  om->comp_average = 0.0;
  om->comp_sigma = 1.0;
  tq_set_tqomitmap(om);
}

// Keeps the same record, so pointers to it stay valid, but pointers to its lists or maps taken
// earlier do not. Stops when there is no record.
tqomitmap* tq_set_omitmap_default() {
  tqomitmap* om = tq_get_tqomitmap();
  tq_need(om, "tq_set_omitmap_default():", "tqomitmap object has not been created yet \n");
  free_lists_and_maps(om);
  reset_settings(om);
  return om;
}

// Does nothing without a record. The lists and maps go first because their pointers are in the
// record, and the slot is emptied last so that the getter no longer returns freed memory.
void tq_delete_tqomitmap() {
  tqomitmap* om = tq_get_tqomitmap();
  if (!om) return;
  free_lists_and_maps(om);
  tq_delete_record(om);
  tq_set_tqomitmap(nullptr);
}

void tq_print_tqomitmap() {
  tqomitmap* om = tq_get_tqomitmap();
  if (!om) return;
  std::printf("u: %f v: %f \n", om->u, om->v);
  static const char* const kTypes[] = {"map type: sigmaa \n", "map type: unweighted \n",
                                       "map type: combined \n", "map type: experiment \n"};
  // map_type counts from 1 and the table from 0: the default 2 prints kTypes[1], "unweighted". A
  // value outside 1..4 prints no type line.
  if (om->map_type >= 1 && om->map_type <= 4) std::printf("%s", kTypes[om->map_type - 1]);
  std::printf("cushion: %f \n", om->cushion);
  std::printf("omit cushion: %f \n", om->omit_cushion);
  std::printf("need_scale = %d \n", om->need_scale);
  if (om->omit_selected) {
    std::printf("omit_phased_x[0]=%d omit_phased_x[1]=%d \n", om->omit_phased_x[0],
                om->omit_phased_x[1]);
    std::printf("omit_phased_y[0]=%d omit_phased_y[1]=%d \n", om->omit_phased_y[0],
                om->omit_phased_y[1]);
    std::printf("omit_phased_z[0]=%d omit_phased_z[1]=%d \n", om->omit_phased_z[0],
                om->omit_phased_z[1]);
    std::printf("omit_volume_x[0]=%d omit_volume_x[1]=%d \n", om->omit_volume_x[0],
                om->omit_volume_x[1]);
    std::printf("omit_volume_y[0]=%d omit_volume_y[1]=%d \n", om->omit_volume_y[0],
                om->omit_volume_y[1]);
    std::printf("omit_volume_z[0]=%d omit_volume_z[1]=%d \n", om->omit_volume_z[0],
                om->omit_volume_z[1]);
  }
  // The box lists hold comp_capacity entries; never read past them.
  const int nbox = om->comp_count < om->comp_capacity ? om->comp_count : om->comp_capacity;
  // The loop reads the three lists in step, so all of them must exist.
  if (om->comp_phased_x && om->comp_phased_y && om->comp_phased_z) {
    for (int i = 0; i < nbox; ++i) {
      // The [0] and [1] in the text are the two ends of a box's range, not box numbers; box i is
      // known only by its place in the output.
      std::printf("comp_phased_x[0]=%d comp_phased_x[1]=%d \n", om->comp_phased_x[i][0],
                  om->comp_phased_x[i][1]);
      std::printf("comp_phased_y[0]=%d comp_phased_y[1]=%d \n", om->comp_phased_y[i][0],
                  om->comp_phased_y[i][1]);
      std::printf("comp_phased_z[0]=%d comp_phased_z[1]=%d \n", om->comp_phased_z[i][0],
                  om->comp_phased_z[i][1]);
    }
  }
}

// Hands out the record's own grid, not a copy: the caller must not free it, and a reset or delete
// of the record makes it invalid. The bounds are written even when the map is null, so test the
// returned pointer, not the bounds.
double*** tq_get_omit_map_grid(const char* who, int lo[3], int hi[3]) {
  tqomitmap* om = tq_need(tq_get_tqomitmap(), who, "tqomitmap object has not been created yet \n");
  lo[0] = om->omit_volume_x[0];
  hi[0] = om->omit_volume_x[1];
  lo[1] = om->omit_volume_y[0];
  hi[1] = om->omit_volume_y[1];
  lo[2] = om->omit_volume_z[0];
  hi[2] = om->omit_volume_z[1];
  return om->omit_map;
}
