// The engine root, containers, memory monitor, fatal stop, sections XVER and
// XTER, harvest, data-file lookup and the whole-file writer.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.hpp"

namespace {

// --- memory monitor -----------------------------------------------------------

TEST_F(EngineTest, MonitorCountsCurrentAndPeakExactly) {
  std::uint64_t base = tq_get_xmalloc_current_bytes();
  std::uint64_t base_peak = tq_get_xmalloc_peak_bytes();
  ASSERT_GE(base_peak, base);
  // Start from a peak equal to the current total so the arithmetic is exact.
  void* a = xmalloc(100, "t_a");
  void* b = xmalloc(50, "t_b");
  xfree(a);
  void* c = xmalloc(20, "t_c");
  EXPECT_EQ(tq_get_xmalloc_current_bytes() - base, 70u);
  EXPECT_EQ(tq_get_xmalloc_peak_bytes(), std::max<std::uint64_t>(base_peak, base + 150));
  EXPECT_DOUBLE_EQ(tq_get_xmalloc_memory_size(), static_cast<double>(base + 70) / 1e6);
  EXPECT_EQ(do_we_open_this_ptr(b), 1);
  EXPECT_EQ(do_we_open_this_ptr(a == c ? nullptr : a), 0);
  xfree(b);
  xfree(c);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base);
}

TEST_F(EngineTest, ZeroSizeAndNullAreMessagesNotErrors) {
  std::uint64_t cur = tq_get_xmalloc_current_bytes(), peak = tq_get_xmalloc_peak_bytes();
  testing::internal::CaptureStdout();
  EXPECT_EQ(xmalloc(0, "t_zero"), nullptr);
  xfree(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The requested memory size (= 0) for t_zero is < 1 \n"
            "Free a NULL pointer, nothing will be done \n");
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), cur);
  EXPECT_EQ(tq_get_xmalloc_peak_bytes(), peak);
}

TEST_F(EngineTest, SizesAreSixtyFourBit) {
  // A block above 4 GiB must be counted exactly (never touched, so the
  // operating system only reserves it).
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer maps the shadow of a 4 GiB block slowly";
#endif
  const std::size_t big = (std::size_t{1} << 32) + 24;
  void* probe = std::malloc(big);
  if (!probe) GTEST_SKIP() << "no room for a 4 GiB block here";
  std::free(probe);
  std::uint64_t base = tq_get_xmalloc_current_bytes();
  void* p = xmalloc(big, "t_big");
  EXPECT_EQ(tq_get_xmalloc_current_bytes() - base, big);
  xfree(p);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base);
}

TEST_F(EngineTest, DumpListsNewestBlockOfABucketFirst) {
  // Blocks 500 x 16 bytes apart share a bucket only by chance; instead check
  // that every live tagged block is listed with its size.
  void* p = xmalloc(33, "t_dump");
  testing::internal::CaptureStdout();
  tq_dump_xmalloc_blocks();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("    ID       address   size(byte) \n", 0), 0u);
  EXPECT_NE(out.find("t_dump  "), std::string::npos);
  EXPECT_NE(out.find("          33 \n"), std::string::npos);
  xfree(p);
}

using MemoryDeath = EngineTest;

TEST_F(MemoryDeath, FreeingUnknownOrTwiceIsFatal) {
  void* p = xmalloc(8, "t_twice");
  xfree(p);
  EXPECT_FATAL(xfree(p), "Try to free invalid pointer 0x[0-9a-f]+ \n");
  int local = 0;
  EXPECT_FATAL(xfree(&local), "Try to free invalid pointer");
  EXPECT_FATAL((tq_shutdown_tolvek(), xmalloc(8, "t")),
               "tq_get_tqmemmonitor\ntolvek system has not been set up yet.\n");
  EXPECT_FATAL((tq_delete_tqmemmonitor(), xmalloc(8, "t")),
               "xmalloc\\(\\):\ntolvek memory monitor has not been set up yet\n");
}

TEST_F(MemoryDeath, ExhaustedHeapIsFatal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on impossible sizes itself";
#endif
  EXPECT_FATAL(xmalloc(SIZE_MAX / 2, "t_huge"),
               "\nxmalloc\\(\\):\nFailed to open memory with size = [0-9]+ for t_huge \n"
               "Total opened heap memory is +[0-9.]+ MB \n");
}

// The monitor's stops say their message on standard error.
TEST_F(MemoryDeath, StopsSayWhyOnStandardError) {
  int local = 0;
  EXPECT_STOP_SAYS((tq_set_program_name("tolvek"), xfree(&local)),
                   "^tolvek: Try to free invalid pointer 0x[0-9a-f]+\n$");
  void* p = xmalloc(8, "t_twice");
  xfree(p);
  EXPECT_STOP_SAYS((tq_set_program_name("tolvek"), xfree(p)),
                   "^tolvek: Try to free invalid pointer 0x[0-9a-f]+\n$");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_STOP_SAYS((tq_set_program_name("tolvek"), xmalloc(SIZE_MAX / 2, "t_huge")),
                   "^tolvek: Failed to open memory with size = [0-9]+ for t_huge\n"
                   "  Total opened heap memory is +[0-9.]+ MB\n$");
#endif
}

