// The bulk-solvent model built on the asymmetric-unit box instead of the
// whole cell: a 16-bit mask over the box only, expanded over the cell through
// the space-group operators (on the grid, in integers) when the density is
// made. Nothing in the engine calls this route; it gives the same solvent
// structure factors as the whole-cell route when the shrink step is off.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/bulk_solvent_geom.hpp"
#include "model/model.hpp"

namespace {

// The operators on the grid: rotations rounded to integers (ties to even) and
// translations in grid steps.
struct int_opers {
  int n = 0;
  // Nine integers per operator, row by row: the element in row i and column j of operator k sits
  // at k * 9 + i * 3 + j. The translations use three per operator, at k * 3 + i.
  tq_scratch<int> rot;
  tq_scratch<int> trans;
  int_opers(const tqspg* spg, int nx, int ny, int nz, const char* rtag, const char* ttag)
      : n(spg->n_symm_opers) {
    // At least one operator's worth of space is requested, so a count of zero still gives a valid
    // allocation; the loop below then fills nothing.
    rot.reset(static_cast<std::size_t>(n > 0 ? n : 1) * 9, rtag);
    trans.reset(static_cast<std::size_t>(n > 0 ? n : 1) * 3, ttag);
    const int sizes[3] = {nx, ny, nz};
    for (int k = 0; k < n; ++k) {
      const double* m = spg->symm_oper_matrix[k];
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
          rot[k * 9 + i * 3 + j] = static_cast<int>(std::nearbyint(m[i * 4 + j]));
        // The source rows hold four numbers, the fourth being the translation as a fraction of the
        // cell. A translation of 0.5 on an axis of 48 points becomes 24 steps.
        trans[k * 3 + i] = static_cast<int>(std::nearbyint(m[i * 4 + 3] * sizes[i]));
      }
    }
  }
};

// Point counts of the box, used as exclusive upper bounds: valid indices run from 0 to xhi - 1,
// and likewise for y and z.
struct asu_box {
  int xhi, yhi, zhi;
};

asu_box box_of(const tqasu* asu) {
  return {asu->nxup, asu->nyup, asu->nzup};
}

// The mask must have been made for the current box.
void check_mask_box(const char* who, const tqsolvent* sv, const asu_box& b) {
  // Readers index the mask by the current box, so a box changed since the mask was made would lead
  // to reads outside the array or at the wrong points. The message gives the sizes in z, y, x
  // order, as the mask is indexed.
  if (sv->asu_mask_nx != b.xhi || sv->asu_mask_ny != b.yhi || sv->asu_mask_nz != b.zhi)
    tq_fail(who, "The mask was made for a box of %d x %d x %d points, not %d x %d x %d \n",
            sv->asu_mask_nz, sv->asu_mask_ny, sv->asu_mask_nx, b.zhi, b.yhi, b.xhi);
}

// Mask value of any cell point: at the point when it lies in the box, else
// at its representative in the box.
struct cell_lookup {
  // Held by reference, so the operators must outlive the lookup; the callers keep both as locals
  // of one function, operators first.
  const int_opers& ops;
  asu_box b;
  int nx, ny, nz;
  int16_t*** mask;
  // Coordinates must already lie in the cell, from 0 to nx - 1 and so on. Only the upper bounds of
  // the box are tested, so a negative index would pass straight to the array; callers that step
  // off a face wrap first.
  int16_t at(int x, int y, int z) const {
    if (x < b.xhi && y < b.yhi && z < b.zhi) return mask[z][y][x];
    int ox, oy, oz;
    tq_get_asubox_grid_point(ops.n, ops.rot.get(), ops.trans.get(), b.xhi, b.yhi, b.zhi, nx, ny, nz,
                             x, y, z, &ox, &oy, &oz);
    return mask[oz][oy][ox];
  }
};

void free_eden_if_owned(tqelecden* ed) {
  // The pointer may alias the fine or coarse density, which this record also holds. An alias is
  // only dropped, since freeing it would leave the other pointer dangling.
  if (ed->eden && ed->eden != ed->fine_eden && ed->eden != ed->coarse_eden)
    tq_free_3d_double_array(ed->eden);
  ed->eden = nullptr;
}

