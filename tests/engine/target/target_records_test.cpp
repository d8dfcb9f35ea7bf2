// Records of the refinement targets: the target record and its setters, the
// weight record, the diagonal-Hessian tables and the real-space target.
#include "engine_test_util.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "target/target.hpp"

#include <vector>

namespace {

using TargetRecords = EngineTest;

// Each row holds a record name, a field name, a getter and the expected value. The getter returns
// a double whatever the field's type, so flags, counts, weights and pointers share one table.
// Pointer fields go through present() and expect 0, meaning that a new engine has no such array
// yet. A changed default in a creator needs the matching row changed here.
TEST_F(TargetRecords, DefaultsAfterEngineCreation) {
  // The tqhesstab rows depend on one another. Each tau_inv_step is the reciprocal of its tau_step,
  // as 1 / 0.75 = 1.333. The bin ends add up the steps of each range: 5 / 0.25 = 20, then 15 / 0.5
  // = 30 more gives 50, 30 / 0.75 = 40 more gives 90, and 50 / 1 = 50 more gives 140, which is
  // nbin. Changing one range or step therefore moves several rows.
  const DefaultCase cases[] = {
      {"tqtargetfunc", "mode", [] { return double(tq_get_tqtargetfunc()->mode); }, 1},
      {"tqtargetfunc", "update_bulksolvent",
       [] { return double(tq_get_tqtargetfunc()->update_bulksolvent); }, 1},
      {"tqtargetfunc", "target_type", [] { return double(tq_get_tqtargetfunc()->target_type); }, 3},
      {"tqtargetfunc", "dataset", [] { return double(tq_get_tqtargetfunc()->dataset); }, 2},
      {"tqtargetfunc", "need_inter_scale",
       [] { return double(tq_get_tqtargetfunc()->need_inter_scale); }, 1},
      {"tqtargetfunc", "sw", [] { return tq_get_tqtargetfunc()->sw; }, 1.0},
      {"tqtargetfunc", "ew", [] { return tq_get_tqtargetfunc()->ew; }, 1.0},
      {"tqtargetfunc", "calc_f", [] { return double(tq_get_tqtargetfunc()->calc_f); }, 0},
      {"tqtargetfunc", "calc_h", [] { return double(tq_get_tqtargetfunc()->calc_h); }, 0},
      {"tqtargetfunc", "need_gxyz", [] { return double(tq_get_tqtargetfunc()->need_gxyz); }, 0},
      {"tqtargetfunc", "need_ho", [] { return double(tq_get_tqtargetfunc()->need_ho); }, 0},
      {"tqtargetfunc", "ures", [] { return double(tq_get_tqtargetfunc()->ures); }, 0},
      {"tqtargetfunc", "resm", [] { return double(tq_get_tqtargetfunc()->resm); }, 0},
      {"tqtargetfunc", "ref_ener_scale", [] { return tq_get_tqtargetfunc()->ref_ener_scale; }, 1.0},
      {"tqtargetfunc", "use_analytic", [] { return double(tq_get_tqtargetfunc()->use_analytic); },
       0},
      {"tqtargetfunc", "whichbin", [] { return present(tq_get_tqtargetfunc()->whichbin); }, 0},
      {"tqtargetfunc", "ml_cont_scale",
       [] { return present(tq_get_tqtargetfunc()->ml_cont_scale.rows); }, 0},
      {"tqtargetfunc", "target_scale",
       [] { return present(tq_get_tqtargetfunc()->target_scale.rows); }, 0},
      {"tqtargetfunc", "calc_derivatives",
       [] { return double(tq_get_tqtargetfunc()->calc_derivatives); }, 1},
      {"tqtargetfunc", "ahbh", [] { return present(tq_get_tqtargetfunc()->ahbh); }, 0},
      {"tqtargetfunc", "target_ref", [] { return tq_get_tqtargetfunc()->target_ref; }, 0.0},
      {"tqtargetfunc", "gxyz", [] { return present(tq_get_tqtargetfunc()->gxyz); }, 0},
      {"tqtargetfunc", "ener_ksparse_pt",
       [] { return double(tq_get_tqtargetfunc()->ener_ksparse_pt); }, 0},
      {"tqtargetfunc", "huo", [] { return present(tq_get_tqtargetfunc()->huo); }, 0},
      {"tqtargetfunc", "target_ref_fine", [] { return tq_get_tqtargetfunc()->target_ref_fine; },
       0.0},
      {"tqtargetfunc", "goc", [] { return present(tq_get_tqtargetfunc()->goc); }, 0},
      {"tqtargetfunc", "target_ref_coarse", [] { return tq_get_tqtargetfunc()->target_ref_coarse; },
       0.0},
      {"tqweight", "value", [] { return double(tq_get_tqweight()->value); }, 0},
      {"tqhesstab", "tau_end1", [] { return tq_get_tqhesstab()->tau_end1; }, 5.0},
      {"tqhesstab", "tau_end2", [] { return tq_get_tqhesstab()->tau_end2; }, 20.0},
      {"tqhesstab", "tau_end3", [] { return tq_get_tqhesstab()->tau_end3; }, 50.0},
      {"tqhesstab", "tau_end4", [] { return tq_get_tqhesstab()->tau_end4; }, 100.0},
      {"tqhesstab", "tau_step1", [] { return tq_get_tqhesstab()->tau_step1; }, 0.25},
      {"tqhesstab", "tau_step2", [] { return tq_get_tqhesstab()->tau_step2; }, 0.5},
      {"tqhesstab", "tau_step3", [] { return tq_get_tqhesstab()->tau_step3; }, 0.75},
      {"tqhesstab", "tau_step4", [] { return tq_get_tqhesstab()->tau_step4; }, 1.0},
      {"tqhesstab", "tau_inv_step1", [] { return tq_get_tqhesstab()->tau_inv_step1; }, 4.0},
      {"tqhesstab", "tau_inv_step2", [] { return tq_get_tqhesstab()->tau_inv_step2; }, 2.0},
      {"tqhesstab", "tau_inv_step3", [] { return tq_get_tqhesstab()->tau_inv_step3; },
       1.3333333333333333},
      {"tqhesstab", "tau_inv_step4", [] { return tq_get_tqhesstab()->tau_inv_step4; }, 1.0},
      {"tqhesstab", "bin_end1", [] { return double(tq_get_tqhesstab()->bin_end1); }, 20},
      {"tqhesstab", "bin_end2", [] { return double(tq_get_tqhesstab()->bin_end2); }, 50},
      {"tqhesstab", "bin_end3", [] { return double(tq_get_tqhesstab()->bin_end3); }, 90},
      {"tqhesstab", "nbin", [] { return double(tq_get_tqhesstab()->nbin); }, 140},
      {"tqhesstab", "nti", [] { return present(tq_get_tqhesstab()->nti); }, 0},
      {"tqhesstab", "tab_uo", [] { return present(tq_get_tqhesstab()->tab_uo); }, 0},
      {"tqrealtarget", "need_box", [] { return double(tq_get_tqrealtarget()->need_box); }, 1},
      {"tqrealtarget", "need_scaling", [] { return double(tq_get_tqrealtarget()->need_scaling); },
       1},
      {"tqrealtarget", "overall_scale", [] { return tq_get_tqrealtarget()->overall_scale; }, 1.0},
      {"tqrealtarget", "overall_offset", [] { return tq_get_tqrealtarget()->overall_offset; }, 0.0},
      {"tqrealtarget", "refine_buffer", [] { return tq_get_tqrealtarget()->refine_buffer; }, 5.0},
      {"tqrealtarget", "map_rms", [] { return tq_get_tqrealtarget()->map_rms; }, 0.0},
      {"tqrealtarget", "map_mean", [] { return tq_get_tqrealtarget()->map_mean; }, 0.0},
      {"tqrealtarget", "mlevel", [] { return double(tq_get_tqrealtarget()->mlevel); }, 2},
      {"tqrealtarget", "edge", [] { return tq_get_tqrealtarget()->edge; }, 1.0},
      {"tqrealtarget", "threshold", [] { return tq_get_tqrealtarget()->threshold; }, 1.0},
      {"tqrealtarget", "bondlow", [] { return tq_get_tqrealtarget()->bondlow; }, 2.0},
      {"tqrealtarget", "bondup", [] { return tq_get_tqrealtarget()->bondup; }, 2.5},
      {"tqrealtarget", "midecut", [] { return tq_get_tqrealtarget()->midecut; }, 1.0},
      {"tqrealtarget", "eradcut", [] { return tq_get_tqrealtarget()->eradcut; }, 3.0},
      {"tqrealtarget", "edenminval", [] { return tq_get_tqrealtarget()->edenminval; }, 0.0},
      {"tqrealtarget", "target_map", [] { return present(tq_get_tqrealtarget()->target_map); }, 0},
      {"tqrealtarget", "extendlevel", [] { return double(tq_get_tqrealtarget()->extendlevel); }, 3},
      {"tqrealtarget", "grid_marker", [] { return present(tq_get_tqrealtarget()->grid_marker); },
       0},
      {"tqrealtarget", "box_zhi", [] { return double(tq_get_tqrealtarget()->box_zhi); }, 0},
      {"tqrealtarget", "ngroup", [] { return double(tq_get_tqrealtarget()->ngroup); }, 0},
      {"tqrealtarget", "peak_xyz", [] { return present(tq_get_tqrealtarget()->peak_xyz); }, 0},
      {"tqrealtarget", "npatch", [] { return double(tq_get_tqrealtarget()->npatch); }, 0},
      {"tqrealtarget", "popup_margin", [] { return tq_get_tqrealtarget()->popup_margin; }, 6.0},
      {"tqrealtarget", "map_source", [] { return double(tq_get_tqrealtarget()->map_source); },
       TQ_REALSPACE_SOURCE_DEFAULT},
  };
  expect_defaults(std::begin(cases), std::end(cases));
}

// Pairs each record's creator with its destroyer and with the getter that reads its slot, so that
// expect_slot_life can check the slot through a whole delete and create cycle.
TEST_F(TargetRecords, DestroyerClearsSlotAndCreatorRefillsIt) {
  // The getters cast to const void* because the four records have different types and the table
  // needs one signature. Only the address matters here, not the contents.
  const SlotLifeCase cases[] = {
      {"tqtargetfunc", tq_new_tqtargetfunc, tq_delete_tqtargetfunc,
       [] { return (const void*)tq_get_tqtargetfunc(); }},
      {"tqweight", tq_new_tqweight, tq_delete_tqweight,
       [] { return (const void*)tq_get_tqweight(); }},
      {"tqhesstab", tq_new_tqhesstab, tq_delete_tqhesstab,
       [] { return (const void*)tq_get_tqhesstab(); }},
      {"tqrealtarget", tq_new_tqrealtarget, tq_delete_tqrealtarget,
       [] { return (const void*)tq_get_tqrealtarget(); }},
  };
  for (const auto& c : cases) expect_slot_life(c);
}

// Tables built for three partitions are freed whole after the partition
// record has changed or gone.
TEST_F(TargetRecords, DestroyersFreeWithTheStoredLengths) {
  // The baseline is taken while the four target records and the partition record exist but before
  // the test hangs arrays on them. The end of the test must return to the same state for the
  // comparison to be fair.
  const auto base = tq_get_xmalloc_block_count();
  const auto base_bytes = tq_get_xmalloc_current_bytes();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  // The length is stored next to the array and agrees with the 16 bytes allocated below, which are
  // four ints of 4 bytes.
  tf->nwhichbin = 4;
  tf->whichbin = static_cast<int*>(xmalloc(16, "t"));
  // Both tables own an array of row pointers as well as the rows, so two levels have to be freed.
  // The count sits in the table itself.
  for (tqtargettable* t : {&tf->ml_cont_scale, &tf->target_scale}) {
    t->ntable = 3;
    t->rows = static_cast<double**>(xmalloc(3 * sizeof(double*), "t"));
    // The last row stays null, as a partition without data would leave it, so the destroyer has to
    // get past a null row without losing the other two.
    for (int p = 0; p < 3; ++p)
      t->rows[p] = p == 2 ? nullptr : static_cast<double*>(xmalloc(32, "t"));
  }
  // Only some of the record's plain arrays are filled. Others, such as ahbh, keep their null
  // default, so the destroyer meets allocated and null pointers in one pass.
  for (double** a : {&tf->ah, &tf->bhbh, &tf->gxyz, &tf->gu, &tf->hu, &tf->huo, &tf->gbf, &tf->goc})
    *a = static_cast<double*>(xmalloc(24, "t"));
  tqhesstab* ht = tq_get_tqhesstab();
  // As with the scale tables, ntable is the stored length that the destroyer has to go by when it
  // walks nt and tab_uu.
  ht->ntable = 3;
  ht->nt = static_cast<int**>(xmalloc(3 * sizeof(int*), "t"));
  ht->tab_uu = static_cast<double**>(xmalloc(3 * sizeof(double*), "t"));
  for (int p = 0; p < 3; ++p) {
    // Partition 1 stands for the bulk solvent: no arrays.
    ht->nt[p] = p == 1 ? nullptr : static_cast<int*>(xmalloc(140 * sizeof(int), "t"));
    // The sizes follow the default nbin of 140: one int per bin in nt and three doubles per bin in
    // tab_uu. The gap at index 1 lies between two filled entries, so a walk that ended at the
    // first null would leave partition 2 behind.
    ht->tab_uu[p] = p == 1 ? nullptr : static_cast<double*>(xmalloc(3 * 140 * sizeof(double), "t"));
  }
  tqrealtarget* rt = tq_get_tqrealtarget();
  // The two double grids and the int grid come from the 3D allocators, while peak_grid and
  // patch_npoint are plain xmalloc blocks. The destroyer of this record has to release both kinds.
  rt->target_map = tq_new_3d_double_array(2, 3, 4, "t");
  rt->grid_offset = tq_new_3d_double_array(2, 3, 4, "t");
  rt->patch_label = tq_new_3d_int_array(2, 3, 4, "t");
  rt->peak_grid = static_cast<int*>(xmalloc(12, "t"));
  rt->patch_npoint = static_cast<int*>(xmalloc(4, "t"));
  // The partition record goes first on purpose. With it gone, a destroyer that took its number of
  // tables from the partitions would have nothing to read, and only the stored ntable can lead it
  // to all three entries.
  tq_delete_tqsyspart();
  tq_delete_tqrealtarget();
  tq_delete_tqtargetfunc();
  tq_delete_tqhesstab();
  // Every record deleted above is created again, since the baseline counted them all. Leaving one
  // out would make both totals fall short.
  tq_new_tqsyspart();
  tq_new_tqhesstab();
  tq_new_tqtargetfunc();
  tq_new_tqrealtarget();
  // The block count shows a lost row or table, and the byte total also shows a difference in size
  // that equal counts would hide.
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base_bytes);
}

