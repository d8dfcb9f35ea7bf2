#include "waters.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "assembly/assembly.hpp"
#include "assembly/host_api.hpp"

namespace tolvek {

namespace {

placed_waters* g_capture = nullptr;

// The engine's call at the end of every XWAT ADD: the waters of that ADD are
// the last `n` water ordinals of the atom system.
void capture_after_add() {
  if (!g_capture) return;
  placed_waters& out = *g_capture;
  out.added = true;
  out.waters.clear();
  int n = 0, total = 0;
  tq_count_placed_waters(&n);
  tq_count_waters(&total);
  for (int q = 0; q < n; ++q) {
    int k = total - n + 1 + q;
    placed_water w{};
    tq_get_oxygen_coord(&k, &w.x, &w.y, &w.z);
    tq_get_oxygen_temp(&k, &w.b);
    tq_get_oxygen_occ(&k, &w.occ);
    tq_get_oxygen_atomic_num(&k, &w.atomic_number);
    char residue[5], atom[4];
    tq_get_oxygen_names(&k, residue, atom, &w.chain);
    w.residue = residue;
    w.atom = atom;
    out.waters.push_back(w);
  }
  const tqcell* cell = tq_get_tqcell();
  for (int i = 0; i < 6; ++i) out.cell[i] = cell ? cell->cell[i] : 0.0;
  const tqspg* spg = tq_get_tqspg();
  out.space_group.clear();
  if (spg) out.space_group = !spg->full_spg_name.empty() ? spg->full_spg_name : spg->user_spg_name;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void add(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void add(std::string& out, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

std::string element_of(const placed_water& w) {
  const int z = w.atomic_number >= 0 && w.atomic_number < 104 ? w.atomic_number : 0;
  return z > 0 ? tq_element_symbols[z] : "";
}

bool fits(double v, double lo, double hi) {
  return std::isfinite(v) && v > lo && v < hi;
}

bool pdb_text(const placed_waters& p, std::string& t, std::string& error) {
  const double* c = p.cell;
  if (p.space_group.size() > 11) {
    error = "the space group name \"" + p.space_group + "\" does not fit the CRYST1 record";
    return false;
  }
  add(t, "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f %-11s\n", c[0], c[1], c[2], c[3], c[4], c[5],
      p.space_group.c_str());
  int serial = 0;
  for (const placed_water& w : p.waters) {
    ++serial;
    if (serial > 9999) {
      error = "more than 9999 waters do not fit PDB residue numbers; write mmCIF (.cif)";
      return false;
    }
    if (w.residue.size() > 3) {
      error = "the residue name " + w.residue + " does not fit PDB's three columns; write mmCIF "
              "(.cif)";
      return false;
    }
    if (!fits(w.x, -1000, 10000) || !fits(w.y, -1000, 10000) || !fits(w.z, -1000, 10000) ||
        !fits(w.b, -100, 1000) || !fits(w.occ, -10, 100)) {
      error = "water " + std::to_string(serial) + " has a coordinate, B or occupancy that does "
              "not fit PDB's columns; write mmCIF (.cif)";
      return false;
    }
    std::string el = element_of(w);
    for (char& ch : el) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // An atom name shorter than four characters starts in the second column
    // of its field when its element has one letter.
    const std::string name = w.atom.size() < 4 && el.size() < 2 ? " " + w.atom : w.atom;
    add(t, "HETATM%5d %-4.4s %3.3s %c%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2.2s\n", serial,
        name.c_str(), w.residue.c_str(), w.chain, serial, w.x, w.y, w.z, w.occ, w.b, el.c_str());
  }
  add(t, "END\n");
  return true;
}

// A CIF value: bare when it can be, else quoted.
std::string cif_value(const std::string& s) {
  if (s.empty()) return "''";
  bool bare = s != "." && s != "?" && std::string("_#$'\"[];").find(s[0]) == std::string::npos;
  for (char c : s) bare = bare && std::isgraph(static_cast<unsigned char>(c));
  const std::string l = lower(s);
  for (const char* reserved : {"data_", "loop_", "save_", "global_", "stop_"})
    bare = bare && l.rfind(reserved, 0) != 0;
  if (bare) return s;
  return s.find('\'') == std::string::npos ? "'" + s + "'" : "\"" + s + "\"";
}

bool mmcif_text(const placed_waters& p, std::string& t) {
  const double* c = p.cell;
  t += "data_tolvek_waters\n";
  t += "# waters placed by the last XWAT ADD of a tolvek run\n";
  add(t, "_cell.length_a %.4f\n_cell.length_b %.4f\n_cell.length_c %.4f\n", c[0], c[1], c[2]);
  add(t, "_cell.angle_alpha %.4f\n_cell.angle_beta %.4f\n_cell.angle_gamma %.4f\n", c[3], c[4],
      c[5]);
  t += "_symmetry.space_group_name_H-M " + cif_value(p.space_group) + "\n";
  if (p.waters.empty()) return true;
  t += "loop_\n";
  for (const char* tag :
       {"group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id",
        "label_asym_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y", "Cartn_z",
        "occupancy", "B_iso_or_equiv", "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num"})
    t += std::string("_atom_site.") + tag + "\n";
  int serial = 0;
  for (const placed_water& w : p.waters) {
    ++serial;
    const std::string el = element_of(w);
    const std::string chain = cif_value(std::string(1, w.chain));
    t += "HETATM " + std::to_string(serial) + " " + (el.empty() ? "?" : el) + " " +
         cif_value(w.atom) + " . " + cif_value(w.residue) + " " + chain + " . ? ";
    add(t, "%.6f %.6f %.6f %.4f %.4f ", w.x, w.y, w.z, w.occ, w.b);
    t += std::to_string(serial) + " " + chain + " 1\n";
  }
  return true;
}

}  // namespace

bool waters_format_of(const std::string& path, waters_format& format) {
  const std::string l = lower(path);
  if (ends_with(l, ".pdb") || ends_with(l, ".ent")) {
    format = waters_format::pdb;
    return true;
  }
  if (ends_with(l, ".cif") || ends_with(l, ".mmcif")) {
    format = waters_format::mmcif;
    return true;
  }
  return false;
}

void capture_placed_waters(placed_waters* into) {
  g_capture = into;
  tq_set_waters_placed_hook(into ? &capture_after_add : nullptr);
}

bool waters_text(const placed_waters& w, waters_format format, std::string& text,
                 std::string& error) {
  text.clear();
  return format == waters_format::pdb ? pdb_text(w, text, error) : mmcif_text(w, text);
}

bool write_whole_file(const std::string& path, const std::string& text, std::string& error) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (!ok) error = "cannot write " + tmp + ": " + std::strerror(errno);
  if (ok) {
    // mkstemp makes the file private; give it the permissions any new file
    // of this user gets.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
      ok = false;
      error = "cannot set the permissions of " + tmp + ": " + std::strerror(errno);
    }
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    error = "cannot write " + tmp + ": " + std::strerror(errno);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = "cannot write " + tmp + ": " + std::strerror(errno);
  }
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace tolvek
