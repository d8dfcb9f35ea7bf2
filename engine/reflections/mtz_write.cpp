// MTZ writer: the engine's current data as an mtzdata object (one crystal,
// one dataset, both "HKL_base"), and the object as a little-endian MTZ file.
// Every header record is checked to fit its 80 characters: a label, name or
// operator too long for its field is refused instead of spilling into the
// next record.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/refl_internal.hpp"

namespace {

// Prefixes of the fatal messages of the two stages. tq_make_mtz_obj builds the object in memory
// with plan_columns, symmetry_of and column_values; tq_write_refdata_mtz_file checks any such
// object and puts it on disk. The stages share nothing but the object, so one that came from the
// reader can be written too.
const char* const kMake = "tq_make_mtz_obj():";
const char* const kWriter = "tq_write_refdata_mtz_file():";

// Only the space character is dropped; tabs stay. symmetry_of uses it so that group names go into
// the blank-separated SYMINF record as single words.
std::string without_blanks(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ') out += ch;
  return out;
}

// One column to be written and where its values come from. Entries are filled by position, so a
// float source goes fourth, a double source fifth and an int source sixth, with nullptr for those
// skipped. The source pointers are borrowed from the engine's arrays and must stay alive until
// column_values has copied them.
struct column_plan {
  int id;
  std::string label;
  char type;
  const float* fsrc = nullptr;
  const double* dsrc = nullptr;
  const int* isrc = nullptr;
  int test = 0;   // 1: the free-set flag column
  int which = 0;  // for FC/PHIC: 1 amplitude, 2 phase
};

// The warnings for wanted columns that cannot be supplied, in their order,
// and the columns that will be written, in file order.
std::vector<column_plan> plan_columns(const tqrefdata* rd, const int* wanted,
                                      const std::string* labels, const tq_map_coeffs& map,
                                      bool has_fc) {
  const double* map_amp = map.amp;
  const double* map_phase = map.phase;
  const double* map_fom = map.fom;
  // A null `labels` array and an empty entry both give the default label.
  auto label_of = [&](int id, const char* def) {
    return labels && !labels[id].empty() ? labels[id] : std::string(def);
  };
  // With a null `wanted` array no optional column is asked for, and the plan is H, K and L alone.
  auto want = [&](int id) { return wanted && wanted[id]; };
  auto warn = [](const char* what) {
    tq_warn("need to write out %s, which has not been set up yet, ignored.", what);
  };

  // Warnings for wanted columns that cannot be supplied, in their order.
  if (want(COID_FOBS) && !rd->FOBS) warn("Fo");
  if (want(COID_SIGF) && !rd->SIGF) warn("sigma(Fo)");
  if (want(COID_PHIB) && !rd->PHIB) warn("PhiB");
  if (want(COID_IOBS) && !rd->IOBS) warn("Io");
  if (want(COID_SIGI) && !rd->SIGI) warn("sigma(Io)");
  if (want(COID_HLA) && !rd->HLA) warn("HLA");
  if (want(COID_HLB) && !rd->HLB) warn("HLB");
  if (want(COID_HLC) && !rd->HLC) warn("HLC");
  if (want(COID_HLD) && !rd->HLD) warn("HLD");
  // FOM has two possible sources, the map's and the data's, so the warning comes only when both
  // are absent.
  if (want(COID_FOM) && !map_fom && !rd->FOM) warn("FOM");
  if (want(COID_MAP_FOM) && !map_fom) warn("Map FOM");
  if ((want(COID_FC) || want(COID_PHIC)) && !has_fc) warn("Fc and/or Phic");
  if (want(COID_MAP_PHASE) && !map_phase) warn("Map Phase");
  if (want(COID_MAP_COEFFA) && !map_amp) warn("Map Amplitude");
  if (want(COID_MAP_COEFFP) && !map_phase) warn("Map Phase");
  if (want(COID_MAP_COEFF) && !(map_amp && map_phase)) warn("Map Phase");

  // The columns, in their order.
  std::vector<column_plan> plan;
  // The indices are planned whatever `wanted` says, under fixed labels. They must stay first: the
  // duplicate-label check and the sort slots in tq_make_mtz_obj count on it.
  plan.push_back({COID_H, "H", 'H', nullptr, nullptr, rd->h});
  plan.push_back({COID_K, "K", 'H', nullptr, nullptr, rd->k});
  plan.push_back({COID_L, "L", 'H', nullptr, nullptr, rd->l});
  if (want(COID_FOBS) && rd->FOBS)
    plan.push_back({COID_FOBS, label_of(COID_FOBS, "FP"), 'F', rd->FOBS});
  if (want(COID_SIGF) && rd->SIGF)
    plan.push_back({COID_SIGF, label_of(COID_SIGF, "SIGFP"), 'Q', rd->SIGF});
  if (want(COID_IOBS) && rd->IOBS)
    plan.push_back({COID_IOBS, label_of(COID_IOBS, "I"), 'J', rd->IOBS});
  if (want(COID_SIGI) && rd->SIGI)
    plan.push_back({COID_SIGI, label_of(COID_SIGI, "SIGI"), 'Q', rd->SIGI});
  if (want(COID_PHIB) && rd->PHIB)
    plan.push_back({COID_PHIB, label_of(COID_PHIB, "PHIB"), 'P', rd->PHIB});
  if (want(COID_HLA) && rd->HLA)
    plan.push_back({COID_HLA, label_of(COID_HLA, "HLA"), 'A', rd->HLA});
  if (want(COID_HLB) && rd->HLB)
    plan.push_back({COID_HLB, label_of(COID_HLB, "HLB"), 'A', rd->HLB});
  if (want(COID_HLC) && rd->HLC)
    plan.push_back({COID_HLC, label_of(COID_HLC, "HLC"), 'A', rd->HLC});
  if (want(COID_HLD) && rd->HLD)
    plan.push_back({COID_HLD, label_of(COID_HLD, "HLD"), 'A', rd->HLD});
  if (want(COID_FOM) && (map_fom || rd->FOM)) {
    // The map's figure of merit takes precedence over the one in the reflection data. It is a
    // double array and so goes into the fifth place of the plan entry, not the fourth.
    if (map_fom)
      plan.push_back({COID_FOM, label_of(COID_FOM, "FOM"), 'R', nullptr, map_fom});
    else
      plan.push_back({COID_FOM, label_of(COID_FOM, "FOM"), 'R', rd->FOM});
  }
  // The map's figure of merit gets a column of its own when asked for, so
  // that the column count, the column list and the rows always agree.
  if (want(COID_MAP_FOM) && map_fom)
    plan.push_back({COID_MAP_FOM, label_of(COID_MAP_FOM, "MAPFOM"), 'W', nullptr, map_fom});
  if (want(COID_TEST)) {
    // `test` lies behind the three source pointers in the struct, so it is set by name after
    // construction. The pointers stay null, and column_values has to look at `test` before it
    // looks at them.
    column_plan p{COID_TEST, label_of(COID_TEST, "FreeR_flag"), 'I'};
    p.test = 1;
    plan.push_back(p);
  }
  if (want(COID_FC) && has_fc) {
    column_plan p{COID_FC, label_of(COID_FC, "FC"), 'F'};
    p.which = 1;
    plan.push_back(p);
  }
  if (want(COID_PHIC) && has_fc) {
    column_plan p{COID_PHIC, label_of(COID_PHIC, "PHIC"), 'P'};
    p.which = 2;
    plan.push_back(p);
  }
  if (want(COID_MAP_PHASE) && map_phase)
    plan.push_back({COID_MAP_PHASE, label_of(COID_MAP_PHASE, "MAPPHASE"), 'P', nullptr, map_phase});
  if (want(COID_MAP_COEFFA) && map_amp)
    plan.push_back(
        {COID_MAP_COEFFA, label_of(COID_MAP_COEFFA, "MAPAMPLITUDE"), 'F', nullptr, map_amp});
  // The default label is the one COID_MAP_PHASE uses as well. Asking for both without giving
  // either a label of its own ends the run at the duplicate-label check in tq_make_mtz_obj.
  if (want(COID_MAP_COEFFP) && map_phase)
    plan.push_back(
        {COID_MAP_COEFFP, label_of(COID_MAP_COEFFP, "MAPPHASE"), 'P', nullptr, map_phase});
  if (want(COID_MAP_COEFF) && map_amp && map_phase) {
    // One request makes two columns with the same id, so a single user label has to be split to
    // keep them apart: "BEST" becomes "BEST_AMPLI" and "BEST_PHASE".
    const bool has_label = labels && !labels[COID_MAP_COEFF].empty();
    plan.push_back({COID_MAP_COEFF, has_label ? labels[COID_MAP_COEFF] + "_AMPLI" : "MAPCOEFAMPLI",
                    'F', nullptr, map_amp});
    plan.push_back({COID_MAP_COEFF, has_label ? labels[COID_MAP_COEFF] + "_PHASE" : "MAPCOEFPHASE",
                    'P', nullptr, map_phase});
  }

  return plan;
}

// Symmetry of the current space group.
mtzsymm* symmetry_of(const tqspg* spg) {
  mtzsymm* sy = tq_alloc_mtzsymm();
  sy->nsymm = spg->n_symm_opers;
  sy->nsymmp = spg->n_symm_opers_prim;
  sy->spgroup = spg->spg_id;
  const std::string short_name = without_blanks(spg->short_spg_name);
  // The lattice letter is the first letter of the short name, for example 'P' from "P 21 21 21".
  // An empty name gives a zero character, which write_header_records turns into a blank so that
  // the record text is not cut short.
  sy->symmtype = short_name.empty() ? '\0' : short_name[0];
  sy->spgname = without_blanks(spg->full_spg_name);
  std::string pg = without_blanks(spg->short_pg_name);
  // Puts "PG" in front unless the name has it already in either case: "222" becomes "PG222", while
  // "pg222" is left as it is.
  if (!(pg.size() >= 2 && (pg[0] == 'P' || pg[0] == 'p') && (pg[1] == 'G' || pg[1] == 'g')))
    pg = "PG" + pg;
  sy->pgname = pg;
  // The table pointer is tested in the loop condition, so a null table leaves the operator list
  // empty instead of being dereferenced.
  for (int i = 0; i < spg->n_symm_opers && spg->symm_oper_matrix; ++i) {
    char buf[81] = {};
    tq_get_string_oper_by_matrix_priv(spg->symm_oper_matrix[i], buf, sizeof buf);
    sy->symm.emplace_back(buf);
  }

  return sy;
}

// The values of one planned column (an engine array of n floats). Free-set
// flags as written: 0 free, 1 working (the free set the engine knows,
// tq_refl_free_set).
float* column_values(const column_plan& p, const tqrefdata* rd, const double* sfa,
                     const double* sfb, int n) {
  // The array passes to the caller, which stores it in the column's `values`. With no reflections
  // it is null and the loops below do nothing.
  float* v = n > 0 ? static_cast<float*>(xmalloc(sizeof(float) * n, "pmmo_cv")) : nullptr;
  // The order of these tests matters. Flag and Fc/Phic columns carry no source pointer, so they
  // must be caught first; the last branch uses `dsrc` without a test and is right only for entries
  // that have nothing else set.
  if (p.test) {
    const std::vector<bool> is_free = tq_refl_free_set(rd, n);
    for (int i = 0; i < n; ++i) v[i] = is_free[static_cast<std::size_t>(i)] ? 0.0f : 1.0f;
  } else if (p.which) {
    for (int i = 0; i < n; ++i) {
      double amp = 0.0, phase = 0.0;
      // Amplitude and phase come out of one call on the A and B parts, so FC and PHIC each run
      // through all reflections and keep one half of the result.
      tq_amp_phase(sfa[i], sfb[i], &amp, &phase);
      v[i] = static_cast<float>(p.which == 1 ? amp : phase);
    }
  } else if (p.isrc) {
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(p.isrc[i]);
  } else if (p.fsrc) {
    std::memcpy(v, p.fsrc, sizeof(float) * n);
  } else {
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(p.dsrc[i]);
  }
  return v;
}

}  // namespace

