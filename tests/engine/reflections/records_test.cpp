// The three reflection records (data set, free set with bins, R factors):
// their defaults right after engine creation, the exact text of the bin
// table, the bin lists released by the count they were made with, and the
// message every operation prints when a record it needs is missing.
#include <functional>
#include <string>

#include "assembly/assembly.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "refl_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

using ReflRecords = EngineTest;

// The section sets up the crystal and reads FOBS and SIGF from an MTZ file, but does no free-set
// split. Tests that need bins run an XCRO section after it, so they can measure memory or choose
// the bin count before any bin list is made.
const std::string kPhaser = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                            data_path("mtz/phaser_1.mtz") + " coid FOBS SIGF\nXEND\n";

// ---------------------------------------------------------------------------
// Defaults.

tqrefdata* rd() {
  // The record is fetched anew at each call instead of being kept in a variable, because tests
  // here delete, remake or clear it, and a kept pointer would then be stale.
  return tq_get_tqrefdata();
}
// Fetched at each call for the same reason as the data record: several tests replace the free-set
// record while they run.
tqcross* cr() {
  return tq_get_tqcross();
}

// Every array of the data record, listed by field rather than through the
// column-id lookup, so that a field the lookup misses is still seen.
int refdata_arrays_set(const tqrefdata* r) {
  // The pointers have different element types, so they are gathered as const void* and only tested
  // for null. The list is kept by hand: an array field added to tqrefdata has to be added here
  // too, or the default and rebuild checks built on this count will pass without looking at it.
  const void* arrays[] = {r->h,          r->k,          r->l,       r->FOBS,      r->SIGF,
                          r->IOBS,       r->SIGI,       r->PHIB,    r->FC,        r->PHIC,
                          r->FPART,      r->PHIP,       r->DP,      r->SIGDP,     r->FP,
                          r->SIGFP,      r->FM,         r->SIGFM,   r->IP,        r->SIGIP,
                          r->IM,         r->SIGIM,      r->PHIM,    r->HLA,       r->HLB,
                          r->HLC,        r->HLD,        r->FOM,     r->TEST,      r->WT,
                          r->IMEAN,      r->SIGIMEAN,   r->MAP_FOM, r->MAP_PHASE, r->MAP_SCALE,
                          r->MAP_COEFFA, r->MAP_COEFFP, r->IC,      r->BATCH,     r->reject_info,
                          r->centric,    r->epsilon,    r->s,       r->smod};
  int n = 0;
  // Each comparison adds 0 or 1, so the result is the number of arrays that exist, and 0 means
  // that none has been allocated.
  for (const void* p : arrays) n += p != nullptr;
  return n;
}

