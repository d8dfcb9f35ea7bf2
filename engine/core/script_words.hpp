// Texts a host puts into the section scripts it writes (a file name between
// double quotes, a bare column label, a space group to the end of its line),
// checked before they go in: a text that would change what the line says is
// refused with the reason, as tolvekmap and the viewer-side driver word it.
#pragma once

#include <string>

// Why `s` cannot go into a script line as a quoted file name ("" if it can):
// empty, or holding a double quote (it would end the quote) or a control
// character (a newline would end the line). `what` names it ("map file name").
std::string tq_script_file_name_problem(const char* what, const std::string& s);

// Why `s` cannot go into a script line as a bare column label ("" if it can):
// empty, a control character, a blank (two words), a double quote, '#' or '!'
// (a comment), or a trailing '-' or '&' (which joins the next line).
std::string tq_script_label_problem(const char* what, const std::string& s);

// Why `s` cannot be the space group of an SPGNAME line, which runs to the end
// of its line ("" if it can): blank, a control character, a double quote,
// '#' or '!', or a trailing '-' or '&'.
std::string tq_script_space_group_problem(const std::string& s);
