// Scalepack reflection files: two header lines ("    1", " -987"), the cell
// line with the space-group name, then one record a line in fixed columns,
// 3I4 then 4F8: h k l I sigI [I(-h-k-l) sigI(-h-k-l)]. The fields touch when
// their values fill them (an index below -99, an intensity of 100000 or
// more, written as "%8d" by some programs), so a record is read by its
// columns, never split at blanks. Intensities become amplitudes when read
// and turn back into intensities when written (tq_amplitude_from_intensity
// and its inverse).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "crystal/crystal.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

void clear_arrays(scalepackdata* o) {
  tq_refl_release(o->h);
  tq_refl_release(o->k);
  tq_refl_release(o->l);
  tq_refl_release(o->fobs);
  tq_refl_release(o->sigf);
  tq_refl_release(o->fobs_mate);
  tq_refl_release(o->sigf_mate);
  tq_refl_release(o->iobs);
  tq_refl_release(o->sigi);
  tq_refl_release(o->iobs_mate);
  tq_refl_release(o->sigi_mate);
  tq_refl_release(o->has_mate);
  o->nrefl = 0;
}

const char* skip_token(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

const char* const kRecordParser = "tq_parser_scalepack_record():";
const char* const kReader = "tq_read_refdata_scalepack_file():";

// The columns of a record: three indices of 4, then four values of 8.
constexpr int kWidth[7] = {4, 4, 4, 8, 8, 8, 8};
constexpr std::size_t kRecordEnd = 44;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The record's columns of a line (the text past them, a batch number or a
// note some programs add, is no part of it), without the blanks and tabs
// that end them.
std::string_view record_columns(const std::string& line) {
  std::size_t n = std::min(line.size(), kRecordEnd);
  while (n > 0 && is_blank(line[n - 1])) --n;
  return std::string_view(line).substr(0, n);
}

// A field's text without the blanks (and tabs) around it.
std::string field_of(std::string_view line, std::size_t from, int width) {
  if (from >= line.size()) return {};
  std::string_view f = line.substr(from, static_cast<std::size_t>(width));
  while (!f.empty() && is_blank(f.front())) f.remove_prefix(1);
  while (!f.empty() && is_blank(f.back())) f.remove_suffix(1);
  return std::string(f);
}

bool all_asterisks(const std::string& f) {
  return !f.empty() && f.find_first_not_of('*') == std::string::npos;
}

enum class parsed { record, blank, bad };

// A record line read by its columns into *out, as the scalepack programs
// and cctbx read it: a pair whose intensity field is blank is not given
// (the writers leave I+ blank for a reflection of the other hemisphere
// that has no partner), one given as I = 0 with sigma -1 is the file's
// mark of no measurement, and one with a field of asterisks (an overflow
// the writing program marked) holds no value. Only the record's 44 columns
// are read, the rest of the line passed over (as cctbx does); a tab is one
// column, a blank within its field. A sigma without its intensity or a
// field that is no number is no record.
parsed parse_fields(const std::string& line, tq_scalepack_record* out) {
  *out = tq_scalepack_record();
  if (line.find_first_not_of(" \t") == std::string::npos) return parsed::blank;
  const std::string_view text = record_columns(line);
  if (text.empty()) return parsed::bad;  // text past column 44 only
  std::string f[7];
  std::size_t at = 0;
  for (int c = 0; c < 7; ++c) {
    f[c] = field_of(text, at, kWidth[c]);
    at += static_cast<std::size_t>(kWidth[c]);
  }
  int* idx[3] = {&out->h, &out->k, &out->l};
  for (int c = 0; c < 3; ++c) {
    long long v = 0;
    if (f[c].empty() || !tq_whole_integer(f[c].c_str(), &v)) return parsed::bad;
    *idx[c] = static_cast<int>(v);  // four columns hold no value past an int
  }
  for (int p = 0; p < 2; ++p) {
    const std::string& fi = f[3 + 2 * p];
    const std::string& fs = f[4 + 2 * p];
    out->i[p] = 0.0f;
    out->sigi[p] = -1.0f;
    if (fi.empty()) {
      if (!fs.empty()) return parsed::bad;
      continue;
    }
    if (all_asterisks(fi) || all_asterisks(fs)) {
      ++out->starred;
      continue;
    }
    float i = 0.0f, s = 0.0f;
    if (fs.empty() || !tq_whole_real(fi.c_str(), &i) || !tq_whole_real(fs.c_str(), &s))
      return parsed::bad;
    if (i == 0.0f && s == -1.0f) continue;
    out->i[p] = i;
    out->sigi[p] = s;
    out->given[p] = true;
  }
  return parsed::record;
}

// The cell and the space-group name of the third line.
void read_cell_line(const std::string& line, scalepackdata* obj) {
  float c[6];
  const char* q = line.c_str();
  for (int i = 0; i < 6 && q; ++i) q = tq_scan_whole_real(q, &c[i]);
  obj->cell_read = q != nullptr;
  constexpr std::size_t kShown = 80;  // of the line, in the warning
  if (q)
    std::memcpy(obj->cell, c, sizeof c);
  else
    tq_warn("Failed to read cell from scalepack reflection file: %s: its third line, \"%s%s\", "
            "does not begin with six numbers (a value that is no number, such as nan, or fields "
            "that run together, as a cell too large for its fields of 10 characters writes "
            "them); XCRY's cell is not compared with it",
            obj->file_name.c_str(), line.substr(0, kShown).c_str(),
            line.size() > kShown ? "..." : "");
  const char* p = line.c_str();
  for (int t = 0; t < 6; ++t) p = skip_token(p);
  std::string spg = p;
  while (!spg.empty() && std::isspace(static_cast<unsigned char>(spg.back()))) spg.pop_back();
  if (spg.size() > 79) spg.resize(79);  // the name field holds 79 characters
  obj->spg_name = spg;
}

// The stop for a file whose header is not there: the line that stands
// where a header line belongs (or the end of the file), and what a header
// is. Without the check the first reflections would be taken for the
// header and the cell, and lost.
#define TQ_SCA_HEADER                                                                       \
  "A merged scalepack file begins with three header lines: \"    1\", \" -987\" and the " \
  "cell with the space group's name; the reflections follow, one a line.\n"
[[noreturn]] void fail_header(const char* file, int number, const std::string* line,
                              bool record, const tq_told_format* told = nullptr) {
  if (!line)
    tq_fail(kReader, "Scalepack file %s ends before its header line %d. " TQ_SCA_HEADER, file,
            number);
  constexpr std::size_t kShown = 80;  // of the line, in the message
  const std::string shown = line->substr(0, kShown) + (line->size() > kShown ? "..." : "");
  if (record)
    tq_fail(kReader,
            "Line %d of scalepack file %s is a reflection record where a header line belongs: "
            "\"%s\". " TQ_SCA_HEADER,
            number, file, shown.c_str());
  // A file of another format is named as such.
  const std::string other = tq_refl_read_as_advice(told, TQ_FMT_SCALEPACK, "");
  tq_fail(kReader,
          "Line 1 of scalepack file %s is not a header's first line, the number 1: \"%s\". "
          TQ_SCA_HEADER "%s%s",
          file, shown.c_str(), other.c_str(), other.empty() ? "" : "\n");
}
#undef TQ_SCA_HEADER

// Reads the three header lines, checking that they are one (a file of
// another format is named by what `told` found).
void read_header(FILE* fp, scalepackdata* obj, const tq_told_format* told) {
  const char* file = obj->file_name.c_str();
  std::string line;
  tq_scalepack_record rec;
  long long first = 0;
  if (!tq_refl_text_line(fp, line, kReader, file)) fail_header(file, 1, nullptr, false);
  if (!tq_whole_integer(line.c_str(), &first) || first != 1)
    fail_header(file, 1, &line, parse_fields(line, &rec) == parsed::record, told);
  for (int n = 2; n <= 3; ++n) {
    if (!tq_refl_text_line(fp, line, kReader, file)) fail_header(file, n, nullptr, false);
    if (parse_fields(line, &rec) == parsed::record) fail_header(file, n, &line, true);
  }
  read_cell_line(line, obj);
}

}  // namespace