// The table pairs each field with a function that reads it and the value expected, converted to
// double so that flags, counts, limits and pointers share one row type. Pointer fields go through
// present(), where 0 stands for a null pointer.
TEST_F(ReflRecords, EngineCreationLeavesEveryFieldAtItsDefault) {
  // The rows hold functions, not values. Building the table therefore reads no record, and the
  // null checks further down still come before the first dereference.
  const DefaultCase rows[] = {
      {"tqrefdata", "crystal_name set", [] { return double(!rd()->crystal_name.empty()); }, 0},
      {"tqrefdata", "project_name set", [] { return double(!rd()->project_name.empty()); }, 0},
      {"tqrefdata", "dataset_name set", [] { return double(!rd()->dataset_name.empty()); }, 0},
      {"tqrefdata", "format", [] { return double(rd()->format); }, 0},
      {"tqrefdata", "mtzdata", [] { return present(rd()->mtzdata); }, 0},
      {"tqrefdata", "hkldata", [] { return present(rd()->hkldata); }, 0},
      {"tqrefdata", "cnsdata", [] { return present(rd()->cnsdata); }, 0},
      {"tqrefdata", "dtrekdata", [] { return present(rd()->dtrekdata); }, 0},
      {"tqrefdata", "scalepackdata", [] { return present(rd()->scalepackdata); }, 0},
      {"tqrefdata", "mmcifdata", [] { return present(rd()->mmcifdata); }, 0},
      {"tqrefdata", "wanted[1]", [] { return double(rd()->wanted[1]); }, 1},
      {"tqrefdata", "wanted[2]", [] { return double(rd()->wanted[2]); }, 1},
      {"tqrefdata", "wanted[3]", [] { return double(rd()->wanted[3]); }, 1},
      {"tqrefdata", "wanted[0], wanted[4..99] set",
       [] {
         // Slots 1 to 3 belong to the H, K and L columns and are wanted from the start, so they
         // have rows of their own. Slot 0 is counted here with the rest, although valid ids begin
         // at 1, so that a stray flag there is also noticed.
         int n = rd()->wanted[0] != 0;
         for (int id = 4; id < TQ_COID_SLOTS; ++id) n += rd()->wanted[id] != 0;
         return double(n);
       },
       0},
      {"tqrefdata", "labels set",
       [] {
         // The index columns have no label yet either: being wanted and being named are separate
         // states, and a fresh record has only the first.
         int n = 0;
         for (const std::string& s : rd()->label) n += !s.empty();
         return double(n);
       },
       0},
      {"tqrefdata", "label slots", [] { return double(std::size(rd()->label)); }, 100},
      {"tqrefdata", "wanted slots", [] { return double(std::size(rd()->wanted)); }, 100},
      {"tqrefdata", "nrefl", [] { return double(rd()->nrefl); }, 0},
      {"tqrefdata", "arrays set", [] { return double(refdata_arrays_set(rd())); }, 0},
      {"tqrefdata", "use_hl", [] { return double(rd()->use_hl); }, 0},
      {"tqrefdata", "unit_synthesis_weight", [] { return double(rd()->unit_synthesis_weight); }, 0},
      {"tqrefdata", "hmax", [] { return double(rd()->hmax); }, 0},
      {"tqrefdata", "kmax", [] { return double(rd()->kmax); }, 0},
      {"tqrefdata", "lmax", [] { return double(rd()->lmax); }, 0},
      {"tqrefdata", "smax", [] { return rd()->smax; }, 1e10},
      {"tqrefdata", "smin", [] { return rd()->smin; }, -1e10},
      {"tqcross", "seed", [] { return double(cr()->seed); }, 137},
      {"tqcross", "percent", [] { return cr()->percent; }, 5.0},
      {"tqcross", "nrefl", [] { return double(cr()->nrefl); }, 0},
      {"tqcross", "nwork", [] { return double(cr()->nwork); }, 0},
      {"tqcross", "nfree", [] { return double(cr()->nfree); }, 0},
      {"tqcross", "order", [] { return present(cr()->order); }, 0},
      {"tqcross", "work", [] { return present(cr()->work); }, 0},
      {"tqcross", "free", [] { return present(cr()->free); }, 0},
      {"tqcross", "nbin", [] { return double(cr()->nbin); }, 10},
      {"tqcross", "bin_range", [] { return present(cr()->bin_range); }, 0},
      {"tqcross", "bin_count", [] { return present(cr()->bin_count); }, 0},
      {"tqcross", "bin_refl", [] { return present(cr()->bin_refl); }, 0},
      {"tqcross", "refl_bin", [] { return present(cr()->refl_bin); }, 0},
      {"tqcross", "bin_r", [] { return present(cr()->bin_r); }, 0},
      {"tqcross", "bin_rfree", [] { return present(cr()->bin_rfree); }, 0},
      {"tqrfactor", "rfree", [] { return tq_get_tqrfactor()->rfree; }, -1.0},
      {"tqrfactor", "r", [] { return tq_get_tqrfactor()->r; }, -1.0},
  };
  // ASSERT is used rather than EXPECT because the row functions dereference these records without
  // a check. A missing record has to end the test here instead of crashing inside a row.
  ASSERT_NE(rd(), nullptr);
  ASSERT_NE(cr(), nullptr);
  ASSERT_NE(tq_get_tqrfactor(), nullptr);
  expect_defaults(std::begin(rows), std::end(rows));

  // The record of R factors is two doubles, free R first.
  const tqrfactor probe;
  // The size leaves no room for a third field or for padding. Together with the address check
  // below, this fixes free R at offset 0 and R directly after it.
  EXPECT_EQ(sizeof(tqrfactor), 2 * sizeof(double));
  EXPECT_EQ(static_cast<const void*>(&probe.rfree), static_cast<const void*>(&probe));

  // A second data record made for a temporary use starts the same way.
  tqrefdata* tmp = tq_alloc_tqrefdata();
  EXPECT_EQ(tmp->format, 0);
  // The sum is 3 only when all three index flags are set, given that each is 0 or 1. Slot 4 is the
  // first one that must be off.
  EXPECT_EQ(tmp->wanted[1] + tmp->wanted[2] + tmp->wanted[3], 3);
  EXPECT_EQ(tmp->wanted[4], 0);
  EXPECT_EQ(refdata_arrays_set(tmp), 0);
  EXPECT_EQ(tmp->smax, 1e10);
  EXPECT_EQ(tmp->smin, -1e10);
  // The temporary record was allocated by this test and is not the engine's own, so the test has
  // to free it itself.
  tq_free_tqrefdata(tmp);
  tq_free_tqrefdata(nullptr);  // null: nothing
}

