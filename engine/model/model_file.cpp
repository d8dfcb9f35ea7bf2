// Model files (PDB or mmCIF, gzip-compressed or not) read with gemmi into the
// plain per-chain atom lists that the XMOD reader checks and hands to the
// atom model. Every gemmi include of the engine stays in this file: it is the
// slowest file of the engine to compile.
//
// The mapping is the model tables' (tools/gen_model_table.py), so a file read
// here and its model table give the same engine model: the first model only;
// chain parts of one name merged, as gemmi's Python reader does by default;
// one piece per chain in file order; every altloc kept; coordinates, B,
// occupancy and the element's van der Waals radius as gemmi holds them; U
// from ANISOU (an atom is anisotropic when gemmi's U has a nonzero trace);
// the formal charge; the atomic number of the element (0 when unknown);
// water for HOH, WAT and DOD; ion for a one-atom residue that is not water.
//
// What gemmi is given is bounded before it starts, since it keeps much more
// than the text it reads: only a regular file is read, at most 2 GiB of it
// and at most 2 GiB once inflated (each checked before a buffer grows); a
// PDB text reaches gemmi with only the records the model is made of (atoms,
// ANISOU, MODEL/ENDMDL, TER, END and CRYST1; every other line is left out,
// and a line number in gemmi's message is turned back into the file's), an mmCIF
// document with only the atom site, cell and symmetry categories; and the
// memory gemmi and the chain lists will take, estimated from what is left,
// must fit the memory available. Integer items of the atom sites are checked
// before gemmi converts them, since its converter does not watch overflow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <gemmi/mmread.hpp>
#include <gemmi/symmetry.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/core.hpp"
#include "model/model.hpp"

namespace {

// The file, and the text once inflated, beyond this size are refused rather
// than held in memory: the largest deposited models are a few hundred
// megabytes.
constexpr std::size_t kMaxModelBytes = std::size_t{2} << 30;

// What reading takes beside the text, an upper bound from measurements with
// gemmi 0.5 (a PDB record whose atom starts a chain part and a residue of its
// own; an mmCIF text of one-letter words, every word a string of the
// document, and the chain lists of the atoms these words can make).
constexpr std::uint64_t kBytesPerPdbRecord = 1536;
constexpr std::uint64_t kBytesPerCifWord = 160;

enum class text_kind { undecided, empty, pdb, mmcif, other };

// Lines of a PDB text, before its first atom record, that are neither blank,
// a "#" comment nor a PDB record, and the bytes these lines hold: beyond
// either the text is no model and is refused there, not read to its end. A
// real file has none of them (a program's banner line at most); a document
// or binary data has many within its first few kilobytes.
constexpr std::uint64_t kMaxForeignLines = 100;
constexpr std::uint64_t kMaxForeignBytes = std::uint64_t{1} << 16;

// gemmi looks up a new chain part's name, and later merges the parts of one
// name, among all parts read so far, and looks up a new residue among those
// of its part (mmCIF; its PDB reader keeps an index): text whose atoms
// alternate between chains (or models), or a part of very many residues,
// takes time that grows with the square of these counts (160000 atoms
// alternating between two chains take minutes). A chain part is a run of
// atoms of one chain in one model. The largest deposited models have a few
// thousand chains (a part each for the polymer, its ligands and its waters)
// and chains of up to about 5000 residues (large RNAs, the waters of a chain
// in an mmCIF file a few thousand): the bounds are six times beyond, and gemmi
// reads text at them in about a second.
constexpr std::uint64_t kMaxChainParts = 30000;
constexpr std::uint64_t kMaxResiduesPerChainPart = 30000;

std::string too_many_parts(std::uint64_t parts) {
  return "its atoms make " + std::to_string(parts) +
         " chain parts (runs of atoms of one chain in one model); more than " +
         std::to_string(kMaxChainParts) + " are not read";
}

// A PDB record gemmi reads or passes over: the first four letters of the
// record name (any case, as gemmi compares them); TER and END as gemmi tells
// them (the name followed by a blank or the line's end).
bool is_pdb_record(const char* line) {
  static const char* const kRecords[] = {
      "HEAD", "OBSL", "TITL", "SPLI", "CAVE", "COMP", "SOUR", "KEYW", "EXPD", "NUMM", "MDLT",
      "AUTH", "REVD", "SPRS", "JRNL", "REMA", "DBRE", "SEQA", "SEQR", "MODR", "HET ", "HETN",
      "HETS", "FORM", "HELI", "SHEE", "SSBO", "LINK", "CISP", "SITE", "CRYS", "ORIG", "SCAL",
      "MTRI", "MODE", "ATOM", "ANIS", "HETA", "ENDM", "CONE", "MAST", "USER", "SIGA", "SIGU",
      "TURN", "HYDB", "SLTB", "TVEC"};
  for (const char* r : kRecords)
    if (gemmi::pdb_impl::is_record_type(line, r)) return true;
  return gemmi::pdb_impl::is_record_type3(line, "TER") ||
         gemmi::pdb_impl::is_record_type3(line, "END");
}

// Appends to a buffer that never asks for more than the cap: the capacity
// doubles up to the cap, and text beyond it is refused before any growth.
bool append_capped(std::vector<char>& buf, const char* p, std::size_t n) {
  if (n > kMaxModelBytes - buf.size()) return false;
  if (buf.size() + n > buf.capacity())
    buf.reserve(std::min(kMaxModelBytes,
                         std::max({buf.size() + n, 2 * buf.capacity(), std::size_t{1} << 16})));
  buf.insert(buf.end(), p, p + n);
  return true;
}

// The text of a model file as gemmi is to see it, built as the file's bytes
// come: the kind is told from the first word; an mmCIF text is kept whole, a
// PDB text line by line with only the records the model needs.
class model_text {
 public:
  text_kind kind = text_kind::undecided;
  std::vector<char> text;
  std::uint64_t records = 0;  // PDB records kept
  std::uint64_t words = 0;    // words of an mmCIF text
  std::uint64_t parts = 0;    // chain parts of a PDB text
  std::string error;          // why put() or finish() stopped, when not the cap
  // Where the lines of a PDB text sit in the file: from text line `first`
  // on (counting from 1) the file's line is `first + skipped` until the next
  // entry. A PDB text holds only the lines gemmi builds the model from, so a
  // file of many blank or unread lines costs gemmi nothing for them.
  struct line_jump {
    std::uint64_t first;
    std::uint64_t skipped;
  };
  std::vector<line_jump> line_map;

