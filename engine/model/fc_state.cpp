// The state the engine's choices for the model's structure factors were
// made for: its own B0, the radii, the fixed atoms' cached part and the
// measurement at asked settings. Each keeps the digest it was made for and
// compares it with the present one at every structure-factor calculation,
// so that no road that moves B, U or occupancies, adds atoms, changes a row
// or moves a fixed atom leaves a choice made for other atoms in force. The
// free atoms' coordinates are left out: a host moves them at every step,
// and nothing kept is made from them.
#include <cstdint>

#include "core/digest.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"

tq_fc_state tq_fc_state_digest() {
  tq_digest all, fixed;
  if (const tqcell* c = tq_get_tqcell())
    for (const double v : c->cell) all.add(v);
  const molsys* ms = tq_get_molsys();
  const tqatomb* ab = tq_get_tqatomb();
  const tqatomocc* ao = tq_get_tqatomocc();
  const molformfact* mf = tq_get_molformfact();
  const tqsyspart* sp = tq_get_tqsyspart();
  const int natom = ms ? ms->natom : 0;
  all.add(natom);
  const bool have_b = ab && ab->b_slot && ab->natom >= natom;
  const bool have_occ = ao && ao->occupancy && ao->natom >= natom;
  const bool have_rows = mf && mf->ngauss && mf->aff_row && mf->natom >= natom;
  const bool have_part = sp && sp->atom_part && sp->natom >= natom;
  const bool have_flags = have_b && ab->refine_b && have_occ && ao->refine_occ;
  const molsys_coord* xyz = ms ? ms->coord : nullptr;
  const bool have_xyz = xyz && xyz->x && xyz->y && xyz->z;
  for (int a = 0; a < natom; ++a) {
    const bool is_fixed = have_flags && tq_is_fixed_atom(a);
    tq_digest& d = is_fixed ? fixed : all;
    if (is_fixed) {
      // The fixed atoms' part is their density on the grid: where they are
      // is what it is made from.
      fixed.add(a);
      if (have_xyz) {
        fixed.add(xyz->x[a]);
        fixed.add(xyz->y[a]);
        fixed.add(xyz->z[a]);
      }
    }
    all.add(is_fixed ? 1 : 0);
    if (have_part) d.add(sp->atom_part[a] == sp->solvent_part ? -1 : sp->atom_part[a]);
    if (have_rows) {
      d.add(mf->ngauss[a]);
      d.add(mf->aff_row[a]);
    }
    if (have_occ) d.add(ao->occupancy[a]);
    if (!have_b) continue;
    const int slot = ab->b_slot[a];
    if (slot >= 0 && slot < ab->niso && ab->b_list) {
      d.add(ab->b_list[slot]);
    } else if (slot < 0 && ~slot < ab->naniso && ab->u_list) {
      for (int m = 0; m < 6; ++m) d.add(ab->u_list[6 * ~slot + m]);
    }
  }
  all.add(fixed.value());
  return {all.value(), fixed.value()};
}