scalepackdata* tq_alloc_scalepackdata() {
  return tq_new_record<scalepackdata>("pnrs_spd");
}

void tq_free_scalepackdata(scalepackdata* obj) {
  tq_refl_free_file_record(obj, clear_arrays);
}

scalepackdata* tq_new_scalepackdata() {
  return tq_refl_new_file_record(tq_alloc_scalepackdata, tq_set_refdata_scalepack);
}

void tq_delete_scalepackdata() {
  tq_refl_delete_file_slot(&tqrefdata::scalepackdata, tq_free_scalepackdata);
}

bool tq_parser_scalepack_record(const std::string& line, int number, const char* file,
                                tq_scalepack_record* out) {
  switch (parse_fields(line, out)) {
    case parsed::record:
      return true;
    case parsed::blank:
      return false;
    case parsed::bad:
      break;
  }
  constexpr std::size_t kShown = 80;  // of the line, in the message
  tq_fail(kRecordParser,
          "Failed to parse line %d of scalepack file %s: \"%s%s\". A record is h, k and l "
          "in columns 1-12 (4 each), then I and sigma(I), and the Friedel mate's I and "
          "sigma(I), in columns 13-44 (8 each).\n",
          number, file, line.substr(0, kShown).c_str(), line.size() > kShown ? "..." : "");
}