// Fills `obj` from the engine's current reflection data, cell, space group and structure factors.
// The object has to come in empty: nothing is cleared here, the crystal is appended to the list,
// and the history and symmetry pointers are overwritten. The first three engine objects are
// required; without structure factors only FC and PHIC are lost, with a warning.
void tq_make_mtz_obj(mtzdata* obj, const int* wanted, const std::string* labels,
                     const tq_map_coeffs& map) {
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), kMake, "refdata object has not been created yet\n");
  tqcell* cell = tq_need(tq_get_tqcell(), kMake, "tqcell object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), kMake, "tqspg object has not been created yet \n");
  tqstructfact* sf = tq_get_tqstructfact();
  const int n = rd->nrefl;

  const double* sfa = nullptr;
  const double* sfb = nullptr;
  // Fc is taken from the first table of the raw A and B parts. Both table counts are tested before
  // rows[0] is read, and has_fc stays false unless both parts are there.
  if (sf && sf->a_raw.rows && sf->b_raw.rows && sf->a_raw.ntable > 0 && sf->b_raw.ntable > 0) {
    sfa = sf->a_raw.rows[0];
    sfb = sf->b_raw.rows[0];
  }
  const bool has_fc = sfa && sfb;

  obj->ncrystal = 1;
  obj->history = nullptr;
  obj->title = "MTZ data is written from Tolvek";
  obj->version = "MTZ:V1.1";

  const std::vector<column_plan> plan = plan_columns(rd, wanted, labels, map, has_fc);
  // Readers find a column by its label: two columns under one label would be
  // read as one (an amplitude labelled H read as the index column, say). MTZ
  // labels are case-sensitive, so F and f are two labels.
  for (std::size_t a = 0; a < plan.size(); ++a)
    for (std::size_t b = a + 1; b < plan.size(); ++b)
      if (plan[a].label == plan[b].label) {
        // H, K and L stand first in the plan and differ from each other, so only the earlier
        // column of a clashing pair can be an index. Its label cannot be changed, so the advice
        // then names the other one: with FOBS labelled "K", the user is told to rename FOBS.
        const bool first_fixed = plan[a].id <= COID_L;
        tq_fail(kMake,
                "Two columns would have the label \"%s\": %s (labelled \"%s\") and %s "
                "(labelled \"%s\"). A reader finds columns by their labels and would take one "
                "for the other. Give %s a label of its own "
                "(%s=NAME).\n",
                plan[b].label.c_str(), tq_coid_word(plan[a].id), plan[a].label.c_str(),
                tq_coid_word(plan[b].id), plan[b].label.c_str(),
                tq_coid_word(plan[first_fixed ? b : a].id),
                tq_coid_word(plan[first_fixed ? b : a].id));
      }

  // Taken from the plan, from which the column list below is also made, so the equality that
  // checked_columns demands holds.
  obj->ncol = static_cast<int>(plan.size());
  obj->nref = n;
  obj->ndif = 1;

  obj->symm = symmetry_of(spg);
  obj->valm_text = "NAN";
  mtzcrystal* cr = tq_alloc_mtzcrystal();
  obj->crystal.push_back(cr);
  cr->ID = 0;
  cr->crystal_name = "HKL_base";
  cr->project_name = "HKL_base";
  cr->cell = std::array<double, 6>{cell->cell[0], cell->cell[1], cell->cell[2],
                                   cell->cell[3], cell->cell[4], cell->cell[5]};
  // The limits are stored squared: an smin of 0.05 gives 0.0025. The RESO record is made from
  // these squares without further conversion.
  cr->low_resolution = rd->smin * rd->smin;
  cr->high_resolution = rd->smax * rd->smax;
  mtzdataset* ds = tq_alloc_mtzdataset();
  cr->dataset.push_back(ds);
  cr->ndataset = 1;
  // Must equal the datasetID given to the columns below, because the reader puts a column into the
  // dataset whose ID it carries.
  ds->ID = 0;
  ds->name = "HKL_base";
  ds->wavelength = -1.0f;

  // Next free place in the object's five sort slots. H, K and L take 0 to 2, then FOBS and SIGF
  // follow if planned; each is planned at most once, so the slot cannot pass 4. Without FOBS, SIGF
  // moves up to slot 3.
  int sort_slot = 0;
  for (const column_plan& p : plan) {
    mtzcolumn* col = tq_alloc_mtzcolumn();
    ds->column.push_back(col);
    col->label = p.label;
    col->type = p.type;
    col->datasetID = 0;
    col->values = column_values(p, rd, sfa, sfb, n);
    const float* v = col->values;
    // The flag range starts at 1, so a set with no free reflection gets 1 to 1 and any other 0 to
    // 1. Other columns start from inverted limits that the first real value replaces. If there is
    // none, the limits themselves are written; -999999999.0000 takes exactly the 15 places of the
    // field.
    double lo = p.test ? 1.0 : 999999999.0, hi = p.test ? 1.0 : -999999999.0;
    for (int i = 0; i < n; ++i) {
      if (std::isnan(v[i])) continue;
      lo = std::min(lo, static_cast<double>(v[i]));
      hi = std::max(hi, static_cast<double>(v[i]));
    }
    col->minvalue = lo;
    col->maxvalue = hi;
    if (p.id <= COID_L)
      obj->sort[static_cast<std::size_t>(sort_slot++)] = col;
    else if (p.id == COID_FOBS || p.id == COID_SIGF)
      obj->sort[static_cast<std::size_t>(sort_slot++)] = col;
  }
  ds->ncolumn = static_cast<int>(ds->column.size());
}

