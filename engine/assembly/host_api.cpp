// Host accessors: engine state, counts and index maps, waters, coordinates
// and refinement switches.
#include "assembly/host_api.hpp"

#include <cstdio>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "model/model.hpp"

namespace {

// The same missing record is reported in several wordings. Each entry passes its own text to
// tq_need, so merging these constants would change the messages a host sees.
constexpr const char* kM1 = "molsys object does not exist yet. \n";
constexpr const char* kM2 = "molsys object has not been created yet \n";
constexpr const char* kM3 = "molsys object has not been created yet. \n";
constexpr const char* kA1 = "tqatomb object has not been created. \n";
constexpr const char* kO1 = "tqatomocc object has not been created yet \n";
constexpr const char* kO2 = "tqatomocc object has not been created. \n";
constexpr const char* kW1 = "tqaltwater object has not been created yet \n";
constexpr const char* kW2 = " tqaltwater object has not been created yet \n";

// The 8 pi^2 of the U-to-B conversion, pi rounded to single precision.
constexpr double kEightPiSq = 78.95683960306316;

tqatomb* need_atomb(const char* who) {
  return tq_need(tq_get_tqatomb(), who, kA1);
}

// Index checks on the per-atom arrays of tqatomb and tqatomocc: their own
// lengths, which the water update keeps equal to the atom count.
int atomb_atom(const char* who, const tqatomb* ab, int i) {
  // The index is counted from 1 and the result from 0. Callers that already hold a zero-based atom
  // add 1 first: atom 41 is passed as 42 and comes back as 41, now checked against the length of
  // this array.
  tq_host::check_index(who, "engine atom index", i, ab->natom);
  return i - 1;
}

int atomocc_atom(const char* who, const tqatomocc* ao, int i) {
  // Occupancy arrays carry their own length, so this check is separate from the one against the
  // molecule's atom count.
  tq_host::check_index(who, "engine atom index", i, ao->natom);
  return i - 1;
}

}  // namespace

namespace tq_host {

// Valid indices run from 1 to n, both included. An empty range gets its own message, as "1 .. 0"
// would tell the reader nothing. The code counts on tq_fail not returning; otherwise the second
// message would follow the first.
void check_index(const char* who, const char* what, int idx, int n) {
  if (idx < 1 || idx > n) {
    if (n < 1) tq_fail(who, "%s %d is out of range: there are none.\n", what, idx);
    tq_fail(who, "%s %d is outside 1 .. %d.\n", what, idx, n);
  }
}

molsys* need_molsys(const char* who, const char* message) {
  return tq_need(tq_get_molsys(), who, message);
}

// Waters fill the tail of the engine's atom arrays, after the natom_nonwater other atoms. With
// 1200 atoms of which 1100 are not water, ordinal 1 gives position 1100, ordinal 100 gives 1199,
// and 101 is refused.
int water_atom(const char* who, const molsys* ms, int k) {
  check_index(who, "water ordinal", k, ms->natom - ms->natom_nonwater);
  return ms->natom_nonwater + k - 1;
}

int engine_atom(const char* who, const molsys* ms, int i) {
  check_index(who, "engine atom index", i, ms->natom);
  return i - 1;
}

// Host indices count atoms of the input model, not engine atoms. Without an input model the limit
// is 0, so every index is refused before an array is touched.
int host_atom(const char* who, const molsys* ms, int h) {
  check_index(who, "host atom index", h, ms->origmolsys ? ms->origmolsys->natom : 0);
  return h - 1;
}

}  // namespace tq_host

using tq_host::engine_atom;
using tq_host::host_atom;
using tq_host::need_molsys;
using tq_host::water_atom;

// ---------------------------------------------------------------------------
// Engine state, counts and index maps
// ---------------------------------------------------------------------------

void tq_tolvek_is_set_up(int* out) {
  *out = tq_tolvek_exists() ? 1 : 0;
}

void tq_count_waters(int* out) {
  *out = 0;
  // The order of these tests matters: tq_get_xmolsys() stops the run without a root, and
  // tq_get_molsys() stops it without the container. Testing from the top down lets a host ask at
  // any time and get 0.
  if (!tq_tolvek_exists() || !tq_get_xmolsys()) return;
  const molsys* ms = tq_get_molsys();
  if (ms) *out = ms->natom - ms->natom_nonwater;
}

