// The map driver and the command line of tolvekmap.
#include "driver.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "core/files_read.hpp"
#include "core/numbers.hpp"
#include "core/script_words.hpp"
#include "crystal/cell_compare.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "reflections/cell_check.hpp"
#include "reflections/column_check.hpp"
#include "reflections/reflections.hpp"

namespace {

std::string f6(double v) {
  return tq_format("%f", v);
}

// Why the numbers cannot make a map ("" if they can). Cell edges must be
// positive and the angles lie strictly between 0 and 180 degrees (an angle of
// -90 or 400 would pass through its cosine as a different, wrong cell);
// limits must be numbers. Limits below the floor are not refused: they take
// tolvekmap's defaults.
std::string check_numbers(const tq_map_job& job) {
  static const char* const edges[3] = {"a", "b", "c"};
  static const char* const angles[3] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; ++i)
    if (!(std::isfinite(job.cell[i]) && job.cell[i] > 0.0))
      return std::string("cell edge ") + edges[i] + " (" + f6(job.cell[i]) +
             ") is not a positive length";
  for (int i = 0; i < 3; ++i) {
    const double v = job.cell[3 + i];
    if (!(std::isfinite(v) && v > 0.0 && v < 180.0))
      return std::string("cell angle ") + angles[i] + " (" + f6(v) +
             ") does not lie between 0 and 180 degrees";
  }
  if (!std::isfinite(job.reso_high))
    return "high resolution limit (" + f6(job.reso_high) + ") is not a number";
  if (!std::isfinite(job.reso_low))
    return "low resolution limit (" + f6(job.reso_low) + ") is not a number";
  return "";
}

bool uses_fom(const std::string& label) {
  for (char ch : label)
    if (ch != ' ') return true;
  return false;
}

}  // namespace

std::vector<std::string> tq_map_job_mtz_warnings(const tq_map_job& job,
                                                 const tq_space_group_view& given,
                                                 const mtzdata& mtz) {
  std::vector<std::string> out;
  const std::string& file = job.reflection_file;

  // The cell of the crystal that holds the amplitudes (its dataset cell, or
  // the file's global one).
  const mtzcolumn* ampl = tq_mtz_column_of(&mtz, job.ampl_label);
  if (const std::array<double, 6>* cell = tq_mtz_cell_of_columns(mtz, {job.ampl_label})) {
    const std::string text = tq_cell_warning_text("the cell given", job.cell, cell->data(), file,
                                                  "the map is computed with the cell given");
    if (!text.empty()) out.push_back(text);
  }
  const std::string group = tq_space_group_warning_text(
      "space group \"" + job.space_group + "\" (", given, tq_mtz_space_group(mtz), file,
      "the map is computed in the space group given");
  if (!group.empty()) out.push_back(group);

  // Columns: found ones only (a missing label has already stopped the run).
  struct wanted {
    const char* what;
    const std::string* label;
    const char* types;
    const char* expect;
  };
  const tq_mtz_expected_type fom_type = tq_mtz_expected_type_of(COID_FOM);
  std::vector<wanted> cols = {{"amplitude", &job.ampl_label, "FG", "an amplitude (F or G)"},
                              {"phase", &job.phase_label, "P", "a phase (P)"}};
  if (uses_fom(job.fom_label))
    cols.push_back({"figure-of-merit", &job.fom_label, fom_type.types, fom_type.expect});
  for (const wanted& w : cols) {
    const std::string twice = tq_mtz_ambiguous_label_warning(mtz, w.what, *w.label, file);
    if (!twice.empty()) out.push_back(twice);
    const mtzcolumn* col = w.label == &job.ampl_label ? ampl : tq_mtz_column_of(&mtz, *w.label);
    if (!col) continue;
    const std::string w_text =
        tq_mtz_column_type_warning(w.what, *w.label, file, col->type, w.types, w.expect);
    if (!w_text.empty()) out.push_back(w_text);
  }
  return out;
}

std::string tq_map_job_zero_fom_reason(const tq_map_job& job, const tqrefdata& rd) {
  if (!uses_fom(job.fom_label) || !rd.FOM || rd.nrefl <= 0) return "";
  for (int i = 0; i < rd.nrefl; ++i)
    if (rd.FOM[i] != 0.0f) return "";
  return "the figure-of-merit column " + job.fom_label + " of " + job.reflection_file +
         " is 0 for all " + std::to_string(rd.nrefl) +
         " reflections in use: every map coefficient would be weighted to 0 and the map would "
         "be 0 everywhere; give \"\" as fom_label for an unweighted map, or the label of the "
         "column that holds the weights";
}

