// The crystal: space group and its operators (read from spgbase.dat), the
// symmetry of reflections, unit and reciprocal cells, resolution limits,
// reflection-rejection settings and the asymmetric unit. Grids, sub-grids and
// the FFT are declared in crystal/fft.hpp, included here so that this header
// lists the whole folder.
//
// Matrices are row-major doubles. A symmetry operator is a 4x4 matrix acting
// on fractional coordinates as a column vector: rows 0-2 hold the
// coefficients of x, y, z and the translation, row 3 is (0, 0, 0, 1); stored
// translations lie in [0, 1). A reflection (h, k, l) is carried as the row
// vector (h, k, l) times the rotation part.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "crystal/fft.hpp"

typedef double tq_mat4[16];
typedef double tq_mat6[36];

// ---------------------------------------------------------------------------
// Space group
// ---------------------------------------------------------------------------

// One operator of a database entry while it is read: its text, matrix and the
// translation denominators of its x, y, z rows.
struct tqsymoper_node {
  std::string text;
  double matrix[16];
  int denom[3];
  tqsymoper_node* next;
};

// Operators of one entry, newest first.
struct tqsymoper_list {
  int n = 0;
  tqsymoper_node* head = nullptr;
};

struct tqspg {
  std::string user_spg_name;  // SPGN; empty when not given
  int list_init_size = 20;    // first capacity of the two user operator lists
  int list_step = 20;         // their growth step
  // SYMC and SYMP texts in input order; the capacity follows the engine's
  // growth rule (list_init_size, then list_step more at a time).
  int user_symop_cent_capacity = 0;
  int n_user_symop_cent = 0;
  std::vector<std::string> user_symop_cent;
  int user_symop_prim_capacity = 0;
  int n_user_symop_prim = 0;
  std::vector<std::string> user_symop_prim;

  int spg_id = 0;  // 0 = unknown
  std::string short_spg_name;
  std::string full_spg_name;
  std::string schoenflies_name;  // never filled
  std::string short_pg_name;
  int crystal_system_id = 0;  // 1 triclinic ... 8 cubic, 0 unknown
  std::string crystal_system_name;
  int patterson_id = 0;  // never filled
  std::string patterson_name;
  int laue_id = 0;  // never filled
  std::string laue_name;

  int n_symm_opers_prim = 0;
  std::vector<std::string> symm_oper_string_prim;
  tq_mat4* symm_oper_matrix_prim = nullptr;
  int n_symm_opers_cent = 0;
  std::vector<std::string> symm_oper_string_cent;
  tq_mat4* symm_oper_matrix_cent = nullptr;

  int n_symm_opers = 0;  // n_symm_opers_cent x n_symm_opers_prim; 0 until complete
  tq_mat4* symm_oper_matrix = nullptr;
  tq_mat4* symm_oper_matrix_inv = nullptr;
  tq_mat6* symm_oper_utran = nullptr;
  tq_mat6* symm_oper_utran_inv = nullptr;

  // Distinct translation denominators other than 1 per axis; the FFT grid
  // sizes must be divisible by them.
  int ntnx = 0;
  int* tnx = nullptr;
  int ntny = 0;
  int* tny = nullptr;
  int ntnz = 0;
  int* tnz = nullptr;
  // Denominators other than 1 of the asymmetric-unit limits of each axis.
  int n_asu_denom_x = 0;
  int asu_denom_x[2] = {1, 1};
  int n_asu_denom_y = 0;
  int asu_denom_y[2] = {1, 1};
  int n_asu_denom_z = 0;
  int asu_denom_z[2] = {1, 1};

  std::string xyzasu_des;
  std::string hklasu_des;

