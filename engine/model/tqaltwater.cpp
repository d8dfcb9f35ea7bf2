// Alternate water sites: the record that hangs on molsys.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {

constexpr const char* kNoMolsys = "molsys object does not exist yet. \n";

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
    for (int l = 0; l < TQ_ALTWATER_MAX_LOC; ++l) aw->site_atom[s][l] = -1;
  }
  molsys* ms = tq_get_molsys();
  if (!ms) {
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

void tq_set_tqaltwater(tqaltwater* aw) {
  molsys* ms = tq_get_molsys();
  if (!ms) tq_fail("tq_set_tqaltwater():", "%s", kNoMolsys);
  ms->tqaltwater = aw;
}