// Fills the per-atom arrays and one per-reflection array, then checks that the partial free drops
// the first group and keeps the second. The record itself stays in place.
TEST_F(TargetRecords, AtomArraysFreedForTheWaterUpdate) {
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const auto base = tq_get_xmalloc_block_count();
  // The list holds the addresses of the pointer fields, not the pointers, so the same loop
  // variable can fill each field and later see that it was reset to null. A new per-atom array in
  // the record belongs in this list too.
  double** arrays[] = {&tf->gxyz,  &tf->gb,  &tf->gu,    &tf->go,  &tf->hxyz, &tf->ho,
                       &tf->hu,    &tf->huo, &tf->gxyzf, &tf->gbf, &tf->guf,  &tf->gof,
                       &tf->gxyzc, &tf->gbc, &tf->guc,   &tf->goc};
  for (double** a : arrays) *a = static_cast<double*>(xmalloc(8, "t"));
  // This array is the control: it belongs to the reflections and must survive the call.
  tf->ah = static_cast<double*>(xmalloc(8, "t"));
  tq_free_tqtargetfunc_atom_arrays(tf);
  for (double** a : arrays) EXPECT_EQ(*a, nullptr);
  EXPECT_NE(tf->ah, nullptr);  // per-reflection arrays stay
  // Sixteen atom arrays and ah make 17 new blocks. Sixteen are freed, which leaves one above the
  // baseline.
  EXPECT_EQ(tq_get_xmalloc_block_count(), base + 1);
}

