// The scaling target: sum over a reference list of (Fo - Fc)^2 / sum Fo^2
// with Fc = K |sum_i c_i F_i|, K = k exp(-B q) (1 - k1 exp(-B1 q)) exp(-s'Us)
// and c_i = k_i exp(-B_i q), q = |s|^2 / 4; its gradient and exact Hessian
// over the refined parameters, tied anisotropic components folded together.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_internal.hpp"
#include "scaling/scaling.hpp"

// The derivative passes below are element-wise loops over a block of
// reflections: let the compiler take them in vector registers (exact, as
// no sum is reordered).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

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

tq_scale_exp_memo* g_exp_memo = nullptr;

// Reflections per block of the derivative passes, and the rows of a block's
// per-reflection terms before the partition rows.
constexpr int kBlock = 64;
constexpr int kBlockRows = 25;
// Reflections per segment of the list when threads share it.
constexpr int kSegment = 1024;

// One pair of slots over a block: the second derivative of |F| from those
// of (A, B), and the pair's Hessian term of each reflection.
__attribute__((target_clones("avx2", "default"))) void pair_terms(
    int n, const double* __restrict dAm, const double* __restrict dAl, const double* __restrict dBm,
    const double* __restrict dBl, const double* __restrict num, const double* __restrict dFm,
    const double* __restrict dFl, const double* __restrict A, const double* __restrict B,
    const double* __restrict Fc, const double* __restrict r, const double* __restrict a2,
    const double* __restrict b2, double* __restrict term) {
  for (int i = 0; i < n; ++i) {
    const double Fc2 = Fc[i] * Fc[i];
    const double d2F = (dAm[i] * dAl[i] + dBm[i] * dBl[i] + A[i] * a2[i] + B[i] * b2[i]) / Fc[i] -
                       num[i] * dFl[i] / Fc2;
    term[i] = 2.0 * dFm[i] * dFl[i] - 2.0 * r[i] * d2F;
  }
}

// Adds row j of a block (rows kBlock apart from `rows`) into acc[j] for W
// rows at once, reflection after reflection: each sum in list order as
// before, the W running sums in registers.
template <int W>
void add_row_group(int n, const double* rows, double* acc) {
  double s[W];
  for (int j = 0; j < W; ++j) s[j] = acc[j];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < W; ++j) s[j] += rows[static_cast<std::size_t>(j) * kBlock + i];
  for (int j = 0; j < W; ++j) acc[j] = s[j];
}

void add_rows(int nrows, int n, const double* rows, double* acc) {
  int j = 0;
  for (; nrows - j >= 8; j += 8)
    add_row_group<8>(n, rows + static_cast<std::size_t>(j) * kBlock, acc + j);
  if (nrows - j >= 4) {
    add_row_group<4>(n, rows + static_cast<std::size_t>(j) * kBlock, acc + j);
    j += 4;
  }
  if (nrows - j >= 2) {
    add_row_group<2>(n, rows + static_cast<std::size_t>(j) * kBlock, acc + j);
    j += 2;
  }
  if (nrows - j >= 1) add_row_group<1>(n, rows + static_cast<std::size_t>(j) * kBlock, acc + j);
}

// A pause in a short wait for another thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

