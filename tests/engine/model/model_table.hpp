// Reader of the test model tables written by tools/gen_model_table.py, and
// the step that hands them to the engine one piece at a time. Used by the
// model tests and by `tolvek_script --model TABLE`.
//
// Format: "#" comment lines; "PIECE name" starts a piece; an atom line holds
//   x y z B occ charge Z water ion vdW [U11 U22 U33 U12 U13 U23]
// (ten fields, or sixteen for an anisotropic atom). Numbers are stored as
// written, "nan" included: the engine's XMOL decides what it accepts.
#pragma once

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "core/core.hpp"
#include "model/model.hpp"

struct model_table_piece {
  std::string name;
  std::vector<double> x, y, z, b, occ, vdw, u6;
  std::vector<int> charge, atomic_number, water, ion, aniso;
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

// The rows of a stretch of the table's lines, and the pieces begun among
// them: each stretch is read on its own (side by side on the threads) and
// the stretches are then joined in order.
struct stretch {
  const char* begin = nullptr;
  const char* end = nullptr;
  model_table_piece rows;
  std::vector<std::pair<std::size_t, std::string>> starts;  // (row, name) of a PIECE line
  int nline = 0;     // lines read
  int bad_line = 0;  // the first bad line (1 = the stretch's first), 0 for none
  std::string what;  // what is wrong with it
};

inline void read_stretch(stretch& st) {
  std::vector<std::string_view> f;
  const std::string_view text(st.begin, static_cast<std::size_t>(st.end - st.begin));
  model_table_piece& p = st.rows;
  auto fail = [&](std::string what) {
    st.bad_line = st.nline;
    st.what = std::move(what);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++st.nline;
    f.clear();
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && is_blank(line[i])) ++i;
      const std::size_t w = i;
      while (i < line.size() && !is_blank(line[i])) ++i;
      if (i > w) f.push_back(line.substr(w, i - w));
    }
    if (f.empty() || f[0][0] == '#') continue;
    if (f[0] == "PIECE") {
      st.starts.emplace_back(p.x.size(), f.size() > 1 ? std::string(f[1]) : std::string());
      continue;
    }
    if (f.size() != 10 && f.size() != 16)
      return fail("an atom line needs 10 or 16 fields, found " + std::to_string(f.size()));
    double d[10];
    int n[4];
    for (int k : {0, 1, 2, 3, 4, 9})
      if (!parse_double(f[static_cast<size_t>(k)], &d[k]))
        return fail("field " + std::to_string(k + 1) + " is not a number: " +
                    std::string(f[static_cast<size_t>(k)]));
    for (int k = 0; k < 4; ++k)
      if (!parse_int(f[static_cast<size_t>(5 + k)], &n[k]))
        return fail("field " + std::to_string(k + 6) + " is not an integer: " +
                    std::string(f[static_cast<size_t>(5 + k)]));
    double u[6] = {0, 0, 0, 0, 0, 0};
    const bool aniso = f.size() == 16;
    if (aniso)
      for (int k = 0; k < 6; ++k)
        if (!parse_double(f[static_cast<size_t>(10 + k)], &u[k]))
          return fail("U term " + std::to_string(k + 1) + " is not a number: " +
                      std::string(f[static_cast<size_t>(10 + k)]));
    p.x.push_back(d[0]);
    p.y.push_back(d[1]);
    p.z.push_back(d[2]);
    p.b.push_back(d[3]);
    p.occ.push_back(d[4]);
    p.vdw.push_back(d[9]);
    p.charge.push_back(n[0]);
    p.atomic_number.push_back(n[1]);
    p.water.push_back(n[2]);
    p.ion.push_back(n[3]);
    p.aniso.push_back(aniso ? 1 : 0);
    p.u6.insert(p.u6.end(), u, u + 6);
  }
}

// Rows [r0, r1) of `from` appended to `to`.
inline void append_rows(model_table_piece& to, const model_table_piece& from, std::size_t r0,
                        std::size_t r1) {
  auto add = [&](auto& dst, const auto& src, std::size_t width) {
    dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(r0 * width),
               src.begin() + static_cast<std::ptrdiff_t>(r1 * width));
  };
  add(to.x, from.x, 1);
  add(to.y, from.y, 1);
  add(to.z, from.z, 1);
  add(to.b, from.b, 1);
  add(to.occ, from.occ, 1);
  add(to.vdw, from.vdw, 1);
  add(to.u6, from.u6, 6);
  add(to.charge, from.charge, 1);
  add(to.atomic_number, from.atomic_number, 1);
  add(to.water, from.water, 1);
  add(to.ion, from.ion, 1);
  add(to.aniso, from.aniso, 1);
}

// The table's lines are read in stretches of about this many bytes.
constexpr std::size_t kStretchBytes = 64 * 1024;

}  // namespace model_table_detail

// Reads `path` into `out`. On failure returns false with the file, the line
// number and what is wrong in `error` (the first bad line of the file).
inline bool read_model_table(const std::string& path, model_table& out, std::string& error) {
  using namespace model_table_detail;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open model table";
    return false;
  }
  // The whole file at once: its size, then one read (a stream that cannot
  // tell its size is read to its end).
  std::string text;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0 && in) {
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), size);
    text.resize(static_cast<std::size_t>(in.gcount()));
  } else {
    in.clear();
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  out.pieces.clear();
  std::vector<stretch> stretches;
  const char* const end = text.data() + text.size();
  for (const char* b = text.data(); b < end;) {
    const char* e = end;
    if (static_cast<std::size_t>(end - b) > kStretchBytes) {
      const void* nl = std::memchr(b + kStretchBytes, '\n',
                                   static_cast<std::size_t>(end - b) - kStretchBytes);
      e = nl ? static_cast<const char*>(nl) + 1 : end;
    }
    stretches.emplace_back();
    stretches.back().begin = b;
    stretches.back().end = e;
    b = e;
  }
  tq_parallel_for(static_cast<long>(stretches.size()), 1, [&](long s0, long s1) {
    for (long s = s0; s < s1; ++s) read_stretch(stretches[static_cast<std::size_t>(s)]);
  });
  int lineno = 0;
  for (const stretch& st : stretches) {
    std::size_t row = 0;
    auto take = [&](std::size_t upto) {
      if (upto == row) return;
      if (out.pieces.empty()) out.pieces.emplace_back();
      append_rows(out.pieces.back(), st.rows, row, upto);
      row = upto;
    };
    for (const auto& [at, name] : st.starts) {
      take(at);
      out.pieces.emplace_back();
      out.pieces.back().name = name;
    }
    take(st.rows.x.size());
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
