// Fo-Fo maps: a second set of observed amplitudes of the same crystal,
// matched to the primary data through the space-group rotations (with or
// without inversion), against the primary amplitudes scaled onto it, phased
// with the model. The XFOF section reads the second set, generates the map
// and writes it.
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

namespace {

const char* const kCtrl = "tq_fofomap_generation_ctrl():";

bool starts(const std::string& value, const char* word, int n) {
  return tq_strn_differs_nocase(value, word, n) == 0;
}

// The second data set of one XFOF section and its rejection record, owned
// from READ to the next READ or to XEND.
struct second_set {
  tqrefdata* data = nullptr;
  tqrefreject* reject = nullptr;
  void release() {
    if (data) tq_free_tqrefdata(data);
    if (reject) tq_free_tqrefreject(reject);
    data = nullptr;
    reject = nullptr;
  }
};

void read_second_set(second_set& set) {
  std::string word;
  if (!tq_get_next_tolvek_word(word)) tq_fail(kCtrl, "Failed to get read keyword refl. \n");
  if (!starts(word, "REFL", 4)) tq_fail(kCtrl, "Wrong line, should be \"read refl ...\"\n");
  set.release();
  set.data = tq_alloc_tqrefdata();
  if (tq_read_refdata_ctrl(set.data, 0) != 0) tq_fail(kCtrl, "Failed to read reflection data.\n");
  tqrefreject* rej = tq_alloc_tqrefreject();
  set.reject = rej;
  rej->F_cut = 0;
  rej->I_cut = 0;
  rej->Fsig = 0.0;
  rej->Frms = 0.0;
  rej->Isig = 0.0;
  rej->Irms = 0.0;
  tq_build_tqrefdata(set.data, rej, 0);
  // The difference is between observed amplitudes: without them there is
  // nothing to match.
  if (!set.data->FOBS)
    tq_fail(kCtrl,
            "The second reflection data set has no observed amplitudes: read it with coid "
            "FOBS=<label>.\n");
  if (set.data->nrefl <= 0)
    tq_fail(kCtrl, "The second reflection data set holds no reflections.\n");
}

}  // namespace