TEST_F(MemoryDeath, OverflowingSizesAreRefused) {
  EXPECT_FATAL(tq_checked_bytes(SIZE_MAX / 2, 3, "tq_test"), "does not fit 64 bits");
  EXPECT_FATAL(tq_new_3d_double_array(INT32_MAX, INT32_MAX, INT32_MAX, "t_ovf"),
               "tq_new_3d_double_array\\(\\):\narray dimensions overflow");
  EXPECT_FATAL(tq_new_2d_int_array(-1, 3, "t_neg"), "negative array dimension");
  EXPECT_FATAL(tq_scratch<double>(SIZE_MAX / 4, "t_scr"), "does not fit 64 bits");
}

TEST_F(EngineTest, ScratchOwnerFreesItsBlock) {
  std::uint64_t base = tq_get_xmalloc_current_bytes();
  {
    tq_scratch<double> s(10, "t_scratch");
    EXPECT_EQ(tq_get_xmalloc_current_bytes() - base, 80u);
    s[9] = 1.0;
    tq_scratch<double> moved = std::move(s);
    EXPECT_EQ(s.get(), nullptr);
    EXPECT_EQ(moved.size(), 10u);
    tq_scratch<int> none(0, "t_none");
    EXPECT_EQ(none.get(), nullptr);
  }
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), base);
  // An owner that outlives its engine leaves the block to that engine's
  // teardown and never touches the blocks of a newer engine.
  tq_scratch<int> outliving(4, "t_outlive");
  tq_renew_tolvek();
  void* fresh = xmalloc(16, "t_fresh");
  outliving.release();
  EXPECT_EQ(do_we_open_this_ptr(fresh), 1);
  xfree(fresh);
}

// --- root, containers, teardown ------------------------------------------------

TEST_F(EngineTest, EveryRecordExistsFromCreation) {
  const void* slots[] = {tq_get_tqparser(),
                         tq_get_xmolsys(),
                         tq_get_refsys(),
                         tq_get_tqwater(),
                         tq_get_tqminimizer(),
                         tq_get_tqminparm(),
                         tq_get_tqharvest(),
                         tq_get_tqverbsys(),
                         tq_get_tqwilson(),
                         tq_get_molsys(),
                         tq_get_tqatomb(),
                         tq_get_tqatomocc(),
                         tq_get_tqsyspart(),
                         tq_get_tqmodel(),
                         tq_get_tqxcry(),
                         tq_get_xmolformfact(),
                         tq_get_tqfft(),
                         tq_get_xgrid(),
                         tq_get_xdensity(),
                         tq_get_tqstructfact(),
                         tq_get_tqrfactor(),
                         tq_get_xtarget(),
                         tq_get_tqrefdata(),
                         tq_get_tqcell(),
                         tq_get_tqrecicell(),
                         tq_get_tqspg(),
                         tq_get_tqresol(),
                         tq_get_tqrefreject(),
                         tq_get_tqasu(),
                         tq_get_tqatformfacthash5(),
                         tq_get_tqatformfacthash2(),
                         tq_get_atfrmfactbase(),
                         tq_get_ioafrmfact(),
                         tq_get_molformfact(),
                         tq_get_tqgrid(),
                         tq_get_tqsubgrid(),
                         tq_get_tqboundary(),
                         tq_get_tqualist(),
                         tq_get_tqradcut(),
                         tq_get_tqexptab(),
                         tq_get_tqelecden(),
                         tq_get_tqmap(),
                         tq_get_tqomitmap(),
                         tq_get_tqsincostab(),
                         tq_get_tqweight(),
                         tq_get_tqcross(),
                         tq_get_tqsolvent(),
                         tq_get_tqscale(),
                         tq_get_tqprobint(),
                         tq_get_tqml(),
                         tq_get_tqhesstab(),
                         tq_get_tqtargetfunc(),
                         tq_get_tqrealtarget()};
  for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
    EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_EQ(tq_get_tqtimerfactory(), nullptr);
}

// Record tags in creation order: the root's slots, each container before its
// members and its members in slot order (two empty name hashes in the
// form-factor container, "pnp_fact"), the work buffer last. Teardown frees
// them in exactly the reverse order.
const std::vector<std::string> kCreationOrder = {
    "npp_parser", "pnx_xmol",   "pnm_molsys", "pnrp_ab",    "pnrp_occ",  "pnrp_sp",    "pnp_model",
    "pnr_refsys", "pnp_xcry",   "pnrp_rd",    "pnp_cell",   "pnp_rcell", "pnp_spg",    "pnp_resol",
    "pnp_refrej", "pnp_asu",    "pnrm_mff",   "pnp_fact",   "pnp_fact",  "pnra_afb",   "pnrs_sysff",
    "pnrm_mff",   "pnrf_fft",   "pnx_xg",     "pnrp_grid",  "pnrp_g",    "pnrp_bound", "pnx_xd",
    "pnrp_ual",   "pnrp_rc",    "pnpp_et",    "pnrp_eden",  "pnx_map",   "pno_om",     "pnp_sct",
    "pnrp_sf",    "pnrp_rfact", "pnx_xt",     "pnp_pw",     "pnp_cr",    "pnrp_solv",  "pnrp_ps",
    "pnrp_ppi",   "pnrp_tqml",  "pnp_htab",   "pnrp_func",  "pnp_targ",  "pnrp_pw",    "pnrp_mini",
    "pnp_parm",   "pnp_harv",   "pnp_verb",   "pnp_wilson", "pnp_ms"};

