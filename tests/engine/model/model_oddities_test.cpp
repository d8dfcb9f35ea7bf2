// Model files that cannot be what the user meant: several models, every atom
// at occupancy 0, alternate conformations of one atom whose occupancies add
// up to more than 1, atoms of an element the engine does not know, values no
// refined model carries (B below 0, every B at 0, occupancy above 1 without
// alternates, occupancy below 0). XMOD READ
// says each once on standard error, naming the file, and takes the model as
// read.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "model_test_util.hpp"

namespace {

using ModelOddities = EngineTest;

std::string data(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/pdb/" + name;
}

// A file's text, inflated when it is gzipped.
std::string text_of(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string text;
  char buf[1 << 16];
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return text;
}

// The text with `edit` applied to every line (the line without its newline).
std::string edited(const std::string& text, const std::function<std::string(std::string)>& edit) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out += edit(text.substr(at, nl - at)) + "\n";
    at = nl + 1;
  }
  return out;
}

bool atom_record(const std::string& l) {
  return l.rfind("ATOM", 0) == 0 || l.rfind("HETATM", 0) == 0;
}

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path =
      std::string(::testing::TempDir()) + "/oddity_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// XMOD READ of one file in a child whose standard error is kept.
ChildRun read_for_stderr(const std::string& file) {
  return run_for_stderr("XMOD\nREAD PDB FILE \"" + file + "\"\nXEND\n");
}

TEST_F(ModelOddities, EachIsSaidOnceOnStandardError) {
  const std::string yjp = text_of(data("1yjp.pdb"));
  // The atoms of residue 2 (ASN, 8 atoms, serials 5-12) again as altloc B,
  // both conformations at 1.00: a half-done edit.
  const std::string both_full = edited(yjp, [](std::string l) {
    if (!atom_record(l) || l.compare(22, 4, "   2") != 0) return l;
    std::string b = l;
    l[16] = 'A';
    b[16] = 'B';
    return l + "\n" + b;
  });
  // The same at 0.50 and 0.50, and three conformers at 0.34 (1.02 in all,
  // as a file with two decimals writes thirds): sound files.
  const std::string halves = edited(both_full, [](std::string l) {
    if (atom_record(l) && l[16] != ' ') l.replace(54, 6, "  0.50");
    return l;
  });
  const std::string thirds = edited(yjp, [](std::string l) {
    if (!atom_record(l) || l.compare(22, 4, "   2") != 0) return l;
    std::string out;
    for (const char alt : {'A', 'B', 'C'}) {
      std::string c = l;
      c[16] = alt;
      c.replace(54, 6, "  0.34");
      out += (out.empty() ? "" : "\n") + c;
    }
    return out;
  });
  const std::string unoccupied = edited(yjp, [](std::string l) {
    if (atom_record(l)) l.replace(54, 6, "  0.00");
    return l;
  });
  // The 7 waters with the element "XX"; in the mmCIF file, "Xx".
  const std::string xx_waters = edited(yjp, [](std::string l) {
    if (atom_record(l) && l.compare(17, 3, "HOH") == 0) l.replace(76, 2, "XX");
    return l;
  });
  const std::string xx_cif = edited(text_of(data("1yjp.cif.gz")), [](std::string l) {
    const std::size_t at = l.find(" O O . HOH ");
    if (at != std::string::npos) l.replace(at, 2, " Xx");
    return l;
  });
  // Values no refined model carries, on the 8 atoms of residue 2 (or all).
  auto residue2 = [&](std::size_t col, const char* value) {
    return edited(yjp, [=](std::string l) {
      if (atom_record(l) && l.compare(22, 4, "   2") == 0) l.replace(col, 6, value);
      return l;
    });
  };
  const std::string b_negative = residue2(60, " -5.00");
  const std::string occ_over = residue2(54, "  1.50");
  const std::string occ_negative = residue2(54, " -0.50");
  const std::string b_zero = edited(yjp, [](std::string l) {
    if (atom_record(l)) l.replace(60, 6, "  0.00");
    return l;
  });
  // Two models: the file's atoms twice.
  std::string models = "MODEL        1\n", second = "MODEL        2\n";
  edited(yjp, [&](std::string l) {
    if (atom_record(l)) {
      models += l + "\n";
      second += l + "\n";
    } else if (l.rfind("CRYST1", 0) == 0) {
      models = l + "\n" + models;
    }
    return l;
  });
  models += "ENDMDL\n" + second + "ENDMDL\nEND\n";

  const struct {
    const char* what;
    std::string file, err;  // err: "%s" stands for the file's path
  } cases[] = {
      {"a sound file", data("1yjp.pdb"), ""},
      {"altlocs at 0.5 each (5dpv)", data("5dpv.pdb.gz"), ""},
      {"altlocs at 0.5 each", write_file("halves.pdb", halves), ""},
      {"three altlocs at 0.34", write_file("thirds.pdb", thirds), ""},
      {"altlocs both at 1.00", write_file("both_full.pdb", both_full),
       "Warning: model file %s has 8 atoms whose alternate conformations' occupancies add up "
       "to more than 1 (the first: atom N (altloc A) of ASN 2 in chain \"A\", serial 5, 2.00 in "
       "all); the occupancies are used as given\n"},
      {"every atom at occupancy 0", write_file("unoccupied.pdb", unoccupied),
       "Warning: every atom of model file %s has occupancy 0; the model then adds nothing to "
       "the structure factors\n"},
      {"element XX", write_file("xx.pdb", xx_waters),
       "Warning: model file %s has 7 atoms of no element the engine knows (element \"XX\"; the "
       "first: atom O of HOH 8 in chain \"\", serial 61); they take no part in the atom "
       "system\n"},
      {"element Xx in mmCIF", write_file("xx.cif", xx_cif),
       "Warning: model file %s has 7 atoms of no element the engine knows (element \"Xx\"; the "
       "first: atom O of HOH 8 in chain \"\", serial 60); they take no part in the atom "
       "system\n"},
      {"B below 0", write_file("b_negative.pdb", b_negative),
       "Warning: model file %s has 8 atoms with B below 0, which no real atom has (the first: "
       "atom N of ASN 2 in chain \"A\", serial 5, B = -5.00); the B values are used as given\n"},
      {"every B at 0", write_file("b_zero.pdb", b_zero),
       "Warning: every atom of model file %s (66 atoms) has B = 0, as in a file written without "
       "its B values; the atoms are taken as not moving at all\n"},
      {"occupancy above 1", write_file("occ_over.pdb", occ_over),
       "Warning: model file %s has 8 atoms with occupancy above 1 and no alternate conformation "
       "(the first: atom N of ASN 2 in chain \"A\", serial 5, occupancy 1.50); the occupancies "
       "are used as given\n"},
      {"occupancy below 0", write_file("occ_negative.pdb", occ_negative),
       "Warning: model file %s has 8 atoms with occupancy below 0 (the first: atom N of ASN 2 in "
       "chain \"A\", serial 5, occupancy -0.50); the occupancies are used as given\n"},
      {"two models", write_file("models.pdb", models),
       "Warning: model file %s holds 2 models; only the first is read\n"},
      // An NMR ensemble of 30 models (gemmi counts 30); its CRYST1 is the
      // stand-in cell of 1 A.
      {"30 models (1adz)", data("1adz.pdb.gz"),
       "Warning: model file %s holds 30 models; only the first is read\n"
       "Note: model file %s gives no crystal cell (no CRYST1 record or _cell items); its cell "
       "and space group are not checked against XCRY's\n"},
  };
  for (const auto& c : cases) {
    std::string want = c.err;
    for (std::size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, c.file);
    const ChildRun r = read_for_stderr(c.file);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, want) << c.what;
    if (c.file.rfind(TEST_DATA_DIR, 0) != 0) std::filesystem::remove(c.file);
  }
}

