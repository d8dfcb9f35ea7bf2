// Records of the minimisers, the likelihood parameters, the phase-probability
// tables, scaling and the Wilson plot: defaults, setters, destroyers,
// missing-record messages and print formats.
#include <cstring>

#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "scaling/scaling.hpp"

namespace {

using ScalingRecords = EngineTest;

// Each row names a record and a field, reads the live value and gives the value it must hold in a
// freshly made engine. A pointer field goes through present(), and the expected 0 stands for a
// pointer that is not set yet. A changed default in a creator has to be changed here too.
TEST_F(ScalingRecords, DefaultsAfterEngineCreation) {
  // Integers are cast to double so that one row type serves flags, counts and real numbers; values
  // of this size convert without loss. The getters sit inside the lambdas, so a record is looked
  // up when its row is evaluated and not when the table is built.
  const DefaultCase cases[] = {
      {"tqminimizer", "space", [] { return double(tq_get_tqminimizer()->space); }, 1},
      {"tqminimizer", "method", [] { return double(tq_get_tqminimizer()->method); }, 1},
      {"tqminimizer", "nrepeat", [] { return double(tq_get_tqminimizer()->nrepeat); }, 1},
      {"tqminimizer", "maxcyc", [] { return double(tq_get_tqminimizer()->maxcyc); }, 0},
      {"tqminimizer", "rcut", [] { return tq_get_tqminimizer()->rcut; }, 0.05},
      {"tqminimizer", "nprint", [] { return double(tq_get_tqminimizer()->nprint); }, 1},
      {"tqminimizer", "need_xyz_min", [] { return double(tq_get_tqminimizer()->need_xyz_min); }, 0},
      {"tqminimizer", "need_temp_min", [] { return double(tq_get_tqminimizer()->need_temp_min); },
       0},
      {"tqminimizer", "need_occ_min", [] { return double(tq_get_tqminimizer()->need_occ_min); }, 0},
      {"tqminimizer", "scale_method", [] { return double(tq_get_tqminimizer()->scale_method); }, 2},
      {"tqminimizer", "nxfreq", [] { return double(tq_get_tqminimizer()->nxfreq); }, 0},
      {"tqminimizer", "bad_grad_cutoff", [] { return tq_get_tqminimizer()->bad_grad_cutoff; },
       10000.0},
      {"tqminimizer", "xray_reduced_factor",
       [] { return tq_get_tqminimizer()->xray_reduced_factor; }, 100.0},
      {"tqminimizer", "rmsdonly", [] { return double(tq_get_tqminimizer()->rmsdonly); }, 0},
      {"tqminimizer", "cg.initstepsize", [] { return tq_get_tqminimizer()->cg->initstepsize; },
       0.05},
      {"tqminimizer", "cg.maxstepsize", [] { return tq_get_tqminimizer()->cg->maxstepsize; }, 1.0},
      {"tqminimizer", "cg.maxstepinlinesearch",
       [] { return double(tq_get_tqminimizer()->cg->maxstepinlinesearch); }, 5},
      {"tqminimizer", "tn.fullfreq", [] { return double(tq_get_tqminimizer()->tn->fullfreq); }, 10},
      {"tqminimizer", "tn.hscale", [] { return double(tq_get_tqminimizer()->tn->hscale); }, 60},
      {"tqminimizer", "tn.work[3]", [] { return present(tq_get_tqminimizer()->tn->work[3]); }, 0},
      {"tqminimizer", "sd.initstepsize", [] { return tq_get_tqminimizer()->sd->initstepsize; },
       0.05},
      {"tqminimizer", "sd.maxstepsize", [] { return tq_get_tqminimizer()->sd->maxstepsize; }, 1.0},
      {"tqminparm", "initstepsize", [] { return tq_get_tqminparm()->initstepsize; }, 0.05},
      {"tqminparm", "maxstepsize", [] { return tq_get_tqminparm()->maxstepsize; }, 1.0},
      {"tqminparm", "maxstepinlinesearch",
       [] { return double(tq_get_tqminparm()->maxstepinlinesearch); }, 5},
      {"tqminparm", "unused", [] { return tq_get_tqminparm()->unused; }, -1.0},
      {"tqml", "method", [] { return double(tq_get_tqml()->method); }, 1},
      {"tqml", "minimizer", [] { return double(tq_get_tqml()->minimizer); },
       TQ_ML_MINIMIZER_DEFAULT},
      {"tqml", "ncyc", [] { return double(tq_get_tqml()->ncyc); }, 3},
      {"tqml", "sigmaA_wc_ncyc", [] { return double(tq_get_tqml()->sigmaA_wc_ncyc); }, 20},
      {"tqml", "dataset", [] { return double(tq_get_tqml()->dataset); }, 2},
      {"tqml", "update", [] { return double(tq_get_tqml()->update); }, 1},
      {"tqmlbin", "nbin", [] { return double(tq_get_tqml()->tqmlbin->nbin); }, 50},
      {"tqmlbin", "current_bin", [] { return double(tq_get_tqml()->tqmlbin->current_bin); },
       -99999},
      {"tqmlbin", "sigmaA_wc_newton_ncyc",
       [] { return double(tq_get_tqml()->tqmlbin->sigmaA_wc_newton_ncyc); }, 20},
      {"tqmlbin", "range", [] { return present(tq_get_tqml()->tqmlbin->range); }, 0},
      {"tqmlbin", "sigmaA", [] { return present(tq_get_tqml()->tqmlbin->sigmaA); }, 0},
      {"tqmlcon", "npoly", [] { return double(tq_get_tqml()->tqmlcon->npoly); }, 0},
      {"tqmlcon", "a", [] { return present(tq_get_tqml()->tqmlcon->a); }, 0},
      {"tqmlcon", "k", [] { return tq_get_tqml()->tqmlcon->k; }, 0.0},
      {"tqmlcon", "Bsol", [] { return tq_get_tqml()->tqmlcon->Bsol; }, 0.0},
      {"tqmlcon", "k_bound[0]", [] { return tq_get_tqml()->tqmlcon->k_bound[0]; }, 0.0001},
      {"tqmlcon", "k_bound[1]", [] { return tq_get_tqml()->tqmlcon->k_bound[1]; }, 99999.0},
      {"tqmlcon", "B_bound[0]", [] { return tq_get_tqml()->tqmlcon->B_bound[0]; }, -30.0},
      {"tqmlcon", "B_bound[1]", [] { return tq_get_tqml()->tqmlcon->B_bound[1]; }, 300.0},
      {"tqmlcon", "ksol_bound[1]", [] { return tq_get_tqml()->tqmlcon->ksol_bound[1]; }, 0.999},
      {"tqmlcon", "Bsol_bound[1]", [] { return tq_get_tqml()->tqmlcon->Bsol_bound[1]; }, 300.0},
      {"tqmlcon", "k_part_bound[0]", [] { return tq_get_tqml()->tqmlcon->k_part_bound[0]; }, 0.0},
      {"tqmlcon", "B_part_bound[0]", [] { return tq_get_tqml()->tqmlcon->B_part_bound[0]; }, -30.0},
      {"tqmlcon", "refine_k", [] { return double(tq_get_tqml()->tqmlcon->refine_k); }, 0},
      {"tqmlcon", "babinet", [] { return double(tq_get_tqml()->tqmlcon->babinet); }, 0},
      {"tqprobint", "nangle", [] { return double(tq_get_tqprobint()->nangle); }, 360},
      {"tqprobint", "angle_step", [] { return tq_get_tqprobint()->angle_step; }, -99999.0},
      {"tqprobint", "exp_range", [] { return tq_get_tqprobint()->exp_range; }, 40.0},
      {"tqprobint", "exp_npoint", [] { return tq_get_tqprobint()->exp_npoint; }, 100000.0},
      {"tqprobint", "exp_step", [] { return tq_get_tqprobint()->exp_step; }, -99999.0},
      {"tqprobint", "exp_inv_step", [] { return tq_get_tqprobint()->exp_inv_step; }, -99999.0},
      {"tqprobint", "cos_tab", [] { return present(tq_get_tqprobint()->cos_tab); }, 0},
      {"tqscale", "ncyc", [] { return double(tq_get_tqscale()->ncyc); }, 200},
      {"tqscale", "nrepeat", [] { return double(tq_get_tqscale()->nrepeat); }, 2},
      {"tqscale", "minimizer", [] { return double(tq_get_tqscale()->minimizer); }, 1},
      {"tqscale", "method", [] { return double(tq_get_tqscale()->method); }, 3},
      {"tqscale", "ref_set", [] { return double(tq_get_tqscale()->ref_set); }, 0},
      {"tqscale", "babinet", [] { return double(tq_get_tqscale()->babinet); }, 0},
      {"tqscale", "cutoff", [] { return tq_get_tqscale()->cutoff; }, 0.001},
      {"tqscale", "need_k_overall_scale",
       [] { return double(tq_get_tqscale()->need_k_overall_scale); }, 1},
      {"tqscale", "need_iso_b_overall_scale",
       [] { return double(tq_get_tqscale()->need_iso_b_overall_scale); }, 1},
      {"tqscale", "need_iso_k1_overall_scale",
       [] { return double(tq_get_tqscale()->need_iso_k1_overall_scale); }, 0},
      {"tqscale", "need_aniso_u_overall_scale",
       [] { return double(tq_get_tqscale()->need_aniso_u_overall_scale); }, 0},
      {"tqscale", "fit_k_overall_scale",
       [] { return double(tq_get_tqscale()->fit_k_overall_scale); }, 0},
      {"tqscale", "overall_k", [] { return tq_get_tqscale()->overall_k; }, 0.0},
      {"tqscale", "overall_b1", [] { return tq_get_tqscale()->overall_b1; }, 200.0},
      {"tqscale", "overall_u_aniso[5]", [] { return tq_get_tqscale()->overall_u_aniso[5]; }, 0.0},
      {"tqscale", "overall_b_min", [] { return tq_get_tqscale()->overall_b_min; }, -200.0},
      {"tqscale", "overall_b_max", [] { return tq_get_tqscale()->overall_b_max; }, 300.0},
      {"tqscale", "overall_k1_min", [] { return tq_get_tqscale()->overall_k1_min; }, -100.0},
      {"tqscale", "overall_k1_max", [] { return tq_get_tqscale()->overall_k1_max; }, 100.0},
      {"tqscale", "overall_b1_min", [] { return tq_get_tqscale()->overall_b1_min; }, -200.0},
      {"tqscale", "part_b_max", [] { return tq_get_tqscale()->part_b_max; }, 300.0},
      {"tqscale", "reso", [] { return tq_get_tqscale()->reso; }, 6.0},
      {"tqscale", "bulk_reso", [] { return tq_get_tqscale()->bulk_reso; }, 0.0},
      {"tqscale", "nscale_ref", [] { return double(tq_get_tqscale()->nscale_ref); }, 0},
      {"tqscale", "multi_done", [] { return double(tq_get_tqscale()->multi_done); }, 0},
      {"tqscale", "ls_scale_factor", [] { return present(tq_get_tqscale()->ls_scale_factor); }, 0},
      {"tqscale", "update_overallscale",
       [] { return double(tq_get_tqscale()->update_overallscale); }, 1},
      {"tqscale", "dataset", [] { return double(tq_get_tqscale()->dataset); }, 2},
      {"tqwilson", "nbin", [] { return double(tq_get_tqwilson()->nbin); }, 50},
      {"tqwilson", "reso_high", [] { return tq_get_tqwilson()->reso_high; }, 0.0},
      {"tqwilson", "reso_low", [] { return tq_get_tqwilson()->reso_low; }, 3.0},
      {"tqwilson", "scale_high", [] { return tq_get_tqwilson()->scale_high; }, 0.0},
      {"tqwilson", "scale_low", [] { return tq_get_tqwilson()->scale_low; }, 3.0},
      {"tqwilson", "B", [] { return tq_get_tqwilson()->B; }, 0.0},
      {"tqwilson", "K", [] { return tq_get_tqwilson()->K; }, 0.0},
      {"tqwilson", "plotfile", [] { return present(tq_get_tqwilson()->plotfile); }, 0},
  };
  // The bounds come from the array itself, so an added row is checked without a count to keep in
  // step.
  expect_defaults(std::begin(cases), std::end(cases));
}

// Runs the creator and destroyer of the six top-level records through one shared check, then does
// the same by hand for the two sub-records, which hang from tqml and have no getter in the table.
TEST_F(ScalingRecords, DestroyerClearsSlotAndCreatorRefillsIt) {
  // The getters return different pointer types, so each is wrapped in a lambda that casts to const
  // void*; only the address matters here, not the contents.
  const SlotLifeCase cases[] = {
      {"tqminimizer", tq_new_tqminimizer, tq_delete_tqminimizer,
       [] { return (const void*)tq_get_tqminimizer(); }},
      {"tqminparm", tq_new_tqminparm, tq_delete_tqminparm,
       [] { return (const void*)tq_get_tqminparm(); }},
      {"tqml", tq_new_tqml, tq_delete_tqml, [] { return (const void*)tq_get_tqml(); }},
      {"tqprobint", tq_new_tqprobint, tq_delete_tqprobint,
       [] { return (const void*)tq_get_tqprobint(); }},
      {"tqscale", tq_new_tqscale, tq_delete_tqscale, [] { return (const void*)tq_get_tqscale(); }},
      {"tqwilson", tq_new_tqwilson, tq_delete_tqwilson,
       [] { return (const void*)tq_get_tqwilson(); }},
  };
  // This loop also takes tqml through its destroyer and creator, so a pointer to it is fetched
  // only afterwards; one fetched earlier could point at a freed record.
  for (const auto& c : cases) expect_slot_life(c);
  // The likelihood sub-records go and come with their own creator and
  // destroyer as well.
  tqml* ml = tq_get_tqml();
  // Only the sub-records are freed here. The parent stays, which is why ml can still be read below
  // to see that both of its pointers were reset to null and not left dangling.
  tq_delete_tqml_tqmlbin();
  tq_delete_tqml_tqmlcon();
  EXPECT_EQ(ml->tqmlbin, nullptr);
  EXPECT_EQ(ml->tqmlcon, nullptr);
  // The slot is already empty, so this second call shows that the destroyer accepts a null
  // sub-record. One that followed the pointer without a test would crash here.
  tq_delete_tqml_tqmlbin();
  // The creators take no argument: they find the parent through the engine and hang the new record
  // on it, so the same ml sees them again.
  tq_new_tqml_tqmlbin();
  tq_new_tqml_tqmlcon();
  // 50 bins and an upper B bound of 300 are the values of the defaults table. The sub-record
  // creators must therefore fill in the defaults themselves and not leave that to tq_new_tqml.
  EXPECT_EQ(ml->tqmlbin->nbin, 50);
  EXPECT_EQ(ml->tqmlcon->B_bound[1], 300.0);
}

// Tables made for more bins or partitions than are current now are still
// freed whole.
TEST_F(ScalingRecords, DestroyersFreeWithTheStoredLengths) {
  // The baseline is taken while the records of the fixture exist and before this test allocates
  // anything. The end of the test rebuilds the same records, so any difference then comes from a
  // block that was not given back or was counted wrongly.
  const auto base = tq_get_xmalloc_block_count();
  const auto base_bytes = tq_get_xmalloc_current_bytes();
  tqmlbin* mb = tq_get_tqml()->tqmlbin;
  // nrefl_table stores how many rows refl was made with, apart from nbin, which may shrink later.
  // The destroyer has to loop over this number.
  mb->nrefl_table = 4;
  mb->refl = static_cast<int**>(xmalloc(4 * sizeof(int*), "t"));
  // Four separate rows are allocated. With nbin lowered to 2 below, a destroyer that looped over
  // nbin would free rows 0 and 1 and leave rows 2 and 3 behind, two blocks above the baseline.
  for (int b = 0; b < 4; ++b) mb->refl[b] = static_cast<int*>(xmalloc(8, "t"));
  mb->nbin = 2;  // the set-up dropped two empty bins
  // 64 bytes are four rows of two doubles, still the size for four bins although nbin now says 2.
  // These flat arrays are single blocks, so freeing them needs no length.
  mb->range = static_cast<double(*)[2]>(xmalloc(64, "t"));
  mb->nref = static_cast<int*>(xmalloc(16, "t"));
  // The two-dimensional arrays come from the engine's own allocator, with 2 as the first dimension
  // to agree with the lowered nbin. They have to be released in the way that matches that
  // allocator.
  mb->sigmaA = tq_new_2d_double_array(2, 4, "t");
  mb->sigmaA_save = tq_new_2d_double_array(2, 4, "t");
  mb->sigmaA_wc_save = static_cast<double*>(xmalloc(32, "t"));
  mb->b_work = static_cast<double*>(xmalloc(16, "t"));
  tqmlcon* mc = tq_get_tqml()->tqmlcon;
  // Only some of the arrays of this record are filled; the others keep the null they were created
  // with. The destroyer must cope with any such mix, since arrays are made at different times.
  mc->a = static_cast<double*>(xmalloc(32, "t"));
  mc->a_save = static_cast<double*>(xmalloc(32, "t"));
  mc->refine_B_part = static_cast<int*>(xmalloc(8, "t"));
  mc->k_part_save = static_cast<double*>(xmalloc(16, "t"));
  tqscale* sc = tq_get_tqscale();
  // The number of rows in ls_scale_factor is kept beside it. It cannot be taken from the partition
  // record, which is deleted further down before tqscale is.
  sc->nls_scale_factor = 3;
  sc->ls_scale_factor = static_cast<double**>(xmalloc(3 * sizeof(double*), "t"));
  // The middle row is left null on purpose of the check: the destroyer must pass over it and go
  // on. One that took the first null as the end of the table would leave row 2 allocated.
  for (int p = 0; p < 3; ++p)
    sc->ls_scale_factor[p] = p == 1 ? nullptr : static_cast<double*>(xmalloc(80, "t"));
  // 12 bytes are three ints and the 24 bytes of part_b three doubles, one for each of three
  // partitions, while the engine's current partition count plays no part in their release.
  sc->need_part_b_scale = static_cast<int*>(xmalloc(12, "t"));
  sc->fit_part_k_scale = static_cast<int*>(xmalloc(12, "t"));
  sc->part_b = static_cast<double*>(xmalloc(24, "t"));
  sc->bulk_ref = static_cast<int*>(xmalloc(40, "t"));
  tqprobint* pi = tq_get_tqprobint();
  // One double is enough, because only the release of the tables is tested. The record still says
  // 360 angles, so these short tables must not be used for a calculation.
  pi->sin2_tab = static_cast<double*>(xmalloc(8, "t"));
  pi->exp_tab = static_cast<double*>(xmalloc(8, "t"));
  // Work slots are filled independently of each other. Filling slot 2 alone checks that each slot
  // is looked at and freed on its own.
  tq_get_tqminimizer()->tn->work[2] = static_cast<double*>(xmalloc(8, "t"));
  // The record owns its plot file name, so the name is put on the heap like the other blocks; a
  // string literal here could not be freed by the destroyer.
  tq_get_tqwilson()->plotfile = static_cast<char*>(xmalloc(9, "pwc_plotfile"));
  // The partition record has gone: the destroyers must not need it.
  tq_delete_tqsyspart();
  // No separate call is made for tqmlbin and tqmlcon: deleting tqml has to free both sub-records
  // together with the arrays hung on them, or the counts at the end would not balance.
  tq_delete_tqml();
  tq_delete_tqscale();
  tq_delete_tqprobint();
  tq_delete_tqminimizer();
  tq_delete_tqwilson();
  // The seven deleted records are made again, the partition record first, because the baseline
  // counted them. Comparing without them would show fewer blocks and could hide a leak.
  tq_new_tqsyspart();
  tq_new_tqml();
  tq_new_tqscale();
  tq_new_tqprobint();
  tq_new_tqminimizer();
  tq_new_tqwilson();
  // Both totals are compared: the block count shows a forgotten or doubly counted block, and the
  // byte count shows an error in the sizes even when the number of blocks agrees.
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base_bytes);
}

