// The cell and space group XCRY gives against the files: the MTZ file XCRY
// READ reads and the model file XMOD READ reads, whichever section comes
// second. The values given are used; a cell differing by more than 0.5% in
// any edge or angle, or another space group number, is a warning on
// standard error, and a model file without a cell gets a note.
#include <fcntl.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "model_test_util.hpp"

namespace {

using CrystalCheck = EngineTest;

const std::string kMtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
const std::string kModel = std::string(TEST_DATA_DIR) + "/pdb/1cbs.cif.gz";
const std::string kRightCell = "45.65 47.56 77.61 90 90 90";

std::string xcry(const std::string& spg, const std::string& cell) {
  return "XCRY\nSPGN " + spg + "\nCELL " + cell + "\nRESO 1.8 100\nREAD refl mtz file \"" + kMtz +
         "\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n";
}

std::string xmod(const std::string& file) {
  return "XMOD\nREAD PDB FILE \"" + file + "\"\nXEND\n";
}

// 1cbs as a PDB file without its CRYST1 record.
std::string model_without_cryst1() {
  const std::string path = std::string(::testing::TempDir()) + "/1cbs_no_cryst1_" +
                           std::to_string(getpid()) + ".pdb";
  gzFile gz = gzopen((std::string(TEST_DATA_DIR) + "/pdb/1cbs.pdb.gz").c_str(), "rb");
  std::string text;
  char buf[1 << 16];
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  std::ofstream out(path, std::ios::binary);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    nl = nl == std::string::npos ? text.size() : nl + 1;
    if (text.compare(at, 6, "CRYST1") != 0) out << text.substr(at, nl - at);
    at = nl;
  }
  return path;
}

std::string cell_warning(const std::string& given, const std::string& what,
                         const std::string& of, const std::string& file_cell) {
  return "Warning: the cell given in XCRY (" + given + ") differs by more than 0.5% (" + what +
         ") from the cell of " + of + " (" + file_cell + "); the cell given is used\n";
}

std::string spg_warning(const std::string& given, int number, const std::string& of,
                        const std::string& file_group) {
  return "Warning: the space group given in XCRY (\"" + given + "\", number " +
         std::to_string(number) + ") differs from the space group of " + of + " (" + file_group +
         "); the space group given is used\n";
}

// Each case runs with the model read before XCRY and after it: standard
// error is the same either way.
TEST_F(CrystalCheck, WarnsWhereTheFilesDiffer) {
  const std::string no_cryst1 = model_without_cryst1();
  const std::string yjp = std::string(TEST_DATA_DIR) + "/pdb/1yjp.pdb";
  const std::string model_of = "model file " + kModel;
  const struct {
    const char* what;
    std::string spg, cell, model, err;
  } cases[] = {
      {"right cell and group", "P 21 21 21", kRightCell, kModel, ""},
      {"edge a 0.4% off", "P 21 21 21", "45.83 47.56 77.61 90 90 90", kModel, ""},
      {"edge a 20% off", "P 21 21 21", "54.65 47.56 77.61 90 90 90", kModel,
       cell_warning("54.65 47.56 77.61 90 90 90", "a", kMtz, kRightCell) +
           cell_warning("54.65 47.56 77.61 90 90 90", "a", model_of, kRightCell)},
      {"edges b and c 0.6% off", "P 21 21 21", "45.65 47.85 78.08 90 90 90", kModel,
       cell_warning("45.65 47.85 78.08 90 90 90", "b, c", kMtz, kRightCell) +
           cell_warning("45.65 47.85 78.08 90 90 90", "b, c", model_of, kRightCell)},
      // An angle off 90 in P 21 21 21 is off the group's lattice, which XCRY
      // stops on (StopCauses.CellsOffTheGroupsLatticeStop): angles are
      // compared in a group that lets them differ, below.
      {"another space group", "P 1 21 1", kRightCell, kModel,
       spg_warning("P 1 21 1", 4, kMtz, "number 19, P 21 21 21") +
           spg_warning("P 1 21 1", 4, model_of, "number 19, P 21 21 21")},
      {"model without CRYST1", "P 21 21 21", kRightCell, no_cryst1,
       "Note: model file " + no_cryst1 +
           " gives no crystal cell (no CRYST1 record or _cell items); its cell and space group "
           "are not checked against XCRY's\n"},
      {"model of another crystal", "P 21 21 21", kRightCell, yjp,
       cell_warning(kRightCell, "a, b, c, beta", "model file " + yjp,
                    "21.937 4.866 23.477 90 107.08 90") +
           spg_warning("P 21 21 21", 19, "model file " + yjp, "number 4, P 1 21 1")},
  };
  for (const auto& c : cases) {
    for (const bool model_first : {true, false}) {
      const std::string script = model_first ? xmod(c.model) + xcry(c.spg, c.cell)
                                             : xcry(c.spg, c.cell) + xmod(c.model);
      const ChildRun r = run_for_stderr(script);
      EXPECT_EQ(r.exit_code, 0) << c.what;
      EXPECT_EQ(r.out, c.err) << c.what << (model_first ? ", model first" : ", model after");
    }
  }
  std::filesystem::remove(no_cryst1);
}

