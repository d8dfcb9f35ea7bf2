// Omit maps made in real space: the map generation runs again and again with
// the atoms of one region left out of the model density, and the region's own
// part of each full-cell map is kept (optionally averaged over kicked trials).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

const char* const kWho = "tq_generate_regular_omit_map():";

double*** new_zero_map(const int lo[3], const int hi[3], const char* tag) {
  const long long nx = static_cast<long long>(hi[0]) - lo[0] + 1,
                  ny = static_cast<long long>(hi[1]) - lo[1] + 1,
                  nz = static_cast<long long>(hi[2]) - lo[2] + 1;
  if (nx < 1 || ny < 1 || nz < 1)
    tq_fail(kWho, "The omit region %d..%d, %d..%d, %d..%d is empty.\n", lo[0], hi[0], lo[1], hi[1],
            lo[2], hi[2]);
  // Atoms far outside the cell make a region of many cells: counted before
  // it is asked for, as every map grid is.
  tqmap_check_grid_bytes(kWho, nx, ny, nz, 8.0 * static_cast<double>(nx) * ny * nz);
  double*** m = tq_new_3d_double_array(static_cast<int>(nz), static_cast<int>(ny),
                                       static_cast<int>(nx), tag);
  std::memset(m[0][0], 0, sizeof(double) * static_cast<std::size_t>(nx) * ny * nz);
  return m;
}

// Adds the map tqmap holds (one full cell) over lo..hi into `sum`, whose
// first point is grid point `origin`.
void add_region(double*** sum, const int origin[3], const int lo[3], const int hi[3],
                const tqmap* m, const int n[3]) {
  if (!m->map || m->map_dim[0] != n[2] || m->map_dim[1] != n[1] || m->map_dim[2] != n[0])
    tq_fail(kWho, "The generated map is not one full cell of the grid.\n");
  for (int z = lo[2]; z <= hi[2]; ++z) {
    const int gz = tq_wrap_index(z, n[2]);
    for (int y = lo[1]; y <= hi[1]; ++y) {
      const int gy = tq_wrap_index(y, n[1]);
      double* dst = sum[z - origin[2]][y - origin[1]];
      const double* src = m->map[gz][gy];
      for (int x = lo[0]; x <= hi[0]; ++x) dst[x - origin[0]] += src[tq_wrap_index(x, n[0])];
    }
  }
}

