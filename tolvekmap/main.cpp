// tolvekmap: an electron-density map in CCP4 format from the amplitude and
// phase columns of an MTZ reflection file.
#include "core/core.hpp"
#include "driver.hpp"

int main(int argc, char** argv) {
  tq_use_program_heap();
  // A run stopped by a signal leaves no temporary file beside its outputs.
  tq_remove_temporaries_at_signals();
  return tq_tolvekmap_main(argc, argv);
}
