// Whole-program runs of tessant on small scripts: echo, comments, option
// forms, the fatal exits and their statuses, and the load and write blocks.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// What one run leaves for a test to check. The status stays -1 unless the shell that ran the
// command exited normally, so it cannot be mistaken for a real exit status. The directory is left
// in place after the run, because tests read output files from it and even load them into a later
// run.
struct RunResult {
  int status = -1;
  std::string err;
  fs::path dir;
};

// Runs tessant in a fresh directory on a script file (or piped on standard
// input when piped is set).
RunResult RunScript(const std::string& script, bool piped = false, const std::string& args = "") {
  // Combined with the process id, the counter gives each call its own directory, so several runs
  // in one test, or test processes running side by side, do not overwrite one another.
  static int serial = 0;
  RunResult r;
  r.dir = fs::temp_directory_path() /
          ("tessant_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  // Process ids are reused, so a directory of this name may remain from an earlier run. Its old
  // output files would let the existence checks pass wrongly.
  fs::remove_all(r.dir);
  fs::create_directories(r.dir);
  // Binary mode keeps NULs, high bytes and line ends as given. The stream is a temporary, so it is
  // flushed and closed at the end of this statement, before the command opens the file.
  std::ofstream(r.dir / "script.tsn", std::ios::binary) << script;
  // Changing directory first makes relative names in the script, for input and output alike,
  // resolve inside the run's own directory. A non-empty args takes the place of the script name,
  // but is ignored when piped is set.
  std::string cmd = "cd '" + r.dir.string() + "' && '" + TESSANT_EXE + "' " +
                    (piped ? "< script.tsn" : (args.empty() ? "script.tsn" : args)) +
                    " > out.txt 2> err.txt";
  // std::system returns a wait status rather than an exit code, so it has to be unpacked by the
  // macros on the next line.
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.err = Slurp(r.dir / "err.txt");
  return r;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The two closing lines differ right after the colon, so neither contains the other. A test can
// therefore require one and exclude the other by plain substring search.
const char* kAbnormal = " Tessant: abnormal program termination due to errors.\n";
const char* kNormal = " Tessant: normal program termination.\n";

// Covers the ordinary run: banner first, script lines echoed behind the prompt, closing line last
// and status 0. The remark is echoed too, although it has no effect.
TEST(Script, EchoBannerAndNormalEnd) {
  RunResult r = RunScript("! a remark\nstop\n");
  EXPECT_EQ(r.status, 0);
  // Calling rfind with position 0 can match only at the start, so this tests a prefix: nothing may
  // be printed before the banner.
  EXPECT_EQ(r.err.rfind(" Tessant Version 1.3: ", 0), 0u);
  EXPECT_TRUE(Has(r.err, "for Molecular Morphing.\n"));
  EXPECT_TRUE(Has(r.err, "Tessant> ! a remark\nTessant> stop\n"));
  EXPECT_TRUE(Has(r.err, kNormal));
  // Banner, echo and closing line all belong to standard error; standard output must stay empty.
  EXPECT_TRUE(Slurp(r.dir / "out.txt").empty());
  // A piped script is echoed the same way, never prompted.
  RunResult p = RunScript("stop\n", true);
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(Has(p.err, "Tessant> stop\n"));
}

// Each script must end with status 1, its own message and the abnormal closing line. Most of them
// put a stop after the failing command, so a program that reported the error and carried on would
// end normally and be caught.
TEST(Script, FatalEndsAreFailures) {
  struct {
    const char* what;
    std::string script;
    // Matched as a substring of standard error. Some entries end before the line does, as with the
    // value that is not finite, and so leave the rest of the message unchecked.
    std::string message;
  } cases[] = {
      {"empty script", "", " NextLine-ERR: Unexpected END OF SCRIPT -- Abnormal termination.\n"},
      {"no stop", "load end\n",
       " NextLine-ERR: Unexpected END OF SCRIPT -- Abnormal termination.\n"},
      {"misspelt option", "reference bond_cutof 0.5 end\nstop\n",
       " Reference-ERR: unrecognized command: bond_cutof\n"},
      {"stop inside a block", "load stop end\n", " Load-ERR: unrecognized command: stop\n"},
      {"unknown command", "frobnicate\n", " Tessant-ERR: unrecognized command: frobnicate\n"},
      {"reference with one structure", "reference end\nstop\n",
       " Reference-ERR: need to load at least two structures.\n"},
      {"average with none", "average bf 0.3 end\nstop\n",
       " Average-ERR: need to load at least two structures.\n"},
      {"morph with none", "morph\nstop\n", " Morph-ERR: need to load at least two structures.\n"},
      {"adaptability before reference", "adaptability end\nstop\n",
       " Adaptability-ERR: invalid inputs\n\n"},
      {"compare before reference", "compare end\nstop\n", " Compare-ERR: invalid inputs\n\n"},
      {"analyze before compare", "analyze end\nstop\n",
       " Analyze-ERR: comparison data missing or corrupted\n"},
      {"integer out of range", "reference coarse_symmetry 99999999999 end\n",
       " Reference-ERR: value out of range for coarse_symmetry: 99999999999\n"},
      {"float not finite", "reference bond_cutoff inf end\n",
       " Reference-ERR: value out of range for bond_cutoff"},
      {"binary bytes and NULs", std::string("\x01\x02\xff\xfe load\0\0 xx\n\x7f\x80\n", 19),
       " Load-ERR: unrecognized command: \x7f\n"},
      {"overlong word", std::string(1000, 'w') + "\nstop\n",
       " Tessant-ERR: unrecognized command: " + std::string(233, 'w') + "\n"},
      {"conect without reference",
       "load pdb filename " + DataPath("1a1p.pdb") +
           " end end\nwrite pdbs prefix x conect 1 end end\nstop\n",
       " Write-PDB-ERR: conect needs the bonds of a reference block"},
  };
  // The label is attached to every expectation, since all cases share these lines and a failure
  // would otherwise not show which script caused it.
  for (const auto& c : cases) {
    RunResult r = RunScript(c.script);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(Has(r.err, c.message)) << c.what << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, kAbnormal)) << c.what;
    EXPECT_FALSE(Has(r.err, kNormal)) << c.what;
  }
  // Kept outside the table because the fault lies in a file the script names, not in its commands.
  // The directory is fresh, so nowhere.pdb cannot exist there.
  RunResult missing = RunScript("load pdb filename nowhere.pdb end end\nstop\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(
      Has(missing.err,
          " FILE-ERR: unable to open file nowhere.pdb: there is no such file. Exiting...\n"));
  // Here args names a script that was not written, so the failure comes from opening the script
  // itself. The file script.tsn is still created, but it is empty and not passed to the program.
  RunResult noscript = RunScript("", false, "no_such_script.tsn");
  EXPECT_EQ(noscript.status, 1);
  EXPECT_TRUE(
      Has(noscript.err, "unable to open file no_such_script.tsn: there is no such file. Exiting...\n"));
}