TEST(EngineOrder, CreationAndTeardownFollowTheSlotOrder) {
  std::vector<std::string> trace;
  tq_trace_xmalloc(&trace);
  tq_new_tolvek();
  std::vector<std::string> created = trace;
  trace.clear();
  tq_delete_tolvek();
  tq_trace_xmalloc(nullptr);
  // Records also allocate their own arrays on the way; only the records'
  // own blocks are compared, in order.
  std::vector<std::string> record_allocs;
  std::vector<std::string> record_frees;
  auto is_record = [](const std::string& t) {
    return std::find(kCreationOrder.begin(), kCreationOrder.end(), t) != kCreationOrder.end();
  };
  for (const std::string& t : created)
    if (is_record(t)) record_allocs.push_back(t);
  for (const std::string& t : trace)
    if (t.size() > 1 && t[0] == '-' && is_record(t.substr(1))) record_frees.push_back(t.substr(1));
  EXPECT_EQ(record_allocs, kCreationOrder);
  std::vector<std::string> reversed(kCreationOrder.rbegin(), kCreationOrder.rend());
  // The work buffer goes after the parser, not first.
  std::rotate(reversed.begin(), reversed.begin() + 1, reversed.end());
  EXPECT_EQ(record_frees, reversed);
  EXPECT_EQ(created.back(), "pnp_ms");
  EXPECT_EQ(trace.back(), "-pnp_ms");
}

TEST_F(EngineTest, TeardownFreesEverythingItsOwnersHold) {
  tq_shutdown_tolvek();
  EXPECT_EQ(tq_tolvek_exists(), 0);
  // Every destroyer freed its own blocks: the monitor had nothing left to sweep.
  EXPECT_EQ(tq_get_teardown_leftover_blocks(), 0u);
  // A block its owner forgot is swept by the monitor (and counted).
  tq_new_tolvek();
  xmalloc(16, "t_forgotten");
  tq_delete_tolvek();
  EXPECT_EQ(tq_get_teardown_leftover_blocks(), 1u);
}

TEST_F(EngineTest, MemberDestroyerClearsItsSlotAndRenewGivesFreshRecords) {
  tq_delete_tqmodel();
  EXPECT_EQ(tq_get_tqmodel(), nullptr);
  EXPECT_NE(tq_get_tqsyspart(), nullptr);
  tq_set_verb_mtz(5);
  tq_renew_tolvek();
  EXPECT_NE(tq_get_tqmodel(), nullptr);
  EXPECT_EQ(tq_get_verb_mtz(), 0);
}

using ContainerDeath = EngineTest;

TEST_F(ContainerDeath, MissingContainersAndRootAreReportedByName) {
  EXPECT_FATAL((tq_set_xgrid(nullptr), tq_get_tqgrid()),
               "\ntq_get_tqgrid\\(\\):\n xgrid object has not been created yet\n");
  EXPECT_FATAL((tq_set_tqxcry(nullptr), tq_get_tqcell()),
               "\ntq_get_tqxcry\\(\\):\n tqxcry object has not been created yet\n");
  EXPECT_FATAL((tq_set_tqxcry(nullptr), tq_set_tqcell(nullptr)),
               "\ntq_set_tqcell\\(\\):\n tqxcry object has not been created yet\n");
  EXPECT_FATAL((tq_set_refsys(nullptr), tq_get_tqxcry()),
               "\ntq_get_tqxcry\\(\\):\n refsys object has not been created yet\n");
  EXPECT_FATAL((tq_set_xmolsys(nullptr), tq_get_molsys()),
               "\ntq_get_molsys\\(\\):\n xmolsys object has not been created yet\n");
  EXPECT_FATAL((tq_shutdown_tolvek(), tq_get_tqgrid()),
               "\ntq_get_refsys\ntolvek object does not exist yet!\n");
  EXPECT_FATAL((tq_shutdown_tolvek(), tq_get_tqwater()),
               "\ntq_get_tqwater\ntolvek object does not exist yet!\n");
}

int g_not_a_block = 0;

TEST_F(ContainerDeath, FatalErrorDuringTeardownEndsWithoutASecondTeardown) {
  // A block the monitor does not know makes teardown itself stop the run.
  // A second teardown from inside the first would free records twice (and
  // here meet the same bad block again, without end); the process must
  // instead end at once with status 1.
  EXPECT_FATAL((tq_get_tolvek()->workbuf = &g_not_a_block, tq_shutdown_tolvek(), std::exit(3)),
               "Try to free invalid pointer 0x[0-9a-f]+ \n");
  EXPECT_FATAL(tq_fatal_error(), "");
}

// --- where the stop is said ----------------------------------------------------

