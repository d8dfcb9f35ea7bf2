// What the map code takes from the crystal records, in one place: the cell
// volume, the orthogonal-to-fractional transform, the asymmetric-unit box and
// the symmetry operators in the integer form the synthesis uses.
#pragma once

#include "core/core.hpp"
#include "maps/maps.hpp"

double tqmap_cell_volume(const tqcell* cell);
// Grid points a thread takes at least in a map's passes (synthesis, write): a
// map of a few hundred thousand points is done before more threads would
// have started.
constexpr double kMapPointsPerThread = 1 << 18;

// Fractional coordinates of an orthogonal point (angstrom).
void tqmap_orth_to_frac(const tqcell* cell, const double xyz[3], double frac[3]);
// Operators of the space group with rotations rounded to integers; returns
// their count.
int tqmap_collect_symops(const tqspg* spg, tq_scratch<tq_symop_int>& ops);
// Bytes the engine can still ask for: the machine's physical memory less what
// the memory monitor holds now.
std::uint64_t tqmap_memory_available();

// Commands the XMAP and XFOF sections share, their messages under `who`:
// PARA (TYPE, SCALE, CUSHION, U, V), EXTE, and WRIT (with `reflections`, also
// WRIT REFL of the reflection writers).
void tqmap_read_param(tqmap* m, const char* who);
void tqmap_read_extent(tqmap* m, const char* who);
void tqmap_write_command(tqmap* m, const char* who, bool reflections);
