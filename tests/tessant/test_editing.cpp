// Whole-program runs of the adaptability and do blocks on real structures:
// what each option does to the written PDB files, and the fatal errors of bad
// values and out-of-range structure and residue numbers.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a finished run leaves for the checks: exit code, error text and working directory. The
// status stays -1 when the shell did not exit normally, which no expected code equals.
struct ScriptRun {
  int status = -1;
  std::string err;
  fs::path dir;
};

// Runs a script in a fresh directory; the names in blockers are made
// directories there first, so a file of that name cannot be opened.
ScriptRun RunScript(const std::string& script, const std::vector<std::string>& blockers = {}) {
  // The counter separates runs within one test process and the process id separates processes, so
  // no run sees the files of another.
  static int serial = 0;
  ScriptRun r;
  r.dir = fs::temp_directory_path() /
          ("tessant_edit_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  fs::remove_all(r.dir);
  fs::create_directories(r.dir);
  // A directory in the way makes the open fail even for the superuser, for whom permission bits
  // would not help.
  for (const std::string& b : blockers) fs::create_directories(r.dir / b);
  // The stream is a temporary that is destroyed at the end of this statement, so the script is
  // flushed and closed before the program starts. Binary mode keeps its line ends as given.
  std::ofstream(r.dir / "script.tsn", std::ios::binary) << script;
  // Changing directory first makes the relative output names in a script land in the run's own
  // directory. The redirections also create out.txt and err.txt there, which a later test counts
  // among the expected files.
  std::string cmd =
      "cd '" + r.dir.string() + "' && '" + TESSANT_EXE + "' script.tsn > out.txt 2> err.txt";
  int rc = std::system(cmd.c_str());
  // system returns a wait status, not an exit code, so it has to be unpacked before it can be
  // compared with 0 or 1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.err = Slurp(r.dir / "err.txt");
  return r;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The fields of a written record that the edits can change or select by. The name and chain are
// held without padding blanks.
struct Atom {
  std::string name, resn, chain;
  int resi;
  double b;
};

// ATOM records of a written file, read by their columns.
std::vector<Atom> ReadAtoms(const fs::path& p) {
  std::vector<Atom> out;
  std::istringstream in(Slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    // The B-factor ends in column 66, so shorter lines are skipped; this also keeps the substr
    // calls below within the line.
    if (line.rfind("ATOM", 0) != 0 || line.size() < 66) continue;
    // A field of blanks becomes empty: the first erase removes everything, and the second then
    // gets npos + 1 = 0, which is valid on an empty string.
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    // The offsets count from zero: 12 is column 13, where the atom name starts, 22 starts the
    // residue number and 60 the B-factor. stoi and stod skip leading blanks but throw if a number
    // field holds no digits.
    out.push_back({trim(line.substr(12, 4)), trim(line.substr(17, 3)), trim(line.substr(21, 1)),
                   std::stoi(line.substr(22, 4)), std::stod(line.substr(60, 6))});
  }
  return out;
}

// Loads two structures, which the scripts then address as structures 1 and 2 and which are written
// as out.001.pdb and out.002.pdb.
const std::string kHinge = "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                           DataPath("hinge_b.pdb") + " end end\n";
// Put after the block under test, so the files show the state that block left behind.
const std::string kWrite = "write pdbs prefix out end end\nstop\n";

// Each case runs one do block between loading and writing, then inspects the atoms read back from
// both files. Both outcomes are tested: selected atoms change and the others keep their old value.
TEST(DoBlock, EditsReachTheWrittenFiles) {
  using Check = std::function<void(const std::vector<Atom>&, const std::vector<Atom>&)>;
  // The check receives the atoms of the first and second structure in that order; a case that
  // concerns one structure ignores the other.
  struct {
    const char* what;
    std::string block;
    std::string report;
    Check check;
  } cases[] = {
      {"b on a residue range, both structures", "do b 20 resi 10:20 end\n",
       " PDBSetProperty: setting B-factors to 20.000 (",
       [](auto& a, auto& b) {
         // The range includes both its ends. Atoms outside it must still have the B-factor 1.0 of
         // the input files.
         for (const auto* s : {&a, &b})
           for (const Atom& x : *s)
             EXPECT_EQ(x.b, (x.resi >= 10 && x.resi <= 20) ? 20.0 : 1.0) << x.resi;
       }},
      {"one residue, second structure", "do b 3.5 resi 7 structure 2 end\n", "",
       [](auto& a, auto& b) {
         // Structure numbers start at 1, so structure 2 is the second file and the first must stay
         // untouched.
         for (const Atom& x : a) EXPECT_EQ(x.b, 1.0);
         for (const Atom& x : b) EXPECT_EQ(x.b, x.resi == 7 ? 3.5 : 1.0);
       }},
      {"residue shift", "do resi_adjust -5 resi 1:3 end\n",
       " PDBSetProperty: adjusting residue ids by -5 (",
       [](auto& a, auto&) {
         // Residues 1 to 3 become -4 to -2, since 1 - 5 = -4. Residues from 4 on keep their
         // numbers, so anything from -1 to 3 would be an error.
         EXPECT_EQ(a.front().resi, -4);
         for (const Atom& x : a)
           EXPECT_TRUE(x.resi >= 4 || (x.resi >= -4 && x.resi <= -2)) << x.resi;
       }},
      {"residue set by residue name and atom name", "do resi_set 500 resn LYS name CA end\n",
       " PDBSetProperty: setting residue ids to 500 (",
       [](auto& a, auto&) {
         // Comparing two conditions for equality tests both directions: an atom has number 500
         // exactly when it is a CA of a LYS. Several selectors thus narrow the choice together.
         for (const Atom& x : a)
           EXPECT_EQ(x.resi == 500, x.resn == "LYS" && x.name == "CA") << x.resn << x.name;
       }},
      {"chain takes the first letter", "do chain ZQ name CA end\n", "",
       [](auto& a, auto& b) {
         for (const auto* s : {&a, &b})
           for (const Atom& x : *s) EXPECT_EQ(x.chain, x.name == "CA" ? "Z" : "A");
       }},
      {"chain as action, then as selector", "do chain X chain A resn ALA end\n", "",
       [](auto& a, auto&) {
         // The first chain is the action and gives the new value X; the second one is read as a
         // selector for the old value A.
         for (const Atom& x : a) EXPECT_EQ(x.chain, x.resn == "ALA" ? "X" : "A");
       }},
      {"names are case-sensitive", "do b 9 name ca end\n", "(0 atoms modified).\n",
       [](auto& a, auto&) {
         for (const Atom& x : a) EXPECT_EQ(x.b, 1.0);
       }},
      {"an empty block does nothing", "do end\n", "",
       [](auto& a, auto&) {
         for (const Atom& x : a) EXPECT_EQ(x.b, 1.0);
       }},
  };
  for (const auto& c : cases) {
    ScriptRun r = RunScript(kHinge + c.block + kWrite);
    // Asserted before the output is read, since a failed run leaves no files for the checks.
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.report)) << c.what;
    // An empty block must not only leave the atoms alone but also print no report line.
    if (std::string(c.block) == "do end\n") {
      EXPECT_FALSE(Has(r.err, "atoms modified")) << c.what;
    }
    auto a = ReadAtoms(r.dir / "out.001.pdb");
    auto b = ReadAtoms(r.dir / "out.002.pdb");
    // The atom count is fixed first, because the loops in the checks would pass without testing
    // anything on an empty list.
    ASSERT_EQ(a.size(), 584u) << c.what;
    ASSERT_EQ(b.size(), 584u) << c.what;
    c.check(a, b);
  }
  // The count on the report line: residues 10 to 20 of the hinge files hold
  // 93 atoms in each of the two structures.
  ScriptRun r = RunScript(kHinge + "do b 20 resi 10:20 end\n" + kWrite);
  // No structure is selected, so the count covers both: 2 x 93 = 186.
  EXPECT_TRUE(Has(r.err, " PDBSetProperty: setting B-factors to 20.000 (186 atoms modified).\n"))
      << r.err;
}

