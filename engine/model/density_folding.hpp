// How much of the model's density placed on the FFT grid folds back onto the
// reflections: the prediction the engine's B0 is chosen from
// (engine_b0.cpp) and the structure factors' measurement explains its
// findings with (fc_advice.cpp). density_folding.cpp gives the derivation.
#pragma once

#include <vector>

#include "crystal/fft.hpp"

namespace tq_fold {

// Folding may add at most this share (R(|F|)) at the data's limit.
constexpr double kFcAliasError = 0.005;

// The Gaussian terms placed on the grid, atom by atom.
struct placed_terms {
  std::vector<double> weight;  // q a_k
  std::vector<double> width;   // W / 4
  std::vector<int> end;        // per atom: one past its last term
  std::vector<char> on_grid;   // per atom: its density goes on the grid
  double sharpest_b = 0.0;     // the smallest B of the atoms on the grid
  int n_on_grid = 0;
};

// The terms of the atoms placed on the grid at smearing b0, each atom at its
// sharpest B; false when the records are missing or no atom is placed.
bool collect_terms(bool varying_on_grid, double b0, placed_terms* t);
// Phi(x) over the atoms on the grid, or over every atom.
double phi(const placed_terms& t, double x, bool on_grid_only);
// The smallest B0 whose folding bound at the spacings h is within
// kFcAliasError at s, never above `largest` (taken when none below is).
double b0_for_grid(const placed_terms& t0, double s, const double h[3], double largest);
// The folding share at s on the spacings h (0 for an axis of no spacing),
// the terms smeared by a further db0: the bound where it is within
// `enough`, else the integral over the directions.
double fold_error(const placed_terms& t, double s, const double h[3], double signal, double db0,
                  double enough);
// The largest spacing, the same along the three axes, that keeps R at s
// within `target`; with `largest_b0` > 0 the terms are those at B0 = 0 and
// each spacing is judged at the B0 the engine would pick on it, at most
// `largest_b0`.
double sound_spacing(const placed_terms& t, double s, double signal, double largest_b0,
                     double target);

// The coarse grid of XGRI COARSE is current: its structure factors enter
// only through the difference from the fine grid's at the last fine
// evaluation, which takes its folding out again.
inline bool on_coarse_grid(const tqgrid* g) {
  return g->use_coarse && g->nx == g->nx_coarse && g->ny == g->ny_coarse && g->nz == g->nz_coarse;
}

}  // namespace tq_fold
