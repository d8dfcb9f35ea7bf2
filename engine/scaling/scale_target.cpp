// The scaling target: sum over a reference list of (Fo - Fc)^2 / sum Fo^2
// with Fc = K |sum_i c_i F_i|, K = k exp(-B q) (1 - k1 exp(-B1 q)) exp(-s'Us)
// and c_i = k_i exp(-B_i q), q = |s|^2 / 4; its gradient and exact Hessian
// over the refined parameters, tied anisotropic components folded together.
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_internal.hpp"
#include "scaling/scaling.hpp"

namespace {

const char* const kName = "tq_calc_tqscale_fgh():";

// Expanded slots: the four overall parameters, six U components, then k and
// B of each partition. The factor of K a slot belongs to: 0 k, 1 the
// isotropic exponential, 2 the Babinet term, 3 the anisotropic exponential;
// partition slots have none.
enum slot_kind { SK, SB, SK1, SB1, SU, SPK, SPB };
struct slot {
  slot_kind kind;
  int index;    // U component or partition
  int reduced;  // entry of the caller's vector, -1 when folded away (cubic U)
};

int factor_of(slot_kind k) {
  switch (k) {
    case SK:
      return 0;
    case SB:
      return 1;
    case SK1:
    case SB1:
      return 2;
    case SU:
      return 3;
    default:
      return -1;
  }
}

}  // namespace

const tq_aniso_ties& tq_scale_aniso_ties(int cs) {
  static const tq_aniso_ties kTies[9] = {
      {6, {1, 1, 1, 1, 1, 1}, {{0}, {1}, {2}, {3}, {4}, {5}}},  // unknown: as triclinic
      {6, {1, 1, 1, 1, 1, 1}, {{0}, {1}, {2}, {3}, {4}, {5}}},
      {4, {1, 1, 1, 1}, {{0}, {1}, {2}, {4}}},
      {3, {1, 1, 1}, {{0}, {1}, {2}}},
      {2, {2, 1}, {{0, 1}, {2}}},
      {2, {3, 3}, {{0, 1, 2}, {3, 4, 5}}},
      {3, {2, 1, 1}, {{0, 1}, {2}, {3}}},
      {3, {2, 1, 1}, {{0, 1}, {2}, {3}}},
      {0, {0}, {{0}}},
  };
  return kTies[(cs >= 1 && cs <= 8) ? cs : 0];
}

int tq_scale_crystal_system(const char* who, const char* message) {
  return tq_need(tq_get_tqspg(), who, message)->crystal_system_id;
}

int tq_scale_solvent_index(const char* who, int solvent_part, int npart) {
  if (solvent_part < 0) return -1;
  if (solvent_part == 9999)
    tq_fail(who,
            "A bulk-solvent partition has been requested (XPAR BULK) but not built yet: compute "
            "the model structure factors (XFCC CALC) before scaling.\n");
  if (solvent_part >= npart)
    tq_fail(who, "The bulk-solvent partition %d is not one of the %d partitions.\n", solvent_part,
            npart);
  return solvent_part;
}

