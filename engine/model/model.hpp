// Model, form factors, electron density and structure factors: the records
// the engine keeps for the atom system and for the density and
// structure-factor code, with their creators, destroyers and small accessors.
//
// Every record is a plain struct allocated through the memory monitor under
// its tag; arrays are separate tracked blocks owned by the record, and an
// absent array is a null pointer. Arrays sized by a count (atoms,
// reflections, partitions, pieces) keep the length they were made with beside
// them: tables are freed with that length even when the current count has
// changed since, and code that finds a length different from the current
// count rebuilds the array before indexing it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/kept.hpp"

// ---------------------------------------------------------------------------
// Atom system (xmolsys container)
// ---------------------------------------------------------------------------

// Coordinates of the atom system, one double per atom in each array.
struct molsys_coord {
  double* x;
  double* y;
  double* z;
};

// Chemical information of the atom system.
struct molsys_atominfo {
  int* formal_charge;             // per atom
  int* atomic_number;             // per atom; index into tq_element_symbols
  char (*atom_name)[6];           // per atom: element symbol plus charge
  int* ion_flag;                  // per atom
  double* vdw_radius;             // per atom
  int16_t* hydrophobic;           // per atom: 1 unless N or O
  int16_t* hbond;                 // per atom: 1 for N and O
  char (*water_atom_name)[4];     // per water
  char (*water_residue_name)[5];  // per water
  char* water_chain;              // per water
  int16_t* water_kept;            // per water: 0 drops it at the next update
  int* excluded;                  // per atom, only while a left-out list exists
};

// Frozen-geometry flags.
struct molsys_frzat {
  int* frozen;  // per atom, 1 when the geometry is fixed
};

// One flat atom list of the input model. The flattened model kept in molsys
// and every piece of tqmodel share this layout.
struct molsys_origmolsys {
  int natom;
  double* x;
  double* y;
  double* z;
  int* fixed_xyz;
  int* fixed_b;
  int* fixed_occ;
  int* formal_charge;
  int* atomic_number;
  int* water_flag;
  int* b_slot;  // >= 0: index into b_list; < 0: ~slot indexes u_list
  int niso;
  int naniso;
  double* b_list;  // niso entries
  double* u_list;  // 6 * naniso entries: U11 U22 U33 U12 U13 U23
  double* occupancy;
  int* ion_flag;
  double* vdw_radius;
};

// Alternate water sites: a fixed table of 500 sites of up to 10 locations.
constexpr int TQ_ALTWATER_MAX_SITE = 500;
constexpr int TQ_ALTWATER_MAX_LOC = 10;

struct tqaltwater {
  int nalto;       // alternate O-atoms
  int* alto_atom;  // per alternate O-atom: atom index, -1 once dropped
  int nsite;
  int site_nloc[TQ_ALTWATER_MAX_SITE];
  double site_occ[TQ_ALTWATER_MAX_SITE][TQ_ALTWATER_MAX_LOC];
  int site_atom[TQ_ALTWATER_MAX_SITE][TQ_ALTWATER_MAX_LOC];
  int site_ivar[TQ_ALTWATER_MAX_SITE][TQ_ALTWATER_MAX_LOC];
  int* alto_site;   // per alternate O-atom
  int* alto_loc;    // per alternate O-atom
  int* water_site;  // per water, -1 for none
  int* water_loc;   // per water, -1 for none
  int site_fixed[TQ_ALTWATER_MAX_SITE];
  int nwater;  // entries of water_site and water_loc as allocated
};

struct molsys {
  int natom;
  int natom_nonwater;
  int* omapper;  // per atom: model atom index, -100 for a picked water
  int* imapper;  // per model atom: atom index, -1 when left out
  molsys_coord* coord;
  molsys_atominfo* atominfo;
  molsys_frzat* frzat;
  molsys_origmolsys* origmolsys;
  struct tqaltwater* tqaltwater;
  // The number of times atoms came in in the job (tq_note_model_reading):
  // every reading of a model (XMOL) and every water pick-up counts on from
  // the last atom system's, so a second reading of the same file counts
  // too. The solvent mask names it: the coordinates as that reading gave
  // them, not as a host has moved them since.
  std::uint64_t readings;
};

struct tqatomb {
  double B0;  // added to every Gaussian before density work
  // 1 once XFFT B0 has set B0. 0 (the default): B0 is the engine's, chosen
  // for the present state (tq_settle_fc_defaults) and chosen again when a
  // part it is made from changed (core/kept.hpp).
  int16_t b0_explicit;
  tq_kept b0_made;
  // The atoms' values as the last structure factors found them: the radii
  // follow a change (tq_settle_fc_defaults).
  tq_kept radii_for;
  int niso;
  int naniso;
  double* b_list;     // niso entries
  double* u_list;     // 6 * naniso entries
  int* b_slot;        // per atom
  int16_t* refine_b;  // per atom
  int* b_ivar;        // per atom, for the host accessor interface
  int natom;          // entries of the per-atom arrays as allocated
};

struct tqatomocc {
  double* occupancy;    // per atom
  int16_t* refine_occ;  // per atom
  int natom;            // entries of both arrays as allocated
};

struct tqsyspart {
  int npart;
  char** part_id;    // per partition, zero-terminated text
  int* part_natom;   // per partition
  int** part_atoms;  // per partition; null for the bulk-solvent partition
  int* atom_part;    // per atom, -1 for none
  int water_part;
  int solvent_part;  // -9999 off, 9999 requested, else the partition index
  int ntable;        // entries of part_id and part_atoms as allocated
                     // (npart stands in while it is 0)
  int natom;         // entries of atom_part as allocated
};

