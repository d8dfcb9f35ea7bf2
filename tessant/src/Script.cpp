/*
 * Runs a tessant script: words are pulled one at a time from a shared current line, and each block
 * keyword hands control to a parser that reads on to its own "end". A block parser gathers options
 * into locals that start at defaults, then checks its preconditions and calls the code that loads,
 * compares, fits or writes. Results pass between blocks through g_table, so a script loads at
 * least two structures, then runs reference, compare and analyze in that order before steps that
 * need their results. Unknown words and out-of-range numbers are fatal, and so is running out of
 * text before "stop".
 */
#include "Script.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

#include "Adapt.hpp"
#include "Diff.hpp"
#include "Fit.hpp"
#include "Mutant.hpp"
#include "Input.hpp"
#include "Output.hpp"
#include "P2B.hpp"
#include "Select.hpp"
#include "Util.hpp"

namespace {

// Label handed to NullPointerError when a failed allocation reaches TessantMain.
const char* const kMain = "src\\main";

// Entries 0 to count - 1 hold the structures in load order. Scripts number them from 1, so
// structure 2 is entry 1. The reference, comparison and analysis pointers stay null until their
// blocks have run, and blocks that depend on them test for null to enforce the order.
StructureTable g_table;

// The reading position, shared by all block parsers. Each parser has its own ParseContext but
// takes words from this one line and cursor, so an inner block starts exactly where the outer one
// stopped, and the outer one goes on after the inner "end".
struct ScriptState {
  std::FILE* stream = stdin;
  // Nonzero prints a prompt before each read; zero echoes each line to stderr after the read
  // instead.
  int prompting = 0;
  // Set by the top-level word "stop"; it ends the loops in both ParseTopLevel and TessantMain.
  int stop = 0;
  // Nonzero inside a { } comment. It outlives the line it was set on, which is how a comment can
  // span several lines.
  int brace = 0;
  std::string line;  // the current script line, any length
  // Index in line of the next unread character. At line.size() it meets the NUL of c_str(), which
  // NextLine takes as a used-up line.
  std::size_t cursor = 0;
};

ScriptState g_script;

// Control characters, the space and all bytes from 0x80 up separate words. A non-ASCII letter in a
// file name therefore splits the name in two.
bool is_script_blank(unsigned char c) {
  return c <= 0x20 || c >= 0x80;
}

// The table keeps the pointer itself. The load parsers make the same capacity test before they
// read, so a full table is reported before a file is parsed for nothing; the test here guards the
// array write.
void AppendStructure(const char* label, StructureRecord* s) {
  if (g_table.count >= kMaxStructures) FatalError(label, "Too many structures");
  g_table.structures[g_table.count++] = s;
}

void NeedTwo(const char* label) {
  if (g_table.count < 2) FatalError(label, "need to load at least two structures.");
}

}  // namespace

// Drops the pointers without deleting what they point at. TessantMain calls it at the start of a
// run, before a block can load anything.
void ResetStructureTable() {
  for (auto& s : g_table.structures) s = nullptr;
  g_table.reference = nullptr;
  g_table.reference_index = 0;
  g_table.comparison = nullptr;
  g_table.analysis = nullptr;
  g_table.count = 0;
}

// Text left over from the former stream is discarded, so the next NextLine call has to read from
// the new one. The former stream is not closed, and the brace and stop flags keep their values.
void SetScriptStream(std::FILE* stream, int prompting) {
  g_script.stream = stream;
  g_script.prompting = prompting;
  g_script.line.clear();
  g_script.cursor = 0;
}

// Leaves the shared line and cursor alone, so a fresh context begins with the next unread word of
// the script.
void InitParseContext(ParseContext* ctx, const char* name) {
  ctx->name = name;
  ctx->end = 0;
  ctx->taken = 0;
  ctx->word.clear();
}

