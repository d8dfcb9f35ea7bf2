// The engine's way to stop on a missing record or a bad argument: a blank
// line, the reporting routine's name line, one message line, then the fatal
// stop that tears the engine down. Shared by the record files of the model,
// scaling, target and water folders.
#pragma once

#include <cstdio>

#include "core/core.hpp"

[[noreturn]] inline void tq_record_stop(const char* name_line, const char* message) {
  tq_fail(name_line, "%s", message);
}