  // False when the text passes the cap or is refused (`error`).
  bool put(const char* p, std::size_t n) {
    if (kind != text_kind::undecided) return take(p, n);
    pending_.append(p, n);
    return look(false);
  }

  bool finish() {
    if (kind == text_kind::undecided && !look(true)) return false;
    return !(kind == text_kind::pdb && wlen_ > 0) || end_line();
  }

 private:
  // The kind of the text by its first word, as gemmi tells them apart: blank
  // lines and "#" comment lines are skipped; "data_" starts an mmCIF text,
  // "{" an mmJSON one (not read here), anything else is taken as PDB. The
  // bytes before that word (the head) are looked at once, as they come, and
  // not kept: they go through the PDB filter (a PDB text keeps what it makes
  // of them) and their newlines are counted (an mmCIF text starts with as
  // many, so gemmi's line numbers stay those of the file). Only a word too
  // short yet to tell waits for the next bytes (`pending_`).
  std::string pending_;
  bool in_comment_ = false;
  std::uint64_t head_newlines_ = 0;
  bool head_refused_ = false;  // the PDB filter refused the head (`error`)

  bool look(bool at_end) {
    const std::size_t used = decide(pending_.data(), pending_.size(), at_end);
    head_newlines_ += static_cast<std::uint64_t>(
        std::count(pending_.data(), pending_.data() + used, '\n'));
    if (!head_refused_ && !take_pdb(pending_.data(), used)) head_refused_ = true;
    pending_.erase(0, used);
    if (kind == text_kind::undecided) return true;
    std::string rest;
    rest.swap(pending_);
    if (kind == text_kind::pdb) return !head_refused_ && take(rest.data(), rest.size());
    text.clear();
    error.clear();
    if (kind != text_kind::mmcif) return true;
    text.assign(head_newlines_, '\n');
    return take(rest.data(), rest.size());
  }

  // The head's length in `t`; the kind once told (`at_end`: nothing more
  // comes).
  std::size_t decide(const char* t, std::size_t n, bool at_end) {
    std::size_t i = 0;
    while (i < n) {
      if (in_comment_) {
        const void* nl = std::memchr(t + i, '\n', n - i);
        if (!nl) {
          i = n;
          break;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - t) + 1;
        in_comment_ = false;
        continue;
      }
      const char c = t[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++i;
      } else if (c == '#') {
        in_comment_ = true;
        ++i;
      } else if (c == '{') {
        kind = text_kind::other;
        return i;
      } else {
        if (n - i < 5 && !at_end) return i;
        std::string w(t + i, std::min<std::size_t>(5, n - i));
        for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        kind = w == "data_" ? text_kind::mmcif : text_kind::pdb;
        return i;
      }
    }
    if (at_end) kind = text_kind::empty;
    return i;
  }

