// Refinement checkers: what a refinement driver runs before it starts, so
// that every record a refinement needs exists and is built, and every cache
// built from the model is rebuilt at the next evaluation. Also the switch
// between the analytic and the FFT route of structure factors and gradients.
#include "core/core.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"

namespace {

// A missing record stops the run, but a record that exists with no rows, or without either
// coefficient array, is filled by the table's own checker.
void need_formfactor_table(const char* who) {
  atfrmfactbase* base = tq_get_atfrmfactbase();
  if (!base) tq_fail(who, "atomformfactorbase object has not been created yet. \n");
  if (base->natomformfactors == 0 || !base->coef_a || !base->coef_b) tq_run_atfrmfactbase_checker();
}

// Atoms cannot be built on demand as the tables can, so an empty model is an error here.
void need_atoms(const char* who) {
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet. \n");
  if (ms->natom <= 0) tq_fail_no_atoms(who);
}

// Either array missing triggers the build. Both checkers call this after the table and the atoms
// have been checked.
void need_atom_formfactors(const char* who) {
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet. \n");
  if (!mf->ngauss || !mf->aff_row) tq_make_molformfact();
}

void need_grid(const char* who) {
  tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet. \n");
  tq_need_current_grid();
}

// Only raises the flag; no radius is computed here.
void raise_radius_update(const char* who) {
  tq_need(tq_get_tqradcut(), who, " tqradcut object has not been created yet \n")->update_flag = 1;
}

}  // namespace

// The return value is 1 on every call and does not tell which route is active. All seven records
// are looked up before the first assignment, so a missing one leaves both flags untouched.
int tq_set_use_analytic_method_flag() {
  const char* who = "tq_set_use_analytic_method_flag():";
  tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  // The FFT route serves every refinement of this system.
  tf->use_analytic = 0;
  sf->recompute_fixed = 1;
  return 1;
}

int tq_set_use_analytic_method() {
  return tq_set_use_analytic_method_flag();
}

// Goes from the form-factor table and reflections through atoms and partitions to the grid, and
// raises the rebuild flags only after these checks have passed.
void tq_run_minimization_checker() {
  const char* who = "tq_run_minimization_checker():";
  need_formfactor_table(who);
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet. \n");
  if (rd->nrefl <= 0) tq_fail(who, "no reflection data has been defined. \n");
  need_atoms(who);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  if (sp->npart <= 0) tq_fail(who, "no partition has been defined for reflection system. \n");
  need_atom_formfactors(who);
  need_grid(who);
  tqcross* cross = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet\n");
  // An existing work/free split is kept; one is made only when there is no order array or it
  // covers zero reflections. An MTZ file with a TEST column gives the arguments 1 and 0, another
  // format without that column 0 and 1.
  if (!cross->order || cross->nrefl == 0) {
    // The flag column marks the free set with 0 in MTZ files, 1 elsewhere.
    tq_set_work_free_reflection(rd->TEST ? 1 : 0,
                                static_cast<short>(rd->format == TQ_FMT_MTZ ? 0 : 1));
  }
  tq_run_tqexptab_checker();
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, " tqstructfact object has not been created yet.\n");
  sf->recompute_fixed = 1;
  sf->prefactor_stale = 1;
  raise_radius_update(who);
  // Also demands the B, occupancy and target records, which nothing above has looked up.
  tq_set_use_analytic_method();
}

// Unlike the minimization checker, this needs no reflections, partitions or work/free split, and
// it leaves the route switch alone.
void tq_run_xrsm_checker() {
  const char* who = "tq_run_xrsm_checker():";
  need_formfactor_table(who);
  need_atoms(who);
  need_atom_formfactors(who);
  need_grid(who);
  tq_run_tqexptab_checker();
  raise_radius_update(who);
  tqrealtarget* rt =
      tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  rt->need_scaling = 1;
  rt->need_box = 1;
}

// Requests new scaling only; need_box keeps its value, unlike in the full checker, which raises
// both.
void tq_update_param_on_repeat() {
  tq_need(tq_get_tqrealtarget(),
          "tq_update_param_on_repeat():", "tqrealtarget object has not been created yet.\n")
      ->need_scaling = 1;
}