struct tqmodel {
  int npiece;
  molsys_origmolsys** pieces;
  int ntable;  // entries of pieces as allocated; set with the piece table
               // (npiece stands in while it is 0)
  // The cell and space group of the last model file XMOD READ read (kept for
  // the check against XCRY's when XCRY comes after); file empty: none read.
  std::string crystal_file;
  bool crystal_has_cell;
  double crystal_cell[6];
  std::string crystal_space_group;
  int crystal_space_group_number;
  std::vector<std::array<double, 12>> crystal_space_group_operators;
};

// 104 element symbols indexed by atomic number; entry 0 is "??".
extern const char* const tq_element_symbols[104];

void tq_new_molsys();
void tq_new_molsys_coord();
void tq_new_molsys_atominfo();
void tq_new_molsys_frzat();
void tq_new_molsys_origmolsys();
void tq_delete_molsys();
void tq_delete_molsys_coord();
void tq_delete_molsys_atominfo();
void tq_delete_molsys_frzat();
void tq_delete_molsys_origmolsys();
int* tq_get_molsys_omapper();
int* tq_get_molsys_imapper();
void tq_delete_molsys_excl_atom_list();
void tq_count_xmodel_atoms(int* natom, int* natom_nonwater, int hydrogen,
                           const molsys_origmolsys* omol);
// Frees every array of one flat atom list and the list itself.
void tq_free_atom_list(molsys_origmolsys* list);

void tq_new_tqaltwater();
void tq_delete_tqaltwater();
tqaltwater* tq_get_tqaltwater();
void tq_set_tqaltwater(tqaltwater* aw);

void tq_new_tqatomb();
void tq_delete_tqatomb();
void tq_set_tqatomb_B0(double b0);

void tq_new_tqatomocc();
void tq_delete_tqatomocc();

void tq_new_tqsyspart();
void tq_delete_tqsyspart();
void tq_on_tqsyspart_solvent();
void tq_off_tqsyspart_solvent();
// Partition count, then each partition id with its atom count.
void tq_print_tqsyspart();

void tq_new_tqmodel();
void tq_delete_tqmodel();
void tq_clear_tqmodel();
void tq_get_xmodel_natom(int* natom);
void tq_get_xmodel_nb(int* niso, int* naniso);

// ---------------------------------------------------------------------------
// Form factors (xmolformfact container)
// ---------------------------------------------------------------------------

// Form-factor tables of XFOR DIFF (diffraction_method): ELECTRON or NEUTRON.
enum : int {
  TQ_DIFFRACTION_ELECTRON = 0,
  TQ_DIFFRACTION_NEUTRON = 1,
};

struct atfrmfactbase {
  int diffraction_method;  // TQ_DIFFRACTION_*
  int natomformfactors;    // ng5atfrmfact + ng2atfrmfact; 0 while unfilled
  int ng2atfrmfact;
  int ng5atfrmfact;
  char (*type_name)[5];  // per row
  double (*coef_a)[5];   // per row
  double (*coef_b)[5];   // per row
};

struct tqatformfacthash_node {
  char key[5];
  int row;
  tqatformfacthash_node* next;
};

struct tqatformfacthash {
  int nbucket;
  tqatformfacthash_node** buckets;
};

struct tqinthash;  // the engine core's string-keyed integer hash

struct ioafrmfact {
  double B0;               // -99999.0 while unset
  int diffraction_method;  // TQ_DIFFRACTION_*
  tqinthash* aff;          // type name -> number of Gaussians
};

struct molformfact {
  int* ngauss;   // per atom: 2 or 5
  int* aff_row;  // per atom: row of atfrmfactbase
  int natom;     // entries of both arrays as allocated
  // 1 when the types without an ATMF choice took their five-Gaussian rows
  // (data finer than the two-Gaussian rows hold), 0 when their two-Gaussian
  // rows where the table has them.
  int16_t five_by_default;
};

void tq_new_atfrmfactbase();
void tq_delete_atfrmfactbase();
void tq_set_atfrmfactbase_diffmethod(int method);
void tq_print_atfrmfactbase();

tqatformfacthash* tq_new_tqatformfacthash();
void tq_delete_tqatformfacthash(tqatformfacthash* hash);
// Bucket of a type name: h = h*31 + c over the signed characters, with 32-bit
// wrap-around, read unsigned, modulo the bucket count.
int tq_tqatformfacthash_bucket(const char* name, int nbucket);
int tq_insert_tqatformfacthash_kv(tqatformfacthash* hash, const char* name, int row);
int tq_get_tqatformfacthash_kv(tqatformfacthash* hash, const char* name, int* row);
void tq_print_tqatformfacthash(tqatformfacthash* hash);

void tq_new_ioafrmfact();
void tq_delete_ioafrmfact();
void tq_set_ioafrmfact_b0(double b0);
void tq_set_ioafrmfact_diffmethod(int method);
void tq_print_ioafrmfact();

void tq_new_molformfact();
void tq_delete_molformfact();

// ---------------------------------------------------------------------------
// Density tables, density grids and structure factors
// ---------------------------------------------------------------------------

struct tqexptab {
  int n;
  double dx;  // entry i holds exp(-i*dx)
  double* table;
};

struct tqsincostab {
  int n;
  double step;
  double* sintab;
  double* costab;
};

// The peak fraction at which an atom's density is cut without XCUT PARA ECUT.
inline constexpr double kTqDefaultRadCutoff = 0.005;

struct tqradcut {
  double rad_cutoff;
  double radlimit;
  int update_flag;
  double* radius;  // per atom
  double max_radius;
  int nradius;  // entries of radius as allocated
  // 1 once XCUT PARA ECUT has set rad_cutoff: the radii then follow the
  // peak fraction alone. 0 (the default): each radius is also wide enough
  // for the atom's structure factors at the data's resolution.
  int cutoff_explicit;
};

