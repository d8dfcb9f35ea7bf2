// Stand-in for the bulk-solvent model until it is part of the build: a run
// that asks for the bulk-solvent partition stops here.
#include "core/core.hpp"
#include "model/model.hpp"

void tq_calc_solvent_structfact() {
  tq_fail("tq_calc_solvent_structfact():", "bulk solvent is not available in this build.\n");
}
