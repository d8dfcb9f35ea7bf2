// mmCIF reflection files: the first _refln loop, its known items mapped onto
// the engine's columns, rows read until "#END" or the end of the file. The
// values are split by CIF's rules: a value in quotes, blanks and all, is one
// value, and so is a text field of lines between two beginning with ";".
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "crystal/crystal.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

const char* const kReader = "tq_read_refdata_mmcif_file():";

// Columns in the writer's order; the first five are the ids and indices.
enum { C_WAVE, C_CRYS, C_H, C_K, C_L, C_FIRST_VALUE };
constexpr int kNcol = 28;
const struct {
  const char* name;
  int coid;
} kColumns[kNcol] = {
    {"_refln.wavelength_id", 0},
    {"_refln.crystal_id", 0},
    {"_refln.index_h", COID_H},
    {"_refln.index_k", COID_K},
    {"_refln.index_l", COID_L},
    {"_refln.F_meas_au", COID_FOBS},
    {"_refln.F_meas_sigma_au", COID_SIGF},
    {"_refln.intensity_meas", COID_IOBS},
    {"_refln.intensity_sigma", COID_SIGI},
    {"_refln.status", COID_TEST},
    {"_refln.phase_meas", COID_PHIB},
    {"_refln.F_calc_au", COID_FC},
    {"_refln.phase_calc", COID_PHIC},
    {"_refln.fom", COID_FOM},
    {"_refln.F_part_au", COID_FPART},
    {"_refln.phase_part", COID_PHIP},
    {"_refln.pdbx_F_plus", COID_FP},
    {"_refln.pdbx_F_plus_sigma", COID_SIGFP},
    {"_refln.pdbx_F_minus", COID_FM},
    {"_refln.pdbx_F_minus_sigma", COID_SIGFM},
    {"_refln.pdbx_I_plus", COID_IP},
    {"_refln.pdbx_I_plus_sigma", COID_SIGIP},
    {"_refln.pdbx_I_minus", COID_IM},
    {"_refln.pdbx_I_minus_sigma", COID_SIGIM},
    {"_refln.pdbx_anom_difference", COID_DP},
    {"_refln.pdbx_anom_difference_sigma", COID_SIGDP},
    // Map coefficients under the PDBx names (2mFo-DFc style: FWT, PHWT).
    {"_refln.pdbx_FWT", COID_MAP_COEFFA},
    {"_refln.pdbx_PHWT", COID_MAP_COEFFP},
};

// Item names the reader knows, tested in this order (a longer name before
// one it continues), each with the column it feeds.
const struct {
  const char* name;
  int column;
} kNames[] = {
    {"_refln.wavelength_id", C_WAVE},
    {"_refln.crystal_id", C_CRYS},
    {"_refln.index_h", C_H},
    {"_refln.index_k", C_K},
    {"_refln.index_l", C_L},
    {"_refln.F_meas_sigma_au", 6},
    {"_refln.F_meas_sigma", 6},
    {"_refln.F_meas_au", 5},
    {"_refln.F_meas", 5},
    {"_refln.F_squared_sigma", 8},
    {"_refln.intensity_sigma", 8},
    {"_refln.intensity_meas", 7},
    {"_refln.F_squared_meas", 7},
    {"_refln.status", 9},
    {"_refln.phase_meas", 10},
    {"_refln.F_calc", 11},
    {"_refln.phase_calc", 12},
    {"_refln.weight", 13},
    {"_refln.fom", 13},
    {"_refln.F_part_au", 14},
    {"_refln.phase_part", 15},
    {"_refln.pdbx_F_plus_sigma", 17},
    {"_refln.pdbx_F_plus", 16},
    {"_refln.pdbx_F_minus_sigma", 19},
    {"_refln.pdbx_F_minus", 18},
    {"_refln.pdbx_I_plus_sigma", 21},
    {"_refln.pdbx_I_plus", 20},
    {"_refln.pdbx_I_minus_sigma", 23},
    {"_refln.pdbx_I_minus", 22},
    {"_refln.pdbx_anom_difference_sigma", 25},
    {"_refln.pdbx_anom_difference", 24},
    {"_refln.pdbx_FWT", 26},
    {"_refln.pdbx_PHWT", 27},
};

bool starts_nocase(const std::string& line, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return line.size() >= n && !tq_strn_differs_nocase(line, prefix, static_cast<int>(n));
}

