// Omit maps made in reciprocal space: one map with all atoms, the omitted
// region cut out of its density, and the coefficients weighted by how well
// amplitudes and phases agree with and without the region. A region lo..hi
// (inclusive limits) cuts out exactly those grid points, as the real-space
// omission leaves out atoms of [lo/n, (hi+1)/n).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

const char* const kWho = "tq_generate_omit_map():";
using tq::kTwoPiSingle;

struct int_op {
  int r[3][3];
  int t[3];
};

struct cell_grid {
  int n[3];
  std::size_t size() const { return static_cast<std::size_t>(n[0]) * n[1] * n[2]; }
  std::size_t at(int x, int y, int z) const {
    return (static_cast<std::size_t>(tq_wrap_index(z, n[2])) * n[1] + tq_wrap_index(y, n[1])) *
               n[0] +
           tq_wrap_index(x, n[0]);
  }
};

tq_scratch<int_op> operator_tables(const tqspg* spg, const int n[3]) {
  tq_scratch<int_op> ops(spg->n_symm_opers, "pgom_ops");
  for (int s = 0; s < spg->n_symm_opers; ++s) {
    const double* m = spg->symm_oper_matrix[s];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) ops[s].r[r][c] = static_cast<int>(std::nearbyint(m[4 * r + c]));
      ops[s].t[r] = static_cast<int>(std::nearbyint(m[4 * r + 3] * n[r]));
    }
  }
  return ops;
}

// Calls f(index) for grid point (x, y, z) and every symmetry image of it.
template <class F>
void for_images(const tq_scratch<int_op>& ops, const cell_grid& g, int x, int y, int z, F&& f) {
  for (const int_op& o : ops) {
    const int p[3] = {x, y, z};
    int q[3];
    for (int r = 0; r < 3; ++r)
      q[r] = o.r[r][0] * p[0] + o.r[r][1] * p[1] + o.r[r][2] * p[2] + o.t[r];
    f(g.at(q[0], q[1], q[2]));
  }
}

template <class F>
void for_box(const int lo[3], const int hi[3], F&& f) {
  for (int z = lo[2]; z <= hi[2]; ++z)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x) f(x, y, z);
}

// The map tqmap holds as one contiguous full-cell grid.
double*** full_map(tqmap* m, const cell_grid& g) {
  if (!m->map || m->map_dim[0] != g.n[2] || m->map_dim[1] != g.n[1] || m->map_dim[2] != g.n[0])
    tq_fail(kWho, "The generated map is not one full cell of the grid.\n");
  return m->map;
}

void set_bounds(tqmap* m, const int lo[3], const int hi[3]) {
  m->nxbound[0] = lo[0];
  m->nxbound[1] = hi[0];
  m->nybound[0] = lo[1];
  m->nybound[1] = hi[1];
  m->nzbound[0] = lo[2];
  m->nzbound[1] = hi[2];
}

double*** new_zero_map(const int lo[3], const int hi[3], const char* tag) {
  const long long nx = static_cast<long long>(hi[0]) - lo[0] + 1,
                  ny = static_cast<long long>(hi[1]) - lo[1] + 1,
                  nz = static_cast<long long>(hi[2]) - lo[2] + 1;
  if (nx < 1 || ny < 1 || nz < 1) tq_fail(kWho, "The omit region is empty.\n");
  tqmap_check_grid_bytes(kWho, nx, ny, nz, 8.0 * static_cast<double>(nx) * ny * nz);
  double*** a = tq_new_3d_double_array(static_cast<int>(nz), static_cast<int>(ny),
                                       static_cast<int>(nx), tag);
  std::memset(a[0][0], 0, sizeof(double) * static_cast<std::size_t>(nx) * ny * nz);
  return a;
}

// Adds (or, with `assign`, copies) the synthesis tqmap holds over lo..hi
// into `sum`, whose first point is `origin`.
void take_region(double*** sum, const int origin[3], const int lo[3], const int hi[3], tqmap* m,
                 bool assign) {
  for_box(lo, hi, [&](int x, int y, int z) {
    double& d = sum[z - origin[2]][y - origin[1]][x - origin[0]];
    const double v = m->map[z - lo[2]][y - lo[1]][x - lo[0]];
    d = assign ? v : d + v;
  });
}

