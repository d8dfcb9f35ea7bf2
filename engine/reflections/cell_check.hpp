// XCRY's cell and space group against the files: the MTZ file XCRY READ
// reads and the model file XMOD READ read. The values given are kept; a
// difference is a warning on standard error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crystal/cell_compare.hpp"

struct mtzdata;
struct tqrefdata;

// The cell of the crystal that holds the first of `labels` the file has,
// else the file's cell; null when the one chosen has none.
const std::array<double, 6>* tq_mtz_cell_of_columns(const mtzdata& mtz,
                                                    const std::vector<std::string>& labels);

// The MTZ file's space group: its number (the file numbers other settings of
// a group by adding thousands, 1004 for P 1 1 21, so the number modulo 1000),
// its name and the operators of its SYMM records (none when a record is no
// operator or the count is not the one declared).
tq_space_group_view tq_mtz_space_group(const mtzdata& mtz);

// XCRY READ of an MTZ file into `rd`: its name, the cell of the crystal that
// holds the first data column asked for (or the file's cell) and its space
// group are kept in `rd` for the check at the section's end.
void tq_note_xcry_mtz(const std::string& path, tqrefdata& rd);

// XCRY READ of a text file that names its crystal (a scalepack header's cell
// and group name, an mmCIF file's _cell and _symmetry items, a d*TREK
// header): the same check. `cell` is null when the file gives none; the
// group is found by its name in the space-group database (its number alone
// when the name is not there).
void tq_note_xcry_text_crystal(const std::string& path, tqrefdata& rd, const double* cell,
                               const std::string& group_name, int group_number);

// The end of XCRY: the cell given against the MTZ file read in the section
// and the model file read before, warning for a cell that differs by more
// than 0.5% in any edge or angle, another space group number or another
// setting of the same number.
void tq_check_xcry_against_files();

// A host that words these checks itself (tolvekmap) turns them off for the
// XCRY section it runs: off while this lives, as they were after.
class tq_xcry_file_checks_off {
 public:
  tq_xcry_file_checks_off();
  ~tq_xcry_file_checks_off();
  tq_xcry_file_checks_off(const tq_xcry_file_checks_off&) = delete;
  tq_xcry_file_checks_off& operator=(const tq_xcry_file_checks_off&) = delete;

 private:
  tqrefdata* rd_;
  std::uint64_t generation_;
  bool was_on_;
};

// Whether those checks run now (the MTZ column types follow the same switch).
bool tq_xcry_file_checks();
