// Host accessors: the X-ray energy with its gradients and Hessian diagonals
// from the last target evaluation, the energy scale, and the B-factors and U
// tensors of engine atoms.
#include "assembly/assembly.hpp"
#include "assembly/host_api.hpp"
#include "core/core.hpp"
#include "model/model.hpp"
#include "target/target.hpp"

namespace {

// kM1 goes with the routines that read derivatives, kM2 with the B and U updates.
constexpr const char* kM1 = "molsys object does not exist yet. \n";
constexpr const char* kM2 = "molsys object has not been created yet \n";
constexpr const char* kA1 = "tqatomb object has not been created. \n";
constexpr const char* kT1 = "tqtargetfunc object has not been created yet \n";

tqtargetfunc* need_target(const char* who) {
  return tq_need(tq_get_tqtargetfunc(), who, kT1);
}

tqatomb* need_atomb(const char* who) {
  return tq_need(tq_get_tqatomb(), who, kA1);
}

// The single factor for the energy, gradients and Hessian diagonals, applied when a value is read
// and not stored back. With ref_ener_scale = 2 and sw = 0.5 a stored 3.0 is reported as 3.0;
// raising the scale to 4 makes the next read 6.0 without a new evaluation.
double scale_of(const tqtargetfunc* tf) {
  return tf->ref_ener_scale * tf->sw;
}

// A derivative array of the target record, or stop when no evaluation has
// made it (or made it for fewer entries than the index asks for).
const double* result(const char* who, const double* a, int n_alloc, int idx, const char* what) {
  // A null array means there is nothing to index, so this test comes before the size test.
  if (!a) tq_fail(who, "the %s has not been computed yet.\n", what);
  // idx is 0-based and n_alloc counts entries, not doubles: with 100 entries, idx 99 passes and
  // idx 100 stops, reported as entry 101. The callers hand in indices that are already checked
  // from below, and get back the start of the array, to which they add their own offset.
  if (idx >= n_alloc)
    tq_fail(who, "the %s was computed for %d entries; entry %d asked.\n", what, n_alloc, idx + 1);
  return a;
}

void copy3(double* out, const double* in, double f) {
  for (int c = 0; c < 3; ++c) out[c] = in[c] * f;
}

// Engine atom i (0-based, range-checked) with the target record and molsys
// fetched in that order.
int target_atom(const char* who, int i, tqtargetfunc** tf) {
  *tf = need_target(who);
  return tq_host::engine_atom(who, tq_host::need_molsys(who, kM1), i);
}

// i is the host's 1-based index. Atom 5 becomes a = 4, and its x, y and z terms are gxyz[12] to
// gxyz[14].
void atom_grad(const char* who, int i, double* out, bool scaled) {
  tqtargetfunc* tf;
  const int a = target_atom(who, i, &tf);
  const double* g = result(who, tf->gxyz, tf->natom_alloc, a, "coordinate gradient");
  copy3(out, g + 3 * a, scaled ? scale_of(tf) : 1.0);
}

void atom_xyz_hess(const char* who, int i, double* out) {
  tqtargetfunc* tf;
  const int a = target_atom(who, i, &tf);
  const double* h = result(who, tf->hxyz, tf->natom_alloc, a, "coordinate Hessian diagonal");
  copy3(out, h + 3 * a, scale_of(tf));
}

// Atom i checked against tqatomb's own arrays.
int atomb_atom(const char* who, const tqatomb* ab, int i) {
  // The limit is tqatomb's own atom count because the result indexes b_slot and b_ivar, which
  // belong to that record and not to molsys.
  tq_host::check_index(who, "engine atom index", i, ab->natom);
  return i - 1;
}

// The sign of the atom's slot chooses the array: a slot of 0 or more is an entry of the B
// gradient, a negative one is the complement of an entry of the U gradient.
void temp_grad(const char* who, int i, int* n, double* out, bool scaled) {
  const tqatomb* ab = need_atomb(who);
  const tqtargetfunc* tf = need_target(who);
  const int slot = ab->b_slot[atomb_atom(who, ab, i)];
  const double f = scaled ? scale_of(tf) : 1.0;
  if (slot < 0) {
    // ~slot undoes the complement: slot -1 is U entry 0, and slot -3 is entry 2, whose six terms
    // start at gu[12]. The size test uses naniso_alloc since gu is indexed by anisotropic entry
    // and not by atom.
    const double* g = result(who, tf->gu, tf->naniso_alloc, ~slot, "U gradient");
    for (int m = 0; m < 6; ++m) out[m] = g[6 * ~slot + m] * f;
    *n = 6;
  } else {
    // gb is indexed by the B slot, so niso_alloc is the limit here. The other five places of out
    // are left as they were.
    out[0] = result(who, tf->gb, tf->niso_alloc, slot, "B gradient")[slot] * f;
    *n = 1;
  }
}

// Per-atom value of the target record, engine atom i 0-based, checked against
// the record's atom count.
double atom_value(const char* who, const tqtargetfunc* tf, const double* a, int i,
                  const char* what) {
  // The array holds one value per atom, so the checked index is also the offset.
  return result(who, a, tf->natom_alloc, i, what)[i];
}

int occ_atom(const char* who, int i, const tqtargetfunc** tf) {
  *tf = need_target(who);
  const molsys* ms = tq_get_molsys();
  // Without a molsys the range falls back to the atom count of the target record, so occupancy
  // terms can still be read. atom_value later checks the index against that record as well.
  tq_host::check_index(who, "engine atom index", i, ms ? ms->natom : (*tf)->natom_alloc);
  return i - 1;
}

// Host atom h: its engine atom (0-based) or -1, with the target record and
// molsys fetched in that order.
int host_engine_atom(const char* who, int h, tqtargetfunc** tf) {
  *tf = need_target(who);
  const molsys* ms = tq_host::need_molsys(who, kM1);
  // imapper is indexed by the 0-based host atom and holds a 0-based engine atom, or a negative
  // number where the host atom has none.
  return ms->imapper[tq_host::host_atom(who, ms, h)];
}

// Shared by the host-atom coordinate routines. A null grad or hess means that part is not wanted,
// and its array is then not required to exist.
void host_xyz(const char* who, int h, int* has, double* grad, double* hess, bool scaled) {
  tqtargetfunc* tf;
  const int a = host_engine_atom(who, h, &tf);
  *has = 0;
  // A host atom without an engine atom is a normal case: has stays 0 and the output arrays are not
  // written.
  if (a < 0) return;
  const double f = scaled ? scale_of(tf) : 1.0;
  if (grad)
    copy3(grad, result(who, tf->gxyz, tf->natom_alloc, a, "coordinate gradient") + 3 * a, f);
  // The scaled flag governs the gradient; the Hessian diagonal takes the energy scale in either
  // case.
  if (hess)
    copy3(hess, result(who, tf->hxyz, tf->natom_alloc, a, "coordinate Hessian diagonal") + 3 * a,
          scale_of(tf));
  *has = 1;
}

// hess chooses between the arrays ho and go, and scaled applies to whichever is chosen. As in
// host_xyz, has becomes 1 after the value has been written.
void host_occ(const char* who, int h, int* has, double* out, bool hess, bool scaled) {
  tqtargetfunc* tf;
  const int a = host_engine_atom(who, h, &tf);
  *has = 0;
  if (a < 0) return;
  const double f = scaled ? scale_of(tf) : 1.0;
  *out = hess ? atom_value(who, tf, tf->ho, a, "occupancy Hessian diagonal") * f
              : atom_value(who, tf, tf->go, a, "occupancy gradient") * f;
  *has = 1;
}

// The target record is demanded first, then molsys, so with both absent the message is about the
// target. The water ordinal is turned into a 0-based engine atom.
int water_target_atom(const char* who, int k, tqtargetfunc** tf) {
  *tf = need_target(who);
  return tq_host::water_atom(who, tq_host::need_molsys(who, kM1), k);
}

}  // namespace

