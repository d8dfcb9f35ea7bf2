// Plain sums of the discrete Fourier transform in double precision, the slow
// reference beside the engine's fast transforms: sign +1 is the engine's
// forward transform, -1 its inverse, neither scaled. The angle is formed as
// the engine forms its twiddles, from the engine's 2 pi.
#pragma once

#include <cmath>
#include <vector>

#include "core/constants.hpp"

namespace fftref {

inline void dft_line(int n, double sign, const double* in_re, const double* in_im, double* out_re,
                     double* out_im) {
  for (int k = 0; k < n; ++k) {
    double ar = 0.0, ai = 0.0;
    for (int j = 0; j < n; ++j) {
      const double a = sign * tq::kTwoPi * static_cast<double>(k) * static_cast<double>(j) / n;
      const double c = std::cos(a), s = std::sin(a);
      ar += in_re[j] * c - in_im[j] * s;
      ai += in_re[j] * s + in_im[j] * c;
    }
    out_re[k] = ar;
    out_im[k] = ai;
  }
}

// A [n1][n2] grid through row pointers, rows then columns; a null in_im is
// real input.
inline void dft_2d(int n1, int n2, double sign, double* const* in_re, double* const* in_im,
                   double* const* out_re, double* const* out_im) {
  std::vector<double> zr(static_cast<size_t>(n1) * n2), zi(zr.size()), zero(n2, 0.0);
  for (int a = 0; a < n1; ++a)
    dft_line(n2, sign, in_re[a], in_im ? in_im[a] : zero.data(), &zr[static_cast<size_t>(a) * n2],
             &zi[static_cast<size_t>(a) * n2]);
  std::vector<double> lr(n1), li(n1), orr(n1), oi(n1);
  for (int b = 0; b < n2; ++b) {
    for (int a = 0; a < n1; ++a) {
      lr[a] = zr[static_cast<size_t>(a) * n2 + b];
      li[a] = zi[static_cast<size_t>(a) * n2 + b];
    }
    dft_line(n1, sign, lr.data(), li.data(), orr.data(), oi.data());
    for (int a = 0; a < n1; ++a) {
      out_re[a][b] = orr[a];
      out_im[a][b] = oi[a];
    }
  }
}

}  // namespace fftref
