#include <signal.h>

#include "Script.hpp"

int main(int argc, char** argv) {
  // A reader of the frames that goes away (tessant ... | head) makes the next
  // write fail with EPIPE, which the writer names ("Broken pipe") before it
  // stops with status 1, instead of a silent death by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) fails with EFBIG and is
  // named like a full disk, and a copy into a descriptor it cuts short puts
  // the file back, instead of a death by SIGXFSZ with half a file left.
  ::signal(SIGXFSZ, SIG_IGN);
  return TessantMain(argc, argv);
}
