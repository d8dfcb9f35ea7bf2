// Map generation: the checker that completes what a map needs, and the road
// from the map record's settings to its map grid.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

void tq_kick_coordinates(int natom, const double* saved, double length, int* seed, double* x,
                         double* y, double* z) {
  // Symmetric kicks keep the averaged model where it was: (2r - 1) length
  // with r strictly inside (0, 1), drawn x, y, z atom after atom.
  for (int i = 0; i < natom; ++i) {
    x[i] = saved[3 * i] + (2.0 * tq_rand_uniform(seed) - 1.0) * length;
    y[i] = saved[3 * i + 1] + (2.0 * tq_rand_uniform(seed) - 1.0) * length;
    z[i] = saved[3 * i + 2] + (2.0 * tq_rand_uniform(seed) - 1.0) * length;
  }
}

namespace {

// The map of the model's coefficients; with kicked maps the average of
// `naverage` maps, each from the atoms shifted at random by up to `length`
// either way along x, y and z, the atoms given back their coordinates after.
void generate_model_map(tqmap* m, const tqrefdata* d) {
  const char* who = "tq_generate_map():";
  molsys* ms = tq_get_molsys();
  const bool kicked = m->kick_method == TQ_MAP_KICKED;
  if (kicked && m->naverage < 1)
    tq_fail(who, "NAVERAGE must be at least 1, not %d.\n", m->naverage);
  const int trials = kicked ? m->naverage : 1;
  const int natom = ms->natom;
  // The box's extents are counted in doubles: their product for a box
  // around far atoms, or a wide cushion, passes what 64 bits hold. The
  // running sum beside the map of each trial: both are counted before the
  // sum is asked for, and the synthesis checks the map's own size.
  const long long ext[3] = {static_cast<long long>(m->nxbound[1]) - m->nxbound[0] + 1,
                            static_cast<long long>(m->nybound[1]) - m->nybound[0] + 1,
                            static_cast<long long>(m->nzbound[1]) - m->nzbound[0] + 1};
  const double points =
      static_cast<double>(ext[0]) * static_cast<double>(ext[1]) * static_cast<double>(ext[2]);
  if (kicked) tqmap_check_grid_bytes(who, ext[0], ext[1], ext[2], 2.0 * 8.0 * points);
  const long long npoint = kicked ? static_cast<long long>(points) : 0;
  tq_scratch<double> saved(kicked ? 3 * natom : 0, "pgm_ci");
  tq_scratch<double> sum(kicked ? npoint : 0, "pgm_emaps");
  if (kicked) {
    if (!ms->coord || !ms->coord->x || !ms->coord->y || !ms->coord->z)
      tq_fail(who, "molsys object has not been created yet \n");
    for (int i = 0; i < natom; ++i) {
      saved[3 * i] = ms->coord->x[i];
      saved[3 * i + 1] = ms->coord->y[i];
      saved[3 * i + 2] = ms->coord->z[i];
    }
    for (long long p = 0; p < npoint; ++p) sum[p] = 0.0;
  }
  const int n = d->nrefl;
  for (int trial = 1; trial <= trials; ++trial) {
    if (kicked) {
      int seed = m->seed;
      tq_kick_coordinates(natom, saved.get(), m->length, &seed, ms->coord->x, ms->coord->y,
                          ms->coord->z);
      std::printf("\n");
      std::printf("generate kickmap: %-4d", trial);
      std::fflush(stdout);
      if (tqstructfact* sf = tq_get_tqstructfact()) sf->recompute_fixed = 1;
    }
    // The map before (another section's, or the last trial's, already in the
    // sum) goes first: its grid may be the structure factors' work grid.
    tq_free_tqmap_grid();
    tq_run_model_sf_source(who);
    tq_free_tqelecden_maps();
    if (!m->FA || !m->FB || m->ncoef != n) {
      if (m->FA) xfree(m->FA);
      if (m->FB) xfree(m->FB);
      m->FA = static_cast<double*>(xmalloc(sizeof(double) * n, "pgm_FA"));
      m->FB = static_cast<double*>(xmalloc(sizeof(double) * n, "pgm_FB"));
      m->ncoef = n;
    }
    tq_set_map_coef(m->FA, m->FB);
    if (tq_get_verbsys_debug())
      for (int i = 0; i < n - 10; i += 10)
        std::printf("DEBUG MAP COEF: %6d %15.7e %15.7e %6d %15.7e %15.7e", i, m->FA[i], m->FB[i],
                    i + 5, m->FA[i + 5], m->FB[i + 5]);
    // The data's derived arrays go while the map is made; a trial after this
    // one reads them again at once, the last map leaves them for whatever
    // next reads them.
    if (trial < trials) {
      const int held = tq_release_refdata_derived();
      tq_generate_map_core(m->FA, m->FB);
      tq_restore_refdata_derived(held);
    } else {
      tq_defer_refdata_derived();
      tq_generate_map_core(m->FA, m->FB);
    }
    const double* grid = m->map[0][0];
    if (tq_get_verbsys_debug()) {
      double ed = 0.0;
      for (long long p = 0; p < (kicked ? npoint : 0); ++p) ed += std::fabs(grid[p]);
      std::printf("DEBUG MAP: ED = %15.7e", ed);
    }
    if (kicked) {
      for (long long p = 0; p < npoint; ++p) sum[p] += grid[p];
      tq_mark_model_moved();
    }
  }
  if (!kicked) return;
  for (int i = 0; i < natom; ++i) {
    ms->coord->x[i] = saved[3 * i];
    ms->coord->y[i] = saved[3 * i + 1];
    ms->coord->z[i] = saved[3 * i + 2];
  }
  if (tqstructfact* sf = tq_get_tqstructfact()) sf->recompute_fixed = 1;
  double* grid = m->map[0][0];
  const double scale = 1.0 / trials;
  double total = 0.0;
  for (long long p = 0; p < npoint; ++p) {
    grid[p] = sum[p] * scale;
    total += std::fabs(grid[p]);
  }
  if (tq_get_verbsys_debug()) std::printf("DEBUG MAP: Average ED = %15.7e", total);
}

}  // namespace