namespace {

// One line of the script, with its LF when it has one; false at the end of
// the stream (or on a read error) with nothing read. A line is held up to the
// bound of a stream: standard input may give one without end.
bool ReadWholeLine(std::FILE* stream, std::string* line) {
  line->clear();
  std::string why;
  const std::uint64_t bound = InputStreamBound(&why);
  int c;
  while ((c = std::fgetc(stream)) != EOF) {
    // Tested before the character is added, so the line never grows past the bound. With a bound
    // of 4, three characters and an LF are accepted, and a fifth byte is fatal.
    if (line->size() >= bound)
      FatalError("Script", InputPastBound("a line of the script", bound, why).c_str());
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

}  // namespace

// Fetches the next line that still has characters once comments are cut, and returns 0 when the
// stream ends or fails first. Blanks count as characters: "  # note" comes back as two spaces,
// which NextLine skips before it asks for another line.
int ReadScriptLine(const char* block_name) {
  std::string& line = g_script.line;
  line.clear();
  while (line.empty() && !std::feof(g_script.stream)) {
    if (g_script.prompting) {
      std::fprintf(stderr, "%s> ", block_name);
      std::fflush(stdout);
    }
    if (!ReadWholeLine(g_script.stream, &line)) {
      // A read error does not set the end-of-file flag, so without this break the loop would try
      // the failing stream for ever. At a plain end of file the continue lets the loop condition
      // stop it, and the line is still empty.
      if (std::ferror(g_script.stream)) break;
      continue;
    }
    // The line is C text: a NUL ends it.
    line.resize(std::strlen(line.c_str()));
    // A script saved with CR LF line ends reads (and echoes) as with LF.
    std::size_t n = line.size();
    // For "ab\r\n" n is 4: the line shrinks to 3 characters and index 2, which held the CR,
    // becomes the LF. The second branch handles a last line that ends in CR with no LF after it.
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line.resize(n - 1);
      line[n - 2] = '\n';
    } else if (n >= 1 && line[n - 1] == '\r') {
      line.resize(n - 1);
    }
    if (!g_script.prompting) std::fprintf(stderr, "%s> %s", block_name, line.c_str());
    std::fflush(stdout);
    for (std::size_t i = 0; i < line.size(); ++i) {
      char& ch = line[i];
      // Everything from the mark on is cut, inside braces as well, so a } that follows a # on the
      // same line is not seen. A line that starts with the mark becomes empty and the outer loop
      // reads another.
      if (ch == '!' || ch == '#') {
        line.resize(i);
        break;
      }
      // The flag is no counter: braces do not nest, and the first } closes the comment however
      // many { came before it.
      if (ch == '{') {
        g_script.brace = 1;
      } else if (ch == '}') {
        g_script.brace = 0;
        ch = ' ';
      }
      // Comment text is overwritten with blanks rather than removed, so the words on either side
      // stay apart: "a{x}b" becomes "a   b", two words.
      if (g_script.brace) ch = ' ';
    }
    // A line that ends with the comment still open is dropped whole, which makes the loop read on
    // until a line closes the brace.
    if (g_script.brace) line.clear();
  }
  g_script.cursor = 0;
  return !line.empty();
}

// Puts the next word in ctx->word, reading more lines as needed. Blanks and '=' both separate
// words, so "radius=5.0", "radius = 5.0" and "radius 5.0" all give "radius" and then "5.0".
// Returns 0 only for the word "end"; callers loop on ctx->end and skip the rest of the pass when
// they get 0.
int NextLine(ParseContext* ctx) {
  ctx->word.clear();
  ctx->end = 0;
  ctx->taken = 0;
  while (ctx->word.empty()) {
    // Reading the next line replaces the text: take its address each time.
    const char* line = g_script.line.c_str();
    std::size_t& c = g_script.cursor;
    while (line[c] && (is_script_blank(static_cast<unsigned char>(line[c])) || line[c] == '=')) ++c;
    while (line[c]) {
      char ch = line[c++];
      if (is_script_blank(static_cast<unsigned char>(ch)) || ch == '=') break;
      ctx->word.push_back(ch);
    }
    // The word is still empty only when the rest of the line held nothing but separators.
    // ReadScriptLine then replaces the line and sets the cursor back to 0.
    if (ctx->word.empty() && !line[c]) {
      if (!ReadScriptLine(ctx->name.c_str()))
        FatalError("NextLine", "Unexpected END OF SCRIPT -- Abnormal termination.");
    }
  }
  // "end" is reserved everywhere, even in the place of a value, so it cannot serve as a file name
  // or prefix.
  if (ctx->word == "end") {
    ctx->end = 1;
    return 0;
  }
  return 1;
}

namespace {

// Shared first steps of every option parser: false when the word is not
// ours or no value word followed (an "end" instead ends the block); else the
// value word is in ctx->word. Either way an option word of ours is consumed.
bool TakeOption(ParseContext* ctx, const char* option) {
  // The taken test keeps a value from being read as an option. After "name chain" the current word
  // is "chain", and without the test the chain parser that ParseDo calls next would claim it and
  // swallow another word.
  if (ctx->taken || ctx->word != option) return false;
  int got = NextLine(ctx);
  // Has to follow NextLine, which clears the flag. It is set even when "end" came instead of a
  // value, so CheckUnrecognized does not report the option as unknown.
  ctx->taken = 1;
  return got == 1;
}

}  // namespace

// Returns 1 only when *value was set. On 0, ctx->taken tells the cases apart: clear means another
// option's word, set means this option came without a usable number. Text after the number is
// ignored, so "12abc" gives 12, and "010" gives 8.
int ParseIntOption(ParseContext* ctx, const char* option, int* value) {
  if (!TakeOption(ctx, option)) return 0;
  const char* w = ctx->word.c_str();
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(w, &end, 0);  // decimal, 0x hexadecimal, leading-zero octal
  if (end == w) return 0;                  // no conversion: dropped silently
  // The number is read as long long so that values just outside int can be seen and refused before
  // the cast, which would otherwise change them.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    std::string msg = std::string("value out of range for ") + option + ": " + ctx->word;
    FatalError(ctx->name.c_str(), msg.c_str());
  }
  *value = static_cast<int>(v);
  std::fprintf(stderr, "  (%s = %i)\n", option, *value);
  return 1;
}

