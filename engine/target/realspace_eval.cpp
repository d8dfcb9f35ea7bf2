// Real-space target: the entry that takes value, gradient and Hessian
// requests, and the driver that prepares the box (map copies, flags, largest
// blob, smoothing, scales) and computes the value, R and the gradient.
#include <cmath>

#include "maps/maps.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/realspace_atoms.hpp"

using namespace tq_rs;

namespace {

tq_omit_map_source g_omit_map = nullptr;

// A per-atom result array: kept while it exists, made zeroed otherwise.
void ensure_zeroed(double*& p, int n, const char* tag) {
  if (p || n <= 0) return;
  p = tq_alloc_array<double>(n, tag);
  for (int i = 0; i < n; ++i) p[i] = 0.0;
}

// The source map of the evaluation: its grid and inclusive bounds.
struct source_map {
  double*** grid;
  int lo[3], hi[3];  // x, y, z
};

source_map pick_source(const char* who, const tqrealtarget* rt, tqmap* map) {
  source_map s{};
  if (rt->map_source == TQ_REALSPACE_FROM_MAP) {
    if (!map->map) tq_fail(who, "%s", "map has not been generated yet.\n");
    s.grid = map->map;
    s.lo[0] = map->nxbound[0];
    s.hi[0] = map->nxbound[1];
    s.lo[1] = map->nybound[0];
    s.hi[1] = map->nybound[1];
    s.lo[2] = map->nzbound[0];
    s.hi[2] = map->nzbound[1];
  } else if (rt->map_source == TQ_REALSPACE_FROM_OMIT_MAP) {
    // With no omit-map record ever made, the stop its source gives without one.
    if (!g_omit_map) tq_fail(who, "tqomitmap object has not been created yet \n");
    s.grid = g_omit_map(who, s.lo, s.hi);
    if (!s.grid) tq_fail(who, "%s", "omit map has not been generated yet.\n");
  } else {
    tq_fail(who, "%s", "Donot understand the map source. \n");
  }
  return s;
}

// The box around the refined atoms, which the source grid's own bounds must
// cover (the map record's bounds are checked by the box itself).
void place_box(const char* who, tqrealtarget* rt, const source_map& src) {
  int b[6];
  tq_set_realspace_box(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  for (int k = 0; k < 3; ++k)
    if (b[2 * k] < src.lo[k] || b[2 * k + 1] > src.hi[k])
      tq_fail(who,
              "Real space refinement box:[%4d:%4d %4d:%4d %4d:%4d]"
              "is not covered by the omit map boundary:[%4d:%4d %4d:%4d %4d:%4d]",
              b[0], b[1], b[2], b[3], b[4], b[5], src.lo[0], src.hi[0], src.lo[1], src.hi[1],
              src.lo[2], src.hi[2]);
  rt->box_xlo = b[0];
  rt->box_xhi = b[1];
  rt->box_ylo = b[2];
  rt->box_yhi = b[3];
  rt->box_zlo = b[4];
  rt->box_zhi = b[5];
}

// The box's copies of the source map (target and work map), every point a
// target point; the scales of an old box go.
void copy_box_maps(tqrealtarget* rt, const source_map& src, const box_limits& bx) {
  const int Nz = bx.nz(), Ny = bx.ny(), Nx = bx.nx();
  tq_calc_box_rms_mean(src.lo[2], src.hi[2], src.lo[1], src.hi[1], src.lo[0], src.hi[0], src.grid,
                       &rt->map_rms, &rt->map_mean);
  if (rt->target_map) tq_free_3d_double_array(rt->target_map);
  rt->target_map = tq_new_3d_double_array(Nz, Ny, Nx, "pcrfd_tm");
  if (rt->work_map) tq_free_3d_double_array(rt->work_map);
  rt->work_map = tq_new_3d_double_array(Nz, Ny, Nx, "pcrfd_tmm");
  if (rt->grid_marker) tq_free_3d_short_array(rt->grid_marker);
  rt->grid_marker = tq_new_3d_short_array(Nz, Ny, Nx, "pcrfd_gpn");
  // The scales belong to the old box: the rescale below remakes them.
  if (rt->grid_scale) tq_free_3d_double_array(rt->grid_scale);
  if (rt->grid_offset) tq_free_3d_double_array(rt->grid_offset);
  rt->grid_scale = rt->grid_offset = nullptr;
  rt->need_scaling = 1;
  for (int z = bx.zlo; z <= bx.zhi; ++z)
    for (int y = bx.ylo; y <= bx.yhi; ++y)
      for (int x = bx.xlo; x <= bx.xhi; ++x) {
        const double v = src.grid[z - src.lo[2]][y - src.lo[1]][x - src.lo[0]];
        rt->target_map[z - bx.zlo][y - bx.ylo][x - bx.xlo] = v;
        rt->work_map[z - bx.zlo][y - bx.ylo][x - bx.xlo] = v;
        rt->grid_marker[z - bx.zlo][y - bx.ylo][x - bx.xlo] = 1;
      }
}

// Points the model's other atoms claim leave the work map and the targets.
void clear_flagged_points(tqrealtarget* rt, const box_limits& bx) {
  const int Nz = bx.nz(), Ny = bx.ny(), Nx = bx.nx();
  int16_t*** flag = tq_new_3d_short_array(Nz, Ny, Nx, "pcrfd_mf");
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) flag[z][y][x] = 0;
  tq_calc_targetmap_flag(bx.zlo, bx.zhi, bx.ylo, bx.yhi, bx.xlo, bx.xhi, flag);
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x)
        if (flag[z][y][x]) {
          rt->work_map[z][y][x] = 0.0;
          rt->grid_marker[z][y][x] = 0;
        }
  tq_free_3d_short_array(flag);
}

