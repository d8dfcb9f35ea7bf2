// Reader of the test model tables written by tools/gen_model_table.py, and
// the step that hands them to the engine one piece at a time. Used by the
// model tests and by `tolvek_script --model TABLE`.
//
// Format: "#" comment lines; "PIECE name" starts a piece; an atom line holds
//   x y z B occ charge Z water ion vdW [U11 U22 U33 U12 U13 U23]
// (ten fields, or sixteen for an anisotropic atom). Numbers are stored as
// written, "nan" included: the engine's XMOL decides what it accepts.
#pragma once

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/refl_internal.hpp"

// The columns' allocator leaves the elements a resize adds unwritten: the
// reader's threads write every atom's values, and so take the columns' fresh
// pages side by side instead of the reader's thread zeroing them first.
template <class T>
struct table_column_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = table_column_allocator<U>;
  };
  table_column_allocator() = default;
  template <class U>
  table_column_allocator(const table_column_allocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using table_column = std::vector<T, table_column_allocator<T>>;

struct model_table_piece {
  std::string name;
  table_column<double> x, y, z, b, occ, vdw, u6;
  table_column<int> charge, atomic_number, water, ion, aniso;
  int natom() const { return static_cast<int>(x.size()); }
};

struct model_table {
  std::vector<model_table_piece> pieces;
  int natom() const {
    int n = 0;
    for (const auto& p : pieces) n += p.natom();
    return n;
  }
};

namespace model_table_detail {

// A token as strtod reads it whole. Plain decimals go through from_chars
// (the same nearest double, without the locale and the copy); anything else
// (a sign '+', "nan", hexadecimal, a number out of range) through strtod.
inline bool parse_double(std::string_view s, double* v) {
  const char* b = s.data();
  const char* e = b + s.size();
  const auto r = std::from_chars(b, e, *v);
  if (r.ec == std::errc() && r.ptr == e) return true;
  const std::string t(s);
  char* end = nullptr;
  *v = std::strtod(t.c_str(), &end);
  return end != t.c_str() && *end == '\0';
}

inline bool parse_int(std::string_view s, int* v) {
  const char* b = s.data();
  const char* e = b + s.size();
  const auto r = std::from_chars(b, e, *v);
  if (r.ec == std::errc() && r.ptr == e) return true;
  const std::string t(s);
  const char* c = t.c_str();
  char* end = nullptr;
  errno = 0;
  const long x = std::strtol(c, &end, 10);
  if (end == c || *end != '\0' || errno == ERANGE || x < INT_MIN || x > INT_MAX) return false;
  *v = static_cast<int>(x);
  return true;
}

// The blanks that separate words, as a stream's >> skips them.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words of a line, as a stream's >> reads them.
inline void split_words(std::string_view line, std::vector<std::string_view>& f) {
  f.clear();
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t w = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > w) f.push_back(line.substr(w, i - w));
  }
}

// The next line of [q, end) (without its newline); q moves past it.
inline std::string_view next_line(const char*& q, const char* end) {
  const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(end - q));
  const char* e = nl ? static_cast<const char*>(nl) : end;
  const std::string_view line(q, static_cast<std::size_t>(e - q));
  q = nl ? e + 1 : end;
  return line;
}

// A stretch of the table's lines: those that begin in its bytes. The
// stretches are looked at side by side twice: first for their lines, atom
// lines and PIECE lines (so that every atom's piece and place are known),
// then for the atoms' numbers, written straight into their pieces.
struct stretch {
  const char* begin = nullptr;
  const char* end = nullptr;
  int nline = 0, natom = 0;
  std::vector<std::pair<int, std::string>> starts;  // (atoms before it, name) of a PIECE line
  int first_atom = 0;                               // atoms of the stretches before
  int bad_line = 0;  // the first bad line (1 = the stretch's first), 0 for none
  std::string what;  // what is wrong with it
};

