// Structure factors summed over atoms and symmetry operators reflection by
// reflection: the analytic route (lookup tables, one partition's varying
// atoms, added into its raw A and B) and the direct route (exact exp, sin and
// cos over every atom, the sine and cosine by turn_sincos.hpp; the reference
// the other routes are checked against).
// Both use A + iB = sum f exp(+2 pi i h.x).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "model/turn_sincos.hpp"

namespace {

using tq::kTwoPiSingle;

// 2 pi^2, as the anisotropic Debye-Waller terms use it.
constexpr double kTwoPiSq = 19.73920990076579;

// (sin(theta)/lambda)^2 up to which the form factors are summed: the tables'
// Gaussians are fitted to sin(theta)/lambda of 2 and 6 (d of 0.25 and
// 0.083 A), far beyond any data.
constexpr double kFormFactorRangeSq = 36.0;

// The one rule of a form-factor row on both roads: at ss =
// (sin(theta)/lambda)^2 it is the sum of its Gaussians' `term(a, b, ss)`
// (a exp(-b ss), by exp on the exact road, by the exponential table on the
// analytic one, where b also holds the atom's B) within the range the rows
// are fitted over, and 0 beyond it. A Gaussian of negative exponent (O-1's
// -0.014) is summed as it is there: it grows with resolution, finitely
// within the range, and a huge index (1000000 0 0) would raise it past any
// double beyond it.
template <class Term>
double row_form_factor(const double* a, const double* b, int ng, double ss, Term term) {
  double f = 0.0;
  if (ss <= kFormFactorRangeSq)
    for (int e = 0; e < ng; ++e) f += term(a[e], b[e], ss);
  return f;
}

double wrap_unit(double v) {
  return v - std::floor(v);
}

// The reduced position of an atom in fractional coordinates: its fractional
// position brought into [0, 1), back to orthogonal coordinates and through the
// rotation part of the orthogonal-to-fractional matrix.
void reduced_position(const tqcell* cell, double x, double y, double z, double g[3]) {
  double fr[3];
  tq_cell_orth_to_frac(cell, x, y, z, fr);
  for (int i = 0; i < 3; ++i) fr[i] = wrap_unit(fr[i]);
  double orth[3];
  tq_cell_frac_to_orth(cell, fr[0], fr[1], fr[2], orth);
  tq_cell_orth_to_frac_rot(cell, orth[0], orth[1], orth[2], g);
}

// x_i = R_i g + t_i for operator i.
void apply_operator(const double* m, const double g[3], double x[3]) {
  for (int r = 0; r < 3; ++r)
    x[r] = m[4 * r] * g[0] + m[4 * r + 1] * g[1] + m[4 * r + 2] * g[2] + m[4 * r + 3];
}

// The indices as doubles: an index may be any int, and its square is not.
double s_squared(const tqrecicell* rc, double h, double k, double l) {
  const double* m = rc->dspacing_coef;
  return h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5];
}

// An atom is fixed when its geometry is frozen and neither its B (or U) nor
// its occupancy is refined.
bool is_fixed_atom(const molsys* ms, const tqatomb* ab, const tqatomocc* ao, int i) {
  const bool frozen = ms->frzat && ms->frzat->frozen && ms->frzat->frozen[i];
  const bool rb = ab->refine_b && ab->refine_b[i];
  const bool ro = ao->refine_occ && ao->refine_occ[i];
  return frozen && !rb && !ro;
}

// The per-atom arrays the summations index must cover every atom.
void need_atom_arrays(const char* who, const molsys* ms, const tqatomb* ab, const tqatomocc* ao,
                      const molformfact* mf) {
  const int n = ms->natom;
  if (n > 0 && (!ms->coord || !ms->coord->x || !ms->coord->y || !ms->coord->z))
    tq_fail(who, "molsys has no coordinates.\n");
  if (n > 0 && (!ab->b_slot || ab->natom < n))
    tq_fail(who, "tqatomb does not cover the %d atoms.\n", n);
  if (n > 0 && (!ao->occupancy || ao->natom < n))
    tq_fail(who, "tqatomocc does not cover the %d atoms.\n", n);
  if (n > 0 && (!mf->ngauss || !mf->aff_row || mf->natom < n))
    tq_fail(who, "molformfact does not cover the %d atoms.\n", n);
}