// A null molecule gives 0, but the getter itself still needs the root and the container above it.
void tq_count_nonwater_atoms(int* out) {
  const molsys* ms = tq_get_molsys();
  *out = ms ? ms->natom_nonwater : 0;
}

void tq_get_recip_natom(int* out) {
  *out = need_molsys(" tq_get_recip_natom():", kM1)->natom;
}

void tq_get_oxygen_tqindex(int* k, int* out) {
  // The zero-based position is turned back into an engine index counted from 1: with 1100
  // non-water atoms, water 3 is engine atom 1103.
  const char* who = "tq_get_oxygen_tqindex():";
  *out = water_atom(who, need_molsys(who, kM1), *k) + 1;
}

void tq_get_mm_atom_index(int* i, int* out) {
  const char* who = "tq_get_mm_atom_index():";
  const molsys* ms = need_molsys(who, kM1);
  // omapper leads from engine atoms to input model atoms. A negative entry means there is no
  // counterpart, and the host then receives -1000, which cannot be mistaken for an index.
  const int h = ms->omapper[engine_atom(who, ms, *i)];
  *out = h >= 0 ? h + 1 : -1000;
}

void mm_get_tq_atom_index(int* h, int* out) {
  const char* who = "mm_get_tq_atom_index():";
  const molsys* ms = need_molsys(who, kM1);
  // imapper is the opposite direction, from input model to engine; an atom that has no place in
  // the engine also yields -1000.
  const int i = ms->imapper[host_atom(who, ms, *h)];
  *out = i >= 0 ? i + 1 : -1000;
}

// ---------------------------------------------------------------------------
// Waters by water ordinal
// ---------------------------------------------------------------------------

void tq_get_oxygen_coord(int* k, double* x, double* y, double* z) {
  const char* who = "tq_get_oxygen_coord():";
  const molsys* ms = need_molsys(who, kM1);
  const int i = water_atom(who, ms, *k);
  *x = ms->coord->x[i];
  *y = ms->coord->y[i];
  *z = ms->coord->z[i];
}

// Only the engine's coordinates change. The input model is left alone, unlike in
// tq_set_atom_coord, which writes both.
void tq_set_oxygen_coord(int* k, double* x, double* y, double* z) {
  const char* who = "tq_set_oxygen_coord():";
  molsys* ms = need_molsys(who, kM1);
  const int i = water_atom(who, ms, *k);
  ms->coord->x[i] = *x;
  ms->coord->y[i] = *y;
  ms->coord->z[i] = *z;
}

void tq_get_oxygen_atomic_num(int* k, int* out) {
  const char* who = "tq_get_oxygen_atomic_num():";
  const molsys* ms = need_molsys(who, kM1);
  *out = ms->atominfo->atomic_number[water_atom(who, ms, *k)];
}

void tq_is_oxygen_free(int* k, int* out) {
  const char* who = "tq_get_oxygen_coord():";
  // Only a flag of exactly 1 counts as frozen; any other value is reported as free.
  const molsys* ms = need_molsys(who, kM1);
  *out = ms->frzat->frozen[water_atom(who, ms, *k)] == 1 ? 0 : 1;
}

void tq_get_oxygen_temp_isfree(int* k, int* out) {
  const char* who = "tq_get_oxygen_temp_isfree():";
  const molsys* ms = need_molsys(who, kM1);
  const tqatomb* ab = need_atomb(who);
  // The ordinal is checked against the molecule first, then the resulting atom against the length
  // of tqatomb, hence the i + 1 below.
  const int i = water_atom(who, ms, *k);
  *out = ab->refine_b[atomb_atom(who, ab, i + 1)] != 0 ? 1 : 0;
}

void tq_is_oxygen_aniso(int* k, int* out) {
  const char* who = "tq_is_oxygen_aniso():";
  const molsys* ms = need_molsys(who, kM1);
  const tqatomb* ab = need_atomb(who);
  // The sign of b_slot tells the kind of atom: negative for anisotropic, zero or positive for
  // isotropic.
  const int i = water_atom(who, ms, *k);
  *out = ab->b_slot[atomb_atom(who, ab, i + 1)] < 0 ? 1 : 0;
}