// Checks how option words are split and converted by looking at the echoed name and value. Numbers
// follow C prefixes: 0x10 is echoed as 16 and 010 as 8.
TEST(Script, OptionFormsCommentsAndBraces) {
  struct {
    const char* what;
    const char* options;
    const char* echo;
  } cases[] = {
      {"equals after the name", "coarse_symmetry= 7", "  (coarse_symmetry = 7)\n"},
      {"equals between blanks", "coarse_symmetry = 7", "  (coarse_symmetry = 7)\n"},
      {"equals before the value", "coarse_symmetry =7", "  (coarse_symmetry = 7)\n"},
      {"hexadecimal", "coarse_symmetry 0x10", "  (coarse_symmetry = 16)\n"},
      {"octal", "coarse_symmetry 010", "  (coarse_symmetry = 8)\n"},
      {"remark after the value", "coarse_symmetry 3 ! three", "  (coarse_symmetry = 3)\n"},
      {"float echo", "bond_cutoff 0.5", "  (bond_cutoff = 0.500)\n"},
      {"brace drops the line", "coarse_symmetry 1 {\n} coarse_symmetry 2",
       "  (coarse_symmetry = 2)\n"},
  };
  for (const auto& c : cases) {
    // Reference fails later for want of structures; the echo comes first.
    RunResult r = RunScript(std::string("reference\n") + c.options + "\nend\n");
    // The echo shows the value after conversion, in one layout whatever the spacing around the
    // equals sign in the script.
    EXPECT_TRUE(Has(r.err, c.echo)) << c.what << "\n" << r.err;
    // Reaching this error shows that the whole option line was accepted; a stray word would have
    // ended the run earlier as an unrecognized command.
    EXPECT_TRUE(Has(r.err, "need to load at least two structures.")) << c.what;
  }
  // The table above checks that the value 2 arrives. This run checks the other half: the setting
  // of 1, written before the brace on the same line, must not take effect at all.
  RunResult brace = RunScript("reference\ncoarse_symmetry 1 {\n} coarse_symmetry 2\nend\n");
  EXPECT_FALSE(Has(brace.err, "(coarse_symmetry = 1)"));
  // Unconvertible values are dropped silently; "end" right after an option ends the block.
  RunResult quiet = RunScript("reference coarse_symmetry abc bond_cutoff end\nstop\n");
  EXPECT_FALSE(Has(quiet.err, "(coarse_symmetry ="));
  EXPECT_FALSE(Has(quiet.err, "(bond_cutoff ="));
  // The run gets as far as the structure count, so abc was consumed as the option's value. Read as
  // a command, it would have stopped the block with an unrecognized command error.
  EXPECT_TRUE(Has(quiet.err, " Reference-ERR: need to load at least two structures.\n"));
  // # starts a remark; a top-level end is harmless and skips its line.
  RunResult hash = RunScript("# load pdb\nend frobnicate\nstop\n");
  // The word frobnicate is fatal as a command, so status 0 proves that the rest of the line after
  // the top-level end was skipped.
  EXPECT_EQ(hash.status, 0);
}

