// Map coefficients from input columns (both from the columns, or one from the
// columns and the other from the model), the three index matchers and the
// amplitude-and-phase conversion.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"

namespace {

// Index lookup shared by the matchers: a dense table over the index box of
// both lists when that box is of sane size, a hash otherwise, so that absurd
// indices in a file cannot ask for an absurd table. A later entry with the
// same indices replaces an earlier one.
class hkl_lookup {
 public:
  hkl_lookup(int n1, const int* h1, const int* k1, const int* l1, int n2, const int* h2,
             const int* k2, const int* l2, const char* tag) {
    long long lo[3] = {9999999, 9999999, 9999999};
    long long hi[3] = {-9999999, -9999999, -9999999};
    auto widen = [&](int n, const int* h, const int* k, const int* l) {
      for (int i = 0; i < n; ++i) {
        const long long v[3] = {h[i], k[i], l[i]};
        for (int a = 0; a < 3; ++a) {
          if (v[a] < lo[a]) lo[a] = v[a];
          if (v[a] > hi[a]) hi[a] = v[a];
        }
      }
    };
    widen(n1, h1, k1, l1);
    widen(n2, h2, k2, l2);
    if (n1 + n2 == 0) return;
    long long cells = 1;
    for (int a = 0; a < 3; ++a) {
      lo_[a] = lo[a];
      dim_[a] = hi[a] - lo[a] + 1;
      cells = (dim_[a] > kMaxTable || cells > kMaxTable) ? kMaxTable + 1 : cells * dim_[a];
    }
    if (cells <= kMaxTable) {
      // A cell holds its reflection's position plus one, 0 when empty. The
      // block comes cleared and unwritten: the reflections of one asymmetric
      // unit touch a part of their box only.
      table_ = static_cast<int*>(
          xmalloc_cleared(tq_checked_bytes(static_cast<std::size_t>(cells), sizeof(int), tag), tag));
    }
  }
  ~hkl_lookup() {
    if (table_) xfree(table_);
  }
  hkl_lookup(const hkl_lookup&) = delete;
  hkl_lookup& operator=(const hkl_lookup&) = delete;

  void enter(int h, int k, int l, int pos) {
    if (table_)
      table_[cell(h, k, l)] = pos + 1;
    else
      hash_[key(h, k, l)] = pos;
  }
  int find(int h, int k, int l) const {
    if (table_) return table_[cell(h, k, l)] - 1;
    auto it = hash_.find(key(h, k, l));
    return it == hash_.end() ? -1 : it->second;
  }

