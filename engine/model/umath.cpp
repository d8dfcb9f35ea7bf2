// Anisotropic U-tensor maths shared by the density, derivative and
// structure-factor code: determinant and inverse of a six-term symmetric
// tensor, the per-Gaussian tensors of an atom, their change of frame, and the
// eigenvalues of an atom's tensor.
#include <algorithm>
#include <cmath>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"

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
bool positive_det(double det) {
  return det > 0.0 && std::isfinite(det);
}

void need_positive_det(const char* who, int atom, int k, double det) {
  if (!positive_det(det))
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

// The inverse of s from its determinant d, which the caller has checked.
void inverse_by_det(double d, const double* s, double* out) {
  const double x = 1.0 / d;
  out[0] = (s[1] * s[2] - s[5] * s[5]) * x;
  out[1] = (s[0] * s[2] - s[4] * s[4]) * x;
  out[2] = (s[0] * s[1] - s[3] * s[3]) * x;
  out[3] = (s[4] * s[5] - s[2] * s[3]) * x;
  out[4] = (s[3] * s[5] - s[1] * s[4]) * x;
  out[5] = (s[3] * s[4] - s[0] * s[5]) * x;
}

// Determinant and inverse of each of the ng tensors in unk; a tensor that is
// not positive definite stops the run.
void invert_unk(const char* who, int atom, int ng, const double* unk, double* det, double* inv) {
  for (int k = 0; k < ng; ++k) {
    det[k] = tq_calc_U_determinant(unk + 6 * k);
    need_positive_det(who, atom, k, det[k]);
    inverse_by_det(det[k], unk + 6 * k, inv + 6 * k);
  }
}

// An anisotropic atom's per-Gaussian tensors U + (b_k + B0) / (8 pi^2) I
// with their determinants and inverses, up to the first tensor that is not
// positive definite: its index (its determinant set), or -1.
int unk_and_inverses(const aniso_atom_terms& at, double* unk, double* det, double* inv) {
  for (int k = 0; k < at.ngauss; ++k) {
    const double c = kInvEightPiSq * (at.bk[k] + at.b0);
    double* t = unk + 6 * k;
    t[0] = t[1] = t[2] = c;
    t[3] = t[4] = t[5] = 0.0;
    for (int j = 0; j < 6; ++j) t[j] += at.u[j];
  }
  for (int k = 0; k < at.ngauss; ++k) {
    det[k] = tq_calc_U_determinant(unk + 6 * k);
    if (!positive_det(det[k])) return k;
    inverse_by_det(det[k], unk + 6 * k, inv + 6 * k);
  }
  return -1;
}

}  // namespace

double tq_calc_U_determinant(const double* s) {
  return s[0] * s[1] * s[2] - s[0] * s[5] * s[5] - s[1] * s[4] * s[4] - s[2] * s[3] * s[3] +
         2.0 * s[3] * s[4] * s[5];
}

void tq_calc_U_inverse_by_det(double d, const double* s, double* out) {
  if (d == 0.0 || !std::isfinite(d))
    tq_fail("tq_calc_U_inverse_by_det():", "U tensor is singular (det %g)\n", d);
  inverse_by_det(d, s, out);
}

void tq_calc_U_inverse(const double* s, double* out) {
  tq_calc_U_inverse_by_det(tq_calc_U_determinant(s), s, out);
}

void tq_calc_aniso_unk(int atom, double* unk, double* det, double* inv) {
  const char* who = "tq_calc_aniso_unk():";
  const aniso_atom_terms at = aniso_terms(who, atom, "This is an isotropic atom, why call me?\n");
  const int bad = unk_and_inverses(at, unk, det, inv);
  if (bad >= 0) need_positive_det(who, atom, bad, det[bad]);
}

bool tq_try_calc_aniso_unk(int atom, double* unk, double* det, double* inv) {
  const tqatomb* ab = tq_get_tqatomb();
  const molformfact* mf = tq_get_molformfact();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  if (!ab || !mf || !fb || !mf->ngauss || atom < 0 || atom >= ab->natom || atom >= mf->natom ||
      ab->b_slot[atom] >= 0)
    return false;
  const aniso_atom_terms at = {ab->u_list + 6 * (~ab->b_slot[atom]), fb->coef_b[mf->aff_row[atom]],
                               mf->ngauss[atom], ab->B0};
  return unk_and_inverses(at, unk, det, inv) < 0;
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

// The eigenvalues of a symmetric 3x3 tensor in ascending order, in closed
// form (the roots of its characteristic cubic by the trigonometric
// solution): the density radii and the grid rule ask it for every
// anisotropic atom at every structure-factor calculation.
void tq_calc_U_eigen_value(const double* s, double* w1, double* w2, double* w3) {
  const char* who = "tq_calc_U_eigen_value()";
  for (int t = 0; t < 6; ++t)
    if (!std::isfinite(s[t])) tq_fail(who, "bad input to dsyev %d", -4);
  const double off = s[3] * s[3] + s[4] * s[4] + s[5] * s[5];
  double w[3];
  if (off == 0.0) {
    w[0] = s[0];
    w[1] = s[1];
    w[2] = s[2];
    std::sort(w, w + 3);
  } else {
    const double q = (s[0] + s[1] + s[2]) / 3.0;
    const double d0 = s[0] - q, d1 = s[1] - q, d2 = s[2] - q;
    const double p = std::sqrt((d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * off) / 6.0);
    // det((A - qI) / p) / 2, within [-1, 1] but for rounding.
    const double det = d0 * (d1 * d2 - s[5] * s[5]) - s[3] * (s[3] * d2 - s[5] * s[4]) +
                       s[4] * (s[3] * s[5] - d1 * s[4]);
    const double r = std::clamp(det / (2.0 * p * p * p), -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    constexpr double kThird = 2.0943951023931954923;  // 2 pi / 3
    w[2] = q + 2.0 * p * std::cos(phi);
    w[0] = q + 2.0 * p * std::cos(phi + kThird);
    w[1] = 3.0 * q - w[0] - w[2];
    std::sort(w, w + 3);
  }
  *w1 = w[0];
  *w2 = w[1];
  *w3 = w[2];
}
