// The ADD road of water picking: the water map from the model, the pick-up of
// its best peaks, and the update that adds them to every per-atom record.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "water/water.hpp"

namespace {

// B of atom i from its isotropic or anisotropic slot (single-precision
// factor of 8 pi^2, as the B lists were written with).
double atom_b(const tqatomb* ab, int i) {
  // The sign of the slot picks the list. A slot of 0 or more indexes b_list; a negative one
  // encodes the tensor number as -s - 1, so -1 is tensor 0 and -3 is tensor 2, which starts at
  // u_list[12].
  const int s = ab->b_slot[i];
  if (s >= 0) return ab->b_list[s];
  const double* u = ab->u_list + 6 * static_cast<std::size_t>(-s - 1);
  // The equivalent B comes from the mean of the three diagonal terms: with 0.02 in each, 78.957 *
  // 0.06 / 3 gives about 1.58. The other three terms of the tensor do not enter.
  return 78.95684051513672 * (u[0] + u[1] + u[2]) / 3.0;
}

// The flags are indexed by water number, not atom number: water q is atom natom_nonwater + q. A
// null result means that no flags exist, and callers then treat the earlier waters as all in use.
int16_t* active_flags(molsys* ms) {
  return ms->atominfo ? ms->atominfo->water_kept : nullptr;
}

}  // namespace

