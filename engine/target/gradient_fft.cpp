// Target gradient by FFT. Per partition the derivatives of the target with
// respect to A and B of every position (scaled by the partition's target
// scale and the FFT pre-factor) are put on a complex coefficient grid at R'h
// of every operator with the phase of its translation, transformed with
// exp(+2 pi i h.x) into the real gradient map G(x) = dT/drho(x), and G is
// summed against the derivatives of every atom's density (the kernels of
// gradient_kernels.cpp and model/gradient_kernels_aniso.cpp). In sub-grid mode
// each interleaved z slab is one transform with the phase shift (j/nz) l'.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/likelihood.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "target/target_set.hpp"

namespace {

// Turns to radians for the x-major route, which calls cos and sin directly. It lies about 1.7e-7
// above 2 pi, so results there need not match the table-based route to the last digit.
constexpr double kTwoPiSingle = 6.28318548202515;

// Four grids of one call, freed on return (also on a fatal stop's unwinding
// path the engine tears down, hence the existence test).
struct gradient_grids {
  double*** re = nullptr;
  double*** im = nullptr;
  double*** g = nullptr;
  double*** gi = nullptr;
  // The first dimension is the slowest index. The z-major route passes (nz, ny, nx) and the
  // x-major route (nx, ny, nz), so the kernels must index the map in the matching order.
  gradient_grids(int n1, int n2, int n3) {
    re = tq_new_3d_double_array(n1, n2, n3, "pstg_bhppr");
    im = tq_new_3d_double_array(n1, n2, n3, "pstg_bhppi");
    g = tq_new_3d_double_array(n1, n2, n3, "pstg_bfftr");
    gi = tq_new_3d_double_array(n1, n2, n3, "pstg_bffti");
  }
  ~gradient_grids() {
    if (!tq_tolvek_exists()) return;
    tq_free_3d_double_array(re);
    tq_free_3d_double_array(im);
    tq_free_3d_double_array(g);
    tq_free_3d_double_array(gi);
  }
  // Copying is ruled out because the destructor of each copy would free the same four grids.
  gradient_grids(const gradient_grids&) = delete;
  gradient_grids& operator=(const gradient_grids&) = delete;
  // Zeroes the two coefficient grids, which are filled with += and would otherwise carry over the
  // previous partition or slab. Starting from [0][0] and covering npoint values relies on each
  // grid being one contiguous block.
  void clear(std::size_t npoint) const {
    std::memset(re[0][0], 0, npoint * sizeof(double));
    std::memset(im[0][0], 0, npoint * sizeof(double));
  }
};

struct gradient_records {
  tqtargetfunc* tf;
  tqsincostab* sc;
  molsys* ms;
  tqsyspart* sp;
  tqatomb* ab;
  tqatomocc* ao;
  tqgrid* g;
  tqsubgrid* sg;
  tqstructfact* sf;
  tqspg* spg;
  tqrefdata* rd;
  tqcross* c;
};

// Gathers the records for both routes. With xmajor set, sc and ao stay null, so code shared by the
// two routes must not use them.
gradient_records fetch(const char* who, bool xmajor) {
  gradient_records r;
  tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tq_need(tq_get_tqscale(), who, "Linear scaling object has not been created.\n");
  r.tf = tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  r.sc = nullptr;
  if (!xmajor) {
    r.sc = tq_need(tq_get_tqsincostab(), who, " tqsincostab object has not been created yet \n");
  }
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = nullptr;
  if (!xmajor)
    r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  r.sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  r.sf = tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  r.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  r.rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tq_need(tq_get_tqtargetfunc(), who, "tqtargetf object has not been created yet.\n");
  r.c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet.\n");
  return r;
}

// What every route needs before the first grid is made.
tq_target_set prepare(const char* who, const gradient_records& r) {
  // Runs before the results are zeroed or a grid is allocated, so a failed check leaves the old
  // gradients as they were. The loops that follow index these arrays without further tests.
  tqtargetfunc* tf = r.tf;
  const tq_target_set s = tq_chosen_target_set(
      r.c, tf->dataset, who, "Not valid choice for choosing reflection data set.\n");
  if (s.n <= 0) tq_fail(who, "No reflection defined to calculate target gradient.\n");
  // With the derivative switch off the evaluation wrote no ah and bh.
  if (!tf->calc_derivatives)
    tq_fail(who, "the target derivatives are switched off: no gradient can be formed.\n");
  // ah and bh are indexed by position in the chosen set, so they need at least s.n entries.
  if (!tf->ah || !tf->bh || tf->npos < s.n)
    tq_fail(who, "the target derivatives have not been computed for the reflection set.\n");
  // The pre-factors are indexed by reflection number and not by position in the set, so their
  // count has to equal the number of reflections loaded.
  if (!r.sf->prefactor || r.sf->nprefactor != r.rd->nrefl)
    tq_fail(who, "the FFT pre-factors have not been set up for the current reflections.\n");
  if (r.g->nx < 1 || r.g->ny < 1 || r.g->nz < 1)
    tq_fail(who, "the FFT grid has not been set up yet.\n");
  const int natom = r.ms->natom;
  if (tf->need_gxyz && (!tf->gxyz || tf->natom_alloc < natom))
    tq_fail(who, "the coordinate gradient array does not cover the %d atoms.\n", natom);
  if (tf->need_go && (!tf->go || tf->natom_alloc < natom))
    tq_fail(who, "the occupancy gradient array does not cover the %d atoms.\n", natom);
  // The B and U arrays are sized by slots and not by atoms; a kind with no atoms needs no array.
  if (tf->need_gb && ((r.ab->niso > 0 && (!tf->gb || tf->niso_alloc < r.ab->niso)) ||
                      (r.ab->naniso > 0 && (!tf->gu || tf->naniso_alloc < r.ab->naniso))))
    tq_fail(who, "the B and U gradient arrays do not cover the atoms' slots.\n");
  if (!r.sp->atom_part || r.sp->natom < natom)
    tq_fail(who, "tqsyspart does not cover the %d atoms.\n", natom);
  return s;
}

// The atom passes add into the results over partitions, slabs, operators' images and atoms, so the
// arrays have to start at zero. Arrays whose need flag is off are not touched and keep their
// earlier contents.
void zero_results(const gradient_records& r) {
  tqtargetfunc* tf = r.tf;
  const int natom = r.ms->natom;
  if (tf->need_gxyz)
    for (int i = 0; i < 3 * natom; ++i) tf->gxyz[i] = 0.0;
  if (tf->need_go)
    for (int i = 0; i < natom; ++i) tf->go[i] = 0.0;
  if (tf->need_gb) {
    for (int i = 0; i < r.ab->niso; ++i) tf->gb[i] = 0.0;
    for (int i = 0; i < 6 * r.ab->naniso; ++i) tf->gu[i] = 0.0;
  }
}

// Adds one image's derivatives into the results under the need flags.
void add_iso(tqtargetfunc* tf, int atom, int slot, const double* dx, double db, double dob) {
  if (tf->need_gxyz)
    for (int c = 0; c < 3; ++c) tf->gxyz[3 * atom + c] += dx[c];
  if (tf->need_gb) tf->gb[slot] += db;
  if (tf->need_go) tf->go[atom] += dob;
}

// uslot is the decoded index, so the caller passes ~slot and not the negative slot itself.
void add_aniso(tqtargetfunc* tf, int atom, int uslot, const double* dx, const double* du,
               double dob) {
  if (tf->need_gxyz)
    for (int c = 0; c < 3; ++c) tf->gxyz[3 * atom + c] += dx[c];
  if (tf->need_gb)
    for (int c = 0; c < 6; ++c) tf->gu[6 * uslot + c] += du[c];
  if (tf->need_go) tf->go[atom] += dob;
}

// Atom pass of one partition over one map: the whole grid (j < 0) or slab j
// of nsub.
void atom_pass(const gradient_records& r, int part, int j, int nsub, double*** map) {
  tqtargetfunc* tf = r.tf;
  double xs[27], ys[27], zs[27];
  double unk[30], det[5], inv[30], inv_op[30];
  for (int i = 0; i < r.ms->natom; ++i) {
    // Each map belongs to one partition, so an atom of another partition must not be summed
    // against it.
    if (r.sp->atom_part[i] != part) continue;
    // Fixed atoms are passed over for every kind of derivative, so their entries keep the zeros
    // from zero_results.
    if (tq_is_fixed_atom(i)) continue;
    int count = 0;
    // Fills in the positions of this atom's images. The three arrays have room for 27, which is
    // the upper limit for count.
    tq_popup_ualist_from_atom(i, &count, xs, ys, zs);
    const int slot = r.ab->b_slot[i];
    for (int m = 0; m < count; ++m) {
      // Fresh zeros for every image, so that the add step below receives this image's share and
      // nothing left from the one before.
      double dx[3] = {0, 0, 0}, du[6] = {0, 0, 0, 0, 0, 0}, db = 0.0, dob = 0.0;
      if (slot >= 0) {
        if (j < 0)
          tq_calc_geden_atom_iso(i, xs[m], ys[m], zs[m], map, nullptr, dx, &db, &dob);
        else
          tq_calc_subg_eden_atom_iso(i, j, nsub, xs[m], ys[m], zs[m], map, nullptr, dx, &db, &dob);
        add_iso(tf, i, slot, dx, db, dob);
      } else {
        // The anisotropic coefficients and the inverse matrices are prepared from the atom alone,
        // then passed to the kernel with the image position.
        tq_calc_aniso_unk(i, unk, det, inv);
        tq_transform_aniso_u_to_oper(i, inv, inv_op);
        if (j < 0)
          tq_calc_geden_atom_aniso(tf->need_gxyz, tf->need_gb, i, xs[m], ys[m], zs[m], map, unk,
                                   det, inv, inv_op, dx, du, &dob);
        else
          tq_calc_subg_geden_atom_aniso(tf->need_gxyz, tf->need_gb, i, j, nsub, xs[m], ys[m], zs[m],
                                        map, unk, det, inv, inv_op, dx, du, &dob);
        add_aniso(tf, i, ~slot, dx, du, dob);
      }
    }
  }
}

// The sine/cosine lookup of a phase fraction u (turns): the fractional part,
// made non-negative, times the table length; indices wrap modulo n.
inline int sincos_index(double u, int n) {
  // trunc rounds towards zero, so a negative u keeps a negative fraction and needs the added turn.
  // For u = -1.25 and n = 1000 the fraction is -0.25, then 0.75, and the index is 750.
  u -= std::trunc(u);
  if (u < 0.0) u += 1.0;
  int k = static_cast<int>(n * u);
  // A tiny negative fraction plus 1.0 can round to exactly 1.0, which gives k = n; the modulo
  // brings it back to entry 0.
  k %= n;
  return k < 0 ? k + n : k;
}

void debug_listing(const gradient_records& r) {
  if (!tq_get_verbsys_debug()) return;
  const tqtargetfunc* tf = r.tf;
  const int natom = r.ms->natom;
  if (tf->need_gxyz)
    for (int i = 0; i < natom; ++i)
      std::printf("DEBUG TARGET GRAD(XYZ): %8d %15.6f %15.6f %15.6f", i, tf->gxyz[3 * i],
                  tf->gxyz[3 * i + 1], tf->gxyz[3 * i + 2]);
  if (tf->need_go)
    for (int i = 0; i < natom; ++i) std::printf("DEBUG TARGET GRAD(OCC): %8d %15.6f", i, tf->go[i]);
  if (tf->need_gb)
    for (int i = 0; i < natom; ++i) {
      // The sign of the slot decides whether the atom is listed with its six U terms or its single
      // B term, using the same decoding as the atom pass.
      const int slot = r.ab->b_slot[i];
      if (slot < 0) {
        const double* u = tf->gu + 6 * (~slot);
        std::printf("DEBUG TARGET GRAD(U): %8d %15.6f %15.6f %15.6f %15.6f %15.6f %15.6f", i, u[0],
                    u[1], u[2], u[3], u[4], u[5]);
      } else {
        std::printf("DEBUG TARGET GRAD(B): %8d %15.6f", i, tf->gb[slot]);
      }
    }
}

// The target scale table must describe the current set and partitions.
void need_target_scale(const gradient_records& r, int n) {
  // The table is rebuilt when it is absent or its partition or position count differs. The test
  // compares sizes and not values, so new scale factors for an unchanged set are not noticed here.
  const tqtargettable& t = r.tf->target_scale;
  if (!t.rows || t.ntable != r.sp->npart || t.npos != n) tq_update_target_scale_factor();
}

}  // namespace

