// Model structure factors by FFT: each partition's density is sampled on the
// grid, transformed, and expanded over the space-group operators with phase
// shifts; a per-reflection pre-factor (voxel volume times exp(B0 s^2/4))
// restores the absolute scale and removes the smearing B0. The fixed atoms'
// part is kept and made again when anything it is made from changed: the
// pre-factors (B0, grid, cell, reflections), the fixed atoms themselves
// (which, where, B or U, occupancy, row, partition: the fixed_atoms part of
// core/kept.hpp) and what their density radii follow.
//
// Sign convention: A + iB = sum f exp(+2 pi i h.x).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "core/digest.hpp"
#include "core/kept.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"

namespace {

// A per-partition table with one row pointer per partition and rows of nrefl
// entries: a table made for another partition count is remade, rows made for
// another reflection count are dropped (and made again on use).
void fit_table(tqsftable* t, int npart, int nrefl, const char* tag) {
  if (t->rows && t->ntable != npart) tq_free_sftable(t);
  if (!t->rows) {
    tq_new_sftable(t, npart, tag);
    t->nrefl = nrefl;
    return;
  }
  if (t->nrefl != nrefl) {
    for (int p = 0; p < t->ntable; ++p)
      if (t->rows[p]) {
        xfree(t->rows[p]);
        t->rows[p] = nullptr;
      }
    t->nrefl = nrefl;
  }
}

double* row_of(tqsftable* t, int p, int nrefl, const char* tag) {
  if (!t->rows[p]) t->rows[p] = tq_alloc_array<double>(nrefl, tag);
  return t->rows[p];
}

void zero(double* a, int n) {
  if (n > 0) std::memset(a, 0, sizeof(double) * static_cast<std::size_t>(n));
}

bool tables_missing(const tqgrid* g, const tqsubgrid* sg) {
  const bool whole = sg->whole_grid != 0;
  if (!g->rgx || !g->rgy || !g->rgz) return true;
  if ((whole || g->sincosmem) && (!g->sin_table || !g->cos_table)) return true;
  return !whole && !g->sincosmem && (!g->rgz2 || !g->rt);
}

// The reflection-to-grid tables of tqgrid, rebuilt when missing or made for
// another state (tq_ref2gind_stale).
void ensure_ref2gind(tqgrid* g, const tqsubgrid* sg) {
  if (tq_ref2gind_stale(g, sg) || tables_missing(g, sg)) tq_make_ref2gind();
}

// The grid in use: the whole FFT grid or one sub-grid.
struct grid_shape {
  int nz, ny, nx;
};

grid_shape shape_of(const tqgrid* g, const tqsubgrid* sg) {
  if (sg->whole_grid) return {g->nz, g->ny, g->nx};
  return {sg->ngz, sg->ngy, sg->ngx};
}

// The half spectrum of a grid's transform; values past the half are read
// through the Hermitian symmetry, X[n - k] = conj(X[k]). Made in place of a
// density grid that is not needed afterwards (packed as
// tq_fft_real_packed_half_3d leaves it, with a small edge array beside it:
// no second grid is touched), or, for a grid its caller keeps, in the FFT
// record's two work grids (kept between evaluations).
struct half_spectrum {
  double*** re = nullptr;  // the work grids (kept grid)
  double*** im = nullptr;
  double* packed = nullptr;  // the density grid itself (in place)
  tq_scratch<double> edge;
  int nz, ny, nx, hx;
  half_spectrum(grid_shape s, bool in_place) : nz(s.nz), ny(s.ny), nx(s.nx), hx(s.nx / 2 + 1) {
    if (in_place) {
      edge.reset(2 * static_cast<std::size_t>(nz) * ny, "pcsf_edge");
      return;
    }
    re = tq_get_fft_work_grid(TQ_FFT_WORK_RE, s.nz, s.ny, hx);
    im = tq_get_fft_work_grid(TQ_FFT_WORK_IM, s.nz, s.ny, hx);
  }
  void transform(double*** grid) {
    if (!re) {
      packed = grid[0][0];
      tq_fft_real_packed_half_3d(nz, ny, nx, packed, edge.get());
      return;
    }
    tq_fft_real_3d_half(nz, ny, nx, grid, re, im);
  }
  // In place only: finished where |k| <= kmax and |h| <= hmax (all l), all
  // that reflections within those read.
  void transform_reach(double*** grid, int kmax, int hmax) {
    packed = grid[0][0];
    tq_fft_real_packed_half_3d_reach(nz, ny, nx, packed, edge.get(), kmax, hmax);
  }
  // X at grid indices already reduced into 0..n-1.
  void at(int ix, int iy, int iz, double* xr, double* xi) const {
    const bool mirror = ix >= hx;
    if (mirror) {
      iz = iz == 0 ? 0 : nz - iz;
      iy = iy == 0 ? 0 : ny - iy;
      ix = nx - ix;
    }
    double r, i;
    if (packed) {
      const long row = static_cast<long>(iz) * ny + iy;
      const double* v = packed + row * nx;
      r = v[ix];
      i = ix == 0 ? edge[2 * row] : 2 * ix == nx ? edge[2 * row + 1] : v[nx / 2 + ix];
    } else {
      r = re[iz][iy][ix];
      i = im[iz][iy][ix];
    }
    *xr = r;
    *xi = mirror ? -i : i;
  }
};

inline int wrap_index(long v, int n) {
  return static_cast<int>(((v % n) + n) % n);
}

// Adds (assign = false) or stores (assign = true) the transform of a
// full-cell density at every reflection, times exp(+i 2 pi (sub/nz) l) on
// sub-grid `sub` (no factor on the whole grid).
// The grid is nz_cell planes along z, split into `s` pieces interleaved along
// z unless `whole`.
void pick_full_cell(const tq_refl_view* rd, grid_shape s, int nz_cell, bool whole, int sub,
                    const half_spectrum& t, double* a, double* b, bool assign) {
  // Each reflection on its own: ranges side by side on threads.
  tq_parallel_for(rd->nrefl, 2048, [&](long r0, long r1) {
    for (int r = static_cast<int>(r0); r < r1; ++r) {
      const int ix = wrap_index(rd->h[r], s.nx);
      const int iy = wrap_index(rd->k[r], s.ny);
      const int iz = wrap_index(rd->l[r], s.nz);
      double re, im;
      t.at(ix, iy, iz, &re, &im);
      if (whole) {
        if (assign) {
          a[r] = re;
          b[r] = im;
        } else {
          a[r] += re;
          b[r] += im;
        }
        continue;
      }
      const double w = tq::kTwoPiSingle * (static_cast<double>(sub) / nz_cell) * rd->l[r];
      const double c = std::cos(w), sn = std::sin(w);
      a[r] += c * re - sn * im;
      b[r] += c * im + sn * re;
    }
  });
}

// The partition's density of one mode, transformed and expanded into the
// mode's target arrays: once on the whole grid, or sub-grid by sub-grid.
void density_sequence(int mode, int part, const tqgrid* g, const tqsubgrid* sg,
                      const tqelecden* ed) {
  const grid_shape s = shape_of(g, sg);
  // The density maker clears the grid before it adds the atoms.
  double*** grid = tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, s.nz, s.ny, s.nx);
  const int npiece = sg->whole_grid ? 1 : sg->nsubz;
  for (int j = 0; j < npiece; ++j) {
    const int sub = sg->whole_grid ? -1 : j;
    tq_calc_elec_den_map(mode, part, sub, grid);
    if (ed->in_omit == 1) tq_remove_elec_den_from_omit_region(mode, part, sub, grid);
    tq_calc_sf_by_fft_eden(mode, part, sub, grid);
  }
}

