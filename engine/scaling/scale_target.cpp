// The scaling target: sum over a reference list of (Fo - Fc)^2 / sum Fo^2
// with Fc = K |sum_i c_i F_i|, K = k exp(-B q) (1 - k1 exp(-B1 q)) exp(-s'Us)
// and c_i = k_i exp(-B_i q), q = |s|^2 / 4; its gradient and exact Hessian
// over the refined parameters, tied anisotropic components folded together.
//
// One evaluation, top-down: the records are fetched and checked; the
// refined parameters are laid out as expanded slots, the partitions in the
// model gathered and the Hessian's pairs classified; the exponential memo is
// fitted to the list; the reference list is run in blocks of reflections
// (each block's slot and pair terms added to the sums in list order), on one
// thread or in segments on several; the expanded sums are then folded into
// the caller's reduced gradient and Hessian.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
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
// Reflections per segment of the list when threads share it, and the blocks
// of a segment.
constexpr int kSegment = 1024;
constexpr int kSegBlocks = (kSegment + kBlock - 1) / kBlock;
// Sums a thread adds at a time from a segment's rows.
constexpr int kGroup = 8;

// The inputs of one pair of slots over a block (see pair_terms).
struct pair_inputs {
  const double *dAm, *dAl, *dBm, *dBl, *num, *dFm, *dFl, *A, *B, *Fc, *r, *a2, *b2;
};

// One pair of slots over a block: the second derivative of |F| from those
// of (A, B), and the pair's Hessian term of each reflection. The AVX2 form
// is the same loop in wider lanes (no fused multiply-add: the same numbers).
inline __attribute__((always_inline)) void pair_terms_loop(int n, const pair_inputs& in,
                                                           double* __restrict term) {
  const double* __restrict dAm = in.dAm;
  const double* __restrict dAl = in.dAl;
  const double* __restrict dBm = in.dBm;
  const double* __restrict dBl = in.dBl;
  const double* __restrict num = in.num;
  const double* __restrict dFm = in.dFm;
  const double* __restrict dFl = in.dFl;
  const double* __restrict A = in.A;
  const double* __restrict B = in.B;
  const double* __restrict Fc = in.Fc;
  const double* __restrict r = in.r;
  const double* __restrict a2 = in.a2;
  const double* __restrict b2 = in.b2;
  for (int i = 0; i < n; ++i) {
    const double Fc2 = Fc[i] * Fc[i];
    const double d2F = (dAm[i] * dAl[i] + dBm[i] * dBl[i] + A[i] * a2[i] + B[i] * b2[i]) / Fc[i] -
                       num[i] * dFl[i] / Fc2;
    term[i] = 2.0 * dFm[i] * dFl[i] - 2.0 * r[i] * d2F;
  }
}

void pair_terms_plain(int n, const pair_inputs& in, double* term) { pair_terms_loop(n, in, term); }

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void pair_terms_avx2(int n, const pair_inputs& in, double* term) {
  pair_terms_loop(n, in, term);
}
#endif

void pair_terms(int n, const pair_inputs& in, double* term) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (tq_simd_level() >= tq_simd::avx2) {
    pair_terms_avx2(n, in, term);
    return;
  }
#endif
  pair_terms_plain(n, in, term);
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

// ---------------------------------------------------------------------------
// The records and the layout of one evaluation
// ---------------------------------------------------------------------------

// The records the target reads, fetched and checked once.
struct target_records {
  int cs;  // crystal system
  const tqscale& sc;
  const tqstructfact& sf;
  const tqrefdata& rd;
  int npart;
  const int* list;  // the reference reflections
  int nlist;
};

bool in_model(const tqscale& sc, int i) {
  return sc.need_part_k_scale[i] && sc.need_part_b_scale[i];
}

// The reference list the fit has chosen.
const int* reference_list(const tqscale& sc, int* nlist) {
  if (sc.ref_set == 1) {
    *nlist = sc.nscale_ref;
    return sc.scale_ref;
  }
  if (sc.ref_set == 2) {
    *nlist = sc.nbulk_ref;
    return sc.bulk_ref;
  }
  tq_fail(kName, "Not valid choice for choosing reflection data set. \n");
}

target_records fetch_records() {
  const int cs = tq_scale_crystal_system(kName, "tqspg object has not been created yet.\n");
  const tqscale* sc =
      tq_need(tq_get_tqscale(), kName, "tqscale object has not been created yet.\n");
  const tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), kName, "tqstructfact object has not been created yet.\n");
  const tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), kName, "tqsyspart object has not been created yet.\n");
  tq_need(tq_get_tqcross(), kName, "tqcross object has not been created yet.\n");
  const tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), kName, "tqrefdata object has not been created yet.\n");
  int nlist = 0;
  const int* list = reference_list(*sc, &nlist);
  const tqexptab* et = tq_get_tqexptab();
  if (!et || !et->table) tq_fail(kName, "tqexptab object has not been created yet.\n");

  const int P = sp->npart;
  if (!sc->part_k || sc->npart != P)
    tq_fail(kName, "The scale parameters have not been set up for the %d partitions.\n", P);
  if (!list || !rd->FOBS || !rd->s || !rd->smod)
    tq_fail(kName, "The reference reflections have not been set up yet.\n");
  const int nrefl = rd->nrefl;
  for (int i = 0; i < P; ++i)
    if (in_model(*sc, i) && (!sf->a_raw.rows || !sf->b_raw.rows || i >= sf->a_raw.ntable ||
                             i >= sf->b_raw.ntable || !sf->a_raw.rows[i] || !sf->b_raw.rows[i] ||
                             sf->a_raw.nrefl != nrefl || sf->b_raw.nrefl != nrefl))
      tq_fail(kName,
              "The structure factors of partition %d have not been computed for the current "
              "reflections.\n",
              i);
  return target_records{cs, *sc, *sf, *rd, P, list, nlist};
}