// Accepts "7", which sets both ends to 7, or "10:20". When no number converts, from and to are
// left untouched, so a caller can preset them to a marker and see whether they were given. ParseDo
// relies on that and not on the result, which is 1 for a single number only.
int ParseRangeOption(ParseContext* ctx, const char* option, int* from, int* to) {
  if (!TakeOption(ctx, option)) return 0;
  std::string w = ctx->word;
  for (char& ch : w)
    if (ch == ':') ch = ' ';
  const char* p = w.c_str();
  long long vals[2];
  int n = 0;
  // The colon is a blank by now, so the second pass starts right behind the first number. A minus
  // sign belongs to the number after it: "5-9" reads as 5 and -9, which ParseDo refuses as an
  // inverted range.
  while (n < 2) {
    while (*p == ' ') ++p;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 0);
    if (end == p) break;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      std::string msg = std::string("value out of range for ") + option + ": " + ctx->word;
      FatalError(ctx->name.c_str(), msg.c_str());
    }
    vals[n++] = v;
    p = end;
  }
  if (n == 1) {
    *from = *to = static_cast<int>(vals[0]);
    std::fprintf(stderr, "  (%s = %i)\n", option, *from);
    return 1;
  }
  if (n == 2) {
    *from = static_cast<int>(vals[0]);
    *to = static_cast<int>(vals[1]);
    std::fprintf(stderr, "  (%s = %i:%i)\n", option, *from, *to);
  }
  return 0;
}

int ParseFloatOption(ParseContext* ctx, const char* option, float* value) {
  if (!TakeOption(ctx, option)) return 0;
  const char* w = ctx->word.c_str();
  char* end = nullptr;
  double v = std::strtod(w, &end);
  if (end == w) return 0;
  // strtod accepts "inf" and "nan" and gives infinity on overflow, all caught by isfinite. The
  // limit of 3.0e38 lies just under the largest float, about 3.4e38, so the cast below stays
  // finite.
  if (!std::isfinite(v) || std::fabs(v) > 3.0e38) {
    std::string msg = std::string("value out of range for ") + option + ": " + ctx->word;
    FatalError(ctx->name.c_str(), msg.c_str());
  }
  *value = static_cast<float>(v);
  std::fprintf(stderr, "  (%s = %5.3f)\n", option, static_cast<double>(*value));
  return 1;
}

// Only the echo on stderr has quotes. The value is the bare word: quote marks typed in the script
// stay part of it, and a blank or '=' ends it, so a file name can contain neither.
int ParseQuotedOption(ParseContext* ctx, const char* option, std::string* value) {
  if (!TakeOption(ctx, option)) return 0;
  *value = ctx->word;
  std::fprintf(stderr, "  (%s = \"%s\")\n", option, value->c_str());
  return 1;
}

// Works as ParseQuotedOption does, with an echo that has no quotes.
int ParseStringOption(ParseContext* ctx, const char* option, std::string* value) {
  if (!TakeOption(ctx, option)) return 0;
  *value = ctx->word;
  std::fprintf(stderr, "  (%s = %s)\n", option, value->c_str());
  return 1;
}

// Stores the position of the value in choices, so the order of that array gives the numbers their
// meaning: with {"all", "cas", "domain"}, "cas" gives 1. An unknown value is fatal, while a
// missing one returns 0 and leaves *value alone.
int ParseChoiceOption(ParseContext* ctx, const char* option, const char* const* choices,
                      int n_choices, int* value) {
  if (!TakeOption(ctx, option)) return 0;
  for (int k = 0; k < n_choices; ++k) {
    if (ctx->word == choices[k]) {
      *value = k;
      std::fprintf(stderr, "  (%s = %s)\n", option, choices[k]);
      return 1;
    }
  }
  // The function ends here without a return statement, so it depends on FatalError not coming
  // back.
  FatalError(ctx->name.c_str(), "Unrecognized option.");
}

// For words that take no value. The word is marked as taken before the caller runs the inner
// parser, so the outer pass accepts it once that parser returns.
int MatchKeyword(ParseContext* ctx, const char* word) {
  if (ctx->taken || ctx->word != word) return 0;
  ctx->taken = 1;
  return 1;
}

// Has to come last in each pass of a block loop: a word that no parser has claimed by then is
// unknown to the block, and the run stops.
void CheckUnrecognized(ParseContext* ctx) {
  if (ctx->taken) return;
  std::string msg = "unrecognized command: " + ctx->word;
  if (msg.size() > 255) msg.resize(255);
  FatalError(ctx->name.c_str(), msg.c_str());
}

// Turns a script's structure number into an index, so 1 gives 0. It returns only for a loaded
// structure, and callers use the index without a further test.
int CheckStructureNumber(const char* block, int number) {
  if (number < 1 || number > g_table.count || !g_table.structures[number - 1]) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "structure %d is not loaded (%d loaded)", number, g_table.count);
    FatalError(block, msg);
  }
  return number - 1;
}

