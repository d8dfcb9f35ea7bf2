// The FFT grid: requested sizes or spacings, the sizes the FFT runs on
// (products of 2, 3 and 5 that the space group's axis denominators divide,
// one size on axes the symmetry carries into one another), the coarse grid,
// the reflection-to-grid tables, and the XGRI section.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "reflections/reflections.hpp"

namespace {

constexpr int kUnsetInt = -99999;
constexpr double kUnsetDouble = -99999.0;
// Largest size accepted on one axis. Far above any map (a million points a
// side), and low enough that the size search and the products formed from
// the sizes cannot overflow.
constexpr int kMaxGridAxis = 1 << 20;

tqgrid* grid_or_fail(const char* who,
                     const char* msg = "tqgrid object has not been created yet \n") {
  tqgrid* g = tq_get_tqgrid();
  if (!g) tq_fail(who, "%s", msg);
  return g;
}

tqcell* cell_or_fail(const char* who) {
  tqcell* c = tq_get_tqcell();
  if (!c) tq_fail(who, "tqcell object has not been defined yet \n");
  return c;
}

bool is_235(int m) {
  if (m < 1) return false;
  for (int p : {2, 3, 5})
    while (m % p == 0) m /= p;
  return m == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------

void tq_new_tqgrid() {
  tqgrid* g = tq_new_record<tqgrid>("pnrp_grid");
  g->input_nx = g->input_ny = g->input_nz = kUnsetInt;
  g->input_sx = g->input_sy = g->input_sz = kUnsetDouble;
  g->nx = g->ny = g->nz = 0;
  g->sx = g->sy = g->sz = 0.0;
  g->coarse_flag = 0;
  g->use_coarse = 0;
  g->coarse_ratio_max = 0.614125;  // 0.85^3
  g->coarse_factor = 0.75;
  g->nx_coarse = g->ny_coarse = g->nz_coarse = 0;
  g->sx_coarse = g->sy_coarse = g->sz_coarse = 0.0;
  g->nx_fine = g->ny_fine = g->nz_fine = 0;
  g->sx_fine = g->sy_fine = g->sz_fine = 0.0;
  g->rgx = g->rgy = g->rgz = g->rgz2 = nullptr;
  g->rt = nullptr;
  g->sincosmem = 1;
  g->sin_table = g->cos_table = nullptr;
  g->tab_nsym = g->tab_nrefl = g->tab_npiece = 0;
  tq_set_tqgrid(g);
}

void tq_free_ref2gind_tables(tqgrid* g) {
  for (int** a : {g->rgx, g->rgy, g->rgz, g->rgz2})
    if (a) tq_free_2d_int_array(a);
  if (g->rt) tq_free_2d_double_array(g->rt);
  g->rgx = g->rgy = g->rgz = g->rgz2 = nullptr;
  g->rt = nullptr;
  // The 3-D tables are a plane table, a row table and one data block.
  for (double*** t : {g->sin_table, g->cos_table})
    if (t) tq_free_3d_double_array(t);
  g->sin_table = g->cos_table = nullptr;
}

void tq_delete_tqgrid() {
  tqgrid* g = tq_get_tqgrid();
  if (!g) return;
  tq_free_ref2gind_tables(g);
  tq_set_tqgrid(nullptr);
  tq_delete_record(g);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

tqgrid* tq_set_coarse_grid_flag_on() {
  tqgrid* g = grid_or_fail("tq_set_coarse_grid_flag_on()");
  g->coarse_flag = 1;
  return g;
}

tqgrid* tq_set_coarse_grid_flag_off() {
  tqgrid* g = grid_or_fail("tq_set_coarse_grid_flag_off()");
  g->coarse_flag = 0;
  return g;
}

void tq_init_tqgrid_nxyz(int nx, int ny, int nz) {
  tqgrid* g = grid_or_fail("tq_init_tqgrid_nxyz()");
  g->input_nx = nx;
  g->input_ny = ny;
  g->input_nz = nz;
}

void tq_init_tqgrid_sxyz(double sx, double sy, double sz) {
  tqgrid* g = grid_or_fail("tq_init_tqgrid_sxyz()");
  g->input_sx = sx;
  g->input_sy = sy;
  g->input_sz = sz;
}

void tq_set_grid_sincosmem(int mode) {
  grid_or_fail("tq_set_grid_sincosmem():", "tqgrid object has not been created yet.\n")->sincosmem =
      mode;
}

void tq_set_tqgrid_nxyz_by_sxyz() {
  const char* who = "tq_set_tqgrid_nxyz_by_sxyz()";
  tqgrid* g = grid_or_fail(who);
  tqcell* c = cell_or_fail(who);
  const double s[3] = {g->input_sx, g->input_sy, g->input_sz};
  for (int i = 0; i < 3; ++i) {
    // A spacing so fine that the size would not fit the grid is as invalid
    // as a negative one.
    const double n = c->cell[i] / s[i];
    if (!(s[i] > 0.0) || !(n < kMaxGridAxis))
      tq_fail(who, "invalid grid spacing (%f  %f  %f) \n", s[0], s[1], s[2]);
  }
  g->input_nx = static_cast<int>(c->cell[0] / g->input_sx);
  g->input_ny = static_cast<int>(c->cell[1] / g->input_sy);
  g->input_nz = static_cast<int>(c->cell[2] / g->input_sz);
}

void tq_set_tqgrid_sxyz_by_nxyz() {
  const char* who = "tq_set_tqgrid_sxyz_by_nxyz()";
  tqgrid* g = grid_or_fail(who);
  tqcell* c = cell_or_fail(who);
  if (g->input_nx <= 0 || g->input_ny <= 0 || g->input_nz <= 0)
    tq_fail(who, "invalid grid numbers (%d  %d  %d) \n", g->input_nx, g->input_ny, g->input_nz);
  g->input_sx = c->cell[0] / g->input_nx;
  g->input_sy = c->cell[1] / g->input_ny;
  g->input_sz = c->cell[2] / g->input_nz;
}

// ---------------------------------------------------------------------------
// The size rule
// ---------------------------------------------------------------------------

double tq_grid_spacing_for_resolution(double d) {
  return d / tq::kGridSamplingDivisor;
}

int tq_next_grid_size(int n, const int* denoms, int ndenoms) {
  // A start below 1 (a cell edge shorter than the sampling, a resolution of
  // 0) begins at 1, so the search always ends.
  int m = n < 1 ? 1 : n;
  for (;; ++m) {
    if (!is_235(m)) continue;
    bool ok = true;
    for (int i = 0; i < ndenoms && ok; ++i)
      if (denoms[i] > 0 && m % denoms[i] != 0) ok = false;
    if (ok) return m;
  }
}

void tq_get_grid_axis_classes(int cls[3]) {
  for (int a = 0; a < 3; ++a) cls[a] = a;
  const tqspg* spg = tq_get_tqspg();
  if (!spg || !spg->symm_oper_matrix) return;
  for (int k = 0; k < spg->n_symm_opers; ++k) {
    const double* m = spg->symm_oper_matrix[k];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        if (i == j || std::fabs(m[4 * i + j]) < 0.5) continue;
        // Join the two classes under the lower axis.
        const int from = cls[i] > cls[j] ? cls[i] : cls[j];
        const int to = cls[i] < cls[j] ? cls[i] : cls[j];
        for (int a = 0; a < 3; ++a)
          if (cls[a] == from) cls[a] = to;
      }
  }
}

int tq_get_closest_ngrid(int n, int* out, int axis) {
  const char* who = "tq_get_closest_ngrid():";
  tqspg* spg = tq_get_tqspg();
  if (!spg) tq_fail(who, "tqspg object has not been created yet \n");
  // The factors of the axis are the translation and asymmetric-unit
  // denominators of every axis of its class: a 4-fold turns x into y, so a
  // size that suits only x's denominators would not be a grid of the group.
  int cls[3];
  tq_get_grid_axis_classes(cls);
  const int ntn[3] = {spg->ntnx, spg->ntny, spg->ntnz};
  const int* tn[3] = {spg->tnx, spg->tny, spg->tnz};
  const int nasu[3] = {spg->n_asu_denom_x, spg->n_asu_denom_y, spg->n_asu_denom_z};
  const int* asu[3] = {spg->asu_denom_x, spg->asu_denom_y, spg->asu_denom_z};
  int denoms[64];
  int nd = 0;
  for (int b = 0; b < 3; ++b) {
    if (cls[b] != cls[axis]) continue;
    for (int i = 0; i < ntn[b] && tn[b] && nd < 60; ++i) denoms[nd++] = tn[b][i];
    for (int i = 0; i < nasu[b] && i < 2 && nd < 62; ++i) denoms[nd++] = asu[b][i];
  }
  // A factor with a prime above 5 could never be met and the search would
  // not end; sizes beyond the axis limit could overflow it.
  for (int i = 0; i < nd; ++i)
    if (denoms[i] > 0 && !is_235(denoms[i]))
      tq_fail(who, "grid factor %d of axis %d has a prime factor above 5 \n", denoms[i], axis);
  if (n > kMaxGridAxis) tq_fail(who, "grid size %d is too large \n", n);
  *out = tq_next_grid_size(n, denoms, nd);
  return 0;
}

void tq_get_closest_ngrids(const int n[3], int out[3]) {
  int cls[3];
  tq_get_grid_axis_classes(cls);
  for (int a = 0; a < 3; ++a) {
    int request = n[a];
    for (int b = 0; b < 3; ++b)
      if (cls[b] == cls[a] && n[b] > request) request = n[b];
    tq_get_closest_ngrid(request, &out[a], a);
  }
}

int tq_get_closest_235_ngrid(int n, int* out) {
  *out = tq_next_grid_size(n, nullptr, 0);
  return 0;
}

int tq_get_235_ngrid_by_parts(int n, int* out) {
  int rest = n < 1 ? 1 : n;
  long product = 1;
  for (;;) {
    for (int p : {2, 3, 5})
      while (rest % p == 0) {
        rest /= p;
        product *= p;
      }
    if (rest == 1) break;
    rest += 1;
  }
  *out = static_cast<int>(product);
  return 0;
}

int tq_get_ideal_fftgrid() {
  const char* who = "tq_get_ideal_fftgrid()";
  tqgrid* g = grid_or_fail(who);
  tqcell* c = cell_or_fail(who);
  if (g->input_nx <= 0 || g->input_ny <= 0 || g->input_nz <= 0)
    tq_fail(who, "input fft grid sizes have not been defined yet \n");
  const int request[3] = {g->input_nx, g->input_ny, g->input_nz};
  int size[3];
  tq_get_closest_ngrids(request, size);
  g->nx = size[0];
  g->ny = size[1];
  g->nz = size[2];
  g->sx = c->cell[0] / g->nx;
  g->sy = c->cell[1] / g->ny;
  g->sz = c->cell[2] / g->nz;
  return 0;
}

// ---------------------------------------------------------------------------
// Reconciling the request
// ---------------------------------------------------------------------------

void tq_run_tqgrid_io_checker() {
  const char* who = "tq_run_tqgrid_io_checker()";
  tqgrid* g = grid_or_fail(who, "tqgrid has not been created yet \n");
  const bool size_unset[3] = {g->input_nx == kUnsetInt, g->input_ny == kUnsetInt,
                              g->input_nz == kUnsetInt};
  const bool space_unset[3] = {g->input_sx == kUnsetDouble, g->input_sy == kUnsetDouble,
                               g->input_sz == kUnsetDouble};
  const bool any_size_unset = size_unset[0] || size_unset[1] || size_unset[2];
  const bool any_space_unset = space_unset[0] || space_unset[1] || space_unset[2];
  if (any_size_unset && any_space_unset) {
    tqresol* r = tq_get_tqresol();
    if (!r) tq_fail(who, "tqresol object has not been created yet \n");
    const double d = r->high_res;
    if (d == tq::kNoHighResolution) {
      std::printf("WARNING: the high resolution has not been defined yet, \n");
      std::printf("0.6 A will be tried for the grid spacing. \n");
      const double s = tq::kGridSpacingWithoutResolution;
      tq_init_tqgrid_sxyz(s, s, s);
    } else {
      const double s = tq_grid_spacing_for_resolution(d);
      tq_init_tqgrid_sxyz(s, s, s);
    }
    tq_set_tqgrid_nxyz_by_sxyz();
    return;
  }
  if (!any_size_unset && !any_space_unset) {
    tqcell* c = cell_or_fail(who);
    // Quotients that do not fit an int cannot match a size.
    auto trunc_eq = [](double q, int n) { return q < kMaxGridAxis && static_cast<int>(q) == n; };
    if (trunc_eq(c->cell[0] / g->input_sx, g->input_nx) &&
        trunc_eq(c->cell[1] / g->input_sy, g->input_ny) &&
        trunc_eq(c->cell[2] / g->input_sz, g->input_nz))
      return;
    std::printf("Both space and ngrid command are defined unconsistently, \n");
    std::printf("grid spacing will be used. \n");
    tq_set_tqgrid_nxyz_by_sxyz();
    return;
  }
  if (!any_size_unset) {
    tq_set_tqgrid_sxyz_by_nxyz();
    return;
  }
  tq_set_tqgrid_nxyz_by_sxyz();
}

// ---------------------------------------------------------------------------
// Coarse grid and set-up
// ---------------------------------------------------------------------------

void tq_setup_coarse_grid() {
  const char* who = "tq_setup_coarse_grid():";
  tqgrid* g = grid_or_fail(who);
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd) tq_fail(who, "refdata object has not been created yet\n");
  tqcell* c = tq_get_tqcell();
  if (!c) tq_fail(who, "tqcell object has not been defined yet \n");
  tqverbsys* v = tq_get_tqverbsys();
  if (!v) tq_fail(who, "tqverbsys object has not been created yet\n");
  tqresol* r = tq_get_tqresol();
  if (!r) tq_fail(who, "tqresol object has not been created yet \n");
  const double d = r->high_res;
  const int hkl_max[3] = {rd->hmax, rd->kmax, rd->lmax};
  // Two lower bounds per axis: room for the indices -hmax..hmax, and the
  // engine's spacing widened by the coarse factor.
  int by_index[3], by_spacing[3];
  for (int axis = 0; axis < 3; ++axis) {
    const long start1 = 2L * hkl_max[axis] + 1;
    by_index[axis] = start1 > kMaxGridAxis ? kMaxGridAxis : static_cast<int>(start1);
    // Without a usable resolution the sampling term gives no lower bound;
    // the size search then starts at 1.
    const double t = d > 0.0 ? c->cell[axis] / tq_grid_spacing_for_resolution(d) : 0.0;
    const double t2d =
        std::trunc(std::trunc(t < kMaxGridAxis ? t : kMaxGridAxis) * g->coarse_factor);
    by_spacing[axis] = (t2d >= 1.0 && t2d < kMaxGridAxis) ? static_cast<int>(t2d) : 1;
  }
  int m1[3], m2[3];
  tq_get_closest_ngrids(by_index, m1);
  tq_get_closest_ngrids(by_spacing, m2);
  int* coarse[3] = {&g->nx_coarse, &g->ny_coarse, &g->nz_coarse};
  double* scoarse[3] = {&g->sx_coarse, &g->sy_coarse, &g->sz_coarse};
  for (int axis = 0; axis < 3; ++axis) {
    *coarse[axis] = m1[axis] > m2[axis] ? m1[axis] : m2[axis];
    *scoarse[axis] = c->cell[axis] / *coarse[axis];
  }
  const double ratio = (static_cast<double>(g->nx_coarse) / g->nx) *
                       (static_cast<double>(g->ny_coarse) / g->ny) *
                       (static_cast<double>(g->nz_coarse) / g->nz);
  g->use_coarse = (ratio <= g->coarse_ratio_max && g->coarse_flag) ? 1 : 0;
  if (g->use_coarse == 1 && v->verb_coarse_grid) {
    std::printf("The coarse grid used: \n");
    std::printf("nx_coarse = %d  ny_coarse = %d  nz_coarse = %d \n", g->nx_coarse, g->ny_coarse,
                g->nz_coarse);
    std::printf("sx_coarse = %f  sy_coarse = %f  sz_coarse = %f \n", g->sx_coarse, g->sy_coarse,
                g->sz_coarse);
    std::printf("Ratio(coarse grid/fine grid)= %7.3f \n", ratio);
  }
}

void tq_set_grids() {
  const char* who = "tq_set_grids():";
  cell_or_fail(who);
  tqsubgrid* s = tq_get_tqsubgrid();
  if (!s) tq_fail(who, "tqsubgrid object has not been created yet. \n");
  tqgrid* g = grid_or_fail(who, "tqgrid object has not been created yet. \n");
  if (tq_get_ideal_fftgrid() != 0) tq_fail(who, "Failed to set up a grid for FFT \n");
  tq_setup_coarse_grid();
  s->whole_grid = 1;
  s->nsubx = s->nsuby = s->nsubz = 1;
  s->ngx = g->nx;
  s->ngy = g->ny;
  s->ngz = g->nz;
}

int tq_set_grids_and_asu() {
  tq_run_tqgrid_io_checker();
  tq_set_grids();
  return tq_run_tqasu_checker();
}

void tq_print_tqgrid() {
  tqgrid* g = grid_or_fail("tq_print_tqgrid()");
  std::printf("grid: nx=%4d ny=%4d nz=%4d sx=%8.5f sy=%8.5f sz=%8.5f", g->nx, g->ny, g->nz, g->sx,
              g->sy, g->sz);
}

// ---------------------------------------------------------------------------
// Reflection-to-grid tables
// ---------------------------------------------------------------------------

void tq_calc_ref2gind() {
  const char* who = "tq_calc_ref2gind():";
  tqsubgrid* s = tq_get_tqsubgrid();
  if (!s) tq_fail(who, "tqsubgrid object has not been created yet.\n");
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd) tq_fail(who, "tqrefdata object has not been created yet.\n");
  tqgrid* g = grid_or_fail(who, "tqgrid object has not been created yet.\n");
  tqspg* spg = tq_get_tqspg();
  if (!spg) tq_fail(who, "tqspg object has not been created yet.\n");