// Runs the block with one option at a time and reads the computed values from the B-factor column,
// where the block stores them.
TEST(AdaptabilityBlock, ValuesComeBackAsBFactors) {
  struct {
    const char* what;
    std::string options;
    std::string echo;
  } cases[] = {
      {"defaults", "", ""},
      {"scale 1", "scale 1 ", "  (scale = 1.000)\n"},
      {"radius 3", "radius 3 ", "  (radius = 3.000)\n"},
      {"interchain on one chain", "interchain 1 ", "  (interchain = 1)\n"},
  };
  // One list of atoms per case, in the order of the table: 0 is the default run, 1 scale 1, 2
  // radius 3 and 3 interchain. The comparisons below use these indices, so a new case belongs at
  // the end.
  std::vector<std::vector<Atom>> results;
  for (const auto& c : cases) {
    // The reference block has to come first; without it the adaptability block ends the run with
    // an error.
    ScriptRun r = RunScript(kHinge + "reference end\nadaptability " + c.options + "end\n" + kWrite);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    // The echo is joined to the start message, so the option must be reported directly before the
    // measuring begins.
    EXPECT_TRUE(Has(
        r.err, c.echo + " Adaptability: measuring 2 structures...\n map->MapSetup: map->MapDiv:"))
        << c.what;
    auto a = ReadAtoms(r.dir / "out.001.pdb");
    auto b = ReadAtoms(r.dir / "out.002.pdb");
    ASSERT_EQ(a.size(), b.size());
    // An atom gets the same value in each structure, so keeping the list of the first one is
    // enough.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].b, b[i].b) << c.what;
    results.push_back(a);
  }
  const auto& def = results[0];
  // The values themselves are checked against a brute-force computation in
  // check_adapt_numpy.py; here the options' effects on them.
  double most = 0;
  for (const Atom& x : def) {
    // The value -1 marks an atom without neighbours, so a value from 0 up shows that some were
    // found.
    EXPECT_GE(x.b, 0.0);  // every atom of the hinge pair has neighbours
    most = std::max(most, x.b);
  }
  EXPECT_GT(most, 10.0);
  for (std::size_t i = 0; i < def.size(); ++i) {
    // Multiplying by ten also multiplies the rounding of the written value: an error of 0.005
    // becomes 0.05, which is why the tolerance is wider than one written digit.
    EXPECT_NEAR(results[1][i].b * 10, def[i].b, 0.051) << i;  // scale 1 is a tenth of the default
    EXPECT_EQ(results[3][i].b, -1.0) << i;  // no second chain: no neighbours at all
  }
  int differ = 0;
  // Adds one for each atom whose value changes with the radius. Only a minimum number is required,
  // since an atom may keep its value by chance.
  for (std::size_t i = 0; i < def.size(); ++i) differ += results[2][i].b != def[i].b;
  EXPECT_GT(differ, 100);
}