void apply_prefactor(const double* pre, double* a, double* b, int n) {
  for (int r = 0; r < n; ++r) {
    a[r] *= pre[r];
    b[r] *= pre[r];
  }
}

}  // namespace

void tq_set_pre_factor() {
  const char* who = "tq_set_pre_factor()";
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, " tqstructfact object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "tqrefdata object has not been created yet.\n");
  tq_refl_view* rd = &rdv;
  tqrecicell* rc =
      tq_need(tq_get_tqrecicell(), who, "tqrecicell object has not been created yet.\n");
  if (g->nx < 1 || g->ny < 1 || g->nz < 1) tq_fail(who, "the FFT grid has not been set up yet.\n");
  // The default form-factor rows and B0 follow the grid and the data.
  tq_settle_fc_defaults();

  // Pre-factors made for the same cell, reflections, B0 and grid are kept.
  const int n = rd->nrefl;
  const bool stale =
      sf->pre_made.stale({tq_part::cell, tq_part::reflections},
                         {std::bit_cast<std::uint64_t>(ab->B0), static_cast<std::uint64_t>(g->nx),
                          static_cast<std::uint64_t>(g->ny), static_cast<std::uint64_t>(g->nz)});
  if (sf->prefactor && sf->nprefactor == n && !stale) return;

  // A remade array must not leave a stale copy in the grid-switch slots.
  if (sf->prefactor) {
    if (sf->prefactor_coarse == sf->prefactor) sf->prefactor_coarse = nullptr;
    if (sf->prefactor_fine == sf->prefactor) sf->prefactor_fine = nullptr;
    xfree(sf->prefactor);
    sf->prefactor = nullptr;
  }
  sf->nprefactor = 0;
  if (n > 0) {
    sf->prefactor = tq_alloc_array<double>(n, "pstg_scal");
    sf->nprefactor = n;
  }
  // The voxel volume V / (nx ny nz); the product of the three spacings
  // would inflate every amplitude by abc/V in an oblique cell.
  const double xn = cell->volume / (static_cast<double>(g->nx) * g->ny * g->nz);
  const double* m = rc->dspacing_coef;
  const double b0 = ab->B0;
  double* pre = sf->prefactor;
  tq_parallel_for(n, 1 << 14, [&](long r0, long r1) {
    for (long r = r0; r < r1; ++r) {
      const double h = rd->h[r], k = rd->k[r], l = rd->l[r];
      const double s2 =
          h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5];
      pre[r] = xn * std::exp(0.25 * b0 * s2);
    }
  });
  sf->pre_made.made();
  // The fixed-atom cache was scaled with the old pre-factors.
  sf->recompute_fixed = 1;

  if (tq_get_verbsys_debug()) {
    const double* p = sf->prefactor;
    for (int r = 0; r < n - 50; r += 50)
      std::printf("DEBUG PREFACT: %8d %14.7e %14.7e %14.7e %14.7e %14.7e", r, p[r], p[r + 10],
                  p[r + 20], p[r + 30], p[r + 40]);
  }
}