// A core CIF file (DDL1, as small-molecule programs write reflections) names
// the same items without the period: "_refln_index_h" is the alias of
// "_refln.index_h", "_cell_length_a" of "_cell.length_a", in the mmCIF
// dictionary. Such a name, the line's first word with no period in it, is
// given in its mmCIF form: the category's "_" made ".", and the two aliases
// whose names differ further taken by their table. An mmCIF name, and a
// category that merely begins alike ("_refln_sys_abs.index_h"), stay as
// they are.
std::string mmcif_name_of(const std::string& line) {
  static const struct {
    const char* core;
    const char* mmcif;
  } kAliases[] = {{"_refln_observed_status", "_refln.status"},
                  {"_refln_F_sigma", "_refln.F_meas_sigma"}};
  static const char* const kCategories[] = {"_refln_", "_cell_", "_symmetry_", "_space_group_"};
  std::size_t end = 0;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  const std::string word = line.substr(0, end);
  if (word.find('.') != std::string::npos) return line;
  for (const auto& a : kAliases)
    if (word.size() == std::strlen(a.core) && starts_nocase(word, a.core))
      return a.mmcif + line.substr(end);
  for (const char* c : kCategories)
    if (starts_nocase(word, c) && word.size() > std::strlen(c)) {
      std::string named = line;
      named[std::strlen(c) - 1] = '.';
      return named;
    }
  return line;
}

void clear_arrays(mmcifdata* o) {
  tq_refl_release(o->h);
  tq_refl_release(o->k);
  tq_refl_release(o->l);
  tq_refl_release(o->wavelength_id);
  tq_refl_release(o->crystal_id);
  for (float*& v : o->value) tq_refl_release(v);
  tq_refl_release(o->TEST);
  tq_refl_release(o->flag_missing);
  o->nflag_missing = 0;
  o->nrefl = 0;
  for (double& c : o->cell) c = 0.0;
  o->cell_given = false;
  o->spg_name.clear();
  o->spg_number = 0;
  o->items.clear();
}

// An item of the crystal given as a single value on its line ("_cell.length_a
// 45.65", "_symmetry.space_group_name_H-M 'P 21 21 21'") into the record;
// other lines are left alone. A value that does not read is not taken.
void take_crystal_item(const std::string& line, mmcifdata* o) {
  static const char* const kCell[6] = {"_cell.length_a",    "_cell.length_b",
                                       "_cell.length_c",    "_cell.angle_alpha",
                                       "_cell.angle_beta",  "_cell.angle_gamma"};
  std::size_t end = 0;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  const std::string key = mmcif_name_of(line.substr(0, end));
  std::string value = line.substr(end);
  tq_trim_leading_blanks(value);
  tq_trim_trailing_blanks(value);
  if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  auto same = [&](const char* name) {
    return key.size() == std::strlen(name) && starts_nocase(key, name);
  };
  // A number may carry its standard uncertainty in brackets: 45.65(2).
  const std::string number = value.substr(0, value.find('('));
  for (int i = 0; i < 6; ++i) {
    double v = 0.0;
    const char* e = same(kCell[i]) ? tq_scan_whole_real(number.c_str(), &v) : nullptr;
    // An edge or angle of 0 or below is kept: the check against XCRY says it.
    if (e && !*e && std::isfinite(v)) {
      o->cell[i] = v;
      o->cell_given = true;
    }
  }
  if ((same("_symmetry.space_group_name_H-M") || same("_space_group.name_H-M_alt")) &&
      value != "?" && value != ".")
    o->spg_name = value;
  long long n = 0;
  bool range = false;
  const char* e = same("_symmetry.Int_Tables_number") || same("_space_group.IT_number")
                      ? tq_scan_whole_integer(number.c_str(), &n, &range)
                      : nullptr;
  if (e && !*e && !range && n > 0 && n <= 230) o->spg_number = static_cast<int>(n);
}

// Where a record failed, after the failure's own words: the file and line,
// and what a line that starts no row is (a second data block, another
// category after the rows), with what to do.
std::string failed_at(const tq_mmcif_lines& in) {
  constexpr std::size_t kShown = 80;  // of the line, in the message
  std::string s = "In file " + std::string(in.file) + ", line " + std::to_string(in.number) +
                  ": \"" + in.line.substr(0, kShown) + (in.line.size() > kShown ? "..." : "") +
                  "\"\n";
  if (starts_nocase(in.line, "data_"))
    s += "A second data block begins there: the rows of the first _refln loop are read up to "
         "\"#END\" or the end of the file. Put the block wanted in a file of its own, or end "
         "the first block's rows with a line \"#END\".\n";
  else if (starts_nocase(in.line, "loop_") || starts_nocase(in.line, "_") ||
           starts_nocase(in.line, "save_") || starts_nocase(in.line, "global_"))
    s += "Another category follows the reflections there without a line \"#END\" after their "
         "rows: add one.\n";
  return s;
}

[[noreturn]] void record_fatal(const tq_mmcif_lines& in, const char* msg) {
  tq_fail("tq_parser_mmcif_record():", "%s%s", msg, failed_at(in).c_str());
}