// ---------------------------------------------------------------- loading

void ParseLoadPDB() {
  ParseContext ctx;
  InitParseContext(&ctx, "Load-PDB");
  std::string filename;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseQuotedOption(&ctx, "filename", &filename);
    CheckUnrecognized(&ctx);
  }
  // The block loads one file, after its "end": a repeated filename replaces the earlier one, and a
  // block without one loads nothing.
  if (filename.empty()) return;
  std::FILE* f = InputOpen("ParseLoadPDB", filename);
  if (g_table.count >= kMaxStructures) FatalError("ParseLoadPDB", "Too many structures");
  StructureRecord* s = PDBRead(f);
  std::fclose(f);
  AppendStructure("ParseLoadPDB", s);
}

// Reads the structure from the script stream itself. The script is taken in whole lines, so the
// data begin on the line after the one that holds "inline", and words left on that line are parsed
// once P2BRead returns.
void ParseInline() {
  if (g_table.count >= kMaxStructures) FatalError("ParseLoadP2B", "Too many structures");
  AppendStructure("ParseLoadP2B", P2BRead(g_script.stream));
}

void ParseLoadP2B() {
  ParseContext ctx;
  InitParseContext(&ctx, "Load-P2B");
  std::string filename;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseQuotedOption(&ctx, "filename", &filename);
    // Loads at once, whereas a filename waits for "end". A P2B block that has both appends the
    // inline structure first.
    if (MatchKeyword(&ctx, "inline")) ParseInline();
    CheckUnrecognized(&ctx);
  }
  if (filename.empty()) return;
  std::FILE* f = InputOpen("ParseLoadP2B", filename);
  if (g_table.count >= kMaxStructures) FatalError("ParseLoadP2B", "Too many structures");
  StructureRecord* s = P2BRead(f);
  std::fclose(f);
  AppendStructure("ParseLoadP2B", s);
}

void ParseLoad() {
  ParseContext ctx;
  InitParseContext(&ctx, "Load");
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    if (MatchKeyword(&ctx, "pdb")) ParseLoadPDB();
    if (MatchKeyword(&ctx, "p2b")) ParseLoadP2B();
    CheckUnrecognized(&ctx);
  }
}

// ---------------------------------------------------------------- reference

void ParseReference() {
  ParseContext ctx;
  InitParseContext(&ctx, "Reference");
  float bond_cutoff = 0.4f;
  float neighbor_cutoff = 3.2f;
  int coarse_symmetry = 0;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseFloatOption(&ctx, "bond_cutoff", &bond_cutoff);
    ParseFloatOption(&ctx, "neighbor_cutoff", &neighbor_cutoff);
    ParseIntOption(&ctx, "coarse_symmetry", &coarse_symmetry);
    CheckUnrecognized(&ctx);
  }
  // Tested after the loop, so the options are read and checked even when too few structures are
  // loaded.
  if (g_table.count < 2) FatalError("Reference", "need to load at least two structures.");
  std::fprintf(stderr, " Reference: checking atom matches between structures...\n");
  PDBSortAll(g_table.structures, g_table.count);
  PDBCheckMatch(g_table.structures, g_table.count);
  PDBMatchChirality(g_table.structures, g_table.count, coarse_symmetry);
  g_table.reference_index = 0;
  std::fprintf(stderr, " Reference: finding bonds and neighbors...\n");
  // A later reference block replaces the connectivity. Nothing keeps a
  // pointer to the old one (comparison, analysis and writers are handed the
  // current one at each call), so it is released here.
  ReferenceConnectivity* previous = g_table.reference;
  g_table.reference = PSFConnect(g_table.structures, g_table.reference_index, g_table.count,
                                 bond_cutoff, neighbor_cutoff);
  delete previous;
}

// Has no context and reads no options, so "morph" takes no "end" of its own; the next word goes to
// the top level.
void ParseMorph() {
  NeedTwo("Morph");
  std::fprintf(stderr, " Morph: morphing...\n");
  PDBMorphMutants(g_table.structures, g_table.count);
}

void ParseAverage() {
  ParseContext ctx;
  InitParseContext(&ctx, "Average");
  float bf = 0.4f;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseFloatOption(&ctx, "bf", &bf);
    CheckUnrecognized(&ctx);
  }
  NeedTwo("Average");
  std::fprintf(stderr, " Average: checking atom matches between structures...\n");
  PDBSortAll(g_table.structures, g_table.count);
  PDBCheckMatch(g_table.structures, g_table.count);
  // The last argument is fixed at 0 here, where the reference block lets a script set it through
  // coarse_symmetry.
  PDBMatchChirality(g_table.structures, g_table.count, 0);
  PDBAverageBFactors(g_table.structures, g_table.count);
}

// ---------------------------------------------------------------- comparison and analysis