  // gemmi's PDB reader takes a line as up to 120 bytes through the first
  // newline; the rest of a longer line is dropped up to and including the
  // first byte that is a newline, a NUL or above 0x7F; a line that starts
  // with a NUL ends the file. The same cut is made here.
  static constexpr std::size_t kPdbLine = 120;
  char window_[kPdbLine + 2] = {};
  std::size_t wlen_ = 0;
  bool dropping_ = false;
  bool ended_ = false;
  bool in_word_ = false;
  // Lines as gemmi counts them; what comes before the first atom record
  // that is no PDB record (`foreign`); the chain part open, by its name.
  std::uint64_t lines_ = 0;
  bool atom_seen_ = false;
  bool dropping_foreign_ = false;
  std::uint64_t foreign_lines_ = 0;
  std::uint64_t foreign_bytes_ = 0;
  std::uint64_t first_foreign_ = 0;
  bool part_open_ = false;
  std::string part_chain_;
  std::uint64_t text_lines_ = 0;  // lines kept in `text`

  bool foreign(std::size_t bytes) {
    foreign_bytes_ += bytes;
    if (foreign_lines_ <= kMaxForeignLines && foreign_bytes_ <= kMaxForeignBytes) return true;
    error = "it is neither a PDB nor an mmCIF file: " +
            (foreign_lines_ > kMaxForeignLines
                 ? "more than " + std::to_string(kMaxForeignLines) + " lines"
                 : "more than " + std::to_string(kMaxForeignBytes) + " bytes") +
            " before any atom record are no PDB records (the first is line " +
            std::to_string(first_foreign_) + ")";
    return false;
  }

  bool take(const char* p, std::size_t n) {
    if (kind == text_kind::mmcif) {
      for (std::size_t i = 0; i < n; ++i) {
        const bool blank = gemmi::is_space(p[i]);
        if (!blank && !in_word_) ++words;
        in_word_ = !blank;
      }
      return append_capped(text, p, n);
    }
    return kind != text_kind::pdb || take_pdb(p, n);
  }

  bool take_pdb(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !ended_) {
      if (dropping_) {
        const std::size_t from = i;
        while (i < n) {
          const signed char c = static_cast<signed char>(p[i++]);
          if (!(c > 0 && c != '\n')) {
            dropping_ = false;
            break;
          }
        }
        if (dropping_foreign_ && !foreign(i - from)) return false;
        continue;
      }
      if (wlen_ == 0 && p[i] == '\n') {
        // A run of empty lines, passed over at the speed of a byte scan: each
        // is one of gemmi's lines, none a record, nothing foreign.
        const std::size_t from = i;
        while (i < n && p[i] == '\n') ++i;
        lines_ += i - from;
        dropping_foreign_ = false;
        continue;
      }
      while (i < n && wlen_ < kPdbLine) {
        const char c = p[i++];
        window_[wlen_++] = c;
        if (c == '\n') break;
      }
      if ((window_[wlen_ - 1] == '\n' || wlen_ == kPdbLine) && !end_line()) return false;
    }
    return true;
  }

  // Columns 77-80 of an atom record: the element and the charge, which gemmi
  // stops on when they are not a charge ("Wrong format for charge", with no
  // line). A file of the old layout has its ID code in columns 73-76 and the
  // line's number in 77-80 ("1HPV 186"): digits and blanks only, no element
  // and no charge, so they are blanked, as cctbx reads such a file (the
  // element then comes from the atom's name). Digits there that gemmi would
  // read as a charge (" 1HPV   5": +5) are the line's number too when an ID
  // code stands before them. Any other text that is no charge stops the read
  // naming the line and the columns.
  bool old_layout_columns(char* line, std::size_t measured) {
    std::size_t len = measured;
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    if (len <= 76) return true;
    const std::size_t end = std::min<std::size_t>(len, 80);
    bool number = false, only_digits = true;
    for (std::size_t i = 76; i < end; ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      number = number || digit;
      only_digits = only_digits && (digit || line[i] == ' ');
    }
    bool id_code = false;
    for (std::size_t i = 72; i < 76; ++i) id_code = id_code || !gemmi::is_space(line[i]);
    char digit = len > 78 ? line[78] : ' ', sign = len > 79 ? line[79] : ' ';
    if (sign >= '0' && sign <= '9') std::swap(digit, sign);
    const bool charge_fails = digit >= '0' && digit <= '9' && sign != '+' && sign != '-' &&
                              sign != '\0' && !gemmi::is_space(sign);
    if (number && only_digits && (charge_fails || id_code)) {
      for (std::size_t i = 76; i < end; ++i) line[i] = ' ';
      return true;
    }
    if (!charge_fails) return true;
    error = "line " + std::to_string(lines_) + " has no charge in columns 79-80 (\"" +
            std::string(line + 78, std::min<std::size_t>(len, 80) - 78) +
            "\"): a charge is a digit and a sign (2+), and columns 77-80 hold the element and "
            "the charge, or (in the old layout) the line's number";
    return false;
  }

