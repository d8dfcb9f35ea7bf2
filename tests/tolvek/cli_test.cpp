// The tolvek command line, run as a child process: usage, the script from a
// file or from standard input, unreadable scripts and the exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <thread>

#include "../memory_device.hpp"
#include "tolvek_run.hpp"

namespace {

// Sections that need no data file: a verbosity setting, then the end of the
// run, which prints the memory line that the setting asks for.
const std::string kScript =
    "# verbosity, then the end\n"
    "XVER\n"
    "PARA verb_mem 1   ! the memory line of XTER\n"
    "XEND\n"
    "\n"
    "XTER\n"
    "XEND\n";

TEST(Cli, HelpPrintsTheUsageOnStandardOutput) {
  for (const char* arg : {"--help", "-h"}) {
    const TolvekRun r = run_tolvek({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out.rfind("Usage: tolvek ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("standard input"), std::string::npos);
    EXPECT_EQ(r.err, "") << arg;
  }
}

TEST(Cli, BadUsageExitsTwoWithTheUsageOnStandardError) {
  ScratchDir dir;
  const std::string a = dir.file("a.tvk", kScript), b = dir.file("b.tvk", kScript);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{a, b}, "more than one script"},
      {{"-", a}, "more than one script"},
      {{"--waters"}, "--waters needs a file name"},
      {{a, "--waters="}, "--waters needs a file name"},
      {{"--waters", dir.path + "/w.pdb", "--waters=" + dir.path + "/w.cif", a},
       "--waters given twice"},
      {{"--waters", dir.path + "/w.pdb", "--waters-format", "xyz", a},
       "--waters-format xyz: the format is pdb or mmcif"},
      {{"--waters-format=pdb", a}, "--waters-format without --waters"},
      {{"--waters", dir.path + "/w", "--waters-format=pdb", "--waters-format=cif", a},
       "--waters-format given twice"},
  };
  for (const auto& c : cases) {
    const TolvekRun r = run_tolvek(c.args, kScript);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: tolvek "), std::string::npos) << r.err;
  }
}

// The same script from a file, from "-" and with no argument gives the same
// run: the memory line of XTER and status 0.
TEST(Cli, ScriptFromFileOrStandardInput) {
  ScratchDir dir;
  const std::string path = dir.file("run.tvk", kScript);
  const TolvekRun from_file = run_tolvek({path});
  ASSERT_EQ(from_file.status, 0) << from_file.out << from_file.err;
  EXPECT_NE(from_file.out.find("Maximum memory used in Tolvek:"), std::string::npos)
      << from_file.out;
  EXPECT_EQ(from_file.err, "");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-"}, std::vector<std::string>{}}) {
    const TolvekRun r = run_tolvek(args, kScript);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, from_file.out);
    EXPECT_EQ(r.err, "");
  }
}

