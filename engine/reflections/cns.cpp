// CNS reflection files: NREFlection, ANOMalous and DECLare statements, then
// INDE records of h, k, l and NAME=value items, found by name. CNS reads its
// files as free format, a stream of words: a record may run over several
// lines and a line may hold several records.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "crystal/crystal.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

const char* const kReader = "tq_read_refdata_cns_file():";

// Items the reader knows, in the order records are searched.
enum cns_item {
  I_IOBS,
  I_SIGI,
  I_FOBS,
  I_FCALC,
  I_SIGMA,
  I_TEST,
  I_MAP_FOM,
  I_MAP_PHASE,
  I_MAP_SCALE,
  I_MAP_COEFF,
  I_N
};
const char* const kItemName[I_N] = {"IOBS", "SIGI",    "FOBS",      "FCALC",     "SIGMA",
                                    "TEST", "MAP_FOM", "MAP_PHASE", "MAP_SCALE", "MAP_COEFF"};
// Column ids each item feeds: amplitude (or value), then phase of a complex item.
const int kItemId[I_N][2] = {{COID_IOBS, 0},         {COID_SIGI, 0},
                             {COID_FOBS, COID_PHIB}, {COID_FC, COID_PHIC},
                             {COID_SIGF, 0},         {COID_TEST, 0},
                             {COID_MAP_FOM, 0},      {COID_MAP_PHASE, 0},
                             {COID_MAP_SCALE, 0},    {COID_MAP_COEFFA, COID_MAP_COEFFP}};

static_assert(I_N == TQ_CNS_NITEM);
using declarations = tq_cns_declarations;

void clear_arrays(cnsdata* o) {
  tq_refl_release(o->h);
  tq_refl_release(o->k);
  tq_refl_release(o->l);
  for (float*& v : o->value) tq_refl_release(v);
  tq_refl_release(o->TEST);
  o->nrefl = 0;
  o->anomalous = 0;
}

bool starts_nocase(const std::string& s, const char* prefix, int n) {
  return static_cast<int>(s.size()) >= n && !tq_strn_differs_nocase(s, prefix, n);
}

const char* const kRecordParser = "tq_parser_cns_record():";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A word's key: the text before its first "=" (a value may be glued to its
// key, "FOBS=12.5"), and the value so glued, if any, into *glued.
std::string key_of(const std::string& word, std::string* glued) {
  const std::size_t eq = word.find('=');
  if (eq == std::string::npos) {
    glued->clear();
    return word;
  }
  const std::size_t v = word.find_first_not_of('=', eq);
  *glued = v == std::string::npos ? std::string() : word.substr(v);
  return word.substr(0, eq);
}

bool same_nocase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && !tq_strn_differs_nocase(a, b, static_cast<int>(a.size()));
}

bool is_inde(const std::string& word) {
  return word.size() >= 4 && !tq_strn_differs_nocase(word, "INDE", 4);
}

// The words of a value after its key: the value glued to the key first,
// then the next words, past words of "=" signs alone (and the "=" signs
// that begin a word). False at the end of the text.
bool value_word(tq_cns_words& w, std::string* glued, std::string* value) {
  if (!glued->empty()) {
    *value = *glued;
    glued->clear();
    return true;
  }
  while (w.next(value)) {
    const std::size_t v = value->find_first_not_of('=');
    if (v == std::string::npos) continue;
    value->erase(0, v);
    return true;
  }
  return false;
}

// Whether a word looks like a number (the value of an item the reader does
// not take, left out with its key).
bool numberlike(const std::string& w) {
  const char c = w.empty() ? '\0' : w[0];
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
}

// The TEST item's value: "f"/"F" 1, "o"/"O" 0, else an integer (or a real
// rounded half to even when TEST is declared real); false when it does not
// read. A value that does not fit the 16-bit TEST field stops the run.
bool read_test(const std::string& val, bool real, const std::string& raw, int* test) {
  const char c = val[0];
  if (c == 'f' || c == 'F') {
    *test = 1;
    return true;
  }
  if (c == 'o' || c == 'O') {
    *test = 0;
    return true;
  }
  long long t = 0;
  if (real) {
    float x = 0.0f;
    if (!tq_whole_real(val.c_str(), &x)) return false;
    const double r = std::nearbyint(static_cast<double>(x));
    t = std::isfinite(r) && std::fabs(r) < 1e9 ? static_cast<long long>(r) : 1LL << 40;
  } else if (const char* end = tq_refl_scan_int(val.c_str(), &t); !end || *end) {
    return false;  // the value is one token: "1-2" is no flag
  }
  if (!tq_refl_fits<short>(t))
    tq_fail(kRecordParser, "TEST value %s does not fit its 16-bit field in line:\n%s\n",
            val.c_str(), raw.c_str());
  *test = static_cast<int>(t);
  return true;
}

