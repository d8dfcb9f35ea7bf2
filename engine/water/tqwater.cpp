// The water-picking record: settings of the pick-up and the waters placed by
// the last one.
#include "core/core.hpp"
#include "model/model.hpp"
#include "water/water.hpp"

#include <cstring>

namespace {

// Clears nwater together with the arrays it counts, so no old count outlives them. Settings are
// not touched.
void free_placed_waters(tqwater* w) {
  tq_free_array(w->xw);
  tq_free_array(w->yw);
  tq_free_array(w->zw);
  tq_free_array(w->peak);
  tq_free_array(w->alt);
  tq_free_array(w->occ);
  w->nwater = 0;
}

}  // namespace

// The record goes into its slot before the settings are filled, because tq_init_tqwater fetches it
// through the getter and would stop on an empty slot.
void tq_new_tqwater() {
  if (tq_get_tqwater()) tq_delete_tqwater();
  tqwater* w = tq_new_record<tqwater>("pnrp_pw");
  tq_set_tqwater(w);
  tq_init_tqwater();
}

// Does nothing without a record. The water arrays are freed while the record still holds their
// pointers, and the slot is emptied last.
void tq_delete_tqwater() {
  tqwater* w = tq_get_tqwater();
  if (!w) return;
  free_placed_waters(w);
  tq_delete_record(w);
  tq_set_tqwater(nullptr);
}

// Also serves as a reset of a record in use: it drops the waters of the last pick-up and
// overwrites changed settings, including a limit set by tq_set_water_bmax.
tqwater* tq_init_tqwater() {
  tqwater* w = tq_get_tqwater();
  tq_need(w, " tq_init_tqwater():", " tqwater object has not been created yet \n");
  free_placed_waters(w);
  // A placed water takes the room in the solvent mask that the same O read
  // from a model file takes (its element's radius), so a job's numbers do
  // not depend on whether its waters were placed or read.
  w->o_vdw_radius = tq_element_vdw_radius(8);
  w->npeak_io = 800;
  w->u = 1.0;
  w->v = 1.0;
  w->thresh_hold = 3.0;
  w->negative_ok = 0;
  // The name fields are small and strcpy does not check them: chain_id has room for one character
  // and the closing zero, res_name for four, atom_name for three.
  std::strcpy(w->chain_id, "X");
  std::strcpy(w->res_name, "HOH");
  std::strcpy(w->atom_name, "O");
  w->bfactor_for_water = 20.0;
  w->cushion = 5.0;
  w->map_type = 2;
  w->using_dist = 1;
  // tq_clash_screen applies this limit to elements other than N and O, and h_min to those two.
  // With the defaults a carbon 2.4 away clears a peak, while an oxygen at 2.4 does not.
  w->dist_min = 2.6;
  w->dist_max = 4.0;
  w->using_Hbond = 1;
  // Also the spacing tq_remove_close_new_waters keeps among new waters: at 2.1 apart the later one
  // in the order is cleared, at 2.3 both stay.
  w->h_min = 2.2;
  w->h_max = 4.0;
  w->special_pos_ok = 0;
  w->special_pos_dist = 0.25;
  w->bfactor_min = 1.0;
  w->bfactor_max = 100.0;
  w->ligscreen = 0;
  w->eradcut = 3.0;
  w->bondlow = 2.0;
  w->bondup = 2.5;
  w->midecut = 2.0;
  w->edgecut = 2.0;
  w->waterradius = 1.5;
  return w;
}

// Prints settings only: the placed waters, cushion, map_type and the values from ligscreen on do
// not appear.
void tq_print_tqwater() {
  tqwater* w = tq_get_tqwater();
  if (!w) return;
  std::printf(" tqwater info: \n");
  std::printf(" o_vdw_radius: %f \n", w->o_vdw_radius);
  std::printf(" npeak_io: %d \n", w->npeak_io);
  std::printf(" u: %f\n", w->u);
  std::printf(" v: %f\n", w->v);
  std::printf(" thresh_hold: %f \n", w->thresh_hold);
  std::printf(" negative_ok: %d \n", w->negative_ok);
  std::printf(" chain id: %c \n", w->chain_id[0]);
  std::printf(" res name: %s \n", w->res_name);
  std::printf(" atom name: %s \n", w->atom_name);
  std::printf(" bfactor_for_water: %f \n", w->bfactor_for_water);
  std::printf(" using_dist: %d\n", w->using_dist);
  std::printf(" dist_min; %f\n", w->dist_min);
  std::printf(" dist_max: %f\n", w->dist_max);
  std::printf(" using_Hbond: %d \n", w->using_Hbond);
  std::printf(" h_min: %f\n", w->h_min);
  std::printf(" h_max: %f\n", w->h_max);
  std::printf(" special_pos_ok: %d\n", w->special_pos_ok);
  std::printf(" special_pos_dist: %f\n", w->special_pos_dist);
  std::printf(" bfactor_min: %f \n", w->bfactor_min);
  std::printf(" bfactor_max: %f \n", w->bfactor_max);
}

// Changes the upper limit alone and leaves bfactor_min as it is; the next tq_init_tqwater puts
// 100.0 back.
tqwater* tq_set_water_bmax(double bmax) {
  tqwater* w = tq_get_tqwater();
  tq_need(w, "tq_set_water_bmax():", "tqwater object has not been created yet \n");
  w->bfactor_max = bmax;
  return w;
}

// Copies the limit into the caller's variable, which must exist, and returns that same pointer. It
// does not point into the record, so later changes do not show through it.
double* tq_get_water_bmax(double* bmax) {
  tqwater* w = tq_get_tqwater();
  tq_need(w, "tq_get_water_bmax():", "tqwater object has not been created yet \n");
  *bmax = w->bfactor_max;
  return bmax;
}
