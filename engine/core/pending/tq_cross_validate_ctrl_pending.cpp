// Placeholder until the owning subsystem provides the XCRO section controller: a script
// that reaches it stops with a clear message. Delete this file when the real
// one is added.
#include <cstdio>

#include "core/core.hpp"

int tq_cross_validate_ctrl() {
  std::printf("\n%s\n", "tq_cross_validate_ctrl():");
  std::printf("XCRO section is not available in this build\n");
  std::fflush(stdout);
  tq_fatal_error();
}