  int centric_oper[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int epsilon_zone[13] = {};
};

void tq_new_tqspg();
void tq_delete_tqspg();
void tq_set_tqspg_spgname(const char* name);
void tq_insert_tqspg_symop_prim(const char* text);
void tq_insert_tqspg_symop_cent(const char* text);
int tq_run_tqspg_checker();
// The entry named `name` (matched as tq_match_spg_name does) into `found`:
// its number, full name and operators, the record left as it is; false when
// no entry has the name.
struct tq_space_group_view;
bool tq_find_spg_by_name(const char* file, const char* name, tq_space_group_view* found);
// The entry whose operators are `operators` as a set, the same way.
bool tq_find_spg_by_operators(const char* file,
                              const std::vector<std::array<double, 12>>& operators,
                              tq_space_group_view* found);
int tq_set_spg_by_number(const char* file, int number);
int tq_set_spg_by_name(const char* file, const char* name);
int tq_set_spg_by_symoper_strs(const char* file, int n_cent, const std::string* cent, int n_prim,
                               const std::string* prim);
// n matrices with n denominator triples.
int tq_set_spg_by_symoper_mats(const char* file, int n, const tq_mat4* mats,
                               const int (*denoms)[3]);
// Reads the database and fills the record. `n_denoms` triples come with the
// given matrices (n centring + n primitive on the road from operator texts).
int tq_set_spg_guts(const char* file, int number, const char* name, int n, const tq_mat4* mats,
                    int n_denoms, const int (*denoms)[3]);
// Parses one operator text into a 4x4 matrix and its three row denominators;
// text that is not three rows of the operator grammar is fatal.
int tq_parse_spg_symm_oper(const char* text, double* matrix, int* denom);
// Parses one axis of an asymmetric-unit description ("0<=x<1/2").
int tq_parse_asu_limits(const char* text, float* lower, float* upper, int* denom);
int tq_fill_spg(int number, const std::string& short_name, const std::string& full_name,
                const std::string& pg_name, const std::string& crysym, const std::string& patname,
                const std::string& launame, const std::string& xyzasu, const std::string& hklasu,
                tqsymoper_list* prim, tqsymoper_list* cent);
// 1 when both names spell the same group (case, quotes and white space aside).
int tq_match_spg_name(const char* a, const char* b);
void tq_blank_quotes(std::string& s);
// 1 when the n matrices equal the products of the entry's lists, as sets.
int tq_match_symoper_sets(int n, const tq_mat4* mats, const tqsymoper_list* prim,
                          const tqsymoper_list* cent);
double tq_symoper_hash(const double* m);
int tq_same_symoper(const double* a, const double* b);
void tq_wrap_oper_translation(double* m);
void tq_insert_symoperstrmats(tqsymoper_list* list, const char* text, const double* matrix,
                              const int* denom);
void tq_clear_symoper_list(tqsymoper_list* list);

// Symmetry of reflections and operator texts.
void tq_set_tqspg_centric_oper();
void tq_set_tqspg_epsilon_zone();
int tq_calc_centric_ref(int h, int k, int l);
int tq_calc_epsilon_ref(int h, int k, int l);
// The same for n reflections at once, into out[0..n).
void tq_calc_centric_refs(int n, const int* h, const int* k, const int* l, short* out);
void tq_calc_epsilon_refs(int n, const int* h, const int* k, const int* l, int* out);
// The systematic absences of the current space group (absences.cpp): the
// operators whose translation is no lattice vector; an index is absent when
// one of them fixes it and shifts its phase by other than whole turns. Made
// with no operator (no index absent) when there is no space group.
struct tq_absence_rule {
  struct oper {
    int rot[9];        // reflection action: t_c = h rot[c] + k rot[3 + c] + l rot[6 + c]
    double shift[3];   // the translation, in [0, 1)
  };
  std::vector<oper> opers;
  bool absent(int h, int k, int l) const;
};
tq_absence_rule tq_make_absence_rule();
// Writes the operator's text (x,y,z form) into `buf` of `bufsize` characters
// and returns the position of the terminating NUL.
int tq_get_string_oper_by_matrix_priv(const double* matrix, char* buf, std::size_t bufsize = 81);
void tq_get_z_value(int* z);
// The full name padded with blanks to 10 characters; *n = 10.
void tq_get_space_group_name(std::string& buf, int* n);
void tq_print_tqspg();

// ---------------------------------------------------------------------------
// Unit cell and reciprocal cell
// ---------------------------------------------------------------------------

struct tqcell {
  double cell[6];  // a, b, c, alpha, beta, gamma (degrees)
  double cosang[3];
  double sinang[3];
  double delta[2];  // V / (a b c sin alpha), sqrt(1 - d^2)
  double omega[2];  // the same with beta
  double theta[2];  // the same with gamma
  double rsinang[3];
  double volume;
  double gmetric[9];
  double volume_sq;
  double gmetric_utran[36];
  double orth2frac[16];
  double frac2orth[16];
  double frac2orth_std[9];
  double orth2frac_std[9];
  double std2user[9];
  double user2std[9];
  double orth2frac_utran[36];
  double frac2orth_utran[36];
  double user2std_utran[36];
  double std2user_utran[36];
  // The cell an orthogonalisation given by XCRY ORTH belongs to (all 0 while
  // none is held): a later cell gets the standard frame unless ORTH is given
  // again, so that the metric always follows the present cell.
  double orth_for_cell[6];
  double orth_pending;  // 1: ORTH given, not yet taken by the cell set-up
};

struct tqrecicell {
  double rcell[6];  // a*, b*, c*, alpha*, beta*, gamma* (degrees)
  double rcosang[3];
  double rsinang_star[3];
  double rvolume;
  double rgmetric[9];
  double rvolume_sq;
  double rgmetric_utran[36];
  // 1/d^2 = h^2 c1 + k^2 c2 + l^2 c3 + hk c4 + hl c5 + kl c6
  double dspacing_coef[6];
};
static_assert(sizeof(tqrecicell) == 65 * sizeof(double));

void tq_new_tqcell();
void tq_delete_tqcell();
void tq_new_tqrecicell();
void tq_delete_tqrecicell();
void tq_set_tqcell_cell(float a, float b, float c, float alpha, float beta, float gamma);
// Bounds on how flat a cell may be: every angle's sine and the volume factor
// sqrt(1 - cos^2 alpha - cos^2 beta - cos^2 gamma + 2 cos alpha cos beta cos gamma)
// at least these. Stops naming the value and the bound otherwise.
constexpr double kTqCellMinSine = 0.01;
constexpr double kTqCellMinVolumeFactor = 0.001;
void tq_check_tqcell_shear(const double* cell6);
void tq_set_tqcell_orth2frac(const float* rows12);
int tq_run_tqcell_checker();
void tq_set_tqcell_others();
void tq_get_cell_data(double* cell6);
void tq_get_pdb_fraction_trans(double* rows12);
void tq_shift_model_by_unit(double* point);

// Coordinate changes of the cell, defined here so that a loop over atoms or
// grid points inlines them. Each sums its terms in the order written, which
// every caller's results depend on bit for bit.

// Fractional coordinates of the orthogonal point (x, y, z): the
// orthogonal-to-fractional matrix with its translation, rows first.
inline void tq_cell_orth_to_frac(const tqcell* c, double x, double y, double z, double f[3]) {
  const double* m = c->orth2frac;
  for (int i = 0; i < 3; ++i)
    f[i] = m[4 * i] * x + m[4 * i + 1] * y + m[4 * i + 2] * z + m[4 * i + 3];
}
// Orthogonal coordinates of the fractional point (u, v, w), translation
// included.
inline void tq_cell_frac_to_orth(const tqcell* c, double u, double v, double w, double p[3]) {
  const double* m = c->frac2orth;
  for (int i = 0; i < 3; ++i)
    p[i] = m[4 * i] * u + m[4 * i + 1] * v + m[4 * i + 2] * w + m[4 * i + 3];
}
// The rotation part alone of tq_cell_orth_to_frac (a displacement).
inline void tq_cell_orth_to_frac_rot(const tqcell* c, double x, double y, double z,
                                     double f[3]) {
  const double* m = c->orth2frac;
  for (int i = 0; i < 3; ++i) f[i] = m[4 * i] * x + m[4 * i + 1] * y + m[4 * i + 2] * z;
}

// The standard orthogonal frame: a along x, b in the x-y plane, c* along z.
// (cos alpha - cos beta cos gamma) / sin gamma, the y component of c over c.
inline double tq_cell_std_cy(const tqcell* c) {
  return (c->cosang[0] - c->cosang[1] * c->cosang[2]) / c->sinang[2];
}
// A displacement given in fractions of the cell edges, in the standard frame
// (A); the c column is c times (cos beta, tq_cell_std_cy, theta).
inline void tq_cell_std_frac_to_orth(const tqcell* c, double fx, double fy, double fz,
                                     double o[3]) {
  const double X = fx * c->cell[0], Y = fy * c->cell[1], Z = fz * c->cell[2];
  o[0] = X + Y * c->cosang[2] + Z * c->cosang[1];
  o[1] = Y * c->sinang[2] + Z * tq_cell_std_cy(c);
  o[2] = Z * c->theta[0];
}
// The rotation from the cell's own orthogonal frame to the standard frame, 3x3
// rows: the standard fractional-to-orthogonal matrix (its c column as in
// tq_cell_std_frac_to_orth) times the rotation part of orth2frac. user2std is
// the same rotation with the middle row's c term rounded in another order, so
// the two may differ in the last bit.
void tq_cell_orth_to_std_rot(const tqcell* c, double p[9]);

// ---------------------------------------------------------------------------
// Resolution limits and reflection rejection
// ---------------------------------------------------------------------------

struct tqresol {
  double high_res;  // the smaller d spacing
  double low_res;
  // The limits as XCRY RESO gave them. Each build of the reflections narrows
  // the two above to the data it kept; a later build (a CELL or ORTH given
  // again without a READ) selects by these, as a fresh job on that cell does,
  // not by the range the earlier cell left.
  double asked_high;
  double asked_low;
};

// What the Fo minimum of a rejection record met in the last build made
// against it: the reflections tested, those below the minimum with an
// amplitude above 0, and the smallest such amplitude (the warning after the
// build names the minimum that would keep them).
struct tq_fo_min_tally {
  int tested = 0;
  int below = 0;
  double least = 0.0;
};
// The systematically absent reflections the rules left out of a build: how
// many, and the largest magnitude of the item that measures them (`item`, a
// column id; 0 when the data hold none).
struct tq_absent_tally {
  int count = 0;
  int item = 0;
  double largest = 0.0;
};

struct tqrefreject {
  int F_cut;
  double Fsig;
  double Frms;
  int I_cut;
  double Isig;
  double Irms;
  double Fo_min;
  tq_fo_min_tally fo_min_tally;
  tq_absent_tally absent_tally;
};

void tq_new_tqresol();
void tq_delete_tqresol();
void tq_set_tqresol_resol(float high, float low);
int tq_run_tqresol_checker();
void tq_print_tqresol();
void tq_new_tqrefreject();
tqrefreject* tq_alloc_tqrefreject();
void tq_free_tqrefreject(tqrefreject* p);
void tq_delete_tqrefreject();
void tq_set_tqrefreject_Fsig(double v);
void tq_set_tqrefreject_Frms(double v);
void tq_set_tqrefreject_Isig(double v);
void tq_set_tqrefreject_Irms(double v);
void tq_set_tqrefreject_Fo_min(double v);
void tq_print_tqrefreject();

// ---------------------------------------------------------------------------
// Asymmetric unit
// ---------------------------------------------------------------------------

struct tqasu {
  short asu_check_flag;
  double asu_low_x, asu_up_x;
  double asu_low_y, asu_up_y;
  double asu_low_z, asu_up_z;
  int nxlow, nxup;  // grid points nxlow <= i < nxup; nxup 0 = not set yet
  int nylow, nyup;
  int nzlow, nzup;
  char*** asu_grid_mark;  // [z][y][x], nzup x nyup x nxup
  int n_special_points;
  int (*special_points)[4];  // x, y, z, multiplicity
  // Grid sizes the integer limits were computed for, so that a new grid
  // recomputes them.
  int limits_nx, limits_ny, limits_nz;
  // Dimensions asu_grid_mark was allocated with.
  int mark_nx, mark_ny, mark_nz;
};

void tq_new_tqasu();
void tq_delete_tqasu();
void tq_set_asu_check_flag_on();
void tq_set_asu_check_flag_off();
void tq_set_tqasu_limit(float xlow, float xup, float ylow, float yup, float zlow, float zup);
void tq_set_tqasu_intlimit();
int tq_run_tqasu_checker();
void tq_calc_box_with_asu(double cushion, double* xlow, double* xhigh, double* ylow, double* yhigh,
                          double* zlow, double* zhigh);
void tq_get_asubox_grid_point(int nops, const int* rot, const int* trans, int bx, int by, int bz,
                              int nx, int ny, int nz, int x, int y, int z, int* ox, int* oy,
                              int* oz);
void tq_get_asu_grid_point(int nops, const int* rot, const int* trans, int bx, int by, int bz,
                           int nx, int ny, int nz, char*** mark, int x, int y, int z, int* ox,
                           int* oy, int* oz);
void tq_sortout_ASU_grid_points(int nxlow, int nxup, int nylow, int nyup, int nzlow, int nzup,
                                char*** mark);
void tq_mark_asu_grid_points_in_range(int x0, int x1, int y0, int y1, int z0, int z1, char*** mark);
void tq_clean_non_ASU_gridpoints(int x0, int x1, int y0, int y1, int z0, int z1, double*** map);
void tq_clean_non_ASU_sub_gridpoints(int ox, int oy, int oz, int sx, int sy, int sz, int x0, int x1,
                                     int y0, int y1, int z0, int z1, double*** map);
void tq_check_asu_consistent();
void tq_build_ASU();

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqcell* tq_get_tqcell();
// The cell, its orthogonal frame and the space group's operators: a part of
// the present state (core/kept.hpp).
std::uint64_t tq_cell_part_digest();
tqcell* tq_set_tqcell(tqcell* p);
tqrecicell* tq_get_tqrecicell();
tqrecicell* tq_set_tqrecicell(tqrecicell* p);
tqspg* tq_get_tqspg();
tqspg* tq_set_tqspg(tqspg* p);
tqresol* tq_get_tqresol();
tqresol* tq_set_tqresol(tqresol* p);
tqrefreject* tq_get_tqrefreject();
tqrefreject* tq_set_tqrefreject(tqrefreject* p);
tqasu* tq_get_tqasu();
tqasu* tq_set_tqasu(tqasu* p);

// ---------------------------------------------------------------------------
// From the resolution limits to the grid
// ---------------------------------------------------------------------------
//
// The one place for the numbers of the rule. The high-resolution limit d
// reaches the grid along this road: tolvekmap prints its limits into the
// XCRY script with "%f" (six decimals), XCRY RESO reads the text and stores
// the limits through single precision (tq_set_tqresol_resol takes floats),
// and the XGRI section turns d into a spacing. Both narrowings are part of
// every stored map: the grid sizes are truncated quotients of the cell edges
// by the spacing, so a spacing one unit in the last place away can move a
// size to the next allowed one. They stay as they are for that reason.
namespace tq {

// The engine's own spacing: d divided by this (XGRI without a size or spacing
// request, and the lower bound of the coarse grid).
inline constexpr double kGridSamplingDivisor = 3.0;
// The fraction of d tolvekmap asks for (XGRI FRAC). FRAC reads its number in
// single precision, so the spacing of every tolvekmap map is
// double(0.33f) x d, not 0.33 x d and not d / 3: the float is the value.
inline constexpr float kMapGridFraction = 0.33f;
// The spacing tried when no high-resolution limit is known (d = 0).
inline constexpr double kGridSpacingWithoutResolution = 0.6;
// Limits that mean "none": a high limit of 0 and this low limit (XCRY with no
// limits, or RESO with one number).
inline constexpr double kNoHighResolution = 0.0;
inline constexpr double kNoLowResolution = 99999.0;
// tolvekmap's limits: a limit below the floor is replaced by its default
// (each tested on its own).
inline constexpr double kMapResolutionFloor = 0.01;
inline constexpr double kMapDefaultHighResolution = 1.0;
inline constexpr double kMapDefaultLowResolution = 50.0;

}  // namespace tq

// The engine's grid spacing for the high-resolution limit d > 0: d / 3.
double tq_grid_spacing_for_resolution(double d);

// Axes that a symmetry operator carries into one another (an operator with a
// non-zero off-diagonal rotation element) form one class and get one grid
// size. cls[a] is the lowest axis of a's class; without operators every axis
// is its own class.
void tq_get_grid_axis_classes(int cls[3]);
// The size rule for the three axes at once: each class takes the largest
// request of its axes and the factors of all its axes.
void tq_get_closest_ngrids(const int n[3], int out[3]);

// Steps between points of the FFT grid (grid_offsets.cpp): the offsets, in
// grid points along x, y and z, of every grid point within `radius` angstrom
// of a grid point (the point itself left out), measured in the cell.
struct tq_grid_offset {
  int d[3];
};
// The offsets z outermost, then y, then x.
std::vector<tq_grid_offset> tq_grid_offsets_within(const tqcell* cell, const tqgrid* grid,
                                                   double radius);
// The same offsets nearest first by grid steps: shell after shell of growing
// cubes (the points at most 1, then 2, ... steps away along every axis), each
// shell z outermost, then y, then x.
std::vector<tq_grid_offset> tq_grid_shells_within(const tqcell* cell, const tqgrid* grid,
                                                  double radius);
