#include "script_runner.hpp"

#include <cstdio>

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
  std::string line;
  while (std::getline(in, line)) {
    sections.back().push_back(line);
    if (command_word(line).substr(0, 4) == "XEND") sections.emplace_back();
  }
  std::vector<section_lines> kept;
  for (section_lines& s : sections) {
    bool any = false;
    for (const std::string& l : s) any = any || !command_word(l).empty();
    if (any) kept.push_back(std::move(s));
  }
  return kept;
}

void start_engine() {
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
}

void run_sections(const std::vector<section_lines>& sections) {
  for (const section_lines& s : sections) tq_run_section_job(s);
}

void end_engine() {
  std::fflush(stdout);
  tq_shutdown_tolvek();
}

}  // namespace tolvek
