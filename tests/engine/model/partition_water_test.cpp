// Partitions (XPAR) and picked waters joining every per-atom record: the
// worked examples, 1cbs with a bulk-solvent partition, water counts after an
// update, alternate sites, and the refusals.
#include <string>
#include <vector>

#include "model_test_util.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

using Partitions = EngineTest;
using WaterUpdate = EngineTest;

// A model of n isotropic carbon atoms (B 30, occupancy 1).
void carbon_model(int n) {
  // Unit steps in x, with y and z fixed, give each atom its own place, so a test can tell one atom
  // from another by its x alone.
  std::vector<double> x(n), y(n, 1.0), z(n, 2.0), b(n, 30.0), occ(n, 1.0), vdw(n, 1.7);
  std::vector<int> q(n, 0), an(n, 6), w(n, 0), ion(n, 0);
  for (int i = 0; i < n; ++i) x[i] = i;
  // The two null pointers stand where add_model_table passes the anisotropy flags and the U terms;
  // a purely isotropic piece goes in without either array.
  tq_add_xmodel_piece(n, x.data(), y.data(), z.data(), b.data(), occ.data(), q.data(), an.data(),
                      w.data(), ion.data(), vdw.data(), nullptr, nullptr);
}

// Puts `alt.size()` placed waters into tqwater, as water picking leaves them.
void place_waters(const std::vector<int>& alt, double x0 = 100.0) {
  // Frees what an earlier call left, so a test can place waters more than once, as TenAtomExample
  // does. The list is of void pointers because alt holds ints and the other arrays doubles.
  tqwater* tw = tq_get_tqwater();
  for (void* p :
       {static_cast<void*>(tw->xw), static_cast<void*>(tw->yw), static_cast<void*>(tw->zw),
        static_cast<void*>(tw->alt), static_cast<void*>(tw->occ)})
    if (p) xfree(p);
  const int n = static_cast<int>(alt.size());
  tw->nwater = n;
  // Cleared before the early return: with no waters to place, the record then holds null pointers
  // rather than freed ones, and the next call's loop skips them.
  tw->xw = tw->yw = tw->zw = tw->occ = nullptr;
  tw->alt = nullptr;
  if (n == 0) return;
  tw->xw = static_cast<double*>(xmalloc(sizeof(double) * n, "test_xw"));
  tw->yw = static_cast<double*>(xmalloc(sizeof(double) * n, "test_yw"));
  tw->zw = static_cast<double*>(xmalloc(sizeof(double) * n, "test_zw"));
  tw->alt = static_cast<int*>(xmalloc(sizeof(int) * n, "test_alt"));
  tw->occ = static_cast<double*>(xmalloc(sizeof(double) * n, "test_occ"));
  // Position and occupancy both depend on the water's index, so a water can still be recognised
  // after an update has renumbered it. With x0 = 50, water 2 gets x = 52 and occupancy 0.52.
  for (int i = 0; i < n; ++i) {
    tw->xw[i] = x0 + i;
    tw->yw[i] = -1.0;
    tw->zw[i] = 5.0;
    tw->alt[i] = alt[i];
    tw->occ[i] = 0.5 + 0.01 * i;
  }
}

// A partition's atoms as a vector that can be compared whole; a null list, as a bulk-solvent
// partition has, comes back empty without part_natom being read.
std::vector<int> part_list(const tqsyspart* sp, int p) {
  return sp->part_atoms[p]
             ? std::vector<int>(sp->part_atoms[p], sp->part_atoms[p] + sp->part_natom[p])
             : std::vector<int>{};
}