std::string tq_build_map_scripts(const tq_map_job& job, tq_map_scripts& out) {
  out = tq_map_scripts();
  bool fom = uses_fom(job.fom_label);
  for (const std::string& e :
       {tq_script_space_group_problem(job.space_group),
        tq_script_file_name_problem("reflection file name", job.reflection_file),
        tq_script_label_problem("amplitude label", job.ampl_label), tq_script_label_problem("phase label", job.phase_label),
        fom ? tq_script_label_problem("figure-of-merit label", job.fom_label) : std::string(),
        tq_script_file_name_problem("map file name", job.map_file), check_numbers(job)})
    if (!e.empty()) return e;
  // Checked before the engine starts: the map would replace the data.
  if (tq_same_file(job.map_file, job.reflection_file))
    return "map file \"" + job.map_file + "\" is the reflection file \"" + job.reflection_file +
           "\": writing the map would replace the data; name another map file";

  // The limits go into the script as "%f" text; see the resolution-to-grid
  // notes in crystal/crystal.hpp for what the engine does with them.
  const double high =
      job.reso_high < tq::kMapResolutionFloor ? tq::kMapDefaultHighResolution : job.reso_high;
  const double low =
      job.reso_low < tq::kMapResolutionFloor ? tq::kMapDefaultLowResolution : job.reso_low;
  const double* c = job.cell;

  std::string read = "read refl mtz file \"" + job.reflection_file +
                     "\" coid MAP_COEFFA=" + job.ampl_label + " MAP_COEFFP=" + job.phase_label;
  if (fom) read += " FOM=" + job.fom_label;
  out.xcry = {"xcry\n",
              "spgname " + job.space_group + "\n",
              "cell " + f6(c[0]) + " " + f6(c[1]) + " " + f6(c[2]) + " " + f6(c[3]) + " " +
                  f6(c[4]) + " " + f6(c[5]) + "\n",
              "reso " + f6(high) + " " + f6(low) + "\n",
              read + "\n",
              "xend\n"};
  // "frac 0.330000": FRAC reads it back as the same float.
  out.xgrid = {"xgrid\n", "frac " + f6(tq::kMapGridFraction) + "\n", "xend\n"};
  out.xfft = {"xfft\n", "memory 400.000000\n", "xend\n"};
  out.xmap = {"xmap\n",
              "mapdef generated with amplitude input phase input\n",
              fom ? "param type fomweight u 1 v 0 scale yes cushion 4.0\n"
                  : "param type unweighted u 1 v 0 scale yes cushion 4.0\n",
              "extent unit\n",
              "generate\n",
              "write ccp4 file \"" + job.map_file + "\"\n",
              "xend\n"};
  out.xter = {"xter\n", "xend\n"};
  return "";
}

extern "C" int tq_mtz_map_driver(const char* space_group, double a, double b, double c,
                                 double alpha, double beta, double gamma, double reso_high,
                                 double reso_low, const char* reflection_file,
                                 const char* ampl_label, const char* phase_label,
                                 const char* fom_label, const char* map_file) {
  auto str = [](const char* s) { return std::string(s ? s : ""); };
  tq_map_job job;
  job.space_group = str(space_group);
  job.cell[0] = a;
  job.cell[1] = b;
  job.cell[2] = c;
  job.cell[3] = alpha;
  job.cell[4] = beta;
  job.cell[5] = gamma;
  job.reso_high = reso_high;
  job.reso_low = reso_low;
  job.reflection_file = str(reflection_file);
  job.ampl_label = str(ampl_label);
  job.phase_label = str(phase_label);
  job.fom_label = str(fom_label);
  job.map_file = str(map_file);

  tq_map_scripts s;
  std::string err = tq_build_map_scripts(job, s);
  // A map that cannot be written (its folder missing or closed to new files)
  // is found now, before the data are read and the whole map is made for
  // nothing.
  if (err.empty()) {
    err = tq_output_path_refusal(job.map_file);
    if (!err.empty()) {
      err[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(err[0])));
      err += "; nothing was read or computed";
    }
  }
  if (!err.empty()) {
    std::printf("\n%s\n", "tq_mtz_map_driver():");
    std::printf("Error: %s\n", err.c_str());
    std::fflush(stdout);
    tq_tell_stop(err);
    return 1;
  }
  // An engine that a host made before the call stays the host's to end: it
  // may hold records of its own (a test's file record) that a teardown here
  // would free under it.
  const bool own_engine = !tq_tolvek_exists();
  if (own_engine) {
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
  }
  {
    // The checks below word the differences for the map; XCRY's own stay quiet.
    const tq_xcry_file_checks_off quiet;
    tq_run_section_job(s.xcry);
  }
  // The crystal section has read the file: check what the user typed
  // against its header before any map work.
  const tqrefdata* rd = tq_get_tqrefdata();
  if (rd && rd->mtzdata) {
    const std::string zero_fom = tq_map_job_zero_fom_reason(job, *rd);
    if (!zero_fom.empty()) tq_fail("tq_mtz_map_driver():", "Error: %s\n", zero_fom.c_str());
    const tqspg* spg = tq_get_tqspg();
    for (const std::string& w : tq_map_job_mtz_warnings(
             job, spg ? tq_space_group_in_force(*spg) : tq_space_group_view(), *rd->mtzdata))
      tq_warn("%s", w.c_str());
    // The record holds what the map needs; the file's columns are not read
    // again in this job and would only sit beside the map.
    tq_release_mtz_values(rd->mtzdata);
  }
  tq_run_section_job(s.xgrid);
  tq_run_section_job(s.xfft);
  // The job's map is written and then the engine ends: nothing reads the
  // map record's grid, so the map goes to the file a slab at a time.
  if (tqmap* m = tq_get_tqmap()) m->write_only = 1;
  tq_run_section_job(s.xmap);
  if (own_engine) tq_run_section_job(s.xter);
  std::fflush(stdout);
  return 0;
}