// `eden` of nplane x nrow x ncol, remade when absent or of other sizes.
void ensure_eden(tqelecden* ed, int np, int nr, int nc, const char* tag) {
  // A density of matching size is reused with its old contents, so callers must clear it before
  // setting points.
  if (ed->eden && ed->nplane == np && ed->nrow == nr && ed->ncol == nc) return;
  free_eden_if_owned(ed);
  ed->eden = tq_new_3d_double_array(np, nr, nc, tag);
  ed->nplane = np;
  ed->nrow = nr;
  ed->ncol = nc;
}

// Borrowed pointers to the shared objects; nothing here is freed through them.
struct builder_records {
  tqgrid* grid;
  tqsubgrid* sub;
  tqelecden* ed;
  tqsolvent* sv;
  tqasu* asu;
  tqspg* spg;
};

// The checks of the three density builders, in their order.
builder_records builder_fetch(bool need_spg) {
  const char* who = "tq_assign_solv_elec_den_map():";
  // Value initialisation leaves spg null, and it stays null unless need_spg is set, so only
  // callers that ask for it may use it.
  builder_records r{};
  tq_need(tq_get_tqcell(), who, "Tolvek: cell object has not been created yet \n");
  r.grid = tq_need(tq_get_tqgrid(), who, " tqgrid object has not been created yet \n");
  r.sub = tq_need(tq_get_tqsubgrid(), who, " tqsubgrid object has not been created yet \n");
  r.ed = tq_need(tq_get_tqelecden(), who, " tqelecden object has not been created yet \n");
  r.sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  tq_need(r.sv->asu_mask, who, " mask on grid points have not been set up yet. \n");
  r.asu = tq_need(tq_get_tqasu(), who, " tqasu object has not been created yet. \n");
  // Expanding the box over the cell takes the operators, while the builder that stays inside the
  // box takes the classification marks instead. Each caller is held only to what it reads.
  if (need_spg) {
    r.spg = tq_need(tq_get_tqspg(), who, " tqspg object has not been created yet \n");
  } else {
    tq_need(r.asu->asu_grid_mark, who, " ASU grid points have not been sorted out yet. \n");
  }
  check_mask_box(who, r.sv, box_of(r.asu));
  return r;
}

// Sub-grid mode of the x-major builders: for every sub-grid (i, j, k), k
// fastest, the grid of tqelecden (gx x gy x gz) gets 1.0 at the points of the
// sub-grid where solvent(x, y, z) holds (x < xe, y < ye, z < ze), and is
// written to scratch unit 10 as the next record, numbered from 1.
template <typename Solvent>
void write_solvent_subgrids(const char* who, const builder_records& r, int xe, int ye, int ze,
                            Solvent solvent) {
  const tqsubgrid* sub = r.sub;
  const int nsx = sub->nsubx, nsy = sub->nsuby, nsz = sub->nsubz;
  const int gx = sub->ngx, gy = sub->ngy, gz = sub->ngz;
  // Besides rejecting empty sub-grids, this keeps the writes below in bounds: with x < xe <= nsx *
  // gx, the index (x - i) / nsx is below gx. The products are formed as long so that they do not
  // overflow int.
  if (nsx <= 0 || nsy <= 0 || nsz <= 0 || gx <= 0 || gy <= 0 || gz <= 0 ||
      static_cast<long>(nsx) * gx < std::max(xe, r.grid->nx) ||
      static_cast<long>(nsy) * gy < std::max(ye, r.grid->ny) ||
      static_cast<long>(nsz) * gz < std::max(ze, r.grid->nz))
    tq_fail(who,
            "Sub-grids %d x %d x %d of %d x %d x %d points do not cover the grid "
            "%d x %d x %d \n",
            nsx, nsy, nsz, gx, gy, gz, r.grid->nx, r.grid->ny, r.grid->nz);
  const long nrec = static_cast<long>(gx) * gy * gz;
  // The record length is handed to the scratch routines as an int, so a larger count could not be
  // passed on intact.
  if (nrec > INT_MAX) tq_fail(who, "A sub-grid of %ld points is too large \n", nrec);
  tq_scratch10_open(static_cast<int>(nrec));
  ensure_eden(r.ed, gx, gy, gz, "pasedm_ed");
  // The array is cleared and written as one run of nrec doubles from its first element, with z
  // varying fastest.
  double* e = r.ed->eden[0][0];
  int record = 0;
  for (int i = 0; i < nsx; ++i)
    for (int j = 0; j < nsy; ++j)
      for (int k = 0; k < nsz; ++k) {
        // One buffer serves every record and the loops below only ever set 1.0, so without
        // clearing, the solvent of the previous sub-grid would leak into this one. Points past xe,
        // ye or ze also get their zero here.
        std::memset(e, 0, sizeof(double) * static_cast<std::size_t>(nrec));
        // Sub-grids interleave rather than tile: with nsx = 2, sub-grid i = 1 takes x = 1, 3, 5,
        // and x = 5 lands at index 2.
        for (int x = i; x < xe; x += nsx)
          for (int y = j; y < ye; y += nsy)
            for (int z = k; z < ze; z += nsz)
              if (solvent(x, y, z)) r.ed->eden[(x - i) / nsx][(y - j) / nsy][(z - k) / nsz] = 1.0;
        // The record number works out as i * nsy * nsz + j * nsz + k + 1. With two sub-grids per
        // axis, (1, 0, 1) is record 6.
        tq_scratch10_write(++record, static_cast<int>(nrec), e);
      }
}

}  // namespace

