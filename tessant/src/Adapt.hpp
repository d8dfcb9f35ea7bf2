// Per-atom adaptability: how much the distances from an atom to its
// surroundings change between the loaded structures, stored as B-factors.
#pragma once

#include "PDB.hpp"
#include "PSF.hpp"

// structures[0..count) hold the same atoms in the same order. Every atom's
// B-factor becomes scale times the mean absolute change of its distances to
// the atoms within radius of it in any structure (over every structure
// pair), or -1 when it has no such atom. With interchain set only atoms of
// other chains count as neighbours.
void AdaptMeasure(int count, StructureRecord* const* structures, const ReferenceConnectivity* rc,
                  float radius, float scale, int interchain);