void ParseCompare() {
  ParseContext ctx;
  InitParseContext(&ctx, "Compare");
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    CheckUnrecognized(&ctx);
  }
  if (g_table.count < 2 || !g_table.reference) FatalError("Compare", "invalid inputs\n");
  std::fprintf(stderr, " Compare: comparing %i structures...\n", g_table.count);
  // A later compare block replaces the comparison. Nothing keeps a pointer to
  // the old one (an analysis keeps its own sums; the analysis and the
  // writers are handed the current one at each call), so it is released here.
  ComparisonMatrix* previous = g_table.comparison;
  g_table.comparison = DiffCompare(g_table.count, g_table.structures, g_table.reference);
  delete previous;
}

void ParseAnalyze() {
  ParseContext ctx;
  InitParseContext(&ctx, "Analyze");
  float group_angle_cutoff = 25.0f;
  float group_distance_cutoff = 0.25f;
  float group_shape_cutoff = 25.0f;
  float cluster_angle_cutoff = 60.0f;
  float cluster_distance_cutoff = 2.0f;
  float cluster_shape_cutoff = 300.0f;
  float domain_similarity_cutoff = 1.5f;
  int domain_size_cutoff = 20;
  float domain_shape_cutoff = 500.0f;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseFloatOption(&ctx, "group_angle_cutoff", &group_angle_cutoff);
    ParseFloatOption(&ctx, "group_distance_cutoff", &group_distance_cutoff);
    ParseFloatOption(&ctx, "group_shape_cutoff", &group_shape_cutoff);
    ParseFloatOption(&ctx, "cluster_angle_cutoff", &cluster_angle_cutoff);
    ParseFloatOption(&ctx, "cluster_distance_cutoff", &cluster_distance_cutoff);
    ParseFloatOption(&ctx, "cluster_shape_cutoff", &cluster_shape_cutoff);
    ParseFloatOption(&ctx, "domain_similarity_cutoff", &domain_similarity_cutoff);
    ParseIntOption(&ctx, "domain_size_cutoff", &domain_size_cutoff);
    ParseFloatOption(&ctx, "domain_shape_cutoff", &domain_shape_cutoff);
    CheckUnrecognized(&ctx);
  }
  // ParseCompare makes a comparison only when a reference exists, so this one test holds scripts
  // to the order reference, compare, analyze.
  if (!g_table.comparison) FatalError("Analyze", "comparison data missing or corrupted");
  std::fprintf(stderr, "  Analyze: analyzing...\n");
  // Nothing keeps the previous analysis: later blocks are handed the current one.
  delete g_table.analysis;
  // Cleared before the call so that an exception from DiffAnalyze cannot leave the table pointing
  // at the deleted analysis.
  g_table.analysis = nullptr;
  // The group and cluster cutoffs go in as distance, angle, shape, while the locals above list
  // angle first. All are floats, so a swapped pair would compile unnoticed.
  g_table.analysis = DiffAnalyze(g_table.comparison, g_table.reference,
                                 g_table.structures[g_table.reference_index], group_distance_cutoff,
                                 group_angle_cutoff, group_shape_cutoff, cluster_distance_cutoff,
                                 cluster_angle_cutoff, cluster_shape_cutoff,
                                 domain_similarity_cutoff, domain_size_cutoff, domain_shape_cutoff);
}

// ---------------------------------------------------------------- adaptability and editing

void ParseAdaptability() {
  ParseContext ctx;
  InitParseContext(&ctx, "Adaptability");
  float radius = 5.0f;
  float scale = 10.0f;
  int interchain = 0;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    // Saved because a parser that takes the option overwrites ctx.word with the value, and the
    // error message has to name the option.
    const std::string word = ctx.word;
    // A value that does not convert would silently leave the default.
    bool got = ParseFloatOption(&ctx, "radius", &radius);
    got = ParseFloatOption(&ctx, "scale", &scale) || got;
    got = ParseIntOption(&ctx, "interchain", &interchain) || got;
    // Taken without a result means the option was ours but its value was absent or no number.
    // "radius end" is thus fatal here, where blocks without this test keep the default.
    if (ctx.taken && !got)
      FatalError("Adaptability", ("missing or invalid value for " + word).c_str());
    CheckUnrecognized(&ctx);
  }
  if (g_table.count < 2 || !g_table.reference) FatalError("Adaptability", "invalid inputs\n");
  // A radius of zero or less finds no neighbour for any atom; refuse it
  // rather than write -1 everywhere.
  if (!(radius > 0.0f)) FatalError("Adaptability", "radius must be positive");
  std::fprintf(stderr, " Adaptability: measuring %i structures...\n", g_table.count);
  AdaptMeasure(g_table.count, g_table.structures, g_table.reference, radius, scale, interchain);
}

