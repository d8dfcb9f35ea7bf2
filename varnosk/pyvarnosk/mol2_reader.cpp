// MOL2 reading: the first molecule's heavy atoms and the bonds between them.
#include "pose_rmsd.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace varnosk {

namespace {

// Longest line we accept. Real MOL2 lines are short; the cap only keeps a
// binary or garbage file from being pulled into memory as one "line".
constexpr std::size_t kMaxLine = 1 << 20;
// Largest coordinate magnitude accepted, in the file's units (angstroms).
constexpr double kMaxCoordinate = 1e7;

enum class LineRead { ok, end, too_long };

// Whole lines, without their line ends ("\r\n" and "\n" both end a line),
// read through a block buffer: one library call per block, not per byte.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}

  LineRead next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        len_ = std::fread(buf_, 1, sizeof buf_, f_);
        pos_ = 0;
        if (len_ == 0) break;
      }
      any = true;
      const char* start = buf_ + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
      if (line.size() + take > kMaxLine) return LineRead::too_long;
      line.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        break;
      }
    }
    if (!any) return LineRead::end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::ok;
  }

 private:
  std::FILE* f_;
  char buf_[1 << 14];
  std::size_t pos_ = 0, len_ = 0;
};

bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The first `max_fields` blank- or tab-separated fields. The line end is not
// part of any field, so the last field of a line compares like any other.
void split_fields(std::string_view line, std::size_t max_fields,
                  std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size() && out.size() < max_fields) {
    while (i < line.size() && is_blank_char(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank_char(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (!is_blank_char(c)) return false;
  return true;
}

// A section header, compared without trailing blanks.
std::string_view header_of(std::string_view line) {
  while (!line.empty() && is_blank_char(line.back())) line.remove_suffix(1);
  return line;
}

bool parse_int(std::string_view s, int32_t& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parse_coordinate(std::string_view s, double& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() && std::isfinite(v);
}

// Message texts quote file content: keep them short, and plain ASCII so the
// message itself always decodes, whatever bytes the file holds.
std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x20 && u < 0x7f ? c : '?';
  }
  if (s.size() > 40) out += "...";
  return out + "'";
}

// "Query file" or "Query file 'path'": the file as messages name it.
std::string file_words(const char* label, const std::string& name) {
  std::string out = std::string(label) + " file";
  if (!name.empty()) out += " '" + name + "'";
  return out;
}

std::string at_line(const char* label, long line_no) {
  return std::string("Error: ") + label + " file line " + std::to_string(line_no) + ": ";
}

}  // namespace

const std::string* PoseMolecule::bond(int i, int j) const {
  for (const BondCell& c : bond_types[static_cast<std::size_t>(i)]) {
    if (c.atom == j) return &c.type;
    if (c.atom > j) break;
  }
  return nullptr;
}

namespace {

enum class Section { before, molecule, atoms, after_atoms, bonds, done };

// The reading pass over one MOL2 file, in named steps: the section headers,
// the molecule record's counts, atom lines, bond lines and the final checks.
// A step that finds a problem fills `problem` and returns false.
struct Mol2Pass {
  const char* label;
  PoseMolecule& mol;
  std::string& problem;
  Section s = Section::before;
  long line_no = 0;
  int molecule_line = 0;  // lines read inside the first MOLECULE section
  long declared_atoms = -1, declared_bonds = -1;
  long atom_lines = 0, bond_lines = 0;
  bool saw_bond_header = false;
  bool saw_mol2_record = false;  // a MOLECULE or ATOM header: the file is MOL2
  std::unordered_map<int32_t, int> index_of_id{};  // first heavy atom of each id
  std::map<std::pair<int, int>, std::string> cells{};
  std::vector<std::string_view> f{};

  bool fail(const std::string& what) {
    problem = at_line(label, line_no) + what;
    return false;
  }

  // A line starting with '@': the section it opens.
  void header(std::string_view line) {
    std::string_view h = header_of(line);
    if (h == "@<TRIPOS>MOLECULE") ++mol.molecules;
    if (s == Section::done) return;
    if (h == "@<TRIPOS>MOLECULE" || h == "@<TRIPOS>ATOM") saw_mol2_record = true;
    if (s == Section::before) {
      if (h == "@<TRIPOS>MOLECULE")
        s = Section::molecule;
      else if (h == "@<TRIPOS>ATOM")
        s = Section::atoms;
    } else if (s == Section::molecule) {
      s = h == "@<TRIPOS>ATOM" ? Section::atoms : Section::before;
    } else if (s == Section::atoms || s == Section::after_atoms || s == Section::bonds) {
      // Only the first molecule is read: its bond section is the first BOND
      // header after the atoms and before the next molecule. Other sections
      // in between (e.g. atom attributes) are passed over.
      if (h == "@<TRIPOS>BOND" && !saw_bond_header) {
        s = Section::bonds;
        saw_bond_header = true;
      } else if (h == "@<TRIPOS>MOLECULE" || h == "@<TRIPOS>ATOM") {
        s = Section::done;
      } else {
        s = Section::after_atoms;
      }
    }
  }

  // Second line of the molecule record: atom and bond counts. They are used
  // only to notice a truncated file, so an unreadable line is no error.
  void molecule_record(std::string_view line) {
    if (++molecule_line != 2) return;
    split_fields(line, 2, f);
    int32_t v = 0;
    if (f.size() >= 1 && parse_int(f[0], v) && v >= 0) declared_atoms = v;
    if (f.size() >= 2 && parse_int(f[1], v) && v >= 0) declared_bonds = v;
  }

  bool atom(std::string_view line) {
    split_fields(line, 6, f);
    ++atom_lines;
    if (f.size() < 6) return fail("atom line has fewer than 6 fields.");
    int32_t id = 0;
    if (!parse_int(f[0], id)) return fail("atom id " + quoted(f[0]) + " is not an integer.");
    double xyz[3];
    for (int k = 0; k < 3; ++k) {
      if (!parse_coordinate(f[2 + k], xyz[k]))
        return fail("coordinate " + quoted(f[2 + k]) + " is not a number.");
      // No pose is a millimetre wide; far larger values would overflow the
      // squared distances of the search.
      if (std::fabs(xyz[k]) > kMaxCoordinate)
        return fail("coordinate " + quoted(f[2 + k]) + " is out of range.");
    }
    std::string_view type = f[5];
    std::string element(type.substr(0, type.find('.')));
    // Hydrogens are recognised by element: H, H.spc, H.t3p alike.
    if (element == "H") return true;
    int k = mol.n++;
    mol.elements.push_back(std::move(element));
    mol.coords.insert(mol.coords.end(), xyz, xyz + 3);
    mol.ids.push_back(id);
    index_of_id.emplace(id, k);  // keeps the first atom of a repeated id
    return true;
  }

  bool bond(std::string_view line) {
    split_fields(line, 4, f);
    ++bond_lines;
    if (f.size() < 4) return fail("bond line has fewer than 4 fields.");
    int32_t ids[2];
    for (int k = 0; k < 2; ++k)
      if (!parse_int(f[1 + k], ids[k]))
        return fail("bond atom id " + quoted(f[1 + k]) + " is not an integer.");
    auto a = index_of_id.find(ids[0]);
    auto b = index_of_id.find(ids[1]);
    // Bonds to hydrogens, or to ids that name no atom, are dropped.
    if (a == index_of_id.end() || b == index_of_id.end()) return true;
    if (a->second == b->second)
      return fail("bond joins atom " + std::to_string(ids[0]) + " to itself.");
    std::string type(f[3]);
    cells[{b->second, a->second}] = type;
    cells[{a->second, b->second}] = std::move(type);
    return true;
  }

  // The counts the molecule record declares agree with the lines read.
  bool counts_agree() {
    const bool saw_atoms = s != Section::before && s != Section::molecule;
    if (saw_atoms && declared_atoms >= 0 && atom_lines != declared_atoms) {
      problem = std::string("Error: ") + label + " file lists " + std::to_string(atom_lines) +
                " atoms but its molecule record declares " + std::to_string(declared_atoms) + ".";
      return false;
    }
    if (saw_atoms && declared_bonds >= 0 && declared_atoms >= 0 && bond_lines != declared_bonds) {
      problem = std::string("Error: ") + label + " file lists " + std::to_string(bond_lines) +
                " bonds but its molecule record declares " + std::to_string(declared_bonds) + ".";
      return false;
    }
    return true;
  }

  // The bond cells, per atom, in map order: rows, then columns, ascending.
  void store_bonds() {
    mol.bond_types.assign(static_cast<std::size_t>(mol.n), {});
    for (auto& [ij, type] : cells)
      mol.bond_types[static_cast<std::size_t>(ij.first)].push_back({ij.second, std::move(type)});
  }
};

}  // namespace

bool read_mol2_molecule(std::FILE* file, const char* label, PoseMolecule& mol,
                        std::string& problem, const std::string& name) {
  mol = PoseMolecule{};
  // A folder opens for reading but fails on the first read: name it for what
  // it is rather than report a read error.
  struct stat st;
  if (::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    problem = "Error: " + file_words(label, name) + " is a directory, not a MOL2 file.";
    return false;
  }
  Mol2Pass pass{label, mol, problem};
  std::string line;
  LineReader reader(file);
  for (;;) {
    LineRead r = reader.next(line);
    if (r == LineRead::end) break;
    ++pass.line_no;
    // Lines after the first molecule are looked at only for MOLECULE records.
    if (r == LineRead::too_long && pass.s == Section::done) continue;
    if (r == LineRead::too_long)
      return pass.fail("line longer than " + std::to_string(kMaxLine) + " bytes.");
    if (!line.empty() && line[0] == '@') {
      pass.header(line);
      continue;
    }
    // After the first molecule only the MOLECULE records are counted.
    if (pass.s == Section::done) continue;
    if (pass.s == Section::molecule) {
      pass.molecule_record(line);
      continue;
    }
    if (pass.s != Section::atoms && pass.s != Section::bonds) continue;
    if (is_blank_line(line)) continue;
    if (!(pass.s == Section::atoms ? pass.atom(line) : pass.bond(line))) return false;
  }
  if (std::ferror(file)) {
    int code = std::ferror(file);
    std::fprintf(stderr, "Error %d while reading in file.\n", code);
    problem = std::string("Error: ") + label + " file could not be read.";
    return false;
  }
  // A PDB, mmCIF or other text has neither record: without this check it
  // would read as a molecule of no atoms and be reported as a count mismatch.
  if (!pass.saw_mol2_record) {
    problem = "Error: " + file_words(label, name) +
              " is not a MOL2 file: it has no @<TRIPOS>MOLECULE or @<TRIPOS>ATOM record.";
    return false;
  }
  if (!pass.counts_agree()) return false;
  pass.store_bonds();
  return true;
}

int32_t count_heavy_atoms(std::FILE* file) {
  PoseMolecule mol;
  std::string problem;
  const bool ok = read_mol2_molecule(file, "Count", mol, problem);
  std::clearerr(file);
  std::rewind(file);
  return ok ? mol.n : -1;
}

}  // namespace varnosk