void tq_generate_water_map() {
  const char* who = " tq_generate_water_map():";
  molsys* ms = tq_need(tq_get_molsys(), who, "tolvek->molsys object does not exist yet. \n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, " tqatomb object has not been created yet \n");
  tqwater* w = tq_need(tq_get_tqwater(), who, " tqwater object has not been created yet \n");
  tqaltwater* aw =
      tq_need(tq_get_tqaltwater(), who, " tqaltwater object has not been created yet \n");
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  if (ms->natom < 1)
    tq_fail(who, "The model has no atoms: there is no water map to make.\n%s",
            tq_no_atoms_hint().c_str());

  tq_free_tqmap_grid();
  tq_free_array(m->atom_list);
  m->natom = 0;
  m->u = w->u;
  m->v = w->v;
  // A map type outside 1 to 4 leaves the type already set in tqmap.
  if (w->map_type >= 1 && w->map_type <= 4) m->map_type = w->map_type;
  m->need_scale = 0;
  m->kick_method = TQ_MAP_PLAIN;
  m->extent = TQ_MAP_EXTENT_ATOM;
  m->cushion = w->cushion;
  // The water map is always made from the model: observed amplitudes with
  // model phases, whatever an earlier XMAP chose.
  m->amplitude_source = TQ_COEF_FROM_MODEL;
  m->phase_source = TQ_COEF_FROM_MODEL;

  m->atom_list = tq_alloc_array<int>(ms->natom, "pgwm_al");
  int na = 0;
  for (int i = 0; i < ms->natom_nonwater; ++i) m->atom_list[na++] = i;
  int16_t* act = active_flags(ms);
  const int nw = ms->natom - ms->natom_nonwater;
  // This pass must finish before the waters are listed below, because a hot water can also switch
  // off a water with a lower index that the loop has already passed.
  if (act) {
    for (int q = 0; q < nw; ++q) {
      if (!act[q]) continue;
      const int i = ms->natom_nonwater + q;
      // A water exactly at bfactor_max stays, and so does one whose B is NaN, since the negated
      // comparison skips both.
      if (!(atom_b(ab, i) > w->bfactor_max)) continue;
      // The flag is cleared in molsys itself, so the water is missing from this map and is also
      // dropped by the next update of the atom records.
      act[q] = 0;
      const int site = aw->water_site && q < aw->nwater ? aw->water_site[q] : -1;
      // One hot location takes its whole alternate site with it. If waters 0 and 3 share a site
      // and water 3 is too hot, both flags become 0.
      if (site >= 0 && site < TQ_ALTWATER_MAX_SITE)
        for (int l = 0; l < aw->site_nloc[site] && l < TQ_ALTWATER_MAX_LOC; ++l) {
          const int wq = aw->site_atom[site][l];
          if (wq >= 0 && wq < nw) act[wq] = 0;
        }
    }
  }
  for (int q = 0; q < nw; ++q)
    if (!act || act[q]) m->atom_list[na++] = ms->natom_nonwater + q;
  m->natom = na;
  m->atom_list_mode = 2;
  tq_generate_map();
}

void tq_pickup_waters() {
  const char* who = " tq_pickup_waters():";
  tqwater* w = tq_need(tq_get_tqwater(), who, " tqwater object has not been created yet \n");
  int *ig, *jg, *kg, *nbl, *nbh;
  double *xc, *yc, *zc, *ed;
  int n = 0;
  tq_search_peaks_on_map(&ig, &jg, &kg, &xc, &yc, &zc, &ed, &n, &nbl, &nbh);
  int k = 0;
  tq_scratch<int> flag;
  if (n >= 1) {
    flag.reset(n, "ppw_ni");
    // Each peak starts as accepted and the filters below clear flags in place, so the peak arrays
    // keep their length and a peak keeps its index throughout.
    for (int i = 0; i < n; ++i) flag[i] = 1;
    tq_remove_symm_peaks(n, xc, yc, zc, flag.get());
    tq_remove_water_heavy_clash(n, xc, yc, zc, flag.get());
    // With ligscreen set, a peak needs both of its neighbour values to be non-zero.
    if (w->ligscreen)
      for (int i = 0; i < n; ++i)
        if (!nbl[i] || !nbh[i]) flag[i] = 0;
    for (int i = 0; i < n; ++i) k += flag[i] ? 1 : 0;
  }
  tq_free_array(nbl);
  tq_free_array(nbh);
  // This also covers an empty peak list, for which flag was never sized. The arrays of an earlier
  // pick-up may remain, so nwater is what tells readers that there is nothing to place.
  if (k == 0) {
    w->nwater = 0;
  } else {
    tq_scratch<double> key(n, "ppw_den");
    tq_scratch<int> order(n, "ppw_indx");
    // With negative_ok the ranking goes by magnitude, so a peak of -5.2 comes before one of 4.1.
    for (int i = 0; i < n; ++i) key[i] = w->negative_ok ? std::fabs(ed[i]) : ed[i];
    tq_argsort_double(n, key.get(), order.get());
    // The new waters keep h_min from one another as from the model's N and
    // O, the higher peak staying.
    tq_scratch<int> best_first(n, "ppw_rank");
    // The sort is read from its end to get the highest key first.
    for (int q = 0; q < n; ++q) best_first[q] = order[n - 1 - q];
    tq_remove_close_new_waters(n, xc, yc, zc, best_first.get(), flag.get());
    // The count is taken again because the spacing filter may have cleared more flags. Since
    // nwater cannot exceed it, the loop below finds enough flagged peaks to fill the arrays.
    k = 0;
    for (int i = 0; i < n; ++i) k += flag[i] ? 1 : 0;
    const int nwater = k < w->npeak_io ? k : w->npeak_io;
    for (double** a : {&w->xw, &w->yw, &w->zw, &w->peak, &w->occ}) tq_free_array(*a);
    tq_free_array(w->alt);
    w->nwater = nwater;
    w->xw = tq_alloc_array<double>(nwater, "ppw_xw");
    w->yw = tq_alloc_array<double>(nwater, "ppw_yw");
    w->zw = tq_alloc_array<double>(nwater, "ppw_zw");
    w->peak = tq_alloc_array<double>(nwater, "ppw_peak");
    w->alt = tq_alloc_array<int>(nwater, "ppw_alt");
    w->occ = tq_alloc_array<double>(nwater, "ppw_occ");
    // One water a line: a pick-up of hundreds stays readable (and greppable).
    std::printf(" ");
    std::printf("new placed waters:\n");
    int placed = 0;
    for (int q = n - 1; q >= 0 && placed < nwater; --q) {
      const int i = order[q];
      if (!flag[i]) continue;
      w->xw[placed] = xc[i];
      w->yw[placed] = yc[i];
      w->zw[placed] = zc[i];
      // The signed density is stored, not the key used for ranking.
      w->peak[placed] = ed[i];
      // Zero means that no alternate site starts at this water.
      w->alt[placed] = 0;
      w->occ[placed] = 1.0;
      ++placed;
      std::printf("%4d %15.8f %15.8f %15.8f %10.4f\n", placed, xc[i], yc[i], zc[i], ed[i]);
      if (tq_get_verbsys_debug())
        std::printf("DEBUG WATER: %4d %15.8f %15.8f %15.8f %10.4f\n", placed, xc[i], yc[i], zc[i],
                    ed[i]);
    }
  }
  for (int** a : {&ig, &jg, &kg}) tq_free_array(*a);
  for (double** a : {&xc, &yc, &zc, &ed}) tq_free_array(*a);
}

// The order matters: the map step clears the flags of hot waters, the pick-up fills tqwater from
// that map, and the update reads both.
void tq_add_waters() {
  tq_generate_water_map();
  tq_pickup_waters();
  tq_update_tolvek_with_waters();
}

int tq_delete_high_temp_waters() {
  const char* who = "tq_delete_high_temp_waters():";
  tqwater* w = tq_need(tq_get_tqwater(), who, "tqwater object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object does not exist yet. \n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet \n");
  // Waters left in tqwater by an earlier pick-up would otherwise be appended again by the update.
  w->nwater = 0;
  int16_t* act = active_flags(ms);
  // Here each water is judged on its own B, without switching off the other locations of its site.
  // Without flags nothing is dropped, but the update still runs.
  if (act)
    for (int q = 0; q < ms->natom - ms->natom_nonwater; ++q)
      if (act[q] && atom_b(ab, ms->natom_nonwater + q) > w->bfactor_max) act[q] = 0;
  return tq_update_tolvek_with_waters();
}
