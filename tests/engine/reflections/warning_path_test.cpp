// The engine's warnings all take its one warning path: with a sink set (as a
// host or a test sets it) each line of a section run's warnings and notes
// reaches the sink, in the path's form, and none is written on standard
// error beside it.
#include <unistd.h>


#include "refl_test_util.hpp"

namespace {

// The file's own crystal is 45.65 47.56 77.61 90 90 90, number 19 (P 21 21 21), as the expected
// texts below spell out. A case that reads it under that cell and group must see no crystal
// warning, so only the warning under test is left to count.
const std::string kMtz = data_path("mtz/1cbs_map.mtz");
// Its cell is also 45.65 47.56 77.61 90 90 90. A section that gives the same cell after reading
// this model adds no line; the case that gives c as 79 is 1.8% off and does.
const std::string kModel = data_path("pdb/1cbs.cif.gz");

// `reads` goes in unchanged between RESO and XEND, so it must be empty or whole lines that each
// end in a newline; without the last newline, XEND would run on from the READ line. An empty
// string gives a crystal with no reflections, which is enough to compare the cell with a model's.
std::string xcry(const std::string& spg, const std::string& cell, const std::string& reads) {
  return "XCRY\nSPGN " + spg + "\nCELL " + cell + "\nRESO 1.8 100\n" + reads + "XEND\n";
}

// The line ends in a newline so that calls can be joined: `data + read_mtz(...)` puts two READ
// lines in one XCRY, which is how the case of a second READ is made.
std::string read_mtz(const std::string& coid) {
  return "READ refl mtz file \"" + kMtz + "\" coid " + coid + "\n";
}

// The scripts run in this process, not in a child, because the sink fills a vector that is
// examined after the run. Each case fixes the exact number of lines, so an extra warning fails it
// as surely as a missing one, while the text of each line is compared only as far as the expected
// string goes.
TEST_F(EngineTest, EveryWarningOfASectionRunReachesTheWarningSink) {
  const std::string cell = "45.65 47.56 77.61 90 90 90";
  // A READ line alone, to be placed inside xcry(). Its three items name columns the file holds, so
  // this read adds no warning of its own to the cases that build on it.
  const std::string data = read_mtz("FOBS=FP SIGF=SIGFP TEST=FREE");
  // Two models, every atom of occupancy 0, no CRYST1 record.
  const std::string odd_model = write_text(
      "odd.pdb",
      "MODEL        1\n"
      "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  0.00 20.00           C\n"
      "ENDMDL\nMODEL        2\n"
      "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  0.00 20.00           C\n"
      "ENDMDL\nEND\n");
  // 1e999 is beyond the largest double (about 1.8e308), so the first row's amplitude is infinite.
  // The second row is finite, which is why the expected warning counts 1 reflection and not 2.
  const std::string inf_hkl = write_text("inf.hkl",
                                         "HKL    1   0   0   1e999     1.0    20.0  0.5000 \n"
                                         "HKL    0   1   0    12.0     1.0    30.0  0.5000 \n");
  const std::string hkl_out = temp_path("out.hkl");
  // Text files that name their crystal: a scalepack header, mmCIF items.
  const std::string sca = write_text(
      "crystal.sca",
      "    1\n -987\n    55.650    47.560    77.610    90.000    90.000    90.000 p21\n"
      "   1   2   3   100.0    10.0\n   2   3   4   100.0    10.0\n");
  // The c edge carries its uncertainty in brackets, 79.0(2), and the expected warning prints 79:
  // the reader must drop the "(2)" and still take the number. Against 77.61 that is 1.8% off,
  // beyond the 0.5% limit, while a and b agree, so only c is named. The space group items differ
  // from P 21 21 21 as well and give the second line.
  const std::string cif = write_text(
      "crystal.cif",
      "data_x\n_cell.length_a 45.65\n_cell.length_b 47.56\n_cell.length_c 79.0(2)\n"
      "_cell.angle_alpha 90\n_cell.angle_beta 90\n_cell.angle_gamma 90\n"
      "_symmetry.space_group_name_H-M 'P 1 21 1'\n_symmetry.Int_Tables_number 4\nloop_\n"
      "_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
      "_refln.F_meas_sigma_au\n1 2 3 10 1\n2 3 4 12 1\n");
  // A d*TREK header's crystal: a off by 0.51%, beta by 0.6%.
  const std::string dtr = write_text(
      "crystal.dtrek",
      "3 2 0 2\nCRYSTAL_SPACEGROUP=19 \nCRYSTAL_UNIT_CELL=45.8828 47.56 77.61 90 90.54 90\n"
      "nH\nnK\nnL\nfIntensity\nfSigmaI\n1 2 3 100.0 10.0\n2 3 4 100.0 10.0\n");
  // Cells with an edge of 0 or below: no cell, said.
  const std::string sca_zero = write_text(
      "zero.sca",
      "    1\n -987\n     0.000    47.560    77.610    90.000    90.000    90.000 p212121\n"
      "   1   2   3   100.0    10.0\n");
  // One negative edge spoils the whole cell. The case expects a single line, so b = -47.56 must
  // not also be compared with XCRY's 47.56 and reported as a difference. The file names no space
  // group, so nothing is said of that either.
  const std::string cif_negative = write_text(
      "negative.cif",
      "data_x\n_cell.length_a 45.65\n_cell.length_b -47.56\n_cell.length_c 77.61\n"
      "_cell.angle_alpha 90\n_cell.angle_beta 90\n_cell.angle_gamma 90\nloop_\n"
      "_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
      "_refln.F_meas_sigma_au\n1 2 3 10 1\n2 3 4 12 1\n");
  // Six zeros have wording of their own ("is all zeros"), apart from the single zero edge in
  // zero.sca, which is reported with its values. The header's group is the one the case gives in
  // XCRY, so the cell's line stands alone.
  const std::string sca_zeros = write_text(
      "zeros.sca",
      "    1\n -987\n     0.000     0.000     0.000     0.000     0.000     0.000 p212121\n"
      "   1   2   3   100.0    10.0\n");
  // The angles are 0 as well as the edges. With angles of 90 the cell would not be all zeros, and
  // the text about an edge or angle of 0 or below would be due instead.
  const std::string cif_zeros = write_text(
      "zeros.cif",
      "data_x\n_cell.length_a 0\n_cell.length_b 0\n_cell.length_c 0\n_cell.angle_alpha 0\n"
      "_cell.angle_beta 0\n_cell.angle_gamma 0\nloop_\n_refln.index_h\n_refln.index_k\n"
      "_refln.index_l\n_refln.F_meas_au\n_refln.F_meas_sigma_au\n1 2 3 10 1\n2 3 4 12 1\n");
  // NaN compares false with everything, so a check of the form "edge <= 0" alone would let this
  // cell through; the case holds the engine to catching it. In the first line, 3 and 2 match the
  // three n and two f columns named below it, and the last number, 1, matches the one CRYSTAL_
  // line; crystal.dtrek has two such lines and a 2 there.
  const std::string dtr_nan = write_text(
      "nan.dtrek",
      "3 2 0 1\nCRYSTAL_UNIT_CELL=nan nan nan nan nan nan;\nnH\nnK\nnL\nfIntensity\nfSigmaI\n"
      "1 2 3 100.0 10.0\n2 3 4 100.0 10.0\n");
  // An expected string that ends in a newline pins the line to its end; one without it pins only
  // the start and leaves the rest free, such as a list of columns. An empty `lines` demands
  // silence, as for the scalepack header that agrees with XCRY. The strings contain the paths of
  // the files above, so those must be declared first.
  const struct {
    const char* what;
    std::string script;
    std::vector<std::string> lines;  // the sink's lines, in order
  } cases[] = {
      {"cell against a d*TREK header",
       xcry("P 21 21 21", cell, "READ refl dtrek file " + dtr + " coid FOBS SIGF\n"),
       {"Warning: the cell given in XCRY (45.65 47.56 77.61 90 90 90) differs by more than 0.5% "
        "(a, beta) from the cell of " + dtr + " (45.8828 47.56 77.61 90 90.54 90); the cell "
        "given is used\n"}},
      {"space group against a d*TREK header",
       xcry("P 1 21 1", "45.8828 47.56 77.61 90 90.54 90",
            "READ refl dtrek file " + dtr + " coid FOBS SIGF\n"),
       {"Warning: the space group given in XCRY (\"P 1 21 1\", number 4) differs from the space "
        "group of " + dtr + " (number 19"}},
      {"a scalepack cell with an edge of 0",
       xcry("P 21 21 21", cell, "READ refl sca file " + sca_zero + " coid FOBS SIGF\n"),
       {"Warning: the cell of the reflection file \"" + sca_zero + "\", 0 47.56 77.61 90 90 90, "
        "has an edge or angle of 0 or below (or an angle of 180 or more, or a value that is no "
        "number): it is no cell, and XCRY's cell is not compared with it\n"}},
      // The same words in every format (tools/gen_bad_cell_mtz.py), for a
      // cell of zeros and a d*TREK cell of NaN too.
      {"an MTZ cell with a negative edge",
       xcry("P 21 21 21", cell, "READ refl mtz file " + data_path("reflections/cell_negative.mtz") +
                                    " coid FOBS=FP SIGF=SIGFP\n"),
       {"Warning: the cell of the reflection file \"" + data_path("reflections/cell_negative.mtz") +
        "\", -45.65 47.56 77.61 90 90 90, has an edge or angle of 0 or below"}},
      {"an MTZ cell with angles of 0",
       xcry("P 21 21 21", cell,
            "READ refl mtz file " + data_path("reflections/cell_zero_angles.mtz") +
                " coid FOBS=FP SIGF=SIGFP\n"),
       {"Warning: the cell of the reflection file \"" +
        data_path("reflections/cell_zero_angles.mtz") +
        "\", 45.65 47.56 77.61 0 0 0, has an edge or angle of 0 or below"}},
      {"an MTZ cell of zeros",
       xcry("P 21 21 21", cell, "READ refl mtz file " + data_path("reflections/cell_zero.mtz") +
                                    " coid FOBS=FP SIGF=SIGFP\n"),
       {"Warning: the cell of the reflection file \"" + data_path("reflections/cell_zero.mtz") +
        "\" is all zeros: it gives no cell, and XCRY's cell is not compared with it\n"}},
      {"a scalepack cell of zeros",
       xcry("P 21 21 21", cell, "READ refl sca file " + sca_zeros + " coid FOBS SIGF\n"),
       {"Warning: the cell of the reflection file \"" + sca_zeros + "\" is all zeros"}},
      {"an mmCIF cell of zeros",
       xcry("P 21 21 21", cell, "READ refl cif file " + cif_zeros + " coid FOBS SIGF\n"),
       {"Warning: the cell of the reflection file \"" + cif_zeros + "\" is all zeros"}},
      {"a d*TREK cell of NaN",
       xcry("P 21 21 21", cell, "READ refl dtrek file " + dtr_nan + " coid FOBS SIGF\n"),
       {"Warning: the cell of the reflection file \"" + dtr_nan + "\", nan nan nan nan nan nan, "
        "has an edge or angle of 0 or below (or an angle of 180 or more, or a value that is no "
        "number): it is no cell"}},
      {"an mmCIF cell with a negative edge",
       xcry("P 21 21 21", cell, "READ refl cif file " + cif_negative + " coid FOBS SIGF\n"),
       {"Warning: the cell of the reflection file \"" + cif_negative + "\", 45.65 -47.56 77.61 "
        "90 90 90, has an edge or angle of 0 or below"}},
      {"cell and space group against the MTZ file",
       xcry("P 2 2 2", "46.5 47.56 77.61 90 90 90", data),
       {"Warning: the cell given in XCRY (46.5 47.56 77.61 90 90 90) differs by more than 0.5% (a) "
        "from the cell of " + kMtz + " (45.65 47.56 77.61 90 90 90); the cell given is used\n",
        "Warning: the space group given in XCRY (\"P 2 2 2\", number 16) differs from the space "
        "group of " + kMtz + " (number 19, P 21 21 21); the space group given is used\n"}},
      {"cell and space group against a scalepack header",
       xcry("P 21 21 21", cell, "READ refl sca file " + sca + " coid FOBS SIGF\n"),
       {"Warning: the cell given in XCRY (45.65 47.56 77.61 90 90 90) differs by more than 0.5% "
        "(a) from the cell of " + sca + " (55.65 47.56 77.61 90 90 90); the cell given is used\n",
        "Warning: the space group given in XCRY (\"P 21 21 21\", number 19) differs from the "
        "space group of " + sca + " (number 4"}},
      {"cell and space group against mmCIF items",
       xcry("P 21 21 21", cell, "READ refl cif file " + cif + " coid FOBS SIGF\n"),
       {"Warning: the cell given in XCRY (45.65 47.56 77.61 90 90 90) differs by more than 0.5% "
        "(c) from the cell of " + cif + " (45.65 47.56 79 90 90 90); the cell given is used\n",
        "Warning: the space group given in XCRY (\"P 21 21 21\", number 19) differs from the "
        "space group of " + cif + " (number 4"}},
      {"a scalepack header of the crystal given",
       xcry("P 1 21 1", "55.65 47.56 77.61 90 90 90",
            "READ refl sca file " + sca + " coid FOBS SIGF\n"),
       {}},
      {"cell against the model file",
       "XMOD\nREAD PDB FILE \"" + kModel + "\"\nXEND\n" +
           xcry("P 21 21 21", "45.65 47.56 79 90 90 90", ""),
       {"Warning: the cell given in XCRY (45.65 47.56 79 90 90 90) differs by more than 0.5% (c) "
        "from the cell of model file " + kModel + " (45.65 47.56 77.61 90 90 90); the cell given "
        "is used\n"}},
      {"a model file's oddities and its missing cell",
       "XMOD\nREAD PDB FILE \"" + odd_model + "\"\nXEND\n",
       {"Warning: model file " + odd_model + " holds 2 models; only the first is read\n",
        "Warning: every atom of model file " + odd_model + " has occupancy 0; the model then adds "
        "nothing to the structure factors\n",
        "Note: model file " + odd_model + " gives no crystal cell (no CRYST1 record or _cell "
        "items); its cell and space group are not checked against XCRY's\n"}},
      {"a column the file lacks",
       xcry("P 21 21 21", cell, read_mtz("FOBS=FP SIGF=SIGFP TEST=NOPE")),
       {"Warning: the mtz file has no column \"NOPE\" (requested for TEST), so it is not read; the "
        "file's columns are:"}},
      {"a column of the wrong type",
       xcry("P 21 21 21", cell, read_mtz("FOBS=PHWT SIGF=SIGFP")),
       {"Warning: FOBS column PHWT of " + kMtz + " is of type P"}},
      {"a second READ", xcry("P 21 21 21", cell, data + read_mtz("PHIB=PHWT")),
       {"Warning: READ of \"" + kMtz + "\" replaces the columns read before it in this XCRY"}},
      {"an infinite value",
       xcry("P 1", "20 20 20 90 90 90", "READ refl hkl file " + inf_hkl + " coid FOBS SIGF\n"),
       {"Warning: 1 reflection of the HKL file \"" + inf_hkl + "\" has an infinite value (in "
        "FOBS); it is rejected and counted among the rejected reflections\n"}},
      {"an item the written format cannot hold",
       xcry("P 21 21 21", cell, data + "WRITE refl hkl file " + hkl_out + " coid FOBS SIGF IOBS\n"),
       {"Warning: WRITE refl HKL file \"" + hkl_out + "\" leaves out IOBS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one engine in one process. A model or columns left from the case before
    // could be checked against the next XCRY and add lines to its count.
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    std::vector<std::string> seen;
    // The sink holds `seen` by reference, and `seen` lives for one pass of the loop only. The sink
    // that was set before is kept so that it can be put back in time.
    tq_warning_sink old = tq_set_warning_sink([&](const std::string& line) { seen.push_back(line); });
    // The capture begins once the sink is in place, so whatever lands in it went round the sink.
    // GoogleTest allows one capture of standard error at a time: each must be ended by
    // GetCapturedStderr before the next case starts another.
    testing::internal::CaptureStderr();
    captured([&] { run_sections(c.script); });
    const std::string err = testing::internal::GetCapturedStderr();
    // This must come before the ASSERT below, which returns from the test when it fails: the
    // engine would then be left with a sink that writes into a vector already destroyed.
    tq_set_warning_sink(std::move(old));
    EXPECT_EQ(err, "");
    // An ASSERT and not an EXPECT, because the loop below uses the index of `seen` on `c.lines`
    // and would read past its end if more lines came than were expected.
    ASSERT_EQ(seen.size(), c.lines.size()) << testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The line seen is cut to the length of the expected string before the two are compared. If
      // it is shorter than that, it is compared whole and fails.
      EXPECT_EQ(seen[i].substr(0, c.lines[i].size()), c.lines[i]);
      EXPECT_EQ(seen[i].back(), '\n');
    }
  }
  for (const std::string& p : {odd_model, inf_hkl, hkl_out, sca, cif, dtr, sca_zero, cif_negative})
    std::remove(p.c_str());
}

// Warnings of sections across the engine's folders that once went to the
// log by hand: each reaches the sink whole (one line, its own text after
// "Warning: "), and neither the log nor standard error holds a warning.
TEST_F(EngineTest, SectionWarningsOnceInTheLogReachTheWarningSink) {
  const std::string cell = "45.65 47.56 77.61 90 90 90";
  // Unlike `data` in the test above, this is a complete XCRY section and can be run as a setup by
  // itself. It reads no PHIB, which the last case relies on: the CNS writer is asked for a column
  // that has no values.
  const std::string data = xcry("P 21 21 21", cell, read_mtz("FOBS=FP SIGF=SIGFP"));
  const std::string model = "XMOD\nREAD PDB FILE \"" + kModel + "\"\nXEND\nXMOL\nXEND\n";
  // The resolution is given here so that XGRI has a limit to work from when it prepares the grid
  // for the XFFT case. The XGRI case uses the same crystal without RESO to bring out the warning
  // about the missing limit.
  const std::string grid = "XCRY\nSPGN P 1\nCELL 30 40 50 90 90 90\nRESO 2 100\nXEND\nXGRI\nXEND\n";
  // Both rows are finite and the file has no intensities, so asking for IOBS gives the one warning
  // and nothing else. The exact count is what shows that it is said once.
  const std::string hkl = write_text("two.hkl",
                                     "HKL    1   0   0    10.0     1.0    20.0  0.5000 \n"
                                     "HKL    0   1   0    12.0     1.0    30.0  0.5000 \n");
  const std::string cns_out = temp_path("out.cns");
  // The order of `lines` is the order in which the engine speaks, not that of the keys in the
  // script: XMLF is given METH before NBIN, yet the line on the number of bins comes first. The
  // texts follow the engine's letter for letter, so a change of wording there needs the same
  // change here.
  const struct {
    const char* what;
    std::string setup;   // run first, its warnings not counted
    std::string script;
    std::vector<std::string> lines;  // the sink's lines, in order (each line's start)
  } cases[] = {
      {"a target's data set (XTAR DATA)", "", "XTAR\nDATA JUNK set\nXEND\n",
       {"Warning: dataset keyword does not know: JUNK set\n"}},
      {"an overall scale's key (XOVE)", "", "XOVE\nPARA BSCALE XX\nXEND\n",
       {"Warning: bscale keyword does not know: XX\n"}},
      {"a likelihood fit's key (XMLF)", "", "XMLF\nPARA METH junk NBIN 0\nXEND\n",
       {"Warning: number of bins must be at least 1, kept: 0\n",
        "Warning: method keyword does not know: junk\n"}},
      {"a negative B0 (XFFT)", grid, "XFFT\nB0 -3\nXEND\n",
       {"Warning: B0 is set as negative, no effect.\n"}},
      {"an ECUT reset (XCUT)", "", "XCUT\nPARA ECUT 0\nXEND\n",
       {"Warning: ecut <= 0.0, and reset it to 0.005\n"}},
      {"a grid without resolution (XGRI)", "XCRY\nSPGN P 1\nCELL 30 40 50 90 90 90\nXEND\n",
       "XGRI\nXEND\n",
       {"Warning: the high resolution has not been defined yet, 0.6 A will be tried for the grid "
        "spacing.\n"}},
      {"a free set's seed and bins (XCRO)", data, "XCRO\nPARA seed=0 NBIN=0\nXEND\n",
       {"Warning: not a valid seed value 0, reset it to the default value 137\n",
        "Warning: not a valid nbin value 0, reset it to the default value 10\n"}},
      {"a partition's key (XPAR)", model, "XPAR\nPART X FOO\nXEND\n",
       {"Warning: Unknow key \"FOO\" in part command\n"}},
      {"water keys reset (XWAT)", "", "XWAT\nPARA THRE 0 BFAC -1\nXEND\n",
       {"Warning: thresh <= 0.0, and reset it to 3.000000\n",
        "Warning: bfactor <= 0.0, and reset it to 20.000000\n"}},
      {"a column a text file lacks, said once", "",
       xcry("P 1", "20 20 20 90 90 90", "READ refl hkl file " + hkl + " coid FOBS SIGF IOBS\n"),
       {"Warning: the HKL file has no column \"IOBS\" (requested for IOBS)"}},
      {"a column a writer has no values for", data,
       xcry("P 21 21 21", cell, "WRITE refl cns file " + cns_out + " coid FOBS SIGF PHIB\n"),
       {"Warning: need to write out PhiB, which has not been set up yet, ignored.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    // The setup runs before the sink is set and before standard error is captured, so its warnings
    // reach neither `seen` nor `err`. Its log is not part of `log` either.
    if (!c.setup.empty()) warned([&] { run_sections(c.setup); });
    std::vector<std::string> seen;
    tq_warning_sink old = tq_set_warning_sink([&](const std::string& line) { seen.push_back(line); });
    testing::internal::CaptureStderr();
    // The log is kept here, where the test above drops it, because the absence of warnings from it
    // is half of what is checked.
    const std::string log = captured([&] { run_sections(c.script); });
    const std::string err = testing::internal::GetCapturedStderr();
    tq_set_warning_sink(std::move(old));
    EXPECT_EQ(err, "");
    // The search is for the bare words anywhere in the log, so a warning printed by hand is found
    // whatever its layout. "WARN" also covers "WARNING".
    for (const char* word : {"WARN", "Warning", "warning"})
      EXPECT_EQ(log.find(word), std::string::npos) << log;
    ASSERT_EQ(seen.size(), c.lines.size()) << testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].substr(0, c.lines[i].size()), c.lines[i]);
      // The first newline must be the last character, so each call of the sink carries one whole
      // line. A text such as "a\nb\n" has its first newline at 1 while its last position is 3, and
      // fails; a check of the last character alone would pass it.
      EXPECT_EQ(seen[i].find('\n'), seen[i].size() - 1) << seen[i];
    }
  }
  for (const std::string& p : {hkl, cns_out}) std::remove(p.c_str());
}

}  // namespace
