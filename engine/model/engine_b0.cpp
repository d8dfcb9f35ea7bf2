// The engine's own choices for the model's FFT structure factors, settled
// before the pre-factors, radii and structure factors are made: the
// form-factor rows of the types without an ATMF choice, and the smearing B0
// (without XFFT B0), capped.
#include <cmath>

#include "core/core.hpp"
#include "crystal/fft.hpp"
#include "model/density_folding.hpp"
#include "model/model.hpp"

namespace {

// The largest B0 the engine chooses. The pre-factor A = exp(B0 s^2 / 4)
// at the data's limit multiplies whatever small error the blurred density
// leaves, where that error is spread over every frequency. Its source: an
// atom image whose lattice tables (lattice_gaussian.hpp) are refused takes
// the per-point route, whose exponential table rounds its argument down to
// steps of 1e-4, a staircase over r^2 of up to 1e-4 of the density. That
// happens in oblique cells, where the cross terms of a sharp form-factor
// term over the box of the atom's widest term pass the exponent bound of
// 300 (3al1 at 0.75 A: half the images; none on 1cbs). There it is about
// 1e-5 of R(|F|) per unit of A (3al1 at 0.75 A with B0 20, A 7250: 5.1%,
// 0.23% with a table of steps of 1e-6; ECUT 1e-12, whose wider spheres
// refuse more images, 20%); elsewhere the rounding of the tables' running
// products and of the transform, about 1e-10 per unit of A on 1cbs.
// Holding A within 50 keeps the first within 0.05%, a tenth of the grid's
// share, at B0 = 4 ln(50) d^2, about 15.6 d^2 (50.7 A^2 at 1.8 A, 8.8 A^2 at
// 0.75 A). Every B0 the engine picks on its own d/3 grid has A between 1
// and 5; on an asked grid too coarse for the model at that B0 (a spacing of
// d/2 or coarser folds whatever B0 is) the cap is taken and the structure
// factors are measured, rather than a B0 whose A multiplies the residual to
// garbage (before the cap: 1000 A^2 and |Fc| 1e28 on 1cbs at FRAC 0.5).
// Where that residual is larger than this allows for (a floor near 1e-3 of
// R per unit of A at 0.7 A on models of B 10 to 30), the measurement finds
// it, and the engine's B0 on an asked grid then follows what is measured
// (fc_measure.cpp).
constexpr double kLargestDeblur = 50.0;
// The pre-factor the engine's own d/3 grid leaves at most: where the
// structure factors follow an exact sum in every shell at every resolution
// tried. A grid the engine advises keeps its B0 within it.
constexpr double kDefaultDeblur = 5.0;

}  // namespace

double tq_largest_engine_b0(double s) {
  return s > 0.0 ? 4.0 * std::log(kLargestDeblur) / (s * s) : 0.0;
}

double tq_default_regime_b0(double s) {
  return s > 0.0 ? 4.0 * std::log(kDefaultDeblur) / (s * s) : 0.0;
}

namespace {

// The least B0 that leaves every placed Gaussian of the atoms a width above
// 0: 0 unless an atom's sharpest B is below 0 (a host's or a file's), where
// the form factors' constant term would be a Gaussian of negative width.
double least_engine_b0() {
  const molsys* ms = tq_get_molsys();
  const tqatomb* ab = tq_get_tqatomb();
  const tqsyspart* sp = tq_get_tqsyspart();
  if (!ms || !ab || !ab->b_slot || !sp || !sp->atom_part || ab->natom < ms->natom ||
      sp->natom < ms->natom)
    return 0.0;
  double least = 0.0;
  for (int a = 0; a < ms->natom; ++a) {
    if (sp->atom_part[a] < 0 || sp->atom_part[a] == sp->solvent_part) continue;
    double sharpest, widest;
    tq_atom_b_range(ab, a, &sharpest, &widest);
    if (-sharpest > least) least = -sharpest;
  }
  return least;
}

// The engine's B0 for the present atoms, grid and data: the least that keeps
// their density from folding on the grid (tq_fold::b0_for_grid), within its
// cap. Atoms of B below 0 are first smeared to a width just above 0 (the
// least B0 above 0, plus a hundredth), and the B0 chosen for them on top:
// the same rule on the atoms as the grid sees them, so the B0 follows their B
// wherever it was set. NaN when no B0 can be chosen (no atom placed).
double chosen_engine_b0(const tqgrid* g, double s) {
  const double least = least_engine_b0();
  const double base = least > 0.0 ? least + 0.01 : 0.0;
  tq_fold::placed_terms t;
  if (!tq_fold::collect_terms(true, base, &t)) return std::nan("");
  const double spacing[3] = {g->sx, g->sy, g->sz};
  const double cap = std::fmax(tq_largest_engine_b0(s) - base, 0.0);
  return base + tq_fold::b0_for_grid(t, s, spacing, cap);
}

}  // namespace

void tq_settle_fc_defaults() {
  bool changed = false;
  molformfact* mf = tq_get_molformfact();
  if (mf && mf->ngauss && mf->aff_row &&
      (mf->five_by_default != 0) != tq_default_five_term_rows()) {
    tq_make_molformfact();
    changed = true;
  }
  tqatomb* ab = tq_get_tqatomb();
  // The radii follow the atoms' values (B, U, occupancies, rows), the cell,
  // the data and ECUT, whatever moved them since the last structure factors
  // (and B0, below).
  bool atoms_moved = false;
  if (ab && ab->radii_for.stale({tq_part::cell, tq_part::reflections, tq_part::atom_values,
                                 tq_part::fc_settings})) {
    atoms_moved = true;
    ab->radii_for.made();
  }
  const tqgrid* g = tq_get_tqgrid();
  if (ab && !ab->b0_explicit && g && g->nx > 0 && g->ny > 0 && g->nz > 0 &&
      !tq_fold::on_coarse_grid(g)) {
    const double s = tq_data_s_max();
    // The B0 a fresh job on the present state chooses: made from the atoms,
    // the cell, the data and the grid's sizes as they are now (a measurement
    // tries other sizes on the same grid).
    const std::uint64_t sizes[3] = {static_cast<std::uint64_t>(g->nx),
                                    static_cast<std::uint64_t>(g->ny),
                                    static_cast<std::uint64_t>(g->nz)};
    if (s > 0.0 && ab->b0_made.stale({tq_part::cell, tq_part::reflections, tq_part::atom_values,
                                      tq_part::partitions, tq_part::fc_settings},
                                     {sizes[0], sizes[1], sizes[2]})) {
      const double b0 = chosen_engine_b0(g, s);
      if (std::isfinite(b0)) {
        ab->b0_made.made();
        if (b0 != ab->B0) {
          ab->B0 = b0;
          changed = true;
        }
      }
    }
  }
  tqradcut* rc = tq_get_tqradcut();
  if ((changed || atoms_moved) && rc) rc->update_flag = 1;
}