void tq_get_recip_ener(double* out) {
  const tqtargetfunc* tf = need_target("tq_get_recip_ener():");
  *out = tf->target_ref * scale_of(tf);
}

// The stored energy as it is, without ref_ener_scale or sw.
void tq_get_recip_ns_ener(double* out) {
  *out = need_target("tq_get_recip_ns_ener():")->target_ref;
}

void tq_get_recip_atom_grad(int* i, double* out3) {
  atom_grad("tq_get_recip_atom_grad():", *i, out3, true);
}

void tq_get_recip_atom_ns_grad(int* i, double* out3) {
  atom_grad("tq_get_recip_atom_ns_grad():", *i, out3, false);
}

void tq_get_recip_atom_xyz_hess(int* i, double* out3) {
  atom_xyz_hess("tq_get_recip_atom_xyz_hess():", *i, out3);
}

void tq_get_recip_atom_temp_grad(int* i, int* n, double* out6) {
  temp_grad("tq_get_recip_atom_temp_grad():", *i, n, out6, true);
}

void tq_get_recip_atom_temp_ns_grad(int* i, int* n, double* out6) {
  temp_grad("tq_get_recip_atom_temp_ns_grad():", *i, n, out6, false);
}

// Unlike the B and U gradients, hu is laid out by atom with three places each, whatever the atom's
// kind. The slot therefore decides how many values to report, not where they are.
void tq_get_recip_atom_temp_hess(int* i, int* n, double* out6) {
  const char* who = "tq_get_recip_atom_temp_hess():";
  const tqatomb* ab = need_atomb(who);
  const tqtargetfunc* tf = need_target(who);
  const int a = atomb_atom(who, ab, *i);
  const double* hu = result(who, tf->hu, tf->natom_alloc, a, "B/U Hessian diagonal");
  const double f = scale_of(tf);
  if (ab->b_slot[a] < 0) {
    // Three values are kept per atom; the count stays 6 as hosts expect, and
    // the places after the three values are written as zeros.
    for (int m = 0; m < 3; ++m) out6[m] = hu[3 * a + m] * f;
    for (int m = 3; m < 6; ++m) out6[m] = 0.0;
    *n = 6;
  } else {
    // An isotropic atom uses the first of its three places: for a = 10 that is hu[30].
    out6[0] = hu[3 * a] * f;
    *n = 1;
  }
}

