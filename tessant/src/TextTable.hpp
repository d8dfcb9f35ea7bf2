// Whitespace-separated text tables with named columns. Table text: a header
// line marked '+' holding the column names, then one '|' line per row.
// Quotes let a cell hold blanks; backslash escapes give quotes, backslashes,
// newlines and octal bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace texttable {

enum : int { kStrict = 1, kTrace = 2 };

// The cells live in one string store and one array of cell slots, both grown
// by half again when full (grow_text, grow_cells). A slot names its cell by
// offset and length in the store, so growing the store moves no slot.
struct TextTable {
  struct Slot {
    std::size_t offset;  // kNone: the null slot that ends a row
    std::size_t length;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  int flags = 0;
  std::FILE* trace = nullptr;  // standard error with kTrace, else null
  std::string output;          // last text made by as_table
  bool has_output = false;
  // The string store: text_cap + 1 bytes; byte 0 is the empty string every
  // empty cell names, and the bytes from text_used on are zero.
  std::vector<char> text;
  // The cell slots: rows one after another, n_col + 1 slots each (the last
  // one null), the header row first; cell_cap + 1 slots allocated.
  std::vector<Slot> col;
  std::size_t text_used = 0, text_cap = 0;
  int ncol = 0;
  std::size_t cell_cap = 0;
  int nrow = 0;

  int n_col() const { return ncol; }
  int n_row() const { return nrow; }
  // First slot of row r; r = -1 is the header row.
  std::size_t row_base(int r) const {
    return (static_cast<std::size_t>(ncol) + 1) * static_cast<std::size_t>(r + 1);
  }
};

TextTable* new_from_header(const char* header, int flags);
TextTable* new_with_size(int rows, int cols, int flags);
TextTable* new_from_table(const char* text, int flags);
TextTable* new_from_file(std::FILE* stream, int flags);
TextTable* new_from_table_using_header(const char* text, const char* header, int flags);
TextTable* new_from_file_using_header(std::FILE* stream, const char* header, int flags);
TextTable* copy_using_header(const TextTable* table, const char* header, int flags);
// Appends one row parsed from a line; 0 for a null table or when memory ran out.
int add_row(TextTable* table, const char* line);
// The table as text, owned by the table until the next call or free.
const char* as_table(TextTable* table);
void free(TextTable* table);
int get_n_row(const TextTable* table);
int get_n_col(const TextTable* table);
// Row -1 is the header row.
int set_cell(TextTable* table, int row, int col, const char* text);
// Cell text; row -1 is the header row. Empty for an index out of range.
std::string cell(const TextTable* table, int row, int col);

bool is_blank(unsigned char c);
bool is_line_end(char c);

// Room for n more bytes in the store: when text_used + n exceeds the
// capacity, the capacity becomes that need and half again, the new bytes
// zero. 1, or 0 (table unchanged) when the memory cannot be had.
int grow_text(TextTable* table, std::size_t n);
// Room for k more data rows of slots, grown the same way; new slots null.
int grow_cells(TextTable* table, int k);
// Characters write_cell writes for a cell.
std::size_t cell_width(std::string_view cell);
// Writes a cell as table text at dst (no terminator) and returns the count:
// "" for an empty cell, quotes around a cell holding a blank, \n for a
// newline, \ before a quote or backslash, three octal digits for other blanks
// and NUL.
std::size_t write_cell(char* dst, std::string_view cell);

}  // namespace texttable
