/*
 * Parses, builds, edits and prints tables of text cells. Cell text lives in one growing store, and
 * col holds offset and length pairs into it, so slots stay valid when the store moves. Rows are
 * n_col slots plus a closing null slot, with the header as row -1. Input text is copied into the
 * store and decoded there by parse_cells; as_table encodes it again, sized by cell_width. Room
 * must be made with grow_text or grow_cells before anything is written, and a builder that fails
 * frees its table and returns null.
 */
#include "TextTable.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace texttable {

namespace {

using Slot = TextTable::Slot;
// Closes a row in col, and is also what store_string returns on failure, so callers test the
// offset and not the length.
constexpr Slot kNullSlot{TextTable::kNone, 0};
// Shared by all empty cells. It points at byte 0 of the store, which the builders reserve as an
// empty string.
constexpr Slot kEmptySlot{0, 0};

// Decodes one cell in place: the cell starts at buf[*cur] (blanks before it
// already skipped) and its decoded text is written from buf[*out] on, which
// never runs ahead of the cursor. Both advance; the cursor ends past the
// separator that ended the cell, or on the terminator. The decoded text is
// terminated.
void parse_cell(char* buf, std::size_t* out, std::size_t* cur) {
  std::size_t p = *cur;
  std::size_t o = *out;
  bool quoted = false;
  int escape = 0;  // 0 none, 1 started, 2..3 collecting octal digits
  char collected[3] = {0, 0, 0};
  if (buf[p] == '"') {
    quoted = true;
    ++p;
  }
  // Quotes switch quoting on and off inside a cell and are dropped, so a"b c"d decodes to the
  // single cell ab cd. An unclosed quote runs to the terminator.
  while (buf[p]) {
    char c = buf[p++];
    if (escape) {
      // The one-character escapes count only right after the backslash; anything else there starts
      // a three-character octal code.
      if (escape == 1 && (c == '"' || c == '\\' || c == 'n')) {
        buf[o++] = c == 'n' ? '\n' : c;
        escape = 0;
        continue;
      }
      collected[escape - 1] = c;
      if (escape == 3) {
        // For \101 this is 64 + 0 + 1 = 65, the letter A.
        int v = 64 * (collected[0] - '0') + 8 * (collected[1] - '0') + (collected[2] - '0');
        // Wraps the value into one byte: \777 is 511 and becomes 255.
        v %= 256;
        if (v < 0) v += 256;
        buf[o++] = static_cast<char>(v);
        escape = 0;
      } else {
        ++escape;
      }
      continue;
    }
    if (quoted) {
      if (c == '"')
        quoted = false;
      else if (c == '\\')
        escape = 1;
      else
        buf[o++] = c;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\') {
      escape = 1;
    } else if (c >= 0x21 && c <= 0x7E) {
      // The exact complement of is_blank for nonzero bytes. Bytes from 0x80 up fail the test
      // whether char is signed or not, so they separate cells too.
      buf[o++] = c;
    } else {
      break;  // separator, consumed
    }
  }
  // At least the separator was read without being written, or p is on the terminator, so this NUL
  // cannot land on text still to be decoded.
  buf[o] = '\0';
  *out = o;
  *cur = p;
}

// Decodes up to limit cells of the text at buf[pos] in place, in order.
std::vector<Slot> parse_cells(char* buf, std::size_t pos, std::size_t limit) {
  std::vector<Slot> cells;
  while (cells.size() < limit) {
    while (buf[pos] && is_blank(static_cast<unsigned char>(buf[pos]))) ++pos;
    if (!buf[pos]) break;
    // The slot keeps the start of the raw cell because decoding writes from the same place. For a
    // "b c" at position 0 the slots are offset 0 length 1 and offset 2 length 3.
    const std::size_t start = pos;
    std::size_t out = pos;
    parse_cell(buf, &out, &pos);
    cells.push_back(Slot{start, out - start});
  }
  return cells;
}

// Copies one line (without its end) and returns the position after the line
// end: CR LF counts as one.
const char* copy_line(std::string* dst, const char* src) {
  // A lone CR ends a line as well, and a NUL ends the line without being stepped over.
  dst->clear();
  while (*src && !is_line_end(*src)) dst->push_back(*src++);
  if (*src == '\r') {
    ++src;
    if (*src == '\n') ++src;
  } else if (*src == '\n') {
    ++src;
  }
  return src;
}

// Silent unless new_record set a stream, so callers need no flag test of their own.
void trace(const TextTable* t, const char* fmt, auto... args) {
  if (t && t->trace) std::fprintf(t->trace, fmt, args...);
}

// The view points into the store and is invalid once that store grows. copy_using_header may pass
// it to store_string because the two belong to different tables.
std::string_view slot_text(const TextTable* t, const Slot& s) {
  if (s.offset == TextTable::kNone) return {};
  return std::string_view(t->text.data() + s.offset, s.length);
}

// Copies a string to the end of the store; its slot, or a null slot when the
// store cannot grow.
Slot store_string(TextTable* t, std::string_view s) {
  // Empty text takes no room in the store.
  if (s.empty()) return kEmptySlot;
  if (!grow_text(t, s.size() + 1)) return kNullSlot;
  const std::size_t at = t->text_used;
  std::memcpy(t->text.data() + at, s.data(), s.size());
  t->text[at + s.size()] = '\0';
  t->text_used += s.size() + 1;
  return Slot{at, s.size()};
}

// Allocation failure gives null instead of an exception, which the builders pass on.
TextTable* new_record(int flags) {
  auto* t = new (std::nothrow) TextTable();
  if (!t) return nullptr;
  t->flags = flags;
  if (flags & kTrace) t->trace = stderr;
  return t;
}

}  // namespace