// Per-partition table of per-reflection arrays. ntable is the number of row
// pointers the table was made with; the destroyer frees exactly that many.
struct tqsftable {
  double** rows;
  int ntable;
  int nrefl;  // entries of each row as allocated
};

struct tqstructfact {
  tqsftable a_raw;
  tqsftable b_raw;
  tqsftable a_fine;
  tqsftable b_fine;
  tqsftable a_coarse;
  tqsftable b_coarse;
  tqsftable a_scaled;
  tqsftable b_scaled;
  int16_t recompute_fixed;
  // What the fixed atoms' kept part (a_fixed, b_fixed) was made for.
  tq_kept fixed_made;
  tqsftable a_aux;
  tqsftable b_aux;
  tqsftable a_fixed;
  tqsftable b_fixed;
  int prefactor_stale;
  double* prefactor;
  double* prefactor_coarse;
  double* prefactor_fine;
  int ncoarse;
  int* coarse_list;
  // The grid (its making, tqgrid::made: the request, the cell, the
  // reflections) the coarse list and the fine and coarse sets were made for
  // by the last fine-grid evaluation; another grid makes the list again.
  tq_kept coarse_made;
  int nfine;
  int* fine_list;
  int nprefactor;  // entries of each pre-factor array as allocated
  // What the current pre-factors were made for: the cell, the reflections,
  // B0 and the grid's sizes. Any change remakes them, and the fixed-atom
  // cache with them.
  tq_kept pre_made;
  // The grid (its making, tqgrid::made) the bulk-solvent partition's rows
  // were made on; a grid made since (another cell, limit or reflection set)
  // makes them again.
  tq_kept solvent_rows_made;
  // What the FFT structure factors were last measured against a direct sum
  // for (tq_check_fc_accuracy): measured once per state.
  tq_kept fc_checked;
  // 1 while the measurement makes the structure factors again with another
  // B0 (fc_measure.cpp): those are not measured on their own.
  int16_t fc_measuring;
};

struct tqualist {
  int ualist_n;
  int* ualist_atom;
  double* ualist_x;
  double* ualist_y;
  double* ualist_z;
};

struct tqsolvent {
  int shrink;
  double vdwr;
  double ionr;
  double rshrink;
  double solvden;
  double solvtemp;
  double extra_param;
  void* atom_values_1;
  void* atom_values_2;
  void* atom_values_3;
  int16_t*** asu_mask;                        // [z][y][x] over the asymmetric-unit box
  int asu_mask_nx, asu_mask_ny, asu_mask_nz;  // box asu_mask was made for
  // What the solvent partition's structure factors were made for
  // (tq_solvent_mask_current).
  tq_kept mask_made;
};

struct tqelecden {
  int nplane;
  int nrow;
  int ncol;
  double*** eden;
  int fine_nplane;
  int fine_nrow;
  int fine_ncol;
  double*** fine_eden;
  int coarse_nplane;
  int coarse_nrow;
  int coarse_ncol;
  double*** coarse_eden;
  double remove_radius;
  int in_omit;
};

void tq_new_tqexptab();
void tq_delete_tqexptab();
void tq_print_tqexptab();

void tq_new_tqsincostab();
void tq_delete_tqsincostab();
void tq_print_tqsincostab();

void tq_new_tqradcut();
void tq_delete_tqradcut();
void tq_set_elec_den_rad_cutoff(double value);
void tq_set_elec_den_rad_uplimit(double value);

void tq_new_tqstructfact();
void tq_delete_tqstructfact();
// Makes an empty per-partition table of n rows (all null) under tag.
void tq_new_sftable(tqsftable* table, int n, const char* tag);
// Frees every present row and the table, and leaves it empty.
void tq_free_sftable(tqsftable* table);

void tq_new_tqualist();
void tq_delete_tqualist();
void tq_print_tqualist();

void tq_new_tqsolvent();
void tq_delete_tqsolvent();
void tq_set_tqsolvent_vdwr(double value);
void tq_set_tqsolvent_ionr(double value);
void tq_set_tqsolvent_rshrink(double value);
void tq_set_tqsolvent_solvden(double value);
void tq_set_tqsolvent_solvtemp(double value);

void tq_new_tqelecden();
void tq_delete_tqelecden();
void tq_free_tqelecden_maps();

// ===== Record-tree declarations (moved here from the core's containers header;
// edited by the engine layering work, keep this block together) =====
// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
molsys* tq_get_molsys();
molsys* tq_set_molsys(molsys* p);
tqatomb* tq_get_tqatomb();
tqatomb* tq_set_tqatomb(tqatomb* p);
tqatomocc* tq_get_tqatomocc();
tqatomocc* tq_set_tqatomocc(tqatomocc* p);
tqsyspart* tq_get_tqsyspart();
tqsyspart* tq_set_tqsyspart(tqsyspart* p);
tqmodel* tq_get_tqmodel();
tqmodel* tq_set_tqmodel(tqmodel* p);
tqstructfact* tq_get_tqstructfact();
tqstructfact* tq_set_tqstructfact(tqstructfact* p);
tqatformfacthash* tq_get_tqatformfacthash5();
tqatformfacthash* tq_set_tqatformfacthash5(tqatformfacthash* p);
tqatformfacthash* tq_get_tqatformfacthash2();
tqatformfacthash* tq_set_tqatformfacthash2(tqatformfacthash* p);
atfrmfactbase* tq_get_atfrmfactbase();
atfrmfactbase* tq_set_atfrmfactbase(atfrmfactbase* p);
ioafrmfact* tq_get_ioafrmfact();
ioafrmfact* tq_set_ioafrmfact(ioafrmfact* p);
molformfact* tq_get_molformfact();
molformfact* tq_set_molformfact(molformfact* p);
tqualist* tq_get_tqualist();
tqualist* tq_set_tqualist(tqualist* p);
tqradcut* tq_get_tqradcut();
tqradcut* tq_set_tqradcut(tqradcut* p);
tqexptab* tq_get_tqexptab();
tqexptab* tq_set_tqexptab(tqexptab* p);
tqelecden* tq_get_tqelecden();
tqelecden* tq_set_tqelecden(tqelecden* p);
tqsincostab* tq_get_tqsincostab();
tqsincostab* tq_set_tqsincostab(tqsincostab* p);
tqsolvent* tq_get_tqsolvent();
tqsolvent* tq_set_tqsolvent(tqsolvent* p);
// ===== end of record-tree declarations =====