// Turns the sort pointers into column numbers counted from 1 across all crystals and datasets; 0
// marks an unused slot. For H, K, L, FP, SIGFP the result is 1 2 3 4 5. The walk must follow the
// same order as checked_columns, which sets the order of the columns in the file.
void tq_get_mtz_sort_order(const mtzdata* obj, int order[5]) {
  for (int s = 0; s < 5; ++s) order[s] = 0;
  int count = 0;
  for (const mtzcrystal* c : obj->crystal)
    for (const mtzdataset* d : c->dataset)
      for (const mtzcolumn* col : d->column) {
        ++count;
        for (int s = 0; s < 5; ++s)
          if (obj->sort[static_cast<std::size_t>(s)] == col) order[s] = count;
      }
}

// Like the other low-level writers here, it prints a message and returns 1 on failure, 0 on
// success, and leaves it to the caller to end the run. A count of zero or less is a success with
// nothing written.
int tq_write_mtz_char(FILE* fp, const void* bytes, int count) {
  static const char* name = "tq_write_mtz_char():";
  if (!fp) {
    std::printf("\n%s\nfile is not writable.\n", name);
    return 1;
  }
  if (count <= 0) return 0;
  if (std::fwrite(bytes, 1, static_cast<std::size_t>(count), fp) <
      static_cast<std::size_t>(count)) {
    std::printf("\n%s\nFailed to write %d chars to mtz file.\n", name, count);
    return 1;
  }
  return 0;
}

