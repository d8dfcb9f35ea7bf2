// Small numeric services: 3-vector and 3x3/4x4 matrix operations (row-major),
// the 6x6 transforms that carry an anisotropic U through a rotation, the
// engine's one uniform random-number stream, and sorts and argsorts.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "core/internal.hpp"
#include "core/parallel_sort.hpp"

void tq_cross_product(const double* a, const double* b, double* out) {
  double x = a[1] * b[2] - b[1] * a[2];
  double y = a[2] * b[0] - b[2] * a[0];
  double z = a[0] * b[1] - b[0] * a[1];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

void tq_mat4_multiply(double* out, const double* a, const double* b) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      out[4 * i + j] = 0;
      for (int k = 0; k < 4; ++k) out[4 * i + j] += a[4 * i + k] * b[4 * k + j];
    }
}

void tq_mat3_multiply(double* out, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      out[3 * i + j] = 0;
      for (int k = 0; k < 3; ++k) out[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    }
}

namespace {
// Below this magnitude (or not a number) a determinant counts as singular.
bool singular(double det) {
  return !(std::fabs(det) >= 1e-20);
}
}  // namespace

int tq_mat3_inverse(const double* m, double* out) {
  const double* r1 = m;
  const double* r2 = m + 3;
  const double* r3 = m + 6;
  double c1[3], c2[3], c3[3];
  tq_cross_product(r2, r3, c1);
  tq_cross_product(r3, r1, c2);
  tq_cross_product(r1, r2, c3);
  double det = r1[0] * c1[0] + r1[1] * c1[1] + r1[2] * c1[2];
  if (singular(det)) return 1;
  for (int i = 0; i < 3; ++i) {
    out[3 * i + 0] = c1[i] / det;
    out[3 * i + 1] = c2[i] / det;
    out[3 * i + 2] = c3[i] / det;
  }
  return 0;
}

