// The reflection target's gradient and diagonal Hessian by analytic sums:
// for every refined atom the derivatives of its structure-factor
// contribution, summed over the positions of the chosen reflection set and
// the symmetry operators with the exponential and sine/cosine tables, are
// weighed with the target's first (gradient) and second (Hessian)
// derivatives in A and B. It replaces the FFT gradient and the table Hessian
// when the target record's analytic switch is set; the structure factors of
// that evaluation are the analytic sums of the model (sf_direct.cpp), and
// every table lookup here is formed exactly as there, so the gradient is the
// slope of the target those sums give. The target's derivatives are taken
// with respect to the scaled structure factor; like the FFT gradient, each
// atom's terms carry its partition's target scale factor (once in the
// gradient, squared in the Hessian), which is 1 for an unscaled target.
#include <cmath>
#include <cstdint>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"
#include "target/target_set.hpp"

namespace {

using tq::kTwoPiSingle;

// 2 pi^2, as the anisotropic Debye-Waller terms use it.
constexpr double kTwoPiSq = 19.73920990076579;

struct analytic_records {
  atfrmfactbase* fb;
  molsys* ms;
  tqatomb* ab;
  tqatomocc* ao;
  tqcross* c;
  tqtargetfunc* tf;
  tqcell* cell;
  molformfact* mf;
  tqrecicell* rc;
  tqspg* spg;
  tqrefdata* rd;
  tqexptab* et;
  tqsincostab* sc;
  tqsyspart* sp;
  tq_target_set set;
};

analytic_records fetch(const char* who) {
  analytic_records r;
  r.fb = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet.\n");
  r.tf = tq_need(tq_get_tqtargetfunc(), who, "targetf object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  r.rc = tq_need(tq_get_tqrecicell(), who, "tqrecicell object has not been created yet.\n");
  r.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  r.rd = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet.\n");
  r.set = tq_chosen_target_set(r.c, r.tf->dataset, who,
                               "Not a valid choice for choosing reflection data set.\n");
  r.et = tq_get_tqexptab();
  if (!r.et || !r.et->table || r.et->n <= 0 || !(r.et->dx > 0.0))
    tq_fail(who, "tqexptab object has not been created yet.\n");
  r.sc = tq_need(tq_get_tqsincostab(), who, "tqsincostab object has not been created yet.\n");
  if (!r.sc->sintab || !r.sc->costab) tq_init_tqsincostab();
  r.sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  return r;
}

// Everything the sums index is checked against the lengths it was made with
// before the first atom is touched: a record made for another model or
// reflection set stops the run instead of reading past its end.
void check_inputs(const char* who, const analytic_records& r, bool calc_g, bool calc_h) {
  const int natom = r.ms->natom;
  const molsys* ms = r.ms;
  if (natom > 0 && (!ms->coord || !ms->coord->x || !ms->coord->y || !ms->coord->z))
    tq_fail(who, "molsys has no coordinates.\n");
  if (natom > 0 && (!ms->frzat || !ms->frzat->frozen))
    tq_fail(who, "molsys has no fixed-geometry flags.\n");
  if (natom > 0 && (!r.ab->b_slot || !r.ab->refine_b || r.ab->natom < natom))
    tq_fail(who, "tqatomb does not cover the %d atoms.\n", natom);
  if (natom > 0 && (!r.ao->occupancy || !r.ao->refine_occ || r.ao->natom < natom))
    tq_fail(who, "tqatomocc does not cover the %d atoms.\n", natom);
  if (natom > 0 && (!r.mf->ngauss || !r.mf->aff_row || r.mf->natom < natom))
    tq_fail(who, "molformfact does not cover the %d atoms.\n", natom);
  if (r.spg->n_symm_opers <= 0 || !r.spg->symm_oper_matrix)
    tq_fail(who, "tqspg has no symmetry operators.\n");
  if (r.sc->n <= 0 || !(r.sc->step > 0.0)) tq_fail(who, "tqsincostab has no tables.\n");
  const int n = r.set.n;
  if (n > 0) {
    if (!r.rd->h || !r.rd->k || !r.rd->l) tq_fail(who, "refdata has no indices.\n");
    for (int i = 0; i < n; ++i)
      if (r.set.list[i] < 0 || r.set.list[i] >= r.rd->nrefl)
        tq_fail(who, "reflection %d of the chosen set is not in refdata (%d reflections).\n",
                r.set.list[i], r.rd->nrefl);
    const tqtargetfunc* tf = r.tf;
    if (calc_g && (!tf->ah || !tf->bh || tf->npos < n))
      tq_fail(who, "the target derivatives have not been computed for the reflection set.\n");
    if (calc_h && (!tf->ahah || !tf->bhbh || tf->npos < n))
      tq_fail(who,
              "the target second derivatives have not been computed for the reflection set.\n");
  }
  if (natom > 0 && (!r.sp->atom_part || r.sp->natom < natom))
    tq_fail(who, "tqsyspart does not cover the %d atoms.\n", natom);
  for (int t = 0; t < natom; ++t) {
    const int row = r.mf->aff_row[t], ng = r.mf->ngauss[t];
    if (!r.fb->coef_a || !r.fb->coef_b || row < 0 || row >= r.fb->natomformfactors || ng < 1 ||
        ng > 5)
      tq_fail(who, "atom %d: form-factor row %d with %d Gaussians is not in the table.\n", t, row,
              ng);
    const int slot = r.ab->b_slot[t];
    if (slot >= 0 && (slot >= r.ab->niso || !r.ab->b_list))
      tq_fail(who, "atom %d: B slot %d is out of range.\n", t, slot);
    if (slot < 0 && (~slot >= r.ab->naniso || !r.ab->u_list))
      tq_fail(who, "atom %d: U slot %d is out of range.\n", t, ~slot);
    // A number that is not finite would turn into a table index of no value.
    bool finite = std::isfinite(ms->coord->x[t]) && std::isfinite(ms->coord->y[t]) &&
                  std::isfinite(ms->coord->z[t]) && std::isfinite(r.ao->occupancy[t]);
    if (slot >= 0)
      finite = finite && std::isfinite(r.ab->b_list[slot]);
    else
      for (int m = 0; m < 6; ++m) finite = finite && std::isfinite(r.ab->u_list[6 * ~slot + m]);
    if (!finite)
      tq_fail(who, "atom %d: a coordinate, B, U or occupancy is not a finite number.\n", t);
  }
  // The result arrays the driver made must fit the model they are written for.
  const tqtargetfunc* tf = r.tf;
  const bool atoms_short = tf->natom_alloc < natom;
  if ((calc_g && ((tf->gxyz || tf->go) && atoms_short)) ||
      (calc_g && tf->gb && tf->niso_alloc < r.ab->niso) ||
      (calc_g && tf->gu && tf->naniso_alloc < r.ab->naniso) ||
      (calc_h && (tf->hxyz || tf->ho || tf->hu || tf->huo) && atoms_short))
    tq_fail(who,
            "the gradient and Hessian arrays have not been made for the %d atoms of the model.\n",
            natom);
}

bool is_free_atom(const analytic_records& r, int t) {
  return r.ms->frzat->frozen[t] != 1 || r.ab->refine_b[t] || r.ao->refine_occ[t];
}

// The linear map from an atom's six U terms (orthogonal frame, U11 U22 U33
// U12 U13 U23) to the six exponent coefficients of operator R's copy,
// 2 pi^2 R O U O^T R^T (O the orthogonal-to-fractional rotation), so that the
// copy's anisotropic factor for reflection h is exp(-(sv . beta)) with
// sv = (h^2, k^2, l^2, 2hk, 2hl, 2kl): the exponent of the analytic
// structure factors. Column m is the image of the m-th unit U.
void u_to_exponent_map(const tqcell* cell, const double* op, double L[36]) {
  for (int col = 0; col < 6; ++col) {
    double u6[6] = {0, 0, 0, 0, 0, 0};
    u6[col] = 1.0;
    double six[6];
    tq_fractional_u_of_operator(cell, op, u6, six, kTwoPiSq);
    for (int row = 0; row < 6; ++row) L[6 * row + col] = six[row];
  }
}

// Sine/cosine table entry of a phase in radians: the phase brought into
// [0, 2 pi) and the truncated index wrapped modulo the table length (a phase
// a rounding below 2 pi would otherwise index one past the end).
inline int sincos_index(double phi, double inv_step, int n) {
  phi -= kTwoPiSingle * std::floor(phi / kTwoPiSingle);
  int m = static_cast<int>(phi * inv_step) % n;
  return m < 0 ? m + n : m;
}

inline double wrap_unit(double v) {
  return v - std::floor(v);
}

// Per-atom sums of one call: gradient (g) and Hessian (H) terms of x, y, z,
// B or the six U terms, occupancy, and the B/U-occupancy coupling.
struct atom_sums {
  double gx[3], gb, gu[6], go;
  double hx[3], hb, hbo, hu1, hu2, hu3, huo, ho;
};

}  // namespace

void tq_calc_target_gradient_by_analytic(int calc_g_in, int calc_h_in) {
  const char* who = "tq_calc_target_gradient_by_analytic():";
  const analytic_records r = fetch(who);
  const bool calc_g = calc_g_in != 0, calc_h = calc_h_in != 0;
  check_inputs(who, r, calc_g, calc_h);
  tqtargetfunc* tf = r.tf;
  const molsys* ms = r.ms;
  const tqatomb* ab = r.ab;
  const tqatomocc* ao = r.ao;
  const int natom = ms->natom;
  const int nop = r.spg->n_symm_opers;
  const int npos = r.set.n;
  const double* M = r.cell->orth2frac;
  const double* F = r.cell->frac2orth;
  const double* c6 = r.rc->dspacing_coef;
  const double inv_dx = 1.0 / r.et->dx;
  const double inv_step = 1.0 / r.sc->step;
  const int nexp = r.et->n, nsc = r.sc->n;
  const double* etab = r.et->table;
  const double* sintab = r.sc->sintab;
  const double* costab = r.sc->costab;

  // Parameters that are not computed read zero: fixed atoms, and the kinds a
  // free atom does not refine. An isotropic atom's second and third hu
  // values are not its own and stay as they are.
  if (calc_g) {
    if (tf->gxyz)
      for (int i = 0; i < 3 * natom; ++i) tf->gxyz[i] = 0.0;
    if (tf->go)
      for (int i = 0; i < natom; ++i) tf->go[i] = 0.0;
    if (tf->gb)
      for (int i = 0; i < ab->niso; ++i) tf->gb[i] = 0.0;
    if (tf->gu)
      for (int i = 0; i < 6 * ab->naniso; ++i) tf->gu[i] = 0.0;
  }
  if (calc_h) {
    if (tf->hxyz)
      for (int i = 0; i < 3 * natom; ++i) tf->hxyz[i] = 0.0;
    if (tf->ho)
      for (int i = 0; i < natom; ++i) tf->ho[i] = 0.0;
    if (tf->huo)
      for (int i = 0; i < natom; ++i) tf->huo[i] = 0.0;
    if (tf->hu)
      for (int t = 0; t < natom; ++t) {
        tf->hu[3 * t] = 0.0;
        if (ab->b_slot[t] < 0 || !is_free_atom(r, t)) tf->hu[3 * t + 1] = tf->hu[3 * t + 2] = 0.0;
      }
  }

  // The target scale factors of this evaluation (made by the derivative
  // step; remade when they were made for another set or partition count).
  if (npos > 0 && (calc_g || calc_h)) {
    const tqtargettable& ts = tf->target_scale;
    if (!ts.rows || ts.ntable != r.sp->npart || ts.npos != npos) tq_update_target_scale_factor();
  }

  // 2. Free atoms.
  tq_scratch<int16_t> ifa(static_cast<std::size_t>(natom), "psffd_ifa");
  int nfree = 0;
  bool any_aniso = false, any_xyz = false, any_u = false;
  for (int t = 0; t < natom; ++t) {
    ifa[t] = is_free_atom(r, t) ? 1 : 0;
    if (!ifa[t]) continue;
    ++nfree;
    if (ab->b_slot[t] < 0) any_aniso = true;
    if (ms->frzat->frozen[t] != 1) any_xyz = true;
    if (ab->b_slot[t] < 0 && ab->refine_b[t]) any_u = true;
  }
  if (nfree == 0) return;

  // 3. 2 pi times the fractional coordinates of every copy of every free atom,
  // from the atom's position brought into the cell.
  tq_scratch<double> copies(static_cast<std::size_t>(nfree) * 3 * nop, "psffd_sp");
  for (int t = 0, row = 0; t < natom; ++t) {
    if (!ifa[t]) continue;
    const double x[3] = {ms->coord->x[t], ms->coord->y[t], ms->coord->z[t]};
    double f[3], xc[3], g[3];
    for (int i = 0; i < 3; ++i)
      f[i] = wrap_unit(M[4 * i] * x[0] + M[4 * i + 1] * x[1] + M[4 * i + 2] * x[2] + M[4 * i + 3]);
    for (int i = 0; i < 3; ++i)
      xc[i] = F[4 * i] * f[0] + F[4 * i + 1] * f[1] + F[4 * i + 2] * f[2] + F[4 * i + 3];
    for (int i = 0; i < 3; ++i)
      g[i] = M[4 * i] * xc[0] + M[4 * i + 1] * xc[1] + M[4 * i + 2] * xc[2];
    double* out = &copies[static_cast<std::size_t>(row) * 3 * nop];
    for (int s = 0; s < nop; ++s) {
      const double* R = r.spg->symm_oper_matrix[s];
      for (int j = 0; j < 3; ++j)
        out[3 * s + j] = kTwoPiSingle * (R[4 * j] * g[0] + R[4 * j + 1] * g[1] +
                                         R[4 * j + 2] * g[2] + R[4 * j + 3]);
    }
    ++row;
  }

  // 4, 5. s^2 / 4 per position, and the index products of the anisotropic
  // exponent.
  const int* list = r.set.list;
  const tqrefdata* rd = r.rd;
  tq_scratch<double> ss(static_cast<std::size_t>(npos), "psffd_ss");
  tq_scratch<double> sv;
  if (any_aniso) sv.reset(static_cast<std::size_t>(npos) * 6, "psffd_sv");
  for (int i = 0; i < npos; ++i) {
    const double h = rd->h[list[i]], k = rd->k[list[i]], l = rd->l[list[i]];
    ss[i] = (c6[0] * h * h + c6[1] * k * k + c6[2] * l * l + c6[3] * h * k + c6[4] * h * l +
             c6[5] * k * l) *
            0.25;
    if (any_aniso) {
      double* v = &sv[6 * static_cast<std::size_t>(i)];
      v[0] = h * h;
      v[1] = k * k;
      v[2] = l * l;
      v[3] = 2.0 * h * k;
      v[4] = 2.0 * h * l;
      v[5] = 2.0 * k * l;
    }
  }

  // 6. Per operator the map from U to the exponent; per position and
  // operator the derivative of exp(-E) by the six U terms over exp(-E).
  tq_scratch<double> umap;
  if (any_aniso) {
    umap.reset(static_cast<std::size_t>(nop) * 36, "psffd_rmat");
    for (int s = 0; s < nop; ++s)
      u_to_exponent_map(r.cell, r.spg->symm_oper_matrix[s], &umap[36 * s]);
  }
  tq_scratch<double> vmat;
  if (any_u) {
    vmat.reset(static_cast<std::size_t>(npos) * nop * 6, "psffd__vmat");
    for (int i = 0; i < npos; ++i) {
      const double* v = &sv[6 * static_cast<std::size_t>(i)];
      for (int s = 0; s < nop; ++s) {
        const double* L = &umap[36 * s];
        double* out = &vmat[(static_cast<std::size_t>(i) * nop + s) * 6];
        for (int m = 0; m < 6; ++m) {
          double d = 0.0;
          for (int j = 0; j < 6; ++j) d += L[6 * j + m] * v[j];
          out[m] = -d;
        }
      }
    }
  }

  // 7. Form-factor terms per free atom: a_k and the exponent over dx (B
  // folded in for an isotropic atom). A negative exponent would index before
  // the table; like the structure-factor sums it is clamped to 0 and that
  // Gaussian does not follow B.
  tq_scratch<double> acoef(static_cast<std::size_t>(nfree) * 5, "psffd_ac");
  tq_scratch<double> bcoef(static_cast<std::size_t>(nfree) * 5, "psffd_bc");
  for (int t = 0, row = 0; t < natom; ++t) {
    if (!ifa[t]) continue;
    const int fr = r.mf->aff_row[t];
    const int slot = ab->b_slot[t];
    const double B = slot >= 0 ? ab->b_list[slot] : 0.0;
    for (int k = 0; k < r.mf->ngauss[t]; ++k) {
      acoef[5 * row + k] = r.fb->coef_a[fr][k];
      const double e = r.fb->coef_b[fr][k] + B;
      bcoef[5 * row + k] = e > 0.0 ? e * inv_dx : -1.0;  // -1: clamped
    }
    ++row;
  }

  // 8. Phase derivatives of every copy by the orthogonal coordinates.
  tq_scratch<double> dph[3];
  if (any_xyz) {
    static const char* const tags[3] = {"pctgba_h0", "pctgba_h1", "pctgba_h2"};
    static const char* const rot_tags[3] = {"pctgba_o0", "pctgba_o1", "pctgba_o2"};
    for (int c = 0; c < 3; ++c) {
      tq_scratch<double> rot(static_cast<std::size_t>(nop) * 3, rot_tags[c]);
      for (int s = 0; s < nop; ++s) {
        const double* R = r.spg->symm_oper_matrix[s];
        for (int j = 0; j < 3; ++j)
          rot[3 * s + j] =
              kTwoPiSingle * (R[4 * j] * M[c] + R[4 * j + 1] * M[4 + c] + R[4 * j + 2] * M[8 + c]);
      }
      dph[c].reset(static_cast<std::size_t>(npos) * nop, tags[c]);
      for (int i = 0; i < npos; ++i) {
        const double h = rd->h[list[i]], k = rd->k[list[i]], l = rd->l[list[i]];
        for (int s = 0; s < nop; ++s)
          dph[c][static_cast<std::size_t>(i) * nop + s] =
              h * rot[3 * s] + k * rot[3 * s + 1] + l * rot[3 * s + 2];
      }
    }
  }

  // 9. The sums, atom by atom.
  tq_scratch<double> uop;
  if (any_aniso) uop.reset(static_cast<std::size_t>(nop) * 6, "psffd_u");
  for (int t = 0, row = -1; t < natom; ++t) {
    if (!ifa[t]) continue;
    ++row;
    const double o = ao->occupancy[t];
    const int slot = ab->b_slot[t];
    const bool aniso = slot < 0;
    const bool cx = ms->frzat->frozen[t] != 1 && o >= 1e-10;
    const bool cb = ab->refine_b[t] && o >= 1e-10;
    const bool co = ao->refine_occ[t] != 0;
    if (!cx && !cb && !co) continue;
    const bool cu = aniso && cb;
    if (aniso) {
      const double* U = ab->u_list + 6 * ~slot;
      for (int s = 0; s < nop; ++s) {
        const double* L = &umap[36 * s];
        for (int j = 0; j < 6; ++j) {
          double e = 0.0;
          for (int m = 0; m < 6; ++m) e += L[6 * j + m] * U[m];
          uop[6 * s + j] = e;
        }
      }
    }
    const int ng = r.mf->ngauss[t];
    const double* ac = &acoef[5 * row];
    const double* bc = &bcoef[5 * row];
    const double* xs = &copies[static_cast<std::size_t>(row) * 3 * nop];
    // An atom outside every partition (or in the bulk-solvent one) is in no
    // structure factor the target sees.
    const int part = r.sp->atom_part[t];
    const double* tscale = part >= 0 && part < tf->target_scale.ntable && npos > 0
                               ? tf->target_scale.rows[part]
                               : nullptr;
    atom_sums a{};
    for (int i = 0; i < npos && tscale; ++i) {
      const int ri = list[i];
      const int h = rd->h[ri], k = rd->k[ri], l = rd->l[ri];
      // f0: the form factor with B; f0b: the part of it that follows B.
      double f0 = 0.0, f0b = 0.0;
      for (int q = 0; q < ng; ++q) {
        if (bc[q] < 0.0) {
          f0 += ac[q];
          continue;
        }
        const double x = ss[i] * bc[q];
        if (x < static_cast<double>(nexp)) {
          const double term = ac[q] * etab[static_cast<int>(x)];
          f0 += term;
          f0b += term;
        }
      }
      double Cc[3] = {0, 0, 0}, Sc[3] = {0, 0, 0}, C0 = 0.0, S0 = 0.0;
      double CU[6] = {0, 0, 0, 0, 0, 0}, SU[6] = {0, 0, 0, 0, 0, 0};
      const double* v = any_aniso ? &sv[6 * static_cast<std::size_t>(i)] : nullptr;
      for (int s = 0; s < nop; ++s) {
        double T = 1.0;
        bool follows_u = false;
        if (aniso) {
          const double* u = &uop[6 * s];
          const double e =
              v[0] * u[0] + v[1] * u[1] + v[2] * u[2] + v[3] * u[3] + v[4] * u[4] + v[5] * u[5];
          const double qd = (e > 0.0 ? e : 0.0) * inv_dx;
          if (qd >= static_cast<double>(nexp)) continue;
          T = etab[static_cast<int>(qd)];
          follows_u = e > 0.0;
        }
        const double* x = xs + 3 * s;
        const int m = sincos_index(h * x[0] + k * x[1] + l * x[2], inv_step, nsc);
        const double cs = costab[m] * T, sn = sintab[m] * T;
        if (cx) {
          const std::size_t is = static_cast<std::size_t>(i) * nop + s;
          for (int c = 0; c < 3; ++c) {
            Cc[c] += cs * dph[c][is];
            Sc[c] += sn * dph[c][is];
          }
        }
        C0 += cs;
        S0 += sn;
        if (cu && follows_u) {
          const double* vm = &vmat[(static_cast<std::size_t>(i) * nop + s) * 6];
          for (int mm = 0; mm < 6; ++mm) {
            CU[mm] += cs * vm[mm];
            SU[mm] += sn * vm[mm];
          }
        }
      }
      // Derivatives of the atom's contribution per unit occupancy.
      double dAx[3], dBx[3];
      for (int c = 0; c < 3; ++c) {
        dAx[c] = -f0 * Sc[c];
        dBx[c] = f0 * Cc[c];
      }
      const double dAo = f0 * C0, dBo = f0 * S0;
      const double dAb = -ss[i] * f0b * C0, dBb = -ss[i] * f0b * S0;
      double dAu[6], dBu[6];
      for (int mm = 0; mm < 6; ++mm) {
        dAu[mm] = f0 * CU[mm];
        dBu[mm] = f0 * SU[mm];
      }
      if (calc_g) {
        const double ga = tf->ah[i] * tscale[i], gbh = tf->bh[i] * tscale[i];
        if (cx)
          for (int c = 0; c < 3; ++c) a.gx[c] += ga * dAx[c] + gbh * dBx[c];
        if (cb && !aniso) a.gb += ga * dAb + gbh * dBb;
        if (cu)
          for (int mm = 0; mm < 6; ++mm) a.gu[mm] += ga * dAu[mm] + gbh * dBu[mm];
        if (co) a.go += ga * dAo + gbh * dBo;
      }
      if (calc_h) {
        const double k2 = tscale[i] * tscale[i];
        const double aa = tf->ahah[i] * k2, bb = tf->bhbh[i] * k2;
        auto P = [&](double a1, double b1, double a2, double b2) {
          return aa * a1 * a2 + bb * b1 * b2;
        };
        if (cx)
          for (int c = 0; c < 3; ++c) a.hx[c] += P(dAx[c], dBx[c], dAx[c], dBx[c]);
        if (co) a.ho += P(dAo, dBo, dAo, dBo);
        if (cb && !aniso) {
          a.hb += P(dAb, dBb, dAb, dBb);
          a.hbo += P(dAb, dBb, dAo, dBo);
        }
        if (cu) {
          for (int mm = 0; mm < 3; ++mm) {
            a.hu1 += P(dAu[mm], dBu[mm], dAu[mm], dBu[mm]);
            a.hu3 += P(dAu[mm + 3], dBu[mm + 3], dAu[mm + 3], dBu[mm + 3]);
            a.huo += P(dAu[mm], dBu[mm], dAo, dBo);
          }
          a.hu2 += P(dAu[0], dBu[0], dAu[1], dBu[1]) + P(dAu[0], dBu[0], dAu[2], dBu[2]) +
                   P(dAu[1], dBu[1], dAu[2], dBu[2]);
        }
      }
    }
    // Store: per unit occupancy times o for the atom's own parameters, o^2
    // for their second derivatives; an anisotropic atom's three Hessian
    // values (and its coupling to the occupancy) are means over their terms.
    if (calc_g) {
      if (cx && tf->gxyz)
        for (int c = 0; c < 3; ++c) tf->gxyz[3 * t + c] = a.gx[c] * o;
      if (cb && !aniso && tf->gb) tf->gb[slot] = a.gb * o;
      if (cu && tf->gu)
        for (int mm = 0; mm < 6; ++mm) tf->gu[6 * ~slot + mm] = a.gu[mm] * o;
      if (co && tf->go) tf->go[t] = a.go;
    }
    if (calc_h) {
      const double o2 = o * o;
      if (cx && tf->hxyz)
        for (int c = 0; c < 3; ++c) tf->hxyz[3 * t + c] = a.hx[c] * o2;
      if (cb && tf->hu) {
        if (!aniso) {
          tf->hu[3 * t] = a.hb * o2;
        } else {
          tf->hu[3 * t] = a.hu1 * o2 / 3.0;
          tf->hu[3 * t + 1] = a.hu2 * o2 / 3.0;
          tf->hu[3 * t + 2] = a.hu3 * o2 / 3.0;
        }
      }
      if (co && tf->ho) tf->ho[t] = a.ho;
      if (cb && co && tf->huo) tf->huo[t] = aniso ? a.huo * o / 3.0 : a.hbo * o;
    }
  }
}