// The B (isotropic) or U (anisotropic) entry of an atom, checked against the
// lists it indexes.
const double* atom_u(const char* who, const tqatomb* ab, int i) {
  const int s = ab->b_slot[i];
  if (s >= 0) {
    if (s >= ab->niso || !ab->b_list) tq_fail(who, "atom %d: B slot %d is out of range.\n", i, s);
    return nullptr;
  }
  const int u = -s - 1;
  if (u >= ab->naniso || !ab->u_list) tq_fail(who, "atom %d: U slot %d is out of range.\n", i, u);
  return ab->u_list + 6 * u;
}

void need_form_factor_row(const char* who, const atfrmfactbase* ff, const molformfact* mf, int i) {
  const int row = mf->aff_row[i];
  const int ng = mf->ngauss[i];
  if (!ff->coef_a || !ff->coef_b || row < 0 || row >= ff->natomformfactors || ng < 1 || ng > 5)
    tq_fail(who, "atom %d: form-factor row %d with %d Gaussians is not in the table.\n", i, row,
            ng);
}

}  // namespace

// 2 pi^2 R A U A^T R^T in six terms: U (orthogonal frame) carried to
// fractional coordinates by the orthogonal-to-fractional rotation A and then
// by the operator's rotation R, so that the Debye-Waller factor of reflection
// h is exp(-(h^2 u0 + k^2 u1 + l^2 u2 + 2hk u3 + 2hl u4 + 2kl u5)).
void tq_fractional_u_of_operator(const tqcell* cell, const double* op, const double* u6,
                                 double out[6], double two_pi_sq) {
  const double u[9] = {u6[0], u6[3], u6[4], u6[3], u6[1], u6[5], u6[4], u6[5], u6[2]};
  double m[9];  // R A
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m[3 * i + j] = op[4 * i] * cell->orth2frac[j] + op[4 * i + 1] * cell->orth2frac[4 + j] +
                     op[4 * i + 2] * cell->orth2frac[8 + j];
  double t[9];  // R A U
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      t[3 * i + j] = m[3 * i] * u[j] + m[3 * i + 1] * u[3 + j] + m[3 * i + 2] * u[6 + j];
  double r[9];  // R A U A^T R^T
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[3 * i + j] =
          t[3 * i] * m[3 * j] + t[3 * i + 1] * m[3 * j + 1] + t[3 * i + 2] * m[3 * j + 2];
  const double six[6] = {r[0], r[4], r[8], r[1], r[2], r[5]};
  for (int i = 0; i < 6; ++i) out[i] = two_pi_sq * six[i];
}

