// FFT grids, sub-grids, the boundary box and the engine's own mixed-radix FFT.
//
// Complex data are always two arrays of doubles, real parts and imaginary
// parts. The forward transform is X[k] = sum_j x[j] exp(+2 pi i jk/n) (density
// to structure factors), the inverse uses exp(-2 pi i jk/n); neither is scaled,
// so inverse(forward(x)) = n x. 3-D grids are [z][y][x] arrays of the core's
// array allocators (x fastest) and are passed as len1 = nz, len2 = ny,
// len3 = nx.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/core.hpp"
#include "core/kept.hpp"

// ---------------------------------------------------------------------------
// Records of the xgrid container and of refsys
// ---------------------------------------------------------------------------

struct tqgrid {
  int input_nx, input_ny, input_nz;     // requested sizes (NGRI) or derived
  double input_sx, input_sy, input_sz;  // requested spacings (SPAC, FRAC)
  int16_t size_by_default;              // no size or spacing was asked: d/3
  int nx, ny, nz;                       // FFT grid sizes along a, b, c
  double sx, sy, sz;                    // a/nx, b/ny, c/nz
  int coarse_flag;                      // COAR: the coarse grid may be used
  int16_t use_coarse;                   // the coarse grid is to be used
  double coarse_ratio_max;              // largest coarse/fine point ratio
  double coarse_factor;                 // scale applied to the coarse sizes
  int nx_coarse, ny_coarse, nz_coarse;
  double sx_coarse, sy_coarse, sz_coarse;
  int nx_fine, ny_fine, nz_fine;  // kept while the coarse grid is current
  double sx_fine, sy_fine, sz_fine;
  int** rgx;  // [operator][reflection] grid index x
  int** rgy;
  int** rgz;
  int** rgz2;           // third index before reduction
  double** rt;          // translation phase t.h in cycles
  int sincosmem;        // XFFT SINC
  double*** sin_table;  // [piece][operator][reflection]
  double*** cos_table;
  // Dimensions the tables above were allocated with, so that they are freed
  // with the sizes they have and not with whatever counts are current.
  int tab_nsym, tab_nrefl, tab_npiece;
  // What the script asked (XGRI), kept as asked so that the grid can be made
  // again from it: a spacing (SPACING) or a fraction of the high-resolution
  // limit (FRAC, followed when the limit changes), and sizes (NGRID).
  int16_t ask_spacing;  // 0: none; 1: ask_s in A; 2: ask_s[0] times the limit
  int16_t ask_sizes;    // 1: ask_n
  double ask_s[3];
  int ask_n[3];
  // What the grid, its coarse twin, the sub-grids and the reflection-to-grid
  // tables were made for (core/kept.hpp: the request, the cell and symmetry,
  // the reflections and their limit): the grid is made again wherever it is
  // used and a part differs (tq_need_current_grid); its serial counts the
  // grids made.
  tq_kept made;
  // What the reflection-to-grid tables were made for (tq_ref2gind_stale).
  tq_kept tables_made;
  // The grid (made.serial) whose line tq_print_tqgrid printed last: a
  // section that ends by telling the grid (XFFT) tells it only when the log
  // has not shown this one yet.
  std::uint64_t told_serial;
};

struct tqsubgrid {
  double memory;         // budget in MB; negative: no budget
  int whole_grid;        // 1: one piece; 0: nsubz interleaved pieces along z
  int whole_grid_saved;  // whole_grid kept while the coarse grid is current
  int nsubx, nsuby, nsubz;
  int ngx, ngy, ngz;  // grid points of one piece
};

// Fractional box around the cell in which atoms and their images are sought:
// the inner box, then the outer box, each x min, x max, y min, y max, z min,
// z max.
struct tqboundary {
  double inner_xmin, inner_xmax, inner_ymin, inner_ymax, inner_zmin, inner_zmax;
  double outer_xmin, outer_xmax, outer_ymin, outer_ymax, outer_zmin, outer_zmax;
};

// A plan, built once for its length and kind and never written afterwards, so
// any number of transforms may use it at once: the factors of the passes,
// their strides and twiddles, and for a real plan the twiddles that split and
// combine. A complex plan of length n runs passes of length m = n; a real
// plan of even length n runs the complex passes of m = n/2 on the even and
// odd samples. One pass per factor (radix 5, 4, 3, 2, or the general pass
// for a length of 1).
enum tqfftkind : int { TQ_FFT_COMPLEX = 0, TQ_FFT_REAL = 1 };

