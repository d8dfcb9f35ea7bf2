// Records of the atom system, form factors, density tables and structure
// factors: defaults after engine creation, slots, destroyers that free what
// they own, missing-record messages and print formats.
#include <cstring>

#include "model/model.hpp"
#include "engine_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

using ModelRecords = EngineTest;

// Each row names a record and a field, reads the field through the record's getter, and gives the
// expected value as a double. Integers are cast to double, and pointers go through present(), so 0
// stands for a null pointer and 1 for a set one. The sub-records coord and atominfo must exist
// right after creation while the arrays inside them are still null, because other code follows
// these pointers before any atoms are loaded.
TEST_F(ModelRecords, DefaultsAfterEngineCreation) {
  // Fields of array type are sampled at one element per row, such as site_atom[499][9], which lies
  // far into the table and shows that the fill reaches beyond the first entries. The loops after
  // the table cover site_fixed and site_atom in full.
  const DefaultCase cases[] = {
      {"molsys", "natom", [] { return double(tq_get_molsys()->natom); }, 0},
      {"molsys", "natom_nonwater", [] { return double(tq_get_molsys()->natom_nonwater); }, 0},
      {"molsys", "omapper", [] { return present(tq_get_molsys()->omapper); }, 0},
      {"molsys", "imapper", [] { return present(tq_get_molsys()->imapper); }, 0},
      {"molsys", "coord", [] { return present(tq_get_molsys()->coord); }, 1},
      {"molsys", "coord.x", [] { return present(tq_get_molsys()->coord->x); }, 0},
      {"molsys", "atominfo", [] { return present(tq_get_molsys()->atominfo); }, 1},
      {"molsys", "atominfo.atom_name", [] { return present(tq_get_molsys()->atominfo->atom_name); },
       0},
      {"molsys", "atominfo.excluded", [] { return present(tq_get_molsys()->atominfo->excluded); },
       0},
      {"molsys", "frzat.frozen", [] { return present(tq_get_molsys()->frzat->frozen); }, 0},
      {"molsys", "origmolsys.natom", [] { return double(tq_get_molsys()->origmolsys->natom); }, 0},
      {"molsys", "origmolsys.b_list", [] { return present(tq_get_molsys()->origmolsys->b_list); },
       0},
      {"tqaltwater", "nalto", [] { return double(tq_get_tqaltwater()->nalto); }, 0},
      {"tqaltwater", "nsite", [] { return double(tq_get_tqaltwater()->nsite); }, 0},
      {"tqaltwater", "site_atom[499][9]",
       [] { return double(tq_get_tqaltwater()->site_atom[499][9]); }, -1},
      {"tqaltwater", "site_fixed[0]", [] { return double(tq_get_tqaltwater()->site_fixed[0]); }, 1},
      {"tqaltwater", "site_ivar[250][5]",
       [] { return double(tq_get_tqaltwater()->site_ivar[250][5]); }, 0},
      {"tqaltwater", "site_occ[3][3]", [] { return tq_get_tqaltwater()->site_occ[3][3]; }, 0.0},
      {"tqatomb", "B0", [] { return tq_get_tqatomb()->B0; }, 20.0},
      {"tqatomb", "niso", [] { return double(tq_get_tqatomb()->niso); }, 0},
      {"tqatomb", "b_slot", [] { return present(tq_get_tqatomb()->b_slot); }, 0},
      {"tqatomocc", "occupancy", [] { return present(tq_get_tqatomocc()->occupancy); }, 0},
      {"tqsyspart", "npart", [] { return double(tq_get_tqsyspart()->npart); }, 0},
      {"tqsyspart", "water_part", [] { return double(tq_get_tqsyspart()->water_part); }, 0},
      {"tqsyspart", "solvent_part", [] { return double(tq_get_tqsyspart()->solvent_part); }, -9999},
      {"tqmodel", "npiece", [] { return double(tq_get_tqmodel()->npiece); }, 0},
      {"tqmodel", "pieces", [] { return present(tq_get_tqmodel()->pieces); }, 0},
      {"atfrmfactbase", "diffraction_method",
       [] { return double(tq_get_atfrmfactbase()->diffraction_method); }, 0},
      {"atfrmfactbase", "natomformfactors",
       [] { return double(tq_get_atfrmfactbase()->natomformfactors); }, 0},
      {"atfrmfactbase", "coef_a", [] { return present(tq_get_atfrmfactbase()->coef_a); }, 0},
      {"tqatformfacthash5", "nbucket", [] { return double(tq_get_tqatformfacthash5()->nbucket); },
       50},
      {"tqatformfacthash2", "nbucket", [] { return double(tq_get_tqatformfacthash2()->nbucket); },
       50},
      {"ioafrmfact", "B0", [] { return tq_get_ioafrmfact()->B0; }, -99999.0},
      {"ioafrmfact", "diffraction_method",
       [] { return double(tq_get_ioafrmfact()->diffraction_method); }, 0},
      {"ioafrmfact", "aff", [] { return present(tq_get_ioafrmfact()->aff); }, 0},
      {"molformfact", "ngauss", [] { return present(tq_get_molformfact()->ngauss); }, 0},
      {"tqexptab", "n", [] { return double(tq_get_tqexptab()->n); }, 0},
      {"tqexptab", "dx", [] { return tq_get_tqexptab()->dx; }, 0.0},
      {"tqsincostab", "n", [] { return double(tq_get_tqsincostab()->n); }, 0},
      {"tqsincostab", "step", [] { return tq_get_tqsincostab()->step; }, 0.0},
      {"tqradcut", "rad_cutoff", [] { return tq_get_tqradcut()->rad_cutoff; }, 0.005},
      {"tqradcut", "radlimit", [] { return tq_get_tqradcut()->radlimit; }, 20.0},
      {"tqradcut", "update_flag", [] { return double(tq_get_tqradcut()->update_flag); }, 1},
      {"tqradcut", "max_radius", [] { return tq_get_tqradcut()->max_radius; }, -99999.0},
      {"tqstructfact", "recompute_fixed",
       [] { return double(tq_get_tqstructfact()->recompute_fixed); }, 1},
      {"tqstructfact", "prefactor_stale",
       [] { return double(tq_get_tqstructfact()->prefactor_stale); }, 1},
      {"tqstructfact", "ncoarse", [] { return double(tq_get_tqstructfact()->ncoarse); }, 0},
      {"tqstructfact", "nfine", [] { return double(tq_get_tqstructfact()->nfine); }, 0},
      {"tqstructfact", "a_raw", [] { return present(tq_get_tqstructfact()->a_raw.rows); }, 0},
      {"tqstructfact", "prefactor", [] { return present(tq_get_tqstructfact()->prefactor); }, 0},
      {"tqualist", "ualist_n", [] { return double(tq_get_tqualist()->ualist_n); }, 0},
      {"tqsolvent", "shrink", [] { return double(tq_get_tqsolvent()->shrink); }, 1},
      {"tqsolvent", "vdwr", [] { return tq_get_tqsolvent()->vdwr; }, 1.4},
      {"tqsolvent", "ionr", [] { return tq_get_tqsolvent()->ionr; }, 0.8},
      {"tqsolvent", "rshrink", [] { return tq_get_tqsolvent()->rshrink; }, 1.4},
      {"tqsolvent", "solvden", [] { return tq_get_tqsolvent()->solvden; }, 0.0},
      {"tqsolvent", "solvtemp", [] { return tq_get_tqsolvent()->solvtemp; }, 0.0},
      {"tqsolvent", "extra_param", [] { return tq_get_tqsolvent()->extra_param; }, 2.0},
      {"tqsolvent", "asu_mask", [] { return present(tq_get_tqsolvent()->asu_mask); }, 0},
      {"tqelecden", "nplane", [] { return double(tq_get_tqelecden()->nplane); }, 0},
      {"tqelecden", "eden", [] { return present(tq_get_tqelecden()->eden); }, 0},
      {"tqelecden", "remove_radius", [] { return tq_get_tqelecden()->remove_radius; }, 3.0},
      {"tqelecden", "in_omit", [] { return double(tq_get_tqelecden()->in_omit); }, 0},
  };
  expect_defaults(std::begin(cases), std::end(cases));
  // site_fixed starts at 1 and site_atom at -1, so zeroed memory is not enough for this record:
  // its creator has to write both arrays. ASSERT ends the test at the first wrong entry instead of
  // printing one failure for each site and location.
  for (int s = 0; s < TQ_ALTWATER_MAX_SITE; ++s) {
    ASSERT_EQ(tq_get_tqaltwater()->site_fixed[s], 1) << s;
    for (int l = 0; l < TQ_ALTWATER_MAX_LOC; ++l)
      ASSERT_EQ(tq_get_tqaltwater()->site_atom[s][l], -1);
  }
  // The row for nbucket expects 50, and this loop relies on that count to check that each chain
  // head is null. A lookup follows the chain from such a head, so an unset head would send it
  // through a stray pointer.
  tqatformfacthash* h = tq_get_tqatformfacthash5();
  for (int b = 0; b < h->nbucket; ++b) EXPECT_EQ(h->buckets[b], nullptr);
}

