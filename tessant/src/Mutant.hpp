// Point mutants: residues whose names differ between two structures become
// pseudo-residues with the same atom slots in both.
#pragma once

#include "PDB.hpp"

constexpr int kTemplateSlots = 17;

struct ResidueTemplate {
  AtomRecord slot[kTemplateSlots];  // empty while name_rank is -1
  int kind;                         // side-chain class 1-6
};

void PDBMorphMutants(StructureRecord* const* table, int count);
int PDBFindAlphaCarbon(const StructureRecord* s, const AtomRecord* atom, int* cursor);
int PDBResidueStart(const StructureRecord* s, int k);
int PDBResidueEnd(const StructureRecord* s, int k);
void PDBBuildResidueTemplate(const StructureRecord* s, int ca, ResidueTemplate* t);
void PDBMatchTemplates(ResidueTemplate* a, ResidueTemplate* b);
void PDBRenameTemplate(ResidueTemplate* t);
void PDBEmitTemplate(std::vector<AtomRecord>* out, const ResidueTemplate* t);