struct tqfftplan {
  int n;     // transform length
  int kind;  // TQ_FFT_COMPLEX or TQ_FFT_REAL
  int m;     // length of the complex passes
  int nfact;
  int* factor;
  int* l;      // product of the radices of the earlier passes
  int* r;      // m / (product of the radices up to this pass)
  double* co;  // twiddles of the passes, m each
  double* si;
  double* rco;  // real plans: cos, sin of 2 pi k / n, k < m; null otherwise
  double* rsi;
};

struct tqfftnode {
  int n;
  int kind;
  tqfftplan* plan;
  tqfftnode* next;
};

// Plans by length and kind, chained in buckets by n mod nbucket. A node is
// complete before it is published at the head of its bucket, so lookups on
// other threads read without locking while the engine's thread adds a plan.
struct tqffthash {
  int nbucket;
  int nentry;
  std::atomic<tqfftnode*>* bucket;
  std::uint64_t serial;  // unique to this cache among all caches ever made
};

// Work grids kept by the FFT record between transforms (see
// tq_get_fft_work_grid).
enum tqfftwork : int { TQ_FFT_WORK_RE = 0, TQ_FFT_WORK_IM = 1, TQ_FFT_WORK_DENSITY = 2 };
constexpr int TQ_FFT_NWORK = 3;

struct tqfft {
  tqffthash* plan_cache;
  double*** work[TQ_FFT_NWORK];  // null until first asked for
  int work_n[TQ_FFT_NWORK][3];   // planes, rows, columns of each
};

// ---------------------------------------------------------------------------
// tqgrid (the set-up that needs the reflection record and the XGRI section are
// in reflections/reflections.hpp)
// ---------------------------------------------------------------------------

void tq_new_tqgrid();
void tq_delete_tqgrid();
tqgrid* tq_set_coarse_grid_flag_on();
tqgrid* tq_set_coarse_grid_flag_off();
void tq_init_tqgrid_nxyz(int nx, int ny, int nz);
void tq_init_tqgrid_sxyz(double sx, double sy, double sz);
void tq_set_tqgrid_nxyz_by_sxyz();
void tq_set_tqgrid_sxyz_by_nxyz();
int tq_get_ideal_fftgrid();
int tq_get_closest_ngrid(int n, int* out, int axis);
void tq_run_tqgrid_io_checker();
void tq_print_tqgrid();
void tq_set_grid_sincosmem(int mode);
int tq_get_closest_235_ngrid(int n, int* out);
int tq_get_235_ngrid_by_parts(int n, int* out);
void tq_free_ref2gind_tables(tqgrid* g);
// The request of an XGRI line, kept as asked (see tqgrid::ask_spacing).
void tq_ask_tqgrid_spacing(double sx, double sy, double sz);
void tq_ask_tqgrid_fraction(double fraction);
void tq_ask_tqgrid_sizes(int nx, int ny, int nz);
// The grid's request set from what was asked, for the present limit.
void tq_restore_tqgrid_request();
// The grid request as asked (XGRI: spacing, fraction of the limit, sizes,
// the two-grid request): a part of the present state (core/kept.hpp).
std::uint64_t tq_grid_request_digest();
// Whether the reflection-to-grid tables were made for another state: another
// making of the grid (core/kept.hpp: its request, cell, operators and
// reflections), or other sizes or sub-grid layout than it has now. Takes
// that state for tables_made.made().
bool tq_ref2gind_stale(tqgrid* g, const tqsubgrid* sg);

// Largest size accepted on one grid axis. Far above any map (a million points
// a side), and low enough that the size search and the products formed from
// the sizes cannot overflow.
constexpr int kTqMaxGridAxis = 1 << 20;

// The size rule on explicit inputs: the first m >= n (n at least 1) with no
// prime factor above 5 that every listed denominator divides.
int tq_next_grid_size(int n, const int* denoms, int ndenoms);

// ---------------------------------------------------------------------------
// tqsubgrid, tqboundary and the XFFT section
// ---------------------------------------------------------------------------