void scale_map(double*** a, const int lo[3], const int hi[3], double* average, double* sigma) {
  const std::size_t npt =
      static_cast<std::size_t>(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
  double s = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < npt; ++i) {
    s += a[0][0][i];
    ss += a[0][0][i] * a[0][0][i];
  }
  *average = s / static_cast<double>(npt);
  *sigma = std::sqrt(ss / static_cast<double>(npt));
  if (*sigma > 1e-10)
    for (std::size_t i = 0; i < npt; ++i) a[0][0][i] *= 1.0 / *sigma;
}

struct records {
  tqrefdata* d;
  tqelecden* ed;
  tqcell* cell;
  tqmap* m;
  tqomitmap* om;
  tqgrid* g;
  tqspg* spg;
};

records fetch(bool full) {
  records r;
  r.d = tq_need(tq_get_tqrefdata(), kWho, "tqrefdata object has not been created yet \n");
  r.ed = tq_need(tq_get_tqelecden(), kWho, "tqelecden object has not been created yet \n");
  r.cell = tq_need(tq_get_tqcell(), kWho, "tqcell object has not been created yet \n");
  r.m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  r.om = tq_need(tq_get_tqomitmap(), kWho, "tqomitmap object has not been created yet \n");
  tq_need(tq_get_tqsubgrid(), kWho, "tqsubgrid object has not been created yet \n");
  r.g = tq_need(tq_get_tqgrid(), kWho, "tqgrid object has not been created yet \n");
  if (full) {
    tq_need(tq_get_tqstructfact(), kWho, "tqstructfact object has not been created yet \n");
    tq_need(tq_get_tqml(), kWho, "tqml object has not been created yet.\n");
    tq_need(tq_get_tqscale(), kWho, "tqscale object has not been created \n");
    tq_need(tq_get_molsys(), kWho, "molsys object has not been created yet \n");
    tq_need(tq_get_tqtargetfunc(), kWho, "tqtargetfunc object has not been created yet.\n");
  }
  r.spg = tq_need(tq_get_tqspg(), kWho, "tqspg object has not been created yet \n");
  if (r.d->nrefl < 1) tq_fail(kWho, "There are no reflections to make omit maps from.\n");
  return r;
}

// Per-reflection arrays of one pass.
struct coefs {
  tq_scratch<double> fca, fcp, fma_a, fmb_b, fma, fmp, wf, fqa, fqb, wp, fpa, fph;
  explicit coefs(int n)
      : fca(n, "pgom_Fca"),
        fcp(n, "pgom_Fcp"),
        fma_a(n, "pgom_FmA"),
        fmb_b(n, "pgom_FmB"),
        fma(n, "pgom_fma"),
        fmp(n, "pgom_fmp"),
        wf(n, "pgom_wf"),
        fqa(n, "pgom_FqA"),
        fqb(n, "pgom_FqB"),
        wp(n, "pgom_wp"),
        fpa(n, "pgom_Fpa"),
        fph(n, "pgom_Fph") {}
};

void model_coefs(const tqmap* m, int n, coefs& c) {
  if (!m->FA || !m->FB || m->ncoef != n)
    tq_fail(kWho, "The map holds no coefficients for the %d reflections.\n", n);
  for (int i = 0; i < n; ++i) {
    const double phi = m->FB[i] * kTwoPiSingle / 360.0;
    tq_amp_phase(m->FA[i] * std::cos(phi), m->FA[i] * std::sin(phi), &c.fca[i], &c.fcp[i]);
  }
}

// Zeroes every point of the region and its symmetry images.
void cut_box(double* work, const tq_scratch<int_op>& ops, const cell_grid& cg, const int lo[3],
             const int hi[3]) {
  for_box(lo, hi, [&](int x, int y, int z) {
    for_images(ops, cg, x, y, z, [&](std::size_t q) { work[q] = 0.0; });
  });
}