  // One whole line of gemmi's: kept when gemmi builds the model from it (or
  // tells a wrong format by it), otherwise left out. gemmi
  // measures the line to its first NUL: a line that does not end in a newline
  // there (cut at 120 bytes, or holding a NUL) has the rest dropped, and is
  // kept as far as its NUL, with a newline after it.
  bool end_line() {
    const std::size_t len = wlen_;
    wlen_ = 0;
    const std::size_t measured = strnlen(window_, len);
    if (measured == 0) {
      ended_ = true;
      return true;
    }
    dropping_ = window_[measured - 1] != '\n';
    ++lines_;
    char line[kPdbLine + 2] = {};
    std::memcpy(line, window_, measured);
    using gemmi::pdb_impl::is_record_type;
    using gemmi::pdb_impl::is_record_type3;
    const bool end = is_record_type3(line, "END");
    const bool atom = is_record_type(line, "ATOM") || is_record_type(line, "HETATM");
    const bool model = is_record_type(line, "MODEL") || is_record_type(line, "ENDMDL");
    const bool keep = atom || model || is_record_type(line, "ANISOU") ||
                      is_record_type(line, "CRYST1") || is_record_type3(line, "TER") || end ||
                      is_record_type(line, "data") || is_record_type(line, "{\"da");
    dropping_foreign_ = false;
    if (!atom_seen_ && !keep && !is_pdb_record(line)) {
      std::size_t b = 0;
      while (b < measured && (line[b] == ' ' || line[b] == '\t' || line[b] == '\r' ||
                              line[b] == '\n' || line[b] == '\f' || line[b] == '\v'))
        ++b;
      if (b < measured && line[b] != '#') {
        if (foreign_lines_++ == 0) first_foreign_ = lines_;
        dropping_foreign_ = dropping_;
        if (!foreign(measured)) return false;
      }
    }
    if (!keep) return true;
    if (atom && !old_layout_columns(line, measured)) return false;
    ++records;
    ++text_lines_;
    const std::uint64_t skipped = lines_ - text_lines_;
    if (skipped != (line_map.empty() ? 0 : line_map.back().skipped))
      line_map.push_back({text_lines_, skipped});
    // A new chain part where gemmi starts one: at an atom of another chain
    // than the last atom's, or the first atom of a model.
    if (model) part_open_ = false;
    if (atom) {
      atom_seen_ = true;
      std::string chain(line + std::min<std::size_t>(20, measured),
                        line + std::min<std::size_t>(22, measured));
      while (!chain.empty() && gemmi::is_space(chain.back())) chain.pop_back();
      while (!chain.empty() && gemmi::is_space(chain.front())) chain.erase(0, 1);
      if (!part_open_ || chain != part_chain_) {
        part_open_ = true;
        part_chain_ = chain;
        ++parts;
      }
    }
    if (end) ended_ = true;
    if (!append_capped(text, line, measured)) return false;
    return !dropping_ || append_capped(text, "\n", 1);
  }
};