// The overall line and the per-point scales of the work map against the model.
void rescale(tqrealtarget* rt, const box_limits& bx, double*** model) {
  const int Nz = bx.nz(), Ny = bx.ny(), Nx = bx.nx();
  tq_fit_box_linear(bx.zlo, bx.zhi, bx.ylo, bx.yhi, bx.xlo, bx.xhi, rt->work_map, model,
                    &rt->overall_scale, &rt->overall_offset);
  if (rt->grid_scale) tq_free_3d_double_array(rt->grid_scale);
  if (rt->grid_offset) tq_free_3d_double_array(rt->grid_offset);
  rt->grid_scale = tq_new_3d_double_array(Nz, Ny, Nx, "pcrfd_mgss");
  rt->grid_offset = tq_new_3d_double_array(Nz, Ny, Nx, "pcrfd_mgsk");
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) rt->grid_scale[z][y][x] = rt->grid_offset[z][y][x] = 0.0;
  tq_scale_map_grid_points(rt->overall_scale, rt->overall_offset, model);
  rt->need_scaling = 0;
}

// diff = scaled map - model on the target points (0 elsewhere); the sums of
// diff^2 and (map + model)^2.
void difference_map(const tqrealtarget* rt, const box_limits& bx, double*** model, double*** diff,
                    double* s1, double* s2) {
  for (int z = 0; z < bx.nz(); ++z)
    for (int y = 0; y < bx.ny(); ++y)
      for (int x = 0; x < bx.nx(); ++x) {
        if (rt->grid_marker[z][y][x] != 0) {
          const double m =
              rt->grid_scale[z][y][x] * rt->work_map[z][y][x] + rt->grid_offset[z][y][x];
          const double t = model[z][y][x];
          const double d = m - t;
          *s1 += d * d;
          *s2 += (m + t) * (m + t);
          diff[z][y][x] = d;
        } else {
          diff[z][y][x] = 0.0;
        }
      }
}

}  // namespace

void tq_set_omit_map_source(tq_omit_map_source source) {
  g_omit_map = source;
}