// An integer token of column c (an id, an index or the status) into *v; a
// token that does not read stops with the column's message, a value that
// does not fit where the column is kept (ids and status: 16 bits; indices:
// within +-(2^31-1), so that negating one stays an int) stops as well.
void read_int_token(const tq_mmcif_lines& in, const std::string& tok, int c, int* v) {
  static const char* const msg[5] = {"Failed to read wave id \n", "Failed to read crystal id \n",
                                     "Failed to read H \n", "Failed to read K \n",
                                     "Failed to read L \n"};
  static const char* const what[5] = {"wave id", "crystal id", "H", "K", "L"};
  long long x = 0;
  const bool is_test = c >= C_FIRST_VALUE;
  // The token is one value: "2-3" is no number here, as it is in a fixed-width file.
  const char* end = tq_refl_scan_int(tok.c_str(), &x);
  if (!end || *end)
    record_fatal(in, is_test ? "Failed to read test \n" : msg[c]);
  const bool index = c == C_H || c == C_K || c == C_L;
  const bool ok =
      index ? x >= -tq_refl_kIndexMax && x <= tq_refl_kIndexMax : tq_refl_fits<short>(x);
  if (!ok)
    tq_fail("tq_parser_mmcif_record():", "%s %s does not fit its field \n%s",
            is_test ? "test" : what[c], tok.c_str(), failed_at(in).c_str());
  *v = static_cast<int>(x);
}

// The value at in.cur, by CIF's rules: one in quotes ('a b' or "a b", closed
// by its quote where a blank or the line's end follows) is one value
// whatever it holds, and so is a text field, the lines from one beginning
// with ";" to the next such line; any other value runs to the next blank.
// `quoted` tells a value in quotes or a text field from a bare one; the
// value is given as the file writes it (with its quotes).
std::string cif_value(tq_mmcif_lines& in, bool* quoted) {
  const std::string& line = in.line;
  std::size_t& cur = in.cur;
  const char q = line[cur];
  *quoted = false;
  if (q == ';' && cur == 0 && !in.indented) {
    std::string value = line;
    const int first = in.number;
    for (;;) {
      if (!in.next())
        tq_fail("tq_parser_mmcif_record():",
                "The text field that begins on line %d of file %s is not closed by a line "
                "beginning with \";\" \n",
                first, in.file);
      if (!in.indented && !line.empty() && line[0] == ';') break;
      value += "\n" + line;
    }
    value += "\n;";
    cur = 1;
    *quoted = true;
    return value;
  }
  if (q == '\'' || q == '"') {
    for (std::size_t e = cur + 1; e < line.size(); ++e)
      if (line[e] == q &&
          (e + 1 == line.size() || std::isspace(static_cast<unsigned char>(line[e + 1])))) {
        std::string value = line.substr(cur, e + 1 - cur);
        cur = e + 1;
        *quoted = true;
        return value;
      }
    record_fatal(in, "A value in quotes is not closed on its line \n");
  }
  std::size_t end = cur;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  std::string value = line.substr(cur, end - cur);
  cur = end;
  return value;
}

// The _refln.status codes of reflections that take no part: "x" unreliable,
// "<" below the intensity threshold, "-" systematically absent, "h" and "l"
// beyond the high- and low-resolution cut-offs.
constexpr char kNotUsedCodes[] = "x<-hl";

}  // namespace

void tq_parser_mmcif_record(tq_mmcif_lines& in, int nitem, const int* pos_of, int* ints,
                            float* reals, tq_mmcif_status* status) {
  *status = tq_mmcif_status();
  std::vector<int> at(static_cast<std::size_t>(nitem) + 1, -1);
  for (int c = 0; c < kNcol; ++c)
    if (pos_of[c] > 0) at[static_cast<std::size_t>(pos_of[c])] = c;
  std::size_t& cur = in.cur;
  // A "#" where a value would begin starts a comment, to the line's end.
  auto skip_white = [&]() {
    while (cur < in.line.size() && std::isspace(static_cast<unsigned char>(in.line[cur]))) ++cur;
    if (cur < in.line.size() && in.line[cur] == '#') cur = in.line.size();
  };
  skip_white();
  for (int p = 1; p <= nitem; ++p) {
    while (cur >= in.line.size()) {
      // The record runs on: the next line that is not empty or a comment.
      bool got = false;
      while (in.next()) {
        if (in.line.compare(0, 4, "#END") == 0) break;
        if (in.skippable()) continue;
        got = true;
        break;
      }
      if (!got) record_fatal(in, "missing some reflection data in the last record \n");
      cur = 0;
      skip_white();
    }
    bool quoted = false;
    const std::string tok = cif_value(in, &quoted);
    const int c = at[static_cast<std::size_t>(p)];
    if (c >= 0) {
      if (c < C_FIRST_VALUE) {
        read_int_token(in, tok, c, &ints[c]);
      } else if (kColumns[c].coid == COID_TEST) {
        // A status is one letter (quoted or not); a longer token is read as
        // a number, the flag the engine's writer gives a reflection that is
        // neither free nor in the work set.
        const std::string code = quoted && tok.size() == 3 ? tok.substr(1, 1) : tok;
        const char t = code.size() == 1 ? code[0] : '\0';
        // The PDBx codes are lower case, as gemmi reads them: "F" or "O"
        // is no code, and leaves the flag missing.
        const char* not_used = t ? std::strchr(kNotUsedCodes, t) : nullptr;
        ints[c] = 0;
        if (t == 'f') {
          ints[c] = 1;
        } else if (t == 'o') {
          ints[c] = 0;
        } else if (not_used) {
          *status = {tq_mmcif_status::not_used, static_cast<int>(not_used - kNotUsedCodes)};
        } else if (long long x = 0;
                   tq_refl_scan_int(code.c_str(), &x) != code.c_str() + code.size()) {
          // "?", ".", a letter or a word of no PDBx code: as gemmi reads it,
          // the row is kept with its flag missing.
          status->kind = tq_mmcif_status::unknown;
        } else {
          read_int_token(in, code, c, &ints[c]);
        }
      } else if (!quoted && (tok == "?" || tok == ".")) {
        // Unknown or inapplicable: a missing value, as NaN in an MTZ file.
        reals[c] = std::numeric_limits<float>::quiet_NaN();
      } else if (!tq_whole_real(tok.c_str(), &reals[c])) {
        tq_fail("tq_parser_mmcif_record():", "Failed to read the value %s of %s \n%s", tok.c_str(),
                kColumns[c].name, failed_at(in).c_str());
      }
    }
    skip_white();
  }
}