// NUL is not blank, so scanning loops stop at the terminator.
bool is_blank(unsigned char c) {
  return (c >= 1 && c <= 32) || c >= 127;
}
bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}

// Makes room for n more bytes but leaves text_used alone; the caller advances it after writing. On
// failure the store and its contents are unchanged.
int grow_text(TextTable* t, std::size_t n) {
  if (!t) return 0;
  // A quarter of the range leaves room for the extra half added to the capacity below.
  const std::size_t max = std::numeric_limits<std::size_t>::max() / 4;
  if (n > max || t->text_used > max - n) return 0;
  const std::size_t need = t->text_used + n;
  if (need <= t->text_cap) return 1;
  // The spare half keeps repeated appends from resizing each time: a need of 100 reserves 150.
  const std::size_t cap = need + need / 2;
  try {
    t->text.resize(cap + 1, '\0');
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  }
  t->text_cap = cap;
  return 1;
}

// Makes room for the header, the present rows and k more. ncol must already be set, and the caller
// raises nrow itself.
int grow_cells(TextTable* t, int k) {
  if (!t || k < 0) return 0;
  const std::size_t max = std::numeric_limits<std::size_t>::max() / 4;
  const std::size_t width = static_cast<std::size_t>(t->ncol) + 1;
  const std::size_t rows = static_cast<std::size_t>(t->nrow) + 1 + static_cast<std::size_t>(k);
  // Dividing tests the product without overflowing it. With 3 columns, 2 rows and k = 1, width is
  // 4 and rows is 4, so 16 slots are needed and 24 reserved.
  if (rows > max / width) return 0;
  const std::size_t need = width * rows;
  if (need <= t->cell_cap) return 1;
  const std::size_t cap = need + need / 2;
  try {
    t->col.resize(cap + 1, kNullSlot);
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  }
  t->cell_cap = cap;
  return 1;
}

// Must agree byte for byte with write_cell, since as_table sizes its buffer and pads from this
// result. The text a b takes 3 + 2 quotes = 5, and a lone tab takes 4 + 2 = 6.
std::size_t cell_width(std::string_view s) {
  if (s.empty()) return 2;
  bool has_blank = false;
  std::size_t w = 0;
  for (unsigned char c : s) {
    if (is_blank(c)) has_blank = true;
    if (c == '\n' || c == '"' || c == '\\')
      w += 2;
    else if (c != ' ' && (is_blank(c) || c == 0))
      w += 4;
    else
      w += 1;
  }
  return has_blank ? w + 2 : w;
}