// Makes the file-local lookup callable from other files, with the same wrapping rules as the
// gradient itself.
int tq_target_sincos_index(double u, int n) {
  return sincos_index(u, n);
}

void tq_calc_target_gradient() {
  const char* who = "tq_calc_target_gradient():";
  const gradient_records r = fetch(who, false);
  if (!r.sc->sintab || !r.sc->costab) tq_init_tqsincostab();
  const int nsym = r.spg->n_symm_opers;
  const tq_target_set s = prepare(who, r);
  const bool whole = r.sg->whole_grid != 0;
  // One transform for the whole grid, or one per interleaved z slab.
  const int npiece = whole ? 1 : r.sg->nsubz;
  // Rebuilds the grid indices when they are absent or stale. The phase data needed depend on the
  // mode: tables made for this number of pieces for a whole grid or with sincosmem on, otherwise
  // rt and rgz2, from which the phase is formed on the fly.
  if (!r.g->rgx || !r.g->rgy || !r.g->rgz || tq_ref2gind_stale(r.g, r.sg) ||
      ((whole || r.g->sincosmem) && (!r.g->sin_table || r.g->tab_npiece != npiece)) ||
      (!whole && !r.g->sincosmem && (!r.g->rgz2 || !r.g->rt)))
    tq_calc_ref2gind();
  // Has to precede the partition loop, which reads target_scale.rows directly.
  need_target_scale(r, s.n);
  tqtargetfunc* tf = r.tf;
  zero_results(r);

  // The z axis comes first. In slab mode the smaller sub-grid is allocated once and reused for
  // every slab.
  const int n1 = whole ? r.g->nz : r.sg->ngz;
  const int n2 = whole ? r.g->ny : r.sg->ngy;
  const int n3 = whole ? r.g->nx : r.sg->ngx;
  const std::size_t npoint = static_cast<std::size_t>(n1) * n2 * n3;
  gradient_grids grids(n1, n2, n3);
  tq_scratch<double> aht(static_cast<std::size_t>(s.n), "pstg_f_aht");
  tq_scratch<double> bht(static_cast<std::size_t>(s.n), "pstg_f_aht");
  const double* pre = r.sf->prefactor;
  // Both tables must be present to be used; otherwise each phase is looked up through
  // sincos_index.
  const bool tables = r.g->sin_table && r.g->cos_table;

  for (int p = 0; p < r.sp->npart; ++p) {
    // The solvent partition is skipped: no map is made for it and it adds nothing to the atom
    // gradients.
    if (p == r.sp->solvent_part) continue;
    const double* k = tf->target_scale.rows[p];
    for (int m = 0; m < s.n; ++m) {
      // Two numberings meet here: m is the position in the set and s.list[m] the reflection
      // number. If s.list[0] is 7, the first factor is k[0] x pre[7]. Scaling once per partition
      // keeps this work out of the slab and operator loops.
      const double f = k[m] * pre[s.list[m]];
      aht[m] = tf->ah[m] * f;
      bht[m] = tf->bh[m] * f;
    }
    for (int j = 0; j < npiece; ++j) {
      grids.clear(npoint);
      for (int o = 0; o < nsym; ++o) {
        const int* gx = r.g->rgx[o];
        const int* gy = r.g->rgy[o];
        const int* gz = r.g->rgz[o];
        const double* st = tables ? r.g->sin_table[j][o] : nullptr;
        const double* ct = tables ? r.g->cos_table[j][o] : nullptr;
        // The slab's z offset as a fraction of the cell, taken on the full grid: slab 1 of a grid
        // with nz = 48 lies at 1/48.
        const double e = static_cast<double>(j) / r.g->nz;
        for (int m = 0; m < s.n; ++m) {
          const int ri = s.list[m];
          double c, sn;
          if (tables) {
            c = ct[ri];
            sn = st[ri];
          } else {
            // The phase in turns is the operator's translation part plus the slab shift. With j =
            // 1, nz = 48 and rgz2 = 6 the shift is 6/48 = 0.125 turns.
            const int idx = sincos_index(r.g->rt[o][ri] + e * r.g->rgz2[o][ri], r.sc->n);
            sn = r.sc->sintab[idx];
            c = r.sc->costab[idx];
          }
          const int iz = gz[ri], iy = gy[ri], ix = gx[ri];
          // This is the product (c + i sn)(A - i B), the conjugate of the derivative pair turned
          // by the phase. It is added and not assigned because several reflections or operators
          // can fall on the same grid point.
          grids.re[iz][iy][ix] += c * aht[m] + sn * bht[m];
          grids.im[iz][iy][ix] += sn * aht[m] - c * bht[m];
        }
      }
      tq_fft_complex_3d(n1, n2, n3, grids.re, grids.im, grids.g, grids.gi);
      // The map is summed against the atoms straight away because the next slab or partition
      // overwrites it. The -1 tells atom_pass to use the whole-grid kernels.
      atom_pass(r, p, whole ? -1 : j, npiece, grids.g);
    }
  }
  debug_listing(r);
}