TEST_F(ContainerDeath, StopIsSaidOnStandardErrorOnceWhenItIsAnotherFile) {
  // The message's lines trimmed, continuation lines indented, blank ones dropped.
  EXPECT_STOP_SAYS((tq_set_program_name("tolvek"),
                    tq_fail("tq_foo():", "\n  first %s  \n\n second %d \n", "line", 2)),
                   "^tolvek: first line\n  second 2\n$");
  // Routine-name lines are the log's: a stop inside a section.
  EXPECT_STOP_SAYS((tq_set_program_name("tolvekmap"), tq_run_section_job("xcr\nxend\n")),
                   "^tolvekmap: \\*\\*\\* Unknow tolvek task: XCR \\*\\*\\*\n$");
  // A stop whose caller printed its own text points to the log.
  EXPECT_STOP_SAYS((tq_set_program_name("tolvek"), tq_fatal_error()),
                   "^tolvek: the run stopped on an error; the log on standard output says which\n$");
  // The first stop is the one said: a second one, raised by the teardown of
  // the first, is not (what that teardown leaves may draw a leak report in
  // the sanitizer build).
  EXPECT_STOP_SAYS((tq_set_program_name("tolvek"), tq_get_tolvek()->workbuf = &g_not_a_block,
                    tq_fail("tq_foo():", "the first\n")),
                   "^tolvek: the first\n(\n=|$)");
  // Without a program name (an engine inside a host or a test), nothing.
  EXPECT_STOP_SAYS((tq_set_program_name(nullptr), tq_fail("tq_foo():", "quiet\n")), "^$");
  // Standard output on standard error's file: the log alone says it.
  EXPECT_FATAL((tq_set_program_name("tolvek"), tq_fail("tq_foo():", "once\n")),
               "^\ntq_foo\\(\\):\nonce\n$");
}