// Writes no terminator; dst needs cell_width(s) bytes. The encoding is what parse_cell undoes.
std::size_t write_cell(char* dst, std::string_view s) {
  char* p = dst;
  // A bare empty cell would vanish among the blanks when read back, so it is written as two
  // quotes.
  if (s.empty()) {
    *p++ = '"';
    *p++ = '"';
    return 2;
  }
  bool has_blank = false;
  for (unsigned char c : s)
    if (is_blank(c)) has_blank = true;
  if (has_blank) *p++ = '"';
  // Other blanks and NUL become three octal digits: a tab, 9, gives 0, 1, 1 and is written \011.
  // All three are needed because parse_cell collects exactly three.
  for (unsigned char c : s) {
    if (c == '\n') {
      *p++ = '\\';
      *p++ = 'n';
    } else if (c == ' ') {
      *p++ = ' ';
    } else if (is_blank(c) || c == 0) {
      *p++ = '\\';
      *p++ = static_cast<char>('0' + ((c >> 6) & 7));
      *p++ = static_cast<char>('0' + ((c >> 3) & 7));
      *p++ = static_cast<char>('0' + (c & 7));
    } else if (c == '"' || c == '\\') {
      *p++ = '\\';
      *p++ = static_cast<char>(c);
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  if (has_blank) *p++ = '"';
  return static_cast<std::size_t>(p - dst);
}

// A null header counts as an empty one and gives a table with no columns.
TextTable* new_from_header(const char* header, int flags) {
  TextTable* t = new_record(flags);
  if (!t) return nullptr;
  if (!header) header = "";
  trace(t, "new_from_header(\"%s\",0x%x): I^%d", header, flags, 1);
  const std::size_t len = std::strlen(header);
  // The store: the empty string, then the header, decoded in place.
  if (!grow_text(t, len + 3)) {
    free(t);
    return nullptr;
  }
  std::memcpy(t->text.data() + 1, header, len);
  // Covers byte 0, the header and two closing NULs, all of which rely on growth filling new bytes
  // with NUL. The header ab cd uses 8 bytes, with names at offsets 1 and 4.
  t->text_used = len + 3;
  // The largest limit means every name is taken.
  std::vector<Slot> names = parse_cells(t->text.data(), 1, static_cast<std::size_t>(-1));
  for (Slot& s : names)
    if (s.length == 0) s = kEmptySlot;
  if (names.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
    free(t);
    return nullptr;
  }
  t->ncol = static_cast<int>(names.size());
  trace(t, ", I->n_col=%d", t->n_col());
  trace(t, "\n");
  // Must follow the setting of ncol, from which the row width is computed.
  if (!grow_cells(t, 0)) {
    free(t);
    return nullptr;
  }
  std::copy(names.begin(), names.end(), t->col.begin());
  t->col[names.size()] = kNullSlot;
  return t;
}

TextTable* new_with_size(int rows, int cols, int flags) {
  if (rows < 0 || cols < 0) return nullptr;
  TextTable* t = new_record(flags);
  if (!t) return nullptr;
  trace(t, "new_with_size(%d,%d): I^%d\n", rows, cols, 1);
  t->ncol = cols;
  if (!grow_text(t, 3) || !grow_cells(t, rows)) {
    free(t);
    return nullptr;
  }
  t->text_used = 3;
  // Set only after grow_cells, which adds its argument to nrow; set earlier, the rows would be
  // counted twice.
  t->nrow = rows;
  // Starts at -1 so the header names begin empty too.
  for (int r = -1; r < rows; ++r) {
    const std::size_t base = t->row_base(r);
    for (int c = 0; c < cols; ++c) t->col[base + c] = kEmptySlot;
    t->col[base + cols] = kNullSlot;
  }
  return t;
}

TextTable* new_from_table(const char* text, int flags) {
  if (flags & kTrace) std::fprintf(stderr, "new_from_table(^%d,0x%x):\n", text ? 1 : 0, flags);
  // The header line must start with + and each row with |. The first line that starts otherwise
  // ends the table, and what follows is ignored.
  if (!text || text[0] != '+') return nullptr;
  std::string line;
  const char* p = copy_line(&line, text + 1);
  TextTable* t = new_from_header(line.c_str(), flags);
  // A failed header leaves t null, skips the loop and returns null.
  while (t && *p == '|') {
    p = copy_line(&line, p + 1);
    if (!add_row(t, line.c_str())) {
      free(t);
      return nullptr;
    }
  }
  return t;
}

// Reads up to and including a blank line, so tables stored one after another in a stream can be
// read by repeated calls. The stream stays open.
TextTable* new_from_file(std::FILE* stream, int flags) {
  std::string text;
  std::string line;
  bool prev_lf = false;
  bool prev_crlf = false;
  bool first = true;
  for (;;) {
    line.clear();
    int c;
    while ((c = std::fgetc(stream)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (line.empty()) break;
    // A blank line counts only if it ends in the same way as the line before it: after CR LF it
    // may be CR or CR LF, after LF only LF. Leading blanks on it are ignored.
    if (!first && (prev_lf || prev_crlf)) {
      std::size_t i = 0;
      while (i < line.size() && line[i] != '\r' && line[i] != '\n' &&
             is_blank(static_cast<unsigned char>(line[i])))
        ++i;
      std::string rest = line.substr(i);
      bool blank = prev_crlf ? (rest == "\r" || rest == "\r\n") : (rest == "\n");
      if (blank) break;
    }
    first = false;
    text += line;
    std::size_t n = line.size();
    prev_crlf = n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n';
    prev_lf = !prev_crlf && n >= 1 && line[n - 1] == '\n';
  }
  if (text.empty()) return nullptr;
  // A NUL inside the stream ends the text, as for any C text.
  return new_from_table(text.c_str(), flags);
}

// Builds a new table with the columns named in header, in that order, and leaves src untouched.
// Wanted columns that src lacks stay empty, or make the call fail under kStrict.
TextTable* copy_using_header(const TextTable* src, const char* header, int flags) {
  if (flags & kTrace)
    std::fprintf(stderr, "copy_using_header(^%d,\"%s\",0x%x):\n", src ? 1 : 0, header ? header : "",
                 flags);
  if (!src) return nullptr;
  TextTable* t = new_from_header(header, flags);
  if (!t) return nullptr;
  std::vector<int> source(static_cast<std::size_t>(t->n_col()), -1);
  std::vector<char> taken(static_cast<std::size_t>(src->n_col()), 0);
  for (int i = 0; i < t->n_col(); ++i) {
    const std::string_view want = slot_text(t, t->col[t->row_base(-1) + i]);
    for (int j = 0; j < src->n_col(); ++j) {
      // The search does not stop at a match, so the last free column of that name wins. taken lets
      // repeated names pair with different columns: a a copied from a a maps 0 to 1 and 1 to 0.
      if (!taken[j] && slot_text(src, src->col[src->row_base(-1) + j]) == want) source[i] = j;
    }
    if (source[i] >= 0) taken[source[i]] = 1;
  }
  if (flags & kStrict) {
    for (int s : source)
      if (s < 0) {
        free(t);
        return nullptr;
      }
  }
  for (int r = 0; r < src->n_row(); ++r) {
    if (!grow_cells(t, 1)) {
      free(t);
      return nullptr;
    }
    const std::size_t base = t->row_base(r);
    for (int i = 0; i < t->n_col(); ++i) {
      Slot s = kEmptySlot;
      if (source[i] >= 0) {
        s = store_string(t, slot_text(src, src->col[src->row_base(r) + source[i]]));
        if (s.offset == TextTable::kNone) {
          free(t);
          return nullptr;
        }
      }
      t->col[base + i] = s;
    }
    t->col[base + t->n_col()] = kNullSlot;
    // Raised once the row is complete, so nrow never covers unfilled slots.
    ++t->nrow;
  }
  return t;
}

TextTable* new_from_table_using_header(const char* text, const char* header, int flags) {
  if (flags & kTrace)
    std::fprintf(stderr, "new_from_table_using_header(^%d,\"%s\",0x%x):\n", text ? 1 : 0,
                 header ? header : "", flags);
  TextTable* t = new_from_table(text, flags);
  if (!t) return nullptr;
  TextTable* c = copy_using_header(t, header, flags);
  // The copy holds its own text, so the intermediate table can go even when copying failed.
  free(t);
  return c;
}

TextTable* new_from_file_using_header(std::FILE* stream, const char* header, int flags) {
  if (flags & kTrace)
    std::fprintf(stderr, "new_from_file_using_header(^%d,\"%s\",0x%x):\n", stream ? 1 : 0,
                 header ? header : "", flags);
  TextTable* t = new_from_file(stream, flags);
  if (!t) return nullptr;
  TextTable* c = copy_using_header(t, header, flags);
  free(t);
  return c;
}

// Appends one row from a line without its | marker. The line must not point into t's own store,
// which may move while growing.
int add_row(TextTable* t, const char* line) {
  if (!t) return 0;
  if (!line) line = "";
  trace(t, "add_row(^1,\"%s\"):\n", line);
  const std::size_t len = std::strlen(line);
  // Both growths come before any change, so a failure leaves the rows as they were.
  if (!grow_text(t, len + 1) || !grow_cells(t, 1)) return 0;
  // The line goes to the end of the store and its cells are decoded there.
  const std::size_t at = t->text_used;
  std::memcpy(t->text.data() + at, line, len);
  t->text[at + len] = '\0';
  t->text_used += len + 1;
  // Cells beyond n_col are dropped and missing ones become empty: with two columns, 1 2 3 keeps 1
  // and 2.
  std::vector<Slot> cells = parse_cells(t->text.data(), at, static_cast<std::size_t>(t->n_col()));
  const std::size_t base = t->row_base(t->nrow);
  for (int j = 0; j < t->n_col(); ++j) {
    Slot s = static_cast<std::size_t>(j) < cells.size() ? cells[j] : kEmptySlot;
    t->col[base + j] = s.length ? s : kEmptySlot;
  }
  t->col[base + t->n_col()] = kNullSlot;
  ++t->nrow;
  return 1;
}

// The returned text belongs to the table and lasts until the next as_table call or free.
const char* as_table(TextTable* t) {
  if (!t) return nullptr;
  trace(t, "as_table(^1): I->n_row=%d, I->n_col=%d\n", t->n_row(), t->n_col());
  const int nc = t->n_col();
  std::vector<std::size_t> width(static_cast<std::size_t>(nc), 0);
  std::size_t line = 2;  // marker and newline
  for (int j = 0; j < nc; ++j) {
    std::size_t w = 0;
    for (int r = -1; r < t->n_row(); ++r)
      w = std::max(w, cell_width(slot_text(t, t->col[t->row_base(r) + j])));
    // The extra column keeps neighbouring cells apart.
    width[j] = w + 1;
    line += width[j];
  }
  std::string out((static_cast<std::size_t>(t->n_row()) + 1) * line + 1, ' ');
  std::size_t pos = 0;
  for (int r = -1; r < t->n_row(); ++r) {
    out[pos++] = r < 0 ? '+' : '|';
    for (int j = 0; j < nc; ++j) {
      std::string_view s = slot_text(t, t->col[t->row_base(r) + j]);
      pos += width[j] - cell_width(s);  // right-aligned
      pos += write_cell(&out[pos], s);
    }
    out[pos++] = '\n';
  }
  // The blank line that new_from_file takes as the end of a table.
  out[pos++] = '\n';
  t->output = std::move(out);
  t->has_output = true;
  return t->output.c_str();
}

// Releases the table with its store and its as_table text. The trace must precede the delete
// because it reads t.
void free(TextTable* t) {
  if (!t) return;
  trace(t, "free: I->text^%d, I->col^%d, I->output^%d\n", 1, 1, t->has_output ? 1 : 0);
  delete t;
}

// Returns -1 for a null table, distinct from a table without rows.
int get_n_row(const TextTable* t) {
  return t ? t->n_row() : -1;
}
int get_n_col(const TextTable* t) {
  return t ? t->n_col() : -1;
}

// Row -1 renames a column. On failure the old cell is kept and 0 returned.
int set_cell(TextTable* t, int row, int col, const char* text) {
  if (!t || row < -1 || row >= t->n_row() || col < 0 || col >= t->n_col()) return 0;
  // The replaced text stays in the store without a reference.
  Slot s = store_string(t, text ? text : "");
  if (s.offset == TextTable::kNone) return 0;
  t->col[t->row_base(row) + col] = s;
  return 1;
}

// Returns a copy that outlives later growth. A position out of range reads the same as an empty
// cell.
std::string cell(const TextTable* t, int row, int col) {
  if (!t || row < -1 || row >= t->n_row() || col < 0 || col >= t->n_col()) return {};
  return std::string(slot_text(t, t->col[t->row_base(row) + col]));
}

}  // namespace texttable
