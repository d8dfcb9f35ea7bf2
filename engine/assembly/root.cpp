// The engine root: creation and teardown orders of the whole record tree and
// the root slot accessors (generated from the root rows of the slot table).
#include <cstdint>

#include "assembly/assembly.hpp"
#include "assembly/slot_table.hpp"

namespace {

tolvek_system* g_root = nullptr;
// Set while tq_delete_tolvek runs, so a fatal error raised by a destroyer does
// not start a second teardown that would free records twice.
bool g_teardown = false;
std::uint64_t g_generation = 0;

tolvek_system* root_or_die(const char* name, const char* line) {
  return tq_need(g_root, name, line);
}

const char* const kNotSetUp = "tolvek system has not been set up yet.\n";
const char* const kNoObject = "tolvek object does not exist yet!\n";

}  // namespace

bool tq_teardown_running() {
  return g_teardown;
}

std::uint64_t tq_engine_generation() {
  return g_generation;
}

void tq_new_tolvek() {
  if (g_root) tq_delete_tolvek();
  g_root = new tolvek_system();
  ++g_generation;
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
  if (!g_root || g_teardown) return;
  g_teardown = true;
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
  tq_close_scratch_units();
  g_teardown = false;
}

void tq_renew_tolvek() {
  tq_delete_tolvek();
  tq_new_tolvek();
}

void tq_shutdown_tolvek() {
  if (g_root) tq_delete_tolvek();
}

int tq_tolvek_exists() {
  return g_root ? 1 : 0;
}

tolvek_system* tq_get_tolvek() {
  return g_root;
}

void tq_set_tolvek(tolvek_system* root) {
  if (g_root && g_root != root) tq_delete_tolvek();
  g_root = root;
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