// A script the program cannot read: status 1, the reason on standard error,
// nothing run.
TEST(Cli, UnreadableOrEmptyScripts) {
  ScratchDir dir;
  const std::string empty = dir.file("empty.tvk", "");
  const std::string comments = dir.file("comments.tvk", "# nothing\n\n   ! here either\n");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{dir.path + "/missing.tvk"}, "cannot open script"},
      {{dir.path}, "it is a directory"},
      {{empty}, "holds no section"},
      {{comments}, "holds no section"},
      {{"-"}, "standard input holds no section"},
  };
  for (const auto& c : cases) {
    const TolvekRun r = run_tolvek(c.args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// --waters: a file the run could not write is found before the first
// section runs (bad usage, status 2, nothing run and nothing left behind); a
// script without XWAT ADD runs, then writes no file and ends with status 1.
// The waters themselves are checked with gemmi by waters_check.py and
// waters_text_test.cpp.
TEST(Cli, WatersOutputCheckedBeforeTheRun) {
  ScratchDir dir;
  const std::string script = dir.file("run.tvk", kScript);
  dir.file("plain", "a file, not a folder\n");
  std::filesystem::create_directory(dir.path + "/sub");
  struct Case {
    std::string target;
    std::string says;
  };
  std::vector<Case> cases = {
      {dir.path + "/no/such/w.pdb", "there is no folder " + dir.path + "/no/such"},
      {dir.path + "/plain/w.pdb", "there is no folder " + dir.path + "/plain"},
      {dir.path + "/sub", "it is a folder, not a file"},
      // A name that tells no format, of a file that is no stream: one line,
      // not the usage text.
      {dir.path + "/w.txt", "the name must end in .pdb, .ent, .cif or .mmcif, or --waters-format "
                            "must say pdb or mmcif"},
      // /proc takes no new file, whoever runs the test (root included); it is
      // reached through a link in the test's folder.
      {dir.path + "/proc/w.pdb", "the folder " + dir.path + "/proc takes no new file"},
      {dir.path + "/proc/w.cif", "the folder " + dir.path + "/proc takes no new file"},
  };
  std::filesystem::create_directory_symlink("/proc", dir.path + "/proc");
  const std::string ro = dir.path + "/ro";
  std::filesystem::create_directory(ro);
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_exec);
  // A folder without write permission stops only a user the permission binds.
  if (geteuid() != 0) cases.push_back({ro + "/w.pdb", "the folder " + ro + " takes no new file"});
  for (const Case& c : cases) {
    const TolvekRun r = run_tolvek({"--waters", c.target, script});
    EXPECT_EQ(r.status, 2) << c.target;
    EXPECT_EQ(r.out, "") << c.target;  // nothing ran: no XTER memory line
    EXPECT_NE(r.err.find("tolvek: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  std::filesystem::remove(dir.path + "/proc");
  std::filesystem::permissions(ro, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(ro));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/sub"));
  std::filesystem::remove(ro);
  std::filesystem::remove(dir.path + "/sub");
  std::filesystem::remove(dir.path + "/plain");
}

TEST(Cli, WatersWithoutXwatAdd) {
  ScratchDir dir;
  const std::string script = dir.file("run.tvk", kScript);
  for (const char* name : {"w.pdb", "w.ENT", "w.cif", "w.mmCIF"}) {
    const std::string out = dir.path + "/" + name;
    const TolvekRun r = run_tolvek({"--waters=" + out, script});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.out.find("Maximum memory used in Tolvek:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the script ran no XWAT ADD"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
}

// A fatal stop keeps its log on standard output and, when standard error is
// another file, says its message there too, once, after the program's name;
// with both on one file (a terminal, "2>&1") the log alone shows it. The
// data-folder stop names the folder and the file it missed.
TEST(Cli, FatalStopIsAlsoSaidOnStandardError) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path + "/data");
  std::filesystem::create_directory(dir.path + "/data/xray");
  const std::string xcry = "XCRY\nSPGN P 1\nCELL 10 10 10 90 90 90\nXEND\n";
  const struct {
    std::string script;
    std::vector<std::string> env;
    std::string log;  // in the log on standard output
    std::string err;  // the whole of standard error
  } cases[] = {
      {"XVER\nXEND\nXFOO\nXEND\n",
       {},
       "\ntq_tolvek_ctrl():\n*** Unknow tolvek task: XFOO ***\n",
       "tolvek: *** Unknow tolvek task: XFOO ***\n"},
      {xcry,
       {"VEYLA_DATA=" + dir.path + "/data"},
       "Veyla does not know where to get file spgbase.dat \nlooked in " + dir.path +
           "/data/xray (VEYLA_DATA/xray): no readable file spgbase.dat there (No such file or "
           "directory) \n",
       "tolvek: Veyla does not know where to get file spgbase.dat\n  looked in " + dir.path +
           "/data/xray (VEYLA_DATA/xray): no readable file spgbase.dat there (No such file or "
           "directory)\n"},
      {xcry,
       {"VEYLA_DATA=" + dir.path},
       "looked in " + dir.path + "/xray (VEYLA_DATA/xray): there is no such folder \n",
       "tolvek: Veyla does not know where to get file spgbase.dat\n  looked in " + dir.path +
           "/xray (VEYLA_DATA/xray): there is no such folder\n"},
      {xcry,
       {"VEYLA_DATA"},
       "Veyla does not know where to get file spgbase.dat \nmake sure environmental variable "
       "VEYLA_DATA has been defined \n",
       "tolvek: Veyla does not know where to get file spgbase.dat\n  make sure environmental "
       "variable VEYLA_DATA has been defined\n"},
  };
  for (const auto& c : cases) {
    const TolvekRun split = run_tolvek({"-"}, c.script, {false, c.env});
    EXPECT_EQ(split.status, 1) << c.script;
    EXPECT_NE(split.out.find(c.log), std::string::npos) << split.out;
    EXPECT_EQ(split.err, c.err);
    const TolvekRun one = run_tolvek({"-"}, c.script, {true, c.env});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.out, split.out) << "one file: the log only";
  }
}

// An error inside the engine stops the run with status 1 and the engine's
// message on standard output; the sections before it ran, those after it did
// not.
TEST(Cli, FatalScriptStopsWithStatusOne) {
  const struct {
    std::string script;
    const char* says;
  } cases[] = {
      {"XVER\nPARA verb_mem 1\nXEND\nXFOO\nXEND\nXTER\nXEND\n",
       "\ntq_tolvek_ctrl():\n*** Unknow tolvek task: XFOO ***\n"},
      {"XVER\nPARA verb_mem 1\nXEND\nXTER\nBOGUS\nXEND\n",
       "\n tq_xter_ctrl():\n *** Unknow xter task: BOGU *** \n"},
      // A section after XTER finds no engine.
      {"XTER\nXEND\nXVER\nXEND\n", "tq_get_tqparser\ntolvek system has not been set up yet."},
  };
  for (const auto& c : cases) {
    const TolvekRun r = run_tolvek({"-"}, c.script);
    EXPECT_EQ(r.status, 1) << c.script;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Maximum memory used"), std::string::npos) << r.out;
  }
}

// The parser's warning about text a command left names the line of the
// script file, counted from its first line across sections, whatever the
// line ends.
TEST(Cli, ExtraneousInputNamesTheScriptLine) {
  const std::string script =
      "# a header line\n"
      "XVER\n"
      "PARA verb_mem 1\n"
      "XEND\n"
      "\n"
      "! the second section\n"
      "XVER\n"
      "PARA verb_ls 2 &\n"
      "   junk\n"
      "XEND\n"
      "XTER\n"
      "XEND\n";
  const TolvekRun r = run_tolvek({"-"}, script);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("line 8: PARA did not read \"junk\""),
            std::string::npos)
      << r.err;
}

std::string with_line_ends(const std::string& text, const std::string& end) {
  std::string out;
  for (char c : text) out += c == '\n' ? end : std::string(1, c);
  return out;
}

// A script with CR, CR LF or mixed line ends runs as the same script with LF
// line ends: an XMOD section first (which, read as one line, used to discard
// the whole script as extraneous and end with status 0 and nothing run), and
// the warning's line number counts the same lines.
TEST(Cli, CrCrLfAndLfLineEndsRunAlike) {
  ScratchDir dir;
  const std::string lf = "XMOD\nREAD PDB FILE \"" TEST_DATA_DIR "/pdb/1yjp.pdb\"\nXEND\n"
                         "XVER\nPARA verb_mem 1 &\n  junk\nXEND\n\nXTER\nXEND\n";
  const TolvekRun want = run_tolvek({"-"}, lf);
  ASSERT_EQ(want.status, 0) << want.out << want.err;
  EXPECT_NE(want.out.find(" model file "), std::string::npos) << want.out;
  EXPECT_NE(want.out.find("Maximum memory used in Tolvek:"), std::string::npos) << want.out;
  EXPECT_EQ(want.err, "Warning: XVER line 5: PARA did not read \"junk\"; the text is ignored\n");
  std::string mixed = with_line_ends(lf, "\r");
  mixed.replace(mixed.find('\r'), 1, "\r\n");
  mixed.replace(mixed.rfind('\r'), 1, "\n");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"CR", with_line_ends(lf, "\r")},
               {"CR LF", with_line_ends(lf, "\r\n")},
               {"mixed", mixed},
               {"CR, no end on the last line", with_line_ends(lf, "\r").substr(0, lf.size() - 1)}};
  for (const auto& c : cases) {
    const TolvekRun in = run_tolvek({"-"}, c.text);
    EXPECT_EQ(in.status, 0) << c.name;
    EXPECT_EQ(in.out, want.out) << c.name;
    EXPECT_EQ(in.err, want.err) << c.name;
    const TolvekRun file = run_tolvek({dir.file("s.tvk", c.text)});
    EXPECT_EQ(file.status, 0) << c.name;
    EXPECT_EQ(file.out, want.out) << c.name;
  }
}

