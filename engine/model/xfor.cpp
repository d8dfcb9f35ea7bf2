// Form-factor tables: reading the 5-term and 2-term data files of a
// diffraction method into atfrmfactbase and the two name hashes, the user's
// Gaussian-count choices, the per-atom assignment, and the XFOR section.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "core/core.hpp"
#include "model/model.hpp"

namespace {

constexpr const char* kFill = "tq_fill_atfrmfactbase():";

// Data lines of a form-factor file: leading blanks removed, "#" comments and
// empty lines skipped, the line cut at its end and trailing blanks removed.
// Lines are read whole whatever their length.
std::vector<std::string> data_lines(std::ifstream& in) {
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    line.erase(0, start);
    if (line[0] == '#') continue;
    const std::size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    tq_trim_trailing_blanks(line);
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// The count on the first data line: a leading decimal integer. 0 when the
// line does not start with one (or it does not fit an int).
bool read_count(const std::vector<std::string>& lines, int* count) {
  if (lines.empty()) return false;
  long long v = 0;
  bool range = false;
  if (!tq_scan_whole_integer(lines[0].c_str(), &v, &range) || range || v > INT_MAX || v < INT_MIN)
    return false;
  *count = static_cast<int>(v);
  return true;
}

// `want` single-precision numbers from the front of the line, widened.
bool read_numbers(const std::string& line, int want, double* out) {
  const char* p = line.c_str();
  for (int i = 0; i < want; ++i) {
    float v = 0.0f;
    p = tq_scan_whole_real(p, &v);
    if (!p || !std::isfinite(v)) return false;
    out[i] = static_cast<double>(v);
  }
  return true;
}

struct table_file {
  std::string path;
  std::vector<std::string> lines;
  int count = 0;
};

// Reads the types of one file into rows [row, ...) of the table.
void read_types(const table_file& f, int nterm, tqatformfacthash* hash, atfrmfactbase* fb, int* row,
                int row_end) {
  const int na = nterm == 5 ? 5 : 2;
  const int nb = nterm == 5 ? 4 : 2;
  const std::size_t n = f.lines.size();
  for (std::size_t i = 1; i < n; i += 3) {
    if (*row >= row_end)
      tq_fail(kFill, "There are more atom form factors specified in file %s than declared as %d\n",
              f.path.c_str(), f.count);
    const std::string name = f.lines[i].substr(0, 4);
    std::snprintf(fb->type_name[*row], 5, "%s", name.c_str());
    tq_insert_tqatformfacthash_kv(hash, name.c_str(), *row);
    const std::string aline = i + 1 < n ? f.lines[i + 1] : std::string();
    if (!read_numbers(aline, na, fb->coef_a[*row])) {
      tq_fail(kFill,
              "Failed to get data (a-factor) from atom form factor file %s\nfor line \"%s\" \n",
              f.path.c_str(), aline.c_str());
    }
    const std::string bline = i + 2 < n ? f.lines[i + 2] : std::string();
    if (!read_numbers(bline, nb, fb->coef_b[*row])) {
      tq_fail(kFill,
              "Failed to get data (b-factor) from atom form factor file %s\nfor line \"%s\" \n",
              f.path.c_str(), bline.c_str());
    }
    ++*row;
  }
}

// Complete types (name, a-line, b-line) after the count line.
int complete_types(const table_file& f) {
  return f.lines.empty() ? 0 : static_cast<int>((f.lines.size() - 1) / 3);
}

// A fresh, empty name hash in place of `old` (entries of an earlier fill must
// not stay reachable: their rows may lie beyond the new table).
tqatformfacthash* renew_hash(tqatformfacthash* old, bool five) {
  tq_delete_tqatformfacthash(old);
  tqatformfacthash* h = tq_new_tqatformfacthash();
  if (five)
    tq_set_tqatformfacthash5(h);
  else
    tq_set_tqatformfacthash2(h);
  return h;
}

// The finest data the two-Gaussian rows serve by default. Against the
// five-Gaussian rows they are off by up to 0.9% for C at 2 A and 1.0% from
// 1.8 A on, and fall away beyond 1 A (C 4% low at 0.9 A, H 9%): finer data
// take the five-Gaussian rows, which cost 2.5 times the terms per atom.
constexpr double kTwoTermFinestD = 1.5;

}  // namespace

bool tq_default_five_term_rows() {
  const double s = tq_data_s_max();
  return s > 0.0 && 1.0 / s < kTwoTermFinestD - 1e-6;
}

void tq_fill_atfrmfactbase(int method) {
  atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), kFill, "atomformfactorbase object has been defined yet.\n");
  tq_need(tq_get_tqatformfacthash5(), kFill, "tqatformfact5 object has not been created yet.\n");
  tq_need(tq_get_tqatformfacthash2(), kFill, "tqatformfact2 object has not been created yet.\n");
  if (method != TQ_DIFFRACTION_ELECTRON && method != TQ_DIFFRACTION_NEUTRON)
    tq_fail(kFill, "diffraction_method is not a valid value, should be 0 or 1 \n");
  const char* name5 =
      method == TQ_DIFFRACTION_ELECTRON ? "atomformfactor5.dat" : "neu_atomformfactor5.dat";
  const char* name2 =
      method == TQ_DIFFRACTION_ELECTRON ? "atomformfactor2.dat" : "neu_atomformfactor2.dat";
  table_file f5, f2;
  tq_get_database_file(name5, f5.path);
  tq_get_database_file(name2, f2.path);
  std::ifstream in5(f5.path);
  if (!in5)
    tq_fail(kFill, "Failed to open file %s\n%s\n", f5.path.c_str(),
            tq_open_failure(f5.path).c_str());
  std::ifstream in2(f2.path);
  if (!in2)
    tq_fail(kFill, "Failed to open file %s \n%s\n", f2.path.c_str(),
            tq_open_failure(f2.path).c_str());
  f5.lines = data_lines(in5);
  f2.lines = data_lines(in2);
  for (table_file* f : {&f5, &f2}) {
    if (!read_count(f->lines, &f->count))
      tq_fail(kFill, "Failed to read file %s\n", f->path.c_str());
    if (f->count <= 0)
      tq_fail(kFill, "number of atom form factors defined %s is wrong: %d\n", f->path.c_str(),
              f->count);
  }
  // Every declared type must be there: a short file would leave rows empty
  // and shift the 2-term rows. Checked before anything is allocated, which
  // also bounds the allocation by the file's length.
  for (table_file* f : {&f5, &f2}) {
    const int have = complete_types(*f);
    const bool partial = !f->lines.empty() && (f->lines.size() - 1) % 3 != 0;
    if (have < f->count && have + (partial ? 1 : 0) <= f->count)
      tq_fail(kFill,
              "There are fewer atom form factors specified in file %s (%d) than declared as %d\n",
              f->path.c_str(), have, f->count);
  }
  if (static_cast<long long>(f5.count) + f2.count > INT_MAX)
    tq_fail(kFill, "number of atom form factors defined %s is wrong: %d\n", f2.path.c_str(),
            f2.count);

  // A refill replaces the earlier table and both hashes.
  if (fb->type_name) xfree(fb->type_name);
  if (fb->coef_a) xfree(fb->coef_a);
  if (fb->coef_b) xfree(fb->coef_b);
  fb->type_name = nullptr;
  fb->coef_a = fb->coef_b = nullptr;
  fb->natomformfactors = fb->ng5atfrmfact = fb->ng2atfrmfact = 0;
  tqatformfacthash* h5 = renew_hash(tq_get_tqatformfacthash5(), true);
  tqatformfacthash* h2 = renew_hash(tq_get_tqatformfacthash2(), false);

  const int nrow = f5.count + f2.count;
  fb->type_name = static_cast<char(*)[5]>(xmalloc(tq_checked_bytes(nrow, 5, kFill), "pfra_afftp"));
  fb->coef_a = static_cast<double(*)[5]>(
      xmalloc(tq_checked_bytes(nrow, 5 * sizeof(double), kFill), "pfra_affaf"));
  fb->coef_b = static_cast<double(*)[5]>(
      xmalloc(tq_checked_bytes(nrow, 5 * sizeof(double), kFill), "pfra_affbf"));
  for (int r = 0; r < nrow; ++r) {
    fb->type_name[r][0] = '\0';
    for (int k = 0; k < 5; ++k) fb->coef_a[r][k] = fb->coef_b[r][k] = 0.0;
  }
  fb->natomformfactors = nrow;
  fb->ng5atfrmfact = f5.count;
  fb->ng2atfrmfact = f2.count;
  int row = 0;
  read_types(f5, 5, h5, fb, &row, f5.count);
  read_types(f2, 2, h2, fb, &row, nrow);
  tq_set_atfrmfactbase(fb);
}