// Runs load, reference and write together and compares the files they produce, so the layout of
// the script and the rereading of written files are judged by results rather than by the echo.
TEST(Script, LoadAndWriteBlocks) {
  const std::string a = DataPath("1adz_m01.pdb"), b = DataPath("1adz_m02.pdb"),
                    c = DataPath("1adz_m03.pdb");
  // One line per block or everything on one line: the same result.
  RunResult one =
      RunScript("load pdb filename " + a + " end pdb filename " + b + " end pdb filename " + c +
                " end end reference end write pdbs prefix m end end stop\n");
  RunResult many = RunScript("load\npdb\nfilename\n" + a + "\nend\npdb filename " + b +
                             "\nend\npdb filename=" + c +
                             " end\nend\nreference\nend\nwrite\npdbs\nprefix m\nend\nend\nstop\n");
  // Assertions rather than expectations: the later checks read files that exist only if both runs
  // succeeded.
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(many.status, 0) << many.err;
  for (const char* f : {"m.001.pdb", "m.002.pdb", "m.003.pdb"}) {
    std::string x = Slurp(one.dir / f);
    // Without this check, two empty files would compare equal and the next line would prove
    // nothing.
    EXPECT_FALSE(x.empty()) << f;
    EXPECT_EQ(x, Slurp(many.dir / f)) << f;
  }
  // The two messages are searched for as one string, which also fixes their order and allows
  // nothing between them.
  EXPECT_TRUE(Has(one.err, " Write-PDB: writing m.001.pdb...\n Write-PDB: writing m.002.pdb...\n"));
  EXPECT_TRUE(Has(one.err, " PSFConnect: sorting...\n"));

  // Written files load again and write byte for byte the same.
  RunResult again = RunScript("load pdb filename " + (one.dir / "m.002.pdb").string() +
                              " end end write pdbs prefix n end end stop\n");
  ASSERT_EQ(again.status, 0);
  // Output files are numbered by load order within the run. The file written as number 002 is the
  // only structure loaded here, so it comes out as 001.
  EXPECT_EQ(Slurp(again.dir / "n.001.pdb"), Slurp(one.dir / "m.002.pdb"));

  // CONECT output after a reference block.
  RunResult conect =
      RunScript("load pdb filename " + a + " end pdb filename " + b +
                " end end reference end write pdbs prefix h conect 1 end end stop\n");
  ASSERT_EQ(conect.status, 0);
  std::string h = Slurp(conect.dir / "h.001.pdb");
  // The file must open with its first ATOM record, so no header lines may come before it.
  EXPECT_EQ(h.rfind("ATOM      1  N   ASP A   1", 0), 0u);
  // The numbers in a CONECT record are atom serials. This one joins atom 1, the N checked above,
  // to atom 2.
  EXPECT_TRUE(Has(h, "\nCONECT    1    2\n"));

  // A block without a file name loads nothing; the prefix-less write writes nothing.
  RunResult nothing = RunScript("load pdb end p2b end end write pdbs end end stop\n");
  // Empty pdb, p2b and pdbs blocks are accepted, not treated as errors. The next check confirms
  // that no structure was read, since reading one reports an atom count.
  EXPECT_EQ(nothing.status, 0);
  EXPECT_FALSE(Has(nothing.err, "atom count"));
}

// Tests both sides of the limit: 50 structures load and the 51st is fatal. Using the same file
// throughout leaves the count as the one difference between the two runs.
TEST(Script, TooManyStructures) {
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "pdb filename " + DataPath("1a1p.pdb") + " end\n";
  RunResult ok = RunScript("load\n" + fifty + "end\nstop\n");
  EXPECT_EQ(ok.status, 0);
  RunResult over =
      RunScript("load\n" + fifty + "pdb filename " + DataPath("1a1p.pdb") + " end\nend\nstop\n");
  EXPECT_EQ(over.status, 1);
  EXPECT_TRUE(Has(over.err, " ParseLoadPDB-ERR: Too many structures\n"));
}