int tq_read_refdata_scalepack_file(const char* path, scalepackdata* obj,
                                   const tq_told_format* told) {
  clear_arrays(obj);
  obj->file_name = path ? path : "";
  FILE* fp = tq_open_input(obj->file_name);
  if (!fp)
    tq_fail(kReader, "Failed to open scalepack reflection file: %s\n%s\n", obj->file_name.c_str(),
            tq_open_failure(obj->file_name).c_str());
  const char* file = obj->file_name.c_str();
  obj->spg_name.clear();
  read_header(fp, obj, told);
  std::string line;
  std::vector<int> h, k, l;
  std::vector<float> v[4];
  int starred = 0;
  for (int number = 4; tq_refl_text_line(fp, line, kReader, file); ++number) {
    tq_scalepack_record r;
    if (!tq_parser_scalepack_record(line, number, file, &r)) continue;
    starred += r.starred;
    if (!r.given[0] && !r.given[1]) continue;
    // Only the Friedel mate's pair: the reflection is (-h, -k, -l).
    const int sign = r.given[0] ? 1 : -1;
    const int p = r.given[0] ? 0 : 1;
    h.push_back(sign * r.h);
    k.push_back(sign * r.k);
    l.push_back(sign * r.l);
    v[0].push_back(r.i[p]);
    v[1].push_back(r.sigi[p]);
    v[2].push_back(p == 0 ? r.i[1] : 0.0f);
    v[3].push_back(p == 0 ? r.sigi[1] : -1.0f);
  }
  std::fclose(fp);
  if (starred > 0)
    tq_warn("%d intensities or sigmas of the scalepack file \"%s\" are fields of asterisks (a "
            "value too large for its field, which the writing program could not write); those "
            "measurements are left out",
            starred, file);
  const int n = static_cast<int>(h.size());
  obj->nrefl = n;
  obj->h = tq_refl_array_of<int>(h, "prrsf_h");
  obj->k = tq_refl_array_of<int>(k, "prrsf_k");
  obj->l = tq_refl_array_of<int>(l, "prrsf_l");
  obj->iobs = tq_refl_array_of<float>(v[0], "prrsf_i");
  obj->sigi = tq_refl_array_of<float>(v[1], "prrsf_si");
  obj->iobs_mate = tq_refl_array_of<float>(v[2], "prrsf_im");
  obj->sigi_mate = tq_refl_array_of<float>(v[3], "prrsf_sim");
  // A record without a second pair was given 0 and -1 for it, the pair a
  // file writes for a mate it did not measure: no intensity.
  obj->has_mate = tq_refl_array<unsigned char>(n, "prrsf_hm");
  for (int i = 0; i < n; ++i)
    obj->has_mate[i] = obj->iobs_mate[i] == 0.0f && obj->sigi_mate[i] == -1.0f ? 0 : 1;
  return 0;
}

void tq_print_scalepackdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->scalepackdata) return;
  const scalepackdata* o = rd->scalepackdata;
  std::printf("\n\n");
  std::printf("scalepack reflection data file: %s \n", o->file_name.c_str());
  std::printf(" ");
  std::printf("%8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %s \n", o->cell[0], o->cell[1], o->cell[2],
              o->cell[3], o->cell[4], o->cell[5], o->spg_name.c_str());
  for (int i = 0; i < o->nrefl; ++i) {
    // A file's intensities as read; the amplitudes of an object made for
    // writing squared.
    float in = 0, sin = 0, im = 0, sim = 0;
    bool mate = false;
    if (o->iobs) {
      in = o->iobs[i];
      sin = o->sigi[i];
      im = o->iobs_mate[i];
      sim = o->sigi_mate[i];
      mate = o->has_mate && o->has_mate[i];
    } else {
      tq_intensity_from_amplitude(o->fobs[i], o->sigf[i], &in, &sin);
      mate = o->fobs_mate && o->sigf_mate && o->fobs_mate[i] > 0 && o->sigf_mate[i] > 0;
      if (mate) tq_intensity_from_amplitude(o->fobs_mate[i], o->sigf_mate[i], &im, &sim);
    }
    if (mate)
      std::printf("%3d %3d %3d %10.3f %10.3f %10.3f %10.3f \n", o->h[i], o->k[i], o->l[i], in, sin,
                  im, sim);
    else
      std::printf("%3d %3d %3d %10.3f %10.3f \n", o->h[i], o->k[i], o->l[i], in, sin);
  }
  std::printf(" ");
}

