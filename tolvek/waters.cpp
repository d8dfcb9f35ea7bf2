/*
 * Takes a snapshot of the waters an XWAT ADD has placed and turns it into PDB or mmCIF text. The
 * two halves meet only in the placed_waters object: the hook fills it from the engine during the
 * run, and waters_text reads it later without calling for engine state, so it works after the
 * engine is gone. Both writers append to a string and report the first value that does not fit,
 * and waters_text then discards the partial text. PDB is bound by column widths and ASCII, while
 * mmCIF is bound mainly by quoting and by names being whole characters.
 */
#include "waters.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "assembly/assembly.hpp"
#include "assembly/host_api.hpp"

namespace tolvek {

namespace {

// Borrowed from the caller of capture_placed_waters and not freed here. Null means no capture is
// wanted.
placed_waters* g_capture = nullptr;

// The engine's call at the end of every XWAT ADD: the waters of that ADD are
// the last `n` water ordinals of the atom system.
void capture_after_add() {
  if (!g_capture) return;
  placed_waters& out = *g_capture;
  out.added = true;
  // Each ADD replaces the waters of the one before, while the added flag stays set once any ADD
  // has run.
  out.waters.clear();
  int n = 0, total = 0;
  tq_count_placed_waters(&n);
  tq_count_waters(&total);
  for (int q = 0; q < n; ++q) {
    // Ordinals count from 1 and the new waters are the last n. With total 120 and n 20, k runs
    // from 101 to 120.
    int k = total - n + 1 + q;
    placed_water w{};
    tq_get_oxygen_coord(&k, &w.x, &w.y, &w.z);
    tq_get_oxygen_temp(&k, &w.b);
    tq_get_oxygen_occ(&k, &w.occ);
    tq_get_oxygen_atomic_num(&k, &w.atomic_number);
    // Room for the four bytes of RESN and the three of ANAM, each with a terminating zero, which
    // the string assignments below rely on. The chain is a single char with no terminator.
    char residue[5], atom[4];
    tq_get_oxygen_names(&k, residue, atom, &w.chain);
    w.residue = residue;
    w.atom = atom;
    out.waters.push_back(w);
  }
  const tqcell* cell = tq_get_tqcell();
  // The values are copied because the engine is torn down before they are written. Without a cell
  // all six become 0.
  for (int i = 0; i < 6; ++i) out.cell[i] = cell ? cell->cell[i] : 0.0;
  const tqspg* spg = tq_get_tqspg();
  out.space_group.clear();
  // The full name is preferred and the user's name is the fallback. With no space group the name
  // stays empty, which mmCIF writes as ''.
  if (spg) out.space_group = !spg->full_spg_name.empty() ? spg->full_spg_name : spg->user_spg_name;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test must come first: the subtraction is unsigned and would wrap for a string shorter
  // than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Lets the compiler check the arguments against the format, which is parameter 2, with its values
// starting at parameter 3.
void add(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void add(std::string& out, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the text wanted, not what was stored, so the count is capped at
  // the 255 bytes the buffer can hold. Text of open length, such as the mmCIF space group, is
  // appended directly instead.
  if (n > 0) out.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

std::string element_of(const placed_water& w) {
  // Numbers outside 0 to 103 are mapped to 0 so that they never index the symbol table. An empty
  // result becomes blank columns in PDB and "?" in mmCIF.
  const int z = w.atomic_number >= 0 && w.atomic_number < 104 ? w.atomic_number : 0;
  return z > 0 ? tq_element_symbols[z] : "";
}

// A PDB field printed with `fmt` (a fixed-width conversion of `width`
// columns); false when the value needs more columns or is not a number, so a
// field never runs into its neighbour.
bool put_field(std::string& line, const char* fmt, int width, double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, fmt, v);
  // A printf width is a minimum, so a value that is too large shows as a longer result. With
  // %8.3f, -999.999 takes 8 columns and passes, while 9999.9996 rounds to 10000.000, takes 9 and
  // is refused. Infinity and NaN would be padded to the right width, hence the separate test. The
  // length test also guards the append, since n may exceed the buffer.
  if (!std::isfinite(v) || n != width) return false;
  line.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool put_field(std::string& line, const char* fmt, int width, int v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, fmt, v);
  if (n != width) return false;
  line.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool is_ascii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

// True when `s` is whole UTF-8 characters. XWAT keeps a name's first bytes
// (CHID one, RESN four, ANAM three), so a name may end inside a character.
bool is_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length of the character. A continuation byte in
    // first place gives 0, which is refused below and so cannot stall the loop.
    const std::size_t n = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
    // Catches a cut name: the two-byte character C3 A9 cut to C3 needs 2 bytes where 1 is left.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A name as a message shows it: bytes that are not text as \xNN.
std::string shown(const std::string& s) {
  // Decided for the whole string: in valid UTF-8 the bytes above 0x7F pass unchanged, otherwise
  // each of them is escaped, so a lone C3 is shown as \xC3. Control bytes are escaped in both
  // cases.
  const bool text = is_utf8(s);
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || (u > 0x7F && !text)) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", u);
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

struct water_name {
  const char* what;  // "chain", "residue name", "atom name"
  const char* key;   // XWAT's key
  std::string text;
};

// Why the names of a water cannot be written ("" if they can): PDB is an
// ASCII format; in either format a name cut inside a character would hold a
// byte that is not text.
std::string name_problem(const placed_water& w, waters_format format) {
  const water_name names[] = {{"chain", "CHID", std::string(1, w.chain)},
                              {"residue name", "RESN", w.residue},
                              {"atom name", "ANAM", w.atom}};
  for (const water_name& n : names) {
    const std::string said =
        std::string("the ") + n.what + " \"" + shown(n.text) + "\" (XWAT " + n.key + ")";
    // Tested before the ASCII rule, so a cut name is not met with advice to use mmCIF, which would
    // refuse it too. The chain is one byte, so any chain above 0x7F ends here.
    if (!is_utf8(n.text))
      return said +
             " ends inside a character: XWAT keeps only the first bytes of the name; "
             "use an ASCII name";
    if (format == waters_format::pdb && !is_ascii(n.text))
      return said + " is not ASCII, which PDB cannot hold; write mmCIF (.cif)";
    // A line break inside a name would split a record. A chain of zero is refused here as well,
    // because it is passed as a string of one zero byte.
    for (char c : n.text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return said + " holds a control character";
  }
  return "";
}

bool pdb_text(const placed_waters& p, std::string& t, std::string& error) {
  static const char* const cell_names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
  const double* c = p.cell;
  // The field written below is 11 columns wide, and a longer name would push past it.
  if (p.space_group.size() > 11 || !is_ascii(p.space_group)) {
    error = "the space group name \"" + p.space_group + "\" does not fit the CRYST1 record";
    return false;
  }
  t += "CRYST1";
  for (int i = 0; i < 6; ++i) {
    // Edges take 9 columns and angles 7, so with the record name the line is 6 + 27 + 21 = 54
    // columns before the space group.
    if (!put_field(t, i < 3 ? "%9.3f" : "%7.2f", i < 3 ? 9 : 7, c[i])) {
      char v[64];
      std::snprintf(v, sizeof v, "%.3f", c[i]);
      error = std::string("the cell ") + (i < 3 ? "edge " : "angle ") + cell_names[i] + " = " + v +
              " does not fit its CRYST1 columns; write mmCIF (.cif)";
      return false;
    }
  }
  add(t, " %-11s\n", p.space_group.c_str());
  int serial = 0;
  for (const placed_water& w : p.waters) {
    ++serial;
    // The serial is also used as the residue number, whose field has four columns.
    if (serial > 9999) {
      error = "more than 9999 waters do not fit PDB residue numbers; write mmCIF (.cif)";
      return false;
    }
    // XWAT can keep four bytes, and the %3.3s below would cut the fourth without a word.
    if (w.residue.size() > 3) {
      error = "the residue name " + w.residue + " does not fit PDB's three columns; write mmCIF "
              "(.cif)";
      return false;
    }
    if (const std::string why = name_problem(w, waters_format::pdb); !why.empty()) {
      error = "water " + std::to_string(serial) + ": " + why;
      return false;
    }
    std::string el = element_of(w);
    for (char& ch : el) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // An atom name shorter than four characters starts in the second column
    // of its field when its element has one letter.
    const std::string name = w.atom.size() < 4 && el.size() < 2 ? " " + w.atom : w.atom;
    std::string line = "HETATM";
    // A failed field appends nothing and leaves the line short, but ok then stays false and the
    // line is dropped before it reaches the output.
    bool ok = put_field(line, "%5d", 5, serial);
    // For an oxygen named O in residue HOH, chain A, the name is " O", padded to " O  ", and this
    // adds "  O   HOH A", ending in column 22.
    add(line, " %-4.4s %3.3s %c", name.c_str(), w.residue.c_str(), w.chain);
    ok = ok && put_field(line, "%4d", 4, serial);
    // Covers the insertion code column and the three blank columns before x.
    line += "    ";
    ok = ok && put_field(line, "%8.3f", 8, w.x) && put_field(line, "%8.3f", 8, w.y) &&
         put_field(line, "%8.3f", 8, w.z) && put_field(line, "%6.2f", 6, w.occ) &&
         put_field(line, "%6.2f", 6, w.b);
    if (!ok) {
      error = "water " + std::to_string(serial) + " has a coordinate, B or occupancy that does "
              "not fit PDB's columns; write mmCIF (.cif)";
      return false;
    }
    // Ten blanks bring the element, right-aligned, to columns 77 and 78.
    add(line, "          %2.2s\n", el.c_str());
    t += line;
  }
  add(t, "END\n");
  return true;
}

// A CIF value: bare when it can be, else quoted.
std::string cif_value(const std::string& s) {
  // An empty value would vanish from its row and shift the values after it, so it is written as a
  // quoted empty string.
  if (s.empty()) return "''";
  // A bare "." or "?" has a meaning of its own in CIF, so a name spelled that way is quoted. The
  // listed characters matter only in first place: O' stays bare.
  bool bare = s != "." && s != "?" && std::string("_#$'\"[];").find(s[0]) == std::string::npos;
  // Blanks end a bare value, so "P 21 21 21" is written in quotes.
  for (char c : s) bare = bare && std::isgraph(static_cast<unsigned char>(c));
  const std::string l = lower(s);
  for (const char* reserved : {"data_", "loop_", "save_", "global_", "stop_"})
    bare = bare && l.rfind(reserved, 0) != 0;
  if (bare) return s;
  // Single quotes are the first choice; a value that holds one gets double quotes.
  return s.find('\'') == std::string::npos ? "'" + s + "'" : "\"" + s + "\"";
}

bool mmcif_text(const placed_waters& p, std::string& t, std::string& error) {
  const double* c = p.cell;
  // Names are checked for every water before any text is built. Numbers need no such check, as
  // mmCIF has no fixed columns.
  for (std::size_t k = 0; k < p.waters.size(); ++k)
    if (const std::string why = name_problem(p.waters[k], waters_format::mmcif); !why.empty()) {
      error = "water " + std::to_string(k + 1) + ": " + why;
      return false;
    }
  t += "data_tolvek_waters\n";
  t += "# waters placed by the last XWAT ADD of a tolvek run\n";
  add(t, "_cell.length_a %.4f\n_cell.length_b %.4f\n_cell.length_c %.4f\n", c[0], c[1], c[2]);
  add(t, "_cell.angle_alpha %.4f\n_cell.angle_beta %.4f\n_cell.angle_gamma %.4f\n", c[3], c[4],
      c[5]);
  t += "_symmetry.space_group_name_H-M " + cif_value(p.space_group) + "\n";
  // A loop with tags but no rows is not valid CIF, so the text ends after the cell and space
  // group.
  if (p.waters.empty()) return true;
  t += "loop_\n";
  // The order of these 17 tags must match the order of the values in each row below; change both
  // together.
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
    // The serial and chain are repeated as the author's residue number and chain, and the 1 is the
    // model number.
    t += std::to_string(serial) + " " + chain + " 1\n";
  }
  return true;
}

}  // namespace

bool waters_format_named(const std::string& name, waters_format& format) {
  // On a miss, format keeps its value and the caller reports the name.
  const std::string l = lower(name);
  if (l == "pdb") {
    format = waters_format::pdb;
    return true;
  }
  if (l == "mmcif" || l == "cif") {
    format = waters_format::mmcif;
    return true;
  }
  return false;
}

bool waters_format_of(const std::string& path, waters_format& format) {
  const std::string l = lower(path);
  if (ends_with(l, ".pdb") || ends_with(l, ".ent")) {
    format = waters_format::pdb;
    return true;
  }
  // Both endings are needed: "w.mmcif" does not end in ".cif", since the letter before "cif" is m
  // and not a dot.
  if (ends_with(l, ".cif") || ends_with(l, ".mmcif")) {
    format = waters_format::mmcif;
    return true;
  }
  return false;
}

void capture_placed_waters(placed_waters* into) {
  // The pointer and the engine's hook are set or cleared together; passing null ends the capture.
  g_capture = into;
  tq_set_waters_placed_hook(into ? &capture_after_add : nullptr);
}

bool waters_text(const placed_waters& w, waters_format format, std::string& text,
                 std::string& error) {
  // The writers append, so text left from an earlier call must go first.
  text.clear();
  const bool ok =
      format == waters_format::pdb ? pdb_text(w, text, error) : mmcif_text(w, text, error);
  // A writer may stop at a later water with earlier records already in the text, and a caller must
  // not see half a file.
  if (!ok) text.clear();
  return ok;
}

}  // namespace tolvek