// Script lines of any length are read whole: a long file name is one word,
// and the echo shows the line once.
TEST(Script, LongLinesReadWhole) {
  fs::path deep = fs::temp_directory_path() / ("tessant_long_" + std::to_string(::getpid()));
  fs::remove_all(deep);
  fs::path dir = deep;
  // Six directory names of 60 characters add 366 with their separators, while each name stays
  // below the usual limit of 255 for a single path component.
  for (int i = 0; i < 6; ++i) dir /= std::string(60, static_cast<char>('a' + i));
  fs::create_directories(dir);
  fs::copy_file(DataPath("1adz_m01.pdb"), dir / "m1.pdb");
  fs::copy_file(DataPath("1adz_m02.pdb"), dir / "m2.pdb");
  const std::string a = (dir / "m1.pdb").string(), b = (dir / "m2.pdb").string();
  // Guards the premise of the test: with a shorter path the checks below would pass without
  // exercising long lines.
  ASSERT_GT(a.size(), 300u);
  const std::string line = "load pdb filename " + a + " end pdb filename " + b + " end end\n";
  // The remark ends in the word stop. If the line were read in pieces, its tail could be taken as
  // a command of its own; the echo checked below must show the remark and the real stop as two
  // lines.
  RunResult r = RunScript(line + "reference end write pdbs prefix m end end\n" + "! " +
                          std::string(3000, 'r') + " stop\n" + "stop\n");
  // Removed before the first assertion on the run, so that a failure does not leave the deep tree
  // behind. The program has already finished with the input files.
  fs::remove_all(deep);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Tessant> " + line));
  EXPECT_TRUE(Has(r.err, "Tessant> ! " + std::string(3000, 'r') + " stop\nTessant> stop\n"));
  // The same files as from the short paths of the fixtures.
  RunResult shortpaths = RunScript("load pdb filename " + DataPath("1adz_m01.pdb") +
                                   " end pdb filename " + DataPath("1adz_m02.pdb") +
                                   " end end reference end write pdbs prefix m end end stop\n");
  ASSERT_EQ(shortpaths.status, 0);
  // The results must match a run on short paths, which shows that the long names reached the same
  // data and not merely that they were accepted.
  for (const char* f : {"m.001.pdb", "m.002.pdb"}) {
    EXPECT_FALSE(Slurp(r.dir / f).empty()) << f;
    EXPECT_EQ(Slurp(r.dir / f), Slurp(shortpaths.dir / f)) << f;
  }
  // A long unknown word is one word; the message keeps its cut at 255 characters.
  RunResult w = RunScript(std::string(600, 'w') + "x\nstop\n");
  EXPECT_EQ(w.status, 1);
  // The cut applies to the text after the prefix: "unrecognized command: " takes 22 characters,
  // which leaves 233 of the 255 for the word itself.
  EXPECT_TRUE(Has(w.err, " Tessant-ERR: unrecognized command: " + std::string(233, 'w') + "\n"));
  // The tail of the word must not come back as a second command after the cut.
  EXPECT_FALSE(Has(w.err, "command: x"));
}

// A second reference block releases the first connectivity: a run that then
// fails leaves nothing unreleased behind (checked by the sanitizer build).
TEST(Script, SecondReferenceReleasesTheFirst) {
  const std::string load = "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                           DataPath("hinge_b.pdb") + " end end\n";
  RunResult r =
      RunScript(load + "reference end\nreference end\ncompare end\nwrite\n  analysis domains");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, " NextLine-ERR: Unexpected END OF SCRIPT -- Abnormal termination.\n"));
  EXPECT_TRUE(Has(r.err, kAbnormal));
  // The sanitizer writes its report to standard error, which is captured here. In a build without
  // it this line passes trivially.
  EXPECT_FALSE(Has(r.err, "LeakSanitizer")) << r.err;
  // Both blocks ran, and the comparison took the second connectivity.
  const std::string found = " PSFConnect: sorting...\n";
  // The message must occur twice, once for each reference block. Starting the second search one
  // character past the first match keeps it from finding the same one again.
  const std::size_t first = r.err.find(found);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.err.find(found, first + 1), std::string::npos);
}

