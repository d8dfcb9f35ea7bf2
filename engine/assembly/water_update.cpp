// The update after water picking: the arrays whose length is the atom count
// are freed (radii, bulk-solvent atom values, target derivatives) to be
// rebuilt at the new count, the per-atom records of the atom model are
// extended in their fixed order (molsys last), and the bulk solvent is marked
// for recomputation.
#include "assembly/assembly.hpp"

int tq_update_tolvek_with_waters() {
  const char* who = "tq_update_tolvek_with_waters():";
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet \n");
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, "tqsolvent object has not been created yet \n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet \n");
  // Refuse an update the site tables cannot hold before anything changes.
  tq_check_water_update(who);

  if (rc->radius) xfree(rc->radius);
  rc->radius = nullptr;
  rc->nradius = 0;
  for (void** v : {&sv->atom_values_1, &sv->atom_values_2, &sv->atom_values_3}) {
    if (*v) xfree(*v);
    *v = nullptr;
  }
  tq_free_tqtargetfunc_atom_arrays(tf);

  tq_update_molformfact_with_waters();
  tq_update_tqsyspart_with_waters();
  tq_update_tqaltwater_with_waters();
  tq_update_tqatomocc_with_waters();
  tq_update_tqatomb_with_waters();
  tq_update_molsys_with_waters();
  tf->update_bulksolvent = 1;
  return 1;
}
