// tolvek --waters: the waters that XWAT ADD placed, taken from the engine
// through its host accessors, and written as a PDB or mmCIF coordinate file.
//
// The engine calls tolvek back at the end of every XWAT ADD, once its model
// holds the new waters (tq_set_waters_placed_hook); the call copies them, with
// the crystal's cell and space group, into a snapshot that the next ADD
// replaces. After the whole script has run, and only if it ran to its end,
// the last snapshot is written. So the file holds the waters of the script's
// last XWAT ADD as that ADD placed them, whatever later sections do (XTER
// tears the engine down; a later XMOL rebuilds the atom system without them).
#pragma once

#include <string>
#include <vector>

namespace tolvek {

struct placed_water {
  double x, y, z;  // orthogonal coordinates, A
  double b;        // isotropic B, A^2
  double occ;
  int atomic_number;
  std::string residue, atom;  // XWAT's RESN and ANAM
  char chain;                 // XWAT's CHID
};

struct placed_waters {
  bool added = false;  // an XWAT ADD ran
  std::vector<placed_water> waters;
  double cell[6] = {0, 0, 0, 0, 0, 0};
  std::string space_group;  // Hermann-Mauguin name
};

enum class waters_format { pdb, mmcif };

// The format named by a file's extension (.pdb or .ent: PDB; .cif or .mmcif:
// mmCIF; any case). False for any other name.
bool waters_format_of(const std::string& path, waters_format& format);
// The format --waters-format names: "pdb", or "mmcif" (or "cif"); any case.
bool waters_format_named(const std::string& name, waters_format& format);

// Asks the engine to call back after every XWAT ADD and keeps the last
// capture in `into`, which must outlive the run.
void capture_placed_waters(placed_waters* into);

// The file's text. False with the reason in `error` (and no text) when a
// value does not fit the format: a PDB field that needs more columns than it
// has (CRYST1's cell, serials, residue numbers, coordinates, B, occupancy), a
// name that is not ASCII in PDB, or a name XWAT cut inside a UTF-8 character
// in either format.
bool waters_text(const placed_waters& w, waters_format format, std::string& text,
                 std::string& error);

}  // namespace tolvek