void tq_calc_fofomap_coef(const tqrefdata* set2, int* count, int* h, int* k, int* l, double* amp,
                          double* phase, const double* phase1) {
  const char* who = "tq_generate_fofomap()";
  if (!set2) tq_fail(who, "The second reflection data set has not been created yet.\n");
  const tqrefdata* d =
      tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  const tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet.\n");
  const tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  // The centric flags are read: made again if a map let them go.
  tq_ensure_refdata_derived();
  if (!d->FOBS) tq_fail(who, "The primary reflection data have no observed amplitudes (FOBS).\n");
  if (!set2->FOBS)
    tq_fail(who, "The second reflection data set has no observed amplitudes (FOBS).\n");
  if (!d->centric) tq_fail(who, "The primary reflection data lack their centric flags.\n");
  const int nops = spg->symm_oper_matrix ? spg->n_symm_opers : 0;
  if (nops <= 0) tq_fail(who, "tqspg object has not been created yet.\n");
  std::vector<std::array<int, 9>> rot(static_cast<std::size_t>(nops));
  for (int s = 0; s < nops; ++s) {
    const double* mat = spg->symm_oper_matrix[s];
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c)
        rot[s][3 * j + c] = static_cast<int>(std::nearbyint(mat[4 * c + j]));
  }

  long long lo[3] = {99999999, 99999999, 99999999}, hi[3] = {-99999999, -99999999, -99999999};
  for (int i = 0; i < d->nrefl; ++i) {
    const long long v[3] = {d->h[i], d->k[i], d->l[i]};
    for (int a = 0; a < 3; ++a) {
      if (v[a] < lo[a]) lo[a] = v[a];
      if (v[a] > hi[a]) hi[a] = v[a];
    }
  }
  if (d->nrefl <= 0) tq_fail(who, "tqrefdata object has not been created yet.\n");
  const long long dim[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
  const long long cells = dim[0] * dim[1] * dim[2];
  if (dim[0] > 100000 || dim[1] > 100000 || dim[2] > 100000 || cells > (1LL << 28))
    tq_fail(who, "The primary reflection indices span %lld x %lld x %lld: too wide a box.\n",
            dim[0], dim[1], dim[2]);
  tq_scratch<int> table(static_cast<std::size_t>(cells), "pcfc_tab");
  for (long long c = 0; c < cells; ++c) table[c] = 0;
  auto cell_of = [&](long long hh, long long kk, long long ll) -> long long {
    if (hh < lo[0] || hh > hi[0] || kk < lo[1] || kk > hi[1] || ll < lo[2] || ll > hi[2]) return -1;
    return ((hh - lo[0]) * dim[1] + (kk - lo[1])) * dim[2] + (ll - lo[2]);
  };
  for (int i = 0; i < d->nrefl; ++i)
    if (d->centric[i] == 0) table[cell_of(d->h[i], d->k[i], d->l[i])] = i + 1;

  // The first set's position matched by second-set reflection j through
  // operator s, with or without inversion; -1 for none.
  auto match = [&](int s, bool invert, int j) -> int {
    const int* r = rot[s].data();
    const long long a = set2->h[j], b = set2->k[j], c = set2->l[j];
    long long hh = a * r[0] + b * r[1] + c * r[2];
    long long kk = a * r[3] + b * r[4] + c * r[5];
    long long ll = a * r[6] + b * r[7] + c * r[8];
    if (invert) hh = -hh, kk = -kk, ll = -ll;
    const long long cell = cell_of(hh, kk, ll);
    return cell < 0 ? -1 : table[cell] - 1;
  };
  int best = 0, best_op = 0;
  bool best_inv = false;
  for (int s = 0; s < nops; ++s) {
    int direct = 0, inverse = 0;
    for (int j = 0; j < set2->nrefl; ++j) {
      if (match(s, false, j) >= 0) ++direct;
      if (match(s, true, j) >= 0) ++inverse;
    }
    if (direct > best) best = direct, best_op = s, best_inv = false;
    if (inverse > best) best = inverse, best_op = s, best_inv = true;
  }
  if (best == 0) tq_fail(who, " There is no match between two reflection data sets.\n");
  std::printf("FoFo map: %d reflections matched through operator %d%s\n", best, best_op + 1,
              best_inv ? " with inversion" : "");

  // Each second-set reflection adds at most one pair: the lists hold n2.
  int n = 0;
  double s12 = 0.0, s11 = 0.0;
  for (int j = 0; j < set2->nrefl; ++j) {
    const int p = match(best_op, best_inv, j);
    if (p < 0) continue;
    h[n] = d->h[p];
    k[n] = d->k[p];
    l[n] = d->l[p];
    phase[n] = phase1[p];
    const double fo1 = d->FOBS[p], fo2 = set2->FOBS[j];
    amp[n] = fo1;  // Fo1 for now; the coefficient once k is known
    s12 += fo1 * fo2;
    s11 += fo1 * fo1;
    ++n;
  }
  if (!(s11 > 0.0))
    tq_fail(who,
            "The matched reflections of the primary data all have Fo = 0: no scale between the "
            "two data sets.\n");
  const double scale = s12 / s11;
  std::printf("FoFo map: scale of Fo1 onto Fo2 k = %.6f\n", scale);
  n = 0;
  for (int j = 0; j < set2->nrefl; ++j) {
    const int p = match(best_op, best_inv, j);
    if (p < 0) continue;
    amp[n] = m->u * static_cast<double>(set2->FOBS[j]) - m->v * scale * amp[n];
    ++n;
  }
  *count = n;
}