namespace {

// Finds the first loop of _refln items and takes their positions into
// pos_of; the line after the item names is left in the reader. The number
// of items. A file without such a loop stops, naming the format `told`.
int find_refln_loop(tq_mmcif_lines& in, int* pos_of, mmcifdata* obj,
                    const tq_told_format* told) {
  for (;;) {
    bool loop = false;
    while (in.next()) {
      if (in.line.empty()) continue;
      if (in.skippable()) continue;
      if (in.line[0] == '_') take_crystal_item(in.line, obj);
      if (starts_nocase(in.line, "loop_")) {
        loop = true;
        break;
      }
    }
    if (!loop)
      tq_fail(kReader, "mmcif file \"%s\" does not have a \"loop_\" line.\n%s\n", in.file,
              tq_refl_read_as_advice(told, TQ_FMT_MMCIF,
                                     "Its reflections are the rows of a loop_ of _refln items.")
                  .c_str());
    int nitem = 0;
    std::memset(pos_of, 0, sizeof(int) * kNcol);
    obj->items.clear();
    bool ended = false;
    while (in.next()) {
      if (in.skippable()) continue;
      if (!starts_nocase(in.line, "_refln")) {
        ended = true;
        break;
      }
      ++nitem;
      obj->items.push_back(in.line.substr(0, in.line.find_first_of(" \t")));
      const std::string item = mmcif_name_of(in.line);
      for (const auto& n : kNames)
        if (starts_nocase(item, n.name)) {
          pos_of[n.column] = nitem;
          break;
        }
    }
    if (nitem == 0) continue;  // another category's loop
    if (!ended) tq_fail(kReader, "mmcif file \"%s\" does not have reflections. \n", in.file);
    return nitem;
  }
}

}  // namespace

bool tq_mmcif_lines::next() {
  if (!tq_refl_text_line(fp, line, kReader, file)) return false;
  ++number;
  cur = 0;
  indented = !line.empty() && std::isspace(static_cast<unsigned char>(line[0]));
  // CIF's white space is blanks and tabs alike.
  std::size_t b = 0, e = line.size();
  while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
  while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  line = line.substr(b, e - b);
  return true;
}

bool tq_mmcif_lines::values_left() {
  while (cur < line.size() && std::isspace(static_cast<unsigned char>(line[cur]))) ++cur;
  return cur < line.size() && line[cur] != '#';
}

mmcifdata* tq_alloc_mmcifdata() {
  return tq_new_record<mmcifdata>("pnrm_dtr");
}

void tq_free_mmcifdata(mmcifdata* obj) {
  tq_refl_free_file_record(obj, clear_arrays);
}

mmcifdata* tq_new_mmcifdata() {
  return tq_refl_new_file_record(tq_alloc_mmcifdata, tq_set_refdata_mmcif);
}

void tq_delete_mmcifdata() {
  tq_refl_delete_file_slot(&tqrefdata::mmcifdata, tq_free_mmcifdata);
}

