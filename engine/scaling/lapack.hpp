// The LAPACK and BLAS entry points the engine calls: Fortran symbols, every
// argument by address; the trailing size_t arguments are the hidden lengths
// of the character arguments.
#pragma once

#include <cstddef>

extern "C" {
// Singular value decomposition of a general matrix.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t jobu_len,
             std::size_t jobvt_len);
// Eigenvalues and eigenvectors of a symmetric matrix.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
// y = alpha op(A) x + beta y.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);
// x . y
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
}
