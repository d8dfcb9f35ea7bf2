// The XMAP section: defines a map on the map record, generates it and writes
// it.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "reflections/reflections.hpp"

namespace {

// Runs the map section as a loop over command words. Each command changes settings on the one
// shared map record, generates the map from them or writes it, so order matters: a setting given
// after GENE affects only a later GENE. Parameter, kick, extent and write parsing are open to
// other callers, which pass their own message prefix. Reflections read here are held by the map
// record until XEND frees them.
const char* const kWho = "tq_map_generation_ctrl():";

// Only the first n letters count, in either case: with "INPU" and 4, both "INPUT" and "inputs"
// match. The word given must therefore be long enough to tell the choices apart.
bool starts(const std::string& value, const char* word, int n) {
  return tq_strn_differs_nocase(value, word, n) == 0;
}

// The log says which scale the map is on: "scale yes" divides it by its rms
// (sigma units, as tolvekmap writes); otherwise the values are those of the
// coefficients, electrons per cubic angstrom on the scale of the data (the
// model's structure factors once scaled), with no F000 term, so the map's
// mean is 0. Both give the rms in absolute units.
void say_map_scale(const tqmap* m) {
  // Must run after generation, because the synthesis stores the rms in sigma before it divides the
  // grid by it.
  if (m->need_scale) {
    std::printf(" map scale: sigma units (divided by its rms, %.4g)\n", m->sigma);
    return;
  }
  // A map kept as a stream for the writers has no grid to sum over, so its rms is left out.
  if (!m->map) {
    std::printf(" map scale: absolute, e/A^3 (no F000 term: mean 0)\n");
    return;
  }
  // map_dim is in z, y, x order and the grid is one contiguous block, so a single index from
  // map[0][0] covers it. The cast comes first so that the product is formed in size_t rather than
  // int.
  const std::size_t np = static_cast<std::size_t>(m->map_dim[0]) * m->map_dim[1] * m->map_dim[2];
  const double* v = m->map[0][0];
  double sum2 = 0.0;
  for (std::size_t i = 0; i < np; ++i) sum2 += v[i] * v[i];
  std::printf(" map scale: absolute, e/A^3 (no F000 term: mean 0); rms %.4g e/A^3\n",
              np > 0 ? std::sqrt(sum2 / static_cast<double>(np)) : 0.0);
}

void do_mapdef(tqmap* m) {
  std::string word;
  if (!tq_get_next_tolvek_word(word))
    tq_fail(kWho, "Failed to get map keyword [input | generated]. \n");
  if (starts(word, "INPU", 4))
    tq_fail(kWho, "Feature for reading map data has not been implemented yet.\n");
  if (!starts(word, "GENE", 4))
    tq_fail(kWho, "Unknown keyword in mapdef command: \"%s\" \n", word.c_str());
  std::string with;
  tq_get_next_tolvek_word(with);
  // The word after GENE is consumed whatever it is. A wrong one only draws a warning, and the two
  // keys are still looked up.
  if (!starts(with, "WITH", 4)) {
    tq_warn("The command line should be:"
            "\"mapdef generated with amplitude [calc | input] phase [calc | input] \"");
  }
  std::string value;
  // A key that is not found leaves its source as it was, so one MAPD can change the amplitude
  // alone. Generation takes the model road only if neither source is the input; a single INPUT
  // sends it to the assembled coefficient list.
  if (tq_get_tolvek_key_string_value("AMPL", value) == 0) {
    if (starts(value, "CALC", 4))
      m->amplitude_source = TQ_COEF_FROM_MODEL;
    else if (starts(value, "INPU", 4))
      m->amplitude_source = TQ_COEF_FROM_INPUT;
    else
      tq_fail(kWho, "Unknown value \"%s\" for amplitude.\n", value.c_str());
  }
  if (tq_get_tolvek_key_string_value("PHAS", value) == 0) {
    if (starts(value, "CALC", 4))
      m->phase_source = TQ_COEF_FROM_MODEL;
    else if (starts(value, "INPU", 4))
      m->phase_source = TQ_COEF_FROM_INPUT;
    else
      tq_fail(kWho, "Unknown value \"%s\" for phase.\n", value.c_str());
  }
}

void do_read(tqmap* m) {
  std::string word;
  if (!tq_get_next_tolvek_word(word)) tq_fail(kWho, "Failed to get read keyword [mapc | mapd]. \n");
  if (starts(word, "MAP", 3))
    tq_fail(kWho, "Feature for reading map data has not been implemented yet.\n");
  if (!starts(word, "REFL", 4))
    tq_fail(kWho, "Unknown keyword in read command: \"%s\" \n", word.c_str());
  tqrefdata* rd = tq_alloc_tqrefdata();
  // Held by the record at once, so that a stop inside the reader frees it
  // with the engine.
  if (m->second_refdata) tq_free_tqrefdata(m->second_refdata);
  m->second_refdata = rd;
  tq_read_refdata_ctrl(rd, 0);
  // Only the minimum amplitude applies to a map's data: no sigma or rms cut.
  tqrefreject* rej = tq_alloc_tqrefreject();
  {
    // A stop in the build frees the command's own rejection record too.
    const tq_fatal_hold hold(
        [](void* p) { tq_free_tqrefreject(static_cast<tqrefreject*>(p)); }, rej);
    rej->F_cut = 0;
    rej->I_cut = 0;
    rej->Fsig = 0.0;
    rej->Frms = 0.0;
    rej->Isig = 0.0;
    rej->Irms = 0.0;
    tq_build_tqrefdata(rd, rej, 0);
  }
  // The hold ended with its block, so on the normal road the record is freed once, here.
  tq_free_tqrefreject(rej);
}

}  // namespace