void tq_calc_realt_fgh_driver() {
  const char* who = "tq_calc_realt_fgh_driver()";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqrealtarget* rt =
      tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  tqminimizer* mn =
      tq_need(tq_get_tqminimizer(), who, "The minimizer system has not been created yet.\n");
  tqmap* map = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet. \n");
  const source_map src = pick_source(who, rt, map);
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, " tqradcut object has not been created yet \n");
  if (rt->need_box || mn->need_temp_min) {
    tq_calc_tqradcut();
    rc->update_flag = 0;
  }
  tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqrfactor* rf = tq_need(tq_get_tqrfactor(), who, " tqrfactor object has not been created yet.\n");

  if (rt->need_box) place_box(who, rt, src);
  const box_limits bx{rt->box_zlo, rt->box_zhi, rt->box_ylo, rt->box_yhi, rt->box_xlo, rt->box_xhi};
  const int Nz = bx.nz(), Ny = bx.ny(), Nx = bx.nx();
  if (rt->need_box) {
    copy_box_maps(rt, src, bx);
    if (rt->mlevel >= 1) clear_flagged_points(rt, bx);
    if (rt->mlevel >= 2) tq_sort_out_largest_blob();
    if (rt->mlevel >= 3) tq_smooth_map_neighbor();
    rt->need_box = 0;
  }

  double*** model = tq_new_3d_double_array(Nz, Ny, Nx, "pcrfd_df");
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) model[z][y][x] = 0.0;
  tq_calc_box_density(bx.zlo, bx.zhi, bx.ylo, bx.yhi, bx.xlo, bx.xhi, model);
  if (rt->need_scaling || !rt->grid_scale || !rt->grid_offset) rescale(rt, bx, model);

  double*** diff = tq_new_3d_double_array(Nz, Ny, Nx, "pcrfd_mf");
  double s1 = 0.0, s2 = 0.0;
  difference_map(rt, bx, model, diff, &s1, &s2);
  rf->rfree = -1.0;
  // Without a target point (or with map and model zero on all of them) R has
  // no value: it is reported absent.
  rf->r = s2 > 0.0 ? s1 / s2 : -1.0;
  tf->target_ref = s1;
  if (tf->need_gxyz || tf->need_gb || tf->need_go)
    tq_calc_real_gradient(tf->need_gxyz, tf->need_gb, tf->need_go, bx.zlo, bx.zhi, bx.ylo, bx.yhi,
                          bx.xlo, bx.xhi, diff);
  tq_free_3d_double_array(model);
  tq_free_3d_double_array(diff);
}

void tq_calc_target_real_fgh_impl(int* value, int* gradient, int* hessian) {
  const char* who = "tq_calc_target_real_fgh_impl():";
  tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tqminimizer* mn =
      tq_need(tq_get_tqminimizer(), who, "The minimizer system has not been created yet.\n");
  if (std::fabs(tf->sw) <= 1e-5) return;
  tf->calc_f = *value;
  tf->calc_g = *gradient;
  tf->calc_h = *hessian;
  if (tf->calc_g || tf->calc_h) tf->calc_f = 1;
  tf->need_gxyz = tf->calc_g && mn->need_xyz_min ? 1 : 0;
  tf->need_gb = tf->calc_g && mn->need_temp_min ? 1 : 0;
  tf->need_go = tf->calc_g && mn->need_occ_min ? 1 : 0;
  tf->need_hxyz = tf->calc_h && mn->need_xyz_min ? 1 : 0;
  tf->need_hb = tf->calc_h && mn->need_temp_min ? 1 : 0;
  tf->need_ho = tf->calc_h && mn->need_occ_min ? 1 : 0;

  // Arrays made for another atom system are remade (zeroed) at its size.
  const int natom = ms->natom;
  if (tf->natom_alloc != natom || tf->niso_alloc != ab->niso || tf->naniso_alloc != ab->naniso) {
    const bool any =
        tf->gxyz || tf->gb || tf->gu || tf->go || tf->hxyz || tf->ho || tf->hu || tf->huo;
    if (any) tq_free_tqtargetfunc_atom_arrays(tf);
  }
  if (tf->need_gxyz) ensure_zeroed(tf->gxyz, 3 * natom, "pctrfi_gxyz");
  if (tf->need_gb) {
    ensure_zeroed(tf->gb, ab->niso, "pctrfi_gb");
    ensure_zeroed(tf->gu, 6 * ab->naniso, "pctrfi_gu");
  }
  if (tf->need_go) ensure_zeroed(tf->go, natom, "pctrfi_go");
  if (tf->need_hxyz) ensure_zeroed(tf->hxyz, 3 * natom, "pctrfi_hxyz");
  if (tf->need_ho) ensure_zeroed(tf->ho, natom, "pctrfi_ho");
  if (tf->need_hb) ensure_zeroed(tf->hu, 3 * natom, "pctrfi_hu");
  if (tf->need_ho && tf->need_hb) ensure_zeroed(tf->huo, natom, "pctrfi_huo");
  tf->natom_alloc = natom;
  tf->niso_alloc = ab->niso;
  tf->naniso_alloc = ab->naniso;
  tq_calc_realt_fgh_driver();
}

void tq_calc_target_real_fgh(int* value, int* gradient, int* hessian) {
  tq_calc_target_real_fgh_impl(value, gradient, hessian);
}