void tq_generate_fofomap(const tqrefdata* set2) {
  const char* who = "tq_generate_fofomap():";
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet.\n");
  tqrefdata* d = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  if (!tq_get_tqstructfact()) tq_fail(who, "tqstructfact object has not been created yet \n");
  if (!tq_get_tqml()) tq_fail(who, "tqml object has not been created yet.\n");
  if (!tq_get_tqscale()) tq_fail(who, "tqscale object has not been created \n");
  if (!tq_get_molsys()) tq_fail(who, "molsys object has not been created yet \n");
  if (!tq_target_record_exists()) tq_fail(who, "tqtargetfunc object has not been created yet.\n");
  if (!set2)
    tq_fail("tq_generate_fofomap()", "The second reflection data set has not been created yet.\n");

  // The phases are the model's: the checker readies the model as for a map
  // with both sources calc, and the record keeps its own sources.
  const int sources[2] = {m->amplitude_source, m->phase_source};
  m->amplitude_source = TQ_COEF_FROM_MODEL;
  m->phase_source = TQ_COEF_FROM_MODEL;
  tq_run_map_checker();
  m->amplitude_source = sources[0];
  m->phase_source = sources[1];
  tq_set_map_bound();
  // The map before goes first: its grid may be the structure factors' work grid.
  tq_free_tqmap_grid();
  tq_run_model_sf_source(who);
  tq_free_tqelecden_maps();
  const int n = d->nrefl;
  tq_scratch<double> phase1(n, "pgfm_ph1");
  {
    tq_scratch<double> amp1(n, "pgfm_am1");
    tq_set_map_coef(amp1.get(), phase1.get());
  }
  const int n2 = set2->nrefl;
  tq_scratch<int> h(n2, "pgfm_h"), k(n2, "pgfm_k"), l(n2, "pgfm_l");
  tq_scratch<double> amp(n2, "pgfm_amp"), phase(n2, "pgfm_phase");
  int count = 0;
  tq_calc_fofomap_coef(set2, &count, h.get(), k.get(), l.get(), amp.get(), phase.get(),
                       phase1.get());
  phase1.reset(0, "pgfm_ph1");
  if (count <= 0) tq_fail(who, "There is no reflections defined for generating map");
  tq_defer_refdata_derived();
  tq_generate_map_core_list(count, d->unit_synthesis_weight, h.get(), k.get(), l.get(), amp.get(),
                            phase.get());
}

int tq_fofomap_generation_ctrl() {
  std::printf(" \n");
  std::printf("begin FoFo map generation:\n");
  tqmap* m = tq_need(tq_get_tqmap(), kCtrl, "tqmap object has not been created yet \n");
  if (!tq_get_molsys()) tq_fail(kCtrl, "molsys object has not been created yet \n");
  tq_set_map_default();
  second_set set;
  // The set is the section's own: a stop after READ frees it before the
  // engine goes.
  const tq_fatal_hold hold([](void* p) { static_cast<second_set*>(p)->release(); }, &set);
  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      tqmap_read_param(m, kCtrl);
    } else if (cmd == "EXTE") {
      tqmap_read_extent(m, kCtrl);
    } else if (cmd == "READ") {
      read_second_set(set);
    } else if (cmd == "GENE") {
      if (!set.data) tq_fail(kCtrl, "Has not read the second reflection data.\n");
      tq_generate_fofomap(set.data);
    } else if (cmd == "WRIT") {
      tqmap_write_command(m, kCtrl, false);
    } else if (cmd == "XEND") {
      break;
    } else if (cmd.empty() && tq_get_tolvek_cmd_first_line() == 0) {
      // The section's text is used up without XEND.
      tq_warn("FoFo map section ends without XEND");
      break;
    } else {
      tq_fail(kCtrl, "*** Unknow xfofo task: \"%s\" ****\n", cmd.c_str());
    }
  }
  set.release();
  std::printf("end FoFo map generation.\n");
  return 0;
}
