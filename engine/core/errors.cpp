// The engine's one error path (the name line, the message, the fatal stop
// that tears the engine down) and the data-file lookup.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.hpp"

namespace {

// Set by the first fatal error; a second one (raised while the first tears the
// engine down) only ends the process.
int g_failure = 0;

// Registrations of what routines hold outside the records, oldest first.
struct held {
  std::uint64_t ticket;
  std::uint64_t generation;
  void (*release)(void*);
  void* what;
};
std::vector<held> g_held;
std::uint64_t g_last_ticket = 0;

// Runs the releases still registered, newest first; each is taken off the
// list before it runs, so a stop inside one does not run it again.
void release_held() {
  while (!g_held.empty()) {
    const held h = g_held.back();
    g_held.pop_back();
    if (tq_tolvek_exists() && h.generation == tq_engine_generation()) h.release(h.what);
  }
}

bool readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

void tq_vfail(const char* who, const char* fmt, va_list ap) {
  std::printf("\n%s\n", who);
  std::vprintf(fmt, ap);
  std::fflush(stdout);
  tq_fatal_error();
}

void tq_fail(const char* who, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tq_vfail(who, fmt, ap);
}

std::uint64_t tq_hold_until_fatal(void (*release)(void*), void* what) {
  if (!release || !what) return 0;
  g_held.push_back({++g_last_ticket, tq_engine_generation(), release, what});
  return g_last_ticket;
}

void tq_let_go(std::uint64_t ticket) {
  if (ticket == 0) return;
  // Holders let go in the reverse order they took hold, nearly always.
  for (std::size_t i = g_held.size(); i-- > 0;)
    if (g_held[i].ticket == ticket) {
      g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void tq_fatal_shutdown() {
  release_held();
  tq_abandon_all_outputs();
  tq_shutdown_tolvek();
  std::fflush(stdout);
  std::exit(1);
}

void tq_fatal_error() {
  std::fflush(stdout);
  if (g_failure || tq_teardown_running()) {
    // Raised while an earlier teardown is running: the records it has not yet
    // freed must not be freed again, so only end the process.
    g_failure = 1;
    std::exit(1);
  }
  g_failure = 1;
  tq_fatal_shutdown();
}

void tq_fatal_error_ref() {
  tq_fatal_error();
}

int tq_get_database_file(const char* name, std::string& path) {
  std::string n = name ? name : "";
  if (!n.empty() && readable(n)) {
    path = n;
    return 0;
  }
  if (const char* dir = std::getenv("VEYLA_DATA")) {
    std::string p = std::string(dir) + "/xray/" + n;
    if (!n.empty() && readable(p)) {
      path = p;
      return 0;
    }
  }
  tq_fail("tq_get_database_file():",
          "Veyla does not know where to get file %s \n"
          "make sure environmental variable VEYLA_DATA has been defined \n",
          n.c_str());
}