// A later analysis or compare block releases what it replaces; nothing
// points into a replaced comparison, not even an analysis built before it
// (checked by the sanitizer build).
TEST(Script, LaterBlocksReleaseWhatTheyReplace) {
  const std::string load = "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                           DataPath("hinge_b.pdb") + " end end\n";
  // The cases replace an analysis, a comparison, and a comparison that an existing analysis was
  // built from. Two of them then break off inside a write block to take the fatal exit; the middle
  // one ends with stop.
  const struct {
    const char* blocks;
    int status;  // 1: the script then ends early, a fatal stop
  } cases[] = {
      {"reference end\ncompare end\nanalyze end\nanalyze end\nwrite\n  analysis domains", 1},
      {"reference end\ncompare end\ncompare end\nstop\n", 0},
      {"reference end\ncompare end\nanalyze end\ncompare end\nwrite\n  analysis domains", 1},
  };
  for (const auto& c : cases) {
    RunResult r = RunScript(load + c.blocks);
    EXPECT_EQ(r.status, c.status) << c.blocks << "\n" << r.err;
    if (c.status == 1) {
      EXPECT_TRUE(Has(r.err, kAbnormal)) << c.blocks;
    }
    // The shorter word matches the reports of both the address and the leak sanitizer, so a use
    // after release is caught as well as a leak.
    EXPECT_FALSE(Has(r.err, "Sanitizer")) << c.blocks << "\n" << r.err;
  }
}

// Loads the same glycine tables twice, once from the lines after inline and once from a file. The
// two structures must then be written out identically.
TEST(Script, P2BInlineAndFromFile) {
  const std::string tables =
      "+ NAME RESI RESN CHAIN X Y Z B\n"
      "| N 1 GLY A 0.000 0.000 0.000 5\n"
      "| CA 1 GLY A 1.450 0.000 0.000 6\n"
      "| C 1 GLY A 2.000 1.400 0.000 7\n"
      "| O 1 GLY A 1.300 2.400 0.000 8\n"
      "\n"
      "+ FROM TO\n"
      "\n";
  // The file lies outside the run's directory, because RunScript clears that directory before it
  // starts. The script therefore names it by its full path.
  fs::path file =
      fs::temp_directory_path() / ("tessant_gly_" + std::to_string(::getpid()) + ".p2b");
  std::ofstream(file) << tables;
  // The words after inline go on after the tables: here the block's end.
  RunResult r = RunScript("load p2b inline end\n" + tables + "p2b filename " + file.string() +
                          " end end\nreference end\nwrite pdbs prefix g end end\nstop\n");
  fs::remove(file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, " P2BRead: atom count = 4\n"));
  EXPECT_FALSE(Has(r.err, "> | N 1 GLY"));  // table lines are not echoed
  // The prompt shows that the script reader resumed inside the load block, right after the blank
  // line that ends the inline tables.
  EXPECT_TRUE(Has(r.err, "Load> p2b filename "));
  std::string g1 = Slurp(r.dir / "g.001.pdb"), g2 = Slurp(r.dir / "g.002.pdb");
  EXPECT_EQ(g1, g2);
  // The B column value 6 of the CA row appears as 6.00. The table has no occupancy column, yet
  // 1.00 is written in that field.
  EXPECT_TRUE(Has(g1, "ATOM      2  CA  GLY A   1       1.450   0.000   0.000  1.00  6.00"));
  // The FROM/TO table is empty, so these bonds were found by the reference block: N-CA, CA-C and
  // C-O make three.
  EXPECT_TRUE(Has(r.err, " PSFConnect: 3 bonds shared between all structures.\n"));
}

