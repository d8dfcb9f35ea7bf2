/*
 * Turns the command line into one engine run and an exit status. Arguments are parsed first, then
 * the waters file is checked for being writable, having a known format and not being the script,
 * and the script is read and cut into sections; a failure in any of these returns before the
 * engine starts. The run fills a local snapshot through the hook that capture_placed_waters sets,
 * and the snapshot is formatted and written after the engine has been shut down. Three small
 * helpers pair each kind of failure with its status: 2 for a bad request, 1 for a failed run.
 */
#include "cli.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/core.hpp"
#include "core/files_read.hpp"
#include "script_runner.hpp"
#include "waters.hpp"

namespace tolvek {

const char* const kUsage =
    "Usage: tolvek [--waters FILE [--waters-format pdb|mmcif]] [SCRIPT | -]\n"
    "       tolvek --help\n"
    "Runs a section script (XCRY ... XEND, XMOD ... XEND, ..., XTER ... XEND) through a\n"
    "fresh Tolvek engine, one section at a time, in script order. With SCRIPT \"-\" or\n"
    "no SCRIPT the script is read from standard input.\n"
    "  --waters FILE  after the script, write the waters placed by its last XWAT ADD\n"
    "                 to FILE: PDB for a name ending in .pdb or .ent, mmCIF for .cif\n"
    "                 or .mmcif (or a link or /dev/fd/N to such a name), PDB for a\n"
    "                 stream (a pipe or a FIFO: /dev/fd/3 with\n"
    "                 3>&1 >log.txt, say; standard output carries the log). tolvek\n"
    "                 takes the waters when that ADD ends, as it placed them\n"
    "                 (names, chain and B from the section's PARA), with\n"
    "                 the crystal's cell and space group, one residue per water. The\n"
    "                 file is written whole or not at all, and only when the script\n"
    "                 ran to its end; without any XWAT ADD no file is written. PDB\n"
    "                 takes ASCII names only, and numbers that fit its columns (a\n"
    "                 cell edge under 100000 A, coordinates from -999.999 to\n"
    "                 9999.999, at most 9999 waters): anything else is refused, and\n"
    "                 mmCIF takes it. Names that XWAT cut inside a character (its\n"
    "                 CHID keeps one byte, RESN four, ANAM three) are refused in\n"
    "                 both. The folder of FILE must take a new file: that is\n"
    "                 checked before the script runs.\n"
    "  --waters-format pdb|mmcif\n"
    "                 the format of the --waters file, whatever its name\n"
    "  --help         print this text and exit\n"
    "The engine's log, its error messages included, goes to standard output, and so\n"
    "does the line that reports the waters file; tolvek's own errors go to standard\n"
    "error, and so does the message of an engine error (\"tolvek: ...\") when\n"
    "standard output goes elsewhere. The engine finds its data files in\n"
    "$VEYLA_DATA/xray/.\n"
    "Exit status: 0 when the script ran to its end (and the waters file, if asked\n"
    "for, was written); 1 when the engine stopped on an error, the script could not\n"
    "be read, or --waters found no XWAT ADD or could not write FILE; 2 for bad usage,\n"
    "a --waters FILE whose folder is missing or takes no new file included, and a\n"
    "--waters FILE that is the script or a file the script read (its model, say; a\n"
    "link or another path to it counts), refused with nothing written.\n";

namespace {

// Returns the status as well as printing, so that a caller can leave main_program with a single
// return statement.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "tolvek: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// An output the run could not write, found before it: bad usage, but the
// usage text would not say what is wrong.
int output_error(const std::string& what) {
  std::fprintf(stderr, "tolvek: %s (nothing run)\n", what.c_str());
  return 2;
}

// Serves failures before and after the run alike. Standard output is buffered apart from standard
// error, so it is flushed first to keep the message after the log when both go to one place.
int read_error(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "tolvek: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main_program(int argc, char** argv) {
  tq_set_program_name("tolvek");
  std::string script, waters_path;
  bool have_script = false, want_waters = false, format_given = false;
  waters_format format = waters_format::pdb;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // rfind with position 0 matches at the start of the argument only. The "=" belongs to the
    // prefix, so "--waters-format" does not match here and reaches its own branch below.
    if (a == "--waters" || a.rfind("--waters=", 0) == 0) {
      if (want_waters) return usage_error("--waters given twice");
      if (a == "--waters") {
        if (i + 1 >= argc) return usage_error("--waters needs a file name");
        // The next argument is taken whatever it looks like, so "--waters --help" names a file
        // called "--help".
        waters_path = argv[++i];
      } else {
        // The prefix "--waters=" has 9 characters, so "--waters=w.pdb" leaves "w.pdb".
        waters_path = a.substr(9);
      }
      // Catches both "--waters=" with nothing after it and an empty separate argument.
      if (waters_path.empty()) return usage_error("--waters needs a file name");
      want_waters = true;
      continue;
    }
    if (a == "--waters-format" || a.rfind("--waters-format=", 0) == 0) {
      if (format_given) return usage_error("--waters-format given twice");
      std::string name;
      if (a == "--waters-format") {
        if (i + 1 >= argc) return usage_error("--waters-format needs pdb or mmcif");
        name = argv[++i];
      } else {
        name = a.substr(16);
      }
      if (!waters_format_named(name, format))
        return usage_error("--waters-format " + name + ": the format is pdb or mmcif");
      format_given = true;
      continue;
    }
    // A lone "-" has size 1 and passes on as the script argument, where it means standard input.
    if (a.size() > 1 && a[0] == '-') return usage_error("unknown option " + a);
    if (have_script) return usage_error("more than one script given: " + script + " and " + a);
    script = a;
    have_script = true;
  }
  if (format_given && !want_waters) return usage_error("--waters-format without --waters");
  if (want_waters) {
    // A file that cannot be written is found before the run, not after it.
    std::string why = tq_output_path_refusal(waters_path);
    if (!why.empty()) {
      // The reason is printed after "tolvek: ", so its first letter is lowered. The cast to
      // unsigned char is needed because tolower is undefined for negative values other than EOF.
      why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return output_error(why);
    }
    // The format by the name given, or by the name of the file it leads to
    // (/dev/fd/3 opened on w.cif); a stream has no name to tell it and gets
    // PDB, the plainer to read as it comes.
    std::string names;
    // This call must come before the test below, which reads the names it reports.
    const bool stream = tq_output_is_stream(waters_path, &names);
    // The order of the tests matters. With a format given, the first test stops the chain, so the
    // file name cannot overwrite the choice. Otherwise waters_format_of sets the format on a match
    // and leaves it alone on a miss: for /dev/fd/3 opened on w.cif the path misses and the second
    // name gives mmCIF. A stream with no match keeps the initial PDB.
    if (!format_given && !waters_format_of(waters_path, format) &&
        !waters_format_of(names, format) && !stream)
      return output_error("--waters " + waters_path +
                          ": the name must end in .pdb, .ent, .cif or .mmcif, or "
                          "--waters-format must say pdb or mmcif");
    // Compares files rather than spellings, and runs before the script is opened. A script from
    // standard input has no path to compare.
    if (have_script && script != "-" && tq_same_file(waters_path, script))
      return output_error("--waters " + waters_path + " is the script " + script +
                          ": writing the waters there would replace it; name another file");
  }
  const bool from_stdin = !have_script || script == "-";
  const std::string name = from_stdin ? std::string("standard input") : script;