tq_scale_exp_memo* tq_set_scale_exp_memo(tq_scale_exp_memo* memo) {
  tq_scale_exp_memo* old = g_exp_memo;
  g_exp_memo = memo;
  return old;
}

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
  const bool debug = tq_get_verbsys_debug() != 0;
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
    // A component no entry sets (held at 0 by the crystal system) adds
    // nothing to the gradient or Hessian; it keeps its slot only for the
    // debug listing of the expanded terms.
    for (int c = 0; c < 6; ++c)
      if (red_of[c] >= 0 || debug) add(SU, c, red_of[c]);
    nred += ties.n;
  }
  for (int i = 0; i < P; ++i) {
    if (sc->need_part_k_scale[i] && sc->fit_part_k_scale[i]) add(SPK, i, nred++);
    if (sc->need_part_b_scale[i] && sc->fit_part_b_scale[i]) add(SPB, i, nred++);
  }
  if (n != nred) tq_fail(kName, "The variable dimension has been changed.\n");

  const bool deriv = want_gradient != 0;
  const bool hess = want_hessian != 0;
  const std::size_t M1 = M > 0 ? static_cast<std::size_t>(M) : 1;
  tq_scratch<double> gt(M1, "pcrpf_gt"), ht(M1 * M1, "pcrpf_ht");
  for (std::size_t m = 0; m < M1; ++m) gt[m] = 0.0;
  for (std::size_t m = 0; m < M1 * M1; ++m) ht[m] = 0.0;

  // The partitions in the model, with their rows and parameters.
  struct part_row {
    const double* a;
    const double* b;
    double k, bfac;
    bool flat;  // B = 0: exp(-0) = 1 without the call
  };
  tq_scratch<part_row> parts(static_cast<std::size_t>(P > 0 ? P : 1), "pcrpf_parts");
  tq_scratch<int> slot_part(M1, "pcrpf_sp");  // slot -> entry of parts, -1 for overall slots
  int nparts = 0;
  {
    tq_scratch<int> entry_of(static_cast<std::size_t>(P > 0 ? P : 1), "pcrpf_pe");
    for (int i = 0; i < P; ++i) {
      entry_of[i] = -1;
      if (!in_model(i)) continue;
      entry_of[i] = nparts;
      parts[nparts++] = part_row{sf->a_raw.rows[i], sf->b_raw.rows[i], sc->part_k[i], sc->part_b[i],
                                 sc->part_b[i] == 0.0};
    }
    for (int m = 0; m < M; ++m) {
      const bool is_part = slots[m].kind == SPK || slots[m].kind == SPB;
      slot_part[m] = is_part ? entry_of[slots[m].index] : -1;
      // A partition slot outside the model has no terms of its own.
      if (is_part && slot_part[m] < 0) slot_part[m] = -2;
    }
  }

  // The Hessian's pairs m <= l, classified once: how the second derivative of
  // (A, B) is made.
  enum pair_code : unsigned char {
    PZ,     // zero: two partitions, or k with k, k1 with k1
    PPBB,   // B and B of one partition
    PPKB,   // k and B of one partition
    KBB,    // overall B twice
    KK1B1,  // k1 with B1
    KB1B1,  // B1 twice
    KUU,    // two U components
    KDIFF,  // two overall slots of different factors
    MIX,    // an overall slot with a partition slot
  };
  tq_scratch<unsigned char> pcode(hess ? M1 * M1 : 1, "pcrpf_pc");
  tq_scratch<unsigned char> pother(hess ? M1 * M1 : 1, "pcrpf_po");  // MIX: the overall slot first
  if (hess) {
    for (int m = 0; m < M; ++m)
      for (int l = m; l < M; ++l) {
        const slot &a = slots[m], &b = slots[l];
        const bool pa = slot_part[m] != -1, pl = slot_part[l] != -1;
        unsigned char c = PZ;
        const std::size_t ml = static_cast<std::size_t>(m) * M + l;
        pother[ml] = 0;
        if (pa && pl) {
          if (a.index == b.index && slot_part[m] >= 0) {
            if (a.kind == SPB && b.kind == SPB)
              c = PPBB;
            else if (a.kind != b.kind)
              c = PPKB;
          }
          // A partition outside the model: its rows may be missing, but
          // it never reaches here with a partition slot of the model.
        } else if (!pa && !pl) {
          const int fa = factor_of(a.kind), fb = factor_of(b.kind);
          if (fa != fb) {
            c = KDIFF;
          } else {
            const slot_kind x = a.kind, y = b.kind;
            if (x == SB && y == SB)
              c = KBB;
            else if ((x == SK1 && y == SB1) || (x == SB1 && y == SK1))
              c = KK1B1;
            else if (x == SB1 && y == SB1)
              c = KB1B1;
            else if (x == SU && y == SU)
              c = KUU;
          }
        } else {
          c = MIX;
          pother[ml] = pa ? 1 : 0;  // 1: the overall slot is l
        }
        pcode[ml] = c;
      }
  }

  const double k = sc->overall_k, k1 = sc->overall_k1;
  const double* u = sc->overall_u_aniso;
  const bool need_b = sc->need_iso_b_overall_scale != 0;
  const bool need_b1 = sc->need_iso_b1_overall_scale != 0;
  const bool need_u = sc->need_aniso_u_overall_scale != 0;
  const double ob = sc->overall_b, ob1 = sc->overall_b1;
  // Terms of the exponential memo: 0 overall B, 1 Babinet B, 2 U, 3 + e the
  // partition entries.
  tq_scale_exp_memo* em = g_exp_memo;
  const int nterm = 3 + nparts;
  if (em && (em->nlist != nlist || em->nterm != nterm)) {
    const std::size_t len = static_cast<std::size_t>(nlist) * nterm;
    em->arg.reset(len, "pcrpf_ema");
    em->val.reset(len, "pcrpf_emv");
    for (std::size_t i = 0; i < len; ++i) em->arg[i] = std::numeric_limits<double>::quiet_NaN();
    em->nlist = nlist;
    em->nterm = nterm;
    em->arg2.reset(static_cast<std::size_t>(nlist) * 3, "pcrpf_ema2");
    em->val2.reset(static_cast<std::size_t>(nlist) * 3, "pcrpf_emv2");
    for (bool& r : em->ready2) r = false;
    em->model.reset(static_cast<std::size_t>(nlist) * 3, "pcrpf_emm");
    em->parts.clear();
  }
  // The model sums are those of the memo when it was made from the same
  // partitions (rows, k and B, bit for bit).
  bool model_known = false;
  if (em) {
    std::vector<unsigned char> key(static_cast<std::size_t>(nparts) * sizeof(part_row));
    for (int e = 0; e < nparts; ++e) {
      part_row pr = parts[e];
      std::memset(&pr, 0, sizeof pr);
      pr.a = parts[e].a;
      pr.b = parts[e].b;
      pr.k = parts[e].k;
      pr.bfac = parts[e].bfac;
      std::memcpy(key.data() + static_cast<std::size_t>(e) * sizeof(part_row), &pr, sizeof pr);
    }
    model_known = !em->parts.empty() && key == em->parts &&
                  std::memcmp(em->list.data(), list, sizeof(int) * nlist) == 0;
    if (!model_known) {
      em->parts = std::move(key);
      em->list.assign(list, list + nlist);
    }
    if (nparts == 0) em->parts.clear();  // nothing to key on: made each time
  }
  double* const model_sum = em ? em->model.get() : nullptr;
  // Partition slots read the partitions' exponentials of each reflection.
  bool part_slots = false;
  for (int m = 0; m < M; ++m) part_slots = part_slots || slot_part[m] >= 0;
  // U slots read the components t of s'Us; the factors of K themselves are
  // read only by the Hessian's pairs of different factors.
  bool u_slots = false;
  for (int m = 0; m < M; ++m) u_slots = u_slots || slots[m].kind == SU;
  if (em) {
    // The earlier exponentials of an overall term are made "none" when the
    // term is first taken (a term out of the model leaves its pages alone).
    const bool used[3] = {need_b, need_b1, need_u};
    for (int t = 0; t < 3; ++t)
      if (used[t] && !em->ready2[t]) {
        double* a2 = em->arg2.get() + static_cast<std::size_t>(t) * nlist;
        for (int pos = 0; pos < nlist; ++pos) a2[pos] = std::numeric_limits<double>::quiet_NaN();
        em->ready2[t] = true;
      }
  }
  auto damped = [em, nlist](int term, int pos, double x) {
    if (!em) return tq_scale_damped(x);
    const std::size_t at = static_cast<std::size_t>(term) * nlist + pos;
    if (em->arg[at] == x) return em->val[at];
    if (term < 3) {
      // An overall term: its earlier value, when the argument is that one
      // again (the two swap places, the latest first).
      double* const a2 = em->arg2.get() + at;
      double* const v2 = em->val2.get() + at;
      const double a = em->arg[at];
      if (*a2 == x) {
        const double v = em->val[at];
        em->arg[at] = x;
        em->val[at] = *v2;
        *a2 = a;
        *v2 = v;
        return em->val[at];
      }
      if (a == a) {  // not "none": it becomes the earlier value
        *a2 = a;
        *v2 = em->val[at];
      }
    }
    em->arg[at] = x;
    return em->val[at] = tq_scale_damped(x);
  };

  // The derivatives are taken over blocks of reflections: per block, the
  // reflection's own terms first, then each slot and each pair of slots over
  // the whole block, one reflection after another (sums in list order, the
  // same arithmetic as term by term).
  const int NP = nparts > 0 ? nparts : 1;
  // The pairs m <= l in order, each with its row of terms.
  int npair = 0;
  tq_scratch<int> pair_at(hess ? M1 * M1 : 1, "pcrpf_pat");
  tq_scratch<std::size_t> pair_ml(hess ? M1 * (M1 + 1) / 2 : 1, "pcrpf_pml");
  if (hess)
    for (int m = 0; m < M; ++m)
      for (int l = m; l < M; ++l) {
        pair_at[static_cast<std::size_t>(m) * M + l] = npair;
        pair_ml[npair++] = static_cast<std::size_t>(m) * M + l;
      }
  tq_scratch<double> hp(npair > 0 ? static_cast<std::size_t>(npair) : 1, "pcrpf_hp");
  for (int p = 0; p < npair; ++p) hp[p] = 0.0;
  const std::size_t nrow = static_cast<std::size_t>(kBlockRows + 3 * NP) + 9 * M1 + 2 +
                           static_cast<std::size_t>(npair > 0 ? npair : 1);
  // A block's rows (kBlock apart): the reflections' own terms, then each
  // slot's rows and each pair's terms.
  struct block_rows {
    double *bq, *bAc, *bBc, *bK, *bA, *bB, *bFc, *br, *bE, *bPb, *bG;
    double* bfac;             // 4 rows: k, E, W, G
    double* both1;            // 4 rows
    double* bt;               // 6 rows
    double *bpa, *bpb, *bpe;  // nparts rows each: a, b, exp
    double* sl0;              // 9 rows per slot
    double *a2, *b2, *term;   // then a row per pair
  };
  auto rows_in = [&](double* blk) {
    auto row = [blk](std::size_t r) { return blk + r * kBlock; };
    block_rows R;
    R.bq = row(0);
    R.bAc = row(1);
    R.bBc = row(2);
    R.bK = row(3);
    R.bA = row(4);
    R.bB = row(5);
    R.bFc = row(6);
    R.br = row(7);
    R.bE = row(8);
    R.bPb = row(9);
    R.bG = row(10);
    R.bfac = row(11);
    R.both1 = row(15);
    R.bt = row(19);
    R.bpa = row(25);
    R.bpb = R.bpa + static_cast<std::size_t>(NP) * kBlock;
    R.bpe = R.bpb + static_cast<std::size_t>(NP) * kBlock;
    R.sl0 = R.bpe + static_cast<std::size_t>(NP) * kBlock;
    R.a2 = R.sl0 + 9 * M1 * kBlock;
    R.b2 = R.a2 + kBlock;
    R.term = R.b2 + kBlock;
    return R;
  };
  auto slot_row = [M1](const block_rows& R, int what, int m) {
    return R.sl0 + (static_cast<std::size_t>(what) * M1 + static_cast<std::size_t>(m)) * kBlock;
  };

  // Each slot's derivative terms over the block in one pass: its gradient
  // term, and with the Hessian (`keep`) the rows the pairs read.
  auto slot_terms = [&](const block_rows& R, int n_, auto keep) {
    constexpr bool kKeep = decltype(keep)::value;
    const auto [bq, bAc, bBc, bK, bA, bB, bFc, br, bE, bPb, bG, bfac, both1, bt, bpa, bpb, bpe, sl0,
                a2, b2, term] = R;
    for (int m = 0; m < M; ++m) {
      const slot& s = slots[m];
      const int e = slot_part[m];
      double* const rA = slot_row(R, 0, m);
      double* const rB = slot_row(R, 1, m);
      double* const rnum = slot_row(R, 2, m);
      double* const rF = slot_row(R, 3, m);
      double* const rd1 = slot_row(R, 4, m);
      double* const rdk = slot_row(R, 5, m);
      double* const rca = slot_row(R, 6, m);
      double* const rcb = slot_row(R, 7, m);
      double* const gterm = slot_row(R, 8, m);
      auto put = [&](int i, double dA, double dB) {
        const double num = bA[i] * dA + bB[i] * dB;
        const double dF = num / bFc[i];
        gterm[i] = -2.0 * br[i] * dF;
        if constexpr (kKeep) {
          rA[i] = dA;
          rB[i] = dB;
          rnum[i] = num;
          rF[i] = dF;
        }
      };
      auto part = [&](int i, double ca, double cb) {
        if constexpr (kKeep) {
          rca[i] = ca;
          rcb[i] = cb;
        }
        put(i, bK[i] * ca, bK[i] * cb);
      };
      if (e >= 0) {
        const double pk = parts[e].k;
        const double* pe = bpe + static_cast<std::size_t>(e) * kBlock;
        const double* pa = bpa + static_cast<std::size_t>(e) * kBlock;
        const double* pbr = bpb + static_cast<std::size_t>(e) * kBlock;
        if (s.kind == SPK)
          for (int i = 0; i < n_; ++i) part(i, pe[i] * pa[i], pe[i] * pbr[i]);
        else
          for (int i = 0; i < n_; ++i) {
            const double w = -bq[i] * pk * pe[i];
            part(i, w * pa[i], w * pbr[i]);
          }
      } else if (e == -2) {
        for (int i = 0; i < n_; ++i) part(i, 0.0, 0.0);
      } else {
        const double* o1 = both1 + static_cast<std::size_t>(factor_of(s.kind)) * kBlock;
        auto over = [&](auto d1_of) {
          for (int i = 0; i < n_; ++i) {
            const double d1 = d1_of(i);
            const double dk = d1 * o1[i];
            if constexpr (kKeep) {
              rd1[i] = d1;
              rdk[i] = dk;
            }
            put(i, dk * bAc[i], dk * bBc[i]);
          }
        };
        switch (s.kind) {
          case SK:
            over([](int) { return 1.0; });
            break;
          case SB:
            over([&](int i) { return -bq[i] * bE[i]; });
            break;
          case SK1:
            over([&](int i) { return -bPb[i]; });
            break;
          case SB1:
            over([&](int i) { return k1 * bq[i] * bPb[i]; });
            break;
          case SU: {
            const double* tc = bt + static_cast<std::size_t>(s.index) * kBlock;
            over([&](int i) { return -tc[i] * bG[i]; });
            break;
          }
          default:
            over([](int) { return 0.0; });
            break;
        }
      }
    }
  };

  // A block's slot and pair terms; `sums` then takes the block's gradient
  // rows (M rows from slot_row(R, 8, 0)) and pair rows (npair rows from
  // term) into the sums.
  auto flush = [&](const block_rows& R, int n_, auto& sums) {
    if (n_ == 0) return;
    const auto [bq, bAc, bBc, bK, bA, bB, bFc, br, bE, bPb, bG, bfac, both1, bt, bpa, bpb, bpe, sl0,
                a2, b2, term] = R;
    if (hess)
      slot_terms(R, n_, std::true_type{});
    else
      slot_terms(R, n_, std::false_type{});
    if (hess) {
      for (int m = 0; m < M; ++m) {
        const std::size_t row_m = static_cast<std::size_t>(m) * M;
        for (int l = m; l < M; ++l) {
          const slot &sm = slots[m], &sl = slots[l];
          const unsigned char code = pcode[row_m + l];
          switch (code) {
            case PZ:
              if (slot_part[m] != -1) {
                for (int i = 0; i < n_; ++i) {
                  a2[i] = 0.0 * bK[i];
                  b2[i] = 0.0 * bK[i];
                }
              } else {
                const double* o1 = both1 + static_cast<std::size_t>(factor_of(sm.kind)) * kBlock;
                for (int i = 0; i < n_; ++i) {
                  const double d = 0.0 * o1[i];
                  a2[i] = d * bAc[i];
                  b2[i] = d * bBc[i];
                }
              }
              break;
            case PPBB:
            case PPKB: {
              const int e = slot_part[m];
              const double pk = parts[e].k;
              const double* pe = bpe + static_cast<std::size_t>(e) * kBlock;
              const double* pa = bpa + static_cast<std::size_t>(e) * kBlock;
              const double* pbr = bpb + static_cast<std::size_t>(e) * kBlock;
              // One loop per code, so that each runs in vector registers.
              auto pass = [&](auto w_of) {
                for (int i = 0; i < n_; ++i) {
                  const double w = w_of(i);
                  a2[i] = w * pa[i] * bK[i];
                  b2[i] = w * pbr[i] * bK[i];
                }
              };
              if (code == PPBB)
                pass([&](int i) { return bq[i] * bq[i] * pk * pe[i]; });
              else
                pass([&](int i) { return -bq[i] * pe[i]; });
              break;
            }
            case KBB:
            case KK1B1:
            case KB1B1:
            case KUU: {
              const double* o1 = both1 + static_cast<std::size_t>(factor_of(sm.kind)) * kBlock;
              const double* tm = bt + static_cast<std::size_t>(sm.index) * kBlock;
              const double* tl = bt + static_cast<std::size_t>(sl.index) * kBlock;
              auto pass = [&](auto d2_of) {
                for (int i = 0; i < n_; ++i) {
                  const double d = d2_of(i) * o1[i];
                  a2[i] = d * bAc[i];
                  b2[i] = d * bBc[i];
                }
              };
              switch (code) {
                case KBB:
                  pass([&](int i) { return bq[i] * bq[i] * bE[i]; });
                  break;
                case KK1B1:
                  pass([&](int i) { return bq[i] * bPb[i]; });
                  break;
                case KB1B1:
                  pass([&](int i) { return -k1 * bq[i] * bq[i] * bPb[i]; });
                  break;
                default:
                  pass([&](int i) { return tm[i] * tl[i] * bG[i]; });
                  break;
              }
              break;
            }
            case KDIFF: {
              // The product of the two factors of K that neither slot moves.
              const int fm = factor_of(sm.kind), fl = factor_of(sl.kind);
              int j1 = -1, j2 = -1;
              for (int j = 0; j < 4; ++j)
                if (j != fm && j != fl) (j1 < 0 ? j1 : j2) = j;
              const double* f1 = bfac + static_cast<std::size_t>(j1) * kBlock;
              const double* f2 = bfac + static_cast<std::size_t>(j2) * kBlock;
              const double* d1m = slot_row(R, 4, m);
              const double* d1l = slot_row(R, 4, l);
              for (int i = 0; i < n_; ++i) {
                const double o2 = 1.0 * f1[i] * f2[i];
                const double d = d1m[i] * d1l[i] * o2;
                a2[i] = d * bAc[i];
                b2[i] = d * bBc[i];
              }
              break;
            }
            default: {  // MIX
              const int so = pother[row_m + l] ? l : m, sq = pother[row_m + l] ? m : l;
              const double* dko = slot_row(R, 5, so);
              const double* caq = slot_row(R, 6, sq);
              const double* cbq = slot_row(R, 7, sq);
              for (int i = 0; i < n_; ++i) {
                a2[i] = dko[i] * caq[i];
                b2[i] = dko[i] * cbq[i];
              }
              break;
            }
          }
          const double* dAm = slot_row(R, 0, m);
          const double* dAl = slot_row(R, 0, l);
          const double* dBm = slot_row(R, 1, m);
          const double* dBl = slot_row(R, 1, l);
          const double* numm = slot_row(R, 2, m);
          const double* dFm = slot_row(R, 3, m);
          const double* dFl = slot_row(R, 3, l);
          pair_terms(n_, dAm, dAl, dBm, dBl, numm, dFm, dFl, bA, bB, bFc, br, a2, b2,
                     term + static_cast<std::size_t>(pair_at[row_m + l]) * kBlock);
        }
      }
    }
    sums.block(R, n_);
  };

  // The reflections p0 .. p1 - 1 of the list in blocks over the rows of R
  // (pb: a partition's exponential of the reflection), each counted one
  // through sums.fo2 and sums.r2, each block through sums.block. A run over
  // the whole list (`whole`) keeps the two sums itself, in registers, and
  // hands them over at its end.
  auto run = [&](int p0, int p1, const block_rows& R, double* pb, auto& sums, auto whole) {
    constexpr bool kWhole = decltype(whole)::value;
    // The run's own copies of the terms and arrays it reads, kept in
    // registers over the loop (no store to a row, and no call out of it, can
    // reach them).
    const double rk = k, rk1 = k1, rb = ob, rb1 = ob1;
    const double ru[6] = {u[0], u[1], u[2], u[3], u[4], u[5]};
    const auto take = damped;
    const part_row* const part = parts.get();
    const int* const refs = list;
    const int nref = nrefl;
    double* const kept_sum = model_sum;
    const float* const wt = rd->WT;
    const float* const fobs = rd->FOBS;
    const auto smod = rd->smod;
    const auto svec = rd->s;
    double run_fo2 = 0.0, run_r2 = 0.0;
    const auto [bq, bAc, bBc, bK, bA, bB, bFc, br, bE, bPb, bG, bfac, both1, bt, bpa, bpb, bpe, sl0,
                a2, b2, term] = R;
    int nb = 0;  // reflections in the block
    for (int pos = p0; pos < p1; ++pos) {
      const int h = refs[pos];
      if (h < 0 || h >= nref) {
        // A thread cannot stop the run: the segment is marked, and the list
        // checked once all threads are done.
        if constexpr (kWhole)
          tq_fail(kName, "Reference reflection %d is out of range.\n", h);
        else
          sums.bad = true;
        continue;
      }
      if (wt && wt[h] < 1e-5) {
        if constexpr (!kWhole) sums.skip(pos);
        continue;
      }
      const double fo = fobs[h];
      if constexpr (kWhole)
        run_fo2 += fo * fo;
      else
        sums.fo2(pos, fo * fo);
      const double q = smod[h] * smod[h] / 4.0;
      const double sx = svec[h][0], sy = svec[h][1], sz = svec[h][2];
      const double t[6] = {sx * sx, sy * sy, sz * sz, 2 * sx * sy, 2 * sx * sz, 2 * sy * sz};
      const double E = need_b ? take(0, pos, rb * q) : 1.0;
      const double Pb = need_b1 ? take(1, pos, rb1 * q) : 0.0;
      const double G = need_u ? take(2, pos,
                                     ru[0] * t[0] + ru[1] * t[1] + ru[2] * t[2] + ru[3] * t[3] +
                                         ru[4] * t[4] + ru[5] * t[5])
                              : 1.0;
      double Ac = 0.0, Bc = 0.0, mag;
      if (model_known) {
        const double* ms = kept_sum + 3 * static_cast<std::size_t>(pos);
        Ac = ms[0];
        Bc = ms[1];
        mag = ms[2];
        if (deriv && part_slots)
          for (int e = 0; e < nparts; ++e)
            pb[e] = part[e].flat ? 1.0 : take(3 + e, pos, part[e].bfac * q);
      } else {
        for (int e = 0; e < nparts; ++e) {
          const part_row& pr = part[e];
          pb[e] = pr.flat ? 1.0 : take(3 + e, pos, pr.bfac * q);
          const double c = pr.k * pb[e];
          Ac += c * pr.a[h];
          Bc += c * pr.b[h];
        }
        mag = std::sqrt(Ac * Ac + Bc * Bc);
        if (kept_sum) {
          double* ms = kept_sum + 3 * static_cast<std::size_t>(pos);
          ms[0] = Ac;
          ms[1] = Bc;
          ms[2] = mag;
        }
      }
      const double W = 1.0 - rk1 * Pb;
      const double K = rk * E * W * G;
      const double A = K * Ac, B = K * Bc;
      const double Fc = K * mag;
      const double r = fo - Fc;
      if constexpr (kWhole)
        run_r2 += r * r;
      else
        sums.r2(pos, r * r);
      // A reflection with a zero model amplitude has no derivative of |F|.
      if (!deriv || Fc == 0.0) continue;

      const int i = nb++;
      bq[i] = q;
      bAc[i] = Ac;
      bBc[i] = Bc;
      bK[i] = K;
      bA[i] = A;
      bB[i] = B;
      bFc[i] = Fc;
      br[i] = r;
      bE[i] = E;
      bPb[i] = Pb;
      bG[i] = G;
      // The four factors of K (k, E, W, G) and the products of the others,
      // each from 1.0 in factor order.
      if (hess) {
        bfac[i] = rk;
        bfac[kBlock + i] = E;
        bfac[2 * kBlock + i] = W;
        bfac[3 * kBlock + i] = G;
      }
      both1[i] = 1.0 * E * W * G;
      both1[kBlock + i] = 1.0 * rk * W * G;
      both1[2 * kBlock + i] = 1.0 * rk * E * G;
      both1[3 * kBlock + i] = 1.0 * rk * E * W;
      if (u_slots)
        for (int c = 0; c < 6; ++c) bt[static_cast<std::size_t>(c) * kBlock + i] = t[c];
      for (int e = 0; part_slots && e < nparts; ++e) {
        const std::size_t at = static_cast<std::size_t>(e) * kBlock + i;
        bpa[at] = part[e].a[h];
        bpb[at] = part[e].b[h];
        bpe[at] = pb[e];
      }
      if (nb == kBlock) {
        flush(R, nb, sums);
        nb = 0;
      }
    }
    flush(R, nb, sums);
    if constexpr (kWhole) {
      sums.fo2_sum = run_fo2;
      sums.r2_sum = run_r2;
    }
  };

  // One thread: the list in one run, each sum taken as the run goes.
  // Threads: the list in segments handed out in list order; a thread makes a
  // segment's terms in rows of its own, then adds them to the sums itself,
  // group of sums after group of sums (Fo^2 and (Fo - Fc)^2, then the slots'
  // and the pairs' sums eight at a time), each group once the segment before
  // has been added to it. Every sum takes its terms in list order, as in the
  // one run; the groups of consecutive segments are added side by side, and a
  // segment's rows while they are still in its thread's cache.
  double sum_r2 = 0.0, sum_fo2 = 0.0;
  const int nthread = tq_get_thread_count();
  const int nseg = (nlist + kSegment - 1) / kSegment;
  if (nthread <= 1 || nseg <= 1) {
    struct {
      double *g, *hp;
      int M, npair;
      bool hess;
      double fo2_sum, r2_sum;
      // Each slot's (and each pair's) sum runs reflection by reflection,
      // several sums at a time.
      void block(const block_rows& R, int n_) {
        add_rows(M, n_, R.sl0 + 8 * static_cast<std::size_t>(M > 0 ? M : 1) * kBlock, g);
        if (hess) add_rows(npair, n_, R.term, hp);
      }
    } sums{gt.get(), hp.get(), M, npair, hess, 0.0, 0.0};
    tq_scratch<double> blk(deriv ? nrow * kBlock : 1, "pcrpf_blk");
    tq_scratch<double> pb(static_cast<std::size_t>(NP), "pcrpf_pbs");
    run(0, nlist, rows_in(blk.get()), pb.get(), sums, std::true_type{});
    sum_fo2 = sums.fo2_sum;
    sum_r2 = sums.r2_sum;
  } else {
    // The rows a block keeps: each slot's gradient term and each pair's term.
    const std::size_t keep = deriv ? M1 + (hess ? static_cast<std::size_t>(npair) : 0) : 0;
    constexpr int kSegBlocks = (kSegment + kBlock - 1) / kBlock;
    const std::size_t seg_rows = keep * kSegBlocks * kBlock;
    const int nwork = nthread < nseg ? nthread : nseg;
    // A thread's work space: the block rows, the partitions' exponentials of
    // a reflection, a segment's kept rows, and its Fo^2 and (Fo - Fc)^2.
    const std::size_t block_len = deriv ? nrow * kBlock : 0;
    const std::size_t ws_len = block_len + static_cast<std::size_t>(NP) + seg_rows +
                               2 * static_cast<std::size_t>(kSegment);
    tq_scratch<double> ws(ws_len * nwork, "pcrpf_tws");
    tq_scratch<unsigned char> counted(static_cast<std::size_t>(kSegment) * nwork, "pcrpf_tcn");
    constexpr int kGroup = 8;
    const int ngrad = deriv ? (M + kGroup - 1) / kGroup : 0;
    const int npairg = (npair + kGroup - 1) / kGroup;
    const int ngroup = 1 + ngrad + npairg;
    // What the threads write to, each on cache lines of its own (a line that
    // one thread writes and others read is passed between their caches at
    // every write): the segments added to each group, the segment handed
    // out next, and the sums (Fo^2 and (Fo - Fc)^2, the slots', the pairs').
    struct alignas(64) counter {
      std::atomic<int> v{0};
    };
    std::vector<counter> added(static_cast<std::size_t>(ngroup));
    counter next;
    std::atomic<bool> bad{false};
    tq_scratch<double> sum_space(8 + 8 + M1 + static_cast<std::size_t>(npair) + 8, "pcrpf_tsum");
    double* const sums_at = reinterpret_cast<double*>(
        (reinterpret_cast<std::uintptr_t>(sum_space.get()) + 63) & ~std::uintptr_t{63});
    for (std::size_t i = 0; i < 8 + M1 + static_cast<std::size_t>(npair); ++i) sums_at[i] = 0.0;
    double* const g_sum = sums_at + 8;  // the slots' sums
    double* const h_sum = g_sum + M1;   // the pairs' sums
    tq_parallel_for(nwork, 1, [&](long w0, long w1) {
      for (long w = w0; w < w1; ++w) {
        double* const own = ws.get() + ws_len * w;
        const block_rows R = rows_in(own);
        double* const pbw = own + block_len;
        double* const kept = pbw + NP;
        double* const f2 = kept + seg_rows;
        double* const r2 = f2 + kSegment;
        unsigned char* const cnt = counted.get() + static_cast<std::size_t>(kSegment) * w;
        for (int sg = next.v.fetch_add(1); sg < nseg; sg = next.v.fetch_add(1)) {
          const int p0 = sg * kSegment, p1 = p0 + kSegment < nlist ? p0 + kSegment : nlist;
          int bn[kSegBlocks];
          struct {
            double *f, *r;
            unsigned char* c;
            double* out;
            int* bn;
            int nb;
            std::size_t M, keep;
            int base;
            bool bad;
            void skip(int pos) { c[pos - base] = 0; }
            void fo2(int pos, double v) {
              f[pos - base] = v;
              c[pos - base] = 1;
            }
            void r2(int pos, double v) { r[pos - base] = v; }
            // The block's gradient rows, then its pair rows.
            void block(const block_rows& R, int n_) {
              double* to = out + static_cast<std::size_t>(nb) * keep * kBlock;
              const double* from = R.sl0 + 8 * M * kBlock;
              for (std::size_t j = 0; j < keep; ++j) {
                if (j == M) from = R.term;
                std::memcpy(to + j * kBlock, from + (j < M ? j : j - M) * kBlock,
                            sizeof(double) * static_cast<std::size_t>(n_));
              }
              bn[nb++] = n_;
            }
          } sums{f2, r2, cnt, kept, bn, 0, M1, keep, p0, false};
          run(p0, p1, R, pbw, sums, std::false_type{});
          if (sums.bad) bad.store(true, std::memory_order_relaxed);
          for (int grp = 0; grp < ngroup; ++grp) {
            // The segments before this one are held by threads at work on
            // them (they are handed out in order), so the turn comes.
            std::atomic<int>& a = added[static_cast<std::size_t>(grp)].v;
            for (int spin = 0; a.load(std::memory_order_acquire) != sg; ++spin) {
              if (spin < 100)
                cpu_relax();
              else
                std::this_thread::yield();
            }
            if (grp == 0) {
              double fo2 = sums_at[0], rr2 = sums_at[1];
              for (int pos = p0; pos < p1; ++pos)
                if (cnt[pos - p0]) {
                  fo2 += f2[pos - p0];
                  rr2 += r2[pos - p0];
                }
              sums_at[0] = fo2;
              sums_at[1] = rr2;
            } else {
              const bool grad = grp <= ngrad;
              const int j0 = (grad ? grp - 1 : grp - 1 - ngrad) * kGroup;
              const int j1 = std::min(j0 + kGroup, grad ? M : npair);
              double* const acc = (grad ? g_sum : h_sum) + j0;
              const std::size_t first = (grad ? 0 : M1) + static_cast<std::size_t>(j0);
              for (int blk = 0; blk < sums.nb; ++blk)
                add_rows(j1 - j0, bn[blk],
                         kept + (static_cast<std::size_t>(blk) * keep + first) * kBlock, acc);
            }
            a.store(sg + 1, std::memory_order_release);
          }
        }
      }
    });
    if (bad.load())
      for (int pos = 0; pos < nlist; ++pos)
        if (list[pos] < 0 || list[pos] >= nrefl)
          tq_fail(kName, "Reference reflection %d is out of range.\n", list[pos]);
    sum_fo2 = sums_at[0];
    sum_r2 = sums_at[1];
    for (int m = 0; m < M; ++m) gt[m] = g_sum[m];
    for (int p = 0; p < npair; ++p) hp[p] = h_sum[p];
  }
  for (int p = 0; p < npair; ++p) ht[pair_ml[p]] = hp[p];
  if (!(sum_fo2 > 0.0))
    tq_fail(kName,
            "The observed amplitudes of the %d reference reflections sum to zero (sum of Fo^2 = "
            "0): there is nothing to scale the model to.\n",
            nlist);
  for (int m = 0; m < M; ++m)
    for (int l = 0; l < m; ++l)
      ht[static_cast<std::size_t>(m) * M + l] = ht[static_cast<std::size_t>(l) * M + m];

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
