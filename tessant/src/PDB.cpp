/*
 * Turns fixed-column atom records into a StructureRecord, and holds the rules for ordering,
 * matching and printing its atoms. PDBRead takes the whole stream into memory, counts the atom
 * records in one pass, fills them in a second and then sorts. PDBAssignRankRadius has to run on an
 * atom before the sort, because PDBCompareAtoms orders atoms within a residue by the stored rank.
 * PDBWriteAtoms goes the other way and prints the atoms in the order they stand in.
 */
#include "PDB.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Element.hpp"
#include "Util.hpp"

namespace {

const char* const kSource = "src\\PDB";

// Control characters count as blank along with the space. The cast keeps bytes above 127 from
// turning negative where char is signed and so passing as blank.
bool is_field_blank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// Columns first..last (1-based) of a record whose line has line_len
// characters; columns beyond the line read as blanks.
std::string columns(const char* rec, std::size_t line_len, std::size_t first, std::size_t last) {
  // The result has last - first + 1 characters however short the line is, so an index into it
  // stands for a fixed column.
  std::string out;
  for (std::size_t c = first; c <= last; ++c) out.push_back(c <= line_len ? rec[c - 1] : ' ');
  return out;
}

// Gives an empty string for a blank field, and drops what follows an inner blank: "CA A" gives
// "CA".
std::string first_word(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && is_field_blank(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !is_field_blank(s[j])) ++j;
  return s.substr(i, j - i);
}

// Free-format numbers: blanks are skipped before each number and a number
// ends where its characters end, so "12.345-67.890" reads as two values.
struct FreeReader {
  // Held by reference, so the string must outlive the reader.
  const std::string& s;
  std::size_t pos = 0;

  void skip_blanks() {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  }

  // On false, *out is untouched and pos has moved past blanks at most. On "184A" it gives 184 and
  // leaves pos on the A, where PDBRead looks for the insertion code.
  bool read_int(int* out) {
    skip_blanks();
    std::size_t p = pos;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t digits = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    if (p == digits) return false;
    // Residue numbers are decimal: "0010" is residue 10.
    std::string tok = s.substr(pos, p - pos);
    errno = 0;
    long long v = std::strtoll(tok.c_str(), nullptr, 10);
    // 3000000000 fits a long long and is caught by the comparison with INT_MAX; a number too long
    // even for that is caught by ERANGE.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      std::string msg = "residue number out of range: " + tok;
      FatalError("PDBRead", msg.c_str());
    }
    *out = static_cast<int>(v);
    pos = p;
    return true;
  }

  // The token is measured by hand before strtod sees it, so words such as nan and hexadecimal
  // forms do not get through: "0x10" reads as 0 and stops at the x.
  bool read_float(float* out) {
    skip_blanks();
    std::size_t p = pos;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t mant = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    bool any = p > mant;
    if (p < s.size() && s[p] == '.') {
      ++p;
      std::size_t frac = p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
      // One digit on either side of the point is enough: "5." and ".5" are numbers, "." and "-"
      // are not.
      any = any || p > frac;
    }
    if (!any) return false;
    // An exponent is taken only when digits follow it: "1.5e2" reads as 150, while "1.5E" reads as
    // 1.5 and leaves the E unread.
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
      std::size_t ed = q;
      while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
      if (q > ed) p = q;
    }
    std::string tok = s.substr(pos, p - pos);
    double v = std::strtod(tok.c_str(), nullptr);
    if (!std::isfinite(v) || std::fabs(v) > 3.0e38) {
      std::string msg = "number out of range: " + tok;
      FatalError("PDBRead", msg.c_str());
    }
    *out = static_cast<float>(v);
    pos = p;
    return true;
  }
};

// Column 27, the insertion code, within the columns 23-62 read in free format.
constexpr std::size_t kInsertionColumn = 27 - 23;

