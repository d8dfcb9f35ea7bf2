// The comparison of a cell given to a program with the cell a file holds:
// the engine's XCRY against its MTZ and model files, and tolvekmap against
// its MTZ file, apply the same rule.
#pragma once

#include <string>

// The names of the cell values ("a", "b", "c", "alpha", "beta", "gamma"),
// joined by ", ", that differ between `given` and `file` by more than 0.5% of
// the file's value; empty when none does.
std::string tq_cell_differences(const double given[6], const double file[6]);

// The six values of a cell as "%g" numbers joined by blanks.
std::string tq_cell_text(const double cell[6]);
