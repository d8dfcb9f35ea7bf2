// The map record's list of atoms a host program leaves out of the model. The
// list reaches the structure factors, the radii, the bulk solvent, the
// overall scale and the likelihood fit, so the entries that set it mark every
// one of those for recomputation: they sit here, above all those records.
#include "assembly/assembly.hpp"

extern "C" void tq_create_exclude_atom_list(int count, const int* atoms) {
  const char* who = "tq_create_exclude_atom_list():";
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, " tqstructfact object has not been created yet.\n");
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, " tqradcut object has not been created yet \n");
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");

  // Every number is checked before the old list goes, so a refused call
  // leaves the list as it was.
  const int nmodel = ms->origmolsys ? ms->origmolsys->natom : 0;
  if (count < 0) tq_fail(who, "Negative number of excluded atoms: %d \n", count);
  if (count > 0 && !atoms) tq_fail(who, "No atom numbers given for %d excluded atoms \n", count);
  for (int k = 0; k < count; ++k)
    if (atoms[k] < 0 || atoms[k] >= nmodel)
      tq_fail(who, "Atom number %d (entry %d) is outside the model: atoms 0 to %d \n", atoms[k], k,
              nmodel - 1);

  if (m->excluded_atoms) xfree(m->excluded_atoms);
  m->excluded_atoms = nullptr;
  m->nexcluded_atoms = 0;
  const int natom = ms->natom;
  if (natom > 0) {
    m->excluded_atoms = tq_alloc_array<int>(natom, "pceal_ael");
    m->nexcluded_atoms = natom;
    for (int i = 0; i < natom; ++i) m->excluded_atoms[i] = 0;
    for (int k = 0; k < count; ++k) {
      const int i = ms->imapper ? ms->imapper[atoms[k]] : -1;
      if (i >= 0 && i < natom) m->excluded_atoms[i] = 1;
    }
  }

  sf->recompute_fixed = 1;
  sf->prefactor_stale = 1;
  rc->update_flag = 1;
  tf->update_bulksolvent = 1;
  sc->update_overallscale = 1;
  ml->update = 1;
}

extern "C" void tq_delete_exclude_atom_list() {
  tqmap* m = tq_need(tq_get_tqmap(),
                     "tq_delete_exclude_atom_list():", "tqmap object has not been created yet.\n");
  if (m->excluded_atoms) xfree(m->excluded_atoms);
  m->excluded_atoms = nullptr;
  m->nexcluded_atoms = 0;
}