// The minimiser values differ from the defaults, so a setter that did nothing is noticed. The cg
// and sd steps also differ from each other (0.1 and 0.3, 2.0 and 3.0), which shows a setter that
// writes into the wrong sub-record.
TEST_F(ScalingRecords, SettersStoreTheirValues) {
  tq_set_minimizer_space(2);
  tq_set_minimizer_rmsdonly(1);
  tq_set_minimizer_method(3);
  tq_set_minimizer_maxcyc(40);
  tq_set_minimizer_nrepeat(4);
  tq_set_minimizer_nprint(5);
  // A negative cutoff is stored as given; the setter does no range check. The same holds for the
  // larger method numbers used here.
  tq_set_minimizer_bad_grad_cutoff(-1.5);
  tq_set_minimizer_xray_reduced_factor(7.0);
  tq_set_minimizer_nxfreq(6);
  tq_set_minimizer_scale_method(9);
  tq_set_minimizer_rcut(0.2);
  int one = 1;
  // This form takes the address of an int and stores the value found there. The plain form, which
  // takes the value itself, is tested further down by setting the flag back to 0.
  tq_set_minimizer_need_xyz_min_ref(&one);
  tq_set_minimizer_need_temp_min(1);
  tq_set_minimizer_need_occ_min(1);
  tq_set_cgminimizer_initstepsize(0.1);
  tq_set_cgminimizer_maxstepsize(2.0);
  tq_set_cgminimizer_maxstepinlinesearch(8);
  tq_set_sdminimizer_initstepsize(0.3);
  tq_set_sdminimizer_maxstepsize(3.0);
  tq_set_tnminimizer_fullfreq(11);
  tq_set_tnminimizer_hscale(61);
  // The setters change the record in place, so one pointer fetched after them is enough, and it
  // also sees the later change of need_xyz_min.
  const tqminimizer* mz = tq_get_tqminimizer();
  EXPECT_EQ(mz->space, 2);
  EXPECT_EQ(mz->rmsdonly, 1);
  EXPECT_EQ(mz->method, 3);
  EXPECT_EQ(mz->maxcyc, 40);
  EXPECT_EQ(mz->nrepeat, 4);
  EXPECT_EQ(mz->nprint, 5);
  EXPECT_EQ(mz->bad_grad_cutoff, -1.5);
  EXPECT_EQ(mz->xray_reduced_factor, 7.0);
  EXPECT_EQ(mz->nxfreq, 6);
  EXPECT_EQ(mz->scale_method, 9);
  // Exact comparison is right for these doubles: the literal is stored without arithmetic. A field
  // narrowed to float would fail here, since 0.2 has no exact binary form.
  EXPECT_EQ(mz->rcut, 0.2);
  EXPECT_EQ(mz->need_xyz_min, 1);
  EXPECT_EQ(mz->need_temp_min, 1);
  EXPECT_EQ(mz->need_occ_min, 1);
  EXPECT_EQ(mz->cg->initstepsize, 0.1);
  EXPECT_EQ(mz->cg->maxstepsize, 2.0);
  EXPECT_EQ(mz->cg->maxstepinlinesearch, 8);
  EXPECT_EQ(mz->sd->initstepsize, 0.3);
  EXPECT_EQ(mz->sd->maxstepsize, 3.0);
  EXPECT_EQ(mz->tn->fullfreq, 11);
  EXPECT_EQ(mz->tn->hscale, 61);
  tq_set_minimizer_need_xyz_min(0);
  EXPECT_EQ(mz->need_xyz_min, 0);

  // The setter keeps whatever it is given, but the getter reports only 1 and 2 as they are and
  // turns the rest into 0. For example, space 3 comes back as 0, and so does -1.
  const struct { int space, reported; } spaces[] = {{1, 1}, {2, 2}, {3, 0}, {0, 0}, {-1, 0}};
  for (const auto& s : spaces) {
    tq_set_minimizer_space(s.space);
    // -7 is not an expected result in any row, so a getter that returned without writing to out
    // would be caught, also in the rows that expect 0.
    int out = -7;
    tq_get_minimization_space(&out);
    EXPECT_EQ(out, s.reported) << s.space;
  }

  tq_set_tqml_ncyc(5);
  tq_set_tqml_nbin(20);
  tq_set_tqml_dataset(3);
  tq_set_tqml_minimizer(2);
  tq_set_tqml_method(2);
  // update is 1 by default, so it is cleared first; otherwise the check below would pass even if
  // tq_set_update_ml_on did nothing.
  tq_get_tqml()->update = 0;
  tq_set_update_ml_on();
  tq_on_tqml_babinet();
  const tqml* ml = tq_get_tqml();
  EXPECT_EQ(ml->ncyc, 5);
  // The setter is called on the likelihood record, but the bin count is stored one level down, in
  // tqmlbin. Its destroyer does not depend on this number for the reflection rows.
  EXPECT_EQ(ml->tqmlbin->nbin, 20);
  EXPECT_EQ(ml->dataset, 3);
  EXPECT_EQ(ml->minimizer, 2);
  EXPECT_EQ(ml->method, 2);
  EXPECT_EQ(ml->update, 1);
  EXPECT_EQ(ml->tqmlcon->babinet, 1);  // the flag lives in the continuous set
  tq_off_tqml_babinet();
  EXPECT_EQ(ml->tqmlcon->babinet, 0);

  tq_set_tqscale_ncyc(10);
  tq_set_tqscale_nrepeat(3);
  tq_set_tqscale_reso(4.5);
  tq_set_tqscale_cutoff(1e-4);
  tq_set_tqscale_method(4);
  tq_set_tqscale_dataset(1);
  tq_set_tqscale_minimizer(3);
  const tqscale* sc = tq_get_tqscale();
  EXPECT_EQ(sc->ncyc, 10);
  EXPECT_EQ(sc->nrepeat, 3);
  EXPECT_EQ(sc->reso, 4.5);
  EXPECT_EQ(sc->cutoff, 1e-4);
  EXPECT_EQ(sc->method, 4);
  EXPECT_EQ(sc->dataset, 1);
  EXPECT_EQ(sc->minimizer, 3);
  tq_on_tqscale_babinet();
  // One call switches three flags together. Each is 0 or 1, so a sum of 3 means that all are on,
  // and the sum of 0 after the off call means that none was left behind.
  EXPECT_EQ(sc->need_iso_k1_overall_scale + sc->need_iso_b1_overall_scale + sc->babinet, 3);
  tq_off_tqscale_babinet();
  EXPECT_EQ(sc->need_iso_k1_overall_scale + sc->need_iso_b1_overall_scale + sc->babinet, 0);
  // The anisotropic U and the isotropic B are alternatives: switching one on switches the other
  // off. The off call is a true reversal, since it also turns the isotropic B on again.
  tq_on_tqscale_ansio();
  EXPECT_EQ(sc->need_aniso_u_overall_scale, 1);
  EXPECT_EQ(sc->need_iso_b_overall_scale, 0);
  tq_off_tqscale_ansio();
  EXPECT_EQ(sc->need_aniso_u_overall_scale, 0);
  EXPECT_EQ(sc->need_iso_b_overall_scale, 1);
  // Cleared first for the same reason as the likelihood flag: its default is already 1.
  tq_get_tqscale()->update_overallscale = 0;
  tq_set_update_overallscale_on();
  EXPECT_EQ(sc->update_overallscale, 1);
}

