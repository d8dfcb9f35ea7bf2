// The space-group database spgbase.dat and the texts it is written in:
// operator texts ("-x+1/2,y+1/2,-z"), asymmetric-unit limits ("0<=x<1/2"),
// the operator lists of one entry, the lookup by number, name or operator
// set, and the fill of the space-group record from the entry found.
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/numbers.hpp"
#include "crystal/cell_compare.hpp"
#include "crystal/crystal.hpp"

namespace {

// No real space group has more operators than this (the largest has 192);
// a longer list is a damaged database or operator input.
constexpr int kMaxOperators = 1000;
// The bound also keeps the rounding of a denominator to int in range, and it is exact as a float,
// so the comparison in read_denominator is not blurred.
constexpr int kMaxDenominator = 1000000;

// The cast matters: the C character tests are undefined for a negative char, which a byte above
// 127 can be.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Digits and points from p on (the number grammar of both texts).
std::string take_number(const char*& p) {
  // No grammar is checked here. "1.2.3" comes back whole and is left for the caller's conversion
  // to refuse, and p ends on the first character after the token.
  const char* start = p;
  while (*p && (is_digit(*p) || *p == '.')) ++p;
  return std::string(start, p);
}

// The denominator after a "/": blanks skipped, then the next character and
// the digits and points after it.
std::string take_denominator(const char*& p) {
  while (*p == ' ') ++p;
  const char* start = p;
  // The first character is taken whatever it is, so "1/-2" gives the token "-2" rather than an
  // empty one and the message can name it. At the end of the text nothing is taken, so p never
  // passes the terminator.
  if (*p) ++p;
  while (*p && (is_digit(*p) || *p == '.')) ++p;
  return std::string(start, p);
}

float read_float(const char* who, const std::string& token) {
  float v = 0.0f;
  // The lines after a tq_fail count on it not returning: here v would otherwise go back as 0 or as
  // a value that is not finite.
  if (!tq_whole_real(token.c_str(), &v) || !std::isfinite(v))
    tq_fail(who, "Failed to get float value from %s\n", token.c_str());
  return v;
}

float read_denominator(const char* who, const char* text, const std::string& token) {
  float d = read_float(who, token);
  // Zero must be refused because the caller divides by the result. Writing the test as !(d > 0)
  // refuses a NaN as well.
  if (!(d > 0.0f) || d > static_cast<float>(kMaxDenominator))
    tq_fail(who, "Invalid denominator %s in %s\n", token.c_str(), text);
  return d;
}

// The three alphabets share the columns, so "x", "h" and "a" are all column 0, in either case. Any
// other character gives -1, which the operator parser reads as "no axis here".
int column_of(char c) {
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'x':
    case 'h':
    case 'a':
      return 0;
    case 'y':
    case 'k':
    case 'b':
      return 1;
    case 'z':
    case 'l':
    case 'c':
      return 2;
    default:
      return -1;
  }
}

bool starts_nocase(const std::string& line, const char* key) {
  // Only the length of the key is compared, so whatever follows it on the line is ignored. A
  // caller that needs the whole line to match has to compare it another way.
  return strncasecmp(line.c_str(), key, std::strlen(key)) == 0;
}

// Distinct denominators other than 1 of one row, from a list of triples.
void collect_denominators(const int (*denoms)[3], int n, int axis, int* count, int** out) {
  // The list keeps the order of first appearance: 2, 1, 2, 3 along an axis gives 2, 3 and a count
  // of 2. The size is a cap on distinct values; further ones are dropped rather than written past
  // the array.
  int distinct[3 * kMaxOperators];
  int m = 0;
  for (int i = 0; i < n; ++i) {
    int d = denoms[i][axis];
    if (d == 1) continue;
    bool seen = false;
    for (int j = 0; j < m; ++j) seen = seen || distinct[j] == d;
    if (!seen && m < 3 * kMaxOperators) distinct[m++] = d;
  }
  *count = m;
  *out = nullptr;
  // With nothing but ones, or with n = 0, the result is a null pointer and a count of 0. With n =
  // 0 the list is not read, so `denoms` may then be null. The block belongs to the record and is
  // released by discard_fill.
  if (m > 0) {
    *out = static_cast<int*>(xmalloc(sizeof(int) * m, "pnp_spgtn"));
    for (int j = 0; j < m; ++j) (*out)[j] = distinct[j];
  }
}

tqspg* spg_or_fail(const char* who) {
  tqspg* spg = tq_need(tq_get_tqspg(), who, " The space group object has not been created yet \n");
  return spg;
}

template <class T>
T* alloc_array(int n, const char* tag) {
  // No elements means a null pointer, which free_array accepts, so the record's arrays can be
  // released without asking whether they were ever filled.
  if (n <= 0) return nullptr;
  return static_cast<T*>(xmalloc(tq_checked_bytes(n, sizeof(T), tag), tag));
}

void free_array(void* p) {
  if (p) xfree(p);
}

