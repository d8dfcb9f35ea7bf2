#include "cli.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "script_runner.hpp"

namespace tolvek {

const char* const kUsage =
    "Usage: tolvek [--help] [SCRIPT | -]\n"
    "Runs a section script (XCRY ... XEND, XMOD ... XEND, ..., XTER ... XEND) through a\n"
    "fresh Tolvek engine, one section at a time, in script order. With SCRIPT \"-\" or\n"
    "no SCRIPT the script is read from standard input.\n"
    "  --help         print this text and exit\n"
    "The engine's log, its error messages included, goes to standard output. The\n"
    "engine finds its data files in $VEYLA_DATA/xray/.\n"
    "Exit status: 0 when the script ran to its end; 1 when the engine stopped on an\n"
    "error or the script could not be read; 2 for bad usage.\n";

namespace {

int usage_error(const std::string& what) {
  std::fprintf(stderr, "tolvek: %s\n%s", what.c_str(), kUsage);
  return 2;
}

int read_error(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "tolvek: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main_program(int argc, char** argv) {
  std::string script;
  bool have_script = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.size() > 1 && a[0] == '-') return usage_error("unknown option " + a);
    if (have_script) return usage_error("more than one script given: " + script + " and " + a);
    script = a;
    have_script = true;
  }
  const bool from_stdin = !have_script || script == "-";
  const std::string name = from_stdin ? std::string("standard input") : script;

  std::vector<section_lines> sections;
  if (from_stdin) {
    sections = split_sections(std::cin);
    if (std::cin.bad()) return read_error("cannot read the script from standard input");
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(script, ec))
      return read_error("cannot read script " + script + ": it is a directory");
    std::ifstream in(script);
    if (!in) return read_error("cannot open script " + script + ": " + std::strerror(errno));
    sections = split_sections(in);
    if (in.bad()) return read_error("cannot read script " + script);
  }
  if (sections.empty()) return read_error("the script in " + name + " holds no section");

  start_engine();
  run_sections(sections);
  end_engine();
  return 0;
}

}  // namespace tolvek