// The slots of this call, in the order of the caller's vector; *nred is
// that vector's length.
tq_scratch<slot> lay_out_slots(const target_records& rec, bool debug, int* M, int* nred) {
  const tqscale& sc = rec.sc;
  const int P = rec.npart;
  const tq_aniso_ties& ties = tq_scale_aniso_ties(rec.cs);
  tq_scratch<slot> slots(static_cast<std::size_t>(4 * P + 10), "pcrpf_slot");
  int m = 0, r = 0;
  auto add = [&](slot_kind k, int index, int reduced) { slots[m++] = slot{k, index, reduced}; };
  if (sc.need_k_overall_scale && sc.fit_k_overall_scale) add(SK, 0, r++);
  if (sc.need_iso_b_overall_scale && sc.fit_iso_b_overall_scale) add(SB, 0, r++);
  if (sc.need_iso_k1_overall_scale && sc.fit_iso_k1_overall_scale) add(SK1, 0, r++);
  if (sc.need_iso_b1_overall_scale && sc.fit_iso_b1_overall_scale) add(SB1, 0, r++);
  if (sc.need_aniso_u_overall_scale && sc.fit_aniso_u_overall_scale) {
    int red_of[6] = {-1, -1, -1, -1, -1, -1};
    for (int e = 0; e < ties.n; ++e)
      for (int c = 0; c < ties.nset[e]; ++c) red_of[ties.comp[e][c]] = r + e;
    // A component no entry sets (held at 0 by the crystal system) adds
    // nothing to the gradient or Hessian; it keeps its slot only for the
    // debug listing of the expanded terms.
    for (int c = 0; c < 6; ++c)
      if (red_of[c] >= 0 || debug) add(SU, c, red_of[c]);
    r += ties.n;
  }
  for (int i = 0; i < P; ++i) {
    if (sc.need_part_k_scale[i] && sc.fit_part_k_scale[i]) add(SPK, i, r++);
    if (sc.need_part_b_scale[i] && sc.fit_part_b_scale[i]) add(SPB, i, r++);
  }
  *M = m;
  *nred = r;
  return slots;
}

// A partition in the model: its rows and parameters.
struct part_row {
  const double* a;
  const double* b;
  double k, bfac;
  bool flat;  // B = 0: exp(-0) = 1 without the call
};