TEST_F(Partitions, XparCases) {
  struct Case {
    const char* script;
    std::vector<std::string> ids;
    std::vector<int> counts;
    int solvent_part;
  };
  // The ids and counts are in partition order. Without an ALLATOM line a partition "0" takes all
  // the atoms and comes first, so BULK alone gives "0" and "2" with the solvent at index 1. A
  // solvent_part of -9999 means no BULK was given. Ids come back in upper case, and a PART line
  // with an unknown key makes no partition.
  const Case cases[] = {
      {"XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n", {"1", "2"}, {5, 0}, 1},
      {"XPAR\nPART 2 BULK\nXEND\n", {"0", "2"}, {5, 0}, 1},
      {"XPAR\nXEND\n", {"0"}, {5}, -9999},
      {"XPAR\npart w1 allatom\nXEND\n", {"W1"}, {5}, -9999},
      {"XPAR\nPART X FOO\nPART 7 ALLATOMS\nXEND\n", {"7"}, {5}, -9999},
  };
  for (const Case& c : cases) {
    // Each case needs a renewed engine because carbon_model adds a piece to the input model; the
    // atoms of earlier cases would otherwise raise the count above 5.
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    carbon_model(5);
    run_sections("XMOL\nXEND\n");
    // The output is taken aside because the PART X FOO case prints a warning that is not under
    // test here.
    captured([&] { run_sections(c.script); });
    const tqsyspart* sp = tq_get_tqsyspart();
    ASSERT_EQ(sp->npart, static_cast<int>(c.ids.size())) << c.script;
    for (int p = 0; p < sp->npart; ++p) {
      EXPECT_STREQ(sp->part_id[p], c.ids[p].c_str()) << c.script;
      EXPECT_EQ(sp->part_natom[p], c.counts[p]) << c.script;
    }
    EXPECT_EQ(sp->solvent_part, c.solvent_part) << c.script;
    // Whatever the script, the first partition is the one that holds all the atoms, so one
    // expected list serves all the cases.
    EXPECT_EQ(part_list(sp, 0), (std::vector<int>{0, 1, 2, 3, 4})) << c.script;
    // atom_part gives the same membership seen from the atom: the index of its partition, not the
    // id.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sp->atom_part[i], 0);
    // Guards the index: -9999 must not reach part_atoms.
    if (sp->solvent_part >= 0) {
      EXPECT_EQ(sp->part_atoms[sp->solvent_part], nullptr);
    }
  }
}

TEST_F(Partitions, UnknownKeyAndMissingIdGoOn) {
  carbon_model(2);
  run_sections("XMOL\nXEND\n");
  // A PART line without an id gives two warnings, one for the id and one for the key, which is
  // then empty. Reading goes on after each of them.
  const std::string out = warned([] { run_sections("XPAR\nPART X FOO\nPART\nXEND\n"); });
  EXPECT_EQ(out,
            "Warning: Unknow key \"FOO\" in part command\n"
            "Warning: Failed to get part ID.\n"
            "Warning: Unknow key \"\" in part command\n");
  // Neither PART line made a partition; the one counted is the default that holds the atoms.
  EXPECT_EQ(tq_get_tqsyspart()->npart, 1);
}