int tq_read_refdata_mmcif_file(const char* path, mmcifdata* obj, const tq_told_format* told) {
  // A second file read into the same object starts from an empty object.
  clear_arrays(obj);
  obj->file_name = path ? path : "";
  const char* file = obj->file_name.c_str();
  FILE* fp = tq_open_input(file);
  if (!fp)
    tq_fail(kReader, "Failed to open mmcif reflection file \"%s\"\n%s\n", file,
            tq_open_failure(file).c_str());
  std::string line;
  tq_mmcif_lines in{fp, file, line};
  int pos_of[kNcol] = {};
  const int nitem = find_refln_loop(in, pos_of, obj, told);
  if (!pos_of[C_H]) tq_fail(kReader, "mmcif file \"%s\" does not define H column \n", file);
  if (!pos_of[C_K]) tq_fail(kReader, "mmcif file \"%s\" does not define K column \n", file);
  if (!pos_of[C_L]) tq_fail(kReader, "mmcif file \"%s\" does not define L column \n", file);
  if (pos_of[5] && !pos_of[6])
    tq_fail(kReader, "mmcif file \"%s\" defines Fo, but does not define sigma(F)\n", file);
  if (pos_of[7] && !pos_of[8])
    tq_fail(kReader, "mmcif file \"%s\" defines Io, but does not define sigma(I)\n", file);

  std::vector<int> ints[kNcol];
  std::vector<float> reals[kNcol];
  std::vector<unsigned char> flag_missing;
  int not_used[std::size(kNotUsedCodes) - 1] = {};
  auto take = [&]() {
    int iv[kNcol] = {};
    float rv[kNcol] = {};
    tq_mmcif_status status;
    // Through the reader itself, which counts the lines for the messages.
    tq_parser_mmcif_record(in, nitem, pos_of, iv, rv, &status);
    // A reflection whose status says it takes no part is left out here, so
    // that no later step reads it as one of the work set.
    if (status.kind == tq_mmcif_status::not_used) {
      ++not_used[status.code];
      return;
    }
    flag_missing.push_back(status.kind == tq_mmcif_status::unknown ? 1 : 0);
    for (int c = 0; c < kNcol; ++c) {
      if (!pos_of[c]) continue;
      if (c < C_FIRST_VALUE || kColumns[c].coid == COID_TEST)
        ints[c].push_back(iv[c]);
      else
        reals[c].push_back(rv[c]);
    }
  };
  take();
  while (in.values_left() || in.next()) {
    if (in.cur > 0) {
      take();
      continue;
    }
    if (in.line.empty()) continue;
    if (in.line.compare(0, 4, "#END") == 0) break;
    if (in.line[0] == '#') continue;
    take();
  }
  std::fclose(fp);
  std::string codes;
  int left_out = 0;
  for (std::size_t i = 0; i < std::size(not_used); ++i) {
    if (!not_used[i]) continue;
    static const char* const kMeaning[] = {"unreliable", "below the intensity threshold",
                                           "systematically absent",
                                           "beyond the high-resolution cut-off",
                                           "beyond the low-resolution cut-off"};
    codes += tq_format("%s%d \"%c\" (%s)", codes.empty() ? "" : ", ", not_used[i],
                       kNotUsedCodes[i], kMeaning[i]);
    left_out += not_used[i];
  }
  if (left_out > 0)
    tq_warn("%d reflections of the mmCIF file \"%s\" have a _refln.status that says they take no "
            "part: %s; they are left out",
            left_out, file, codes.c_str());

  const int n = static_cast<int>(ints[C_H].size());
  // Nothing to build: said here, with the cause, rather than as a missing
  // column when the data are built.
  if (n == 0)
    tq_fail(kReader,
            "mmcif file \"%s\" holds no reflection to read: every row of its _refln loop has a "
            "_refln.status that says it takes no part (%d rows).\n",
            file, left_out);
  obj->nrefl = n;
  auto move_short = [&](int c, short*& dst, const char* tag) {
    if (pos_of[c]) dst = tq_refl_array_of<short>(ints[c], tag);
  };
  obj->h = tq_refl_array_of<int>(ints[C_H], "prrmf_h");
  obj->k = tq_refl_array_of<int>(ints[C_K], "prrmf_k");
  obj->l = tq_refl_array_of<int>(ints[C_L], "prrmf_l");
  move_short(C_WAVE, obj->wavelength_id, "prrmf_wid");
  move_short(C_CRYS, obj->crystal_id, "prrmf_cid");
  move_short(9, obj->TEST, "prrmf_test");
  obj->nflag_missing = static_cast<int>(std::count(flag_missing.begin(), flag_missing.end(), 1));
  if (obj->nflag_missing > 0) obj->flag_missing = tq_refl_array_of<unsigned char>(flag_missing, "prrmf_fm");
  for (int c = C_FIRST_VALUE; c < kNcol; ++c)
    if (pos_of[c] && kColumns[c].coid != COID_TEST)
      obj->value[kColumns[c].coid] = tq_refl_array_of<float>(reals[c], "prrmf_val");
  return 0;
}

