// Water picking and omit maps: the water-picking record with its settings and
// the waters placed by the last pick-up, and the omit-map record with its
// settings, regions, composite boxes and finished maps.
#pragma once

#include <cstdint>

struct tqwater {
  int nwater;  // waters placed by the last pick-up
  double* xw;
  double* yw;
  double* zw;
  double* peak;
  int* alt;
  double* occ;
  double o_vdw_radius;  // radius of a placed water in the mask: O's, as read from a file
  int npeak_io;
  double u;
  double v;
  double thresh_hold;
  int16_t negative_ok;
  char chain_id[2];
  char res_name[5];
  char atom_name[4];
  double bfactor_for_water;
  double cushion;
  int map_type;
  int16_t using_dist;
  double dist_min;
  double dist_max;
  int16_t using_Hbond;
  double h_min;
  double h_max;
  int16_t special_pos_ok;
  double special_pos_dist;
  double bfactor_min;
  double bfactor_max;
  int16_t ligscreen;
  double eradcut;
  double bondlow;
  double bondup;
  double midecut;
  double edgecut;
  double waterradius;
};

void tq_new_tqwater();
void tq_delete_tqwater();
tqwater* tq_init_tqwater();
void tq_print_tqwater();
tqwater* tq_set_water_bmax(double bmax);
double* tq_get_water_bmax(double* bmax);

// How XOMI cuts the omitted atoms out of the map (OMITMETHOD): spheres
// around the atoms, or the omit box.
enum : int {
  TQ_OMIT_SPHERES = 1,
  TQ_OMIT_BOX = 2,
};

struct tqomitmap {
  int map_type;
  double u;
  double v;
  int need_scale;
  double cushion;
  double omit_cushion;
  int kick_method;  // TQ_MAP_PLAIN or TQ_MAP_KICKED
  int kick_seed;
  double kick_length;
  int naverage;
  int16_t omit_selected;
  int omit_method;  // TQ_OMIT_SPHERES or TQ_OMIT_BOX
  int omit_phased_set;
  int omit_phased_x[2];
  int omit_phased_y[2];
  int omit_phased_z[2];
  int omit_volume_set;
  int extent;
  double xmin;
  double xmax;
  double ymin;
  double ymax;
  double zmin;
  double zmax;
  int extent_atom_count;
  int* extent_atoms;
  int extent_atom_mode;
  int omit_atom_count;
  int* omit_atoms;
  double radius;
  int omit_volume_x[2];
  int omit_volume_y[2];
  int omit_volume_z[2];
  double*** omit_map;
  double omit_average;
  double omit_sigma;
  int comp_count;
  int comp_capacity;
  int (*comp_phased_x)[2];
  int (*comp_phased_y)[2];
  int (*comp_phased_z)[2];
  int comp_volume_x[2];
  int comp_volume_y[2];
  int comp_volume_z[2];
  double*** comp_map;
  double comp_average;
  double comp_sigma;
};

void tq_new_tqomitmap();
tqomitmap* tq_set_omitmap_default();
// The omit map's grid (null when none was generated) and its x, y, z bounds,
// the real-space target's source 2; stops with `who` named when the omit-map
// record is missing.
double*** tq_get_omit_map_grid(const char* who, int lo[3], int hi[3]);
void tq_delete_tqomitmap();
void tq_print_tqomitmap();

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqomitmap* tq_get_tqomitmap();
tqomitmap* tq_set_tqomitmap(tqomitmap* p);
// Root slots: setters return the root.
struct tolvek_system;
tqwater* tq_get_tqwater();
tolvek_system* tq_set_tqwater(tqwater* p);

// ---------------------------------------------------------------------------
// Water picking
// ---------------------------------------------------------------------------

// XWAT section.
int tq_water_ctrl();