// `record` must have room for 80 characters and is changed: everything from `used` on is
// overwritten with blanks. A negative `used` blanks the whole record, and 80 or more leaves it
// untouched.
int tq_write_mtz_record(FILE* fp, char* record, int used) {
  static const char* name = "tq_write_mtz_record():";
  if (!fp) {
    std::printf("\n%s\nfile is not writable.\n", name);
    return 1;
  }
  for (int i = std::max(used, 0); i < 80; ++i) record[i] = ' ';
  if (std::fwrite(record, 1, 80, fp) < 80) {
    std::printf("\n%s\nFailed to write %d chars to mtz file.\n", name, 80);
    return 1;
  }
  return 0;
}

// Common path for ints and floats, both 4 bytes wide. The bytes go out as they lie in memory,
// without swapping, so they agree with the fixed machine stamp only on a little-endian host.
static int write_words(FILE* fp, const void* v, int count, const char* name, const char* what) {
  if (!fp) {
    std::printf("\n%s\nfile is not writable.\n", name);
    return 1;
  }
  if (count <= 0) return 0;
  const std::size_t want = 4 * static_cast<std::size_t>(count);
  if (std::fwrite(v, 1, want, fp) < want) {
    std::printf("\n%s\nFailed to write %d %s to mtz file.\n", name, count, what);
    return 1;
  }
  return 0;
}

