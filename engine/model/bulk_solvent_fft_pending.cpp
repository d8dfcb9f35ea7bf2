// Placeholder until the full-cell transform of the FFT structure factors is
// merged: the solvent partition's structure factors stop here.
#include "core/core.hpp"
#include "model/model.hpp"

void tq_calc_sf_by_fft_full_eden(int, int, double***) {
  tq_fail("tq_calc_sf_by_fft_full_eden():",
          "The full-cell transform is not available in this build \n");
}
