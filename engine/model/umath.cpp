// Anisotropic U-tensor maths shared by the density, derivative and
// structure-factor code: determinant and inverse of a six-term symmetric
// tensor, the per-Gaussian tensors of an atom, their change of frame, and the
// eigenvalues of an atom's tensor through LAPACK.
#include <cmath>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"

extern "C" {
// LAPACK symmetric eigen-solver (Fortran entry point; the two trailing
// arguments are the hidden lengths of the character arguments).
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
}

namespace {

// The engine's two fixed forms of 1/(8*pi^2) and 8*pi^2.
constexpr double kInvEightPiSq = 0.01266514710411052;
constexpr double kEightPiSq = 78.95684051513672;

struct aniso_atom {
  const double* u;  // the atom's six U terms
  int ng;
  const double* b;  // the form-factor widths of its row
  double b0;
};

// A tensor whose determinant is not positive has no Gaussian (and no
// inverse): it is refused rather than divided by.
void need_positive_det(const char* who, int atom, int k, double det) {
  if (!(det > 0.0) || !std::isfinite(det))
    tq_fail(who, "atom %d, Gaussian %d: U tensor is singular or not positive definite (det %g)\n",
            atom, k, det);
}

// What the per-Gaussian U of an anisotropic atom is built from; stops with
// `iso_message` for an isotropic (or unknown) atom and when the form factors
// are missing.
struct aniso_atom_terms {
  const double* u;   // the atom's U, 6 terms
  const double* bk;  // its form factor's Gaussian widths
  int ngauss;
  double b0;
};

aniso_atom_terms aniso_terms(const char* who, int atom, const char* iso_message) {
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  if (atom < 0 || atom >= ab->natom || ab->b_slot[atom] >= 0) tq_fail(who, "%s", iso_message);
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), who, "atomformfactorbase object has not been created yet.\n");
  if (!mf->ngauss || atom >= mf->natom)
    tq_fail(who, "molformfact object has not been created yet.\n");
  return {ab->u_list + 6 * (~ab->b_slot[atom]), fb->coef_b[mf->aff_row[atom]], mf->ngauss[atom],
          ab->B0};
}

// Determinant and inverse of each of the ng tensors in unk; a tensor that is
// not positive definite stops the run.
void invert_unk(const char* who, int atom, int ng, const double* unk, double* det, double* inv) {
  for (int k = 0; k < ng; ++k) {
    det[k] = tq_calc_U_determinant(unk + 6 * k);
    need_positive_det(who, atom, k, det[k]);
    tq_calc_U_inverse_by_det(det[k], unk + 6 * k, inv + 6 * k);
  }
}

}  // namespace

double tq_calc_U_determinant(const double* s) {
  return s[0] * s[1] * s[2] - s[0] * s[5] * s[5] - s[1] * s[4] * s[4] - s[2] * s[3] * s[3] +
         2.0 * s[3] * s[4] * s[5];
}

void tq_calc_U_inverse_by_det(double d, const double* s, double* out) {
  if (d == 0.0 || !std::isfinite(d))
    tq_fail("tq_calc_U_inverse_by_det():", "U tensor is singular (det %g)\n", d);
  const double x = 1.0 / d;
  out[0] = (s[1] * s[2] - s[5] * s[5]) * x;
  out[1] = (s[0] * s[2] - s[4] * s[4]) * x;
  out[2] = (s[0] * s[1] - s[3] * s[3]) * x;
  out[3] = (s[4] * s[5] - s[2] * s[3]) * x;
  out[4] = (s[3] * s[5] - s[1] * s[4]) * x;
  out[5] = (s[3] * s[4] - s[0] * s[5]) * x;
}

void tq_calc_U_inverse(const double* s, double* out) {
  tq_calc_U_inverse_by_det(tq_calc_U_determinant(s), s, out);
}

void tq_calc_aniso_unk(int atom, double* unk, double* det, double* inv) {
  const char* who = "tq_calc_aniso_unk():";
  const aniso_atom_terms at = aniso_terms(who, atom, "This is an isotropic atom, why call me?\n");
  for (int k = 0; k < at.ngauss; ++k) {
    const double c = kInvEightPiSq * (at.bk[k] + at.b0);
    double* t = unk + 6 * k;
    t[0] = t[1] = t[2] = c;
    t[3] = t[4] = t[5] = 0.0;
  }
  for (int k = 0; k < at.ngauss; ++k)
    for (int j = 0; j < 6; ++j) unk[6 * k + j] += at.u[j];
  invert_unk(who, atom, at.ngauss, unk, det, inv);
}

void tq_transform_aniso_u_to_oper(int atom, const double* in, double* out) {
  const char* who = "tq_transform_aniso_u_to_oper():";
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  if (!mf->ngauss || atom < 0 || atom >= mf->natom)
    tq_fail(who, "molformfact object has not been created yet.\n");
  const int ng = mf->ngauss[atom];
  const double* t = cell->std2user_utran;
  for (int k = 0; k < ng; ++k)
    for (int j = 0; j < 6; ++j) {
      double sum = 0.0;
      for (int m = 0; m < 6; ++m) sum += t[6 * j + m] * in[6 * k + m];
      out[6 * k + j] = sum;
    }
}

void tq_calc_aniso_unk_oper(int atom, double* det, double* unk, double* inv) {
  const char* who = "tq_calc_aniso_unk_oper():";
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  const aniso_atom_terms at = aniso_terms(who, atom, "isotropic atom should not reach here.\n");
  const double* t = cell->std2user_utran;
  double ut[6];
  for (int j = 0; j < 6; ++j) {
    double sum = 0.0;
    for (int m = 0; m < 6; ++m) sum += t[6 * j + m] * at.u[m];
    ut[j] = sum;
  }
  for (int k = 0; k < at.ngauss; ++k) {
    const double c = (at.bk[k] + at.b0) / kEightPiSq;
    double* s = unk + 6 * k;
    s[0] = ut[0] + c;
    s[1] = ut[1] + c;
    s[2] = ut[2] + c;
    s[3] = ut[3];
    s[4] = ut[4];
    s[5] = ut[5];
  }
  invert_unk(who, atom, at.ngauss, unk, det, inv);
}

void tq_calc_U_eigen_value(const double* s, double* w1, double* w2, double* w3) {
  const char* who = "tq_calc_U_eigen_value()";
  double a[9] = {s[0], s[3], s[4], s[3], s[1], s[5], s[4], s[5], s[2]};
  double w[3] = {0.0, 0.0, 0.0};
  double work[9];
  const int n = 3, lda = 3, lwork = 9;
  int info = 0;
  for (double v : a)
    if (!std::isfinite(v)) tq_fail(who, "bad input to dsyev %d", -4);
  dsyev_("V", "U", &n, a, &lda, w, work, &lwork, &info, 1, 1);
  if (info > 0) tq_fail(who, "diagonalization failed: %d \n", info);
  if (info < 0) tq_fail(who, "bad input to dsyev %d", info);
  *w1 = w[0];
  *w2 = w[1];
  *w3 = w[2];
}