// An atom record must hold its residue number and all three coordinates; a
// line cut short would otherwise leave the rest of them 0 without a word.
void CheckCoordinatesRead(int line, std::size_t len, int got) {
  static const char* const kField[4] = {"residue number", "x coordinate", "y coordinate",
                                        "z coordinate"};
  static const int kFirst[4] = {23, 31, 39, 47};
  static const int kLast[4] = {26, 38, 46, 54};
  char msg[160];
  // Finds the first field the line does not reach in full. With len 40, columns 26 and 38 are
  // covered but 46 is not, so f ends at 2 and the message names the y coordinate.
  if (len < static_cast<std::size_t>(kLast[3])) {
    int f = 0;
    while (f < 3 && len >= static_cast<std::size_t>(kLast[f])) ++f;
    std::snprintf(msg, sizeof msg,
                  "line %d: atom record ends at column %zu, too short to hold the %s (columns "
                  "%d-%d)",
                  line, len, kField[f], kFirst[f], kLast[f]);
    FatalError("PDBRead", msg);
  }
  // Fields are read in order, so the count of those read is also the index of the first one
  // missing: got 1 means the residue number was found and x was not.
  if (got < 4) {
    std::snprintf(msg, sizeof msg, "line %d: atom record holds no %s (columns %d-%d)", line,
                  kField[got], kFirst[got], kLast[got]);
    FatalError("PDBRead", msg);
  }
}

// Both passes of PDBRead use this test, which is what makes the count of the first match the atoms
// filled in the second. avail runs to the end of the text, not of the line.
bool is_atom_record(const char* rec, std::size_t avail) {
  if (avail >= 4 && std::strncmp(rec, "ATOM", 4) == 0) return true;
  if (avail >= 6 && std::strncmp(rec, "HETATM", 6) == 0) return true;
  return false;
}

int compare_atoms_cb(void* data, int a, int b) {
  return PDBCompareAtoms(static_cast<const AtomRecord*>(data), a, b);
}

}  // namespace

// Cuts without a word: size 5 and "ABCDEF" store "ABCD". A caller that must not lose characters
// checks the length first, as copy_text in P2B.cpp does. size must be at least 1, or size - 1
// wraps around.
void CopyField(char* field, std::size_t size, const char* text, std::size_t len) {
  std::size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// A filled element decides alone, in either case: H and D are hydrogen, HG is not. Only without
// one does the name count, after its leading digits, so 1HB is hydrogen.
int PDBIsHydrogen(const AtomRecord* a) {
  if (a->element[0]) {
    const char* e = a->element;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(e[0])));
    return e[1] == '\0' && (c == 'H' || c == 'D');
  }
  const char* p = a->name;
  while (*p >= '0' && *p <= '9') ++p;
  return *p == 'H';
}

// The rank sets the order of atoms inside a residue: N gets 1, CA 3, CB 4, CG 5, and C and O get
// 97 and 98, so they come after the side chain. Only the first two characters count; CG1 and CG2
// share 5 and the sort then goes by name. Names that do not start with C, N, O or S get 100.
void PDBAssignRankRadius(AtomRecord* a) {
  const char c0 = a->name[0];
  const char c1 = c0 ? a->name[1] : '\0';
  int rank = 100;
  if (c0 == 'C' || c0 == 'N' || c0 == 'O' || c0 == 'S') {
    if (c1 == '\0') {
      rank = c0 == 'C' ? 97 : c0 == 'N' ? 1 : c0 == 'O' ? 98 : 100;
    } else {
      switch (c1) {
        case 'A':
          rank = 3;
          break;
        case 'B':
          rank = 4;
          break;
        case 'G':
          rank = 5;
          break;
        case 'D':
          rank = 6;
          break;
        case 'E':
          rank = 7;
          break;
        case 'Z':
          rank = 8;
          break;
        case 'H':
          rank = 9;
          break;
        case 'I':
          rank = 10;
          break;
        case 'J':
          rank = 11;
          break;
        case 'K':
          rank = 12;
          break;
        case 'L':
          rank = 13;
          break;
        case 'M':
          rank = 14;
          break;
        case 'N':
          rank = 15;
          break;
        default:
          // A digit in second place gives 16 to 25, so C5 gets 21; other characters, as in OXT,
          // give 26.
          rank = (c1 >= '0' && c1 <= '9') ? 16 + (c1 - '0') : 26;
      }
    }
  }
  a->name_rank = rank;
  // The first character picks the radius, and for C and F the second as well: CU gives 1.35 and FE
  // 1.0. A name that starts with a digit gets 1.8 here, until the hydrogen test below.
  float r = 1.8f;
  switch (c0) {
    case 'H':
      r = 1.1f;
      break;
    case 'N':
      r = 1.75f;
      break;
    case 'C':
      r = (c1 == 'U') ? 1.35f : 1.8f;
      break;
    case 'O':
      r = 1.5f;
      break;
    case 'I':
      r = 2.15f;
      break;
    case 'P':
    case 'B':
    case 'S':
      r = 1.9f;
      break;
    case 'F':
      r = (c1 == 'E' || c1 == 'e') ? 1.0f : 1.35f;
      break;
    default:
      r = 1.8f;
  }
  // Hydrogens by their element or an old-style name (1HB) take the hydrogen
  // radius; a name starting with H that the element says is no hydrogen (HG
  // of mercury) takes the common one.
  a->hydrogen = PDBIsHydrogen(a);
  if (a->hydrogen)
    r = 1.1f;
  else if (c0 == 'H')
    r = 1.8f;
  a->radius = r;
}