namespace {

// The fourteen arguments, in order; 2..9 are numbers.
const char* const kArgNames[14] = {
    "space_group", "a",           "b",        "c",   "alpha",     "beta",
    "gamma",       "reso_high",   "reso_low", "reflection_file",  "map_ampl_label",
    "map_phase_label", "fom_label", "map_file"};

std::string usage_line(const char* prog) {
  std::string s = std::string("Usage: ") + prog;
  for (const char* n : kArgNames) s += std::string(" <") + n + ">";
  return s + "\n";
}

const char* const kArguments =
    "       tolvekmap --help\n"
    "Computes an electron-density map, one unit cell on the engine's FFT grid, from the\n"
    "amplitude and phase columns of an MTZ file, and writes it in CCP4 format.\n"
    "   1 space_group      the space group, a Hermann-Mauguin name such as \"P 21 21 21\"\n"
    "                      (one argument: quote it)\n"
    "   2 a, 3 b, 4 c      the cell edges, in A\n"
    "   5 alpha, 6 beta, 7 gamma\n"
    "                      the cell angles, in degrees, between 0 and 180\n"
    "   8 reso_high        the high resolution limit, in A (below 0.01: 1.0)\n"
    "   9 reso_low         the low resolution limit, in A (below 0.01: 50.0)\n"
    "  10 reflection_file  the MTZ file, merged data\n"
    "  11 map_ampl_label   the label of the amplitude column (type F or G)\n"
    "  12 map_phase_label  the label of the phase column (type P), in degrees\n"
    "  13 fom_label        the label of a figure-of-merit column (type W or R) that\n"
    "                      weights every amplitude (a column of zeros is refused), or\n"
    "                      \"\" for an unweighted map\n"
    "  14 map_file         the CCP4 map to write\n"
    "Arguments 2 to 9 must each be wholly a number. The values are used as given; a\n"
    "cell, space group or column type that differs from the MTZ file's is warned\n"
    "about on standard error. The engine's log goes to standard output; its error\n"
    "message goes to standard error too when standard output goes elsewhere. The\n"
    "engine finds its data files in $VEYLA_DATA/xray/.\n"
    "The map file may not be the reflection file (a link or another path to it\n"
    "counts), and its folder must take a new file: else the job is refused before\n"
    "anything is read or written.\n"
    "Exit status: 0 when the map was written; 1 when the job was refused or the\n"
    "engine stopped on an error; 2 for bad usage (a wrong number of arguments, an\n"
    "argument 2 to 9 that is not a number).\n";

// The whole text is the number: no leading or trailing characters, and a
// finite value ("nan" and "inf" are not numbers a cell or a limit can take).
bool whole_number(const char* text, double* v) {
  if (!*text || std::isspace(static_cast<unsigned char>(*text))) return false;
  const char* end = tq_scan_whole_real(text, v);
  return end && *end == '\0' && std::isfinite(*v);
}

}  // namespace

int tq_tolvekmap_main(int argc, char** argv) {
  tq_set_program_name("tolvekmap");
  const char* prog = argc > 0 && argv[0] ? argv[0] : "tolvekmap";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs((usage_line(prog) + kArguments).c_str(), stdout);
    return 0;
  }
  if (argc != 15) {
    std::fprintf(stderr, "tolvekmap: %d argument%s given, 14 needed\n%s%s --help explains them\n",
                 argc - 1, argc == 2 ? "" : "s", usage_line(prog).c_str(), prog);
    return 2;
  }
  double v[8];
  for (int i = 0; i < 8; ++i) {
    if (!whole_number(argv[2 + i], &v[i])) {
      std::fprintf(stderr, "tolvekmap: argument %d (%s) \"%s\" is not a number\n", 2 + i,
                   kArgNames[1 + i], argv[2 + i]);
      return 2;
    }
  }
  return tq_mtz_map_driver(argv[1], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], argv[10],
                           argv[11], argv[12], argv[13], argv[14]);
}