// The counterpart of the one-chain case above: once a second chain exists, atoms near the other
// half must get values while those far from it stay at -1.
TEST(AdaptabilityBlock, InterchainAfterSplittingTheChain) {
  // The moving half becomes chain B; only contacts across the two chains count.
  ScriptRun r = RunScript(
      kHinge + "do chain B resi 36:999 end\nreference end\nadaptability interchain 1 end\n" +
      kWrite);
  ASSERT_EQ(r.status, 0) << r.err;
  int none = 0, some = 0;
  for (const Atom& x : ReadAtoms(r.dir / "out.001.pdb")) {
    EXPECT_EQ(x.chain, x.resi >= 36 ? "B" : "A");
    // Values from 0 to 0.5 count in neither group, so the two totals need not add up to the number
    // of atoms.
    if (x.b == -1.0) ++none;
    if (x.b > 0.5) ++some;
  }
  EXPECT_GT(none, 50);
  EXPECT_GT(some, 50);
}

// Each script fails in the block under test, and the checks cover the exit code, the specific
// message, the closing message and the lack of any output file.
TEST(EditingBlocks, FatalErrors) {
  // Has the reference already built, so the option cases get past that requirement and fail on the
  // option itself.
  const std::string ref = kHinge + "reference end\n";
  // The residue number field holds four digits. 12345 is refused directly, while the shift of 9990
  // still fits residue 9 as 9999 and fails at residue 10, which would become 10000. Structure
  // numbers run from 1 to the number loaded, so both 0 and 3 are refused when two are loaded.
  struct {
    const char* what;
    std::string script;
    std::string message;
  } cases[] = {
      {"selector first", kHinge + "do name CA b 1 end\n", " Do-ERR: unrecognized command: name\n"},
      {"second action", kHinge + "do b 1 resi_set 4 end\n",
       " Do-ERR: unrecognized command: resi_set\n"},
      {"action value not a number", kHinge + "do b high end\n",
       " Do-ERR: missing or invalid value for b\n"},
      {"action value missing", kHinge + "do resi_set end\n",
       " Do-ERR: missing or invalid value for resi_set\n"},
      {"structure 0", kHinge + "do b 1 structure 0 end\n",
       " Do-ERR: structure 0 is not loaded (2 loaded)\n"},
      {"structure above the count", kHinge + "do b 1 structure 3 end\n",
       " Do-ERR: structure 3 is not loaded"},
      {"structure not a number", kHinge + "do b 1 structure two end\n",
       " Do-ERR: missing or invalid value for structure"},
      {"negative residue", kHinge + "do b 1 resi -5 end\n", " Do-ERR: residue range out of range"},
      {"inverted residue range", kHinge + "do b 1 resi 20:10 end\n",
       " Do-ERR: residue range out of range"},
      {"residue not a number", kHinge + "do b 1 resi ten end\n",
       " Do-ERR: missing or invalid value for resi"},
      {"residue number beyond the field", kHinge + "do resi_set 12345 end\n",
       " PDBSetProperty-ERR: residue number 12345 out of range"},
      {"residue shift beyond the field", kHinge + "do resi_adjust 9990 end\n",
       " PDBSetProperty-ERR: residue number 10000 out of range"},
      {"adaptability before reference", kHinge + "adaptability end\n",
       " Adaptability-ERR: invalid inputs\n\n"},
      {"adaptability with one structure",
       "load pdb filename " + DataPath("hinge_a.pdb") + " end end\nadaptability end\n",
       " Adaptability-ERR: invalid inputs\n\n"},
      {"radius zero", ref + "adaptability radius 0 end\n",
       " Adaptability-ERR: radius must be positive\n"},
      {"radius negative", ref + "adaptability radius -2 end\n",
       " Adaptability-ERR: radius must be positive\n"},
      {"radius not a number", ref + "adaptability radius wide end\n",
       " Adaptability-ERR: missing or invalid value for radius\n"},
      {"unknown option", ref + "adaptability cutoff 3 end\n",
       " Adaptability-ERR: unrecognized command: cutoff\n"},
  };
  for (const auto& c : cases) {
    ScriptRun r = RunScript(c.script + kWrite);
    EXPECT_EQ(r.status, 1) << c.what;
    // On failure only the last 600 characters of the log are shown, where the fatal message
    // stands; the length test keeps the start from wrapping below zero on a short log.
    EXPECT_TRUE(Has(r.err, c.message)) << c.what << "\n"
                                       << r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
    EXPECT_TRUE(Has(r.err, " Tessant: abnormal program termination due to errors.\n")) << c.what;
    // The write block follows the failing block in the script, so a missing file shows that the
    // run stopped there and did not carry on.
    EXPECT_FALSE(fs::exists(r.dir / "out.001.pdb")) << c.what;
  }
}