StructureRecord* PDBRead(std::FILE* stream) {
  // The stream is read once, from where it stands to its end, as it comes: a
  // FIFO or a pipe (/proc/self/fd/N) gives the atoms a file of the same bytes
  // gives. A failed read stops the run: a structure read in part would be
  // taken for the whole.
  std::string text;
  std::vector<char> chunk(std::size_t(1) << 16);
  for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), stream)) > 0;)
    text.append(chunk.data(), got);
  // fread returns 0 both at the end and on an error, so only ferror tells a whole read from a
  // broken one.
  if (std::ferror(stream)) {
    const std::string msg = std::string("the structure could not be read whole: ") +
                            std::strerror(errno);
    FatalError("PDBRead", msg.c_str());
  }
  auto* s = new StructureRecord();
  // Everything from the first NUL byte on is dropped, so n is also the length that string
  // functions see in t.
  std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  const char* t = text.c_str();
  const std::size_t n = text.size();

  // Visits every line that is not empty, with its line number: LF, CR and
  // CR LF each end a line.
  auto for_each_record = [&](auto&& fn) {
    std::size_t pos = 0;
    int line = 1;
    while (pos < n) {
      std::size_t line_end = pos;
      while (line_end < n && t[line_end] != '\n' && t[line_end] != '\r') ++line_end;
      // fn gets the record, the characters left in the whole text, the length of this line and its
      // number. Empty lines are passed over but still counted, so line numbers in messages match
      // the file.
      if (line_end > pos) fn(t + pos, n - pos, line_end - pos, line);
      if (line_end >= n) break;
      pos = line_end + (t[line_end] == '\r' && line_end + 1 < n && t[line_end + 1] == '\n' ? 2 : 1);
      ++line;
    }
  };

  unsigned count = 0;
  for_each_record([&](const char* rec, std::size_t avail, std::size_t, int) {
    if (is_atom_record(rec, avail)) ++count;
  });
  std::fprintf(stderr, " PDBRead: atom count = %u\n", count);
  // Sized once, so the vector does not grow while the second pass holds references into it. Fields
  // that a record leaves blank keep the values set here.
  s->atoms.assign(count, AtomRecord{});

  std::size_t k = 0;
  for_each_record([&](const char* rec, std::size_t avail, std::size_t len, int line) {
    if (!is_atom_record(rec, avail) || k >= s->atoms.size()) return;
    AtomRecord& a = s->atoms[k++];
    a.hetero = rec[0] == 'H';
    std::string w = first_word(columns(rec, len, 13, 16));
    CopyField(a.name, sizeof a.name, w.c_str(), w.size());
    w = first_word(columns(rec, len, 18, 20));
    CopyField(a.resn, sizeof a.resn, w.c_str(), w.size());
    char ch = len >= 22 ? rec[21] : ' ';
    // A blank column leaves the chain empty instead of storing a space, and PDBWriteAtoms turns
    // the empty chain back into a blank.
    if (!is_field_blank(ch)) {
      a.chain[0] = ch;
      a.chain[1] = '\0';
    }
    // Index i in nums is column 23 + i; kInsertionColumn and the column test on the coordinates
    // both count on that.
    std::string nums = columns(rec, len, 23, 62);
    FreeReader fr{nums};
    int got = 0;  // residue number and coordinates read
    if (fr.read_int(&a.resi)) {
      ++got;
      // The insertion code: a letter right after the residue number, or in
      // its own column 27 behind a number that ended before it. It tells
      // residues of one number apart (184 and 184A), and the coordinates
      // behind it are still read.
      std::size_t code = fr.pos;
      if (code < nums.size() && !std::isalpha(static_cast<unsigned char>(nums[code])) &&
          code < kInsertionColumn && nums.size() > kInsertionColumn &&
          nums.find_first_not_of(' ', code) == kInsertionColumn)
        code = kInsertionColumn;
      if (code < nums.size() && std::isalpha(static_cast<unsigned char>(nums[code]))) {
        a.icode[0] = nums[code];
        fr.pos = code + 1;
      }
      // A coordinate starts no later than the last of its own columns (38, 46,
      // 54): a number further right belongs to the next field, so the
      // coordinate's columns were blank.
      static const std::size_t kEnd[3] = {38, 46, 54};
      float* xyz[3] = {&a.x, &a.y, &a.z};
      for (int c = 0; c < 3; ++c) {
        fr.skip_blanks();
        // 23 + fr.pos is the column where the next number starts. For x, index 15 is column 38 and
        // is read; index 16 is column 39, so the loop ends with got at 1 and the check below
        // reports x.
        if (23 + fr.pos > kEnd[c] || !fr.read_float(xyz[c])) break;
        ++got;
      }
    }
    // Called outside the branch above, so a record without a residue number, where got is still 0,
    // stops the run here too.
    CheckCoordinatesRead(line, len, got);
    std::string bcol = columns(rec, len, 61, 66);
    FreeReader br{bcol};
    // The result is ignored on purpose of the format: a blank B field is no error and leaves a.b
    // as it was.
    br.read_float(&a.b);
    std::size_t printable = 0;
    while (printable < avail) {
      unsigned char c = static_cast<unsigned char>(rec[printable]);
      if (c < 32 || c > 127) break;
      ++printable;
    }
    // The segment is read only when an unbroken run of characters from 32 to 127 reaches past
    // column 72. A tab or a byte above 127 earlier in the line leaves segi empty.
    if (printable > 72) {
      w = first_word(columns(rec, len, 73, 76));
      CopyField(a.segi, sizeof a.segi, w.c_str(), w.size());
    }
    w = first_word(columns(rec, len, 77, 78));
    CopyField(a.element, sizeof a.element, w.c_str(), w.size());
    // Takes the four columns with their blanks, because a.name no longer tells " CA " from "CA  ".
    ElementFromPaddedName(columns(rec, len, 13, 16).c_str(), a.resn, a.name_element);
    // Comes after name and element are stored, since rank, hydrogen flag and radius are worked out
    // from them.
    PDBAssignRankRadius(&a);
  });
  std::fprintf(stderr, " Load-PDB: sorting...\n");
  PDBSortAtoms(s);
  return s;
}