void tq_get_recip_atom_occ_grad(int* i, double* out) {
  const char* who = "tq_get_recip_atom_occ_grad():";
  const tqtargetfunc* tf;
  const int a = occ_atom(who, *i, &tf);
  *out = atom_value(who, tf, tf->go, a, "occupancy gradient") * scale_of(tf);
}

void tq_get_recip_atom_occ_ns_grad(int* i, double* out) {
  const char* who = "tq_get_recip_atom_occ_ns_grad():";
  const tqtargetfunc* tf;
  const int a = occ_atom(who, *i, &tf);
  *out = atom_value(who, tf, tf->go, a, "occupancy gradient");
}

void tq_get_recip_atom_occ_hess(int* i, double* out) {
  const char* who = "tq_get_recip_atom_occ_hess():";
  const tqtargetfunc* tf;
  const int a = occ_atom(who, *i, &tf);
  *out = atom_value(who, tf, tf->ho, a, "occupancy Hessian diagonal") * scale_of(tf);
}

void tq_get_recip_atom_temp_occ_hess(int* i, double* out) {
  const char* who = "tq_get_recip_atom_temp_occ_hess():";
  // The record is not read here, but the call stops the run when tqatomb does not exist.
  need_atomb(who);
  const tqtargetfunc* tf;
  const int a = occ_atom(who, *i, &tf);
  *out = atom_value(who, tf, tf->huo, a, "mixed B-occupancy Hessian term") * scale_of(tf);
}

void tq_get_recip_atom_temp_ivar(int* i, int* out) {
  const char* who = "tq_get_recip_atom_temp_ivar():";
  const tqatomb* ab = need_atomb(who);
  *out = ab->b_ivar[atomb_atom(who, ab, *i)];
}

void tq_get_atom_xyz_refl_grad(int* h, int* has, double* out3) {
  host_xyz("tq_get_atom_xyz_refl_grad():", *h, has, out3, nullptr, true);
}

void tq_get_atom_xyz_refl_ns_grad(int* h, int* has, double* out3) {
  host_xyz("tq_get_atom_xyz_refl_grad():", *h, has, out3, nullptr, false);
}

void tq_get_atom_xyz_refl_gh(int* h, int* has, double* grad3, double* hess3) {
  host_xyz("tq_get_atom_xyz_refl_gh():", *h, has, grad3, hess3, true);
}

// The null gradient makes host_xyz skip gxyz, so this works from the Hessian array alone.
void tq_get_atom_xyz_refl_h(int* h, int* has, double* out3) {
  host_xyz("tq_get_atom_xyz_refl_h():", *h, has, nullptr, out3, true);
}

void tq_get_atom_occ_refl_grad(int* h, int* has, double* out) {
  host_occ("tq_get_atom_occ_refl_grad():", *h, has, out, false, true);
}

void tq_get_atom_occ_refl_ns_grad(int* h, int* has, double* out) {
  host_occ("tq_get_atom_occ_refl_ns_grad():", *h, has, out, false, false);
}

void tq_get_atom_occ_refl_hess(int* h, int* has, double* out) {
  host_occ("tq_get_atom_occ_refl_hess():", *h, has, out, true, true);
}

void tq_get_oxygen_xyz_refl_grad(int* k, double* out3) {
  const char* who = "tq_get_oxygen_xyz_refl_grad():";
  tqtargetfunc* tf;
  const int a = water_target_atom(who, *k, &tf);
  copy3(out3, result(who, tf->gxyz, tf->natom_alloc, a, "coordinate gradient") + 3 * a,
        scale_of(tf));
}

void tq_get_oxygen_xyz_refl_ns_grad(int* k, double* out3) {
  const char* who = "tq_get_oxygen_xyz_refl_ns_grad():";
  tqtargetfunc* tf;
  const int a = water_target_atom(who, *k, &tf);
  copy3(out3, result(who, tf->gxyz, tf->natom_alloc, a, "coordinate gradient") + 3 * a, 1.0);
}

