// Selections of atoms and the property edits of the Do block.
#pragma once

#include "PDB.hpp"

// Action codes of PDBSetProperty.
enum PropertyAction {
  kSetBFactor = 1,     // b = value
  kAdjustResidue = 2,  // resi += ivalue
  kSetChain = 3,       // chain = first character of new_chain
  kSetResidue = 4,     // resi = ivalue
};

// Edits the selected atoms of table[0..count): an atom is selected when every
// criterion that is on holds. Off: empty name / resn / chain, from < 0 for
// the residue range, structure < 0 (structure counts from 1). Returns the
// number of atoms changed and reports it on standard error.
int PDBSetProperty(StructureRecord* const* table, int count, int action, float value, int ivalue,
                   const char* new_chain, const char* name, int from, int to, const char* resn,
                   const char* chain, int structure);

// Reports the alpha-carbon counts of two structures.
void PDBAlign(const StructureRecord* a, const StructureRecord* b);