// Runs the setters and queries in sequence on one record, so later expectations build on the
// weights left by earlier calls.
TEST_F(TargetRecords, TargetSettersAndQueries) {
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  // The sign carries a meaning of its own: a negative weight is stored as its magnitude and clears
  // need_inter_scale, which is 1 by default.
  tq_set_tqtargetfunc_sw(-2.0);
  EXPECT_EQ(tf->sw, 2.0);
  EXPECT_EQ(tf->need_inter_scale, 0);
  // Zero does not count as negative, so it turns the flag back on.
  tq_set_tqtargetfunc_sw(0.0);
  EXPECT_EQ(tf->need_inter_scale, 1);

  // The rows bracket the cut-off below which the reflection part counts as absent: 1e-5 is still
  // absent and 2e-5 is present. The value -2e-5 is present as well, because the setter has stored
  // 2e-5.
  const struct {
    double sw;
    int has_ref;
  } weights[] = {{1e-5, 0}, {2e-5, 1}, {-2e-5, 1}, {0.0, 0}};
  for (const auto& w : weights) {
    tq_set_tqtargetfunc_sw(w.sw);
    // Starting from -1, which is neither answer, shows a query that fails to write its result.
    int has = -1;
    tq_has_target_ref_part(&has);
    EXPECT_EQ(has, w.has_ref) << w.sw;
  }
  // Unlike sw, the energy weight keeps its sign: -0.5 is read back as -0.5 and still counts as an
  // energy part.
  tq_set_tqtargetfunc_ew(-0.5);
  int has = -1;
  tq_has_target_ener_part(&has);
  EXPECT_EQ(has, 1);
  double d = 0;
  tq_get_energy_weight(&d);
  EXPECT_EQ(d, -0.5);
  // A positive weight is stored as given, and the flag read below is still 1, so it does not clear
  // the flag as -2.0 did.
  tq_set_tqtargetfunc_sw(0.75);
  tq_get_xray_weight(&d);
  EXPECT_EQ(d, 0.75);
  tq_get_need_inter_scale(&has);
  EXPECT_EQ(has, 1);

  // The harvest records 1 for MLF and 2 for every other type.
  const struct { int type, harvest; } types[] = {{1, 2}, {3, 1}, {5, 2}};
  // Setting the type writes to two records, the target record and the harvest record, so both are
  // read after each call.
  for (const auto& t : types) {
    tq_set_tqtargetfunc_target_type(t.type);
    EXPECT_EQ(tf->target_type, t.type);
    EXPECT_EQ(tq_get_tqharvest()->targettype, t.harvest) << t.type;
    EXPECT_EQ(tq_get_tqharvest()->has_targettype, 1);
  }
  tq_set_tqtargetfunc_dataset(7);  // not tested
  tq_set_tqtargetfunc_ures(1);
  tq_set_tqtargetfunc_resm(4);
  int k = 12;
  tq_set_ener_ksparse_pt(&k);
  // The flag is 1 by default, so it is cleared first. Otherwise the check after the call would
  // pass even if the call did nothing.
  tf->update_bulksolvent = 0;
  // The function reports 1 as its return value as well as setting the field, which is checked
  // below.
  EXPECT_EQ(tq_set_update_bulksolvent_on(), 1);
  EXPECT_EQ(tf->dataset, 7);
  EXPECT_EQ(tf->ures, 1);
  EXPECT_EQ(tf->resm, 4);
  EXPECT_EQ(tf->ener_ksparse_pt, 12);
  EXPECT_EQ(tf->update_bulksolvent, 1);
}