namespace {

// The count of fixed atoms, their kept part marked for remaking where it is
// not the present state's (core/kept.hpp): made from the fixed atoms, the
// cell, the data (their radii follow its limit), the asked settings, and
// the B0 and grid sizes the pre-factors are made with.
int settle_fixed_part(const molsys* ms, const tqatomb* ab, const tqgrid* g, tqstructfact* sf) {
  int nfixed = 0;
  for (int i = 0; i < ms->natom; ++i)
    if (tq_is_fixed_atom(i)) ++nfixed;
  if (nfixed > 0 &&
      sf->fixed_made.stale({tq_part::cell, tq_part::reflections, tq_part::fixed_atoms,
                            tq_part::partitions, tq_part::fc_settings},
                           {std::bit_cast<std::uint64_t>(ab->B0), static_cast<std::uint64_t>(g->nx),
                            static_cast<std::uint64_t>(g->ny), static_cast<std::uint64_t>(g->nz)})) {
    sf->recompute_fixed = 1;
    sf->fixed_made.made();
  }
  return nfixed;
}

// One evaluation's structure factors of the model's partitions.
struct system_pass {
  const tq_refl_view* rd;
  tqgrid* g;
  tqsubgrid* sg;
  tqelecden* ed;
  tqstructfact* sf;
  int n;
  int nvary;
  int nfixed;
  bool analytic;
};

// Partition p's rows: the fixed atoms' kept part (remade where marked) and
// the varying atoms' part, by FFT or analytically.
void partition_struct_factor(const system_pass& s, int p) {
  tqstructfact* sf = s.sf;
  const int n = s.n;
  const double* pre = sf->prefactor;
  if (s.nfixed > 0) {
    // A row dropped for a new reflection count has no cache to reuse.
    const bool have = sf->a_fixed.rows[p] && sf->b_fixed.rows[p];
    if (sf->recompute_fixed || !have) {
      double* af = row_of(&sf->a_fixed, p, n, "pcssf_Ana");
      double* bf = row_of(&sf->b_fixed, p, n, "pcssf_Bna");
      zero(af, n);
      zero(bf, n);
      density_sequence(-1, p, s.g, s.sg, s.ed);
      apply_prefactor(pre, af, bf, n);
    }
  }
  double* a = row_of(&sf->a_raw, p, n, "pcssf_Araw");
  double* b = row_of(&sf->b_raw, p, n, "pcssf_Braw");
  zero(a, n);
  zero(b, n);
  if (s.analytic) {
    // The varying atoms are summed analytically; no pre-factor applies.
    tq_calc_struct_factor_by_analytic(p);
  } else if (s.nvary > 0) {
    // With every atom fixed the varying atoms' part is zero (a and b as
    // cleared): no density to paint and transform.
    density_sequence(0, p, s.g, s.sg, s.ed);
    apply_prefactor(pre, a, b, n);
  }
  if (s.nfixed > 0) tq_add_analytic_struct_factor(p);
  if (tq_get_verbsys_debug()) {
    const tq_refl_view* rd = s.rd;
    for (int r = 0; r < n - 10; r += 10)
      std::printf("DEBUG SYS FCALC: %4d %4d %4d %15.8f %15.8f %15.8f %15.8f", rd->h[r], rd->k[r],
                  rd->l[r], a[r], b[r], a[r + 5], b[r + 5]);
  }
}

}  // namespace

