// HKL reflection files: one fixed-column line per reflection,
// "HKL h k l amplitude sigma phase fom"; a phase above 360.1 means none.
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

void clear_arrays(hkldata* o) {
  tq_refl_release(o->h);
  tq_refl_release(o->k);
  tq_refl_release(o->l);
  tq_refl_release(o->fobs);
  tq_refl_release(o->sigf);
  tq_refl_release(o->phase);
  tq_refl_release(o->fom);
  o->nrefl = 0;
}

// The line layout: start and width of the seven fields.
constexpr int kField[7][2] = {{4, 4}, {8, 4}, {12, 4}, {16, 8}, {24, 8}, {32, 8}, {40, 8}};

// One record's values.
struct hkl_values {
  int hkl[3];
  float v[4];  // amplitude, sigma, phase, fom
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Powers of ten a float holds exactly (5^10 < 2^24).
constexpr float kPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// The usual field, blanks around a plain decimal, read without a copy: a
// whole number, or a real whose digits make an integer m < 2^24 with k <= 10
// of them after the point, which is m / 10^k in one division of two exact
// floats, so the nearest float as strtof gives it. False for anything else,
// which the general reader then takes.
bool plain_int(const char* a, const char* b, int* out) {
  while (a < b && *a == ' ') ++a;
  const bool neg = a < b && *a == '-';
  if (a < b && (*a == '-' || *a == '+')) ++a;
  if (a == b || !is_digit(*a)) return false;
  int v = 0;
  for (; a < b && is_digit(*a); ++a) v = v * 10 + (*a - '0');
  while (a < b && *a == ' ') ++a;
  if (a != b) return false;
  *out = neg ? -v : v;
  return true;
}

bool plain_real(const char* a, const char* b, float* out) {
  while (a < b && *a == ' ') ++a;
  const bool neg = a < b && *a == '-';
  if (a < b && (*a == '-' || *a == '+')) ++a;
  std::uint32_t m = 0;
  int ndigit = 0, k = 0;
  for (; a < b && is_digit(*a); ++a, ++ndigit) m = m * 10 + static_cast<std::uint32_t>(*a - '0');
  if (a < b && *a == '.')
    for (++a; a < b && is_digit(*a); ++a, ++ndigit, ++k)
      m = m * 10 + static_cast<std::uint32_t>(*a - '0');
  if (ndigit == 0 || m > (1u << 24) || k > 10) return false;
  while (a < b && *a == ' ') ++a;
  if (a != b) return false;
  const float x = static_cast<float>(m) / kPow10[k];
  *out = neg ? -x : x;
  return true;
}
static_assert(kField[3][1] <= 9, "a plain field's digits fit 32 bits");

// The fields of a record line of `len` bytes (no NUL among them). A field is
// a number only when the whole of it is one (blanks aside); false when one is
// not.
bool parse_record(const char* line, std::size_t len, hkl_values& r) {
  for (int f = 0; f < 7; ++f) {
    const auto start = static_cast<std::size_t>(kField[f][0]);
    const char* a = line + std::min(start, len);
    const char* b =
        start < len ? line + start + std::min<std::size_t>(kField[f][1], len - start) : a;
    if (f < 3 ? plain_int(a, b, &r.hkl[f]) : plain_real(a, b, &r.v[f - 3])) continue;
    char field[16] = {};
    std::memcpy(field, a, static_cast<std::size_t>(b - a));
    long long v = 0;
    const bool ok = f < 3 ? tq_whole_integer(field, &v) && v >= INT_MIN && v <= INT_MAX
                          : tq_whole_real(field, &r.v[f - 3]);
    if (!ok) return false;
    if (f < 3) r.hkl[f] = static_cast<int>(v);
  }
  return true;
}

// The record lines after the first are read in pieces of about this many
// bytes, each split at a line end, side by side on the threads.
constexpr std::size_t kPieceBytes = 32 * 1024;

// A piece of the file: its bytes, its lines, whether a CR or NUL byte is
// among them (only then is a line looked at for them), and its first line
// that is no record (null when none is).
struct piece {
  const char* begin = nullptr;
  const char* end = nullptr;
  long nline = 0;
  long first = 0;  // index of its first record
  bool odd_bytes = false;
  const char* bad = nullptr;
};


// Lines before the first HKL record are skipped; the first record is read
// with the one-line rules and p left after it. False when no line is a record
// and the file has no text; a file with text and no record stops (naming the
// format `told`, when it found another).
bool read_first_record(const char*& p, const char* end, const char* file, hkl_values& first,
                       const tq_told_format* told) {
  static const char* name = "tq_read_refdata_hkl_file():";
  std::string line;
  // The first line with text, for the stop when no line is an HKL record.
  std::string first_text;
  int first_text_line = 0, nline = 0;
  while (tq_refl_text_line(p, end, line, name, file)) {
    tq_trim_leading_blanks(line);
    ++nline;
    if (first_text_line == 0 && !line.empty()) {
      first_text = line;
      first_text_line = nline;
    }
    if (line.size() >= 3 && !tq_strn_differs_nocase(line, "HKL", 3)) {
      if (!parse_record(line.c_str(), line.size(), first))
        tq_fail("tq_parser_hkl_record():", "Failed to parse line: %s \n", line.c_str());
      return true;
    }
  }
  if (first_text_line > 0)
    tq_fail("tq_parser_hkl_record():",
            "Failed to parse line: %s \nFile %s has no line beginning with HKL (line %d is the "
            "first with text). %s\n",
            first_text.c_str(), file, first_text_line,
            tq_refl_read_as_advice(told, TQ_FMT_HKL,
                                   "An HKL file holds one \"HKL h k l F sigma phase fom\" "
                                   "record a line in fixed columns; a file of bare h k l columns "
                                   "(the SHELX layout) is not one: convert it to MTZ or mmCIF "
                                   "and read that.")
                .c_str());
  return false;
}

// The pieces of the bytes [p, end) and their lines, counted on the threads,
// with the index of each piece's first record (the file's first record is
// record 0). Piece c holds the lines that begin in bytes [c, c + 1) x
// kPieceBytes; each piece finds its own first line in the pass (no thread
// reads the whole file's pages alone).
std::vector<piece> count_piece_lines(const char* p, const char* end) {
  const auto rest = static_cast<std::size_t>(end - p);
  const long npiece = static_cast<long>((rest + kPieceBytes - 1) / kPieceBytes);
  std::vector<piece> pieces(static_cast<std::size_t>(npiece));
  auto line_start_from = [&](std::size_t at) -> const char* {
    if (at == 0) return p;
    if (at >= rest) return end;
    const void* nl = std::memchr(p + at - 1, '\n', rest - at + 1);
    return nl ? static_cast<const char*>(nl) + 1 : end;
  };
  tq_parallel_for(npiece, 1, [&](long c0, long c1) {
    for (long c = c0; c < c1; ++c) {
      piece& pc = pieces[static_cast<std::size_t>(c)];
      pc.begin = line_start_from(static_cast<std::size_t>(c) * kPieceBytes);
      pc.end = line_start_from(static_cast<std::size_t>(c + 1) * kPieceBytes);
      if (pc.end < pc.begin) pc.end = pc.begin;
      pc.nline = tq_count_text_lines(pc.begin, pc.end, &pc.odd_bytes);
    }
  });
  long n = 1;
  for (piece& pc : pieces) {
    pc.first = n;
    n += pc.nline;
  }
  return pieces;
}

void make_columns(hkldata* obj, int nrefl) {
  obj->nrefl = nrefl;
  obj->h = tq_refl_array<int>(nrefl, "prrhf_h");
  obj->k = tq_refl_array<int>(nrefl, "prrhf_k");
  obj->l = tq_refl_array<int>(nrefl, "prrhf_l");
  obj->fobs = tq_refl_array<float>(nrefl, "prrhf_i");
  obj->sigf = tq_refl_array<float>(nrefl, "prrhf_si");
  obj->phase = tq_refl_array<float>(nrefl, "prrhf_pi");
  obj->fom = tq_refl_array<float>(nrefl, "prrhf_fom");
}

// The columns a record's values go to.
struct hkl_columns {
  int* ints[3];
  float* reals[4];
  explicit hkl_columns(hkldata* o)
      : ints{o->h, o->k, o->l}, reals{o->fobs, o->sigf, o->phase, o->fom} {}
  // A phase above 360.1 means none, and its record's fom is 0.
  void put(long i, const hkl_values& r) const {
    const bool no_phase = r.v[2] > 360.1f;
    for (int c = 0; c < 3; ++c) ints[c][i] = r.hkl[c];
    for (int c = 0; c < 3; ++c) reals[c][i] = r.v[c];
    reals[3][i] = no_phase ? 0.0f : r.v[3];
  }
};

// Each piece's records into their places, side by side on the threads; a
// piece stops at its first line that is no record (a CR or NUL byte inside
// it, or a field that is no number), and marks it.
void read_pieces(std::vector<piece>& pieces, const hkl_columns& cols) {
  tq_parallel_for(static_cast<long>(pieces.size()), 1, [&](long c0, long c1) {
    for (long c = c0; c < c1; ++c) {
      piece& pc = pieces[static_cast<std::size_t>(c)];
      long i = pc.first;
      for (const char* q = pc.begin; q < pc.end; ++i) {
        const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(pc.end - q));
        const char* e = nl ? static_cast<const char*>(nl) : pc.end;
        const char* next = nl ? e + 1 : pc.end;
        std::size_t len = static_cast<std::size_t>(e - q);
        if (pc.odd_bytes) {
          if (len > 0 && q[len - 1] == '\r') --len;
          if (std::memchr(q, '\r', len) || std::memchr(q, '\0', len)) {
            pc.bad = q;
            break;
          }
        }
        hkl_values r{};
        if (!parse_record(q, len, r)) {
          pc.bad = q;
          break;
        }
        cols.put(i, r);
        q = next;
      }
    }
  });
}

}  // namespace

