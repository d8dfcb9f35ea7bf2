// Density maps: the map record tqmap, the XMAP section, map bounds, map
// coefficients from input columns, the Fourier synthesis and map writing.
//
// A map grid is a 3-D array of doubles [z][y][x] (x fastest, one contiguous
// block) over inclusive bounds in FFT grid points; a bound outside 0 .. n-1
// stands for its periodic image in the cell. Map coefficients are held per
// reflection as an amplitude and a phase in degrees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "reflections/reflections.hpp"

// Map types of PARA TYPE. fomweight weights every input amplitude by the
// reflection's figure of merit.
enum : int {
  TQ_MAP_TYPE_SIGMAA = 1,
  TQ_MAP_TYPE_UNWEIGHTED = 2,
  TQ_MAP_TYPE_COMBINED = 3,
  TQ_MAP_TYPE_EXPERIMENT = 4,
  TQ_MAP_TYPE_FOMWEIGHT = 5,
};

// Extents of the map.
enum : int {
  TQ_MAP_EXTENT_ASYM = 1,
  TQ_MAP_EXTENT_UNIT = 2,
  TQ_MAP_EXTENT_BOX = 3,
  TQ_MAP_EXTENT_FRAC = 4,
  TQ_MAP_EXTENT_ATOM = 5,
  TQ_MAP_EXTENT_MODEL = 6,
};

// Kinds of map of KICK (kick_method of the map and omit-map records): a
// plain map, or the average of maps of kicked models.
enum : int {
  TQ_MAP_PLAIN = 1,
  TQ_MAP_KICKED = 2,
};

// Where a map coefficient's amplitude or phase comes from (amplitude_source,
// phase_source): an input column or the model.
enum : int {
  TQ_COEF_FROM_INPUT = 1,
  TQ_COEF_FROM_MODEL = 2,
};

// Map files of WRITE (file_format).
enum : int {
  TQ_MAP_FILE_NONE = 0,
  TQ_MAP_FILE_CNS = 1,
  TQ_MAP_FILE_CCP4 = 2,
  TQ_MAP_FILE_OWN = 3,
  TQ_MAP_FILE_XYZ = 4,
};

// A one-cell map kept half transformed (maps/map_synthesis.cpp).
struct tqmap_stream;

// The engine's one map record.
struct tqmap {
  double u;          // multiplier of the observed amplitude
  double v;          // multiplier of the model amplitude
  int map_type;      // TQ_MAP_TYPE_*
  int need_scale;    // 1: divide the map by its rms
  int kick_method;   // TQ_MAP_PLAIN or TQ_MAP_KICKED
  int seed;          // random seed of each kicked trial
  double length;     // kick length in angstrom
  int naverage;      // kicked trials averaged
  int extent;        // TQ_MAP_EXTENT_*
  double xlimit[2];  // box (orthogonal) or frac (fractional) limits
  double ylimit[2];
  double zlimit[2];
  int natom;           // entries of atom_list
  int* atom_list;      // atoms of the atom-list extent
  int atom_list_mode;  // 1 model atom numbers, else atom-system numbers
  double cushion;      // margin in angstrom around atoms
  int16_t formatted;   // CNS map as text (1) or records (0)
  int file_format;     // TQ_MAP_FILE_*
  double average;      // mean of the map over its bounds
  double sigma;        // rms of the map over its bounds
  int nxbound[2];      // inclusive grid bounds; may lie outside 0 .. n-1
  int nybound[2];
  int nzbound[2];
  double* FA;                 // map amplitude per reflection of the current data
  double* FB;                 // map phase in degrees, 0 <= phase < 360
  double* FOM;                // figure of merit per reflection
  int amplitude_source;       // TQ_COEF_FROM_*
  int phase_source;           // TQ_COEF_FROM_*
  tqrefdata* second_refdata;  // data set of XMAP READ REFL, owned while set
  int* excluded_atoms;        // 1 for atoms left out of the model
  // Entries of excluded_atoms: the atom count when the list was made. Atoms
  // added later (waters) are past it and not left out.
  int nexcluded_atoms;
  double*** map;  // the map grid [z][y][x] over the bounds
  // Entries of FA and FB (and FOM when it was made with them): readers check
  // it against the reflection count before they index.
  int ncoef;
  // Planes, rows and columns of `map` as made, so that readers never trust
  // bounds changed after the synthesis.
  int map_dim[3];
  // 1 when `map` is the FFT record's density work grid, taken for the map:
  // freeing the map hands it back.
  int map_in_work_grid;
  // 1 when nothing but XMAP's WRITE reads the map after GENERATE (set by
  // tolvekmap's driver, whose job ends with the write): a one-cell map is
  // then held as `stream`, half transformed, and finished a slab of planes
  // at a time as it is written; `map` stays null until a writer other than
  // the CCP4 one asks for the grid.
  int write_only;
  tqmap_stream* stream;
};

