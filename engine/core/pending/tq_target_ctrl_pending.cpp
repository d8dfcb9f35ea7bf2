// Placeholder until the owning subsystem provides the XTAR section controller: a script
// that reaches it stops with a clear message. Delete this file when the real
// one is added.
#include <cstdio>

#include "core/core.hpp"

int tq_target_ctrl() {
  std::printf("\n%s\n", "tq_target_ctrl():");
  std::printf("XTAR section is not available in this build\n");
  std::fflush(stdout);
  tq_fatal_error();
}