hkldata* tq_alloc_hkldata() {
  return tq_new_record<hkldata>("pnrh_hkl");
}

void tq_free_hkldata(hkldata* obj) {
  tq_refl_free_file_record(obj, clear_arrays);
}

hkldata* tq_new_hkldata() {
  return tq_refl_new_file_record(tq_alloc_hkldata, tq_set_refdata_hkl);
}

void tq_delete_hkldata() {
  tq_refl_delete_file_slot(&tqrefdata::hkldata, tq_free_hkldata);
}

void tq_parser_hkl_record(const char* line, int* h, int* k, int* l, float* fobs, float* sigf,
                          float* phase, float* fom) {
  hkl_values r{};
  if (!parse_record(line, std::strlen(line), r))
    tq_fail("tq_parser_hkl_record():", "Failed to parse line: %s \n", line);
  *h = r.hkl[0];
  *k = r.hkl[1];
  *l = r.hkl[2];
  *fobs = r.v[0];
  *sigf = r.v[1];
  *phase = r.v[2];
  *fom = r.v[3];
}

int tq_read_refdata_hkl_file(const char* path, hkldata* obj, const tq_told_format* told) {
  static const char* name = "tq_read_refdata_hkl_file():";
  // A second file read into the same object replaces its arrays.
  clear_arrays(obj);
  obj->file_name = path ? path : "";
  FILE* fp = tq_open_input(obj->file_name);
  if (!fp)
    tq_fail(name, "Failed to open hkl reflection file: %s \n%s\n", obj->file_name.c_str(),
            tq_open_failure(obj->file_name).c_str());
  const tq_text_bytes text(fp);
  std::fclose(fp);

  const char* file = obj->file_name.c_str();
  const char* p = text.begin();
  hkl_values first{};
  if (!read_first_record(p, text.end(), file, first, told)) return 0;
  // Every line after the first record is a record: the pieces' lines are
  // counted, the arrays made, and each piece read into its place. A piece
  // stops at its first line that is no record; the first such line of the
  // file is then read again alone to stop the run with its own words.
  std::vector<piece> pieces = count_piece_lines(p, text.end());
  const long n = pieces.empty() ? 1 : pieces.back().first + pieces.back().nline;
  if (n > INT_MAX)
    tq_fail(name, "File %s has more than %d lines: more records than one data set holds \n", file,
            INT_MAX);
  make_columns(obj, static_cast<int>(n));
  const hkl_columns cols(obj);
  cols.put(0, first);
  read_pieces(pieces, cols);
  for (const piece& pc : pieces) {
    if (!pc.bad) continue;
    clear_arrays(obj);
    const char* q = pc.bad;
    std::string line;
    tq_refl_text_line(q, text.end(), line, name, file);
    tq_fail("tq_parser_hkl_record():", "Failed to parse line: %s \n", line.c_str());
  }
  return 0;
}