void tq_new_tqsubgrid();
void tq_delete_tqsubgrid();
void tq_set_tqsubgrid_memory(double mb);
void tq_run_tqsubgrid_checker();
void tq_print_tqsubgrid();
// The cut on explicit inputs: fills nsub/ng of *s from the budget and sizes.
// Returns 0, or 1 when nz has a prime factor above 5, 2 when nz is 1 and
// must be cut.
int tq_cut_subgrid(tqsubgrid* s, int nx, int ny, int nz);

void tq_new_tqboundary();
void tq_delete_tqboundary();
tqboundary* tq_define_tqboundary(double ox, double oy, double oz, double ix, double iy, double iz);

// ---------------------------------------------------------------------------
// tqfft: plans and transforms
//
// The 3-D transforms and the Hermitian rows run their axes as passes
// on worker threads (tq_parallel_for), each thread owning whole blocks of
// rows or columns: the results do not depend on the thread count. They
// allocate their scratch and look up their plans before each pass, so they
// are called on the engine's thread, outside any pass.
// ---------------------------------------------------------------------------

void tq_new_tqfft();
void tq_delete_tqfft();
tqffthash* tq_new_fft_hash();
void tq_free_fft_hash(tqffthash* h);
void tq_free_fft_plan(tqfftplan* p);
// The cached plan of length n (complex) or even length n (real), built on
// first use. A cached plan is found without writing anything, so threads may
// look plans up and transform with them at once; building one allocates
// through the memory monitor and belongs to the engine's thread.
const tqfftplan* tq_get_fft_plan(int n);
const tqfftplan* tq_get_real_fft_plan(int n);
int tq_factor_fft_length(int n);
void tq_fill_fft_factors(int n, int nfact, int* factor, int* l, int* r);
void tq_fill_fft_twiddles(int n, int nfact, int* factor, int* l, int* r, double* co, double* si);
void tq_fill_real_fft_twiddles(int n, double* rco, double* rsi);
void tq_run_fft_passes(int n, int nfact, const int* factor, const int* l, const int* r,
                       const double* co, const double* si, double* in_re, double* in_im,
                       double* out_re, double* out_im);
void tq_run_ifft_passes(int n, int nfact, const int* factor, const int* l, const int* r,
                        const double* co, const double* si, double* in_re, double* in_im,
                        double* out_re, double* out_im);
// One transform with a plan and the caller's arrays; nothing is allocated.
// Complex: in and out of m values each, the input overwritten. Real (even
// n): x of n values is read only, work holds n values, out n values each.
void tq_run_complex_fft_plan(const tqfftplan* plan, int forward, double* in_re, double* in_im,
                             double* out_re, double* out_im);
void tq_run_real_fft_plan(const tqfftplan* plan, int forward, const double* x, double* work,
                          double* out_re, double* out_im);
void tq_real_fft_split(int m, double* yr, double* yi, double* xr, double* xi);
void tq_real_fft_combine(int n, int m, double* e_re, double* e_im, double* o_re, double* o_im,
                         double* rco, double* rsi, double* out_re, double* out_im);
void tq_real_ifft_combine(int n, int m, double* e_re, double* e_im, double* o_re, double* o_im,
                          double* rco, double* rsi, double* out_re, double* out_im);

void tq_fft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im);
void tq_ifft_complex_1d(int n, double* in_re, double* in_im, double* out_re, double* out_im);
void tq_fft_real_1d(int n, double* x, double* scratch, double* out_re, double* out_im);
void tq_ifft_real_1d(int n, double* x, double* scratch, double* out_re, double* out_im);
void tq_fft_two_real_1d(int n, double* a, double* b, double* out_re, double* out_im, double* bt_re,
                        double* bt_im);
void tq_ifft_two_real_1d(int n, double* a, double* b, double* out_re, double* out_im, double* bt_re,
                         double* bt_im);

void tq_fft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                       double** out_im);
void tq_ifft_complex_2d(int len1, int len2, double** in_re, double** in_im, double** out_re,
                        double** out_im);
void tq_fft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im);
void tq_ifft_real_2d(int len1, int len2, double** x, double** out_re, double** out_im);

void tq_fft_complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im,
                       double*** out_re, double*** out_im);
void tq_ifft_complex_3d(int len1, int len2, int len3, double*** in_re, double*** in_im,
                        double*** out_re, double*** out_im);