// Record life cycle. The creator stores the record in the xdensity container;
// the destroyer frees it with everything it owns and clears the slot.
void tq_new_tqmap();
void tq_delete_tqmap();
tqmap* tq_free_tqmap_grid();
tqmap* tq_set_map_default();
void tq_print_tqmap();

// XMAP section.
int tq_map_generation_ctrl();
// Most kicked maps one GENERATE averages (KICK NAVERAGE of XMAP and XOMI):
// each is a whole map from the model.
inline constexpr int kTqMaxKickAverages = 1000;
// Longest kick (KICK LENGTH of XMAP and XOMI), in angstrom: a kick moves an
// atom by up to this much along x, y and z, and atoms sent further than a
// few bond lengths no longer sample the density they came from.
inline constexpr double kTqMaxKickLength = 10.0;
// The keys of a KICK command (XMAP and XOMI): SEED into *seed; LENGTH into
// *length (0 or less keeps the one before; above kTqMaxKickLength stops the
// run); NAVERAGE into *naverage (1 to kTqMaxKickAverages, else the run
// stops). A key that is absent leaves its field. Each section words its
// messages its own way: `lead` goes before each message and `end` closes it.
void tq_read_kick_keys(const char* who, const char* lead, const char* end, int* seed,
                       double* length, int* naverage);
// Widest cushion around the atoms of a model-extent map (PARAM CUSHION), in
// angstrom: past it the box only repeats whole cells.
inline constexpr double kTqMaxMapCushion = 1000.0;

// Stops through tq_fail, naming the grid and the bytes, when `bytes` (what a
// map of nx x ny x nz points needs, counted in 64 bits by the caller) is more
// than the memory available; every map grid passes it before it is allocated.
// The memory available is the machine's, less what the engine holds, or, when
// TOLVEK_MEMORY_MB is set to a positive number of megabytes, that budget less
// what the engine holds.
void tqmap_check_grid_bytes(const char* who, long long nx, long long ny, long long nz,
                            double bytes);

// XFOF section: a Fo-Fo map between the primary data and a second set read
// in the section. The coefficient lists hold one entry per second-set
// reflection at most; phase1 holds the model phase of every primary
// reflection.
int tq_fofomap_generation_ctrl();
void tq_generate_fofomap(const tqrefdata* set2);
void tq_calc_fofomap_coef(const tqrefdata* set2, int* count, int* h, int* k, int* l, double* amp,
                          double* phase, const double* phase1);

// Map generation.
void tq_generate_map();
// The routine that computes the model structure factors, the scale and the R
// factors (tq_calc_model_structure_factor of the target layer, which sits
// above the maps and registers it when its record is created); XRFA CALC
// stops clearly without one.
using tq_model_sf_source = void (*)();
void tq_set_model_sf_source(tq_model_sf_source fn);
// Runs the registered model structure factors; stops under `who` without one.
void tq_run_model_sf_source(const char* who);
// The model's map coefficients read the scale and likelihood records above
// the map code, so the target record's creator registers them too: `coef`
// fills one amplitude and phase per reflection of the current data by the map
// record's type (the sigmaA types also replace FOM); `moved` marks the scale,
// the likelihood parameters and the bulk solvent for refitting after the atoms
// moved (kicked maps).
using tq_model_map_coef_fn = void (*)(double* amp, double* phase);
using tq_model_moved_fn = void (*)();
void tq_set_model_map_source(tq_model_map_coef_fn coef, tq_model_moved_fn moved);
// Model map coefficients of the current data by `map_type`: 3 and 4 stop with
// their messages, unknown types stop too (no map from unset coefficients).
void tq_set_map_coef(double* amp, double* phase);
// The registered `moved` routine (nothing without one).
void tq_mark_model_moved();
void* tq_run_map_checker();
// One kicked trial: atom i moves from saved[3i .. 3i+2] by (2r - 1) length
// along x, y and z, r drawn from the engine's generator on `seed`.
void tq_kick_coordinates(int natom, const double* saved, double length, int* seed, double* x,
                         double* y, double* z);