int tq_write_mtz_int(FILE* fp, const int32_t* v, int count) {
  return write_words(fp, v, count, "tq_write_mtz_int():", "ints");
}

// Takes an untyped pointer so that a batch header, integer words followed by real words in one
// array, can go out in a single call.
int tq_write_mtz_float(FILE* fp, const void* v, int count) {
  return write_words(fp, v, count, "tq_write_mtz_float():", "floats");
}

int tq_write_mtz_machine_arch(FILE* fp) {
  static const char* name = "tq_write_mtz_machine_arch():";
  // The stamp is the third word of the file, behind "MTZ " and the header position. The file is
  // left positioned at byte 12, so whoever writes next must seek, as write_rows does.
  if (!fp || std::fseek(fp, 8, SEEK_SET) != 0) {
    std::printf("\n%s\nFailed to set mtz file pointer for writing machie arch code.\n", name);
    return 1;
  }
  const unsigned char stamp[4] = {0x44, 0x41, 0x00, 0x00};
  if (tq_write_mtz_char(fp, stamp, 4) != 0) {
    std::printf("\n%s\nFailed to write machine arch code.\n", name);
    return 1;
  }
  return 0;
}

namespace {

// A number in a fixed field of `width` places: fixed point with `decimals`
// decimals, or, for a value too large for that, the exponent form with as
// many digits as fit, so that no value can push a record past its 80
// characters (a cell edge of 1e5 A is 12 places in "%11.5f").
std::string number_field(double v, int width, int decimals) {
  // The field width is a minimum for printf, so an oversized value makes the text longer, and the
  // loop then gives up digits until it fits. In 10 places 1.23456789e20 goes from 8 digits down to
  // 5 and ends as "1.2346e+20".
  std::string s = tq_format("%*.*f", width, decimals, v);
  for (int digits = 8; s.size() > static_cast<std::size_t>(width) && digits > 0; --digits)
    s = tq_format("%*.*g", width, digits, v);
  return s;
}

// A column's minimum or maximum in its 15 places.
std::string range_field(double v) {
  return number_field(v, 15, 4);
}

// One header record: the formatted text (at most 80 characters, checked) and
// blanks to the end; `used` below 80 is where the blank fill starts.
struct record_writer {
  FILE* fp;
  char buf[81];

  // Blank fill starts at `used` or at the end of the text, whichever is later, so an overlong
  // number moves the fill instead of being blanked out. The callers pass the nominal length of
  // their format. Text is refused above 80 characters before the copy, since the buffer holds 81.
  void put(const std::string& text, int used, const char* fail_msg) {
    if (text.size() > 80)
      tq_fail(kWriter, "Header record \"%s\" is longer than 80 characters. \n", text.c_str());
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, text.data(), text.size());
    if (tq_write_mtz_record(fp, buf, std::max(used, static_cast<int>(text.size()))) != 0)
      tq_fail(kWriter, "%s", fail_msg);
  }
  // A record whose tail after the text stays zero bytes.
  void put_zero_tail(const std::string& text, const char* fail_msg) {
    // Unlike put, this cuts the text at 80 characters without a stop. Passing 80 as the used
    // length switches off the blank fill, which is what keeps the zero tail.
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, text.data(), std::min<std::size_t>(text.size(), 80));
    if (tq_write_mtz_record(fp, buf, 80) != 0) tq_fail(kWriter, "%s", fail_msg);
  }
};

void check_width(const std::string& text, std::size_t width, const char* what) {
  if (text.size() > width)
    tq_fail(kWriter, "The %s \"%s\" is longer than the %zu characters of its MTZ field. \n", what,
            text.c_str(), width);
}