// Inverse transform along the first two indices only, in place: with the
// last one done by tq_ifft_hermitian_rows, the inverse of a half spectrum.
// Only the first len3 values of each row are transformed; the rows may be
// longer.
void tq_ifft_complex_3d_outer(int len1, int len2, int len3, double*** re, double*** im);
// Inverse transform along the last index only, in place.
void tq_ifft_complex_3d_rows(int len1, int len2, int len3, double*** re, double*** im);
// Rows of a Hermitian spectrum given by their halves (n/2 + 1 values each;
// the imaginary parts at 0 and, for even n, at n/2 are ignored) to the n
// real values of their inverse transforms. With 0 <= used <= n/2, columns
// from `used` on are taken as zeros and not read (they need not hold any).
// An output row may be its own input row (out[r] == in_re[r]) but no other.
void tq_ifft_hermitian_rows(int n, int nrows, const double* const* in_re,
                            const double* const* in_im, double* const* out, int used = -1);
// The inverse of a half spectrum packed in place of the real grid it becomes,
// in place. `grid` holds len1 x len2 rows of len3 values one after another;
// before the transform, row r holds the real parts of columns 0..len3/2 at
// 0..len3/2 and the imaginary part of column c, 0 < c < len3/2 (c <= len3/2
// for odd len3), at len3/2 + c; the imaginary parts of column 0 and, for even
// len3, of column len3/2 lie in edge[2r] and edge[2r + 1]. Columns from
// `used` on are taken as zeros and not read. Afterwards row r holds the len3
// values of the real grid, as tq_ifft_complex_3d_outer followed by
// tq_ifft_hermitian_rows give them; edge is overwritten. The map is thus
// made in its own block, with no second grid beside it. rows_done, when
// given, is called on the thread that finished them with each range
// [r0, r1) of final rows, r0 a multiple of TQ_FFT_BLOCK, while the pass goes
// on (it must not allocate, build plans or stop the run).
void tq_ifft_packed_half_3d(int len1, int len2, int len3, int used, double* grid, double* edge,
                            const std::function<void(long, long)>& rows_done = {});
// The last two steps of tq_ifft_packed_half_3d on `nplanes` planes of len2
// rows that have been through the first axis already (grid and edge laid
// out as there): the second axis, then the rows. The values are those
// tq_ifft_packed_half_3d gives for the same planes.
void tq_ifft_packed_half_planes(int nplanes, int len2, int len3, int used, double* grid,
                                double* edge, const std::function<void(long, long)>& rows_done = {});
// Inverse transform along the first index only, in place; columns that are
// all zero are left as they are. Each column's values are those the first
// axis of tq_ifft_packed_half_3d gives for the same column.
void tq_ifft_complex_3d_first(int len1, int len2, int len3, double*** re, double*** im);
// The same on single-precision values: each column is gathered into double
// precision, transformed with the same arithmetic and stored rounded.
void tq_ifft_complex_3d_first(int len1, int len2, int len3, float*** re, float*** im);
void tq_fft_real_3d(int len1, int len2, int len3, double*** x, double*** out_re, double*** out_im);
// The forward transform of a real grid as its half spectrum: the columns
// k3 <= len3/2 only, the rest being X[k1][k2][len3 - k3] =
// conj(X[-k1][-k2][k3]). out_re and out_im need rows of len3/2 + 1 values
// (longer rows are fine); the values are those tq_fft_real_3d gives there.
void tq_fft_real_3d_half(int len1, int len2, int len3, double*** x, double*** out_re,
                         double*** out_im);
// The same half spectrum made in place of the real grid, packed as
// tq_ifft_packed_half_3d takes it: `grid` holds len1 x len2 rows of len3
// values one after another, and afterwards row r holds the real parts of
// columns 0..len3/2 at 0..len3/2 and the imaginary part of column c,
// 0 < c < len3/2 (c <= len3/2 for odd len3), at len3/2 + c; the imaginary
// parts of column 0 and, for even len3, of column len3/2 go to edge[2r] and
// edge[2r + 1] (2 len1 len2 values). The values are those of
// tq_fft_real_3d_half to the bit; no grid is made beside the real one.
void tq_fft_real_packed_half_3d(int len1, int len2, int len3, double* grid, double* edge);
// The same, finished only where a caller reads it: columns k3 <= reach3 and,
// along the second axis, rows k2 <= reach2 or k2 >= len2 - reach2 (all rows
// and columns when the reach covers them); those hold the values of
// tq_fft_real_packed_half_3d to the bit, the others are left half made.
void tq_fft_real_packed_half_3d_reach(int len1, int len2, int len3, double* grid, double* edge,
                                      int reach2, int reach3);
