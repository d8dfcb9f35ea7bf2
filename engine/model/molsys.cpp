// The atom system: creator and destroyer of molsys and its four sub-records,
// the index-map getters and the model-atom count.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {

// Creators and index-map getters stop with this message when the slot is empty; the deleters just
// return, so they may be called at any time.
constexpr const char* kNoMolsys = "molsys object does not exist yet. \n";

// The result is dereferenced by callers without a null check, which relies on tq_fail not
// returning. name_line is the caller's own name, so the message points at the function that was
// asked.
molsys* molsys_or_stop(const char* name_line) {
  molsys* ms = tq_get_molsys();
  if (!ms) tq_fail(name_line, "%s", kNoMolsys);
  return ms;
}

// The pointer comes in by reference, so the record's own field is cleared and a second call on it
// finds nothing to free.
template <class T>
void free_array(T*& p) {
  if (p) {
    xfree(static_cast<void*>(p));
    p = nullptr;
  }
}

}  // namespace

const char* const tq_element_symbols[104] = {
    "??", "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu",
    "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru",
    "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr",
    "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",
    "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac",
    "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr"};

void tq_new_molsys() {
  // A record already in the slot would be orphaned: replace it whole.
  if (tq_get_molsys()) tq_delete_molsys();
  molsys* ms = tq_new_record<molsys>("pnm_molsys");
  // The record has to be in the slot before the creators below run, since each of them finds its
  // parent through tq_get_molsys and stops without it.
  tq_set_molsys(ms);
  tq_new_molsys_coord();
  tq_new_molsys_atominfo();
  tq_new_molsys_frzat();
  tq_new_molsys_origmolsys();
  tq_new_tqaltwater();
}

// Like the other sub-record creators, it deletes the present sub-record first, so a repeated call
// replaces the old arrays and does not leak them.
void tq_new_molsys_coord() {
  molsys* ms = molsys_or_stop("tq_new_molsys_coord():");
  tq_delete_molsys_coord();
  ms->coord = tq_new_record<molsys_coord>("npmc_coord");
}

void tq_new_molsys_atominfo() {
  molsys* ms = molsys_or_stop("tq_new_molsys_atominfo():");
  tq_delete_molsys_atominfo();
  ms->atominfo = tq_new_record<molsys_atominfo>("npma_ainfo");
}

void tq_new_molsys_frzat() {
  molsys* ms = molsys_or_stop("tq_new_molsys_frzat():");
  tq_delete_molsys_frzat();
  ms->frzat = tq_new_record<molsys_frzat>("npmf_frzat");
}

void tq_new_molsys_origmolsys() {
  molsys* ms = molsys_or_stop("tq_new_molsys_origmolsys():");
  tq_delete_molsys_origmolsys();
  ms->origmolsys = tq_new_record<molsys_origmolsys>("npmf_omolsys");
}

// Sub-records go first because their deleters reach them through the slot; clearing the slot or
// deleting the parent earlier would leak them.
void tq_delete_molsys() {
  molsys* ms = tq_get_molsys();
  if (!ms) return;
  free_array(ms->omapper);
  free_array(ms->imapper);
  tq_delete_tqaltwater();
  tq_delete_molsys_coord();
  tq_delete_molsys_atominfo();
  tq_delete_molsys_frzat();
  tq_delete_molsys_origmolsys();
  tq_delete_record(ms);
  tq_set_molsys(nullptr);
}

void tq_delete_molsys_coord() {
  molsys* ms = tq_get_molsys();
  if (!ms || !ms->coord) return;
  molsys_coord* c = ms->coord;
  free_array(c->x);
  free_array(c->y);
  free_array(c->z);
  tq_delete_record(c);
  ms->coord = nullptr;
}

void tq_delete_molsys_atominfo() {
  molsys* ms = tq_get_molsys();
  if (!ms || !ms->atominfo) return;
  molsys_atominfo* a = ms->atominfo;
  free_array(a->formal_charge);
  free_array(a->atomic_number);
  free_array(a->atom_name);
  free_array(a->ion_flag);
  free_array(a->vdw_radius);
  free_array(a->hydrophobic);
  free_array(a->hbond);
  free_array(a->water_atom_name);
  free_array(a->water_residue_name);
  free_array(a->water_chain);
  free_array(a->water_kept);
  free_array(a->excluded);
  tq_delete_record(a);
  ms->atominfo = nullptr;
}

void tq_delete_molsys_frzat() {
  molsys* ms = tq_get_molsys();
  if (!ms || !ms->frzat) return;
  free_array(ms->frzat->frozen);
  tq_delete_record(ms->frzat);
  ms->frzat = nullptr;
}

// Frees a list whether or not molsys holds it. The pointer is passed by value, so the caller's
// copy dangles afterwards and must be cleared or dropped, as tq_delete_molsys_origmolsys does.
void tq_free_atom_list(molsys_origmolsys* list) {
  if (!list) return;
  free_array(list->x);
  free_array(list->y);
  free_array(list->z);
  free_array(list->fixed_xyz);
  free_array(list->fixed_b);
  free_array(list->fixed_occ);
  free_array(list->atomic_number);
  free_array(list->formal_charge);
  free_array(list->water_flag);
  free_array(list->b_slot);
  free_array(list->b_list);
  free_array(list->u_list);
  free_array(list->occupancy);
  free_array(list->ion_flag);
  free_array(list->vdw_radius);
  tq_delete_record(list);
}

void tq_delete_molsys_origmolsys() {
  molsys* ms = tq_get_molsys();
  if (!ms || !ms->origmolsys) return;
  tq_free_atom_list(ms->origmolsys);
  ms->origmolsys = nullptr;
}

// Hands out the record's own array, not a copy: it may be null, and it dangles once
// tq_delete_molsys has run.
int* tq_get_molsys_omapper() {
  return molsys_or_stop("tq_get_molsys_omapper():")->omapper;
}

int* tq_get_molsys_imapper() {
  return molsys_or_stop("tq_get_molsys_imapper():")->imapper;
}

// Drops the exclusion list alone; the other atominfo arrays stay valid.
void tq_delete_molsys_excl_atom_list() {
  molsys* ms = tq_get_molsys();
  if (!ms || !ms->atominfo) return;
  free_array(ms->atominfo->excluded);
}

void tq_count_xmodel_atoms(int* natom, int* natom_nonwater, int hydrogen,
                           const molsys_origmolsys* omol) {
  // Atomic number 0 is below both limits and is never counted. For atoms 6, 1, 8, 0 the count is 3
  // with hydrogen set and 2 without; a missing list gives 0.
  const int lowest = hydrogen ? 1 : 2;
  int count = 0;
  if (omol && omol->atomic_number) {
    for (int i = 0; i < omol->natom; ++i)
      if (omol->atomic_number[i] >= lowest) ++count;
  }
  *natom = count;
  *natom_nonwater = count;
}