// ---------------------------------------------------------------------------
// Atom system from the input model (XMOD, XMOL)
// ---------------------------------------------------------------------------

int tq_xmod_ctrl();
// XMOD READ: reads a model file and appends one piece per chain to tqmodel
// (format word PDB: a PDB or mmCIF file, told apart by its content, gzipped
// or not; VEL is refused). An unreadable file, a file without atoms or an
// atom the atom model refuses stops the run naming the file (and the atom);
// nothing of a refused file is added.
int tq_read_xmodel(const char* format, const char* file);
int tq_xmol_ctrl();
// XFFT: the FFT memory budget, sine/cosine tables and the model's B0.
int tq_xfft_ctrl();
void tq_create_molsys(int hydrogen);
void tq_create_xmodel(int natom, double* x, double* y, double* z, int* atomic_number,
                      int* formal_charge, int* water_flag, int* b_slot, int niso, int naniso,
                      double* b_list, double* u_list, double* occupancy, int* ion_flag,
                      double* vdw_radius);
int tq_set_grid_exclude_atoms(int n, int* flags);
void tq_create_molsys_excl_atom_list(int count, const int* model_atoms);

// The line added to a stop for want of atoms, saying what the script lacks:
// a model read by XMOD READ, XMOL after it, or atoms that take part.
std::string tq_no_atoms_hint();
// The stop of a model-dependent step that finds no atoms: the engine's
// message, then the hint.
[[noreturn]] void tq_fail_no_atoms(const char* who);

// One chain of a model file as tq_read_model_file gives it: per-atom arrays
// in file order, six U terms per atom (zeros for an isotropic atom) and a
// label per atom for messages. An atom with an altloc has a site number: the
// atoms of one residue number and one atom name share it, whatever their
// altloc or residue name (-1 for an atom without altloc).
struct tq_model_file_chain {
  std::string name;
  std::vector<double> x, y, z, b, occ, vdw, u6;
  std::vector<int> charge, atomic_number, water, ion, aniso, altloc_site;
  std::vector<std::string> label;
  int natom() const { return static_cast<int>(x.size()); }
};

// The crystal a model file gives (CRYST1, or the mmCIF _cell and _symmetry
// items): no cell when it has none (or gemmi's stand-in of 1 1 1); the space
// group's name as written and its number (0 when none is known by the name),
// with its operators, centring included (rows x, y, z: three coefficients
// and the translation), when the number is known.
// Beside it, what XMOD READ tells the user about the file as a whole: how
// many models it holds (the first is read), and the element texts of its
// atoms that name no element (at most a few, each cut to a few characters).
struct tq_model_file_crystal {
  bool has_cell = false;
  double cell[6] = {};
  // A cell record (CRYST1, _cell) whose values are no cell (an edge or angle
  // of 0 or below, a value that is no number): has_cell is false, and these
  // are its values as written, for the note that says so.
  bool cell_unusable = false;
  double given_cell[6] = {};
  std::string space_group;
  int space_group_number = 0;
  int models = 0;
  std::vector<std::string> unknown_elements;
  std::vector<std::array<double, 12>> space_group_operators;
};

// Reads the first model of a PDB or mmCIF file (gzipped or not) with the
// mapping of the model tables (model_file.cpp). False with the reason in
// `error` when the file cannot be read or holds no atoms; values are not
// checked here. Only a regular file is read; the text, the file and what
// reading would take in memory are bounded (see model_file.cpp). `crystal`,
// when given, receives the file's cell and space group.
bool tq_read_model_file(const std::string& path, std::vector<tq_model_file_chain>& chains,
                        std::string& error, tq_model_file_crystal* crystal = nullptr);
// The van der Waals radius the model file's reading gives an atom of the
// element (Å), for atoms that come in another way (placed waters).
double tq_element_vdw_radius(int atomic_number);

// XCRY's cell and space group against the model file's that XMOD READ kept
// in tqmodel: a warning on standard error when the cell differs by more than
// 0.5% in any edge or angle, the space group's number differs or it is
// another setting of the same number (the values given are used all the
// same). Nothing until both XCRY has set a cell and a
// model file with a cell has been read, so whichever comes second checks.
void tq_check_model_crystal_against_xcry();
// The values of a model file read whole that no refined model carries (B
// below 0, every B at 0, occupancy above 1 without alternate conformations,
// occupancy below 0): one warning each, naming the file, the count and the
// first atom (model/model_values.cpp). The model is used as read.
void tq_warn_model_values(const char* file, const std::vector<tq_model_file_chain>& chains);
// When the atom system's B values make its structure factors vanish at the
// reflections' high-resolution limit: a text naming them as the cause of a
// fit's failure (the mean B, the limit, what to check); else empty.
std::string tq_model_fading_cause();
// The same model said once on the warning path before a scale fit, which
// then goes on (the fit may still end with a finite target).
void tq_warn_if_model_faint();