// The item a DECLare statement declares (by its NAME), with its TYPE.
void declare(const std::string& name, const std::string& type, const char* file,
             declarations& d) {
  const bool comp = starts_nocase(type, "COMP", 4);
  if (starts_nocase(name, "IOBS", 4))
    d.declared[I_IOBS] = true;
  else if (starts_nocase(name, "SIGI", 4))
    d.declared[I_SIGI] = true;
  else if (starts_nocase(name, "FOBS", 4))
    d.declared[I_FOBS] = true, d.complex[I_FOBS] = comp;
  else if (starts_nocase(name, "FCALC", 5))
    d.declared[I_FCALC] = true, d.complex[I_FCALC] = comp;
  else if (starts_nocase(name, "SIGMA", 5))
    d.declared[I_SIGMA] = true;
  else if (starts_nocase(name, "TEST", 4))
    d.declared[I_TEST] = true, d.test_real = starts_nocase(type, "REAL", 4);
  else if (starts_nocase(name, "MAP_FOM", 7))
    d.declared[I_MAP_FOM] = true;
  else if (starts_nocase(name, "MAP_PHASE", 9))
    d.declared[I_MAP_PHASE] = true;
  else if (starts_nocase(name, "MAP_COEFF", 9)) {
    if (!comp)
      tq_fail(kReader,
              "MAP_COEFF should be defined as \"TYPE=COMP\", rather than \"%s\" in file \"%s\"",
              type.c_str(), file);
    d.declared[I_MAP_COEFF] = true;
    d.complex[I_MAP_COEFF] = true;
  } else if (starts_nocase(name, "MAP_SCALE", 9))
    d.declared[I_MAP_SCALE] = true;
}

// The statements that open a file, each by its first four letters.
bool is_statement(const std::string& key) {
  for (const char* s : {"NREF", "ANOM", "DECL", "GROU", "INDE"})
    if (starts_nocase(key, s, 4)) return true;
  return false;
}

// A statement's value: the word after its key (glued to it, or after "="
// signs), or an empty word at the end of the text.
std::string statement_value(tq_cns_words& w, std::string* glued) {
  std::string value;
  if (!value_word(w, glued, &value)) value.clear();
  return value;
}

// The words of a DECLare (or GROUp) statement up to its END: NAME= and
// TYPE= of a DECLare are kept. A statement left without END ends where the
// next statement begins.
void read_statement_keys(tq_cns_words& w, std::string* name, std::string* type) {
  std::string word, glued;
  while (w.peek(&word)) {
    const std::string key = key_of(word, &glued);
    if (is_statement(key)) return;
    w.next(&word);
    if (same_nocase(key, "END")) return;
    const bool is_name = starts_nocase(key, "NAME", 4), is_type = starts_nocase(key, "TYPE", 4);
    if (!is_name && !is_type && !starts_nocase(key, "DOMA", 4)) continue;
    std::string value = statement_value(w, &glued);
    if (is_name && name) *name = value;
    if (is_type && type) *type = value;
  }
}

// The header statements (NREFlection, ANOMalous, DECLare, GROUp) up to the
// first INDE word, read as CNS reads them: one stream of words, where a
// statement may share a line with others or follow a comment, and its
// keys may run over several lines. Other words are passed over.
void read_header(tq_cns_words& w, const char* file, cnsdata* obj, declarations& d,
                 long long* nref) {
  std::string word, glued;
  while (w.peek(&word)) {
    const std::string key = key_of(word, &glued);
    if (is_inde(key)) return;
    w.next(&word);
    if (starts_nocase(key, "ANOM", 4)) {
      const std::string val = statement_value(w, &glued);
      if (starts_nocase(val, "FAL", 3))
        obj->anomalous = 0;
      else if (starts_nocase(val, "TRU", 3))
        obj->anomalous = 1;
      else
        tq_fail(kReader, "Wrong value for ANOMalous=%s in line %d of cns file %s\n", val.c_str(),
                w.line_number(), file);
    } else if (starts_nocase(key, "DECL", 4)) {
      std::string name, type;
      read_statement_keys(w, &name, &type);
      declare(name, type, file, d);
    } else if (starts_nocase(key, "GROU", 4)) {
      read_statement_keys(w, nullptr, nullptr);
    } else if (starts_nocase(key, "NREF", 4)) {
      const std::string val = statement_value(w, &glued);
      long long n = 0;
      bool range = false;
      const char* e = tq_scan_whole_integer(val.c_str(), &n, &range);
      if (e && !*e && !range && n >= 0) {
        *nref = n;
      } else {
        *nref = -1;
        tq_warn("cns file %s gives NREFlection no count (\"%s=%s\"); the number of reflections "
                "read is not checked against it",
                file, key.c_str(), val.c_str());
      }
    }
  }
}