void tq_get_oxygen_temp(int* k, double* out) {
  const char* who = "tq_get_oxygen_temp():";
  const molsys* ms = need_molsys(who, kM1);
  const tqatomb* ab = need_atomb(who);
  // A slot of zero or more is a position in b_list. A negative one is the complement of a position
  // in u_list, so that position 0 can be marked too: -1 means tensor 0, and -3 means tensor 2,
  // whose six values start at offset 12.
  const int slot = ab->b_slot[atomb_atom(who, ab, water_atom(who, ms, *k) + 1)];
  if (slot >= 0) {
    *out = ab->b_list[slot];
    return;
  }
  // An anisotropic atom reports its equivalent B, 8 pi^2 times the mean of the three diagonal U
  // terms. Diagonals of 0.2, 0.3 and 0.4 have mean 0.3 and give about 23.69.
  const double* u = ab->u_list + 6 * ~slot;
  *out = (u[0] + u[1] + u[2]) * kEightPiSq / 3.0;
}

void tq_get_oxygen_aniso(int* k, double* u11, double* u22, double* u33, double* u12, double* u13,
                         double* u23) {
  const char* who = "tq_get_oxygen_aniso():";
  const molsys* ms = need_molsys(who, kM1);
  const tqatomb* ab = need_atomb(who);
  const int slot = ab->b_slot[atomb_atom(who, ab, water_atom(who, ms, *k) + 1)];
  // This order must match the storage order in u_list, diagonal terms first, then 12, 13 and 23.
  double* outs[6] = {u11, u22, u33, u12, u13, u23};
  // An isotropic atom yields six zeros, not a tensor built from its B, and u_list is not read for
  // it.
  for (int m = 0; m < 6; ++m) *outs[m] = slot < 0 ? ab->u_list[6 * ~slot + m] : 0.0;
}

void tq_get_oxygen_occ(int* k, double* out) {
  const char* who = "tq_get_oxygen_occ():";
  const molsys* ms = need_molsys(who, kM1);
  const tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, kO1);
  *out = ao->occupancy[atomocc_atom(who, ao, water_atom(who, ms, *k) + 1)];
}

void tq_get_oxygen_altloc(int* k, char* out) {
  const char* who = "tq_get_oxygen_occ():";
  const molsys* ms = tq_get_molsys();
  // A missing molecule and a missing alternate-water record both end in the same message.
  const tqaltwater* aw = tq_need(ms ? ms->tqaltwater : nullptr, who, kW1);
  tq_host::check_index(who, "water ordinal", *k, aw->nwater);
  *out = ' ';
  // The blank set above stays the answer when there are no alternate sites, and water_site is not
  // read in that case.
  if (aw->nsite < 1) return;
  // Only a water assigned to a site gets a letter: location 0 becomes A, location 2 becomes C.
  if (aw->water_site[*k - 1] >= 0) *out = static_cast<char>('A' + aw->water_loc[*k - 1]);
}

void tq_count_placed_waters(int* out) {
  *out = 0;
  if (!tq_tolvek_exists() || !tq_get_xmolsys()) return;
  const molsys* ms = tq_get_molsys();
  const tqwater* w = tq_get_tqwater();
  // No pick-up record, or one that placed nothing, leaves the answer at 0, as does a pick-up count
  // larger than the waters now present.
  if (!ms || !w || w->nwater < 1) return;
  // XMOL rebuilds the atom system without waters: the pick-up's count then
  // no longer names the last waters of the model.
  if (w->nwater <= ms->natom - ms->natom_nonwater) *out = w->nwater;
}

void tq_get_oxygen_names(int* k, char* residue, char* atom, char* chain) {
  const char* who = "tq_get_oxygen_names():";
  const molsys* ms = need_molsys(who, kM1);
  // The water name tables start at the first water, so the non-water atoms are subtracted again
  // and w runs from 0.
  const int w = water_atom(who, ms, *k) - ms->natom_nonwater;
  const molsys_atominfo* ai = ms->atominfo;
  // Each table may be absent, so the outputs first get empty strings and a blank chain.
  residue[0] = atom[0] = '\0';
  *chain = ' ';
  // The caller must provide at least 5 bytes for the residue and 4 for the atom name, terminator
  // included. The precision limits the copy to 4 and 3 characters even if the stored name has no
  // terminator within them.
  if (ai->water_residue_name) std::snprintf(residue, 5, "%.4s", ai->water_residue_name[w]);
  if (ai->water_atom_name) std::snprintf(atom, 4, "%.3s", ai->water_atom_name[w]);
  if (ai->water_chain) *chain = ai->water_chain[w];
}

