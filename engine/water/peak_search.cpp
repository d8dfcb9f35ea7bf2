// Peak search of the water pick-up: strict local maxima of the map held in
// tqmap, refined by parabolas, kept when high enough and placed well against
// the model atoms (within dist_max of some atom, no nearer than dist_min to a
// non-polar atom or h_min to N or O).
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "water/water.hpp"

namespace {

// Active atoms sorted into boxes of the map box, one list per box for the
// non-polar atoms and one for N and O. A box spans at least `reach` across
// each pair of its faces, so every atom within `reach` of a point lies in the
// 27 boxes around the point's box. Atoms outside the map are clamped into
// the edge boxes: that only adds candidates, never hides one.
struct atom_boxes {
  // Boxes per axis, grid steps per box and the first grid index of the map, for x, y and z. All
  // three must be set before build_boxes runs or a box is looked up, since the lookups divide by
  // bw and clamp to nb - 1.
  int nb[3] = {0, 0, 0};
  int bw[3] = {1, 1, 1};
  int lo[3] = {0, 0, 0};
  // The atoms of box i are list[start[i]] up to, but not including, list[start[i + 1]]. Each start
  // array therefore has one entry more than there are boxes, and an empty box has two equal
  // starts.
  tq_scratch<int> start_hy, list_hy, start_hb, list_hb;

  int box_of_grid(int axis, int g) const {
    return std::clamp((g - lo[axis]) / bw[axis], 0, nb[axis] - 1);
  }
  // Takes a fraction of the cell, with n the grid points along the whole cell edge and not along
  // the map. With n = 100, lo = 10 and bw = 4, f = 0.275 is 17.5 steps past lo, cut to 17, which
  // is box 4.
  int box_of_frac(int axis, double f, int n) const {
    const double g = std::trunc((f - static_cast<double>(lo[axis]) / n) * n);
    if (!(g >= 0.0)) return 0;  // also NaN
    // The upper limit is tested as a double, because converting a value too large for an int is
    // undefined.
    if (g >= static_cast<double>(nb[axis]) * bw[axis]) return nb[axis] - 1;
    return std::clamp(static_cast<int>(g) / bw[axis], 0, nb[axis] - 1);
  }
  // x runs fastest, then y, then z: with nb = {4, 3, 2}, box (1, 2, 1) is (1 * 3 + 2) * 4 + 1 = 21
  // of 0..23.
  int flat(int bx, int by, int bz) const { return (bz * nb[1] + by) * nb[0] + bx; }
};

// Waters follow the natom_nonwater other atoms, and water_kept is indexed from the first water.
// Without that array every water counts as active.
bool atom_active(const molsys* ms, int i) {
  if (i < ms->natom_nonwater) return true;
  const int16_t* kept = ms->atominfo ? ms->atominfo->water_kept : nullptr;
  return !kept || kept[i - ms->natom_nonwater] != 0;
}

// A counting sort in two passes: count the atoms per box, turn the counts into starts, then drop
// each atom index into its slot. Needs b.lo, b.bw and b.nb filled in.
void build_boxes(atom_boxes& b, const molsys* ms, const tqcell* cell, const int n[3]) {
  const int nbox = b.nb[0] * b.nb[1] * b.nb[2];
  // -1 marks an inactive atom, which the second pass then skips.
  std::vector<int> box(static_cast<std::size_t>(ms->natom), -1);
  tq_scratch<int> cnt_hy(nbox + 1, "pspom_nhy"), cnt_hb(nbox + 1, "pspom_nhb");
  std::fill(cnt_hy.begin(), cnt_hy.end(), 0);
  std::fill(cnt_hb.begin(), cnt_hb.end(), 0);
  const double* m = cell->orth2frac;
  const int16_t* hbond = ms->atominfo ? ms->atominfo->hbond : nullptr;
  int nhy = 0, nhb = 0;
  for (int i = 0; i < ms->natom; ++i) {
    if (!atom_active(ms, i)) continue;
    const double x = ms->coord->x[i], y = ms->coord->y[i], z = ms->coord->z[i];
    const double f[3] = {m[0] * x + m[1] * y + m[2] * z + m[3],
                         m[4] * x + m[5] * y + m[6] * z + m[7],
                         m[8] * x + m[9] * y + m[10] * z + m[11]};
    const int bi = b.flat(b.box_of_frac(0, f[0], n[0]), b.box_of_frac(1, f[1], n[1]),
                          b.box_of_frac(2, f[2], n[2]));
    box[i] = bi;
    // Without atominfo or its hbond array every atom goes to the non-polar lists, and so is held
    // to dist_min.
    if (hbond && hbond[i]) {
      // Counted one place up, so that the running sum below leaves in entry i the number of atoms
      // in the boxes before i.
      ++cnt_hb[bi + 1];
      ++nhb;
    } else {
      ++cnt_hy[bi + 1];
      ++nhy;
    }
  }
  // Counts of 2, 0 and 3 are held as {0, 2, 0, 3} and become {0, 2, 2, 5}: box 1 is empty and box
  // 2 starts at 2.
  for (int i = 0; i < nbox; ++i) {
    cnt_hy[i + 1] += cnt_hy[i];
    cnt_hb[i + 1] += cnt_hb[i];
  }
  b.start_hy.reset(nbox + 1, "pspom_ahy");
  b.start_hb.reset(nbox + 1, "pspom_ahb");
  // The starts are copied out before the fill, which uses cnt_hy and cnt_hb as write positions and
  // moves them on.
  std::copy(cnt_hy.begin(), cnt_hy.end(), b.start_hy.begin());
  std::copy(cnt_hb.begin(), cnt_hb.end(), b.start_hb.begin());
  b.list_hy.reset(nhy, "pspom_ahyp");
  b.list_hb.reset(nhb, "pspom_ahbp");
  for (int i = 0; i < ms->natom; ++i) {
    if (box[i] < 0) continue;
    // This must split the atoms exactly as the counting pass did, or the slots reserved for each
    // box no longer fit.
    if (hbond && hbond[i])
      b.list_hb[cnt_hb[box[i]]++] = i;
    else
      b.list_hy[cnt_hy[box[i]]++] = i;
  }
}

}  // namespace