// The values read, item by item, in reflection order.
struct cns_values {
  std::vector<int> h, k, l, test;
  std::vector<float> vals[I_N][2];
};

// Each record gives each declared item once: values pair with reflections
// by position, so one left out (or given twice) would shift every later
// value onto the wrong reflection.
void check_record(const tq_cns_record& r, int n, const declarations& d, const char* file) {
  for (int it = 0; it < I_N; ++it)
    if (d.declared[it] && r.given[it] != 1)
      tq_fail(kReader, "Reflection %d of cns file %s gives item %s %s \n", n, file, kItemName[it],
              r.given[it] < 1 ? "not at all" : "more than once");
}

void take_record(const tq_cns_record& r, const declarations& d, cns_values& v) {
  v.h.push_back(r.h);
  v.k.push_back(r.k);
  v.l.push_back(r.l);
  for (int it = 0; it < I_N; ++it) {
    if (!d.declared[it]) continue;
    if (it == I_TEST) {
      v.test.push_back(r.test);
      continue;
    }
    v.vals[it][0].push_back(r.value[it][0]);
    if (d.complex[it]) v.vals[it][1].push_back(r.value[it][1]);
  }
}

// Items declared after `v` holds records: each record so far lacks them, so
// their values there are missing (NaN; a TEST flag 0, the work set), which
// is said. An item declared again as another kind (real or complex) would
// change what the records before it hold: that stops.
void declared_late(const declarations& before, const declarations& now, int line,
                   const char* file, cns_values& v) {
  const std::size_t n = v.h.size();
  std::string late;
  for (int it = 0; it < I_N; ++it) {
    if (before.declared[it] && now.complex[it] != before.complex[it])
      tq_fail(kReader, "cns file %s declares %s again, as %s, in line %d, after records that "
              "give it as %s\n", file, kItemName[it], now.complex[it] ? "COMPlex" : "REAL",
              line, before.complex[it] ? "COMPlex" : "REAL");
    if (before.declared[it] || !now.declared[it]) continue;
    if (it == I_TEST) {
      v.test.assign(n, 0);
    } else {
      v.vals[it][0].assign(n, std::numeric_limits<float>::quiet_NaN());
      if (now.complex[it]) v.vals[it][1].assign(n, std::numeric_limits<float>::quiet_NaN());
    }
    late += std::string(late.empty() ? "" : ", ") + kItemName[it];
  }
  if (!late.empty())
    tq_warn("cns file %s declares %s in line %d, after %zu records, which do not give it: "
            "its value is missing in those, and a reflection that lacks an item read is "
            "rejected%s",
            file, late.c_str(), line, n,
            now.declared[I_TEST] && !before.declared[I_TEST]
                ? " (a TEST flag is 0 there, the work set)"
                : "");
}

// The index after the INDE word: three whole numbers, in words of their own
// or glued by their signs ("1-2"); `rest` is what follows INDE's letters in
// its own word.
void read_index(tq_cns_words& w, std::string rest, tq_cns_record& out) {
  long long v[3];
  int got = 0;
  std::string word = std::move(rest);
  auto fail = [&]() {
    tq_fail(kRecordParser, "Failed to read HKL index from line:\n%s\n", w.line().c_str());
  };
  while (got < 3) {
    std::string none;
    if (word.empty() && !value_word(w, &none, &word)) fail();
    const char* q = word.c_str();
    while (got < 3 && *q) {
      q = tq_refl_scan_int(q, &v[got]);
      if (!q) fail();
      ++got;
    }
    if (*q) fail();  // a fourth number glued to the third
    word.clear();
  }
  for (long long x : v)
    if (x < -tq_refl_kIndexMax || x > tq_refl_kIndexMax)
      tq_fail(kRecordParser, "HKL index outside +-%lld in line:\n%s\n", tq_refl_kIndexMax,
              w.line().c_str());
  out.h = static_cast<int>(v[0]);
  out.k = static_cast<int>(v[1]);
  out.l = static_cast<int>(v[2]);
}

}  // namespace