const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Reads the file (inflated when it is gzipped: every member, as zlib's file
// reader does, bytes after the last member that do not start another member
// ignored) into `out`.
bool read_text(const std::string& path, model_text& out, std::string& error) {
  // Not blocking: a FIFO is refused by its type, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    const bool dir = S_ISDIR(sb.st_mode);
    error = dir ? std::string("it is a directory")
                : std::string("it is not a regular file (") + file_type_name(sb.st_mode) + ")";
    ::close(fd);
    return false;
  }
  if (static_cast<std::uint64_t>(sb.st_size) > kMaxModelBytes) {
    error = "it is larger than 2 GiB";
    ::close(fd);
    return false;
  }
  gzFile gz = gzdopen(fd, "rb");
  if (!gz) {
    ::close(fd);
    error = "the gzip decoder cannot start";
    return false;
  }
  gzbuffer(gz, 1 << 17);
  const bool compressed = gzdirect(gz) == 0;
  std::vector<char> chunk(1 << 16);
  std::uint64_t total = 0;
  bool ok = true;
  for (;;) {
    const int n = gzread(gz, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (n < 0) {
      int code = 0;
      const char* msg = gzerror(gz, &code);
      if (code == Z_BUF_ERROR)
        error = "its gzip data ends too early (a truncated file?)";
      else if (code == Z_ERRNO)
        error = std::string("reading it failed (") + std::strerror(errno) + ")";
      else
        error = std::string("its gzip data is corrupt (") + (msg && *msg ? msg : "inflate failed") +
                ")";
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxModelBytes || !out.put(chunk.data(), static_cast<std::size_t>(n))) {
      if (!out.error.empty())
        error = out.error;
      else
        error = compressed ? "it is larger than 2 GiB uncompressed" : "it is larger than 2 GiB";
      ok = false;
      break;
    }
  }
  // A truncated member can end without a read error; gzclose_r tells.
  const int rc = gzclose_r(gz);
  if (ok && rc == Z_BUF_ERROR) {
    error = "its gzip data ends too early (a truncated file?)";
    ok = false;
  }
  if (ok && !out.finish()) {
    error = out.error.empty() ? "it is larger than 2 GiB" : out.error;
    ok = false;
  }
  return ok;
}

// What gemmi and the chain lists are estimated to take for this text must
// fit the memory available (the machine's, or TOLVEK_MEMORY_MB).
bool fits_memory(const model_text& t, std::string& error) {
  const std::uint64_t per = t.kind == text_kind::pdb ? t.records * kBytesPerPdbRecord
                                                     : t.words * kBytesPerCifWord;
  const std::uint64_t need = t.text.size() + per;
  const std::uint64_t available = tq_get_memory_available_bytes();
  if (need <= available) return true;
  error = "reading it would take about " + std::to_string((need + (1u << 20) - 1) >> 20) +
          " MB, more than the " + std::to_string(available >> 20) +
          " MB of memory available";
  return false;
}

// An mmCIF document keeps only what the model is read from: the atom sites,
// their anisotropic U, the cell and the space group. gemmi reads much more
// (secondary structure, assemblies, references...), none of it used here.
void keep_model_categories(gemmi::cif::Document& doc) {
  static const char* const kKept[] = {"_atom_site.", "_atom_site_anisotrop.", "_cell.",
                                      "_symmetry."};
  for (gemmi::cif::Block& block : doc.blocks)
    for (gemmi::cif::Item& item : block.items) {
      bool keep = false;
      for (const char* prefix : kKept) keep = keep || item.has_prefix(prefix);
      if (!keep) item.erase();
    }
}

// The leading integer of a value as gemmi's converters read it (blanks, a
// sign, digits), taken after the quotes: gemmi reads the author sequence
// number through the quoted token's value, and the same range holds for
// every integer item however it is written. False when it is more than an
// int holds.
bool int_fits(const std::string& raw) {
  const std::string v = gemmi::cif::as_string(raw);
  std::size_t i = 0;
  while (i < v.size() && gemmi::is_space(v[i])) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : INT_MAX;
  std::uint64_t n = 0;
  for (; i < v.size() && gemmi::is_digit(v[i]); ++i) {
    n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
    if (n > limit) return false;
  }
  return true;
}

// gemmi converts these atom-site items to int without watching for overflow
// (the model number is text in this gemmi, an int in later ones).
bool atom_site_integers_fit(gemmi::cif::Document& doc, std::string& error) {
  static const char* const kItems[] = {"id", "label_seq_id", "auth_seq_id", "pdbx_formal_charge",
                                       "pdbx_tls_group_id", "pdbx_PDB_model_num"};
  for (gemmi::cif::Block& block : doc.blocks)
    for (const char* item : kItems) {
      const std::string tag = std::string("_atom_site.") + item;
      gemmi::cif::Column col = block.find_values(tag);
      for (int row = 0; row < col.length(); ++row) {
        const std::string& v = col[row];
        if (int_fits(v)) continue;
        const std::string shown = v.size() > 40 ? v.substr(0, 40) + "..." : v;
        error = tag + " " + shown + " (atom row " + std::to_string(row + 1) +
                ") is more than an integer holds";
        return false;
      }
    }
  return true;
}

// gemmi's structure builder starts a new model, and a new chain part, at a
// row whose model number's token as written differs from the value of the
// model's name: a quoted ('1'), `?` or `.` model number differs on every
// row, so every atom became a chain part of its own, and the parts of a chain
// are merged in time growing with the square of their count (28,000 atoms
// took 1.5 s). Each model number is written here as a token that reads back
// as itself, its value when it can be (`?` and `.` are the empty value, which
// cannot: such values get a name no other value of the column has), so the
// rows group into the models they did, each run of one chain a single part.
void model_numbers_as_values(gemmi::cif::Document& doc) {
  using gemmi::cif::as_string;
  for (gemmi::cif::Block& block : doc.blocks) {
    gemmi::cif::Column col = block.find_values("_atom_site.pdbx_PDB_model_num");
    const int rows = col.length();
    if (rows == 0) continue;
    std::unordered_set<std::string> values;
    for (int row = 0; row < rows; ++row) values.insert(as_string(col[row]));
    std::unordered_map<std::string, std::string> token_of;  // by value
    int named = 0;
    std::string last_raw, last_token;
    for (int row = 0; row < rows; ++row) {
      std::string& raw = col[row];
      if (row > 0 && raw == last_raw) {
        raw = last_token;
        continue;
      }
      last_raw = raw;
      const std::string value = as_string(raw);
      auto it = token_of.find(value);
      if (it == token_of.end()) {
        std::string token = value;
        const bool reads_back = !value.empty() && !gemmi::cif::is_null(value) && value[0] != '\'' &&
                                value[0] != '"' && value[0] != ';';
        if (!reads_back) {
          token = "model_" + std::to_string(++named);
          while (values.count(token) != 0) token = "model_" + std::to_string(++named);
        }
        it = token_of.emplace(value, std::move(token)).first;
      }
      raw = it->second;
      last_token = raw;
    }
  }
}

// The chain parts of the atom sites, and the residues of each part, counted
// as gemmi's structure builder will meet them, before it starts (and after
// model_numbers_as_values). A part ends where the chain name (auth_asym_id,
// else label_asym_id) changes by its value, or where the model number's
// token differs from the value of the model's first token. A residue is the
// value of its name, auth_seq_id and insertion code (quotes taken off; `?`
// and `.` are no value).
bool chain_layout_fits(gemmi::cif::Document& doc, std::string& error) {
  using gemmi::cif::as_string;
  for (gemmi::cif::Block& block : doc.blocks) {
    auto column = [&](const char* first, const char* second) {
      gemmi::cif::Column c = block.find_values(std::string("_atom_site.") + first);
      if (!c && second) c = block.find_values(std::string("_atom_site.") + second);
      return c;
    };
    gemmi::cif::Column chain = column("auth_asym_id", "label_asym_id");
    gemmi::cif::Column model = column("pdbx_PDB_model_num", nullptr);
    gemmi::cif::Column comp = column("auth_comp_id", "label_comp_id");
    gemmi::cif::Column seq = column("auth_seq_id", nullptr);
    gemmi::cif::Column ins = column("pdbx_PDB_ins_code", nullptr);
    const int rows = std::max({chain.length(), model.length(), comp.length(), seq.length()});
    static const std::string kNone;
    auto at = [&](gemmi::cif::Column& c, int row) -> const std::string& {
      return row < c.length() ? c[row] : kNone;
    };
    std::uint64_t parts = 0;
    std::unordered_set<std::string> residues;
    const bool has_model = static_cast<bool>(model);
    std::string model_name = has_model ? as_string(at(model, 0)) : std::string();
    std::string chain_name, residue, last_residue;
    for (int row = 0; row < rows; ++row) {
      bool new_part = row == 0;
      if (has_model && at(model, row) != model_name) {
        model_name = as_string(at(model, row));
        new_part = true;
      }
      std::string name = as_string(at(chain, row));
      if (name != chain_name) new_part = true;
      residue = as_string(at(comp, row)) + '\n' + as_string(at(seq, row)) + '\n' +
                as_string(at(ins, row));
      if (new_part) {
        ++parts;
        residues.clear();
        chain_name.swap(name);
      } else if (residue == last_residue) {
        continue;
      }
      last_residue = residue;
      residues.insert(residue);
      if (residues.size() > kMaxResiduesPerChainPart) {
        error = "chain \"" + chain_name + "\" has more than " +
                std::to_string(kMaxResiduesPerChainPart) +
                " residues in one part (atom row " + std::to_string(row + 1) +
                "); more are not read";
        return false;
      }
    }
    if (parts > kMaxChainParts) {
      error = too_many_parts(parts);
      return false;
    }
  }
  return true;
}

std::string atom_label(const gemmi::Chain& chain, const gemmi::Residue& res,
                       const gemmi::Atom& at) {
  std::string s = "atom " + at.name;
  if (at.altloc) s += std::string(" (altloc ") + at.altloc + ")";
  s += " of " + res.name + " " + res.seqid.str() + " in chain \"" + chain.name + "\"";
  if (at.serial > 0) s += ", serial " + std::to_string(at.serial);
  return s;
}

void take_chain(const gemmi::Chain& chain, tq_model_file_chain& out) {
  out.name = chain.name;
  // The sites of the altloc atoms of the current residue number (a residue
  // modelled as two kinds is two residues of one number).
  std::unordered_map<std::string, int> sites;
  const gemmi::SeqId* seqid = nullptr;
  int nsite = 0;
  for (const gemmi::Residue& res : chain.residues) {
    const bool water = res.name == "HOH" || res.name == "WAT" || res.name == "DOD";
    const bool ion = !water && res.atoms.size() == 1;
    // A fresh table, not clear(): clear() walks every bucket a large residue left.
    if ((!seqid || res.seqid != *seqid) && !sites.empty()) sites = {};
    seqid = &res.seqid;
    for (const gemmi::Atom& at : res.atoms) {
      out.altloc_site.push_back(at.altloc ? sites.try_emplace(at.name, nsite).first->second : -1);
      if (at.altloc && out.altloc_site.back() == nsite) ++nsite;
      out.x.push_back(at.pos.x);
      out.y.push_back(at.pos.y);
      out.z.push_back(at.pos.z);
      out.b.push_back(at.b_iso);
      out.occ.push_back(at.occ);
      out.charge.push_back(at.charge);
      out.atomic_number.push_back(at.element.atomic_number());
      out.water.push_back(water ? 1 : 0);
      out.ion.push_back(ion ? 1 : 0);
      out.vdw.push_back(at.element.vdw_r());
      const bool aniso = at.aniso.nonzero();
      out.aniso.push_back(aniso ? 1 : 0);
      const gemmi::SMat33<float>& u = at.aniso;
      for (float v : {u.u11, u.u22, u.u33, u.u12, u.u13, u.u23})
        out.u6.push_back(aniso ? static_cast<double>(v) : 0.0);
      out.label.push_back(atom_label(chain, res, at));
    }
  }
}

void take_crystal(const gemmi::Structure& st, tq_model_file_crystal& out) {
  out = tq_model_file_crystal();
  const gemmi::UnitCell& c = st.cell;
  const double v[6] = {c.a, c.b, c.c, c.alpha, c.beta, c.gamma};
  bool usable = c.is_crystal();
  for (int i = 0; i < 6; ++i) usable = usable && std::isfinite(v[i]) && v[i] > 0.0;
  out.has_cell = usable;
  out.cell_unusable = c.is_crystal() && !usable;
  for (int i = 0; i < 6; ++i) {
    out.cell[i] = usable ? v[i] : 0.0;
    out.given_cell[i] = v[i];
  }
  out.space_group = st.spacegroup_hm;
  const gemmi::SpaceGroup* sg =
      st.spacegroup_hm.empty() ? nullptr : gemmi::find_spacegroup_by_name(st.spacegroup_hm);
  out.space_group_number = sg ? sg->number : 0;
  if (sg)
    for (const gemmi::Op& op : sg->operations().all_ops_sorted()) {
      std::array<double, 12> rows{};
      for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k)
          rows[static_cast<std::size_t>(r * 4 + k)] = static_cast<double>(op.rot[r][k]) / op.DEN;
        rows[static_cast<std::size_t>(r * 4 + 3)] = static_cast<double>(op.tran[r]) / op.DEN;
      }
      out.space_group_operators.push_back(rows);
    }
  out.models = static_cast<int>(st.models.size());
}