void tq_make_scalepack_obj(scalepackdata* obj, const int* wanted, const std::string* labels) {
  static const char* name = "tq_make_scalepack_obj():";
  if (!obj) tq_fail(name, "scalepackdata object is NULL.\n");
  if (!wanted || !labels) tq_fail(name, "column lables are not set up yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata object has not been created yet\n");
  if (!rd->FOBS) tq_fail(name, "There is no Fobs data defined yet.\n");
  if (!rd->SIGF) tq_fail(name, "There is no Sigma(Fobs) data defined yet.\n");
  clear_arrays(obj);
  const int n = rd->nrefl;
  obj->nrefl = n;
  obj->h = tq_refl_copy_of<int>(rd->h, n, "pmso_h");
  obj->k = tq_refl_copy_of<int>(rd->k, n, "pmso_k");
  obj->l = tq_refl_copy_of<int>(rd->l, n, "pmso_l");
  obj->fobs = tq_refl_copy_of<float>(rd->FOBS, n, "pmso_f");
  obj->sigf = tq_refl_copy_of<float>(rd->SIGF, n, "pmso_sf");
  if (tqspg* spg = tq_get_tqspg()) obj->spg_name = spg->full_spg_name;
  if (tqcell* cell = tq_get_tqcell())
    for (int i = 0; i < 6; ++i) obj->cell[i] = static_cast<float>(cell->cell[i]);
}

