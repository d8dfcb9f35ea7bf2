// Resolution limits and reflection-rejection settings.
#include "spg_test_util.hpp"

namespace {

// The checker rewrites the limits inside the record, so each row sets them, runs the checker and
// reads the same record back. An unset low limit becomes 99999, while an unset high limit becomes
// 0.
TEST_F(CrystalTest, ResolutionCheckerDefaults) {
  struct Case {
    float high, low;
    // Compared exactly, without a tolerance. The wanted 1.8f is a float widened to double, just as
    // the input is; a plain 1.8 would be a different number and fail.
    double want_high, want_low;
  } cases[] = {
      {0, 0, 0, 99999},  // no RESO: all data
      {0, 20, 0, 20},    // only a low limit: kept as given
      {1.8f, 8, 1.8f, 8},
      {1e-12f, 0, 0, 99999},  // below the threshold counts as unset
  };
  for (const Case& c : cases) {
    tq_set_tqresol_resol(c.high, c.low);
    tq_run_tqresol_checker();
    EXPECT_EQ(tq_get_tqresol()->high_res, c.want_high);
    EXPECT_EQ(tq_get_tqresol()->low_res, c.want_low);
  }
  tq_set_tqresol_resol(2.5f, 40);
  EXPECT_EQ(captured([] { tq_print_tqresol(); }),
            " High resoltion: 2.500000 \n Low resoltion: 40.000000 \n");
}

TEST_F(CrystalTest, RejectionSettersAndPrint) {
  // Points at the record the setters change, so later calls show through r without fetching it
  // again.
  tqrefreject* r = tq_get_tqrefreject();
  EXPECT_EQ(r->F_cut, 0);
  EXPECT_EQ(r->I_cut, 0);
  EXPECT_EQ(r->Fsig, -99999.0);
  EXPECT_EQ(r->Fo_min, 1.0);
  EXPECT_EQ(captured([] { tq_print_tqrefreject(); }), "");
  tq_set_tqrefreject_Fsig(2.0);
  EXPECT_EQ(r->F_cut, 1);
  // Setting the sigma cutoff leaves the rms one unset, which is why the print below has a single
  // line.
  EXPECT_EQ(r->Frms, -99999.0);
  EXPECT_EQ(captured([] { tq_print_tqrefreject(); }), "Amplitude-based sigma cutoff: 2.000000 \n");
  tq_set_tqrefreject_Frms(3.0);
  tq_set_tqrefreject_Irms(4.0);
  EXPECT_EQ(r->I_cut, 1);
  EXPECT_EQ(r->Isig, -99999.0);
  tq_set_tqrefreject_Isig(1.5);
  tq_set_tqrefreject_Fo_min(0.5);
  EXPECT_EQ(r->Fo_min, 0.5);
  // The order of the lines is fixed by the print, not by the calls: Irms was set before Isig but
  // comes last. Fo_min is not printed.
  EXPECT_EQ(captured([] { tq_print_tqrefreject(); }),
            "Amplitude-based sigma cutoff: 2.000000 \nAmplitude-based rms cutoff: 3.000000 \n"
            "Intensity-based sigma cutoff: 1.500000 \nIntensity-based rms cutoff: 4.000000 \n");
}

TEST_F(CrystalTest, TemporaryRejectionRecordsAreIndependent) {
  tqrefreject* t = tq_alloc_tqrefreject();
  EXPECT_NE(t, tq_get_tqrefreject());
  // Neither the default -99999 nor the 5.0 set next, so a write that reached the wrong record
  // would show.
  t->Fsig = 0;
  tq_set_tqrefreject_Fsig(5.0);
  EXPECT_EQ(t->Fsig, 0.0);
  EXPECT_EQ(t->F_cut, 0);
  EXPECT_EQ(t->Fo_min, 1.0);
  tq_free_tqrefreject(t);
  tq_free_tqrefreject(nullptr);
  // Freeing the temporary record must leave the engine's own one usable and unchanged.
  EXPECT_EQ(tq_get_tqrefreject()->Fsig, 5.0);
}

TEST_F(CrystalTest, MissingResolutionAndRejectionMessages) {
  tq_delete_tqresol();
  tq_delete_tqrefreject();
  tq_delete_tqresol();  // nothing to delete: no error
  struct Case {
    void (*call)();
    // Matched as a regular expression, hence the escaped parentheses.
    const char* message;
  } cases[] = {
      {[] { tq_set_tqresol_resol(1, 2); },
       "tq_set_tqresol_resol\\(\\):\n Resolution object has not been created yet.\n"},
      {[] { tq_run_tqresol_checker(); },
       "tq_run_tqresol_checker\\(\\):\n Resolution object has not been created yet.\n"},
      {[] { tq_set_tqrefreject_Fsig(1); },
       "tq_set_tqrefreject_Fsig\\(\\):\n Reflection rejection schema object has not been created "
       "yet\n"},
      {[] { tq_set_tqrefreject_Frms(1); },
       "tq_set_tqrefreject_Frms\\(\\):\n Reflection rejection schema object has not been created "
       "yet\n"},
      {[] { tq_set_tqrefreject_Isig(1); },
       "tq_set_tqrefreject_Isig\\(\\):\n Reflection rejection schema object has not been created "
       "yet\n"},
      {[] { tq_set_tqrefreject_Irms(1); },
       "tq_set_tqrefreject_Irms\\(\\):\n Reflection rejection schema object has not been created "
       "yet\n"},
      {[] { tq_set_tqrefreject_Fo_min(1); },
       "tq_set_tqrefreject_Fo_min\\(\\):\n tqrefreject object has not been created yet\n"},
      {[] { tq_print_tqrefreject(); },
       "Tolvek: Reflection rejection schema object has not been created yet\n"},
  };
  for (const Case& c : cases) EXPECT_FATAL(c.call(), c.message);
}

}  // namespace