// Hands back parallel arrays of *count entries, allocated here and left to the caller; with no
// peak taken they stay null.
void tq_search_peaks_on_map(int** ig, int** jg, int** kg, double** xc, double** yc, double** zc,
                            double** ed, int* count, int** nbl, int** nbh) {
  const char* who = " tq_search_peaks_on_map():";
  molsys* ms = tq_need(tq_get_molsys(), who, " molsys object does not exist yet. \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, " tqcell object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, " tqgrid object has not been created yet \n");
  tq_need(tq_get_tqsubgrid(), who, " tqsubgrid object has not been created yet \n");
  tqwater* w = tq_need(tq_get_tqwater(), who, " tqwater object has not been created yet \n");
  tqmap* tm = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  if (!tm->map) tq_fail(who, " map has not been created yet for seaching peaks. \n");

  *count = 0;
  *ig = *jg = *kg = *nbl = *nbh = nullptr;
  *xc = *yc = *zc = *ed = nullptr;

  // The map is always the grid tqmap holds, whether or not the FFT ran in
  // pieces: the synthesis leaves the whole bounded map there.
  const int lo[3] = {tm->nxbound[0], tm->nybound[0], tm->nzbound[0]};
  const int hi[3] = {tm->nxbound[1], tm->nybound[1], tm->nzbound[1]};
  // Bounds are inclusive, hence the + 1. map_dim is ordered z, y, x, like the indices of
  // map[k][j][i].
  const int dim[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
  if (dim[0] != tm->map_dim[2] || dim[1] != tm->map_dim[1] || dim[2] != tm->map_dim[0])
    tq_fail(who, " map bounds (%d x %d x %d) do not match the map grid (%d x %d x %d). \n", dim[0],
            dim[1], dim[2], tm->map_dim[2], tm->map_dim[1], tm->map_dim[0]);
  const int n[3] = {grid->nx, grid->ny, grid->nz};
  double ss = 0.0;
  for (int k = 0; k < dim[2]; ++k)
    for (int j = 0; j < dim[1]; ++j)
      for (int i = 0; i < dim[0]; ++i) ss += tm->map[k][j][i] * tm->map[k][j][i];
  // The root mean square is about zero; no mean is subtracted. The product of the sizes is formed
  // in double so it cannot overflow an int.
  double rms = std::sqrt(ss / (static_cast<double>(dim[0]) * dim[1] * dim[2]));
  // An all-zero map would otherwise give a threshold of zero whatever thresh_hold is.
  if (rms < 1e-10) rms = 1e-10;
  const double threshold = rms * w->thresh_hold;

  // Boxes sized from the largest distance any test needs.
  const double reach = std::max({w->dist_max, w->h_min, w->dist_min});
  atom_boxes boxes;
  const double plane[3] = {cell->delta[0] * grid->sx, cell->omega[0] * grid->sy,
                           cell->theta[0] * grid->sz};
  for (int a = 0; a < 3; ++a) {
    boxes.lo[a] = lo[a];
    // The + 1 makes a box wider than reach even after the cut to int: reach 3.5 over a spacing of
    // 0.6 gives 5 + 1 = 6 steps, or 3.6.
    boxes.bw[a] = static_cast<int>(reach / plane[a]) + 1;
    // Rounded up so that a partly filled last box is counted: 50 points in boxes of 6 make 9
    // boxes, the last with 2 points.
    boxes.nb[a] = (dim[a] + boxes.bw[a] - 1) / boxes.bw[a];
  }
  build_boxes(boxes, ms, cell, n);

  const double* f2o = cell->frac2orth;
  const double dmax2 = w->dist_max * w->dist_max;
  const double dmin2 = w->dist_min * w->dist_min;
  const double hmin2 = w->h_min * w->h_min;
  const bool ligscreen = w->ligscreen != 0;
  const double* ax = ms->coord->x;
  const double* ay = ms->coord->y;
  const double* az = ms->coord->z;

  // The number of peaks is known only after the scan, so they are gathered in buckets and copied
  // to arrays of exact size later.
  tqintbucket* bi = tq_create_int_bucket(8000, 50);
  tqintbucket* bj = tq_create_int_bucket(8000, 50);
  tqintbucket* bk = tq_create_int_bucket(8000, 50);
  tqdoublebucket* bx = tq_create_double_bucket(8000, 50);
  tqdoublebucket* by = tq_create_double_bucket(8000, 50);
  tqdoublebucket* bz = tq_create_double_bucket(8000, 50);
  tqdoublebucket* bh = tq_create_double_bucket(8000, 50);
  tqintbucket* bf = tq_create_int_bucket(8000, 50);
  int taken = 0;

  tq_scan_map_peaks(tm->map, lo, hi, n, threshold, w->negative_ok != 0, [&](const tq_grid_peak& p) {
    const double px = f2o[0] * p.frac[0] + f2o[1] * p.frac[1] + f2o[2] * p.frac[2] + f2o[3];
    const double py = f2o[4] * p.frac[0] + f2o[5] * p.frac[1] + f2o[6] * p.frac[2] + f2o[7];
    const double pz = f2o[8] * p.frac[0] + f2o[9] * p.frac[1] + f2o[10] * p.frac[2] + f2o[11];
    const int cb[3] = {boxes.box_of_grid(0, p.index[0]), boxes.box_of_grid(1, p.index[1]),
                       boxes.box_of_grid(2, p.index[2])};
    auto d2 = [&](int a) {
      const double dx = ax[a] - px, dy = ay[a] - py, dz = az[a] - pz;
      return dx * dx + dy * dy + dz * dz;
    };
    // Near test, then the two contact tests (strictly closer atoms reject).
    int near = 0, clash = 0;
    // The neighbour range is cut at the edges of the map and not wrapped round, so no box is
    // visited twice.
    for (int zb = std::max(cb[2] - 1, 0); zb <= std::min(cb[2] + 1, boxes.nb[2] - 1); ++zb)
      for (int yb = std::max(cb[1] - 1, 0); yb <= std::min(cb[1] + 1, boxes.nb[1] - 1); ++yb)
        for (int xb = std::max(cb[0] - 1, 0); xb <= std::min(cb[0] + 1, boxes.nb[0] - 1); ++xb) {
          const int f = boxes.flat(xb, yb, zb);
          for (int q = boxes.start_hy[f]; q < boxes.start_hy[f + 1]; ++q) {
            const double d = d2(boxes.list_hy[q]);
            // The two tests are independent, and one atom can set both: with dist_max 3.5 and
            // dist_min 3.0, an atom at 2.5 is near but also clashes, so the peak fails.
            if (d <= dmax2) near = 1;
            if (d < dmin2) clash = 1;
          }
          for (int q = boxes.start_hb[f]; q < boxes.start_hb[f + 1]; ++q) {
            const double d = d2(boxes.list_hb[q]);
            if (d <= dmax2) near = 1;
            if (d < hmin2) clash = 1;
          }
        }
    const int flag = near && !clash ? 1 : 0;
    // Under ligscreen a badly placed peak is still stored, with flag 0, and so counts towards
    // *count.
    if (!flag && !ligscreen) return;
    // Each stored peak adds one entry to each of the eight buckets; reading them back in step
    // relies on that.
    tq_insert_int_bucket(bi, p.index[0]);
    tq_insert_int_bucket(bj, p.index[1]);
    tq_insert_int_bucket(bk, p.index[2]);
    tq_insert_double_bucket(bx, px);
    tq_insert_double_bucket(by, py);
    tq_insert_double_bucket(bz, pz);
    tq_insert_double_bucket(bh, p.height);
    tq_insert_int_bucket(bf, flag);
    ++taken;
  });

  *count = taken;
  if (taken > 0) {
    *ig = tq_alloc_array<int>(taken, "pspom_ig");
    *jg = tq_alloc_array<int>(taken, "pspom_jg");
    *kg = tq_alloc_array<int>(taken, "pspom_kg");
    *xc = tq_alloc_array<double>(taken, "pspom_xc");
    *yc = tq_alloc_array<double>(taken, "pspom_yc");
    *zc = tq_alloc_array<double>(taken, "pspom_zc");
    *ed = tq_alloc_array<double>(taken, "pspom_ed");
    *nbl = tq_alloc_array<int>(taken, "pspom_nbl");
    *nbh = tq_alloc_array<int>(taken, "pspom_nbh");
    // Reading has to start again from the first entry, so the buckets are rewound after filling.
    for (tqintbucket* b : {bi, bj, bk, bf}) tq_rewind_int_bucket(b);
    for (tqdoublebucket* b : {bx, by, bz, bh}) tq_rewind_double_bucket(b);
    for (int q = 0; q < taken; ++q) {
      tq_get_next_int_bucket(bi, &(*ig)[q]);
      tq_get_next_int_bucket(bj, &(*jg)[q]);
      tq_get_next_int_bucket(bk, &(*kg)[q]);
      tq_get_next_double_bucket(bx, &(*xc)[q]);
      tq_get_next_double_bucket(by, &(*yc)[q]);
      tq_get_next_double_bucket(bz, &(*zc)[q]);
      tq_get_next_double_bucket(bh, &(*ed)[q]);
      // nbh carries the placement flag, while nbl starts at 1 for every peak.
      tq_get_next_int_bucket(bf, &(*nbh)[q]);
      (*nbl)[q] = 1;
    }
  }
  for (tqintbucket* b : {bi, bj, bk, bf}) tq_delete_int_bucket(b);
  for (tqdoublebucket* b : {bx, by, bz, bh}) tq_delete_double_bucket(b);

  // The screen gets nbl but not nbh, and the plain rms rather than the threshold. It runs last,
  // once the arrays are filled.
  if (ligscreen)
    tq_water_screen(taken, *xc, *yc, *zc, *ed, *ig, *jg, *kg, *nbl, tm->map, rms, lo[0], hi[0],
                    lo[1], hi[1], lo[2], hi[2]);
}
