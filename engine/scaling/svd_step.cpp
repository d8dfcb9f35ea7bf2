// The singular-value Newton step: p = V S+ U^T r for a symmetric matrix,
// singular values below 1e-6 of the largest dropped, so that a singular or
// ill-conditioned Hessian still gives a bounded step.
#include <cmath>
#include <cstddef>

#include "core/core.hpp"
#include "scaling/lapack.hpp"
#include "scaling/newton.hpp"

namespace {

// The relative cut: 1e-6 in single precision, widened.
constexpr double kRelativeCut = 9.999999974752427e-07;

// Swaps (i, j) with (j, i) of the leading n x n block (leading dimension ld).
void transpose_in_place(double* a, int n, int ld) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) {
      const double t = a[i + static_cast<std::size_t>(ld) * j];
      a[i + static_cast<std::size_t>(ld) * j] = a[j + static_cast<std::size_t>(ld) * i];
      a[j + static_cast<std::size_t>(ld) * i] = t;
    }
}

void run_dgesvd(const char* who, double* a, int m, int n, int lda, double* s, double* vt, int ldvt,
                double* work, int lwork) {
  double dummy_u[1] = {0.0};
  const int ldu = 1;
  int info = 0;
  dgesvd_("O", "A", &m, &n, a, &lda, s, dummy_u, &ldu, vt, &ldvt, work, &lwork, &info, 1, 1);
  if (info != 0)
    tq_fail(who, "The singular value decomposition failed (LAPACK dgesvd info %d).\n", info);
}

}  // namespace

void tq_svd_newton_step(int* n_, double* A, double* r, double* S, double* VT, double* p, double* c,
                        int* /*spare*/, double* work, int* lwork) {
  const int n = *n_;
  for (int j = 0; j < n; ++j) S[j] = 0.0;
  run_dgesvd("tq_svd_newton_step():", A, n, n, n, S, VT, n, work, *lwork);
  transpose_in_place(VT, n, n);

  double smax = 0.0;
  for (int j = 0; j < n; ++j) smax = std::fabs(S[j]) > smax ? std::fabs(S[j]) : smax;
  const double threshold = smax * kRelativeCut;
  for (int j = 0; j < n; ++j)
    if (std::fabs(S[j]) < threshold) S[j] = 0.0;

  const int one = 1;
  for (int j = 0; j < n; ++j)
    c[j] = S[j] != 0.0 ? ddot_(&n, A + static_cast<std::size_t>(n) * j, &one, r, &one) / S[j] : 0.0;
  for (int j = 0; j < n; ++j) p[j] = 0.0;
  const double alpha = 1.0, beta = 0.0;
  dgemv_("n", &n, &n, &alpha, VT, &n, c, &one, &beta, p, &one, 1);
}

void tq_svd_decompose(double* A, int* m, int* n, int* lda, int* ldvt, double* S, double* VT,
                      double* work, int* lwork) {
  for (int j = 0; j < *ldvt; ++j) S[j] = 0.0;
  run_dgesvd("tq_svd_decompose():", A, *m, *n, *lda, S, VT, *ldvt, work, *lwork);
  transpose_in_place(VT, *n, *ldvt);
}

void tq_svd_back_substitute(double* U, double* S, double* V, int* m, int* k, int* ldu, int* ldv,
                            double* r, double* p, double* c) {
  const int one = 1;
  for (int j = 0; j < *k; ++j)
    c[j] =
        S[j] != 0.0 ? ddot_(m, U + static_cast<std::size_t>(*ldu) * j, &one, r, &one) / S[j] : 0.0;
  for (int i = 0; i < *ldv; ++i) p[i] = 0.0;
  const double alpha = 1.0, beta = 0.0;
  dgemv_("n", k, k, &alpha, V, ldv, c, &one, &beta, p, &one, 1);
}