TEST_F(ModelRecords, ElementTableFollowsThePeriodicTable) {
  const struct {
    int z;
    const char* symbol;
  } cases[] = {{0, "??"}, {1, "H"},   {2, "He"}, {6, "C"},   {26, "Fe"},
               {53, "I"}, {79, "Au"}, {92, "U"}, {103, "Lr"}};
  for (const auto& c : cases) EXPECT_STREQ(tq_element_symbols[c.z], c.symbol) << c.z;
}

// Each destroyer empties its slot, does nothing on an empty slot, and the
// creator fills the slot again with a fresh record.
TEST_F(ModelRecords, DestroyerClearsSlotAndCreatorRefillsIt) {
  // A row holds a label, the creator, the destroyer and a getter. The getter casts its result to
  // const void*, so that one row type serves records of unrelated types; the check needs the
  // pointer value and not the fields.
  const SlotLifeCase cases[] = {
      {"molsys", tq_new_molsys, tq_delete_molsys, [] { return (const void*)tq_get_molsys(); }},
      {"tqatomb", tq_new_tqatomb, tq_delete_tqatomb, [] { return (const void*)tq_get_tqatomb(); }},
      {"tqatomocc", tq_new_tqatomocc, tq_delete_tqatomocc,
       [] { return (const void*)tq_get_tqatomocc(); }},
      {"tqsyspart", tq_new_tqsyspart, tq_delete_tqsyspart,
       [] { return (const void*)tq_get_tqsyspart(); }},
      {"tqmodel", tq_new_tqmodel, tq_delete_tqmodel, [] { return (const void*)tq_get_tqmodel(); }},
      {"atfrmfactbase", tq_new_atfrmfactbase, tq_delete_atfrmfactbase,
       [] { return (const void*)tq_get_atfrmfactbase(); }},
      {"ioafrmfact", tq_new_ioafrmfact, tq_delete_ioafrmfact,
       [] { return (const void*)tq_get_ioafrmfact(); }},
      {"molformfact", tq_new_molformfact, tq_delete_molformfact,
       [] { return (const void*)tq_get_molformfact(); }},
      {"tqexptab", tq_new_tqexptab, tq_delete_tqexptab,
       [] { return (const void*)tq_get_tqexptab(); }},
      {"tqsincostab", tq_new_tqsincostab, tq_delete_tqsincostab,
       [] { return (const void*)tq_get_tqsincostab(); }},
      {"tqradcut", tq_new_tqradcut, tq_delete_tqradcut,
       [] { return (const void*)tq_get_tqradcut(); }},
      {"tqstructfact", tq_new_tqstructfact, tq_delete_tqstructfact,
       [] { return (const void*)tq_get_tqstructfact(); }},
      {"tqualist", tq_new_tqualist, tq_delete_tqualist,
       [] { return (const void*)tq_get_tqualist(); }},
      {"tqsolvent", tq_new_tqsolvent, tq_delete_tqsolvent,
       [] { return (const void*)tq_get_tqsolvent(); }},
      {"tqelecden", tq_new_tqelecden, tq_delete_tqelecden,
       [] { return (const void*)tq_get_tqelecden(); }},
  };
  for (const auto& c : cases) expect_slot_life(c);
}

// The tqaltwater record hangs from molsys and has no slot of its own, so its getter and setter
// work through the current molsys. This test changes two fields away from their defaults, detaches
// and reattaches the record, then replaces molsys and expects a new tqaltwater with the defaults
// back.
TEST_F(ModelRecords, AltWaterFollowsItsMolsys) {
  tqaltwater* aw = tq_get_tqaltwater();
  aw->nsite = 3;
  aw->site_fixed[0] = 0;
  // Storing null detaches the record without freeing it. Until it is stored back, the local aw is
  // what keeps track of it here, and molsys must own it again before tq_delete_molsys runs, or its
  // memory would stay allocated.
  tq_set_tqaltwater(nullptr);
  EXPECT_EQ(tq_get_tqaltwater(), nullptr);
  tq_set_tqaltwater(aw);
  EXPECT_EQ(tq_get_tqaltwater(), aw);
  // Deleting molsys takes tqaltwater with it, and creating molsys makes a new one. The values 3
  // and 0 written above separate the two cases: nsite back at 0 and site_fixed[0] back at 1 mean
  // that nothing was carried over from the old record.
  tq_delete_molsys();
  tq_new_molsys();
  ASSERT_NE(tq_get_tqaltwater(), nullptr);
  EXPECT_EQ(tq_get_tqaltwater()->nsite, 0);
  EXPECT_EQ(tq_get_tqaltwater()->site_fixed[0], 1);
}