void tq_calc_system_struct_factor() {
  const char* who = "tq_calc_system_struct_factor():";
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "tqrefdata object has not been created yet.\n");
  tq_refl_view* rd = &rdv;
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqsubgrid* sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqelecden* ed = tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  const tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  if (!tq_target_record_exists()) tq_fail(who, "tqtargetfunc object has not been created yet.\n");

  const int n = rd->nrefl;
  const int npart = sp->npart;
  // Pre-factors made for another reflection set or grid cannot scale these.
  if (!sf->prefactor || sf->nprefactor != n)
    tq_fail(who, "the FFT pre-factors have not been set up for the current reflections.\n");
  fit_table(&sf->a_raw, npart, n, "pcssf_Araw");
  fit_table(&sf->b_raw, npart, n, "pcssf_Braw");
  fit_table(&sf->a_fixed, npart, n, "pcssf_Anc");
  fit_table(&sf->b_fixed, npart, n, "pcssf_Bnc");

  tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  if (n > 0) ensure_ref2gind(g, sg);

  const int nfixed = settle_fixed_part(ms, ab, g, sf);
  const system_pass pass{rd, g, sg, ed, sf, n, ms->natom - nfixed, nfixed, tq_get_use_analytic() != 0};
  for (int p = 0; p < npart; ++p)
    if (p != sp->solvent_part) partition_struct_factor(pass, p);
  sf->recompute_fixed = 0;
  if (!pass.analytic || nfixed > 0) tq_check_fc_accuracy(!pass.analytic);
}