void scale_map(double*** map, const int lo[3], const int hi[3], int need_scale, double* average,
               double* sigma) {
  const std::size_t npt =
      static_cast<std::size_t>(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
  double* v = map[0][0];
  if (need_scale != 1) {
    *average = 0.0;
    *sigma = 1.0;
    return;
  }
  double s = 0.0, ss = 0.0;
  for (std::size_t i = 0; i < npt; ++i) {
    s += v[i];
    ss += v[i] * v[i];
  }
  *average = s / static_cast<double>(npt);
  *sigma = std::sqrt(ss / static_cast<double>(npt));
  if (*sigma > 1e-10) {
    const double f = 1.0 / *sigma;
    for (std::size_t i = 0; i < npt; ++i) v[i] *= f;
  }
}

void multiply(double*** map, const int lo[3], const int hi[3], double f) {
  const std::size_t npt =
      static_cast<std::size_t>(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
  for (std::size_t i = 0; i < npt; ++i) map[0][0][i] *= f;
}

// Kick of one trial: every coordinate moves by (2r - 1) * length from its
// saved value, r a fresh uniform draw, so the kicks have no mean shift.
void kick(molsys* ms, const double* saved, int seed, double length) {
  int s = seed;
  for (int i = 0; i < ms->natom; ++i) {
    ms->coord->x[i] = saved[3 * i] + length * (2.0 * tq_rand_uniform(&s) - 1.0);
    ms->coord->y[i] = saved[3 * i + 1] + length * (2.0 * tq_rand_uniform(&s) - 1.0);
    ms->coord->z[i] = saved[3 * i + 2] + length * (2.0 * tq_rand_uniform(&s) - 1.0);
  }
}

void restore(molsys* ms, const double* saved) {
  for (int i = 0; i < ms->natom; ++i) {
    ms->coord->x[i] = saved[3 * i];
    ms->coord->y[i] = saved[3 * i + 1];
    ms->coord->z[i] = saved[3 * i + 2];
  }
}

}  // namespace

void tq_generate_regular_omit_map() {
  tq_need(tq_get_tqcell(), kWho, "tqcell object has not been created yet \n");
  tqelecden* ed = tq_need(tq_get_tqelecden(), kWho, "tqelecden object has not been created yet \n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), kWho, "tqstructfact object has not been created yet \n");
  tqmap* m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  tqomitmap* om = tq_need(tq_get_tqomitmap(), kWho, "tqomitmap object has not been created yet \n");
  tqgrid* g = tq_need(tq_get_tqgrid(), kWho, "tqgrid object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), kWho, "molsys object has not been created yet \n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), kWho, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqsyspart(), kWho, "tqsyspart object has not been created yet.\n");
  tq_need(tq_get_tqscale(), kWho, "tqscale object has not been created \n");
  const bool any = om->omit_selected || om->comp_count != 0;
  if (any && ms->natom < 1) tq_fail(kWho, "The model has no atoms: there is nothing to omit.\n");
  if (any && om->omit_selected && om->omit_atom_count <= 0 && !om->omit_phased_set)
    tq_fail(kWho, "The omit selection is empty.\n");

  m->u = om->u;
  m->v = om->v;
  m->map_type = om->map_type;
  m->need_scale = 0;
  m->extent = TQ_MAP_EXTENT_UNIT;
  m->kick_method = 1;
  // Omit maps are always made from the model: observed amplitudes with model
  // phases, whatever sources an earlier XMAP chose.
  m->amplitude_source = 2;
  m->phase_source = 2;
  if (!any) return;

  // A list a host program set stays its own: the boxes get flags of their
  // own, and the host's list is back in place when the maps are made.
  int* const host_list = m->excluded_atoms;
  const int host_count = m->nexcluded_atoms;
  m->excluded_atoms = nullptr;
  m->nexcluded_atoms = 0;

  // The density builder already leaves out the atoms flagged in the map
  // record; the omit-region removal on top would take them out twice.
  ed->in_omit = 0;
  const int n[3] = {g->nx, g->ny, g->nz};
  const int trials = om->kick_method == 2 ? om->naverage : 1;
  tq_scratch<double> saved;
  if (om->kick_method == 2) {
    saved.reset(3 * static_cast<std::size_t>(ms->natom), "pgrom_xyz");
    for (int i = 0; i < ms->natom; ++i) {
      saved[3 * i] = ms->coord->x[i];
      saved[3 * i + 1] = ms->coord->y[i];
      saved[3 * i + 2] = ms->coord->z[i];
    }
  }
  auto fresh_flags = [&]() {
    tq_free_array(m->excluded_atoms);
    m->excluded_atoms = tq_alloc_array<int>(ms->natom, "pgrom_ex");
    m->nexcluded_atoms = ms->natom;
    std::memset(m->excluded_atoms, 0, sizeof(int) * static_cast<std::size_t>(ms->natom));
  };
  // The bulk-solvent mask is made from every atom, left out or not, so its
  // structure factors change only when the atoms move: they are made for the
  // first map and for every kicked trial, and the other boxes of an unkicked
  // composite take them as they are (the same mask, the same numbers).
  bool solvent_current = false;
  auto one_map = [&](int trial, bool progress) {
    sf->recompute_fixed = 1;
    if (om->kick_method == 2 || !solvent_current) tf->update_bulksolvent = 1;
    if (om->kick_method == 2) {
      kick(ms, saved.get(), om->kick_seed, om->kick_length);
      if (progress) {
        std::printf("\n");
        std::printf("generate kick omit/composite-map: %-4d", trial);
      }
    }
    tq_generate_map();
    solvent_current = om->kick_method != 2;
  };

  if (om->omit_selected) {
    const int lo[3] = {om->omit_volume_x[0], om->omit_volume_y[0], om->omit_volume_z[0]};
    const int hi[3] = {om->omit_volume_x[1], om->omit_volume_y[1], om->omit_volume_z[1]};
    if (om->omit_map) tq_free_3d_double_array(om->omit_map);
    om->omit_map = nullptr;
    om->omit_map = new_zero_map(lo, hi, "pgrom_om");
    fresh_flags();
    if (om->omit_atom_count > 0) {
      for (int e = 0; e < om->omit_atom_count; ++e)
        if (om->omit_atoms[e] >= 0 && om->omit_atoms[e] < ms->natom)
          m->excluded_atoms[om->omit_atoms[e]] = 1;
    } else {
      set_excluded_atoms_from_vol(m->excluded_atoms, om->omit_phased_x[0], om->omit_phased_x[1],
                                  om->omit_phased_y[0], om->omit_phased_y[1], om->omit_phased_z[0],
                                  om->omit_phased_z[1]);
    }
    for (int t = 1; t <= trials; ++t) {
      one_map(t, true);
      add_region(om->omit_map, lo, lo, hi, m, n);
      tq_free_tqmap_grid();
    }
    if (trials > 1) multiply(om->omit_map, lo, hi, 1.0 / trials);
    scale_map(om->omit_map, lo, hi, om->need_scale, &om->omit_average, &om->omit_sigma);
  }

  if (om->comp_count != 0) {
    const int lo[3] = {om->comp_volume_x[0], om->comp_volume_y[0], om->comp_volume_z[0]};
    const int hi[3] = {om->comp_volume_x[1], om->comp_volume_y[1], om->comp_volume_z[1]};
    if (om->comp_map) tq_free_3d_double_array(om->comp_map);
    om->comp_map = nullptr;
    om->comp_map = new_zero_map(lo, hi, "pgrom_cm");
    fresh_flags();
    const int origin[3] = {om->comp_phased_x[0][0], om->comp_phased_y[0][0],
                           om->comp_phased_z[0][0]};
    for (int b = 0; b < om->comp_count; ++b) {
      // Every box takes its atoms from the unkicked coordinates.
      if (om->kick_method == 2) restore(ms, saved.get());
      std::memset(m->excluded_atoms, 0, sizeof(int) * static_cast<std::size_t>(ms->natom));
      const int blo[3] = {om->comp_phased_x[b][0], om->comp_phased_y[b][0],
                          om->comp_phased_z[b][0]};
      const int bhi[3] = {om->comp_phased_x[b][1], om->comp_phased_y[b][1],
                          om->comp_phased_z[b][1]};
      set_excluded_atoms_from_vol(m->excluded_atoms, blo[0], bhi[0], blo[1], bhi[1], blo[2],
                                  bhi[2]);
      for (int t = 1; t <= trials; ++t) {
        one_map(t, false);
        add_region(om->comp_map, origin, blo, bhi, m, n);
        tq_free_tqmap_grid();
      }
    }
    if (trials > 1) multiply(om->comp_map, lo, hi, 1.0 / trials);
    scale_map(om->comp_map, lo, hi, om->need_scale, &om->comp_average, &om->comp_sigma);
  }

  if (om->kick_method == 2) restore(ms, saved.get());
  tq_free_array(m->excluded_atoms);
  m->excluded_atoms = host_list;
  m->nexcluded_atoms = host_count;
  ed->in_omit = 0;
  // The structure factors were made last with the last box left out (and,
  // with kicks, the solvent from the last trial's coordinates): the next
  // model map makes them again for the model as it is.
  sf->recompute_fixed = 1;
  if (om->kick_method == 2) tf->update_bulksolvent = 1;
}
