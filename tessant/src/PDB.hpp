// Structure records, the atom order, PDB reading and writing, atom matching
// and chirality consistency across the loaded structures.
#pragma once

#include <cstdio>
#include <vector>

// One atom. Trivially copyable: the record sort moves atoms as bytes.
struct AtomRecord {
  float x, y, z;  // contiguous so &x serves as a 3-vector
  int resi;
  char segi[5];
  char chain[2];
  char icode[2];  // insertion code (column 27); empty when absent
  char resn[5];
  char name[8];
  int name_rank;
  float radius;
  int variant;  // 0, or 1-6 for pseudo-residue atoms of mutant morphing
  int serial;   // last serial written by the morph output
  float b;
  char element[3];  // element symbol from the record's columns 77-78; empty when absent
  // Element the input's name gave when the atom was read (the PDB naming rule
  // on columns 13-16; the name alone for P2B rows): kept when mutant morphing
  // renames the atom, so a pseudo-atom keeps the element it came from.
  char name_element[3];
  int hydrogen;     // 1 for a hydrogen (or deuterium) atom, set with the rank and radius
  int hetero;       // 1 when read from a HETATM record: every writer writes it as one
};

struct AtomPair {
  int first;
  int second;
};

struct StructureRecord {
  std::vector<AtomRecord> atoms;
  std::vector<AtomPair> input_bonds;  // from a P2B bond table only
  int input_order = 0;                // 1: keep the input's atom order

  int atom_count() const { return static_cast<int>(atoms.size()); }
  int input_bond_count() const { return static_cast<int>(input_bonds.size()); }
};

StructureRecord* PDBRead(std::FILE* stream);
// The atom order: segment (letter case aside), chain, residue number and
// insertion code, name rank, name. PDBCompareAtoms answers in the form the
// sorts' less-or-equal callback takes (non-zero: atom i comes no later than
// atom j), so "after" is the zero among its three answers: test a result
// against these names, never against its sign.
enum AtomOrder : int { kAtomBefore = -1, kAtomAfter = 0, kAtomSame = 1 };
int PDBCompareAtoms(const AtomRecord* atoms, int i, int j);
int StringCompareNoCase(const char* a, const char* b);
int PDBSameAtom(const AtomRecord* a, const AtomRecord* b);
int PDBSameResidue(const AtomRecord* a, const AtomRecord* b);
int PDBSameAtomAnyResn(const AtomRecord* a, const AtomRecord* b);
// Sets name_rank, radius and hydrogen from the name (and the element, when
// the record has one).
void PDBAssignRankRadius(AtomRecord* atom);
// A hydrogen by its element symbol when there is one, else by its name: the
// first letter after any leading digits is H (HB2, 1HB, 3HG2).
int PDBIsHydrogen(const AtomRecord* atom);
void PDBSortAtoms(StructureRecord* s);
void PDBSortAll(StructureRecord* const* table, int count);
void PDBComputeExtent(const StructureRecord* s, float* min, float* max);
void PDBAverageBFactors(StructureRecord* const* table, int count);
// One atom record per atom, each under the record name it was read with
// (PDBRecordName), with its segment in columns 73-76.
void PDBWriteAtoms(std::FILE* out, const StructureRecord* s);
// "HETATM" for an atom read from a HETATM record (a ligand, an ion, a water),
// else "ATOM  ": the six characters of columns 1-6.
const char* PDBRecordName(const AtomRecord* a);
// The B-factor column of an ATOM line is six characters with two decimals; a value
// outside [-99.99, 999.99] would shift every later column. Such values are written at
// the nearest limit and counted in *clamped.
double PDBBColumn(double b, long* clamped);
// Warns on standard error when a written file had B-factors clamped.
void PDBReportClampedB(long clamped);
// Fills buf (at least 5 bytes) with the residue name as written: the third
// letter carries the pseudo-residue class when variant is set.
void PDBOutputResn(const AtomRecord* a, char* buf);
// Fills out (at least 8 bytes) with the atom name as columns 13-16 hold it,
// by the PDB rule: the element symbol ends in column 14, so a name of three
// characters or fewer that starts with its one-letter element starts in
// column 14 (" CA ", " OXT"); names of two-letter elements ("FE  ", "CA  " of
// calcium), four-character names ("HG21") and old-style names led by a digit
// ("1HB ") start in column 13. element is what columns 77-78 get
// (PDBElementSymbol).
void PDBPaddedName(const char* name, const char* element, char* out);
// The insertion code as column 27 holds it: one blank when there is none.
const char* PDBInsertionColumn(const AtomRecord* a);

// Matching and chirality.
void PDBCheckMatch(StructureRecord* const* table, int count);
void PDBListComparisonSet(const StructureRecord* s);
void PDBMatchChirality(StructureRecord* const* table, int count, int coarse_symmetry);
int PDBFindResidueAtom(const StructureRecord* s, int i, const char* name);
void PDBSwapEquivalentAtoms(StructureRecord* const* table, int count, int i, int b, int c, int d,
                            int e, const int (*pairs)[2]);
int PDBSameHandedness(const AtomRecord* s1, const AtomRecord* sk, int a, int b, int c, int d);
int PDBSamePlaneOrientation(const AtomRecord* s1, const AtomRecord* sk, int a, int b, int c, int d,
                            int e);

// Copies text into a fixed field of size bytes (terminator included),
// cutting what does not fit.
void CopyField(char* field, std::size_t size, const char* text, std::size_t len);