// ---------------------------------------------------------------------------
// Box mask
// ---------------------------------------------------------------------------

void tq_calc_solv_eden_atom(int atom, int x0, int x1, int y0, int y1, int z0, int z1, double fx,
                            double fy, double fz, int16_t*** mask) {
  const char* who = "tq_calc_solv_eden_atom():";
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "Tolvek: grid object has not been created yet \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "Tolvek: cell object has not been created yet \n");
  if (atom < 0 || atom >= ms->natom)
    tq_fail(who, "Atom %d is not one of the %d atoms \n", atom, ms->natom);
  const tq_solvent_geom g = tq_get_solvent_geom(who, cell, grid);
  // The sphere is the atom's own radius plus a probe, ionr for atoms flagged as ions and vdwr for
  // the rest. A radius of 1.7 with a vdwr of 1.4 gives 3.1.
  const double r =
      ms->atominfo->vdw_radius[atom] + (ms->atominfo->ion_flag[atom] ? sv->ionr : sv->vdwr);
  tq_check_solvent_radius(who, atom, r);
  // Marking only ever writes 0, so overlapping spheres can be scanned in any order and give the
  // same mask.
  tq_scan_solvent_sphere(g, r, fx, fy, fz, x0, x1, y0, y1, z0, z1, false,
                         [&](int ix, int iy, int iz) { mask[iz][iy][ix] = 0; });
}