// Built from kHinge, which must stay defined above it: within one source file such constants are
// initialised in the order of their definitions. The script's blocks are ordered too, as the
// comparison works on the reference bonds.
const std::string kCompared = kHinge + "reference end\ncompare end\n";

// An option that is parsed and echoed but never handed on would pass a test of the echo alone, so
// each case also looks for a changed count from the stage that the option controls.
TEST(AnalyzeBlock, EveryOptionReachesTheAnalysis) {
  // Each option moves a count the analysis reports away from the defaults'
  // (800 bond pairs, 3 clusters, 2 domains on the hinge pair).
  struct {
    // The three columns are the option as typed, its echo and a log line that differs from the
    // default run. A cutoff of 0.01 on the group distance, for instance, drops one of the 800 bond
    // pairs and gives 799.
    const char* options;
    const char* echo;
    const char* effect;
  } cases[] = {
      {"", "", " Analyze: found 800 potential covalent bond pairs...\n"},
      {"group_distance_cutoff 0.01", "  (group_distance_cutoff = 0.010)\n",
       " Analyze: found 799 potential covalent bond pairs...\n"},
      {"group_angle_cutoff 0.5", "  (group_angle_cutoff = 0.500)\n",
       " Analyze: found 799 potential covalent bond pairs...\n"},
      {"group_shape_cutoff 1", "  (group_shape_cutoff = 1.000)\n",
       " Analyze: found 597 initial covalent groups...\n"},
      {"cluster_distance_cutoff 50", "  (cluster_distance_cutoff = 50.000)\n",
       " Analyze: found 1 consolidated clusters...\n"},
      {"cluster_shape_cutoff 99999", "  (cluster_shape_cutoff = 99999.000)\n",
       " Analyze: found 2 consolidated clusters...\n"},
      // The angle and distance cutoffs of a stage reach it in the other order
      // than they are read; distinct counts show neither takes the other's place.
      {"cluster_angle_cutoff 1", "  (cluster_angle_cutoff = 1.000)\n",
       " Analyze: found 106 potential cluster fusions...\n"},
      {"cluster_distance_cutoff 0.01", "  (cluster_distance_cutoff = 0.010)\n",
       " Analyze: found 101 potential cluster fusions...\n"},
      {"domain_similarity_cutoff 0.01", "  (domain_similarity_cutoff = 0.010)\n",
       " Analyze: found 3 consolidated domains...\n"},
      {"domain_size_cutoff 400", "  (domain_size_cutoff = 400)\n",
       " Analyze: found 3 consolidated domains...\n"},
      {"domain_shape_cutoff 1", "  (domain_shape_cutoff = 1.000)\n",
       " Analyze: found 3 consolidated domains...\n"},
  };
  for (const auto& c : cases) {
    // The script writes no files; the counts are taken from the messages in the error log.
    ScriptRun r = RunScript(kCompared + "analyze " + c.options + " end\nstop\n");
    ASSERT_EQ(r.status, 0) << c.options << "\n" << r.err;
    // The echo must stand directly before the start message, so the option was taken in before the
    // analysis ran.
    EXPECT_TRUE(Has(r.err, std::string(c.echo) + "  Analyze: analyzing...\n")) << c.options;
    EXPECT_TRUE(Has(r.err, c.effect)) << c.options;
  }
}