// Returns -1, 0 or 1, and a string that is the start of the other comes first: "A" before "AB".
int StringCompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb) {
      if (!*a) return -1;
      if (!*b) return 1;
      return ca < cb ? -1 : 1;
    }
    if (!ca) return 0;
  }
}

// The first key that differs decides: segment, chain, residue number, insertion code, name rank,
// name. Segments compare without regard to case, while PDBSameAtom wants them equal to the letter,
// so atoms can be kAtomSame here and still not pair there. The residue name is no key either.
int PDBCompareAtoms(const AtomRecord* atoms, int i, int j) {
  const AtomRecord& a = atoms[i];
  const AtomRecord& b = atoms[j];
  int c = StringCompareNoCase(a.segi, b.segi);
  if (c) return c < 0 ? kAtomBefore : kAtomAfter;
  signed char ca = static_cast<signed char>(a.chain[0]);
  signed char cb = static_cast<signed char>(b.chain[0]);
  if (ca != cb) return ca < cb ? kAtomBefore : kAtomAfter;
  if (a.resi != b.resi) return a.resi < b.resi ? kAtomBefore : kAtomAfter;
  // A residue without an insertion code comes before the residues inserted
  // after it under its number (184, 184A, 184B), whatever order the file had.
  const unsigned char ia = static_cast<unsigned char>(a.icode[0]);
  const unsigned char ib = static_cast<unsigned char>(b.icode[0]);
  if (ia != ib) return ia < ib ? kAtomBefore : kAtomAfter;
  if (a.name_rank != b.name_rank) return a.name_rank < b.name_rank ? kAtomBefore : kAtomAfter;
  for (int k = 0; k < static_cast<int>(sizeof a.name); ++k) {
    signed char na = static_cast<signed char>(a.name[k]);
    signed char nb = static_cast<signed char>(b.name[k]);
    if (na != nb) return na < nb ? kAtomBefore : kAtomAfter;
    // Both names end here, so the bytes behind the NUL have no say in the order.
    if (!na) break;
  }
  return kAtomSame;
}