// Forgets what an earlier fill stored in the record (the user's SPGN, SYMP and
// SYMC inputs stay).
void discard_fill(tqspg* spg) {
  spg->spg_id = 0;
  spg->laue_id = 0;
  spg->patterson_id = 0;
  spg->crystal_system_id = 0;
  spg->short_spg_name.clear();
  spg->full_spg_name.clear();
  spg->schoenflies_name.clear();
  spg->short_pg_name.clear();
  spg->crystal_system_name.clear();
  spg->patterson_name.clear();
  spg->laue_name.clear();
  spg->xyzasu_des.clear();
  spg->hklasu_des.clear();
  spg->symm_oper_string_prim.clear();
  spg->symm_oper_string_cent.clear();
  free_array(spg->symm_oper_matrix_prim);
  free_array(spg->symm_oper_matrix_cent);
  free_array(spg->symm_oper_matrix);
  free_array(spg->symm_oper_matrix_inv);
  free_array(spg->symm_oper_utran);
  free_array(spg->symm_oper_utran_inv);
  free_array(spg->tnx);
  free_array(spg->tny);
  free_array(spg->tnz);
  // The pointers are cleared along with the blocks because the next fill starts by calling this
  // function again on the same record; a pointer left standing would be freed twice.
  spg->symm_oper_matrix_prim = spg->symm_oper_matrix_cent = nullptr;
  spg->symm_oper_matrix = spg->symm_oper_matrix_inv = nullptr;
  spg->symm_oper_utran = spg->symm_oper_utran_inv = nullptr;
  spg->tnx = spg->tny = spg->tnz = nullptr;
  spg->ntnx = spg->ntny = spg->ntnz = 0;
  spg->n_symm_opers_prim = spg->n_symm_opers_cent = spg->n_symm_opers = 0;
  // fill_asu_limits appends at these counts, so they have to be back at 0 before it runs. The
  // entries themselves fall back to 1, the denominator of a whole number.
  spg->n_asu_denom_x = spg->n_asu_denom_y = spg->n_asu_denom_z = 0;
  for (int i = 0; i < 2; ++i) spg->asu_denom_x[i] = spg->asu_denom_y[i] = spg->asu_denom_z[i] = 1;
  for (int& c : spg->centric_oper) c = -1;
  for (int& e : spg->epsilon_zone) e = 0;
}

// Deleter for a unique_ptr, which does not call it for a null pointer, so a failed fopen can be
// held in one too.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The eight text values of one entry.
struct entry_texts {
  std::string sspg, fspg, pg, crysym, pat, laue, xyzasu, hklasu;
  void clear() { *this = entry_texts(); }
};

// The asymmetric-unit box of the entry ("0<=x<1/2; 0<=y<1; 0<=z<=1/4") and
// the denominators of its limits; the whole cell without a description.
void fill_asu_limits(const char* who, tqspg* spg, int number, const std::string& xyzasu) {
  if (xyzasu.empty()) {
    tq_set_tqasu_limit(0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f);
    return;
  }
  spg->xyzasu_des = xyzasu;
  std::string part[3];
  // Parts beyond the third are counted but not stored, so a text with too many limits is refused
  // below without writing past `part`. A semicolon after the last limit counts as well: it opens a
  // fourth, empty part.
  int nparts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = xyzasu.find(';', start);
    if (nparts < 3)
      part[nparts] = xyzasu.substr(start, semi == std::string::npos ? semi : semi - start);
    ++nparts;
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (nparts != 3)
    tq_fail(who, " Asymmetric-unit description of space group %d is not three limits: %s \n",
            number, xyzasu.c_str());
  float lo[3], up[3];
  // Denominators other than 1 are appended per axis, lower limit first. "0<=x<1/2" stores 2 with a
  // count of 1, while "1/4<=x<=3/4" stores 4 twice. Two limits per axis fill at most the two
  // entries that discard_fill resets, provided the counts start at 0.
  int* slots[3] = {spg->asu_denom_x, spg->asu_denom_y, spg->asu_denom_z};
  int* counts[3] = {&spg->n_asu_denom_x, &spg->n_asu_denom_y, &spg->n_asu_denom_z};
  for (int a = 0; a < 3; ++a) {
    // The parsed limits already carry a shift of 1e-5, which the check below allows for: "z<=1"
    // arrives as about 1.00001 and passes, "z<=0" arrives as 0.00001 and passes, and "z<0" arrives
    // below zero and stops.
    int d[2];
    tq_parse_asu_limits(part[a].c_str(), &lo[a], &up[a], d);
    // An upper limit outside the cell leaves no box to search in.
    if (!(up[a] > 0.0f && up[a] <= 1.0f + 2e-5f))
      tq_fail(who, " Asymmetric-unit limit out of the cell in space group %d: %s \n", number,
              part[a].c_str());
    for (int e = 0; e < 2; ++e)
      if (d[e] != 1) slots[a][(*counts[a])++] = d[e];
  }
  tq_set_tqasu_limit(lo[0], up[0], lo[1], up[1], lo[2], up[2]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

namespace {

// The operator grammar of tq_parse_spg_symm_oper; false, with the message
// its stop gives in `error`, for a text that is no operator. Each of the
// three rows is a sum of terms in any order, as programs write them
// ("-x+1/2", "1/2-x", "+1/2+x", "x+0.5"): a term is a signed number or
// fraction, an axis (x y z, h k l, or a b c with an optional "*"), or a
// number times an axis ("2x", "1/2*x"). A term without an axis is the
// translation of its row; the denominator of the row is that of its
// fraction.
bool parse_symm_oper(const char* text, double* m, int* denom, std::string& error) {
  if (!text) text = "";
  // Terms are added into the matrix, so it has to start at zero. The last row stays 0 0 0 1, which
  // lets the operators be multiplied and inverted as 4x4 matrices.
  for (int i = 0; i < 16; ++i) m[i] = 0.0;
  m[15] = 1.0;
  denom[0] = denom[1] = denom[2] = 1;
  auto refuse = [&](const std::string& why) {
    error = std::string("Operator ") + text + " " + why + "\n";
    return false;
  };
  // A number is the whole of its digits and points ("1.2.3" is none).
  auto value = [&](const std::string& token, double* v) {
    if (!tq_whole_real(token.c_str(), v) || !std::isfinite(*v)) {
      error = "Failed to get float value from " + token + "\n";
      return false;
    }
    return true;
  };
  auto skip_blanks = [](const char*& q) {
    while (*q && is_space(*q)) ++q;
  };

  const char* p = text;
  int row = 0;
  // The outer loop takes one row per turn and the inner loop one term. For "-x+1/2" the first term
  // has sign -1 and no number, so column 0 gets -1; the "+" keeps the inner loop going, and the
  // second term adds 0.5 to the translation and sets the denominator of the row to 2.
  for (;;) {
    for (;;) {
      skip_blanks(p);
      double sign = 1.0;
      // One sign belongs to a term. In "--x" the second "-" is neither a number nor an axis, so
      // the text is refused.
      if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1.0 : 1.0;
      skip_blanks(p);
      double number = 1.0, den = 1.0;
      bool has_number = false;
      if (is_digit(*p) || *p == '.') {
        if (!value(take_number(p), &number)) return false;
        has_number = true;
        skip_blanks(p);
        if (*p == '/') {
          ++p;
          const std::string token = take_denominator(p);
          if (!value(token, &den)) return false;
          if (!(den > 0.0) || den > kMaxDenominator)
          {
            error = "Invalid denominator " + token + " in " + text + "\n";
            return false;
          }
          skip_blanks(p);
        }
        if (*p == '*') {
          ++p;
          skip_blanks(p);
        }
      }
      // The column is looked up after the optional number, so "x", "2x" and "1/2*x" take the same
      // path, with 1 standing in for a number that is not written.
      const int col = *p ? column_of(*p) : -1;
      if (col >= 0) {
        const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(*p++)));
        // The star of "a*" is part of the axis name and is swallowed here. "x*" has no such form:
        // its star is left over and refused below as neither a sign nor a comma.
        if ((lc == 'a' || lc == 'b' || lc == 'c') && *p == '*') ++p;
        m[row * 4 + col] += sign * number / den;
      } else if (has_number) {
        m[row * 4 + 3] += sign * number / den;
        // Only a term without an axis sets the denominator, so the 2 of "1/2*x" is not recorded. A
        // decimal has no fraction to take it from: "x+0.5" gives the translation 0.5 and leaves
        // the denominator at 1.
        denom[row] = static_cast<int>(std::lround(den));
      } else {
        return refuse(*p ? std::string("has '") + *p + "' where a number or an axis is due"
                         : std::string("ends where a number or an axis is due"));
      }
      skip_blanks(p);
      // A further term needs a sign in front of it, so "x y" ends the row at the "y" and is
      // refused there.
      if (*p != '+' && *p != '-') break;
    }
    if (*p == '\0') break;
    if (*p != ',') return refuse(std::string("has '") + *p + "' where a sign or a comma is due");
    // A fourth row would be written past the matrix.
    if (row == 2) return refuse("has more than three rows");
    ++row;
    ++p;
  }
  // A missing row would leave a zero row: no symmetry operator has one.
  if (row < 2) return refuse("has fewer than three rows");
  return true;
}

}  // namespace

