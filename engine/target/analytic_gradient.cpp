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

// The atoms that take part: a free atom has its position, B/U or occupancy
// refined; the any_ flags say which tables the call needs.
struct free_atoms {
  tq_scratch<int16_t> flag;  // per atom, 1 when free
  int count = 0;
  bool any_aniso = false, any_xyz = false, any_u = false;
};

// Tables of one call that every atom's sums read, made once.
struct sum_tables {
  tq_scratch<double> copies;  // per free atom and operator: 2 pi times the copy's fractional x
  tq_scratch<double> ss;      // per position: s^2 / 4
  tq_scratch<double> sv;      // per position: the index products of the anisotropic exponent
  tq_scratch<double> umap;    // per operator: the map from U to the exponent
  tq_scratch<double> vmat;    // per position and operator: d exp(-E) / dU over exp(-E)
  tq_scratch<double> acoef;   // per free atom: the Gaussians' a_k
  tq_scratch<double> bcoef;   // per free atom: the exponents over dx, -1 when clamped
  tq_scratch<double> dph[3];  // per position and operator: phase derivative by x, y, z
  tq_scratch<double> uop;     // per operator: the current anisotropic atom's exponent terms
};

// What one call reads again and again, taken out of the records once.
struct call_view {
  const analytic_records& r;
  bool calc_g, calc_h;
  int natom, nop, npos;
  const double* M;  // orthogonal to fractional
  const double* F;  // fractional to orthogonal
  const int* list;  // positions of the chosen set
  const tqrefdata* rd;
  double inv_dx, inv_step;
  int nexp, nsc;
  const double* etab;
  const double* sintab;
  const double* costab;
};

call_view view_of(const analytic_records& r, bool calc_g, bool calc_h) {
  return {r,
          calc_g,
          calc_h,
          r.ms->natom,
          r.spg->n_symm_opers,
          r.set.n,
          r.cell->orth2frac,
          r.cell->frac2orth,
          r.set.list,
          r.rd,
          1.0 / r.et->dx,
          1.0 / r.sc->step,
          r.et->n,
          r.sc->n,
          r.et->table,
          r.sc->sintab,
          r.sc->costab};
}

// Parameters that are not computed read zero: fixed atoms, and the kinds a
// free atom does not refine. An isotropic atom's second and third hu values
// are not its own and stay as they are.
void zero_results(const call_view& v) {
  tqtargetfunc* tf = v.r.tf;
  const tqatomb* ab = v.r.ab;
  const int natom = v.natom;
  if (v.calc_g) {
    if (tf->gxyz)
      for (int i = 0; i < 3 * natom; ++i) tf->gxyz[i] = 0.0;
    if (tf->go)
      for (int i = 0; i < natom; ++i) tf->go[i] = 0.0;
    if (tf->gb)
      for (int i = 0; i < ab->niso; ++i) tf->gb[i] = 0.0;
    if (tf->gu)
      for (int i = 0; i < 6 * ab->naniso; ++i) tf->gu[i] = 0.0;
  }
  if (v.calc_h) {
    if (tf->hxyz)
      for (int i = 0; i < 3 * natom; ++i) tf->hxyz[i] = 0.0;
    if (tf->ho)
      for (int i = 0; i < natom; ++i) tf->ho[i] = 0.0;
    if (tf->huo)
      for (int i = 0; i < natom; ++i) tf->huo[i] = 0.0;
    if (tf->hu)
      for (int t = 0; t < natom; ++t) {
        tf->hu[3 * t] = 0.0;
        if (ab->b_slot[t] < 0 || !is_free_atom(v.r, t)) tf->hu[3 * t + 1] = tf->hu[3 * t + 2] = 0.0;
      }
  }
}

// The target scale factors of this evaluation (made by the derivative step;
// remade when they were made for another set or partition count).
void refresh_target_scale(const call_view& v) {
  if (v.npos <= 0 || !(v.calc_g || v.calc_h)) return;
  const tqtargettable& ts = v.r.tf->target_scale;
  if (!ts.rows || ts.ntable != v.r.sp->npart || ts.npos != v.npos) tq_update_target_scale_factor();
}