tq_cns_words::tq_cns_words(const char* begin, const char* end, int first_line, const char* file)
    : p_(begin), end_(end), file_(file), number_(first_line - 1) {}

// Moves to the next word of the text (a new line when this one is used up),
// past comments; false at the end.
bool tq_cns_words::fill() {
  for (;;) {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (depth_ > 0) {
        depth_ += c == '{' ? 1 : c == '}' ? -1 : 0;
        ++at_;
      } else if (c == '{') {
        ++depth_;
        ++at_;
      } else if (c == '!') {
        at_ = text_.size();
      } else if (is_blank(c)) {
        ++at_;
      } else {
        return true;
      }
    }
    if (!tq_refl_text_line(p_, end_, text_, kReader, file_)) {
      if (depth_ > 0)
        tq_fail(kReader, "cns file %s ends inside a comment: a \"{\" is never closed by \"}\"\n",
                file_);
      return false;
    }
    ++number_;
    at_ = 0;
  }
}

bool tq_cns_words::peek(std::string* word) {
  if (!have_ahead_) {
    if (!fill()) return false;
    const std::size_t from = at_;
    while (at_ < text_.size() && !is_blank(text_[at_]) && text_[at_] != '!' && text_[at_] != '{')
      ++at_;
    ahead_.assign(text_, from, at_ - from);
    ahead_number_ = number_;
    have_ahead_ = true;
  }
  *word = ahead_;
  return true;
}

bool tq_cns_words::next(std::string* word) {
  if (!peek(word)) return false;
  have_ahead_ = false;
  // The peeked word's line is the one being split.
  if (ahead_number_ != taken_number_) {
    taken_line_ = text_;
    taken_number_ = ahead_number_;
  }
  return true;
}

bool tq_parser_cns_record(tq_cns_words& w, const tq_cns_declarations& d, tq_cns_record* rec) {
  tq_cns_record& out = *rec;
  out = tq_cns_record();
  std::string word;
  if (!w.next(&word)) return false;
  if (!is_inde(word))
    tq_fail(kRecordParser, "Failed to read HKL index from line:\n%s\n", w.line().c_str());
  // What follows INDE's letters in its word ("INDEx=1") starts the index.
  std::size_t i = 4;
  while (i < word.size() && std::isalpha(static_cast<unsigned char>(word[i]))) ++i;
  while (i < word.size() && word[i] == '=') ++i;
  read_index(w, word.substr(i), out);
  // Items up to the next record. A word the reader does not take as an
  // item (a name not declared, or not known, such as PA) is left out with
  // the numbers after it, its values; a number after a record's index or an
  // item's values with no word of its own is no part of the record.
  const char* after = "the index";
  bool skipping = false;
  std::string glued, value;
  // A header statement (a DECLare after the first records) ends the record
  // as the next INDE does: the reader takes it.
  while (w.peek(&word) && !is_statement(key_of(word, &glued))) {
    w.next(&word);
    const std::string key = key_of(word, &glued);
    int it = 0;
    while (it < I_N && !(d.declared[it] && same_nocase(key, kItemName[it]))) ++it;
    if (it == I_N) {
      if (!skipping && numberlike(key))
        tq_fail(kRecordParser, "Value %s after %s with no item name in line:\n%s\n",
                word.c_str(), after, w.line().c_str());
      skipping = true;
      continue;
    }
    skipping = false;
    after = kItemName[it];
    ++out.given[it];
    const int nvalues = it != I_TEST && d.complex[it] ? 2 : 1;
    for (int v = 0; v < nvalues; ++v) {
      // A complex item given its amplitude alone (FOBS= 100.5 SIGMA= 1.0)
      // has the phase 0, as CNS and cctbx read it.
      std::string ahead;
      if (v == 1 && glued.empty() &&
          (!w.peek(&ahead) || (ahead.find_first_not_of('=') != std::string::npos &&
                               !numberlike(ahead.substr(ahead.find_first_not_of('=')))))) {
        out.value[it][1] = 0.0f;
        break;
      }
      if (!value_word(w, &glued, &value))
        tq_fail(kRecordParser, "The file ends before the value of %s in line:\n%s\n",
                kItemName[it], w.line().c_str());
      // An item given whose value is no number (as a whole token) stops:
      // read by its head, or left out, it would be a silent wrong value.
      const bool ok = it == I_TEST ? read_test(value, d.test_real, w.line(), &out.test)
                                   : tq_whole_real(value.c_str(), &out.value[it][v]);
      if (!ok)
        tq_fail(kRecordParser, "Failed to read the value %s of %s in line:\n%s\n",
                value.c_str(), kItemName[it], w.line().c_str());
    }
  }
  return true;
}

