// Merge of the reflection target of the last evaluation into the value,
// gradient and sparse Hessian of an energy-based host.
//
// Host arrays are added to, never cleared. The layout: egrad holds three
// entries per counted host atom (fixed-coordinate flag not 1, atomic number
// above 0); grad holds the coordinates of the counted host atoms (of the
// unfrozen engine atoms when the energy weight is 0), then the B and U terms
// of the atoms whose B is refined; the Hessian entries start at the target
// record's ener_ksparse_pt.
#pragma once

#include <span>

// Entries of each host array that a merge with these requests reads or
// writes in the current state of the engine (0 for an array it leaves alone).
struct tq_merge_lengths {
  int egrad;
  int grad;
  int hess;
};

tq_merge_lengths tq_merge_ener_refl_lengths(int value, int gradient, int hessian);

// Sized entry: stops the run when a host array is shorter than the layout
// needs. Requests non-zero = requested.
void tq_merge_ener_refl_fgh(int value, int gradient, int hessian, double* value_out,
                            std::span<const double> egrad, std::span<double> grad,
                            std::span<double> hess);
// The host's entry by address; the arrays are taken to hold what the layout
// needs (the same layout code as the sized entry).
void tq_merge_ener_refl_fgh(int* value, int* gradient, int* hessian, double* value_out,
                            double* egrad, double* grad, double* hess);

// Scaled target value (not weighted by the reflection weight) and one
// occupancy gradient entry per atom whose occupancy is refined; written, not
// added. The sized entry refuses a short gradient array.
void tq_calc_target_gradocc(double* value, std::span<double> gocc);
void tq_calc_target_gradocc(double* value, double* gocc);
// Entries tq_calc_target_gradocc writes into its gradient array.
int tq_target_gradocc_length();