// Each value differs from the default of its field, so a setter that stored nothing would be
// noticed. Negative and zero values are included to show that the setters neither clamp nor reject
// them.
TEST_F(TargetRecords, RealSpaceSettersStoreUnchanged) {
  tq_set_realspace_buffer(-1.0);
  tq_set_realspace_edge(0.0);
  tq_set_realspace_threshold(2.5);
  tq_set_realspace_bondlow(1.1);
  tq_set_realspace_bondup(3.3);
  tq_set_realspace_eradcut(4.4);
  tq_set_realspace_midecut(0.7);
  tq_set_realspace_edenminval(-0.2);
  tq_set_realspace_mlevel(0);
  tq_set_realspace_extendlevel(-2);
  // Exact comparison of doubles is right here: the same literal is stored and read back with no
  // arithmetic between.
  const tqrealtarget* rt = tq_get_tqrealtarget();
  EXPECT_EQ(rt->refine_buffer, -1.0);
  EXPECT_EQ(rt->edge, 0.0);
  EXPECT_EQ(rt->threshold, 2.5);
  EXPECT_EQ(rt->bondlow, 1.1);
  EXPECT_EQ(rt->bondup, 3.3);
  EXPECT_EQ(rt->eradcut, 4.4);
  EXPECT_EQ(rt->midecut, 0.7);
  EXPECT_EQ(rt->edenminval, -0.2);
  EXPECT_EQ(rt->mlevel, 0);
  EXPECT_EQ(rt->extendlevel, -2);
  EXPECT_EQ(rt->need_box, 1);  // setters leave the rebuild flags alone
  EXPECT_EQ(rt->need_scaling, 1);
}

