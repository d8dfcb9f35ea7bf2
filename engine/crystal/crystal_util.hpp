// Helpers shared by the crystal sources (not part of the folder's interface).
#pragma once

#include <cstdarg>
#include <cstdio>

#include "core/core.hpp"

// The engine's error form: a blank line, the reporting routine's name, the
// message; then the fatal stop.
[[noreturn]] __attribute__((format(printf, 2, 3))) inline void tq_crystal_fail(const char* who,
                                                                               const char* fmt,
                                                                               ...) {
  va_list ap;
  va_start(ap, fmt);
  tq_vfail(who, fmt, ap);
}