  const int nsym = spg->n_symm_opers;
  const int nrefl = rd->nrefl;
  const int wrap[3] = {s->whole_grid ? g->nx : s->ngx, s->whole_grid ? g->ny : s->ngy,
                       s->whole_grid ? g->nz : s->ngz};
  if (wrap[0] < 1 || wrap[1] < 1 || wrap[2] < 1)
    tq_fail(who, "the FFT grid has not been set up yet.\n");
  tq_free_ref2gind_tables(g);
  // Nothing to index: the tables stay absent rather than empty blocks.
  if (nsym <= 0 || nrefl <= 0 || !rd->h || !rd->k || !rd->l) return;

  g->rgx = tq_new_2d_int_array(nsym, nrefl, "pcr_rgx");
  g->rgy = tq_new_2d_int_array(nsym, nrefl, "pcr_rgy");
  g->rgz = tq_new_2d_int_array(nsym, nrefl, "pcr_rgz");
  g->rgz2 = tq_new_2d_int_array(nsym, nrefl, "pcr_rgz2");
  g->rt = tq_new_2d_double_array(nsym, nrefl, "pcr_rt");
  g->tab_nsym = nsym;
  g->tab_nrefl = nrefl;
  g->tab_npiece = 0;
  for (int o = 0; o < nsym; ++o) {
    const double* m = spg->symm_oper_matrix[o];
    long rot[3][3];
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) rot[j][k] = std::lrint(m[4 * j + k]);  // halves to even
    const double t[3] = {m[3], m[7], m[11]};
    for (int r = 0; r < nrefl; ++r) {
      const long h = rd->h[r], k = rd->k[r], l = rd->l[r];
      const long hkl[3] = {rot[0][0] * h + rot[1][0] * k + rot[2][0] * l,
                           rot[0][1] * h + rot[1][1] * k + rot[2][1] * l,
                           rot[0][2] * h + rot[1][2] * k + rot[2][2] * l};
      // Reduced into [0, size): the same as adding the size until the index
      // is not negative and taking the remainder.
      int red[3];
      for (int a = 0; a < 3; ++a)
        red[a] = static_cast<int>(((hkl[a] % wrap[a]) + wrap[a]) % wrap[a]);
      g->rgx[o][r] = red[0];
      g->rgy[o][r] = red[1];
      g->rgz[o][r] = red[2];
      g->rgz2[o][r] = static_cast<int>(hkl[2]);
      g->rt[o][r] = t[0] * h + t[1] * k + t[2] * l;
    }
  }
  if (!(s->whole_grid || g->sincosmem)) return;  // callers use rgz2 and rt

  const int npiece = s->whole_grid ? 1 : s->nsubz;
  g->sin_table = tq_new_3d_double_array(npiece, nsym, nrefl, "pcr_sin");
  g->cos_table = tq_new_3d_double_array(npiece, nsym, nrefl, "pcr_sin");
  g->tab_npiece = npiece;
  for (int p = 0; p < npiece; ++p) {
    const double e = static_cast<double>(p) / g->nz;
    for (int o = 0; o < nsym; ++o)
      for (int r = 0; r < nrefl; ++r) {
        const double ang = (g->rt[o][r] + e * g->rgz2[o][r]) * tq::kTwoPiSingle;
        g->sin_table[p][o][r] = std::sin(ang);
        g->cos_table[p][o][r] = std::cos(ang);
      }
  }
  if (tq_get_verbsys_debug()) {
    for (int o = 0; o < nsym; ++o)
      for (int i = 0; i < nrefl - 20; i += 20)
        std::printf("DEBUG REF2GRID: %3d %8d %15.7e % 15.7e %15.7e % 15.7e \n", o, i,
                    g->sin_table[0][o][i], g->cos_table[0][o][i], g->sin_table[0][o][i + 10],
                    g->cos_table[0][o][i + 10]);
  }
  tq_free_2d_int_array(g->rgz2);
  tq_free_2d_double_array(g->rt);
  g->rgz2 = nullptr;
  g->rt = nullptr;
}

