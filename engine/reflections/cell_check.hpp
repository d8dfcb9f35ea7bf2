// XCRY's cell and space group against the files: the MTZ file XCRY READ
// reads and the model file XMOD READ read. The values given are kept; a
// difference is a warning on standard error.
#pragma once

#include <string>

struct tqrefdata;

// XCRY READ of an MTZ file: its name, the cell of the crystal that holds the
// first data column asked for (or the file's cell) and its space group are
// kept for the check at the section's end.
void tq_note_xcry_mtz(const std::string& path, const tqrefdata& rd);

// The end of XCRY: the cell given against the MTZ file read in the section
// and the model file read before, warning for a cell that differs by more
// than 0.5% in any edge or angle or another space group number.
void tq_check_xcry_against_files();

// A host that words these checks itself (tolvekmap) switches them off, the
// MTZ column types included (column_check.hpp).
void tq_set_xcry_file_checks(bool on);
bool tq_xcry_file_checks();