// Residues pair by number and insertion code: 184A is not 184.
int PDBSameAtom(const AtomRecord* a, const AtomRecord* b) {
  return a->resi == b->resi && a->icode[0] == b->icode[0] && std::strcmp(a->name, b->name) == 0 &&
         std::strcmp(a->resn, b->resn) == 0 && std::strcmp(a->chain, b->chain) == 0 &&
         std::strcmp(a->segi, b->segi) == 0;
}

// Leaves the residue name out, so atoms under one number, insertion code, chain and segment belong
// together even if their residue names differ.
int PDBSameResidue(const AtomRecord* a, const AtomRecord* b) {
  return a->resi == b->resi && a->icode[0] == b->icode[0] && std::strcmp(a->chain, b->chain) == 0 &&
         std::strcmp(a->segi, b->segi) == 0;
}

// Pairs atoms across a changed residue: CA of ALA 10 matches CA of GLY 10 when chain, segment and
// insertion code agree.
int PDBSameAtomAnyResn(const AtomRecord* a, const AtomRecord* b) {
  return a->resi == b->resi && a->icode[0] == b->icode[0] && std::strcmp(a->name, b->name) == 0 &&
         std::strcmp(a->chain, b->chain) == 0 && std::strcmp(a->segi, b->segi) == 0;
}

// Moves the records themselves, so an atom index taken before the call may name another atom after
// it.
void PDBSortAtoms(StructureRecord* s) {
  SortRecords(s->atoms.data(), s->atom_count(), sizeof(AtomRecord), compare_atoms_cb);
}

// Null entries are passed over, and so are structures marked with input_order, as P2BRead marks
// its own.
void PDBSortAll(StructureRecord* const* table, int count) {
  std::fprintf(stderr, " PDBSortAll: sorting...\n");
  for (int k = count - 1; k >= 0; --k)
    if (table[k] && table[k]->input_order == 0) PDBSortAtoms(table[k]);
}

void PDBComputeExtent(const StructureRecord* s, float* mn, float* mx) {
  if (!s || s->atoms.empty())
    FatalError("PDBComputeExtent", "Attempted to compute extent of empty structure");
  // Starting from the first atom, not from zero, keeps the origin out of the box: atoms at x 5 and
  // 9 give 5 to 9. This is why an empty structure is refused above.
  const AtomRecord& a0 = s->atoms[0];
  mn[0] = mx[0] = a0.x;
  mn[1] = mx[1] = a0.y;
  mn[2] = mx[2] = a0.z;
  for (const AtomRecord& a : s->atoms) {
    // Reads y and z through a pointer to x, so the three must stay adjacent floats in this order
    // in AtomRecord.
    const float* p = &a.x;
    for (int k = 0; k < 3; ++k) {
      if (p[k] < mn[k]) mn[k] = p[k];
      if (p[k] > mx[k]) mx[k] = p[k];
    }
  }
}

