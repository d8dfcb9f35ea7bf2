// Fo-Fo maps: a second set of observed amplitudes of the same crystal,
// matched to the primary data by the index reduced to the asymmetric unit
// (symmetry equivalents and Friedel mates alike), against the primary
// amplitudes scaled onto it, phased with the model. The XFOF section reads the second set,
// generates the map and writes it.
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

// The share of the second set without a reflection of the primary data at
// its reduced index past which the map's log line alone says too little: two
// sets of one crystal measured alike differ by their completeness, a few in a
// hundred at most.
constexpr double kUnmatchedShareWarn = 0.02;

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

// The records the coefficients read, checked in turn; the primary data's
// centric flags made again if a map let them go.
struct fofo_records {
  const tqrefdata* d;
  const tqmap* m;
};

fofo_records fofo_coef_records(const tqrefdata* set2, const char* who) {
  if (!set2) tq_fail(who, "The second reflection data set has not been created yet.\n");
  const tqrefdata* d =
      tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  const tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet.\n");
  const tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  tq_ensure_refdata_derived();
  if (!d->FOBS)
    tq_fail(who, "The primary reflection data have no observed amplitudes (FOBS).\n%s",
            tq_refl_no_fobs_cause(d).c_str());
  if (!set2->FOBS)
    tq_fail(who, "The second reflection data set has no observed amplitudes (FOBS).\n");
  if (!d->centric) tq_fail(who, "The primary reflection data lack their centric flags.\n");
  const int nops = spg->symm_oper_matrix ? spg->n_symm_opers : 0;
  if (nops <= 0) tq_fail(who, "tqspg object has not been created yet.\n");
  if (d->nrefl <= 0) tq_fail(who, "tqrefdata object has not been created yet.\n");
  return {d, m};
}

// Both sets' indices reduced to one representative by the group's rotations
// and Friedel's law: a second set in another asymmetric unit, or with
// symmetry equivalents and Friedel mates of the first set's indices, meets
// the first set's reflection of the same representative. The pair's
// coefficient sits at the first set's index with its model phase, so the
// second set's own index and phase convention play no part.
class fofo_matches {
 public:
  fofo_matches(const tqrefdata* d, const tqrefdata* set2)
      : n1_(d->nrefl),
        nall_(static_cast<std::size_t>(d->nrefl) + static_cast<std::size_t>(set2->nrefl)),
        h_(nall_, "pcfc_h"),
        k_(nall_, "pcfc_k"),
        l_(nall_, "pcfc_l"),
        group_(nall_, "pcfc_grp") {
    for (std::size_t i = 0; i < nall_; ++i) {
      const bool first = i < static_cast<std::size_t>(n1_);
      const int at = first ? static_cast<int>(i) : static_cast<int>(i) - n1_;
      h_[i] = first ? d->h[at] : set2->h[at];
      k_[i] = first ? d->k[at] : set2->k[at];
      l_[i] = first ? d->l[at] : set2->l[at];
    }
    const int ngroup = tq_refl_index_groups(static_cast<int>(nall_), h_.get(), k_.get(), l_.get(),
                                            true, nullptr, group_.get());
    // The first set's reflection of each group (the later one when the set
    // holds an index twice); -2 where it is centric: a Fo-Fo map leaves the
    // centric reflections out.
    first_of_.assign(static_cast<std::size_t>(ngroup), -1);
    for (int i = 0; i < n1_; ++i)
      first_of_[static_cast<std::size_t>(group_[static_cast<std::size_t>(i)])] =
          d->centric[i] == 0 ? i : -2;
  }
  // The primary reflection the second set's reflection j meets: -2 a
  // centric one, -1 none.
  int operator()(int j) const {
    return first_of_[static_cast<std::size_t>(group_[static_cast<std::size_t>(n1_ + j)])];
  }

 private:
  int n1_;
  std::size_t nall_;
  tq_scratch<int> h_, k_, l_, group_;
  std::vector<int> first_of_;
};

// The log's count of the matches, and a warning when more of the second set
// than its completeness explains meets nothing; no match at all stops.
void say_fofo_matches(const fofo_matches& match, int n2, const char* who) {
  int matched = 0, centric = 0, unmatched = 0;
  for (int j = 0; j < n2; ++j) {
    const int p = match(j);
    matched += p >= 0;
    centric += p == -2;
    unmatched += p == -1;
  }
  if (matched == 0) tq_fail(who, " There is no match between two reflection data sets.\n");
  std::printf("FoFo map: %d of the %d reflections of the second set matched by their index "
              "reduced to the asymmetric unit (symmetry equivalents and Friedel mates alike); "
              "%d fall on centric reflections of the primary data and %d on none\n",
              matched, n2, centric, unmatched);
  if (unmatched > kUnmatchedShareWarn * n2)
    tq_warn("%d of the %d reflections of the second data set (%.1f%%) have no reflection of the "
            "primary data at their index, reduced by the space group's symmetry and Friedel's "
            "law; they are left out of the Fo-Fo map",
            unmatched, n2, 100.0 * unmatched / n2);
}

// The matched pairs at the primary indices with their model phases, amp
// holding Fo1 for now; returns the least-squares scale k of Fo1 onto Fo2.
double gather_fofo_pairs(const tqrefdata* d, const tqrefdata* set2, const fofo_matches& match,
                         int* h, int* k, int* l, double* amp, double* phase, const double* phase1,
                         const char* who) {
  int n = 0;
  double s12 = 0.0, s11 = 0.0;
  for (int j = 0; j < set2->nrefl; ++j) {
    const int p = match(j);
    if (p < 0) continue;
    h[n] = d->h[p];
    k[n] = d->k[p];
    l[n] = d->l[p];
    phase[n] = phase1[p];
    const double fo1 = d->FOBS[p], fo2 = set2->FOBS[j];
    amp[n] = fo1;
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
  return scale;
}

}  // namespace

void tq_calc_fofomap_coef(const tqrefdata* set2, int* count, int* h, int* k, int* l, double* amp,
                          double* phase, const double* phase1) {
  const char* who = "tq_generate_fofomap()";
  const auto [d, m] = fofo_coef_records(set2, who);
  const fofo_matches match(d, set2);
  say_fofo_matches(match, set2->nrefl, who);
  // Each second-set reflection adds at most one pair: the lists hold n2.
  const double scale = gather_fofo_pairs(d, set2, match, h, k, l, amp, phase, phase1, who);
  int n = 0;
  for (int j = 0; j < set2->nrefl; ++j) {
    if (match(j) < 0) continue;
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
