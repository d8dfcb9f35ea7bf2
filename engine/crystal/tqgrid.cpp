// The FFT grid: requested sizes or spacings, the sizes the FFT runs on
// (products of 2, 3 and 5 that the space group's axis denominators divide,
// one size on axes the symmetry carries into one another). The set-up that
// needs the reflection record is in reflections/grid_setup.cpp.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "core/digest.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"

namespace {

constexpr int kUnsetInt = -99999;
constexpr double kUnsetDouble = -99999.0;
constexpr int kMaxGridAxis = kTqMaxGridAxis;

tqgrid* grid_or_fail(const char* who,
                     const char* msg = "tqgrid object has not been created yet \n") {
  tqgrid* g = tq_get_tqgrid();
  if (!g) tq_fail(who, "%s", msg);
  return g;
}

tqcell* cell_or_fail(const char* who) {
  tqcell* c = tq_need(tq_get_tqcell(), who, "tqcell object has not been defined yet \n");
  return c;
}

// Sizes and spacings are each other's quotient by the cell edges: before
// XCRY sets a cell the edges are 0, and a spacing taken from them would be
// 0 for good (the cell set later does not recompute it).
tqcell* set_cell_or_fail(const char* who, const char* how) {
  tqcell* c = cell_or_fail(who);
  if (!(c->cell[0] > 0.0 && c->cell[1] > 0.0 && c->cell[2] > 0.0))
    tq_fail(who,
            "Can not define grid through %s.\n"
            "Since the cell has not been defined yet: %f %f %f \n",
            how, c->cell[0], c->cell[1], c->cell[2]);
  return c;
}

bool is_235(int m) {
  if (m < 1) return false;
  for (int p : {2, 3, 5})
    while (m % p == 0) m /= p;
  return m == 1;
}

// The size along an edge for a spacing. The engine's own spacing (d/3) is
// the coarsest it allows: the size rounds up (an edge of 4.866 A at 1.0 A
// gets 5 points, not 4), but a quotient a rounding error above a whole
// number keeps that number. An asked spacing keeps the whole part of the
// quotient, as it always has.
int size_for(double edge, double spacing, bool by_default) {
  const double q = edge / spacing;
  return static_cast<int>(by_default ? std::ceil(q - 1e-9) : q);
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
  g->ask_spacing = g->ask_sizes = 0;
  g->ask_s[0] = g->ask_s[1] = g->ask_s[2] = 0.0;
  g->ask_n[0] = g->ask_n[1] = g->ask_n[2] = 0;
  g->told_serial = 0;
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
  g->size_by_default = 0;
}

void tq_init_tqgrid_sxyz(double sx, double sy, double sz) {
  tqgrid* g = grid_or_fail("tq_init_tqgrid_sxyz()");
  g->input_sx = sx;
  g->input_sy = sy;
  g->input_sz = sz;
  g->size_by_default = 0;
}

void tq_ask_tqgrid_spacing(double sx, double sy, double sz) {
  tqgrid* g = grid_or_fail("tq_ask_tqgrid_spacing()");
  g->ask_spacing = 1;
  g->ask_sizes = 0;  // a request replaces the one before it
  g->ask_s[0] = sx;
  g->ask_s[1] = sy;
  g->ask_s[2] = sz;
}

void tq_ask_tqgrid_fraction(double fraction) {
  tqgrid* g = grid_or_fail("tq_ask_tqgrid_fraction()");
  g->ask_spacing = 2;
  g->ask_sizes = 0;
  g->ask_s[0] = g->ask_s[1] = g->ask_s[2] = fraction;
}

void tq_ask_tqgrid_sizes(int nx, int ny, int nz) {
  tqgrid* g = grid_or_fail("tq_ask_tqgrid_sizes()");
  g->ask_sizes = 1;
  g->ask_spacing = 0;
  g->ask_n[0] = nx;
  g->ask_n[1] = ny;
  g->ask_n[2] = nz;
}

void tq_restore_tqgrid_request() {
  tqgrid* g = grid_or_fail("tq_restore_tqgrid_request()");
  g->input_nx = g->input_ny = g->input_nz = kUnsetInt;
  g->input_sx = g->input_sy = g->input_sz = kUnsetDouble;
  g->size_by_default = 0;
  if (g->ask_sizes) tq_init_tqgrid_nxyz(g->ask_n[0], g->ask_n[1], g->ask_n[2]);
  if (g->ask_spacing == 1) tq_init_tqgrid_sxyz(g->ask_s[0], g->ask_s[1], g->ask_s[2]);
  if (g->ask_spacing == 2) {
    const tqresol* r = tq_get_tqresol();
    const double d = r ? r->high_res : 0.0;
    tq_init_tqgrid_sxyz(g->ask_s[0] * d, g->ask_s[1] * d, g->ask_s[2] * d);
  }
}

std::uint64_t tq_grid_request_digest() {
  tq_digest k;
  const tqgrid* g = tq_get_tqgrid();
  if (!g) return k.value();
  k.add(int{g->ask_spacing});
  k.add(int{g->ask_sizes});
  for (int i = 0; i < 3; ++i) k.add(g->ask_s[i]), k.add(g->ask_n[i]);
  k.add(g->coarse_flag);
  return k.value();
}

void tq_set_grid_sincosmem(int mode) {
  grid_or_fail("tq_set_grid_sincosmem():", "tqgrid object has not been created yet.\n")->sincosmem =
      mode;
}

void tq_set_tqgrid_nxyz_by_sxyz() {
  const char* who = "tq_set_tqgrid_nxyz_by_sxyz()";
  tqgrid* g = grid_or_fail(who);
  tqcell* c = set_cell_or_fail(who, "spacing");
  const double s[3] = {g->input_sx, g->input_sy, g->input_sz};
  for (int i = 0; i < 3; ++i) {
    // A spacing so fine that the size would not fit the grid is as invalid
    // as a negative one.
    const double n = c->cell[i] / s[i];
    if (!(s[i] > 0.0) || !(n < kMaxGridAxis))
      tq_fail(who, "invalid grid spacing (%f  %f  %f) \n", s[0], s[1], s[2]);
  }
  g->input_nx = size_for(c->cell[0], g->input_sx, g->size_by_default);
  g->input_ny = size_for(c->cell[1], g->input_sy, g->size_by_default);
  g->input_nz = size_for(c->cell[2], g->input_sz, g->size_by_default);
}

void tq_set_tqgrid_sxyz_by_nxyz() {
  const char* who = "tq_set_tqgrid_sxyz_by_nxyz()";
  tqgrid* g = grid_or_fail(who);
  tqcell* c = set_cell_or_fail(who, "ngrid");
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
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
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
  const double spacing[3] = {g->input_sx, g->input_sy, g->input_sz};
  // An edge shorter than the spacing asked for holds no grid spacing: it
  // would get no point (or one, whatever the size rule), which samples
  // nothing along it. Said with the edge, the spacing and the limit it came
  // from, since a cell edge that short is most likely a mistyped cell.
  for (int axis = 0; axis < 3; ++axis) {
    if (!(spacing[axis] > c->cell[axis])) continue;
    const tqresol* r = tq_get_tqresol();
    const double d = r ? r->high_res : 0.0;
    const std::string limit =
        d > 0.0 ? tq_format("the high-resolution limit is %g A", d)
                : std::string("no high-resolution limit is set");
    tq_fail(who,
            "cell edge %c (%g A) is shorter than the grid spacing along it (%g A; %s), so the "
            "grid has no point along %c. Check the cell's edges (XCRY CELL; tolvekmap's "
            "arguments 2 to 4), or ask for a grid spacing below %g A (XGRI SPACING or FRAC, or "
            "a high-resolution limit below three times the edge)\n",
            "abc"[axis], c->cell[axis], spacing[axis], limit.c_str(), "abc"[axis],
            c->cell[axis]);
  }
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
    tqresol* r = tq_need(tq_get_tqresol(), who, "tqresol object has not been created yet \n");
    const double d = r->high_res;
    if (d == tq::kNoHighResolution) {
      tq_warn("the high resolution has not been defined yet, 0.6 A will be tried for the grid "
              "spacing.");
      const double s = tq::kGridSpacingWithoutResolution;
      tq_init_tqgrid_sxyz(s, s, s);
    } else {
      const double s = tq_grid_spacing_for_resolution(d);
      tq_init_tqgrid_sxyz(s, s, s);
    }
    g->size_by_default = 1;
    tq_set_tqgrid_nxyz_by_sxyz();
    return;
  }
  if (!any_size_unset && !any_space_unset) {
    tqcell* c = cell_or_fail(who);
    // Quotients that do not fit an int cannot match a size.
    auto same = [g](double edge, double spacing, int n) {
      return edge / spacing < kMaxGridAxis && size_for(edge, spacing, g->size_by_default) == n;
    };
    if (same(c->cell[0], g->input_sx, g->input_nx) && same(c->cell[1], g->input_sy, g->input_ny) &&
        same(c->cell[2], g->input_sz, g->input_nz))
      return;
    tq_warn("Both space and ngrid command are defined unconsistently, grid spacing will be used.");
    tq_set_tqgrid_nxyz_by_sxyz();
    return;
  }
  if (!any_size_unset) {
    tq_set_tqgrid_sxyz_by_nxyz();
    return;
  }
  tq_set_tqgrid_nxyz_by_sxyz();
}

void tq_print_tqgrid() {
  tqgrid* g = grid_or_fail("tq_print_tqgrid()");
  // Its own line: what the log prints next (the solvent mask's volume, say)
  // would otherwise run on after the last spacing.
  std::printf("grid: nx=%4d ny=%4d nz=%4d sx=%8.5f sy=%8.5f sz=%8.5f\n", g->nx, g->ny, g->nz, g->sx,
              g->sy, g->sz);
  g->told_serial = g->made.serial;
}

bool tq_ref2gind_stale(tqgrid* g, const tqsubgrid* sg) {
  const auto w = [](int v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); };
  const bool whole = sg->whole_grid != 0;
  // Made from the grid (its making: the request, the cell and operators,
  // the reflections) and the sizes and layout it has now.
  return g->tables_made.stale({}, {g->made.serial, w(g->nx), w(g->ny), w(g->nz),
                                   w(whole ? 1 : sg->nsubz), w(sg->ngx), w(sg->ngy), w(sg->ngz),
                                   w(g->sincosmem)});
}
