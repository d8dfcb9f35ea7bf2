// The space group's operators turned into whole-number rotations: the one
// rounding and layout that every user of them takes (centric flags and
// epsilon factors, the reflections' equivalents, the map synthesis and its
// Fo-Fo matching, the asymmetric unit's grid operators).
#pragma once

#include <array>

// The rotation part of a symmetry operator in whole numbers, laid out as the
// operator's matrix: r[3 * row + col]. It takes fractional coordinates x to
// r x and carries a reflection as the row vector (h, k, l) r, so
// h' = h r[0] + k r[3] + l r[6], k' = h r[1] + k r[4] + l r[7] and
// l' = h r[2] + k r[5] + l r[8].
using tq_int_rotation = std::array<int, 9>;
// The rotation part of the 4x4 operator `m`, each entry rounded to the
// nearest whole number (an entry beyond +-64 or not finite gives 0); true
// when every entry was a whole number already, as every operator of the
// space-group database is.
bool tq_int_rotation_of(const double* m, tq_int_rotation& r);