// A script saved with a UTF-8 byte-order mark runs as the same script without
// it, from a file and from standard input; a mark further on is text.
TEST(Cli, ByteOrderMarkAtTheStartIsSkipped) {
  ScratchDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  const TolvekRun want = run_tolvek({"-"}, kScript);
  ASSERT_EQ(want.status, 0) << want.out << want.err;
  const std::string xmod_first = "XMOD\nREAD PDB FILE \"" TEST_DATA_DIR "/pdb/1yjp.pdb\"\nXEND\n";
  const TolvekRun want_xmod = run_tolvek({"-"}, xmod_first + kScript);
  ASSERT_EQ(want_xmod.status, 0) << want_xmod.out << want_xmod.err;
  const struct {
    const char* what;
    std::string text;
    const TolvekRun& want;
  } cases[] = {
      {"comment first", bom + kScript, want},
      {"section word first", bom + kScript.substr(kScript.find("XVER")), want},
      {"CR line ends", bom + "XVER\rPARA verb_mem 1\rXEND\rXTER\rXEND\r", want},
      {"XMOD first", bom + xmod_first + kScript, want_xmod},
  };
  for (const auto& c : cases) {
    const TolvekRun in = run_tolvek({"-"}, c.text);
    EXPECT_EQ(in.status, 0) << c.what << in.out;
    EXPECT_EQ(in.err, "") << c.what;
    const TolvekRun file = run_tolvek({dir.file("bom.tvk", c.text)});
    EXPECT_EQ(file.status, 0) << c.what;
    EXPECT_EQ(file.err, "") << c.what;
    if (&c.want == &want) {
      EXPECT_NE(in.out.find("Maximum memory used in Tolvek:"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(in.out, c.want.out) << c.what;
      EXPECT_EQ(file.out, c.want.out) << c.what;
    }
  }
  const TolvekRun later = run_tolvek({"-"}, "XVER\nXEND\n" + bom + "XTER\nXEND\n");
  EXPECT_EQ(later.status, 1);
  EXPECT_NE(later.out.find("Unknow tolvek task: " + bom + "X ***"), std::string::npos) << later.out;
}

// A script whose last section has no XEND says so on standard error before
// that section runs, naming its first word and line; the section runs as it
// stands (XMOD ends there, XTER reads the end of the script as an unknown
// command).
TEST(Cli, LastSectionWithoutXendIsSaid) {
  const std::string xmod = "XMOD\nREAD PDB FILE \"" TEST_DATA_DIR "/pdb/1yjp.pdb\"\n";
  const struct {
    const char* what;
    std::string script;
    int status;
    std::string err;
  } cases[] = {
      {"XTER", "XVER\nPARA verb_mem 1\nXEND\n\n! the end\nXTER\n", 1,
       "Warning: the script ends inside its last section (XTER, from line 6): no XEND closes it\n"
       "tolvek: *** Unknow xter task:  ***\n"},
      {"XMOD, a comment after it", xmod + "! no XEND\n", 0,
       "Warning: the script ends inside its last section (XMOD, from line 1): no XEND closes it\n"},
      {"every section closed", xmod + "XEND\n  ! the end\n", 0, ""},
  };
  for (const auto& c : cases) {
    const TolvekRun r = run_tolvek({"-"}, c.script);
    EXPECT_EQ(r.status, c.status) << c.what << r.out;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

}  // namespace

namespace {

// An output that is one of the run's inputs is refused before it is written,
// naming both paths, however the output's path reaches the file: as given,
// through "./", a symbolic link or a hard link. The --waters file over the
// script or the model is bad usage (status 2); an XCRY WRITE over the MTZ
// read is an engine stop (status 1). Every input keeps its bytes.
TEST(Cli, OutputsOverInputsAreRefused) {
  ScratchDir dir;
  const std::string model = dir.path + "/model.pdb", mtz = dir.path + "/data.mtz";
  std::filesystem::copy_file(std::string(TEST_DATA_DIR) + "/pdb/1yjp.pdb", model);
  std::filesystem::copy_file(std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz", mtz);
  const std::string model_bytes = read_whole(model), mtz_bytes = read_whole(mtz);
  const std::string read_model = "XMOD\nREAD PDB FILE \"" + model + "\"\nXEND\n";
  const std::string read_mtz =
      "XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 8.0\n"
      "READ refl mtz file \"" + mtz + "\" coid FOBS=FP SIGF=SIGFP\n";
  // Each way of naming `target` again.
  const auto ways = [&](const std::string& target) {
    const std::string name = std::filesystem::path(target).filename().string();
    std::filesystem::create_symlink(target, dir.path + "/link_" + name);
    std::filesystem::create_hard_link(target, dir.path + "/hard_" + name);
    return std::vector<std::string>{target, dir.path + "/./" + name, dir.path + "/link_" + name,
                                    dir.path + "/hard_" + name};
  };
  for (const std::string& out : ways(model)) {
    const std::string script = dir.file("model.tvk", read_model + "XTER\nXEND\n");
    const TolvekRun r = run_tolvek({"--waters", out, script});
    EXPECT_EQ(r.status, 2) << out << r.err;
    EXPECT_NE(r.err.find("--waters " + out + " is the file " + model + " that the script read"),
              std::string::npos)
        << r.err;
  }
  const std::string script = dir.file("job.pdb", read_model + "XTER\nXEND\n");
  for (const std::string& out : ways(script)) {
    const TolvekRun r = run_tolvek({"--waters", out, script});
    EXPECT_EQ(r.status, 2) << out;
    EXPECT_EQ(r.out, "") << "nothing run";
    EXPECT_NE(r.err.find("--waters " + out + " is the script " + script), std::string::npos)
        << r.err;
  }
  for (const std::string& out : ways(mtz)) {
    const TolvekRun r = run_tolvek(
        {}, read_mtz + "WRITE refl mtz file \"" + out + "\" coid FOBS SIGF\nXEND\n");
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(r.out.find("The output file " + out + " is the file " + mtz + " that this run read"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(read_whole(model), model_bytes);
  EXPECT_EQ(read_whole(mtz), mtz_bytes);
  // Another file is written as before.
  const TolvekRun ok = run_tolvek(
      {}, read_mtz + "WRITE refl mtz file \"" + dir.path + "/copy.mtz\" coid FOBS SIGF\nXEND\n");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/copy.mtz"));
}

// A WRITE over the running script, by any name of it, is refused as a WRITE
// over a file the run read; the script stays as it was.
TEST(Cli, WriteOverTheScriptIsRefused) {
  ScratchDir dir;
  const std::string mtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
  const std::string script = dir.path + "/job.tvk";
  std::filesystem::create_symlink(script, dir.path + "/link.tvk");
  std::filesystem::create_hard_link(dir.file("job.tvk", "x"), dir.path + "/hard.tvk");
  for (const std::string& out : {script, dir.path + "/./job.tvk", dir.path + "/link.tvk",
                                 dir.path + "/hard.tvk"}) {
    const std::string text =
        "XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 8.0\n"
        "READ refl mtz file \"" + mtz + "\" coid FOBS=FP SIGF=SIGFP\nWRITE refl mtz file \"" +
        out + "\" coid FOBS SIGF\nXEND\n";
    std::ofstream(script) << text;
    const TolvekRun r = run_tolvek({script});
    EXPECT_EQ(r.status, 1) << out << r.out;
    EXPECT_NE(r.out.find("The output file " + out + " is the file " + script +
                         " that this run read"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_whole(script), text);
  }
}

// Outputs that are not regular files keep what they are: a FIFO and a device
// take the bytes in place, a symbolic link has its target replaced; the WRITE
// of the program and its --waters file alike.
TEST(Cli, SpecialOutputsKeepTheirKind) {
  ScratchDir dir;
  const std::string mtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
  const std::string write_to =
      "XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 8.0\n"
      "READ refl mtz file \"" + mtz + "\" coid FOBS=FP SIGF=SIGFP\nWRITE refl cns file \"";
  // A FIFO: a reader on the other end gets the whole file.
  const std::string fifo = dir.path + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  {
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    std::thread drain([&] {
      // Until the writer has come and gone (or a minute has passed).
      bool seen = false;
      for (int idle = 0; idle < 60000; ++idle) {
        char buf[65536];
        const ssize_t n = ::read(rd, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
          seen = true;
          idle = 0;
        } else if (n == 0 && seen) {
          break;
        } else {
          ::usleep(1000);
        }
      }
    });
    const TolvekRun r = run_tolvek({}, write_to + fifo + "\" coid FOBS SIGF\nXEND\n");
    drain.join();
    ::close(rd);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_NE(got.find(" DECLare NAME=FOBS"), std::string::npos) << got.substr(0, 200);
  EXPECT_GT(std::count(got.begin(), got.end(), '\n'), 10000);

  // A copy of the null device, where the system lets one be made.
  std::string no_device;
  const std::string null = device_in(dir.path, "null", 3, no_device);
  if (!null.empty()) {
    const TolvekRun r = run_tolvek({}, write_to + null + "\" coid FOBS SIGF\nXEND\n");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(::lstat(null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }

  // Symbolic links, relative and absolute, to a file, to nothing yet and
  // through a linked folder: the link stays and its target gets the file.
  std::filesystem::create_directory(dir.path + "/real");
  dir.file("real/old.hkl", "old\n");
  std::filesystem::create_symlink("real/old.hkl", dir.path + "/rel");
  std::filesystem::create_symlink(dir.path + "/real/new.hkl", dir.path + "/dangling");
  std::filesystem::create_directory_symlink(dir.path + "/real", dir.path + "/folder");
  std::filesystem::create_symlink("../real/old.hkl", dir.path + "/real/up");
  const struct {
    const char* link;
    const char* target;
  } links[] = {{"rel", "real/old.hkl"},
               {"dangling", "real/new.hkl"},
               {"folder/up", "real/old.hkl"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.link);
    const std::string path = dir.path + "/" + l.link;
    const TolvekRun r = run_tolvek({}, write_to + path + "\" coid FOBS SIGF\nXEND\n");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string text = read_whole(dir.path + "/" + l.target);
    EXPECT_NE(text.find("\n NREFlection="), std::string::npos) << text.substr(0, 80);
    std::filesystem::remove(dir.path + "/real/new.hkl");
  }
  // Nothing but the files made above is left in the folders (no temporary).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path + "/real"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old.hkl", "up"}));

  // A link that leads back to itself is refused, naming the cause.
  std::filesystem::create_symlink(dir.path + "/loop", dir.path + "/loop");
  const TolvekRun r = run_tolvek({}, write_to + dir.path + "/loop\" coid FOBS SIGF\nXEND\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("its symbolic links do not end in a file"), std::string::npos) << r.out;
  if (null.empty()) GTEST_SKIP() << "a device's case is left out: " << no_device;
}

}  // namespace