// The records are created under their own tags.
TEST_F(ReflRecords, CreatorsRegisterUnderTheirTags) {
  // The trace receives one entry per block: the tag alone for an allocation, and the tag with a
  // leading minus for a release. Each delete comes before its new, so the engine ends with a full
  // set of records for the teardown.
  std::vector<std::string> trace;
  tq_trace_xmalloc(&trace);
  tq_delete_tqrefdata();
  tq_new_tqrefdata();
  tq_delete_tqcross();
  tq_new_tqcross();
  tq_delete_tqrfactor();
  tq_new_tqrfactor();
  // Tracing must stop before the function returns, because the tracer holds a pointer to the local
  // vector and the teardown would otherwise write through it after the vector is gone.
  tq_trace_xmalloc(nullptr);
  // Six calls give exactly six entries. This also shows that a fresh record owns no further
  // blocks: an array made by a creator would add an entry of its own.
  const std::vector<std::string> expected = {"-pnrp_rd", "pnrp_rd",     "-pnp_cr",
                                             "pnp_cr",   "-pnrp_rfact", "pnrp_rfact"};
  EXPECT_EQ(trace, expected);
}

// ---------------------------------------------------------------------------
// The bin table, built by hand so that every number is known.

template <class T>
T* filled(int n, std::initializer_list<T> v, const char* tag) {
  // The list must hold exactly n values. A longer one would write past the block, and a shorter
  // one would leave the tail uninitialised, since xmalloc runs no constructors. The block passes
  // to the record it is stored in, which is why it comes from the engine's allocator and not from
  // new.
  T* p = static_cast<T*>(xmalloc(sizeof(T) * static_cast<std::size_t>(n), tag));
  int i = 0;
  for (const T& x : v) p[i++] = x;
  return p;
}

// Two bins: 1/|s| ranges 5..10 and 2..4 angstrom.
void two_bins(int nfree, double r0, double r1, double rf0, double rf1) {
  // The list pointers are overwritten without freeing what they held, so the caller has to release
  // the old bins first. The lists not set here, such as bin_refl, are left as they are.
  tqcross* c = cr();
  c->nbin = 2;
  // The release goes by nbin_alloc, not by nbin, so a record built by hand has to set both or its
  // lists would be released by the wrong count.
  c->nbin_alloc = 2;
  c->nfree = nfree;
  c->bin_count = filled<int>(2, {3, 1234}, "psrb_nb");
  // One block holds a pair of limits per bin, the low |s| first. For the first bin, 0.1 and 0.2
  // print as a low resolution of 1/0.1 = 10.000 and a high resolution of 1/0.2 = 5.000.
  c->bin_range = static_cast<double(*)[2]>(xmalloc(sizeof(double[2]) * 2, "psrb_sr"));
  c->bin_range[0][0] = 0.1;
  c->bin_range[0][1] = 0.2;
  c->bin_range[1][0] = 0.25;
  c->bin_range[1][1] = 0.5;
  c->bin_r = filled<double>(2, {r0, r1}, "psrb_rfa");
  c->bin_rfree = filled<double>(2, {rf0, rf1}, "psrb_rfr");
}

// Returns the printed table as text, so that spacing and line ends are compared along with the
// numbers.
std::string bin_table() {
  return captured([] { tq_print_bin_rfactor(); });
}

