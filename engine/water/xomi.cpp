// XOMI section: omit-map settings (PARA, KICK, EXTE), composite boxes (COMP),
// generation (GENE), writing (WRIT) and release (CLEA).
#include <cmath>
#include <cstdio>
#include <string>

#include "core/numbers.hpp"
#include "core/core.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "water/water.hpp"

namespace {

const char* const kWho = " x_xomit_ctrl():";

// Only the first n characters count, in either case, so a key such as SIGM also accepts the longer
// word SIGMAA.
bool starts(const std::string& word, const char* key, int n) {
  return tq_strn_differs_nocase(word, key, n) == 0;
}

// A radius or margin around atoms, in angstrom: absent (false), or a number
// from 0 to kTqMaxOmitLength. Beyond that the region would only repeat whole
// cells, and its grid bounds would no longer fit.
bool length_key(const char* key, double* out) {
  double v = 0.0;
  // An absent key returns false before out is touched, so the caller's field keeps its value.
  if (tq_get_tolvek_key_double_value(key, &v) != 0) return false;
  // The test is written as a negated range so that a NaN, which fails every comparison, is refused
  // along with negative and oversized lengths. Zero is accepted.
  if (!(v >= 0.0 && v <= kTqMaxOmitLength))
    tq_fail(kWho, " PARA %s %g is not a length from 0 to %g A \n", key, v, kTqMaxOmitLength);
  *out = v;
  return true;
}

// Each key is optional and a missing one leaves its field alone, so several PARA commands add up,
// starting from the defaults that x_xomit_ctrl sets before its loop. An unknown word for TYPE,
// SCALE or OMITMETHOD ends the run instead of falling back to a default.
void do_para(tqomitmap* om) {
  std::string v;
  if (tq_get_tolvek_key_string_value("TYPE", v) == 0) {
    if (starts(v, "SIGM", 4))
      om->map_type = 1;
    else if (starts(v, "COMB", 4))
      om->map_type = 3;
    else if (starts(v, "UNWE", 4))
      om->map_type = 2;
    else if (starts(v, "EXPE", 4))
      om->map_type = 4;
    else
      tq_fail(kWho, " Unknow map type: %s \n", v.c_str());
  }
  if (tq_get_tolvek_key_string_value("SCALE", v) == 0) {
    if (starts(v, "YES", 3))
      om->need_scale = 1;
    else if (starts(v, "NO", 2))
      om->need_scale = 0;
    else
      tq_fail(kWho, " Unknow scale value: %s \n", v.c_str());
  }
  if (tq_get_tolvek_key_string_value("OMITMETHOD", v) == 0) {
    if (starts(v, "BOX", 3))
      om->omit_method = TQ_OMIT_BOX;
    else if (starts(v, "SPHERE", 6))
      om->omit_method = TQ_OMIT_SPHERES;
    else
      tq_fail(kWho, " Unknow omitmethod value: %s \n", v.c_str());
  }
  double d = 0.0;
  if (length_key("RADIUS", &d)) om->radius = d;
  if (length_key("CUSHION", &d)) om->cushion = d;
  if (length_key("OMITCUSHION", &d)) om->omit_cushion = d;
  // U and V are stored as read, with no range check, and do_write copies them into the map record.
  if (tq_get_tolvek_key_double_value("U", &d) == 0) om->u = d;
  if (tq_get_tolvek_key_double_value("V", &d) == 0) om->v = d;
}

// Takes the one word after COMP as a percentage. Text that is not wholly a number is fatal, while
// a number outside 0 to 100 only warns and becomes 5: COMP 150 continues with 5, COMP abc stops.
void do_comp() {
  std::string rest;
  tq_get_tolvek_cmd_value("COMP", rest, 1);
  float p = 0.0f;
  if (!tq_scan_whole_real(rest.c_str(), &p))
    tq_fail(kWho, "Invalid specification for composite: %s \n", rest.c_str());
  // A NaN fails both comparisons and so is also reset to 5.
  if (!(p >= 0.0f && p <= 100.0f)) {
    tq_warn("not a valid percentage value for composite map: %f, and reset it to %f",
            static_cast<double>(p), 5.0);
    p = 5.0f;
  }
  tq_set_comp_phased_volume(static_cast<double>(p));
}

void do_kick(tqomitmap* om) {
  tq_read_kick_keys(kWho, " ", " \n", &om->kick_seed, &om->kick_length, &om->naverage);
  // KICK is both a setting and a switch: giving it selects the kicked method, even when the
  // command carries no keys.
  om->kick_method = TQ_MAP_KICKED;
}

// Stores the extent code and, for BOX and FRAC only, the six limits that go with it. ASYM and UNIT
// leave the limits as they were.
void do_extent(tqomitmap* om) {
  std::string word;
  if (tq_get_tolvek_cmd_value("EXTE", word, 1) != 0)
    tq_fail(kWho, "Failed to get extent type. \n");
  // Stays null for the extents that need no limits, which is how the code after the chain knows to
  // return early; otherwise it names the extent in error messages.
  const char* kind = nullptr;
  if (starts(word, "ASYM", 4)) {
    om->extent = 1;
  } else if (starts(word, "UNIT", 4)) {
    om->extent = 2;
  } else if (starts(word, "BOX", 3)) {
    om->extent = 3;
    kind = "box";
  } else if (starts(word, "FRAC", 4)) {
    om->extent = 4;
    kind = "frac";
  } else {
    tq_fail(kWho, "Unknown extent type. \n");
  }
  if (!kind) return;
  // The three arrays run in parallel: entry q of each is the key to read, the name to print and
  // the field to fill, so they must keep the same order.
  const char* keys[6] = {"XMIN", "XMAX", "YMIN", "YMAX", "ZMIN", "ZMAX"};
  const char* names[6] = {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"};
  double* fields[6] = {&om->xmin, &om->xmax, &om->ymin, &om->ymax, &om->zmin, &om->zmax};
  for (int q = 0; q < 6; ++q) {
    double v = 0.0;
    // All six limits are required. One that is missing, infinite or NaN ends the run.
    if (tq_get_tolvek_key_double_value(keys[q], &v) != 0 || !std::isfinite(v))
      tq_fail(kWho, "No %s for %s defined. \n", names[q], kind);
    *fields[q] = v;
  }
}

// Writes reflection data (REFL) or lends one of the omit record's grids to the shared map record,
// writes it from there and takes it back.
void do_write(tqomitmap* om) {
  tqmap* m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  std::string word;
  if (!tq_get_next_tolvek_word(word)) tq_fail(kWho, "Invalid xomit write command.\n");
  if (starts(word, "REFL", 4)) {
    tq_write_refdata_ctrl();
    return;
  }
  bool want_omit = false;
  if (starts(word, "OMIT", 4))
    want_omit = true;
  else if (!starts(word, "COMP", 4))
    tq_fail(kWho, "Invalid xomit write command.\n");
  const std::string file = tqmap_read_file_words(m, kWho, "");

  // The map record is about to point at a borrowed grid, so a grid it still holds has to be
  // released first or its pointer would be lost.
  tq_free_tqmap_grid();
  m->u = om->u;
  m->v = om->v;
  const int* lim[3];
  double*** grid = nullptr;
  double average = 0.0, sigma = 1.0;
  // OMIT picks the omit grid only when an omit selection exists. Without one it falls through to
  // the composite grid, the same one that COMP writes.
  if (want_omit && om->omit_selected) {
    lim[0] = om->omit_volume_x;
    lim[1] = om->omit_volume_y;
    lim[2] = om->omit_volume_z;
    grid = om->omit_map;
    average = om->omit_average;
    sigma = om->omit_sigma;
  } else if (om->comp_count != 0) {
    lim[0] = om->comp_volume_x;
    lim[1] = om->comp_volume_y;
    lim[2] = om->comp_volume_z;
    grid = om->comp_map;
    average = om->comp_average;
    sigma = om->comp_sigma;
  } else {
    tq_fail(kWho, "There is no omit map to write: set COMP boxes and GENErate first.\n");
  }
  // CLEA nulls the grid pointers but leaves comp_count and the limits in place, so the choice
  // above can still succeed with no grid behind it.
  if (!grid)
    tq_fail(kWho, "The omit map has not been generated (or was cleared): run GENE first.\n");
  m->nxbound[0] = lim[0][0];
  m->nxbound[1] = lim[0][1];
  m->nybound[0] = lim[1][0];
  m->nybound[1] = lim[1][1];
  m->nzbound[0] = lim[2][0];
  m->nzbound[1] = lim[2][1];
  // The dimensions run z, y, x, the reverse of the bounds above. Both bounds are inclusive, hence
  // the + 1: limits -3 to 12 give 16 points.
  m->map_dim[0] = lim[2][1] - lim[2][0] + 1;
  m->map_dim[1] = lim[1][1] - lim[1][0] + 1;
  m->map_dim[2] = lim[0][1] - lim[0][0] + 1;
  // The map record holds the grid while it is written, and the omit record
  // lets go of it meanwhile: a write that stops the run then frees it once.
  double**** owner = grid == om->omit_map ? &om->omit_map : &om->comp_map;
  *owner = nullptr;
  m->map = grid;
  m->sigma = sigma;
  m->average = average;
  tq_write_map(file);
  // The map record must let go before the omit record takes the grid back; otherwise the
  // tq_free_tqmap_grid call at XEND would free a grid that om still points to.
  m->map = nullptr;
  *owner = grid;
}

}  // namespace

int x_xomit_ctrl() {
  std::printf(" \n");
  std::printf("begin omit map generation:\n");
  tqomitmap* om = tq_need(tq_get_tqomitmap(), kWho, "tqomitmap object has not been created yet \n");
  tq_need(tq_get_molsys(), kWho, "molsys object has not been created yet \n");
  // Defaults go in before the first command is read, so that PARA, KICK and EXTE override them and
  // not the reverse.
  tq_set_omitmap_default();
  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      do_para(om);
    } else if (cmd == "COMP") {
      do_comp();
    } else if (cmd == "KICK") {
      do_kick(om);
    } else if (cmd == "EXTE") {
      do_extent(om);
    } else if (cmd == "GENE") {
      // The volume is set from the settings read so far and generation follows it, so PARA, COMP,
      // KICK or EXTE given after GENE affect only a later GENE.
      tq_set_omit_volume();
      tq_generate_regular_omit_map();
    } else if (cmd == "WRIT") {
      do_write(om);
    } else if (cmd == "CLEA") {
      // The null tests and the resets below make a repeated CLEA harmless, and let do_write
      // recognise a cleared map.
      if (om->omit_map) tq_free_3d_double_array(om->omit_map);
      if (om->comp_map) tq_free_3d_double_array(om->comp_map);
      om->omit_map = nullptr;
      om->comp_map = nullptr;
    } else if (cmd == "XEND") {
      break;
    } else {
      tq_fail(kWho, " *** Unknow xomit task: %s *** \n", cmd.c_str());
    }
  }
  tq_free_tqmap_grid();
  std::printf("end omit map generation:\n");
  return 0;
}
