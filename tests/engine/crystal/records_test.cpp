// Grid, sub-grid, cell and space-group operations that find a record they
// need missing: each stops with its own header and the exact message line,
// in the order in which it fetches the records.
#include <string>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "reflections/reflections.hpp"
#include "engine_test_util.hpp"

namespace {

using CrystalRecords = EngineTest;

// Each helper takes one record out of the engine by setting its pointer to null. A case names a
// helper directly or calls two of them, so it controls exactly which records are missing when the
// operation runs.
void no_grid() {
  tq_set_tqgrid(nullptr);
}
void no_subgrid() {
  tq_set_tqsubgrid(nullptr);
}
void no_cell() {
  tq_set_tqcell(nullptr);
}
void no_recicell() {
  tq_set_tqrecicell(nullptr);
}
void no_spg() {
  tq_set_tqspg(nullptr);
}
void no_resol() {
  tq_set_tqresol(nullptr);
}
void no_refdata() {
  tq_set_tqrefdata(nullptr);
}
void no_verbsys() {
  tq_set_tqverbsys(nullptr);
}

// A case gives a label, the step that removes records, the operation, and the header and message
// it must stop with. Where two records are removed, the message has to name the one fetched first,
// so the pair fixes the order as well as the text.
TEST_F(CrystalRecords, MissingRecordsAreReportedByTheOperation) {
  // Shared only by the operations that use this exact wording. Others differ by a full stop or a
  // word, so their messages are written out in full.
  const char* grid = "tqgrid object has not been created yet \n";
  const MissingCase cases[] = {
      {"flag on", no_grid, [] { tq_set_coarse_grid_flag_on(); }, "tq_set_coarse_grid_flag_on()",
       grid},
      {"flag off", no_grid, [] { tq_set_coarse_grid_flag_off(); }, "tq_set_coarse_grid_flag_off()",
       grid},
      {"init n", no_grid, [] { tq_init_tqgrid_nxyz(8, 8, 8); }, "tq_init_tqgrid_nxyz()", grid},
      {"init s", no_grid, [] { tq_init_tqgrid_sxyz(1, 1, 1); }, "tq_init_tqgrid_sxyz()", grid},
      {"n by s", no_grid, [] { tq_set_tqgrid_nxyz_by_sxyz(); }, "tq_set_tqgrid_nxyz_by_sxyz()",
       grid},
      {"s by n", no_grid, [] { tq_set_tqgrid_sxyz_by_nxyz(); }, "tq_set_tqgrid_sxyz_by_nxyz()",
       grid},
      {"ideal", no_grid, [] { tq_get_ideal_fftgrid(); }, "tq_get_ideal_fftgrid()", grid},
      {"closest", no_spg,
       [] {
         // Only a place for the result: the stop is expected before anything reads it.
         int n;
         tq_get_closest_ngrid(10, &n, 0);
       },
       "tq_get_closest_ngrid():", "tqspg object has not been created yet \n"},
      {"io grid", no_grid, [] { tq_run_tqgrid_io_checker(); }, "tq_run_tqgrid_io_checker()",
       "tqgrid has not been created yet \n"},
      // Nothing requested: the spacing comes from the resolution record.
      {"io resol", no_resol, [] { tq_run_tqgrid_io_checker(); }, "tq_run_tqgrid_io_checker()",
       "tqresol object has not been created yet \n"},
      // The coarse grid fetches grid, reflections, cell, verbosity, resolution.
      {"coarse grid", no_grid, [] { tq_setup_coarse_grid(); }, "tq_setup_coarse_grid():", grid},
      {"coarse refdata",
       [] {
         // The cell is missing too, yet the message must be the one for the reflections. Fetching
         // the cell first would fail here.
         no_refdata();
         no_cell();
       },
       [] { tq_setup_coarse_grid(); },
       "tq_setup_coarse_grid():", "refdata object has not been created yet\n"},
      {"coarse cell",
       [] {
         // Next link of the chain: cell before verbosity.
         no_cell();
         no_verbsys();
       },
       [] { tq_setup_coarse_grid(); },
       "tq_setup_coarse_grid():", "tqcell object has not been defined yet \n"},
      {"coarse verbsys",
       [] {
         // Verbosity before resolution. The next case then removes the resolution record alone, as
         // nothing is fetched after it.
         no_verbsys();
         no_resol();
       },
       [] { tq_setup_coarse_grid(); },
       "tq_setup_coarse_grid():", "tqverbsys object has not been created yet\n"},
      {"coarse resol", no_resol, [] { tq_setup_coarse_grid(); },
       "tq_setup_coarse_grid():", "tqresol object has not been created yet \n"},
      // The grid set-up fetches cell, sub-grid, grid.
      {"grids cell",
       [] {
         // With cell and sub-grid both gone, the cell has to be reported.
         no_cell();
         no_subgrid();
       },
       [] { tq_set_grids(); }, "tq_set_grids():", "tqcell object has not been defined yet \n"},
      {"grids subgrid",
       [] {
         no_subgrid();
         no_grid();
       },
       [] { tq_set_grids(); }, "tq_set_grids():", "tqsubgrid object has not been created yet. \n"},
      {"grids grid", no_grid, [] { tq_set_grids(); },
       "tq_set_grids():", "tqgrid object has not been created yet. \n"},
      // The sub-grid cut fetches cell, sub-grid, grid.
      {"cut cell",
       [] {
         // Same order as the grid set-up, but these texts begin with a blank, which belongs to the
         // expected output.
         no_cell();
         no_subgrid();
       },
       [] { tq_run_tqsubgrid_checker(); },
       " tq_run_tqsubgrid_checker():", " tqcell object has not been defined yet \n"},
      {"cut subgrid",
       [] {
         no_subgrid();
         no_grid();
       },
       [] { tq_run_tqsubgrid_checker(); },
       " tq_run_tqsubgrid_checker():", " tqsubgrid object has not been created yet. \n"},
      {"cut grid", no_grid, [] { tq_run_tqsubgrid_checker(); },
       " tq_run_tqsubgrid_checker():", " tqgrid object has not been created yet. \n"},
      {"fill spg", no_spg,
       [] {
         // One empty list can stand for both operator lists, because the missing record has to
         // stop the call.
         tqsymoper_list none;
         tq_fill_spg(1, "P 1", "P 1", "1", "triclinic", "P -1", "-1", "", "", &none, &none);
       },
       " tq_fill_spg():", " The space group object has not been created yet \n"},
      {"recicell", no_recicell,
       [] {
         // The cell record is present and gets a valid 10 x 10 x 10 right-angled cell, so only the
         // reciprocal record is missing. The header names the function that stops, which is not
         // the one called here.
         tq_set_tqcell_cell(10, 10, 10, 90, 90, 90);
         tq_set_tqcell_others();
       },
       "tq_set_tqrecicell_from_realspace():", "tqrecicell object has not been created yet \n"},
  };
  // Cases must not affect each other: "coarse resol" removes only the resolution record and
  // expects to get past the grid, which earlier cases had removed.
  for (const MissingCase& c : cases) expect_missing_record_stop(c);
}

}  // namespace
