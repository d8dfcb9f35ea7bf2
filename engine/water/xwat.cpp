// XWAT section: water-picking settings (PARA), the pick-up (ADD) and the
// water map's file (WRIT).
#include <cmath>
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "maps/maps.hpp"
#include "water/water.hpp"

namespace {

const char* const kWho = "tq_water_ctrl():";

// The host's call after each ADD; set by the host, kept across engines.
tq_waters_placed_hook g_waters_placed = nullptr;

bool starts(const std::string& word, const char* key, int n) {
  return tq_strn_differs_nocase(word, key, n) == 0;
}

// A positive real key; a value <= 0 (or not a number) keeps the field and
// warns with it, one above `most` (infinity included) stops the run: the
// screens' searches grow with the cube of their distances.
void positive_key(const char* key, double* field, const char* name,
                  double most = kTqMaxWaterSetting) {
  double v = 0.0;
  if (tq_get_tolvek_key_double_value(key, &v) != 0) return;
  // This test comes before the positive one so that infinity stops the run. A NaN compares false
  // here and goes on to the warning branch.
  if (v > most) tq_fail(kWho, " PARA %s %g is above its largest value, %g \n", key, v, most);
  if (v > 0.0 && std::isfinite(v)) {
    *field = v;
  } else {
    // The value printed is the one the field already holds, which stays in force.
    tq_warn("%s <= 0.0, and reset it to %f", name, *field);
  }
}

// A negative answer from tq_yes_no_value leaves the field unchanged, as does an absent key.
void yes_no_key(const char* key, int16_t* field) {
  std::string v;
  if (tq_get_tolvek_key_string_value(key, v) != 0) return;
  const int yn = tq_yes_no_value(v, key);
  if (yn >= 0) *field = static_cast<int16_t>(yn);
}

// Stores at most keep characters plus a terminator, so field must have room for keep + 1. With
// keep 4, the text WATER is stored as WATE.
void text_key(const char* key, char* field, std::size_t keep) {
  std::string v;
  if (tq_get_tolvek_key_string_value(key, v) != 0) return;
  tq_trim_leading_blanks(v);
  // A value that is blank throughout counts as absent and keeps the current text.
  if (v.empty()) return;
  const std::string t = v.substr(0, keep);
  std::copy(t.begin(), t.end(), field);
  field[t.size()] = '\0';
}

// Reads the optional keys into w in a fixed order, whatever their order in the command. Keys not
// given keep their earlier values, so settings build up over several PARA commands.
void do_para(tqwater* w) {
  int npeak = 0;
  if (tq_get_tolvek_key_int_value("NPEAK", &npeak) == 0) {
    // Unlike the positive_key settings, a bad peak count is never replaced by the old value: below
    // 1 or above kTqMaxWaterPeaks ends the run.
    if (npeak < 1) tq_fail(kWho, " NPEAK must be at least 1 (got %d). \n", npeak);
    if (npeak > kTqMaxWaterPeaks)
      tq_fail(kWho, " NPEAK %d is above the largest number of waters, %d. \n", npeak,
              kTqMaxWaterPeaks);
    w->npeak_io = npeak;
  }
  positive_key("THRE", &w->thresh_hold, "thresh");
  positive_key("BFAC", &w->bfactor_for_water, "bfactor");
  // The cushion has its own upper limit, the one that also bounds the omit map lengths, in place
  // of the general kTqMaxWaterSetting.
  positive_key("CUSHION", &w->cushion, "cushion",
               kTqMaxOmitLength);
  std::string type;
  if (tq_get_tolvek_key_string_value("MAPTYPE", type) == 0) {
    if (starts(type, "SIGM", 4))
      w->map_type = 1;
    else if (starts(type, "UNWE", 4))
      w->map_type = 2;
    else if (starts(type, "COMB", 4))
      w->map_type = 3;
    else if (starts(type, "EXPE", 4))
      w->map_type = 4;
    else
      tq_fail(kWho, " Unknow map type: %s \n", type.c_str());
  }
  text_key("CHID", w->chain_id, 1);
  text_key("RESN", w->res_name, 4);
  text_key("ANAM", w->atom_name, 3);
  yes_no_key("NEGA", &w->negative_ok);
  yes_no_key("DIST", &w->using_dist);
  yes_no_key("HBOND", &w->using_Hbond);
  yes_no_key("LIGSCREEN", &w->ligscreen);
  positive_key("ERADCUT", &w->eradcut, "eradcut",
               kTqMaxWaterDistance);
  positive_key("BONDLOW", &w->bondlow, "bondlow",
               kTqMaxWaterDistance);
  positive_key("BONDUP", &w->bondup, "bondup",
               kTqMaxWaterDistance);
  positive_key("MIDECUT", &w->midecut, "midecut");
  positive_key("EDGECUT", &w->edgecut, "edgecut");
  positive_key("WATERRADIUS", &w->waterradius,
               "waterradius", kTqMaxWaterDistance);
  positive_key("DMIN", &w->dist_min, "dmin",
               kTqMaxWaterDistance);
  positive_key("DMAX", &w->dist_max, "dmax",
               kTqMaxWaterDistance);
  // Checked only after both keys are read, so the new pair is judged together. If only DMIN is
  // given it is compared with the maximum already held: DMIN 4 against a held 3.5 stops the run.
  // HMIN and HMAX follow the same rule.
  if (w->dist_min > w->dist_max)
    tq_fail(kWho, " Fatal: dmin (%f) > dmax (%f) \n", w->dist_min, w->dist_max);
  positive_key("HMIN", &w->h_min, "hmin",
               kTqMaxWaterDistance);
  positive_key("HMAX", &w->h_max, "hmax",
               kTqMaxWaterDistance);
  if (w->h_min > w->h_max) tq_fail(kWho, " Fatal: hmin (%f) > hmax (%f) \n", w->h_min, w->h_max);
  yes_no_key("SPEC", &w->special_pos_ok);
  positive_key("SDIST", &w->special_pos_dist, "sdist",
               kTqMaxWaterDistance);
  double v = 0.0;
  // BMIN, U and V bypass positive_key, so zero and negative numbers are stored too.
  if (tq_get_tolvek_key_double_value("BMIN", &v) == 0) w->bfactor_min = v;
  positive_key("BMAX", &w->bfactor_max, "bmax");
  if (tq_get_tolvek_key_double_value("U", &v) == 0) w->u = v;
  if (tq_get_tolvek_key_double_value("V", &v) == 0) w->v = v;
}

// Both conditions are needed: made says that ADD has run in this section, and m->map that a grid
// is present. A grid left in the map record by other work is therefore not written as the water
// map.
void do_write(bool made) {
  tqmap* m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  if (!made || !m->map) tq_fail(kWho, " Map data has not been generated yet. \n");
  tq_write_map(tqmap_read_file_words(m, kWho, " "));
}

}  // namespace