// Checks what has to fit the fixed fields before anything is written; the
// columns in file order.
std::vector<const mtzcolumn*> checked_columns(const mtzdata* obj) {
  std::vector<const mtzcolumn*> columns;
  for (const mtzcrystal* c : obj->crystal) {
    // The widths are what the records leave over: 80 less the 15 characters of "PROJECT %6d " is
    // 65 for a name, and 80 less "SYMM " is 75 for an operator.
    check_width(c->project_name, 65, "project name");
    check_width(c->crystal_name, 65, "crystal name");
    for (const mtzdataset* d : c->dataset) {
      check_width(d->name, 65, "dataset name");
      for (const mtzcolumn* col : d->column) {
        check_width(col->label, 30, "column label");
        columns.push_back(col);
      }
      // write_history_and_batches stores the three count words unconditionally; with a smaller
      // `nint` they would run into the real words or past the end of the array.
      for (const mtzbatch* b : d->batch)
        if (b && b->nint < 3)
          tq_fail(kWriter, "Batch %d holds %d integer words, fewer than its 3 count words. \n",
                  b->batch_number, b->nint);
    }
  }
  // `ncol` is both the row length and the index limit into this list in write_rows, so the two
  // must be equal.
  if (static_cast<int>(columns.size()) != obj->ncol)
    tq_fail(kWriter, "The object holds %zu columns but declares %d. \n", columns.size(), obj->ncol);
  if (obj->symm)
    for (const std::string& op : obj->symm->symm) check_width(op, 75, "symmetry operator");

  // The header position is a 32-bit word number: nref * ncol data words, 20 words of the first 80
  // bytes, and 1 because words count from 1. With 1000 reflections of 5 columns it is 5021, which
  // the reader turns into byte (5021 - 1) * 4 = 20080.
  if (obj->nref < 0 || static_cast<long long>(obj->nref) * obj->ncol + 21 > INT32_MAX)
    tq_fail(kWriter, "%d reflections of %d columns do not fit an MTZ file. \n", obj->nref,
            obj->ncol);

  return columns;
}

// Reflection rows, gathered in blocks.
void write_rows(FILE* fp, const std::vector<const mtzcolumn*>& columns, int ncol, int nref) {
  if (std::fseek(fp, 80, SEEK_SET) != 0)
    tq_fail(kWriter, "Failed to write the reflection data. \n");
  if (nref > 0 && ncol > 0) {
    // A block holds up to 16384 values, so 5 columns give 3276 rows at a time. The lower limit of
    // one row keeps the loop moving when there are more columns than that.
    const int rows_per_block = std::max(1, 16384 / ncol);
    tq_scratch<float> block(static_cast<std::size_t>(rows_per_block) * ncol, "pwmr_rb");
    for (int r0 = 0; r0 < nref; r0 += rows_per_block) {
      const int nrows = std::min(rows_per_block, nref - r0);
      for (int j = 0; j < ncol; ++j) {
        // Every column must hold nref values here. The reader leaves columns without values when
        // it is given labels, so such an object cannot be passed on with reflections in it.
        const float* src = columns[static_cast<std::size_t>(j)]->values + r0;
        float* dst = block.get() + j;
        for (int i = 0; i < nrows; ++i) dst[static_cast<std::size_t>(i) * ncol] = src[i];
      }
      if (tq_write_mtz_float(fp, block.get(), nrows * ncol) != 0)
        tq_fail(kWriter, "Failed to write the reflection data. \n");
    }
  }
}