void find_free_atoms(const call_view& v, free_atoms& fa) {
  const analytic_records& r = v.r;
  fa.flag.reset(static_cast<std::size_t>(v.natom), "psffd_ifa");
  for (int t = 0; t < v.natom; ++t) {
    fa.flag[t] = is_free_atom(r, t) ? 1 : 0;
    if (!fa.flag[t]) continue;
    ++fa.count;
    if (r.ab->b_slot[t] < 0) fa.any_aniso = true;
    if (r.ms->frzat->frozen[t] != 1) fa.any_xyz = true;
    if (r.ab->b_slot[t] < 0 && r.ab->refine_b[t]) fa.any_u = true;
  }
}

// 2 pi times the fractional coordinates of every copy of every free atom,
// from the atom's position brought into the cell.
void make_copies(const call_view& v, const free_atoms& fa, sum_tables& st) {
  const molsys* ms = v.r.ms;
  const double* M = v.M;
  const double* F = v.F;
  const int nop = v.nop;
  st.copies.reset(static_cast<std::size_t>(fa.count) * 3 * nop, "psffd_sp");
  for (int t = 0, row = 0; t < v.natom; ++t) {
    if (!fa.flag[t]) continue;
    const double x[3] = {ms->coord->x[t], ms->coord->y[t], ms->coord->z[t]};
    double f[3], xc[3], g[3];
    for (int i = 0; i < 3; ++i)
      f[i] = wrap_unit(M[4 * i] * x[0] + M[4 * i + 1] * x[1] + M[4 * i + 2] * x[2] + M[4 * i + 3]);
    for (int i = 0; i < 3; ++i)
      xc[i] = F[4 * i] * f[0] + F[4 * i + 1] * f[1] + F[4 * i + 2] * f[2] + F[4 * i + 3];
    for (int i = 0; i < 3; ++i)
      g[i] = M[4 * i] * xc[0] + M[4 * i + 1] * xc[1] + M[4 * i + 2] * xc[2];
    double* out = &st.copies[static_cast<std::size_t>(row) * 3 * nop];
    for (int s = 0; s < nop; ++s) {
      const double* R = v.r.spg->symm_oper_matrix[s];
      for (int j = 0; j < 3; ++j)
        out[3 * s + j] = kTwoPiSingle * (R[4 * j] * g[0] + R[4 * j + 1] * g[1] +
                                         R[4 * j + 2] * g[2] + R[4 * j + 3]);
    }
    ++row;
  }
}

// s^2 / 4 per position, and the index products of the anisotropic exponent.
void make_position_terms(const call_view& v, const free_atoms& fa, sum_tables& st) {
  const double* c6 = v.r.rc->dspacing_coef;
  const tqrefdata* rd = v.rd;
  st.ss.reset(static_cast<std::size_t>(v.npos), "psffd_ss");
  if (fa.any_aniso) st.sv.reset(static_cast<std::size_t>(v.npos) * 6, "psffd_sv");
  for (int i = 0; i < v.npos; ++i) {
    const double h = rd->h[v.list[i]], k = rd->k[v.list[i]], l = rd->l[v.list[i]];
    st.ss[i] = (c6[0] * h * h + c6[1] * k * k + c6[2] * l * l + c6[3] * h * k + c6[4] * h * l +
                c6[5] * k * l) *
               0.25;
    if (fa.any_aniso) {
      double* sv = &st.sv[6 * static_cast<std::size_t>(i)];
      sv[0] = h * h;
      sv[1] = k * k;
      sv[2] = l * l;
      sv[3] = 2.0 * h * k;
      sv[4] = 2.0 * h * l;
      sv[5] = 2.0 * k * l;
    }
  }
}