// Each row gives a label, a step that deletes the record, the call, the routine name and the
// message text expected from it. A new setter or query that stops on a missing record needs a row
// here.
TEST_F(TargetRecords, MissingRecordMessages) {
  auto no_tf = [] { tq_delete_tqtargetfunc(); };
  const char* const kTf = "tqtargetfunc object has not been created yet.\n";
  auto no_rt = [] { tq_delete_tqrealtarget(); };
  // This text ends with a space before the newline and the one for tqtargetfunc does not. The two
  // have to stay distinct, as the expected text is spelled out exactly.
  const char* const kRt = "tqrealtarget object has not been created yet. \n";
  // These give the pointer-taking calls a valid address. The lambdas capture them by reference, so
  // they must live until the loop at the end is done.
  int i = 0;
  double d = 0;
  const MissingCase cases[] = {
      {"sw", no_tf, [] { tq_set_tqtargetfunc_sw(1); }, "tq_set_tqtargetfunc_sw():", kTf},
      {"ew", no_tf, [] { tq_set_tqtargetfunc_ew(1); }, "tq_set_tqtargetfunc_ew():", kTf},
      {"ures", no_tf, [] { tq_set_tqtargetfunc_ures(1); }, "tq_set_tqtargetfunc_ures():", kTf},
      {"type", no_tf, [] { tq_set_tqtargetfunc_target_type(1); },
       "tq_set_tqtargetfunc_target_type():", kTf},
      {"dataset", no_tf, [] { tq_set_tqtargetfunc_dataset(1); },
       "tq_set_tqtargetfunc_dataset():", kTf},
      {"resm", no_tf, [] { tq_set_tqtargetfunc_resm(1); }, "tq_set_tqtargetfunc_resm():", kTf},
      {"bulk", no_tf, [] { tq_set_update_bulksolvent_on(); },
       "tq_set_update_bulksolvent_on():", kTf},
      {"inter", no_tf, [&] { tq_get_need_inter_scale(&i); }, "tq_get_need_inter_scale():", kTf},
      {"ksparse", no_tf, [&] { tq_set_ener_ksparse_pt(&i); }, "tq_set_ener_ksparse_pt():", kTf},
      {"ener part", no_tf, [&] { tq_has_target_ener_part(&i); }, "tq_has_target_ener_part():", kTf},
      {"ref part", no_tf, [&] { tq_has_target_ref_part(&i); }, "tq_has_target_ref_part():", kTf},
      {"energy w", no_tf, [&] { tq_get_energy_weight(&d); }, "tq_get_energy_weight():", kTf},
      {"xray w", no_tf, [&] { tq_get_xray_weight(&d); }, "tq_get_xray_weight():", kTf},
      {"buffer", no_rt, [] { tq_set_realspace_buffer(1); }, "tq_set_realspace_buffer():", kRt},
      {"edge", no_rt, [] { tq_set_realspace_edge(1); }, "tq_set_realspace_edge():", kRt},
      {"threshold", no_rt, [] { tq_set_realspace_threshold(1); },
       "tq_set_realspace_threshold():", kRt},
      {"bondlow", no_rt, [] { tq_set_realspace_bondlow(1); }, "tq_set_realspace_bondlow():", kRt},
      {"bondup", no_rt, [] { tq_set_realspace_bondup(1); }, "tq_set_realspace_bondup():", kRt},
      {"eradcut", no_rt, [] { tq_set_realspace_eradcut(1); }, "tq_set_realspace_eradcut():", kRt},
      {"midecut", no_rt, [] { tq_set_realspace_midecut(1); }, "tq_set_realspace_midecut():", kRt},
      {"edenminval", no_rt, [] { tq_set_realspace_edenminval(1); },
       "tq_set_realspace_edenminval():", kRt},
      {"mlevel", no_rt, [] { tq_set_realspace_mlevel(1); }, "tq_set_realspace_mlevel():", kRt},
      {"extendlevel", no_rt, [] { tq_set_realspace_extendlevel(1); },
       "tq_set_realspace_extendlevel():", kRt},
  };
  for (const auto& c : cases) expect_missing_record_stop(c);
}