// Fills every array a destroyer owns and checks that the destroyer returns
// the memory monitor to where it was before the arrays existed.
TEST_F(ModelRecords, DestroyersFreeEveryOwnedArray) {
  // The baseline is taken while the records exist but before the arrays are made. The same fifteen
  // records are deleted and created again below, so their own blocks cancel out and a difference
  // at the end comes from arrays or hash nodes.
  const auto base = tq_get_xmalloc_block_count();
  const auto base_bytes = tq_get_xmalloc_current_bytes();
  molsys* ms = tq_get_molsys();
  // The sizes below follow from two atoms: 8 bytes for two ints, 16 for two doubles, 12 for two
  // names of six characters. The arrays are not filled, since the destroyers need just the
  // pointers.
  ms->natom = ms->natom_nonwater = 2;
  ms->omapper = static_cast<int*>(xmalloc(8, "t"));
  ms->imapper = static_cast<int*>(xmalloc(8, "t"));
  ms->coord->x = static_cast<double*>(xmalloc(16, "t"));
  ms->atominfo->atom_name = static_cast<char(*)[6]>(xmalloc(12, "t"));
  ms->atominfo->water_kept = static_cast<int16_t*>(xmalloc(2, "t"));
  ms->atominfo->excluded = static_cast<int*>(xmalloc(8, "t"));
  ms->frzat->frozen = static_cast<int*>(xmalloc(8, "t"));
  ms->origmolsys->u_list = static_cast<double*>(xmalloc(48, "t"));
  ms->tqaltwater->water_loc = static_cast<int*>(xmalloc(4, "t"));
  tqatomb* ab = tq_get_tqatomb();
  ab->b_ivar = static_cast<int*>(xmalloc(8, "t"));
  ab->refine_b = static_cast<int16_t*>(xmalloc(4, "t"));
  tq_get_tqatomocc()->refine_occ = static_cast<int16_t*>(xmalloc(4, "t"));
  // Three partitions made, then the count dropped to one: the destroyer must
  // still free all three rows.
  tqsyspart* sp = tq_get_tqsyspart();
  // ntable holds the number of rows allocated, while npart holds the number of partitions in use.
  // The destroyer has to loop over ntable; going by npart, which is 1 by then, it would leave rows
  // 1 and 2 behind and the block count would end too high.
  sp->ntable = 3;
  sp->part_id = static_cast<char**>(xmalloc(3 * sizeof(char*), "t"));
  sp->part_atoms = static_cast<int**>(xmalloc(3 * sizeof(int*), "t"));
  for (int p = 0; p < 3; ++p) {
    sp->part_id[p] = static_cast<char*>(xmalloc(4, "t"));
    // The last part_atoms row stays null, so the destroyer also meets a table whose rows are not
    // all filled.
    sp->part_atoms[p] = p == 2 ? nullptr : static_cast<int*>(xmalloc(4, "t"));
  }
  sp->npart = 1;
  // Ownership is nested three deep here: the pointer table, the two piece records, and the x array
  // inside each piece. The destroyer has to free from the inside out, because freeing a piece
  // first would lose the pointer to its x array.
  tqmodel* m = tq_get_tqmodel();
  m->ntable = m->npiece = 2;
  m->pieces = static_cast<molsys_origmolsys**>(xmalloc(2 * sizeof(void*), "t"));
  for (int i = 0; i < 2; ++i) {
    m->pieces[i] = tq_new_record<molsys_origmolsys>("t");
    m->pieces[i]->x = static_cast<double*>(xmalloc(8, "t"));
  }
  tq_get_atfrmfactbase()->coef_b = static_cast<double(*)[5]>(xmalloc(40, "t"));
  // This node belongs to a hash table that none of the destroyers called below takes down, so it
  // is still allocated at the end. It accounts for the one extra block in the final check.
  tq_insert_tqatformfacthash_kv(tq_get_tqatformfacthash2(), "FE", 7);
  // Unlike the form-factor hash above, this table is owned by ioafrmfact. Its destroyer must free
  // the table together with the node for "C", since the final count leaves room for a single node,
  // the one in the 2-term hash.
  tq_get_ioafrmfact()->aff = tq_new_tqinthash(20);
  tq_insert_tqinthash_kv(tq_get_ioafrmfact()->aff, "C", 5);
  tq_get_molformfact()->aff_row = static_cast<int*>(xmalloc(8, "t"));
  tq_get_tqexptab()->table = static_cast<double*>(xmalloc(8, "t"));
  tq_get_tqsincostab()->costab = static_cast<double*>(xmalloc(8, "t"));
  tq_get_tqradcut()->radius = static_cast<double*>(xmalloc(8, "t"));
  tq_get_tqualist()->ualist_z = static_cast<double*>(xmalloc(8, "t"));
  tqsolvent* sv = tq_get_tqsolvent();
  // atom_values_2 takes the result of xmalloc without a cast, so it is a void pointer, and its
  // destroyer frees it without knowing an element type.
  sv->atom_values_2 = xmalloc(8, "t");
  sv->asu_mask = tq_new_3d_short_array(2, 2, 2, "t");
  // Grids after a switch to the coarse grid: eden and coarse_eden share one
  // array, fine_eden holds the other.
  tqelecden* ed = tq_get_tqelecden();
  // With two pointers to one array, the destroyer must compare them before freeing. Freeing each
  // non-null pointer in turn would release the 2x2x2 grid twice, while freeing eden alone would
  // leave the 4x4x4 grid allocated.
  ed->coarse_eden = ed->eden = tq_new_3d_double_array(2, 2, 2, "t");
  ed->fine_eden = tq_new_3d_double_array(4, 4, 4, "t");
  // The same for the pre-factors, and tables whose partition count changed.
  tqstructfact* sf = tq_get_tqstructfact();
  // prefactor is an alias of prefactor_coarse here, so these three pointers stand for two blocks,
  // and the shared one may be freed once.
  sf->prefactor = sf->prefactor_coarse = static_cast<double*>(xmalloc(8, "t"));
  sf->prefactor_fine = static_cast<double*>(xmalloc(8, "t"));
  sf->coarse_list = static_cast<int*>(xmalloc(4, "t"));
  // The three tables have different row counts, 3, 2 and 1, so each must be freed by its own count
  // and not by one shared partition count. Some rows stay null on purpose: row 1 of a_raw, row 0
  // of b_fixed and the single row of a_aux.
  tq_new_sftable(&sf->a_raw, 3, "t");
  sf->a_raw.rows[0] = static_cast<double*>(xmalloc(8, "t"));
  sf->a_raw.rows[2] = static_cast<double*>(xmalloc(8, "t"));
  tq_new_sftable(&sf->b_fixed, 2, "t");
  sf->b_fixed.rows[1] = static_cast<double*>(xmalloc(8, "t"));
  tq_new_sftable(&sf->a_aux, 1, "t");

  // Free the records in the containers' teardown order, then check.
  tq_delete_tqstructfact();
  tq_delete_tqsincostab();
  tq_delete_tqelecden();
  tq_delete_tqexptab();
  tq_delete_tqradcut();
  tq_delete_tqualist();
  tq_delete_tqsolvent();
  tq_delete_molformfact();
  tq_delete_ioafrmfact();
  tq_delete_atfrmfactbase();
  tq_delete_tqmodel();
  tq_delete_tqsyspart();
  tq_delete_tqatomocc();
  tq_delete_tqatomb();
  tq_delete_molsys();
  // The fifteen records are created again so that the count can be compared with a baseline that
  // included them, and so that the engine has its records back when the test ends. molsys comes
  // first.
  tq_new_molsys();
  tq_new_tqatomb();
  tq_new_tqatomocc();
  tq_new_tqsyspart();
  tq_new_tqmodel();
  tq_new_atfrmfactbase();
  tq_new_ioafrmfact();
  tq_new_molformfact();
  tq_new_tqualist();
  tq_new_tqradcut();
  tq_new_tqexptab();
  tq_new_tqelecden();
  tq_new_tqsolvent();
  tq_new_tqsincostab();
  tq_new_tqstructfact();
  // The one node left in the 2-term hash is the container's to free.
  EXPECT_EQ(tq_get_xmalloc_block_count(), base + 1);
  // The byte total adds to the block count: it shows that the remaining block has exactly the size
  // of one node. The key "FE" is therefore stored inside the node and needs no allocation of its
  // own.
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base_bytes + sizeof(tqatformfacthash_node));
}