// Every key is optional, and one not found keeps the value already on the record, so several PARA
// commands add up. A word that fits no choice stops the run.
void tqmap_read_param(tqmap* m, const char* who) {
  std::string value;
  if (tq_get_tolvek_key_string_value("TYPE", value) == 0) {
    if (starts(value, "SIGM", 4))
      m->map_type = TQ_MAP_TYPE_SIGMAA;
    else if (starts(value, "COMB", 4))
      m->map_type = TQ_MAP_TYPE_COMBINED;
    else if (starts(value, "UNWE", 4))
      m->map_type = TQ_MAP_TYPE_UNWEIGHTED;
    else if (starts(value, "EXPE", 4))
      m->map_type = TQ_MAP_TYPE_EXPERIMENT;
    else if (starts(value, "FOMW", 4))
      m->map_type = TQ_MAP_TYPE_FOMWEIGHT;
    else
      tq_fail(who, " Unknow map type: %s \n", value.c_str());
  }
  if (tq_get_tolvek_key_string_value("SCALE", value) == 0) {
    if (starts(value, "YES", 3))
      m->need_scale = 1;
    else if (starts(value, "NO", 2))
      m->need_scale = 0;
    else
      tq_fail(who, "Unknow scale value: %s \n", value.c_str());
  }
  double x = 0.0;
  if (tq_get_tolvek_key_double_value("CUSHION", &x) == 0) {
    // Written as a negated range test so that NaN is refused along with negative and oversized
    // values.
    if (!(x >= 0.0 && x <= kTqMaxMapCushion))
      tq_fail(who, "PARAM CUSHION %g is not a length from 0 to %g A.\n", x, kTqMaxMapCushion);
    m->cushion = x;
  }
  if (tq_get_tolvek_key_double_value("U", &x) == 0) m->u = x;
  if (tq_get_tolvek_key_double_value("V", &x) == 0) m->v = x;
}

// Writes through a pointer only when its key is found and its value accepted, so the caller's
// present values act as defaults. lead and end wrap the messages to suit the calling command.
void tq_read_kick_keys(const char* who, const char* lead, const char* end, int* seed,
                       double* length, int* naverage) {
  int iv = 0;
  double x = 0.0;
  if (tq_get_tolvek_key_int_value("SEED", &iv) == 0) *seed = iv;
  // NaN also fails x > 0, so it keeps the length before it, while infinity passes and is stopped
  // by the upper limit below.
  if (tq_get_tolvek_key_double_value("LENGTH", &x) == 0 && x > 0.0) {
    // A length of 0 or less keeps the one before; an infinite one would send
    // the atoms off every grid.
    if (!(x <= kTqMaxKickLength))
      tq_fail(who, "%sKICK LENGTH %g is not a length from 0 to %g A%s", lead, x, kTqMaxKickLength,
              end);
    *length = x;
  }
  if (tq_get_tolvek_key_int_value("NAVERAGE", &iv) == 0) {
    // An average of no trials is no map; each trial is a whole map.
    if (iv < 1) tq_fail(who, "%sNAVERAGE must be at least 1, not %d%s", lead, iv, end);
    if (iv > kTqMaxKickAverages)
      tq_fail(who, "%sNAVERAGE %d is above the largest number of kicked maps, %d%s", lead, iv,
              kTqMaxKickAverages, end);
    *naverage = iv;
  }
}