// The same number in another setting: P 1 1 21 given for data and a model in
// P 1 21 1 (number 4 both) is warned with both groups named in full; the
// group named another way (P 21) is the same group and passes. The MTZ
// file's group is its SYMM operators, the model file's gemmi's operators of
// the name it gives.
TEST_F(CrystalCheck, WarnsForAnotherSettingOfTheSameNumber) {
  const std::string phaser = std::string(TEST_DATA_DIR) + "/mtz/phaser_1.mtz";
  const std::string yjp = std::string(TEST_DATA_DIR) + "/pdb/1yjp.pdb";
  // P 1 1 21 takes its cell with alpha = beta = 90 (the files' beta would be
  // off its lattice, which stops XCRY): given so, it differs from the files'.
  auto unique_c = [](const char* spg) { return std::string(spg) == "P 1 1 21"; };
  auto with_mtz = [&](const char* spg) {
    return std::string("XCRY\nSPGN ") + spg +
           (unique_c(spg) ? "\nCELL 25 25 25 90 90 100" : "\nCELL 25 25 25 90 100 90") +
           "\nREAD refl mtz file \"" + phaser + "\" coid FOBS=FP SIGF=SIGFP\nXEND\n";
  };
  auto with_model = [&](const char* spg) {
    return std::string("XCRY\nSPGN ") + spg +
           (unique_c(spg) ? "\nCELL 21.937 4.866 23.477 90 90 107.08"
                          : "\nCELL 21.937 4.866 23.477 90 107.08 90") +
           "\nXEND\n" + xmod(yjp);
  };
  auto setting = [](const std::string& of) {
    return "Warning: the space group given in XCRY (\"P 1 1 21\", P 1 1 21, number 4) is another "
           "setting than the space group of " +
           of +
           " (P 1 21 1, number 4): the same number, other symmetry operators; the space group "
           "given is used\n";
  };
  // The file's second operator written translation first ("-X,1/2+Y,-Z"):
  // the same group.
  const std::string translation_first =
      std::string(::testing::TempDir()) + "/translation_first_" + std::to_string(getpid()) + ".mtz";
  {
    std::ifstream in(phaser, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    const std::string from = "SYMM -X,  Y+1/2,  -Z", to = "SYMM -X,1/2+Y,-Z   ";
    const std::size_t at = b.find(from);
    ASSERT_NE(at, std::string::npos);
    b.replace(at, from.size(), to + std::string(from.size() - to.size(), ' '));
    std::ofstream(translation_first, std::ios::binary) << b;
  }
  auto with_file = [&](const std::string& file, const char* spg) {
    std::string script = with_mtz(spg);
    script.replace(script.find(phaser), phaser.size(), file);
    return script;
  };
  const struct {
    const char* what;
    std::string script, err;
  } cases[] = {
      // In P 1 1 21 the file's (h,k,l) and (-h,-k,l) are one index, given twice,
      // and its 00l with l odd are absent.
      {"MTZ, other setting", with_mtz("P 1 1 21"),
       "Warning: 4 reflections of the data read from \"" + phaser +
           "\" are systematically absent in P 1 1 21, with FOBS up to 106.742; they are left "
           "out of every computation (the group makes their structure factor 0) and counted "
           "among the rejected reflections\n"
           "Warning: 54 indices of the data read from \"" + phaser +
           "\" are given more than once after reduction to the asymmetric unit (108 reflections "
           "in all; Friedel mates counted apart), 54 of them with different FOBS; every copy is "
           "used as a reflection of its own, so each counts more than once in the scale, the "
           "targets and R (merge the data before they are read)\n" +
           cell_warning("25 25 25 90 90 100", "beta, gamma", phaser, "25 25 25 90 100 90") +
           setting(phaser)},
      {"MTZ operators written translation first", with_file(translation_first, "P 1 21 1"), ""},
      {"MTZ, same group by its short name", with_mtz("P 21"), ""},
      {"MTZ, same group by its full name", with_mtz("P 1 21 1"), ""},
      {"model, other setting", with_model("P 1 1 21"),
       cell_warning("21.937 4.866 23.477 90 90 107.08", "beta, gamma", "model file " + yjp,
                    "21.937 4.866 23.477 90 107.08 90") +
           setting("model file " + yjp)},
      {"model, same group", with_model("P21"), ""},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_for_stderr(c.script);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, c.err) << c.what;
  }
  std::filesystem::remove(translation_first);
}

// The values given are the ones used: a wrong cell stays the engine's cell.
TEST_F(CrystalCheck, TheValuesGivenAreKept) {
  captured([] { run_sections(xmod(kModel) + xcry("P 1 21 1", "54.65 47.56 77.61 90 91 90")); });
  const tqcell* cell = tq_get_tqcell();
  EXPECT_EQ(cell->cell[0], static_cast<double>(54.65f));
  EXPECT_EQ(cell->cell[4], 91.0);
  EXPECT_EQ(tq_get_tqspg()->spg_id, 4);
}

}  // namespace