// The header records from VERS to END.
void write_header_records(record_writer& w, const mtzdata* obj,
                          const std::vector<const mtzcolumn*>& columns, int nbatch) {
  const int ncol = obj->ncol, nref = obj->nref;
  w.put(tq_format("VERS %-20s", obj->version ? obj->version->c_str() : ""), 25,
        "Failed to write VERS record. \n");
  // 74 characters are what "TITLE " leaves of the record, so a longer title is cut, not refused.
  w.put_zero_tail("TITLE " + (obj->title ? obj->title->substr(0, 74) : std::string()),
                  "Failed to write TITLE record. \n");
  w.put(tq_format("NCOL %12d %12d %12d", ncol, nref, nbatch), 43,
        "Failed to write NCOL record. \n");

  std::array<double, 6> cell{};
  // The object's own cell comes first, then that of the last crystal named "HKL_base", then that
  // of the first crystal. If none of these has one, six zeros are written.
  if (obj->cell) {
    cell = *obj->cell;
  } else {
    const mtzcrystal* base = obj->crystal.empty() ? nullptr : obj->crystal[0];
    for (const mtzcrystal* c : obj->crystal)
      if (c->crystal_name == "HKL_base") base = c;
    if (base && base->cell) cell = *base->cell;
  }
  std::string cell_text = "CELL";
  for (double v : cell) cell_text += " " + number_field(v, 11, 5);
  w.put(cell_text, 76, "Failed to write CELL record. \n");
  int order[5];
  tq_get_mtz_sort_order(obj, order);
  w.put(tq_format("SORT %4d %4d %4d %4d %4d", order[0], order[1], order[2], order[3], order[4]), 29,
        "Failed to write SORT record. \n");
  if (obj->symm) {
    const mtzsymm* s = obj->symm;
    const std::string quoted = "'" + s->spgname + "'";
    w.put(tq_format("SYMINF %3d %3d %c %5d %30s %10s", s->nsymm, s->nsymmp,
                    s->symmtype ? s->symmtype : ' ', s->spgroup, quoted.c_str(), s->pgname.c_str()),
          64, "Failed to write SYMINF record. \n");
    for (const std::string& op : s->symm)
      w.put(tq_format("SYMM %-75s", op.c_str()), 80, "Failed to write SYMM record. \n");
  }
  float low = 0.0f, high = 0.0f;
  bool first = true;
  for (const mtzcrystal* c : obj->crystal) {
    const float lo = static_cast<float>(c->low_resolution),
                hi = static_cast<float>(c->high_resolution);
    // The first crystal sets both limits whatever its values are; comparing with the starting
    // zeros would hide a low limit above zero. The reader marks unknown limits with -999, and
    // these are raised to 0 when the record is written.
    if (first || lo < low) low = lo;
    if (first || hi > high) high = hi;
    first = false;
  }
  w.put("RESO " + number_field(std::max(low, 0.0f), 10, 4) + " " +
            number_field(std::max(high, 0.0f), 10, 4),
        26, "Failed to write RESO record. \n");
  // Empty text counts as NaN. Otherwise the number in `valm` is written, not the text it was read
  // from.
  if (obj->valm_text.compare(0, 3, "NAN") == 0 || obj->valm_text.empty())
    w.put("VALM NAN", 8, "Failed to write VALM record. \n");
  else
    w.put("VALM " + number_field(obj->valm, 15, 4), 20, "Failed to write VALM record. \n");
  for (const mtzcolumn* col : columns) {
    std::string label = col->type == 'Y' && col->label == "M_ISYM" ? "M/ISYM" : col->label;
    // The fields add up to 76 characters: 7 + 30 + 1 + 1 + 1 + 15 + 1 + 15 + 1 + 4. A dataset ID
    // of more than 4 digits widens the text, and put refuses it if it passes 80.
    w.put(tq_format("COLUMN %-30s %c %s %s %4d", label.c_str(), col->type ? col->type : 'R',
                    range_field(col->minvalue).c_str(), range_field(col->maxvalue).c_str(),
                    col->datasetID),
          76, "Failed to write COLUMN record. \n");
  }
  // Datasets without columns are left out of the dataset records as well,
  // so that NDIF and the PROJECT records agree.
  int ndif = 0;
  for (const mtzcrystal* c : obj->crystal)
    for (const mtzdataset* d : c->dataset)
      if (!d->column.empty()) ++ndif;
  w.put(tq_format("NDIF %10d", ndif), 15, "Failed to write NDIF record. \n");
  for (const mtzcrystal* c : obj->crystal) {
    // A crystal without a cell gets zeros; the reader takes a first edge of 0 as unset and falls
    // back to the CELL record.
    const std::array<double, 6> dc = c->cell ? *c->cell : std::array<double, 6>{};
    for (const mtzdataset* d : c->dataset) {
      if (d->column.empty()) continue;
      // The project and crystal records are repeated for each dataset and carry the dataset's ID.
      // The reader opens a new dataset entry at each PROJECT record, so writing it once per
      // crystal would merge the datasets behind it.
      w.put(tq_format("PROJECT %6d %-65s", d->ID, c->project_name.c_str()), 80,
            "Failed to write PROJECT record. \n");
      w.put(tq_format("CRYSTAL %6d %-65s", d->ID, c->crystal_name.c_str()), 80,
            "Failed to write CRYSTAL record. \n");
      w.put(tq_format("DATASET %6d %-65s", d->ID, d->name.c_str()), 80,
            "Failed to write DATASET record. \n");
      std::string dcell = tq_format("DCELL %6d", d->ID);
      for (double v : dc) dcell += " " + number_field(v, 10, 4);
      w.put(dcell, 78, "Failed to write DCELL record. \n");
      w.put(tq_format("DWAVELEN %6d ", d->ID) + number_field(d->wavelength, 10, 5), 26,
            "Failed to write DWAVELEN record. \n");
    }
  }
  w.put("END ", 4, "Failed to write END record.\n");
}