namespace {

// Intensities and sigmas go in fields of 8 characters, each with a blank
// before it (the engine's reader splits records at blanks; others read the
// fixed columns): the decimals that keep five significant digits, one at
// least and as many as fit. Empty when the value does not fit at all.
std::string field_text(double v) {
  if (!std::isfinite(v)) return {};
  int d = 1;
  if (v != 0.0) d = std::clamp(4 - static_cast<int>(std::floor(std::log10(std::fabs(v)))), 1, 5);
  for (; d >= 1; --d) {
    std::string t = tq_format("%8.*f", d, v);
    if (t.size() == 8 && t[0] == ' ') return t;
  }
  return {};
}

// Whether the field keeps three significant digits of v: a value far below 1
// would come back as a few digits, or as 0.
bool field_keeps(double v, const std::string& t) {
  return v == 0.0 || std::fabs(std::strtod(t.c_str(), nullptr) - v) <= 0.005 * std::fabs(v);
}

// The four values of reflection i that a record holds (the mate's two only
// with mates), with their names in the stop messages.
struct record_values {
  double v[4] = {};
  int n = 2;
};
const char* const kValueName[4] = {"intensity", "sigma of the intensity",
                                   "Friedel mate's intensity", "Friedel mate's sigma"};

record_values values_of(const scalepackdata* obj, int i) {
  record_values r;
  float in = 0, sin = 0;
  tq_intensity_from_amplitude(obj->fobs[i], obj->sigf[i], &in, &sin);
  r.v[0] = in, r.v[1] = sin;
  if (obj->fobs_mate && obj->sigf_mate) {
    tq_intensity_from_amplitude(obj->fobs_mate[i], obj->sigf_mate[i], &in, &sin);
    r.v[2] = in, r.v[3] = sin, r.n = 4;
  }
  return r;
}

// The writer's stop for reflection i, which does not fit a record's fixed
// fields: the cause (an index, or the value too large, too small or not a
// number for its 8-character field) and what to do.
[[noreturn]] void fail_unfit(const char* who, const scalepackdata* obj, int i) {
#define TQ_UNFIT "Reflection %d %d %d does not fit the fixed fields of a scalepack record. \n"
  auto fits_index = [](int v) { return v >= -99 && v <= 999; };
  if (!fits_index(obj->h[i]) || !fits_index(obj->k[i]) || !fits_index(obj->l[i]))
    tq_fail(who,
            TQ_UNFIT "Its indices lie outside -99..999, the widths of the index fields; write "
                     "the data as MTZ or mmCIF.\n",
            obj->h[i], obj->k[i], obj->l[i]);
  const record_values r = values_of(obj, i);
  int bad = 0;
  while (bad < r.n && !field_text(r.v[bad]).empty() && field_keeps(r.v[bad], field_text(r.v[bad])))
    ++bad;
  const double v = r.v[bad < r.n ? bad : 0];
  if (!std::isfinite(v))
    tq_fail(who,
            TQ_UNFIT "Its %s is %g, which a scalepack field cannot hold; write the data as MTZ "
                     "or mmCIF.\n",
            obj->h[i], obj->k[i], obj->l[i], kValueName[bad], v);
  // Over the whole file: the amplitudes' factor that brings every value into
  // its field (intensities and sigmas scale with its square).
  constexpr double kHigh = 99999.9, kLow = -9999.9, kSmall = 0.01;
  double down = 0.0, up = 1.0;
  for (int j = 0; j < obj->nrefl; ++j) {
    const record_values rj = values_of(obj, j);
    for (int c = 0; c < rj.n; ++c) {
      const double x = rj.v[c];
      if (!std::isfinite(x) || x == 0.0) continue;
      down = std::max(down, std::sqrt(x > 0 ? x / kHigh : x / kLow));
      up = std::max(up, std::sqrt(kSmall / std::fabs(x)));
    }
  }
  if (!field_text(v).empty()) {
    // A nonzero value the field would keep to fewer than three digits.
    const double factor = std::ceil(up * 10.0) / 10.0;
    if (factor * factor * (down * down) > 1.0 + 1e-9)
      tq_fail(who,
              TQ_UNFIT "Its %s, %.6g, would keep fewer than three significant digits in a field "
                       "of 8 characters (five decimals at most), and the values of this data "
                       "span more than such fields hold. Write the data as MTZ or mmCIF, which "
                       "take any value.\n",
              obj->h[i], obj->k[i], obj->l[i], kValueName[bad], v);
    tq_fail(who,
            TQ_UNFIT "Its %s, %.6g, would keep fewer than three significant digits in a field of "
                     "8 characters (five decimals at most). Write the data as MTZ or mmCIF, "
                     "which take any value, or multiply the amplitudes by %.1f or more first.\n",
            obj->h[i], obj->k[i], obj->l[i], kValueName[bad], v, factor);
  }
  const double factor = std::max(1.0, std::ceil(down * 10.0) / 10.0);
  tq_fail(who,
          TQ_UNFIT "Its %s, %.6g, does not fit a field of 8 characters (%.1f to %.1f). Write the "
                   "data as MTZ or mmCIF, which take any value, or divide the amplitudes by %.1f "
                   "or more first (intensities and their sigmas scale with the amplitudes "
                   "squared).\n",
          obj->h[i], obj->k[i], obj->l[i], kValueName[bad], v, kLow, kHigh, factor);
#undef TQ_UNFIT
}

}  // namespace