// ---------------------------------------------------------------------------
// XGRI section
// ---------------------------------------------------------------------------

namespace {

// YES on three letters or NO on two, without regard to case; -1 otherwise.
int yes_no(std::string rest) {
  tq_trim_blanks(rest);
  if (!tq_strn_differs_nocase(rest, "YES", 3)) return 1;
  if (!tq_strn_differs_nocase(rest, "NO", 2)) return 0;
  return -1;
}

// SPAC: the three spacings, each present and above 0.
void read_spacing_command(const char* who) {
  double v[3];
  const char* keys[3] = {"SX", "SY", "SZ"};
  const char* missing[3] = {"Failed to get sx value.\n", "Failed to get sy value\n",
                            "Failed to get sz value\n"};
  const char* invalid[3] = {"Invalid sx value: %f\n", "Invalid sy value: %f\n",
                            "Invalid sz value: %f\n"};
  for (int i = 0; i < 3; ++i) {
    if (tq_get_tolvek_key_double_value(keys[i], &v[i]) != 0) tq_fail(who, "%s", missing[i]);
    if (!(v[i] > 0.0)) tq_fail(who, invalid[i], v[i]);
  }
  tq_init_tqgrid_sxyz(v[0], v[1], v[2]);
}

// NGRI: the three sizes, each present and above 0.
void read_ngrid_command(const char* who) {
  int v[3];
  const char* keys[3] = {"NX", "NY", "NZ"};
  const char* missing[3] = {"Failed to get nx value\n", "Failed to get ny value\n",
                            "Failed to get nz value\n"};
  const char* invalid[3] = {"Invalid nx value: %d\n", "Invalid ny value: %d\n",
                            "Invalid nz value: %d\n"};
  for (int i = 0; i < 3; ++i) {
    if (tq_get_tolvek_key_int_value(keys[i], &v[i]) != 0) tq_fail(who, "%s", missing[i]);
    if (v[i] <= 0) tq_fail(who, invalid[i], v[i]);
  }
  tq_init_tqgrid_nxyz(v[0], v[1], v[2]);
}

// FRAC: a fraction of the high-resolution limit, read in single precision
// (see tq::kMapGridFraction), so the spacing is double(f) x d.
void read_frac_command(const char* who) {
  std::string rest;
  tq_get_rest_of_tolvek_cmdline(rest);
  float f = 0.0f;
  if (std::sscanf(rest.c_str(), "%f", &f) != 1 || !std::isfinite(f))
    tq_fail(who, "Invalid specification for frac: %s\n", rest.c_str());
  if (f < 0.0f) {
    // This message has no routine line before it.
    std::printf("Invalid frac value: %f\n", f);
    std::fflush(stdout);
    tq_fatal_error();
  }
  tqresol* r = tq_get_tqresol();
  if (!r) tq_fail(who, "tqresol object has not been created yet.\n");
  const double d = r->high_res;
  if (!(d > 0.0))
    tq_fail(who,
            "Can not define spacing through fraction of high resolution.\n"
            "Since the high resolution is: %f \n",
            d);
  tq_init_tqgrid_sxyz(f * d, f * d, f * d);
}

}  // namespace

