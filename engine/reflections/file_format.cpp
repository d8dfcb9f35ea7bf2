// What a reflection file is, told from its first bytes: the one rule by which
// XCRY READ's path check stops a file read as another format, and by which a
// reader that finds none of its own records names the format the file has.
// The bytes are those the path check read (tq_refl_file_head), so a stream
// is looked at once and every stop tells the format the same way.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

// As much of a file as its format is told from: its first lines of text
// (blank lines and a header of comments before them included) lie well
// within it.
constexpr std::size_t kHeadBytes = 16384;
// The lines looked at (blank ones left out), and how much of each is kept
// for the messages.
constexpr std::size_t kLinesLooked = 3;
constexpr std::size_t kLineKept = 200;

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool starts_word_nocase(std::string_view line, const char* word) {
  const std::string_view t = trimmed(line);
  const std::size_t n = std::strlen(word);
  return t.size() >= n && !tq_strn_differs_nocase(t.substr(0, n), word, static_cast<int>(n));
}

// Whether the line holds whole integers only, `count` of them.
bool integers_only(const std::string& line, int count) {
  const char* p = line.c_str();
  long long v = 0;
  int n = 0;
  while (n <= count) {
    const char* e = tq_refl_scan_int(p, &v);
    if (!e) break;
    p = e;
    ++n;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return n == count && *p == '\0';
}

// The head's lines that are not blank, the first kLinesLooked of them (each
// cut to kLineKept characters, a CR end taken off), and its first line of
// text that is no "#" comment (an mmCIF file's data block follows such
// comments).
struct head_lines {
  std::vector<std::string> lines;
  std::string first_text;
};

head_lines lines_of(std::string_view head) {
  head_lines h;
  std::size_t at = 0;
  bool text_found = false;
  while (at < head.size() && (h.lines.size() < kLinesLooked || !text_found)) {
    std::size_t nl = head.find('\n', at);
    // A last line cut by the end of the head is taken as far as it goes.
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    const std::string kept(line.substr(0, kLineKept));
    if (h.lines.size() < kLinesLooked) h.lines.push_back(kept);
    if (!text_found && trimmed(line).front() != '#') {
      h.first_text = std::string(trimmed(line).substr(0, kLineKept));
      text_found = true;
    }
  }
  return h;
}

}  // namespace

std::string tq_refl_file_head(std::FILE* fp) {
  std::string head(kHeadBytes, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), fp));
  return head;
}

tq_told_format tq_refl_format_of(std::string_view head) {
  if (head.size() >= 4 && head.substr(0, 4) == "MTZ ")
    return {TQ_FMT_MTZ, "an MTZ file (it begins with \"MTZ \")", "mtz", true};
  const head_lines h = lines_of(head);
  const std::vector<std::string>& lines = h.lines;
  long long a = 0, b = 0;
  if (lines.size() >= 2 && tq_whole_integer(lines[0].c_str(), &a) && a == 1 &&
      tq_whole_integer(lines[1].c_str(), &b) && b == -987)
    return {TQ_FMT_SCALEPACK, "a scalepack file (its first lines are \"1\" and \"-987\")", "sca"};
  if (starts_word_nocase(h.first_text, "data_"))
    return {TQ_FMT_MMCIF,
            "an mmCIF file (its first line of text, \"" + h.first_text + "\", begins a data block)",
            "cif", true};
  for (const std::string& l : lines)
    if (starts_word_nocase(l, "INDE") || starts_word_nocase(l, "DECL") ||
        starts_word_nocase(l, "NREF"))
      return {TQ_FMT_CNS, "a CNS file (it has NREFlection, DECLare or INDE statements)", "cns"};
  if (!lines.empty() && integers_only(lines[0], 4))
    return {TQ_FMT_DTREK,
            "a d*TREK file (its first line is four counts, \"" + std::string(trimmed(lines[0])) +
                "\")",
            "dtrek"};
  return {};
}

std::string tq_refl_read_as_advice(const tq_told_format* told, int not_format,
                                   const char* record) {
  if (!told || told->format == TQ_FMT_NONE || told->format == not_format) return record;
  return tq_format("It is %s: read it as one (READ refl %s file ...).", told->told.c_str(),
                   told->word);
}