void tq_print_hkldata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->hkldata) return;
  const hkldata* o = rd->hkldata;
  std::printf("\n\n");
  std::printf("begin to print HKL reflection data file: \n");
  std::printf("HKL reflection data file: %s \n", o->file_name.c_str());
  std::printf("nref: %d \n", o->nrefl);
  for (int i = 0; i < o->nrefl; ++i)
    std::printf("HKL %4d%4d%4d%8.1f%8.1f%8.1f%8.4f \n", o->h[i], o->k[i], o->l[i], o->fobs[i],
                o->sigf[i], o->phase[i], o->fom[i]);
}

void tq_make_hkl_obj(hkldata* obj, const int* wanted, const std::string* labels) {
  static const char* name = "tq_make_hkl_obj():";
  if (!obj) tq_fail(name, "hkldata object is NULL.\n");
  if (!wanted || !labels) tq_fail(name, "column lables are not set up yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata object has not been created yet.\n");
  if (!wanted[COID_FOBS] || !wanted[COID_SIGF])
    tq_fail(name, "HKL format has to include Fo and Sigma(Fo) \n");
  if (!rd->FOBS) tq_fail(name, "There is no Fobs data defined yet.\n");
  if (!rd->SIGF) tq_fail(name, "There is no sigma(Fobs) data defined yet.\n");
  clear_arrays(obj);
  const int n = rd->nrefl;
  obj->nrefl = n;
  obj->h = tq_refl_copy_of<int>(rd->h, n, "pmho_h");
  obj->k = tq_refl_copy_of<int>(rd->k, n, "pmho_k");
  obj->l = tq_refl_copy_of<int>(rd->l, n, "pmho_l");
  obj->fobs = tq_refl_copy_of<float>(rd->FOBS, n, "pmho_Fo");
  obj->sigf = tq_refl_copy_of<float>(rd->SIGF, n, "pmho_sF");
  obj->phase = tq_refl_array<float>(n, "pmho_PhiB");
  obj->fom = tq_refl_array<float>(n, "pmho_FOM");
  for (int i = 0; i < n; ++i) {
    obj->phase[i] = rd->PHIB ? rd->PHIB[i] : 1000.0f;
    obj->fom[i] = rd->FOM ? rd->FOM[i] : 0.0f;
  }
}