// gemmi reads an element symbol it does not know as X and keeps no text of
// it: the texts are taken before gemmi reads the file. A few distinct texts,
// each cut short, say what is wrong.
constexpr std::size_t kUnknownElementsKept = 4;
constexpr std::size_t kElementTextShown = 8;

void note_unknown_element(std::string text, std::vector<std::string>& out) {
  if (text.size() > kElementTextShown) text = text.substr(0, kElementTextShown) + "...";
  if (out.size() < kUnknownElementsKept && std::find(out.begin(), out.end(), text) == out.end())
    out.push_back(std::move(text));
}

// Element columns (77-78) of PDB atom records that gemmi reads as no element;
// records without them have the element told from the atom name.
// gemmi names the line of the text it was given where a PDB record is wrong
// ("Problem in line N: ..."); the message names the file's line instead.
std::string in_file_lines(std::string what, const std::vector<model_text::line_jump>& map) {
  static const char kAt[] = "Problem in line ";
  const std::size_t at = what.find(kAt);
  if (at == std::string::npos) return what;
  const std::size_t from = at + sizeof kAt - 1;
  std::size_t to = from;
  std::uint64_t n = 0;
  while (to < what.size() && to - from < 18 && std::isdigit(static_cast<unsigned char>(what[to])))
    n = n * 10 + static_cast<std::uint64_t>(what[to++] - '0');
  if (to == from) return what;
  const auto next = std::upper_bound(
      map.begin(), map.end(), n,
      [](std::uint64_t line, const model_text::line_jump& j) { return line < j.first; });
  const std::uint64_t skipped = next == map.begin() ? 0 : std::prev(next)->skipped;
  return what.replace(from, to - from, std::to_string(n + skipped));
}