void tq_calc_tqscale_fgh(int n, int want_gradient, int want_hessian, double* f, double* g,
                         double** H) {
  if (want_hessian && !want_gradient)
    tq_fail(kName, "Hessian is required, gradient must be required.\n");
  const int cs = tq_scale_crystal_system(kName, "tqspg object has not been created yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), kName, "tqscale object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), kName, "tqstructfact object has not been created yet.\n");
  tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), kName, "tqsyspart object has not been created yet.\n");
  tq_need(tq_get_tqcross(), kName, "tqcross object has not been created yet.\n");
  tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), kName, "tqrefdata object has not been created yet.\n");
  const int* list;
  int nlist;
  if (sc->ref_set == 1) {
    list = sc->scale_ref;
    nlist = sc->nscale_ref;
  } else if (sc->ref_set == 2) {
    list = sc->bulk_ref;
    nlist = sc->nbulk_ref;
  } else {
    tq_fail(kName, "Not valid choice for choosing reflection data set. \n");
  }
  const tqexptab* et = tq_get_tqexptab();
  if (!et || !et->table) tq_fail(kName, "tqexptab object has not been created yet.\n");

  const int P = sp->npart;
  if (!sc->part_k || sc->npart != P)
    tq_fail(kName, "The scale parameters have not been set up for the %d partitions.\n", P);
  if (!list || !rd->FOBS || !rd->s || !rd->smod)
    tq_fail(kName, "The reference reflections have not been set up yet.\n");
  const int nrefl = rd->nrefl;
  auto in_model = [&](int i) { return sc->need_part_k_scale[i] && sc->need_part_b_scale[i]; };
  for (int i = 0; i < P; ++i)
    if (in_model(i) && (!sf->a_raw.rows || !sf->b_raw.rows || i >= sf->a_raw.ntable ||
                        i >= sf->b_raw.ntable || !sf->a_raw.rows[i] || !sf->b_raw.rows[i] ||
                        sf->a_raw.nrefl != nrefl || sf->b_raw.nrefl != nrefl))
      tq_fail(kName,
              "The structure factors of partition %d have not been computed for the current "
              "reflections.\n",
              i);

  // The slots of this call.
  const tq_aniso_ties& ties = tq_scale_aniso_ties(cs);
  tq_scratch<slot> slots(static_cast<std::size_t>(4 * P + 10), "pcrpf_slot");
  int M = 0, nred = 0;
  auto add = [&](slot_kind k, int index, int reduced) { slots[M++] = slot{k, index, reduced}; };
  if (sc->need_k_overall_scale && sc->fit_k_overall_scale) add(SK, 0, nred++);
  if (sc->need_iso_b_overall_scale && sc->fit_iso_b_overall_scale) add(SB, 0, nred++);
  if (sc->need_iso_k1_overall_scale && sc->fit_iso_k1_overall_scale) add(SK1, 0, nred++);
  if (sc->need_iso_b1_overall_scale && sc->fit_iso_b1_overall_scale) add(SB1, 0, nred++);
  if (sc->need_aniso_u_overall_scale && sc->fit_aniso_u_overall_scale) {
    int red_of[6] = {-1, -1, -1, -1, -1, -1};
    for (int e = 0; e < ties.n; ++e)
      for (int c = 0; c < ties.nset[e]; ++c) red_of[ties.comp[e][c]] = nred + e;
    for (int c = 0; c < 6; ++c) add(SU, c, red_of[c]);
    nred += ties.n;
  }
  for (int i = 0; i < P; ++i) {
    if (sc->need_part_k_scale[i] && sc->fit_part_k_scale[i]) add(SPK, i, nred++);
    if (sc->need_part_b_scale[i] && sc->fit_part_b_scale[i]) add(SPB, i, nred++);
  }
  if (n != nred) tq_fail(kName, "The variable dimension has been changed.\n");

  const bool deriv = want_gradient != 0;
  const bool hess = want_hessian != 0;
  tq_scratch<double> dA(M > 0 ? M : 1, "pcrpf_famp"), dB(M > 0 ? M : 1, "pcrpf_fbmp"),
      dF(M > 0 ? M : 1, "pcrpf_fmp"), pb(P > 0 ? P : 1, "pcrpf_pbs"), gt(M > 0 ? M : 1, "pcrpf_gt"),
      ht(M > 0 ? static_cast<std::size_t>(M) * M : 1, "pcrpf_ht");
  for (int m = 0; m < M; ++m) gt[m] = 0.0;
  for (int m = 0; m < M * M; ++m) ht[m] = 0.0;

  const double k = sc->overall_k, k1 = sc->overall_k1;
  const double* u = sc->overall_u_aniso;
  double sum_r2 = 0.0, sum_fo2 = 0.0;
  for (int pos = 0; pos < nlist; ++pos) {
    const int h = list[pos];
    if (h < 0 || h >= nrefl) tq_fail(kName, "Reference reflection %d is out of range.\n", h);
    if (rd->WT && rd->WT[h] < 1e-5) continue;
    const double fo = rd->FOBS[h];
    sum_fo2 += fo * fo;
    const double q = rd->smod[h] * rd->smod[h] / 4.0;
    const double sx = rd->s[h][0], sy = rd->s[h][1], sz = rd->s[h][2];
    const double t[6] = {sx * sx, sy * sy, sz * sz, 2 * sx * sy, 2 * sx * sz, 2 * sy * sz};
    const double E = sc->need_iso_b_overall_scale ? tq_scale_damped(sc->overall_b * q) : 1.0;
    const double Pb = sc->need_iso_b1_overall_scale ? tq_scale_damped(sc->overall_b1 * q) : 0.0;
    const double G = sc->need_aniso_u_overall_scale
                         ? tq_scale_damped(u[0] * t[0] + u[1] * t[1] + u[2] * t[2] + u[3] * t[3] +
                                           u[4] * t[4] + u[5] * t[5])
                         : 1.0;
    double Ac = 0.0, Bc = 0.0;
    for (int i = 0; i < P; ++i) {
      if (!in_model(i)) continue;
      pb[i] = tq_scale_damped(sc->part_b[i] * q);
      const double c = sc->part_k[i] * pb[i];
      Ac += c * sf->a_raw.rows[i][h];
      Bc += c * sf->b_raw.rows[i][h];
    }
    const double W = 1.0 - k1 * Pb;
    const double K = k * E * W * G;
    const double A = K * Ac, B = K * Bc;
    const double Fc = K * std::sqrt(Ac * Ac + Bc * Bc);
    const double r = fo - Fc;
    sum_r2 += r * r;
    // A reflection with a zero model amplitude has no derivative of |F|.
    if (!deriv || Fc == 0.0) continue;

    // The four factors of K, their first derivatives by slot and second
    // derivatives within one factor.
    const double fac[4] = {k, E, W, G};
    auto d1 = [&](const slot& s) -> double {
      switch (s.kind) {
        case SK:
          return 1.0;
        case SB:
          return -q * E;
        case SK1:
          return -Pb;
        case SB1:
          return k1 * q * Pb;
        case SU:
          return -t[s.index] * G;
        default:
          return 0.0;
      }
    };
    auto d2_same = [&](const slot& a, const slot& b) -> double {
      const slot_kind x = a.kind, y = b.kind;
      if (x == SB && y == SB) return q * q * E;
      if ((x == SK1 && y == SB1) || (x == SB1 && y == SK1)) return q * Pb;
      if (x == SB1 && y == SB1) return -k1 * q * q * Pb;
      if (x == SU && y == SU) return t[a.index] * t[b.index] * G;
      return 0.0;  // k with k, k1 with k1
    };
    auto others = [&](int f1, int f2) {
      double p = 1.0;
      for (int j = 0; j < 4; ++j)
        if (j != f1 && j != f2) p *= fac[j];
      return p;
    };
    auto dK = [&](const slot& s) { return d1(s) * others(factor_of(s.kind), -1); };
    auto d2K = [&](const slot& a, const slot& b) {
      const int fa = factor_of(a.kind), fb = factor_of(b.kind);
      if (fa == fb) return d2_same(a, b) * others(fa, -1);
      return d1(a) * d1(b) * others(fa, fb);
    };
    // Partition part: derivatives of (Ac, Bc).
    auto dC = [&](const slot& s, double* da, double* db) {
      const int i = s.index;
      const double ai = sf->a_raw.rows[i][h], bi = sf->b_raw.rows[i][h];
      const double w = s.kind == SPK ? pb[i] : -q * sc->part_k[i] * pb[i];
      *da = w * ai;
      *db = w * bi;
    };
    auto d2C = [&](const slot& a, const slot& b, double* da, double* db) {
      *da = *db = 0.0;
      if (a.index != b.index) return;
      const int i = a.index;
      double w = 0.0;
      if (a.kind == SPK && b.kind == SPK) return;
      if (a.kind == SPB && b.kind == SPB)
        w = q * q * sc->part_k[i] * pb[i];
      else
        w = -q * pb[i];
      *da = w * sf->a_raw.rows[i][h];
      *db = w * sf->b_raw.rows[i][h];
    };
    auto is_part = [](const slot& s) { return s.kind == SPK || s.kind == SPB; };

    for (int m = 0; m < M; ++m) {
      if (is_part(slots[m])) {
        double ca, cb;
        dC(slots[m], &ca, &cb);
        dA[m] = K * ca;
        dB[m] = K * cb;
      } else {
        const double d = dK(slots[m]);
        dA[m] = d * Ac;
        dB[m] = d * Bc;
      }
      dF[m] = (A * dA[m] + B * dB[m]) / Fc;
      gt[m] += -2.0 * r * dF[m];
    }
    if (!hess) continue;
    for (int m = 0; m < M; ++m)
      for (int l = m; l < M; ++l) {
        const slot &sm = slots[m], &sl = slots[l];
        double a2, b2;
        if (is_part(sm) && is_part(sl)) {
          d2C(sm, sl, &a2, &b2);
          a2 *= K;
          b2 *= K;
        } else if (!is_part(sm) && !is_part(sl)) {
          const double d = d2K(sm, sl);
          a2 = d * Ac;
          b2 = d * Bc;
        } else {
          const slot& so = is_part(sm) ? sl : sm;
          const slot& sq = is_part(sm) ? sm : sl;
          double ca, cb;
          dC(sq, &ca, &cb);
          const double d = dK(so);
          a2 = d * ca;
          b2 = d * cb;
        }
        const double d2F = (dA[m] * dA[l] + dB[m] * dB[l] + A * a2 + B * b2) / Fc -
                           (A * dA[m] + B * dB[m]) * dF[l] / (Fc * Fc);
        ht[static_cast<std::size_t>(m) * M + l] += 2.0 * dF[m] * dF[l] - 2.0 * r * d2F;
      }
  }
  if (!(sum_fo2 > 0.0))
    tq_fail(kName,
            "The observed amplitudes of the %d reference reflections sum to zero (sum of Fo^2 = "
            "0): there is nothing to scale the model to.\n",
            nlist);
  for (int m = 0; m < M; ++m)
    for (int l = 0; l < m; ++l)
      ht[static_cast<std::size_t>(m) * M + l] = ht[static_cast<std::size_t>(l) * M + m];

  const bool debug = tq_get_verbsys_debug() != 0;
  if (debug) {
    std::printf("DEBUG TQSCALE FGH1: Target = %16.8e", sum_r2);
    for (int m = 0; m < M; ++m) std::printf("DEBUG TQSCALE FGH1: Grad[%4d] = %16.8e", m, gt[m]);
    for (int m = 0; m < M; ++m)
      for (int l = 0; l < M; ++l)
        std::printf("DEBUG TQSCALE FGH1: Hess[%4d][%4d] = %16.8e", m, l,
                    ht[static_cast<std::size_t>(m) * M + l]);
  }
  *f = sum_r2 / sum_fo2;
  if (deriv) {
    for (int i = 0; i < n; ++i) g[i] = 0.0;
    for (int m = 0; m < M; ++m)
      if (slots[m].reduced >= 0) g[slots[m].reduced] += gt[m] / sum_fo2;
  }
  if (hess) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) H[i][j] = 0.0;
    for (int m = 0; m < M; ++m)
      for (int l = 0; l < M; ++l)
        if (slots[m].reduced >= 0 && slots[l].reduced >= 0)
          H[slots[m].reduced][slots[l].reduced] +=
              ht[static_cast<std::size_t>(m) * M + l] / sum_fo2;
  }
  if (debug) {
    if (deriv)
      for (int i = 0; i < n; ++i) std::printf("DEBUG TQSCALE FGH2: Grad[%4d] = %16.8e", i, g[i]);
    if (hess)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          std::printf("DEBUG TQSCALE FGH2: Hess[%4d][%4d] = %16.8e", i, j, H[i][j]);
  }
}