// What a line is, from its first word: nothing (blank, or a "#" comment), a
// PIECE line or an atom line; *rest is the line from that word on.
enum class line_kind { none, piece, atom };

inline line_kind kind_of(std::string_view line, std::string_view* rest) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  *rest = line.substr(i);
  if (rest->empty() || rest->front() == '#') return line_kind::none;
  const bool piece = rest->starts_with("PIECE") && (rest->size() == 5 || is_blank((*rest)[5]));
  return piece ? line_kind::piece : line_kind::atom;
}

// The survey splits only PIECE lines, for their names.
inline void survey_stretch(stretch& st) {
  std::vector<std::string_view> f;
  for (const char* q = st.begin; q < st.end;) {
    std::string_view rest;
    const line_kind kind = kind_of(next_line(q, st.end), &rest);
    ++st.nline;
    if (kind == line_kind::atom) {
      ++st.natom;
    } else if (kind == line_kind::piece) {
      split_words(rest, f);
      st.starts.emplace_back(st.natom, f.size() > 1 ? std::string(f[1]) : std::string());
    }
  }
}

// The atoms of a stretch into their pieces: `first` holds each piece's first
// atom (in file order), `pieces` is sized.
inline void read_stretch(stretch& st, const std::vector<int>& first,
                         std::vector<model_table_piece>& pieces) {
  std::vector<std::string_view> f;
  int line = 0, atom = st.first_atom;
  auto fail = [&](std::string what) {
    st.bad_line = line;
    st.what = std::move(what);
  };
  for (const char* q = st.begin; q < st.end;) {
    std::string_view rest;
    const line_kind kind = kind_of(next_line(q, st.end), &rest);
    ++line;
    if (kind != line_kind::atom) continue;
    split_words(rest, f);
    if (f.size() != 10 && f.size() != 16)
      return fail("an atom line needs 10 or 16 fields, found " + std::to_string(f.size()));
    double d[10];
    int n[4];
    for (int k : {0, 1, 2, 3, 4, 9})
      if (!parse_double(f[static_cast<size_t>(k)], &d[k]))
        return fail("field " + std::to_string(k + 1) +
                    " is not a number: " + std::string(f[static_cast<size_t>(k)]));
    for (int k = 0; k < 4; ++k)
      if (!parse_int(f[static_cast<size_t>(5 + k)], &n[k]))
        return fail("field " + std::to_string(k + 6) +
                    " is not an integer: " + std::string(f[static_cast<size_t>(5 + k)]));
    double u[6] = {0, 0, 0, 0, 0, 0};
    const bool aniso = f.size() == 16;
    if (aniso)
      for (int k = 0; k < 6; ++k)
        if (!parse_double(f[static_cast<size_t>(10 + k)], &u[k]))
          return fail("U term " + std::to_string(k + 1) +
                      " is not a number: " + std::string(f[static_cast<size_t>(10 + k)]));
    // The last piece that begins at or before this atom holds it.
    const auto at = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), atom) -
                                             first.begin() - 1);
    model_table_piece& p = pieces[at];
    const auto i = static_cast<std::size_t>(atom - first[at]);
    p.x[i] = d[0];
    p.y[i] = d[1];
    p.z[i] = d[2];
    p.b[i] = d[3];
    p.occ[i] = d[4];
    p.vdw[i] = d[9];
    p.charge[i] = n[0];
    p.atomic_number[i] = n[1];
    p.water[i] = n[2];
    p.ion[i] = n[3];
    p.aniso[i] = aniso ? 1 : 0;
    std::copy(u, u + 6, p.u6.begin() + static_cast<std::ptrdiff_t>(6 * i));
    ++atom;
  }
}

// The table's lines are read in stretches of about this many bytes.
constexpr std::size_t kStretchBytes = 32 * 1024;

}  // namespace model_table_detail