 private:
  static constexpr long long kMaxTable = 1LL << 26;
  struct hkl_key {
    int h, k, l;
    bool operator==(const hkl_key& o) const { return h == o.h && k == o.k && l == o.l; }
  };
  struct hkl_hash {
    std::size_t operator()(const hkl_key& x) const {
      std::size_t s = static_cast<std::size_t>(static_cast<unsigned>(x.h));
      s = s * 1000003u ^ static_cast<unsigned>(x.k);
      s = s * 1000003u ^ static_cast<unsigned>(x.l);
      return s;
    }
  };
  static hkl_key key(int h, int k, int l) { return {h, k, l}; }
  std::size_t cell(int h, int k, int l) const {
    return static_cast<std::size_t>(((h - lo_[0]) * dim_[1] + (k - lo_[1])) * dim_[2] + (l - lo_[2]));
  }
  long long lo_[3] = {0, 0, 0};
  long long dim_[3] = {0, 0, 0};
  int* table_ = nullptr;
  std::unordered_map<hkl_key, int, hkl_hash> hash_;
};

bool weight_is_zero(const tqrefdata* d, int i) {
  return d->WT && static_cast<double>(d->WT[i]) < 1e-5;
}

// The phase column of a data set in the order of preference: the map
// coefficient's phase, then the map phase.
const float* map_phase_column(const tqrefdata* d) {
  return d->MAP_COEFFP ? d->MAP_COEFFP : d->MAP_PHASE;
}

// The phase column that a map with model amplitudes takes from a data set:
// the map phases first, then the experimental phase PHIB.
const float* input_phase_column(const tqrefdata* d) {
  const float* p = map_phase_column(d);
  return p ? p : d->PHIB;
}

// The amplitude column that a map with model phases takes from a data set.
const float* input_amplitude_column(const tqrefdata* d) {
  return d->MAP_COEFFA;
}

// The list of every reflection of `src` in its order, with the amplitude and
// phase that amp_at(i) and phase_at(i) give; with `test_weight`, 0 and 0 for
// a reflection whose weight is below 1e-5. Returns the count.
template <class Amp, class Phase>
int list_in_order(const tqrefdata* src, bool test_weight, Amp amp_at, Phase phase_at, int* h,
                  int* k, int* l, double* amp, double* phase) {
  for (int i = 0; i < src->nrefl; ++i) {
    h[i] = src->h[i];
    k[i] = src->k[i];
    l[i] = src->l[i];
    if (test_weight && weight_is_zero(src, i)) {
      amp[i] = phase[i] = 0.0;
      continue;
    }
    amp[i] = amp_at(i);
    phase[i] = phase_at(i);
  }
  return src->nrefl;
}

// One source from the columns, the other from the model: the model's map
// coefficients (amplitude and phase by the map type) of every reflection of
// the current data D, joined with the input column of the second data set S
// by indices when S has one, else with D's own column reflection by
// reflection.
int assemble_mixed(const tqmap* m, const tqrefdata* D, const tqrefdata* S, int* h, int* k, int* l,
                   double* amp, double* phase) {
  const char* who = "tq_assemble_input_map_coeff():";
  const bool phase_input = m->phase_source == TQ_COEF_FROM_INPUT;
  // The column first: without one there is nothing to compute the model for.
  // (The presence tests before this stop in every case the map generation
  // can bring here; the stop keeps the routine whole on its own.)
  const auto column_of = phase_input ? input_phase_column : input_amplitude_column;
  const float* s_col = S ? column_of(S) : nullptr;
  const float* d_col = s_col ? nullptr : column_of(D);
  if (!s_col && !d_col) {
    if (phase_input) tq_fail(who, "Donot know how to assemble input map phases.");
    tq_fail(who, "Donot know how to assemble input map amplitude.");
  }

  // The model reads the data's derived arrays (made again if a map let them
  // go); the map before goes first, as its grid may be the structure
  // factors' work grid.
  tq_ensure_refdata_derived();
  tq_free_tqmap_grid();
  tq_run_model_sf_source(who);
  tq_free_tqelecden_maps();
  const int nd = D->nrefl;
  tq_scratch<double> model_amp(nd, "pgm_FA"), model_phase(nd, "pgm_FB");
  tq_set_map_coef(model_amp.get(), model_phase.get());

  if (!d_col) {
    tq_scratch<double> at(S->nrefl, "pgm_at");
    for (int i = 0; i < S->nrefl; ++i) at[i] = s_col[i];
    int n = 0;
    // List 2 sets the order: S's for input phases, D's for input amplitudes.
    if (phase_input)
      tq_match_hkl_lists(nd, D->h, D->k, D->l, model_amp.get(), S->nrefl, S->h, S->k, S->l,
                         at.get(), &n, h, k, l, amp, phase);
    else
      tq_match_hkl_lists(S->nrefl, S->h, S->k, S->l, at.get(), nd, D->h, D->k, D->l,
                         model_phase.get(), &n, h, k, l, amp, phase);
    return n;
  }
  if (phase_input)
    return list_in_order(
        D, true, [&](int i) { return model_amp[i]; },
        [&](int i) { return static_cast<double>(d_col[i]); }, h, k, l, amp, phase);
  return list_in_order(
      D, true, [&](int i) { return static_cast<double>(d_col[i]); },
      [&](int i) { return model_phase[i]; }, h, k, l, amp, phase);
}

}  // namespace

void tq_match_hkl_lists(int n1, const int* h1, const int* k1, const int* l1, const double* v1,
                        int n2, const int* h2, const int* k2, const int* l2, const double* v2,
                        int* nout, int* hout, int* kout, int* lout, double* vout1, double* vout2) {
  hkl_lookup look(n1, h1, k1, l1, n2, h2, k2, l2, "psdftr_ri");
  for (int i = 0; i < n1; ++i) look.enter(h1[i], k1[i], l1[i], i);
  int n = 0;
  for (int j = 0; j < n2; ++j) {
    const int i = look.find(h2[j], k2[j], l2[j]);
    if (i < 0) continue;
    hout[n] = h2[j];
    kout[n] = k2[j];
    lout[n] = l2[j];
    vout1[n] = v1[i];
    vout2[n] = v2[j];
    ++n;
  }
  *nout = n;
}

namespace {

// True when the second list holds the first one's indices in the same order,
// each index once: the lookup would find entry i for entry i.
bool same_list_each_once(int n, const int* h, const int* k, const int* l, int m, const int* h2,
                         const int* k2, const int* l2) {
  if (n != m || n == 0) return false;
  long long lo[3] = {h[0], k[0], l[0]}, hi[3] = {h[0], k[0], l[0]};
  for (int i = 0; i < n; ++i) {
    if (h[i] != h2[i] || k[i] != k2[i] || l[i] != l2[i]) return false;
    const long long v[3] = {h[i], k[i], l[i]};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[a]);
      hi[a] = std::max(hi[a], v[a]);
    }
  }
  index_set seen(lo, hi);
  for (int i = 0; i < n; ++i)
    if (!seen.insert(h[i], k[i], l[i])) return false;
  return true;
}

}  // namespace