void tq_run_atfrmfactbase_checker() {
  atfrmfactbase* fb = tq_need(tq_get_atfrmfactbase(), "tq_run_atfrmfactbase_checker():",
                              "atomformfactorbase object has not been created yet.\n");
  if (fb->natomformfactors <= 0) tq_fill_atfrmfactbase(fb->diffraction_method);
}

void tq_insert_ioafrmfact_aff(const char* type, unsigned ngauss) {
  const char* who = "tq_insert_ioafrmfact_aff():";
  ioafrmfact* io =
      tq_need(tq_get_ioafrmfact(), who, "ioafrmfact object has not been created yet \n");
  if (!io->aff) io->aff = tq_new_tqinthash(20);
  if (ngauss != 2 && ngauss != 5)
    tq_fail(who, "Invalid number of gaussians for atom form factor: %d \n",
            static_cast<int>(ngauss));
  tqatformfacthash* h5 =
      tq_need(tq_get_tqatformfacthash5(), who, "tqatformfact5 has not been created yet \n");
  tqatformfacthash* h2 =
      tq_need(tq_get_tqatformfacthash2(), who, "tqatformfact2 has not been created yet \n");
  int row = 0;
  if (!tq_get_tqatformfacthash_kv(ngauss == 2 ? h2 : h5, type, &row))
    tq_fail(who, "There is no atom form factor data with ngauss=%d for atom type %s \n",
            static_cast<int>(ngauss), type);
  tq_insert_tqinthash_kv(io->aff, type, static_cast<int>(ngauss));
}

