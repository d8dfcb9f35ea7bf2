// The engine root's life as the core sees it. The root and its record tree
// belong to the assembly layer, which reports here whether a root exists, the
// routine that tears it down, when a teardown runs and when a new root starts
// a generation; the core's fatal stop and scratch owners read it from here.
#include "core/core.hpp"

namespace {

bool g_exists = false;
void (*g_teardown_fn)() = nullptr;
// Set while the root's teardown runs, so a fatal error raised by a destroyer
// does not start a second teardown that would free records twice.
bool g_teardown = false;
std::uint64_t g_generation = 0;

}  // namespace

int tq_tolvek_exists() {
  return g_exists ? 1 : 0;
}

void tq_shutdown_tolvek() {
  if (g_exists && g_teardown_fn) g_teardown_fn();
}

bool tq_teardown_running() {
  return g_teardown;
}

std::uint64_t tq_engine_generation() {
  return g_generation;
}

void tq_set_engine_root_state(bool exists, void (*teardown)()) {
  g_exists = exists;
  g_teardown_fn = teardown;
}

void tq_set_teardown_running(bool running) {
  g_teardown = running;
}

void tq_new_engine_generation() {
  ++g_generation;
}