// Map bounds from the extent.
void tq_set_map_bound();

// Synthesis. The data-order entry takes one amplitude and phase per reflection
// of the current data; the list entries take explicit reflections.
void tq_generate_map_core(const double* amp, const double* phase);
void tq_generate_map_core_list(int n, int unit_weight, const int* h, const int* k, const int* l,
                               const double* amp, const double* phase);
void tq_generate_map_with_coef(int n, int unit_weight, const int* h, const int* k, const int* l,
                               const double* amp, const double* phase);

// Input map coefficients and the index matchers.
void tq_assemble_input_map_coeff(int* n, int16_t* unit_weight, int* h, int* k, int* l, double* amp,
                                 double* phase);
void tq_match_hkl_lists(int n1, const int* h1, const int* k1, const int* l1, const double* v1,
                        int n2, const int* h2, const int* k2, const int* l2, const double* v2,
                        int* nout, int* hout, int* kout, int* lout, double* vout1, double* vout2);
void tq_copy_coef_by_hkl(int n, const int* h, const int* k, const int* l, int m, const int* h2,
                         const int* k2, const int* l2, const double* src1, const double* src2,
                         double* dst1, double* dst2);
void tq_replace_amp_phase_by_hkl(int replace_amp, int replace_phase, int n, const int* h,
                                 const int* k, const int* l, double* A, double* B, float* weight,
                                 int m, const int* h2, const int* k2, const int* l2,
                                 const float* amp2, const float* phase2);

// Entries for a host program (every argument by address). The density
// samples the current map at the grid point nearest to each point
// (x0 + i step, y0 + j step, z0 + k step) of an mx x my x mz orthogonal grid
// (out runs x fastest), reading the periodic image the map bounds cover and
// refusing a point they do not; the params give the fractional corners of the
// FFT-grid box around the orthogonal box lo..hi; the transf hands out the grid
// sizes, the fractional-to-orthogonal matrix column by column and the cell.
extern "C" void tq_get_pdbgrid_map_density(const double* x0, const double* y0, const double* z0,
                                           const double* step, const int* mx, const int* my,
                                           const int* mz, double* out);
extern "C" void tq_get_pdbgrid_map_params(const double* lo, const double* hi, double* glo,
                                          double* ghi);
extern "C" void tq_get_pdbgrid_map_transf(int* sizes, double* matrix, double* cell);

// Map writing.
void tq_write_map(const std::string& filename);
// The map-file words of a WRIT command from the format word on (CNS, CCP4,
// TOLVEK or XYZ; FORM or UNFORM after CNS and TOLVEK; the FILE key): sets the
// record's file_format and formatted fields and returns the file name. The
// format word is read from the command line unless `format_word` holds it
// already. Stops under `who`, each message text after `prefix`.
std::string tqmap_read_file_words(tqmap* m, const char* who, const char* prefix,
                                  const std::string* format_word = nullptr);
// The map record's coefficients for n reflections (none when the record has
// no coefficients for exactly n), as the reflection writers take them.
tq_map_coeffs tq_map_coeffs_for(int n);
void tq_write_map_sectioned(const std::string& filename);

// CCP4 map files: the writer of the current map record and a reader that
// takes either byte order and any axis order.
void tq_wr_ccp4_map(const char* path);
void tq_rd_ccp4_map(const char* path, int* nx, int* ny, int* nz, int* xmin, int* xmax, int* ymin,
                    int* ymax, int* zmin, int* zmax, int* spg, double cell[6], double* dmin,
                    double* dmax, double* dmean, double* rms, double**** map);

