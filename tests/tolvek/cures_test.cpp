// Stops and warnings whose cure is a promise: each case runs the program
// (tolvek on a script, or tolvekmap), looks for what the message must say
// (and must not), and, where it advises a run, runs that too, which must
// end well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvek_run.hpp"

namespace {

const std::string kData = TEST_DATA_DIR;

std::string crystal_1cbs(const std::string& read) {
  return "XCRY\nSPGNAME P212121\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3.0 100\n" + read +
         "\nXEND\n";
}

// A structure-factor step that needs the data's FOBS (its scale).
const std::string kFcStep = "XMOD\nREAD PDB FILE \"" + kData +
                            "/pdb/1cbs.cif.gz\"\nXEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 "
                            "ALLATOM\nXEND\nXFCC\nCALC\nSCAL\nXEND\n";

// The reflections 1 2 3, 2 2 3, 3 2 1 and one whose index 99999999 (a
// sentinel, a slip of the keyboard) no FFT grid samples: d = 3e-7 A in a
// cube of 30 A.
const std::string kHugeIndex =
    "NREFlection=4\nANOMalous=FALSe\nDECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
    "DECLare NAME=SIGF DOMAin=RECIprocal TYPE=REAL END\nINDE 1 2 3 FOBS= 10 SIGF= 1\n"
    "INDE 2 2 3 FOBS= 11 SIGF= 1\nINDE 3 2 1 FOBS= 12 SIGF= 1\nINDE 99999999 2 3 FOBS= 13 "
    "SIGF= 1\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to), at += to.size();
  return text;
}

struct Run {
  bool map = false;  // tolvekmap with `args`, else tolvek on `script`
  std::string script;
  std::vector<std::string> args;
  Run() = default;
  Run(bool m, std::string s, std::vector<std::string> a = {})
      : map(m), script(std::move(s)), args(std::move(a)) {}
};

TolvekRun run(const Run& r) {
#ifdef TOLVEKMAP_EXE
  if (r.map) return run_program(TOLVEKMAP_EXE, r.args);
#endif
  return run_tolvek({}, r.script);
}

struct Case {
  const char* name;
  Run run;
  int status;
  std::vector<std::string> says;      // on standard output or standard error
  std::vector<std::string> never;     // nowhere
  std::string once;                   // exactly once, when given
  Run advised;                        // the run the message advises (none: no script, no args)
  std::vector<std::string> advised_says;
  std::vector<std::string> advised_never;
};

