// Definitions private to the core: the parser record.
#pragma once

#include "core/core.hpp"

// The section-script parser. Lines and the current command are held in
// std::string so no script text is ever cut or overflows a buffer.
struct tqparser {
  int ntextlines = 0;
  std::vector<std::string> textlines;
  int startlineindex = 0;
  int cursor = 0;          // 1-based last line consumed by command assembly
  int cmd_first_line = 0;  // 1-based first line of the current command
  std::string cmdline;     // the current command, less what was taken
  std::string workbuf;     // last word or value taken
};
