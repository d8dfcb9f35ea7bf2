// Numeric constants of the engine, in one place. Several spellings of π exist
// because results that earlier runs stored (maps, phases, cells) were computed
// with them; each keeps the exact value its callers use, and a new caller
// takes kPi / kTwoPi unless it must reproduce one of the others.
#pragma once

namespace tq {

// π and 2π to 15 significant digits: the values the cell, phase and FFT code
// has always used.
inline constexpr double kPi = 3.14159265358979;
inline constexpr double kTwoPi = 6.28318530717958;
// 2π to full double precision (the map synthesis' shift phases, and its
// degrees turned to radians).
inline constexpr double kTwoPiDouble = 6.283185307179586;
// 2π rounded to single precision and widened again: the phase factor of the
// grid tables and of map coefficients, kept so stored maps stay identical.
inline constexpr double kTwoPiSingle = 6.28318548202515;
// Degrees per radian and back, written as the engine computes them
// (x * kPi / 180.0, never x * kDegToRad, where stored results depend on it).
inline constexpr double kDegPerHalfTurn = 180.0;

}  // namespace tq