// The partitions in the model into `parts` (their count returned), and each
// slot's entry of them in slot_part: -1 for an overall slot, -2 for a
// partition slot outside the model (it has no terms of its own).
int gather_parts(const target_records& rec, const slot* slots, int M, part_row* parts,
                 int* slot_part) {
  const tqscale& sc = rec.sc;
  const int P = rec.npart;
  tq_scratch<int> entry_of(static_cast<std::size_t>(P > 0 ? P : 1), "pcrpf_pe");
  int nparts = 0;
  for (int i = 0; i < P; ++i) {
    entry_of[i] = -1;
    if (!in_model(sc, i)) continue;
    entry_of[i] = nparts;
    parts[nparts++] = part_row{rec.sf.a_raw.rows[i], rec.sf.b_raw.rows[i], sc.part_k[i],
                               sc.part_b[i], sc.part_b[i] == 0.0};
  }
  for (int m = 0; m < M; ++m) {
    const bool is_part = slots[m].kind == SPK || slots[m].kind == SPB;
    slot_part[m] = is_part ? entry_of[slots[m].index] : -1;
    if (is_part && slot_part[m] < 0) slot_part[m] = -2;
  }
  return nparts;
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

// Two slots of the same factor of K (or of partitions) that are not zero.
pair_code same_factor_code(slot_kind x, slot_kind y) {
  if (x == SB && y == SB) return KBB;
  if ((x == SK1 && y == SB1) || (x == SB1 && y == SK1)) return KK1B1;
  if (x == SB1 && y == SB1) return KB1B1;
  if (x == SU && y == SU) return KUU;
  return PZ;
}

// The code of each pair m <= l (M apart by m), and for MIX which slot is
// the overall one (pother 1: slot l).
void classify_pairs(const slot* slots, const int* slot_part, int M, unsigned char* pcode,
                    unsigned char* pother) {
  for (int m = 0; m < M; ++m)
    for (int l = m; l < M; ++l) {
      const slot &a = slots[m], &b = slots[l];
      const bool pa = slot_part[m] != -1, pl = slot_part[l] != -1;
      unsigned char c = PZ;
      const std::size_t ml = static_cast<std::size_t>(m) * M + l;
      pother[ml] = 0;
      if (pa && pl) {
        // A partition outside the model: its rows may be missing, but it
        // never reaches here with a partition slot of the model.
        if (a.index == b.index && slot_part[m] >= 0) {
          if (a.kind == SPB && b.kind == SPB)
            c = PPBB;
          else if (a.kind != b.kind)
            c = PPKB;
        }
      } else if (!pa && !pl) {
        c = factor_of(a.kind) != factor_of(b.kind) ? KDIFF : same_factor_code(a.kind, b.kind);
      } else {
        c = MIX;
        pother[ml] = pa ? 1 : 0;  // 1: the overall slot is l
      }
      pcode[ml] = c;
    }
}

// ---------------------------------------------------------------------------
// The exponential memo
// ---------------------------------------------------------------------------

// Terms of the exponential memo: 0 overall B, 1 Babinet B, 2 U, 3 + e the
// partition entries. Tables made for another list or other terms are made
// again, every argument "none".
void fit_memo(tq_scale_exp_memo* em, int nlist, int nterm) {
  if (em->nlist == nlist && em->nterm == nterm) return;
  const std::size_t len = static_cast<std::size_t>(nlist) * nterm;
  em->arg.reset(len, "pcrpf_ema");
  em->val.reset(len, "pcrpf_emv");
  for (std::size_t i = 0; i < len; ++i) em->arg[i] = std::numeric_limits<double>::quiet_NaN();
  em->nlist = nlist;
  em->nterm = nterm;
  em->prior_arg.reset(static_cast<std::size_t>(nlist) * 3, "pcrpf_ema2");
  em->prior_val.reset(static_cast<std::size_t>(nlist) * 3, "pcrpf_emv2");
  for (bool& r : em->prior_ready) r = false;
  em->model.reset(static_cast<std::size_t>(nlist) * 3, "pcrpf_emm");
  em->parts.clear();
}

// Whether the memo's model sums were made from the same partitions (rows, k
// and B, bit for bit) and list; if not, they are keyed on these now.
bool memo_knows_model(tq_scale_exp_memo* em, const part_row* parts, int nparts, const int* list,
                      int nlist) {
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
  const bool known = !em->parts.empty() && key == em->parts &&
                     std::memcmp(em->list.data(), list, sizeof(int) * nlist) == 0;
  if (!known) {
    em->parts = std::move(key);
    em->list.assign(list, list + nlist);
  }
  if (nparts == 0) em->parts.clear();  // nothing to key on: made each time
  return known;
}

// The prior exponentials of an overall term are made "none" when the term is
// first taken (a term out of the model leaves its pages alone).
void open_overall_terms(tq_scale_exp_memo* em, int nlist, const bool used[3]) {
  for (int t = 0; t < 3; ++t)
    if (used[t] && !em->prior_ready[t]) {
      double* a2 = em->prior_arg.get() + static_cast<std::size_t>(t) * nlist;
      for (int pos = 0; pos < nlist; ++pos) a2[pos] = std::numeric_limits<double>::quiet_NaN();
      em->prior_ready[t] = true;
    }
}

// exp(-x) of a term at a position of the list, through the memo when there
// is one.
struct exp_taker {
  tq_scale_exp_memo* em;
  int nlist;
  double operator()(int term, int pos, double x) const {
    if (!em) return tq_scale_damped(x);
    const std::size_t at = static_cast<std::size_t>(term) * nlist + pos;
    if (em->arg[at] == x) return em->val[at];
    if (term < 3) {
      // An overall term: its prior value, when the argument is that one
      // again (the two swap places, the latest first).
      double* const pa = em->prior_arg.get() + at;
      double* const pv = em->prior_val.get() + at;
      const double a = em->arg[at];
      if (*pa == x) {
        const double v = em->val[at];
        em->arg[at] = x;
        em->val[at] = *pv;
        *pa = a;
        *pv = v;
        return em->val[at];
      }
      if (a == a) {  // not "none": it becomes the prior value
        *pa = a;
        *pv = em->val[at];
      }
    }
    em->arg[at] = x;
    return em->val[at] = tq_scale_damped(x);
  }
};

// ---------------------------------------------------------------------------
// The block pass
// ---------------------------------------------------------------------------

// The overall factors' parameters and which terms are in the model.
struct overall_terms {
  double k, k1, b, b1;
  double u[6];
  bool need_b, need_b1, need_u;
};

// What the block pass reads: the slots, the partitions, the pairs, the
// overall terms and the reference reflections.
struct target_pass {
  const slot* slots;
  int M;
  std::size_t M1;  // M, at least 1: the stride of a block's slot rows
  const int* slot_part;
  const part_row* parts;
  int nparts;
  int NP;  // nparts, at least 1
  const unsigned char* pcode;
  const unsigned char* pother;
  const int* pair_at;  // m * M + l -> the pair's row
  int npair;
  bool deriv, hess;
  bool part_slots;   // partition slots read the partitions' exponentials
  bool u_slots;      // U slots read the components t of s'Us
  bool model_known;  // the memo's model sums are this call's
  overall_terms ov;
  exp_taker take;
  const int* list;
  int nlist;
  int nrefl;
  const float* wt;
  const float* fobs;
  const double* smod;
  const double (*s)[3];
  double* model_sum;  // the memo's, or null
};

// A block's rows (kBlock apart): the reflections' own terms, then each
// slot's rows and each pair's terms.
struct block_rows {
  double *bq, *bAc, *bBc, *bK, *bA, *bB, *bFc, *br, *bE, *bPb, *bG;
  double* bfac;             // 4 rows: k, E, W, G
  double* both1;            // 4 rows: the products of the other three
  double* bt;               // 6 rows
  double *bpa, *bpb, *bpe;  // nparts rows each: a, b, exp
  double* sl0;              // 9 rows per slot
  double *a2, *b2, *term;   // then a row per pair
  std::size_t M1;
  // Row `what` of slot m: 0 dA, 1 dB, 2 A dA + B dB, 3 dF, 4 the factor's
  // derivative, 5 the derivative of K, 6 and 7 the partition's dA and dB
  // before K, 8 the gradient term.
  double* slot(int what, int m) const {
    return sl0 + (static_cast<std::size_t>(what) * M1 + static_cast<std::size_t>(m)) * kBlock;
  }
};

// The rows a block takes.
std::size_t block_row_count(const target_pass& t) {
  return static_cast<std::size_t>(kBlockRows + 3 * t.NP) + 9 * t.M1 + 2 +
         static_cast<std::size_t>(t.npair > 0 ? t.npair : 1);
}

block_rows rows_in(const target_pass& t, double* blk) {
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
  R.bpb = R.bpa + static_cast<std::size_t>(t.NP) * kBlock;
  R.bpe = R.bpb + static_cast<std::size_t>(t.NP) * kBlock;
  R.sl0 = R.bpe + static_cast<std::size_t>(t.NP) * kBlock;
  R.a2 = R.sl0 + 9 * t.M1 * kBlock;
  R.b2 = R.a2 + kBlock;
  R.term = R.b2 + kBlock;
  R.M1 = t.M1;
  return R;
}

// A slot's rows over a block; put() takes a reflection's derivatives of
// (A, B) to its gradient term and, with the Hessian (kKeep), the rows the
// pairs read.
template <bool kKeep>
struct slot_writer {
  const block_rows& R;
  double *rA, *rB, *rnum, *rF, *rd1, *rdk, *rca, *rcb, *gterm;
  slot_writer(const block_rows& rows, int m)
      : R(rows),
        rA(rows.slot(0, m)),
        rB(rows.slot(1, m)),
        rnum(rows.slot(2, m)),
        rF(rows.slot(3, m)),
        rd1(rows.slot(4, m)),
        rdk(rows.slot(5, m)),
        rca(rows.slot(6, m)),
        rcb(rows.slot(7, m)),
        gterm(rows.slot(8, m)) {}
  void put(int i, double dA, double dB) const {
    const double num = R.bA[i] * dA + R.bB[i] * dB;
    const double dF = num / R.bFc[i];
    gterm[i] = -2.0 * R.br[i] * dF;
    if constexpr (kKeep) {
      rA[i] = dA;
      rB[i] = dB;
      rnum[i] = num;
      rF[i] = dF;
    }
  }
  // A partition slot: the derivatives of its c F before K.
  void part(int i, double ca, double cb) const {
    if constexpr (kKeep) {
      rca[i] = ca;
      rcb[i] = cb;
    }
    put(i, R.bK[i] * ca, R.bK[i] * cb);
  }
  // An overall slot: d1 the derivative of its factor of K.
  void overall(int i, double d1, const double* o1) const {
    const double dk = d1 * o1[i];
    if constexpr (kKeep) {
      rd1[i] = d1;
      rdk[i] = dk;
    }
    put(i, dk * R.bAc[i], dk * R.bBc[i]);
  }
};

// The terms of a partition slot (e its entry of the partitions; -2: outside
// the model, all zero).
template <bool kKeep>
void partition_slot_terms(const target_pass& t, const block_rows& R, int n, const slot& s, int e,
                          const slot_writer<kKeep>& w) {
  const double* bq = R.bq;
  if (e == -2) {
    for (int i = 0; i < n; ++i) w.part(i, 0.0, 0.0);
    return;
  }
  const double pk = t.parts[e].k;
  const double* pe = R.bpe + static_cast<std::size_t>(e) * kBlock;
  const double* pa = R.bpa + static_cast<std::size_t>(e) * kBlock;
  const double* pbr = R.bpb + static_cast<std::size_t>(e) * kBlock;
  if (s.kind == SPK)
    for (int i = 0; i < n; ++i) w.part(i, pe[i] * pa[i], pe[i] * pbr[i]);
  else
    for (int i = 0; i < n; ++i) {
      const double wt = -bq[i] * pk * pe[i];
      w.part(i, wt * pa[i], wt * pbr[i]);
    }
}

// The terms of an overall slot.
template <bool kKeep>
void overall_slot_terms(const target_pass& t, const block_rows& R, int n, const slot& s,
                        const slot_writer<kKeep>& w) {
  const double *bq = R.bq, *bE = R.bE, *bPb = R.bPb, *bG = R.bG;
  const double k1 = t.ov.k1;
  const double* o1 = R.both1 + static_cast<std::size_t>(factor_of(s.kind)) * kBlock;
  auto over = [&](auto d1_of) {
    for (int i = 0; i < n; ++i) w.overall(i, d1_of(i), o1);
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
      const double* tc = R.bt + static_cast<std::size_t>(s.index) * kBlock;
      over([&](int i) { return -tc[i] * bG[i]; });
      break;
    }
    default:
      over([](int) { return 0.0; });
      break;
  }
}