namespace {

// The row of a type; `five_by_default`: the types without an ATMF choice
// take their five-Gaussian rows.
int pickup_row(const char* type, bool five_by_default, int* ngauss) {
  const char* who = "tq_pickup_afrmfactbase_index():";
  ioafrmfact* io =
      tq_need(tq_get_ioafrmfact(), who, "ioafrmfact object has not been created yet \n");
  tqatformfacthash* h5 =
      tq_need(tq_get_tqatformfacthash5(), who, "tqatformfact5 has not been created yet \n");
  tqatformfacthash* h2 =
      tq_need(tq_get_tqatformfacthash2(), who, "tqatformfact2 has not been created yet \n");
  int row = 0;
  int n = 0;
  if (io->aff && tq_get_tqinthash_value(io->aff, type, &n)) {
    if (!tq_get_tqatformfacthash_kv(n == 2 ? h2 : h5, type, &row))
      tq_fail(who, "There is no atomic form factor data with ngauss=%d for atom type \"%s\" \n", n,
              type);
    *ngauss = n;
    return row;
  }
  if (!five_by_default && tq_get_tqatformfacthash_kv(h2, type, &row)) {
    *ngauss = 2;
    return row;
  }
  if (tq_get_tqatformfacthash_kv(h5, type, &row)) {
    *ngauss = 5;
    return row;
  }
  // The element part: the first run of letters after leading white space.
  const char* p = type;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::string element;
  while (*p && std::isalpha(static_cast<unsigned char>(*p))) element += *p++;
  if (!tq_get_tqatformfacthash_kv(h5, element.c_str(), &row))
    tq_fail(who, "There is no atomic form factor data with ngauss=5 for atom type \"%s\" \n", type);
  *ngauss = 5;
  return row;
}

// The type's scattering by its row at s (sin(theta) / lambda = s / 2).
double row_scattering(const atfrmfactbase* fb, int row, int ng, double s) {
  double f = 0.0;
  for (int k = 0; k < ng; ++k)
    f += fb->coef_a[row][k] * std::exp(-0.25 * fb->coef_b[row][k] * s * s);
  return f;
}

// Types whose two-Gaussian rows an ATMF asked for while the data are finer
// than those rows hold: said once per type and resolution, with how far the
// row is from the five-Gaussian one at the data's limit (the atom's B
// multiplies both alike).
void warn_two_term_asked(const molformfact* mf, const molsys* ms) {
  const ioafrmfact* io = tq_get_ioafrmfact();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  if (!io || !io->aff || !fb) return;
  const double s = tq_data_s_max();
  const double d = 1.0 / s;
  std::string last;
  for (int i = 0; i < mf->natom; ++i) {
    const char* name = ms->atominfo->atom_name[i];
    int n = 0;
    if (mf->ngauss[i] != 2 || last == name || !tq_get_tqinthash_value(io->aff, name, &n)) continue;
    last = name;
    const int five = tq_five_term_row(name);
    const double f5 = five >= 0 ? row_scattering(fb, five, 5, s) : 0.0;
    const double off =
        f5 != 0.0 ? std::fabs(row_scattering(fb, mf->aff_row[i], 2, s) / f5 - 1.0) : 0.0;
    char cause[64];
    std::snprintf(cause, sizeof cause, "atmf-two-term:%.4s:%.4f", name, d);
    tq_warn_about(cause,
                  "ATMF %s 2 asks for the two-Gaussian form factor, which is off by 1%% and more "
                  "beyond %.1f A, and the data go to %.2f A, where it is off by about %.1f%% of "
                  "%s's scattering; ATMF %s 5 (or no ATMF for %s) gives the five-Gaussian form "
                  "factor",
                  name, kTwoTermFinestD, d, 100.0 * off, name, name, name);
  }
}

}  // namespace