struct tqcell;

// X-PLOR/CNS map files. Bounds are inclusive grid points; the map values run
// x fastest, then y, then z over the bounds; the cell is the first six values
// of the cell record. The scratch variants take section k (from 0) from record
// k + 1 of scratch unit 11, the whole-cell variants from a na x nb x nc array
// (indices taken modulo the grid); both scale by 1/sigma when `scale` > 0.
void tq_write_xplor_map_formatted(const std::string& name, const std::string& title, int xlo,
                                  int xhi, int ylo, int yhi, int zlo, int zhi, int na, int nb,
                                  int nc, const tqcell* cell, const double* map, double average,
                                  double sigma);
void tq_write_xplor_map_unformatted(const std::string& name, const std::string& title, int xlo,
                                    int xhi, int ylo, int yhi, int zlo, int zhi, int na, int nb,
                                    int nc, const tqcell* cell, const double* map, double average,
                                    double sigma);
void tq_write_xplor_map_formatted_scratch(const std::string& name, const std::string& title,
                                          int xlo, int xhi, int ylo, int yhi, int zlo, int zhi,
                                          int na, int nb, int nc, const tqcell* cell,
                                          double* section, int scale, double average, double sigma);
void tq_write_xplor_map_unformatted_scratch(const std::string& name, const std::string& title,
                                            int xlo, int xhi, int ylo, int yhi, int zlo, int zhi,
                                            int na, int nb, int nc, const tqcell* cell,
                                            double* section, int scale, double average,
                                            double sigma);
void tq_write_xplor_map_formatted_cell(const std::string& name, const std::string& title, int xlo,
                                       int xhi, int ylo, int yhi, int zlo, int zhi, int na, int nb,
                                       int nc, const tqcell* cell, double* section,
                                       const double* cellmap, int scale, double average,
                                       double sigma);
void tq_write_xplor_map_unformatted_cell(const std::string& name, const std::string& title, int xlo,
                                         int xhi, int ylo, int yhi, int zlo, int zhi, int na,
                                         int nb, int nc, const tqcell* cell, double* section,
                                         const double* cellmap, int scale, double average,
                                         double sigma);
// Readers of both layouts the writers write (and, unformatted, of the title
// count and titles in one record). The map readers require the file's bounds
// to be the given ones and fill (xhi-xlo+1)(yhi-ylo+1)(zhi-zlo+1) values.
void tq_read_xplor_header_formatted(const std::string& name, int* na, int* xlo, int* xhi, int* nb,
                                    int* ylo, int* yhi, int* nc, int* zlo, int* zhi,
                                    double cell[6]);
void tq_read_xplor_header_unformatted(const std::string& name, int* na, int* xlo, int* xhi, int* nb,
                                      int* ylo, int* yhi, int* nc, int* zlo, int* zhi,
                                      double cell[6]);
void tq_read_xplor_map_formatted(const std::string& name, int xlo, int xhi, int ylo, int yhi,
                                 int zlo, int zhi, double* map, double* average, double* sigma);
void tq_read_xplor_map_unformatted(const std::string& name, int xlo, int xhi, int ylo, int yhi,
                                   int zlo, int zhi, double* map, double* average, double* sigma);
// Fortran-style fields: integer of width w ("*" when it does not fit) and
// exponent 0.ddddE+xx of width w with d digits; the parsers take one field.
void tq_put_int_field(std::string& out, long long v, int w);
void tq_put_exp_field(std::string& out, double v, int w, int d);
bool tq_parse_real_field(std::string_view f, double* v);
bool tq_parse_int_field(std::string_view f, long long* v);

// XYZ grid listing. `m` is the fractional-to-orthogonal matrix as 4 x 4
// doubles column after column (row r, column c at 4c + r, from 0).
void tq_write_xyz_listing(const std::string& name, int xlo, int xhi, int ylo, int yhi, int zlo,
                          int zhi, int na, int nb, int nc, const tqcell* cell, const double* m,
                          const double* map);