// One atom's values as the atom model takes them; `b` is read for an
// isotropic atom and `u` (six terms) for an anisotropic one.
struct tq_model_atom_values {
  int atomic_number;
  int charge;
  double x, y, z, occ, vdw;
  const double* b;
  const double* u;
};

namespace tq {
// The largest coordinate, in A either way, that a model atom may have.
inline constexpr double kMaxModelCoordinate = 100000.0;
}  // namespace tq

// What the atom model refuses in one atom (an atomic number outside 0..103,
// a charge whose atom name does not fit, a number that is not finite, a
// coordinate beyond tq::kMaxModelCoordinate, a U that is not positive
// definite), or an empty text for a usable atom.
std::string tq_model_atom_fault(const tq_model_atom_values& a);

// Appends one piece to tqmodel from per-atom arrays. `aniso` (per atom, 1 for
// an anisotropic atom) and `u6` (six terms per atom, read only for anisotropic
// atoms) may both be null for an all-isotropic piece. Values are stored as
// given; XMOL checks them. Returns the new piece count.
int tq_add_xmodel_piece(int natom, const double* x, const double* y, const double* z,
                        const double* b, const double* occ, const int* formal_charge,
                        const int* atomic_number, const int* water_flag, const int* ion_flag,
                        const double* vdw_radius, const int* aniso, const double* u6);

// ---------------------------------------------------------------------------
// B-factors and occupancies
// ---------------------------------------------------------------------------

int tq_create_atombfact();
void tq_create_atomocc();
void tq_add_biso_to_each_atom(double b);
void tq_download_tqatomocc_q(double* q);
void tq_upload_tqatomocc_q(const double* q);

// ---------------------------------------------------------------------------
// Partitions (XPAR)
// ---------------------------------------------------------------------------

int tq_syspart_ctrl();
void tq_pick_syspart_allatom(int* count, int* list, int16_t* assigned);
// Takes over ids[i] and lists[i] for i < n (xmalloc blocks); copies bulk_id.
int tq_make_tqsyspart(int n, char** ids, int* counts, int** lists, const char* bulk_id);

// ---------------------------------------------------------------------------
// Form-factor tables (XFOR)
// ---------------------------------------------------------------------------

void tq_fill_atfrmfactbase(int method);
void tq_run_atfrmfactbase_checker();
void tq_insert_ioafrmfact_aff(const char* type, unsigned ngauss);
void tq_make_molformfact();
int tq_pickup_afrmfactbase_index(const char* type, int* ngauss);
int tq_ffac_ctrl();

// ---------------------------------------------------------------------------
// Alternate water sites (the updaters that add picked waters to the per-atom
// records read the water-picking record, so they are in water/)
// ---------------------------------------------------------------------------

void tq_init_altwater();
void tq_print_tqaltwater();

// ---------------------------------------------------------------------------
// Bulk solvent (XBUL): the flat solvent model of the solvent partition
// ---------------------------------------------------------------------------

// Whole-cell route (the live one). The cell mask is nz x ny x nx bytes: 49
// solvent, 48 inside an atom sphere, 50 given back by the shrink step.
// Makes the mask and the solvent partition's structure factors and keeps
// what they were made for in tqsolvent.mask_made.
void tq_calc_solvent_structfact();
// Whether the solvent partition's structure factors were made for the
// present state: the parts they name (core/kept.hpp: the atoms read, the
// cell, the reflections and their limit, XBUL's radii, the partitions) and
// the sizes of the grid the mask is made on. The coordinates enter as read
// (the model part's reading, tq_note_model_reading): a host's moves leave
// it as it is, and the mask is then remade when the host asks for it
// (tq_set_update_bulksolvent_on).
// The sizes of the grid the mask is made on for the present cell, space
// group, limit and reflections (a step of its own, finer only where the
// data's Nyquist limit asks; see bulk_solvent.cpp); false, out untouched,
// without a cell or space group or where an edge would be beyond any grid.
bool tq_solvent_mask_grid_sizes(int out[3]);
bool tq_solvent_mask_current();
// Counts a reading of atoms into ms->readings, on from `before` (the
// readings of the atom system they replace or extend): called where atoms
// come in, the reading of a model and waters added.
void tq_note_model_reading(molsys* ms, std::uint64_t before);
// Test hooks: the cell mask on the FFT grid with its shrink step and its
// solvent volume, one atom's sphere marked on it, and the 0/1 density of
// it; j = -1 on the whole grid, else the z-interleaved sub-grid j. The
// solvent structure factors make the same mask on their own grid.
void tq_calc_cell_mask(char*** mask);
void tq_calc_solv_full_density_atom(double r, double fx, double fy, double fz, char*** mask);
void tq_assign_solv_elec_den_mask(int j, char*** mask, double*** density);
int tq_xbulk_ctrl();

// Asymmetric-unit route (no caller in the engine): the 16-bit mask
// tqsolvent.asu_mask over the box of tqasu, 2 solvent, 0 inside an atom
// sphere, 1 given back by the shrink step; expanded over the cell by the
// space-group operators when the density is made.
void tq_calc_solvent_structfact_asu();
void tq_calc_solv_asu_mask();
void tq_calc_solv_eden_atom(int atom, int x0, int x1, int y0, int y1, int z0, int z1, double fx,
                            double fy, double fz, int16_t*** mask);
void tq_shrink_protein_vac();
void tq_assign_solv_elec_den_map(int j, double*** density);
void tq_assign_solv_elec_den_map_xmajor();
void tq_assign_solv_elec_den_map_asu_xmajor();

// ---------------------------------------------------------------------------
// Lookup tables and radius cut-offs (XCUT)
// ---------------------------------------------------------------------------

