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
// gives the bits of the scalar form. That holds only where no multiplication
// is fused with the addition that takes it: GCC fuses them wherever the
// target has fused multiply-adds (the AVX-512 road) unless told
// -ffp-contract=off, whatever the -std mode, and the scalar road on a plain
// x86-64 cannot. So every product that an addition or subtraction takes goes
// through `product`, whose result the compiler must treat as an opaque
// rounded value: the bits are the same whatever the including file's
// contraction flag. sf_direct.cpp is built without one, so its fused road is
// held to the scalar road's bits by the test of its roads where it can run:
// only on a processor with AVX-512 (elsewhere the AVX-512 road is not
// taken, and nothing is fused).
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

// a * b rounded on its own: the value passes through an empty asm
// statement, so no addition that takes it can be fused with the product.
// It costs no instruction (the value stays in its register).
template <class T, class U>
inline __attribute__((always_inline)) T product(T a, U b) {
  T p = a * b;
#if defined(__x86_64__) || defined(__i386__)
  asm("" : "+v"(p));
#elif defined(__aarch64__)
  asm("" : "+w"(p));
#else
  asm("" : "+m"(p));
#endif
  return p;
}

// 1/k! of the sine's terms a^3 .. a^17 and the cosine's a^2 .. a^18,
// correctly rounded, signs included.
constexpr double kSinTerms[] = {-0.16666666666666666,    0.008333333333333333,
                                -0.0001984126984126984,  2.7557319223985893e-06,
                                -2.505210838544172e-08,  1.6059043836821613e-10,
                                -7.647163731819816e-13,  2.8114572543455206e-15};
constexpr double kCosTerms[] = {-0.5,
                                0.041666666666666664,
                                -0.001388888888888889,
                                2.48015873015873e-05,
                                -2.755731922398589e-07,
                                2.08767569878681e-09,
                                -1.1470745597729725e-11,
                                4.779477332387385e-14,
                                -1.5619206968586225e-16};

// c[0] + z (c[1] + z (c[2] + ...)) by Horner's rule, innermost first.
template <class T, int N>
inline __attribute__((always_inline)) T horner(T z, const double (&c)[N]) {
  T p = T{} + c[N - 1];
  for (int i = N - 2; i >= 0; --i) p = c[i] + product(z, p);
  return p;
}

template <class T>
inline __attribute__((always_inline)) T nearest_whole(T x) {
  return (x + kRound) - kRound;
}

template <class T>
inline __attribute__((always_inline)) void sincos(T t, T* sin_out, T* cos_out) {
  const T d = t - nearest_whole(t);      // [-1/2, 1/2], exact
  const T u = product(d, 4.0);           // quarter turns, exact
  const T n = nearest_whole(u);          // the quadrant, -2 to 2
  const T a = (u - n) * kHalfPi;         // u - n is exact; |a| <= pi/4
  const T z = a * a;
  const T ps = horner(z, kSinTerms);
  const T pc = horner(z, kCosTerms);
  const T s = a + product(a * z, ps);
  const T c = 1.0 + product(z, pc);
  // Quadrant n: n = 0 (s, c); 1 (c, -s); -1 (-c, s); 2 or -2 (-s, -c).
  const T nn = n * n;
  const T even = 1.0 - product(nn, 0.5);  // 1 for n = 0, -1 for n = 2 or -2
  const auto odd = nn == 1.0;
  *sin_out = odd ? n * c : even * s;
  *cos_out = odd ? (-n) * s : even * c;
}

}  // namespace tq_turn

#pragma GCC diagnostic pop
