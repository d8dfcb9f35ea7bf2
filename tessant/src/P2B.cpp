/*
 * Builds a StructureRecord from two column tables read one after the other from the same stream,
 * atoms first and then bonds. Text and number cells go through helpers that check them against
 * their field or range and stop the run, naming column and row, when they do not fit. The two
 * table reads cannot change places, because the second goes on where the first left the stream. A
 * table that comes back null leaves its part of the record empty.
 */
#include "P2B.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Element.hpp"
#include "TextTable.hpp"
#include "Util.hpp"

namespace {

// A text cell that does not fit its field would be cut silently and then
// pair with the wrong atom; refuse it instead.
void copy_text(char* field, std::size_t size, const std::string& cellv, const char* column,
               int row) {
  // One byte of the field is kept for the ending NUL: a field of 5 bytes takes 4 characters and
  // refuses 5. An embedded NUL is refused too, since string functions would see just the part
  // before it.
  if (cellv.size() > size - 1 || cellv.find('\0') != std::string::npos) {
    std::string msg = "cell \"" + cellv.substr(0, 40) + "\" of column " + column + " in row " +
                      std::to_string(row + 1) + " is longer than " + std::to_string(size - 1) +
                      " characters";
    FatalError("P2BRead", msg.c_str());
  }
  CopyField(field, size, cellv.c_str(), cellv.size());
}

void bad_number(const std::string& cellv, const char* column, int row) {
  std::string msg = "value \"" + cellv.substr(0, 40) + "\" of column " + column + " in row " +
                    std::to_string(row + 1) + " is out of range";
  FatalError("P2BRead", msg.c_str());
}

// Leading decimal integer (optional sign and digits, leading blanks
// skipped); 0 when the cell does not start with a number.
long long leading_int(const std::string& cellv, const char* column, int row, long long lo,
                      long long hi) {
  const char* p = cellv.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // A sign counts only with a digit right behind it, so "-" and an empty cell give 0, while
  // "12abc" gives 12.
  if (!(std::isdigit(static_cast<unsigned char>(*p)) ||
        ((*p == '+' || *p == '-') && std::isdigit(static_cast<unsigned char>(p[1])))))
    return 0;
  // strtoll sets errno on overflow but does not clear it on success; an old ERANGE would refuse a
  // good number.
  errno = 0;
  long long v = std::strtoll(p, nullptr, 10);
  // The callers pass limits that fit an int, so their casts lose nothing. RESI may be negative; in
  // FROM and TO, -1 stops the run.
  if (errno == ERANGE || v < lo || v > hi) bad_number(cellv, column, row);
  return v;
}

float leading_float(const std::string& cellv, const char* column, int row) {
  const char* p = cellv.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  // Only decimal numbers: words such as inf or nan do not start with one.
  if (!(std::isdigit(static_cast<unsigned char>(*q)) ||
        (*q == '.' && std::isdigit(static_cast<unsigned char>(q[1])))))
    return 0.0f;
  double v = std::strtod(p, nullptr);
  // The bound lies below the largest float, so the cast cannot overflow; 1e999 arrives as infinity
  // and is refused.
  if (!std::isfinite(v) || std::fabs(v) > 3.0e38) bad_number(cellv, column, row);
  return static_cast<float>(v);
}

}  // namespace

StructureRecord* P2BRead(std::FILE* stream) {
  auto* s = new StructureRecord();
  // The order of names in this list fixes the cell indexes 0 to 8 used below.
  texttable::TextTable* atoms =
      texttable::new_from_file_using_header(stream, "NAME RESI RESN CHAIN SEGI X Y Z B", 0);
  if (atoms) {
    const int n = texttable::get_n_row(atoms);
    std::fprintf(stderr, " P2BRead: atom count = %u\n", static_cast<unsigned>(n));
    s->atoms.assign(static_cast<std::size_t>(n), AtomRecord{});
    for (int r = 0; r < n; ++r) {
      AtomRecord& a = s->atoms[r];
      copy_text(a.name, sizeof a.name, texttable::cell(atoms, r, 0), "NAME", r);
      a.resi =
          static_cast<int>(leading_int(texttable::cell(atoms, r, 1), "RESI", r, INT_MIN, INT_MAX));
      copy_text(a.resn, sizeof a.resn, texttable::cell(atoms, r, 2), "RESN", r);
      copy_text(a.chain, sizeof a.chain, texttable::cell(atoms, r, 3), "CHAIN", r);
      copy_text(a.segi, sizeof a.segi, texttable::cell(atoms, r, 4), "SEGI", r);
      a.x = leading_float(texttable::cell(atoms, r, 5), "X", r);
      a.y = leading_float(texttable::cell(atoms, r, 6), "Y", r);
      a.z = leading_float(texttable::cell(atoms, r, 7), "Z", r);
      a.b = leading_float(texttable::cell(atoms, r, 8), "B", r);
      // Name and residue name must be filled in before these two calls, which work from them.
      ElementFromName(a.name, a.resn, a.name_element);
      PDBAssignRankRadius(&a);
    }
    texttable::free(atoms);
  }
  texttable::TextTable* bonds = texttable::new_from_file_using_header(stream, "FROM TO", 0);
  // PDBSortAll passes over a structure whose input_order is not 0, so the row order survives it.
  s->input_order = 1;
  if (bonds) {
    const int n = texttable::get_n_row(bonds);
    s->input_bonds.resize(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
      // Unsigned numbers; held as ints, so larger ones are refused.
      s->input_bonds[r].first =
          static_cast<int>(leading_int(texttable::cell(bonds, r, 0), "FROM", r, 0, INT_MAX));
      s->input_bonds[r].second =
          static_cast<int>(leading_int(texttable::cell(bonds, r, 1), "TO", r, 0, INT_MAX));
    }
    texttable::free(bonds);
  }
  return s;
}