void tq_init_tqexptab(int n, double dx);
void tq_run_tqexptab_checker();
void tq_init_tqsincostab();
void tq_calc_tqradcut();
int tq_xcut_ctrl();
// The largest 1/d of the data: the current reflections', else the XCRY
// high-resolution limit; 0 when neither is known.
double tq_data_s_max();
// The defaults that follow the data's resolution, settled before the
// pre-factors, radii and structure factors are made (engine_b0.cpp):
// the types without an ATMF choice take their five-Gaussian rows when the
// data are finer than the two-Gaussian rows hold (the per-atom rows are
// remade when that changes), and without XFFT B0 the smearing B0 is the
// smallest that keeps the model's density from folding on the grid at the
// data's resolution. A change marks the radii for remaking.
void tq_settle_fc_defaults();
// The parts of the present state the model owns (state_parts.cpp; each a
// digest of the bits it holds, registered as a part of core/kept.hpp): the
// atoms read (reading, count, elements, ion flags, radii); each atom's
// partition, fixed flag, form-factor row, B or U and occupancy; the fixed
// atoms' positions; the partitions; XFFT B0 and XCUT ECUT where asked, and
// the form factors' default rows; XBUL's radii. The free atoms' coordinates
// are in none: a host that moves only free atoms pays nothing for them.
std::uint64_t tq_model_part_digest();
std::uint64_t tq_atom_values_digest();
std::uint64_t tq_fixed_atoms_digest();
std::uint64_t tq_partitions_digest();
std::uint64_t tq_fc_settings_digest();
std::uint64_t tq_solvent_settings_digest();
// Whether the types without an ATMF choice take their five-Gaussian rows
// at the current data's resolution.
bool tq_default_five_term_rows();
// The five-Gaussian row of an atom type (or of its element), whatever ATMF
// chose; -1 when the table has none (xfor.cpp).
int tq_five_term_row(const char* type);

// One atom's form-factor Gaussians widened for the density: weights a_k and
// widths b_k + B + B0 (atom_gaussians.cpp), gathered alike for the radii
// and the grid rule.
struct tq_atom_gaussians {
  int n = 0;
  double a[5] = {};
  double width[5] = {};
};
// The sharpest and widest B of an atom: its isotropic B, or 8 pi^2 times
// the smallest and largest eigenvalue of its U (the widest by magnitude).
void tq_atom_b_range(const tqatomb* ab, int atom, double* sharpest, double* widest);
// Fills `g` for `atom` at isotropic B `b` and smearing `b0`; returns the
// first term whose width is not positive (no Gaussian), or -1.
int tq_gather_atom_gaussians(const molformfact* mf, const atfrmfactbase* fb, int atom, double b,
                             double b0, tq_atom_gaussians* g);

// After the model's FFT structure factors are made (fc_measure.cpp):
// stops, naming the settings, when one is not a finite number; where the
// script asked for the grid, B0 or ECUT, measures them once per setting
// against a direct sum over a few hundred reflections (and those nearest
// the grid's limit along each axis) and says once, with the error found,
// its causes and the settings that cure it, when a shell is off by more
// than 1% (stops when by more than |Fc| itself). Without XFFT B0 on an
// asked grid the engine's B0 follows that measurement.
// `varying_on_grid` is false when only the fixed atoms go on the grid (the
// analytic switch).
void tq_check_fc_accuracy(bool varying_on_grid);
// The largest B0 the engine chooses at the data's 1/d `s` (engine_b0.cpp).
double tq_largest_engine_b0(double s);
// The largest B0 the engine's own d/3 grid takes at `s`: a grid the engine
// advises keeps its B0 within it (engine_b0.cpp).
double tq_default_regime_b0(double s);
// The atoms whose density radius is smaller than the default rule's (the
// error at the data's resolution and 0.005 of the peak) would give
// (radcut.cpp): what an explicit XCUT PARA ECUT cuts short.
int tq_count_radii_short_of_default();

// ---------------------------------------------------------------------------
// Analytic and direct structure factors (sf_direct.cpp)
// ---------------------------------------------------------------------------

// Adds the structure factors of partition p's varying atoms (occupancy at
// least 1e-10) to its a_raw and b_raw, through the exponential and
// sine/cosine tables; anisotropic atoms carry their U.
void tq_calc_struct_factor_by_analytic(int p);
// Exact sum over every atom and operator for every reflection of tqrefdata
// into a and b (nrefl entries each); an anisotropic atom carries its U.
// Missing records stop the run with `who`.
void tq_sum_struct_factor_direct(const char* who, double* a, double* b);
// The exact sum at the m reflections `which` (indices into tqrefdata) over
// the atoms that go on the grid (of a partition, not the bulk solvent's),
// every atom with its type's five-Gaussian row (whatever ATMF chose), into
// a and b (m entries each).
void tq_sum_struct_factor_direct_at(const char* who, const int* which, int m, double* a, double* b);
// The direct sum printed as "h k l A B" per reflection; nothing is kept.
void tq_calc_struct_factor_direct();
// 2 pi^2 R A U A^T R^T in six terms: U (orthogonal frame; u6 = U11 U22 U33
// U12 U13 U23) carried to fractional coordinates by the cell's
// orthogonal-to-fractional rotation A and the operator's rotation R (op, 3x4
// rows), so that the Debye-Waller factor of reflection h is
// exp(-(h^2 u0 + k^2 u1 + l^2 u2 + 2hk u3 + 2hl u4 + 2kl u5)). two_pi_sq is
// the factor in front (2 pi^2 unless a caller scales it).
struct tqcell;
void tq_fractional_u_of_operator(const tqcell* cell, const double* op, const double* u6,
                                 double out[6], double two_pi_sq);
