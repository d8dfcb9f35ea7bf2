// Butterfly passes of the mixed-radix FFT.
//
// One template serves every radix, both directions, and both the single
// transform (B = 1) and a block of B interleaved transforms: the loops are
// groups i outside, positions j inside, and within a position the B
// transforms of a block, so the innermost loop is always unit stride. The
// butterflies are written exactly as the scalar formulas, operation by
// operation, so the block route gives the same numbers as the 1-D route.
//
// The constants of radix 3 and 5 are the single-precision values of the
// sines and cosines; results for lengths with a factor 3 or 5 therefore
// differ from the exact transform at about the seventh digit.
#include <cstring>

#include "crystal/fft.hpp"

namespace {

#define TQ_INLINE inline __attribute__((always_inline))

constexpr double kS3 = 0.8660253882408142;   // sin 60 deg, single precision
constexpr double kC1 = 0.30901700258255005;  // cos 72 deg
constexpr double kC2 = -0.80901700258255;    // cos 144 deg
constexpr double kS1 = 0.9510565400123596;   // sin 72 deg
constexpr double kS2 = 0.5877852439880371;   // sin 144 deg

// y = p-point transform of x, omega = exp(+2 pi i/p) forward, exp(-...) inverse.
template <class T, int P, bool Fwd>
TQ_INLINE void butterfly(const T* xr, const T* xi, T* yr, T* yi) {
  if constexpr (P == 2) {
    yr[0] = xr[0] + xr[1];
    yi[0] = xi[0] + xi[1];
    yr[1] = xr[0] - xr[1];
    yi[1] = xi[0] - xi[1];
  } else if constexpr (P == 3) {
    const T tr = xr[1] + xr[2], ti = xi[1] + xi[2];
    yr[0] = xr[0] + tr;
    yi[0] = xi[0] + ti;
    const T mr = xr[0] - 0.5 * tr, mi = xi[0] - 0.5 * ti;
    const T dr = kS3 * (xr[1] - xr[2]), di = kS3 * (xi[1] - xi[2]);
    if constexpr (Fwd) {
      yr[1] = mr - di;
      yi[1] = mi + dr;
      yr[2] = mr + di;
      yi[2] = mi - dr;
    } else {
      yr[1] = mr + di;
      yi[1] = mi - dr;
      yr[2] = mr - di;
      yi[2] = mi + dr;
    }
  } else if constexpr (P == 4) {
    const T ar = xr[0] + xr[2], ai = xi[0] + xi[2];
    const T br = xr[0] - xr[2], bi = xi[0] - xi[2];
    const T cr = xr[1] + xr[3], ci = xi[1] + xi[3];
    const T dr = xr[1] - xr[3], di = xi[1] - xi[3];
    yr[0] = ar + cr;
    yi[0] = ai + ci;
    yr[2] = ar - cr;
    yi[2] = ai - ci;
    if constexpr (Fwd) {
      yr[1] = br - di;
      yi[1] = bi + dr;
      yr[3] = br + di;
      yi[3] = bi - dr;
    } else {
      yr[1] = br + di;
      yi[1] = bi - dr;
      yr[3] = br - di;
      yi[3] = bi + dr;
    }
  } else {
    static_assert(P == 5);
    const T a1r = xr[1] + xr[4], a1i = xi[1] + xi[4];
    const T b1r = xr[1] - xr[4], b1i = xi[1] - xi[4];
    const T a2r = xr[2] + xr[3], a2i = xi[2] + xi[3];
    const T b2r = xr[2] - xr[3], b2i = xi[2] - xi[3];
    yr[0] = xr[0] + a1r + a2r;
    yi[0] = xi[0] + a1i + a2i;
    const T m1r = xr[0] + kC1 * a1r + kC2 * a2r, m1i = xi[0] + kC1 * a1i + kC2 * a2i;
    const T m2r = xr[0] + kC2 * a1r + kC1 * a2r, m2i = xi[0] + kC2 * a1i + kC1 * a2i;
    const T q1r = kS1 * b1r + kS2 * b2r, q1i = kS1 * b1i + kS2 * b2i;
    const T q2r = kS2 * b1r - kS1 * b2r, q2i = kS2 * b1i - kS1 * b2i;
    // i q = (-q_im) + i q_re
    if constexpr (Fwd) {
      yr[1] = m1r - q1i;
      yi[1] = m1i + q1r;
      yr[4] = m1r + q1i;
      yi[4] = m1i - q1r;
      yr[2] = m2r - q2i;
      yi[2] = m2i + q2r;
      yr[3] = m2r + q2i;
      yi[3] = m2i - q2r;
    } else {
      yr[1] = m1r + q1i;
      yi[1] = m1i - q1r;
      yr[4] = m1r - q1i;
      yi[4] = m1i + q1r;
      yr[2] = m2r + q2i;
      yi[2] = m2i - q2r;
      yr[3] = m2r - q2i;
      yi[3] = m2i + q2r;
    }
  }
}

// Lanes of the block passes: plain doubles, or GCC vector types whose
// element-wise + - * are the same IEEE operations as on doubles (this file is
// compiled with -ffp-contract=off, so no fused multiply-add is formed even
// where AVX-512 offers one), so every lane gets exactly the scalar result. The wide forms are always inlined into their callers,
// so no vector value crosses a call boundary and the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

template <class T>
TQ_INLINE T load(const double* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
TQ_INLINE void store(double* p, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}

// B transforms side by side; B == 1 is the single transform.
// T carries sizeof(T)/8 consecutive values of the block at a time; the
// block width must be a multiple of that.
template <class T, int P, bool Fwd, int B>
TQ_INLINE void radix_pass(int L, int R, const double* __restrict in_re,
                          const double* __restrict in_im, double* __restrict out_re,
                          double* __restrict out_im, const double* const* co,
                          const double* const* si) {
  constexpr long lanes = sizeof(T) / sizeof(double);
  constexpr long w = B;
  const long sin_s = static_cast<long>(R) * w;       // between inputs s
  const long sout_k = static_cast<long>(L) * R * w;  // between outputs k
  T xr[P], xi[P], yr[P], yi[P];
  for (long i = 0; i < L; ++i) {
    const double* ir = in_re + P * i * sin_s;
    const double* ii = in_im + P * i * sin_s;
    double* orr = out_re + i * sin_s;
    double* oi = out_im + i * sin_s;
    if (R == 1) {
      // Last pass: no twiddle, the tables are not read.
      for (long t = 0; t < w; t += lanes) {
        for (int s = 0; s < P; ++s) {
          xr[s] = load<T>(ir + s * sin_s + t);
          xi[s] = load<T>(ii + s * sin_s + t);
        }
        butterfly<T, P, Fwd>(xr, xi, yr, yi);
        for (int k = 0; k < P; ++k) {
          store<T>(orr + k * sout_k + t, yr[k]);
          store<T>(oi + k * sout_k + t, yi[k]);
        }
      }
      continue;
    }
    for (long j = 0; j < R; ++j) {
      double c[P], sn[P];
      for (int k = 1; k < P; ++k) {
        c[k] = co[k - 1][j];
        sn[k] = si[k - 1][j];
      }
      const long base = j * w;
      for (long t = base; t < base + w; t += lanes) {
        for (int s = 0; s < P; ++s) {
          xr[s] = load<T>(ir + s * sin_s + t);
          xi[s] = load<T>(ii + s * sin_s + t);
        }
        butterfly<T, P, Fwd>(xr, xi, yr, yi);
        store<T>(orr + t, yr[0]);
        store<T>(oi + t, yi[0]);
        for (int k = 1; k < P; ++k) {
          if constexpr (Fwd) {
            store<T>(orr + k * sout_k + t, c[k] * yr[k] - sn[k] * yi[k]);
            store<T>(oi + k * sout_k + t, sn[k] * yr[k] + c[k] * yi[k]);
          } else {
            store<T>(orr + k * sout_k + t, c[k] * yr[k] + sn[k] * yi[k]);
            store<T>(oi + k * sout_k + t, c[k] * yi[k] - sn[k] * yr[k]);
          }
        }
      }
    }
  }
}

// General pass: any factor p, always the last pass (R = 1); co/si hold the
// p-th roots of unity.
template <bool Fwd>
void general_pass(int p, int L, long w, const double* in_re, const double* in_im, double* out_re,
                  double* out_im, const double* co, const double* si) {
  for (long i = 0; i < L; ++i) {
    for (int k = 0; k < p; ++k) {
      for (long t = 0; t < w; ++t) {
        double ar = 0.0, ai = 0.0;
        for (int s = 0; s < p; ++s) {
          const int m = static_cast<int>((static_cast<long>(s) * k) % p);
          const double xr = in_re[(p * i + s) * w + t], xi = in_im[(p * i + s) * w + t];
          const double c = co[m], sn = Fwd ? si[m] : -si[m];
          ar += xr * c - xi * sn;
          ai += xr * sn + xi * c;
        }
        out_re[(k * L + i) * w + t] = ar;
        out_im[(k * L + i) * w + t] = ai;
      }
    }
  }
}

template <class T, bool Fwd, int B>
TQ_INLINE void one_pass(int p, int L, int R, const double* in_re, const double* in_im,
                        double* out_re, double* out_im, const double* co, const double* si) {
  const double* c[4] = {co, co + R, co + 2L * R, co + 3L * R};
  const double* s[4] = {si, si + R, si + 2L * R, si + 3L * R};
  switch (p) {
    case 2:
      radix_pass<T, 2, Fwd, B>(L, R, in_re, in_im, out_re, out_im, c, s);
      break;
    case 3:
      radix_pass<T, 3, Fwd, B>(L, R, in_re, in_im, out_re, out_im, c, s);
      break;
    case 4:
      radix_pass<T, 4, Fwd, B>(L, R, in_re, in_im, out_re, out_im, c, s);
      break;
    case 5:
      radix_pass<T, 5, Fwd, B>(L, R, in_re, in_im, out_re, out_im, c, s);
      break;
    default:
      general_pass<Fwd>(p, L, B, in_re, in_im, out_re, out_im, co, si);
  }
}

// All passes of a plan, alternating source and destination; with an even
// number of passes the result lies in the source pair and is copied over.
template <class T, bool Fwd, int B>
TQ_INLINE void run_passes(int n, int nfact, const int* factor, const int* l, const int* r,
                          const double* co, const double* si, double* in_re, double* in_im,
                          double* out_re, double* out_im, bool copy_back = true) {
  long pos = 0;
  for (int j = 0; j < nfact; ++j) {
    const bool even = (j % 2) == 0;
    const double* sr = even ? in_re : out_re;
    const double* sim = even ? in_im : out_im;
    double* dr = even ? out_re : in_re;
    double* di = even ? out_im : in_im;
    one_pass<T, Fwd, B>(factor[j], l[j], r[j], sr, sim, dr, di, co + pos, si + pos);
    pos += static_cast<long>(factor[j] - 1) * r[j];
  }
  if (nfact % 2 == 0 && copy_back) {
    const long total = static_cast<long>(n) * B;
    std::memcpy(out_re, in_re, sizeof(double) * total);
    std::memcpy(out_im, in_im, sizeof(double) * total);
  }
}

// Full blocks of kBlockWidth transforms, with the widest lanes the processor
// offers and TOLVEK_SIMD allows (tq_simd_level); every width, the plain
// doubles of the scalar road too, gives the same numbers.
constexpr int kBlockWidth = TQ_FFT_BLOCK;

template <class T, bool Fwd>
TQ_INLINE void block_passes(const tqfftplan* p, double* ir, double* ii, double* orr, double* oi) {
  run_passes<T, Fwd, kBlockWidth>(p->m, p->nfact, p->factor, p->l, p->r, p->co, p->si, ir, ii,
                                  orr, oi, false);
}

template <bool Fwd>
void block_passes_scalar(const tqfftplan* p, double* ir, double* ii, double* orr, double* oi) {
  block_passes<double, Fwd>(p, ir, ii, orr, oi);
}
template <bool Fwd>
void block_passes_sse2(const tqfftplan* p, double* ir, double* ii, double* orr, double* oi) {
  block_passes<v2d, Fwd>(p, ir, ii, orr, oi);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <bool Fwd>
__attribute__((target("avx2"))) void block_passes_avx2(const tqfftplan* p, double* ir, double* ii,
                                                       double* orr, double* oi) {
  block_passes<v4d, Fwd>(p, ir, ii, orr, oi);
}
template <bool Fwd>
__attribute__((target("avx512f"))) void block_passes_avx512(const tqfftplan* p, double* ir,
                                                           double* ii, double* orr, double* oi) {
  block_passes<v8d, Fwd>(p, ir, ii, orr, oi);
}
#endif

}  // namespace

void tq_run_fft_passes(int n, int nfact, const int* factor, const int* l, const int* r,
                       const double* co, const double* si, double* in_re, double* in_im,
                       double* out_re, double* out_im) {
  run_passes<double, true, 1>(n, nfact, factor, l, r, co, si, in_re, in_im, out_re, out_im);
}

void tq_run_ifft_passes(int n, int nfact, const int* factor, const int* l, const int* r,
                        const double* co, const double* si, double* in_re, double* in_im,
                        double* out_re, double* out_im) {
  run_passes<double, false, 1>(n, nfact, factor, l, r, co, si, in_re, in_im, out_re, out_im);
}

int tq_run_fft_passes_block(const tqfftplan* plan, int forward, double* in_re, double* in_im,
                            double* out_re, double* out_im) {
  using pass_fn = void (*)(const tqfftplan*, double*, double*, double*, double*);
  pass_fn run = forward ? block_passes_scalar<true> : block_passes_scalar<false>;
  switch (tq_simd_level()) {
#if defined(__x86_64__) && defined(__GNUC__)
    case tq_simd::avx512:
      run = forward ? block_passes_avx512<true> : block_passes_avx512<false>;
      break;
    case tq_simd::avx2:
      run = forward ? block_passes_avx2<true> : block_passes_avx2<false>;
      break;
#endif
    case tq_simd::sse2:
      run = forward ? block_passes_sse2<true> : block_passes_sse2<false>;
      break;
    default:
      break;
  }
  run(plan, in_re, in_im, out_re, out_im);
  return plan->nfact % 2 == 0 ? 1 : 0;
}

// ---- the passes by name --------------------------------------------------

void tq_fft_pass2(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* si1) {
  const double* c[1] = {co1};
  const double* s[1] = {si1};
  radix_pass<double, 2, true, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_ifft_pass2(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* si1) {
  const double* c[1] = {co1};
  const double* s[1] = {si1};
  radix_pass<double, 2, false, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_fft_pass3(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* co2, double* si1, double* si2) {
  const double* c[2] = {co1, co2};
  const double* s[2] = {si1, si2};
  radix_pass<double, 3, true, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_ifft_pass3(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* co2, double* si1, double* si2) {
  const double* c[2] = {co1, co2};
  const double* s[2] = {si1, si2};
  radix_pass<double, 3, false, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_fft_pass4(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* co2, double* co3, double* si1, double* si2, double* si3) {
  const double* c[3] = {co1, co2, co3};
  const double* s[3] = {si1, si2, si3};
  radix_pass<double, 4, true, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_ifft_pass4(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* co2, double* co3, double* si1, double* si2, double* si3) {
  const double* c[3] = {co1, co2, co3};
  const double* s[3] = {si1, si2, si3};
  radix_pass<double, 4, false, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_fft_pass5(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* co2, double* co3, double* co4, double* si1, double* si2,
                  double* si3, double* si4) {
  const double* c[4] = {co1, co2, co3, co4};
  const double* s[4] = {si1, si2, si3, si4};
  radix_pass<double, 5, true, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_ifft_pass5(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* co2, double* co3, double* co4, double* si1, double* si2,
                   double* si3, double* si4) {
  const double* c[4] = {co1, co2, co3, co4};
  const double* s[4] = {si1, si2, si3, si4};
  radix_pass<double, 5, false, 1>(*l, *r, in_re, in_im, out_re, out_im, c, s);
}
void tq_fft_passg(int* p, int* l, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co, double* si) {
  general_pass<true>(*p, *l, 1, in_re, in_im, out_re, out_im, co, si);
}
void tq_ifft_passg(int* p, int* l, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co, double* si) {
  general_pass<false>(*p, *l, 1, in_re, in_im, out_re, out_im, co, si);
}