// Per operator the map from U to the exponent; per position and operator
// the derivative of exp(-E) by the six U terms over exp(-E).
void make_u_terms(const call_view& v, const free_atoms& fa, sum_tables& st) {
  const int nop = v.nop;
  if (fa.any_aniso) {
    st.umap.reset(static_cast<std::size_t>(nop) * 36, "psffd_rmat");
    for (int s = 0; s < nop; ++s)
      u_to_exponent_map(v.r.cell, v.r.spg->symm_oper_matrix[s], &st.umap[36 * s]);
  }
  if (!fa.any_u) return;
  st.vmat.reset(static_cast<std::size_t>(v.npos) * nop * 6, "psffd__vmat");
  for (int i = 0; i < v.npos; ++i) {
    const double* sv = &st.sv[6 * static_cast<std::size_t>(i)];
    for (int s = 0; s < nop; ++s) {
      const double* L = &st.umap[36 * s];
      double* out = &st.vmat[(static_cast<std::size_t>(i) * nop + s) * 6];
      for (int m = 0; m < 6; ++m) {
        double d = 0.0;
        for (int j = 0; j < 6; ++j) d += L[6 * j + m] * sv[j];
        out[m] = -d;
      }
    }
  }
}

// Form-factor terms per free atom: a_k and the exponent over dx (B folded in
// for an isotropic atom). A negative exponent would index before the table;
// like the structure-factor sums it is clamped to 0 and that Gaussian does
// not follow B.
void make_form_factor_terms(const call_view& v, const free_atoms& fa, sum_tables& st) {
  const analytic_records& r = v.r;
  st.acoef.reset(static_cast<std::size_t>(fa.count) * 5, "psffd_ac");
  st.bcoef.reset(static_cast<std::size_t>(fa.count) * 5, "psffd_bc");
  for (int t = 0, row = 0; t < v.natom; ++t) {
    if (!fa.flag[t]) continue;
    const int fr = r.mf->aff_row[t];
    const int slot = r.ab->b_slot[t];
    const double B = slot >= 0 ? r.ab->b_list[slot] : 0.0;
    for (int k = 0; k < r.mf->ngauss[t]; ++k) {
      st.acoef[5 * row + k] = r.fb->coef_a[fr][k];
      const double e = r.fb->coef_b[fr][k] + B;
      st.bcoef[5 * row + k] = e > 0.0 ? e * v.inv_dx : -1.0;  // -1: clamped
    }
    ++row;
  }
}

// Phase derivatives of every copy by the orthogonal coordinates.
void make_phase_derivatives(const call_view& v, const free_atoms& fa, sum_tables& st) {
  if (!fa.any_xyz) return;
  static const char* const tags[3] = {"pctgba_h0", "pctgba_h1", "pctgba_h2"};
  static const char* const rot_tags[3] = {"pctgba_o0", "pctgba_o1", "pctgba_o2"};
  const double* M = v.M;
  const int nop = v.nop;
  for (int c = 0; c < 3; ++c) {
    tq_scratch<double> rot(static_cast<std::size_t>(nop) * 3, rot_tags[c]);
    for (int s = 0; s < nop; ++s) {
      const double* R = v.r.spg->symm_oper_matrix[s];
      for (int j = 0; j < 3; ++j)
        rot[3 * s + j] =
            kTwoPiSingle * (R[4 * j] * M[c] + R[4 * j + 1] * M[4 + c] + R[4 * j + 2] * M[8 + c]);
    }
    st.dph[c].reset(static_cast<std::size_t>(v.npos) * nop, tags[c]);
    for (int i = 0; i < v.npos; ++i) {
      const double h = v.rd->h[v.list[i]], k = v.rd->k[v.list[i]], l = v.rd->l[v.list[i]];
      for (int s = 0; s < nop; ++s)
        st.dph[c][static_cast<std::size_t>(i) * nop + s] =
            h * rot[3 * s] + k * rot[3 * s + 1] + l * rot[3 * s + 2];
    }
  }
}

