// tolvekmap: an electron-density map in CCP4 format from the amplitude and
// phase columns of an MTZ reflection file.
#include "driver.hpp"

int main(int argc, char** argv) {
  return tq_tolvekmap_main(argc, argv);
}