// Here eden shares its array with fine_eden, whereas the test above shares it with coarse_eden;
// the free routine has to handle both pairings. It releases the maps and clears their pointers but
// keeps the record and its plane count, so the grid can be allocated again from the same record.
TEST_F(ModelRecords, ElecdenMapsFreedOnceAndRecordKept) {
  tqelecden* ed = tq_get_tqelecden();
  const auto base = tq_get_xmalloc_block_count();
  ed->nplane = ed->nrow = ed->ncol = 2;
  ed->eden = ed->fine_eden = tq_new_3d_double_array(2, 2, 2, "t");
  ed->coarse_eden = tq_new_3d_double_array(1, 1, 1, "t");
  tq_free_tqelecden_maps();
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
  EXPECT_EQ(tq_get_tqelecden(), ed);
  EXPECT_EQ(ed->eden, nullptr);
  EXPECT_EQ(ed->coarse_eden, nullptr);
  EXPECT_EQ(ed->nplane, 2);
  // The first call left the pointers null, which is what makes the repeated call harmless. Without
  // that, the second call would hand released blocks to the allocator again.
  tq_free_tqelecden_maps();  // a second call frees nothing
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
}

// shrink starts at 1 and rshrink at 1.4. A radius of 0.0 clears the flag, and a later positive
// radius is stored but leaves the flag at 0, so the order of calls matters: setting 0.0 and then
// 1.4 does not bring back the starting state.
TEST_F(ModelRecords, SolventShrinkRadius) {
  tq_set_tqsolvent_rshrink(0.0);
  EXPECT_EQ(tq_get_tqsolvent()->rshrink, 0.0);
  EXPECT_EQ(tq_get_tqsolvent()->shrink, 0);
  tq_set_tqsolvent_rshrink(1.4);
  EXPECT_EQ(tq_get_tqsolvent()->rshrink, 1.4);
  EXPECT_EQ(tq_get_tqsolvent()->shrink, 0);  // never switched back on
  // A tiny radius is treated as zero: 9e-6 is stored as 0.0 and not as given. The 1.4 stored just
  // before shows that the 0.0 comes from this call.
  tq_set_tqsolvent_rshrink(9e-6);
  EXPECT_EQ(tq_get_tqsolvent()->rshrink, 0.0);
  tq_set_tqsolvent_vdwr(-1.0);  // no range check
  tq_set_tqsolvent_ionr(0.5);
  tq_set_tqsolvent_solvden(0.35);
  tq_set_tqsolvent_solvtemp(46.0);
  EXPECT_EQ(tq_get_tqsolvent()->vdwr, -1.0);
  EXPECT_EQ(tq_get_tqsolvent()->ionr, 0.5);
  EXPECT_EQ(tq_get_tqsolvent()->solvden, 0.35);
  EXPECT_EQ(tq_get_tqsolvent()->solvtemp, 46.0);
}

// These setters store their argument as given, which is why the checks compare doubles exactly.
// The solvent switch moves solvent_part between 9999 and -9999, and since creation leaves it at
// -9999, switching off restores the starting state.
TEST_F(ModelRecords, SmallSettersAndCounts) {
  tq_set_tqatomb_B0(7.5);
  EXPECT_EQ(tq_get_tqatomb()->B0, 7.5);
  tq_on_tqsyspart_solvent();
  EXPECT_EQ(tq_get_tqsyspart()->solvent_part, 9999);
  tq_off_tqsyspart_solvent();
  EXPECT_EQ(tq_get_tqsyspart()->solvent_part, -9999);
  tq_set_elec_den_rad_cutoff(0.01);
  // A negative limit is accepted and stored unchanged, so code that reads radlimit cannot count on
  // a positive value.
  tq_set_elec_den_rad_uplimit(-3.0);
  EXPECT_EQ(tq_get_tqradcut()->rad_cutoff, 0.01);
  EXPECT_EQ(tq_get_tqradcut()->radlimit, -3.0);
  // update_flag is already 1 after creation, so this check shows that neither setter clears it.
  EXPECT_EQ(tq_get_tqradcut()->update_flag, 1);
  // The method is kept in two records with a setter each, and setting one does not stand in for
  // setting the other. In the output of tq_print_ioafrmfact, 0 reads as electron diffraction and 1
  // as neutron diffraction.
  tq_set_atfrmfactbase_diffmethod(1);
  tq_set_ioafrmfact_diffmethod(1);
  tq_set_ioafrmfact_b0(12.0);
  EXPECT_EQ(tq_get_atfrmfactbase()->diffraction_method, 1);
  EXPECT_EQ(tq_get_ioafrmfact()->diffraction_method, 1);
  EXPECT_EQ(tq_get_ioafrmfact()->B0, 12.0);

  // Atomic numbers: unknown (0), H, C, a negative value, O.
  molsys_origmolsys om{};
  // The record and its atomic numbers live on the stack, so nothing here is registered with the
  // memory monitor and no destroyer may be called on om.
  int z[] = {0, 1, 6, -4, 8};
  om.natom = 5;
  om.atomic_number = z;
  int n = -1, nn = -1;
  // With the third argument 0, hydrogen is left out: of 0, 1, 6, -4 and 8, just 6 and 8 count,
  // giving 2. With 1, the hydrogen is added and the result is 3. Zero and negative numbers are
  // skipped in both modes. Both outputs start at -1, so a value that was not written would show.
  tq_count_xmodel_atoms(&n, &nn, 0, &om);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(nn, 2);
  tq_count_xmodel_atoms(&n, &nn, 1, &om);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(nn, 3);
}