// The value 0.3125 is 5/16, which a double holds exactly, so printing three decimals is a true
// tie. The expected 0.312 is the round-to-even result, not a truncation. In the second case the
// free R values are still filled in, which shows that nfree = 0 alone removes the RFree column.
TEST_F(ReflRecords, BinTablePrintsItsExactFormat) {
  struct Case {
    const char* what;
    int nfree;
    double r0, r1, rf0, rf1;
    const char* text;
  } cases[] = {
      {"with a free set", 7, 0.25, 0.3125, 0.3, 1.0,
       "bin #  nreflection  high_res   low_res   RFree       R\n"
       "    1            3     5.000    10.000   0.300   0.250\n"
       "    2         1234     2.000     4.000   1.000   0.312\n"},
      {"without a free set", 0, 0.25, 0.3125, 0.3, 1.0,
       "bin #  nreflection  high_res   low_res       R\n"
       "    1            3     5.000    10.000   0.250\n"
       "    2         1234     2.000     4.000   0.312\n"},
      // A bin holding none of a set's reflections has no R: shown as "-".
      {"an empty bin", 7, -1.0, 0.5, 0.125, -1.0,
       "bin #  nreflection  high_res   low_res   RFree       R\n"
       "    1            3     5.000    10.000   0.125       -\n"
       "    2         1234     2.000     4.000       -   0.500\n"},
  };
  for (const Case& c : cases) {
    // In the first round the engine is new and there are no lists to release. Later rounds free
    // the lists of the case before, which two_bins would otherwise overwrite and lose.
    tq_release_tqcross_bins(cr());
    two_bins(c.nfree, c.r0, c.r1, c.rf0, c.rf1);
    EXPECT_EQ(bin_table(), c.text) << c.what;
  }
  // The verbosity gates: mid prints when verb_binr > 0, fin when it is 0.
  tq_get_tqverbsys()->verb_binr = 0;
  EXPECT_EQ(captured([] { tq_fprint_bin_rfactor_mid(); }), "");
  // The lists of the last case are still in the record, so bin_table() is not empty here. The
  // comparison therefore shows that the gate let a real table through, not that two empty strings
  // match.
  EXPECT_EQ(captured([] { tq_fprint_bin_rfactor_fin(); }), bin_table());
  tq_get_tqverbsys()->verb_binr = 1;
  EXPECT_EQ(captured([] { tq_fprint_bin_rfactor_mid(); }), bin_table());
  EXPECT_EQ(captured([] { tq_fprint_bin_rfactor_fin(); }), "");
  // Before any binning there is no table to print.
  tq_release_tqcross_bins(cr());
  EXPECT_EQ(bin_table(), "");
}

// A table from real bins: the rows follow the record, low resolution first.
TEST_F(ReflRecords, BinTableOfARealSplitFollowsTheRecord) {
  run_section(kPhaser);
  run_section("XCRO\nPARA percent=10 NBIN=4\nXEND\n");
  const tqcross* c = cr();
  // The loop below reads four entries of each list, so a different bin count must end the test
  // before it reads past them.
  ASSERT_EQ(c->nbin_alloc, 4);
  std::string expected = "bin #  nreflection  high_res   low_res   RFree       R\n";
  for (int b = 0; b < 4; ++b) {
    char line[128];
    // Both R columns expect "-" because the split makes the bins but no R factor has been
    // calculated yet. The RFree column is there because percent=10 gives a free set. The second
    // limit of a bin is the larger |s|, so its reciprocal is the high resolution and is printed
    // first.
    std::snprintf(line, sizeof line, "%5d  %11d  %8.3f  %8.3f  %6s  %6s\n", b + 1, c->bin_count[b],
                  1.0 / c->bin_range[b][1], 1.0 / c->bin_range[b][0], "-", "-");
    expected += line;
  }
  EXPECT_EQ(bin_table(), expected);
  // The low-resolution edge of the first row must be a larger number of angstroms than the
  // high-resolution edge of the last. This fails if the bins are stored in the opposite order.
  EXPECT_GT(1.0 / c->bin_range[0][0], 1.0 / c->bin_range[3][1]);
}

// The bin lists are released by the count they were made with: a change of
// nbin before the next binning or the teardown loses and overruns nothing.
TEST_F(ReflRecords, BinListsAreReleasedByTheirOwnCount) {
  run_section(kPhaser);
  // The count is taken after the data are read and before any binning, so it includes the data
  // arrays and a free-set record without bin lists. That is the state the test has to come back
  // to.
  const auto blocks = tq_get_xmalloc_block_count();
  run_section("XCRO\nPARA NBIN=3\nXEND\n");
  EXPECT_EQ(cr()->nbin_alloc, 3);
  // This changes nbin to 8 while three lists still exist. The next binning must release three
  // before it makes eight; a release that went by nbin would run five entries past the end.
  tq_set_tqcross_nbin(8);
  run_section("XCRO\nPARA\nXEND\n");
  EXPECT_EQ(cr()->nbin_alloc, 8);
  // The opposite case: eight lists exist and nbin says 2. A teardown that went by nbin would free
  // two of them and lose six, which the final block count would show.
  tq_set_tqcross_nbin(2);
  tq_delete_tqcross();
  tq_new_tqcross();
  // The count can only match because a new record was made after the delete. Without it the total
  // would be short by the record's own block.
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

// A second completion of the same data leaves every array at the new build,
// with no block of the first build left behind.
TEST_F(ReflRecords, RebuildingTheDataKeepsNoOldArrays) {
  run_section(kPhaser);
  const int n = rd()->nrefl;
  const auto blocks = tq_get_xmalloc_block_count();
  const auto bytes = tq_get_xmalloc_current_bytes();
  // The MTZ object is still attached with its column values, so completion can build the arrays
  // from it a second time without reading the file again.
  const std::string out = captured([] { tq_assign_tqrefdata_ptrs(); });
  // The report of a completion, in its exact format.
  EXPECT_EQ(out,
            "Total number of reflections input    : 1090       \n"
            "Total number of reflections used     : 1089       \n"
            "Total number of reflections rejected : 1          \n"
            "High resolution :    2.500\n"
            "Low resolution  :   19.151\n");
  EXPECT_EQ(rd()->nrefl, n);
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
  // The block count alone would miss an array replaced by one of another size, so the bytes in use
  // are compared as well.
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), bytes);
  // The rejection list is sized by the reflections in the file, not by those kept, so that a
  // rejected reflection still has its entry. In this data set one of the 1090 is rejected.
  EXPECT_EQ(rd()->nreject_info, static_cast<int>(rd()->mtzdata->nref));
}