void tq_calc_sf_by_fft_eden(int mode, int part, int sub, double*** grid) {
  const char* who = "tq_calc_sf_by_fft_eden():";
  tqsubgrid* sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "tqrefdata object has not been created yet.\n");
  tq_refl_view* rd = &rdv;
  tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  tqsincostab* sc =
      tq_need(tq_get_tqsincostab(), who, " tqsincostab object has not been created yet \n");
  if (!sc->sintab || !sc->costab) tq_init_tqsincostab();

  const int n = rd->nrefl;
  tqsftable* ta = mode == -1 ? &sf->a_fixed : &sf->a_raw;
  tqsftable* tb = mode == -1 ? &sf->b_fixed : &sf->b_raw;
  if (!ta->rows || !tb->rows || part < 0 || part >= ta->ntable || part >= tb->ntable ||
      !ta->rows[part] || !tb->rows[part] || ta->nrefl != n || tb->nrefl != n)
    tq_fail(who, "the structure-factor arrays of partition %d have not been made.\n", part);
  double* A = ta->rows[part];
  double* B = tb->rows[part];

  if (n <= 0) return;
  const grid_shape s = shape_of(g, sg);
  half_spectrum t(s, true);
  // The tables are checked against the present state once per evaluation
  // (tq_calc_system_struct_factor); here only that they are there, for the
  // reflections and operators of these rows.
  if (tables_missing(g, sg) || g->tab_nrefl != n || g->tab_nsym != spg->n_symm_opers)
    ensure_ref2gind(g, sg);
  t.transform(grid);

  const int nsym = spg->n_symm_opers;
  const bool tables = g->sin_table && g->cos_table;
  const int piece = sg->whole_grid ? 0 : sub;
  // Each reflection takes the operators in their order: reflections in
  // ranges side by side on threads, the sum of each as on one.
  tq_parallel_for(n, 2048, [&](long r0, long r1) {
    const int r_begin = static_cast<int>(r0), r_end = static_cast<int>(r1);
    for (int o = 0; o < nsym; ++o) {
      const int* gx = g->rgx[o];
      const int* gy = g->rgy[o];
      const int* gz = g->rgz[o];
      if (tables) {
        const double* st = g->sin_table[piece][o];
        const double* ct = g->cos_table[piece][o];
        for (int r = r_begin; r < r_end; ++r) {
          double re, im;
          t.at(gx[r], gy[r], gz[r], &re, &im);
          A[r] += ct[r] * re - st[r] * im;
          B[r] += ct[r] * im + st[r] * re;
        }
      } else {
        const double* rt = g->rt[o];
        const int* lz = g->rgz2[o];
        const double e = static_cast<double>(sub) / g->nz;
        const int ntab = sc->n;
        for (int r = r_begin; r < r_end; ++r) {
          double phi = rt[r] + e * lz[r];
          phi -= std::trunc(phi);
          if (phi < 0.0) phi += 1.0;
          // phi just below 1 can round to the table's end: the index wraps.
          int idx = static_cast<int>(phi * ntab);
          if (idx >= ntab) idx -= ntab;
          const double sn = sc->sintab[idx], c = sc->costab[idx];
          double re, im;
          t.at(gx[r], gy[r], gz[r], &re, &im);
          A[r] += c * re - sn * im;
          B[r] += c * im + sn * re;
        }
      }
    }
  });
}

void tq_add_analytic_struct_factor(int part) {
  const char* who = "tq_add_analytic_struct_factor():";
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "refdata object has not been created yet.\n");
  tq_refl_view* rd = &rdv;
  const int n = rd->nrefl;
  double* a = sf->a_raw.rows ? sf->a_raw.rows[part] : nullptr;
  double* b = sf->b_raw.rows ? sf->b_raw.rows[part] : nullptr;
  const double* af = sf->a_fixed.rows ? sf->a_fixed.rows[part] : nullptr;
  const double* bf = sf->b_fixed.rows ? sf->b_fixed.rows[part] : nullptr;
  if (!a || !b || !af || !bf || sf->a_raw.nrefl != n || sf->a_fixed.nrefl != n)
    tq_fail(who, "the structure factors of partition %d have not been computed.\n", part);
  for (int r = 0; r < n; ++r) {
    a[r] += af[r];
    b[r] += bf[r];
  }
}

