// The comparison of a cell and a space group given to a program with those a
// file holds: the engine's XCRY against its MTZ and model files, and tolvekmap
// against its MTZ file, apply the same rules.
#pragma once

#include <array>
#include <string>
#include <vector>

struct tqspg;

// The names of the cell values ("a", "b", "c", "alpha", "beta", "gamma"),
// joined by ", ", that differ between `given` and `file` by more than 0.5% of
// the file's value; empty when none does.
std::string tq_cell_differences(const double given[6], const double file[6]);

// The six values of a cell as "%g" numbers joined by blanks.
std::string tq_cell_text(const double cell[6]);

// One symmetry operator acting on fractional coordinates: rows x, y, z, each
// three coefficients and the translation.
using tq_symop_rows = std::array<double, 12>;

// One operator text of the grammar of the database ("-x+1/2,y,-z") with its
// translations brought into [0, 1); false, where the database reader would
// stop, for a text that is no operator (a file's operator list is checked
// with it, not refused).
bool tq_read_symop_text(const char* text, tq_symop_rows* op);

// A space group as the checks compare it: its number (0: not known), its name
// (empty: none) and its operators, centring included (empty: not known).
struct tq_space_group_view {
  int number = 0;
  std::string name;
  std::vector<tq_symop_rows> operators;
};

// The group in force: its number, full name and operators.
tq_space_group_view tq_space_group_in_force(const tqspg& spg);

// True when both lists hold the same operators, in any order (translations
// taken modulo 1).
bool tq_same_operator_set(const std::vector<tq_symop_rows>& a,
                          const std::vector<tq_symop_rows>& b);

// How a file's group stands to the one given: another number when both
// numbers are known and differ; another setting of the same number when both
// operator sets are known and differ as sets (translations taken modulo 1),
// as P 1 21 1 and P 1 1 21 do; else the same.
enum class tq_space_group_match { same, other_number, other_setting };
tq_space_group_match tq_compare_space_groups(const tq_space_group_view& given,
                                             const tq_space_group_view& file);

// The full name of a file's group for a warning: the database entry of its
// operators, else the name the file gives ("no name given" when none).
std::string tq_space_group_full_name(const tq_space_group_view& file);

// The warnings for a cell or space group given that differs from a file's,
// shared by XCRY and tolvekmap; each text names the file (`of`: "1cbs.mtz",
// "model file 1cbs.pdb") and ends with `outcome`, what is done ("the cell
// given is used"). The cell's: "<given> (<cell>) differs by more than 0.5%
// (<values>) from the cell of <of> (<its cell>); <outcome>", or "" when every
// value agrees to 0.5%.
std::string tq_cell_warning_text(const char* given, const double cell[6], const double file[6],
                                 const std::string& of, const char* outcome);
// The space group's, or "" when the file's is the same (tq_compare_space_groups):
// `opening` leads up to the given group's number and names the group as it
// was given ("the space group given in XCRY (\"P 21\", ", "space group
// \"P 21\" (").
std::string tq_space_group_warning_text(const std::string& opening,
                                        const tq_space_group_view& given,
                                        const tq_space_group_view& file, const std::string& of,
                                        const char* outcome);

// XCRY's warnings, through the engine's warning path, for a cell or space
// group given that differs from that of a file; nothing when they agree.
void tq_warn_xcry_cell(const double given[6], const double file[6], const std::string& of);
void tq_warn_xcry_space_group(const tqspg& given, const tq_space_group_view& file,
                              const std::string& of);

// "" when `cell` fits the lattice of the group `spg` (its rotations leave the
// cell's metric unchanged, to 1e-3 of each value); else what breaks it:
// "the cell (...) does not fit the lattice of space group P 61 2 2 (hexagonal:
// a = b, alpha = beta = 90, gamma = 120): gamma is 90, not 120". The group's
// rule is read off its own operators, so any setting gets its own. XCRY stops
// with it: the group's operators would not map such a crystal onto itself.
std::string tq_cell_lattice_problem(const tqspg& spg, const double cell[6]);
