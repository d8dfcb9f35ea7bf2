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
  // For the warnings about words nobody read: the section word (the first
  // command word of the script), the current command's first word as
  // written, and the keys looked up on it.
  std::string section;
  std::string cmd_typed;
  // A key looked up on the current command and what the lookups took of it:
  // its first occurrence, with the value read (none for a key that takes no
  // value, such as REJECT's amplitude). A key given twice keeps that first
  // value, and the leftover warning names it.
  struct key_asked {
    std::string key;
    bool taken = false;
    std::string value;
    // Keys that name one setting (XBUL's VDWP and VDWR) share a group: the
    // first of them given is the value used, the others are its repeats.
    // `taken_as` is the key of the group that gave the value.
    int group = 0;
    std::string taken_as;
  };
  std::vector<key_asked> keys_asked;
  // The words the pair readers gave on the current command, with their
  // values: a word given again is said and passed over.
  std::vector<key_asked> pairs_taken;
  int groups = 0;  // the groups of keys of the current command
};

// Text of the current command that no accessor took (`left`, dropped at the
// next command): said on the warning path with the section, the command and
// its line, and the key looked up on it nearest to the first word left.
void tq_warn_words_not_read(const tqparser& p, const std::string& left);
// A key given again on the current command (`text`, as written), left out:
// said on the warning path with the first value, `first_value`, the one used
// (none for a key that takes no value).
void tq_warn_given_twice(const tqparser& p, const std::string& key,
                         const std::string& first_value, const std::string& text);

namespace tq {
// A transparent huge page: the alignment of large blocks and the step in which
// the programs' heap is advised and handed back.
inline constexpr std::size_t kHugePage = std::size_t{1} << 21;
}  // namespace tq

// Before a block of its own mapping of `bytes` (the one-cell map): the
// programs' heap hands its resident free memory back to the system when there
// is enough of it (core/program_heap.cpp). Nothing without the programs' heap.
void tq_return_heap_memory(std::size_t bytes);
