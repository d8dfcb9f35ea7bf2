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
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

inline bool parse_double(const std::string& s, double* v) {
  const char* c = s.c_str();
  char* end = nullptr;
  *v = std::strtod(c, &end);
  return end != c && *end == '\0';
}

inline bool parse_int(const std::string& s, int* v) {
  const char* c = s.c_str();
  char* end = nullptr;
  errno = 0;
  const long r = std::strtol(c, &end, 10);
  if (end == c || *end != '\0' || errno == ERANGE || r < INT_MIN || r > INT_MAX) return false;
  *v = static_cast<int>(r);
  return true;
}

}  // namespace model_table_detail

// Reads `path` into `out`. On failure returns false with the file, the line
// number and what is wrong in `error`.
inline bool read_model_table(const std::string& path, model_table& out, std::string& error) {
  using namespace model_table_detail;
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot open model table";
    return false;
  }
  out.pieces.clear();
  std::string line;
  int lineno = 0;
  auto fail = [&](const std::string& what) {
    error = path + " line " + std::to_string(lineno) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.empty() || f[0][0] == '#') continue;
    if (f[0] == "PIECE") {
      out.pieces.emplace_back();
      out.pieces.back().name = f.size() > 1 ? f[1] : "";
      continue;
    }
    if (f.size() != 10 && f.size() != 16)
      return fail("an atom line needs 10 or 16 fields, found " + std::to_string(f.size()));
    if (out.pieces.empty()) out.pieces.emplace_back();
    model_table_piece& p = out.pieces.back();
    double d[10];
    int n[4];
    for (int k : {0, 1, 2, 3, 4, 9})
      if (!parse_double(f[static_cast<size_t>(k)], &d[k]))
        return fail("field " + std::to_string(k + 1) + " is not a number: " + f[k]);
    for (int k = 0; k < 4; ++k)
      if (!parse_int(f[static_cast<size_t>(5 + k)], &n[k]))
        return fail("field " + std::to_string(k + 6) + " is not an integer: " + f[5 + k]);
    double u[6] = {0, 0, 0, 0, 0, 0};
    const bool aniso = f.size() == 16;
    if (aniso)
      for (int k = 0; k < 6; ++k)
        if (!parse_double(f[static_cast<size_t>(10 + k)], &u[k]))
          return fail("U term " + std::to_string(k + 1) + " is not a number: " + f[10 + k]);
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
