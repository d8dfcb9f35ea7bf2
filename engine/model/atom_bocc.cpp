// B-factors and occupancies of the atom system: building tqatomb and
// tqatomocc from molsys and the flattened model, shifting every B by a
// constant, and the occupancy parameter vector.
#include <cstddef>

#include "core/core.hpp"
#include "model/model.hpp"

namespace {

// 8*pi^2 as the engine takes it (single precision).
constexpr double kEightPiSq = 78.95684051513672;

}  // namespace

// Rebuilds the arrays in atom-system order, with omapper giving each atom's place in the flattened
// model. Both records must exist already. Old arrays are freed first, so the call can be repeated
// when the atoms change.
int tq_create_atombfact() {
  const char* who = "tq_create_atombfact():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created.\n");
  tq_free_array(ab->b_list);
  tq_free_array(ab->u_list);
  tq_free_array(ab->b_slot);
  tq_free_array(ab->refine_b);
  tq_free_array(ab->b_ivar);
  const int natom = ms->natom;
  const molsys_origmolsys* om = ms->origmolsys;
  ab->refine_b = tq_alloc_array<int16_t>(natom, "pca_if");
  ab->b_ivar = tq_alloc_array<int>(natom, "pca_iv");
  ab->natom = natom;
  int niso = 0, naniso = 0;
  // The first pass only counts the two kinds of atom, because the lists are sized from the counts
  // before the second pass fills them.
  for (int i = 0; i < natom; ++i) {
    const int m = ms->omapper[i];
    ab->refine_b[i] = om->fixed_b[m] == 0 ? 1 : 0;
    if (om->b_slot[m] >= 0)
      ++niso;
    else
      ++naniso;
  }
  ab->niso = niso;
  ab->naniso = naniso;
  ab->b_slot = tq_alloc_array<int>(natom, "pca_iai");
  // A kind with no atoms keeps a null list, which tq_add_biso_to_each_atom tests for.
  ab->b_list = niso > 0 ? tq_alloc_array<double>(niso, "pca_b") : nullptr;
  ab->u_list = naniso > 0 ? tq_alloc_array<double>(6 * naniso, "pca_u") : nullptr;
  int k = 0, a = 0;
  for (int i = 0; i < natom; ++i) {
    // The sign of a slot tells the kind: zero or more is a place in b_list, negative is the
    // complement of a place in u_list. Thus -1 means tensor 0 and -3 means tensor 2.
    const int s = om->b_slot[ms->omapper[i]];
    if (s >= 0) {
      ab->b_list[k] = om->b_list[s];
      ab->b_slot[i] = k++;
    } else {
      for (int t = 0; t < 6; ++t) ab->u_list[6 * a + t] = om->u_list[6 * (~s) + t];
      // The complement is taken of the old count, which then goes up: the first anisotropic atom
      // gets -1, the second -2.
      ab->b_slot[i] = ~a++;
    }
  }
  return 0;
}

// Unlike tq_create_atombfact, this makes its own record when there is none. Refinement flags are
// the inverse of the model's fixed flags.
void tq_create_atomocc() {
  molsys* ms =
      tq_need(tq_get_molsys(), "tq_create_atomocc():", "molsys object has not been created.\n");
  if (!tq_get_tqatomocc()) tq_new_tqatomocc();
  tqatomocc* ao = tq_get_tqatomocc();
  tq_free_array(ao->occupancy);
  tq_free_array(ao->refine_occ);
  const int natom = ms->natom;
  const molsys_origmolsys* om = ms->origmolsys;
  ao->occupancy = tq_alloc_array<double>(natom, "pca_oc");
  ao->refine_occ = tq_alloc_array<int16_t>(natom, "pca_if");
  ao->natom = natom;
  for (int i = 0; i < natom; ++i) {
    const int m = ms->omapper[i];
    ao->refine_occ[i] = om->fixed_occ[m] == 0 ? 1 : 0;
    ao->occupancy[i] = om->occupancy[m];
  }
}

// Shifts both the atom system and the flattened model, so that a later tq_create_atombfact, which
// copies from the model, keeps the shift.
void tq_add_biso_to_each_atom(double b) {
  const char* who = "tq_add_biso_to_each_atom():";
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created. \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  molsys_origmolsys* om = ms->origmolsys;
  // The same shift expressed as U, for the anisotropic atoms: a b of 10 gives about 0.1267.
  const double u = b / kEightPiSq;
  auto shift = [b, u](double* blist, int niso, double* ulist, int naniso) {
    if (blist)
      for (int i = 0; i < niso; ++i) blist[i] += b;
    // Only the first three of the six values, the diagonal, take the shift. An isotropic change
    // leaves the off-diagonal terms alone.
    if (ulist)
      for (int i = 0; i < naniso; ++i)
        for (int t = 0; t < 3; ++t) ulist[6 * i + t] += u;
  };
  shift(ab->b_list, ab->niso, ab->u_list, ab->naniso);
  if (om) shift(om->b_list, om->niso, om->u_list, om->naniso);
}

// Packs the occupancies of refined atoms only, in atom order: flags 1, 0, 1 put atom 0 in q[0] and
// atom 2 in q[1]. The caller's array needs room for every refined atom.
void tq_download_tqatomocc_q(double* q) {
  const char* who = "tq_download_tqatomocc_q():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  int n = 0;
  for (int i = 0; i < ms->natom; ++i)
    if (ao->refine_occ[i] == 1) q[n++] = ao->occupancy[i];
}

// Reads q in the order tq_download_tqatomocc_q packs it, so the refinement flags must not change
// between the two calls.
void tq_upload_tqatomocc_q(const double* q) {
  const char* who = "tq_upload_tqatomocc_q():";
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created.\n");
  int n = 0;
  for (int i = 0; i < ms->natom; ++i) {
    if (ao->refine_occ[i] != 1) continue;
    ao->occupancy[i] = q[n++];
    // The new value also goes back to the flattened model, from which tq_create_atomocc would
    // rebuild. Without a mapping only the atom system is updated.
    const int m = ms->omapper ? ms->omapper[i] : -1;
    if (m >= 0 && ms->origmolsys && ms->origmolsys->occupancy)
      ms->origmolsys->occupancy[m] = ao->occupancy[i];
  }
}