// ---------------------------------------------------------------------------
// Missing records: each operation stops with its own name line and message.

void no_refdata() {
  // Only the engine's pointer is cleared. The record itself is not deleted, so this suits a setup
  // whose process ends at the stop, not a test that goes on to use the data.
  tq_set_tqrefdata(nullptr);
}
// The setter returns the record it replaces, and that pointer is dropped here. A test that carries
// on in the same process has to keep it and put it back, as the zero-weight check at the end of
// the R factor test does.
void no_cross() {
  tq_set_tqcross(nullptr);
}
void no_rfactor() {
  tq_set_tqrfactor(nullptr);
}
void no_recicell() {
  tq_set_tqrecicell(nullptr);
}
// For rows that need no setup, because the stop comes from a null argument, an unknown word or the
// state of a fresh engine.
void nothing() {}

// The getter and the setter of one format-object slot.
#define FORMAT_SLOT_ROWS(kind, type)                                                      \
  MissingCase{"get " #kind, no_refdata, [] { tq_get_refdata_##kind(); },                  \
              "tq_get_refdata_" #kind "():", kRefdata},                                   \
      MissingCase {                                                                       \
    "set " #kind, no_refdata, [] { tq_set_refdata_##kind(static_cast<type*>(nullptr)); }, \
        "tq_set_refdata_" #kind "():", kRefdata                                           \
  }

TEST_F(ReflRecords, DataRecordMissingMessages) {
  // FORMAT_SLOT_ROWS uses the name kRefdata directly, so a constant of that name has to be in
  // scope wherever the macro is expanded. The messages here also differ in their leading and
  // trailing spaces, so one cannot be used in place of another.
  static const char* kRefdata = "refdata object has not been created yet\n";
  static const char* kNoData = " The reflection data object has not been created yet \n";
  static const char* kNotCreated = " tqrecicell object has not been created yet \n";
  // The inner lambda holds f by value because it runs later, after with_format has returned. It
  // sets the format number without attaching an object of that format, and this mismatch is what
  // the bin count has to report. Formats 1 to 6 each name their own missing object, while the
  // default 0 and 7 are unknown.
  auto with_format = [](int f) { return [f] { rd()->format = f; }; };
  auto count_bin = [] {
    int n = 0;
    tq_get_original_nrefl_bin(0.0, 1.0, &n);
  };
  const MissingCase rows[] = {
      FORMAT_SLOT_ROWS(mtz, mtzdata),
      FORMAT_SLOT_ROWS(hkl, hkldata),
      FORMAT_SLOT_ROWS(cns, cnsdata),
      FORMAT_SLOT_ROWS(dtrek, dtrekdata),
      FORMAT_SLOT_ROWS(scalepack, scalepackdata),
      FORMAT_SLOT_ROWS(mmcif, mmcifdata),
      {"crystal name", no_refdata, [] { tq_set_refdata_crystalname("x"); },
       " tq_set_refdata_crystalname():", kNoData},
      {"project name", no_refdata, [] { tq_set_refdata_projectname("x"); },
       " tq_set_refdata_projectname():", kNoData},
      {"dataset name", no_refdata, [] { tq_set_refdata_datasetname("x"); },
       "tq_set_refdata_datasetname():", kNoData},
      {"build record", nothing, [] { tq_build_tqrefdata(nullptr, tq_get_tqrefreject(), 0); },
       "tq_build_tqrefdata():", "refdata object has not been created yet \n"},
      {"build reject", nothing, [] { tq_build_tqrefdata(rd(), nullptr, 0); },
       "tq_build_tqrefdata():", "tqrefreject has not been created yet\n"},
      // Completion fetches the record, the limits, the rejection rules.
      {"assign record",
       [] {
         // Two records are cleared at once to fix the order of the checks. If completion looked at
         // the limits first, the message would be about tqresol. The next row clears the limits
         // and the rejection rules in the same way.
         no_refdata();
         tq_set_tqresol(nullptr);
       },
       [] { tq_assign_tqrefdata_ptrs(); },
       " tq_assign_tqrefdata_ptrs():", "reflection data object has not been created yet \n"},
      {"assign resol",
       [] {
         tq_set_tqresol(nullptr);
         tq_set_tqrefreject(nullptr);
       },
       [] { tq_assign_tqrefdata_ptrs(); },
       " tq_assign_tqrefdata_ptrs():", "tqresol has not been created yet.\n"},
      {"assign reject", [] { tq_set_tqrefreject(nullptr); }, [] { tq_assign_tqrefdata_ptrs(); },
       " tq_assign_tqrefdata_ptrs():", "tqrefreject has not been created yet\n"},
      {"s record",
       [] {
         // With both missing, the message has to name the data record. The row after this one
         // clears the cell alone, so that its own message is reached.
         no_refdata();
         no_recicell();
       },
       [] { tq_set_refdata_s(); },
       "tq_set_refdata_s():", " refdata object has not been created yet\n"},
      {"s recicell", no_recicell, [] { tq_set_refdata_s(); }, "tq_set_refdata_s():", kNotCreated},
      {"centric", no_refdata, [] { tq_set_centric(); }, "tq_set_centric():", kNoData},
      {"epsilon", no_refdata, [] { tq_set_epsilon(); }, "tq_set_epsilon():", kNoData},
      {"hklmax", no_refdata, [] { tq_set_hklmax(); }, "tq_set_hklmax():", kNoData},
      {"reject info", nothing, [] { tq_set_refl_reject_info(1, 0, nullptr, nullptr); },
       "tq_set_refl_reject_info():", "refdata object has not been created yet. \n"},
      {"bin count record",
       [] {
         no_refdata();
         no_recicell();
       },
       count_bin, "tq_get_original_nrefl_bin():", "refdata has not been created yet \n"},
      {"bin count recicell", no_recicell, count_bin, "tq_get_original_nrefl_bin():", kNotCreated},
      {"bin count mtz", with_format(1), count_bin,
       "tq_get_original_nrefl_bin():", "mtz reflection data object has been created yet. \n"},
      {"bin count hkl", with_format(2), count_bin,
       "tq_get_original_nrefl_bin():", "HKL reflection data object has been created yet. \n"},
      {"bin count cns", with_format(3), count_bin,
       "tq_get_original_nrefl_bin():", "CNS reflection data object has been created yet. \n"},
      {"bin count scalepack", with_format(4), count_bin,
       "tq_get_original_nrefl_bin():", " ScalePack reflection data object has been created yet. \n"},
      {"bin count dtrek", with_format(5), count_bin,
       "tq_get_original_nrefl_bin():", " d*trek reflection data object has been created yet. \n"},
      {"bin count mmcif", with_format(6), count_bin,
       "tq_get_original_nrefl_bin():", "mmcif reflection data object has been created yet. \n"},
      {"bin count no format", nothing, count_bin,
       "tq_get_original_nrefl_bin():", "Unknown reflection data format\n"},
      {"bin count format 7", with_format(7), count_bin,
       "tq_get_original_nrefl_bin():", "Unknown reflection data format\n"},
      // Column words match whole words only, in any case.
      {"coid short", nothing,
       [] {
         // The id stays uninitialised because the call is expected to stop before anything reads
         // it. "FOB" is the start of a valid word and "fobsx" continues one, so a comparison of
         // only the shared letters would wrongly accept one or the other.
         int id;
         tq_get_string_coid("FOB", &id);
       },
       "tq_get_string_coid():", "Unknown string column label id \"FOB\" \n"},
      {"coid long", nothing,
       [] {
         int id;
         tq_get_string_coid("fobsx", &id);
       },
       "tq_get_string_coid():", "Unknown string column label id \"fobsx\" \n"},
  };
  for (const MissingCase& c : rows) expect_missing_record_stop(c);

  // An id outside 1..40 stops with no name line.
  for (int id : {0, 41, -1}) {
    // This stop prints no function name, which a MissingCase row has to supply, so the child
    // process is run directly and its output compared whole. The ids 0 and 41 lie just outside the
    // two ends of the valid range.
    const ChildRun r = run_in_child([id] {
      float* f = nullptr;
      int* i = nullptr;
      short* s = nullptr;
      float* f2 = nullptr;
      tq_get_coid_array(rd(), id, &f, &i, &s, &f2);
    });
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "Invalid coid number: " + std::to_string(id) + " \nWrong array pointed\n");
  }
}