// Starts with every box point as solvent (2) and carves out the atoms by setting 0, one call of
// tq_calc_solv_eden_atom per symmetry image. The mask stays in the solvent object for the shrink
// step and the density builders, which refuse to run without it.
void tq_calc_solv_asu_mask() {
  const char* who = "tq_calc_solv_asu_mask():";
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "Tolvek: cell object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "Tolvek: grid object has not been created yet \n");
  tq_need(tq_get_tqsubgrid(), who, "Tolvek: sub-grid object has not been created yet \n");
  tq_need(tq_get_tqelecden(), who, "Tolvek: electron density object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqspg* spg =
      tq_need(tq_get_tqspg(), who, "Tolvek: space group object has not been created yet \n");
  tqasu* asu = tq_need(tq_get_tqasu(), who, "Tolvek: ASU object has not been created yet \n");
  tq_get_solvent_geom(who, cell, grid);
  if (spg->n_symm_opers <= 0) tq_fail(who, "The space group has not been set up yet \n");
  tq_run_tqasu_checker();
  const asu_box b = box_of(asu);
  const int nops = spg->n_symm_opers;
  tq_scratch<double> xo(static_cast<std::size_t>(nops), "pcsedm_xo");
  tq_scratch<double> yo(static_cast<std::size_t>(nops), "pcsedm_yo");
  tq_scratch<double> zo(static_cast<std::size_t>(nops), "pcsedm_zo");

  // A mask of the right size is kept and refilled; one made for another box is freed, and the
  // sizes are recorded anew with its replacement so that check_mask_box can compare them later.
  if (sv->asu_mask &&
      (sv->asu_mask_nx != b.xhi || sv->asu_mask_ny != b.yhi || sv->asu_mask_nz != b.zhi)) {
    tq_free_3d_short_array(sv->asu_mask);
    sv->asu_mask = nullptr;
  }
  if (!sv->asu_mask) {
    sv->asu_mask = tq_new_3d_short_array(b.zhi, b.yhi, b.xhi, "pcsedm_mask");
    sv->asu_mask_nx = b.xhi;
    sv->asu_mask_ny = b.yhi;
    sv->asu_mask_nz = b.zhi;
  }
  int16_t* pts = sv->asu_mask[0][0];
  const std::size_t npoint = static_cast<std::size_t>(b.xhi) * b.yhi * b.zhi;
  // Mask values are 2 for solvent, 0 for points covered by an atom, and 1 for covered points that
  // the shrink step gives back to the solvent.
  for (std::size_t i = 0; i < npoint; ++i) pts[i] = 2;

  // Declared outside the loops so that the vectors keep their storage from one image to the next.
  std::vector<double> cand[3];
  for (int i = 0; i < ms->natom; ++i) {
    double f[3];
    tq_cell_orth_to_frac(cell, ms->coord->x[i], ms->coord->y[i], ms->coord->z[i], f);
    for (int k = 0; k < 3; ++k) f[k] = tq_reduce_unit(f[k]);
    const double r =
        ms->atominfo->vdw_radius[i] + (ms->atominfo->ion_flag[i] ? sv->ionr : sv->vdwr);
    tq_check_solvent_radius(who, i, r);
    double lim[6];
    // Lower and upper limits per axis, in fractions of the cell, of the box widened for a sphere
    // of radius r. Atoms outside the box can still cover points inside it.
    tq_calc_box_with_asu(r, &lim[0], &lim[1], &lim[2], &lim[3], &lim[4], &lim[5]);
    // Every image of the atom inside the widened box, each operator's image
    // with all its lattice translates there: a box as long as the cell on an
    // axis can hold an image near both of its faces, and a sphere near one
    // face must mark the points near the other as well.
    for (int op = 0; op < nops; ++op) {
      const double* m = spg->symm_oper_matrix[op];
      bool any = true;
      // Stops at the first axis with no translate inside the limits, as the image then cannot be
      // placed at all; the vectors of later axes may be stale, which is why such an operator is
      // skipped below.
      for (int k = 0; k < 3 && any; ++k) {
        const double p = m[k * 4] * f[0] + m[k * 4 + 1] * f[1] + m[k * 4 + 2] * f[2] + m[k * 4 + 3];
        cand[k].clear();
        // Starts from the smallest whole shift that reaches the lower limit. With limits -0.1 and
        // 1.1, p = 1.3 starts at t = -1 and yields only 0.3, while p = 0.05 yields both 0.05 and
        // 1.05.
        for (double t = std::ceil(lim[2 * k] - p); p + t <= lim[2 * k + 1]; t += 1.0)
          cand[k].push_back(p + t);
        any = !cand[k].empty();
      }
      if (!any) continue;
      xo[op] = cand[0][0];
      yo[op] = cand[1][0];
      zo[op] = cand[2][0];
      // The axes are independent, so every combination of their translates is an image to mark:
      // two on x and two on y make four spheres.
      for (double px : cand[0])
        for (double py : cand[1])
          for (double pz : cand[2])
            tq_calc_solv_eden_atom(i, 0, b.xhi, 0, b.yhi, 0, b.zhi, px, py, pz, sv->asu_mask);
    }
  }
}

// ---------------------------------------------------------------------------
// Shrink on the box
// ---------------------------------------------------------------------------

void tq_shrink_protein_vac() {
  // Gives covered points near the solvent back to it by changing 0 to 1 in the box mask. It must
  // run after tq_calc_solv_asu_mask and before a density is built.
  const char* who = " tq_shrink_protein_vac():";
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  tq_need(sv->asu_mask, who, " the masks on grid points have not been set up yet. \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, " tqcell object has not been created yet \n");
  tqasu* asu = tq_need(tq_get_tqasu(), who, " tqasu object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, " tqgrid object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), who, " tqspg object has not been created yet \n");
  const tq_solvent_geom g = tq_get_solvent_geom(who, cell, grid);
  const asu_box b = box_of(asu);
  check_mask_box(who, sv, b);
  // Tested before the conversions to int below, which are undefined for a value that is not finite
  // or does not fit.
  if (!std::isfinite(sv->rshrink) || sv->rshrink > kTqMaxSolventRadius)
    tq_fail(who, "The shrink radius %g is not a number of at most %g A \n", sv->rshrink,
            kTqMaxSolventRadius);
  const int_opers ops(spg, g.nx, g.ny, g.nz, "pspv_r", "pspv_t");
  // Half-ranges of the search window in whole grid steps, cut towards zero: a radius of 1.1 with a
  // spacing of 0.4 gives 2.
  const int e = static_cast<int>(sv->rshrink / g.sx);
  const int f = static_cast<int>(sv->rshrink / g.sy);
  const int h = static_cast<int>(sv->rshrink / g.sz);
  if (e < 0 || f < 0 || h < 0) return;
  // Offsets run from -e to e and are stored shifted by e, so e = 2 needs 5 entries. The same width
  // also holds the differences of two offsets, which reach 2 * e.
  const int wx = 2 * e + 1, wy = 2 * f + 1, wz = 2 * h + 1;
  // Per-axis flags: an offset difference d along an axis is allowed when d
  // is below the half-range.
  tq_scratch<int16_t> tx(static_cast<std::size_t>(wx), "pspv_1x");
  tq_scratch<int16_t> ty(static_cast<std::size_t>(wy), "pspv_1y");
  tq_scratch<int16_t> tz(static_cast<std::size_t>(wz), "pspv_1z");
  // With e = 2 the flags are 1, 1, 0, 0, 0. A half-range of 0 leaves no flag set on its axis, and
  // then no point is changed.
  for (int i = 0; i < wx; ++i) tx[i] = i < e ? 1 : 0;
  for (int i = 0; i < wy; ++i) ty[i] = i < f ? 1 : 0;
  for (int i = 0; i < wz; ++i) tz[i] = i < h ? 1 : 0;
  short*** S = tq_new_3d_short_array(wz, wy, wx, "pspv_i3d");
  short*** W = tq_new_3d_short_array(wz, wy, wx, "pspv_det");
  const double r2 = sv->rshrink * sv->rshrink;
  // Tabulates once whether an offset of a, bb and c grid steps is within the shrink radius, so the
  // innermost search needs only a lookup and no distance calculation.
  for (int c = 0; c < wz; ++c)
    for (int bb = 0; bb < wy; ++bb)
      for (int a = 0; a < wx; ++a)
        S[c][bb][a] =
            tq_solvent_geom_len2(g, static_cast<double>(a) / g.nx, static_cast<double>(bb) / g.ny,
                                 static_cast<double>(c) / g.nz) <= r2
                ? 1
                : 0;
  const cell_lookup look{ops, b, g.nx, g.ny, g.nz, sv->asu_mask};
  int16_t*** mask = sv->asu_mask;
  auto wrap = [](int v, int n) {
    // The remainder takes the sign of v in C++, so -1 on 48 points gives -1 and must be raised to
    // 47 before it can index the cell.
    int m = v % n;
    return m < 0 ? m + n : m;
  };
  for (int pz = 0; pz < b.zhi; ++pz)
    for (int py = 0; py < b.yhi; ++py)
      for (int px = 0; px < b.xhi; ++px) {
        // Windows are centred on covered points only; solvent and points already given back need
        // no search.
        if (mask[pz][py][px] != 0) continue;
        bool solvent_near = false;
        for (int dz = -h; dz <= h; ++dz)
          for (int dy = -f; dy <= f; ++dy)
            for (int dx = -e; dx <= e; ++dx) {
              const int16_t v =
                  look.at(wrap(px + dx, g.nx), wrap(py + dy, g.ny), wrap(pz + dz, g.nz));
              // The window is filled completely even after solvent is seen, because the search
              // below reads all of it. It goes through the lookup, so it also sees solvent beyond
              // the faces of the box.
              W[dz + h][dy + f][dx + e] = v;
              solvent_near = solvent_near || v == 2;
            }
        // Most of the cost is in the nested search below, which cannot succeed when the window
        // holds no solvent.
        if (!solvent_near) continue;
        for (int dz = -h; dz <= h; ++dz)
          for (int dy = -f; dy <= f; ++dy)
            for (int dx = -e; dx <= e; ++dx) {
              const int qx = px + dx, qy = py + dy, qz = pz + dz;
              // Only points of the box have storage in the mask, so window points beyond it serve
              // as sources of solvent but are not themselves changed.
              if (qx < 0 || qy < 0 || qz < 0 || qx >= b.xhi || qy >= b.yhi || qz >= b.zhi) continue;
              if (mask[qz][qy][qx] != 0) continue;
              bool found = false;
              // Looks for a solvent point of the window close enough to the point at (dx, dy, dz).
              // The distance is taken from the differences: dz = -1 and ez = 1 give cz = 2, which
              // the flags allow for h = 3 but not for h = 2.
              for (int ez = -h; ez <= h && !found; ++ez) {
                const int cz = std::abs(ez - dz);
                if (!tz[cz]) continue;
                for (int ey = -f; ey <= f && !found; ++ey) {
                  const int cy = std::abs(ey - dy);
                  if (!ty[cy]) continue;
                  for (int ex = -e; ex <= e; ++ex) {
                    const int cx = std::abs(ex - dx);
                    if (tx[cx] && S[cz][cy][cx] == 1 && W[ez + h][ey + f][ex + e] == 2) {
                      found = true;
                      break;
                    }
                  }
                }
              }
              // The value is 1 and not 2 because the mask is edited while it is still being read.
              // The searches accept only 2 as solvent, so a point given back here cannot pass the
              // change on to its neighbours.
              if (found) mask[qz][qy][qx] = 1;
            }
      }
  tq_free_3d_short_array(S);
  tq_free_3d_short_array(W);
}

// ---------------------------------------------------------------------------
// Densities from the box mask
// ---------------------------------------------------------------------------

void tq_assign_solv_elec_den_map(int j, double*** density) {
  const char* who = "tq_assign_solv_elec_den_map():";
  const builder_records r = builder_fetch(true);
  const int nx = r.grid->nx, ny = r.grid->ny, nz = r.grid->nz;
  const int_opers ops(r.spg, nx, ny, nz, "pafsedm_r", "pafsedm_t");
  const cell_lookup look{ops, box_of(r.asu), nx, ny, nz, r.sv->asu_mask};
  long v = 0;
  auto fill_plane = [&](int z, double** plane) {
    // Fills one z plane of the whole cell with 1.0 or 0.0, writing every point, so the caller's
    // array needs no clearing. Any non-zero mask value counts as solvent, including the 1 left by
    // the shrink step.
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const bool solvent = look.at(x, y, z) != 0;
        plane[y][x] = solvent ? 1.0 : 0.0;
        v += solvent;
      }
  };
  // In whole-grid mode j is not used, and the entry routine passes -1.
  if (r.sub->whole_grid) {
    for (int z = 0; z < nz; ++z) fill_plane(z, density[z]);
  } else {
    const int nsub = r.sub->nsubz;
    if (nsub <= 0 || j < 0 || j >= nsub)
      tq_fail(who, "Sub-grid %d does not exist (%d sub-grids) \n", j, nsub);
    // Sub-grids here split the z axis only: with nsub = 4 and j = 1, planes 1, 5 and 9 go to
    // density[0], density[1] and density[2].
    for (int z = j; z < nz; z += nsub) fill_plane(z, density[(z - j) / nsub]);
  }
  // In sub-grid mode the count covers this sub-grid alone but is divided by the whole cell, so the
  // printed fractions add up to the cell's solvent fraction over all j.
  const double vd = static_cast<double>(v);
  std::printf("v=%15.1f \n", vd);
  std::printf("Outside Mask volme (=1.0) = %8.3f \n",
              vd / (static_cast<double>(nx) * ny * static_cast<double>(nz)));
}