// Symmetry images of the fractional point (x, y, z) inside the box
// limits = {x lower, x upper, y lower, y upper, z lower, z upper}, each image
// first brought into [lower, lower + 1) on every axis; ox, oy, oz need room
// for one entry per operator.
void tq_popup_ualist_into_box(double x, double y, double z, const double* limits, int* count,
                              double* ox, double* oy, double* oz);

// ---------------------------------------------------------------------------
// Anisotropic U-tensor maths (six terms: 11 22 33 12 13 23)
// ---------------------------------------------------------------------------

double tq_calc_U_determinant(const double* s);
void tq_calc_U_inverse_by_det(double d, const double* s, double* out);
void tq_calc_U_inverse(const double* s, double* out);
void tq_calc_aniso_unk(int atom, double* unk, double* det, double* inv);
// The same numbers with nothing said: false (and the rest unset) where
// tq_calc_aniso_unk would stop, for a pass on threads whose stop comes after
// it.
bool tq_try_calc_aniso_unk(int atom, double* unk, double* det, double* inv);
void tq_transform_aniso_u_to_oper(int atom, const double* in, double* out);
void tq_calc_aniso_unk_oper(int atom, double* det, double* unk, double* inv);
void tq_calc_U_eigen_value(const double* s, double* w1, double* w2, double* w3);

// ---------------------------------------------------------------------------
// Model density and structure factors by FFT
// ---------------------------------------------------------------------------

// The target record sits above the model; the density and structure-factor
// code (and the map code) only test that it exists and read its
// analytic-method switch, through a source the target record's creator
// registers (model/sources_above.cpp): 0 when the record does not exist, else
// 1 with the switch in `use_analytic`.
using tq_target_switch_source = int (*)(int* use_analytic);
void tq_set_target_switch_source(tq_target_switch_source source);
// 1 while the target record exists; 0 before a source is registered.
int tq_target_record_exists();
// The target record's analytic-method switch; 0 without the record.
int tq_get_use_analytic();

// Reflection-side services. The reflection code sits above the model and the
// targets (its writers read the structure factors); the reflection record's
// creator registers them (tq_new_tqrefdata): the view of the record (its
// count and h, k, l; the source returns 0 when there is no record) and the
// maker of tqgrid's reflection-to-grid tables (tq_calc_ref2gind).
struct tq_refl_view {
  int nrefl;
  const int* h;
  const int* k;
  const int* l;
};
using tq_refl_view_source = int (*)(tq_refl_view* v);
using tq_ref2gind_maker = void (*)();
void tq_set_refl_sources(tq_refl_view_source view, tq_ref2gind_maker ref2gind);
// Fills `v` from the reflection record; 0 when there is no record.
int tq_get_refl_view(tq_refl_view* v);
// The largest |h|, |k| and |l| of the view's reflections (0 for none).
void tq_refl_view_largest(const tq_refl_view& v, int out[3]);
// The reflection-to-grid tables of tqgrid for the current grid layout.
void tq_make_ref2gind();

// Left-out atom flags of the map record (`count` ints for the first atoms, or
// null), handed over by the map record, which sits above the model; atoms
// past the count are not left out. The source returns 0 when the map record
// does not exist.
using tq_left_out_source = int (*)(const int** flags, int* count);
void tq_set_left_out_source(tq_left_out_source source);

// Per-atom density kernels: add one lattice image of an atom (fractional
// x, y, z) to a [z][y][x] grid, or clear the sphere of tqelecden's removal
// radius around it. The _subg forms write sub-grid planes (i - offset)/stride.
void tq_calc_eden_atom_iso(int atom, double x, double y, double z, double*** grid);
void tq_calc_eden_atom_iso_subg(int atom, int offset, int stride, double x, double y, double z,
                                double*** grid);
void tq_calc_eden_atom_aniso(int atom, double x, double y, double z, const double* det,
                             const double* inv, double*** grid);
void tq_calc_subg_eden_atom_aniso(int atom, int offset, int stride, double x, double y, double z,
                                  const double* det, const double* inv, double*** grid);
void tq_remove_eden_atom(int atom, double x, double y, double z, double*** grid);
void tq_remove_subg_eden_atom(int atom, int offset, int stride, double x, double y, double z,
                              double*** grid);
// Builds of the painting kernels for an x-major [x][y][z] grid; the sub-grid
// forms take offsets and strides on all three axes and write point
// ((x - ox)/sx, (y - oy)/sy, (z - oz)/sz).
void tq_calc_eden_atom_iso_xmajor(int atom, double x, double y, double z, double*** grid);
void tq_calc_eden_atom_aniso_xmajor(int atom, double x, double y, double z, const double* det,
                                    const double* inv, double*** grid);
void tq_calc_eden_atom_iso_subg_xmajor(int atom, int ox, int oy, int oz, int sx, int sy, int sz,
                                       double x, double y, double z, double*** grid);
void tq_calc_subg_eden_atom_aniso_xmajor(int atom, int ox, int oy, int oz, int sx, int sy, int sz,
                                         double x, double y, double z, const double* det,
                                         const double* inv, double*** grid);
// The density of one atom on a box, for a host program. The box kernels add
// the atom (atom-system index, fractional position not reduced) at the
// crystal-grid points x0 <= x < x1, y0 <= y < y1, z0 <= z < z1 (no wrapping)
// of out[(z - z0) Nx Ny + (y - y0) Nx + (x - x0)]; the aniso kernel takes the
// per-Gaussian determinants and operator-frame inverses. The host entries take
// every argument by address and a model atom number from 1 (refused outside
// the model; an atom left out of the atom system adds nothing):
// tq_fcalc_eleden_atom paints on the crystal-grid box first..last (from 1,
// last included) without the overall B0; pl_fcalc_eleden_atom paints an
// isotropic Gaussian without occupancy on an orthogonal box of nx x ny x nz
// points from (ox, oy, oz) with steps (sx, sy, sz), with the atom's own B
// when extra_b is 0, else with extra_b alone.
void tq_calc_box_eden_atom_iso(int atom, double fx, double fy, double fz, int x0, int x1, int y0,
                               int y1, int z0, int z1, double* out);
