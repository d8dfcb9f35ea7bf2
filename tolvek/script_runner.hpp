// Running a section script through the engine, the way tolvek and the test
// runner tolvek_script do: the script is cut into sections, and each section
// goes to the section runner on its own, in script order, on one engine.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace tolvek {

// One section of a script: its lines and the line number of its first line
// in the script, which the engine's messages give.
struct section_lines {
  std::vector<std::string> lines;
  int first_line = 1;
};

// Cuts a script into sections. Lines end at LF, CR or CR LF alike; a UTF-8
// byte-order mark at the start of the script is skipped. A section
// runs from its first line to the line whose command word is XEND; text after
// the last XEND is a section of its own, so that a missing XEND reaches the
// engine and is reported there. Sections holding only blank and comment lines
// are dropped.
std::vector<section_lines> split_sections(std::istream& in);

// The command word of a script line: its first word, upper-cased, with a
// comment ("#" or "!" outside double quotes) cut off. Empty for a blank or
// comment line.
std::string command_word(std::string line);

// Creates a fresh engine (any engine standing is torn down first) with the
// debug prints off.
void start_engine();

// The warning for a script whose last section has no XEND (its command words
// end on another word): the section's first word and its line. Empty when
// the last section ends with XEND, or there is none.
std::string unclosed_section_note(const std::vector<section_lines>& sections);

// Runs the sections in order; a last section without XEND is said on
// standard error before it runs (unclosed_section_note), and runs all the
// same. An error inside a section ends the process through the engine's
// fatal stop (status 1) and never returns here.
void run_sections(const std::vector<section_lines>& sections);

// Flushes the log and tears down the engine when the script left it standing
// (a script without XTER), so nothing registered is left behind.
void end_engine();

}  // namespace tolvek