namespace {

// What the exact sum reads of one atom, gathered and checked before the
// reflections are summed on the threads.
struct direct_atom {
  int row = 0, ng = 0;
  int form = 0;  // its (row, terms) among the model's few distinct ones
  double occ = 0.0, biso = 0.0;
  bool aniso = false;
};

// ---- the exact sum of a block of reflections --------------------------

// Reflections summed side by side, one a lane.
constexpr int kLanes = 8;

// The atoms' terms every block reads: positions [atom][operator][axis],
// fractional U terms [atom][operator][6] (anisotropic atoms), whether an atom
// is anisotropic and its weight's index.
struct block_atoms {
  const double* pos;
  const double* uop;
  const unsigned char* aniso;
  const int* weight_of;
  std::size_t na;
  int nop;
};

// A block's indices per lane, as doubles, and the index products of the
// anisotropic exponent: h^2, k^2, l^2, 2hk, 2hl, 2kl.
struct block_lanes {
  double h[kLanes], k[kLanes], l[kLanes];
  double hh[kLanes], kk[kLanes], ll[kLanes], hk2[kLanes], hl2[kLanes], kl2[kLanes];
};

// Lanes: plain doubles or GCC vector types, whose element-wise + - * and
// comparisons are the IEEE operations on doubles, so every road gives every
// lane the bits of the scalar road; every product an addition takes is
// rounded on its own (tq_turn::product), as the AVX-512 road would fuse it.
// The wide forms are inlined into their road's function.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

template <class T>
inline __attribute__((always_inline)) T lane_load(const double* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline __attribute__((always_inline)) void lane_store(double* p, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}

using tq_turn::product;

// h.x in turns, each product rounded on its own.
template <class T>
inline __attribute__((always_inline)) T phase(const T& h, const T& k, const T& l, const double* x) {
  return product(h, x[0]) + product(k, x[1]) + product(l, x[2]);
}

// For each lane: the sum over the atoms in order of weight times the sum over
// the operators in order of exp(-h U h) cos and sin of 2 pi h.x, into sa and
// sb; wt holds each weight's kLanes values side by side.
template <class T>
inline __attribute__((always_inline)) void block_sum(const block_atoms& d, const block_lanes& L,
                                                     const double* wt, double* sa_out,
                                                     double* sb_out) {
  constexpr int W = sizeof(T) / sizeof(double);
  constexpr int NV = kLanes / W;
  static_assert(NV * W == kLanes);
  T H[NV], K[NV], Lz[NV], sa[NV], sb[NV];
  for (int v = 0; v < NV; ++v) {
    H[v] = lane_load<T>(L.h + v * W);
    K[v] = lane_load<T>(L.k + v * W);
    Lz[v] = lane_load<T>(L.l + v * W);
    sa[v] = sb[v] = T{} + 0.0;
  }
  const int nop = d.nop;
  for (std::size_t q = 0; q < d.na; ++q) {
    const double* f = wt + static_cast<std::size_t>(d.weight_of[q]) * kLanes;
    const std::size_t k0 = q * static_cast<std::size_t>(nop);
    if (!d.aniso[q]) {
      for (int v = 0; v < NV; ++v) {
        T c = T{} + 0.0, s = T{} + 0.0;
        for (int o = 0; o < nop; ++o) {
          const double* x = d.pos + 3 * (k0 + o);
          T sn, cs;
          tq_turn::sincos<T>(phase(H[v], K[v], Lz[v], x), &sn, &cs);
          c += cs;
          s += sn;
        }
        sa[v] += product(lane_load<T>(f + v * W), c);
        sb[v] += product(lane_load<T>(f + v * W), s);
      }
      continue;
    }
    for (int v = 0; v < NV; ++v) {
      T c = T{} + 0.0, s = T{} + 0.0;
      for (int o = 0; o < nop; ++o) {
        const double* x = d.pos + 3 * (k0 + o);
        const double* u = d.uop + 6 * (k0 + o);
        T sn, cs;
        tq_turn::sincos<T>(phase(H[v], K[v], Lz[v], x), &sn, &cs);
        const T e = product(lane_load<T>(L.hh + v * W), u[0]) +
                    product(lane_load<T>(L.kk + v * W), u[1]) +
                    product(lane_load<T>(L.ll + v * W), u[2]) +
                    product(lane_load<T>(L.hk2 + v * W), u[3]) +
                    product(lane_load<T>(L.hl2 + v * W), u[4]) +
                    product(lane_load<T>(L.kl2 + v * W), u[5]);
        double ew[W];
        lane_store(ew, e);
        for (int i = 0; i < W; ++i) ew[i] = std::exp(-ew[i]);
        const T w = lane_load<T>(ew);
        c += product(w, cs);
        s += product(w, sn);
      }
      sa[v] += product(lane_load<T>(f + v * W), c);
      sb[v] += product(lane_load<T>(f + v * W), s);
    }
  }
  for (int v = 0; v < NV; ++v) {
    lane_store(sa_out + v * W, sa[v]);
    lane_store(sb_out + v * W, sb[v]);
  }
}

using block_fn = void (*)(const block_atoms&, const block_lanes&, const double*, double*, double*);

void block_sum_scalar(const block_atoms& d, const block_lanes& L, const double* wt, double* sa,
                      double* sb) {
  block_sum<double>(d, L, wt, sa, sb);
}
void block_sum_sse2(const block_atoms& d, const block_lanes& L, const double* wt, double* sa,
                    double* sb) {
  block_sum<v2d>(d, L, wt, sa, sb);
}
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void block_sum_avx2(const block_atoms& d, const block_lanes& L,
                                                    const double* wt, double* sa, double* sb) {
  block_sum<v4d>(d, L, wt, sa, sb);
}
__attribute__((target("avx512f"))) void block_sum_avx512(const block_atoms& d, const block_lanes& L,
                                                         const double* wt, double* sa, double* sb) {
  block_sum<v8d>(d, L, wt, sa, sb);
}
#endif

// The widest road the processor offers and TOLVEK_SIMD allows; all give the
// same bits.
block_fn block_road() {
  switch (tq_simd_level()) {
#if defined(__x86_64__) && defined(__GNUC__)
    case tq_simd::avx512:
      return block_sum_avx512;
    case tq_simd::avx2:
      return block_sum_avx2;
#endif
    case tq_simd::sse2:
      return block_sum_sse2;
    default:
      return block_sum_scalar;
  }
}

// The records the exact sum reads, fetched and checked once.
struct direct_records {
  atfrmfactbase* ff;
  molsys* ms;
  tqatomocc* ao;
  tqatomb* ab;
  tqcell* cell;
  molformfact* mf;
  tqrecicell* rc;
  tqspg* spg;
  tq_refl_view rd;
};

direct_records fetch_direct_records(const char* who) {
  direct_records r{};
  r.ff = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  r.rc = tq_need(tq_get_tqrecicell(), who, "tqrecicell object has not been created yet.\n");
  r.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  if (!tq_get_refl_view(&r.rd)) tq_fail(who, "refdata object has not been created yet.\n");
  tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  need_atom_arrays(who, r.ms, r.ab, r.ao, r.mf);
  if (r.rd.nrefl > 0 && (!r.rd.h || !r.rd.k || !r.rd.l)) tq_fail(who, "refdata has no indices.\n");
  if (r.spg->n_symm_opers > 0 && !r.spg->symm_oper_matrix)
    tq_fail(who, "tqspg has no operators.\n");
  return r;
}

// Each atom summed (its row, terms, occupancy and B) and, per operator, its
// position and fractional U terms (anisotropic atoms) into pos and uop.
std::vector<direct_atom> gather_atoms(const char* who, const direct_records& R,
                                      const std::vector<int>& atoms, bool five_term_rows,
                                      double* pos, double* uop) {
  const int nop = R.spg->n_symm_opers;
  std::vector<direct_atom> at(atoms.size());
  for (std::size_t j = 0; j < atoms.size(); ++j) {
    const int i = atoms[j];
    need_form_factor_row(who, R.ff, R.mf, i);
    direct_atom& t = at[j];
    t.row = R.mf->aff_row[i];
    t.ng = R.mf->ngauss[i];
    if (five_term_rows && t.ng != 5) {
      const int five = tq_five_term_row(R.ms->atominfo->atom_name[i]);
      if (five >= 0 && five < R.ff->natomformfactors) {
        t.row = five;
        t.ng = 5;
      }
    }
    t.occ = R.ao->occupancy[i];
    const double* u = atom_u(who, R.ab, i);
    t.aniso = u != nullptr;
    t.biso = u ? 0.0 : R.ab->b_list[R.ab->b_slot[i]];
    double g[3];
    reduced_position(R.cell, R.ms->coord->x[i], R.ms->coord->y[i], R.ms->coord->z[i], g);
    for (int o = 0; o < nop; ++o) {
      const std::size_t k = j * nop + o;
      apply_operator(R.spg->symm_oper_matrix[o], g, &pos[3 * k]);
      if (u)
        tq_fractional_u_of_operator(R.cell, R.spg->symm_oper_matrix[o], u, &uop[6 * k],
                                    2.0 * tq::kPi * tq::kPi);
    }
  }
  return at;
}

// A (form factor, occupancy, B) weight of one or more atoms.
struct weight_key {
  int form;
  double occ, biso;
  bool aniso;
};

// The model's distinct form factors (row, terms) and distinct weights, and
// each atom's weight.
struct direct_weights {
  std::vector<std::pair<int, int>> forms;
  std::vector<weight_key> weights;
  std::vector<int> weight_of;
};

// A model has few distinct form factors: each is summed once a reflection,
// not once an atom (the same terms in the same order); and few distinct
// weights (a 20,000-atom model has a few thousand): each weight's
// exponential is taken once a reflection, with the same operations as for
// one atom. Sets each atom's form.
direct_weights distinct_weights(std::vector<direct_atom>* at) {
  direct_weights dw;
  for (direct_atom& t : *at) {
    const std::pair<int, int> key{t.row, t.ng};
    auto it = std::find(dw.forms.begin(), dw.forms.end(), key);
    t.form = static_cast<int>(it - dw.forms.begin());
    if (it == dw.forms.end()) dw.forms.push_back(key);
  }
  // Keyed by the values' bits: the same bits give the same weight, and a
  // NaN is a key like any other.
  auto bits = [](double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
  };
  std::map<std::tuple<int, std::uint64_t, std::uint64_t, bool>, int> seen;
  dw.weight_of.resize(at->size());
  for (std::size_t q = 0; q < at->size(); ++q) {
    const direct_atom& t = (*at)[q];
    const weight_key key{t.form, t.occ, t.aniso ? 0.0 : t.biso, t.aniso};
    const auto [it, added] =
        seen.try_emplace(std::make_tuple(key.form, bits(key.occ), bits(key.biso), key.aniso),
                         static_cast<int>(dw.weights.size()));
    if (added) dw.weights.push_back(key);
    dw.weight_of[q] = it->second;
  }
  return dw;
}

// Lane i of a block holds reflection r: its indices and their products, and
// each weight's value there (form_at and weight_at hold kLanes values a
// form factor and a weight, side by side).
void fill_lane(const direct_records& R, const direct_weights& dw, int i, int r, block_lanes* lanes,
               double* form_at, double* weight_at) {
  const double h = R.rd.h[r], k = R.rd.k[r], l = R.rd.l[r];
  lanes->h[i] = h;
  lanes->k[i] = k;
  lanes->l[i] = l;
  lanes->hh[i] = h * h;
  lanes->kk[i] = k * k;
  lanes->ll[i] = l * l;
  lanes->hk2[i] = 2.0 * h * k;
  lanes->hl2[i] = 2.0 * h * l;
  lanes->kl2[i] = 2.0 * k * l;
  const double ss = 0.25 * s_squared(R.rc, h, k, l);
  for (std::size_t v = 0; v < dw.forms.size(); ++v) {
    const auto [row, ng] = dw.forms[v];
    form_at[v * kLanes + i] =
        row_form_factor(R.ff->coef_a[row], R.ff->coef_b[row], ng, ss,
                        [](double a, double b, double x) { return a * std::exp(-x * b); });
  }
  for (std::size_t v = 0; v < dw.weights.size(); ++v) {
    const weight_key& w = dw.weights[v];
    double f = form_at[static_cast<std::size_t>(w.form) * kLanes + i];
    f *= w.occ;
    if (!w.aniso) f *= std::exp(-w.biso * ss);
    weight_at[v * kLanes + i] = f;
  }
}

// The exact sum at the reflections `which` (all n when null) over the atoms
// `use` accepts, each atom with its own form-factor row or, with
// `five_term_rows`, its type's five-Gaussian row: blocks of reflections side
// by side on the threads, each reflection summing the atoms in order in a
// lane of its own (the same bits on every thread count and road).
template <class Use>
void direct_sum(const char* who, const int* which, int m, Use use, bool five_term_rows,
                double* a_out, double* b_out) {
  const direct_records R = fetch_direct_records(who);
  const int n = R.rd.nrefl;
  const int nop = R.spg->n_symm_opers;
  if (!which) m = n;
  for (int j = 0; j < m; ++j) {
    if (which && (which[j] < 0 || which[j] >= n))
      tq_fail(who, "reflection %d is not in the data.\n", which[j]);
    a_out[j] = b_out[j] = 0.0;
  }

  std::vector<int> atoms;
  for (int i = 0; i < R.ms->natom; ++i)
    if (use(i)) atoms.push_back(i);
  const std::size_t na = atoms.size();
  tq_scratch<double> pos(3 * na * static_cast<std::size_t>(nop), "psffd_sp");
  tq_scratch<double> uop(6 * na * static_cast<std::size_t>(nop), "psffd_u");
  std::vector<direct_atom> at = gather_atoms(who, R, atoms, five_term_rows, pos.get(), uop.get());
  const direct_weights dw = distinct_weights(&at);
  std::vector<unsigned char> aniso(na);
  for (std::size_t q = 0; q < na; ++q) aniso[q] = at[q].aniso;
  const block_atoms ba{pos.get(), uop.get(), aniso.data(), dw.weight_of.data(), na, nop};
  const block_fn sum_block = block_road();
  // Blocks of kLanes reflections, each reflection in a lane of its own: a
  // reflection's sum is the same whichever block, thread and road it falls in.
  const long nblock = (static_cast<long>(m) + kLanes - 1) / kLanes;
  tq_parallel_for(nblock, 2, [&](long b0, long b1) {
    std::vector<double> form_at(dw.forms.size() * kLanes), weight_at(dw.weights.size() * kLanes);
    block_lanes lanes;
    for (long b = b0; b < b1; ++b) {
      const long j0 = b * kLanes;
      const int nl = static_cast<int>(std::min<long>(kLanes, m - j0));
      for (int i = 0; i < kLanes; ++i) {
        // Lanes past the last reflection repeat it; their sums are dropped.
        const long j = j0 + std::min(i, nl - 1);
        fill_lane(R, dw, i, which ? which[j] : static_cast<int>(j), &lanes, form_at.data(),
                  weight_at.data());
      }
      double sa[kLanes], sb[kLanes];
      sum_block(ba, lanes, weight_at.data(), sa, sb);
      for (int i = 0; i < nl; ++i) {
        a_out[j0 + i] = sa[i];
        b_out[j0 + i] = sb[i];
      }
    }
  });
}

}  // namespace

void tq_sum_struct_factor_direct(const char* who, double* a_out, double* b_out) {
  direct_sum(
      who, nullptr, 0, [](int) { return true; }, false, a_out, b_out);
}

void tq_sum_struct_factor_direct_at(const char* who, const int* which, int m, double* a,
                                    double* b) {
  const tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  const molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  if (ms->natom > 0 && (!sp->atom_part || sp->natom < ms->natom))
    tq_fail(who, "tqsyspart does not cover the %d atoms.\n", ms->natom);
  direct_sum(
      who, which, m,
      [sp](int i) { return sp->atom_part[i] >= 0 && sp->atom_part[i] != sp->solvent_part; }, true,
      a, b);
}

void tq_calc_struct_factor_direct() {
  const char* who = "tq_calc_struct_factor_direct():";
  tq_refl_view view{};
  const int n = tq_get_refl_view(&view) ? view.nrefl : 0;
  const tq_refl_view* rd = &view;
  tq_scratch<double> a(static_cast<std::size_t>(n), "psffd_f_r");
  tq_scratch<double> b(static_cast<std::size_t>(n), "psffd_f_i");
  tq_sum_struct_factor_direct(who, a.get(), b.get());
  for (int r = 0; r < n; ++r)
    std::printf("%5d %5d %5d   %15.8f  %15.8f \n", rd->h[r], rd->k[r], rd->l[r], a[r], b[r]);
  std::fflush(stdout);
}

namespace {

// The records the analytic sum reads, fetched and checked once.
struct analytic_records {
  const atfrmfactbase* ff;
  const molsys* ms;
  const tqatomocc* ao;
  const tqatomb* ab;
  const tqsyspart* sp;
  const tqcell* cell;
  const molformfact* mf;
  const tqrecicell* rc;
  const tqspg* spg;
  tq_refl_view rd;
  tqstructfact* sf;
  const tqexptab* et;
  const tqsincostab* sc;
  int n;    // reflections
  int nop;  // symmetry operators
};

// Fetches the records, the tables made if missing, and checks that every
// array the sum indexes covers partition p, its reflections and its atoms.
analytic_records fetch_analytic_records(const char* who, int p) {
  analytic_records r{};
  r.ff = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  r.rc = tq_need(tq_get_tqrecicell(), who, "tqrecicell object has not been created yet.\n");
  r.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  if (!tq_get_refl_view(&r.rd)) tq_fail(who, "tqrefdata object has not been created yet.\n");
  r.sf = tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  tqexptab* et = tq_get_tqexptab();
  if (!et || !et->table) tq_fail(who, "tqexptab object has not been created yet.\n");
  r.et = et;
  tqsincostab* sc =
      tq_need(tq_get_tqsincostab(), who, "tqsincostab object has not been created yet.\n");
  if (!sc->sintab || !sc->costab) tq_init_tqsincostab();
  r.sc = sc;
  need_atom_arrays(who, r.ms, r.ab, r.ao, r.mf);

  const int n = r.n = r.rd.nrefl;
  const int nop = r.nop = r.spg->n_symm_opers;
  const tqstructfact* sf = r.sf;
  if (p < 0 || p >= r.sp->npart) tq_fail(who, "partition %d is not defined.\n", p);
  if (!sf->a_raw.rows || !sf->b_raw.rows || p >= sf->a_raw.ntable || p >= sf->b_raw.ntable ||
      !sf->a_raw.rows[p] || !sf->b_raw.rows[p] || sf->a_raw.nrefl != n || sf->b_raw.nrefl != n)
    tq_fail(who, "structure factor arrays of partition %d do not cover the %d reflections.\n", p,
            n);
  if (n > 0 && (!r.rd.h || !r.rd.k || !r.rd.l)) tq_fail(who, "refdata has no indices.\n");
  if (nop > 0 && !r.spg->symm_oper_matrix) tq_fail(who, "tqspg has no operators.\n");
  if (!r.sp->atom_part || r.sp->natom < r.ms->natom)
    tq_fail(who, "tqsyspart does not cover the %d atoms.\n", r.ms->natom);
  return r;
}

// The partition's varying atoms of non-negligible occupancy, in atom order
// (empty when there are none); *any_aniso tells whether one carries a U.
tq_scratch<int> select_varying_atoms(const char* who, const analytic_records& r, int p,
                                     bool* any_aniso) {
  const molsys* ms = r.ms;
  tq_scratch<int16_t> flag(static_cast<std::size_t>(ms->natom), "psffd_ifa");
  int nsel = 0;
  *any_aniso = false;
  for (int i = 0; i < ms->natom; ++i) {
    flag[i] =
        r.sp->atom_part[i] == p && r.ao->occupancy[i] >= 1e-10 && !is_fixed_atom(ms, r.ab, r.ao, i);
    if (!flag[i]) continue;
    ++nsel;
    if (atom_u(who, r.ab, i)) *any_aniso = true;
  }
  tq_scratch<int> list;
  if (nsel == 0) return list;
  list.reset(static_cast<std::size_t>(nsel), "psffd_fal");
  for (int i = 0, j = 0; i < ms->natom; ++i)
    if (flag[i]) list[j++] = i;
  return list;
}

// 2 pi x per selected atom and operator, [atom][operator][axis].
tq_scratch<double> operator_phases(const analytic_records& r, const tq_scratch<int>& list) {
  const int nsel = static_cast<int>(list.size());
  const int nop = r.nop;
  tq_scratch<double> sp3(static_cast<std::size_t>(3) * nsel * nop, "psffd_sp");
  for (int j = 0; j < nsel; ++j) {
    const int i = list[j];
    double g[3];
    reduced_position(r.cell, r.ms->coord->x[i], r.ms->coord->y[i], r.ms->coord->z[i], g);
    for (int o = 0; o < nop; ++o) {
      double x[3];
      apply_operator(r.spg->symm_oper_matrix[o], g, x);
      for (int c = 0; c < 3; ++c)
        sp3[(static_cast<std::size_t>(j) * nop + o) * 3 + c] = kTwoPiSingle * x[c];
    }
  }
  return sp3;
}

// Per reflection: s^2/4 in ss and, when an atom is anisotropic, the index
// products h^2 k^2 l^2 2hk 2hl 2kl in sv.
void reflection_terms(const analytic_records& r, bool any_aniso, tq_scratch<double>* ss,
                      tq_scratch<double>* sv) {
  const int n = r.n;
  ss->reset(static_cast<std::size_t>(n), "psffd_ss");
  if (any_aniso) sv->reset(static_cast<std::size_t>(6) * n, "psffd_sv");
  for (int q = 0; q < n; ++q) {
    const double h = r.rd.h[q], k = r.rd.k[q], l = r.rd.l[q];
    (*ss)[q] = 0.25 * s_squared(r.rc, h, k, l);
    if (any_aniso) {
      double* v = &(*sv)[6 * static_cast<std::size_t>(q)];
      v[0] = h * h;
      v[1] = k * k;
      v[2] = l * l;
      v[3] = 2.0 * h * k;
      v[4] = 2.0 * h * l;
      v[5] = 2.0 * k * l;
    }
  }
}

// Scaled Gaussian terms per selected atom, five slots each: ac the
// coefficient times the occupancy, bc the exponent over the table step (the
// exponent's table index is ss * bc).
void gaussian_terms(const char* who, const analytic_records& r, const tq_scratch<int>& list,
                    tq_scratch<double>* ac, tq_scratch<double>* bc) {
  const int nsel = static_cast<int>(list.size());
  ac->reset(static_cast<std::size_t>(5) * nsel, "psffd_ac");
  bc->reset(static_cast<std::size_t>(5) * nsel, "psffd_bc");
  for (int j = 0; j < nsel; ++j) {
    const int i = list[j];
    need_form_factor_row(who, r.ff, r.mf, i);
    const int row = r.mf->aff_row[i];
    const double* u = atom_u(who, r.ab, i);
    const double b = u ? 0.0 : r.ab->b_list[r.ab->b_slot[i]];
    for (int q = 0; q < r.mf->ngauss[i]; ++q) {
      (*ac)[5 * j + q] = r.ff->coef_a[row][q] * r.ao->occupancy[i];
      (*bc)[5 * j + q] = (r.ff->coef_b[row][q] + b) / r.et->dx;
    }
  }
}

// The precomputed terms of the sum.
struct analytic_terms {
  tq_scratch<int> list;    // selected atoms
  tq_scratch<double> sp3;  // 2 pi x per atom and operator
  tq_scratch<double> ss;   // s^2/4 per reflection
  tq_scratch<double> sv;   // index products (anisotropic atoms only)
  tq_scratch<double> ac, bc;
  bool any_aniso = false;
};

// Adds every selected atom's term, through the exponential and sine/cosine
// tables, into the partition's raw rows ar and br.
void add_analytic_sums(const char* who, const analytic_records& r, const analytic_terms& t,
                       double* ar, double* br) {
  const int n = r.n;
  const int nop = r.nop;
  const int nsel = static_cast<int>(t.list.size());
  const tqexptab* et = r.et;
  const tqsincostab* sc = r.sc;
  tq_scratch<double> uop;
  if (t.any_aniso) uop.reset(static_cast<std::size_t>(6) * nop, "psffd_u");
  const double inv_step = 1.0 / sc->step;
  const int ntab = sc->n;
  // One Gaussian at exponent-table index ss * bc: the table where it
  // reaches, 0 past its end; a negative exponent, which the table does not
  // hold, by exp itself.
  const auto gaussian_by_table = [et](double a, double bc, double ss) {
    const double e = ss * bc;
    if (e < 0.0) return a * std::exp(-e * et->dx);
    return e < static_cast<double>(et->n) ? a * et->table[static_cast<int>(e)] : 0.0;
  };
  auto table_index = [&](double phi) {
    phi -= kTwoPiSingle * std::floor(phi / kTwoPiSingle);
    int m = static_cast<int>(phi * inv_step);
    m %= ntab;
    return m < 0 ? m + ntab : m;
  };
  for (int j = 0; j < nsel; ++j) {
    const int i = t.list[j];
    const int ng = r.mf->ngauss[i];
    const double* u = atom_u(who, r.ab, i);
    if (u) {
      for (int o = 0; o < nop; ++o)
        tq_fractional_u_of_operator(r.cell, r.spg->symm_oper_matrix[o], u, &uop[6 * o], kTwoPiSq);
    }
    const double* xs = &t.sp3[static_cast<std::size_t>(j) * nop * 3];
    for (int q = 0; q < n; ++q) {
      const double f =
          row_form_factor(&t.ac[5 * j], &t.bc[5 * j], ng, t.ss[q], gaussian_by_table);
      const int h = r.rd.h[q], k = r.rd.k[q], l = r.rd.l[q];
      double c = 0.0, s = 0.0;
      for (int o = 0; o < nop; ++o) {
        const double* x = xs + 3 * o;
        const int m = table_index(h * x[0] + k * x[1] + l * x[2]);
        if (!u) {
          c += sc->costab[m];
          s += sc->sintab[m];
          continue;
        }
        const double* v = &t.sv[6 * static_cast<std::size_t>(q)];
        const double* w = &uop[6 * o];
        double e = 0.0;
        for (int g = 0; g < 6; ++g) e += v[g] * w[g];
        const double qd = (e > 0.0 ? e : 0.0) / et->dx;
        if (qd < static_cast<double>(et->n)) {
          const double d = et->table[static_cast<int>(qd)];
          c += sc->costab[m] * d;
          s += sc->sintab[m] * d;
        }
      }
      ar[q] += f * c;
      br[q] += f * s;
    }
  }
}

void print_analytic_debug(const tq_refl_view& rd, const double* ar, const double* br) {
  for (int r = 0; r < rd.nrefl - 20; r += 20)
    std::printf("DEBUG ANA FCALC: %5d %5d %5d %15.8f %15.8f %15.8f %15.8f", rd.h[r], rd.k[r],
                rd.l[r], ar[r], br[r], ar[r + 10], br[r + 10]);
}

}  // namespace

void tq_calc_struct_factor_by_analytic(int p) {
  const char* who = "tq_calc_struct_factor_by_analytic():";
  const analytic_records r = fetch_analytic_records(who, p);
  analytic_terms t;
  t.list = select_varying_atoms(who, r, p, &t.any_aniso);
  if (t.list.size() == 0) return;
  t.sp3 = operator_phases(r, t.list);
  reflection_terms(r, t.any_aniso, &t.ss, &t.sv);
  gaussian_terms(who, r, t.list, &t.ac, &t.bc);
  double* ar = r.sf->a_raw.rows[p];
  double* br = r.sf->b_raw.rows[p];
  add_analytic_sums(who, r, t, ar, br);
  if (tq_get_verbsys_debug()) print_analytic_debug(r.rd, ar, br);
}

void tq_popup_ualist_into_box(double x, double y, double z, const double* limits, int* count,
                              double* ox, double* oy, double* oz) {
  tqspg* spg = tq_need(tq_get_tqspg(), "tq_popup_ualist_into_box():",
                       "Tolvek: space group object has not been created yet \n");
  *count = 0;
  const double p[3] = {x, y, z};
  for (int o = 0; o < spg->n_symm_opers; ++o) {
    double v[3];
    apply_operator(spg->symm_oper_matrix[o], p, v);
    bool inside = true;
    for (int a = 0; a < 3 && inside; ++a) {
      const double lo = limits[2 * a], hi = limits[2 * a + 1];
      // Into [lo, lo + 1) by whole cells.
      v[a] -= std::floor(v[a] - lo);
      inside = v[a] <= hi;
    }
    if (!inside) continue;
    ox[*count] = v[0];
    oy[*count] = v[1];
    oz[*count] = v[2];
    ++*count;
  }
}