// The totals are sums over the pieces: 10 + 4 = 14 atoms, 7 + 4 = 11 for niso and 3 + 0 = 3 for
// naniso. The two pieces differ in each of these counts, so reading one piece twice or skipping
// one gives a wrong sum.
TEST_F(ModelRecords, ModelCountsAndClear) {
  tqmodel* m = tq_get_tqmodel();
  m->ntable = m->npiece = 2;
  m->pieces = static_cast<molsys_origmolsys**>(xmalloc(2 * sizeof(void*), "t"));
  const int natom[] = {10, 4}, niso[] = {7, 4}, naniso[] = {3, 0};
  for (int i = 0; i < 2; ++i) {
    m->pieces[i] = tq_new_record<molsys_origmolsys>("t");
    m->pieces[i]->natom = natom[i];
    m->pieces[i]->niso = niso[i];
    m->pieces[i]->naniso = naniso[i];
    m->pieces[i]->b_list = static_cast<double*>(xmalloc(8 * niso[i], "t"));
  }
  int n = 0, ni = 0, na = 0;
  tq_get_xmodel_natom(&n);
  tq_get_xmodel_nb(&ni, &na);
  EXPECT_EQ(n, 14);
  EXPECT_EQ(ni, 11);
  EXPECT_EQ(na, 3);
  const auto blocks = tq_get_xmalloc_block_count();
  tq_clear_tqmodel();
  EXPECT_EQ(m->npiece, 0);
  EXPECT_EQ(m->pieces, nullptr);
  // Five blocks go: the pointer table, the two piece records and their two b_list arrays. The
  // tqmodel record itself stays in its slot, which the next check confirms.
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks - 5);
  EXPECT_EQ(tq_get_tqmodel(), m);
  // An empty model is a valid state and yields 0. This differs from a missing tqmodel record, for
  // which the same call stops with a message. n still held 14, so the 0 was written by this call.
  tq_get_xmodel_natom(&n);
  EXPECT_EQ(n, 0);
}

// The predicted count is natom_nonwater, plus the waters whose water_kept flag is set, plus nwater
// from the tqwater record. The function reports this number and does not change natom, as the
// later comparison with ms->natom relies on.
TEST_F(ModelRecords, AtomCountAfterNextWaterUpdate) {
  molsys* ms = tq_get_molsys();
  int n = -1;
  tq_get_molsys_new_natom(&n);
  EXPECT_EQ(n, 0);
  ms->natom_nonwater = 5;
  ms->natom = 8;
  // One flag is needed for each present water, and there are natom - natom_nonwater = 8 - 5 = 3 of
  // them. The flags 1, 0, 1 keep two waters, so with none placed the count is 5 + 2 + 0 = 7.
  ms->atominfo->water_kept = static_cast<int16_t*>(xmalloc(3 * sizeof(int16_t), "t"));
  const int16_t kept[] = {1, 0, 1};
  std::memcpy(ms->atominfo->water_kept, kept, sizeof kept);
  tq_get_tqwater()->nwater = 0;
  tq_get_molsys_new_natom(&n);
  EXPECT_EQ(n, 7);
  ms->atominfo->water_kept[1] = 1;  // every water kept, none placed: natom
  tq_get_molsys_new_natom(&n);
  EXPECT_EQ(n, ms->natom);
  // Four new waters on top of three kept ones give 5 + 3 + 4 = 12, so the result may exceed the
  // present natom of 8. A caller that sizes arrays for the next update needs this number and not
  // natom.
  tq_get_tqwater()->nwater = 4;
  tq_get_molsys_new_natom(&n);
  EXPECT_EQ(n, 12);
  tq_get_tqwater()->nwater = 0;
  tq_delete_molsys_excl_atom_list();  // no list: silent
  // With a list present, the call must also set the pointer to null after freeing it; the molsys
  // destroyer frees excluded too and would otherwise release the same block again.
  ms->atominfo->excluded = static_cast<int*>(xmalloc(8, "t"));
  tq_delete_molsys_excl_atom_list();
  EXPECT_EQ(ms->atominfo->excluded, nullptr);
}

