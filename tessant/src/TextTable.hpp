// Whitespace-separated text tables with named columns. Table text: a header
// line marked '+' holding the column names, then one '|' line per row.
// Quotes let a cell hold blanks; backslash escapes give quotes, backslashes,
// newlines and octal bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace texttable {

enum : int { kStrict = 1, kTrace = 2 };

struct TextTable {
  int flags = 0;
  std::FILE* trace = nullptr;  // standard error with kTrace, else null
  std::string output;          // last text made by as_table
  bool has_output = false;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;  // each row holds names.size() cells

  int n_col() const { return static_cast<int>(names.size()); }
  int n_row() const { return static_cast<int>(rows.size()); }
};

TextTable* new_from_header(const char* header, int flags);
TextTable* new_with_size(int rows, int cols, int flags);
TextTable* new_from_table(const char* text, int flags);
TextTable* new_from_file(std::FILE* stream, int flags);
TextTable* new_from_table_using_header(const char* text, const char* header, int flags);
TextTable* new_from_file_using_header(std::FILE* stream, const char* header, int flags);
TextTable* copy_using_header(const TextTable* table, const char* header, int flags);
// Appends one row parsed from a line; 0 for a null table.
int add_row(TextTable* table, const char* line);
// The table as text, owned by the table until the next call or free.
const char* as_table(TextTable* table);
void free(TextTable* table);
int get_n_row(const TextTable* table);
int get_n_col(const TextTable* table);
// Row -1 is the header row.
int set_cell(TextTable* table, int row, int col, const char* text);
// Cell text; row -1 is the header row. Empty for an index out of range.
const std::string& cell(const TextTable* table, int row, int col);

bool is_blank(unsigned char c);
bool is_line_end(char c);

}  // namespace texttable