void tq_ifft_real_3d(int len1, int len2, int len3, double*** x, double*** out_re, double*** out_im);

// A work grid of the FFT record, n1 x n2 x n3 doubles, kept between calls so
// that repeated structure-factor evaluations reuse memory already mapped
// instead of faulting in fresh grids each time. Remade when asked for with
// other sizes; its contents are whatever the last user left,
// so the caller writes every value it reads. Held until
// tq_release_fft_work_grids or the record goes. Engine thread only.
double*** tq_get_fft_work_grid(int slot, int n1, int n2, int n3);
// Whether the record holds the work grid of `slot` at exactly these sizes
// (false without the record or for a slot that does not exist).
bool tq_has_fft_work_grid(int slot, int n1, int n2, int n3);
// The work grid of `slot` as tq_get_fft_work_grid gives it, taken out of the
// record: the caller owns it from then on, under `tag`, and the record makes
// a new one when next asked. A grid that goes through here and back (see
// below) is first-touched once however often it is taken.
double*** tq_take_fft_work_grid(int slot, int n1, int n2, int n3, const char* tag);
// Hands a grid of tq_new_3d_double_array (n1 x n2 x n3, contents whatever)
// to the record as the work grid of `slot` when that slot is empty; frees it
// when the slot holds a grid, or without the record. Null is accepted.
void tq_keep_fft_work_grid(int slot, double*** g, int n1, int n2, int n3);
void tq_release_fft_work_grids();

// ---------------------------------------------------------------------------
// Radix passes. Every argument by address; the integers and sources are read,
// the destinations written. A pass of radix p sees L groups of p inputs, each
// a run of R values: input s of group i at (p i + s) R + j, output k at
// (k L + i) R + j, twiddled by co_k[j] +- i si_k[j] unless R = 1.
// ---------------------------------------------------------------------------

void tq_fft_pass2(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* si1);
void tq_ifft_pass2(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* si1);
void tq_fft_pass3(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* co2, double* si1, double* si2);
void tq_ifft_pass3(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* co2, double* si1, double* si2);
void tq_fft_pass4(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* co2, double* co3, double* si1, double* si2, double* si3);
void tq_ifft_pass4(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* co2, double* co3, double* si1, double* si2, double* si3);
void tq_fft_pass5(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co1, double* co2, double* co3, double* co4, double* si1, double* si2,
                  double* si3, double* si4);
void tq_ifft_pass5(int* l, int* r, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co1, double* co2, double* co3, double* co4, double* si1, double* si2,
                   double* si3, double* si4);
void tq_fft_passg(int* p, int* l, double* in_re, double* in_im, double* out_re, double* out_im,
                  double* co, double* si);
void tq_ifft_passg(int* p, int* l, double* in_re, double* in_im, double* out_re, double* out_im,
                   double* co, double* si);

// The passes of one plan applied to TQ_FFT_BLOCK interleaved transforms at
// once: element e of transform t sits at e*TQ_FFT_BLOCK + t, so the innermost
// loop runs over t with unit stride. The 2-D and 3-D transforms use it on
// gathered blocks of rows or columns; every transform gets exactly the
// arithmetic of the 1-D route. The result is left where the passes put it:
// returns 1 when it lies in the in arrays, 0 when in the out arrays.
constexpr int TQ_FFT_BLOCK = 16;
int tq_run_fft_passes_block(const tqfftplan* plan, int forward, double* in_re, double* in_im,
                            double* out_re, double* out_im);

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqfft* tq_get_tqfft();
tqfft* tq_set_tqfft(tqfft* p);
tqgrid* tq_get_tqgrid();
tqgrid* tq_set_tqgrid(tqgrid* p);
tqsubgrid* tq_get_tqsubgrid();
tqsubgrid* tq_set_tqsubgrid(tqsubgrid* p);
tqboundary* tq_get_tqboundary();
tqboundary* tq_set_tqboundary(tqboundary* p);