// The MTZ bin count finds the index columns under the record's labels.
TEST_F(ReflRecords, MtzBinCountReportsAMissingIndexColumn) {
  run_section(kPhaser);
  // The index columns are looked up before any counting, so the limits 0 and 1 have no effect on
  // the stops expected below.
  auto count_bin = [] {
    int n = 0;
    tq_get_original_nrefl_bin(0.0, 1.0, &n);
  };
  const MissingCase rows[] = {
      {"H", [] { rd()->label[1] = "NOPE"; }, count_bin,
       "tq_get_original_nrefl_bin():", " mtz does not have \"H\" column defined.\n"},
      {"K", [] { rd()->label[2] = "NOPE"; }, count_bin,
       "tq_get_original_nrefl_bin():", " mtz does not have \"K\" column defined.\n"},
      {"L", [] { rd()->label[3] = "NOPE"; }, count_bin,
       "tq_get_original_nrefl_bin():", " mtz does not have \"L\" column defined.\n"},
  };
  for (const MissingCase& c : rows) expect_missing_record_stop(c);
  // The renamed labels do not reach this process, so the same count works here. Starting from -1
  // shows that the call really writes its result.
  int n = -1;
  tq_get_original_nrefl_bin(0.0, 10.0, &n);
  // The limits are in |s|, so 10 reaches down to 0.1 angstrom, far beyond this data set's 2.5 (|s|
  // = 0.4). The result is nref and not nrefl: the count is of the file's reflections, before any
  // rejection.
  EXPECT_EQ(n, static_cast<int>(rd()->mtzdata->nref));
}