// Each slot's derivative terms over the block in one pass: its gradient
// term, and with the Hessian (kKeep) the rows the pairs read.
template <bool kKeep>
void slot_terms(const target_pass& t, const block_rows& R, int n) {
  for (int m = 0; m < t.M; ++m) {
    const slot_writer<kKeep> w(R, m);
    const int e = t.slot_part[m];
    if (e >= 0 || e == -2)
      partition_slot_terms(t, R, n, t.slots[m], e, w);
    else
      overall_slot_terms(t, R, n, t.slots[m], w);
  }
}

// The second derivatives of (A, B) of the pair m <= l over the block, into
// rows a2 and b2.
void pair_second_derivatives(const target_pass& t, const block_rows& R, int n, int m, int l) {
  const double *bq = R.bq, *bAc = R.bAc, *bBc = R.bBc, *bK = R.bK, *bE = R.bE, *bPb = R.bPb,
               *bG = R.bG;
  double *a2 = R.a2, *b2 = R.b2;
  const slot &sm = t.slots[m], &sl = t.slots[l];
  const std::size_t ml = static_cast<std::size_t>(m) * t.M + l;
  const unsigned char code = t.pcode[ml];
  switch (code) {
    case PZ:
      if (t.slot_part[m] != -1) {
        for (int i = 0; i < n; ++i) {
          a2[i] = 0.0 * bK[i];
          b2[i] = 0.0 * bK[i];
        }
      } else {
        const double* o1 = R.both1 + static_cast<std::size_t>(factor_of(sm.kind)) * kBlock;
        for (int i = 0; i < n; ++i) {
          const double d = 0.0 * o1[i];
          a2[i] = d * bAc[i];
          b2[i] = d * bBc[i];
        }
      }
      break;
    case PPBB:
    case PPKB: {
      const int e = t.slot_part[m];
      const double pk = t.parts[e].k;
      const double* pe = R.bpe + static_cast<std::size_t>(e) * kBlock;
      const double* pa = R.bpa + static_cast<std::size_t>(e) * kBlock;
      const double* pbr = R.bpb + static_cast<std::size_t>(e) * kBlock;
      // One loop per code, so that each runs in vector registers.
      auto pass = [&](auto w_of) {
        for (int i = 0; i < n; ++i) {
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
      const double k1 = t.ov.k1;
      const double* o1 = R.both1 + static_cast<std::size_t>(factor_of(sm.kind)) * kBlock;
      const double* tm = R.bt + static_cast<std::size_t>(sm.index) * kBlock;
      const double* tl = R.bt + static_cast<std::size_t>(sl.index) * kBlock;
      auto pass = [&](auto d2_of) {
        for (int i = 0; i < n; ++i) {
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
      const double* f1 = R.bfac + static_cast<std::size_t>(j1) * kBlock;
      const double* f2 = R.bfac + static_cast<std::size_t>(j2) * kBlock;
      const double* d1m = R.slot(4, m);
      const double* d1l = R.slot(4, l);
      for (int i = 0; i < n; ++i) {
        const double o2 = 1.0 * f1[i] * f2[i];
        const double d = d1m[i] * d1l[i] * o2;
        a2[i] = d * bAc[i];
        b2[i] = d * bBc[i];
      }
      break;
    }
    default: {  // MIX
      const int so = t.pother[ml] ? l : m, sq = t.pother[ml] ? m : l;
      const double* dko = R.slot(5, so);
      const double* caq = R.slot(6, sq);
      const double* cbq = R.slot(7, sq);
      for (int i = 0; i < n; ++i) {
        a2[i] = dko[i] * caq[i];
        b2[i] = dko[i] * cbq[i];
      }
      break;
    }
  }
}

// Each pair's Hessian term over the block, into its row of `term`.
void pair_rows(const target_pass& t, const block_rows& R, int n) {
  for (int m = 0; m < t.M; ++m) {
    const std::size_t row_m = static_cast<std::size_t>(m) * t.M;
    for (int l = m; l < t.M; ++l) {
      pair_second_derivatives(t, R, n, m, l);
      const pair_inputs in{R.slot(0, m), R.slot(0, l), R.slot(1, m), R.slot(1, l), R.slot(2, m),
                           R.slot(3, m), R.slot(3, l), R.bA,         R.bB,         R.bFc,
                           R.br,         R.a2,         R.b2};
      pair_terms(n, in, R.term + static_cast<std::size_t>(t.pair_at[row_m + l]) * kBlock);
    }
  }
}

// A block's slot and pair terms; `sums` then takes the block's gradient
// rows (M rows from R.slot(8, 0)) and pair rows (npair rows from R.term)
// into the sums.
template <class Sums>
void flush(const target_pass& t, const block_rows& R, int n, Sums& sums) {
  if (n == 0) return;
  if (t.hess) {
    slot_terms<true>(t, R, n);
    pair_rows(t, R, n);
  } else {
    slot_terms<false>(t, R, n);
  }
  sums.block(R, n);
}

// A reflection's terms: its q and t of s'Us, the overall exponentials, the
// model sum (A, B and |F| before K) and the factor, model and residual.
struct refl_terms {
  double q;
  double t[6];
  double E, Pb, G;
  double Ac, Bc, mag;
  double W, K, A, B, Fc, r;
};

// The helpers of the list's run are in its innermost loop: they are taken
// into it.
#define TQ_IN_RUN [[gnu::always_inline]] inline

// The overall exponentials of reflection h at position pos.
TQ_IN_RUN void take_overall(const exp_taker& take, const overall_terms& ov, const double (*svec)[3],
                            const double* smod, int h, int pos, refl_terms& x) {
  x.q = smod[h] * smod[h] / 4.0;
  const double sx = svec[h][0], sy = svec[h][1], sz = svec[h][2];
  const double t[6] = {sx * sx, sy * sy, sz * sz, 2 * sx * sy, 2 * sx * sz, 2 * sy * sz};
  for (int c = 0; c < 6; ++c) x.t[c] = t[c];
  const double* ru = ov.u;
  x.E = ov.need_b ? take(0, pos, ov.b * x.q) : 1.0;
  x.Pb = ov.need_b1 ? take(1, pos, ov.b1 * x.q) : 0.0;
  x.G = ov.need_u ? take(2, pos,
                         ru[0] * t[0] + ru[1] * t[1] + ru[2] * t[2] + ru[3] * t[3] + ru[4] * t[4] +
                             ru[5] * t[5])
                  : 1.0;
}

// The model sum of reflection h at position pos, and in pb the partitions'
// exponentials (when `want_pb` or the sum is made): the memo's sum when it
// is this call's, else made and kept in it.
TQ_IN_RUN void take_model_sum(const exp_taker& take, const part_row* part, int nparts,
                              bool model_known, bool want_pb, double* kept_sum, int h, int pos,
                              double* pb, refl_terms& x) {
  double Ac = 0.0, Bc = 0.0, mag;
  const double q = x.q;
  if (model_known) {
    const double* ms = kept_sum + 3 * static_cast<std::size_t>(pos);
    Ac = ms[0];
    Bc = ms[1];
    mag = ms[2];
    if (want_pb)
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
  x.Ac = Ac;
  x.Bc = Bc;
  x.mag = mag;
}

// Reflection h's terms into column i of the block's rows.
TQ_IN_RUN void keep_in_block(const block_rows& R, int i, const refl_terms& x, double rk, bool hess,
                             bool u_slots, bool part_slots, const part_row* part, int nparts,
                             const double* pb, int h) {
  R.bq[i] = x.q;
  R.bAc[i] = x.Ac;
  R.bBc[i] = x.Bc;
  R.bK[i] = x.K;
  R.bA[i] = x.A;
  R.bB[i] = x.B;
  R.bFc[i] = x.Fc;
  R.br[i] = x.r;
  R.bE[i] = x.E;
  R.bPb[i] = x.Pb;
  R.bG[i] = x.G;
  const double E = x.E, W = x.W, G = x.G;
  // The four factors of K (k, E, W, G) and the products of the others,
  // each from 1.0 in factor order.
  if (hess) {
    R.bfac[i] = rk;
    R.bfac[kBlock + i] = E;
    R.bfac[2 * kBlock + i] = W;
    R.bfac[3 * kBlock + i] = G;
  }
  R.both1[i] = 1.0 * E * W * G;
  R.both1[kBlock + i] = 1.0 * rk * W * G;
  R.both1[2 * kBlock + i] = 1.0 * rk * E * G;
  R.both1[3 * kBlock + i] = 1.0 * rk * E * W;
  if (u_slots)
    for (int c = 0; c < 6; ++c) R.bt[static_cast<std::size_t>(c) * kBlock + i] = x.t[c];
  for (int e = 0; part_slots && e < nparts; ++e) {
    const std::size_t at = static_cast<std::size_t>(e) * kBlock + i;
    R.bpa[at] = part[e].a[h];
    R.bpb[at] = part[e].b[h];
    R.bpe[at] = pb[e];
  }
}

// The reflections p0 .. p1 - 1 of the list in blocks over the rows of R
// (pb: the partitions' exponentials of a reflection), each counted one
// through sums.fo2 and sums.r2, each block through sums.block. A run over
// the whole list (kWhole) keeps the two sums itself, in registers, and hands
// them over at its end; a run over a segment marks a reflection out of
// range in sums.bad (a thread cannot stop the run) and counts the weighted
// out ones through sums.skip.
template <bool kWhole, class Sums>
void run(const target_pass& t, int p0, int p1, const block_rows& R, double* pb, Sums& sums) {
  // The run's own copies of the terms and arrays it reads, kept in
  // registers over the loop (no store to a row, and no call out of it, can
  // reach them).
  const overall_terms ov = t.ov;
  const double rk = ov.k, rk1 = ov.k1;
  const exp_taker take = t.take;
  const part_row* const part = t.parts;
  const int nparts = t.nparts;
  const int* const refs = t.list;
  const int nref = t.nrefl;
  double* const kept_sum = t.model_sum;
  const float* const wt = t.wt;
  const float* const fobs = t.fobs;
  const auto smod = t.smod;
  const auto svec = t.s;
  const bool deriv = t.deriv, hess = t.hess, model_known = t.model_known;
  const bool part_slots = t.part_slots, u_slots = t.u_slots;
  double run_fo2 = 0.0, run_r2 = 0.0;
  int nb = 0;  // reflections in the block
  for (int pos = p0; pos < p1; ++pos) {
    const int h = refs[pos];
    if (h < 0 || h >= nref) {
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
    refl_terms x;
    take_overall(take, ov, svec, smod, h, pos, x);
    take_model_sum(take, part, nparts, model_known, deriv && part_slots, kept_sum, h, pos, pb, x);
    x.W = 1.0 - rk1 * x.Pb;
    x.K = rk * x.E * x.W * x.G;
    x.A = x.K * x.Ac;
    x.B = x.K * x.Bc;
    x.Fc = x.K * x.mag;
    x.r = fo - x.Fc;
    if constexpr (kWhole)
      run_r2 += x.r * x.r;
    else
      sums.r2(pos, x.r * x.r);
    // A reflection with a zero model amplitude has no derivative of |F|.
    if (!deriv || x.Fc == 0.0) continue;
    keep_in_block(R, nb++, x, rk, hess, u_slots, part_slots, part, nparts, pb, h);
    if (nb == kBlock) {
      flush(t, R, nb, sums);
      nb = 0;
    }
  }
  flush(t, R, nb, sums);
  if constexpr (kWhole) {
    sums.fo2_sum = run_fo2;
    sums.r2_sum = run_r2;
  }
}

// ---------------------------------------------------------------------------
// The sums over the list
// ---------------------------------------------------------------------------

// The expanded sums of one evaluation: sum Fo^2, sum (Fo - Fc)^2, each
// slot's gradient sum and each pair's Hessian sum.
struct expanded_sums {
  double fo2 = 0.0, r2 = 0.0;
  double* g;   // M
  double* hp;  // npair
};

// One thread: the list in one run, each sum taken as the run goes; each
// slot's (and each pair's) sum runs reflection by reflection, several sums
// at a time.
struct list_sums {
  double *g, *hp;
  int M, npair;
  bool hess;
  double fo2_sum, r2_sum;
  void block(const block_rows& R, int n) {
    add_rows(M, n, R.sl0 + 8 * static_cast<std::size_t>(M > 0 ? M : 1) * kBlock, g);
    if (hess) add_rows(npair, n, R.term, hp);
  }
};

void sum_on_one_thread(const target_pass& t, expanded_sums& out) {
  list_sums sums{out.g, out.hp, t.M, t.npair, t.hess, 0.0, 0.0};
  tq_scratch<double> blk(t.deriv ? block_row_count(t) * kBlock : 1, "pcrpf_blk");
  tq_scratch<double> pb(static_cast<std::size_t>(t.NP), "pcrpf_pbs");
  run<true>(t, 0, t.nlist, rows_in(t, blk.get()), pb.get(), sums);
  out.fo2 = sums.fo2_sum;
  out.r2 = sums.r2_sum;
}

// A segment's terms, kept by the thread that made them until they are
// added: each reflection's Fo^2 and (Fo - Fc)^2 (and whether it counts),
// and per block the block's gradient rows, then its pair rows.
struct segment_sums {
  double *f, *r;
  unsigned char* c;
  double* out;
  int* bn;  // reflections of each block
  int nb;   // blocks
  std::size_t M, keep;
  int base;
  bool bad;
  void skip(int pos) { c[pos - base] = 0; }
  void fo2(int pos, double v) {
    f[pos - base] = v;
    c[pos - base] = 1;
  }
  void r2(int pos, double v) { r[pos - base] = v; }
  void block(const block_rows& R, int n) {
    double* to = out + static_cast<std::size_t>(nb) * keep * kBlock;
    const double* from = R.sl0 + 8 * M * kBlock;
    for (std::size_t j = 0; j < keep; ++j) {
      if (j == M) from = R.term;
      std::memcpy(to + j * kBlock, from + (j < M ? j : j - M) * kBlock,
                  sizeof(double) * static_cast<std::size_t>(n));
    }
    bn[nb++] = n;
  }
};

// A thread's work space: the block rows, the partitions' exponentials of a
// reflection, a segment's kept rows, its Fo^2 and (Fo - Fc)^2, and the
// segment it holds.
struct segment_space {
  block_rows R;
  double* pb;
  double* kept;
  double* f2;
  double* r2;
  unsigned char* counted;
  int bn[kSegBlocks];  // reflections of each block of the segment held
  int nb;              // and its blocks
};

// Threads: the list in segments handed out in list order
// (tq_parallel_ordered); a thread makes a segment's terms in rows of its
// own, then adds them to the sums itself, group of sums after group of sums
// (Fo^2 and (Fo - Fc)^2, then the slots' and the pairs' sums kGroup at a
// time), each group once the segment before has been added to it. Every sum
// takes its terms in list order, as in the one run; the groups of
// consecutive segments are added side by side, and a segment's rows while
// they are still in its thread's cache.
void sum_in_segments(const target_pass& t, int nwork, expanded_sums& out) {
  const int nlist = t.nlist, M = t.M, npair = t.npair;
  const std::size_t M1 = t.M1;
  const int nseg = (nlist + kSegment - 1) / kSegment;
  // The rows a block keeps: each slot's gradient term and each pair's term.
  const std::size_t keep = t.deriv ? M1 + (t.hess ? static_cast<std::size_t>(npair) : 0) : 0;
  const std::size_t seg_rows = keep * kSegBlocks * kBlock;
  const std::size_t block_len = t.deriv ? block_row_count(t) * kBlock : 0;
  const std::size_t ws_len = block_len + static_cast<std::size_t>(t.NP) + seg_rows +
                             2 * static_cast<std::size_t>(kSegment);
  tq_scratch<double> ws(ws_len * nwork, "pcrpf_tws");
  tq_scratch<unsigned char> counted(static_cast<std::size_t>(kSegment) * nwork, "pcrpf_tcn");
  const int ngrad = t.deriv ? (M + kGroup - 1) / kGroup : 0;
  const int npairg = (npair + kGroup - 1) / kGroup;
  // The sums (Fo^2 and (Fo - Fc)^2, the slots', the pairs') on cache lines
  // of their own.
  tq_scratch<double> sum_space(8 + 8 + M1 + static_cast<std::size_t>(npair) + 8, "pcrpf_tsum");
  double* const sums_at = reinterpret_cast<double*>(
      (reinterpret_cast<std::uintptr_t>(sum_space.get()) + 63) & ~std::uintptr_t{63});
  for (std::size_t i = 0; i < 8 + M1 + static_cast<std::size_t>(npair); ++i) sums_at[i] = 0.0;
  double* const g_sum = sums_at + 8;  // the slots' sums
  double* const h_sum = g_sum + M1;   // the pairs' sums
  std::vector<segment_space> space(static_cast<std::size_t>(nwork));
  for (int w = 0; w < nwork; ++w) {
    segment_space& s = space[static_cast<std::size_t>(w)];
    double* const own = ws.get() + ws_len * w;
    s.R = rows_in(t, own);
    s.pb = own + block_len;
    s.kept = s.pb + t.NP;
    s.f2 = s.kept + seg_rows;
    s.r2 = s.f2 + kSegment;
    s.counted = counted.get() + static_cast<std::size_t>(kSegment) * w;
  }
  std::atomic<bool> bad{false};
  auto make = [&](int w, long sg) {
    segment_space& s = space[static_cast<std::size_t>(w)];
    const int p0 = static_cast<int>(sg) * kSegment;
    const int p1 = p0 + kSegment < nlist ? p0 + kSegment : nlist;
    segment_sums sums{s.f2, s.r2, s.counted, s.kept, s.bn, 0, M1, keep, p0, false};
    run<false>(t, p0, p1, s.R, s.pb, sums);
    s.nb = sums.nb;
    if (sums.bad) bad.store(true, std::memory_order_relaxed);
  };
  auto add = [&](int w, long sg, int grp) {
    const segment_space& s = space[static_cast<std::size_t>(w)];
    const int p0 = static_cast<int>(sg) * kSegment;
    const int p1 = p0 + kSegment < nlist ? p0 + kSegment : nlist;
    if (grp == 0) {
      double fo2 = sums_at[0], rr2 = sums_at[1];
      for (int pos = p0; pos < p1; ++pos)
        if (s.counted[pos - p0]) {
          fo2 += s.f2[pos - p0];
          rr2 += s.r2[pos - p0];
        }
      sums_at[0] = fo2;
      sums_at[1] = rr2;
      return;
    }
    const bool grad = grp <= ngrad;
    const int j0 = (grad ? grp - 1 : grp - 1 - ngrad) * kGroup;
    const int j1 = std::min(j0 + kGroup, grad ? M : npair);
    double* const acc = (grad ? g_sum : h_sum) + j0;
    const std::size_t first = (grad ? 0 : M1) + static_cast<std::size_t>(j0);
    for (int blk = 0; blk < s.nb; ++blk)
      add_rows(j1 - j0, s.bn[blk], s.kept + (static_cast<std::size_t>(blk) * keep + first) * kBlock,
               acc);
  };
  tq_parallel_ordered(nseg, nwork, 1 + ngrad + npairg, make, add);
  if (bad.load())
    for (int pos = 0; pos < nlist; ++pos)
      if (t.list[pos] < 0 || t.list[pos] >= t.nrefl)
        tq_fail(kName, "Reference reflection %d is out of range.\n", t.list[pos]);
  out.fo2 = sums_at[0];
  out.r2 = sums_at[1];
  for (int m = 0; m < M; ++m) out.g[m] = g_sum[m];
  for (int p = 0; p < npair; ++p) out.hp[p] = h_sum[p];
}

// ---------------------------------------------------------------------------
// The caller's gradient and Hessian
// ---------------------------------------------------------------------------

// The expanded Hessian, M by M, from the pairs' sums (mirrored below the
// diagonal).
void expand_hessian(int M, int npair, const double* hp, const std::size_t* pair_ml, double* ht) {
  for (int p = 0; p < npair; ++p) ht[pair_ml[p]] = hp[p];
  for (int m = 0; m < M; ++m)
    for (int l = 0; l < m; ++l)
      ht[static_cast<std::size_t>(m) * M + l] = ht[static_cast<std::size_t>(l) * M + m];
}

void print_expanded(double sum_r2, int M, const double* gt, const double* ht) {
  std::printf("DEBUG TQSCALE FGH1: Target = %16.8e", sum_r2);
  for (int m = 0; m < M; ++m) std::printf("DEBUG TQSCALE FGH1: Grad[%4d] = %16.8e", m, gt[m]);
  for (int m = 0; m < M; ++m)
    for (int l = 0; l < M; ++l)
      std::printf("DEBUG TQSCALE FGH1: Hess[%4d][%4d] = %16.8e", m, l,
                  ht[static_cast<std::size_t>(m) * M + l]);
}

// The expanded sums folded into the caller's n entries (tied components
// added together), each over sum Fo^2.
void fold_into_reduced(const slot* slots, int M, double sum_fo2, const double* gt, const double* ht,
                       int n, bool deriv, bool hess, double* g, double** H) {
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
}

void print_reduced(int n, bool deriv, bool hess, const double* g, double** H) {
  if (deriv)
    for (int i = 0; i < n; ++i) std::printf("DEBUG TQSCALE FGH2: Grad[%4d] = %16.8e", i, g[i]);
  if (hess)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        std::printf("DEBUG TQSCALE FGH2: Hess[%4d][%4d] = %16.8e", i, j, H[i][j]);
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
  const target_records rec = fetch_records();
  const tqscale& sc = rec.sc;
  const bool debug = tq_get_verbsys_debug() != 0;
  int M = 0, nred = 0;
  const tq_scratch<slot> slots = lay_out_slots(rec, debug, &M, &nred);
  if (n != nred) tq_fail(kName, "The variable dimension has been changed.\n");

  const bool deriv = want_gradient != 0;
  const bool hess = want_hessian != 0;
  const std::size_t M1 = M > 0 ? static_cast<std::size_t>(M) : 1;
  tq_scratch<double> gt(M1, "pcrpf_gt"), ht(M1 * M1, "pcrpf_ht");
  for (std::size_t m = 0; m < M1; ++m) gt[m] = 0.0;
  for (std::size_t m = 0; m < M1 * M1; ++m) ht[m] = 0.0;

  const int P = rec.npart;
  tq_scratch<part_row> parts(static_cast<std::size_t>(P > 0 ? P : 1), "pcrpf_parts");
  tq_scratch<int> slot_part(M1, "pcrpf_sp");
  const int nparts = gather_parts(rec, slots.get(), M, parts.get(), slot_part.get());

  tq_scratch<unsigned char> pcode(hess ? M1 * M1 : 1, "pcrpf_pc");
  tq_scratch<unsigned char> pother(hess ? M1 * M1 : 1, "pcrpf_po");
  if (hess) classify_pairs(slots.get(), slot_part.get(), M, pcode.get(), pother.get());

  const overall_terms ov{sc.overall_k,
                         sc.overall_k1,
                         sc.overall_b,
                         sc.overall_b1,
                         {sc.overall_u_aniso[0], sc.overall_u_aniso[1], sc.overall_u_aniso[2],
                          sc.overall_u_aniso[3], sc.overall_u_aniso[4], sc.overall_u_aniso[5]},
                         sc.need_iso_b_overall_scale != 0,
                         sc.need_iso_b1_overall_scale != 0,
                         sc.need_aniso_u_overall_scale != 0};
  tq_scale_exp_memo* em = g_exp_memo;
  bool model_known = false;
  if (em) {
    fit_memo(em, rec.nlist, 3 + nparts);
    model_known = memo_knows_model(em, parts.get(), nparts, rec.list, rec.nlist);
    const bool used[3] = {ov.need_b, ov.need_b1, ov.need_u};
    open_overall_terms(em, rec.nlist, used);
  }
  bool part_slots = false, u_slots = false;
  for (int m = 0; m < M; ++m) {
    part_slots = part_slots || slot_part[m] >= 0;
    u_slots = u_slots || slots[m].kind == SU;
  }

  // The pairs m <= l in order, each with its row of terms and its sum.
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

  target_pass pass{};
  pass.slots = slots.get();
  pass.M = M;
  pass.M1 = M1;
  pass.slot_part = slot_part.get();
  pass.parts = parts.get();
  pass.nparts = nparts;
  pass.NP = nparts > 0 ? nparts : 1;
  pass.pcode = pcode.get();
  pass.pother = pother.get();
  pass.pair_at = pair_at.get();
  pass.npair = npair;
  pass.deriv = deriv;
  pass.hess = hess;
  pass.part_slots = part_slots;
  pass.u_slots = u_slots;
  pass.model_known = model_known;
  pass.ov = ov;
  pass.take = exp_taker{em, rec.nlist};
  pass.list = rec.list;
  pass.nlist = rec.nlist;
  pass.nrefl = rec.rd.nrefl;
  pass.wt = rec.rd.WT;
  pass.fobs = rec.rd.FOBS;
  pass.smod = rec.rd.smod;
  pass.s = rec.rd.s;
  pass.model_sum = em ? em->model.get() : nullptr;
  expanded_sums sums{0.0, 0.0, gt.get(), hp.get()};
  const int nseg = (rec.nlist + kSegment - 1) / kSegment;
  const int nwork = tq_ordered_workers(nseg);
  if (nwork <= 1)
    sum_on_one_thread(pass, sums);
  else
    sum_in_segments(pass, nwork, sums);

  expand_hessian(M, npair, hp.get(), pair_ml.get(), ht.get());
  if (!(sums.fo2 > 0.0))
    tq_fail(kName,
            "The observed amplitudes of the %d reference reflections sum to zero (sum of Fo^2 = "
            "0): there is nothing to scale the model to.\n",
            rec.nlist);
  if (debug) print_expanded(sums.r2, M, gt.get(), ht.get());
  *f = sums.r2 / sums.fo2;
  fold_into_reduced(slots.get(), M, sums.fo2, gt.get(), ht.get(), n, deriv, hess, g, H);
  if (debug) print_reduced(n, deriv, hess, g, H);
}

void tq_tqscale_fgh_full(int* n, int* ld, double* f, double* g, double* H) {
  const int nn = *n > 0 ? *n : 1;
  double** h = tq_new_2d_double_array(nn, nn, "pclff_h");
  tq_calc_tqscale_fgh(*n, 1, 1, f, g, h);
  for (int j = 0; j < *n; ++j)
    for (int i = 0; i < *n; ++i) H[i + *ld * j] = h[i][j];
  tq_free_2d_double_array(h);
}