// Covers the matrix files and the domain commands: successful writing, a blocked name for each
// file, and the influence of the colour seed.
TEST(WriteBlocks, FilesAndOpenFailures) {
  const std::string analyzed = kCompared + "analyze end\n";
  // Matrices: both files, or the failure of the one that cannot be opened
  // (the .angle file is opened first and removed by the failure).
  ScriptRun ok = RunScript(analyzed + "write comparison prefix p end end\nstop\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_GT(fs::file_size(ok.dir / "p.angle"), 0u);
  EXPECT_GT(fs::file_size(ok.dir / "p.dist"), 0u);
  // The directory p.dist blocks the second file only. By then p.angle is already open, so its
  // absence afterwards proves that the failure removes the partial output.
  ScriptRun no_dist = RunScript(analyzed + "write comparison prefix p end end\nstop\n", {"p.dist"});
  EXPECT_EQ(no_dist.status, 1);
  EXPECT_TRUE(
      Has(no_dist.err,
          " FILE-ERR: unable to open file p.dist for writing: it is a folder, not a file. "
          "Exiting...\n"));
  EXPECT_FALSE(fs::exists(no_dist.dir / "p.angle"));
  // Here the first of the two files is blocked, so the message has to name p.angle instead.
  ScriptRun no_angle =
      RunScript(analyzed + "write comparison prefix p end end\nstop\n", {"p.angle"});
  EXPECT_EQ(no_angle.status, 1);
  EXPECT_TRUE(
      Has(no_angle.err,
          " FILE-ERR: unable to open file p.angle for writing: it is a folder, not a file. "
          "Exiting...\n"));
  ScriptRun no_domains =
      RunScript(analyzed + "write analysis domains d.txt end end\nstop\n", {"d.txt"});
  EXPECT_EQ(no_domains.status, 1);
  EXPECT_TRUE(Has(no_domains.err,
                  " FILE-ERR: unable to open file d.txt for writing: it is a folder, not a file. "
                  "Exiting...\n"));

  // Domain commands: nothing without a file name; the default colour seed is
  // 12345678, and another seed gives other colours.
  ScriptRun nothing =
      RunScript(analyzed + "write analysis color_seed 1 end comparison end end\nstop\n");
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_FALSE(Has(nothing.err, "writing domain commands"));
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(nothing.dir))
    made.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(made.begin(), made.end());
  // These three files come from RunScript itself: the script and the two redirected outputs. Any
  // further name would mean that the write block created a file without being given one.
  EXPECT_EQ(made, (std::vector<std::string>{"err.txt", "out.txt", "script.tsn"}));
  std::string text[3];
  // In order: no seed given, the default seed spelled out and a different seed. The first two must
  // give the same text and the third another.
  const char* seeds[] = {"", "color_seed 12345678 ", "color_seed 1 "};
  for (int k = 0; k < 3; ++k) {
    ScriptRun r =
        RunScript(analyzed + "write analysis " + seeds[k] + "domains d.txt end end\nstop\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "\nWrite-Analysis: writing domain commands to d.txt\n"));
    text[k] = Slurp(r.dir / "d.txt");
  }
  // Without this check, two empty files would satisfy the equality on the next line.
  EXPECT_FALSE(text[0].empty());
  EXPECT_EQ(text[0], text[1]);
  EXPECT_NE(text[0], text[2]);
}

}  // namespace
