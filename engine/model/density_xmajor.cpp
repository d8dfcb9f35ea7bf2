// The x-major partition density: every atom of a partition (fixed and
// varying alike, no left-out flags) painted into tqelecden's own grid, laid
// out [x][y][z]. In sub-grid mode all sub-grids, interleaved on the three
// axes, are built in one call and written to scratch unit 10, one record per
// sub-grid. Nothing in the live roads calls it.
#include <climits>
#include <cstring>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"

namespace {

// tqelecden's grid of np x nr x nc, remade when absent or of other sizes (the
// fine and coarse grids it may point at are not its own).
void ensure_own_eden(tqelecden* ed, int np, int nr, int nc) {
  if (ed->eden && ed->nplane == np && ed->nrow == nr && ed->ncol == nc) return;
  if (ed->eden && ed->eden != ed->fine_eden && ed->eden != ed->coarse_eden)
    tq_free_3d_double_array(ed->eden);
  ed->eden = tq_new_3d_double_array(np, nr, nc, "psedm_ed");
  ed->nplane = np;
  ed->nrow = nr;
  ed->ncol = nc;
}

}  // namespace

void tq_calc_elec_den_map_xmajor(int part) {
  const char* who = "tq_calc_elec_den_map():";
  if (!tq_target_record_exists()) tq_fail(who, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  tqelecden* ed = tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  tqsubgrid* sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  if (!sp->atom_part || sp->natom < ms->natom)
    tq_fail(who, "tqsyspart does not cover the %d atoms.\n", ms->natom);

  const bool whole = sg->whole_grid != 0;
  const int nsx = whole ? 1 : sg->nsubx, nsy = whole ? 1 : sg->nsuby, nsz = whole ? 1 : sg->nsubz;
  const int gx = whole ? g->nx : sg->ngx, gy = whole ? g->ny : sg->ngy,
            gz = whole ? g->nz : sg->ngz;
  if (nsx <= 0 || nsy <= 0 || nsz <= 0 || gx <= 0 || gy <= 0 || gz <= 0 ||
      static_cast<long>(nsx) * gx < g->nx || static_cast<long>(nsy) * gy < g->ny ||
      static_cast<long>(nsz) * gz < g->nz)
    tq_fail(who,
            "Sub-grids %d x %d x %d of %d x %d x %d points do not cover the grid %d x %d x %d\n",
            nsx, nsy, nsz, gx, gy, gz, g->nx, g->ny, g->nz);
  const long npoint = static_cast<long>(gx) * gy * gz;
  if (npoint > INT_MAX) tq_fail(who, "A grid of %ld points is too large.\n", npoint);
  ensure_own_eden(ed, gx, gy, gz);
  double* first = ed->eden[0][0];

  const bool skip_varying = tq_get_use_analytic() != 0;
  auto paint_all = [&](int i, int j, int k) {
    double xs[27], ys[27], zs[27];
    double unk[30], det[5], inv[30];
    for (int a = 0; a < ms->natom; ++a) {
      if (sp->atom_part[a] != part || ao->occupancy[a] < 1e-10) continue;
      if (skip_varying && !tq_is_fixed_atom(a)) continue;
      int count = 0;
      tq_popup_ualist_from_atom(a, &count, xs, ys, zs);
      const bool aniso = ab->b_slot[a] < 0;
      if (aniso) tq_calc_aniso_unk_oper(a, det, unk, inv);
      for (int m = 0; m < count; ++m) {
        if (whole && aniso)
          tq_calc_eden_atom_aniso_xmajor(a, xs[m], ys[m], zs[m], det, inv, ed->eden);
        else if (whole)
          tq_calc_eden_atom_iso_xmajor(a, xs[m], ys[m], zs[m], ed->eden);
        else if (aniso)
          tq_calc_subg_eden_atom_aniso_xmajor(a, i, j, k, nsx, nsy, nsz, xs[m], ys[m], zs[m], det,
                                              inv, ed->eden);
        else
          tq_calc_eden_atom_iso_subg_xmajor(a, i, j, k, nsx, nsy, nsz, xs[m], ys[m], zs[m],
                                            ed->eden);
      }
    }
  };

  if (whole) {
    std::memset(first, 0, sizeof(double) * static_cast<std::size_t>(npoint));
    paint_all(0, 0, 0);
    return;
  }
  tq_scratch10_open(static_cast<int>(npoint));
  int record = 0;
  for (int i = 0; i < nsx; ++i)
    for (int j = 0; j < nsy; ++j)
      for (int k = 0; k < nsz; ++k) {
        std::memset(first, 0, sizeof(double) * static_cast<std::size_t>(npoint));
        paint_all(i, j, k);
        tq_scratch10_write(++record, static_cast<int>(npoint), first);
      }
}
