// Regions of the omit maps on the FFT grid: the omit volume from the extent,
// the composite boxes, and the atoms that fall into a region (symmetry copies
// included).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "water/water.hpp"

namespace {

void to_frac(const double* m, double x, double y, double z, double f[3]) {
  f[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
  f[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
  f[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
}

// Grid bounds are ints; a region further out than this from the cell (an
// atom at 1e12 A, a huge cushion) is refused rather than wrapped round.
constexpr double kMaxGridBound = 1e9;

// Rounded to nearest, halves to even (the current rounding mode), refused
// when no grid bound can hold it.
int nearest(double t, const char* who) {
  const double v = std::nearbyint(t);
  if (!(std::fabs(v) < kMaxGridBound))
    tq_fail(who, "The omit region reaches grid index %g, beyond the %g a bound can hold.\n", v,
            kMaxGridBound);
  return static_cast<int>(v);
}

struct frac_box {
  double lo[3] = {999999.0, 999999.0, 999999.0};
  double hi[3] = {-999999.0, -999999.0, -999999.0};
  void widen_lo(const double f[3]) {
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], f[a]);
  }
  void widen_hi(const double f[3]) {
    for (int a = 0; a < 3; ++a) hi[a] = std::max(hi[a], f[a]);
  }
};

// The records the region set-ups read, fetched in this order.
struct volume_records {
  tqomitmap* om;
  tqcell* cell;
  tqgrid* g;
  molsys* ms;
};

volume_records fetch(const char* who) {
  volume_records r;
  r.om = tq_need(tq_get_tqomitmap(), who, "tqomitmap object has not been created yet \n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  r.g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet \n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  return r;
}

}  // namespace

int tq_comp_division_count(double percent) {
  // 100/0 is infinite: one box over the whole region.
  const double q = 100.0 / percent;
  if (!(q < 2e9)) return 1;
  const long long big = static_cast<long long>(q) + 1;
  int k = 1;
  while (static_cast<long long>(k) * k * k < big) ++k;
  return k;
}

int tq_comp_box_width(int lo, int hi, int k) {
  // In 64 bits: two bounds of opposite sign may be further apart than an int.
  const long long span = static_cast<long long>(hi) - lo;
  return static_cast<int>(span / k + (span % k != 0 ? 1 : 0));
}

tqomitmap* tq_set_omit_volume() {
  const char* who = "tq_set_omit_volume():";
  const volume_records r = fetch(who);
  tqomitmap* om = r.om;
  const tqcell* cell = r.cell;
  tqgrid* g = r.g;
  const molsys* ms = r.ms;
  const int n[3] = {g->nx, g->ny, g->nz};
  int* vol[3] = {om->omit_volume_x, om->omit_volume_y, om->omit_volume_z};
  auto from_box = [&](const frac_box& b) {
    for (int a = 0; a < 3; ++a) {
      vol[a][0] = nearest(b.lo[a] * n[a], who);
      vol[a][1] = nearest(b.hi[a] * n[a], who);
    }
  };
  switch (om->extent) {
    case 2:
      for (int a = 0; a < 3; ++a) {
        vol[a][0] = 0;
        vol[a][1] = n[a] - 1;
      }
      break;
    case 1: {
      double b[6];
      tq_calc_box_with_asu(0.0, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
      for (int a = 0; a < 3; ++a) {
        vol[a][0] = nearest(std::trunc(b[2 * a] * n[a]), who);
        vol[a][1] = std::min(nearest(std::trunc(b[2 * a + 1] * n[a]), who) + 1, n[a]);
      }
      break;
    }
    case 4:
      vol[0][0] = nearest(om->xmin * n[0], who);
      vol[0][1] = nearest(om->xmax * n[0], who);
      vol[1][0] = nearest(om->ymin * n[1], who);
      vol[1][1] = nearest(om->ymax * n[1], who);
      vol[2][0] = nearest(om->zmin * n[2], who);
      vol[2][1] = nearest(om->zmax * n[2], who);
      break;
    case 3: {
      frac_box b;
      for (double x : {om->xmin, om->xmax})
        for (double y : {om->ymin, om->ymax})
          for (double z : {om->zmin, om->zmax}) {
            double f[3];
            to_frac(cell->orth2frac, x, y, z, f);
            b.widen_lo(f);
            b.widen_hi(f);
          }
      from_box(b);
      break;
    }
    case 5: {
      frac_box b;
      const double c = om->cushion;
      for (int e = 0; e < om->extent_atom_count; ++e) {
        int i = om->extent_atoms[e];
        if (om->extent_atom_mode == 1) {
          if (!ms->origmolsys || i < 0 || i >= ms->origmolsys->natom) continue;
          i = ms->imapper[i];
        }
        if (i < 0 || i >= ms->natom) continue;
        double f[3];
        const double x = ms->coord->x[i], y = ms->coord->y[i], z = ms->coord->z[i];
        to_frac(cell->orth2frac, x - c, y - c, z - c, f);
        b.widen_lo(f);
        to_frac(cell->orth2frac, x + c, y + c, z + c, f);
        b.widen_hi(f);
      }
      from_box(b);
      break;
    }
    default:
      if (om->omit_phased_set == 1) {
        const int* ph[3] = {om->omit_phased_x, om->omit_phased_y, om->omit_phased_z};
        for (int a = 0; a < 3; ++a) {
          vol[a][0] = ph[a][0];
          vol[a][1] = ph[a][1];
        }
      }
  }
  om->omit_volume_set = 1;
  return om;
}

void tq_add_comp_phased_volume(const int x[2], const int y[2], const int z[2]) {
  const char* who = "tq_add_comp_phased_volume():";
  tqomitmap* om = tq_need(tq_get_tqomitmap(), who, "tqomitmap object has not been created yet \n");
  int(**lists[3])[2] = {&om->comp_phased_x, &om->comp_phased_y, &om->comp_phased_z};
  if (!om->comp_phased_x) {
    om->comp_capacity = 100;
    for (auto* l : lists) *l = static_cast<int(*)[2]>(xmalloc(sizeof(int[2]) * 100, "paom_cpv"));
    om->comp_count = 0;
  } else if (om->comp_count != 0 && om->comp_count == om->comp_capacity) {
    const int cap = om->comp_capacity + 100;
    for (auto* l : lists) {
      auto* grown = static_cast<int(*)[2]>(xmalloc(
          tq_checked_bytes(static_cast<std::size_t>(cap), sizeof(int[2]), who), "paom_cpv"));
      std::memcpy(grown, *l, sizeof(int[2]) * static_cast<std::size_t>(om->comp_count));
      xfree(*l);
      *l = grown;
    }
    om->comp_capacity = cap;
  }
  const int* src[3] = {x, y, z};
  for (int a = 0; a < 3; ++a) {
    (*lists[a])[om->comp_count][0] = src[a][0];
    (*lists[a])[om->comp_count][1] = src[a][1];
  }
  ++om->comp_count;
}

void tq_set_comp_phased_volume(double percent) {
  const char* who = "tq_set_comp_phased_volume():";
  const volume_records r = fetch(who);
  tqomitmap* om = r.om;
  const tqcell* cell = r.cell;
  tqgrid* g = r.g;
  const molsys* ms = r.ms;
  if (ms->natom < 1) tq_fail(who, "The model has no atoms: composite boxes need a model region.\n");
  // The grid made for the present state (the reflections, the cell, the
  // request), as the map generation makes it; without reflections there is
  // no state to make it from, and a grid set up is taken as it is.
  const tqrefdata* rd = tq_get_tqrefdata();
  if (rd && (rd->nrefl > 0 || g->nx < 1 || g->ny < 1 || g->nz < 1)) tq_need_current_grid();
  if (g->nx < 1 || g->ny < 1 || g->nz < 1)
    tq_fail(who, "The FFT grid has not been set up (%d x %d x %d).\n", g->nx, g->ny, g->nz);
  frac_box b;
  for (int i = 0; i < ms->natom; ++i) {
    double f[3];
    to_frac(cell->orth2frac, ms->coord->x[i], ms->coord->y[i], ms->coord->z[i], f);
    b.widen_lo(f);
    b.widen_hi(f);
  }
  const int n[3] = {g->nx, g->ny, g->nz};
  int lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    const double w = om->cushion / cell->cell[a];
    lo[a] = nearest((b.lo[a] - w) * n[a], who);
    hi[a] = nearest((b.hi[a] + w) * n[a], who);
  }
  // More boxes than grid points on an axis would give boxes of no width.
  const int k = std::min(tq_comp_division_count(percent), std::min({n[0], n[1], n[2]}));
  // Every box is a map of the whole cell (times the kicks): a share so small
  // that it asks for thousands of them would run for days.
  if (k > kTqMaxCompDivisions)
    tq_fail(who,
            "COMP %g cuts the model region into %d x %d x %d boxes, a map for each; at most %d "
            "a side are made.\n",
            percent, k, k, k, kTqMaxCompDivisions);
  // Bounds below 1e9 in size, so widths and the last box's end (at most one
  // width per box past hi) stay well inside an int.
  int d[3];
  for (int a = 0; a < 3; ++a) {
    d[a] = tq_comp_box_width(lo[a], hi[a], k);
    if (d[a] < 1) d[a] = 1;
  }
  // A composite map of an earlier cut covers that cut's region, not the new
  // one: it goes, and WRIT asks for a new GENE.
  if (om->comp_map) tq_free_3d_double_array(om->comp_map);
  om->comp_map = nullptr;
  om->comp_count = 0;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      for (int l = 0; l < k; ++l) {
        const int bx[2] = {lo[0] + i * d[0], lo[0] + i * d[0] + d[0] - 1};
        const int by[2] = {lo[1] + j * d[1], lo[1] + j * d[1] + d[1] - 1};
        const int bz[2] = {lo[2] + l * d[2], lo[2] + l * d[2] + d[2] - 1};
        tq_add_comp_phased_volume(bx, by, bz);
      }
  int* cv[3] = {om->comp_volume_x, om->comp_volume_y, om->comp_volume_z};
  for (int a = 0; a < 3; ++a) {
    cv[a][0] = lo[a];
    cv[a][1] = lo[a] + k * d[a] - 1;
  }
}

void set_excluded_atoms_from_vol(int* flags, int xl, int xh, int yl, int yh, int zl, int zh) {
  const char* who = "set_excluded_atoms_from_vol():";
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  // A box lo..hi (inclusive grid limits) holds atoms of fraction in
  // [lo/n, (hi+1)/n) on each axis, so neighbouring boxes share no slab and
  // leave none out; whole cells are taken off first.
  const double n[3] = {static_cast<double>(g->nx), static_cast<double>(g->ny),
                       static_cast<double>(g->nz)};
  const double low[3] = {xl / n[0], yl / n[1], zl / n[2]};
  const double top[3] = {(xh + 1) / n[0], (yh + 1) / n[1], (zh + 1) / n[2]};
  for (int i = 0; i < ms->natom; ++i) {
    double f[3];
    to_frac(cell->orth2frac, ms->coord->x[i], ms->coord->y[i], ms->coord->z[i], f);
    for (int s = 0; s < spg->n_symm_opers; ++s) {
      const double* op = spg->symm_oper_matrix[s];
      bool inside = true;
      for (int a = 0; a < 3 && inside; ++a) {
        double q = op[4 * a] * f[0] + op[4 * a + 1] * f[1] + op[4 * a + 2] * f[2] + op[4 * a + 3];
        if (!std::isfinite(q)) {
          inside = false;
          break;
        }
        q -= std::floor(q - low[a]);  // into [low, low + 1)
        inside = q >= low[a] && q < top[a];
      }
      if (inside) {
        flags[i] = 1;
        break;
      }
    }
  }
}

tqomitmap* tq_set_omit_atomlist(const int* flags) {
  const char* who = "tq_set_omit_atomlist():";
  tqomitmap* om = tq_need(tq_get_tqomitmap(), who, "tqomitmap object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tq_free_array(om->omit_atoms);
  om->omit_atom_count = 0;
  om->omit_atoms = tq_alloc_array<int>(std::max(ms->natom, 1), "psoal_oa");
  const int nmodel = ms->origmolsys ? ms->origmolsys->natom : 0;
  for (int j = 0; j < nmodel; ++j)
    if (flags[j] && ms->imapper[j] >= 0) om->omit_atoms[om->omit_atom_count++] = ms->imapper[j];
  return om;
}

tqomitmap* tq_set_omit_phased_vol(const int* flags) {
  const char* who = "tq_set_omit_phased_vol():";
  const volume_records r = fetch(who);
  tqomitmap* om = r.om;
  const tqcell* cell = r.cell;
  tqgrid* g = r.g;
  const molsys* ms = r.ms;
  const int nmodel = ms->origmolsys ? ms->origmolsys->natom : 0;
  frac_box b;
  int nsel = 0;
  const double c = om->omit_cushion;
  for (int j = 0; j < nmodel; ++j) {
    const int i = ms->imapper[j];
    if (!flags[j] || i < 0) continue;
    ++nsel;
    const double x = ms->coord->x[i], y = ms->coord->y[i], z = ms->coord->z[i];
    double f[3];
    if (c < 0.01) {
      to_frac(cell->orth2frac, x, y, z, f);
      b.widen_lo(f);
      b.widen_hi(f);
    } else {
      to_frac(cell->orth2frac, x - c, y - c, z - c, f);
      b.widen_lo(f);
      to_frac(cell->orth2frac, x + c, y + c, z + c, f);
      b.widen_hi(f);
    }
  }
  if (nsel == 0) tq_fail(who, "The omit selection holds no atom.\n");
  const int n[3] = {g->nx, g->ny, g->nz};
  int* ph[3] = {om->omit_phased_x, om->omit_phased_y, om->omit_phased_z};
  for (int a = 0; a < 3; ++a) {
    ph[a][0] = nearest(b.lo[a] * n[a], who);
    ph[a][1] = nearest(b.hi[a] * n[a], who);
  }
  om->omit_selected = 1;
  om->omit_phased_set = 1;
  return om;
}

