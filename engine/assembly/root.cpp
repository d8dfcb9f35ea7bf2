// The engine root: creation and teardown orders of the whole record tree and
// the root slot accessors (generated from the root rows of the slot table).

#include "assembly/assembly.hpp"
#include "assembly/slot_table.hpp"
#include "core/kept.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

namespace {

// The parts of the job's present state, each digested by the layer that owns
// it (core/kept.hpp). A kept result names the parts it is made from; a new
// part is one row here and one digest in its layer. Steady: no step of an
// evaluation changes them (a measurement's cures change the settings, the
// rows and the grid's request, never the cell, data or atoms read).
void define_state_parts() {
  constexpr bool steady = true;
  tq_define_part(tq_part::cell, &tq_cell_part_digest, steady);
  tq_define_part(tq_part::reflections, &tq_reflections_digest, steady);
  tq_define_part(tq_part::model, &tq_model_part_digest, steady);
  tq_define_part(tq_part::atom_values, &tq_atom_values_digest);
  tq_define_part(tq_part::fixed_atoms, &tq_fixed_atoms_digest);
  tq_define_part(tq_part::partitions, &tq_partitions_digest, steady);
  tq_define_part(tq_part::grid_request, &tq_grid_request_digest);
  tq_define_part(tq_part::fc_settings, &tq_fc_settings_digest);
  tq_define_part(tq_part::solvent_settings, &tq_solvent_settings_digest, steady);
  tq_define_part(tq_part::scaling_limit, &tq_scaling_limit_digest, steady);
}

// Every change is told to the core (tq_set_engine_root_state), which answers
// tq_tolvek_exists and tq_shutdown_tolvek, and keeps the teardown flag and the
// engine generation.
tolvek_system* g_root = nullptr;

tolvek_system* root_or_die(const char* name, const char* line) {
  return tq_need(g_root, name, line);
}

const char* const kNotSetUp = "tolvek system has not been set up yet.\n";
const char* const kNoObject = "tolvek object does not exist yet!\n";

}  // namespace

void tq_new_tolvek() {
  if (g_root) tq_delete_tolvek();
  g_root = new tolvek_system();
  tq_set_engine_root_state(true, &tq_delete_tolvek);
  tq_new_engine_generation();
  define_state_parts();
  // The monitor first: every other creator allocates through xmalloc.
  tq_new_tqmemmonitor();
  tq_new_tqparser();
  // xmolsys before refsys: teardown runs in reverse and the target records in
  // refsys read the partition record in xmolsys while they are deleted.
  tq_new_xmolsys();
  tq_new_refsys();
  tq_new_tqwater();
  tq_new_tqminimizer();
  tq_new_tqminparm();
  tq_new_tqharvest();
  tq_new_tqverbsys();
  tq_new_tqwilson();
  g_root->workbuf = xmalloc(2048, "pnp_ms");
}

void tq_delete_tolvek() {
  if (!g_root || tq_teardown_running()) return;
  tq_set_teardown_running(true);
  if (g_root->wilson) tq_delete_tqwilson();
  if (g_root->verbsys) tq_delete_tqverbsys();
  if (g_root->harvest) tq_delete_tqharvest();
  if (g_root->minparm) tq_delete_tqminparm();
  if (g_root->minimizer) tq_delete_tqminimizer();
  if (g_root->water) tq_delete_tqwater();
  if (g_root->refsys_container) tq_delete_refsys();
  if (g_root->molsys_container) tq_delete_xmolsys();
  if (g_root->parser) tq_delete_tqparser();
  if (g_root->workbuf) {
    void* w = g_root->workbuf;
    g_root->workbuf = nullptr;
    xfree(w);
  }
  // Last: frees every block its owners never freed.
  if (g_root->memmonitor) tq_delete_tqmemmonitor();
  delete g_root;
  g_root = nullptr;
  tq_set_engine_root_state(false, nullptr);
  tq_close_scratch_units();
  tq_set_teardown_running(false);
}

void tq_renew_tolvek() {
  tq_delete_tolvek();
  tq_new_tolvek();
}

tolvek_system* tq_get_tolvek() {
  return g_root;
}

void tq_set_tolvek(tolvek_system* root) {
  if (g_root && g_root != root) tq_delete_tolvek();
  g_root = root;
  tq_set_engine_root_state(root != nullptr, &tq_delete_tolvek);
}

#define TQ_ROOT_SLOT(type, slot, field, line)              \
  type* tq_get_##slot() {                                  \
    return root_or_die("tq_get_" #slot, line)->field;      \
  }                                                        \
  tolvek_system* tq_set_##slot(type* p) {                  \
    tolvek_system* r = root_or_die("tq_set_" #slot, line); \
    r->field = p;                                          \
    return r;                                              \
  }

TQ_ROOT_SLOTS(TQ_ROOT_SLOT)

#undef TQ_ROOT_SLOT