void tq_tqscale_fgh_outer(int* n, int* want_value, int* want_gradient, int* want_hessian, double* x,
                          double* f, double* g, double* H) {
  tq_upload_tqscale_parm(*n, x);
  const bool need_g = *want_gradient || *want_hessian;
  tq_scratch<double> gs(*n > 0 ? *n : 1, "pof_g");
  double value = 0.0;
  tq_calc_tqscale_fgh(*n, need_g ? 1 : 0, 0, &value, gs.get(), nullptr);
  if (*want_value) *f = value;
  if (*want_gradient)
    for (int i = 0; i < *n; ++i) g[i] = gs[i];
  if (*want_hessian)
    for (int i = 0; i < *n; ++i)
      for (int j = 0; j < *n; ++j) H[i * *n + j] = gs[i] * gs[j];
}

void tq_tqscale_fgh_full(int* n, int* ld, double* f, double* g, double* H) {
  const int nn = *n > 0 ? *n : 1;
  double** h = tq_new_2d_double_array(nn, nn, "pclff_h");
  tq_calc_tqscale_fgh(*n, 1, 1, f, g, h);
  for (int j = 0; j < *n; ++j)
    for (int i = 0; i < *n; ++i) H[i + *ld * j] = h[i][j];
  tq_free_2d_double_array(h);
}