TEST_F(Partitions, Refusals) {
  struct Case {
    const char* what;
    const char* script;
    const char* expected;
  };
  // In the second case PARTITION passes as a task word, and the refusal comes only at WHAT.
  const Case cases[] = {
      {"ALLATOM twice", "XMOL\nXEND\nXPAR\nPART A ALLATOM\nPART B ALLATOM\nXEND\n",
       "\n tq_pick_syspart_allatom():\n atom 0 has already joined in other partition. \n"},
      {"unknown task", "XMOL\nXEND\nXPAR\nPARTITION 1 ALLATOM\nWHAT\nXEND\n",
       "\n tq_syspart_ctrl():\n *** Unknow xpar task: WHAT *** \n"},
  };
  // A refusal ends the process with exit code 1, so each script runs in a child, which also builds
  // its own model.
  for (const Case& c : cases) {
    const ChildRun r = run_in_child([&] {
      carbon_model(3);
      run_sections(c.script);
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, c.expected) << c.what;
  }
  const ChildRun r = run_in_child([] {
    tq_delete_molsys();
    run_sections("XPAR\nXEND\n");
  });
  EXPECT_EQ(r.out, "\n tq_syspart_ctrl():\n molsys object has not been created yet. \n");
}

// A second XPAR builds from scratch: the earlier arrays are freed and an
// earlier BULK does not carry over.
TEST_F(Partitions, SecondXparRebuilds) {
  carbon_model(4);
  run_sections("XMOL\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n");
  // Counted once the first XPAR has its arrays. The same script run again needs just as many
  // blocks, so a higher count would mean that the earlier arrays were not freed.
  const auto blocks = tq_get_xmalloc_block_count();
  run_sections("XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n");
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
  run_sections("XPAR\nPART 1 ALLATOM\nXEND\n");
  EXPECT_EQ(tq_get_tqsyspart()->npart, 1);
  EXPECT_EQ(tq_get_tqsyspart()->solvent_part, -9999);
}

// 1cbs: one partition of all atoms and the bulk-solvent partition last and
// empty; after a water update every water is counted once, also when XPAR
// runs again afterwards.
TEST_F(Partitions, OneCbsWithBulkAndWaters) {
  load_table(model_data("1cbs.table"));
  run_sections("XMOL\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n");
  // The expected count comes from the "hydrogens no" block of the reference file.
  const model_ref ref = read_model_ref(model_data("1cbs.ref"), false);
  const int natom = static_cast<int>(ref.value.at("natom"));
  const tqsyspart* sp = tq_get_tqsyspart();
  ASSERT_EQ(sp->npart, 2);
  EXPECT_EQ(sp->part_natom[0], natom);
  EXPECT_EQ(sp->part_natom[1], 0);
  EXPECT_EQ(sp->solvent_part, 1);
  EXPECT_EQ(sp->part_atoms[1], nullptr);
  // The form factors must exist before the water update, which extends their per-atom record too
  // and stops if it is missing.
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  // Seven zeros: none of these waters starts an alternate site, so only the atom count is in play.
  place_waters({0, 0, 0, 0, 0, 0, 0});
  tq_update_tolvek_with_waters();
  // Fetches the partition record anew on each call, since both the update and a further XPAR
  // rebuild its lists.
  auto check = [&](const char* when) {
    const tqsyspart* s = tq_get_tqsyspart();
    ASSERT_EQ(s->npart, 2) << when;
    EXPECT_EQ(s->part_natom[0], natom + 7) << when;
    EXPECT_EQ(s->part_natom[1], 0) << when;
    EXPECT_EQ(s->solvent_part, 1) << when;
    std::vector<int> seen(natom + 7, 0);
    // Counts how often each atom is listed: 0 would show a lost atom and 2 one that was joined
    // twice, which the total alone could hide.
    for (int k = 0; k < s->part_natom[0]; ++k) ++seen[s->part_atoms[0][k]];
    for (int i = 0; i < natom + 7; ++i) EXPECT_EQ(seen[i], 1) << when << " atom " << i;
  };
  check("after the update");
  run_sections("XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n");
  check("after XPAR again");
  // Without ALLATOM the default partition "0" must take the waters as well as the model atoms,
  // with the solvent partition still second.
  run_sections("XPAR\nPART 2 BULK\nXEND\n");
  check("after XPAR without ALLATOM");
  EXPECT_STREQ(tq_get_tqsyspart()->part_id[0], "0");
}

// The worked example: ten model atoms, earlier waters at 10, 11, 12 with the
// middle one dropped, and two placed waters.
TEST_F(WaterUpdate, TenAtomExample) {
  carbon_model(10);
  run_sections("XMOL\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  // These become atoms 10, 11 and 12, at x = 50, 51 and 52.
  place_waters({0, 0, 0}, 50.0);
  EXPECT_EQ(tq_update_tolvek_with_waters(), 1);
  molsys* m = ms();
  ASSERT_EQ(m->natom, 13);
  // water_kept is indexed by water, not by atom: entry 1 is atom 11, the one at x = 51.
  m->atominfo->water_kept[1] = 0;
  place_waters({0, 0}, 100.0);
  int n = 0;
  // The new size can be asked for before the update: 10 model atoms + 2 kept waters + 2 placed
  // ones = 14.
  tq_get_molsys_new_natom(&n);
  EXPECT_EQ(n, 14);
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  // Cleared by hand so that the 1 expected below can only come from the update.
  tf->update_bulksolvent = 0;
  tq_update_tolvek_with_waters();
  m = ms();
  ASSERT_EQ(m->natom, 14);
  EXPECT_EQ(m->natom_nonwater, 10);
  EXPECT_EQ(tf->update_bulksolvent, 1);
  // Kept waters come first, closed up and in their old order, then the placed ones: x = 51 is gone
  // and 52 has moved from atom 12 to atom 11.
  const double want_x[] = {50.0, 52.0, 100.0, 101.0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(m->coord->x[10 + k], want_x[k]) << 10 + k;
  // Newly placed waters have no earlier atom to map to and carry -100, while model atom 9 still
  // maps to itself.
  EXPECT_EQ(m->omapper[12], -100);
  EXPECT_EQ(m->omapper[13], -100);
  EXPECT_EQ(m->omapper[9], 9);
  const tqatomb* ab = tq_get_tqatomb();
  const tqatomocc* ao = tq_get_tqatomocc();
  const tqsyspart* sp = tq_get_tqsyspart();
  const molformfact* mf = tq_get_molformfact();
  int n_o = 0;
  // The row and the number of terms that the form-factor base gives for oxygen; kept and new
  // waters alike must carry both.
  const int row_o = tq_pickup_afrmfactbase_index("O", &n_o);
  EXPECT_EQ(ab->niso, 14);
  // Runs over the two kept and the two new waters, which must look the same. The water_ arrays
  // start at the first water, hence i - 10.
  for (int i = 10; i < 14; ++i) {
    EXPECT_EQ(m->atominfo->atomic_number[i], 8);
    EXPECT_STREQ(m->atominfo->atom_name[i], "O");
    EXPECT_EQ(m->atominfo->hbond[i], 1);
    EXPECT_EQ(m->atominfo->hydrophobic[i], 0);
    // The float 1.52f widened to double is not the double 1.52, so an exact comparison needs the
    // value written this way.
    EXPECT_EQ(m->atominfo->vdw_radius[i], double(1.52f));  // O's as a file's reading gives it
    EXPECT_EQ(m->frzat->frozen[i], 0);
    EXPECT_STREQ(m->atominfo->water_residue_name[i - 10], "HOH");
    EXPECT_STREQ(m->atominfo->water_atom_name[i - 10], "O");
    EXPECT_EQ(m->atominfo->water_chain[i - 10], 'X');
    EXPECT_EQ(m->atominfo->water_kept[i - 10], 1);
    // B values are reached through b_slot, not by atom number. Waters get 20, which sets them
    // apart from the model's 30.
    EXPECT_EQ(ab->b_list[ab->b_slot[i]], 20.0);
    EXPECT_EQ(ab->refine_b[i], 1);
    EXPECT_EQ(ao->refine_occ[i], 0);
    EXPECT_EQ(sp->atom_part[i], 0);
    EXPECT_EQ(mf->aff_row[i], row_o);
    EXPECT_EQ(mf->ngauss[i], n_o);
  }
  EXPECT_EQ(ao->occupancy[11], 0.52);  // old water 2 of the first placing
  // The second water of the second placing: 0.5 + 0.01 * 1.
  EXPECT_EQ(ao->occupancy[13], 0.51);
  EXPECT_EQ(ab->b_list[ab->b_slot[3]], 30.0);
  EXPECT_EQ(sp->part_natom[0], 14);
  EXPECT_EQ(sp->part_natom[1], 0);
  EXPECT_EQ(sp->part_atoms[1], nullptr);
  EXPECT_EQ(mf->natom, 14);
  EXPECT_EQ(tq_get_tqradcut()->radius, nullptr);
}

// No waters are placed, yet the update still runs through all the records and must leave sizes and
// values as they were.
TEST_F(WaterUpdate, NoWaterChangesNoContent) {
  carbon_model(3);
  run_sections("XMOL\nXEND\nXPAR\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  const double x1 = ms()->coord->x[1];
  tq_update_tolvek_with_waters();
  EXPECT_EQ(ms()->natom, 3);
  EXPECT_EQ(ms()->coord->x[1], x1);
  EXPECT_EQ(tq_get_tqsyspart()->part_natom[0], 3);
  EXPECT_EQ(tq_get_tqatomb()->niso, 3);
}

// Alternate sites: a placed site of three locations, then a second update
// that drops a later location of it and the first location of another site.
TEST_F(WaterUpdate, AlternateSites) {
  carbon_model(2);
  run_sections("XMOL\nXEND\nXPAR\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  // A number above 0 starts a site of that many locations, counting the water itself. Here waters
  // 0 to 2 form site 0, water 3 stands alone, and waters 4 and 5 form site 1, so nalto is 3 + 2 =
  // 5.
  place_waters({3, 0, 0, 0, 2, 0});
  tq_update_tolvek_with_waters();
  const tqaltwater* aw = tq_get_tqaltwater();
  ASSERT_EQ(aw->nsite, 2);
  EXPECT_EQ(aw->nalto, 5);
  EXPECT_EQ(aw->site_nloc[0], 3);
  EXPECT_EQ(aw->site_nloc[1], 2);
  const int atoms0[] = {0, 1, 2};
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(aw->site_atom[0][j], atoms0[j]);
    EXPECT_EQ(aw->site_occ[0][j], 0.5 + 0.01 * j);
    EXPECT_EQ(aw->water_site[j], 0);
    EXPECT_EQ(aw->water_loc[j], j);
  }
  EXPECT_EQ(aw->site_atom[1][1], 5);
  EXPECT_EQ(aw->water_site[3], -1);
  // alto_atom lists the locations of all the sites in a row, by atom number, whereas site_atom
  // holds water numbers. Entry 3 follows the three locations of site 0 and so is the first of site
  // 1.
  EXPECT_EQ(aw->alto_atom[3], 2 + 4);  // natom_nonwater + water 4
  EXPECT_EQ(aw->site_fixed[1], 1);
  // Drop water 1 (a later location of site 0) and water 4 (first of site 1).
  molsys* m = ms();
  m->atominfo->water_kept[1] = 0;
  m->atominfo->water_kept[4] = 0;
  // An empty placement, so that whatever changes in the second update comes from the two drops
  // alone.
  place_waters({});
  tq_update_tolvek_with_waters();
  aw = tq_get_tqaltwater();
  // A site lives by its first location. Site 0 loses only a later one and keeps its three places,
  // with -1 in the gap, so nalto is 3. Site 1 loses its first and is dissolved.
  ASSERT_EQ(aw->nsite, 1);
  EXPECT_EQ(aw->nalto, 3);
  EXPECT_EQ(aw->site_atom[0][0], 0);
  EXPECT_EQ(aw->site_atom[0][1], -1);
  EXPECT_EQ(aw->site_atom[0][2], 1);  // old water 2 is now water 1
  EXPECT_EQ(aw->alto_atom[1], -1);
  EXPECT_EQ(aw->water_site[1], 0);
  EXPECT_EQ(aw->water_loc[1], 2);
  EXPECT_EQ(aw->water_site[2], -1);  // old water 3
  EXPECT_EQ(aw->site_atom[1][0], -1);
  // Waters 0, 2, 3 and 5 remain: water 5 outlives its site as an ordinary water.
  EXPECT_EQ(ms()->natom, 2 + 4);
}

// Without partitions the partition step is skipped and the rest goes on.
TEST_F(WaterUpdate, BeforeXparSkipsPartitions) {
  carbon_model(2);
  run_sections("XMOL\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  place_waters({0});
  tq_update_tolvek_with_waters();
  EXPECT_EQ(ms()->natom, 3);
  // The update must not make partitions of its own; the XPAR that follows then counts the water
  // with the two model atoms.
  EXPECT_EQ(tq_get_tqsyspart()->atom_part, nullptr);
  run_sections("XPAR\nPART 1 ALLATOM\nXEND\n");
  EXPECT_EQ(tq_get_tqsyspart()->part_natom[0], 3);
}

TEST_F(WaterUpdate, RefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::vector<int> alt;
    int earlier_sites;  // sites made by an earlier update
    const char* expected;
  };
  // Each case breaks one limit. Eleven waters are placed for the eleven locations, so only the
  // limit of 10 is exceeded. A site of 3 starting at water 1 would need waters 1 to 3, but the
  // last one placed is 2. The third case has 500 sites already and adds one.
  const Case cases[] = {
      {"eleven locations", std::vector<int>{11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
       "placed water 0 starts a site of 11 locations; at most 10.\n"},
      {"site beyond the placed waters",
       {0, 3, 0},
       0,
       "placed water 1 starts a site of 3 locations beyond the 3 placed waters.\n"},
      {"501 sites",
       {},
       500,
       "the water update would make 501 alternate water sites; at most 500.\n"},
  };
  for (const Case& c : cases) {
    const ChildRun r = run_in_child([&] {
      carbon_model(2);
      run_sections("XMOL\nXEND\nXPAR\nXEND\n");
      tq_run_atfrmfactbase_checker();
      tq_make_molformfact();
      if (c.earlier_sites > 0) {
        // All ones: each water is a site with a single location, so the first update reaches
        // exactly 500 sites and is accepted.
        place_waters(std::vector<int>(c.earlier_sites, 1));
        tq_update_tolvek_with_waters();
        place_waters({1});
      } else {
        place_waters(c.alt);
      }
      // Marks where the refused update begins. As the whole output is compared, an earlier refusal
      // or message would show up ahead of it.
      std::printf("BEFORE\n");
      tq_update_tolvek_with_waters();
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, std::string("BEFORE\n\ntq_update_tolvek_with_waters():\n") + c.expected)
        << c.what;
  }
}

TEST_F(WaterUpdate, MissingRecordsNameTheUpdater) {
  // Each case deletes one record, calls an updater that needs it, and gives the name and the
  // message expected. The main updater is tried with two records; the others are called directly,
  // so each must make its own check and report its own name. The blanks in the texts differ from
  // case to case and are part of them.
  const MissingCase cases[] = {
      {"update: tqradcut", [] { tq_delete_tqradcut(); }, [] { tq_update_tolvek_with_waters(); },
       "tq_update_tolvek_with_waters():", "tqradcut object has not been created yet \n"},
      {"update: tqsolvent", [] { tq_delete_tqsolvent(); }, [] { tq_update_tolvek_with_waters(); },
       "tq_update_tolvek_with_waters():", "tqsolvent object has not been created yet \n"},
      {"molformfact", [] { tq_delete_molformfact(); }, [] { tq_update_molformfact_with_waters(); },
       "tq_update_molformfact_with_waters():", "molformfact object does not exist yet. \n"},
      {"syspart: molsys", [] { tq_delete_molsys(); }, [] { tq_update_tqsyspart_with_waters(); },
       " tq_update_tqsyspart_with_waters():", "tolvek->molsys object does not exist yet. \n"},
      {"syspart", [] { tq_delete_tqsyspart(); }, [] { tq_update_tqsyspart_with_waters(); },
       " tq_update_tqsyspart_with_waters():", " tqsyspart object has not been created yet \n"},
      {"altwater", [] { tq_delete_tqaltwater(); }, [] { tq_update_tqaltwater_with_waters(); },
       "tq_update_tqaltwater_with_waters():", "tqaltwater object has not been created yet.\n"},
      {"atomocc", [] { tq_delete_tqatomocc(); }, [] { tq_update_tqatomocc_with_waters(); },
       "tq_update_tqatomocc_with_waters():", "tqatomocc object has not been created yet.\n"},
      {"atomb", [] { tq_delete_tqatomb(); }, [] { tq_update_tqatomb_with_waters(); },
       "tq_update_tqatomb_with_waters():", "tqatomb object has not been created.\n"},
      {"molsys", [] { tq_delete_molsys(); }, [] { tq_update_molsys_with_waters(); },
       "tq_update_molsys_with_waters():", "molsys object does not exist yet. \n"},
      {"init_altwater", [] { tq_delete_tqatomocc(); }, [] { tq_init_altwater(); },
       "tq_init_altwater():", "tqatomocc object has not been created yet.\n"},
  };
  for (const MissingCase& c : cases) expect_missing_record_stop(c);
}

}  // namespace