void cut_spheres(double* work, const tq_scratch<int_op>& ops, const cell_grid& cg,
                 const records& r) {
  const tqomitmap* om = r.om;
  if (om->omit_atom_count <= 0) tq_fail(kWho, "Has not set up the omited atom list");
  const molsys* ms = tq_get_molsys();
  const tqcell* c = r.cell;
  const double R = om->radius;
  const int h[3] = {static_cast<int>(R * cg.n[0] / (c->cell[0] * c->delta[0])) + 1,
                    static_cast<int>(R * cg.n[1] / (c->cell[1] * c->omega[0])) + 1,
                    static_cast<int>(R * cg.n[2] / (c->cell[2] * c->theta[0])) + 1};
  const double* o2f = c->orth2frac;
  const double* f2o = c->frac2orth;
  auto orth = [&](const double f[3], double o[3]) {
    for (int a = 0; a < 3; ++a)
      o[a] = f2o[4 * a] * f[0] + f2o[4 * a + 1] * f[1] + f2o[4 * a + 2] * f[2] + f2o[4 * a + 3];
  };
  for (int e = 0; e < om->omit_atom_count; ++e) {
    const int i = om->omit_atoms[e];
    if (i < 0 || i >= ms->natom) continue;
    const double x = ms->coord->x[i], y = ms->coord->y[i], z = ms->coord->z[i];
    double f[3], p0[3];
    for (int a = 0; a < 3; ++a) {
      f[a] = o2f[4 * a] * x + o2f[4 * a + 1] * y + o2f[4 * a + 2] * z + o2f[4 * a + 3];
      f[a] -= std::floor(f[a]);
    }
    orth(f, p0);
    const int ctr[3] = {static_cast<int>(std::nearbyint(f[0] * cg.n[0])),
                        static_cast<int>(std::nearbyint(f[1] * cg.n[1])),
                        static_cast<int>(std::nearbyint(f[2] * cg.n[2]))};
    for (int dz = -h[2]; dz <= h[2]; ++dz)
      for (int dy = -h[1]; dy <= h[1]; ++dy)
        for (int dx = -h[0]; dx <= h[0]; ++dx) {
          const int g[3] = {ctr[0] + dx, ctr[1] + dy, ctr[2] + dz};
          const double fg[3] = {static_cast<double>(g[0]) / cg.n[0],
                                static_cast<double>(g[1]) / cg.n[1],
                                static_cast<double>(g[2]) / cg.n[2]};
          double o[3];
          orth(fg, o);
          const double d2 = (o[0] - p0[0]) * (o[0] - p0[0]) + (o[1] - p0[1]) * (o[1] - p0[1]) +
                            (o[2] - p0[2]) * (o[2] - p0[2]);
          if (d2 > R * R) continue;
          double fw[3];
          for (int a = 0; a < 3; ++a)
            fw[a] = static_cast<double>(tq_wrap_index(g[a], cg.n[a])) / cg.n[a];
          for (int s = 0; s < r.spg->n_symm_opers; ++s) {
            const double* m = r.spg->symm_oper_matrix[s];
            int q[3];
            for (int a = 0; a < 3; ++a) {
              double v =
                  m[4 * a] * fw[0] + m[4 * a + 1] * fw[1] + m[4 * a + 2] * fw[2] + m[4 * a + 3];
              v -= std::floor(v);
              q[a] = static_cast<int>(std::nearbyint(v * cg.n[a]));
            }
            work[cg.at(q[0], q[1], q[2])] = 0.0;
          }
        }
  }
}

// Phase weight and final coefficients from the structure factors of the
// work grid (in fqa, fqb) against the truncated map's phases.
void phase_weight(int n, coefs& c, bool clamp_negative) {
  for (int i = 0; i < n; ++i) {
    double amp = 0.0;
    tq_amp_phase(c.fqa[i], c.fqb[i], &amp, &c.fph[i]);
    const double w = tq_omit_phase_weight(c.fmp[i] - c.fph[i], clamp_negative ? 1 : 0);
    c.wp[i] = w;
    c.fpa[i] = w * c.wf[i] * c.fca[i];
  }
}

void synthesize_region(tqmap* m, const int lo[3], const int hi[3], const coefs& c) {
  tq_free_tqmap_grid();
  set_bounds(m, lo, hi);
  tq_generate_map_core(c.fpa.get(), c.fph.get());
}