void unknown_pdb_elements(const std::vector<char>& text, std::vector<std::string>& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const std::size_t len = static_cast<std::size_t>((nl ? nl : end) - p);
    const bool atom = len >= 4 && (gemmi::pdb_impl::is_record_type(p, "ATOM") ||
                                   gemmi::pdb_impl::is_record_type(p, "HETATM"));
    if (atom && len > 76 && (std::isalpha(static_cast<unsigned char>(p[76])) ||
                             (len > 77 && std::isalpha(static_cast<unsigned char>(p[77]))))) {
      const char symbol[3] = {p[76], len > 77 ? p[77] : '\0', '\0'};
      if (gemmi::Element(symbol) == gemmi::El::X) {
        std::string shown(symbol);
        tq_trim_blanks(shown);
        note_unknown_element(shown, out);
      }
    }
    p += len + 1;
  }
}

void unknown_cif_elements(gemmi::cif::Document& doc, std::vector<std::string>& out) {
  if (doc.blocks.empty()) return;
  gemmi::cif::Column col = doc.blocks[0].find_values("_atom_site.type_symbol");
  for (int row = 0; row < col.length(); ++row) {
    const std::string v = gemmi::cif::as_string(col[row]);
    if (gemmi::Element(v) == gemmi::El::X) note_unknown_element(v, out);
  }
}

}  // namespace