// The first option names the change and the later ones select what it applies to, so "chain" has
// two meanings. In "do chain=B chain=A end" B goes to new_chain and A to the chain selector.
void ParseDo() {
  ParseContext ctx;
  InitParseContext(&ctx, "Do");
  int action = 0;
  float value = 0.0f;
  int ivalue = 0;
  std::string new_chain;
  std::string name;
  std::string chain;
  std::string resn;
  int resi_from = -1;
  int resi_to = -1;
  int structure = -1;
  bool first = true;
  // A value that does not convert would otherwise leave the default in
  // place, and the default of a selector selects everything.
  auto need_value = [&ctx](const char* word) {
    std::string msg = std::string("missing or invalid value for ") + word;
    FatalError("Do", msg.c_str());
  };
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    const std::string word = ctx.word;
    if (first) {
      first = false;
      bool got = false;
      // The comma joins both assignments into one statement, so the if governs them together. The
      // action numbers are the codes passed to PDBSetProperty, and 2 and 4 share ivalue.
      if (ParseFloatOption(&ctx, "b", &value)) action = 1, got = true;
      if (ParseIntOption(&ctx, "resi_adjust", &ivalue)) action = 2, got = true;
      if (ParseStringOption(&ctx, "chain", &new_chain)) action = 3, got = true;
      if (ParseIntOption(&ctx, "resi_set", &ivalue)) action = 4, got = true;
      if (ctx.taken && !got) need_value(word.c_str());
      CheckUnrecognized(&ctx);
      continue;
    }
    bool got = false;
    if (ParseStringOption(&ctx, "name", &name)) got = true;
    if (ParseStringOption(&ctx, "chain", &chain)) got = true;
    // INT_MIN marks an end of the range that was not given. It is negative, so it could not pass
    // the range test below as a real residue number.
    int from = INT_MIN, to = INT_MIN;
    ParseRangeOption(&ctx, "resi", &from, &to);
    if (word == "resi" && ctx.taken) {
      if (from == INT_MIN || to == INT_MIN) need_value("resi");
      // A negative start would switch the residue test off and edit every
      // residue; an inverted range would select nothing without a word.
      if (from < 0 || to > 9999 || from > to) {
        std::string msg = "residue range out of range (0 to 9999, from <= to): " + ctx.word;
        FatalError("Do", msg.c_str());
      }
      resi_from = from;
      resi_to = to;
      got = true;
    }
    if (ParseStringOption(&ctx, "resn", &resn)) got = true;
    int number = 0;
    if (ParseIntOption(&ctx, "structure", &number)) {
      CheckStructureNumber("Do", number);
      // Keeps the number as the script gave it, counted from 1; the index that
      // CheckStructureNumber returns is not used. The -1 default means no structure was named.
      structure = number;
      got = true;
    }
    if (ctx.taken && !got) need_value(word.c_str());
    CheckUnrecognized(&ctx);
  }
  // Still 0 when the block was empty, in which case nothing is edited.
  if (action == 0) return;
  PDBSetProperty(g_table.structures, g_table.count, action, value, ivalue, new_chain.c_str(),
                 name.c_str(), resi_from, resi_to, resn.c_str(), chain.c_str(), structure);
}

// ---------------------------------------------------------------- fitting

void ParseFit() {
  ParseContext ctx;
  InitParseContext(&ctx, "Fit");
  static const char* const kModes[] = {"all", "cas", "domain"};
  int mode = -1;
  int structure = 1;
  int domain = 0;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseChoiceOption(&ctx, "mode", kModes, 3, &mode);
    ParseIntOption(&ctx, "structure", &structure);
    ParseIntOption(&ctx, "domain", &domain);
    CheckUnrecognized(&ctx);
  }
  // The mode has no default, so leaving it out is fatal, while structure falls back to 1 and
  // domain to 0.
  if (mode < 0) FatalError("ParseFit", "need a mode");
  int target = CheckStructureNumber("Fit", structure);
  // The analysis and the reference are handed over untested, so they are null here if their blocks
  // have not run.
  FitStructures(mode, domain, target, g_table.analysis, &g_table, g_table.count, g_table.reference);
}

// ---------------------------------------------------------------- writing

void ParseWritePDB() {
  ParseContext ctx;
  InitParseContext(&ctx, "Write-PDB");
  std::string prefix;
  int conect = 0;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseQuotedOption(&ctx, "prefix", &prefix);
    ParseIntOption(&ctx, "conect", &conect);
    CheckUnrecognized(&ctx);
  }
  if (prefix.empty()) return;
  // CONECT records name bonds of the reference connectivity; without one
  // there is nothing true to write.
  if (conect && !g_table.reference)
    FatalError("Write-PDB", "conect needs the bonds of a reference block; run reference first");
  for (int i = 1; i <= g_table.count; ++i) {
    char suffix[32];
    // Numbers are padded to at least three digits: prefix "out" gives out.001.pdb for the first
    // structure, and the 1000th would get .1000.pdb.
    std::snprintf(suffix, sizeof suffix, ".%03i.pdb", i);
    std::string name = prefix + suffix;
    std::fprintf(stderr, " Write-PDB: writing %s...\n", name.c_str());
    std::FILE* f = OutputOpen(name);
    if (!f) FileError(name.c_str(), true, OutputFailure());
    if (conect == 0)
      PDBWriteAtoms(f, g_table.structures[i - 1]);
    else
      PDBWriteHetatmConect(f, g_table.structures[i - 1], g_table.reference);
    if (!OutputClose(f)) OutputCloseFailed("Write-PDB", name);
  }
}