// The stopping form of the parser: a bad text ends in tq_fail with the parser's message. It needs
// room for 16 doubles in `m`, accepts a null `denom`, and leaves the translation as written, so
// "x-1/4" keeps -0.25. tq_read_symop_text returns false instead of stopping.
int tq_parse_spg_symm_oper(const char* text, double* m, int* denom) {
  const char* who = "tq_parse_spg_symm_oper():";
  if (!m) tq_fail(who, "The rotran is NULL \n");
  int den_local[3];
  std::string error;
  if (!parse_symm_oper(text, m, denom ? denom : den_local, error))
    tq_fail(who, "%s", error.c_str());
  return 0;
}

// Returns false for a text that is no operator, without a message and with `op` untouched. Unlike
// tq_parse_spg_symm_oper it wraps the translation into the cell, so "x-1/4" gives 0.75, and it
// hands over just the three rows of four.
bool tq_read_symop_text(const char* text, tq_symop_rows* op) {
  double m[16];
  int denom[3];
  std::string error;
  if (!parse_symm_oper(text, m, denom, error)) return false;
  tq_wrap_oper_translation(m);
  for (int i = 0; i < 12; ++i) (*op)[static_cast<std::size_t>(i)] = m[i];
  return true;
}

// One scan with one set of working values. They describe the limit being read; the axis letter
// stores them as the lower limit and resets them, and the end of the text stores what has gathered
// since as the upper one. "0<=x<1/2" gives -0.00001 and 0.49999 with denominators 1 and 2, so a
// plain comparison with the limits honours "<=" and "<".
int tq_parse_asu_limits(const char* text, float* lower, float* upper, int* denom) {
  const char* who = "tq_parse_asu_limits():";
  if (!text) text = "";
  float sign = 1.0f, number = 1.0f, den = 1.0f;
  bool incl = false;
  *lower = 0.0f;
  denom[0] = denom[1] = 1;
  const char* p = text;
  while (*p) {
    char c = *p;
    if (is_space(c) || c == ';' || c == '<') {
      ++p;
    } else if (c == '+' || c == '-') {
      sign = c == '-' ? -1.0f : 1.0f;
      ++p;
    } else if (c == '=') {
      // Only "=" makes a limit inclusive; "<" is skipped as a separator. The flag widens the limit
      // by 1e-5, and without it the limit is narrowed by as much.
      incl = true;
      ++p;
    } else if (is_digit(c)) {
      number = read_float(who, take_number(p));
    } else if (c == '/') {
      ++p;
      den = read_denominator(who, text, take_denominator(p));
    } else {
      ++p;
      // The loop stops at the terminator before this test, which matters because strchr would also
      // find a zero character. Letters outside the list are skipped.
      if (std::strchr("xyzhklXYZHKL", c)) {
        *lower = sign * number / den + (incl ? -1e-5f : 1e-5f);
        denom[0] = static_cast<int>(std::lround(den));
        // Without this reset the upper limit would inherit from the lower one: in "1/4<=x<1" the 4
        // would still divide the 1.
        sign = 1.0f;
        number = 1.0f;
        den = 1.0f;
        incl = false;
      }
    }
  }
  *upper = sign * number / den + (incl ? 1e-5f : -1e-5f);
  denom[1] = static_cast<int>(std::lround(den));
  return 0;
}

