// Accessors for a molecular-mechanics program that runs the engine in its own
// process: counts and index maps, coordinates, refinement switches,
// alternate water sites, the X-ray energy with its gradients and Hessian
// diagonals, the energy scale, B-factors and U tensors.
//
// Every argument is passed by address and every index is 1-based. Indices
// are range-checked: an index outside its range stops the run naming the
// routine, the index and the range. Results come back through the output
// arguments only. The routines have C linkage so a host can take them by
// address from C or Fortran; tq_get_rfactors (R and free R) is declared in
// target/target.hpp with the same linkage.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Engine state, counts and index maps. The first two report nothing when the
// engine does not exist.
void tq_tolvek_is_set_up(int* out);
void tq_count_waters(int* out);
void tq_count_nonwater_atoms(int* out);
void tq_get_recip_natom(int* out);
void tq_get_oxygen_tqindex(int* k, int* out);
// Host atom of engine atom i (and the reverse), 1-based, -1000 for none.
void tq_get_mm_atom_index(int* i, int* out);
void mm_get_tq_atom_index(int* h, int* out);

// Waters by water ordinal k (engine atom nw + k).
void tq_get_oxygen_coord(int* k, double* x, double* y, double* z);
void tq_set_oxygen_coord(int* k, double* x, double* y, double* z);
void tq_get_oxygen_atomic_num(int* k, int* out);
void tq_is_oxygen_free(int* k, int* out);
void tq_get_oxygen_temp_isfree(int* k, int* out);
void tq_is_oxygen_aniso(int* k, int* out);
void tq_get_oxygen_temp(int* k, double* out);
void tq_get_oxygen_aniso(int* k, double* u11, double* u22, double* u33, double* u12, double* u13,
                         double* u23);
void tq_get_oxygen_occ(int* k, double* out);
void tq_get_oxygen_altloc(int* k, char* out);
// The number of waters the last XWAT ADD placed, which are the last water
// ordinals of the atom system; 0 without an engine, before any pick-up, and
// once XMOL has rebuilt the atom system without them.
void tq_count_placed_waters(int* out);
// The residue name (up to 4 characters), atom name (up to 3) and chain of
// water k, zero-terminated: `residue` holds 5 characters, `atom` 4.
void tq_get_oxygen_names(int* k, char* residue, char* atom, char* chain);
void tq_is_tq_atom_aniso(int* i, int* out);

// Coordinates: host model by host atom h, engine by engine atom i.
void tq_get_atom_coord(int* h, double* x, double* y, double* z);
void tq_set_atom_coord(int* h, double* x, double* y, double* z);
void tq_get_recip_atom_coord(int* i, double* x, double* y, double* z);

// Refinement switches by host atom, for all waters, and queries by engine atom.
void tq_set_atom_free_xyz(int* h);
void tq_set_atom_unfree_xyz(int* h);
void tq_set_atom_free_temp(int* h);
void tq_set_atom_unfree_temp(int* h);
void tq_set_atom_free_occ(int* h);
void tq_set_atom_unfree_occ(int* h);
void tq_free_all_h2o();
void tq_unfree_all_h2o();
void tq_free_all_h2o_temp();
void tq_unfree_all_h2o_temp();
void tq_free_all_h2o_occ();
void tq_unfree_all_h2o_occ();
void tq_is_recip_atom_free(int* i, int* out);
void tq_is_recip_atom_temp_free(int* i, int* out);
void tq_is_recip_atom_occ_free(int* i, int* out);

// Alternate water sites s (1 .. sites), locations l (1 .. the site's count)
// and alternate O-atoms j.
void tq_get_recip_water_altsites(int* out);
void tq_get_recip_nalto(int* out);
void tq_get_recip_alto_info(int* j, int* atom, int* site, int* loc, int* nloc, int* is_free,
                            int* ivar);
