// Sine and cosine of a phase given in turns, sin(2 pi t) and cos(2 pi t),
// with no call into the maths library, for the exact structure-factor sum.
//
// The phase is reduced without error: t less its nearest whole number is in
// [-1/2, 1/2], four times that less its nearest whole number n (a quadrant,
// -2 to 2) is in [-1/2, 1/2], and only that remainder becomes an angle,
// a = (pi/2) e with |a| <= pi/4, by one rounded product. The sine and cosine
// of a come from their Taylor series (through a^17 and a^18: the first term
// left out is below 1e-19) and the quadrant swaps and negates them, which is
// exact. Each result is within about one unit in the last place of the true
// value at the given t.
//
// Every step is a plain IEEE addition, subtraction, multiplication or
// comparison, written once for T = double and for GCC's vector types (each
// lane the same operations in the same order), so every lane of every width
// gives the bits of the scalar form. The file that includes this must not let
// the compiler fuse a multiplication and an addition (-ffp-contract=off, the
// default of the ISO C++ modes).
//
// Valid for |t| < 2^51 (a phase of any reflection of any model); NaN in gives
// NaN out.
#pragma once

// The wide forms are inlined into their callers, so no vector value crosses
// a call boundary and the ABI note does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tq_turn {

// 1.5 * 2^52: x + kRound - kRound is x rounded to the nearest whole number
// (ties to even) for |x| < 2^51.
constexpr double kRound = 6755399441055744.0;
constexpr double kHalfPi = 1.5707963267948966;  // pi/2, correctly rounded

template <class T>
inline __attribute__((always_inline)) T nearest_whole(T x) {
  return (x + kRound) - kRound;
}

template <class T>
inline __attribute__((always_inline)) void sincos(T t, T* sin_out, T* cos_out) {
  const T d = t - nearest_whole(t);  // [-1/2, 1/2], exact
  const T u = 4.0 * d;               // quarter turns, exact
  const T n = nearest_whole(u);      // the quadrant, -2 to 2
  const T a = (u - n) * kHalfPi;     // u - n is exact; |a| <= pi/4
  const T z = a * a;
  // 1/k! correctly rounded.
  const T ps =
      -0.16666666666666666 +
      z * (0.008333333333333333 +
           z * (-0.0001984126984126984 +
                z * (2.7557319223985893e-06 +
                     z * (-2.505210838544172e-08 +
                          z * (1.6059043836821613e-10 +
                               z * (-7.647163731819816e-13 + z * 2.8114572543455206e-15))))));
  const T pc =
      -0.5 +
      z * (0.041666666666666664 +
           z * (-0.001388888888888889 +
                z * (2.48015873015873e-05 +
                     z * (-2.755731922398589e-07 +
                          z * (2.08767569878681e-09 +
                               z * (-1.1470745597729725e-11 +
                                    z * (4.779477332387385e-14 +
                                         z * -1.5619206968586225e-16)))))));
  const T s = a + (a * z) * ps;
  const T c = 1.0 + z * pc;
  // Quadrant n: n = 0 (s, c); 1 (c, -s); -1 (-c, s); 2 or -2 (-s, -c).
  const T nn = n * n;
  const T even = 1.0 - 0.5 * nn;  // 1 for n = 0, -1 for n = 2 or -2
  const auto odd = nn == 1.0;
  *sin_out = odd ? n * c : even * s;
  *cos_out = odd ? (-n) * s : even * c;
}

}  // namespace tq_turn

#pragma GCC diagnostic pop