// The full-cell map of the model's coefficients, made into tqmap (which
// keeps it), its coefficients (amplitude and phase) into `c`, and its rms
// about zero, the unit of the truncation.
double model_cell_map(tqmap* m, const cell_grid& cg, int n, coefs& c) {
  set_bounds(m, std::array<int, 3>{0, 0, 0}.data(),
             std::array<int, 3>{cg.n[0] - 1, cg.n[1] - 1, cg.n[2] - 1}.data());
  tq_generate_map();
  model_coefs(m, n, c);
  const double* full = full_map(m, cg)[0][0];
  const std::size_t npt = cg.size();
  double ss = 0.0;
  for (std::size_t q = 0; q < npt; ++q) ss += full[q] * full[q];
  return std::sqrt(ss / static_cast<double>(npt));
}

}  // namespace

double tq_omit_amplitude_weight(double fma, double fca, int averaged) {
  if (averaged) {
    double w = fca > 1e-10 ? fma / fca : 0.0;
    if (w < 0.01) w = 0.01;
    if (w > 1.0) w = std::max(2.0 - w, 0.01);
    return w;
  }
  const double w = fma / (fca + 1e-10);
  return w > 1.0 ? std::max(2.0 - w, 0.01) : w;
}

double tq_omit_phase_weight(double phase_diff_degrees, int averaged) {
  const double w = std::cos(phase_diff_degrees * kTwoPiSingle / 360.0);
  return averaged && w < 0.0 ? 0.0 : w;
}