// One free atom: which of its parameters are summed, and its place in the
// per-free-atom tables.
struct atom_case {
  int t, row;  // atom, row among the free atoms
  int slot;    // B slot, or the one's complement of the U slot
  double o;    // occupancy
  bool aniso, cx, cb, co, cu;
  const double* tscale;  // the partition's target scale per position, null when none
};

atom_case atom_case_of(const call_view& v, int t, int row) {
  const analytic_records& r = v.r;
  atom_case a;
  a.t = t;
  a.row = row;
  a.o = r.ao->occupancy[t];
  a.slot = r.ab->b_slot[t];
  a.aniso = a.slot < 0;
  a.cx = r.ms->frzat->frozen[t] != 1 && a.o >= 1e-10;
  a.cb = r.ab->refine_b[t] && a.o >= 1e-10;
  a.co = r.ao->refine_occ[t] != 0;
  a.cu = a.aniso && a.cb;
  // An atom outside every partition (or in the bulk-solvent one) is in no
  // structure factor the target sees.
  const int part = r.sp->atom_part[t];
  a.tscale = part >= 0 && part < r.tf->target_scale.ntable && v.npos > 0
                 ? r.tf->target_scale.rows[part]
                 : nullptr;
  return a;
}

// The anisotropic atom's exponent terms of every operator's copy.
void operator_exponents(const call_view& v, const atom_case& a, sum_tables& st) {
  const double* U = v.r.ab->u_list + 6 * ~a.slot;
  for (int s = 0; s < v.nop; ++s) {
    const double* L = &st.umap[36 * s];
    for (int j = 0; j < 6; ++j) {
      double e = 0.0;
      for (int m = 0; m < 6; ++m) e += L[6 * j + m] * U[m];
      st.uop[6 * s + j] = e;
    }
  }
}

// Derivatives of one atom's contribution to A and B of one position, per
// unit occupancy: by x, y, z, occupancy, B and the six U terms.
struct position_derivs {
  double dAx[3], dBx[3];
  double dAo, dBo, dAb, dBb;
  double dAu[6], dBu[6];
};

position_derivs position_derivatives(const call_view& v, const sum_tables& st, const atom_case& a,
                                     int i) {
  const int ri = v.list[i];
  const int h = v.rd->h[ri], k = v.rd->k[ri], l = v.rd->l[ri];
  const int ng = v.r.mf->ngauss[a.t];
  const double* ac = &st.acoef[5 * a.row];
  const double* bc = &st.bcoef[5 * a.row];
  const double* xs = &st.copies[static_cast<std::size_t>(a.row) * 3 * v.nop];
  // f0: the form factor with B; f0b: the part of it that follows B.
  double f0 = 0.0, f0b = 0.0;
  for (int q = 0; q < ng; ++q) {
    if (bc[q] < 0.0) {
      f0 += ac[q];
      continue;
    }
    const double x = st.ss[i] * bc[q];
    if (x < static_cast<double>(v.nexp)) {
      const double term = ac[q] * v.etab[static_cast<int>(x)];
      f0 += term;
      f0b += term;
    }
  }
  double Cc[3] = {0, 0, 0}, Sc[3] = {0, 0, 0}, C0 = 0.0, S0 = 0.0;
  double CU[6] = {0, 0, 0, 0, 0, 0}, SU[6] = {0, 0, 0, 0, 0, 0};
  const double* sv = st.sv.get() ? &st.sv[6 * static_cast<std::size_t>(i)] : nullptr;
  for (int s = 0; s < v.nop; ++s) {
    double T = 1.0;
    bool follows_u = false;
    if (a.aniso) {
      const double* u = &st.uop[6 * s];
      const double e =
          sv[0] * u[0] + sv[1] * u[1] + sv[2] * u[2] + sv[3] * u[3] + sv[4] * u[4] + sv[5] * u[5];
      const double qd = (e > 0.0 ? e : 0.0) * v.inv_dx;
      if (qd >= static_cast<double>(v.nexp)) continue;
      T = v.etab[static_cast<int>(qd)];
      follows_u = e > 0.0;
    }
    const double* x = xs + 3 * s;
    const int m = sincos_index(h * x[0] + k * x[1] + l * x[2], v.inv_step, v.nsc);
    const double cs = v.costab[m] * T, sn = v.sintab[m] * T;
    if (a.cx) {
      const std::size_t is = static_cast<std::size_t>(i) * v.nop + s;
      for (int c = 0; c < 3; ++c) {
        Cc[c] += cs * st.dph[c][is];
        Sc[c] += sn * st.dph[c][is];
      }
    }
    C0 += cs;
    S0 += sn;
    if (a.cu && follows_u) {
      const double* vm = &st.vmat[(static_cast<std::size_t>(i) * v.nop + s) * 6];
      for (int mm = 0; mm < 6; ++mm) {
        CU[mm] += cs * vm[mm];
        SU[mm] += sn * vm[mm];
      }
    }
  }
  position_derivs d;
  for (int c = 0; c < 3; ++c) {
    d.dAx[c] = -f0 * Sc[c];
    d.dBx[c] = f0 * Cc[c];
  }
  d.dAo = f0 * C0;
  d.dBo = f0 * S0;
  d.dAb = -st.ss[i] * f0b * C0;
  d.dBb = -st.ss[i] * f0b * S0;
  for (int mm = 0; mm < 6; ++mm) {
    d.dAu[mm] = f0 * CU[mm];
    d.dBu[mm] = f0 * SU[mm];
  }
  return d;
}

