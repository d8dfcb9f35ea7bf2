// Connectivity: covalent bonds and close neighbour pairs shared by every
// loaded structure.
#pragma once

#include <cstdio>
#include <vector>

#include "PDB.hpp"

struct ReferenceConnectivity {
  std::vector<AtomPair> bonds;      // shared bonds, sorted in the atom order
  std::vector<AtomPair> neighbors;  // shared neighbour pairs, first < second

  int bond_count() const { return static_cast<int>(bonds.size()); }
  int neighbor_count() const { return static_cast<int>(neighbors.size()); }
};

ReferenceConnectivity* PSFConnect(StructureRecord* const* table, int reference, int count,
                                  float bond_cutoff, float neighbor_cutoff);
void PSFMoleculeConnect(ReferenceConnectivity* rc, StructureRecord* s, float cutoff,
                        int use_input_bonds);
void PSFWriteConect(std::FILE* out, const ReferenceConnectivity* rc);
void PDBWriteHetatmConect(std::FILE* out, const StructureRecord* s,
                          const ReferenceConnectivity* rc);