double tq_calc_corrected_target_gradient() {
  const char* who = "tq_calc_corrected_target_gradient():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  const int natom = ms->natom;
  // The differences exist only after a fine-grid evaluation of the same kinds.
  const bool fine_xyz = tf->gxyzf && tf->gxyzc;
  // An empty slot kind counts as satisfied, so a model without anisotropic atoms does not need guf
  // and guc.
  const bool fine_b =
      (ab->niso == 0 || (tf->gbf && tf->gbc)) && (ab->naniso == 0 || (tf->guf && tf->guc));
  const bool fine_o = tf->gof && tf->goc;
  // All requested kinds are tested before the first addition, so a stop here cannot leave some
  // gradients corrected and others not.
  if ((tf->need_gxyz && !fine_xyz) || (tf->need_gb && !fine_b) || (tf->need_go && !fine_o))
    tq_fail(who,
            "the fine-grid and coarse-grid gradients have not been computed yet: run the "
            "fine-grid evaluation first.\n");
  if (tf->need_gxyz)
    for (int i = 0; i < 3 * natom; ++i) tf->gxyz[i] += tf->gxyzf[i] - tf->gxyzc[i];
  if (tf->need_gb) {
    for (int i = 0; i < ab->niso; ++i) tf->gb[i] += tf->gbf[i] - tf->gbc[i];
    for (int i = 0; i < 6 * ab->naniso; ++i) tf->gu[i] += tf->guf[i] - tf->guc[i];
  }
  if (tf->need_go)
    for (int i = 0; i < natom; ++i) tf->go[i] += tf->gof[i] - tf->goc[i];
  return 0.0;
}

