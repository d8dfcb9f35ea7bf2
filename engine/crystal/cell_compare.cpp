// The cell and space-group comparisons shared by XCRY's file checks and
// tolvekmap.
#include "crystal/cell_compare.hpp"

#include <cmath>
#include <cstdio>

#include "crystal/crystal.hpp"

namespace {

// Operators compared from different sources (the database's fractions, an
// MTZ file's operator texts, gemmi's 1/24 steps) agree to rounding; distinct
// operators of real groups differ by 1/24 or more in some element.
constexpr double kSymopTolerance = 1e-4;

// Compares two 3x4 operators stored row by row: columns 0 to 2 hold the rotation, column 3 the
// translation.
bool same_operator(const tq_symop_rows& a, const tq_symop_rows& b) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      double d = a[static_cast<std::size_t>(r * 4 + c)] - b[static_cast<std::size_t>(r * 4 + c)];
      // Translations of 0.75 and -0.25 differ by 1.0, which rounds away to 0, so they count as
      // equal.
      if (c == 3) d -= std::round(d);  // translations modulo 1
      if (std::fabs(d) > kSymopTolerance) return false;
    }
  return true;
}

}  // namespace

// The order of the operators does not matter. With equal sizes, pairing each operator of a with a
// different one of b leaves none of b over, so one pass is enough.
bool tq_same_operator_set(const std::vector<tq_symop_rows>& a,
                          const std::vector<tq_symop_rows>& b) {
  if (a.size() != b.size()) return false;
  std::vector<bool> used(b.size(), false);
  for (const tq_symop_rows& op : a) {
    bool found = false;
    // An operator of b can be claimed once; without the used flags, a list holding one operator
    // twice could match a list of two different ones.
    for (std::size_t j = 0; j < b.size() && !found; ++j)
      if (!used[j] && same_operator(op, b[j])) used[j] = found = true;
    if (!found) return false;
  }
  return true;
}

// The limit is 0.5% of the file's value, for lengths and angles alike: against 50 in the file,
// 50.2 passes and 50.3 is named. An empty result means that the cells agree.
std::string tq_cell_differences(const double given[6], const double file[6]) {
  static const char* const names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
  std::string differ;
  for (int i = 0; i < 6; ++i)
    if (std::fabs(given[i] - file[i]) > 0.005 * std::fabs(file[i]))
      differ += std::string(differ.empty() ? "" : ", ") + names[i];
  return differ;
}

std::string tq_cell_text(const double cell[6]) {
  std::string s;
  for (int i = 0; i < 6; ++i) {
    char buf[64];
    // %g keeps six significant digits and drops trailing zeros, so 78.540 is shown as 78.54.
    std::snprintf(buf, sizeof buf, "%g", cell[i]);
    s += (i ? " " : "") + std::string(buf);
  }
  return s;
}

// Copies the operators into the form the comparisons take. With no operators the list stays empty,
// which tq_compare_space_groups takes as nothing to compare.
tq_space_group_view tq_space_group_in_force(const tqspg& spg) {
  tq_space_group_view v;
  v.number = spg.spg_id;
  v.name = spg.full_spg_name;
  tq_trim_blanks(v.name);
  for (int k = 0; k < spg.n_symm_opers; ++k) {
    tq_symop_rows op{};
    for (int i = 0; i < 12; ++i) op[static_cast<std::size_t>(i)] = spg.symm_oper_matrix[k][i];
    v.operators.push_back(op);
  }
  return v;
}

tq_space_group_match tq_compare_space_groups(const tq_space_group_view& given,
                                             const tq_space_group_view& file) {
  // A number of zero or less means the group is not known, and an unknown group is not reported as
  // a difference.
  if (given.number <= 0 || file.number <= 0) return tq_space_group_match::same;
  if (given.number != file.number) return tq_space_group_match::other_number;
  // Equal numbers can still hide different settings, which only the operators reveal; when either
  // side has none, the numbers decide alone.
  if (given.operators.empty() || file.operators.empty() ||
      tq_same_operator_set(given.operators, file.operators))
    return tq_space_group_match::same;
  return tq_space_group_match::other_setting;
}

// The name found through the operators comes first, because it tells settings of one number apart;
// the file's own name is the fallback.
std::string tq_space_group_full_name(const tq_space_group_view& file) {
  tq_space_group_view entry;
  if (!file.operators.empty() && tq_find_spg_by_operators("spgbase.dat", file.operators, &entry))
    return entry.name;
  return file.name.empty() ? std::string("no name given") : file.name;
}

std::string tq_cell_warning_text(const char* given, const double cell[6], const double file[6],
                                 const std::string& of, const char* outcome) {
  const std::string differ = tq_cell_differences(cell, file);
  // An empty text tells the caller that there is nothing to warn about.
  if (differ.empty()) return "";
  return std::string(given) + " (" + tq_cell_text(cell) + ") differs by more than 0.5% (" +
         differ + ") from the cell of " + of + " (" + tq_cell_text(file) + "); " + outcome;
}

// The opening must end inside an open parenthesis, since both messages close it after the number:
// "... (\"P21\", " becomes "... (\"P21\", number 4) differs from ...".
std::string tq_space_group_warning_text(const std::string& opening,
                                        const tq_space_group_view& given,
                                        const tq_space_group_view& file, const std::string& of,
                                        const char* outcome) {
  switch (tq_compare_space_groups(given, file)) {
    case tq_space_group_match::other_number:
      return opening + "number " + std::to_string(given.number) +
             ") differs from the space group of " + of + " (number " +
             std::to_string(file.number) + (file.name.empty() ? "" : ", " + file.name) + "); " +
             outcome;
    case tq_space_group_match::other_setting:
      return opening + given.name + ", number " + std::to_string(given.number) +
             ") is another setting than the space group of " + of + " (" +
             tq_space_group_full_name(file) + ", number " + std::to_string(file.number) +
             "): the same number, other symmetry operators; " + outcome;
    case tq_space_group_match::same:
      break;
  }
  return "";
}

void tq_warn_xcry_cell(const double given[6], const double file[6], const std::string& of) {
  const std::string text =
      tq_cell_warning_text("the cell given in XCRY", given, file, of, "the cell given is used");
  // Passed through "%s" because the text itself contains "0.5%", which would be read as a
  // conversion if it were the format.
  if (!text.empty()) tq_warn("%s", text.c_str());
}

void tq_warn_xcry_space_group(const tqspg& given, const tq_space_group_view& file,
                              const std::string& of) {
  // This name goes into the quoted opening only; the full name, used when the settings differ,
  // comes from tq_space_group_in_force.
  std::string name = given.user_spg_name.empty() ? given.short_spg_name : given.user_spg_name;
  tq_trim_blanks(name);
  const std::string text = tq_space_group_warning_text(
      "the space group given in XCRY (\"" + name + "\", ", tq_space_group_in_force(given), file,
      of, "the space group given is used");
  if (!text.empty()) tq_warn("%s", text.c_str());
}
