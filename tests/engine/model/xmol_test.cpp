// The atom system from the input model: XMOD and XMOL, the flattening of the
// pieces, the atoms that take part, index maps, names and flags, the B/U and
// occupancy records, checked against gemmi's reading of real models and the
// worked examples; and the refusals of bad models and commands.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "model_test_util.hpp"

namespace {

using AtomSystem = EngineTest;

// A small isotropic piece: per atom atomic number and charge; the other
// fields follow the index so that the copies can be traced.
void add_piece(const std::vector<int>& z, const std::vector<int>& q,
               const std::vector<int>& aniso = {}, double b0 = 10.0) {
  // The atom count comes from z alone, so q, and aniso when it is given, need at least as many
  // entries: the call below gets bare pointers without their lengths.
  const int n = static_cast<int>(z.size());
  std::vector<double> x(n), y(n), zz(n), b(n), occ(n), vdw(n), u6(6 * n);
  std::vector<int> water(n, 0), ion(n, 0), an(aniso);
  for (int i = 0; i < n; ++i) {
    x[i] = i + 0.25;
    y[i] = -i;
    zz[i] = 2.0 * i;
    b[i] = b0 + i;
    // Occupancy falls by 0.1 per atom: atom 0 has 1.0, atom 1 has 0.9. It stays positive for up to
    // ten atoms.
    occ[i] = 1.0 - 0.1 * i;
    vdw[i] = 1.5;
    // Six values per atom, the diagonal terms first. Atom 0 gets 0.1 on the diagonal and atom 1
    // gets 0.2, with 0.01 off it; the diagonal dominates, so the tensor is positive definite and
    // passes the check XMOL makes.
    for (int t = 0; t < 6; ++t) u6[6 * i + t] = t < 3 ? 0.1 * (i + 1) : 0.01;
  }
  // An empty aniso argument means that the whole piece is isotropic; a filled one is passed on as
  // given.
  if (an.empty()) an.assign(n, 0);
  // Charges go before atomic numbers here. Both are int arrays, so swapping them would compile
  // without a warning and only show up as wrong elements.
  tq_add_xmodel_piece(n, x.data(), y.data(), zz.data(), b.data(), occ.data(), q.data(), z.data(),
                      water.data(), ion.data(), vdw.data(), an.data(), u6.data());
}

// 1cbs, 1yjp, 6c83 and 5dpv, with and without hydrogens, against gemmi's
// reading of the source files.
TEST_F(AtomSystem, RealModelsMatchGemmi) {
  for (const char* name : {"1cbs", "1yjp", "6c83", "5dpv"}) {
    for (int hyd : {0, 1}) {
      // The piece count checked below is that of one model, so each pass has to start without the
      // pieces of the pass before.
      tq_renew_tolvek();
      tq_set_verbsys_debug(0);
      load_table(model_data(std::string(name) + ".table"));
      // The reference is read with the same hydrogen choice as the script below, so its sums and
      // counts cover the same selection of atoms.
      const model_ref ref = read_model_ref(model_data(std::string(name) + ".ref"), hyd);
      // The two scripts also spell the command differently, a short upper-case form and a long
      // lower-case one, and both have to be understood.
      run_sections(hyd ? "XMOL\nHYDR YES\nXEND\n" : "XMOL\nhydrogen no\nXEND\n");
      const molsys* m = ms();
      const tqatomb* ab = tq_get_tqatomb();
      const tqatomocc* ao = tq_get_tqatomocc();
      const std::string what = std::string(name) + (hyd ? " with H" : " without H");
      EXPECT_EQ(tq_get_tqmodel()->npiece, ref.value.at("pieces")) << what;
      EXPECT_EQ(m->origmolsys->natom, ref.value.at("model_atoms")) << what;
      // This one is an ASSERT because the loops below index arrays by atom number; with a wrong
      // count they would compare unrelated atoms or run past the end.
      ASSERT_EQ(m->natom, ref.value.at("natom")) << what;
      // The two counts are expected to agree whatever number of waters the model has; waters are
      // counted separately below, from the water flags.
      EXPECT_EQ(m->natom_nonwater, m->natom) << what;
      EXPECT_EQ(ab->niso, ref.value.at("niso")) << what;
      EXPECT_EQ(ab->naniso, ref.value.at("naniso")) << what;
      double sx = 0, sy = 0, sz = 0, socc = 0, sb = 0, su[6] = {0, 0, 0, 0, 0, 0};
      int nwater = 0, npolar = 0, nhb = 0;
      for (int i = 0; i < m->natom; ++i) {
        sx += m->coord->x[i];
        sy += m->coord->y[i];
        sz += m->coord->z[i];
        socc += ao->occupancy[i];
        // A slot of zero or more is an index into b_list. A negative slot marks an anisotropic
        // atom, and its complement is the index of a group of six in u_list: -1 gives group 0, -3
        // gives group 2, which starts at element 12.
        const int s = ab->b_slot[i];
        if (s >= 0)
          sb += ab->b_list[s];
        else
          for (int t = 0; t < 6; ++t) su[t] += ab->u_list[6 * (~s) + t];
        // Water flags are kept in model order, while i counts the atoms that take part, so the
        // index has to go through omapper.
        nwater += m->origmolsys->water_flag[m->omapper[i]];
        // Counts nitrogen and oxygen; the hbond total is compared with this number further down,
        // so no other element may carry the flag unnoticed.
        npolar += m->atominfo->atomic_number[i] == 7 || m->atominfo->atomic_number[i] == 8;
        nhb += m->atominfo->hbond[i];
        // The two flags exclude each other and one of them is set, so their sum is 1 for an atom
        // of either kind.
        EXPECT_EQ(m->atominfo->hbond[i] + m->atominfo->hydrophobic[i], 1);
        // A fresh XMOL leaves the atoms frozen, with B and occupancy refinement off; whatever
        // refines them has to switch that on afterwards.
        EXPECT_EQ(m->frzat->frozen[i], 1);
        EXPECT_EQ(ab->refine_b[i], 0);
        EXPECT_EQ(ao->refine_occ[i], 0);
      }
      // The tolerance is relative for large values and absolute below 1: a sum of 5000 may be off
      // by 5e-6, a value of 0.3 by 1e-9. A NaN fails, since its comparison is false.
      auto near = [](double got, double want) {
        return std::fabs(got - want) <= 1e-9 * std::fmax(1.0, std::fabs(want));
      };
      EXPECT_PRED2(near, sx, ref.value.at("sum_x")) << what;
      EXPECT_PRED2(near, sy, ref.value.at("sum_y")) << what;
      EXPECT_PRED2(near, sz, ref.value.at("sum_z")) << what;
      EXPECT_PRED2(near, socc, ref.value.at("sum_occ")) << what;
      EXPECT_PRED2(near, sb, ref.value.at("sum_biso")) << what;
      // The order of these names is also the layout of each group of six in u_list: the three
      // diagonal terms, then 12, 13 and 23.
      const char* uk[] = {"sum_u11", "sum_u22", "sum_u33", "sum_u12", "sum_u13", "sum_u23"};
      for (int t = 0; t < 6; ++t) EXPECT_PRED2(near, su[t], ref.value.at(uk[t])) << what << uk[t];
      EXPECT_EQ(nwater, ref.value.at("nwater")) << what;
      EXPECT_EQ(npolar, ref.value.at("nN_O")) << what;
      EXPECT_EQ(nhb, npolar) << what;
      // Sums do not change when atoms trade places, so single atoms are compared too, by their
      // index among the atoms that take part.
      for (const model_ref::atom& a : ref.atoms) {
        const int i = a.index;
        EXPECT_PRED2(near, m->coord->x[i], a.x) << what << " atom " << i;
        EXPECT_PRED2(near, m->coord->y[i], a.y) << what << " atom " << i;
        EXPECT_PRED2(near, m->coord->z[i], a.z) << what << " atom " << i;
        EXPECT_PRED2(near, ao->occupancy[i], a.occ) << what << " atom " << i;
        EXPECT_EQ(m->atominfo->atomic_number[i], a.z_number) << what << " atom " << i;
        const int s = ab->b_slot[i];
        // One value in the reference means an isotropic B, otherwise it holds the six U terms. The
        // sign of the slot has to agree before the list is read, or the index would be wrong.
        if (a.bu.size() == 1) {
          ASSERT_GE(s, 0);
          EXPECT_PRED2(near, ab->b_list[s], a.bu[0]) << what << " atom " << i;
        } else {
          ASSERT_LT(s, 0);
          for (int t = 0; t < 6; ++t)
            EXPECT_NEAR(ab->u_list[6 * (~s) + t], a.bu[t], 1e-9) << what << " atom " << i;
        }
      }
    }
  }
}

// The worked example: five atoms, atoms 1 and 3 hydrogens.
TEST_F(AtomSystem, HydrogensLeftOutUnlessAsked) {
  // The helper gives these atoms B values 10 to 14 and x values 0.25 to 4.25, so each value tells
  // which model atom it came from.
  add_piece({6, 1, 7, 1, 8}, {0, 0, 0, 0, 0});
  run_sections("XMOL\nXEND\n");
  const molsys* m = ms();
  ASSERT_EQ(m->natom, 3);
  // omapper leads from an atom taking part to its model atom, and imapper leads back, with -1 for
  // an atom left out. Model atom 4 is atom 2 here, so imapper[4] is 2 and omapper[2] is 4.
  EXPECT_EQ(std::vector<int>(m->omapper, m->omapper + 3), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(std::vector<int>(m->imapper, m->imapper + 5), (std::vector<int>{0, -1, 1, -1, 2}));
  EXPECT_EQ(tq_get_tqatomb()->b_list[1], 12.0);  // model atom 2
  EXPECT_EQ(m->coord->x[2], 4.25);
  run_sections("XMOL\nHYDR YES\nXEND\n");
  // The system is fetched again instead of using m, because the second XMOL has replaced what m
  // pointed to.
  EXPECT_EQ(ms()->natom, 5);
  // Text after YES/NO is free; other words leave the flag.
  run_sections("XMOL\nHYDR yes please\nHYDR maybe\nXEND\n");
  EXPECT_EQ(ms()->natom, 5);
}

// The worked examples and a hand-made model, read from model tables.
TEST_F(AtomSystem, ExampleTables) {
  load_table(model_data("example_5atoms.table"));
  run_sections("XMOL\nXEND\n");
  EXPECT_EQ(std::vector<int>(ms()->omapper, ms()->omapper + 3), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(std::vector<int>(ms()->imapper, ms()->imapper + 5),
            (std::vector<int>{0, -1, 1, -1, 2}));
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  load_table(model_data("example_slots.table"));
  run_sections("XMOL\nXEND\n");
  const molsys_origmolsys* om = ms()->origmolsys;
  // Isotropic and anisotropic atoms are numbered separately. The third atom takes group 0 of
  // u_list, written as -1, and the fourth takes the next free place in b_list, 2, so b_list has no
  // gap.
  EXPECT_EQ(std::vector<int>(om->b_slot, om->b_slot + 4), (std::vector<int>{0, 1, -1, 2}));
  EXPECT_EQ(std::vector<double>(om->b_list, om->b_list + 3), (std::vector<double>{10, 11, 13}));
  EXPECT_EQ(std::vector<double>(om->u_list, om->u_list + 6),
            (std::vector<double>{0.1, 0.2, 0.3, 0.01, 0.02, 0.03}));
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  load_table(model_data("handmade.table"));
  run_sections("XMOL\nHYDR YES\nXEND\n");
  const molsys* m = ms();
  ASSERT_EQ(m->natom, 13);
  const char* names[] = {"N", "C", "C", "O", "H", "H", "Mg+2", "Cl-1", "Fe+3", "O", "H", "H", "O"};
  for (int i = 0; i < 13; ++i) EXPECT_STREQ(m->atominfo->atom_name[i], names[i]) << i;
  const int ions[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(m->atominfo->ion_flag[i], ions[i]) << i;
  EXPECT_EQ(m->origmolsys->water_flag[12], 1);
  EXPECT_EQ(tq_get_tqatomb()->naniso, 3);
  // Atom 8 is the third anisotropic atom: the complement of -3 is 2, the last of the three groups
  // counted above.
  EXPECT_EQ(tq_get_tqatomb()->b_slot[8], -3);
  EXPECT_EQ(tq_get_tqatomocc()->occupancy[12], 0.7);
  EXPECT_EQ(m->atominfo->vdw_radius[7], 1.75);
  run_sections("XMOL\nXEND\n");
  // Of the 13 atoms, the four hydrogens at 4, 5, 10 and 11 drop out.
  EXPECT_EQ(ms()->natom, 9);
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  int n = 0;
  // With hydrogens left out, model atom 6, Mg+2, moves up to place 4. Its row is looked up by the
  // full name with the charge, so the ion must not fall back to the neutral atom.
  EXPECT_EQ(tq_get_molformfact()->aff_row[4], tq_pickup_afrmfactbase_index("Mg+2", &n));
  EXPECT_EQ(tq_get_molformfact()->ngauss[4], 5);
}

// A nonzero charge is appended to the element symbol as sign and digit, so magnesium with charge 2
// becomes Mg+2, while a neutral atom keeps the bare symbol. The hbond flag follows the element and
// not the charge: O-2 has it, S does not.
TEST_F(AtomSystem, AtomNamesAndFlags) {
  add_piece({12, 17, 26, 6, 16, 1, 7, 8, 0}, {2, -1, 3, 0, 0, 0, 0, -2, 0});
  run_sections("XMOL\nHYDR YES\nXEND\n");
  const molsys* m = ms();
  ASSERT_EQ(m->natom, 8);  // the unknown element stays out
  const char* names[] = {"Mg+2", "Cl-1", "Fe+3", "C", "S", "H", "N", "O-2"};
  const int hb[] = {0, 0, 0, 0, 0, 0, 1, 1};
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(m->atominfo->atom_name[i], names[i]);
    EXPECT_EQ(m->atominfo->hbond[i], hb[i]) << names[i];
    EXPECT_EQ(m->atominfo->hydrophobic[i], 1 - hb[i]) << names[i];
  }
}

// Two pieces: two isotropic atoms, then an anisotropic and an isotropic atom.
TEST_F(AtomSystem, PiecesFlattenInModelOrder) {
  add_piece({6, 7}, {0, 0});
  // The base of 30 sets the B values of this piece apart from those of the first: its atoms get 30
  // and 31.
  add_piece({8, 16}, {0, 0}, {1, 0}, 30.0);
  run_sections("XMOL\nXEND\n");
  const molsys_origmolsys* om = ms()->origmolsys;
  EXPECT_EQ(std::vector<int>(om->b_slot, om->b_slot + 4), (std::vector<int>{0, 1, -1, 2}));
  EXPECT_EQ(om->niso, 3);
  EXPECT_EQ(om->naniso, 1);
  // The third isotropic atom is the last model atom, with 30 + 1. The 30 of the anisotropic atom
  // before it does not enter b_list.
  EXPECT_EQ(om->b_list[2], 31.0);
  EXPECT_DOUBLE_EQ(om->u_list[0], 0.1);
  const tqatomb* ab = tq_get_tqatomb();
  EXPECT_EQ(std::vector<int>(ab->b_slot, ab->b_slot + 4), (std::vector<int>{0, 1, -1, 2}));
  // The three flags are summed, so 3 stands for an atom fixed in position, B and occupancy alike.
  for (int j = 0; j < 4; ++j) EXPECT_EQ(om->fixed_xyz[j] + om->fixed_b[j] + om->fixed_occ[j], 3);
  // XMOL again replaces everything without a block left over.
  const auto blocks = tq_get_xmalloc_block_count();
  run_sections("XMOL\nXEND\n");
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

// An added B reaches an anisotropic atom as U, by B = 8 pi squared times U. The shift used here
// equals the engine's factor, so it raises U by 1.0.
TEST_F(AtomSystem, BShiftAndOccupancyVector) {
  add_piece({6, 8}, {0, 0}, {0, 1});
  run_sections("XMOL\nXEND\n");
  tq_add_biso_to_each_atom(78.95684051513672);
  const tqatomb* ab = tq_get_tqatomb();
  EXPECT_EQ(ab->b_list[0], 10.0 + 78.95684051513672);
  // Atom 1 starts with 0.2 on the diagonal. An isotropic shift touches the three diagonal terms
  // and leaves the others at 0.01.
  EXPECT_DOUBLE_EQ(ab->u_list[0], 0.2 + 1.0);
  EXPECT_DOUBLE_EQ(ab->u_list[3], 0.01);
  // The shift has to reach the model's own record as well as the working one, or the two would
  // drift apart.
  EXPECT_DOUBLE_EQ(ms()->origmolsys->u_list[2], 0.2 + 1.0);
  tqatomocc* ao = tq_get_tqatomocc();
  // Only atoms with this flag have a place in the packed occupancy vector. Atom 0 is not flagged,
  // so atom 1 comes first and fills q[0], while q[1] keeps its -1.
  ao->refine_occ[1] = 1;
  double q[2] = {-1, -1};
  tq_download_tqatomocc_q(q);
  EXPECT_DOUBLE_EQ(q[0], 0.9);
  EXPECT_EQ(q[1], -1.0);
  // The upload expects the same packing as the download, one value per flagged atom, so an array
  // of one is enough here.
  const double in[1] = {0.42};
  tq_upload_tqatomocc_q(in);
  EXPECT_EQ(ao->occupancy[1], 0.42);
  EXPECT_EQ(ms()->origmolsys->occupancy[1], 0.42);
  EXPECT_EQ(ao->occupancy[0], 1.0);
}

TEST_F(AtomSystem, ExcludedAtomLists) {
  add_piece({6, 1, 7}, {0, 0, 0});
  run_sections("XMOL\nXEND\n");
  int flags[5] = {9, 9, 9, 9, 9};
  // Flags are in model order and 1 means excluded: atom 1 is a hydrogen left out, and 3 and 4 lie
  // beyond the three model atoms. The return value is the number of ones, and the initial nines
  // are all overwritten.
  EXPECT_EQ(tq_set_grid_exclude_atoms(5, flags), 3);
  EXPECT_EQ(std::vector<int>(flags, flags + 5), (std::vector<int>{0, 1, 0, 1, 1}));
  // An entry that names no atom, such as 77, is passed over without an error.
  const int list[] = {2, 1, 77};
  tq_create_molsys_excl_atom_list(3, list);
  EXPECT_EQ(std::vector<int>(ms()->atominfo->excluded, ms()->atominfo->excluded + 2),
            (std::vector<int>{0, 1}));
  tq_delete_molsys_excl_atom_list();
  // Deleting the list also clears the pointer, so code that reads it has to allow for null.
  EXPECT_EQ(ms()->atominfo->excluded, nullptr);
}

// XMOD skips a command it does not know without a word, as the output for foo shows, whereas XMOL
// stops on one.
TEST_F(AtomSystem, XmodSection) {
  add_piece({6}, {0});
  const std::string out = captured([] { run_sections("XMOD\nfoo\nXEND\n"); });
  EXPECT_EQ(out, " \nbegin xmodel processing:\nend xmodel processing.\n");
  EXPECT_EQ(tq_get_tqmodel()->npiece, 0);  // emptied
  // READ reads the file (model_file_test.cpp); a section that runs out of
  // script ends there.
  const std::string yjp = std::string(TEST_DATA_DIR) + "/pdb/1yjp.pdb";
  const std::string open = captured([&] { run_sections("XMOD\nREAD PDB FILE " + yjp + "\n"); });
  EXPECT_EQ(open, " \nbegin xmodel processing:\n model file " + yjp +
                      ": 66 atoms (0 anisotropic) in 2 chains\nend xmodel processing.\n");
  // Each of the two chains reported above becomes a piece of its own.
  EXPECT_EQ(tq_get_tqmodel()->npiece, 2);
}

// Bad models and commands: each a clear stop naming what failed.
TEST_F(AtomSystem, BadInputStopsWithItsMessage) {
  // The model function and the script both run in a child process. A null expected text means that
  // the output is only searched for one sentence instead of being compared whole.
  struct Case {
    const char* what;
    std::function<void()> model;
    const char* script;
    const char* expected;
  };
  // Atom 0 is a good carbon and atom 1 carries the fault, so the message also has to name the
  // right atom.
  auto one = [](int z, int q) { return [z, q] { add_piece({6, z}, {0, q}); }; };
  auto with_value = [](int field, double v) {
    // The values are captured by copy because the returned function runs later, when the arguments
    // of this call are gone.
    return [field, v] {
      std::vector<double> x{1, 2}, y{1, 2}, z{1, 2}, b{10, 10}, occ{1, 1}, vdw{1.7, 1.7};
      std::vector<double> u6{0.1, 0.1, 0.1, 0, 0, 0, 0.1, 0.1, 0.1, 0, 0, 0};
      // Here an holds the atomic numbers, two carbons, unlike in add_piece, where that name is
      // used for the anisotropy flags. The first atom is isotropic and the second anisotropic.
      std::vector<int> q{0, 0}, an{6, 6}, w{0, 0}, ion{0, 0}, aniso{0, 1};
      if (field == 0) y[1] = v;
      // The bad B goes to atom 0, the isotropic one; atom 1 is described by its U, which the next
      // two cases spoil.
      if (field == 1) b[0] = v;
      if (field == 2) occ[1] = v;
      if (field == 3) u6[6 + 4] = v;
      // With 0.1 on the diagonal and U12 at 0.5, the leading minor is 0.01 - 0.25 = -0.24, which
      // is negative.
      if (field == 4) u6[6 + 3] = v;  // U12 too large: not positive definite
      if (field == 5) vdw[1] = v;
      tq_add_xmodel_piece(2, x.data(), y.data(), z.data(), b.data(), occ.data(), q.data(),
                          an.data(), w.data(), ion.data(), vdw.data(), aniso.data(), u6.data());
    };
  };
  // Expected texts are compared character by character, including how numbers print: -1e12 comes
  // out as -1e+12. A change of wording in the engine has to be repeated here.
  const Case cases[] = {
      {"Z 104", one(104, 0), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): atomic number 104 is outside "
       "0..103\n"},
      {"Z -1", one(-1, 0), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): atomic number -1 is outside "
       "0..103\n"},
      {"charge +150", one(26, 150), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): charge 150 of Fe does not fit an "
       "atom name\n"},
      {"NaN coordinate", with_value(0, NAN), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): coordinate is not a finite number\n"},
      {"NaN B", with_value(1, NAN), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 0 (piece 0 atom 0): B is not a finite number\n"},
      {"infinite occupancy", with_value(2, INFINITY), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): occupancy is not a finite number\n"},
      {"NaN U", with_value(3, NAN), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): U is not a finite number\n"},
      // A van der Waals radius is a length: none, a negative one (whose
      // sphere scan would run over int limits at -1e12) or NaN is refused.
      {"vdW radius -50", with_value(5, -50.0), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): vdW radius -50 is not a positive "
       "number\n"},
      {"vdW radius 0", with_value(5, 0.0), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): vdW radius 0 is not a positive "
       "number\n"},
      {"vdW radius -1e12", with_value(5, -1e12), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): vdW radius -1e+12 is not a positive "
       "number\n"},
      {"NaN vdW radius", with_value(5, NAN), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): vdW radius nan is not a positive "
       "number\n"},
      {"U not positive definite", with_value(4, 0.5), "XMOL\nXEND\n",
       "\ntq_create_molsys():\nmodel atom 1 (piece 0 atom 1): U (0.1 0.1 0.1 0.5 0 0) is not "
       "positive definite\n"},
      // Three such atoms: counted, each named.
      {"three U not positive definite",
       [] {
         std::vector<double> x{1, 2, 3}, b{10, 10, 10}, occ{1, 1, 1}, vdw{1.7, 1.7, 1.7};
         // The first two atoms fail through a negative diagonal term, the third through a U12 too
         // large for its diagonal. Together they show that checking goes on after the first bad
         // atom.
         std::vector<double> u6{-0.1, 0.1, 0.1, 0, 0, 0, 0.1, -0.1, 0.1, 0, 0, 0,
                                0.1,  0.1, 0.1, 0.5, 0, 0};
         std::vector<int> q{0, 0, 0}, an{6, 6, 6}, w{0, 0, 0}, ion{0, 0, 0}, aniso{1, 1, 1};
         tq_add_xmodel_piece(3, x.data(), x.data(), x.data(), b.data(), occ.data(), q.data(),
                             an.data(), w.data(), ion.data(), vdw.data(), aniso.data(),
                             u6.data());
       },
       "XMOL\nXEND\n",
       "\ntq_create_molsys():\n3 model atoms cannot be used (the first 3):\n"
       "  model atom 0 (piece 0 atom 0): U (-0.1 0.1 0.1 0 0 0) is not positive definite\n"
       "  model atom 1 (piece 0 atom 1): U (0.1 -0.1 0.1 0 0 0) is not positive definite\n"
       "  model atom 2 (piece 0 atom 2): U (0.1 0.1 0.1 0.5 0 0) is not positive definite\n"},
      {"no model", [] {}, "XMOL\nXEND\n", nullptr},
      {"only hydrogens",
       [] {
         // Both atoms are hydrogens and the script does not ask for them, so nothing is left
         // although the model is not empty.
         add_piece({1, 1}, {0, 0});
       },
       "XMOL\nXEND\n",
       "\ntq_create_molsys():\n There is no atom defined in the reflection system. \nNone of "
       "the 2 model atoms takes part: XMOL leaves out atoms of no known element, and hydrogens "
       "unless HYDR YES.\n"},
      {"ISO then ANIS", one(6, 0), "XMOL\nISO\nANIS\nXEND\n",
       "\ntq_xmol_ctrl():\n Cannot define aniso command since iso command has been defined.\n"
       "XMOL line 3: ISO was given on line 2; give ISO or ANIS once in an XMOL (neither "
       "changes the atom system)\n"},
      {"ANIS then ISO", one(6, 0), "XMOL\nANISOTROPIC\nISOTROPIC\nXEND\n",
       "\ntq_xmol_ctrl():\n Cannot define iso command since aniso command has been defined.\n"
       "XMOL line 3: ANIS was given on line 2; give ISO or ANIS once in an XMOL (neither "
       "changes the atom system)\n"},
      {"ISO twice", one(6, 0), "XMOL\nISO\nISO b\nXEND\n",
       "\ntq_xmol_ctrl():\n Cannot define iso command again. \n"
       "XMOL line 3: ISO was given on line 2; give ISO or ANIS once in an XMOL (neither "
       "changes the atom system)\n"},
      {"ANIS twice", one(6, 0), "XMOL\nANIS\nANIS\nXEND\n",
       "\ntq_xmol_ctrl():\n Cannot define aniso command again. \n"
       "XMOL line 3: ANIS was given on line 2; give ISO or ANIS once in an XMOL (neither "
       "changes the atom system)\n"},
      {"XMOL unknown", one(6, 0), "XMOL\nFROB\nXEND\n",
       "\ntq_xmol_ctrl():\n *** Unknow xmol task: FROB *** \n"},
      {"XMOD READ CIF", [] {}, "XMOD\nREAD CIF FILE a.cif\nXEND\n",
       "\ntq_xmod_ctrl():\nUnknow model format \"CIF\" \nTolvek supports: velisko and pdb "
       "structure "
       "format\n"},
      {"XMOD READ without FILE", [] {}, "XMOD\nREAD PDB\nXEND\n",
       "\ntq_xmod_ctrl():\nFailed to get model file \n"},
      {"XMOD READ without word", [] {}, "XMOD\nREAD\nXEND\n",
       "\ntq_xmod_ctrl():\nFailed to get read keyword [vel | pdb] \n"},
  };
  for (const Case& c : cases) {
    // Bad input ends the process with status 1, which would take the test program down with it, so
    // each case gets a child.
    const ChildRun r = run_in_child([&] {
      c.model();
      run_sections(c.script);
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    if (c.expected) {
      std::string out = r.out;
      // XMOD prints its opening line before it reads a command, so that line is cut off by length,
      // and the table holds just the error text.
      if (std::string(c.script).rfind("XMOD", 0) == 0)
        out.erase(0, std::string(" \nbegin xmodel processing:\n").size());
      EXPECT_EQ(out, c.expected) << c.what;
    } else {
      EXPECT_NE(r.out.find(" There is no atom defined in the reflection system. \n"),
                std::string::npos)
          << c.what;
    }
  }
}

// The cure the second ISO or ANIS is refused with: either once runs.
TEST_F(AtomSystem, IsoOrAnisOnceRuns) {
  for (const char* script : {"XMOL\nISO b\nXEND\n", "XMOL\nANIS\nXEND\n"}) {
    const ChildRun r = run_in_child([&] {
      add_piece({6, 6}, {0, 0});
      run_sections(script);
      // The child's memory is out of reach for the parent, so the atom count is passed back
      // through the captured output.
      std::printf("atoms %d\n", tq_get_molsys()->natom);
    });
    EXPECT_EQ(r.exit_code, 0) << script;
    EXPECT_NE(r.out.find("atoms 2\n"), std::string::npos) << script << r.out;
  }
}

// The count is checked before the arrays are needed: with no atoms and null for every array, the
// call stops with its message about the count.
TEST_F(AtomSystem, AddPieceRefusesNonsense) {
  const ChildRun r = run_in_child([] {
    tq_add_xmodel_piece(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\ntq_add_xmodel_piece():\na model piece needs at least one atom: 0\n");
}

}  // namespace
