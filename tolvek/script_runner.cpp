#include "script_runner.hpp"

#include <cstdio>
#include <string_view>

#include "assembly/assembly.hpp"
#include "core/core.hpp"

namespace tolvek {

std::string command_word(std::string line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (!quoted && (line[i] == '#' || line[i] == '!')) {
      line.resize(i);
      break;
    }
  }
  tq_blank_nonprintables(line);
  tq_trim_blanks(line);
  std::string w = line.substr(0, line.find(' '));
  tq_to_upper_case(w);
  return w;
}

std::vector<section_lines> split_sections(std::istream& in) {
  std::vector<section_lines> sections(1);
  int number = 0;
  std::string chunk;
  std::vector<std::string> lines;
  // A chunk up to LF may still hold CR line ends (a script from a system
  // that ends lines with CR alone is one chunk).
  while (std::getline(in, chunk)) {
    // Editors on some systems save UTF-8 text with a byte-order mark: it
    // would hide inside the first section word.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (number == 0 && chunk.starts_with(kByteOrderMark)) chunk.erase(0, kByteOrderMark.size());
    tq_split_script_lines(chunk, lines);
    for (std::string& line : lines) {
      ++number;
      if (sections.back().lines.empty()) sections.back().first_line = number;
      const bool end = command_word(line).substr(0, 4) == "XEND";
      sections.back().lines.push_back(std::move(line));
      if (end) sections.emplace_back();
    }
  }
  std::vector<section_lines> kept;
  for (section_lines& s : sections) {
    bool any = false;
    for (const std::string& l : s.lines) any = any || !command_word(l).empty();
    if (any) kept.push_back(std::move(s));
  }
  return kept;
}

void start_engine() {
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
}

std::string unclosed_section_note(const std::vector<section_lines>& sections) {
  if (sections.empty()) return {};
  const section_lines& last = sections.back();
  std::string first, end;
  int line = last.first_line;
  for (std::size_t i = 0; i < last.lines.size(); ++i) {
    const std::string w = command_word(last.lines[i]);
    if (w.empty()) continue;
    if (first.empty()) {
      first = w;
      line = last.first_line + static_cast<int>(i);
    }
    end = w;
  }
  if (end.substr(0, 4) == "XEND") return {};
  return "the script ends inside its last section (" + first + ", from line " +
         std::to_string(line) + "): no XEND closes it";
}

void run_sections(const std::vector<section_lines>& sections) {
  const std::string note = unclosed_section_note(sections);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Said before the section runs: a controller that reads on past the end
    // of its lines stops with an unknown (empty) command.
    if (i + 1 == sections.size() && !note.empty()) tq_warn("%s", note.c_str());
    tq_run_section_job(sections[i].lines, sections[i].first_line);
  }
}

void end_engine() {
  std::fflush(stdout);
  tq_shutdown_tolvek();
}

}  // namespace tolvek
