// The parts of the job's present state the model owns (core/kept.hpp): the
// atoms read, each atom's values, the fixed atoms' positions, the
// partitions and the structure factors' asked settings. Each is a digest of
// the bits of what it holds, taken wherever a kept result names the part, so
// that whatever road changed them (the host's setters, a section, waters
// added, a fixed atom moved) the result sees another digest. The free atoms'
// coordinates are in no part: a host moves them at every step, the free
// atoms' density is made at every evaluation, and the bulk solvent's mask
// takes them as read (the model part's reading) and follows a host's moves
// when the host asks for it.
#include <cstdint>

#include "core/digest.hpp"
#include "core/kept.hpp"
#include "model/model.hpp"

std::uint64_t tq_model_part_digest() {
  tq_digest d;
  const molsys* ms = tq_get_molsys();
  if (!ms) return d.value();
  d.add(ms->readings);
  d.add(ms->natom);
  const molsys_atominfo* ai = ms->atominfo;
  // Each column its own chain: the chains run side by side.
  tq_digest z, ion, r;
  if (ai && ai->atomic_number && ai->ion_flag && ai->vdw_radius)
    for (int i = 0; i < ms->natom; ++i) {
      z.add(ai->atomic_number[i]);
      ion.add(ai->ion_flag[i]);
      r.add(ai->vdw_radius[i]);
    }
  for (const tq_digest& c : {z, ion, r}) d.add(c.value());
  return d.value();
}

namespace {

bool have_fixed_flags(int natom) {
  const tqatomb* ab = tq_get_tqatomb();
  const tqatomocc* ao = tq_get_tqatomocc();
  return ab && ab->b_slot && ab->natom >= natom && ab->refine_b && ao && ao->occupancy &&
         ao->natom >= natom && ao->refine_occ;
}

// An atom's values as the structure factors read them: partition, form-factor
// row, occupancy, B or U.
class atom_values {
 public:
  explicit atom_values(int natom)
      : ab_(tq_get_tqatomb()),
        ao_(tq_get_tqatomocc()),
        mf_(tq_get_molformfact()),
        sp_(tq_get_tqsyspart()),
        have_b_(ab_ && ab_->b_slot && ab_->natom >= natom),
        have_occ_(ao_ && ao_->occupancy && ao_->natom >= natom),
        have_rows_(mf_ && mf_->ngauss && mf_->aff_row && mf_->natom >= natom),
        have_part_(sp_ && sp_->atom_part && sp_->natom >= natom) {}
  void add(tq_digest& d, int a) const {
    if (have_part_) d.add(sp_->atom_part[a] == sp_->solvent_part ? -1 : sp_->atom_part[a]);
    if (have_rows_) {
      d.add(mf_->ngauss[a]);
      d.add(mf_->aff_row[a]);
    }
    if (have_occ_) d.add(ao_->occupancy[a]);
    if (!have_b_) return;
    const int slot = ab_->b_slot[a];
    if (slot >= 0 && slot < ab_->niso && ab_->b_list) {
      d.add(ab_->b_list[slot]);
    } else if (slot < 0 && ~slot < ab_->naniso && ab_->u_list) {
      for (int m = 0; m < 6; ++m) d.add(ab_->u_list[6 * ~slot + m]);
    }
  }

 private:
  const tqatomb* ab_;
  const tqatomocc* ao_;
  const molformfact* mf_;
  const tqsyspart* sp_;
  bool have_b_, have_occ_, have_rows_, have_part_;
};

}  // namespace

std::uint64_t tq_atom_values_digest() {
  tq_digest d;
  const molsys* ms = tq_get_molsys();
  const int natom = ms ? ms->natom : 0;
  d.add(natom);
  const atom_values values(natom);
  const bool have_flags = have_fixed_flags(natom);
  for (int a = 0; a < natom; ++a) {
    d.add(have_flags && tq_is_fixed_atom(a) ? 1 : 0);
    values.add(d, a);
  }
  return d.value();
}

std::uint64_t tq_fixed_atoms_digest() {
  tq_digest d;
  const molsys* ms = tq_get_molsys();
  const int natom = ms ? ms->natom : 0;
  d.add(natom);
  if (natom <= 0 || !have_fixed_flags(natom)) return d.value();
  const molsys_coord* xyz = ms->coord;
  const bool have_xyz = xyz && xyz->x && xyz->y && xyz->z;
  const atom_values values(natom);
  // The fixed atoms' kept part is their density on the grid: which they
  // are, where they are and their values are what it is made from.
  for (int a = 0; a < natom; ++a) {
    if (!tq_is_fixed_atom(a)) continue;
    d.add(a);
    values.add(d, a);
    if (!have_xyz) continue;
    d.add(xyz->x[a]);
    d.add(xyz->y[a]);
    d.add(xyz->z[a]);
  }
  return d.value();
}

std::uint64_t tq_partitions_digest() {
  tq_digest d;
  if (const tqsyspart* sp = tq_get_tqsyspart()) {
    d.add(sp->npart);
    d.add(sp->solvent_part);
  }
  return d.value();
}

std::uint64_t tq_fc_settings_digest() {
  tq_digest d;
  if (const tqatomb* ab = tq_get_tqatomb()) {
    d.add(int{ab->b0_explicit});
    if (ab->b0_explicit) d.add(ab->B0);
  }
  if (const tqradcut* rc = tq_get_tqradcut()) {
    d.add(int{rc->cutoff_explicit});
    if (rc->cutoff_explicit) d.add(rc->rad_cutoff);
  }
  d.add(tq_default_five_term_rows() ? 1 : 0);
  return d.value();
}

std::uint64_t tq_solvent_settings_digest() {
  tq_digest d;
  if (const tqsolvent* sv = tq_get_tqsolvent()) {
    d.add(sv->shrink);
    d.add(sv->vdwr);
    d.add(sv->ionr);
    d.add(sv->rshrink);
  }
  return d.value();
}
