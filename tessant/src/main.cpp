#include <signal.h>

#include "Script.hpp"

int main(int argc, char** argv) {
  // A reader of the frames that goes away (tessant ... | head) makes the next
  // write fail with EPIPE, which the writer names ("Broken pipe") before it
  // stops with status 1, instead of a silent death by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  return TessantMain(argc, argv);
}