// The ADD road: water map, pick-up, model update.
void tq_add_waters();
// A host that runs the engine in its own process may ask to be called at the
// end of every XWAT ADD, once the model holds the new waters, to read them
// through the host accessors (tolvek --waters does). Null: no call.
using tq_waters_placed_hook = void (*)();
void tq_set_waters_placed_hook(tq_waters_placed_hook fn);
void tq_generate_water_map();
void tq_pickup_waters();
// The update after water picking (water_update.cpp): frees the arrays sized by
// the atom count (radii, bulk-solvent atom values, target derivatives) and
// extends the per-atom records of the model by the picked waters, in the
// fixed order of the updaters below (molsys last). Returns 1.
int tq_update_tolvek_with_waters();
// Stops with `who` when the sites after the next water update would not fit
// the alternate-site tables (500 sites of 10 locations), before anything changes.
void tq_check_water_update(const char* who);
void tq_update_molformfact_with_waters();
void tq_update_tqsyspart_with_waters();
void tq_update_tqaltwater_with_waters();
void tq_update_tqatomocc_with_waters();
void tq_update_tqatomb_with_waters();
void tq_update_molsys_with_waters();
// The atom count after the next water update: model atoms, earlier waters
// still kept and the newly placed waters.
void tq_get_molsys_new_natom(int* natom);
int tq_delete_high_temp_waters();

// Peak search over tqmap's grid. The ten outputs are new arrays of `count`
// entries (null when count is 0) that the caller frees with xfree.
void tq_search_peaks_on_map(int** ig, int** jg, int** kg, double** xc, double** yc, double** zc,
                            double** ed, int* count, int** nbl, int** nbh);

// Screens over a peak list: each clears the flags of the peaks it rejects.
void tq_remove_symm_peaks(int n, const double* x, const double* y, const double* z, int* flag);
void tq_remove_symm_peaks_lattice(int n, const double* x, const double* y, const double* z,
                                  int* flag);
void tq_remove_water_heavy_clash(int n, const double* x, const double* y, const double* z,
                                 int* flag);
// The oxygen rule of the clash screen among the new waters themselves, on
// the records' symmetry and h_min (see tq_water_pair_screen).
void tq_remove_close_new_waters(int n, const double* x, const double* y, const double* z,
                                const int* order, int* flag);

// Ligand-blob screen: clears the water flag of every peak inside a connected
// blob of density larger than one water sphere.
void tq_water_screen(int n, const double* x, const double* y, const double* z, const double* ed,
                     const int* ig, const int* jg, const int* kg, int* water_flag, double*** map,
                     double sigma, int xlo, int xhi, int ylo, int yhi, int zlo, int zhi);

// ---------------------------------------------------------------------------
// Omit maps
// ---------------------------------------------------------------------------

int x_xomit_ctrl();
tqomitmap* tq_set_omit_volume();
void tq_set_comp_phased_volume(double percent);
void tq_add_comp_phased_volume(const int x[2], const int y[2], const int z[2]);
void set_excluded_atoms_from_vol(int* flags, int xl, int xh, int yl, int yh, int zl, int zh);
tqomitmap* tq_set_omit_atomlist(const int* flags);
tqomitmap* tq_set_omit_phased_vol(const int* flags);
void tq_generate_regular_omit_map();
void tq_generate_averaged_omit_map();
void tq_generate_omit_map();

// ---------------------------------------------------------------------------
// Building blocks with explicit inputs, shared by the entries above and
// tested on their own.
// ---------------------------------------------------------------------------

// One strict local maximum of a map box, refined by a parabola per axis.
struct tq_grid_peak {
  int index[3];    // grid indices of the maximum's point
  double frac[3];  // interpolated fractional position
  double height;   // interpolated height (map units)
};

// Scans the interior points of `map` [z][y][x] over the inclusive bounds
// lo..hi on a cell grid of n points per axis and calls `take` for every
// strict local maximum (magnitudes with negative_ok) whose interpolated
// height reaches `threshold`. Returns the number taken.
template <class Take>
int tq_scan_map_peaks(double*** map, const int lo[3], const int hi[3], const int n[3],
                      double threshold, bool negative_ok, Take&& take);

// The least k with k^3 >= trunc(100/p) + 1 (the division count of a
// composite map of boxes of about p per cent each); p = 0 gives 1.
int tq_comp_division_count(double percent);
// Most waters one XWAT ADD places (PARA NPEAK).
inline constexpr int kTqMaxWaterPeaks = 1000000;
// Most boxes a side of a composite map (COMP): each box is a map of the cell.
inline constexpr int kTqMaxCompDivisions = 20;
// Largest XOMI RADIUS, CUSHION and OMITCUSHION, in angstrom.
inline constexpr double kTqMaxOmitLength = 1000.0;
// Largest distance of XWAT PARA (ERADCUT BONDLOW BONDUP WATERRADIUS DMIN DMAX
// HMIN HMAX SDIST), in angstrom: a few bond lengths at most; the screens'
// searches grow with the cube of these distances.
inline constexpr double kTqMaxWaterDistance = 10.0;
// Largest of the other numbers of XWAT PARA (THRE BFAC MIDECUT EDGECUT BMAX).
inline constexpr double kTqMaxWaterSetting = 1e6;