namespace {

// A real value; one that is not a number (or infinite) is written as
// missing, as the reader takes "?".
// Three decimals hold six significant digits or more from 100 up; a smaller
// value (amplitudes on a scale far below 1, say) keeps six all the same.
void write_real(FILE* fp, float v) {
  if (std::isfinite(v) && (v == 0.0f || std::fabs(v) >= 100.0f))
    std::fprintf(fp, "%13.3f ", v);
  else if (std::isfinite(v))
    std::fprintf(fp, "%13.6g ", v);
  else
    std::fprintf(fp, "%13s ", "?");
}

// The status of a reflection as its PDBx code: "f" free, "o" in the work
// set (what the make step puts, and what other programs read as the free
// set); a flag of any other value, in an object read from a file, as its
// number.
void write_status(FILE* fp, short test) {
  if (test == 0 || test == 1)
    std::fprintf(fp, "%2s ", test ? "f" : "o");
  else
    std::fprintf(fp, "%2d ", test);
}

void write_rows(FILE* fp, const mmcifdata* o) {
  const bool has[kNcol] = {o->wavelength_id != nullptr, o->crystal_id != nullptr, true, true, true};
  auto present = [&](int c) {
    if (c < C_FIRST_VALUE) return has[c];
    if (kColumns[c].coid == COID_TEST) return o->TEST != nullptr;
    return o->value[kColumns[c].coid] != nullptr;
  };
  std::fprintf(fp, "loop_\n");
  for (int c = 0; c < kNcol; ++c)
    if (present(c)) std::fprintf(fp, "%s\n", kColumns[c].name);
  for (int i = 0; i < o->nrefl; ++i) {
    if (o->wavelength_id) std::fprintf(fp, "%2d ", o->wavelength_id[i]);
    if (o->crystal_id) std::fprintf(fp, "%2d ", o->crystal_id[i]);
    std::fprintf(fp, "%4d %4d %4d ", o->h[i], o->k[i], o->l[i]);
    for (int c = C_FIRST_VALUE; c < kNcol; ++c) {
      if (!present(c)) continue;
      if (kColumns[c].coid == COID_TEST)
        write_status(fp, o->TEST[i]);
      else
        write_real(fp, o->value[kColumns[c].coid][i]);
    }
    std::fprintf(fp, "\n");
  }
}

// The data block's name: the file's base name without its extension, with
// every character a CIF name cannot hold made "_" ("reflections" when
// nothing is left). Quotes are made "_" too, so that the name can stand
// quoted as the entry id (bare, a name such as "_x", "loop_" or "save_a"
// would be read as a tag or a reserved word).
std::string block_name(const char* path) {
  std::string b = path;
  const std::size_t slash = b.find_last_of('/');
  if (slash != std::string::npos) b.erase(0, slash + 1);
  const std::size_t dot = b.find_last_of('.');
  if (dot != std::string::npos && dot > 0) b.resize(dot);
  for (char& ch : b)
    if (!std::isgraph(static_cast<unsigned char>(ch)) || ch == '\'' || ch == '"') ch = '_';
  return b.empty() ? std::string("reflections") : b;
}

// The cell and the space group in force, as the PDBx items other programs
// take them from (without them a reader finds no crystal: a cell of 1 1 1
// and no group): _cell, the group's name and number under _symmetry, and
// its operators, so that a group given by operators alone is on file too.
void write_crystal(FILE* fp, const std::string& block) {
  if (const tqcell* cell = tq_get_tqcell()) {
    static const char* const item[6] = {"length_a",    "length_b",   "length_c",
                                        "angle_alpha", "angle_beta", "angle_gamma"};
    std::fprintf(fp, "_cell.entry_id '%s'\n", block.c_str());
    for (int i = 0; i < 6; ++i) std::fprintf(fp, "_cell.%-11s %10.4f\n", item[i], cell->cell[i]);
    std::fprintf(fp, "\n");
  }
  const tqspg* spg = tq_get_tqspg();
  if (!spg) return;
  if (!spg->full_spg_name.empty() || spg->spg_id > 0) {
    std::fprintf(fp, "_symmetry.entry_id '%s'\n", block.c_str());
    if (!spg->full_spg_name.empty())
      std::fprintf(fp, "_symmetry.space_group_name_H-M '%s'\n", spg->full_spg_name.c_str());
    if (spg->spg_id > 0) std::fprintf(fp, "_symmetry.Int_Tables_number %d\n", spg->spg_id);
    std::fprintf(fp, "\n");
  }
  if (spg->n_symm_opers > 0 && spg->symm_oper_matrix) {
    std::fprintf(fp, "loop_\n_space_group_symop.id\n_space_group_symop.operation_xyz\n");
    for (int i = 0; i < spg->n_symm_opers; ++i) {
      char op[81] = {};
      tq_get_string_oper_by_matrix_priv(spg->symm_oper_matrix[i], op, sizeof op);
      std::fprintf(fp, "%d '%s'\n", i + 1, op);
    }
    std::fprintf(fp, "\n");
  }
}

}  // namespace

