// The engine's one error path (the name line, the message, the fatal stop
// that tears the engine down) and the data-file lookup. The stop by a signal
// is in core/temporaries.cpp, beside what it undoes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/file_paths.hpp"

namespace {

// Set by the first fatal error; a second one (raised while the first tears the
// engine down) only ends the process.
int g_failure = 0;

// The program's own name for its lines on standard error, and the message of
// the first stop raised through tq_fail.
std::string g_program_name;
std::string g_stop_message;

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

// True unless standard error is closed or is the very file standard output
// writes to (a terminal both share, or "2>&1"): there the log already shows
// the stop.
bool stderr_is_elsewhere() {
  struct stat out;
  struct stat err;
  if (fstat(STDERR_FILENO, &err) != 0) return false;
  if (fstat(STDOUT_FILENO, &out) != 0) return true;
  return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

// Whether `path` opens for reading; the system's reason in `err` when not.
bool readable(const std::string& path, int* err = nullptr) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    if (err) *err = errno;
    return false;
  }
  std::fclose(f);
  return true;
}

}  // namespace

void tq_vfail(const char* who, const char* fmt, va_list ap) {
  va_list count;
  va_copy(count, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, count);
  va_end(count);
  std::string message(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(message.data(), message.size() + 1, fmt, ap);
  // A writer's stop after its output failed (a missing folder, a full disk,
  // a file-size limit) gets the system's reason, which its message lacks.
  const std::string output_failure = tq_take_output_failure();
  if (!output_failure.empty()) {
    if (!message.empty() && message.back() != '\n') message += '\n';
    message += output_failure + "\n";
  }
  // A message that has always stood alone in the log keeps it so.
  if (who) std::printf("\n%s\n", who);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  // A stop raised while an earlier one tears the engine down keeps the first
  // message: that is the one the user must see.
  if (!g_failure) g_stop_message = std::move(message);
  tq_fatal_error();
}

void tq_tell_stop(const std::string& message) {
  if (g_program_name.empty() || !stderr_is_elsewhere()) return;
  std::string text;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(start, end - start);
    tq_trim_blanks(line);
    if (!line.empty()) text += (text.empty() ? "" : "\n  ") + line;
    start = end + 1;
  }
  // A stop whose caller printed its own text leaves no message: point to the log.
  if (text.empty()) text = "the run stopped on an error; the log on standard output says which";
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", g_program_name.c_str(), text.c_str());
  std::fflush(stderr);
}

void tq_set_program_name(const char* name) {
  g_program_name = name ? name : "";
}

const std::string& tq_get_stop_message() {
  return g_stop_message;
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
  const bool first = !g_failure;
  g_failure = 1;
  if (first) tq_tell_stop(g_stop_message);
  // Raised while an earlier teardown is running: the records it has not yet
  // freed must not be freed again, so only end the process.
  if (!first || tq_teardown_running()) std::exit(1);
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
  const char* dir = std::getenv("VEYLA_DATA");
  if (!dir || !*dir)
    tq_fail("tq_get_database_file():",
            "Veyla does not know where to get file %s \n"
            "make sure environmental variable VEYLA_DATA has been defined \n",
            n.c_str());
  const std::string folder = std::string(dir) + "/xray";
  const std::string p = folder + "/" + n;
  int err = ENOENT;
  if (!n.empty() && readable(p, &err)) {
    path = p;
    return 0;
  }
  struct stat st {};
  const bool is_folder = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (is_folder)
    tq_fail("tq_get_database_file():",
            "Veyla does not know where to get file %s \n"
            "looked in %s (VEYLA_DATA/xray): no readable file %s there (%s) \n",
            n.c_str(), folder.c_str(), n.c_str(), tq_system_reason(err, p).c_str());
  tq_fail("tq_get_database_file():",
          "Veyla does not know where to get file %s \n"
          "looked in %s (VEYLA_DATA/xray): there is no such folder \n",
          n.c_str(), folder.c_str());
}
