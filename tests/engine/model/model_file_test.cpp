// Model files through XMOD READ: the engine model from a PDB or mmCIF file
// (gzipped or not) equals, bit for bit, the one from python3-gemmi's model
// table of the same file, and so do the structure factors of XFCC CALC; the
// content, not the name, decides the format; bad files stop the run with a
// message naming the file (and the atom); a step that needs atoms tells what
// the script lacks.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "model_test_util.hpp"

namespace {

using ModelFile = EngineTest;

std::string pdb_data(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/pdb/" + name;
}

// python3-gemmi's tables of the model files and uncompressed copies of the
// gzipped ones (tests/engine/model/model_forms.py), made once per test run.
// Empty when gemmi is missing.
// Removed when the process that made it ends (not by the children of the
// death tests, which end through exit()).
struct scratch_folder {
  std::string path;
  pid_t owner = getpid();
  ~scratch_folder() {
    std::error_code ec;
    if (!path.empty() && getpid() == owner) std::filesystem::remove_all(path, ec);
  }
};

const std::string& forms_dir() {
  static scratch_folder folder;
  static const std::string dir = [] {
    const std::string d =
        std::string(::testing::TempDir()) + "/model_forms_" + std::to_string(getpid());
    folder.path = d;
    std::string cmd = "/usr/bin/python3 " TEST_ENGINE_DIR "/model/model_forms.py " + d;
    for (const char* f : {"1cbs.cif.gz", "1cbs.pdb.gz", "1yjp.cif.gz", "6c83.pdb.gz",
                          "6c83.cif.gz", "5dpv.pdb.gz", "5dpv.cif.gz", "mixed.pdb", "mixed.cif.gz"})
      cmd += " " + pdb_data(f);
    return std::system(cmd.c_str()) == 0 ? d : std::string();
  }();
  return dir;
}

// A folder of the test process's own for files the tests write.
const std::string& scratch_dir() {
  static scratch_folder folder;
  static const std::string dir = [] {
    const std::string d =
        std::string(::testing::TempDir()) + "/model_file_" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    folder.path = d;
    return d;
  }();
  return dir;
}

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Writes `copies` gzip members, each holding `text`.
std::string write_gzip(const std::string& name, const std::string& text, int copies = 1) {
  const std::string path = scratch_dir() + "/" + name;
  std::string member;
  {
    const std::string one = scratch_dir() + "/member.gz";
    gzFile gz = gzopen(one.c_str(), "wb9");
    for (std::size_t at = 0; at < text.size(); at += 1u << 30)
      gzwrite(gz, text.data() + at,
              static_cast<unsigned>(std::min<std::size_t>(text.size() - at, 1u << 30)));
    gzclose(gz);
    std::ifstream in(one, std::ios::binary);
    member.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < copies; ++i) out << member;
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The model lines of 1yjp.pdb (CRYST1 and the atoms, nothing of its header).
std::string yjp_model_lines() {
  std::string out, line;
  std::istringstream in(slurp(pdb_data("1yjp.pdb")));
  while (std::getline(in, line))
    for (const char* rec : {"CRYST1", "ATOM  ", "HETATM", "TER   ", "END"})
      if (line.rfind(rec, 0) == 0) {
        out += line + "\n";
        break;
      }
  return out;
}

template <class T>
void append_bits(std::vector<std::uint64_t>& out, const T* p, int n) {
  for (int i = 0; i < n; ++i) {
    std::uint64_t v = 0;
    std::memcpy(&v, &p[i], sizeof(T));
    out.push_back(v);
  }
}

// Everything of the engine model that a reader fills, as bit patterns: the
// pieces of tqmodel, and the atom system XMOL builds from them (every atom
// with a known element, hydrogens included).
struct model_snapshot {
  std::vector<int> piece_natom;
  std::vector<std::uint64_t> pieces;
  std::vector<std::uint64_t> atoms;
  int natom = 0, niso = 0, naniso = 0, nwater = 0, nion = 0;
};

model_snapshot snapshot() {
  model_snapshot s;
  const tqmodel* m = tq_get_tqmodel();
  for (int p = 0; p < m->npiece; ++p) {
    const molsys_origmolsys* pc = m->pieces[p];
    const int n = pc->natom;
    s.piece_natom.push_back(n);
    for (const double* a : {pc->x, pc->y, pc->z, pc->occupancy, pc->vdw_radius})
      append_bits(s.pieces, a, n);
    for (const int* a :
         {pc->formal_charge, pc->atomic_number, pc->water_flag, pc->ion_flag, pc->b_slot})
      append_bits(s.pieces, a, n);
    append_bits(s.pieces, pc->b_list, pc->niso);
    append_bits(s.pieces, pc->u_list, 6 * pc->naniso);
    for (int i = 0; i < n; ++i) {
      s.nwater += pc->water_flag[i];
      s.nion += pc->ion_flag[i];
    }
  }
  run_sections("XMOL\nHYDR YES\nXEND\n");
  const molsys* ms = tq_get_molsys();
  const tqatomb* ab = tq_get_tqatomb();
  s.natom = ms->natom;
  s.niso = ab->niso;
  s.naniso = ab->naniso;
  for (const double* a : {ms->coord->x, ms->coord->y, ms->coord->z, tq_get_tqatomocc()->occupancy})
    append_bits(s.atoms, a, ms->natom);
  append_bits(s.atoms, ab->b_slot, ms->natom);
  append_bits(s.atoms, ab->b_list, ab->niso);
  append_bits(s.atoms, ab->u_list, 6 * ab->naniso);
  return s;
}

model_snapshot from_table(const std::string& table) {
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  load_table(table);
  return snapshot();
}

model_snapshot from_file(const std::string& file) {
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  captured([&] { run_sections("XMOD\nREAD PDB FILE \"" + file + "\"\nXEND\n"); });
  return snapshot();
}

void expect_same(const model_snapshot& a, const model_snapshot& b, const std::string& what) {
  EXPECT_EQ(a.piece_natom, b.piece_natom) << what;
  EXPECT_EQ(a.natom, b.natom) << what;
  EXPECT_EQ(a.niso, b.niso) << what;
  EXPECT_EQ(a.naniso, b.naniso) << what;
  EXPECT_EQ(a.nwater, b.nwater) << what;
  EXPECT_EQ(a.nion, b.nion) << what;
  EXPECT_TRUE(a.pieces == b.pieces) << what << ": the pieces differ";
  EXPECT_TRUE(a.atoms == b.atoms) << what << ": the atom systems differ";
}

std::string copy_as(const std::string& from, const std::string& name) {
  const std::string to = forms_dir() + "/" + name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

// The committed tables of the four source models (exact numbers) against the
// source files and their uncompressed copies; each other form against gemmi's
// table of that form, gzipped and not; a gzipped mmCIF file under a plain
// name and an mmCIF file under a PDB name read by their content.
TEST_F(ModelFile, EqualsTheTableRouteBitForBit) {
  struct pair {
    std::string file, table;
  };
  std::vector<pair> cases = {
      {pdb_data("1cbs.cif.gz"), model_data("1cbs.table")},
      {pdb_data("1yjp.pdb"), model_data("1yjp.table")},
      {pdb_data("6c83.pdb.gz"), model_data("6c83.table")},
      {pdb_data("5dpv.pdb.gz"), model_data("5dpv.table")},
  };
  if (forms_dir().empty()) {
    for (const pair& c : cases) expect_same(from_table(c.table), from_file(c.file), c.file);
    GTEST_SKIP() << "python3-gemmi is missing: only the committed tables were compared";
  }
  const std::string d = forms_dir();
  for (const char* f : {"1cbs.cif", "6c83.pdb", "5dpv.pdb"})
    cases.push_back({d + "/" + f, model_data(std::string(f).substr(0, 4) + ".table")});
  cases.push_back({pdb_data("mixed.pdb"), d + "/mixed.pdb.table"});
  for (const char* f : {"1cbs.pdb.gz", "1yjp.cif.gz", "6c83.cif.gz", "5dpv.cif.gz", "mixed.cif.gz"}) {
    const std::string gz = f;
    cases.push_back({pdb_data(gz), d + "/" + gz + ".table"});
    cases.push_back({d + "/" + gz.substr(0, gz.size() - 3), d + "/" + gz + ".table"});
  }
  cases.push_back({copy_as(pdb_data("1yjp.cif.gz"), "1yjp_cif_gzipped.model"),
                   d + "/1yjp.cif.gz.table"});
  cases.push_back({copy_as(d + "/1yjp.cif", "1yjp_mmcif_text.pdb"), d + "/1yjp.cif.gz.table"});
  for (const pair& c : cases) expect_same(from_table(c.table), from_file(c.file), c.file);
}

// The reference numbers of the four models, as gemmi counts them, reached by
// the file route: hydrogens, waters and anisotropic atoms where the models
// have them.
TEST_F(ModelFile, CountsOfTheSourceModels) {
  const struct {
    const char* file;
    int pieces, natom, naniso, nwater;
  } cases[] = {
      {"1cbs.cif.gz", 1, 1213, 0, 100},
      {"1yjp.pdb", 2, 66, 0, 7},
      {"6c83.pdb.gz", 4, 4937, 4875, 0},
      {"5dpv.pdb.gz", 1, 2214, 0, 37},
  };
  for (const auto& c : cases) {
    const model_snapshot s = from_file(pdb_data(c.file));
    EXPECT_EQ(static_cast<int>(s.piece_natom.size()), c.pieces) << c.file;
    EXPECT_EQ(s.natom, c.natom) << c.file;
    EXPECT_EQ(s.naniso, c.naniso) << c.file;
    EXPECT_EQ(s.nwater, c.nwater) << c.file;
  }
}

// A PDB file of the old layout, with the ID code and the line's number in
// columns 73-80 ("1HPV 186", where the element and the charge stand now),
// reads as cctbx reads it (tests/data/pdb/1hpv_old_layout.ref,
// tools/gen_old_layout_ref.py): every atom, its element from its name, no
// charge; text there that is no charge stops the read naming the line.
TEST_F(ModelFile, OldLayoutColumnsReadAsCctbxReadsThem) {
  std::ifstream ref(pdb_data("1hpv_old_layout.ref"));
  int natom = 0;
  std::map<int, int> want_z;  // atomic number: count
  double want_sum[3] = {};
  const std::map<std::string, int> z_of = {{"C", 6}, {"N", 7}, {"O", 8}, {"S", 16}};
  for (std::string line; std::getline(ref, line);) {
    std::istringstream ss(line);
    std::string key, element;
    ss >> key;
    if (key == "atoms") ss >> natom;
    if (key == "element" && ss >> element) ss >> want_z[z_of.at(element)];
    if (key == "xyz_sum") ss >> want_sum[0] >> want_sum[1] >> want_sum[2];
  }
  ASSERT_EQ(natom, 1631);
  captured([] {
    run_sections("XMOD\nREAD PDB FILE \"" + pdb_data("1hpv_old_layout.pdb.gz") + "\"\nXEND\n");
  });
  const tqmodel* m = tq_get_tqmodel();
  int n = 0;
  std::map<int, int> z;
  double sum[3] = {};
  for (int p = 0; p < m->npiece; ++p) {
    const molsys_origmolsys* pc = m->pieces[p];
    for (int i = 0; i < pc->natom; ++i) {
      ++n;
      ++z[pc->atomic_number[i]];
      EXPECT_EQ(pc->formal_charge[i], 0) << p << " " << i;
      sum[0] += pc->x[i];
      sum[1] += pc->y[i];
      sum[2] += pc->z[i];
    }
  }
  EXPECT_EQ(n, natom);
  EXPECT_EQ(z, want_z);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(sum[c], want_sum[c], 2e-3) << c;

  const std::string bad = write_file(
      "charge_text.pdb",
      "CRYST1   20.000   20.000   20.000  90.00  90.00  90.00 P 1           1\n"
      "ATOM      1  N   GLY A   1       1.000   2.000   3.000  1.00 20.00           N\n"
      "ATOM      2  CA  GLY A   1       2.000   2.000   3.000  1.00 20.00           C2x\n");
  const ChildRun r = run_in_child(
      [&] { run_sections("XMOD\nREAD PDB FILE \"" + bad + "\"\nXEND\n"); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Cannot read model file " + bad +
                       ": line 3 has no charge in columns 79-80 (\"2x\"): a charge is a digit "
                       "and a sign (2+)"),
            std::string::npos)
      << r.out;
}

// The hand-made model holds what the four sources lack: ions, WAT and DOD,
// an atom of no known element, altlocs, a hydrogen, ANISOU and a chain in two
// parts, which become one piece.
TEST_F(ModelFile, FlagsChargesAndAltlocsOfTheMixedModel) {
  captured([] { run_sections("XMOD\nREAD PDB FILE \"" + pdb_data("mixed.pdb") + "\"\nXEND\n"); });
  const tqmodel* m = tq_get_tqmodel();
  ASSERT_EQ(m->npiece, 2);
  const struct {
    std::vector<int> z, charge, water, ion;
  } want[] = {
      {{7, 6, 6, 6, 1, 0, 8, 8, 11}, {0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 1, 1, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{30, 17, 8, 8}, {2, -1, 0, 0}, {0, 0, 1, 1}, {1, 1, 0, 0}},
  };
  for (int p = 0; p < 2; ++p) {
    const molsys_origmolsys* pc = m->pieces[p];
    ASSERT_EQ(pc->natom, static_cast<int>(want[p].z.size())) << p;
    for (int i = 0; i < pc->natom; ++i) {
      EXPECT_EQ(pc->atomic_number[i], want[p].z[i]) << p << " " << i;
      EXPECT_EQ(pc->formal_charge[i], want[p].charge[i]) << p << " " << i;
      EXPECT_EQ(pc->water_flag[i], want[p].water[i]) << p << " " << i;
      EXPECT_EQ(pc->ion_flag[i], want[p].ion[i]) << p << " " << i;
    }
  }
  const molsys_origmolsys* a = m->pieces[0];
  EXPECT_EQ(a->naniso, 1);
  ASSERT_EQ(a->b_slot[1], -1);
  const float u[6] = {0.12f, 0.13f, 0.14f, 0.01f, -0.005f, 0.002f};
  for (int t = 0; t < 6; ++t) EXPECT_NEAR(a->u_list[t], u[t], 1e-7) << t;
  EXPECT_EQ(a->occupancy[2], static_cast<double>(0.6f));
  EXPECT_EQ(a->x[3], 3.1);
  EXPECT_EQ(a->vdw_radius[5], 1.0);
  // HYDR NO leaves out the hydrogen and the atom of no known element.
  captured([] { run_sections("XMOL\nXEND\n"); });
  EXPECT_EQ(tq_get_molsys()->natom, 11);
}

// Several READ commands add their pieces in order; the next XMOD section
// starts from an empty model.
TEST_F(ModelFile, SeveralReadsAddPiecesInOrder) {
  const std::string out = captured([] {
    run_sections("XMOD\nREAD PDB FILE \"" + pdb_data("1yjp.pdb") + "\"\nread pdb file \"" +
                 pdb_data("1cbs.cif.gz") + "\"\nXEND\n");
  });
  EXPECT_NE(out.find(" model file " + pdb_data("1yjp.pdb") + ": 66 atoms (0 anisotropic) in 2 "
                     "chains\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" model file " + pdb_data("1cbs.cif.gz") +
                     ": 1213 atoms (0 anisotropic) in 1 chain\n"),
            std::string::npos)
      << out;
  const tqmodel* m = tq_get_tqmodel();
  ASSERT_EQ(m->npiece, 3);
  EXPECT_EQ(m->pieces[0]->natom, 59);
  EXPECT_EQ(m->pieces[1]->natom, 7);
  EXPECT_EQ(m->pieces[2]->natom, 1213);
  EXPECT_EQ(m->pieces[0]->x[0], -9.009);
  EXPECT_EQ(m->pieces[2]->x[0], 16.979);
  captured([] { run_sections("XMOD\nREAD PDB FILE \"" + pdb_data("1yjp.pdb") + "\"\nXEND\n"); });
  EXPECT_EQ(tq_get_tqmodel()->npiece, 2);
}

struct calc_result {
  std::vector<std::uint64_t> bits;
  int nrefl = 0;
};

calc_result xfcc_calc(const std::string& head, const std::string& model_table,
                      const std::string& model_file) {
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  if (!model_table.empty()) load_table(model_table);
  captured([&] {
    run_sections(head +
                 (model_file.empty() ? "" : "XMOD\nREAD PDB FILE \"" + model_file + "\"\nXEND\n") +
                 "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
                 "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXGRI\nXEND\nXFFT\nXEND\n"
                 "XFCC\nCALC\nXEND\n");
  });
  calc_result r;
  r.nrefl = tq_get_tqrefdata()->nrefl;
  const tqstructfact* sf = tq_get_tqstructfact();
  for (const tqsftable* t : {&sf->a_raw, &sf->b_raw, &sf->a_fine, &sf->b_fine, &sf->a_scaled,
                             &sf->b_scaled})
    for (int k = 0; t->rows && k < t->ntable; ++k)
      if (t->rows[k]) append_bits(r.bits, t->rows[k], t->nrefl);
  return r;
}

// XFCC CALC, with bulk solvent, gives the same structure factors, bit for
// bit, from the model file and from its table.
TEST_F(ModelFile, XfccCalcBitIdenticalByBothRoutes) {
  const struct {
    const char* name;
    std::string head, table, file;
  } cases[] = {
      {"1cbs",
       "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
       "READ refl mtz file \"" +
           std::string(TEST_DATA_DIR) +
           "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n",
       model_data("1cbs.table"), pdb_data("1cbs.cif.gz")},
      {"1yjp",
       "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.5 99\n"
       "read refl mtz file \"" +
           model_data("1yjp_hkl.mtz") + "\" coid FOBS=FP SIGF=SIGFP\nXEND\n",
       model_data("1yjp.table"), pdb_data("1yjp.pdb")},
  };
  for (const auto& c : cases) {
    const calc_result a = xfcc_calc(c.head, c.table, "");
    const calc_result b = xfcc_calc(c.head, "", c.file);
    ASSERT_GT(a.nrefl, 500) << c.name;
    EXPECT_EQ(a.nrefl, b.nrefl) << c.name;
    ASSERT_GE(a.bits.size(), 2u * static_cast<std::size_t>(a.nrefl)) << c.name;
    EXPECT_TRUE(a.bits == b.bits) << c.name << ": structure factors differ";
  }
}

// A failed read gives no chains back, whatever went wrong.
TEST(ModelFileReader, FailureLeavesNothing) {
  for (const char* f : {"bad/empty.pdb", "bad/truncated.pdb.gz", "bad/truncated.cif",
                        "bad/binary.gz", "bad/no_atoms.cif", "missing.pdb"}) {
    std::vector<tq_model_file_chain> chains(1);
    std::string error;
    EXPECT_FALSE(tq_read_model_file(pdb_data(f), chains, error)) << f;
    EXPECT_TRUE(chains.empty()) << f;
    EXPECT_FALSE(error.empty()) << f;
  }
}

// Every bad file stops the run with status 1 and a message naming the file
// (and the atom, where one is at fault). Where the text comes from gemmi the
// row gives a part of it.
TEST_F(ModelFile, BadFilesStopTheRun) {
  const std::string yjp_atom3 = "atom C of GLY 1 in chain \"A\", serial 3";
  const struct {
    std::string file;
    const char* format;
    std::string says;  // after "Cannot read model file FILE: " or "Model file FILE, "
    bool whole;        // `says` is the whole rest of the message
  } cases[] = {
      {pdb_data("missing.pdb"), "PDB", "No such file or directory\n", true},
      {pdb_data("bad"), "PDB", "it is a directory\n", true},
      {pdb_data("bad/empty.pdb"), "PDB", "it is empty\n", true},
      {pdb_data("bad/blank.cif"), "pdb", "it is empty\n", true},
      {pdb_data("bad/truncated.pdb.gz"), "PDB",
       "its gzip data ends too early (a truncated file?)\n", true},
      {pdb_data("bad/truncated.cif"), "PDB", "truncated.cif", false},
      {pdb_data("bad/truncated_line.pdb"), "PDB", "The line is too short to be correct", false},
      {pdb_data("bad/binary.pdb"), "PDB", "it holds no atoms\n", true},
      {pdb_data("bad/binary.gz"), "PDB", "its gzip data is corrupt (", false},
      {pdb_data("bad/no_atoms.pdb"), "PDB", "it holds no atoms\n", true},
      {pdb_data("bad/no_atoms.cif"), "PDBFILE", "it holds no atoms\n", true},
      {pdb_data("bad/json.json"), "PDB", "it is neither a PDB nor an mmCIF file\n", true},
      {pdb_data("bad/nan_coord.pdb"), "PDB", yjp_atom3 + ": coordinate is not a finite number\n",
       true},
      {pdb_data("bad/nan_coord.cif"), "PDB", yjp_atom3 + ": coordinate is not a finite number\n",
       true},
      {pdb_data("bad/nan_b.pdb"), "PDB",
       "atom N of ASN 2 in chain \"A\", serial 5: B is not a finite number\n", true},
      {pdb_data("bad/aniso_npd.pdb"), "PDB",
       "atom CA of GLY 1 in chain \"A\", serial 2: U (-0.1 0.1 0.1 0 0 0) is not positive "
       "definite\n",
       true},
      {pdb_data("bad/element_rf.pdb"), "PDB",
       "atom N of GLY 1 in chain \"A\", serial 1: atomic number 104 is outside 0..103\n", true},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_in_child([&] {
      run_sections(std::string("XMOD\nREAD ") + c.format + " FILE \"" + c.file + "\"\nXEND\n");
    });
    EXPECT_EQ(r.exit_code, 1) << c.file;
    const std::string head = " \nbegin xmodel processing:\n\ntq_read_xmodel():\n";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << c.file << "\n" << r.out;
    const std::string msg = r.out.substr(head.size());
    const bool atom = c.says.rfind("atom ", 0) == 0;
    const std::string lead =
        atom ? "Model file " + c.file + ", " : "Cannot read model file " + c.file + ": ";
    ASSERT_EQ(msg.rfind(lead, 0), 0u) << c.file << "\n" << msg;
    if (c.whole)
      EXPECT_EQ(msg.substr(lead.size()), c.says) << c.file;
    else
      EXPECT_NE(msg.find(c.says, lead.size()), std::string::npos) << c.file << "\n" << msg;
  }
  // Several bad atoms: the stop counts them and names each (up to five), so
  // the file is mended in one go.
  const std::string three = pdb_data("bad/aniso_npd3.pdb");
  const ChildRun many = run_in_child(
      [&] { run_sections("XMOD\nREAD PDB FILE \"" + three + "\"\nXEND\n"); });
  EXPECT_EQ(many.exit_code, 1);
  EXPECT_NE(many.out.find("\ntq_read_xmodel():\nModel file " + three +
                          ": 3 atoms cannot be used (the first 3):\n"
                          "  atom CA of GLY 1 in chain \"A\", serial 2: U (-0.1 0.1 0.1 0 0 0) is "
                          "not positive definite\n"
                          "  atom CA of ASN 2 in chain \"A\", serial 6: U (0.1 -0.1 0.1 0 0 0) is "
                          "not positive definite\n"
                          "  atom CA of ASN 3 in chain \"A\", serial 14: U (0.1 0.1 0.1 0.15 0 0) "
                          "is not positive definite\n"),
            std::string::npos)
      << many.out;
  const ChildRun vel = run_in_child(
      [] { run_sections("XMOD\nREAD VEL FILE \"" + pdb_data("1yjp.pdb") + "\"\nXEND\n"); });
  EXPECT_EQ(vel.exit_code, 1);
  EXPECT_EQ(vel.out, " \nbegin xmodel processing:\n\ntq_read_xmodel():\nCannot read model file " +
                         pdb_data("1yjp.pdb") +
                         ": the Velisko structure format (READ VEL) is not supported; READ PDB "
                         "reads PDB and mmCIF files\n");
}

// A step that needs atoms and finds none keeps the engine's message and adds
// a line saying what the script lacks.
TEST_F(ModelFile, NoAtomsSaysWhatIsMissing) {
  const std::string data =
      "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.5 99\n"
      "read refl mtz file \"" +
      model_data("1yjp_hkl.mtz") + "\" coid FOBS=FP SIGF=SIGFP\nXEND\n";
  const std::string read_1yjp = "XMOD\nREAD PDB FILE \"" + pdb_data("1yjp.pdb") + "\"\nXEND\n";
  const std::string read_first = "Read a model first: XMOD READ PDB FILE model.pdb, then XMOL.\n";
  const struct {
    const char* what;
    std::string script;
    std::string tail;
  } cases[] = {
      {"XMOL with nothing read", "XMOL\nXEND\n",
       "\ntq_create_molsys():\n There is no atom defined in the reflection system. \n" +
           read_first},
      {"XFCC CALC with nothing read", data + "XFCC\nCALC\nXEND\n",
       "\ntq_xfc_calc_ctrl():\nno atoms has been defined for reflection system. \n" + read_first},
      {"XMAP model route with nothing read",
       data + "XMAP\nMAPDEF generated with amplitude calc phase calc\nPARAM type unweighted u 0 v "
              "-1\nEXTENT unit\nGENERATE\nXEND\n",
       "\ntq_run_map_checker():\nno atoms has been defined for reflection system. \n" +
           read_first},
      {"XFCC CALC after XMOD READ without XMOL", data + read_1yjp + "XFCC\nCALC\nXEND\n",
       "\ntq_xfc_calc_ctrl():\nno atoms has been defined for reflection system. \nThe input "
       "model has no atom system yet: run XMOL after XMOD READ.\n"},
      {"XWAT ADD with nothing read", data + "XWAT\nADD\nXEND\n",
       "\n tq_generate_water_map():\nThe model has no atoms: there is no water map to make.\n" +
           read_first},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_in_child([&] { run_sections(c.script); });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    ASSERT_GE(r.out.size(), c.tail.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << c.what << "\n" << r.out;
  }
}

// The stop of a READ of `file`, as "Cannot read model file FILE: ..." gives
// it (the rest of the message), or "" when the read went through.
std::string read_refusal(const std::string& file) {
  const ChildRun r = run_in_child(
      [&] { run_sections("XMOD\nREAD PDB FILE \"" + file + "\"\nXEND\n"); });
  if (r.exit_code == 0) return "";
  const std::string lead = "tq_read_xmodel():\nCannot read model file " + file + ": ";
  const std::size_t at = r.out.find(lead);
  if (r.exit_code != 1 || at == std::string::npos) return "unexpected end: " + r.out;
  return r.out.substr(at + lead.size());
}

// A two-atom mmCIF model whose atom-site items take the values given (by
// item name) in the first row.
std::string tiny_cif(const std::map<std::string, std::string>& first, const std::string& more = "") {
  const char* const items[] = {"group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id",
                               "label_comp_id", "label_asym_id", "label_entity_id",
                               "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y",
                               "Cartn_z", "occupancy", "B_iso_or_equiv", "pdbx_formal_charge",
                               "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num",
                               "pdbx_tls_group_id"};
  const char* const row1[] = {"ATOM", "1", "N", "N", ".", "GLY", "A", "1", "1", "?", "-9.009",
                              "4.612", "6.102", "1.00", "16.77", "0", "1", "A", "1", "1"};
  const char* const row2[] = {"ATOM", "2", "C", "CA", ".", "GLY", "A", "1", "1", "?", "-9.052",
                              "4.207", "4.651", "1.00", "16.57", "0", "1", "A", "1", "1"};
  std::string t =
      "data_tiny\n_cell.length_a 21.937\n_cell.length_b 4.866\n_cell.length_c 23.477\n"
      "_cell.angle_alpha 90\n_cell.angle_beta 107.08\n_cell.angle_gamma 90\n"
      "_symmetry.space_group_name_H-M 'P 1 21 1'\n" + more + "loop_\n";
  for (const char* item : items) t += std::string("_atom_site.") + item + "\n";
  for (std::size_t i = 0; i < std::size(items); ++i) {
    const auto it = first.find(items[i]);
    t += (i ? " " : "") + (it == first.end() ? std::string(row1[i]) : it->second);
  }
  t += "\n";
  for (std::size_t i = 0; i < std::size(items); ++i) t += (i ? " " : "") + std::string(row2[i]);
  return t + "\n";
}

// Integer items of the atom sites that an int cannot hold stop the read
// naming the item and the value (gemmi's converter would overflow on them);
// the limits themselves and an author number with its insertion code read.
TEST_F(ModelFile, AtomSiteIntegersBeyondAnIntAreRefused) {
  const struct {
    const char* item;
    const char* value;
    bool refused;
  } cases[] = {
      {"id", "99999999999", true},
      {"auth_seq_id", "2147483648", true},
      {"auth_seq_id", "99999999999A", true},
      {"label_seq_id", "2147483648", true},
      {"pdbx_formal_charge", "-2147483649", true},
      {"pdbx_tls_group_id", "99999999999", true},
      {"pdbx_PDB_model_num", "2147483648", true},
      {"id", "2147483647", false},
      {"auth_seq_id", "-2147483648", false},
      {"auth_seq_id", "+000000000000000000012", false},
      {"auth_seq_id", "12A", false},
      {"label_seq_id", ".", false},
      {"auth_seq_id", "'2147483648'", true},
      {"auth_seq_id", "\"-2147483649\"", true},
      {"id", "'99999999999'", true},
      {"auth_seq_id", "'-2147483648'", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file =
        write_file("int_" + std::to_string(n++) + ".cif", tiny_cif({{c.item, c.value}}));
    const std::string got = read_refusal(file);
    if (c.refused)
      EXPECT_EQ(got, "_atom_site." + std::string(c.item) + " " + c.value +
                         " (atom row 1) is more than an integer holds\n")
          << c.item << " " << c.value;
    else
      EXPECT_EQ(got, "") << c.item << " " << c.value;
  }
}

// What the model is not made of does not reach gemmi: integers it would
// overflow on (an assembly's count, a DBREF2 range) and an assembly range
// of two thousand million operators leave the read alone.
TEST_F(ModelFile, CategoriesOutsideTheModelAreNotRead) {
  const std::string assembly =
      "_pdbx_struct_assembly.id 1\n_pdbx_struct_assembly.details author_defined_assembly\n"
      "_pdbx_struct_assembly.method_details ?\n_pdbx_struct_assembly.oligomeric_details "
      "monomeric\n_pdbx_struct_assembly.oligomeric_count 99999999999\n"
      "_pdbx_struct_assembly_gen.assembly_id 1\n"
      "_pdbx_struct_assembly_gen.oper_expression '(1-2147483647)'\n"
      "_pdbx_struct_assembly_gen.asym_id_list A\n"
      "_struct_conf.conf_type_id HELX_P\n_struct_conf.beg_auth_asym_id A\n"
      "_struct_conf.beg_label_comp_id GLY\n_struct_conf.beg_auth_seq_id 99999999999\n"
      "_struct_conf.end_auth_asym_id A\n_struct_conf.end_label_comp_id GLY\n"
      "_struct_conf.end_auth_seq_id 1\n";
  const std::string cif = write_file("assembly.cif", tiny_cif({}, assembly));
  EXPECT_EQ(read_refusal(cif), "");
  const std::string pdb = write_file(
      "dbref2.pdb", "DBREF1 1YJP A    1     7  UNP                  ERF2_YEAST\n"
                    "DBREF2 1YJP A     P05453                        9999999999  9999999999\n" +
                        yjp_model_lines());
  EXPECT_EQ(read_refusal(pdb), "");
}

// One atom far from any model: refused at the read beyond 100000 A either
// way, read at the bound.
TEST_F(ModelFile, FarAtomsAreRefused) {
  const struct {
    const char* x;
    const char* says;
  } cases[] = {
      {"99999999", "coordinate 1e+08 is outside -100000..100000 A\n"},
      {"-100000.5", "coordinate -100000 is outside -100000..100000 A\n"},
      {"100000", ""},
      {"-100000", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file =
        write_file("far_" + std::to_string(n++) + ".cif", tiny_cif({{"Cartn_y", c.x}}));
    const ChildRun r = run_in_child(
        [&] { run_sections("XMOD\nREAD PDB FILE \"" + file + "\"\nXEND\n"); });
    if (*c.says == '\0') {
      EXPECT_EQ(r.exit_code, 0) << c.x << "\n" << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.x;
    EXPECT_NE(r.out.find("tq_read_xmodel():\nModel file " + file +
                         ", atom N of GLY 1 in chain \"A\", serial 1: " + c.says),
              std::string::npos)
        << c.x << "\n" << r.out;
  }
}

// The resident memory a READ of `file` adds at its peak, in MB, and whether
// it went through; the stop's message otherwise.
struct read_cost {
  double peak_mb = -1.0;
  std::string refusal;
};

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return -1.0;
}

read_cost cost_of_read(const std::string& file) {
  const ChildRun r = run_in_child([&] {
    const double before = status_mb("VmRSS:");
    captured([&] { run_sections("XMOD\nREAD PDB FILE \"" + file + "\"\nXEND\n"); });
    std::printf("peak %f\n", status_mb("VmHWM:") - before);
  });
  read_cost c;
  const std::size_t at = r.out.find("peak ");
  if (r.exit_code == 0 && at != std::string::npos)
    c.peak_mb = std::atof(r.out.c_str() + at + 5);
  else
    c.refusal = r.out;
  return c;
}

// A gzipped PDB file of 100 MB of REMARK lines before 1yjp's atoms reads
// the atoms in a few megabytes: the header never reaches gemmi, which would
// keep it at about seven times its size.
TEST_F(ModelFile, HeaderBombReadsInLittleMemory) {
  std::string text;
  const std::string remark =
      "REMARK 999 THIS LINE STANDS IN FOR ONE OF A FEW MILLION HEADER LINES............\n";
  text.reserve(100u << 20);
  while (text.size() < (100u << 20)) text += remark;
  text += yjp_model_lines();
  const std::string file = write_gzip("remarks.pdb.gz", text);
  std::string().swap(text);
  const read_cost c = cost_of_read(file);
  ASSERT_GE(c.peak_mb, 0.0) << c.refusal;
  EXPECT_LT(c.peak_mb, 40.0);
}

// Text that inflates past 2 GiB is refused once it passes the cap, holding
// no more than it keeps (zero bytes: gemmi's reader ends a PDB text at the
// first line that starts with one).
TEST_F(ModelFile, InflationStopsAtTheCap) {
  const std::string zeros(64u << 20, '\0');
  const std::string file = write_gzip("zeros.gz", zeros, 33);
  const ChildRun r = run_in_child([&] {
    const double before = status_mb("VmRSS:");
    std::vector<tq_model_file_chain> chains;
    std::string error;
    const bool ok = tq_read_model_file(file, chains, error);
    std::printf("%d %s\npeak %f\n", ok ? 1 : 0, error.c_str(), status_mb("VmHWM:") - before);
  });
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("0 it is larger than 2 GiB uncompressed\n", 0), 0u) << r.out;
  const std::size_t at = r.out.find("peak ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::atof(r.out.c_str() + at + 5), 64.0) << r.out;
}

// A read that would take more than the memory available is refused with the
// figures; with room it goes through.
TEST_F(ModelFile, ReadsWithinTheMemoryAvailable) {
  const ChildRun r = run_in_child([&] {
    setenv("TOLVEK_MEMORY_MB", "4", 1);
    run_sections("XMOD\nREAD PDB FILE \"" + pdb_data("1cbs.cif.gz") + "\"\nXEND\n");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      r.out, testing::internal::RE("Cannot read model file .*1cbs.cif.gz: reading it would take "
                                   "about [0-9]+ MB, more than the [0-9] MB of memory available\n")))
      << r.out;
  const ChildRun ok = run_in_child([&] {
    setenv("TOLVEK_MEMORY_MB", "64", 1);
    captured([] {
      run_sections("XMOD\nREAD PDB FILE \"" + pdb_data("1cbs.cif.gz") + "\"\nXEND\n");
    });
  });
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
}

// Corrupt and hostile files: each stops the read with its reason, and a
// file that is not a regular one is refused by its type without being read
// (a FIFO nobody writes to would block the open).
TEST_F(ModelFile, CorruptAndHostileFiles) {
  const std::string fifo = scratch_dir() + "/model.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string yjp = yjp_model_lines();
  const std::string cif = tiny_cif({});
  const std::string gz = slurp(pdb_data("1yjp.cif.gz"));
  const std::string atom1 = yjp.substr(yjp.find("ATOM"), yjp.find('\n', yjp.find("ATOM")) -
                                                             yjp.find("ATOM") + 1);
  const struct {
    std::string file;
    std::string says;  // "" when the file reads; a leading '~' matches a part
  } cases[] = {
      {fifo, "it is not a regular file (a FIFO)\n"},
      {"/dev/zero", "it is not a regular file (a character device)\n"},
      {write_file("only_remarks.pdb", "REMARK 1\nREMARK 2 SOME TEXT\n"), "it holds no atoms\n"},
      {write_file("nul_first.pdb", std::string("\0", 1) + yjp), "it holds no atoms\n"},
      {write_file("end_first.pdb", "END\n" + yjp), "it holds no atoms\n"},
      {write_file("anisou_alone.pdb",
                  "REMARK 1\nANISOU    1  N   GLY A   1     1200   1300   1400    100    -50  "
                  "  20       N\n"),
       "~Problem in line 2: ANISOU record not directly after ATOM/HETATM."},
      {write_file("short_atom.pdb", "REMARK 1\nREMARK 2\n" + atom1.substr(0, 40) + "\n"),
       "~Problem in line 3: The line is too short to be correct"},
      // Lines gemmi does not read are not handed to it; its line numbers
      // are still the file's.
      {write_file("blank_lines_then_short_atom.pdb",
                  "REMARK 1\n\n\n   \nREMARK 2\n" + atom1.substr(0, 40) + "\n"),
       "~Problem in line 6: The line is too short to be correct"},
      {write_file("atoms_blanks_then_short_atom.pdb",
                  atom1 + "REMARK 1\n" + atom1 + std::string(1000, '\n') + atom1.substr(0, 40) +
                      "\n"),
       "~Problem in line 1004: The line is too short to be correct"},
      {write_file("cif_cut_in_row.cif", cif.substr(0, cif.size() - 20)), "~"},
      {write_file("cif_two_blocks.cif", cif + "data_second" + cif.substr(cif.find('\n'))),
       "~2+ blocks are ok"},
      {write_file("cif_no_loop_values.cif", cif.substr(0, cif.find("ATOM"))), "it holds no atoms\n"},
      {write_file("gz_cut.cif.gz", gz.substr(0, gz.size() / 2)),
       "its gzip data ends too early (a truncated file?)\n"},
      {write_file("gz_bad_crc.cif.gz",
                  gz.substr(0, gz.size() - 8) + std::string(8, '\x55')),
       "~its gzip data is corrupt ("},
      {write_file("gz_trailing.cif.gz", gz + "trailing bytes that are no gzip member"), ""},
      {write_file("long_lines.pdb", std::string(5000, 'R') + "\n" + yjp), ""},
      {write_file("long_atom_line.pdb", atom1.substr(0, atom1.size() - 1) +
                                            std::string(300, ' ') + "X\n" + yjp.substr(yjp.find("ATOM      2"))),
       ""},
  };
  for (const auto& c : cases) {
    const std::string got = read_refusal(c.file);
    if (!c.says.empty() && c.says[0] == '~') {
      EXPECT_FALSE(got.empty()) << c.file;
      EXPECT_NE(got.find(c.says.substr(1)), std::string::npos) << c.file << "\n" << got;
      EXPECT_EQ(got.find("unexpected end"), std::string::npos) << c.file << "\n" << got;
    } else {
      EXPECT_EQ(got, c.says) << c.file;
    }
  }
}

// The CPU time, in seconds, this process takes to read `file`, the least of
// `runs` reads; `error` gets the last read's refusal ("" when it read).
double cpu_seconds_to_read(const std::string& file, int runs, std::string& error) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    std::vector<tq_model_file_chain> chains;
    error.clear();
    const std::clock_t t0 = std::clock();
    if (tq_read_model_file(file, chains, error)) error.clear();
    best = std::min(best, static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
  }
  return best;
}

// Text before the first word that tells PDB from mmCIF (blank lines, "#"
// lines, one long "#" line, whose end is looked for across chunks) is looked
// at once: it reads in about the time a header of REMARK lines of the same
// size takes, where looking at all of it again at every chunk took time
// growing with the square of its size (at 16 MB, some twenty times the
// header's for "#" lines and a hundred for blank lines; the one "#" line,
// searched with memchr, only shows it at far larger sizes). Ratios taken in
// one run, alternating.
TEST_F(ModelFile, TextBeforeTheKindIsToldReadsInLinearTime) {
  constexpr std::size_t kSize = 16u << 20;
  const std::string yjp = yjp_model_lines();
  auto repeated = [&](const std::string& unit) {
    std::string t;
    t.reserve(kSize + unit.size());
    while (t.size() < kSize) t += unit;
    return t;
  };
  const std::string control =
      write_gzip("remark_head.pdb.gz", repeated("REMARK 999" + std::string(69, ' ') + "\n") + yjp);
  const struct {
    const char* what;
    std::string file;
  } shapes[] = {
      {"blank lines", write_gzip("blank_head.pdb.gz", repeated(std::string(79, ' ') + "\n") + yjp)},
      {"# lines", write_gzip("comment_head.pdb.gz", repeated("#" + std::string(78, '-') + "\n") + yjp)},
      {"one # line", write_gzip("one_comment.pdb.gz", "#" + repeated(std::string(80, '-')) + "\n" + yjp)},
  };
  for (const auto& s : shapes) {
    double shape = 1e300, base = 1e300;
    std::string error;
    for (int round = 0; round < 3; ++round) {
      base = std::min(base, cpu_seconds_to_read(control, 1, error));
      ASSERT_EQ(error, "") << "control";
      shape = std::min(shape, cpu_seconds_to_read(s.file, 1, error));
      ASSERT_EQ(error, "") << s.what;
    }
    // Linear reading is within a few times the header's; the square of the
    // size was ten to a hundred times.
    std::printf("%s: %.3f s, REMARK lines %.3f s\n", s.what, shape, base);
    EXPECT_LT(shape, 4.0 * base + 0.05) << s.what << ": " << shape << " s, REMARK lines " << base
                                        << " s";
  }
}

// Text that no model file starts with is refused within its first lines
// (more than 100 lines, or 64 KiB, before any atom record that are not PDB
// records), not after inflating it to the 2 GiB cap; a banner line or a
// hundred of them before the atoms still read.
TEST_F(ModelFile, TextThatIsNoModelIsRefusedEarly) {
  const std::string yjp = yjp_model_lines();
  const std::string prose =
      "It was the best of times, it was the worst of times, it was the age of wisdom.\n";
  std::string lines;
  while (lines.size() < (64u << 20)) lines += prose;
  const std::string letters(64u << 20, 'x');
  std::string hundred, hundred_one = prose;
  for (int i = 0; i < 100; ++i) hundred += prose;
  hundred_one += hundred;
  const std::string neither = "it is neither a PDB nor an mmCIF file: ";
  const struct {
    std::string file;
    std::string says;
  } cases[] = {
      {write_gzip("prose.txt.gz", lines, 33),
       neither + "more than 100 lines before any atom record are no PDB records (the first is "
                 "line 1)\n"},
      {write_gzip("letters.txt.gz", letters, 33),
       neither + "more than 65536 bytes before any atom record are no PDB records (the first "
                 "is line 1)\n"},
      {write_file("prose_then_atoms.pdb", "REMARK 1 a model\n\n# a comment\n" + hundred_one + yjp),
       neither + "more than 100 lines before any atom record are no PDB records (the first is "
                 "line 4)\n"},
      {write_file("hundred_then_atoms.pdb", "REMARK 1\n\n# a comment\n" + hundred + yjp), ""},
      {write_file("atoms_then_prose.pdb", yjp + hundred_one), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_refusal(c.file), c.says) << c.file;
}

// A PDB atom record (serial, atom name, chain, residue number) at a point of
// a grid of 1.5 A.
std::string pdb_atom(int serial, const char* chain, int resi) {
  char buf[96];
  std::snprintf(buf, sizeof buf,
                "ATOM  %5d  CA  ALA %-2s%4d    %8.3f%8.3f%8.3f  1.00 20.00           C\n",
                serial % 100000, chain, resi % 10000, (serial % 40) * 1.5,
                (serial / 40 % 40) * 1.5, (serial / 1600) * 1.5);
  return buf;
}

// An mmCIF atom-site row: serial, chain, residue number, model number.
std::string cif_atom(int serial, const std::string& chain, int resi, const std::string& model) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "ATOM %d C CA . ALA %s %d %.3f %.3f %.3f 1.00 20.00 %d %s %s\n",
                serial, chain.c_str(), resi, (serial % 40) * 1.5, (serial / 40 % 40) * 1.5,
                (serial / 1600) * 1.5, resi, chain.c_str(), model.c_str());
  return buf;
}

const char* const kCifHead =
    "data_layout\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
    "_atom_site.label_atom_id\n_atom_site.label_alt_id\n_atom_site.label_comp_id\n"
    "_atom_site.label_asym_id\n_atom_site.label_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
    "_atom_site.Cartn_z\n_atom_site.occupancy\n_atom_site.B_iso_or_equiv\n"
    "_atom_site.auth_seq_id\n_atom_site.auth_asym_id\n_atom_site.pdbx_PDB_model_num\n";

// Atom layouts on which gemmi's structure builder takes time growing with
// the square of their size (atoms alternating between chains or models, a
// chain part of very many residues) are refused before it starts, with the
// count and the bound; residues alternating within a part, which it finds at
// once, read.
TEST_F(ModelFile, ChainLayoutsBeyondTheBoundsAreRefused) {
  constexpr int kN = 30002;
  std::string pdb_chains, pdb_models, cif_chains = kCifHead, cif_models = kCifHead,
                                      cif_residues = kCifHead, cif_alternating = kCifHead,
                                      cif_quoted_chain = kCifHead;
  for (int i = 1; i <= kN; ++i) {
    pdb_chains += pdb_atom(i, i % 2 ? "A" : "B", 1);
    pdb_models += pdb_atom(i, "A", 1) + "ENDMDL\n";
    cif_chains += cif_atom(i, i % 2 ? "A" : "B", 1, "1");
    cif_models += cif_atom(i, "A", 1, std::to_string(i));
    cif_residues += cif_atom(i, "A", i, "1");
    cif_alternating += cif_atom(i, "A", 1 + i % 2, "1");
    // A chain name is compared by its value: quoted or not, one part.
    cif_quoted_chain += cif_atom(i, i % 2 ? "'A'" : "A", 1, "1");
  }
  const std::string parts =
      " chain parts (runs of atoms of one chain in one model); more than 30000 are not read\n";
  const struct {
    std::string file;
    std::string says;
  } cases[] = {
      {write_file("alternating_chains.pdb", pdb_chains), "its atoms make 30002" + parts},
      {write_gzip("one_atom_models.pdb.gz", pdb_models), "its atoms make 30002" + parts},
      {write_file("alternating_chains.cif", cif_chains), "its atoms make 30002" + parts},
      {write_gzip("one_atom_models.cif.gz", cif_models), "its atoms make 30002" + parts},
      {write_file("many_residues.cif", cif_residues),
       "chain \"A\" has more than 30000 residues in one part (atom row 30001); more are not "
       "read\n"},
      {write_file("alternating_residues.cif", cif_alternating), ""},
      {write_file("quoted_chain.cif", cif_quoted_chain), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_refusal(c.file), c.says) << c.file;
}

// gemmi starts a chain part wherever a model number's token differs from
// the value of the model's name, so a quoted ('1'), ? or . model number made
// a part of every atom, merged in time growing with the square of their
// count. The model numbers go to gemmi as their values: 30,002 atoms of one
// quoted model number are one chain part of one model, read; the rows group
// into the models of their values (? and . are both the empty value, which
// takes a name no other model number of the file has).
TEST_F(ModelFile, ModelNumbersAreReadByTheirValues) {
  auto rows = [](int n, int first, const std::string& model, int resi_period = 1) {
    std::string out;
    for (int i = first; i < first + n; ++i) out += cif_atom(i, "A", 1 + i % resi_period, model);
    return out;
  };
  std::string mixed_unknown;
  for (int i = 1; i <= 30002; ++i) mixed_unknown += cif_atom(i, "A", 1 + i % 2, i % 3 ? "?" : ".");
  const struct {
    const char* what;
    std::string text;
    int models, atoms;  // models in the file, atoms of the first
  } cases[] = {
      {"30002 atoms of model '1'", kCifHead + rows(30002, 1, "'1'"), 1, 30002},
      {"30002 atoms of model ? or .", kCifHead + mixed_unknown, 1, 30002},
      {"models '1' and '2'", kCifHead + rows(3, 1, "'1'") + rows(4, 4, "'2'"), 2, 3},
      {"models \"1\", 1 and '2'",
       kCifHead + rows(2, 1, "\"1\"") + rows(2, 3, "1") + rows(4, 5, "'2'"), 2, 4},
      {"model model_1, then ?", kCifHead + rows(2, 1, "model_1") + rows(3, 3, "?"), 2, 2},
      // Values that cannot stand unquoted: a quote mark, a quoted ?.
      {"models \"'\" and '?'", kCifHead + rows(2, 1, "\"'\"") + rows(3, 3, "'?'"), 2, 2},
  };
  for (const auto& c : cases) {
    const std::string file = write_file("model_numbers.cif", c.text);
    std::vector<tq_model_file_chain> chains;
    std::string error;
    tq_model_file_crystal crystal;
    ASSERT_TRUE(tq_read_model_file(file, chains, error, &crystal)) << c.what << ": " << error;
    EXPECT_EQ(crystal.models, c.models) << c.what;
    ASSERT_EQ(chains.size(), 1u) << c.what;
    EXPECT_EQ(chains[0].natom(), c.atoms) << c.what;
  }
}

}  // namespace