void tq_write_xyz_listing_scratch(const std::string& name, int xlo, int xhi, int ylo, int yhi,
                                  int zlo, int zhi, int na, int nb, int nc, const tqcell* cell,
                                  const double* m, double* section, int scale, double average,
                                  double sigma);
void tq_write_xyz_listing_cell(const std::string& name, int xlo, int xhi, int ylo, int yhi, int zlo,
                               int zhi, int na, int nb, int nc, const tqcell* cell, const double* m,
                               double* section, const double* cellmap, int scale, double average,
                               double sigma);

// ---------------------------------------------------------------------------
// Building blocks with explicit inputs (no engine records), shared by the
// entries above and tested on their own.
// ---------------------------------------------------------------------------

// Wraps i into 0 .. n-1 for any i (n >= 1).
inline int tq_wrap_index(long long i, int n) {
  // Indices of a grid and their Friedel mates are nearly always within one
  // period: spare them the division.
  if (i >= 0 && i < n) return static_cast<int>(i);
  if (i < 0 && i >= -static_cast<long long>(n)) return static_cast<int>(i + n);
  long long r = i % n;
  return static_cast<int>(r < 0 ? r + n : r);
}

// Wraps a phase in degrees into [0, 360) for any finite value.
double tq_wrap_phase_degrees(double phi);
// std::fmod(x, 360.0), the same number to the bit (the sign of a zero
// included), without the library call for the phases a synthesis meets.
double tq_fmod_360(double x);

// Expansion of map coefficients over the symmetry operators onto the full
// sphere, every distinct reflection index counted once. For coefficient i and
// operator s, weight[i * nops + s] is 0 when that image repeats one already
// taken (an equivalent under the group, the Friedel mate of one taken, or an
// image of an earlier coefficient); 2 for an image of an acentric reflection,
// which stands for itself and its Friedel mate; 1 for an image of a centric
// reflection, whose orbit holds both halves of each Friedel pair already.
struct tq_symop_int {
  int r[3][3];  // rotation rounded to integers, rows first: h' = h r
  double t[3];  // fractional translation
};
void tq_plan_map_expansion(int n, const int* h, const int* k, const int* l, int nops,
                           const tq_symop_int* ops, unsigned char* weight);

// The synthesis on explicit inputs: rho(x) = sum over the full sphere of
// (w F / V) cos(phi' - 2 pi h'.x), w = 2 (1 with unit weight) scaled by the
// expansion weights above, on the grid nx, ny, nz, cut to the inclusive
// bounds (x lo, x hi, y lo, y hi, z lo, z hi) into `map` [z][y][x]. With
// npiece > 1 the grid is transformed in npiece interleaved pieces along z.
// On the whole grid the half spectrum goes into the FFT record's work grids
// when it holds them at that size (their contents are overwritten).
void tq_synthesize_map(int n, const int* h, const int* k, const int* l, const double* amp,
                       const double* phase, int unit_weight, int nops, const tq_symop_int* ops,
                       double volume, int nx, int ny, int nz, int npiece, const int bounds[6],
                       double*** map);

// The same synthesis over exactly one cell (bounds 0..n-1 on every axis),
// into a grid [nz][ny][nx] it allocates under `tag` (free it with
// tq_free_3d_double_array). The half spectrum is built and transformed in
// the map's own block, so no work grid is held beside the map: the road of a
// one-cell map when the FFT record holds no work grids for it to reuse.
double*** tq_synthesize_cell_map(int n, const int* h, const int* k, const int* l, const double* amp,
                                 const double* phase, int unit_weight, int nops,
                                 const tq_symop_int* ops, double volume, int nx, int ny, int nz,
                                 const char* tag);

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqmap* tq_get_tqmap();
tqmap* tq_set_tqmap(tqmap* p);

// ---------------------------------------------------------------------------
// The XRFA section (maps/xrfa.cpp): CALC runs the map checks first.
// ---------------------------------------------------------------------------

int tq_xrfactor_ctrl();
// The harvest's R and free R (each when present) and the bin table, as XRFA
// CALC prints them after the model structure factors.
void tq_print_xrfa_rfactors();