void tq_is_tq_atom_aniso(int* i, int* out) {
  const char* who = "tq_is_tq_atom_aniso():";
  const molsys* ms = need_molsys(who, kM1);
  const tqatomb* ab = need_atomb(who);
  const int a = engine_atom(who, ms, *i);
  *out = ab->b_slot[atomb_atom(who, ab, a + 1)] < 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Coordinates
// ---------------------------------------------------------------------------

void tq_get_atom_coord(int* h, double* x, double* y, double* z) {
  const char* who = "tq_get_atom_coord():";
  const molsys* ms = need_molsys(who, kM2);
  // Coordinates come from the input model, so atoms that the engine does not carry can be read as
  // well.
  const int m = host_atom(who, ms, *h);
  *x = ms->origmolsys->x[m];
  *y = ms->origmolsys->y[m];
  *z = ms->origmolsys->z[m];
}

void tq_set_atom_coord(int* h, double* x, double* y, double* z) {
  const char* who = "tq_set_atom_coord():";
  molsys* ms = need_molsys(who, kM2);
  const int m = host_atom(who, ms, *h);
  ms->origmolsys->x[m] = *x;
  ms->origmolsys->y[m] = *y;
  ms->origmolsys->z[m] = *z;
  // The input model is updated in every case. An atom without an engine position ends here; for
  // the others the engine copy is written too, which keeps the two in step.
  const int i = ms->imapper[m];
  if (i < 0) return;
  ms->coord->x[i] = *x;
  ms->coord->y[i] = *y;
  ms->coord->z[i] = *z;
}

void tq_get_recip_atom_coord(int* i, double* x, double* y, double* z) {
  const char* who = "tq_get_recip_atom_coord():";
  const molsys* ms = need_molsys(who, kM1);
  // This entry tests the range itself to give its own fixed message instead of the one from
  // check_index.
  if (*i < 1 || *i > ms->natom) tq_fail(who, "%s", "atom index is out of its boundary.\n");
  *x = ms->coord->x[*i - 1];
  *y = ms->coord->y[*i - 1];
  *z = ms->coord->z[*i - 1];
}

// ---------------------------------------------------------------------------
// Refinement switches
// ---------------------------------------------------------------------------

namespace {

// The flag means fixed in both places, so 1 is stored unchanged in the input model and in the
// engine's frozen array.
void set_xyz(const char* who, int h, int fixed) {
  molsys* ms = need_molsys(who, kM2);
  const int m = host_atom(who, ms, h);
  ms->origmolsys->fixed_xyz[m] = fixed;
  const int i = ms->imapper[m];
  if (i >= 0) ms->frzat->frozen[i] = fixed;
}

void set_temp(const char* who, int h, int fixed) {
  molsys* ms = need_molsys(who, kM2);
  const int m = host_atom(who, ms, h);
  ms->origmolsys->fixed_b[m] = fixed;
  const int i = ms->imapper[m];
  if (i < 0) return;
  tqatomb* ab = need_atomb(who);
  // The engine flag has the opposite sense to the input model's: fixed_b of 1 becomes refine_b of
  // 0.
  ab->refine_b[atomb_atom(who, ab, i + 1)] = static_cast<int16_t>(fixed ? 0 : 1);
}

void set_occ(const char* who, int h, int fixed) {
  molsys* ms = need_molsys(who, kM2);
  const int m = host_atom(who, ms, h);
  ms->origmolsys->fixed_occ[m] = fixed;
  const int i = ms->imapper[m];
  if (i < 0) return;
  // The occupancy record is asked for only once the atom is known to be in the engine, so other
  // atoms can be switched without it.
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, kO2);
  ao->refine_occ[atomocc_atom(who, ao, i + 1)] = static_cast<int16_t>(fixed ? 0 : 1);
}

void all_waters_xyz(const char* who, int frozen) {
  molsys* ms = need_molsys(who, kM2);
  // Waters run from natom_nonwater to the end, so a model without waters passes through untouched.
  for (int i = ms->natom_nonwater; i < ms->natom; ++i) ms->frzat->frozen[i] = frozen;
}

void all_waters_temp(const char* who, int refine) {
  molsys* ms = need_molsys(who, kM3);
  tqatomb* ab = need_atomb(who);
  // The shorter of the two lengths bounds the loop, which keeps the writes inside refine_b.
  const int n = ms->natom < ab->natom ? ms->natom : ab->natom;
  for (int i = ms->natom_nonwater; i < n; ++i) ab->refine_b[i] = static_cast<int16_t>(refine);
}

void all_waters_occ(const char* who, int refine, const char* altwater_message) {
  molsys* ms = need_molsys(who, kM3);
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, kO2);
  // The alternate-water record is required even when the model has no waters.
  const tqaltwater* aw = tq_need(ms->tqaltwater, who, altwater_message);
  const int nw = ms->natom - ms->natom_nonwater;
  // Both counts bound k, since water_site is indexed by water and has its own length.
  for (int k = 0; k < nw && k < aw->nwater; ++k) {
    const int i = ms->natom_nonwater + k;
    // Only waters assigned to an alternate site are switched; the others keep their present
    // occupancy flag.
    if (aw->water_site[k] >= 0 && i < ao->natom) ao->refine_occ[i] = static_cast<int16_t>(refine);
  }
}

}  // namespace