// Per-atom sums of one call: gradient (g) and Hessian (H) terms of x, y, z,
// B or the six U terms, occupancy, and the B/U-occupancy coupling.
struct atom_sums {
  double gx[3], gb, gu[6], go;
  double hx[3], hb, hbo, hu1, hu2, hu3, huo, ho;
};

// The target's first derivatives in A and B of position i weigh the
// position's derivatives into the gradient sums.
void add_gradient_terms(const call_view& v, const atom_case& c, int i, const position_derivs& d,
                        atom_sums& a) {
  const tqtargetfunc* tf = v.r.tf;
  const double ga = tf->ah[i] * c.tscale[i], gbh = tf->bh[i] * c.tscale[i];
  if (c.cx)
    for (int k = 0; k < 3; ++k) a.gx[k] += ga * d.dAx[k] + gbh * d.dBx[k];
  if (c.cb && !c.aniso) a.gb += ga * d.dAb + gbh * d.dBb;
  if (c.cu)
    for (int mm = 0; mm < 6; ++mm) a.gu[mm] += ga * d.dAu[mm] + gbh * d.dBu[mm];
  if (c.co) a.go += ga * d.dAo + gbh * d.dBo;
}

// The second derivatives weigh products of the position's derivatives into
// the Hessian sums.
void add_hessian_terms(const call_view& v, const atom_case& c, int i, const position_derivs& d,
                       atom_sums& a) {
  const tqtargetfunc* tf = v.r.tf;
  const double k2 = c.tscale[i] * c.tscale[i];
  const double aa = tf->ahah[i] * k2, bb = tf->bhbh[i] * k2;
  auto P = [&](double a1, double b1, double a2, double b2) { return aa * a1 * a2 + bb * b1 * b2; };
  if (c.cx)
    for (int k = 0; k < 3; ++k) a.hx[k] += P(d.dAx[k], d.dBx[k], d.dAx[k], d.dBx[k]);
  if (c.co) a.ho += P(d.dAo, d.dBo, d.dAo, d.dBo);
  if (c.cb && !c.aniso) {
    a.hb += P(d.dAb, d.dBb, d.dAb, d.dBb);
    a.hbo += P(d.dAb, d.dBb, d.dAo, d.dBo);
  }
  if (c.cu) {
    const double* dA = d.dAu;
    const double* dB = d.dBu;
    for (int mm = 0; mm < 3; ++mm) {
      a.hu1 += P(dA[mm], dB[mm], dA[mm], dB[mm]);
      a.hu3 += P(dA[mm + 3], dB[mm + 3], dA[mm + 3], dB[mm + 3]);
      a.huo += P(dA[mm], dB[mm], d.dAo, d.dBo);
    }
    a.hu2 += P(dA[0], dB[0], dA[1], dB[1]) + P(dA[0], dB[0], dA[2], dB[2]) +
             P(dA[1], dB[1], dA[2], dB[2]);
  }
}

