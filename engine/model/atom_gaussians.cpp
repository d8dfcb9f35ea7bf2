// One atom's form-factor Gaussians widened by its B and the smearing B0:
// what the density radii (radcut.cpp) and the grid rule (density_folding.cpp)
// both start from.
#include <cmath>
#include <numbers>

#include "model/model.hpp"

void tq_atom_b_range(const tqatomb* ab, int atom, double* sharpest, double* widest) {
  const int s = ab->b_slot[atom];
  if (s >= 0) {
    *sharpest = *widest = ab->b_list[s];
    return;
  }
  constexpr double kEightPiSq = 8.0 * std::numbers::pi * std::numbers::pi;
  double w1, w2, w3;
  tq_calc_U_eigen_value(ab->u_list + 6 * (~s), &w1, &w2, &w3);
  *sharpest = kEightPiSq * std::fmin(w1, std::fmin(w2, w3));
  *widest = kEightPiSq * std::fmax(std::fabs(w1), std::fmax(std::fabs(w2), std::fabs(w3)));
}

int tq_gather_atom_gaussians(const molformfact* mf, const atfrmfactbase* fb, int atom, double b,
                             double b0, tq_atom_gaussians* g) {
  const int row = mf->aff_row[atom];
  g->n = mf->ngauss[atom];
  for (int k = 0; k < g->n; ++k) {
    g->a[k] = fb->coef_a[row][k];
    g->width[k] = fb->coef_b[row][k] + b + b0;
  }
  for (int k = 0; k < g->n; ++k)
    if (!(g->width[k] > 0.0)) return k;
  return -1;
}