void tq_write_refdata_scalepack_file(const scalepackdata* obj, const char* path) {
  static const char* name = "tq_write_refdata_scalepack_file():";
  if (!obj) return;
  tqcell* cell = tq_need(tq_get_tqcell(), name, "tqcell object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), name, "tqspg object has not been created yet \n");
  // Every record is made before the file is opened, so that a value that
  // does not fit stops the write with nothing written.
  auto fits_index = [](int v) { return v >= -99 && v <= 999; };
  std::string records;
  for (int i = 0; i < obj->nrefl; ++i) {
    bool ok = fits_index(obj->h[i]) && fits_index(obj->k[i]) && fits_index(obj->l[i]);
    std::string rec = tq_format("%4d%4d%4d", obj->h[i], obj->k[i], obj->l[i]);
    const record_values r = values_of(obj, i);
    for (int c = 0; ok && c < r.n; ++c) {
      const std::string t = field_text(r.v[c]);
      ok = !t.empty() && field_keeps(r.v[c], t);
      rec += t;
    }
    if (!ok) fail_unfit(name, obj, i);
    records += rec;
    records += '\n';
  }
  FILE* fp = tq_open_output(path, false);
  if (!fp) tq_fail(name, "Failed to open file \"%s\" ", path);
  // The header as scalepack readers expect it: the counts right-aligned in
  // five characters, the cell in six fields of 10 and the group's name after
  // a blank in the 61st column.
  std::fprintf(fp, "    1\n");
  std::fprintf(fp, " -987\n");
  std::fprintf(fp, "%10.3f%10.3f%10.3f%10.3f%10.3f%10.3f %s\n", cell->cell[0], cell->cell[1],
               cell->cell[2], cell->cell[3], cell->cell[4], cell->cell[5],
               spg->full_spg_name.c_str());
  std::fwrite(records.data(), 1, records.size(), fp);
  if (!tq_close_output(fp)) tq_fail(name, "Failed to write file \"%s\" \n", path);
}

void tq_build_tqrefdata_scalepack(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = " tq_build_tqrefdata_scalepack():";
  if (!rd) tq_fail(name, " The reflection data object has not been created yet \n");
  const scalepackdata* obj = rd->scalepackdata;
  if (!obj) tq_fail(name, " ScalePack reflection data object has been created yet. \n");
  const auto [res, cell] = tq_refl_build_needs(name, reject);
  if (obj->nrefl > 0)
    tq_refl_need_indices(name, " ScalePack reflection data", obj->h, obj->k, obj->l);
  // Every measurement is a row of its own before the rules see it: each
  // record's first pair, then right after it its Friedel mate (-h,-k,-l)
  // when the record gives one. One rule then decides every measurement, and
  // the counts are those of the file's measurements.
  const int nrec = obj->nrefl;
  int nmeas = nrec;
  for (int i = 0; obj->has_mate && i < nrec; ++i) nmeas += obj->has_mate[i];
  tq_scratch<int> h(static_cast<std::size_t>(nmeas), "pbps_h"),
      k(static_cast<std::size_t>(nmeas), "pbps_k"), l(static_cast<std::size_t>(nmeas), "pbps_l");
  tq_scratch<float> in(static_cast<std::size_t>(nmeas), "pbps_i"),
      sin(static_cast<std::size_t>(nmeas), "pbps_si");
  tq_scratch<unsigned char> mate(static_cast<std::size_t>(nmeas), "pbps_mt");
  int m = 0;
  for (int i = 0; i < nrec; ++i) {
    h[m] = obj->h[i];
    k[m] = obj->k[i];
    l[m] = obj->l[i];
    in[m] = obj->iobs[i];
    sin[m] = obj->sigi[i];
    mate[m++] = 0;
    if (!obj->has_mate || !obj->has_mate[i]) continue;
    h[m] = -obj->h[i];
    k[m] = -obj->k[i];
    l[m] = -obj->l[i];
    in[m] = obj->iobs_mate[i];
    sin[m] = obj->sigi_mate[i];
    mate[m++] = 1;
  }

  // The file gives intensities: FOBS and SIGF are made of them, by the rule
  // of every format, whether or not they are wanted; IOBS and SIGI, when
  // wanted, are the intensities themselves (and their cuts then apply).
  const bool want_i = rd->wanted[COID_IOBS] != 0, want_si = rd->wanted[COID_SIGI] != 0;
  tq_reject_rules rules = tq_make_reject_rules(reject, res, cell, nullptr, nullptr,
                                               want_i ? in.get() : nullptr,
                                               want_si ? sin.get() : nullptr);
  if (report) rules.report();
  tq_refl_columns cols;
  if (want_i) cols.copied.push_back({.id = COID_IOBS, .f = in.get()});
  if (want_si) cols.copied.push_back({.id = COID_SIGI, .f = sin.get()});
  tq_refl_made_amplitudes made;
  tq_refl_amplitudes_of_intensities(
      rd, rules, {nmeas, in.get(), sin.get(), "scalepack", obj->file_name}, made, cols);
  const tq_refl_kept kept = tq_refl_keep_rows(rules, nmeas, h.get(), k.get(), l.get(),
                                              cols.checked, "scalepack", obj->file_name);
  tq_refl_fill_record(rd, rules, name, kept, h.get(), k.get(), l.get(), cols.copied, nmeas,
                      report);
  // Which kept reflections the reader split off: the repeated-index check
  // says Friedel mates given as rows only of those the file gives.
  bool any_mate = false;
  for (int q = 0; q < kept.nkept; ++q) any_mate = any_mate || mate[kept.rows[q]];
  if (any_mate) {
    rd->split_mate = tq_refl_array<unsigned char>(kept.nkept, "pbps_sm");
    for (int q = 0; q < kept.nkept; ++q) rd->split_mate[q] = mate[kept.rows[q]];
  }
}