cnsdata* tq_alloc_cnsdata() {
  return tq_new_record<cnsdata>("pnrh_cns");
}

void tq_free_cnsdata(cnsdata* obj) {
  tq_refl_free_file_record(obj, clear_arrays);
}

cnsdata* tq_new_cnsdata() {
  return tq_refl_new_file_record(tq_alloc_cnsdata, tq_set_refdata_cns);
}

void tq_delete_cnsdata() {
  tq_refl_delete_file_slot(&tqrefdata::cnsdata, tq_free_cnsdata);
}

int tq_read_refdata_cns_file(const char* path, cnsdata* obj, const tq_told_format* told) {
  // A second file read into the same object starts from an empty object.
  clear_arrays(obj);
  obj->file_name = path ? path : "";
  const char* file = obj->file_name.c_str();
  FILE* fp = tq_open_input(file);
  if (!fp)
    tq_fail(kReader, "Failed to open cns reflection file: %s\n%s\n", file,
            tq_open_failure(file).c_str());
  declarations d;
  cns_values v;
  long long nref = -1;
  {
    tq_text_bytes bytes(fp);
    std::fclose(fp);
    tq_cns_words words(bytes.begin(), bytes.end(), 1, file);
    read_header(words, file, obj, d, &nref);
    tq_cns_record r;
    for (;;) {
      if (!tq_parser_cns_record(words, d, &r)) break;
      check_record(r, static_cast<int>(v.h.size()) + 1, d, file);
      take_record(r, d, v);
      // Statements between records: an item declared there is given by the
      // records after it; those before it lack it (cctbx reads both).
      const declarations before = d;
      read_header(words, file, obj, d, &nref);
      declared_late(before, d, words.line_number(), file, v);
    }
    // No record at all: nothing to build, and likely a file of another
    // format, which is named.
    if (v.h.empty())
      tq_fail(kReader, "cns file %s holds no reflection record. %s\n", file,
              tq_refl_read_as_advice(told, TQ_FMT_CNS,
                                     "A CNS record is the word INDE, the indices h k l and the "
                                     "declared items (INDE 1 2 3 FOBS= 100.5 SIGMA= 1.0).")
                  .c_str());
  }
  if (nref >= 0 && nref != static_cast<long long>(v.h.size()))
    tq_warn("cns file %s says NREFlection=%lld but holds %zu reflections (INDE records); the %zu "
            "read are used",
            file, nref, v.h.size(), v.h.size());

  const int n = static_cast<int>(v.h.size());
  obj->nrefl = n;
  obj->h = tq_refl_array_of<int>(v.h, "prrcf_h");
  obj->k = tq_refl_array_of<int>(v.k, "prrcf_k");
  obj->l = tq_refl_array_of<int>(v.l, "prrcf_l");
  for (int it = 0; it < I_N; ++it) {
    if (!d.declared[it] || n == 0) continue;
    if (it == I_TEST) {
      obj->TEST = tq_refl_array_of<short>(v.test, "prrcf_test");
      continue;
    }
    for (int part = 0; part < (d.complex[it] ? 2 : 1); ++part)
      obj->value[kItemId[it][part]] = tq_refl_array_of<float>(v.vals[it][part], "prrcf_val");
  }
  return 0;
}

void tq_print_cnsdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->cnsdata) return;
  const cnsdata* o = rd->cnsdata;
  std::printf("\n\n");
  std::printf("*** begin to print CNS reflection data file ****\n");
  std::printf("CNS reflection data file: %s \n", o->file_name.c_str());
  std::printf("nref: %d \n", o->nrefl);
  std::printf(o->anomalous ? "ANOMalous=TRUe\n" : "ANOMalous=FALSe\n");
  for (int i = 0; i < o->nrefl; ++i) {
    std::string s = tq_format("INDE  %d  %d  %d ", o->h[i], o->k[i], o->l[i]);
    if (o->value[COID_IOBS]) s += tq_format("IOBS=%10.3f ", o->value[COID_IOBS][i]);
    if (o->value[COID_SIGI]) s += tq_format("SIGI=%10.3f ", o->value[COID_SIGI][i]);
    if (o->value[COID_FOBS] && o->value[COID_PHIB])
      s += tq_format("FOBS=%10.3f %10.3f ", o->value[COID_FOBS][i], o->value[COID_PHIB][i]);
    else if (o->value[COID_FOBS])
      s += tq_format("FOBS=%10.3f ", o->value[COID_FOBS][i]);
    if (o->value[COID_SIGF]) s += tq_format("SIGMA=%10.3f ", o->value[COID_SIGF][i]);
    if (o->TEST) s += tq_format("TEST=%5d ", o->TEST[i]);
    if (o->value[COID_MAP_FOM]) s += tq_format("MAP_FOM=%10.3f ", o->value[COID_MAP_FOM][i]);
    if (o->value[COID_MAP_PHASE]) s += tq_format("MAP_PHASE=%10.3f ", o->value[COID_MAP_PHASE][i]);
    if (o->value[COID_MAP_SCALE]) s += tq_format("MAP_SCALE=%10.3f ", o->value[COID_MAP_SCALE][i]);
    if (o->value[COID_MAP_COEFFA] && o->value[COID_MAP_COEFFP])
      s += tq_format("MAP_COEFF=%10.3f  %10.3f ", o->value[COID_MAP_COEFFA][i],
                     o->value[COID_MAP_COEFFP][i]);
    std::printf("%s\n", s.c_str());
  }
}