void tq_set_atom_free_xyz(int* h) {
  set_xyz("tq_set_atom_free_xyz():", *h, 0);
}
void tq_set_atom_unfree_xyz(int* h) {
  set_xyz("tq_set_atom_unfree_xyz():", *h, 1);
}
void tq_set_atom_free_temp(int* h) {
  set_temp("tq_set_atom_free_temp():", *h, 0);
}
void tq_set_atom_unfree_temp(int* h) {
  set_temp("tq_set_atom_unfree_temp():", *h, 1);
}
void tq_set_atom_free_occ(int* h) {
  set_occ("tq_set_atom_free_occ():", *h, 0);
}
void tq_set_atom_unfree_occ(int* h) {
  set_occ("tq_set_atom_unfree_occ():", *h, 1);
}
void tq_free_all_h2o() {
  all_waters_xyz("tq_free_all_h2o():", 0);
}
void tq_unfree_all_h2o() {
  all_waters_xyz("tq_unfree_all_h2o():", 1);
}
// The argument here says whether to refine, so freeing passes 1, whereas the coordinate version
// passes a frozen flag and frees with 0.
void tq_free_all_h2o_temp() {
  all_waters_temp("tq_free_all_h2o_temp():", 1);
}
void tq_unfree_all_h2o_temp() {
  all_waters_temp("tq_unfree_all_h2o_temp():", 0);
}
void tq_free_all_h2o_occ() {
  all_waters_occ("tq_free_all_h2o_occ():", 1, kW2);
}
void tq_unfree_all_h2o_occ() {
  all_waters_occ("tq_unfree_all_h2o_occ():", 0, kW1);
}

void tq_is_recip_atom_free(int* i, int* out) {
  const char* who = "tq_is_recip_atom_free():";
  const molsys* ms = need_molsys(who, kM1);
  *out = ms->frzat->frozen[engine_atom(who, ms, *i)] == 1 ? 0 : 1;
}

void tq_is_recip_atom_temp_free(int* i, int* out) {
  const char* who = "tq_is_recip_atom_temp_free():";
  // No molecule is looked up: the index is checked against the length of tqatomb alone.
  const tqatomb* ab = need_atomb(who);
  *out = ab->refine_b[atomb_atom(who, ab, *i)] != 0 ? 1 : 0;
}

void tq_is_recip_atom_occ_free(int* i, int* out) {
  const char* who = "tq_is_recip_atom_occ_free():";
  // Any nonzero flag is reported as 1, so the host sees only 0 or 1.
  const tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, kO2);
  *out = ao->refine_occ[atomocc_atom(who, ao, *i)] != 0 ? 1 : 0;
}
