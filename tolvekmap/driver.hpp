// The map driver of tolvekmap: turns the command-line arguments into the five
// section scripts (xcry, xgrid, xfft, xmap, xter) and runs them through the
// engine.
#pragma once

#include <string>
#include <vector>

#include "crystal/cell_compare.hpp"

struct mtzdata;
struct tqrefdata;

// What one map job needs; texts go into the scripts as given.
struct tq_map_job {
  std::string space_group;
  double cell[6] = {0, 0, 0, 0, 0, 0};  // a, b, c, alpha, beta, gamma
  double reso_high = 0;
  double reso_low = 0;
  std::string reflection_file;
  std::string ampl_label;
  std::string phase_label;
  std::string fom_label;  // empty or all blanks: no figure-of-merit weighting
  std::string map_file;
};

struct tq_map_scripts {
  std::vector<std::string> xcry, xgrid, xfft, xmap, xter;
};

// Builds the five scripts, one string per line (each ending in a newline).
// Returns an empty text on success, else the reason the job is refused: a
// text that would change the meaning of a script line (a quote or control
// character in a file name or the space group, a blank, quote, "#", "!" or a
// trailing "-" or "&" in a column label), or a number that cannot describe a
// crystal (a cell edge not above 0, an angle outside 0..180 degrees, a limit
// that is not a number).
std::string tq_build_map_scripts(const tq_map_job& job, tq_map_scripts& out);

// What the user typed against the MTZ file the job reads (its header as the
// engine's reader filled it; `given` is the job's space group as the engine
// set it up, number 0 when unknown). Callers rely on the values they give, so
// these are warnings, one line each without a newline: a cell edge or angle
// that differs from the cell of the amplitude column's crystal by more than
// 0.5%, a space group whose number differs from the file's or that is another
// setting of the same number (other symmetry operators than the file's), and
// an amplitude, phase or figure-of-merit column that is not of an amplitude
// (F, G), phase (P) or weight (W) type.
std::vector<std::string> tq_map_job_mtz_warnings(const tq_map_job& job,
                                                 const tq_space_group_view& given,
                                                 const mtzdata& mtz);

// Why the figure of merit cannot weight the map ("" if it can): a column
// that is 0 on every reflection of the data built (`rd`) weights every
// coefficient to 0, and the map written would be 0 everywhere: a file that
// looks like a result and holds nothing. The job stops instead, naming the
// column.
std::string tq_map_job_zero_fom_reason(const tq_map_job& job, const tqrefdata& rd);

// Creates the engine when none exists and runs the five scripts; the last,
// XTER, only when it made the engine: an engine that existed before the call
// is left running for its maker to end. Returns 0, or
// 1 (after an error line, which tq_tell_stop repeats on standard error) when
// the job is refused before the engine starts.
// After the crystal section has read the MTZ file, the warnings of
// tq_map_job_mtz_warnings go to standard error (an unmerged file has already
// ended the run in the engine's read, tq_mtz_unmerged_reason: status 1, no
// map written).
extern "C" int tq_mtz_map_driver(const char* space_group, double a, double b, double c,
                                 double alpha, double beta, double gamma, double reso_high,
                                 double reso_low, const char* reflection_file,
                                 const char* ampl_label, const char* phase_label,
                                 const char* fom_label, const char* map_file);

// The whole command line of tolvekmap: --help (the usage with every argument
// explained, on standard output, status 0), the argument count and the
// numbers (each wholly a number; bad usage is said on standard error with
// status 2), then the driver. Returns the process exit status.
int tq_tolvekmap_main(int argc, char** argv);