// A cubic 8 A cell on an 8-point grid keeps every number exact, so the
// rounding of the box limits (nearest, ties to even) is seen directly.
struct RealSpaceBox : EngineTest {
  // The base SetUp has to run first, because the lines after it fill records that they fetch
  // without creating them.
  void SetUp() override {
    EngineTest::SetUp();
    tqcell* cell = tq_get_tqcell();
    // The matrix is a flat 4 by 4 array with its diagonal at 0, 5, 10 and 15. The factor 0.125 is
    // 1 / 8, so a coordinate in A divided by 8 and multiplied by 8 grid points gives the same
    // number back: one grid unit per A.
    for (double& v : cell->orth2frac) v = 0.0;
    cell->orth2frac[0] = cell->orth2frac[5] = cell->orth2frac[10] = 0.125;
    cell->orth2frac[15] = 1.0;
    tqgrid* grid = tq_get_tqgrid();
    grid->nx = grid->ny = grid->nz = 8;
    molsys* ms = tq_get_molsys();
    ms->natom = 3;
    // The first two atoms span x 2 to 6, y 3 to 5 and z 4 to 4. The half values of the third atom
    // are there to produce ties in rounding once the buffer of 1 is added or taken away.
    const double x[] = {2, 6, 7.5}, y[] = {3, 5, 5.5}, z[] = {4, 4, 1.5};
    ms->coord->x = copy(x);
    ms->coord->y = copy(y);
    ms->coord->z = copy(z);
    ms->frzat->frozen = static_cast<int*>(xmalloc(3 * sizeof(int), "t"));
    tq_get_tqatomb()->refine_b = static_cast<int16_t*>(xmalloc(3 * sizeof(int16_t), "t"));
    tq_get_tqatomocc()->refine_occ = static_cast<int16_t*>(xmalloc(3 * sizeof(int16_t), "t"));
    for (int i = 0; i < 3; ++i) {
      // Only index 2 gives 1 here. The first two atoms count as refined through their coordinates
      // alone, since their B and occupancy flags are 0 too.
      ms->frzat->frozen[i] = i == 2;  // the third atom is fixed ...
      tq_get_tqatomb()->refine_b[i] = 0;
      tq_get_tqatomocc()->refine_occ[i] = 0;  // ... and not refined at all
    }
    tq_set_realspace_buffer(1.0);
    // These bounds equal the box of the two refined atoms exactly, so a test that moves one of
    // them inwards by a single point leaves the box uncovered.
    set_map_bounds(0, 8, 1, 7, 2, 6);
  }
  // Returns a new xmalloc block of three values. Storing the address of the local arrays in SetUp
  // instead would leave the model with dangling pointers once SetUp returned.
  static double* copy(const double* v) {
    double* p = static_cast<double*>(xmalloc(3 * sizeof(double), "t"));
    for (int i = 0; i < 3; ++i) p[i] = v[i];
    return p;
  }
  // Index 0 holds the lower limit and index 1 the upper one, both counted in grid points and both
  // inclusive.
  static void set_map_bounds(int x0, int x1, int y0, int y1, int z0, int z1) {
    tqmap* map = tq_get_tqmap();
    map->nxbound[0] = x0;
    map->nxbound[1] = x1;
    map->nybound[0] = y0;
    map->nybound[1] = y1;
    map->nzbound[0] = z0;
    map->nzbound[1] = z1;
  }
  static std::vector<int> box() {
    // The odd start value makes a limit that was never written stand out in the comparison. The
    // six results come in the order x low, x high, y low, y high, z low, z high.
    std::vector<int> b(6, -12345);
    tq_set_realspace_box(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    return b;
  }
};

TEST_F(RealSpaceBox, LimitsOfTheRefinedAtoms) {
  // The fixed atom does not widen the box; bounds equal to the box pass.
  EXPECT_EQ(box(), (std::vector<int>{0, 8, 1, 7, 2, 6}));
  // Once its occupancy is refined it does: x reaches 8.5 grid units and z
  // 0.5, which round to 8 and 0 (ties to even).
  tq_get_tqatomocc()->refine_occ[2] = 1;
  // The map is widened before the next call, as the box now reaches x = 9 and z = -1 and would
  // stop the program with the bounds from SetUp.
  set_map_bounds(-1, 9, -1, 9, -1, 9);
  // With the buffer of 1, the top of x is 7.5 + 1 = 8.5, which rounds to 8, and one further grid
  // point gives 9. The bottom of z is 1.5 - 1 = 0.5, which rounds to 0 and gives -1. The top of y
  // is 5.5 + 1 = 6.5, which rounds to 6 and gives 7 as before; rounding halves up would give 8.
  EXPECT_EQ(box(), (std::vector<int>{0, 9, 1, 7, -1, 6}));
}

TEST_F(RealSpaceBox, BoxOutsideTheMapStops) {
  // Each row moves one bound inwards by one grid point, in the order x high, x low, z low and y
  // high, and leaves the other five equal to the box.
  const struct {
    int bounds[6];
    const char* shown;
  } cases[] = {
      {{0, 7, 1, 7, 2, 6}, "[   0:   7    1:   7    2:   6]"},
      {{1, 8, 1, 7, 2, 6}, "[   1:   8    1:   7    2:   6]"},
      {{0, 8, 1, 7, 3, 6}, "[   0:   8    1:   7    3:   6]"},
      {{0, 8, 1, 6, 2, 6}, "[   0:   8    1:   6    2:   6]"},
  };
  for (const auto& c : cases) {
    // The call ends its process with exit code 1, so it runs in a child. The changed bounds stay
    // there too, and each case starts from the state SetUp made.
    const ChildRun r = run_in_child([&] {
      set_map_bounds(c.bounds[0], c.bounds[1], c.bounds[2], c.bounds[3], c.bounds[4], c.bounds[5]);
      box();
    });
    EXPECT_EQ(r.exit_code, 1);
    // The whole output is compared character for character, including the padding of the numbers.
    // The first bracket is the same in each case because the box depends on the atoms, and only
    // the map bounds in the second one vary.
    EXPECT_EQ(
        r.out,
        std::string("\ntq_set_realspace_box():\nReal space refinement box:"
                    "[   0:   8    1:   7    2:   6]is not covered by the suppiled map boundary:") +
            c.shown);
  }
}

// Covers the ways in which the box cannot be computed at all: no atom to enclose, or one of the
// records it reads is gone.
TEST_F(RealSpaceBox, NoRefinedAtomOrMissingRecordStops) {
  const char* const name = "tq_set_realspace_box():";
  // The first row freezes atoms 0 and 1. Atom 2 is already frozen with B and occupancy unrefined,
  // so no atom is left. Each other row deletes a single record and expects the message that names
  // it, and the endings of these messages differ in their full stops and spaces.
  const MissingCase cases[] = {
      {"no refined atom",
       [] { tq_get_molsys()->frzat->frozen[0] = tq_get_molsys()->frzat->frozen[1] = 1; },
       [] { box(); }, name, "There is no refined atom to define the real space refinement box.\n"},
      {"record", [] { tq_delete_tqrealtarget(); }, [] { box(); }, name,
       "tqrealtarget object has not been created yet. \n"},
      {"map", [] { tq_delete_tqmap(); }, [] { box(); }, name,
       "tqmap object has not been created yet. \n"},
      {"cell", [] { tq_delete_tqcell(); }, [] { box(); }, name,
       "tqcell object has not been created yet \n"},
      {"grid", [] { tq_delete_tqgrid(); }, [] { box(); }, name,
       "tqgrid object has not been created yet \n"},
      {"molsys", [] { tq_delete_molsys(); }, [] { box(); }, name,
       "molsys object has not been created yet.\n"},
      {"atomb", [] { tq_delete_tqatomb(); }, [] { box(); }, name,
       "tqatomb object has not been created yet.\n"},
      {"atomocc", [] { tq_delete_tqatomocc(); }, [] { box(); }, name,
       "tqatomocc object has not been created yet.\n"},
  };
  // Each case expects the message for its own missing piece, so a deletion made for one case must
  // not carry over into the next.
  for (const auto& c : cases) expect_missing_record_stop(c);
}

}  // namespace