// History lines and batch headers, behind END.
void write_history_and_batches(record_writer& w, const mtzdata* obj, int nbatch) {
  FILE* fp = w.fp;
  if (obj->history && !obj->history->line.empty()) {
    // The reader takes exactly this many records as history, so `nline` has to equal the number of
    // lines written below.
    w.put(tq_format("MTZHIST %5d", obj->history->nline), 13, "Failed to write MTZHIST record.\n");
    for (const std::string& line : obj->history->line)
      w.put_zero_tail(line, "Failed to write history record.\n");
  }
  if (nbatch > 0) {
    w.put("MTZBATS", 7, "Failed to write MTZBATS.\n");
    for (const mtzcrystal* c : obj->crystal)
      for (const mtzdataset* d : c->dataset)
        for (const mtzbatch* b : d->batch) {
          // Empty slots are skipped here just as in the count made by tq_write_refdata_mtz_file,
          // which NCOL declares.
          if (!b) continue;
          w.put(
              tq_format("BH %8d%8d%8d%8d", b->batch_number, b->nint + b->nreal, b->nint, b->nreal),
              35, "Failed to write BH.\n");
          std::memset(w.buf, 0, sizeof w.buf);
          std::string t = "TITLE " + b->title.substr(0, 70);
          std::memcpy(w.buf, t.data(), t.size());
          if (tq_write_mtz_record(fp, w.buf, 76) != 0)
            tq_fail(kWriter, "Failed to write batch TITLE.\n");
          // Zero-filled at the declared size, because the stored arrays may be shorter than `nint`
          // and `nreal`; the missing words then go out as zeros and the lengths still match the BH
          // record.
          std::vector<int32_t> words(static_cast<std::size_t>(b->nint) + b->nreal, 0);
          words[0] = b->nint + b->nreal;
          words[1] = b->nint;
          words[2] = b->nreal;
          for (int i = 3; i < b->nint && i < static_cast<int>(b->int_words.size()); ++i)
            words[static_cast<std::size_t>(i)] = b->int_words[static_cast<std::size_t>(i)];
          // The bits of each float are copied into the integer array. A plain assignment would
          // convert the value, and 1.5 would be stored as the integer 1.
          for (int i = 0; i < b->nreal && i < static_cast<int>(b->real_words.size()); ++i)
            std::memcpy(&words[static_cast<std::size_t>(b->nint + i)],
                        &b->real_words[static_cast<std::size_t>(i)], 4);
          if (tq_write_mtz_float(fp, words.data(), static_cast<int>(words.size())) != 0)
            tq_fail(kWriter, "Failed to write batch int/float array.\n");
          w.put(tq_format("BHCH %20s %20s %20s", b->bhch[0].c_str(), b->bhch[1].c_str(),
                          b->bhch[2].c_str()),
                67, "Failed to write batch BACH.\n");
        }
  }
}

}  // namespace

// All checks on the object run before the output is opened. The data rows come first in the file
// and the header behind them, so the header is written in sequence from where the rows end, and
// the position word near the start is filled in last.
int tq_write_refdata_mtz_file(mtzdata* obj, const char* path) {
  const std::vector<const mtzcolumn*> columns = checked_columns(obj);
  const int ncol = obj->ncol, nref = obj->nref;
  int nbatch = 0;
  for (const mtzcrystal* c : obj->crystal)
    for (const mtzdataset* d : c->dataset)
      for (const mtzbatch* b : d->batch)
        if (b) ++nbatch;

  // Written under a temporary name and renamed when complete: any failure
  // on the way ends the run through the fatal stop, which removes the
  // temporary, so no partial file is left under `path`.
  FILE* fp = tq_open_output(path, true);
  if (!fp) tq_fail(kWriter, "Failed to open file \"%s\" ", path);
  if (tq_write_mtz_char(fp, "MTZ ", 4) != 0) tq_fail(kWriter, "Failed to write \"MTZ\"\n");
  // Placeholder that holds the word's place: 21 is the position for a file with no data rows. The
  // true value replaces it at the end.
  int32_t hpos = 21;
  if (tq_write_mtz_int(fp, &hpos, 1) != 0) tq_fail(kWriter, "Failed to write header position.\n");
  if (tq_write_mtz_machine_arch(fp) != 0) tq_fail(kWriter, "Failed to write machine arch code.\n");
  write_rows(fp, columns, ncol, nref);
  record_writer w{fp, {}};
  write_header_records(w, obj, columns, nbatch);
  write_history_and_batches(w, obj, nbatch);
  // The reader's loop over history and batches ends at this record.
  w.put("MTZENDOFHEADERS ", 16, "Failed to write MTZENDOFHEADERS record.\n");

  if (std::fseek(fp, 4, SEEK_SET) != 0) tq_fail(kWriter, "Failed to write header position.\n");
  // The product is formed in 64 bits; checked_columns has already made sure that the result fits
  // the 32-bit word.
  hpos = static_cast<int32_t>(static_cast<long long>(nref) * ncol + 21);
  if (tq_write_mtz_int(fp, &hpos, 1) != 0) tq_fail(kWriter, "Failed to write header position.\n");
  // The result has to be tested, since buffered output may reach the disk, and fail, only at the
  // close.
  if (!tq_close_output(fp)) tq_fail(kWriter, "Failed to close file \"%s\" \n", path);
  return 0;
}
