// Definitions private to the core: the parser record and what the memory
// monitor and the programs' heap share.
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

namespace tq {
// A transparent huge page: the alignment of large blocks and the step in which
// the programs' heap is advised and handed back.
inline constexpr std::size_t kHugePage = std::size_t{1} << 21;
}  // namespace tq

// Before a block of its own mapping of `bytes` (the one-cell map): the
// programs' heap hands its resident free memory back to the system when there
// is enough of it (core/program_heap.cpp). Nothing without the programs' heap.
void tq_return_heap_memory(std::size_t bytes);
