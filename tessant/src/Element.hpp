// Element symbols of atoms, for the element columns (77-78) of the atom
// records tessant writes: programs that read those files take an atom's
// element from there, and guess badly from names written right-aligned.
#pragma once

#include "PDB.hpp"

// 1 when sym (any letter case, one or two letters) is an element symbol; D
// (deuterium) counts.
int ElementIsSymbol(const char* sym);

// The PDB naming rule: the element of an atom whose name stands in columns
// 13-16 as name4 (four characters, blank-padded as the file had them). A
// single-letter element is right-aligned in columns 13-14 (" CA " is carbon),
// a two-letter one fills them ("CA  " of a calcium ion); a digit before
// (1HB) or after (C210) the letter keeps it single. Four-character names
// starting with H are hydrogens (HG21), and names that fill columns 13-14 in
// a standard amino-acid or nucleotide residue, where no two-letter element
// occurs, are taken as misaligned and keep their first letter. out (3 bytes)
// gets the symbol in upper case, or is empty when none can be told.
void ElementFromPaddedName(const char* name4, const char* resn, char* out);

// The same for a name whose alignment is unknown (P2B tables): leading digits
// are passed over (1HB is hydrogen); four-character names are taken as
// starting in column 13; a two-letter element name is that element when it
// is also the residue's name (CA of CA, ZN of ZN); outside the standard
// residues a name starting with FE, ZN, MG, MN, CL, BR, SE, CU or NI (and no
// third letter) is that element; any other name gives the element of its
// first letter.
void ElementFromName(const char* name, const char* resn, char* out);

// What the writers put in columns 77-78: the input's element columns when
// they held a symbol, else the element the input's name gave when it was
// read, else the one its present name gives. Upper case; empty only for a
// name that tells none.
void PDBElementSymbol(const AtomRecord* a, char* out);