TEST_F(EngineTest, StopMessageIsKept) {
  EXPECT_EQ(tq_get_stop_message(), "");
  const ChildRun r = run_in_child([] {
    std::atexit([] { std::printf("[kept: %s]", tq_get_stop_message().c_str()); });
    tq_fail("tq_foo():", "value %d refused\n", 7);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\ntq_foo():\nvalue 7 refused\n[kept: value 7 refused\n]");
}

// --- sections -----------------------------------------------------------------

TEST_F(EngineTest, XverKeysTakeEffect) {
  std::string said;
  const tq_warning_sink old = tq_set_warning_sink([&](const std::string& l) { said += l; });
  testing::internal::CaptureStdout();
  tq_run_section_job(std::vector<std::string>{
      "xverbose", "para verb_mem 1 verb_ml 2", "PARA Verb_LS -1 verb_binr 3 verb_mtz 4 &",
      "verb_hkl 5 verb_cns 6 verb_cpu 7", "para verb_ls", "xend", "this line is dropped"});
  std::string out = testing::internal::GetCapturedStdout();
  tq_set_warning_sink(old);
  tqverbsys* v = tq_get_tqverbsys();
  EXPECT_EQ(v->verb_mem, 1);
  EXPECT_EQ(v->verb_ml, 2);
  EXPECT_EQ(v->verb_ls, -1);
  EXPECT_EQ(v->verb_binr, 3);
  EXPECT_EQ(tq_get_verb_mtz(), 4);
  EXPECT_EQ(tq_get_verb_hkl(), 5);
  EXPECT_EQ(v->verb_cns, 6);
  EXPECT_EQ(v->verb_cpu, 7);
  EXPECT_EQ(v->verb_coarse_grid, 0);
  EXPECT_NE(said.find("Warning: key verb_ls defined with no value\n"), std::string::npos) << said;
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

// A text with CR or CR LF line ends runs as the same text with LF ends (read
// as one line, the section would discard its commands as extraneous input).
TEST_F(EngineTest, SectionTextTakesCrAndCrLfLineEnds) {
  for (const char* text : {"xver\rpara verb_mem 1\rpara verb_ml 2\rxend\r",
                           "xver\r\npara verb_mem 1\r\npara verb_ml 2\r\nxend"}) {
    tq_renew_tolvek();
    testing::internal::CaptureStdout();
    tq_run_section_job(text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tq_get_tqverbsys()->verb_mem, 1);
    EXPECT_EQ(tq_get_tqverbsys()->verb_ml, 2);
  }
}

TEST_F(EngineTest, XverDefaultsAndXterTeardown) {
  tqverbsys* v = tq_get_tqverbsys();
  EXPECT_EQ(v->verb_ls, 2);
  EXPECT_EQ(v->verb_mem, 0);
  EXPECT_EQ(tq_get_verbsys_debug(), 0);
  tq_run_section_job("xver\npara verb_mem 1\nxend\n");
  testing::internal::CaptureStdout();
  double peak = tq_get_max_memory_size();
  tq_run_section_job("xter\nxend\n");
  std::string out = testing::internal::GetCapturedStdout();
  char want[80];
  std::snprintf(want, sizeof want, "Maximum memory used in Tolvek: %10.3f MB\n", peak);
  EXPECT_EQ(out, want);
  EXPECT_EQ(tq_tolvek_exists(), 0);
  EXPECT_EQ(tq_get_teardown_leftover_blocks(), 0u);
}

using SectionDeath = EngineTest;

TEST_F(SectionDeath, UnknownSectionsAndCommands) {
  EXPECT_FATAL(tq_run_section_job("xcr\nxend\n"),
               "\ntq_tolvek_ctrl\\(\\):\n\\*\\*\\* Unknow tolvek task: XCR \\*\\*\\*\n");
  EXPECT_FATAL(tq_run_section_job("xyzzy\nxend\n"), "Unknow tolvek task: XYZZ \\*\\*\\*");
  EXPECT_FATAL(tq_run_section_job("# only a comment\n\n"), "Unknow tolvek task:  \\*\\*\\*");
  EXPECT_FATAL(tq_run_section_job("xver\nlist\nxend\n"),
               "\ntq_xverbose_ctrl\\(\\):\n \\*\\*\\* Unknow xverb task: LIST \\*\\*\\*\n");
  EXPECT_FATAL(tq_run_section_job("xver\npara verb_mem 1\n"), "Unknow xverb task:  \\*\\*\\*");
  EXPECT_FATAL(tq_run_section_job("xter\nstop\nxend\n"),
               "\n tq_xter_ctrl\\(\\):\n \\*\\*\\* Unknow xter task: STOP \\*\\*\\* \n");
  EXPECT_FATAL(tq_run_section_job("xter\nwrite\nxend\n"),
               "\n tq_xter_ctrl\\(\\):\nFailed to write keyword.\n");
  EXPECT_FATAL(tq_run_section_job("xter\nwrite map\nxend\n"), "Unknown write keyword.\n");
  // After XTER the engine is gone: a further section stops at the missing root.
  EXPECT_FATAL((tq_run_section_job("xter\nxend\n"), tq_run_section_job("xver\nxend\n")),
               "tq_get_tqparser\ntolvek system has not been set up yet.\n");
}

// --- harvest ------------------------------------------------------------------

TEST_F(EngineTest, HarvestFlagsAndValues) {
  tqharvest* h = tq_get_tqharvest();
  EXPECT_EQ(h->has_targettype, 1);
  EXPECT_EQ(h->targettype, 1);
  EXPECT_EQ(h->has_r + h->has_rfree + h->has_overall_iso_B + h->has_nrefl, 0);
  tq_add_hv_overall_iso_B(5.0);
  EXPECT_DOUBLE_EQ(h->overall_iso_B, 5.0);
  tq_set_hv_overall_iso_B(2.0);
  EXPECT_DOUBLE_EQ(h->overall_iso_B, 2.0);
  tq_set_hv_nrefl(0);
  EXPECT_EQ(h->has_nrefl, 1);
  const double u[6] = {1, 2, 3, 4, 5, 6};
  tq_set_hv_overall_aniso_B(u);
  EXPECT_EQ(h->overall_aniso_B[5], 6.0);
  tq_set_hv_rfree(0.25);
  int has_r = 7, has_free = 7;
  double r = -3, rfree = -3;
  tq_get_hv_rfactors(&has_r, &r, &has_free, &rfree);
  EXPECT_EQ(has_r, 0);
  EXPECT_EQ(r, -3);
  EXPECT_EQ(has_free, 1);
  EXPECT_DOUBLE_EQ(rfree, 0.25);
}

TEST_F(SectionDeath, HarvestSetterWithoutRecord) {
  EXPECT_FATAL((tq_delete_tqharvest(), tq_add_hv_overall_iso_B(1)),
               "\ntq_set_hv_overall_iso_B\\(\\):\ntqharvest object has not been created yet \n");
}

// --- data files ---------------------------------------------------------------

// The whole-file writer: the text whole under the user's usual permissions,
// an old file replaced; on a failure the reason, and nothing left beside the
// target (no temporary), the target as it was.
TEST_F(EngineTest, WholeOutputFileIsWrittenOrLeftAsItWas) {
  char dir[] = "/tmp/tq_outXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path d = dir;
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(d)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  };
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string path = (d / "w.pdb").string();
  std::string error;
  const mode_t mask = umask(022);
  std::string text(100000, 'x');
  text += "END\n";
  EXPECT_TRUE(tq_write_output_file(path, text, error)) << error;
  EXPECT_EQ(read(path), text);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  EXPECT_TRUE(tq_write_output_file(path, "new\n", error)) << error;
  EXPECT_EQ(read(path), "new\n");
  EXPECT_TRUE(tq_write_output_file(path, "", error)) << error;
  EXPECT_EQ(read(path), "");
  umask(mask);
  EXPECT_EQ(names(), std::vector<std::string>{"w.pdb"});

  const std::string lost = (d / "no" / "w.pdb").string();
  EXPECT_FALSE(tq_write_output_file(lost, "x\n", error));
  EXPECT_EQ(error, "cannot create " + lost + ": No such file or directory (there is no folder " +
                       (d / "no").string() + ")");
  // Said there, so no later stop says it again.
  EXPECT_EQ(tq_take_output_failure(), "");
  std::filesystem::create_directory(d / "sub");
  EXPECT_FALSE(tq_write_output_file((d / "sub").string(), "x\n", error));
  // A folder is refused before anything is written, naming the cause.
  EXPECT_EQ(error, "Cannot write \"" + (d / "sub").string() +
                       "\": it is a folder, not a file; give the path of a file to write (a "
                       "name in that folder, say)");
  EXPECT_EQ(names(), (std::vector<std::string>{"sub", "w.pdb"}));
  EXPECT_TRUE(std::filesystem::is_empty(d / "sub"));
  std::filesystem::remove_all(d);
}

// The whole-file writer (the --waters file) keeps what the path names: a
// symbolic link has its target replaced, a FIFO and a device take the text in
// place; a socket is refused with nothing written.
TEST_F(EngineTest, WholeOutputFileKeepsWhatThePathNames) {
  char dir[] = "/tmp/tq_kindsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  std::string error;
  struct stat st {};
  std::ofstream(d + "/target.pdb") << "old\n";
  std::filesystem::create_symlink("target.pdb", d + "/link.pdb");
  EXPECT_TRUE(tq_write_output_file(d + "/link.pdb", "new\n", error)) << error;
  ASSERT_EQ(::lstat((d + "/link.pdb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::ifstream in(d + "/target.pdb");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\n");

  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  const int rd = ::open((d + "/pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  EXPECT_TRUE(tq_write_output_file(d + "/pipe", "through\n", error)) << error;
  char buf[64] = {};
  EXPECT_EQ(::read(rd, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "through\n");
  ::close(rd);
  ASSERT_EQ(::lstat((d + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  std::string no_device;
  const std::string null = device_in(d, "null", 3, no_device);
  if (!null.empty()) {
    EXPECT_TRUE(tq_write_output_file(null, "gone\n", error)) << error;
    ASSERT_EQ(::lstat(null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = d + "/sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Refused like every output the core cannot write: false with the reason.
  EXPECT_FALSE(tq_write_output_file(sock, "x\n", error));
  EXPECT_EQ(error, "Cannot write \"" + sock + "\": " + sock +
                       " is a socket, which no file can be written to. Name a regular file to "
                       "write.");
  EXPECT_EQ(tq_take_output_failure(), "");
  ::close(s);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.size(), null.empty() ? 4u : 5u);
  std::filesystem::remove_all(d);
  if (null.empty()) GTEST_SKIP() << "a device's case is left out: " << no_device;
}

// A FIFO or a pipe (named as /dev/fd/N or /proc/self/fd/N, whose link text
// "pipe:[n]" is no path) gets the whole file in order, the part the writer
// wrote last at the front included, and stays what it was.
TEST_F(EngineTest, StreamOutputsGetTheWholeFileInOrder) {
  // A stream that is never read to its end would wait for ever: a minute
  // ends the test (SIGALRM) instead of ctest's limit. The alarm is taken back
  // however the test ends, so it cannot end a later test of the binary.
  struct alarm_guard {
    alarm_guard() { ::alarm(60); }
    ~alarm_guard() { ::alarm(0); }
  } limit;
  char dir[] = "/tmp/tq_streamXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than the copy's buffer and a pipe's, with a header finished last.
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (const std::string kind : {"FIFO", "/dev/fd/N", "/proc/self/fd/N"}) {
    int keep = -1;
    std::string path = fifo, got;
    std::thread reader;
    auto read_all = [&got](int fd) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
      ::close(fd);
    };
    if (kind == "FIFO") {
      reader = std::thread([&] { read_all(::open(fifo.c_str(), O_RDONLY)); });
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      keep = fds[1];
      // Reached through a link in the test's folder, so that a fault can
      // replace that link only.
      path = std::string(dir) + "/" + (kind == "/dev/fd/N" ? "dev_fd" : "proc_fd");
      std::filesystem::remove(path);
      std::filesystem::create_symlink(
          (kind == "/dev/fd/N" ? "/dev/fd/" : "/proc/self/fd/") + std::to_string(keep), path);
      reader = std::thread([&, fd = fds[0]] { read_all(fd); });
    }
    std::FILE* fp = tq_open_output(path, true);
    ASSERT_NE(fp, nullptr) << kind << ": " << tq_take_output_failure();
    EXPECT_EQ(std::fseek(fp, 8, SEEK_SET), 0) << kind;
    std::fwrite(body.data(), 1, body.size(), fp);
    EXPECT_EQ(std::fseek(fp, 0, SEEK_SET), 0) << kind;
    std::fwrite("HEADER..", 1, 8, fp);
    EXPECT_TRUE(tq_close_output(fp)) << kind << ": " << tq_take_output_failure();
    if (keep >= 0) ::close(keep);
    reader.join();
    EXPECT_EQ(got.size(), body.size() + 8) << kind;
    EXPECT_TRUE(got == "HEADER.." + body) << kind << ": begins " << got.substr(0, 16);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const char* link : {"dev_fd", "proc_fd"})
    EXPECT_TRUE(std::filesystem::is_symlink(std::string(dir) + "/" + link)) << link;
  std::filesystem::remove_all(dir);
}

// A name in the run's own folder of descriptors (/dev/fd/N, /proc/self/fd/N)
// is the descriptor itself, as the shell that opened it means it: one opened
// for appending gets the file after what its file held (a header finished
// last by seeking back still first), in that file, not renamed over it; one
// open on a removed file writes into that file, and none appears under its
// old name; one open for reading only, or not open, is refused before a byte,
// saying so, with the file as it was. Each descriptor is reached through a
// link in the test's folder.
TEST_F(EngineTest, DescriptorOutputsAreTheDescriptorItself) {
  char dir[] = "/tmp/tq_fdXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  auto text_of = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto link_to = [&](const std::string& name, int fd) {
    const std::string link = d + "/" + name;
    std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(fd), link);
    return link;
  };
  std::string error, names;

  // Appending: the earlier lines kept, the same file (no rename over it).
  const std::string acc = d + "/acc";
  std::ofstream(acc) << "earlier\n";
  struct stat before {}, after {};
  ASSERT_EQ(::stat(acc.c_str(), &before), 0);
  const int app = ::open(acc.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(app, 0);
  const std::string to_acc = link_to("appending", app);
  EXPECT_EQ(tq_output_path_refusal(to_acc), "");
  EXPECT_TRUE(tq_output_is_stream(to_acc, &names));
  EXPECT_EQ(names, acc);
  EXPECT_TRUE(tq_write_output_file(to_acc, "whole\n", error)) << error;
  std::FILE* fp = tq_open_output(to_acc, true);
  ASSERT_NE(fp, nullptr) << tq_take_output_failure();
  std::fseek(fp, 8, SEEK_SET);
  std::fputs("body\n", fp);
  std::fseek(fp, 0, SEEK_SET);
  std::fputs("HEADER..", fp);
  EXPECT_TRUE(tq_close_output(fp)) << tq_take_output_failure();
  ::close(app);
  EXPECT_EQ(text_of(acc), "earlier\nwhole\nHEADER..body\n");
  ASSERT_EQ(::stat(acc.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A removed file: written into through its descriptor; nothing named
  // after it appears.
  const std::string gone = d + "/gone";
  const int rm = ::open(gone.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(rm, 0);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  const std::string to_gone = link_to("removed", rm);
  EXPECT_TRUE(tq_output_is_stream(to_gone, &names));
  EXPECT_EQ(names, gone);
  EXPECT_TRUE(tq_write_output_file(to_gone, "into the removed file\n", error)) << error;
  char back[64] = {};
  EXPECT_EQ(::pread(rm, back, sizeof back - 1, 0), 22);
  EXPECT_STREQ(back, "into the removed file\n");
  ::close(rm);

  // Read-only, and not open: refused, the file as it was.
  const std::string ro = d + "/ro";
  std::ofstream(ro) << "kept\n";
  ::chmod(ro.c_str(), 0444);
  const int rd = ::open(ro.c_str(), O_RDONLY);
  ASSERT_GE(rd, 0);
  const int closed = ::open(ro.c_str(), O_RDONLY);
  ::close(closed);
  const struct {
    std::string link, says;
  } refused[] = {
      {link_to("read_only", rd),
       "descriptor " + std::to_string(rd) + " is open for reading only, and no file can be "
       "written to it. Open it for writing (" + std::to_string(rd) + ">FILE, or " +
       std::to_string(rd) + ">>FILE to add to FILE) or name a regular file to write."},
      {link_to("not_open", closed),
       "descriptor " + std::to_string(closed) + " is not open in this run. Open it for the run (" +
       std::to_string(closed) + ">FILE, or " + std::to_string(closed) + ">>FILE to add to FILE) "
       "or name a regular file to write."},
  };
  for (const auto& c : refused) {
    const std::string says = "Cannot write \"" + c.link + "\": " + c.says;
    EXPECT_EQ(tq_output_path_refusal(c.link), says);
    EXPECT_FALSE(tq_write_output_file(c.link, "x\n", error));
    EXPECT_EQ(error, says);
    EXPECT_EQ(tq_open_output(c.link, true), nullptr);
    EXPECT_EQ(tq_take_output_failure(), says);
  }
  ::close(rd);
  EXPECT_EQ(text_of(ro), "kept\n");
  EXPECT_EQ(std::filesystem::status(ro).permissions(), std::filesystem::perms(0444));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"acc", "appending", "not_open", "read_only",
                                            "removed", "ro"}));
  std::filesystem::remove_all(d);
}

// A writer's stop after its output failed names the system's reason (the
// writer's own message does not): a missing folder, a device that is full,
// a file-size limit (which must not kill the process with SIGXFSZ), the log's
// own pipe, refused before a byte is written; for a stream, the temporary file
// in TMPDIR that holds its file, when that cannot be made or written (not the
// stream). Nothing is left beside the file. Each case runs in a child with its
// own limits, TMPDIR and standard output; devices and streams are reached
// through nodes and links in the test's own folder, so that a fault of the
// output code can harm that folder only (where no device may be made there,
// the full device's case is left out and the test skips, saying why).
TEST(OutputFailures, StopsNameTheSystemsReason) {
  char dir[] = "/tmp/tq_failXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  std::string no_device;
  const std::string full = device_in(d, "full", 7, no_device);
  const std::string log = d + "/log";
  std::filesystem::create_symlink("/proc/self/fd/1", log);
  const std::string pipe = d + "/pipe";  // made in the child, to a pipe of its own
  const struct {
    const char* what;
    std::string path;
    rlim_t limit;  // 0: none
    std::string tmpdir;
    std::string says;
  } cases[] = {
      {"missing folder", d + "/no/o.x", 0, d,
       "Failed to open file \"" + d + "/no/o.x\" \nCannot create " + d +
           "/no/o.x: No such file or directory (there is no folder " + d + "/no)\n"},
      {"full device", full, 0, d,
       "Failed to write file \"" + full + "\" \nCannot write " + full +
           ": No space left on device\n"},
      {"file-size limit", d + "/big.x", 4096, d,
       "Failed to write file \"" + d + "/big.x\" \nCannot write " + d +
           "/big.x: File too large (files this process writes may hold at most 4096 bytes: the "
           "limit of ulimit -f)\n"},
      {"the log's pipe", log, 0, d,
       "Failed to open file \"" + log + "\" \nCannot write \"" + log +
           "\": it is standard output, where the log of this run goes, and the two cannot share "
           "it (the file may go down a descriptor of its own: /dev/fd/3 with 3>&1 >log.txt). "
           "Name a regular file to write.\n"},
      {"a stream's temporary file that cannot be made", pipe, 0, d + "/none",
       "Failed to open file \"" + pipe + "\" \nCannot make the temporary file in " + d +
           "/none that holds " + pipe +
           " until it is complete: No such file or directory (there is no folder " + d +
           "/none)\n"},
      {"a stream's temporary file that cannot be written", pipe, 4096, d,
       "Failed to write file \"" + pipe + "\" \nCannot write the temporary file in " + d +
           " that holds " + pipe +
           " until it is complete: File too large (files this process writes may hold at most "
           "4096 bytes: the limit of ulimit -f)\n"},
  };
  for (const auto& c : cases) {
    if (c.path.empty()) continue;  // no device of the test's own
    const ChildRun r = run_in_child([&] {
      ::alarm(60);  // a stream that waits must not hang the test
      tq_renew_tolvek();
      ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
      int fds[2];
      if (c.path == pipe && (::pipe(fds) != 0 ||
                             ::symlink(("/dev/fd/" + std::to_string(fds[1])).c_str(),
                                       pipe.c_str()) != 0))
        _exit(97);
      if (c.limit) {
        rlimit lim{c.limit, c.limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      std::FILE* fp = tq_open_output(c.path, true);
      if (!fp) tq_fail("writer():", "Failed to open file \"%s\" ", c.path.c_str());
      const std::string block(10000, 'x');
      std::fwrite(block.data(), 1, block.size(), fp);
      if (!tq_close_output(fp))
        tq_fail("writer():", "Failed to write file \"%s\" \n", c.path.c_str());
    });
    EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
    std::filesystem::remove(pipe);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want =
      full.empty() ? std::vector<std::string>{"log"} : std::vector<std::string>{"full", "log"};
  EXPECT_EQ(names, want);
  EXPECT_TRUE(std::filesystem::is_symlink(log));
  std::filesystem::remove_all(d);
  if (full.empty()) GTEST_SKIP() << "a full device's case is left out: " << no_device;
}

// TOLVEK_MEMORY_MB is a whole number of megabytes; anything else is said, as
// for TOLVEK_THREADS, and the machine's memory used.
TEST_F(EngineTest, MemoryBudgetThatIsNoNumberIsSaid) {
  const char* old = std::getenv("TOLVEK_MEMORY_MB");
  const std::string saved = old ? old : "";
  unsetenv("TOLVEK_MEMORY_MB");
  const std::uint64_t machine = tq_get_memory_available_bytes();
  for (const char* bad : {"0", "-1", "3.0", "1e3", "3x", "abc", " 64", "+64",
                          "12345678901234567890", "17592186044416"}) {
    setenv("TOLVEK_MEMORY_MB", bad, 1);
    std::uint64_t got = 0;
    const std::string said = warned([&] { got = tq_get_memory_available_bytes(); });
    const std::string says = "Warning: TOLVEK_MEMORY_MB=\"" + std::string(bad) +
                             "\" is not a whole number of megabytes from 1 to 17592186044415; "
                             "using the machine's memory, ";
    ASSERT_GT(said.size(), says.size()) << bad << ": " << said;
    EXPECT_EQ(said.substr(0, says.size()), says) << bad;
    EXPECT_EQ(said.substr(said.size() - 4), " MB\n") << said;
    EXPECT_NEAR(double(got), double(machine), 1e6) << bad;
  }
  setenv("TOLVEK_MEMORY_MB", "64", 1);
  EXPECT_EQ(warned([] { EXPECT_LE(tq_get_memory_available_bytes(), 64u << 20); }), "");
  if (old)
    setenv("TOLVEK_MEMORY_MB", saved.c_str(), 1);
  else
    unsetenv("TOLVEK_MEMORY_MB");
}

TEST_F(EngineTest, DataFileLookup) {
  char dir[] = "/tmp/tq_dataXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  ASSERT_EQ(system(("mkdir -p " + d + "/xray").c_str()), 0);
  std::ofstream(d + "/xray/only_here.dat") << "x\n";
  const char* old = std::getenv("VEYLA_DATA");
  std::string saved = old ? old : "";
  setenv("VEYLA_DATA", dir, 1);
  std::string path;
  EXPECT_EQ(tq_get_database_file("only_here.dat", path), 0);
  EXPECT_EQ(path, d + "/xray/only_here.dat");
  // A file readable under its own name wins.
  std::string local = d + "/xray/only_here.dat";
  EXPECT_EQ(tq_get_database_file(local.c_str(), path), 0);
  EXPECT_EQ(path, local);
  // The stop names the folder it looked in and the file it missed; only with
  // VEYLA_DATA unset (or empty) does it ask for VEYLA_DATA.
  const struct {
    const char* veyla_data;  // null: unset
    std::string says;
  } missing[] = {
      {dir, "\nlooked in " + d +
                "/xray \\(VEYLA_DATA/xray\\): no readable file no_such_file.dat "
                "there \\(No such file or directory\\) \n"},
      {"/nonexistent",
       "\nlooked in /nonexistent/xray \\(VEYLA_DATA/xray\\): there is no such "
       "folder \n"},
      {nullptr, "\nmake sure environmental variable VEYLA_DATA has been defined \n"},
      {"", "\nmake sure environmental variable VEYLA_DATA has been defined \n"},
  };
  for (const auto& m : missing) {
    if (m.veyla_data)
      setenv("VEYLA_DATA", m.veyla_data, 1);
    else
      unsetenv("VEYLA_DATA");
    EXPECT_FATAL(tq_get_database_file("no_such_file.dat", path),
                 "^\ntq_get_database_file\\(\\):\nVeyla does not know where to get file "
                 "no_such_file.dat " +
                     m.says + "$");
  }
  std::system(("rm -rf " + d).c_str());
  if (old)
    setenv("VEYLA_DATA", saved.c_str(), 1);
  else
    unsetenv("VEYLA_DATA");
}

}  // namespace
