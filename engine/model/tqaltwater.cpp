// Alternate water sites: the record that hangs on molsys, the start of its
// tables from the model file and their print-out.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {

// Keeps the alternate-water record on molsys, so these functions need a molsys to work on.
// Creation attaches a record with empty site slots, and water_site and water_loc must be filled
// before tq_init_altwater runs. That step turns the two per-water tables into a lookup by site and
// location plus three compact parallel lists, which the print-out then reads. Deletion releases
// the tables and detaches the record.
constexpr const char* kNoMolsys = "molsys object does not exist yet. \n";

// Takes the pointer by reference, so the caller's own field becomes null and a second call on it
// does nothing.
template <class T>
void free_array(T*& p) {
  if (p) {
    xfree(static_cast<void*>(p));
    p = nullptr;
  }
}

}  // namespace

void tq_new_tqaltwater() {
  tqaltwater* aw = tq_new_record<tqaltwater>("pnp_aw");
  for (int s = 0; s < TQ_ALTWATER_MAX_SITE; ++s) {
    aw->site_fixed[s] = 1;
    // Slots hold water indices counted from 0, so -1 is needed to mark an empty one.
    for (int l = 0; l < TQ_ALTWATER_MAX_LOC; ++l) aw->site_atom[s][l] = -1;
  }
  molsys* ms = tq_get_molsys();
  if (!ms) {
    // The new record is not attached to anything yet, so it is released before the failure is
    // reported.
    tq_delete_record(aw);
    tq_fail("tq_set_tqaltwater():", "%s", kNoMolsys);
  }
  if (ms->tqaltwater) tq_delete_tqaltwater();
  tq_set_tqaltwater(aw);
}

void tq_delete_tqaltwater() {
  molsys* ms = tq_get_molsys();
  if (!ms || !ms->tqaltwater) return;
  tqaltwater* aw = ms->tqaltwater;
  free_array(aw->alto_atom);
  free_array(aw->alto_site);
  free_array(aw->alto_loc);
  free_array(aw->water_site);
  free_array(aw->water_loc);
  tq_delete_record(aw);
  ms->tqaltwater = nullptr;
}

tqaltwater* tq_get_tqaltwater() {
  molsys* ms = tq_get_molsys();
  if (!ms) tq_fail("tq_get_tqaltwater():", "%s", kNoMolsys);
  return ms->tqaltwater;
}

// Overwrites the pointer without releasing a record already attached; tq_new_tqaltwater deletes
// the old one first for that reason.
void tq_set_tqaltwater(tqaltwater* aw) {
  molsys* ms = tq_get_molsys();
  if (!ms) tq_fail("tq_set_tqaltwater():", "%s", kNoMolsys);
  ms->tqaltwater = aw;
}

void tq_init_altwater() {
  const char* who = "tq_init_altwater():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  tqaltwater* aw = tq_need(ms->tqaltwater, who, "tqaltwater object has not been created yet.\n");
  // Without both per-water tables the count is taken as 0, and neither loop below reads them.
  const int nwater = aw->water_site && aw->water_loc ? aw->nwater : 0;
  int count = 0;
  for (int w = 0; w < nwater; ++w) {
    const int s = aw->water_site[w], l = aw->water_loc[w];
    if (s < 0 || s >= TQ_ALTWATER_MAX_SITE || l < 0 || l >= TQ_ALTWATER_MAX_LOC) continue;
    // Waters follow the other atoms: with natom_nonwater 100, water 3 is atom 103.
    const int atom = ms->natom_nonwater + w;
    if (ao->occupancy && atom < ao->natom) aw->site_occ[s][l] = ao->occupancy[atom];
    // Stores the water index, not the atom index that alto_atom holds. If two waters name the same
    // site and location, the later one takes the slot, while the lists keep both.
    aw->site_atom[s][l] = w;
    ++count;
  }
  if (count > 0) {
    tq_free_array(aw->alto_atom);
    tq_free_array(aw->alto_site);
    tq_free_array(aw->alto_loc);
    aw->alto_atom = tq_alloc_array<int>(count, "pia_aal");
    aw->alto_site = tq_alloc_array<int>(count, "pia_iaa");
    aw->alto_loc = tq_alloc_array<int>(count, "pia_ial");
    aw->nalto = count;
    int k = 0;
    for (int w = 0; w < nwater; ++w) {
      const int s = aw->water_site[w], l = aw->water_loc[w];
      // Must be the same test as in the counting loop, since the lists were sized by its count.
      if (s < 0 || s >= TQ_ALTWATER_MAX_SITE || l < 0 || l >= TQ_ALTWATER_MAX_LOC) continue;
      aw->alto_atom[k] = ms->natom_nonwater + w;
      aw->alto_site[k] = s;
      aw->alto_loc[k] = l;
      ++k;
    }
  }
  for (int s = 0; s < aw->nsite && s < TQ_ALTWATER_MAX_SITE; ++s) aw->site_fixed[s] = 1;
}

void tq_print_tqaltwater() {
  molsys* ms = tq_get_molsys();
  tqaltwater* aw = ms ? ms->tqaltwater : nullptr;
  if (!aw) return;
  std::printf("number of alt O-atoms: %d \n", aw->nalto);
  for (int i = 0; i < aw->nalto && aw->alto_atom; ++i) {
    std::printf(" %d", aw->alto_atom[i]);
    // Breaks the line after every tenth number and after the last: 12 atoms give lines of ten and
    // two.
    if (i % 10 == 9 || i == aw->nalto - 1) std::printf("\n");
  }
  std::printf("number of O-altsite: %d \n", aw->nsite);
  for (int s = 0; s < aw->nsite; ++s)
    std::printf("isite: %d  has %d locations \n", s, aw->site_nloc[s]);
  for (int s = 0; s < aw->nsite; ++s)
    for (int l = 0; l < aw->site_nloc[s]; ++l)
      std::printf("isite: %d loc: %d occ: %f \n", s, l, aw->site_occ[s][l]);
  for (int i = 0; i < aw->nalto && aw->alto_atom && aw->alto_site && aw->alto_loc; ++i)
    std::printf("O-atom: %d  site: %d  loc: %d \n", aw->alto_atom[i], aw->alto_site[i],
                aw->alto_loc[i]);
  for (int w = 0; w < aw->nwater && aw->water_site && aw->water_loc; ++w)
    if (aw->water_site[w] >= 0)
      std::printf("O-atom: %d  site: %d  loc: %d \n", ms->natom_nonwater + w, aw->water_site[w],
                  aw->water_loc[w]);
}