// The program prompts instead of echoing when its standard input is a terminal, which a pipe or
// file cannot imitate. The test opens a pseudo-terminal, runs the program on the slave side and
// types through the master.
TEST(Script, PromptsOnATerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Access must be granted and the pair unlocked, in this order, before the slave side can be
  // opened.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to static storage, so the name is copied into a string at once.
  std::string slave = ptsname(master);
  fs::path err = fs::temp_directory_path() / ("tessant_pty_" + std::to_string(::getpid()) + ".txt");
  pid_t pid = fork();
  if (pid == 0) {
    int s = open(slave.c_str(), O_RDWR);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The terminal becomes standard input, while standard error goes to a file that can be read
    // after the child has ended. Standard output stays that of the test.
    dup2(s, 0);
    dup2(e, 2);
    // No script name is passed, so commands come from standard input. The cast is needed because a
    // bare null constant in a variadic call need not have the size of a pointer.
    execl(TESSANT_EXE, TESSANT_EXE, static_cast<char*>(nullptr));
    // Reached only if the exec fails. _exit ends the child without running the exit handlers
    // inherited from the test process, and 99 cannot be confused with the expected 0.
    _exit(99);
  }
  const char* text = "load\nend\nstop\n";
  ASSERT_EQ(write(master, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  int status = 0;
  // The master must stay open until the child has ended; closing it earlier would hang up the
  // terminal the child is reading from.
  waitpid(pid, &status, 0);
  close(master);
  std::string log = Slurp(err);
  fs::remove(err);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Prompts instead of echoes.
  EXPECT_TRUE(Has(log, "Tessant> Load> Tessant> ")) << log;
  // The terminal's own echo of the typed text goes back to the master, not into this file, so a
  // match here could come only from the program echoing its input.
  EXPECT_FALSE(Has(log, "Tessant> load"));
}

}  // namespace

TEST(Script, FitAndInterpolationBlocks) {
  const std::string load2 = "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                            DataPath("hinge_b.pdb") + " end end\n";
  // Scripts built on load2 alone lack the connectivity, for the errors about a missing reference.
  // Those built on ref2 get past that check and reach the later ones.
  const std::string ref2 = load2 + "reference end\n";
  struct {
    const char* what;
    std::string script;
    std::string message;
  } fatal[] = {
      {"fit without mode", ref2 + "fit structure 1 end\nstop\n", " ParseFit-ERR: need a mode\n"},
      {"fit mode outside the choices", ref2 + "fit mode ca end\nstop\n",
       " Fit-ERR: Unrecognized option.\n"},
      {"fit by domain without analysis", ref2 + "fit mode domain domain 1 end\nstop\n",
       " Fit-ERR: domain analysis missing; run analyze first\n"},
      {"fit onto a structure not loaded", ref2 + "fit mode all structure 3 end\nstop\n",
       " Fit-ERR: structure 3 is not loaded (2 loaded)\n"},
      {"interpolation before reference", load2 + "write interpolation end end\nstop\n",
       " Write-Interpolation-ERR: reference connectivity missing; run reference first\n"},
      {"interpolation to a structure not loaded", ref2 + "write interpolation to 3 end end\nstop\n",
       " Write-Interpolation-ERR: structure 3 is not loaded (2 loaded)\n"},
      {"reverse of a domain that does not exist",
       ref2 + "write interpolation reverse 2 end end\nstop\n",
       " WriteInterpolation-ERR: reverse: domain 2 does not exist (1 domains)\n"},
      {"refine beyond reason", ref2 + "write interpolation refine 1e9 end end\nstop\n",
       " Write-Interpolation-ERR: refine value too large"},
      {"steps beyond reason",
       ref2 + "write interpolation steps 2147483647 output m.pdb end end\nstop\n",
       " WriteInterpolation-ERR: steps 2147483647 out of range (at most 10000 frames)\n"},
      {"fits without a comparison", ref2 + "write fits end end\nstop\n",
       " Write-Fits-ERR: comparison data missing or corrupted\n"},
      {"fits without an analysis", ref2 + "compare end\nwrite fits end end\nstop\n",
       " Write-Fits-ERR: domain analysis missing; run analyze first\n"},
      {"analysis file without an analysis", ref2 + "write analysis domains d.txt end end\nstop\n",
       " Write-Analysis-ERR: domain analysis missing; run analyze first\n"},
      {"matrices without a comparison", ref2 + "write comparison prefix p end end\nstop\n",
       " Write-Comparison-ERR: comparison data missing or corrupted\n"},
      {"fit by a domain that does not exist",
       ref2 + "compare end\nanalyze end\nfit mode domain domain 3 end\nstop\n",
       " Fit-ERR: domain 3 does not exist (2 domains)\n"},
  };
  // Besides missing prerequisites, the table covers numbers outside what is loaded or found:
  // structure 3 of 2, or domain 2 when the whole structure counts as 1 domain.
  for (const auto& c : fatal) {
    RunResult r = RunScript(c.script);
    EXPECT_EQ(r.status, 1) << c.what;
    // On failure just the last 2000 characters are printed. The size is compared first because the
    // subtraction is unsigned and would wrap on shorter text.
    EXPECT_TRUE(Has(r.err, c.message))
        << c.what << "\n"
        << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_TRUE(Has(r.err, kAbnormal)) << c.what;
  }
  std::string many;
  // One entry more than the limit of 1000. Repeating the same valid domain number leaves the count
  // as the only possible complaint.
  for (int k = 0; k < 1001; ++k) many += "reverse 1\n";
  RunResult r1001 = RunScript(ref2 + "write interpolation\n" + many + "end end\nstop\n");
  EXPECT_EQ(r1001.status, 1);
  EXPECT_TRUE(
      Has(r1001.err, " Write-Interpolation-ERR: too many reverse entries (at most 1000)\n"));

  // Three structures, the second as target: the first and third move.
  RunResult three = RunScript(
      "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
      DataPath("hinge_b.pdb") + " end pdb filename " + DataPath("hinge_a.pdb") +
      " end end\nreference end\nfit mode cas structure 2 end\nwrite pdbs prefix f end end\nstop\n");
  ASSERT_EQ(three.status, 0) << three.err;
  // One message pair for each structure that moves, so two in all; a third pair would mean that
  // the target had been fitted to itself.
  EXPECT_TRUE(Has(
      three.err,
      " Fitting alpha carbons\n Fit: RMSD = 4.09\n Fitting alpha carbons\n Fit: RMSD = 4.09\n"));
  // Structures 1 and 3 come from the same file and are fitted onto the same target, so their
  // results must be identical.
  EXPECT_EQ(Slurp(three.dir / "f.001.pdb"), Slurp(three.dir / "f.003.pdb"));
  RunResult two = RunScript(ref2 + "write pdbs prefix f end end\nstop\n");
  // A run without any fit gives the untouched second structure; equality shows that fitting left
  // the target where it was.
  EXPECT_EQ(Slurp(three.dir / "f.002.pdb"), Slurp(two.dir / "f.002.pdb"));

  // The whole morph from a script: prefix files, reversal and echoes.
  RunResult m =
      RunScript(ref2 +
                "fit mode all end\nwrite interpolation steps 3 prefix m reverse 1 refine 2.9 "
                "slope 0.1 end end\nstop\n");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(Has(m.err, " Fitting all atoms\n Fit: RMSD = 4.10\n"));
  EXPECT_TRUE(Has(m.err, "  (reverse = 1)\n  (refine = 2.900)\n  (slope = 0.100)\n"));
  // No analyze block has run, so the morph treats everything as domain 1. That is why reverse 1 is
  // valid here.
  EXPECT_TRUE(Has(m.err, " Write: no domain analysis; moving the whole structure as one domain\n"));
  EXPECT_TRUE(Has(m.err, " reversing rotation of domain 1\n"));
  EXPECT_TRUE(Has(m.err, " Write: writing interpolation files m.xxx.pdb\n"));
  for (const char* f : {"m.001.pdb", "m.002.pdb", "m.003.pdb"})
    EXPECT_TRUE(fs::exists(m.dir / f)) << f;
  // With steps 3 there are exactly three frames; this catches an extra one at the end.
  EXPECT_FALSE(fs::exists(m.dir / "m.004.pdb"));
  EXPECT_TRUE(Has(m.err, kNormal));
}

// Follows the order the blocks depend on: compare needs the reference, analyze the comparison, and
// the domain fit and the domain files the analysis.
TEST(Script, CompareAnalyzeAndTheirFiles) {
  const std::string ref2 = "load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                           DataPath("hinge_b.pdb") + " end end\nreference end\n";
  RunResult r = RunScript(
      ref2 +
      "compare end\nanalyze domain_size_cutoff 20 group_angle_cutoff 25 end\n"
      "write comparison prefix p end analysis color_seed 1 domains d.txt end analysis end "
      "fits max_domains -1 end end\n"
      "fit mode domain domain 2 end\n"
      "write interpolation steps 3 output m.pdb reverse 2 end end\nstop\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, " Compare: comparing 2 structures...\n"));
  EXPECT_TRUE(Has(r.err, "  Analyze: analyzing...\n"));
  // The two domains found here are what make "domain 2" and "reverse 2" valid later in the same
  // script.
  EXPECT_TRUE(Has(r.err, " Analyze: found 2 consolidated domains...\n"));
  EXPECT_TRUE(Has(r.err, "  (color_seed = 1)\n"));
  EXPECT_TRUE(Has(r.err, "Write-Analysis: writing domain commands to d.txt\n"));
  EXPECT_TRUE(Has(r.err, "Internal dRMSD Pairwise Statistics"));
  EXPECT_TRUE(Has(r.err, "\nRotations and Translations\n"));
  // Taken alone, domain 2 superposes to 0.00 at the printed precision, whereas fitting all atoms
  // of the same pair gives 4.10 in the test above.
  EXPECT_TRUE(Has(r.err, " Fitting domain 2\n Fit: RMSD = 0.00\n"));
  EXPECT_TRUE(Has(r.err, " reversing rotation of domain 2\n"));
  EXPECT_FALSE(Has(r.err, "moving the whole structure as one domain"));
  EXPECT_TRUE(fs::exists(r.dir / "p.angle"));
  EXPECT_TRUE(fs::exists(r.dir / "p.dist"));
  EXPECT_EQ(Slurp(r.dir / "d.txt").rfind("color 0\nselect dom0002,none\n", 0), 0u);
  // The output option collects the frames in one named file, where prefix writes a numbered file
  // per frame.
  EXPECT_TRUE(fs::exists(r.dir / "m.pdb"));
}

// The two structures differ in residue type at some positions. The morph step must come before
// reference, so that the atoms can be matched; the rest of the pipeline then runs as usual.
TEST(Script, PointMutantMorphsEndToEnd) {
  RunResult r =
      RunScript("load pdb filename " + DataPath("hinge_a.pdb") + " end pdb filename " +
                DataPath("hinge_mut.pdb") +
                " end end\nmorph reference end\ncompare end\nanalyze end\n"
                "fit mode cas end\nwrite interpolation steps 3 output m.pdb end end\nstop\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, " Morph: morphing...\n PDBMorph: morphing LYS-10A and ALA-10A\n"));
  EXPECT_TRUE(Has(r.err, " Reference: checking atom matches"));
  std::string m = Slurp(r.dir / "m.pdb");
  // Morphed residues are written under substitute names: MP1 for residue 10 and MP6 for residue
  // 44. The original name must be gone from residue 10.
  EXPECT_TRUE(Has(m, " CH1 MP1 A  10 "));
  EXPECT_TRUE(Has(m, " CE3 MP6 A  44 "));
  EXPECT_FALSE(Has(m, "LYS A  10"));
  EXPECT_FALSE(Has(r.err, "interpolated linearly"));
}

TEST(Script, CrLfLineEndsReadAsLf) {
  // The same run from files saved with LF and with CR LF line ends: script,
  // PDB files and P2B tables (inline and from a file). Echo and every output
  // are the same.
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      // The carriage return goes in before the line feed is copied, which gives the CR LF pair.
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  const std::string tables =
      "+ NAME RESI RESN CHAIN X Y Z B\n"
      "| N 1 GLY A 0.000 0.000 0.000 5\n"
      "| CA 1 GLY A 1.450 0.000 0.000 6\n"
      "| C 1 GLY A 2.000 1.400 0.000 7\n"
      "\n"
      "+ FROM TO\n"
      "| 0 1\n"
      "| 1 2\n"
      "\n";
  // File names are relative because the echo is compared too: a full path would hold the directory
  // name, which differs between the two runs.
  const std::string script =
      "load pdb filename a.pdb end pdb filename b.pdb end end ! two structures\n"
      "reference end\ncompare end\nanalyze end\n"
      "write interpolation steps 3 output m.pdb end comparison prefix c end "
      "analysis domains d.cmd end end\n"
      "load p2b inline end\n" +
      tables + "p2b filename g.p2b end end\nwrite pdbs prefix g end end\nstop\n";
  std::string out[2][5];
  for (int mode = 0; mode < 2; ++mode) {
    auto as = [&](const std::string& t) { return mode ? crlf(t) : t; };
    // RunScript clears its directory and starts the program in one call, leaving no chance to
    // place converted input files. This loop therefore sets up its own directory.
    fs::path dir = fs::temp_directory_path() /
                   ("tessant_crlf_" + std::to_string(::getpid()) + "_" + std::to_string(mode));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "script.tsn", std::ios::binary) << as(script);
    std::ofstream(dir / "a.pdb", std::ios::binary) << as(Slurp(DataPath("hinge_a.pdb")));
    std::ofstream(dir / "b.pdb", std::ios::binary) << as(Slurp(DataPath("hinge_b.pdb")));
    std::ofstream(dir / "g.p2b", std::ios::binary) << as(tables);
    std::string cmd =
        "cd '" + dir.string() + "' && '" + TESSANT_EXE + "' script.tsn > out.txt 2> err.txt";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << mode << "\n" << Slurp(dir / "err.txt");
    // The script loads a.pdb and b.pdb first, so the inline table is structure 3 and g.003.pdb
    // shows how it was read.
    const char* files[5] = {"err.txt", "m.pdb", "c.angle", "d.cmd", "g.003.pdb"};
    for (int k = 0; k < 5; ++k) out[mode][k] = Slurp(dir / files[k]);
    fs::remove_all(dir);
  }
  for (int k = 0; k < 5; ++k) {
    // Ensures that the comparison below is not between two empty results.
    EXPECT_FALSE(out[0][k].empty()) << k;
    EXPECT_EQ(out[0][k], out[1][k]) << k;
  }
  // Index 0 is the captured standard error. Carriage returns must be dropped from the echo as
  // well, not just tolerated when words are split.
  EXPECT_EQ(out[1][0].find('\r'), std::string::npos);
  EXPECT_TRUE(Has(out[1][0], "Tessant> reference end\n"));
}
