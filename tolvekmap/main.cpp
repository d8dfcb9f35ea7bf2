// tolvekmap: an electron-density map in CCP4 format from the amplitude and
// phase columns of an MTZ reflection file.
#include "core/core.hpp"
#include "driver.hpp"

int main(int argc, char** argv) {
  tq_use_program_heap();
  return tq_tolvekmap_main(argc, argv);
}