// Once a job has released the file's column values, a count or a rebuild from
// the file stops with a message instead of reading freed memory.
TEST_F(ReflRecords, ReleasedMtzValuesStopACountAndARebuild) {
  run_section(kPhaser);
  tq_release_mtz_values(rd()->mtzdata);
  // The header count survives the release. A non-zero nref therefore does not mean that the values
  // are still there, and the reader has to check for them separately.
  ASSERT_NE(rd()->mtzdata->nref, 0);
  // The group (.|\n)* lets the function name and the message stand on different lines with any
  // text between them.
  EXPECT_FATAL(
      {
        int n = 0;
        tq_get_original_nrefl_bin(0.0, 1.0, &n);
      },
      "tq_get_original_nrefl_bin\\(\\):(.|\n)*values of the mtz file have been released");
  // Completion passes the work on to the MTZ builder, so the stop carries the builder's name and
  // not that of the function called here.
  EXPECT_FATAL(tq_assign_tqrefdata_ptrs(),
               "tq_build_tqrefdata_mtz\\(\\):(.|\n)*values of the mtz file have been released");
}

// Where an operation needs two records, one row clears both to show which is fetched first, and
// the next clears only the second to reach its message. The two gated print functions are tested
// by clearing tqverbsys, since they need the verbosity before they can decide whether to print.
TEST_F(ReflRecords, FreeSetRecordMissingMessages) {
  static const char* kCross = "tqcross object has not been created yet\n";
  static const char* kData = "tqrefdata object has not been created yet\n";
  const MissingCase rows[] = {
      {"percent", no_cross, [] { tq_set_tqcross_percent(1.0); }, "tq_set_tqcross_percent()",
       kCross},
      {"seed", no_cross, [] { tq_set_tqcross_seed(1); }, "tq_set_tqcross_seed()", kCross},
      {"nbin", no_cross, [] { tq_set_tqcross_nbin(1); }, "tq_set_tqcross_nbin()", kCross},
      // The split fetches the free-set record first, then the data.
      {"split cross",
       [] {
         no_cross();
         no_refdata();
       },
       [] { tq_set_work_free_reflection(0, 1); }, "tq_set_work_free_reflection():", kCross},
      {"split data", no_refdata, [] { tq_set_work_free_reflection(0, 1); },
       "tq_set_work_free_reflection():", kData},
      {"by read cross",
       [] {
         no_cross();
         no_refdata();
       },
       [] { tq_set_work_free_reflection_by_read(0); },
       "tq_set_work_free_reflection_by_read():", kCross},
      {"by read data", no_refdata, [] { tq_set_work_free_reflection_by_read(0); },
       "tq_set_work_free_reflection_by_read():", kData},
      {"by seed cross",
       [] {
         no_cross();
         no_refdata();
       },
       [] { tq_set_work_free_reflection_by_seed(); },
       "tq_set_work_free_reflection_by_seed():", kCross},
      {"by seed data", no_refdata, [] { tq_set_work_free_reflection_by_seed(); },
       "tq_set_work_free_reflection_by_seed():", kData},
      // The binning fetches the data first, then the free-set record.
      {"bins data",
       [] {
         // Both records are missing here as in the split rows, but the expected message is the one
         // about the data, because the binning checks in the opposite order.
         no_refdata();
         no_cross();
       },
       [] { tq_set_rfactor_bins(); },
       "tq_set_rfactor_bins():", "tqrefdata object has not been created yet. \n"},
      {"bins cross", no_cross, [] { tq_set_rfactor_bins(); },
       "tq_set_rfactor_bins():", "tqcross object has not been created \n"},
      {"print", no_cross, [] { tq_print_bin_rfactor(); },
       "tq_print_bin_rfactor():", "tqcross object has not been created \n"},
      {"print mid", [] { tq_set_tqverbsys(nullptr); }, [] { tq_fprint_bin_rfactor_mid(); },
       "tq_fprint_bin_rfactor_mid():", "tqverbsys is not created yet\n"},
      {"print fin", [] { tq_set_tqverbsys(nullptr); }, [] { tq_fprint_bin_rfactor_fin(); },
       "tq_fprint_bin_rfactor_fin():", "tqverbsys is not created yet\n"},
      {"XCRO INPU", no_refdata, [] { run_section("XCRO\nINPU\nXEND\n"); },
       "tq_cross_validate_ctrl():", kData},
      {"XCRO unknown", nothing, [] { run_section("XCRO\nWHAT\nXEND\n"); },
       "tq_cross_validate_ctrl():", "*** Unknow xcross task: WHAT ***\n"},
  };
  for (const MissingCase& c : rows) expect_missing_record_stop(c);
}