void tq_generate_averaged_omit_map() {
  records r = fetch(true);
  tqmap* m = r.m;
  tqomitmap* om = r.om;
  molsys* ms = tq_get_molsys();
  tqstructfact* sf = tq_get_tqstructfact();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const cell_grid cg{{r.g->nx, r.g->ny, r.g->nz}};
  const tq_scratch<int_op> ops = operator_tables(r.spg, cg.n);
  const int n = r.d->nrefl;
  m->u = om->u;
  m->v = om->v;
  m->map_type = om->map_type;
  m->need_scale = 0;
  m->extent = TQ_MAP_EXTENT_UNIT;
  m->kick_method = 1;
  m->amplitude_source = 2;
  m->phase_source = 2;
  const bool kicks = om->kick_method == 2;
  const int trials = kicks ? om->naverage : 1;
  tq_scratch<double> saved;
  if (kicks) {
    saved.reset(3 * static_cast<std::size_t>(ms->natom), "pgaom_xyz");
    for (int i = 0; i < ms->natom; ++i) {
      saved[3 * i] = ms->coord->x[i];
      saved[3 * i + 1] = ms->coord->y[i];
      saved[3 * i + 2] = ms->coord->z[i];
    }
  }
  const int olo[3] = {om->omit_volume_x[0], om->omit_volume_y[0], om->omit_volume_z[0]};
  const int ohi[3] = {om->omit_volume_x[1], om->omit_volume_y[1], om->omit_volume_z[1]};
  const int clo[3] = {om->comp_volume_x[0], om->comp_volume_y[0], om->comp_volume_z[0]};
  const int chi[3] = {om->comp_volume_x[1], om->comp_volume_y[1], om->comp_volume_z[1]};
  if (om->omit_selected) {
    if (om->omit_map) tq_free_3d_double_array(om->omit_map);
    om->omit_map = nullptr;
    om->omit_map = new_zero_map(olo, ohi, "pgaom_om");
  }
  if (om->comp_count != 0) {
    if (om->comp_map) tq_free_3d_double_array(om->comp_map);
    om->comp_map = nullptr;
    om->comp_map = new_zero_map(clo, chi, "pgaom_cm");
  }
  for (int t = 1; t <= trials; ++t) {
    if (kicks) {
      int s = om->kick_seed;
      for (int i = 0; i < ms->natom; ++i) {
        ms->coord->x[i] = saved[3 * i] + om->kick_length * (2.0 * tq_rand_uniform(&s) - 1.0);
        ms->coord->y[i] = saved[3 * i + 1] + om->kick_length * (2.0 * tq_rand_uniform(&s) - 1.0);
        ms->coord->z[i] = saved[3 * i + 2] + om->kick_length * (2.0 * tq_rand_uniform(&s) - 1.0);
      }
      std::printf("\n");
      std::printf("generate kick omit/composite-map: %-4d", t);
    }
    sf->recompute_fixed = 1;
    tf->update_bulksolvent = 1;
    coefs c(n);
    const double rms = model_cell_map(m, cg, n, c);
    const double* full = m->map[0][0];
    const std::size_t npt = cg.size();
    double*** tview = tq_new_3d_double_array(cg.n[2], cg.n[1], cg.n[0], "pgaom_tr");
    double*** wview = tq_new_3d_double_array(cg.n[2], cg.n[1], cg.n[0], "pgaom_wk");
    double* trunc = tview[0][0];
    double* work = wview[0][0];
    for (std::size_t q = 0; q < npt; ++q) trunc[q] = std::clamp(full[q], -rms, 20.0 * rms);
    tq_free_tqmap_grid();
    tq_calc_sf_of_density(tview, c.fma_a.get(), c.fmb_b.get());
    for (int i = 0; i < n; ++i) {
      tq_amp_phase(c.fma_a[i], c.fmb_b[i], &c.fma[i], &c.fmp[i]);
      c.wf[i] = tq_omit_amplitude_weight(c.fma[i], c.fca[i], 1);
    }
    if (om->omit_selected) {
      std::memcpy(work, trunc, sizeof(double) * npt);
      const int plo[3] = {om->omit_phased_x[0], om->omit_phased_y[0], om->omit_phased_z[0]};
      const int phi[3] = {om->omit_phased_x[1], om->omit_phased_y[1], om->omit_phased_z[1]};
      if (om->omit_method == 2)
        cut_box(work, ops, cg, plo, phi);
      else if (om->omit_method == 1)
        cut_spheres(work, ops, cg, r);
      else
        tq_fail(kWho, "Unknown omit method");
      tq_calc_sf_of_density(wview, c.fqa.get(), c.fqb.get());
      phase_weight(n, c, true);
      synthesize_region(m, olo, ohi, c);
      take_region(om->omit_map, olo, olo, ohi, m, false);
      tq_free_tqmap_grid();
    }
    for (int b = 0; b < om->comp_count; ++b) {
      std::memcpy(work, trunc, sizeof(double) * npt);
      const int blo[3] = {om->comp_phased_x[b][0], om->comp_phased_y[b][0],
                          om->comp_phased_z[b][0]};
      const int bhi[3] = {om->comp_phased_x[b][1], om->comp_phased_y[b][1],
                          om->comp_phased_z[b][1]};
      cut_box(work, ops, cg, blo, bhi);
      tq_calc_sf_of_density(wview, c.fqa.get(), c.fqb.get());
      phase_weight(n, c, true);
      synthesize_region(m, blo, bhi, c);
      take_region(om->comp_map, clo, blo, bhi, m, false);
      tq_free_tqmap_grid();
    }
    tq_free_3d_double_array(wview);
    tq_free_3d_double_array(tview);
    if (kicks) {
      tq_get_tqscale()->update_overallscale = 1;
      tq_get_tqml()->update = 1;
      tf->update_bulksolvent = 1;
    }
  }
  if (kicks) {
    for (int i = 0; i < ms->natom; ++i) {
      ms->coord->x[i] = saved[3 * i];
      ms->coord->y[i] = saved[3 * i + 1];
      ms->coord->z[i] = saved[3 * i + 2];
    }
    const double f = trials > 0 ? 1.0 / trials : 0.0;
    if (om->omit_map)
      for_box(olo, ohi,
              [&](int x, int y, int z) { om->omit_map[z - olo[2]][y - olo[1]][x - olo[0]] *= f; });
    if (om->comp_map)
      for_box(clo, chi,
              [&](int x, int y, int z) { om->comp_map[z - clo[2]][y - clo[1]][x - clo[0]] *= f; });
  }
  if (om->need_scale == 1) {
    if (om->omit_map) scale_map(om->omit_map, olo, ohi, &om->omit_average, &om->omit_sigma);
    if (om->comp_map) scale_map(om->comp_map, clo, chi, &om->comp_average, &om->comp_sigma);
  } else {
    om->omit_average = om->comp_average = 0.0;
    om->omit_sigma = om->comp_sigma = 1.0;
  }
}