// Width of the boxes that split lo..hi into k: (hi - lo)/k rounded up.
int tq_comp_box_width(int lo, int hi, int k);

// The clash test of the water screens on explicit inputs: a peak is cleared
// when any image (every operator, cells -1..1 on each axis) of any atom with
// active[i] != 0 (all atoms when active is null) lies within h_min (N, O) or
// dist_min (other elements), limits included, of any image of the peak.
void tq_clash_screen(int n, const double* x, const double* y, const double* z, int* flag, int natom,
                     const double* ax, const double* ay, const double* az, const int* atomic_number,
                     const unsigned char* active, int nops, const double (*ops)[16],
                     const double* orth2frac, const double* frac2orth, double dist_min,
                     double h_min);

// The clash screen's N/O rule among new waters, on explicit inputs: the peaks
// are visited in `order` (order[0] first: the highest), those with flag 0
// skipped; a peak within h_min (limit included) of any image (every
// operator, every lattice translation) of a peak kept before it is cleared,
// else it is kept. A peak is not screened against its own images.
void tq_water_pair_screen(int n, const double* x, const double* y, const double* z,
                          const int* order, int* flag, int nops, const double (*ops)[16],
                          const double* orth2frac, const double* frac2orth, double h_min);

// Weights of the reciprocal-space omit maps: the amplitude weight from the
// truncated map's amplitude against the model map's (2 - w above 1), and the
// phase weight cos(difference); `averaged` selects the kicked generator's
// limits (amplitude weight at least 0.01, phase weight at least 0).
double tq_omit_amplitude_weight(double fma, double fca, int averaged);
double tq_omit_phase_weight(double phase_diff_degrees, int averaged);

// Implementation of the scan template.
#include <cmath>

template <class Take>
int tq_scan_map_peaks(double*** map, const int lo[3], const int hi[3], const int n[3],
                      double threshold, bool negative_ok, Take&& take) {
  int count = 0;
  for (int k = lo[2] + 1; k < hi[2]; ++k) {
    const int kk = k - lo[2];
    for (int j = lo[1] + 1; j < hi[1]; ++j) {
      const int jj = j - lo[1];
      for (int i = lo[0] + 1; i < hi[0]; ++i) {
        const int ii = i - lo[0];
        const double c = map[kk][jj][ii];
        const double ac = std::fabs(c);
        bool peak = true;
        for (int dz = -1; dz <= 1 && peak; ++dz)
          for (int dy = -1; dy <= 1 && peak; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (!dx && !dy && !dz) continue;
              const double v = map[kk + dz][jj + dy][ii + dx];
              if (negative_ok ? !(std::fabs(v) < ac) : !(v < c)) {
                peak = false;
                break;
              }
            }
        if (!peak) continue;
        const double side[3][2] = {{map[kk][jj][ii - 1], map[kk][jj][ii + 1]},
                                   {map[kk][jj - 1][ii], map[kk][jj + 1][ii]},
                                   {map[kk - 1][jj][ii], map[kk + 1][jj][ii]}};
        const int idx[3] = {i, j, k};
        tq_grid_peak p;
        double h = c;
        for (int a = 0; a < 3; ++a) {
          const double l = side[a][0], r = side[a][1];
          const double m = 0.5 / (r + l - 2.0 * c);
          const double t = -(r - l) * m;
          const double pv =
              0.5 * l * t * (t - 1.0) - c * (t + 1.0) * (t - 1.0) + 0.5 * r * (t + 1.0) * t;
          h *= pv / c;
          p.index[a] = idx[a];
          p.frac[a] = (idx[a] + t) / n[a];
        }
        if (!(h >= threshold)) continue;
        p.height = h;
        take(p);
        ++count;
      }
    }
  }
  return count;
}
