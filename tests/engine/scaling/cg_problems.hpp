// Test functions of the minimiser tests and benchmarks. Each is defined the
// same way in tools/gen_cg_reference.py, which runs scipy's conjugate-gradient
// minimiser on them for the committed reference.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace cgprob {

struct problem {
  std::string name;
  int n;
  std::vector<double> x0;
  std::vector<double> xmin;  // the minimum the run from x0 must reach
  double tol_x;              // largest allowed |x - xmin|
  // f and gradient at x.
  double (*fg)(const problem&, const double* x, double* g);
  std::vector<double> a;  // matrix of a quadratic, row-major, n x n
  std::vector<double> c;  // its centre
};

inline double rosenbrock(const problem& p, const double* x, double* g) {
  double f = 0.0;
  for (int i = 0; i < p.n; ++i) g[i] = 0.0;
  for (int i = 0; i + 1 < p.n; ++i) {
    const double t = x[i + 1] - x[i] * x[i];
    const double s = 1.0 - x[i];
    f += 100.0 * t * t + s * s;
    g[i] += -400.0 * x[i] * t - 2.0 * s;
    g[i + 1] += 200.0 * t;
  }
  return f;
}

// f = 0.5 (x - c)^T A (x - c).
inline double quadratic(const problem& p, const double* x, double* g) {
  const int n = p.n;
  std::vector<double> e(n);
  for (int i = 0; i < n; ++i) e[i] = x[i] - p.c[i];
  double f = 0.0;
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += p.a[i * n + j] * e[j];
    g[i] = s;
    f += 0.5 * e[i] * s;
  }
  return f;
}

// Q D Q with the Householder reflection Q = I - 2 v v^T / v^T v,
// v = (1, 2, ..., n): a symmetric matrix with eigenvalues D, no axis aligned.
inline std::vector<double> rotated(const std::vector<double>& d) {
  const int n = static_cast<int>(d.size());
  std::vector<double> v(n), q(n * n), a(n * n, 0.0);
  double vv = 0.0;
  for (int i = 0; i < n; ++i) vv += (v[i] = i + 1.0) * (i + 1.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) q[i * n + j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) a[i * n + j] += q[i * n + k] * d[k] * q[k * n + j];
  return a;
}

inline problem rosen(int n) {
  problem p{"rosenbrock" + std::to_string(n),
            n,
            {},
            std::vector<double>(n, 1.0),
            1e-4,
            rosenbrock,
            {},
            {}};
  for (int i = 0; i < n; ++i) p.x0.push_back(i % 2 == 0 ? -1.2 : 1.0);
  return p;
}

// Condition 1e4: eigenvalues 10^(4 i / (n - 1)).
inline problem ill_conditioned() {
  const int n = 8;
  std::vector<double> d(n), c(n);
  for (int i = 0; i < n; ++i) {
    d[i] = std::pow(10.0, 4.0 * i / (n - 1));
    c[i] = (i % 2 ? -1.0 : 1.0) * (1.0 + 0.5 * i);
  }
  return {"quadratic_cond1e4", n, std::vector<double>(n, 0.0), c, 1e-6, quadratic, rotated(d), c};
}

// Rank 3 of 6: from x0 = 0 the minimiser moves only in the range of A, so it
// ends at c minus c's component in the null space.
inline problem rank_deficient() {
  const int n = 6;
  const std::vector<double> d = {1.0, 10.0, 100.0, 0.0, 0.0, 0.0};
  const std::vector<double> c = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
  // Null-space projector Q E Q, E = diag(d == 0).
  std::vector<double> e(n);
  for (int i = 0; i < n; ++i) e[i] = d[i] == 0.0 ? 1.0 : 0.0;
  const std::vector<double> pn = rotated(e);
  std::vector<double> xmin(n);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += pn[i * n + j] * c[j];
    xmin[i] = c[i] - s;
  }
  return {"quadratic_rank3of6", n, std::vector<double>(n, 0.0), xmin, 1e-6, quadratic,
          rotated(d),           c};
}

}  // namespace cgprob