// Each row gives a label, a step that removes a record, the call that must then stop, the function
// name that heads the output and the message under it. A new setter needs a row here with its own
// name in the heading.
TEST_F(ScalingRecords, MissingRecordMessages) {
  auto no_mini = [] { tq_delete_tqminimizer(); };
  // The wording is not uniform between the records: this text and the tqscale one end in a space
  // before the newline, while the likelihood one ends in a full stop. They have to be kept exactly
  // as the engine prints them.
  const char* const kMini = "The minimizer system has not been created yet \n";
  auto no_ml = [] { tq_delete_tqml(); };
  const char* const kMl = "ML object has not been created yet.\n";
  auto no_scale = [] { tq_delete_tqscale(); };
  const char* const kScale = "tqscale object has not been created \n";
  // Gives the two calls that take an address something valid to point at, so that the missing
  // record is the only reason to stop. Their lambdas capture by reference because of it.
  int i = 0;
  // Three kinds of row stand out. The space getter has a message of its own, the two sub-record
  // creators fail for want of their parent tqml, and the print row removes tqsyspart instead of
  // tqscale, because printing needs the partition count.
  const MissingCase cases[] = {
      {"space", no_mini, [] { tq_set_minimizer_space(1); }, "tq_set_minimizer_space():", kMini},
      {"rmsdonly", no_mini, [] { tq_set_minimizer_rmsdonly(1); },
       "tq_set_minimizer_rmsdonly():", kMini},
      {"bad grad", no_mini, [] { tq_set_minimizer_bad_grad_cutoff(1); },
       "tq_set_minimizer_bad_grad_cutoff():", kMini},
      {"xyz ref", no_mini, [&] { tq_set_minimizer_need_xyz_min_ref(&i); },
       "tq_set_minimizer_need_xyz_min_ref():", kMini},
      {"cg step", no_mini, [] { tq_set_cgminimizer_initstepsize(1); },
       "tq_set_cgminimizer_initstepsize():", kMini},
      {"sd step", no_mini, [] { tq_set_sdminimizer_maxstepsize(1); },
       "tq_set_sdminimizer_maxstepsize():", kMini},
      {"tn hscale", no_mini, [] { tq_set_tnminimizer_hscale(1); },
       "tq_set_tnminimizer_hscale():", kMini},
      {"get space", no_mini, [&] { tq_get_minimization_space(&i); },
       "tq_get_minimization_space():", "tqminimizer object has not been created yet \n"},
      {"ml ncyc", no_ml, [] { tq_set_tqml_ncyc(1); }, "tq_set_tqml_ncyc():", kMl},
      {"ml nbin", no_ml, [] { tq_set_tqml_nbin(1); }, "tq_set_tqml_nbin():", kMl},
      {"ml babinet on", no_ml, [] { tq_on_tqml_babinet(); }, "tq_on_tqml_babinet():", kMl},
      {"ml babinet off", no_ml, [] { tq_off_tqml_babinet(); }, "tq_off_tqml_babinet():", kMl},
      {"ml dataset", no_ml, [] { tq_set_tqml_dataset(1); }, "tq_set_tqml_dataset():", kMl},
      {"ml minimizer", no_ml, [] { tq_set_tqml_minimizer(1); }, "tq_set_tqml_minimizer():", kMl},
      {"ml method", no_ml, [] { tq_set_tqml_method(1); }, "tq_set_tqml_method():", kMl},
      {"ml update", no_ml, [] { tq_set_update_ml_on(); }, "tq_set_update_ml_on():", kMl},
      {"mlbin new", no_ml, [] { tq_new_tqml_tqmlbin(); }, "tq_new_tqml_tqmlbin():", kMl},
      {"mlcon new", no_ml, [] { tq_new_tqml_tqmlcon(); }, "tq_new_tqml_tqmlcon():", kMl},
      {"scale ncyc", no_scale, [] { tq_set_tqscale_ncyc(1); }, "tq_set_tqscale_ncyc():", kScale},
      {"scale nrepeat", no_scale, [] { tq_set_tqscale_nrepeat(1); },
       "tq_set_tqscale_nrepeat():", kScale},
      {"scale reso", no_scale, [] { tq_set_tqscale_reso(1); }, "tq_set_tqscale_reso():", kScale},
      {"scale cutoff", no_scale, [] { tq_set_tqscale_cutoff(1); },
       "tq_set_tqscale_cutoff():", kScale},
      {"scale method", no_scale, [] { tq_set_tqscale_method(1); },
       "tq_set_tqscale_method():", kScale},
      {"scale dataset", no_scale, [] { tq_set_tqscale_dataset(1); },
       "tq_set_tqscale_dataset():", kScale},
      {"scale minimizer", no_scale, [] { tq_set_tqscale_minimizer(1); },
       "tq_set_tqscale_minimizer():", kScale},
      {"scale babinet on", no_scale, [] { tq_on_tqscale_babinet(); },
       "tq_on_tqscale_babinet():", kScale},
      {"scale babinet off", no_scale, [] { tq_off_tqscale_babinet(); },
       "tq_off_tqscale_babinet():", kScale},
      {"scale ansio on", no_scale, [] { tq_on_tqscale_ansio(); }, "tq_on_tqscale_ansio():", kScale},
      {"scale ansio off", no_scale, [] { tq_off_tqscale_ansio(); },
       "tq_off_tqscale_ansio():", kScale},
      {"scale update", no_scale, [] { tq_set_update_overallscale_on(); },
       "tq_set_update_overallscale_on():", kScale},
      {"scale print", [] { tq_delete_tqsyspart(); }, [] { tq_print_tqscale(); },
       "tq_print_tqscale():", "tqsyspart object has not been created yet.\n"},
  };
  for (const auto& c : cases) expect_missing_record_stop(c);
}

