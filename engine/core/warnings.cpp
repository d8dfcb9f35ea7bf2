// The engine's one warning path: every warning of the engine and its programs
// is written here, in one form ("Warning: what was seen; what is done"), to a
// sink a host can set (standard error by default; a test's buffer in tests),
// and a warning given a cause is said once for that cause in an engine's life.
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "core/core.hpp"

namespace {

tq_warning_sink g_sink;
// Causes already said, and the engine generation they were said in: a new
// engine says them again.
std::set<std::string> g_said;
std::uint64_t g_said_generation = 0;

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

bool first_time(std::string_view cause) {
  if (cause.empty()) return true;
  if (g_said_generation != tq_engine_generation()) {
    g_said.clear();
    g_said_generation = tq_engine_generation();
  }
  return g_said.emplace(cause).second;
}

void emit(const char* prefix, const std::string& text) {
  std::string line = prefix;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (g_sink) {
    g_sink(line);
    return;
  }
  // The log on standard output comes first, so that a warning stands after
  // the lines that led to it when both go to one terminal.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void vwarn_about(std::string_view cause, const char* fmt, va_list ap) {
  if (!first_time(cause)) return;
  emit("Warning: ", vformat(fmt, ap));
}

}  // namespace

tq_warning_sink tq_set_warning_sink(tq_warning_sink sink) {
  return std::exchange(g_sink, std::move(sink));
}

void tq_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn_about({}, fmt, ap);
  va_end(ap);
}

void tq_warn_about(std::string_view cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn_about(cause, fmt, ap);
  va_end(ap);
}

void tq_note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit("Note: ", vformat(fmt, ap));
  va_end(ap);
}