void tq_write_refdata_hkl_file(const hkldata* obj, const char* path) {
  if (!obj) return;
  // The reader takes the fields by position: a number wider than its field
  // would shift the columns after it, so it is refused here.
  auto fits = [](double v, double lo, double hi) { return v > lo && v < hi; };
  for (int i = 0; i < obj->nrefl; ++i) {
    bool ok = fits(obj->h[i], -999.5, 9999.5) && fits(obj->k[i], -999.5, 9999.5) &&
              fits(obj->l[i], -999.5, 9999.5);
    for (double v : {double(obj->fobs[i]), double(obj->sigf[i]), double(obj->phase[i])})
      ok = ok && fits(v, -99999.95, 999999.95);
    ok = ok && fits(obj->fom[i], -99.99995, 999.99995);
    if (!ok)
      tq_fail("tq_write_refdata_hkl_file():",
              "Reflection %d %d %d does not fit the fixed fields of an HKL record. \n", obj->h[i],
              obj->k[i], obj->l[i]);
  }
  FILE* fp = tq_open_output(path, false);
  if (!fp)
    tq_fail("tq_write_refdata_hkl_file():", "Failed to open hkl reflection file \"%s\"\n", path);
  for (int i = 0; i < obj->nrefl; ++i)
    std::fprintf(fp, "HKL %4d%4d%4d%8.1f%8.1f%8.1f%8.4f \n", obj->h[i], obj->k[i], obj->l[i],
                 obj->fobs[i], obj->sigf[i], obj->phase[i], obj->fom[i]);
  if (!tq_close_output(fp))
    tq_fail("tq_write_refdata_hkl_file():", "Failed to write hkl reflection file \"%s\"\n", path);
}