int tq_mat4_inverse(const double* m, double* out) {
  double cof[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s[9];
      int k = 0;
      for (int r = 0; r < 4; ++r) {
        if (r == i) continue;
        for (int c = 0; c < 4; ++c) {
          if (c == j) continue;
          s[k++] = m[4 * r + c];
        }
      }
      double minor = s[0] * s[4] * s[8] + s[1] * s[5] * s[6] + s[2] * s[3] * s[7] -
                     s[2] * s[4] * s[6] - s[0] * s[5] * s[7] - s[1] * s[3] * s[8];
      cof[4 * i + j] = ((i + j) % 2 ? -1.0 : 1.0) * minor;
    }
  double det = 0;
  for (int i = 0; i < 4; ++i) det += m[4 * i + 0] * cof[4 * i + 0];
  if (singular(det)) {
    for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0 : 0.0;
    return 1;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = cof[4 * j + i] / det;
  return 0;
}

double tq_mat3_determinant(const double* m, double* out) {
  double c[3];
  tq_cross_product(m + 3, m + 6, c);
  *out = m[0] * c[0] + m[1] * c[1] + m[2] * c[2];
  return *out;
}

double tq_calc_rms(int n, const double* v) {
  if (n <= 0) return 0.0;
  double s = 0;
  for (int i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s / n);
}

namespace {
// Builds the 6x6 map of the 6-vector of u onto that of the product, where
// e(i, k) is the (i, k) factor: r(i, k) for r u r^T, r(k, i) for r^T u r.
template <class E>
void u_transform(E e, double* out) {
  const int pa[3] = {0, 0, 1}, pb[3] = {1, 2, 2};
  for (int i = 0; i < 6; ++i) {
    int a = i < 3 ? i : pa[i - 3];
    int b = i < 3 ? i : pb[i - 3];
    double* row = out + 6 * i;
    for (int k = 0; k < 3; ++k) row[k] = e(a, k) * e(b, k);
    for (int t = 0; t < 3; ++t) {
      int k = pa[t], l = pb[t];
      row[3 + t] = e(a, k) * e(b, l) + e(a, l) * e(b, k);
    }
  }
}
}  // namespace

void tq_calc_U_tran_matrix_rurt(const double* r, double* out) {
  u_transform([r](int i, int k) { return r[3 * i + k]; }, out);
}

void tq_calc_U_tran_matrix_rtur(const double* r, double* out) {
  u_transform([r](int i, int k) { return r[3 * k + i]; }, out);
}

void tq_test_U_tran_matrix() {
  double u[9] = {3, 1.5, 2.5, 1.5, 4, 0.5, 2.5, 0.5, 5};
  double r[9], rt[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      r[3 * i + j] = 2.3 * i + 1.4 * j;
      rt[3 * j + i] = r[3 * i + j];
    }
  double u6[6] = {u[0], u[4], u[8], u[1], u[2], u[5]};
  double t[9], p[9], m[36], v[6];
  for (int pass = 0; pass < 2; ++pass) {
    const double* left = pass == 0 ? r : rt;
    const double* right = pass == 0 ? rt : r;
    tq_mat3_multiply(t, left, u);
    tq_mat3_multiply(p, t, right);
    std::printf(pass == 0 ? "calculated from: r * u * r^T \n" : "calculated from: r^T * u * r \n");
    for (int i = 0; i < 3; ++i)
      std::printf("%12.5f %12.5f %12.5f \n", p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    if (pass == 0) {
      tq_calc_U_tran_matrix_rurt(r, m);
      std::printf("calculated from: tq_calc_U_tran_matrix_rurt\n");
    } else {
      tq_calc_U_tran_matrix_rtur(r, m);
      std::printf("calculated from: tq_calc_U_tran_matrix_rtur\n");
    }
    for (int i = 0; i < 6; ++i) {
      v[i] = 0;
      for (int k = 0; k < 6; ++k) v[i] += m[6 * i + k] * u6[k];
    }
    std::printf("%12.5f %12.5f %12.5f %12.5f %12.5f %12.5f \n", v[0], v[1], v[2], v[3], v[4], v[5]);
  }
}

// --- random numbers -------------------------------------------------------

namespace {
// The one generator state of the process; 0 until the first call.
std::int32_t g_rand_state = 0;
}  // namespace

double tq_rand_uniform(int* seed) {
  if (g_rand_state == 0 || *seed < 0) {
    // The state must lie in 1 .. 2^31 - 2: 0 and 2^31 - 1 are fixed points of
    // the generator, so a seed of 0 (or one congruent to them) starts from 1.
    std::int64_t s = std::llabs(static_cast<std::int64_t>(*seed)) % 2147483647;
    g_rand_state = static_cast<std::int32_t>(s == 0 ? 1 : s);
  }
  std::int32_t k = g_rand_state / 44488;
  std::int32_t st = 48271 * (g_rand_state - k * 44488) - 3399 * k;
  if (st < 0) st += 2147483647;
  g_rand_state = st;
  *seed = st;
  return static_cast<double>(st) / 2147483647.0;
}

int tq_rand_int_range(int* seed, int a, int b) {
  double u = tq_rand_uniform(seed);
  // b - a in 64 bits: a span wider than an int cannot wrap.
  return static_cast<int>(a + static_cast<std::int64_t>((static_cast<double>(b) - a) * u));
}

int tq_rand_int_range_ref(int* seed, int* a, int* b, int* out) {
  *out = tq_rand_int_range(seed, *a, *b);
  return *out;
}

double tq_rand_double_range(int* seed, double a, double b) {
  return (b - a) * tq_rand_uniform(seed) + a;
}

void tq_rand_double_range_ref(int* seed, double* a, double* b, double* out) {
  *out = tq_rand_double_range(seed, *a, *b);
}

// --- sorting ----------------------------------------------------------------

namespace {
template <class T>
int cmp_values(const void* x, const void* y) {
  T a = *static_cast<const T*>(x), b = *static_cast<const T*>(y);
  return a < b ? -1 : (a > b ? 1 : 0);
}

template <class T>
void sort_values(int n, T* v) {
  if (n > 1) std::qsort(v, static_cast<std::size_t>(n), sizeof(T), cmp_values<T>);
}

// A long list of doubles (no NaN) by their places: the radix sort of the
// keys' bit patterns made monotone (negative keys inverted, the rest with the
// sign bit set; -0 as +0, which the comparison takes as equal), the places
// carried along; equal keys keep the order they were given in, the order of a
// stable comparison sort.
void radix_argsort(int n, const double* key, int* index) {
  struct keyed {
    std::uint64_t bits;
    int place;
  };
  std::vector<keyed> a(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double k = key[i] == 0.0 ? 0.0 : key[i];
    const std::uint64_t u = std::bit_cast<std::uint64_t>(k);
    a[static_cast<std::size_t>(i)] = {(u >> 63) ? ~u : (u | (std::uint64_t{1} << 63)), i};
  }
  tq::radix_sort(a, [](const keyed& x) { return x.bits; });
  for (int i = 0; i < n; ++i) index[i] = a[static_cast<std::size_t>(i)].place;
}

// Lists at least this long go through the radix sort (its 2^16 counts a
// pass cost more than a comparison sort of fewer keys).
constexpr int kRadixArgsort = 1 << 16;

// The order of the keys, equal keys in the order they were given: the free
// set is drawn from this order over |s|, where equal keys are common (every
// reflection of a shell of a cubic cell), and it must be the same on every
// system, so the order of ties cannot be left to the C library's sort.
// The keys are sorted with their places beside them (a comparison then reads
// no key through an index), on the threads; a key that orders nothing (NaN)
// sends the whole to the sort of the places by their keys, whose order of
// such keys is the C++ library's.
template <class T>
void argsort(int n, const T* key, int* index) {
  if (n < 2) {
    if (n == 1) index[0] = 0;
    return;
  }
  bool ordered = true;
  if constexpr (std::is_floating_point_v<T>)
    for (int i = 0; i < n && ordered; ++i) ordered = !std::isnan(key[i]);
  if (!ordered) {
    for (int i = 0; i < n; ++i) index[i] = i;
    std::stable_sort(index, index + n, [key](int a, int b) { return key[a] < key[b]; });
    return;
  }
  if constexpr (std::is_same_v<T, double>) {
    if (n >= kRadixArgsort) {
      radix_argsort(n, key, index);
      return;
    }
  }
  struct keyed {
    T key;
    int place;
  };
  std::vector<keyed> k(static_cast<std::size_t>(n));
  tq_parallel_for(n, tq::kSortBlock, [&](long i0, long i1) {
    for (long i = i0; i < i1; ++i) k[static_cast<std::size_t>(i)] = {key[i], static_cast<int>(i)};
  });
  tq::parallel_stable_sort(k.data(), n,
                           [](const keyed& a, const keyed& b) { return a.key < b.key; });
  tq_parallel_for(n, tq::kSortBlock, [&](long i0, long i1) {
    for (long i = i0; i < i1; ++i) index[i] = k[static_cast<std::size_t>(i)].place;
  });
}
}  // namespace

void tq_sort_int(int n, int* values) {
  sort_values(n, values);
}
void tq_sort_double(int n, double* values) {
  sort_values(n, values);
}
void tq_sort_float(int n, float* values) {
  sort_values(n, values);
}
void tq_argsort(int n, const int* key, int* index) {
  argsort(n, key, index);
}
void tq_argsort_double(int n, const double* key, int* index) {
  argsort(n, key, index);
}
void tq_argsort_float(int n, const float* key, int* index) {
  argsort(n, key, index);
}