// Covers the same cell as the z-major builder, but stores the result in the eden array of
// tqelecden indexed [x][y][z], or in sub-grid mode as scratch records split on all three axes.
void tq_assign_solv_elec_den_map_xmajor() {
  const builder_records r = builder_fetch(true);
  const int nx = r.grid->nx, ny = r.grid->ny, nz = r.grid->nz;
  const int_opers ops(r.spg, nx, ny, nz, "pafsedm_r", "pafsedm_t");
  const cell_lookup look{ops, box_of(r.asu), nx, ny, nz, r.sv->asu_mask};
  if (!r.sub->whole_grid) {
    write_solvent_subgrids("tq_assign_solv_elec_den_map():", r, nx, ny, nz,
                           [&](int x, int y, int z) { return look.at(x, y, z) != 0; });
    return;
  }
  ensure_eden(r.ed, nx, ny, nz, "pasedm_sed");
  std::memset(r.ed->eden[0][0], 0, sizeof(double) * static_cast<std::size_t>(nx) * ny * nz);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        if (look.at(x, y, z) != 0) r.ed->eden[x][y][z] = 1.0;
}

// Leaves out the symmetry expansion: only box points that are both marked in the classification
// and solvent get 1.0, and the rest of the cell stays zero.
void tq_assign_solv_elec_den_map_asu_xmajor() {
  const builder_records r = builder_fetch(false);
  const int nx = r.grid->nx, ny = r.grid->ny, nz = r.grid->nz;
  const asu_box b = box_of(r.asu);
  // The marks may cover more than the box but not less, since both arrays are read with the same
  // box indices.
  if (r.asu->mark_nx < b.xhi || r.asu->mark_ny < b.yhi || r.asu->mark_nz < b.zhi)
    tq_fail("tq_assign_solv_elec_den_map():",
            "The ASU classification covers %d x %d x %d points, not the box %d x %d x %d \n",
            r.asu->mark_nz, r.asu->mark_ny, r.asu->mark_nx, b.zhi, b.yhi, b.xhi);
  char*** mark = r.asu->asu_grid_mark;
  int16_t*** mask = r.sv->asu_mask;
  if (!r.sub->whole_grid) {
    write_solvent_subgrids("tq_assign_solv_elec_den_map():", r, b.xhi, b.yhi, b.zhi,
                           [&](int x, int y, int z) { return mark[z][y][x] && mask[z][y][x]; });
    return;
  }
  ensure_eden(r.ed, nx, ny, nz, "pasedm_sed");
  // The whole cell is cleared although the loops visit only the box, because the array may be
  // reused from an earlier density.
  std::memset(r.ed->eden[0][0], 0, sizeof(double) * static_cast<std::size_t>(nx) * ny * nz);
  for (int z = 0; z < b.zhi; ++z)
    for (int y = 0; y < b.yhi; ++y)
      for (int x = 0; x < b.xhi; ++x)
        if (mark[z][y][x] && mask[z][y][x]) r.ed->eden[x][y][z] = 1.0;
}

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