namespace {

void do_kick(tqmap* m) {
  tq_read_kick_keys(kWho, "", ".\n", &m->seed, &m->length, &m->naverage);
  // A bare KICK with no keys still turns averaging on, using the seed, length and count already on
  // the record.
  m->kick_method = TQ_MAP_KICKED;
}

// All six limits are required, and keys, names and dst must stay in the same order. Box and
// fractional extents share these fields, so only m->extent tells which kind of limits they hold.
void read_limits(tqmap* m, const char* kind, const char* who) {
  static const char* const keys[6] = {"XMIN", "XMAX", "YMIN", "YMAX", "ZMIN", "ZMAX"};
  static const char* const names[6] = {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"};
  double* dst[6] = {&m->xlimit[0], &m->xlimit[1], &m->ylimit[0],
                    &m->ylimit[1], &m->zlimit[0], &m->zlimit[1]};
  for (int i = 0; i < 6; ++i) {
    if (tq_get_tolvek_key_double_value(keys[i], dst[i]) != 0)
      tq_fail(who, "No %s for %s defined. \n", names[i], kind);
  }
}

}  // namespace

void tqmap_read_extent(tqmap* m, const char* who) {
  std::string word;
  if (tq_get_tolvek_cmd_value("EXTE", word, 1) != 0) tq_fail(who, "Failed to get extent type. \n");
  if (starts(word, "ASYM", 4)) {
    m->extent = TQ_MAP_EXTENT_ASYM;
  } else if (starts(word, "UNIT", 4)) {
    m->extent = TQ_MAP_EXTENT_UNIT;
  } else if (starts(word, "BOX", 3)) {
    m->extent = TQ_MAP_EXTENT_BOX;
    read_limits(m, "box", who);
  } else if (starts(word, "FRAC", 4)) {
    m->extent = TQ_MAP_EXTENT_FRAC;
    read_limits(m, "frac", who);
  } else if (starts(word, "MODEL", 5)) {
    m->extent = TQ_MAP_EXTENT_MODEL;
  } else {
    tq_fail(who, "Unknown extent type. \n");
  }
}

// The word MAP is optional: "WRIT MAP CCP4" and "WRIT CCP4" give the same file. With reflections
// false, REFL is taken for a map format and refused as unknown.
void tqmap_write_command(tqmap* m, const char* who, bool reflections) {
  std::string word;
  if (!tq_get_next_tolvek_word(word)) tq_fail(who, "Failed to write keyword.\n");
  if (reflections && starts(word, "REFL", 4)) {
    tq_write_refdata_ctrl();
    return;
  }
  if (starts(word, "MAP", 3)) {
    if (!tq_get_next_tolvek_word(word)) tq_fail(who, "Failed to get map format \n");
  }
  // The argument is evaluated first, so the format and form are on the record before the writer
  // starts.
  tq_write_map(tqmap_read_file_words(m, who, "", &word));
}

int tq_map_generation_ctrl() {
  std::printf(" \n");
  std::printf("begin map generation:\n");
  tqmap* m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  if (!tq_get_molsys()) tq_fail(kWho, "molsys object has not been created yet \n");
  // Defaults go in before the first command is read, so that the commands override them.
  tq_set_map_default();

  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    // Command words are matched exactly, in capitals, unlike the values compared by starts().
    if (cmd == "MAPD") {
      do_mapdef(m);
    } else if (cmd == "READ") {
      do_read(m);
    } else if (cmd == "PARA") {
      tqmap_read_param(m, kWho);
    } else if (cmd == "KICK") {
      do_kick(m);
    } else if (cmd == "EXTE") {
      tqmap_read_extent(m, kWho);
    } else if (cmd == "GENE") {
      tq_generate_map();
      say_map_scale(m);
    } else if (cmd == "WRIT") {
      tqmap_write_command(m, kWho, true);
    } else if (cmd == "XEND") {
      break;
    } else {
      tq_fail(kWho, "*** Unknow xmap task: \"%s\" ****\n", cmd.c_str());
    }
  }
  // The pointer is cleared after the free, so a later section neither frees the record again nor
  // counts its reflections in a new map.
  if (m->second_refdata) tq_free_tqrefdata(m->second_refdata);
  m->second_refdata = nullptr;
  std::printf("end map generation.\n");
  return 0;
}