void tq_blank_quotes(std::string& s) {
  for (char& c : s)
    if (c == '\'' || c == '"') c = ' ';
}

// Blanks and quotes are dropped from both names and case is ignored, so "P 21 21 21" matches
// "p212121". A null name matches nothing.
int tq_match_spg_name(const char* a, const char* b) {
  if (!a || !b) return 0;
  std::string x(a), y(b);
  tq_to_upper_case(x);
  tq_to_upper_case(y);
  tq_blank_quotes(x);
  tq_blank_quotes(y);
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < x.size() && is_space(x[i])) ++i;
    while (j < y.size() && is_space(y[j])) ++j;
    // Both names must run out together, so the beginning of a longer name is no match: "P 21" does
    // not find "P 21 21 21".
    if (i == x.size() || j == y.size()) return i == x.size() && j == y.size();
    if (x[i] != y[j]) return 0;
    ++i;
    ++j;
  }
}

// ---------------------------------------------------------------------------
// Operator lists and sets
// ---------------------------------------------------------------------------

void tq_wrap_oper_translation(double* m) {
  for (int r = 0; r < 3; ++r) {
    double t = m[r * 4 + 3];
    // Subtracting the floor brings negative and large shifts alike into the cell: -0.25 becomes
    // 0.75 and 1.5 becomes 0.5. Operators that differ by whole cells then compare equal.
    t -= std::floor(t);
    // A tiny negative value rounds up to exactly 1 after the shift.
    if (t >= 1.0) t = 0.0;
    m[r * 4 + 3] = t;
  }
}

void tq_insert_symoperstrmats(tqsymoper_list* list, const char* text, const double* matrix,
                              const int* denom) {
  if (!list) tq_fail(" tq_insert_symoperstrmats():", " this is a NULL pointer \n");
  auto* node = tq_new_record<tqsymoper_node>("pnp_spgnode");
  node->text = text ? text : "";
  std::memcpy(node->matrix, matrix, sizeof node->matrix);
  std::memcpy(node->denom, denom, sizeof node->denom);
  // New nodes go to the front, so the list runs backwards from the order of insertion. Code that
  // needs the database's order, such as tq_fill_spg, has to count its index down while walking it.
  node->next = list->head;
  list->head = node;
  ++list->n;
}

void tq_clear_symoper_list(tqsymoper_list* list) {
  if (!list) return;
  tqsymoper_node* node = list->head;
  while (node) {
    // The successor is read before the node is released. Head and count are reset afterwards, so
    // the list can be filled again, as the database scan does for one entry after another.
    tqsymoper_node* next = node->next;
    tq_delete_record(node);
    node = next;
  }
  list->head = nullptr;
  list->n = 0;
}

// A weighted sum of the twelve entries that screens out most unequal pairs cheaply. The identity
// gives 1100 + 2200 = 3300, and a shift of 1/2 along x adds 3000 * 0.5 = 1500. Different operators
// can share a key, since the first entry has weight 0, so equal keys still need tq_same_symoper.
double tq_symoper_hash(const double* m) {
  double key = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) key += m[i * 4 + j] * (100.0 * i + 1000.0 * j);
  return key;
}

// Compares the three upper rows within 1e-10. Translations must be wrapped beforehand, because 0
// and 1 count as different here.
int tq_same_symoper(const double* a, const double* b) {
  for (int i = 0; i < 12; ++i)
    if (std::fabs(a[i] - b[i]) > 1e-10) return 0;
  return 1;
}