TEST_F(ReflRecords, RFactorMissingMessages) {
  auto calc = [] {
    // A weight near zero makes tq_calc_rfactor return before it looks at the other records, so the
    // weight is set to 1 to reach the checks. The null test is for the first row, which has
    // cleared tqtargetfunc and must get as far as the call.
    if (tq_get_tqtargetfunc()) tq_get_tqtargetfunc()->sw = 1.0;
    tq_calc_rfactor();
  };
  auto sim = [] { tq_calc_rfactor_sim(); };
  const char* full = " tq_calc_rfactor():";
  const char* simn = " tq_calc_rfactor_sim():";
  // Each row clears a single record, so these rows fix the message for each one but not the order
  // in which they are fetched.
  const MissingCase rows[] = {
      {"calc targetfunc", [] { tq_set_tqtargetfunc(nullptr); }, calc, full,
       "tqtargetfunc object has not been created yet.\n"},
      {"calc cross", no_cross, calc, full, "Cross-validation object has not been created \n"},
      {"calc rfactor", no_rfactor, calc, full, " tqrfactor object has not been created yet.\n"},
      {"calc syspart", [] { tq_set_tqsyspart(nullptr); }, calc, full,
       "Partition system object has not been created \n"},
      {"calc scale", [] { tq_set_tqscale(nullptr); }, calc, full,
       "Linear scaling object has not been created \n"},
      {"calc refdata", no_refdata, calc, full,
       "Tolvek: reflection data object has not been created yet \n"},
      {"calc structfact", [] { tq_set_tqstructfact(nullptr); }, calc, full,
       "Tolvek: structure factor object has not been created yet \n"},
      {"sim cross", no_cross, sim, simn, "Cross-validation object has not been created \n"},
      {"sim rfactor", no_rfactor, sim, simn, " tqrfactor object has not been created yet.\n"},
      {"sim refdata", no_refdata, sim, simn,
       "Tolvek: reflection data object has not been created yet \n"},
      {"sim structfact", [] { tq_set_tqstructfact(nullptr); }, sim, simn,
       "Tolvek: structure factor object has not been created yet \n"},
      {"hbin cross", no_cross, [] { tq_calc_rfactor_hbin(); },
       "tq_calc_rfactor_hbin():", "Cross-validation object has not been created \n"},
  };
  for (const MissingCase& c : rows) expect_missing_record_stop(c);
  // A (nearly) zero reflection weight is no error: nothing changes.
  tq_get_tqtargetfunc()->sw = 0.0;
  // With the free-set record taken away, a calculation that got past the weight test would stop
  // with a message. Simply returning shows that the weight is tested first.
  tqcross* kept = tq_set_tqcross(nullptr);
  tq_calc_rfactor();
  // Both values still hold the -1 they were created with, which marks an R factor that has not
  // been calculated.
  EXPECT_EQ(tq_get_tqrfactor()->r, -1.0);
  EXPECT_EQ(tq_get_tqrfactor()->rfree, -1.0);
  // The record goes back into its slot so that the engine owns it again; otherwise nothing would
  // be left to release it.
  tq_set_tqcross(kept);
}

}  // namespace