void tq_copy_coef_by_hkl(int n, const int* h, const int* k, const int* l, int m, const int* h2,
                         const int* k2, const int* l2, const double* src1, const double* src2,
                         double* dst1, double* dst2) {
  // The common case, coefficients listed in the data's own order, needs no
  // lookup table.
  if (same_list_each_once(n, h, k, l, m, h2, k2, l2)) {
    std::copy(src1, src1 + n, dst1);
    std::copy(src2, src2 + n, dst2);
    return;
  }
  for (int i = 0; i < n; ++i) dst1[i] = dst2[i] = 0.0;
  hkl_lookup look(n, h, k, l, m, h2, k2, l2, "pafm_ri");
  for (int j = 0; j < m; ++j) look.enter(h2[j], k2[j], l2[j], j);
  for (int i = 0; i < n; ++i) {
    const int j = look.find(h[i], k[i], l[i]);
    if (j < 0) continue;
    dst1[i] = src1[j];
    dst2[i] = src2[j];
  }
}

void tq_replace_amp_phase_by_hkl(int replace_amp, int replace_phase, int n, const int* h,
                                 const int* k, const int* l, double* A, double* B, float* weight,
                                 int m, const int* h2, const int* k2, const int* l2,
                                 const float* amp2, const float* phase2) {
  hkl_lookup look(n, h, k, l, m, h2, k2, l2, "prf_ri");
  for (int j = 0; j < m; ++j) look.enter(h2[j], k2[j], l2[j], j);
  for (int i = 0; i < n; ++i) {
    const int j = look.find(h[i], k[i], l[i]);
    if (j < 0) {
      if (weight) weight[i] = 0.0f;
      continue;
    }
    double f = 0.0, phi = 0.0;
    tq_amp_phase(A[i], B[i], &f, &phi);
    if (replace_amp) f = amp2[j];
    if (replace_phase) phi = phase2[j];
    A[i] = f * std::cos(phi * tq::kTwoPiSingle / 360.0);
    B[i] = f * std::sin(phi * tq::kTwoPiSingle / 360.0);
  }
}

void tq_assemble_input_map_coeff(int* n, int16_t* unit_weight, int* h, int* k, int* l, double* amp,
                                 double* phase) {
  const char* who = "tq_assemble_input_map_coeff():";
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  tqrefdata* D = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tqrefdata* S = m->second_refdata;
  const tqrefdata* P = S ? S : D;  // the set the presence tests look at

  const bool have_amp = P->MAP_COEFFA != nullptr;
  bool have_phase = map_phase_column(P) != nullptr;
  if (!have_phase && D->PHIB) {
    double sum = 0.0;
    for (int i = 0; i < D->nrefl; i += 10) sum += std::fabs(static_cast<double>(D->PHIB[i]));
    have_phase = sum > 1.0;
  }
  // The line is ended: as the last words of the log, an open line is cut
  // or run into by what a terminal or a reader of lines shows next.
  if (m->phase_source == TQ_COEF_FROM_INPUT && !have_phase)
    tq_fail(who, "There is no input phase data defined yet.\n");
  if (m->amplitude_source == TQ_COEF_FROM_INPUT && !have_amp)
    tq_fail(who, "There is no input amplitude data defined yet.\n");

  if (m->amplitude_source == TQ_COEF_FROM_INPUT && m->phase_source == TQ_COEF_FROM_INPUT) {
    const tqrefdata* src = S ? S : D;
    const float* a = src->MAP_COEFFA;
    const float* p = map_phase_column(src);
    if (!a || !p || src->nrefl <= 0)
      tq_fail(who, "Can not assemble input map coefficients from the same source.");
    // A figure-of-merit map weights every amplitude by the reflection's
    // figure of merit, which must have been read with the data.
    const float* fom = nullptr;
    if (m->map_type == TQ_MAP_TYPE_FOMWEIGHT) {
      fom = src->FOM;
      if (!fom) {
        const std::string& lab = src->label[COID_FOM];
        if (!lab.empty())
          tq_fail(who, "The figure-of-merit column \"%s\" is not in the reflection file.\n",
                  lab.c_str());
        tq_fail(who, "A figure-of-merit map needs a FOM column, and none was read.\n");
      }
    }
    // The second data set is taken whole; the current one honours its weights.
    *n = list_in_order(
        src, !S,
        [&](int i) {
          double v = a[i];
          if (fom) v *= static_cast<double>(fom[i]);
          return v;
        },
        [&](int i) { return static_cast<double>(p[i]); }, h, k, l, amp, phase);
    *unit_weight = static_cast<int16_t>(src->unit_synthesis_weight);
    return;
  }

  if (m->amplitude_source != TQ_COEF_FROM_INPUT && m->phase_source != TQ_COEF_FROM_INPUT)
    tq_fail(who, "Should not reach this point.");
  *n = assemble_mixed(m, D, S, h, k, l, amp, phase);
  *unit_weight = static_cast<int16_t>(D->unit_synthesis_weight);
}