void ParseWriteInterpolation() {
  ParseContext ctx;
  InitParseContext(&ctx, "Write-Interpolation");
  int steps = 5;
  int from = 1;
  int to = 2;
  int conect = 0;
  float intercept = 0.5f;
  float slope = 0.02f;
  float refine = 10.0f;
  std::vector<int> reverse;
  std::string prefix;
  std::string output;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseIntOption(&ctx, "steps", &steps);
    ParseIntOption(&ctx, "from", &from);
    ParseIntOption(&ctx, "to", &to);
    ParseIntOption(&ctx, "conect", &conect);
    ParseFloatOption(&ctx, "intercept", &intercept);
    ParseFloatOption(&ctx, "slope", &slope);
    ParseFloatOption(&ctx, "refine", &refine);
    int r = 0;
    if (ParseIntOption(&ctx, "reverse", &r)) {
      if (reverse.size() >= kMaxReverse)
        FatalError("Write-Interpolation", "too many reverse entries (at most 1000)");
      // Each "reverse" adds an entry rather than replacing the last, and script numbers become
      // zero-based: "reverse 3" stores 2.
      reverse.push_back(r - 1);
    }
    ParseQuotedOption(&ctx, "prefix", &prefix);
    ParseQuotedOption(&ctx, "output", &output);
    CheckUnrecognized(&ctx);
  }
  int start = CheckStructureNumber("Write-Interpolation", from);
  int end = CheckStructureNumber("Write-Interpolation", to);
  if (!g_table.reference)
    FatalError("Write-Interpolation", "reference connectivity missing; run reference first");
  // The refine count drives three stages of ten iterations each; a huge value
  // from a script would only spin.
  if (refine > 100000.0f)
    FatalError("Write-Interpolation", "refine value too large (at most 100000)");
  const DomainAnalysis* da = g_table.analysis;
  DomainAnalysis* whole = nullptr;
  if (!da) {
    std::fprintf(stderr, " Write: no domain analysis; moving the whole structure as one domain\n");
    whole = DiffSingleDomain(g_table.reference, g_table.structures[g_table.reference_index]);
    da = whole;
  }
  WriteInterpolation(da, g_table.reference, g_table.structures[start], g_table.structures[end],
                     prefix, output, steps, reverse, intercept, slope, static_cast<int>(refine),
                     conect);
  // Null when the table's own analysis was used, so the delete then does nothing and that analysis
  // stays valid.
  delete whole;
}

void ParseWriteFits() {
  ParseContext ctx;
  InitParseContext(&ctx, "Write-Fits");
  int min_domain_size = 0;
  int max_domains = 30;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseIntOption(&ctx, "min_domain_size", &min_domain_size);
    ParseIntOption(&ctx, "max_domains", &max_domains);
    CheckUnrecognized(&ctx);
  }
  if (g_table.count < 2) FatalError("Write-Fits", "need to load at least two structures.");
  if (!g_table.reference)
    FatalError("Write-Fits", "reference connectivity missing; run reference first");
  if (!g_table.comparison) FatalError("Write-Fits", "comparison data missing or corrupted");
  if (!g_table.analysis) FatalError("Write-Fits", "domain analysis missing; run analyze first");
  DiffWriteDrmsdTable(g_table.analysis, g_table.comparison, min_domain_size, max_domains);
  // The fits are written for the first two structures loaded, however many there are; the block
  // has no option to choose others.
  WriteFits(g_table.analysis, g_table.reference, g_table.structures[0], g_table.structures[1],
            min_domain_size, max_domains);
}

void ParseWriteComparison() {
  ParseContext ctx;
  InitParseContext(&ctx, "Write-Comparison");
  std::string prefix;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseQuotedOption(&ctx, "prefix", &prefix);
    CheckUnrecognized(&ctx);
  }
  // Without a prefix the block does nothing, and this comes before the comparison test, so an
  // empty block is no error even when nothing was compared.
  if (prefix.empty()) return;
  if (!g_table.comparison) FatalError("Write-Comparison", "comparison data missing or corrupted");
  std::string angle_name = prefix + ".angle";
  std::string dist_name = prefix + ".dist";
  std::FILE* angle = OutputOpen(angle_name);
  if (!angle) FileError(angle_name.c_str(), true, OutputFailure());
  std::FILE* dist = OutputOpen(dist_name);
  if (!dist) FileError(dist_name.c_str(), true, OutputFailure());
  DiffWriteMatrices(angle, dist, g_table.comparison);
  // The two files are one result: both get their names, or neither is left.
  // (A failed close stops the run, and the stop abandons the other.)
  if (!OutputClose(angle)) OutputCloseFailed("Write-Comparison", angle_name);
  if (!OutputClose(dist)) OutputCloseFailed("Write-Comparison", dist_name);
}