// The model is taken as read: the unknown atoms stay in the model (atomic
// number 0) and XMOL leaves them out; zero occupancies stay zero.
TEST_F(ModelOddities, TheModelIsUsedAsRead) {
  const std::string yjp = text_of(data("1yjp.pdb"));
  const std::string path = write_file("used.pdb", edited(yjp, [](std::string l) {
                                        if (atom_record(l) && l.compare(17, 3, "HOH") == 0)
                                          l.replace(76, 2, "XX");
                                        if (atom_record(l)) l.replace(54, 6, "  0.00");
                                        return l;
                                      }));
  captured([&] { run_sections("XMOD\nREAD PDB FILE \"" + path + "\"\nXEND\nXMOL\nXEND\n"); });
  int nmodel = 0;
  tq_get_xmodel_natom(&nmodel);
  EXPECT_EQ(nmodel, 66);
  const molsys* ms = tq_get_molsys();
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->natom, 59);
  for (int j = 0; j < ms->origmolsys->natom; ++j) EXPECT_EQ(ms->origmolsys->occupancy[j], 0.0);
  std::filesystem::remove(path);
}

// B values that make the model's structure factors vanish at the data's
// resolution (every B at 500 A^2, at 1.8 A) are named once on standard error
// before the overall scale fit, which goes on; a fit that stops on a target
// that is not finite names them after its message (newton.cpp). The refined B
// values of the same model name nothing.
TEST_F(ModelOddities, AFaintModelIsNamedBeforeAFit) {
  const std::string start =
      "XMOD\nREAD PDB FILE \"" + data("1cbs.cif.gz") +
      "\"\nXEND\nXCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
      "READ refl mtz file \"" +
      std::string(TEST_DATA_DIR) +
      "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\nXMOL\nHYDR NO\nXEND\n";
  const std::string fit =
      "XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\nXTAR\nTYPE MLF\nXEND\nXOVE\nPARA bscale aniso "
      "mini newton\nXEND\nXFCC\nCALC\nSCAL\nXEND\n";
  const ChildRun r = run_in_child([&] {
    tq_set_warning_sink([](const std::string& line) { std::fputs(line.c_str(), stdout); });
    run_sections(start);
    if (!tq_model_fading_cause().empty()) std::_Exit(3);
    tqatomb* ab = tq_get_tqatomb();
    for (int i = 0; i < ab->niso; ++i) ab->b_list[i] = 500.0;
    run_sections(fit);
  });
  EXPECT_EQ(r.exit_code, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_NE(r.out.find("Warning: with a mean B of 500.0 A^2 the model's structure factors at the "
                       "data's high-resolution limit (1.80 A) are 1.8e-17 of those of atoms at "
                       "rest, too faint for any scale to match to the data"),
            std::string::npos)
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
}

}  // namespace