// Reads `path` into `out`. On failure returns false with the file, the line
// number and what is wrong in `error` (the first bad line of the file).
inline bool read_model_table(const std::string& path, model_table& out, std::string& error) {
  using namespace model_table_detail;
  // The file mapped (its pages are the system's file cache: no copy, no
  // fresh memory) or, when it is not a regular file, read to its end.
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    error = path + ": cannot open or read model table";
    return false;
  }
  const tq_text_bytes text(fp);
  const bool unread = std::ferror(fp) != 0;
  std::fclose(fp);
  if (unread) {
    error = path + ": cannot open or read model table";
    return false;
  }
  out.pieces.clear();
  // Stretch s holds the lines that begin in bytes [s, s + 1) x kStretchBytes;
  // each finds its own first line.
  const char* const begin = text.begin();
  const char* const end = text.end();
  const std::size_t nbyte = text.size();
  std::vector<stretch> stretches((nbyte + kStretchBytes - 1) / kStretchBytes);
  auto line_start_from = [&](std::size_t at) -> const char* {
    if (at == 0) return begin;
    if (at >= nbyte) return end;
    const void* nl = std::memchr(begin + at - 1, '\n', nbyte - at + 1);
    return nl ? static_cast<const char*>(nl) + 1 : end;
  };
  tq_parallel_for(static_cast<long>(stretches.size()), 1, [&](long s0, long s1) {
    for (long s = s0; s < s1; ++s) {
      stretch& st = stretches[static_cast<std::size_t>(s)];
      st.begin = line_start_from(static_cast<std::size_t>(s) * kStretchBytes);
      st.end = std::max(st.begin, line_start_from(static_cast<std::size_t>(s + 1) * kStretchBytes));
      survey_stretch(st);
    }
  });
  // The pieces, each with its first atom, in file order: atoms before any
  // PIECE line make a piece without a name.
  std::vector<int> first;
  int natom = 0;
  for (stretch& st : stretches) {
    st.first_atom = natom;
    for (const auto& [before, name] : st.starts) {
      if (out.pieces.empty() && natom + before > 0) {
        out.pieces.emplace_back();
        first.push_back(0);
      }
      out.pieces.emplace_back();
      out.pieces.back().name = name;
      first.push_back(natom + before);
    }
    natom += st.natom;
  }
  if (out.pieces.empty() && natom > 0) {
    out.pieces.emplace_back();
    first.push_back(0);
  }
  for (std::size_t k = 0; k < out.pieces.size(); ++k) {
    const auto n =
        static_cast<std::size_t>((k + 1 < first.size() ? first[k + 1] : natom) - first[k]);
    model_table_piece& p = out.pieces[k];
    for (auto* v : {&p.x, &p.y, &p.z, &p.b, &p.occ, &p.vdw}) v->resize(n);
    for (auto* v : {&p.charge, &p.atomic_number, &p.water, &p.ion, &p.aniso}) v->resize(n);
    p.u6.resize(6 * n);
  }
  tq_parallel_for(static_cast<long>(stretches.size()), 1, [&](long s0, long s1) {
    for (long s = s0; s < s1; ++s)
      read_stretch(stretches[static_cast<std::size_t>(s)], first, out.pieces);
  });
  int lineno = 0;
  for (const stretch& st : stretches) {
    if (st.bad_line > 0) {
      error = path + " line " + std::to_string(lineno + st.bad_line) + ": " + st.what;
      return false;
    }
    lineno += st.nline;
  }
  if (out.natom() == 0) {
    error = path + ": no atoms in the model table";
    return false;
  }
  return true;
}

// Adds every non-empty piece of the table to the engine's input model.
inline void add_model_table(const model_table& t) {
  for (const model_table_piece& p : t.pieces) {
    if (p.natom() == 0) continue;
    tq_add_xmodel_piece(p.natom(), p.x.data(), p.y.data(), p.z.data(), p.b.data(), p.occ.data(),
                        p.charge.data(), p.atomic_number.data(), p.water.data(), p.ion.data(),
                        p.vdw.data(), p.aniso.data(), p.u6.data());
  }
}