void* tq_run_map_checker() {
  const char* who = "tq_run_map_checker():";
  tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet. \n");
  tq_need_current_grid();
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  if (m->amplitude_source == TQ_COEF_FROM_INPUT && m->phase_source == TQ_COEF_FROM_INPUT)
    return tq_get_tqradcut();

  // A map from the model needs the model's records in place.
  if (!tq_get_atfrmfactbase())
    tq_fail(who, "atomformfactorbase object has not been created yet. \n");
  tqrefdata* d = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet. \n");
  if (d->nrefl <= 0) tq_fail(who, "no reflection data has been defined. \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet. \n");
  if (ms->natom <= 0) tq_fail_no_atoms(who);
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  for (int i = 0; i < ms->natom; ++i) {
    if (ms->frzat && ms->frzat->frozen) ms->frzat->frozen[i] = 0;
    if (ab->refine_b) ab->refine_b[i] = 1;
    if (ao->refine_occ) ao->refine_occ[i] = 1;
  }
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  if (sp->npart <= 0) tq_fail(who, "no partition has been defined for reflection system. \n");
  if (!tq_get_molformfact()) tq_fail(who, "molformfact object has not been created yet. \n");
  if (!tq_get_tqstructfact()) tq_fail(who, " tqstructfact object has not been created yet.\n");
  if (!tq_target_record_exists()) tq_fail(who, "tqtargetfunc object has not been created yet.\n");
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, " tqradcut object has not been created yet \n");
  rc->update_flag = 1;
  return rc;
}