void tq_get_oxygen_xyz_refl_hess(int* k, double* out3) {
  const char* who = "tq_get_oxygen_xyz_refl_hess():";
  tqtargetfunc* tf;
  const int a = water_target_atom(who, *k, &tf);
  copy3(out3, result(who, tf->hxyz, tf->natom_alloc, a, "coordinate Hessian diagonal") + 3 * a,
        scale_of(tf));
}

// Stored derivatives are not touched: scale_of picks the new value up at the next read. The target
// record must already exist.
void tq_set_ref_ener_scale(double* value) {
  need_target("tq_set_ref_ener_scale():")->ref_ener_scale = *value;
}

// ---------------------------------------------------------------------------
// B-factors and U tensors
// ---------------------------------------------------------------------------

void tq_get_tolvek_bfactor(int* i, double* out) {
  const char* who = "tq_get_tolvek_bfactor():";
  const tqatomb* ab = need_atomb(who);
  const int a = atomb_atom(who, ab, *i);
  const int slot = ab->b_slot[a];
  // A negative slot marks an anisotropic atom, which has no entry in b_list, so the run stops
  // before the list is indexed.
  if (slot < 0) tq_fail(who, "Failed to get b from atom %d, which is an anisotropic atom\n", a);
  *out = ab->b_list[slot];
}

void tq_get_tolvek_ufactor(int* i, double* out6) {
  const char* who = "tq_get_tolvek_ufactor():";
  const tqatomb* ab = need_atomb(who);
  const int a = atomb_atom(who, ab, *i);
  const int slot = ab->b_slot[a];
  // The opposite test to the one for B: a slot of 0 or more points into b_list and has no U tensor
  // behind it.
  if (slot >= 0) tq_fail(who, " Failed to get U from atom %d, which is an isotropic atom\n", a);
  // U tensors are packed six to an entry, so slot -2 reads u_list[6] to u_list[11].
  for (int m = 0; m < 6; ++m) out6[m] = ab->u_list[6 * ~slot + m];
}

namespace {

// Shared steps of the two updates: the records, the engine slot of the right
// kind, then the host model's slot of the host atom, if any. `values` holds
// one B or six U terms.
void update_bu(const char* who, int i, const double* values, bool aniso) {
  // The three records are fetched before anything is written, so a missing one stops the run with
  // both models unchanged.
  tqatomb* ab = need_atomb(who);
  molsys* ms = tq_host::need_molsys(who, kM2);
  const int* omapper =
      tq_need(tq_get_molsys_omapper(), who, "omapper object has not been created yet \n");
  const int a = atomb_atom(who, ab, i);
  // The index has passed tqatomb's count already; this second test holds it to molsys's own count
  // before it is used on omapper.
  tq_host::check_index(who, "engine atom index", i, ms->natom);
  const char* wrong = aniso ? "Failed to set U for atom %d, which is an isotropic atom\n"
                            : "Failed to set b for atom %d, which is an anisotropic atom\n";
  const int slot = ab->b_slot[a];
  // True when the atom's kind differs from the kind of value given. An update never converts an
  // atom between isotropic and anisotropic, because its slot points into one list or the other.
  if ((slot < 0) != aniso) tq_fail(who, wrong, a);
  if (aniso)
    for (int m = 0; m < 6; ++m) ab->u_list[6 * ~slot + m] = values[m];
  else
    ab->b_list[slot] = values[0];
  const int h = omapper[a];
  // An engine atom without a host atom, marked by a negative omapper entry, is finished once the
  // engine's list is written.
  if (h < 0) return;
  molsys_origmolsys* om = ms->origmolsys;
  // The host model numbers its slots separately, so the engine's slot cannot be used on the host
  // lists.
  const int hslot = om->b_slot[h];
  if ((hslot < 0) != aniso) tq_fail(who, wrong, h);
  if (aniso)
    for (int m = 0; m < 6; ++m) om->u_list[6 * ~hslot + m] = values[m];
  else
    om->b_list[hslot] = values[0];
}

}  // namespace

void tq_update_tolvek_bfactor(int* i, double* value) {
  update_bu("tq_update_tolvek_bfactor():", *i, value, false);
}

void tq_update_tolvek_ufactor(int* i, double* u11, double* u22, double* u33, double* u12,
                              double* u13, double* u23) {
  // Gathers the terms in the order u11, u22, u33, u12, u13, u23, which is how they are stored in
  // both models and how tq_get_tolvek_ufactor returns them.
  const double u[6] = {*u11, *u22, *u33, *u12, *u13, *u23};
  update_bu("tq_update_tolvek_ufactor():", *i, u, true);
}