// Replaces the hook held so far; a null pointer turns the call off.
void tq_set_waters_placed_hook(tq_waters_placed_hook fn) {
  g_waters_placed = fn;
}

// Runs the section's commands in input order until XEND. WRIT is accepted only after an ADD, and
// PARA affects only the ADD commands that follow it.
int tq_water_ctrl() {
  std::printf(" \n");
  std::printf("begin water placement:\n");
  // The record's existence is checked before tq_init_tqwater prepares it and hands back the
  // pointer used for the whole section.
  tq_need(tq_get_tqwater(), kWho, " tqwater object has not been created yet \n");
  tqwater* w = tq_init_tqwater();
  bool made = false;
  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      do_para(w);
    } else if (cmd.size() >= 3 && cmd.compare(0, 3, "ADD") == 0) {
      tq_add_waters();
      // The host is called after every ADD, once tq_add_waters has returned, so it sees the result
      // of that pass.
      if (g_waters_placed) g_waters_placed();
      made = true;
    } else if (cmd == "WRIT") {
      do_write(made);
    } else if (cmd == "XEND") {
      break;
    } else {
      tq_fail(kWho, " *** Unknow xwat task: %s *** \n", cmd.c_str());
    }
  }
  std::printf("end water placement.\n");
  return 0;
}