bool tq_read_model_file(const std::string& path, std::vector<tq_model_file_chain>& chains,
                        std::string& error, tq_model_file_crystal* crystal) {
  chains.clear();
  if (crystal) *crystal = tq_model_file_crystal();
  model_text t;
  if (!read_text(path, t, error)) return false;
  if (t.kind == text_kind::empty) {
    error = "it is empty";
    return false;
  }
  if (t.kind == text_kind::other) {
    error = "it is neither a PDB nor an mmCIF file";
    return false;
  }
  if (t.kind == text_kind::pdb && t.parts > kMaxChainParts) {
    error = too_many_parts(t.parts);
    return false;
  }
  if (!fits_memory(t, error)) return false;
  std::vector<std::string> unknown_elements;
  try {
    gemmi::Structure st;
    if (t.kind == text_kind::pdb) {
      unknown_pdb_elements(t.text, unknown_elements);
      st = gemmi::read_pdb_from_memory(t.text.data(), t.text.size(), path);
      std::vector<char>().swap(t.text);
    } else {
      gemmi::cif::Document doc = gemmi::cif::read_memory(t.text.data(), t.text.size(),
                                                         path.c_str());
      std::vector<char>().swap(t.text);
      keep_model_categories(doc);
      if (!atom_site_integers_fit(doc, error)) return false;
      model_numbers_as_values(doc);
      if (!chain_layout_fits(doc, error)) return false;
      unknown_cif_elements(doc, unknown_elements);
      st = gemmi::make_structure(doc);
    }
    if (!st.models.empty()) {
      gemmi::Model& model = st.models[0];
      model.merge_chain_parts();
      for (const gemmi::Chain& chain : model.chains) {
        tq_model_file_chain c;
        take_chain(chain, c);
        if (c.natom() > 0) chains.push_back(std::move(c));
      }
    }
    if (crystal) {
      take_crystal(st, *crystal);
      crystal->unknown_elements = std::move(unknown_elements);
    }
  } catch (const std::exception& e) {
    chains.clear();
    error = t.kind == text_kind::pdb ? in_file_lines(e.what(), t.line_map) : e.what();
    return false;
  }
  if (chains.empty()) {
    error = "it holds no atoms";
    return false;
  }
  return true;
}

double tq_element_vdw_radius(int atomic_number) {
  return gemmi::Element(atomic_number).vdw_r();
}