void tq_calc_box_eden_atom_aniso(int atom, double fx, double fy, double fz, const double* det,
                                 const double* inv, int x0, int x1, int y0, int y1, int z0, int z1,
                                 double* out);
extern "C" void tq_fcalc_eleden_atom(const int* model_atom, const int* x_first, const int* x_last,
                                     const int* y_first, const int* y_last, const int* z_first,
                                     const int* z_last, double* out);
extern "C" void pl_fcalc_eleden_atom(const int* model_atom, const double* x, const double* y,
                                     const double* z, const int* nx, const int* ny, const int* nz,
                                     const double* sx, const double* sy, const double* sz,
                                     const double* ox, const double* oy, const double* oz,
                                     const double* extra_b, double* out);
// The atom's position reduced into [0, 1) and the lattice images of it that
// the boundary box needs: 1 to 27 positions in xs, ys, zs (room for 27).
void tq_popup_ualist_from_atom(int atom, int* count, double* xs, double* ys, double* zs);
// Fixed atom: geometry frozen, neither B (U) nor occupancy refined.
bool tq_is_fixed_atom(int atom);
// Density of a partition's fixed (mode -1) or varying (other modes) atoms on
// the whole grid (sub -1) or on sub-grid `sub`; the grid is zeroed first.
void tq_calc_elec_den_map(int mode, int part, int sub, double*** grid);
// Older build: every atom of the partition (the varying ones left out while
// the analytic switch is set) into tqelecden's own [x][y][z] grid; in
// sub-grid mode each sub-grid goes to scratch unit 10 as one record.
void tq_calc_elec_den_map_xmajor(int part);
void tq_remove_elec_den_from_omit_region(int mode, int part, int sub, double*** grid);

// Structure factors by FFT.
void tq_set_pre_factor();
void tq_calc_system_struct_factor();
// The two below transform `grid` in place: it holds the packed half spectrum
// afterwards (tq_fft_real_packed_half_3d), not the density.
void tq_calc_sf_by_fft_eden(int mode, int part, int sub, double*** grid);
void tq_add_analytic_struct_factor(int part);
void tq_calc_sf_by_fft_full_eden(int part, int sub, double*** grid);
// The same for a density over the whole cell on a grid of nz x ny x nx points
// other than the FFT grid's: the whole grid (nsub 1, sub -1) stored into a
// and b, or its piece `sub` of the nsub interleaved along z added with its
// phase shift (the caller zeroes a and b first).
void tq_calc_sf_of_cell_grid(int nz, int ny, int nx, int nsub, int sub, double*** grid, double* a,
                             double* b);
// Leaves `grid` as it is (the transform goes to the FFT record's work grids).
void tq_calc_sf_of_density(double*** grid, double* a, double* b);
// Bulk-solvent partition's A and B (the bulk-solvent model).
void tq_calc_solvent_structfact();

// Coarse-grid correction.
void tq_set_coarse_reflection();
void tq_calc_corrected_struct_factor();

// Gradient-density kernels of one anisotropic atom image
// (gradient_kernels_aniso.cpp): over the grid points within the atom's
// radius, the map times the derivatives of its density with respect to its
// x, y, z (model frame, written under want_xyz), its six U terms (under
// want_u) and its occupancy (always). u_k, det_k, uinv_k: per Gaussian U, det
// and inverse in the model frame; uinv_op_k: the inverse in the standard
// frame (tq_transform_aniso_u_to_oper). The sub-grid form reads slab s of
// nsub along z.
void tq_calc_geden_atom_aniso(int want_xyz, int want_u, int atom, double x, double y, double z,
                              double*** map, const double* u_k, const double* det_k,
                              const double* uinv_k, const double* uinv_op_k, double* d_xyz,
                              double* d_u, double* d_occ);
void tq_calc_subg_geden_atom_aniso(int want_xyz, int want_u, int atom, int s, int nsub, double x,
                                   double y, double z, double*** map, const double* u_k,
                                   const double* det_k, const double* uinv_k,
                                   const double* uinv_op_k, double* d_xyz, double* d_u,
                                   double* d_occ);
// Builds for x-major [x][y][z] maps with every tensor already in the standard
// frame (tq_calc_aniso_unk_oper); the sub-grid form is cut along all axes.
void tq_calc_geden_atom_aniso_xmajor(int want_xyz, int want_u, int atom, double x, double y,
                                     double z, double*** map, const double* u_k,
                                     const double* det_k, const double* uinv_k, double* d_xyz,
                                     double* d_u, double* d_occ);
void tq_calc_subg_geden_atom_aniso_xmajor(int want_xyz, int want_u, int atom, int ox, int oy,
                                          int oz, int nsx, int nsy, int nsz, double x, double y,
                                          double z, double*** map, const double* u_k,
                                          const double* det_k, const double* uinv_k, double* d_xyz,
                                          double* d_u, double* d_occ);
// The debug build (no caller): model-frame tensors (tq_calc_aniso_unk) on a
// [z][y][x] map, every form a full 3x3 product in the model frame.
void tq_calc_geden_atom_aniso_debug(int want_xyz, int want_u, int atom, double x, double y,
                                    double z, double*** map, const double* u_k, const double* det_k,
                                    const double* uinv_k, double* d_xyz, double* d_u,
                                    double* d_occ);
