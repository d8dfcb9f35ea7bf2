#include "TextTable.hpp"

#include <cstring>

namespace texttable {

namespace {

const std::string kEmpty;

// Decodes one cell starting at *cur (blanks before it already skipped) and
// advances past the separator that ended it.
std::string parse_cell(const char** cur) {
  const char* p = *cur;
  std::string out;
  bool quoted = false;
  int escape = 0;  // 0 none, 1 started, 2..3 collecting octal digits
  char collected[3] = {0, 0, 0};
  if (*p == '"') {
    quoted = true;
    ++p;
  }
  while (*p) {
    char c = *p++;
    if (escape) {
      if (escape == 1 && (c == '"' || c == '\\' || c == 'n')) {
        out.push_back(c == 'n' ? '\n' : c);
        escape = 0;
        continue;
      }
      collected[escape - 1] = c;
      if (escape == 3) {
        int v = 64 * (collected[0] - '0') + 8 * (collected[1] - '0') + (collected[2] - '0');
        v %= 256;
        if (v < 0) v += 256;
        out.push_back(static_cast<char>(v));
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
        out.push_back(c);
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\') {
      escape = 1;
    } else if (c >= 0x21 && c <= 0x7E) {
      out.push_back(c);
    } else {
      break;  // separator, consumed
    }
  }
  *cur = p;
  return out;
}

std::vector<std::string> parse_cells(const char* line, std::size_t limit) {
  std::vector<std::string> cells;
  const char* p = line;
  while (cells.size() < limit) {
    while (*p && is_blank(static_cast<unsigned char>(*p))) ++p;
    if (!*p) break;
    cells.push_back(parse_cell(&p));
  }
  return cells;
}

// Copies one line (without its end) and returns the position after the line
// end: CR LF counts as one.
const char* copy_line(std::string* dst, const char* src) {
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

void trace(const TextTable* t, const char* fmt, auto... args) {
  if (t && t->trace) std::fprintf(t->trace, fmt, args...);
}

std::string cell_text(const std::string& s) {
  if (s.empty()) return "\"\"";
  bool has_blank = false;
  for (unsigned char c : s)
    if (is_blank(c)) has_blank = true;
  std::string out;
  if (has_blank) out.push_back('"');
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == ' ') {
      out.push_back(' ');
    } else if (is_blank(c) || c == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(c));
      out += buf;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (has_blank) out.push_back('"');
  return out;
}

}  // namespace

bool is_blank(unsigned char c) {
  return (c >= 1 && c <= 32) || c >= 127;
}
bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}

TextTable* new_from_header(const char* header, int flags) {
  auto* t = new TextTable();
  t->flags = flags;
  if (flags & kTrace) t->trace = stderr;
  trace(t, "new_from_header(\"%s\",0x%x): I^%d", header ? header : "", flags, 1);
  t->names = parse_cells(header ? header : "", static_cast<std::size_t>(-1));
  trace(t, ", I->n_col=%d", t->n_col());
  trace(t, "\n");
  return t;
}

TextTable* new_with_size(int rows, int cols, int flags) {
  if (rows < 0 || cols < 0) return nullptr;
  auto* t = new TextTable();
  t->flags = flags;
  if (flags & kTrace) t->trace = stderr;
  trace(t, "new_with_size(%d,%d): I^%d\n", rows, cols, 1);
  t->names.assign(static_cast<std::size_t>(cols), std::string());
  t->rows.assign(static_cast<std::size_t>(rows),
                 std::vector<std::string>(static_cast<std::size_t>(cols)));
  return t;
}

TextTable* new_from_table(const char* text, int flags) {
  if (flags & kTrace) std::fprintf(stderr, "new_from_table(^%d,0x%x):\n", text ? 1 : 0, flags);
  if (!text || text[0] != '+') return nullptr;
  std::string line;
  const char* p = copy_line(&line, text + 1);
  TextTable* t = new_from_header(line.c_str(), flags);
  while (*p == '|') {
    p = copy_line(&line, p + 1);
    add_row(t, line.c_str());
  }
  return t;
}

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

TextTable* copy_using_header(const TextTable* src, const char* header, int flags) {
  if (flags & kTrace)
    std::fprintf(stderr, "copy_using_header(^%d,\"%s\",0x%x):\n", src ? 1 : 0, header ? header : "",
                 flags);
  if (!src) return nullptr;
  TextTable* t = new_from_header(header, flags);
  std::vector<int> source(static_cast<std::size_t>(t->n_col()), -1);
  std::vector<char> taken(static_cast<std::size_t>(src->n_col()), 0);
  for (int i = 0; i < t->n_col(); ++i) {
    for (int j = 0; j < src->n_col(); ++j) {
      if (!taken[j] && src->names[j] == t->names[i]) source[i] = j;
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
  t->rows.reserve(src->rows.size());
  for (const auto& row : src->rows) {
    std::vector<std::string> out(static_cast<std::size_t>(t->n_col()));
    for (int i = 0; i < t->n_col(); ++i)
      if (source[i] >= 0) out[i] = row[source[i]];
    t->rows.push_back(std::move(out));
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

int add_row(TextTable* t, const char* line) {
  if (!t) return 0;
  trace(t, "add_row(^1,\"%s\"):\n", line ? line : "");
  std::vector<std::string> cells =
      parse_cells(line ? line : "", static_cast<std::size_t>(t->n_col()));
  cells.resize(static_cast<std::size_t>(t->n_col()));
  t->rows.push_back(std::move(cells));
  return 1;
}

const char* as_table(TextTable* t) {
  if (!t) return nullptr;
  trace(t, "as_table(^1): I->n_row=%d, I->n_col=%d\n", t->n_row(), t->n_col());
  const int nc = t->n_col();
  std::vector<std::size_t> width(static_cast<std::size_t>(nc), 0);
  for (int j = 0; j < nc; ++j) {
    std::size_t w = cell_text(t->names[j]).size();
    for (const auto& row : t->rows) w = std::max(w, cell_text(row[j]).size());
    width[j] = w + 1;
  }
  std::string out;
  auto write_row = [&](char marker, const std::vector<std::string>& cells) {
    out.push_back(marker);
    for (int j = 0; j < nc; ++j) {
      std::string s = cell_text(cells[j]);
      out.append(width[j] - s.size(), ' ');
      out += s;
    }
    out.push_back('\n');
  };
  write_row('+', t->names);
  for (const auto& row : t->rows) write_row('|', row);
  out.push_back('\n');
  t->output = std::move(out);
  t->has_output = true;
  return t->output.c_str();
}

void free(TextTable* t) {
  if (!t) return;
  trace(t, "free: I->text^%d, I->col^%d, I->output^%d\n", 1, 1, t->has_output ? 1 : 0);
  delete t;
}

int get_n_row(const TextTable* t) {
  return t ? t->n_row() : -1;
}
int get_n_col(const TextTable* t) {
  return t ? t->n_col() : -1;
}

int set_cell(TextTable* t, int row, int col, const char* text) {
  if (!t || row < -1 || row >= t->n_row() || col < 0 || col >= t->n_col()) return 0;
  std::string& dst = (row == -1) ? t->names[col] : t->rows[row][col];
  dst = text ? text : "";
  return 1;
}

const std::string& cell(const TextTable* t, int row, int col) {
  if (!t || row < -1 || row >= t->n_row() || col < 0 || col >= t->n_col()) return kEmpty;
  return row == -1 ? t->names[col] : t->rows[row][col];
}

}  // namespace texttable