// True when the n given operators are the products of the centring and primitive operators, in any
// order. The counts must agree first; then each given operator has to claim a product of its own,
// so n claims use up the whole set. The translations in `mats` must already be wrapped, as those
// of the products are.
int tq_match_symoper_sets(int n, const tq_mat4* mats, const tqsymoper_list* prim,
                          const tqsymoper_list* cent) {
  if (!prim || !cent || n != prim->n * cent->n || n <= 0) return 0;
  tq_scratch<double> prod(static_cast<std::size_t>(n) * 16, "pnp_spgmt");
  tq_scratch<double> keys(n, "pnp_spgmt");
  tq_scratch<char> used(n, "pnp_spgmt");
  int k = 0;
  for (const tqsymoper_node* c = cent->head; c; c = c->next)
    for (const tqsymoper_node* p = prim->head; p; p = p->next, ++k) {
      double* out = &prod[static_cast<std::size_t>(k) * 16];
      tq_mat4_multiply(out, c->matrix, p->matrix);
      tq_wrap_oper_translation(out);
      keys[k] = tq_symoper_hash(out);
      used[k] = 0;
    }
  for (int i = 0; i < n; ++i) {
    double key = tq_symoper_hash(mats[i]);
    bool found = false;
    for (int j = 0; j < n && !found; ++j) {
      // A product can be claimed once. Without `used`, a list holding the identity twice could
      // pass for a group of two different operators.
      if (used[j] || keys[j] != key) continue;
      if (tq_same_symoper(mats[i], &prod[static_cast<std::size_t>(j) * 16])) {
        used[j] = 1;
        found = true;
      }
    }
    if (!found) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Fill from one entry
// ---------------------------------------------------------------------------

int tq_fill_spg(int number, const std::string& short_name, const std::string& full_name,
                const std::string& pg_name, const std::string& crysym, const std::string& patname,
                const std::string& launame, const std::string& xyzasu, const std::string& hklasu,
                tqsymoper_list* prim, tqsymoper_list* cent) {
  const char* who = " tq_fill_spg():";
  tqspg* spg = spg_or_fail(who);
  // An earlier fill is dropped before anything is stored: the search for the crystal system, the
  // appended denominators and the new arrays all rely on the zeros and null pointers this leaves.
  // The operator lists are only read and their contents copied, so the caller still has to clear
  // them.
  discard_fill(spg);
  spg->spg_id = number;
  if (!short_name.empty()) spg->short_spg_name = short_name;
  if (!full_name.empty()) spg->full_spg_name = full_name;
  if (!pg_name.empty()) spg->short_pg_name = pg_name;
  if (!crysym.empty()) spg->crystal_system_name = crysym;

  // An entry without a crystal system is outside the format: stop rather
  // than carry a group with no system.
  if (crysym.empty()) tq_fail(who, " Space group %d has no crystal system \n", number);
  // The order fixes the number stored: position plus one, so triclinic is 1 and cubic is 8. Zero
  // is kept for "not recognised", which is what the loop and the check after it test for.
  static const char* const systems[] = {"triclinic",    "monoclinic", "orthorhombic", "tetragonal",
                                        "rhombohedral", "trigonal",   "hexagonal",    "cubic"};
  for (int i = 0; i < 8 && spg->crystal_system_id == 0; ++i)
    if (starts_nocase(crysym, systems[i])) spg->crystal_system_id = i + 1;
  if (spg->crystal_system_id == 0)
    tq_fail(who, " Not a standard crystal system: %s \n", crysym.c_str());

  if (!patname.empty()) spg->patterson_name = patname;
  if (!launame.empty()) spg->laue_name = launame;

  fill_asu_limits(who, spg, number, xyzasu);
  if (!hklasu.empty()) spg->hklasu_des = hklasu;

  // A missing list counts as empty and is refused just below, which is why cent->head and
  // prim->head are used further on without a null check.
  int nc = cent ? cent->n : 0;
  int np = prim ? prim->n : 0;
  if (nc <= 0 || np <= 0 || nc * np > kMaxOperators)
    tq_fail(who, " Space group %d has %d centring and %d primitive operators \n", number, nc, np);
  spg->n_symm_opers_cent = nc;
  spg->n_symm_opers_prim = np;
  spg->symm_oper_matrix_cent = alloc_array<tq_mat4>(nc, "pnp_spgmat");
  spg->symm_oper_matrix_prim = alloc_array<tq_mat4>(np, "pnp_spgmat");
  spg->symm_oper_string_cent.assign(nc, std::string());
  spg->symm_oper_string_prim.assign(np, std::string());
  // One block holds the denominators of both lists, the centring operators in rows 0 to nc - 1 and
  // the primitive ones from row nc on, so that collect_denominators can go over them in one call
  // per axis.
  tq_scratch<int> tri(static_cast<std::size_t>(nc + np) * 3, "pnp_spgden");
  auto* triples = reinterpret_cast<int(*)[3]>(tri.get());
  // The lists were built from the front, so the head is the operator read last. Counting the index
  // down puts the operators back in the order of the database, with the first one at index 0.
  int idx = nc - 1;
  for (const tqsymoper_node* n = cent->head; n; n = n->next, --idx) {
    spg->symm_oper_string_cent[idx] = n->text;
    std::memcpy(spg->symm_oper_matrix_cent[idx], n->matrix, sizeof(tq_mat4));
    std::memcpy(triples[idx], n->denom, sizeof n->denom);
  }
  idx = np - 1;
  for (const tqsymoper_node* n = prim->head; n; n = n->next, --idx) {
    spg->symm_oper_string_prim[idx] = n->text;
    std::memcpy(spg->symm_oper_matrix_prim[idx], n->matrix, sizeof(tq_mat4));
    std::memcpy(triples[nc + idx], n->denom, sizeof n->denom);
  }
  // For centring "x+1/2,y+1/2,z" with primitive "-x,y+1/2,-z+1/4" these give 2 for x, 2 for y and
  // 4 for z.
  collect_denominators(triples, nc + np, 0, &spg->ntnx, &spg->tnx);
  collect_denominators(triples, nc + np, 1, &spg->ntny, &spg->tny);
  collect_denominators(triples, nc + np, 2, &spg->ntnz, &spg->tnz);

  int n = nc * np;
  spg->symm_oper_matrix = alloc_array<tq_mat4>(n, "pnp_spgmat");
  spg->symm_oper_matrix_inv = alloc_array<tq_mat4>(n, "pnp_spgmat");
  for (int i = 0; i < nc; ++i)
    for (int j = 0; j < np; ++j) {
      // The centring operator is the slow index. With np = 4, operator 5 is centring operator 1
      // times primitive operator 1, so k / np and k % np lead back to the two factors.
      int k = i * np + j;
      tq_mat4_multiply(spg->symm_oper_matrix[k], spg->symm_oper_matrix_cent[i],
                       spg->symm_oper_matrix_prim[j]);
      // The inverse is taken from the product before either is wrapped, and then both are wrapped
      // on their own. A matrix times its stored inverse is therefore the identity only up to whole
      // cells: for "-x,y+1/2,-z" both carry 1/2 along y, which adds up to 1.
      tq_mat4_inverse(spg->symm_oper_matrix[k], spg->symm_oper_matrix_inv[k]);
      tq_wrap_oper_translation(spg->symm_oper_matrix[k]);
      tq_wrap_oper_translation(spg->symm_oper_matrix_inv[k]);
    }
  spg->n_symm_opers = n;
  return 0;
}

// ---------------------------------------------------------------------------
// Database lookup
// ---------------------------------------------------------------------------

namespace {

enum class lookup_mode { by_number, by_name, by_matrices };

// One pass over the database: what it looks for, and what it has read of
// the entry it is in.
struct db_lookup {
  const char* who;
  lookup_mode mode;
  int number;            // by_number
  const char* name;      // by_name
  int n;                 // by_matrices: the given operators,
  const tq_mat4* given;  // translations wrapped into [0, 1)
  entry_texts cur;
  // The lists own their nodes. Whoever runs a scan has to clear both afterwards, whether or not an
  // entry was found.
  tqsymoper_list prim, cent;
  bool in_entry = false;
  bool taking = false;  // the current entry is the one asked for (or a candidate)
  bool found = false;
  int id = 0;

  // Needed between entries because operators are added to the lists: without it the next entry
  // would be matched with the operators of the one before as well.
  void forget_entry() {
    cur.clear();
    tq_clear_symoper_list(&prim);
    tq_clear_symoper_list(&cent);
  }
};

// A database line without its leading and trailing blanks and line end;
// empty for a blank or comment line.
std::string clean_db_line(const char* buf) {
  std::string line(buf);
  // Leading blanks go first so that an indented "#" still marks a comment. The line end is cut
  // before the trailing blanks, since blanks in front of a newline would otherwise not be at the
  // end of the string.
  std::size_t first = line.find_first_not_of(' ');
  line.erase(0, first == std::string::npos ? line.size() : first);
  if (!line.empty() && line[0] == '#') return std::string();
  std::size_t eol = line.find_first_of("\r\n");
  if (eol != std::string::npos) line.erase(eol);
  std::size_t last = line.find_last_not_of(' ');
  line.erase(last == std::string::npos ? 0 : last + 1);
  return line;
}

// A keyed line inside an entry: the names decide whether a lookup by name
// takes the entry; the other values are kept only for an entry taken.
void take_entry_value(db_lookup& q, const std::string& line) {
  // The positions carry meaning: 0 and 1 are the names, 2 to 7 index `texts` as k - 2, 8 is a
  // primitive operator and 9 a centring one. A key added or moved here needs the numbers below
  // changed with it.
  static const char* const keys[] = {"sspgname", "fspgname", "pgname", "crysym",   "patname",
                                     "launame",  "xyzasu",   "hklasu", "primoper", "centoper"};
  for (int k = 0; k < 10; ++k) {
    std::size_t klen = std::strlen(keys[k]);
    if (!starts_nocase(line, keys[k])) continue;
    // One separator character after the key is skipped, so "pgname 222" gives "222". A line with
    // the key alone gives an empty value.
    std::string value = line.size() > klen + 1 ? line.substr(klen + 1) : std::string();
    if (k == 0 || k == 1) {
      (k == 0 ? q.cur.sspg : q.cur.fspg) = value;
      if (q.mode == lookup_mode::by_name && !q.taking && tq_match_spg_name(value.c_str(), q.name))
        q.taking = true;
      return;
    }
    // In a lookup by name the entry is taken only once a name has matched, so values placed before
    // the name lines would be dropped. The database has to list the names of an entry first.
    if (!q.taking) return;
    std::string* texts[6] = {&q.cur.pg,   &q.cur.crysym, &q.cur.pat,
                             &q.cur.laue, &q.cur.xyzasu, &q.cur.hklasu};
    if (k < 8) {
      *texts[k - 2] = value;
      return;
    }
    tqsymoper_list* list = k == 8 ? &q.prim : &q.cent;
    if (list->n >= kMaxOperators)
      tq_fail(q.who, " Space group entry %d lists more than %d operators \n", q.id, kMaxOperators);
    double m[16];
    int d[3];
    // This is the stopping parser, so a malformed operator ends the run, but only in an entry
    // being taken. A lookup by operators takes every entry it passes and so parses them all up to
    // the match.
    tq_parse_spg_symm_oper(value.c_str(), m, d);
    tq_insert_symoperstrmats(list, value.c_str(), m, d);
    return;
  }
}

// Reads entries until the one asked for ends (q.found) or the file does.
void scan_database(std::FILE* fp, const std::string& path, db_lookup& q) {
  char buf[132];
  while (std::fgets(buf, sizeof buf, fp)) {
    const std::string line = clean_db_line(buf);
    if (line.empty()) continue;
    if (!q.in_entry) {
      if (!starts_nocase(line, "spgid")) continue;
      // The number is read from the seventh character, after "spgid" and one separator. The length
      // check keeps the read inside the line.
      if (line.size() < 7 || std::sscanf(line.c_str() + 6, "%d", &q.id) != 1)
        tq_fail(q.who, " Failed to get space group number from line:\n %s\n", line.c_str());
      q.in_entry = true;
      // By number the decision is made here, by name it waits for the name lines, and by operators
      // every entry is a candidate, because the set can only be compared once it is complete.
      q.taking = q.mode == lookup_mode::by_matrices ||
                 (q.mode == lookup_mode::by_number && q.id == q.number);
      q.forget_entry();
      continue;
    }
    if (strcasecmp(line.c_str(), "endofdef") == 0) {
      q.in_entry = false;
      q.found = q.mode == lookup_mode::by_matrices
                    ? tq_match_symoper_sets(q.n, q.given, &q.prim, &q.cent) != 0
                    : q.taking;
      // Returns with the texts and operators of the entry still held in q, which is how the
      // callers receive them; the entries passed over are forgotten instead.
      if (q.found) return;
      q.forget_entry();
      continue;
    }
    // Two entries run together: the file is damaged.
    if (starts_nocase(line, "spgid"))
      tq_fail(q.who, " Space group entry %d has no endofdef before line:\n %s\n", q.id,
              line.c_str());
    take_entry_value(q, line);
  }
  // An entry still open at the end of the file was cut short. Stopping here keeps it from being
  // reported as simply not found.
  if (q.in_entry)
    tq_fail(q.who, " Space group entry %d ends without endofdef in %s \n", q.id, path.c_str());
}

// No entry has the given operators: the group is those operators alone, with
// the whole cell as its asymmetric unit.
void fill_from_given_operators(const char* who, int n, const tq_mat4* given, int n_denoms,
                               const int (*denoms)[3]) {
  tq_warn("Failed to get proper space group. The symmetry information is supplied from input.");
  std::fflush(stdout);
  tqspg* spg = tq_get_tqspg();
  // After this the names are empty, the space-group number is 0 and the centring and primitive
  // lists are empty with counts of 0. Only the full operator list, the inverses and the
  // denominators are set below.
  discard_fill(spg);
  tq_set_tqasu_limit(0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f);
  spg->symm_oper_matrix = alloc_array<tq_mat4>(n, "pnp_spgmat");
  spg->symm_oper_matrix_inv = alloc_array<tq_mat4>(n, "pnp_spgmat");
  for (int i = 0; i < n; ++i) {
    std::memcpy(spg->symm_oper_matrix[i], given[i], sizeof(tq_mat4));
    if (tq_mat4_inverse(given[i], spg->symm_oper_matrix_inv[i]) != 0)
      tq_fail(who, " Failed to get the inverse matrix \n");
    tq_wrap_oper_translation(spg->symm_oper_matrix_inv[i]);
  }
  spg->n_symm_opers = n;
  // Without denominators the count is taken as 0 whatever was passed, so the null list is not read
  // and the three results come out null with counts of 0.
  int nd = denoms ? n_denoms : 0;
  collect_denominators(denoms, nd, 0, &spg->ntnx, &spg->tnx);
  collect_denominators(denoms, nd, 1, &spg->ntny, &spg->tny);
  collect_denominators(denoms, nd, 2, &spg->ntnz, &spg->tnz);
}

}  // namespace

int tq_set_spg_guts(const char* file, int number, const char* name, int n, const tq_mat4* mats,
                    int n_denoms, const int (*denoms)[3]) {
  const char* who = " tq_set_spg_guts():";
  // Checked before the file is opened. fill_from_given_operators fetches the record again without
  // a check of its own and relies on this one.
  spg_or_fail(who);
  // A number other than 0 wins over a name, and a name over operators. An empty name still counts
  // as a name; only a null one leads to the lookup by operators.
  const lookup_mode mode = number != 0 ? lookup_mode::by_number
                                       : (name ? lookup_mode::by_name : lookup_mode::by_matrices);
  const bool by_matrices = mode == lookup_mode::by_matrices;
  if (by_matrices && (n <= 0 || n > kMaxOperators || !mats))
    tq_fail(who, " %d symmetry operators given \n", n);

  std::string path;
  tq_get_database_file(file, path);
  std::unique_ptr<std::FILE, file_closer> fp(std::fopen(path.c_str(), "r"));
  if (!fp)
    tq_fail(who, " Failed to open file %s \n%s\n", path.c_str(), tq_open_failure(path).c_str());

  tq_scratch<double> given_block(static_cast<std::size_t>(by_matrices ? n : 0) * 16,
                                 "pnp_spggiven");
  auto* given = reinterpret_cast<tq_mat4*>(given_block.get());
  // The caller's matrices are const, so the wrapping is done on a copy. In the other two modes the
  // block is empty and `mats` may be null, hence the test of the mode inside the loop condition.
  for (int i = 0; by_matrices && i < n; ++i) {
    std::memcpy(given[i], mats[i], sizeof(tq_mat4));
    tq_wrap_oper_translation(given[i]);
  }

  db_lookup q;
  q.who = who;
  q.mode = mode;
  q.number = number;
  q.name = name;
  q.n = n;
  q.given = given;
  scan_database(fp.get(), path, q);
  fp.reset();
  if (q.found) {
    entry_texts& t = q.cur;
    for (std::string* s :
         {&t.sspg, &t.fspg, &t.pg, &t.crysym, &t.pat, &t.laue, &t.xyzasu, &t.hklasu})
      tq_trim_blanks(*s);
    // The number passed on is the one read from the entry, since `number` is 0 in a lookup by name
    // or by operators. tq_fill_spg copies what it needs, so the lists are cleared straight after.
    tq_fill_spg(q.id, t.sspg, t.fspg, t.pg, t.crysym, t.pat, t.laue, t.xyzasu, t.hklasu, &q.prim,
                &q.cent);
  }
  tq_clear_symoper_list(&q.prim);
  tq_clear_symoper_list(&q.cent);
  if (q.found) return 0;
  // The stop names what was asked for, and how names are matched.
  if (mode == lookup_mode::by_name)
    tq_fail(who,
            " Failed to get proper space group. (no space group named '%s' in %s: a name is "
            "matched against the entries' short and full names, such as 'P 21 21 21' and "
            "'P 1 21 1', without regard to case or blanks; numbers are not names) \n",
            name, file);
  if (mode == lookup_mode::by_number)
    tq_fail(who, " Failed to get proper space group. (no space group number %d in %s) \n", number,
            file);
  // Only the lookup by operators gets this far. An unmatched set is still usable by itself,
  // whereas an unknown name or number leaves nothing to fill the record from.
  fill_from_given_operators(who, n, given, n_denoms, denoms);
  return 0;
}

namespace {

// The entry a lookup by name or by operators finds, into `found`, the record
// left as it is.
bool find_entry(const char* who, const char* file, lookup_mode mode, const char* name, int n,
                const tq_mat4* given, tq_space_group_view* found) {
  std::string path;
  tq_get_database_file(file, path);
  std::unique_ptr<std::FILE, file_closer> fp(std::fopen(path.c_str(), "r"));
  if (!fp)
    tq_fail(who, " Failed to open file %s \n%s\n", path.c_str(), tq_open_failure(path).c_str());
  db_lookup q;
  q.who = who;
  q.mode = mode;
  q.number = 0;
  q.name = name ? name : "";
  q.n = n;
  q.given = given;
  scan_database(fp.get(), path, q);
  fp.reset();
  // A null `found` asks only whether the entry exists. With no match `found` keeps what it held.
  if (q.found && found) {
    *found = tq_space_group_view();
    found->number = q.id;
    found->name = q.cur.fspg;
    tq_trim_blanks(found->name);
    // Both lists run backwards, so the operators come out in the reverse of the order tq_fill_spg
    // stores: with 2 centring and 4 primitive operators the first one here is number 7 there.
    for (const tqsymoper_node* c = q.cent.head; c; c = c->next)
      for (const tqsymoper_node* p = q.prim.head; p; p = p->next) {
        double m[16];
        tq_mat4_multiply(m, c->matrix, p->matrix);
        tq_wrap_oper_translation(m);
        tq_symop_rows op{};
        for (int i = 0; i < 12; ++i) op[static_cast<std::size_t>(i)] = m[i];
        found->operators.push_back(op);
      }
  }
  tq_clear_symoper_list(&q.prim);
  tq_clear_symoper_list(&q.cent);
  return q.found;
}

}  // namespace

bool tq_find_spg_by_name(const char* file, const char* name, tq_space_group_view* found) {
  return find_entry(" tq_find_spg_by_name():", file, lookup_mode::by_name, name, 0, nullptr,
                    found);
}

bool tq_find_spg_by_operators(const char* file, const std::vector<tq_symop_rows>& operators,
                              tq_space_group_view* found) {
  const int n = static_cast<int>(operators.size());
  // An empty or oversized set is answered with false before the file is opened, where
  // tq_set_spg_guts would stop.
  if (n <= 0 || n > kMaxOperators) return false;
  std::vector<double> block(static_cast<std::size_t>(n) * 16, 0.0);
  auto* mats = reinterpret_cast<tq_mat4*>(block.data());
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < 12; ++i) mats[k][i] = operators[static_cast<std::size_t>(k)][i];
    // A tq_symop_rows has no fourth row. The block starts as zeros, so the corner entry is all
    // that is missing from 0 0 0 1.
    mats[k][15] = 1.0;
    tq_wrap_oper_translation(mats[k]);
  }
  return find_entry(" tq_find_spg_by_operators():", file, lookup_mode::by_matrices, nullptr, n,
                    mats, found);
}