void tq_generate_map() {
  const char* who = "tq_generate_map():";
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet.\n");
  tqrefdata* d = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tq_ensure_refdata_derived();
  if (!tq_get_tqstructfact()) tq_fail(who, "tqstructfact object has not been created yet \n");
  if (!tq_get_tqml()) tq_fail(who, "tqml object has not been created yet.\n");
  if (!tq_get_tqscale()) tq_fail(who, "tqscale object has not been created \n");
  if (!tq_get_molsys()) tq_fail(who, "molsys object has not been created yet \n");
  if (!tq_target_record_exists()) tq_fail(who, "tqtargetfunc object has not been created yet.\n");

  tq_run_map_checker();
  tq_set_map_bound();
  if (m->amplitude_source != TQ_COEF_FROM_INPUT && m->phase_source != TQ_COEF_FROM_INPUT) {
    generate_model_map(m, d);
    return;
  }

  const int nsecond = m->second_refdata ? m->second_refdata->nrefl : 0;
  const int n = std::max(nsecond, d->nrefl);
  if (n <= 0) tq_fail(who, "There is no way to get map coefficients.");

  tq_scratch<int> h(n, "pgm_hpn"), k(n, "pgm_kpn"), l(n, "pgm_lpn");
  tq_scratch<double> amp(n, "pgm_FAn"), phase(n, "pgm_FBn");
  int ncoef = 0;
  int16_t unit_weight = 0;
  tq_assemble_input_map_coeff(&ncoef, &unit_weight, h.get(), k.get(), l.get(), amp.get(),
                              phase.get());
  if (tq_get_verbsys_debug()) {
    std::printf("DEBUG MAP INPUT: nref = %6d", ncoef);
    for (int i = 0; i < ncoef; i += 10)
      std::printf("DEBUG MAP INPUT: COEF %4d %4d %4d %15.7e %15.7e", h[i], k[i], l[i], amp[i],
                  phase[i]);
  }
  if (ncoef <= 0) tq_fail(who, "There is no reflections defined for generating map");

  // Keep the coefficients in the current data's order for the reflection
  // writers: 0 for reflections the list lacks and for zero-weight ones. They
  // are made before the map, and when they equal the list (the list is the
  // current data itself, as for a map from its own columns) the list's
  // copies go before the map grid is made and the kept coefficients and
  // the data's own indices feed the synthesis: the same values, five arrays
  // less beside the map.
  const int* syn_h = h.get();
  const int* syn_k = k.get();
  const int* syn_l = l.get();
  const double* syn_amp = amp.get();
  const double* syn_phase = phase.get();
  if (d->nrefl > 0) {
    if (m->FA) xfree(m->FA);
    if (m->FB) xfree(m->FB);
    m->FA = static_cast<double*>(xmalloc(sizeof(double) * d->nrefl, "pmg_fa1"));
    m->FB = static_cast<double*>(xmalloc(sizeof(double) * d->nrefl, "pmg_fa2"));
    m->ncoef = d->nrefl;
    tq_copy_coef_by_hkl(d->nrefl, d->h, d->k, d->l, ncoef, h.get(), k.get(), l.get(), amp.get(),
                        phase.get(), m->FA, m->FB);
    if (d->WT)
      for (int i = 0; i < d->nrefl; ++i)
        if (static_cast<double>(d->WT[i]) < 1e-5) m->FA[i] = m->FB[i] = 0.0;
    bool same = ncoef == d->nrefl;
    for (int i = 0; same && i < ncoef; ++i)
      same = m->FA[i] == amp[i] && m->FB[i] == phase[i] && h[i] == d->h[i] && k[i] == d->k[i] &&
             l[i] == d->l[i];
    if (same) {
      syn_h = d->h;
      syn_k = d->k;
      syn_l = d->l;
      syn_amp = m->FA;
      syn_phase = m->FB;
      for (tq_scratch<int>* a : {&h, &k, &l}) a->reset(0, "pgm_hkl");
      for (tq_scratch<double>* a : {&amp, &phase}) a->reset(0, "pgm_FAB");
    }
  }

  // The synthesis reads the indices and coefficients only: the data's
  // derived per-reflection arrays go while the map and its work arrays are
  // held, and are made again when something may read them (the next section
  // but XTER, or the next map), not beside the finished map.
  tq_defer_refdata_derived();
  tq_generate_map_core_list(ncoef, unit_weight, syn_h, syn_k, syn_l, syn_amp, syn_phase);
}