void tq_print_mmcifdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->mmcifdata) return;
  const mmcifdata* o = rd->mmcifdata;
  if (o->nrefl == 0 || !o->h || !o->k || !o->l) return;
  write_rows(stdout, o);
  std::printf(" ");
}

void tq_write_refdata_mmcif_file(const mmcifdata* obj, const char* path) {
  if (!obj || obj->nrefl == 0 || !obj->h || !obj->k || !obj->l) return;
  FILE* fp = tq_open_output(path, false);
  if (!fp)
    tq_fail("tq_write_refdata_mmcif_file():", "Failed to open mmcif reflection file \"%s\"\n",
            path);
  // A CIF file is made of data blocks: the loop goes in one.
  const std::string block = block_name(path);
  std::fprintf(fp, "data_%s\n\n", block.c_str());
  write_crystal(fp, block);
  write_rows(fp, obj);
  if (!tq_close_output(fp))
    tq_fail("tq_write_refdata_mmcif_file():", "Failed to write mmcif reflection file \"%s\"\n",
            path);
}

void tq_make_mmcif_obj(mmcifdata* obj, const int* wanted, const std::string* labels,
                       const tq_map_coeffs& map) {
  static const char* name = "tq_make_mmcif_obj():";
  if (!obj) tq_fail(name, "mmcifdata object is NULL.\n");
  if (!wanted || !labels) tq_fail(name, "column lables are not set up yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata object has not been created yet\n");
  if (!tq_get_tqcell()) tq_fail(name, "tqcell object has not been created yet \n");
  if (!tq_get_tqspg()) tq_fail(name, "tqspg object has not been created yet \n");
  clear_arrays(obj);
  const int n = rd->nrefl;
  obj->nrefl = n;
  obj->wavelength_id = tq_refl_array<short>(n, "pmmo_wid");
  obj->crystal_id = tq_refl_array<short>(n, "pmmo_cid");
  for (int i = 0; i < n; ++i) obj->wavelength_id[i] = obj->crystal_id[i] = 1;
  obj->h = tq_refl_copy_of<int>(rd->h, n, "pmmo_h");
  obj->k = tq_refl_copy_of<int>(rd->k, n, "pmmo_k");
  obj->l = tq_refl_copy_of<int>(rd->l, n, "pmmo_l");
  auto copy = [&](int id, const float* src, const char* what) {
    if (!wanted[id]) return;
    if (!src) {
      tq_warn("need to write out %s, which has not been set up yet, ignored.", what);
      return;
    }
    obj->value[id] = tq_refl_copy_of<float>(src, n, "pmmo_val");
  };
  copy(COID_FOBS, rd->FOBS, "Fo");
  copy(COID_SIGF, rd->SIGF, "sigma(Fo)");
  copy(COID_PHIB, rd->PHIB, "PhiB");
  copy(COID_IOBS, rd->IOBS, "Io");
  copy(COID_SIGI, rd->SIGI, "sigma(Io)");
  if (wanted[COID_FOM]) {
    if (map.fom) {
      float* dst = obj->value[COID_FOM] = tq_refl_array<float>(n, "pmmo_fom");
      for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(map.fom[i]);
    } else {
      copy(COID_FOM, rd->FOM, "FOM");
    }
  }
  if (wanted[COID_FC] || wanted[COID_PHIC]) {
    if (!tq_refl_model_fcalc(n, wanted[COID_FC] ? &obj->value[COID_FC] : nullptr, "pmmo_fc",
                             wanted[COID_PHIC] ? &obj->value[COID_PHIC] : nullptr, "pmmo_phic"))
      tq_warn("need to write out Fc and/or Phic, which has not been set up yet, ignored.");
  }
  if (wanted[COID_TEST]) {
    obj->TEST = tq_refl_test_flags<short>(rd, n, "pmmo_test");
  }
  // The map's coefficients as _refln.pdbx_FWT and _refln.pdbx_PHWT;
  // MAP_COEFF asks for both.
  const bool both = wanted[COID_MAP_COEFF] != 0;
  if (wanted[COID_MAP_COEFFA] || both) {
    if (map.amp)
      obj->value[COID_MAP_COEFFA] = tq_refl_copy_of<float>(map.amp, n, "pmmo_fwt");
    else
      tq_warn("need to write out %s, which has not been set up yet, ignored.", "Map Amplitude");
  }
  if (wanted[COID_MAP_COEFFP] || both) {
    if (map.phase)
      obj->value[COID_MAP_COEFFP] = tq_refl_copy_of<float>(map.phase, n, "pmmo_phwt");
    else
      tq_warn("need to write out %s, which has not been set up yet, ignored.", "Map Phase");
  }
}