void tq_calc_solvent_structfact_asu() {
  const char* who = "tq_calc_solvent_structfact():";
  tq_refl_view rv{};
  if (!tq_get_refl_view(&rv)) tq_fail(who, "tqrefdata object has not been created yet.\n");
  const tq_refl_view* rd = &rv;
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqsubgrid* sub = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet \n");
  tq_need(tq_get_tqasu(), who, " tqasu object has not been created yet \n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, " tqstructfact object has not been created yet \n");
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  const int part = sp->solvent_part;
  // A negative index means there is no solvent partition, so the call ends before any mask or row
  // is touched.
  if (part < 0) return;
  if (part >= sp->npart)
    tq_fail(who, "The bulk-solvent partition %d is not one of the %d partitions \n", part,
            sp->npart);
  tq_run_tqasu_checker();
  // The shrink step is not run between this and the densities, so the mask holds only 0 and 2
  // here.
  tq_calc_solv_asu_mask();
  tq_prepare_solvent_sf_rows(sf, sp->npart, part, rd->nrefl);
  const int nx = grid->nx, ny = grid->ny, nz = grid->nz;
  if (sub->whole_grid) {
    double*** density = tq_new_3d_double_array(nz, ny, nx, "pcss_ed");
    tq_assign_solv_elec_den_map(-1, density);
    tq_calc_sf_by_fft_full_eden(part, -1, density);
    tq_free_3d_double_array(density);
  } else {
    // One buffer serves all sub-grids. The builder writes full planes of ny by nx points into it,
    // so ngy and ngx must be no smaller than those.
    double*** density = tq_new_3d_double_array(sub->ngz, sub->ngy, sub->ngx, "pcss_sed");
    for (int j = 0; j < sub->nsubz; ++j) {
      // Each density is transformed before the next is made, because the next one overwrites the
      // buffer.
      tq_assign_solv_elec_den_map(j, density);
      tq_calc_sf_by_fft_full_eden(part, j, density);
    }
    tq_free_3d_double_array(density);
  }
  // Runs once, after the last sub-grid has been transformed.
  tq_finish_solvent_sf(who, sf, part, rd, nx, ny, nz);
  // The mask lives for one calculation only. Clearing the pointer makes the next call allocate
  // afresh, and makes a builder called on its own stop with an error instead of reading freed
  // memory.
  tq_free_3d_short_array(sv->asu_mask);
  sv->asu_mask = nullptr;
  // Made on the FFT grid, not the mask's own: not the rows kept for the state.
  sv->mask_made.forget();
}