int tq_grid_ctrl() {
  const char* who = "tq_grid_ctrl():";
  // The section's line buffer, kept under its tag for the memory report.
  tq_scratch<char> linebuf(1024, "pgc_str");
  bool by_ngrid = false, by_space = false;
  std::string cmd, rest;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    const bool defines = cmd == "SPAC" || cmd == "NGRI" || cmd == "FRAC";
    // The grid is defined once per section; the NGRI marker is tested first.
    if (defines && by_ngrid)
      tq_fail(who, cmd == "SPAC" ? "grid has been defined through ngrid.\n"
                                 : "grid has been defined through ngrid\n");
    if (defines && by_space) tq_fail(who, "grid has been defined through space or frac.\n");
    if (cmd == "COAR" || cmd == "ASUC") {
      tq_get_rest_of_tolvek_cmdline(rest);
      const int yn = yes_no(rest);
      if (cmd == "COAR" && yn == 1) tq_set_coarse_grid_flag_on();
      if (cmd == "COAR" && yn == 0) tq_set_coarse_grid_flag_off();
      if (cmd == "ASUC" && yn == 1) tq_set_asu_check_flag_on();
      if (cmd == "ASUC" && yn == 0) tq_set_asu_check_flag_off();
    } else if (cmd == "SPAC") {
      read_spacing_command(who);
      by_space = true;
    } else if (cmd == "NGRI") {
      read_ngrid_command(who);
      by_ngrid = true;
    } else if (cmd == "FRAC") {
      read_frac_command(who);
      by_space = true;
    } else if (cmd.size() >= 3 && cmd.compare(0, 3, "XEN") == 0) {
      break;
    } else {
      tq_fail(who, "*** Unknow xgrid task: %s ***\n", cmd.c_str());
    }
  }
  tq_set_grids_and_asu();
  return 0;
}
