// Eigenvalues and eigenvectors of a real general matrix in double precision:
// balancing, reduction to Hessenberg form by stabilised elementary
// similarity transformations, and the double-shift QR iteration.
//
// Matrices are column-major with leading dimension nm, indices 1-based in the
// comments: element (i, j) lies at (i - 1) + (j - 1) * nm. Every argument is
// passed by pointer, as the routines' callers expect.
#pragma once

// Driver. matz == 0: eigenvalues only; otherwise eigenvectors in z too.
// ierr: 0 ok, 10 n when n > nm, j when the j-th eigenvalue did not converge.
void rg(const int* nm, const int* n, double* a, double* wr, double* wi, const int* matz, double* z,
        int* iv1, double* fv1, int* ierr);
void balanc(const int* nm, const int* n, double* a, int* low, int* igh, double* scale);
void elmhes(const int* nm, const int* n, const int* low, const int* igh, double* a, int* intch);
void eltran(const int* nm, const int* n, const int* low, const int* igh, const double* a,
            const int* intch, double* z);
void hqr2(const int* nm, const int* n, const int* low, const int* igh, double* h, double* wr,
          double* wi, double* z, int* ierr);
void balbak(const int* nm, const int* n, const int* low, const int* igh, const double* scale,
            const int* m, double* z);
void hqr(const int* nm, const int* n, const int* low, const int* igh, double* h, double* wr,
         double* wi, int* ierr);
void cdiv(const double* ar, const double* ai, const double* br, const double* bi, double* cr,
          double* ci);
double dsign(const double* a, const double* b);