void tq_make_cns_obj(cnsdata* obj, const int* wanted, const std::string* labels,
                     const tq_map_coeffs& map) {
  static const char* name = "tq_make_cns_obj():";
  if (!obj) tq_fail(name, "cnsdata object is NULL.\n");
  if (!wanted || !labels) tq_fail(name, "column lables are not set up yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata object has not been created yet\n");
  if (rd->nrefl == 0) tq_fail(name, "refdata object has not been constructed yet.\n");
  clear_arrays(obj);
  const int n = rd->nrefl;
  obj->nrefl = n;
  obj->h = tq_refl_copy_of<int>(rd->h, n, "pmco_h");
  obj->k = tq_refl_copy_of<int>(rd->k, n, "pmco_k");
  obj->l = tq_refl_copy_of<int>(rd->l, n, "pmco_l");
  auto warn = [](const char* what) {
    tq_warn("need to write out %s, which has not been set up yet, ignored.", what);
  };
  auto put = [&](int id, const auto* src) {
    obj->value[id] = tq_refl_copy_of<float>(src, n, "pmco_val");
  };
  const struct {
    int id;
    const float* src;
    const char* what;
  } direct[] = {{COID_FOBS, rd->FOBS, "Fo"},        {COID_SIGF, rd->SIGF, "sigma(Fo)"},
                {COID_PHIB, rd->PHIB, "PhiB"},      {COID_IOBS, rd->IOBS, "Io"},
                {COID_SIGI, rd->SIGI, "sigma(Io)"}, {COID_HLA, rd->HLA, "HLA"},
                {COID_HLB, rd->HLB, "HLB"},         {COID_HLC, rd->HLC, "HLC"},
                {COID_HLD, rd->HLD, "HLD"}};
  for (const auto& c : direct) {
    if (!wanted[c.id]) continue;
    if (c.src)
      put(c.id, c.src);
    else
      warn(c.what);
  }
  if (wanted[COID_FOM]) {
    if (map.fom)
      put(COID_FOM, map.fom);
    else if (rd->FOM)
      put(COID_FOM, rd->FOM);
    else
      warn("FOM");
  }
  if (wanted[COID_MAP_FOM]) {
    if (map.fom)
      put(COID_MAP_FOM, map.fom);
    else
      warn("Map FOM");
  }
  if (wanted[COID_TEST]) {
    obj->TEST = tq_refl_test_flags<short>(rd, n, "pmco_test");
  }
  if (wanted[COID_FC] || wanted[COID_PHIC]) {
    if (!tq_refl_model_fcalc(n, wanted[COID_FC] ? &obj->value[COID_FC] : nullptr, "pmco_fc",
                             wanted[COID_PHIC] ? &obj->value[COID_PHIC] : nullptr, "pmco_phic"))
      warn("Fc and/or Phic");
  }
  if (wanted[COID_MAP_PHASE]) {
    if (map.phase)
      put(COID_MAP_PHASE, map.phase);
    else
      warn("Map Phase");
  }
  // A CNS map coefficient is one complex item, amplitude and phase
  // together: MAP_COEFF, or MAP_COEFFA with MAP_COEFFP (either alone is left
  // out, which the write command says).
  if (wanted[COID_MAP_COEFF] || (wanted[COID_MAP_COEFFA] && wanted[COID_MAP_COEFFP])) {
    if (map.amp && map.phase) {
      put(COID_MAP_COEFFA, map.amp);
      put(COID_MAP_COEFFP, map.phase);
    } else {
      warn("Map Coefficient");
    }
  }
}