int tq_five_term_row(const char* type) {
  tqatformfacthash* h5 = tq_get_tqatformfacthash5();
  if (!h5) return -1;
  int row = 0;
  if (tq_get_tqatformfacthash_kv(h5, type, &row)) return row;
  const char* p = type;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::string element;
  while (*p && std::isalpha(static_cast<unsigned char>(*p))) element += *p++;
  return tq_get_tqatformfacthash_kv(h5, element.c_str(), &row) ? row : -1;
}

int tq_pickup_afrmfactbase_index(const char* type, int* ngauss) {
  return pickup_row(type, tq_default_five_term_rows(), ngauss);
}

void tq_make_molformfact() {
  molformfact* mf = tq_get_molformfact();
  if (mf && (mf->ngauss || mf->aff_row)) {
    tq_delete_molformfact();
    tq_new_molformfact();
  }
  mf = tq_need(tq_get_molformfact(),
               "tq_make_molformfact():", "molformfact object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(),
                       "tq_make_molformfact():", "molsys object has not been created yet \n");
  const int natom = ms->natom;
  if (natom <= 0 || !ms->atominfo || !ms->atominfo->atom_name) return;
  mf->ngauss = static_cast<int*>(xmalloc(sizeof(int) * static_cast<std::size_t>(natom), "pmrm_ng"));
  mf->aff_row =
      static_cast<int*>(xmalloc(sizeof(int) * static_cast<std::size_t>(natom), "pmrm_aff"));
  mf->natom = natom;
  mf->five_by_default = tq_default_five_term_rows() ? 1 : 0;
  // Atoms of one type share their lookup: a model has few types.
  std::string last;
  int last_row = -1, last_n = 0;
  for (int i = 0; i < natom; ++i) {
    const char* name = ms->atominfo->atom_name[i];
    if (last_row < 0 || last != name) {
      last_row = pickup_row(name, mf->five_by_default != 0, &last_n);
      last = name;
    }
    mf->aff_row[i] = last_row;
    mf->ngauss[i] = last_n;
  }
  if (mf->five_by_default) warn_two_term_asked(mf, ms);
}

int tq_ffac_ctrl() {
  const char* who = "tq_ffac_ctrl():";
  tq_scratch<char> str(1024, "pfc_str");
  std::string cmd, word, rest;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "ATMF") {
      tq_run_atfrmfactbase_checker();
      int n = 0;
      while (tq_get_tolvek_pair_string_int(word, &n))
        tq_insert_ioafrmfact_aff(word.c_str(), static_cast<unsigned>(n));
    } else if (cmd == "DIFF") {
      static const int kMethods[] = {TQ_DIFFRACTION_ELECTRON, TQ_DIFFRACTION_NEUTRON};
      const int which = tq_get_tolvek_cmd_choice("DIFF", {"ELECTRON", "NEUTRON"});
      if (which < 0) {
        tq_get_rest_of_tolvek_cmdline(rest);
        tq_fail(who, "Invalid specification: %s for diff.\n", rest.c_str());
      }
      const int method = kMethods[which];
      tq_set_ioafrmfact_diffmethod(method);
      tq_set_atfrmfactbase_diffmethod(method);
      tq_fill_atfrmfactbase(method);
    } else if (cmd == "XEND") {
      return 0;
    } else {
      tq_fail(who, "*** Unknow xform task: \"%s\" ****\n", cmd.c_str());
    }
  }
}