void tq_get_recip_alto_occ_ivar(int* s, int* l, int* out);
void tq_is_recip_water_altsite_free(int* s, int* out);
void tq_get_recip_water_altlocs(int* s, int* out);
void tq_get_recip_water_altocc(int* s, int* l, double* out);
void tq_set_recip_water_altocc(int* s, int* l, double* value);
void tq_set_recip_water_alt_ivar(int* s, int* l, int* value);
void tq_get_recip_water_alt_ivar(int* s, int* l, int* out);
void tq_update_water_altocc();
void tq_get_recip_atom_alt_info(int* i, int* site, int* loc, int* nloc, int* ivar);

// X-ray energy, gradients and Hessian diagonals of the last target
// evaluation. Scaled values are the stored ones times the energy scale times
// the X-ray weight; the _ns_ routines give them unscaled.
void tq_get_recip_ener(double* out);
void tq_get_recip_ns_ener(double* out);
void tq_get_recip_atom_grad(int* i, double* out3);
void tq_get_recip_atom_ns_grad(int* i, double* out3);
void tq_get_recip_atom_xyz_hess(int* i, double* out3);
// n = 6 and six U terms for an anisotropic atom, n = 1 and its B term else.
void tq_get_recip_atom_temp_grad(int* i, int* n, double* out6);
void tq_get_recip_atom_temp_ns_grad(int* i, int* n, double* out6);
// n = 1 and one value for an isotropic atom; n = 6 and its three values
// followed by three zeros for an anisotropic one.
void tq_get_recip_atom_temp_hess(int* i, int* n, double* out6);
void tq_get_recip_atom_occ_grad(int* i, double* out);
void tq_get_recip_atom_occ_ns_grad(int* i, double* out);
void tq_get_recip_atom_occ_hess(int* i, double* out);
void tq_get_recip_atom_temp_occ_hess(int* i, double* out);
void tq_get_recip_atom_temp_ivar(int* i, int* out);
// By host atom: has = 1 and the values when h has an engine atom, else has = 0
// and the values untouched.
void tq_get_atom_xyz_refl_grad(int* h, int* has, double* out3);
void tq_get_atom_xyz_refl_ns_grad(int* h, int* has, double* out3);
void tq_get_atom_xyz_refl_gh(int* h, int* has, double* grad3, double* hess3);
void tq_get_atom_xyz_refl_h(int* h, int* has, double* out3);
void tq_get_atom_occ_refl_grad(int* h, int* has, double* out);
void tq_get_atom_occ_refl_ns_grad(int* h, int* has, double* out);
void tq_get_atom_occ_refl_hess(int* h, int* has, double* out);
// By water ordinal.
void tq_get_oxygen_xyz_refl_grad(int* k, double* out3);
void tq_get_oxygen_xyz_refl_ns_grad(int* k, double* out3);
void tq_get_oxygen_xyz_refl_hess(int* k, double* out3);
void tq_set_ref_ener_scale(double* value);

// B-factors and U tensors of engine atom i; the updates also change the host
// model's entry of the atom's host atom.
void tq_get_tolvek_bfactor(int* i, double* out);
void tq_get_tolvek_ufactor(int* i, double* out6);
void tq_update_tolvek_bfactor(int* i, double* value);
void tq_update_tolvek_ufactor(int* i, double* u11, double* u22, double* u33, double* u12,
                              double* u13, double* u23);

#ifdef __cplusplus
}

struct molsys;

// Shared by the accessor files.
namespace tq_host {

// Stops the run when idx is outside 1 .. n, naming `what`, the index and the range.
void check_index(const char* who, const char* what, int idx, int n);
// molsys, or stop with `message` under `who`.
molsys* need_molsys(const char* who, const char* message);
// Engine atom of water ordinal k (0-based), range-checked.
int water_atom(const char* who, const molsys* ms, int k);
// Engine atom i (0-based), range-checked against the atom count.
int engine_atom(const char* who, const molsys* ms, int i);
// Host atom h (0-based), range-checked against the host model.
int host_atom(const char* who, const molsys* ms, int h);

}  // namespace tq_host
#endif