void tq_generate_omit_map() {
  records r = fetch(false);
  tqmap* m = r.m;
  tqomitmap* om = r.om;
  const cell_grid cg{{r.g->nx, r.g->ny, r.g->nz}};
  const tq_scratch<int_op> ops = operator_tables(r.spg, cg.n);
  const int n = r.d->nrefl;
  m->u = om->u;
  m->v = om->v;
  m->map_type = om->map_type;
  m->need_scale = om->need_scale;
  m->extent = TQ_MAP_EXTENT_UNIT;
  m->amplitude_source = 2;
  m->phase_source = 2;
  coefs c(n);
  const double rms = model_cell_map(m, cg, n, c);
  const double* full = m->map[0][0];
  const std::size_t npt = cg.size();
  double*** tview = tq_new_3d_double_array(cg.n[2], cg.n[1], cg.n[0], "pgom_tr");
  double*** wview = tq_new_3d_double_array(cg.n[2], cg.n[1], cg.n[0], "pgom_wk");
  double* trunc = tview[0][0];
  double* work = wview[0][0];
  for (std::size_t q = 0; q < npt; ++q) trunc[q] = std::max(full[q], -rms);
  tq_calc_sf_of_density(tview, c.fma_a.get(), c.fmb_b.get());
  for (int i = 0; i < n; ++i) {
    tq_amp_phase(c.fma_a[i], c.fmb_b[i], &c.fma[i], &c.fmp[i]);
    c.wf[i] = tq_omit_amplitude_weight(c.fma[i], c.fca[i], 0);
  }
  tq_free_tqmap_grid();
  // The structure factors of the truncated map without the region.
  auto region_coefs = [&](const int lo[3], const int hi[3]) {
    std::memset(work, 0, sizeof(double) * npt);
    for_box(lo, hi, [&](int x, int y, int z) {
      for_images(ops, cg, x, y, z, [&](std::size_t q) { work[q] = trunc[q]; });
    });
    tq_calc_sf_of_density(wview, c.fqa.get(), c.fqb.get());
    for (int i = 0; i < n; ++i) {
      double amp = 0.0;
      tq_amp_phase(c.fma_a[i] - c.fqa[i], c.fmb_b[i] - c.fqb[i], &amp, &c.fph[i]);
      c.wp[i] = tq_omit_phase_weight(c.fmp[i] - c.fph[i], 0);
      c.fpa[i] = c.wp[i] * c.wf[i] * c.fca[i];
    }
  };
  if (om->omit_selected) {
    const int plo[3] = {om->omit_phased_x[0], om->omit_phased_y[0], om->omit_phased_z[0]};
    const int phi[3] = {om->omit_phased_x[1], om->omit_phased_y[1], om->omit_phased_z[1]};
    const int olo[3] = {om->omit_volume_x[0], om->omit_volume_y[0], om->omit_volume_z[0]};
    const int ohi[3] = {om->omit_volume_x[1], om->omit_volume_y[1], om->omit_volume_z[1]};
    region_coefs(plo, phi);
    synthesize_region(m, olo, ohi, c);
    if (om->omit_map) tq_free_3d_double_array(om->omit_map);
    om->omit_map = nullptr;
    om->omit_map = new_zero_map(olo, ohi, "pgom_om");
    take_region(om->omit_map, olo, olo, ohi, m, true);
    tq_free_tqmap_grid();
  }
  if (om->comp_count != 0) {
    const int clo[3] = {om->comp_volume_x[0], om->comp_volume_y[0], om->comp_volume_z[0]};
    const int chi[3] = {om->comp_volume_x[1], om->comp_volume_y[1], om->comp_volume_z[1]};
    if (om->comp_map) tq_free_3d_double_array(om->comp_map);
    om->comp_map = nullptr;
    om->comp_map = new_zero_map(clo, chi, "pgom_cm");
    for (int b = 0; b < om->comp_count; ++b) {
      const int blo[3] = {om->comp_phased_x[b][0], om->comp_phased_y[b][0],
                          om->comp_phased_z[b][0]};
      const int bhi[3] = {om->comp_phased_x[b][1], om->comp_phased_y[b][1],
                          om->comp_phased_z[b][1]};
      region_coefs(blo, bhi);
      synthesize_region(m, blo, bhi, c);
      take_region(om->comp_map, clo, blo, bhi, m, true);
      tq_free_tqmap_grid();
    }
  }
  tq_free_3d_double_array(wview);
  tq_free_3d_double_array(tview);
}