void tq_calc_sf_by_fft_full_eden(int part, int sub, double*** grid) {
  const char* who = "tq_calc_sf_by_fft_full_eden():";
  tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  tqsubgrid* sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "tqrefdata object has not been created yet.\n");
  tq_refl_view* rd = &rdv;
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  const int n = rd->nrefl;
  if (!sf->a_raw.rows || !sf->b_raw.rows || part < 0 || part >= sf->a_raw.ntable ||
      part >= sf->b_raw.ntable || !sf->a_raw.rows[part] || !sf->b_raw.rows[part] ||
      sf->a_raw.nrefl != n || sf->b_raw.nrefl != n)
    tq_fail(who, "the structure-factor arrays of partition %d have not been made.\n", part);
  if (g->nx < 1 || g->ny < 1 || g->nz < 1) tq_fail(who, "the FFT grid has not been set up yet.\n");
  half_spectrum t(shape_of(g, sg), true);
  t.transform(grid);
  pick_full_cell(rd, shape_of(g, sg), g->nz, sg->whole_grid != 0, sub, t, sf->a_raw.rows[part],
                 sf->b_raw.rows[part], true);
}

void tq_calc_sf_of_cell_grid(int nz, int ny, int nx, int nsub, int sub, double*** grid, double* a,
                             double* b) {
  const char* who = "tq_calc_sf_of_cell_grid():";
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "tqrefdata object has not been created yet.\n");
  if (nz < 1 || ny < 1 || nx < 1 || nsub < 1 || nz % nsub != 0 || sub < -1 || sub >= nsub ||
      (nsub > 1 && sub < 0))
    tq_fail(who, "piece %d of %d of a %d x %d x %d grid does not exist.\n", sub, nsub, nx, ny, nz);
  const grid_shape s{nz / nsub, ny, nx};
  half_spectrum t(s, true);
  // Only the reflections' reach is finished: a mask's grid is often much
  // finer than the data, and the columns and rows past it are never read.
  int largest[3];
  tq_refl_view_largest(rdv, largest);
  t.transform_reach(grid, largest[1], largest[0]);
  pick_full_cell(&rdv, s, nz, nsub == 1, sub, t, a, b, true);
}

void tq_calc_sf_of_density(double*** grid, double* a, double* b) {
  const char* who = "tq_calc_sf_of_density():";
  tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  tqsubgrid* sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "tqrefdata object has not been created yet.\n");
  tq_refl_view* rd = &rdv;
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  const int n = rd->nrefl;
  if (!a || !b) tq_fail(who, "no arrays were given for the structure factors.\n");
  if (!sf->prefactor || sf->nprefactor != n)
    tq_fail(who, "the FFT pre-factors have not been set up for the current reflections.\n");
  if (g->nx < 1 || g->ny < 1 || g->nz < 1) tq_fail(who, "the FFT grid has not been set up yet.\n");
  zero(a, n);
  zero(b, n);
  if (sg->whole_grid) {
    half_spectrum t({g->nz, g->ny, g->nx}, false);
    t.transform(grid);
    pick_full_cell(rd, shape_of(g, sg), g->nz, true, 0, t, a, b, true);
  } else {
    const grid_shape s = shape_of(g, sg);
    double*** piece = tq_new_3d_double_array(s.nz, s.ny, s.nx, "pcsod_eden");
    half_spectrum t(s, true);
    const std::size_t plane = static_cast<std::size_t>(g->ny) * g->nx;
    for (int j = 0; j < sg->nsubz; ++j) {
      for (int z = j; z < g->nz; z += sg->nsubz)
        std::memcpy(piece[(z - j) / sg->nsubz][0], grid[z][0], plane * sizeof(double));
      t.transform(piece);
      pick_full_cell(rd, shape_of(g, sg), g->nz, false, j, t, a, b, false);
    }
    tq_free_3d_double_array(piece);
  }
  apply_prefactor(sf->prefactor, a, b, n);
}