// Names hash to a bucket, and a lookup then compares the stored key. "C" is 67, and 67 mod 50 =
// 17; "FE" is 70 * 31 + 69 = 2239, which gives 39. The empty name leaves h at 0. Changing the
// multiplier or the bucket count moves entries and with them the order in which the table prints.
TEST_F(ModelRecords, FormFactorHashBucketsAndShadowing) {
  // Buckets worked out by hand (h = h*31 + c over the characters, mod 50).
  const struct {
    const char* name;
    int bucket;
  } cases[] = {{"C", 17}, {"FE", 39}, {"Fe2+", 24}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(tq_tqatformfacthash_bucket(c.name, 50), c.bucket) << c.name;
  // A name with a byte above 127 counts it as negative (signed char).
  EXPECT_EQ(tq_tqatformfacthash_bucket("\xC3", 50), 35);

  tqatformfacthash* h = tq_get_tqatformfacthash5();
  int row = -1;
  // A lookup returns 1 or 0 for found or not found and passes the row out through its last
  // argument, while an insertion returns the bucket it used, 17 for "C". Row numbers therefore
  // cannot be confused with the result code.
  EXPECT_EQ(tq_get_tqatformfacthash_kv(h, "C", &row), 0);
  EXPECT_EQ(tq_insert_tqatformfacthash_kv(h, "C", 3), 17);
  tq_insert_tqatformfacthash_kv(h, "C", 9);
  EXPECT_EQ(tq_get_tqatformfacthash_kv(h, "C", &row), 1);
  EXPECT_EQ(row, 9);  // the later insertion shadows the earlier one
  EXPECT_EQ(tq_get_tqatformfacthash_kv(h, "c", &row), 0);  // case-sensitive
  // A long name keeps four characters as its key, so it is never found by
  // its full name.
  tq_insert_tqatformfacthash_kv(h, "ABCDEFG", 1);
  EXPECT_EQ(tq_get_tqatformfacthash_kv(h, "ABCDEFG", &row), 0);

  // A lookup in a null table warns and returns 0, whereas an insertion into one stops the program.
  // The warning sink is replaced inside the child, so the parent keeps its own. The lookup runs as
  // an argument of printf, before printf writes anything, which is why the warning precedes the
  // numbers.
  const ChildRun r = run_in_child([] {
    int row2 = 42;
    tq_set_warning_sink([](const std::string& line) { std::fputs(line.c_str(), stdout); });
    std::printf("%d %d\n", tq_get_tqatformfacthash_kv(nullptr, "C", &row2), row2);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Warning: the hash table for atom form factor does not exist yet.\n0 42\n");
}

TEST_F(ModelRecords, MissingRecordMessages) {
  // Nine cases share this step, because coord, atominfo, frzat, origmolsys, the two mappers,
  // tqaltwater and the new atom count are all reached through molsys.
  auto no_molsys = [] { tq_delete_molsys(); };
  const char* const kMolsys = "molsys object does not exist yet. \n";
  // The lambdas below capture n by reference, so it has to outlive the table. Its value does not
  // matter, since the calls are expected to stop before they produce a result.
  int n = 0;
  double d = 0;
  (void)d;
  // A row gives a label, a step that removes the record, the call under test, the function name
  // expected in the report and the message text. Blanks at the start or end of these strings are
  // part of the expected text and differ between functions. tq_get_molsys_new_natom has two rows
  // because it needs both molsys and tqwater. The hash insertion needs no removal step, as it is
  // passed a null table directly.
  const MissingCase cases[] = {
      {"new coord", no_molsys, [] { tq_new_molsys_coord(); }, "tq_new_molsys_coord():", kMolsys},
      {"new atominfo", no_molsys, [] { tq_new_molsys_atominfo(); },
       "tq_new_molsys_atominfo():", kMolsys},
      {"new frzat", no_molsys, [] { tq_new_molsys_frzat(); }, "tq_new_molsys_frzat():", kMolsys},
      {"new origmolsys", no_molsys, [] { tq_new_molsys_origmolsys(); },
       "tq_new_molsys_origmolsys():", kMolsys},
      {"omapper", no_molsys, [] { tq_get_molsys_omapper(); }, "tq_get_molsys_omapper():", kMolsys},
      {"imapper", no_molsys, [] { tq_get_molsys_imapper(); }, "tq_get_molsys_imapper():", kMolsys},
      {"get altwater", no_molsys, [] { tq_get_tqaltwater(); }, "tq_get_tqaltwater():", kMolsys},
      {"set altwater", no_molsys, [] { tq_set_tqaltwater(nullptr); },
       "tq_set_tqaltwater():", kMolsys},
      {"new natom", no_molsys, [&] { tq_get_molsys_new_natom(&n); },
       "tq_get_molsys_new_natom():", kMolsys},
      {"new natom water", [] { tq_delete_tqwater(); }, [&] { tq_get_molsys_new_natom(&n); },
       "tq_get_molsys_new_natom():", "tqwater object has not been created yet \n"},
      {"xmodel natom", [] { tq_delete_tqmodel(); }, [&] { tq_get_xmodel_natom(&n); },
       "tq_get_xmodel_natom():", "xmodel object has not been created yet.\n"},
      {"xmodel nb", [] { tq_delete_tqmodel(); }, [&] { tq_get_xmodel_nb(&n, &n); },
       "tq_get_xmodel_nb():", "xmodel object has not been created yet.\n"},
      {"B0", [] { tq_delete_tqatomb(); }, [] { tq_set_tqatomb_B0(1.0); },
       "tq_set_tqatomb_B0():", "tqatomb object has not been created.\n"},
      {"solvent on", [] { tq_delete_tqsyspart(); }, [] { tq_on_tqsyspart_solvent(); },
       "tq_on_tqsyspart_solvent():", " tqsyspart object has not been created yet \n"},
      {"solvent off", [] { tq_delete_tqsyspart(); }, [] { tq_off_tqsyspart_solvent(); },
       "tq_off_tqsyspart_solvent():", " tqsyspart object has not been created yet \n"},
      {"diffmethod", [] { tq_delete_atfrmfactbase(); }, [] { tq_set_atfrmfactbase_diffmethod(1); },
       "tq_set_atfrmfactbase_diffmethod():",
       "atomformfactorbase object has not been created yet.\n"},
      {"hash insert", [] {}, [] { tq_insert_tqatformfacthash_kv(nullptr, "C", 1); },
       "tq_insert_tqatformfacthash_kv():",
       "the hash table for atom form factor does not exist yet.\n"},
      {"ioaff b0", [] { tq_delete_ioafrmfact(); }, [] { tq_set_ioafrmfact_b0(1.0); },
       "tq_set_ioafrmfact_b0():", "ioafrmfact object has not been created yet \n"},
      {"ioaff method", [] { tq_delete_ioafrmfact(); }, [] { tq_set_ioafrmfact_diffmethod(1); },
       "tq_set_ioafrmfact_diffmethod():", "ioafrmfact object has not been created yet \n"},
      {"ioaff print", [] { tq_delete_ioafrmfact(); }, [] { tq_print_ioafrmfact(); },
       "tq_print_ioafrmfact():", "ioafrmfact object has not been created yet \n"},
      {"rad cutoff", [] { tq_delete_tqradcut(); }, [] { tq_set_elec_den_rad_cutoff(1.0); },
       " tq_set_elec_den_rad_cutoff():", " tqradcut object has not been created yet \n"},
      {"rad uplimit", [] { tq_delete_tqradcut(); }, [] { tq_set_elec_den_rad_uplimit(1.0); },
       " tq_set_elec_den_rad_uplimit():", " tqradcut object has not been created yet \n"},
      {"vdwr", [] { tq_delete_tqsolvent(); }, [] { tq_set_tqsolvent_vdwr(1.0); },
       " tq_set_tqsolvent_vdwr():", " tqsolvent object has not been created yet \n"},
      {"ionr", [] { tq_delete_tqsolvent(); }, [] { tq_set_tqsolvent_ionr(1.0); },
       " tq_set_tqsolvent_ionr():", " tqsolvent object has not been created yet \n"},
      {"rshrink", [] { tq_delete_tqsolvent(); }, [] { tq_set_tqsolvent_rshrink(1.0); },
       " tq_set_tqsolvent_rshrink():", " tqsolvent object has not been created yet \n"},
      {"solvden", [] { tq_delete_tqsolvent(); }, [] { tq_set_tqsolvent_solvden(1.0); },
       "tq_set_tqsolvent_solvden():", "tqsolvent object has not been created yet \n"},
      {"solvtemp", [] { tq_delete_tqsolvent(); }, [] { tq_set_tqsolvent_solvtemp(1.0); },
       "tq_set_tqsolvent_solvtemp():", "tqsolvent object has not been created yet \n"},
  };
  for (const auto& c : cases) expect_missing_record_stop(c);
}

// Operations that are silent without their record.
TEST_F(ModelRecords, SilentWithoutRecord) {
  // The child deletes the records first and then prints them, since engine creation had filled
  // these slots. A silent return shows as exit code 0 with no output. Working in a child keeps the
  // records of the parent's engine in place.
  const ChildRun r = run_in_child([] {
    tq_delete_atfrmfactbase();
    tq_delete_tqexptab();
    tq_delete_tqsincostab();
    tq_delete_tqualist();
    tq_delete_tqelecden();
    tq_print_atfrmfactbase();
    tq_print_tqexptab();
    tq_print_tqsincostab();
    tq_print_tqualist();
    // The three operations on a null hash table differ: printing is silent, a lookup warns and
    // returns 0, and an insertion stops.
    tq_print_tqatformfacthash(nullptr);
    tq_free_tqelecden_maps();
    // The exclusion list and tqaltwater both hang from molsys, so their delete calls must check
    // molsys before following it. tq_get_tqaltwater in the same state stops with a message; the
    // delete call does not.
    tq_delete_molsys();
    tq_delete_molsys_excl_atom_list();
    tq_delete_tqaltwater();
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// The parent fills the records and a child process prints them, so the child works on the parent's
// data as it stood at the time of the call. A change between two runs, such as the diffraction
// method, shows up in the second output.
TEST_F(ModelRecords, PrintFormats) {
  // Form-factor table: one 5-term row, then one 2-term row.
  atfrmfactbase* fb = tq_get_atfrmfactbase();
  // The total is the sum of the two kinds, 1 + 1 = 2, and the 5-term rows come first. The printer
  // uses these counts to decide how many coefficients a row shows, so the order of the rows must
  // match them.
  fb->natomformfactors = 2;
  fb->ng5atfrmfact = 1;
  fb->ng2atfrmfact = 1;
  // Two rows each: 2 * 5 characters for the names, which leaves four characters and the terminator
  // per name, and 2 * 5 doubles = 80 bytes for each coefficient array.
  fb->type_name = static_cast<char(*)[5]>(xmalloc(10, "t"));
  fb->coef_a = static_cast<double(*)[5]>(xmalloc(80, "t"));
  fb->coef_b = static_cast<double(*)[5]>(xmalloc(80, "t"));
  std::strcpy(fb->type_name[0], "C");
  std::strcpy(fb->type_name[1], "H");
  const double a[2][5] = {{2.31, 1.02, 1.5886, 0.865, 0.2156}, {0.5, 0.25, 0, 0, 0}};
  const double b[2][5] = {{20.8439, 10.2075, 0.5687, 51.6512, 0}, {10.5, 3.25, 0, 0, 0}};
  std::memcpy(fb->coef_a, a, sizeof a);
  std::memcpy(fb->coef_b, b, sizeof b);
  // The fifth a coefficient is printed by itself after two integers, 0.2156 for C, followed by the
  // first four a values and the first four b values. For H, a 2-term row, just two of each appear
  // and the separate value is 0.
  EXPECT_EQ(run_in_child([] { tq_print_atfrmfactbase(); }).out,
            "natomformfactors 2\n"
            "ng2atfrmfact 1 \n"
            "ng5atfrmfact 1 \n"
            "C\n"
            "0  0  0.215600 \n"
            "2.310000   1.020000   1.588600   0.865000\n"
            "20.843900   10.207500   0.568700   51.651200\n"
            "0.000000   0.000000   0.000000   0.000000\n"
            "H\n"
            "0  0  0.000000 \n"
            "0.500000   0.250000\n"
            "10.500000   3.250000\n"
            "0.000000   0.000000   0.000000   0.000000\n");

  tq_insert_tqatformfacthash_kv(tq_get_tqatformfacthash2(), "FE", 7);
  tq_insert_tqatformfacthash_kv(tq_get_tqatformfacthash2(), "C", 2);
  // Bucket of C (17) comes before that of FE (39).
  EXPECT_EQ(run_in_child([] { tq_print_tqatformfacthash(tq_get_tqatformfacthash2()); }).out,
            "   C    2   \n  FE    7   \n");

  // These are the values from creation: B0 still at -99999 and method 0. aff is null at this
  // point, so the heading for user input is printed with no entries after it.
  EXPECT_EQ(run_in_child([] { tq_print_ioafrmfact(); }).out,
            "B0: -99999.000000 \nDiffraction method: electron diffraction \nUser input atom form "
            "factor \n");
  tq_set_ioafrmfact_diffmethod(1);
  EXPECT_EQ(run_in_child([] { tq_print_ioafrmfact(); }).out,
            "B0: -99999.000000 \nDiffraction method: neutron diffraction \nUser input atom form "
            "factor \n");

  tqexptab* et = tq_get_tqexptab();
  // Seven values show the line wrap: five on the first line and the remaining two on the next. The
  // values are multiples of 0.25, which binary doubles hold exactly, so rounding cannot disturb
  // the expected text.
  et->n = 7;
  et->dx = 0.5;
  et->table = static_cast<double*>(xmalloc(7 * sizeof(double), "t"));
  for (int i = 0; i < 7; ++i) et->table[i] = i * 0.25;
  EXPECT_EQ(run_in_child([] { tq_print_tqexptab(); }).out,
            "\nnumber of exponential data: 7 \nThe delta space is: 0.500000 \n"
            "0.000000 0.250000 0.500000 0.750000 1.000000\n1.250000 1.500000\n\n");

  tqsincostab* sc = tq_get_tqsincostab();
  // The table stores the step and not the angles. The second printed column is the index times the
  // step, 1 * 0.5 = 0.5 for the second row, followed by sine and cosine with ten decimals, so
  // 0.8775825618903728 appears as 0.8775825619.
  sc->n = 2;
  sc->step = 0.5;
  sc->sintab = static_cast<double*>(xmalloc(16, "t"));
  sc->costab = static_cast<double*>(xmalloc(16, "t"));
  sc->sintab[0] = 0.0;
  sc->sintab[1] = 0.479425538604203;
  sc->costab[0] = 1.0;
  sc->costab[1] = 0.8775825618903728;
  EXPECT_EQ(run_in_child([] { tq_print_tqsincostab(); }).out,
            "0     0.0000000000     0.0000000000     1.0000000000 \n"
            "1     0.5000000000     0.4794255386     0.8775825619 \n");

  tqualist* ul = tq_get_tqualist();
  EXPECT_EQ(run_in_child([] { tq_print_tqualist(); }).out, "");
  // With a count of 0 the printer wrote nothing, not even its heading. One entry is enough to
  // bring out the heading, and the atom index 4 is printed as stored, with no shift to counting
  // from 1.
  ul->ualist_n = 1;
  ul->ualist_atom = static_cast<int*>(xmalloc(4, "t"));
  ul->ualist_x = static_cast<double*>(xmalloc(8, "t"));
  ul->ualist_y = static_cast<double*>(xmalloc(8, "t"));
  ul->ualist_z = static_cast<double*>(xmalloc(8, "t"));
  ul->ualist_atom[0] = 4;
  ul->ualist_x[0] = 0.5;
  ul->ualist_y[0] = -0.25;
  ul->ualist_z[0] = 1.0;
  EXPECT_EQ(run_in_child([] { tq_print_tqualist(); }).out,
            "\nUnique atom list information: \nNumber of atoms in the list: 1 \n4 0.500000 "
            "-0.250000 1.000000 \n\n");
}

}  // namespace

namespace {

// The engine's teardown order, step by step, up to the memory monitor: after
// it only the root's work buffer may still be registered.
TEST(EngineTeardown, LeavesOnlyTheWorkBufferRegistered) {
  // This test does not use the EngineTest fixture, because it has to take the engine apart itself
  // and look at the memory monitor halfway through. It therefore creates the root and deletes it
  // at the end.
  tq_new_tolvek();
  // Give some records arrays, as a run would.
  tq_get_tqradcut()->radius = static_cast<double*>(xmalloc(80, "purper_rad"));
  tq_new_sftable(&tq_get_tqstructfact()->a_raw, 2, "pcssf_Araw");
  tq_get_tqwater()->xw = static_cast<double*>(xmalloc(8, "t"));
  // tqradcut and tqstructfact are not deleted by name here, although both were given arrays. They
  // have to go with one of the containers below, so the final count also shows that a container
  // destroyer reaches the arrays inside its records.
  tq_delete_tqwilson();
  tq_delete_tqverbsys();
  tq_delete_tqharvest();
  tq_delete_tqminparm();
  tq_delete_tqminimizer();
  tq_delete_tqwater();
  tq_delete_refsys();
  tq_delete_xmolsys();
  tq_delete_tqparser();
  EXPECT_EQ(tq_get_xmalloc_block_count(), 1u);
  // The dump runs just on failure and lists the blocks still registered. It must come before
  // tq_delete_tolvek, while the state that failed the check is still there.
  if (tq_get_xmalloc_block_count() != 1u) tq_dump_xmalloc_blocks();
  tq_delete_tolvek();
  EXPECT_EQ(tq_tolvek_exists(), 0);
}

}  // namespace

namespace {

// Every slot of these records: the setter stores null (the getter then finds
// nothing) and stores the record back.
TEST_F(ModelRecords, SettersStoreAndClearTheirSlots) {
  // Getter and setter are wrapped to work on void*, so one table can hold records of different
  // types.
  struct SlotCase {
    const char* slot;
    std::function<void*()> get;
    std::function<void(void*)> set;
  };
// The macro builds the label, the getter and the setter from one name, so it fits just those slots
// whose record type has the same name as the slot. The cast from void* back to the type is valid
// because the pointer stored back came from the getter of the same row.
#define SLOT(name)                                                                                \
  SlotCase {                                                                                      \
#name,                                                                                        \
        [] { return (void*)tq_get_##name(); },                                                    \
                                            [](void* p) { tq_set_##name(static_cast<name*>(p)); } \
  }
  const SlotCase cases[] = {
      SLOT(molsys),      SLOT(tqatomb),       SLOT(tqatomocc),    SLOT(tqsyspart),
      SLOT(tqmodel),     SLOT(atfrmfactbase), SLOT(ioafrmfact),   SLOT(molformfact),
      SLOT(tqualist),    SLOT(tqradcut),      SLOT(tqexptab),     SLOT(tqelecden),
      SLOT(tqomitmap),   SLOT(tqsincostab),   SLOT(tqstructfact), SLOT(tqweight),
      SLOT(tqsolvent),   SLOT(tqscale),       SLOT(tqprobint),    SLOT(tqml),
      SLOT(tqhesstab),   SLOT(tqtargetfunc),  SLOT(tqrealtarget), SLOT(tqwater),
      SLOT(tqminimizer), SLOT(tqminparm),     SLOT(tqwilson),     SLOT(tqaltwater),
  };
#undef SLOT
  for (const auto& c : cases) {
    // rec holds the record while its slot is empty, so the setter must not free what it replaces.
    // The slot has to be refilled before the next row: with molsys left null, the tqaltwater row
    // at the end of the table could not reach its record.
    void* rec = c.get();
    ASSERT_NE(rec, nullptr) << c.slot;
    c.set(nullptr);
    EXPECT_EQ(c.get(), nullptr) << c.slot;
    c.set(rec);
    EXPECT_EQ(c.get(), rec) << c.slot;
  }
  // This slot is handled by hand because its type is tqatformfacthash while the slot is called
  // tqatformfacthash5, so the macro, which uses one name for both, cannot express it.
  tqatformfacthash* h5 = tq_get_tqatformfacthash5();
  tq_set_tqatformfacthash5(nullptr);
  EXPECT_EQ(tq_get_tqatformfacthash5(), nullptr);
  tq_set_tqatformfacthash5(h5);
  EXPECT_EQ(tq_get_tqatformfacthash5(), h5);
}

}  // namespace

namespace {

TEST_F(ModelRecords, PartitionPrintListsIdsAndCounts) {
  EXPECT_EQ(captured([] { tq_print_tqsyspart(); }), "number of partition : 0 \n");
  tqsyspart* sp = tq_get_tqsyspart();
  // npart is the number the heading prints, and ntable the number of rows allocated. The natom
  // values are 100 * 1 + 3 = 103 and 100 * 2 + 3 = 203, different for each row so that a swapped
  // or repeated row would show.
  sp->npart = sp->ntable = 2;
  sp->part_id = static_cast<char**>(xmalloc(2 * sizeof(char*), "t"));
  sp->part_natom = static_cast<int*>(xmalloc(2 * sizeof(int), "t"));
  const char* ids[] = {"PROT", "WAT"};
  for (int p = 0; p < 2; ++p) {
    sp->part_id[p] = static_cast<char*>(xmalloc(8, "t"));
    std::strcpy(sp->part_id[p], ids[p]);
    sp->part_natom[p] = 100 * (p + 1) + 3;
  }
  EXPECT_EQ(captured([] { tq_print_tqsyspart(); }),
            "number of partition : 2 \nPROT  103  \nWAT  203  \n");
  // A count raised past the tables never reads beyond them.
  sp->npart = 5;
  // The heading repeats the raised count of 5, but the rows stop at the ntable value of 2.
  EXPECT_EQ(captured([] { tq_print_tqsyspart(); }),
            "number of partition : 5 \nPROT  103  \nWAT  203  \n");
  // npart is still 5 here, so the destroyer again has to go by ntable, this time with the count
  // too high instead of too low. Printing without the record then gives no output, while the
  // solvent switches stop in the same state.
  tq_delete_tqsyspart();
  EXPECT_EQ(captured([] { tq_print_tqsyspart(); }), "");
}

}  // namespace