// Each message says what is wrong with the file, the grid or the path, and
// the cure it gives runs.
TEST(Cures, EachMessageSaysWhatIsWrongAndItsCureRuns) {
  const ScratchDir dir;
  // The intensities of 1cbs as mmCIF, once under the items of a Friedel
  // pair's side (with their sigmas) and once as model amplitudes and phases.
  const std::string cif = read_whole(kData + "/reflections/1cbs_intensities.cif");
  ASSERT_FALSE(cif.empty());
  const std::string pair = dir.file(
      "pair.cif", replaced(replaced(cif, "_refln.intensity_meas ", "_refln.pdbx_I_plus  "),
                           "_refln.intensity_sigma ", "_refln.pdbx_I_plus_sigma "));
  const std::string model = dir.file(
      "model.cif", replaced(replaced(cif, "_refln.intensity_meas ", "_refln.F_calc_au "),
                            "_refln.intensity_sigma ", "_refln.phase_calc "));
  const std::string huge = dir.file("huge.cns", kHugeIndex);
  const std::string core_cif = kData + "/reflections/cu3182_core_cif.hkl";
  const std::string small_crystal = "XCRY\nSPGNAME P212121\nCELL 7.2057 11.0792 41.2346 90 90 90\n";
  auto huge_grid = [&](const std::string& reso, const std::string& grid) {
    return "XCRY\nSPGNAME P1\nCELL 30 30 30 90 90 90\n" + reso + "READ refl cns file \"" + huge +
           "\" coid FOBS SIGF\nXEND\nXGRI\n" + grid + "\nXEND\n";
  };
  const std::string leave_out = "XCRY RESO 7.2760 (the finest d of the other 3 reflections) "
                                "leaves it out";
  // A scalepack file whose cell line does not read, and a model whose CRYST1
  // is no cell.
  auto scalepack = [&](const std::string& name, const std::string& cell_line) {
    const std::string file = dir.file(name, "    1\n -987\n" + cell_line +
                                                "\n   1   2   3   100.0    10.0\n"
                                                "   1   2   4   100.0    10.0\n");
    return "XCRY\nSPGNAME P1\nCELL 30 40 50 90 90 90\nREAD refl sca file \"" + file +
           "\" coid FOBS SIGF\nXEND\n";
  };
  const std::string pdb = read_whole(kData + "/pdb/1yjp.pdb");
  ASSERT_NE(pdb.find("CRYST1   21.937"), std::string::npos);
  auto cryst1 = [&](const std::string& name, const std::string& edge) {
    return "XMOD\nREAD PDB FILE \"" +
           dir.file(name, replaced(pdb, "CRYST1   21.937", "CRYST1" + edge)) + "\"\nXEND\n";
  };
  const std::string no_cell = "gives a crystal cell that is no cell (CRYST1 or _cell: ";
  const std::string cell_tail = " 4.866 23.477 90 107.08 90, an edge or angle of 0 or below, or a "
                                "value that is no number); its cell and space group are not "
                                "checked against XCRY's";
  auto map_args = [&](const std::string& map) {
    return std::vector<std::string>{"P212121", "45.65", "47.56", "77.61", "90", "90", "90",
                                    "2", "30", kData + "/mtz/1cbs_map.mtz", "FWT", "PHWT", "",
                                    map};
  };
  const std::string fobs_from =
      "The reflection data have no observed amplitudes (FOBS).\nAn mmCIF read makes FOBS and "
      "SIGF from _refln.F_meas_au and _refln.F_meas_sigma_au, or from the intensities "
      "_refln.intensity_meas and _refln.intensity_sigma (_refln.F_squared_meas and "
      "_refln.F_squared_sigma), and the file's items are _refln.index_h _refln.index_k "
      "_refln.index_l ";

  const Case cases[] = {
      {"mmCIF read of a Friedel pair's side",
       {false, crystal_1cbs("READ refl cif file \"" + pair + "\" coid IP SIGIP TEST") + kFcStep},
       1,
       {fobs_from + "_refln.pdbx_I_plus _refln.pdbx_I_plus_sigma _refln.status: none of these "
                    "is there, so this file gives no FOBS (the sides of a Friedel pair, "
                    "_refln.pdbx_F_plus or _refln.pdbx_I_plus and their mates, are read as "
                    "such, not as FOBS). Read FOBS and SIGF (or intensities with their sigmas) "
                    "from a file that holds them: an MTZ file of the pair reads them as FOBS "
                    "with IP SIGIP IM SIGIM (or FP SIGFP FM SIGFM).\n"},
       {},
       "",
       {false, crystal_1cbs("READ refl mtz file \"" + kData +
                            "/reflections/1cbs_ipm.mtz\" coid IP=I(+) SIGIP=SIGI(+) IM=I(-) "
                            "SIGIM=SIGI(-) TEST=FREE") +
                   kFcStep},
       {"end Fc calculation."},
       {}},
      {"mmCIF read of model amplitudes",
       {false, crystal_1cbs("READ refl cif file \"" + model + "\" coid FC PHIC") + kFcStep},
       1,
       {fobs_from + "_refln.F_calc_au _refln.phase_calc _refln.status: none of these is there, "
                    "so this file gives no FOBS. Read FOBS and SIGF (or intensities with their "
                    "sigmas) from a file that holds them.\n"},
       {"Friedel"},
       "",
       {false, crystal_1cbs("READ refl cif file \"" + kData +
                            "/reflections/1cbs_intensities.cif\" coid TEST") +
                   kFcStep},
       {"end Fc calculation."},
       {}},
      // The core CIF names (_refln_index_h, _cell_length_a) are the mmCIF
      // items' aliases: read as such, the data are what cctbx reads from
      // the file (44 reflections to 0.769 A, 3 intensities of 0 or below),
      // and its cell is the one given.
      {"core CIF reflections read as HKL",
       {false, small_crystal + "READ refl hkl file \"" + core_cif + "\" coid FOBS SIGF\nXEND\n"},
       1,
       {"is an mmCIF file (its first line of text, \"data_I\", begins a data block), not an HKL "
        "file: read it as one (READ refl cif file ...)\n"},
       {},
       "",
       {false, small_crystal + "READ refl cif file \"" + core_cif + "\" coid FOBS SIGF\nXEND\n"},
       {"Total number of reflections input    : 44 ", "High resolution :    0.769\n",
        "Warning: 3 of the 44 intensities of the mmCIF file"},
       {"differs", "does not define"}},
      {"core CIF cell against XCRY's",
       {false, replaced(small_crystal, "CELL 7.2057", "CELL 8.2057") + "READ refl cif file \"" +
                   core_cif + "\" coid FOBS SIGF\nXEND\n"},
       0,
       {"from the cell of " + core_cif + " (7.2057 11.0792 41.2346 90 90 90)"},
       {},
       "",
       {},
       {},
       {}},
      // The map's folder is checked before the data are read.
      {"tolvekmap map in a missing folder",
       {true, "", map_args(dir.path + "/none/x.map")},
       1,
       {"Error: cannot write " + dir.path + "/none/x.map: there is no folder " + dir.path +
        "/none; nothing was read or computed\n"},
       {"x-ray", "grid:"},
       "",
       {},
       {},
       {}},
      {"tolvekmap grid line",
       {true, "", map_args(dir.path + "/x.map")},
       0,
       {"grid: nx=  72 ny=  72 nz= 120 "},
       {},
       "grid: nx=",
       {},
       {},
       {}},
      // An asked grid on data with a huge index: the reflection and the
      // limit that leaves it out, as for the engine's own grid.
      {"XGRI FRAC on a huge index",
       {false, huge_grid("", "FRAC 0.47")},
       1,
       {"the reflection 99999999 2 3 (d = 3e-07 A) needs a grid of 212765956 points along a "
        "(d x 0.47, XGRI FRAC), more than the 1048576 an FFT grid may have, so no structure "
        "factors can be made for it; " + leave_out + "\n"},
       {"invalid grid spacing"},
       "",
       {false, huge_grid("RESO 7.2760 100\n", "FRAC 0.47")},
       {"grid: nx="},
       {"99999999"}},
      {"XGRI NGRID on a huge index",
       {false, huge_grid("", "NGRID NX 64 NY 64 NZ 64")},
       0,
       {"is coarser than 1.5e-07 A, half the 3e-07 A high-resolution limit; reflections fold "
        "onto one another, so maps and structure factors are aliased; the limit is that of the "
        "reflection 99999999 2 3 (d = 3e-07 A), which no grid can sample (it needs 299999997 "
        "points along a at d/3, more than the 1048576 an FFT grid may have); " + leave_out},
       {"0.000 A", "XGRI FRAC 0.33"},
       "",
       {false, huge_grid("RESO 7.2760 100\n", "NGRID NX 64 NY 64 NZ 64")},
       {"grid: nx=  64"},
       {"99999999", "coarser"}},
      {"scalepack cell x10^6 in fields of 10",
       {false, scalepack("wide.sca", "30000000.00040000000.00050000000.000    90.000    90.000"
                                     "    90.000 p1")},
       0,
       {"Failed to read cell from scalepack reflection file: " + dir.path +
        "/wide.sca: its third line, \"30000000.00040000000.00050000000.000    90.000    "
        "90.000    90.000 p1\", does not begin with six numbers (a value that is no number, "
        "such as nan, or fields that run together, as a cell too large for its fields of 10 "
        "characters writes them); XCRY's cell is not compared with it\n"},
       {"all zeros"},
       "",
       {},
       {},
       {}},
      {"scalepack cell of nan",
       {false, scalepack("nan.sca", "       nan    40.000    50.000    90.000    90.000    "
                                    "90.000 p1")},
       0,
       {"/nan.sca: its third line, \"       nan    40.000"},
       {"all zeros"},
       "",
       {},
       {},
       {}},
      {"CRYST1 edge 0", {false, cryst1("zero.pdb", "    0.000")}, 0,
       {no_cell + "0" + cell_tail}, {"no CRYST1 record"}, "", {}, {}, {}},
      {"CRYST1 edge negative", {false, cryst1("negative.pdb", "  -21.937")}, 0,
       {no_cell + "-21.937" + cell_tail}, {"no CRYST1 record"}, "", {}, {}, {}},
      {"CRYST1 edge nan", {false, cryst1("nan.pdb", "      nan")}, 0,
       {no_cell + "nan" + cell_tail}, {"no CRYST1 record"}, "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef TOLVEKMAP_EXE
    if (c.run.map) continue;
#endif
    const TolvekRun r = run(c.run);
    const std::string all = r.out + r.err;
    const std::string tail = all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
    EXPECT_EQ(r.status, c.status) << tail;
    for (const std::string& s : c.says) EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << tail;
    for (const std::string& s : c.never) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << tail;
    if (!c.once.empty()) {
      EXPECT_NE(r.out.find(c.once), std::string::npos) << tail;
      EXPECT_EQ(r.out.find(c.once), r.out.rfind(c.once)) << tail;
    }
    if (c.advised.script.empty() && c.advised.args.empty()) continue;
    const TolvekRun a = run(c.advised);
    const std::string advised = a.out + a.err;
    const std::string advised_tail = advised.substr(advised.size() > 3000 ? advised.size() - 3000 : 0);
    EXPECT_EQ(a.status, 0) << advised_tail;
    for (const std::string& s : c.advised_says)
      EXPECT_NE(advised.find(s), std::string::npos) << s << "\n" << advised_tail;
    for (const std::string& s : c.advised_never)
      EXPECT_EQ(advised.find(s), std::string::npos) << s << "\n" << advised_tail;
  }
}

}  // namespace