// Same sum as tq_calc_target_gradient but with x as the slowest index, sub-grids along all three
// axes, and phases and grid indices computed directly for each reflection. It builds its weights
// from the scale and likelihood records instead of the target scale table.
void tq_calc_target_gradient_xmajor() {
  const char* who = "tq_calc_target_gradient():";
  const gradient_records r = fetch(who, true);
  const tq_target_set s = prepare(who, r);
  tqtargetfunc* tf = r.tf;
  tqscale* sc = tq_get_tqscale();
  tqml* ml = tq_get_tqml();
  const int npart = r.sp->npart;
  const bool sim = tf->target_type == TQ_TARGET_SIM;
  const bool mlf = tf->target_type == TQ_TARGET_MLF;
  // The least-squares factors are read per partition and reflection number for every target type
  // except TQ_TARGET_SIM, whose weight stays 1.
  if (!sim && (!sc->ls_scale_factor || sc->nls_scale_factor < npart || sc->nrefl != r.rd->nrefl))
    tq_fail(who,
            "The scale factors have not been set for the current partitions and "
            "reflections.\n");
  // whichbin is indexed by position in the set and picks the sigmaA entry, so it has to cover all
  // s.n positions.
  if (mlf && ml->method == TQ_ML_BINS &&
      (!ml->tqmlbin || !ml->tqmlbin->sigmaA || !tf->whichbin || tf->nwhichbin < s.n))
    tq_fail(who, "The likelihood parameters by bins have not been estimated yet.\n");
  if (mlf && ml->method == TQ_ML_CONTINUOUS &&
      (!tf->ml_cont_scale.rows || tf->ml_cont_scale.ntable < npart || tf->ml_cont_scale.npos < s.n))
    tq_fail(who, "The continuous ML parameters have not been estimated yet.\n");
  zero_results(r);

  const bool whole = r.sg->whole_grid != 0;
  // A sub-grid count of zero or less is treated as 1, so each loop below runs at least once.
  const int nsx = whole ? 1 : (r.sg->nsubx > 0 ? r.sg->nsubx : 1);
  const int nsy = whole ? 1 : (r.sg->nsuby > 0 ? r.sg->nsuby : 1);
  const int nsz = whole ? 1 : (r.sg->nsubz > 0 ? r.sg->nsubz : 1);
  const int mx = whole ? r.g->nx : r.sg->ngx;
  const int my = whole ? r.g->ny : r.sg->ngy;
  const int mz = whole ? r.g->nz : r.sg->ngz;
  const std::size_t npoint = static_cast<std::size_t>(mx) * my * mz;
  gradient_grids grids(mx, my, mz);
  tq_scratch<double> aht(static_cast<std::size_t>(s.n), "pstg_f_aht");
  tq_scratch<double> bht(static_cast<std::size_t>(s.n), "pstg_f_aht");
  const double* pre = r.sf->prefactor;
  const int nsym = r.spg->n_symm_opers;
  double unk[30], det[5], inv[30];
  double xs[27], ys[27], zs[27];

  // Folds a transformed index into 0..n-1: -3 on a grid of 16 becomes 13. Rounding comes after the
  // folding and can give n itself, as 15.6 does with n = 16, so the final modulo returns it to 0.
  auto reduce = [](double v, int n) {
    while (v < 0.0) v += n;
    while (v >= n) v -= n;
    const long i = std::lround(v);
    return static_cast<int>(((i % n) + n) % n);
  };

  for (int p = 0; p < npart; ++p) {
    if (p == r.sp->solvent_part) continue;
    for (int m = 0; m < s.n; ++m) {
      const int ri = s.list[m];
      // The weight starts at 1 and is multiplied up: a scale factor of 2.0 and a sigmaA of 0.9
      // give 1.8. The scale factor is read by reflection number ri, the bin and the continuous
      // scale by set position m.
      double w = 1.0;
      if (!sim) {
        w = sc->ls_scale_factor[p][ri];
        if (mlf && ml->method == TQ_ML_BINS) w *= ml->tqmlbin->sigmaA[p][tf->whichbin[m]];
        if (mlf && ml->method == TQ_ML_CONTINUOUS) w *= tf->ml_cont_scale.rows[p][m];
      }
      aht[m] = tf->ah[m] * pre[ri] * w;
      bht[m] = tf->bh[m] * pre[ri] * w;
    }
    for (int jx = 0; jx < nsx; ++jx)
      for (int jy = 0; jy < nsy; ++jy)
        for (int jz = 0; jz < nsz; ++jz) {
          grids.clear(npoint);
          for (int o = 0; o < nsym; ++o) {
            // The operator is stored as rows of four, with the translation in elements 3, 7 and
            // 11. The indices are multiplied by the transposed rotation: for (-x, y+1/2, -z) the
            // reflection (1, 2, 3) becomes (-1, 2, -3) and its translation phase is 2 x 1/2 = 1
            // turn.
            const double* mo = r.spg->symm_oper_matrix[o];
            for (int m = 0; m < s.n; ++m) {
              const int ri = s.list[m];
              const double h = r.rd->h[ri], k = r.rd->k[ri], l = r.rd->l[ri];
              const double hp = h * mo[0] + k * mo[4] + l * mo[8];
              const double kp = h * mo[1] + k * mo[5] + l * mo[9];
              const double lp = h * mo[2] + k * mo[6] + l * mo[10];
              // The sub-grid offset uses the full transformed indices and the full grid sizes. It
              // must not use the folded ix, iy, iz, since indices that fold to the same sub-grid
              // point still have different phases.
              const double shift = whole ? 0.0
                                         : static_cast<double>(jx) / r.g->nx * hp +
                                               static_cast<double>(jy) / r.g->ny * kp +
                                               static_cast<double>(jz) / r.g->nz * lp;
              const double ph = kTwoPiSingle * (h * mo[3] + k * mo[7] + l * mo[11] + shift);
              const double c = std::cos(ph), sn = std::sin(ph);
              const int ix = reduce(hp, mx), iy = reduce(kp, my), iz = reduce(lp, mz);
              // Same conjugate product as in the z-major route, stored here in x, y, z order.
              grids.re[ix][iy][iz] += c * aht[m] + sn * bht[m];
              grids.im[ix][iy][iz] += sn * aht[m] - c * bht[m];
            }
          }
          tq_fft_complex_3d(mx, my, mz, grids.re, grids.im, grids.g, grids.gi);
          for (int i = 0; i < r.ms->natom; ++i) {
            // The atom loop sits inside the sub-grid loops because each map exists until the next
            // clear and transform.
            if (r.sp->atom_part[i] != p) continue;
            int count = 0;
            tq_popup_ualist_from_atom(i, &count, xs, ys, zs);
            const int slot = r.ab->b_slot[i];
            // Prepared once per atom and shared by all its images; this x-major kernel family
            // takes no separate operator matrix. The call expects det before unk.
            if (slot < 0) tq_calc_aniso_unk_oper(i, det, unk, inv);
            for (int q = 0; q < count; ++q) {
              double dx[3] = {0, 0, 0}, du[6] = {0, 0, 0, 0, 0, 0}, db = 0.0, dob = 0.0;
              if (slot >= 0) {
                // The whole-grid and sub-grid kernels fill the same local derivatives, so the add
                // step below does not depend on the mode.
                if (whole)
                  tq_calc_geden_atom_iso_xmajor(i, xs[q], ys[q], zs[q], grids.g, dx, &db, &dob);
                else
                  tq_calc_subg_eden_atom_iso_xmajor(i, jx, jy, jz, nsx, nsy, nsz, xs[q], ys[q],
                                                    zs[q], grids.g, dx, &db, &dob);
                add_iso(tf, i, slot, dx, db, dob);
              } else {
                if (whole)
                  tq_calc_geden_atom_aniso_xmajor(tf->need_gxyz, tf->need_gb, i, xs[q], ys[q],
                                                  zs[q], grids.g, unk, det, inv, dx, du, &dob);
                else
                  tq_calc_subg_geden_atom_aniso_xmajor(tf->need_gxyz, tf->need_gb, i, jx, jy, jz,
                                                       nsx, nsy, nsz, xs[q], ys[q], zs[q], grids.g,
                                                       unk, det, inv, dx, du, &dob);
                add_aniso(tf, i, ~slot, dx, du, dob);
              }
            }
          }
        }
  }
}