// Atoms are matched by index alone and only the counts are compared, so the structures must hold
// the same atoms in the same order. Entries must not be null.
void PDBAverageBFactors(StructureRecord* const* table, int count) {
  if (count <= 0) return;
  const int n = table[0]->atom_count();
  for (int k = 0; k < count; ++k)
    if (table[k]->atom_count() != n)
      FatalError("PDBAverageBFactors", "structures hold different atom counts");
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int k = count - 1; k >= 0; --k) sum += table[k]->atoms[i].b;
    // The sum over the structures is complete before the loop below overwrites its terms: 10, 20
    // and 60 become 30 in all three.
    float mean = static_cast<float>(sum / count);
    for (int k = 0; k < count; ++k) table[k]->atoms[i].b = mean;
  }
}

// buf must hold at least 5 characters. A nonzero variant replaces the third one with its last
// digit: ALA with variant 12 gives AL2.
void PDBOutputResn(const AtomRecord* a, char* buf) {
  std::memcpy(buf, a->resn, sizeof a->resn);
  buf[4] = '\0';
  if (a->variant) buf[2] = static_cast<char>('0' + (a->variant % 10));
}

// A name shorter than four characters that starts with its one-letter element is moved one column
// right: CA of carbon gives " CA ", CA of calcium gives "CA  ". Four-character names such as HG11
// need the first column. out must hold 8 bytes.
void PDBPaddedName(const char* name, const char* element, char* out) {
  const bool column14 = std::strlen(name) < 4 && element[0] && !element[1] &&
                        std::toupper(static_cast<unsigned char>(name[0])) ==
                            std::toupper(static_cast<unsigned char>(element[0]));
  std::snprintf(out, 8, column14 ? " %-3s" : "%-4s", name);
}

// Both names are six characters long, which keeps the columns behind them in place.
const char* PDBRecordName(const AtomRecord* a) {
  return a->hetero ? "HETATM" : "ATOM  ";
}

// The pointer may lead into the atom itself, so it is good only as long as the atom is.
const char* PDBInsertionColumn(const AtomRecord* a) {
  return a->icode[0] ? a->icode : " ";
}

// The limits are the widest values that fit six characters with two decimals; 1000.00 would take
// seven and push the segment and element out of their columns. 1234.5 comes back as 999.99 and
// adds one to *clamped.
double PDBBColumn(double b, long* clamped) {
  if (b >= -99.99 && b <= 999.99) return b;
  ++*clamped;
  return b > 0 ? 999.99 : -99.99;  // NaN goes to the low limit
}

void PDBReportClampedB(long clamped) {
  if (clamped > 0)
    std::fprintf(
        stderr,
        " warning: %ld B-factors outside [-99.99, 999.99] were written at the column limit\n",
        clamped);
}

// Write errors are not looked at here; for a stream from OutputOpen they show in the result of
// OutputClose.
void PDBWriteAtoms(std::FILE* out, const StructureRecord* s) {
  char resn[5];
  char element[3];
  char name[8];
  long clamped = 0;
  for (int i = 0; i < s->atom_count(); ++i) {
    const AtomRecord& a = s->atoms[i];
    PDBOutputResn(&a, resn);
    // The symbol comes before the padded name, which needs it to choose the starting column.
    PDBElementSymbol(&a, element);
    PDBPaddedName(a.name, element, name);
    // Atoms are numbered by position from 1, not by the numbers of the file they came from. The
    // occupancy is a fixed 1.00, as PDBRead keeps none.
    std::fprintf(out, "%s%5i %-4s %3s %1s%4i%1s   %8.3f%8.3f%8.3f%6.2f%6.2f      %-4s%2s\n",
                 PDBRecordName(&a), i + 1, name, resn, a.chain[0] ? a.chain : " ", a.resi, PDBInsertionColumn(&a), a.x,
                 a.y, a.z, 1.0, PDBBColumn(a.b, &clamped), a.segi, element);
  }
  // Reported after the loop, so a structure with many such values gives one warning with their
  // count.
  PDBReportClampedB(clamped);
}