  std::vector<section_lines> sections;
  if (from_stdin) {
    // The whole script is read and cut before the engine starts, so a read failure leaves nothing
    // half run.
    sections = split_sections(std::cin);
    if (std::cin.bad()) return read_error("cannot read the script from standard input");
  } else {
    std::error_code ec;
    // On Linux a directory can be opened as a file and fails only when it is read, so it is caught
    // here with a clearer message. The error_code form does not throw when the path cannot be
    // examined; such a path falls through to the open below.
    if (std::filesystem::is_directory(script, ec))
      return read_error("cannot read script " + script + ": it is a directory");
    std::ifstream in(script);
    if (!in) return read_error("cannot open script " + script + ": " + std::strerror(errno));
    sections = split_sections(in);
    // Reaching the end of the file sets the eof and fail bits but not bad, so bad() tells a real
    // read error from a normal end.
    if (in.bad()) return read_error("cannot read script " + script);
  }
  // split_sections drops sections made of blank and comment lines, so a script of comments alone
  // ends here with status 1.
  if (sections.empty()) return read_error("the script in " + name + " holds no section");

  placed_waters waters;
  // The hook keeps the address of this local variable, so it must be set before the sections run
  // and the variable must live until the hook is cleared.
  if (want_waters) capture_placed_waters(&waters);
  start_engine();
  // A WRITE of the script over the script itself is refused as a WRITE over
  // any file the run read is.
  if (!from_stdin) tq_note_file_read(script, -1);
  // An engine error ends the process inside this call, so what follows runs only when every
  // section completed.
  run_sections(sections);
  end_engine();
  if (!want_waters) return 0;
  // Clears the hook and the pointer to the local snapshot, which would dangle once this function
  // returns.
  capture_placed_waters(nullptr);

  // A file the script read (its model, say) is not replaced by the waters:
  // refused as bad usage, with nothing written.
  const std::string read_as = tq_file_read_as(waters_path);
  if (!read_as.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "tolvek: --waters %s is the file %s that the script read: writing the waters "
                 "there would replace it; name another file (no file written)\n",
                 waters_path.c_str(), read_as.c_str());
    return 2;
  }
  // An ADD that placed nothing still sets the flag, so it passes here and gets a file; this stops
  // only a run in which no ADD took place.
  if (!waters.added)
    return read_error("the script ran no XWAT ADD: there are no placed waters to write to " +
                      waters_path + " (no file written)");
  std::string text, error;
  // The text is built in full before the file is touched: when waters_text fails, the write is not
  // attempted, and either failure leaves its reason in error.
  if (!waters_text(waters, format, text, error) || !tq_write_output_file(waters_path, text, error))
    return read_error("cannot write the waters to " + waters_path + ": " + error +
                      " (no file written)");
  // An empty result is a warning and not a failure, so the status is still 0.
  if (waters.waters.empty())
    tq_warn("the last XWAT ADD placed no waters; %s holds the cell only", waters_path.c_str());
  else
    std::printf("tolvek: %d waters written to %s\n", static_cast<int>(waters.waters.size()),
                waters_path.c_str());
  return 0;
}

}  // namespace tolvek