// Output is compared character by character, including the spaces before the newlines. Each print
// runs through run_in_child, which sees the records as this test has set them up to that point.
TEST_F(ScalingRecords, PrintFormats) {
  // Fresh records have no partitions, so the listing ends after the anisotropic line. The 200 for
  // b1 is the creator's default, not a fitted value.
  EXPECT_EQ(run_in_child([] { tq_print_tqscale(); }).out,
            "overall scale factor k : 0.000000 \n"
            "overall scale factor b : 0.000000 \n"
            "overall scale factor k1: 0.000000 \n"
            "overall scale factor b1: 200.000000 \n"
            "overall anisotropic U  : 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000\n");
  tqscale* sc = tq_get_tqscale();
  sc->overall_k = 1.25;
  sc->overall_b = -3.5;
  // The printed numbers are four times the stored ones: 0.5 appears as 2.000000 and -0.125 as
  // -0.500000. All six values are exact in binary, so no rounding blurs the factor.
  const double u[6] = {0.5, 0.25, -0.125, 0, 1, 2};
  // sizeof u is the size of the whole local array, six doubles, and must not exceed the field it
  // is copied into.
  std::memcpy(sc->overall_u_aniso, u, sizeof u);
  // This npart says how many entries part_k and part_b have; the one in tqsyspart, set below, says
  // how many partitions exist now. Printing has to respect both.
  sc->npart = 2;
  // 16 bytes are two doubles, matching npart. The record owns the arrays from here on.
  sc->part_k = static_cast<double*>(xmalloc(16, "t"));
  sc->part_b = static_cast<double*>(xmalloc(16, "t"));
  sc->part_k[0] = 0.9;
  sc->part_b[0] = 12.0;
  sc->part_k[1] = 0.35;
  sc->part_b[1] = 46.0;
  tq_get_tqsyspart()->npart = 2;
  EXPECT_EQ(run_in_child([] { tq_print_tqscale(); }).out,
            "overall scale factor k : 1.250000 \n"
            "overall scale factor b : -3.500000 \n"
            "overall scale factor k1: 0.000000 \n"
            "overall scale factor b1: 200.000000 \n"
            "overall anisotropic U  : 2.000000 1.000000 -0.500000 0.000000 4.000000 8.000000\n"
            "partial structure: 0  k: 0.900000 b: 12.000000 \n"
            "partial structure: 1  k: 0.350000 b: 46.000000 \n");
  // More partitions now than the arrays were made for: only those printed.
  tq_get_tqsyspart()->npart = 5;
  // tqsyspart now says 5 but the arrays hold 2, so the listing must stop after partition 1. Going
  // by the current count alone would read past the end of both arrays.
  EXPECT_EQ(run_in_child([] { tq_print_tqscale(); }).out.find("partial structure: 2"),
            std::string::npos);
  // The partition count goes back to zero, as at the start of the test, so the remaining checks
  // are not affected by it.
  tq_get_tqsyspart()->npart = 0;

  // All arguments are passed by address, and m tells how many entries of x to print. The value is
  // rounded to five decimals, 0.123456 giving 0.12346, and the entries to three, 1234.5678 giving
  // 1234.568.
  EXPECT_EQ(run_in_child([] {
              int it = 7, m = 3;
              double v = 0.123456, x[3] = {1.0, -22.5, 1234.5678};
              tq_print_tqscale_iter(&it, &m, &v, x);
            }).out,
            "    7     0.12346      1.000   -22.500  1234.568\n");

  // No record: silent.
  EXPECT_EQ(run_in_child([] {
              // A missing tqscale is not an error for the print function, in contrast to a missing
              // tqsyspart, which stops with a message in the table above.
              tq_delete_tqscale();
              tq_print_tqscale();
            }).out,
            "");
}

}  // namespace