namespace {

// A value in a field of `width`: with `decimals` decimals where they hold
// six significant digits or more, else with six significant digits, where
// fixed decimals would leave fewer or none (amplitudes on a scale far below
// 1, say). CNS reads values in free form, exponents included.
std::string cns_real(float v, int width, int decimals) {
  if (v == 0.0f || !std::isfinite(v) || std::fabs(v) >= std::pow(10.0f, 5 - decimals))
    return tq_format("%*.*f", width, decimals, v);
  return tq_format("%*.6g", width, v);
}

}  // namespace

void tq_write_refdata_cns_file(const cnsdata* o, const char* path) {
  static const char* name = "tq_write_refdata_cns_file():";
  if (!o) return;
  tqcell* cell = tq_need(tq_get_tqcell(), name, "tqcell object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), name, "tqspg object has not been created yet \n");
  FILE* fp = tq_open_output(path, false);
  if (!fp) tq_fail(name, "Failed to open file \"%s\" ", path);
  int z = 0;
  tq_get_z_value(&z);
  std::fprintf(fp, "! CELL %8.3f %8.3f %8.3f %7.2f %7.2f %7.2f %s    %d\n", cell->cell[0],
               cell->cell[1], cell->cell[2], cell->cell[3], cell->cell[4], cell->cell[5],
               spg->full_spg_name.c_str(), z);
  std::fprintf(fp, " NREFlection=%10d\n", o->nrefl);
  std::fprintf(
      fp, o->anomalous ? " ANOMalous=TRUE\n" : " ANOMalous=FALSe { equiv. to HERMitian=TRUE}\n");
  const float* const* v = o->value;
  auto decl = [&](const char* nm, const char* type) {
    std::fprintf(fp, " DECLare NAME=%-22s DOMAin=RECIprocal   TYPE=%s END\n", nm, type);
  };
  if (v[COID_IOBS]) decl("IOBS", "REAL");
  if (v[COID_SIGI]) decl("SIGI", "REAL");
  if (v[COID_FOBS]) decl("FOBS", v[COID_PHIB] ? "COMP" : "REAL");
  if (v[COID_SIGF]) decl("SIGMA", "REAL");
  if (o->TEST) decl("TEST", "INTE");
  if (v[COID_FC]) decl("FCALC", v[COID_PHIC] ? "COMP" : "REAL");
  if (v[COID_MAP_FOM]) decl("MAP_FOM", "REAL");
  if (v[COID_MAP_PHASE]) decl("MAP_PHASE", "REAL");
  if (v[COID_MAP_SCALE]) decl("MAP_SCALE", "REAL");
  if (v[COID_MAP_COEFFA] && v[COID_MAP_COEFFP]) decl("MAP_COEFF", "COMP");
  for (int i = 0; i < o->nrefl; ++i) {
    std::string rec = tq_format(" INDE %5d %5d %5d ", o->h[i], o->k[i], o->l[i]);
    int counter = static_cast<int>(rec.size());
    // The nominal widths govern the wrapping, whatever a value prints as.
    auto item = [&](int width, const std::string& text) {
      if (counter + width >= 80) {
        rec += "\n" + std::string(19, ' ');
        counter = 19;
      }
      rec += text;
      counter += width;
    };
    if (v[COID_IOBS]) item(18, "IOBS=" + cns_real(v[COID_IOBS][i], 12, 4) + " ");
    if (v[COID_SIGI]) item(18, "SIGI=" + cns_real(v[COID_SIGI][i], 12, 4) + " ");
    if (v[COID_FOBS] && v[COID_PHIB])
      item(31, "FOBS=" + cns_real(v[COID_FOBS][i], 12, 4) + tq_format(" %12.4f ", v[COID_PHIB][i]));
    else if (v[COID_FOBS])
      item(18, "FOBS=" + cns_real(v[COID_FOBS][i], 12, 4) + " ");
    if (v[COID_FC] && v[COID_PHIC])
      item(32, "FCALC=" + cns_real(v[COID_FC][i], 12, 4) + tq_format(" %12.4f ", v[COID_PHIC][i]));
    else if (v[COID_FC])
      item(19, "FCALC=" + cns_real(v[COID_FC][i], 12, 4) + " ");
    if (v[COID_SIGF]) item(19, "SIGMA=" + cns_real(v[COID_SIGF][i], 12, 4) + " ");
    if (o->TEST) item(12, tq_format("TEST=%6d ", o->TEST[i]));
    if (v[COID_MAP_FOM]) item(19, tq_format("MAP_FOM=%10.3f ", v[COID_MAP_FOM][i]));
    if (v[COID_MAP_PHASE]) item(21, tq_format("MAP_PHASE=%10.3f ", v[COID_MAP_PHASE][i]));
    if (v[COID_MAP_SCALE]) item(21, "MAP_SCALE=" + cns_real(v[COID_MAP_SCALE][i], 10, 3) + " ");
    if (v[COID_MAP_COEFFA] && v[COID_MAP_COEFFP])
      item(32, "MAP_COEFF=" + cns_real(v[COID_MAP_COEFFA][i], 10, 3) + tq_format(" %10.3f ", v[COID_MAP_COEFFP][i]));
    std::fprintf(fp, "%s\n", rec.c_str());
  }
  if (!tq_close_output(fp)) tq_fail(name, "Failed to write file \"%s\" \n", path);
}

void tq_build_tqrefdata_cns(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = " tq_build_tqrefdata_cns():";
  if (!rd) tq_fail(name, " The reflection data object has not been created yet \n");
  const cnsdata* obj = rd->cnsdata;
  if (!obj) tq_fail(name, " CNS reflection data object has been created yet. \n");
  const auto [res, cell] = tq_refl_build_needs(name, reject);
  tq_refl_need_indices(name, " CNS reflection data", obj->h, obj->k, obj->l);

  auto present = [&](int id) {
    return id == COID_TEST ? obj->TEST != nullptr : obj->value[id] != nullptr;
  };
  static const int kWarnOrder[] = {4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17, 16, 18, 19,
                                   21, 20, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
  std::vector<std::string> have;
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id)
    if (present(id)) have.push_back(tq_coid_word(id));
  // A file of intensities without amplitudes gives FOBS and SIGF made of
  // them (the build's common rule, below): no warning for those.
  const bool make = !obj->value[COID_FOBS] && obj->value[COID_IOBS] && obj->value[COID_SIGI] &&
                    obj->nrefl > 0;
  for (int id : kWarnOrder)
    if (rd->wanted[id] && !present(id) && !(make && (id == COID_FOBS || id == COID_SIGF))) {
      tq_refl_warn_missing_label("CNS", id, tq_coid_word(id), have);
    }
  bool build[TQ_NCOID + 1] = {};
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) build[id] = rd->wanted[id] && present(id);
  if (rd->wanted[COID_MAP_COEFF]) {
    if (present(COID_MAP_COEFFA) && present(COID_MAP_COEFFP))
      build[COID_MAP_COEFFA] = build[COID_MAP_COEFFP] = true;
    else {
      tq_refl_warn_missing_label("CNS", COID_MAP_COEFF, "MAP_COEFF", have);
    }
  } else {
    for (int id : {COID_MAP_COEFFA, COID_MAP_COEFFP})
      if (rd->wanted[id] && !present(id)) {
        tq_refl_warn_missing_label("CNS", id, tq_coid_word(id), have);
      }
  }
  for (int id : {COID_IC, COID_BATCH})
    if (rd->wanted[id]) {
      tq_refl_warn_missing_label("CNS", id, tq_coid_word(id), have);
    }

  auto src = [&](int id) -> const float* { return build[id] ? obj->value[id] : nullptr; };
  tq_reject_rules rules = tq_make_reject_rules(reject, res, cell, src(COID_FOBS), src(COID_SIGF),
                                               src(COID_IOBS), src(COID_SIGI));
  if (report) rules.report();
  tq_refl_columns cols;
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    if (!build[id]) continue;
    if (id == COID_TEST) {
      cols.copied.push_back({.id = id, .s = obj->TEST});
      continue;
    }
    cols.checked.push_back({id, obj->value[id]});
    if (tq_coid_float_slot(rd, id)) cols.copied.push_back({.id = id, .f = obj->value[id]});
  }
  // Intensities without FOBS give it (a SIGMA read gives way to the sigma
  // made with the amplitudes).
  tq_refl_made_amplitudes made;
  if (!obj->value[COID_FOBS])
    tq_refl_amplitudes_of_intensities(
        rd, rules, {obj->nrefl, obj->value[COID_IOBS], obj->value[COID_SIGI], "CNS", obj->file_name},
        made, cols);
  const tq_refl_kept kept = tq_refl_keep_rows(rules, obj->nrefl, obj->h, obj->k, obj->l,
                                              cols.checked, "CNS", obj->file_name);
  tq_refl_fill_record(rd, rules, name, kept, obj->h, obj->k, obj->l, cols.copied, obj->nrefl,
                      report);
}