void tq_build_tqrefdata_mmcif(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = "tq_build_tqrefdata_mmcif():";
  if (!rd) tq_fail(name, "refdata object has not been created yet \n");
  const mmcifdata* obj = rd->mmcifdata;
  if (!obj) tq_fail(name, "mmcif object has been created yet. \n");
  tqresol* res = tq_need(tq_get_tqresol(), name, "tqresol object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), name, "tqcell object has not been created yet \n");
  if (!reject) tq_fail(name, " Reflection rejection schema object has not been created yet\n");
  tq_refl_need_indices(name, "mmcif reflection data", obj->h, obj->k, obj->l);

  static const int kWarnOrder[] = {4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                   17, 16, 18, 19, 21, 20, 22, 24, 25, 26, 27, 28,
                                   29, 30, 31, 32, 33, 34, 35, 37, 38, 39, 40};
  auto present = [&](int id) {
    return id == COID_TEST ? obj->TEST != nullptr : obj->value[id] != nullptr;
  };
  // Intensities without amplitudes give FOBS and SIGF (below).
  const bool makes = !obj->value[COID_FOBS] && obj->value[COID_IOBS] && obj->value[COID_SIGI] &&
                     obj->nrefl > 0;
  auto given = [&](int id) {
    return present(id) || (makes && (id == COID_FOBS || id == COID_SIGF));
  };
  std::vector<std::string> have;
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id)
    if (given(id)) have.push_back(tq_coid_word(id));
  for (int id : kWarnOrder)
    if (rd->wanted[id] && !given(id)) {
      tq_refl_warn_missing_label("mmCIF", id, tq_coid_word(id), have);
    }

  // A SIGF without FOBS gives way to the sigma made with the amplitudes.
  const float* fo = obj->value[COID_FOBS];
  const float* sigf = fo ? obj->value[COID_SIGF] : nullptr;
  tq_reject_rules rules = tq_make_reject_rules(reject, res, cell, fo, sigf, obj->value[COID_IOBS],
                                               obj->value[COID_SIGI]);
  if (report) rules.report();
  const int nfile = obj->nrefl;
  // A missing value ("?", ".") or an infinite one (1e39 in the file)
  // measures nothing: its reflection is dropped before the
  // rms and the rules see it, and is counted among the rejected ones.
  tq_refl_columns cols;
  std::vector<tq_refl_source>& checked = cols.checked;
  std::vector<tq_refl_column>& columns = cols.copied;
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    const bool rule_input = id == COID_FOBS || id == COID_SIGF || id == COID_IOBS ||
                            id == COID_SIGI;
    if (id != COID_TEST && (rd->wanted[id] || rule_input) && obj->value[id])
      checked.push_back({id, obj->value[id]});
    if (!rd->wanted[id] || !present(id)) continue;
    if (id == COID_TEST)
      columns.push_back({.id = id, .s = obj->TEST});
    else if (tq_coid_float_slot(rd, id))
      columns.push_back({.id = id, .f = obj->value[id]});
  }
  // Intensities without amplitudes give them, by the rule of every format:
  // every step that uses F finds them.
  tq_refl_made_amplitudes made;
  tq_refl_amplitudes_of_intensities(
      rd, rules, {nfile, obj->value[COID_IOBS], obj->value[COID_SIGI], "mmCIF", obj->file_name},
      made, cols);
  // A free flag the status does not give is missing: with TEST read, its
  // reflection is dropped as one with a missing value is.
  tq_scratch<float> flags;
  if (rd->wanted[COID_TEST] && obj->TEST && obj->flag_missing) {
    flags.reset(static_cast<std::size_t>(nfile), "pbmm_flag");
    for (int i = 0; i < nfile; ++i)
      flags[static_cast<std::size_t>(i)] = obj->flag_missing[i]
                                               ? std::numeric_limits<float>::quiet_NaN()
                                               : static_cast<float>(obj->TEST[i]);
    checked.push_back({COID_TEST, flags.get()});
    tq_warn("%d reflections of the mmCIF file \"%s\" have a _refln.status of no known code "
            "(\"?\", \".\" or a letter that is no PDBx code): their free flag is missing, so "
            "with TEST read they are rejected and counted among the rejected reflections",
            obj->nflag_missing, obj->file_name.c_str());
  }
  const tq_refl_kept kept = tq_refl_keep_rows(rules, nfile, obj->h, obj->k, obj->l, checked,
                                              "mmCIF", obj->file_name);
  if (report && kept.nfinite < nfile)
    std::printf("Reflections with a value that is not a finite number, dropped : %-10d \n",
                nfile - kept.nfinite);
  tq_refl_fill_record(rd, rules, name, kept, obj->h, obj->k, obj->l, columns, nfile, report);
}
