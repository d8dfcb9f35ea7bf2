// The refinement checkers: what they build, the rebuild flags they raise
// every time, and the records they require, in their order.
#include <string>

#include "crystal/fft.hpp"
#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"

namespace {

using Checkers = EngineTest;

const char* const kModel = "XMOL\nHYDR NO\nXEND\n";
const char* const kPartition = "XPAR\nPART 1 ALLATOM\nXEND\n";

// The coid pairs map the file's columns FP, SIGFP and FREE to FOBS, SIGF and TEST; the free set
// checked below is counted from that TEST array.
std::string data_section() {
  return std::string(
             "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3.0 8.0\n"
             "read refl mtz file \"") +
         TEST_DATA_DIR + "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n";
}

// The table is loaded in any case, and each switch adds one section on top. A case that leaves a
// switch off makes the checker meet a model without atoms, partitions or reflections.
void load_1cbs(bool model, bool partition, bool data) {
  load_table(model_data("1cbs.table"));
  captured([&] {
    if (model) run_sections(kModel);
    if (partition) run_sections(kPartition);
    if (data) run_sections(data_section());
  });
}

// Zeroes the flags after loading, so that a 1 found later was set by the call under test and not
// by the sections run before it.
void clear_flags() {
  tq_get_tqstructfact()->recompute_fixed = 0;
  tq_get_tqstructfact()->prefactor_stale = 0;
  tq_get_tqradcut()->update_flag = 0;
  tq_get_tqrealtarget()->need_box = 0;
  tq_get_tqrealtarget()->need_scaling = 0;
}

TEST_F(Checkers, MinimizationCheckerBuildsWhatIsMissingAndRaisesTheRebuildFlagsEveryTime) {
  load_1cbs(true, true, true);
  const tqcross* cross = tq_get_tqcross();
  // Both pointers must be null here, or finding them filled after the call would not show that the
  // checker built them. The record pointer `cross` is kept and read again after both runs.
  ASSERT_EQ(cross->order, nullptr);
  ASSERT_EQ(tq_get_molformfact()->ngauss, nullptr);
  // Switched on so that the 0 expected below proves the checker turns it off.
  tq_get_tqtargetfunc()->use_analytic = 1;
  clear_flags();
  captured([] { tq_run_minimization_checker(); });

  const tqgrid* grid = tq_get_tqgrid();
  EXPECT_GT(grid->nx * grid->ny * grid->nz, 0);
  EXPECT_NE(tq_get_molformfact()->ngauss, nullptr);
  // MTZ data: the free set is the FREE column's 0 flag.
  const tqrefdata* rd = tq_get_tqrefdata();
  // Counts the reflections whose TEST flag is 0; these are the free set and the rest the work set.
  // With 100 reflections and 5 zeros, nfree is 5 and nwork 95.
  int nzero = 0;
  for (int i = 0; i < rd->nrefl; ++i) nzero += rd->TEST[i] == 0;
  EXPECT_EQ(cross->nrefl, rd->nrefl);
  EXPECT_EQ(cross->nfree, nzero);
  EXPECT_EQ(cross->nwork, rd->nrefl - nzero);
  EXPECT_EQ(tq_get_tqstructfact()->recompute_fixed, 1);
  EXPECT_EQ(tq_get_tqstructfact()->prefactor_stale, 1);
  EXPECT_EQ(tq_get_tqradcut()->update_flag, 1);
  EXPECT_EQ(tq_get_tqtargetfunc()->use_analytic, 0);

  // A second run keeps grid and sets and raises the flags again.
  const int nx = grid->nx, nfree = cross->nfree;
  // The address is kept, not the contents: an unchanged pointer after the second run means the
  // array was not replaced by a new one.
  const int* order = cross->order;
  // Without this the flags would still be 1 from the first run, and a checker that raised them
  // only once would pass.
  clear_flags();
  captured([] { tq_run_minimization_checker(); });
  EXPECT_EQ(grid->nx, nx);
  EXPECT_EQ(cross->order, order);
  EXPECT_EQ(cross->nfree, nfree);
  EXPECT_EQ(tq_get_tqstructfact()->recompute_fixed, 1);
  EXPECT_EQ(tq_get_tqstructfact()->prefactor_stale, 1);
  EXPECT_EQ(tq_get_tqradcut()->update_flag, 1);
}

TEST_F(Checkers, RealSpaceCheckerNeedsNoReflectionsPartitionsOrFreeSet) {
  load_1cbs(true, false, false);
  // Space group, cell and resolution limits come without a read line, so the crystal is defined
  // but no reflections are loaded.
  captured([] {
    run_sections(
        "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
        "RESO 3.0 8.0\nXEND\n");
  });
  clear_flags();
  captured([] { tq_run_xrsm_checker(); });
  EXPECT_EQ(tq_get_tqradcut()->update_flag, 1);
  EXPECT_EQ(tq_get_tqrealtarget()->need_box, 1);
  EXPECT_EQ(tq_get_tqrealtarget()->need_scaling, 1);
  // The sets stay unbuilt and the structure-factor flag stays down: this checker leaves those
  // records of the other one alone.
  EXPECT_EQ(tq_get_tqcross()->order, nullptr);
  EXPECT_EQ(tq_get_tqstructfact()->recompute_fixed, 0);

  // Only need_scaling is cleared. The repeat update must raise it again, while need_box must still
  // hold the 1 the checker gave it.
  tq_get_tqrealtarget()->need_scaling = 0;
  tq_update_param_on_repeat();
  EXPECT_EQ(tq_get_tqrealtarget()->need_scaling, 1);
  EXPECT_EQ(tq_get_tqrealtarget()->need_box, 1);
}

TEST_F(Checkers, MissingRecordsAndEmptySetsStopInTheCheckersOrder) {
  // `what` is more than a label: a name that begins with "rs " selects the header of
  // tq_run_xrsm_checker, so a new row must be named to match its `call`.
  struct row {
    const char* what;
    bool model, partition, data;
    void (*remove)();
    void (*call)();
    const char* output;
  };
  const char* const mini = "\ntq_run_minimization_checker():\n";
  const char* const rsm = "\ntq_run_xrsm_checker():\n";
  // The lambdas capture nothing, which is what lets them convert to the plain function pointers in
  // `row`.
  auto none = [] {};
  auto mini_call = [] { tq_run_minimization_checker(); };
  auto rsm_call = [] { tq_run_xrsm_checker(); };
  // The "no atoms" row lacks partitions too and still expects the message about atoms, so that
  // check has to come first.
  const row rows[] = {
      {"form-factor base", true, true, true, [] { tq_set_atfrmfactbase(nullptr); }, mini_call,
       "atomformfactorbase object has not been created yet. \n"},
      {"no reflections", true, true, false, none, mini_call,
       "no reflection data has been defined. \n"},
      {"no atoms", false, false, true, none, mini_call,
       "no atoms has been defined for reflection system. \nThe input model has no atom system "
       "yet: run XMOL after XMOD READ.\n"},
      {"no partitions", true, false, true, none, mini_call,
       "no partition has been defined for reflection system. \n"},
      {"molformfact", true, true, true, [] { tq_set_molformfact(nullptr); }, mini_call,
       "molformfact object has not been created yet. \n"},
      {"grid", true, true, true, [] { tq_set_tqgrid(nullptr); }, mini_call,
       "tqgrid object has not been created yet. \n"},
      {"cross", true, true, true, [] { tq_set_tqcross(nullptr); }, mini_call,
       "tqcross object has not been created yet\n"},
      {"structfact", true, true, true, [] { tq_set_tqstructfact(nullptr); }, mini_call,
       " tqstructfact object has not been created yet.\n"},
      {"radcut", true, true, true, [] { tq_set_tqradcut(nullptr); }, mini_call,
       " tqradcut object has not been created yet \n"},
      {"rs no atoms", false, false, false, none, rsm_call,
       "no atoms has been defined for reflection system. \nThe input model has no atom system "
       "yet: run XMOL after XMOD READ.\n"},
      {"rs realtarget", true, false, true, [] { tq_set_tqrealtarget(nullptr); }, rsm_call,
       "tqrealtarget object has not been created yet. \n"},
  };
  for (const row& c : rows) {
    // The removed record and the fatal stop stay inside the child, so the next row does not
    // inherit them.
    const ChildRun r = run_in_child([&] {
      load_1cbs(c.model, c.partition, c.data);
      c.remove();
      std::fflush(stdout);
      // Only the checker's own lines are compared.
      std::printf("<<");
      c.call();
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    const std::size_t at = r.out.find("<<");
    ASSERT_NE(at, std::string::npos) << c.what << r.out;
    // Skips the two characters of the marker, which leaves what was printed from the checker call
    // on.
    const std::string tail = r.out.substr(at + 2);
    // rfind with position 0 tests only the start of the name: "rs no atoms" gives 0 and takes the
    // rsm header, "radcut" gives npos and takes the mini one.
    const std::string expect =
        std::string(std::string(c.what).rfind("rs ", 0) == 0 ? rsm : mini) + c.output;
    // Compares only the end of the output, so a checker may print other lines before it stops.
    // With a tail of 120 characters and 80 expected, the comparison starts at 40. A shorter tail
    // is compared from 0, since the unsigned subtraction would wrap.
    EXPECT_EQ(tail.substr(tail.size() >= expect.size() ? tail.size() - expect.size() : 0), expect)
        << c.what << "\n"
        << tail;
  }
  // Nothing is loaded here, so the child's entire output can be compared and needs no marker.
  const ChildRun r = run_in_child([] {
    tq_set_tqrealtarget(nullptr);
    tq_update_param_on_repeat();
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "\ntq_update_param_on_repeat():\ntqrealtarget object has not been created yet.\n");
}

}  // namespace