// Store: per unit occupancy times o for the atom's own parameters, o^2 for
// their second derivatives; an anisotropic atom's three Hessian values (and
// its coupling to the occupancy) are means over their terms.
void store_atom(const call_view& v, const atom_case& c, const atom_sums& a) {
  tqtargetfunc* tf = v.r.tf;
  const int t = c.t;
  const double o = c.o;
  if (v.calc_g) {
    if (c.cx && tf->gxyz)
      for (int k = 0; k < 3; ++k) tf->gxyz[3 * t + k] = a.gx[k] * o;
    if (c.cb && !c.aniso && tf->gb) tf->gb[c.slot] = a.gb * o;
    if (c.cu && tf->gu)
      for (int mm = 0; mm < 6; ++mm) tf->gu[6 * ~c.slot + mm] = a.gu[mm] * o;
    if (c.co && tf->go) tf->go[t] = a.go;
  }
  if (v.calc_h) {
    const double o2 = o * o;
    if (c.cx && tf->hxyz)
      for (int k = 0; k < 3; ++k) tf->hxyz[3 * t + k] = a.hx[k] * o2;
    if (c.cb && tf->hu) {
      if (!c.aniso) {
        tf->hu[3 * t] = a.hb * o2;
      } else {
        tf->hu[3 * t] = a.hu1 * o2 / 3.0;
        tf->hu[3 * t + 1] = a.hu2 * o2 / 3.0;
        tf->hu[3 * t + 2] = a.hu3 * o2 / 3.0;
      }
    }
    if (c.co && tf->ho) tf->ho[t] = a.ho;
    if (c.cb && c.co && tf->huo) tf->huo[t] = c.aniso ? a.huo * o / 3.0 : a.hbo * o;
  }
}

// The sums, atom by atom, over the positions of the set.
void sum_atoms(const call_view& v, const free_atoms& fa, sum_tables& st) {
  if (fa.any_aniso) st.uop.reset(static_cast<std::size_t>(v.nop) * 6, "psffd_u");
  for (int t = 0, row = -1; t < v.natom; ++t) {
    if (!fa.flag[t]) continue;
    ++row;
    const atom_case c = atom_case_of(v, t, row);
    if (!c.cx && !c.cb && !c.co) continue;
    if (c.aniso) operator_exponents(v, c, st);
    atom_sums a{};
    for (int i = 0; i < v.npos && c.tscale; ++i) {
      const position_derivs d = position_derivatives(v, st, c, i);
      if (v.calc_g) add_gradient_terms(v, c, i, d, a);
      if (v.calc_h) add_hessian_terms(v, c, i, d, a);
    }
    store_atom(v, c, a);
  }
}

}  // namespace

void tq_calc_target_gradient_by_analytic(int calc_g, int calc_h) {
  const char* who = "tq_calc_target_gradient_by_analytic():";
  const analytic_records r = fetch(who);
  check_inputs(who, r, calc_g != 0, calc_h != 0);
  const call_view v = view_of(r, calc_g != 0, calc_h != 0);
  zero_results(v);
  refresh_target_scale(v);
  free_atoms fa;
  find_free_atoms(v, fa);
  if (fa.count == 0) return;
  sum_tables st;
  make_copies(v, fa, st);
  make_position_terms(v, fa, st);
  make_u_terms(v, fa, st);
  make_form_factor_terms(v, fa, st);
  make_phase_derivatives(v, fa, st);
  sum_atoms(v, fa, st);
}