void tq_build_tqrefdata_hkl(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = " tq_build_tqrefdata_hkl():";
  if (!rd) tq_fail(name, " The reflection data object has not been created yet \n");
  const hkldata* obj = rd->hkldata;
  if (!obj) tq_fail(name, " HKL reflection data object has been created yet. \n");
  const auto [res, cell] = tq_refl_build_needs(name, reject);
  if (obj->nrefl > 0) tq_refl_need_indices(name, " HKL reflection data", obj->h, obj->k, obj->l);

  const float* src[TQ_NCOID + 1] = {};
  src[COID_FOBS] = obj->fobs;
  src[COID_SIGF] = obj->sigf;
  src[COID_PHIB] = obj->phase;
  src[COID_FOM] = obj->fom;
  static const struct {
    int id;
    const char* word;
  } kChecked[] = {{COID_FOBS, "FOBS"}, {COID_SIGF, "SIGF"}, {COID_IOBS, "IOBS"},
                  {COID_SIGI, "SIGI"}, {COID_PHIB, "PHIO"}, {COID_HLA, "HLA"},
                  {COID_HLB, "HLB"},   {COID_HLC, "HLC"},   {COID_HLD, "HLD"},
                  {COID_FOM, "FOM"},   {COID_TEST, "TEST"}};
  std::vector<std::string> have;
  for (const auto& c : kChecked)
    if (src[c.id]) have.push_back(c.word);
  for (const auto& c : kChecked)
    if (rd->wanted[c.id] && !src[c.id]) {
      tq_refl_warn_missing_label("HKL", c.id, c.word, have);
    }

  const float* fo = rd->wanted[COID_FOBS] ? src[COID_FOBS] : nullptr;
  const float* sf = rd->wanted[COID_SIGF] ? src[COID_SIGF] : nullptr;
  tq_reject_rules rules = tq_make_reject_rules(reject, res, cell, fo, sf, nullptr, nullptr);
  if (report) rules.report();
  std::vector<tq_refl_source> checked;
  std::vector<tq_refl_column> columns;
  for (int id : {COID_FOBS, COID_SIGF, COID_PHIB, COID_FOM})
    if (rd->wanted[id] && src[id]) {
      checked.push_back({id, src[id]});
      columns.push_back({.id = id, .f = src[id]});
    }
  const tq_refl_kept kept =
      tq_refl_keep_rows(rules, obj->nrefl, obj->h, obj->k, obj->l, checked, "HKL", obj->file_name);
  tq_refl_fill_record(rd, rules, name, kept, obj->h, obj->k, obj->l, columns, obj->nrefl, report);
}
