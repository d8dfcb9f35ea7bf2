// Placeholder until the owning subsystem provides the XOMI section controller: a script
// that reaches it stops with a clear message. Delete this file when the real
// one is added.
#include <cstdio>

#include "core/core.hpp"

int x_xomit_ctrl() {
  std::printf("\n%s\n", "x_xomit_ctrl():");
  std::printf("XOMI section is not available in this build\n");
  std::fflush(stdout);
  tq_fatal_error();
}