void ParseWriteAnalysis() {
  ParseContext ctx;
  InitParseContext(&ctx, "Write-Analysis");
  int min_domain_size = 0;
  // A fixed default passes the same seed on each run unless the script sets another.
  int color_seed = 12345678;
  std::string domains;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    ParseIntOption(&ctx, "min_domain_size", &min_domain_size);
    ParseIntOption(&ctx, "color_seed", &color_seed);
    ParseQuotedOption(&ctx, "domains", &domains);
    CheckUnrecognized(&ctx);
  }
  if (domains.empty()) return;
  if (!g_table.analysis) FatalError("Write-Analysis", "domain analysis missing; run analyze first");
  if (!g_table.reference)
    FatalError("Write-Analysis", "reference connectivity missing; run reference first");
  std::FILE* f = OutputOpen(domains);
  if (!f) FileError(domains.c_str(), true, OutputFailure());
  std::fprintf(stderr, "Write-Analysis: writing domain commands to %s\n", domains.c_str());
  DiffWriteDomainCommands(g_table.analysis, g_table.reference,
                          g_table.structures[g_table.reference_index], f, min_domain_size,
                          color_seed);
  if (!OutputClose(f)) OutputCloseFailed("Write-Analysis", domains);
}

void ParseWrite() {
  ParseContext ctx;
  InitParseContext(&ctx, "Write");
  // The block's files are one result: a block that stops midway (a fatal
  // error removes the group) leaves none of them, not the ones it finished.
  OutputBeginGroup();
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    if (MatchKeyword(&ctx, "comparison")) ParseWriteComparison();
    if (MatchKeyword(&ctx, "analysis")) ParseWriteAnalysis();
    if (MatchKeyword(&ctx, "interpolation")) ParseWriteInterpolation();
    if (MatchKeyword(&ctx, "fits")) ParseWriteFits();
    if (MatchKeyword(&ctx, "pdbs")) ParseWritePDB();
    CheckUnrecognized(&ctx);
  }
  // Reached only when the block got to its "end" with no fatal error on the way, so the group is
  // committed as a whole.
  if (!OutputCommitGroup())
    FatalError("Write", ("could not give the written files their names: " + OutputFailure()).c_str());
}

// ---------------------------------------------------------------- top level

void ParseTopLevel() {
  ParseContext ctx;
  InitParseContext(&ctx, "Tessant");
  // Starts on a fresh line, so words behind a top-level "end" on the same line are dropped when
  // TessantMain calls again. A failed read can be ignored here, since NextLine tries again and
  // stops the run.
  ReadScriptLine(ctx.name.c_str());
  while (!ctx.end && !g_script.stop) {
    if (!NextLine(&ctx)) continue;
    if (MatchKeyword(&ctx, "load")) ParseLoad();
    if (MatchKeyword(&ctx, "compare")) ParseCompare();
    if (MatchKeyword(&ctx, "do")) ParseDo();
    if (MatchKeyword(&ctx, "morph")) ParseMorph();
    if (MatchKeyword(&ctx, "fit")) ParseFit();
    if (MatchKeyword(&ctx, "adaptability")) ParseAdaptability();
    if (MatchKeyword(&ctx, "average")) ParseAverage();
    if (MatchKeyword(&ctx, "reference")) ParseReference();
    if (MatchKeyword(&ctx, "write")) ParseWrite();
    if (MatchKeyword(&ctx, "analyze")) ParseAnalyze();
    if (MatchKeyword(&ctx, "stop")) g_script.stop = 1;
    CheckUnrecognized(&ctx);
  }
}

// Returns 0 after "stop" or the usage message; other endings go through the error functions. The
// shared state is set afresh first, so a second call in one process does not begin with the stop
// flag or table of the first.
int TessantMain(int argc, char** argv) {
  try {
    g_script = ScriptState{};
    g_script.prompting = isatty(0) ? 1 : 0;
    ResetStructureTable();
    OutputForgetInputs();
    std::fprintf(stderr, " Tessant Version 1.3: A Tool for Molecular Morphing.\n");
    if (argc < 1) {
      std::fprintf(stderr, "usage: tessant <script-file>\n");
      return 0;
    }
    if (argc >= 2) {
      // A script file turns prompting off even at a terminal, so its lines are echoed instead.
      // With no argument the script comes from standard input, which is left open at the end.
      g_script.stream = InputOpen("Script", argv[1]);
      g_script.prompting = 0;
    } else {
      g_script.stream = stdin;
    }
    while (!g_script.stop) ParseTopLevel();
    std::fprintf(stderr, " Tessant: normal program termination.\n");
    if (g_script.stream != stdin) std::fclose(g_script.stream);
    return 0;
  } catch (const std::bad_alloc&) {
    // Like FatalError, this must not return: no value is returned after it.
    NullPointerError(kMain, 0);
  }
}