int tq_set_spg_by_number(const char* file, int number) {
  return tq_set_spg_guts(file, number, nullptr, 0, nullptr, 0, nullptr);
}

int tq_set_spg_by_name(const char* file, const char* name) {
  // A null name becomes an empty one. Passed on as null it would select the lookup by operators,
  // which stops over the 0 operators given.
  return tq_set_spg_guts(file, 0, name ? name : "", 0, nullptr, 0, nullptr);
}

int tq_set_spg_by_symoper_mats(const char* file, int n, const tq_mat4* mats,
                               const int (*denoms)[3]) {
  return tq_set_spg_guts(file, 0, nullptr, n, mats, n, denoms);
}

int tq_set_spg_by_symoper_strs(const char* file, int n_cent, const std::string* cent, int n_prim,
                               const std::string* prim) {
  const char* who = " tq_set_spg_by_symoper_strs():";
  if (n_cent <= 0) tq_fail(who, " there are 0 central symmetry operations \n");
  if (n_prim <= 0) tq_fail(who, " there are 0 primitive symmetry operations \n");
  // Each count is tested before the product is formed, so the multiplication works on at most 1000
  // x 1000 and cannot overflow an int.
  if (n_cent > kMaxOperators || n_prim > kMaxOperators || n_cent * n_prim > kMaxOperators)
    tq_fail(who, " %d x %d symmetry operations are too many \n", n_cent, n_prim);
  tq_scratch<double> cm(static_cast<std::size_t>(n_cent) * 16, "pnp_spgstr");
  tq_scratch<double> pm(static_cast<std::size_t>(n_prim) * 16, "pnp_spgstr");
  // One row per operator text, centring ones first, and not one per product: this is why n_cent +
  // n_prim goes along as the number of denominators while n counts the products. They are used
  // only if no entry matches; otherwise the denominators come from the database.
  tq_scratch<int> tri(static_cast<std::size_t>(n_cent + n_prim) * 3, "pnp_spgstr");
  for (int i = 0; i < n_cent; ++i)
    tq_parse_spg_symm_oper(cent[i].c_str(), &cm[i * 16], &tri[i * 3]);
  for (int j = 0; j < n_prim; ++j)
    tq_parse_spg_symm_oper(prim[j].c_str(), &pm[j * 16], &tri[(n_cent + j) * 3]);
  int n = n_cent * n_prim;
  tq_scratch<double> prod(static_cast<std::size_t>(n) * 16, "pnp_spgstr");
  for (int i = 0; i < n_cent; ++i)
    for (int j = 0; j < n_prim; ++j) {
      // Centring times primitive, with the primitive operator as the fast index, is the same order
      // of factors and of storage as in tq_fill_spg. A set that matches no entry is stored in this
      // order.
      double* out = &prod[static_cast<std::size_t>(i * n_prim + j) * 16];
      tq_mat4_multiply(out, &cm[i * 16], &pm[j * 16]);
      tq_wrap_oper_translation(out);
    }
  return tq_set_spg_guts(file, 0, nullptr, n, reinterpret_cast<const tq_mat4*>(prod.get()),
                         n_cent + n_prim, reinterpret_cast<const int(*)[3]>(tri.get()));
}
