// The XCRO section: free sets by flag and by seeded strata, resolution bins.
#include <algorithm>
#include <array>
#include <set>

#include "refl_test_util.hpp"

namespace {

const std::string kPhaser = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                            data_path("mtz/phaser_1.mtz") + "\nXEND\n";
const std::string k1cbs = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61\nREAD refl mtz file " +
                          data_path("mtz/1cbs_map.mtz") + " coid TEST=FREE\nXEND\n";

// Work and free sets partition the reflections; every reflection lies in
// exactly one bin, and the bins follow |s|.
void expect_consistent_split(const tqcross* c, const tqrefdata* rd) {
  ASSERT_EQ(c->nrefl, rd->nrefl);
  ASSERT_EQ(c->nwork + c->nfree, c->nrefl);
  std::vector<int> seen(static_cast<std::size_t>(c->nrefl), 0);
  for (int i = 0; i < c->nwork; ++i) ++seen[static_cast<std::size_t>(c->work[i])];
  for (int i = 0; i < c->nfree; ++i) ++seen[static_cast<std::size_t>(c->free[i])];
  if (c->nfree > 0) {
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
  }
  std::vector<int> in_bin(static_cast<std::size_t>(c->nrefl), 0);
  int total = 0;
  for (int b = 0; b < c->nbin; ++b) {
    total += c->bin_count[b];
    for (int q = 0; q < c->bin_count[b]; ++q) {
      const int i = c->bin_refl[b][q];
      ++in_bin[static_cast<std::size_t>(i)];
      EXPECT_EQ(c->refl_bin[i], b);
      EXPECT_GE(rd->smod[i], c->bin_range[b][0]);
      EXPECT_LE(rd->smod[i], c->bin_range[b][1]);
    }
    if (b > 0) {
      EXPECT_LE(c->bin_range[b - 1][1], c->bin_range[b][0]);
    }
  }
  EXPECT_EQ(total, c->nrefl);
  EXPECT_TRUE(std::all_of(in_bin.begin(), in_bin.end(), [](int v) { return v == 1; }));
}

TEST_F(EngineTest, RandomSplitTakesOneFreeReflectionPerStratum) {
  run_section(kPhaser);
  run_section("XCRO\nPARA percent=5 NBIN = 10\nXEND\n");
  const tqcross* c = tq_get_tqcross();
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 1090);
  EXPECT_EQ(c->nfree, 54);  // (int)(1090 * 5 / 100)
  expect_consistent_split(c, rd);
  // Strata of 21 (the first 10) and 20 positions of the |s| order, one draw each.
  std::vector<int> pos_of(1090);
  for (int p = 0; p < 1090; ++p) pos_of[static_cast<std::size_t>(c->order[p])] = p;
  std::vector<int> per_stratum(54, 0);
  for (int f = 0; f < c->nfree; ++f) {
    const int p = pos_of[static_cast<std::size_t>(c->free[f])];
    const int s = p < 210 ? p / 21 : 10 + (p - 210) / 20;
    ++per_stratum[static_cast<std::size_t>(s)];
  }
  EXPECT_TRUE(std::all_of(per_stratum.begin(), per_stratum.end(), [](int v) { return v == 1; }));
  for (int p = 1; p < 1090; ++p) ASSERT_LE(rd->smod[c->order[p - 1]], rd->smod[c->order[p]]);
  for (int b = 0; b < 10; ++b) EXPECT_EQ(c->bin_count[b], 109);
  const tqharvest* hv = tq_get_tqharvest();
  EXPECT_EQ(hv->rfree_nrefl, 54);
  EXPECT_DOUBLE_EQ(hv->rfree_percent, 54.0 / 1090);
  EXPECT_EQ(hv->nbin, 10);
  EXPECT_EQ(hv->nrefl_hb, 109);
  EXPECT_DOUBLE_EQ(hv->complete_ratio_hb, 1.0);
}

TEST_F(EngineTest, SplitSettings) {
  run_section(kPhaser);
  const std::string out = warned([] { run_section("XCRO\nPARA seed=0 NBIN=0\nXEND\n"); });
  EXPECT_NE(out.find("Warning: not a valid seed value 0, reset it to the default value 137\n"),
            std::string::npos);
  EXPECT_NE(out.find("Warning: not a valid nbin value 0, reset it to the default value 10\n"),
            std::string::npos);
  const tqcross* c = tq_get_tqcross();
  EXPECT_EQ(c->seed, 137);
  EXPECT_EQ(c->nbin, 10);
  // A share of 0 set by a host (XCRO refuses it): no free set.
  tq_set_tqcross_percent(0.0);
  tq_set_work_free_reflection(0, 1);
  EXPECT_EQ(c->nfree, 0);
  EXPECT_EQ(c->free, nullptr);
  EXPECT_EQ(c->work, nullptr);
  // A change of the bin count between two binnings.
  run_section("XCRO\nPARA percent 10 NBIN 25\nXEND\n");
  EXPECT_EQ(c->nfree, 109);
  EXPECT_EQ(c->nbin_alloc, 25);
  expect_consistent_split(c, tq_get_tqrefdata());
  run_section("XCRO\nPARA NBIN=3\nXEND\n");
  expect_consistent_split(c, tq_get_tqrefdata());
}

TEST_F(EngineTest, SplitByFlagColumn) {
  run_section(k1cbs);
  const tqrefdata* rd = tq_get_tqrefdata();
  int zeros = 0;
  for (int i = 0; i < rd->nrefl; ++i) zeros += rd->TEST[i] == 0;
  ASSERT_GT(zeros, 0);
  run_section("XCRO\nINPU\nXEND\n");  // MTZ data: flag 0 is free
  const tqcross* c = tq_get_tqcross();
  EXPECT_EQ(c->nfree, zeros);
  for (int f = 0; f < c->nfree; ++f) ASSERT_EQ(rd->TEST[c->free[f]], 0);
  expect_consistent_split(c, rd);
  run_section("XCRO\nINPU free_flag=1\nXEND\n");
  EXPECT_EQ(c->nfree, rd->nrefl - zeros);
}

// A free set read from the flag column is named beside the free R (column,
// flag, count and share). One holding more than half of the reflections is a
// flag column of the other convention read with the default flag: standard
// error gives each flag value's count and the flag of the small set, once for
// each read and flag; the set read is used.
TEST_F(EngineTest, FreeSetReadIsNamedAndALargeOneWarned) {
  const std::string cns_head =
      "NREFlection=   120\nANOMalous=FALSe\nDECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
      "DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n"
      "DECLare NAME=TEST DOMAin=RECIprocal TYPE=INTE END\n";
  // 6 of 120 flagged 0 (free in the MTZ convention), the rest 1, which is
  // what a CNS file's default flag takes.
  std::string cns_text = cns_head;
  for (int i = 0; i < 120; ++i)
    cns_text += "INDE " + std::to_string(1 + i % 6) + " " + std::to_string(i / 6 % 6) + " " +
                std::to_string(i / 36) + " FOBS= 100.0 SIGMA= 1.0 TEST= " +
                std::to_string(i % 20 == 0 ? 0 : 1) + "\n";
  const std::string cns = write_text("flags.cns", cns_text);
  const std::string cns_read = "XCRY\nSPGN P 1\nCELL 30 30 30\nRESO 2 100\nREAD refl cns file " + cns +
                               " coid FOBS SIGF TEST\nXEND\n";
  const char* warn_1cbs =
      "Warning: the free set read from column FREE with flag 1 holds 13061 of the 14540 "
      "reflections (89.83%), more than half; the column's flag values and their counts are "
      "0: 1479, 1: 13061; INPUT free_flag=0 (XCRO) would take the small set; the set read is "
      "used\n";
  const struct {
    std::string sections;
    std::string note;  // the line beside the free R
    std::string err;   // standard error
  } steps[] = {
      {k1cbs + "XCRO\nINPU\nXEND\n",
       "Free set: read from the data, column FREE, flag 0; 1479 of 14540 reflections, "
       "percentage = 10.17\n",
       ""},
      {"XCRO\nINPU free_flag=1\nXEND\n",
       "Free set: read from the data, column FREE, flag 1; 13061 of 14540 reflections, "
       "percentage = 89.83\n",
       warn_1cbs},
      // The same read and flag again: said once.
      {"XCRO\nINPU free_flag=1\nXEND\n", "", ""},
      // A new read is a new cause.
      {k1cbs + "XCRO\nINPU free_flag=1\nXEND\n", "", warn_1cbs},
      {cns_read + "XCRO\nINPU\nXEND\n",
       "Free set: read from the data, column TEST, flag 1; 114 of 120 reflections, percentage = "
       "95.00\n",
       "Warning: the free set read from column TEST with flag 1 holds 114 of the 120 reflections "
       "(95.00%), more than half; the column's flag values and their counts are 0: 6, 1: 114; "
       "INPUT free_flag=0 (XCRO) would take the small set; the set read is used\n"},
  };
  for (const auto& st : steps) {
    // The CNS data in an engine of their own: a read without a label keeps
    // the one an earlier read gave the item.
    if (st.sections.find(" cns ") != std::string::npos) tq_renew_tolvek();
    testing::internal::CaptureStderr();
    captured([&] { run_sections(st.sections); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), st.err) << st.sections;
    if (!st.note.empty()) {
      EXPECT_EQ(captured([] { tq_print_free_set_note(); }), st.note);
    }
  }
  std::remove(cns.c_str());
}

// A free-set share outside (0, 50] stops the run naming the value as given,
// before any split: 0 and below would leave no free set in silence, more
// than half a work set smaller than the free one. The ends are taken.
TEST_F(EngineTest, FreePercentOutsideItsRangeStops) {
  run_section(kPhaser);
  for (const char* p : {"0", "-5", "-1e400", "-0", "50.0001", "100", "500"}) {
    SCOPED_TRACE(p);
    REFL_EXPECT_FATAL(run_section(std::string("XCRO\nPARA percent=") + p + "\nXEND\n"),
                      std::string("tq_cross_validate_ctrl\\(\\):\nXCRO PARA percent=") + p +
                          ": the free set's share of the reflections must lie above 0 and at "
                          "most 50 percent");
  }
  run_section("XCRO\nPARA percent=50\nXEND\n");
  EXPECT_EQ(tq_get_tqcross()->nfree, 545);
}

TEST_F(EngineTest, SplitErrorsAndFallback) {
  run_section(kPhaser);
  testing::internal::CaptureStdout();
  run_section("XCRO\nINPU\nXEND\n");  // no TEST column: the random split
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find(
          "Free and working sets will be set by Tolvek with \nseed = 137, percentage =  5.00 \n"),
      std::string::npos);
  EXPECT_EQ(tq_get_tqcross()->nfree, 54);
  REFL_EXPECT_FATAL(run_section("XCRO\nPARA percent=0.01\nXEND\n"), "no reflection left for Rfree");
  REFL_EXPECT_FATAL(run_section("XCRO\nPARA NBIN=2000\nXEND\n"), "into 2000 resolution bins");
  // A count no data could fill is refused before it is stored.
  REFL_EXPECT_FATAL(run_section("XCRO\nPARA NBIN=2147483647\nXEND\n"),
                    "tq_cross_validate_ctrl\\(\\):\nNBIN 2147483647 is above the largest number of "
                    "bins, 100000\n");
  REFL_EXPECT_FATAL(run_section("XCRO\nFOO\nXEND\n"), "Unknow xcross task: FOO");
  // Other data, in another space group: a job of its own.
  REFL_EXPECT_FATAL(
      {
        tq_renew_tolvek();
        run_section(k1cbs);
        run_section("XCRO\nINPU free_flag=7\nXEND\n");
      },
      "There is no flag value \"7\" for free testing set");
}

}  // namespace

namespace {

// A drawn free set is the same on every system: in a cubic cell whole shells
// of reflections share one |s|, and the draw takes positions of the |s|
// order, so equal keys must keep the order the reflections were read in.
TEST_F(EngineTest, DrawInACubicCellIsTheSameEverywhere) {
  std::string text =
      "NREFlection=   55\nANOMalous=FALSe\nDECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
      "DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n";
  // The unique reflections of P 4 3 2 with h <= 5, read in h, k, l order:
  // shells such as (3 0 0) and (2 2 1) tie.
  int rows = 0;
  for (int h = 1; h <= 5; ++h)
    for (int k = 0; k <= h; ++k)
      for (int l = 0; l <= k; ++l, ++rows)
        text += "INDE " + std::to_string(h) + " " + std::to_string(k) + " " +
                std::to_string(l) + " FOBS= " + std::to_string(100 + rows) + " SIGMA= 1.0\n";
  ASSERT_EQ(rows, 55);
  const std::string cns = write_text("cubic.cns", text);
  run_section("XCRY\nSPGN P 4 3 2\nCELL 20 20 20\nRESO 2 100\nREAD refl cns file " + cns +
              " coid FOBS SIGF\nXEND\n");
  run_section("XCRO\nPARA percent=20 seed=137 NBIN=5\nXEND\n");
  const tqcross* c = tq_get_tqcross();
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 55);
  expect_consistent_split(c, rd);
  // Numbers drawn before in the process change nothing: the same seed draws
  // the same set again.
  int other = 99;
  tq_rand_uniform(&other);
  run_section("XCRO\nPARA percent=20 seed=137 NBIN=5\nXEND\n");
  c = tq_get_tqcross();
  std::vector<std::array<int, 3>> free;
  for (int f = 0; f < c->nfree; ++f)
    free.push_back({rd->h[c->free[f]], rd->k[c->free[f]], rd->l[c->free[f]]});
  // (3 0 0) is drawn from the shell it shares with (2 2 1), which was read first.
  const std::vector<std::array<int, 3>> expected = {{1, 0, 0}, {3, 0, 0}, {2, 2, 2}, {3, 2, 2},
                                                    {4, 2, 2}, {5, 1, 1}, {5, 2, 1}, {5, 3, 0},
                                                    {5, 3, 2}, {5, 5, 1}, {5, 4, 4}};
  EXPECT_EQ(free, expected);
}

}  // namespace

namespace {

// Few reflections (1yjp to 3 A: 137 kept): the highest resolution bin may
// hold none of the free set, drawn (seed 1) or read (a file whose free flags
// are all at d above 3.4 A, tools/gen_mtz_read_cases.py), and XFCC CALC,
// which reports R by bin, stops as the split does. The stop keeps its words
// and adds the counts and the settings that put a free reflection there;
// each setting given lets the same job run.
TEST_F(EngineTest, FewReflectionsNameWhatPutsAFreeOneInTheHighestBin) {
  const std::string head = "XMOD\nREAD PDB FILE \"" + data_path("pdb/1yjp.pdb") +
                           "\"\nXEND\nXCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 "
                           "90\nRESO 3 99\n";
  const std::string calc = "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n";
  const std::string fcc = "XFCC\nCALC\nXEND\n";
  const std::string bin = "the highest bin (3.002 to 3.111 A) holds 13 reflections and none of "
                          "the free ones, so its free R cannot be made.";
  const struct {
    const char* what;
    std::string read;
    std::string para;    // the PARA keys of the job's XCRO, if it has one
    std::string counts;  // the stop's added line, up to the settings
  } cases[] = {
      {"drawn",
       "READ refl mtz file \"" + data_path("model/1yjp_hkl.mtz") + "\" coid FOBS=FP SIGF=SIGFP\n",
       "seed=1 ",
       "Reflections: 137, free: 6 (drawn at 5 percent with seed 1), resolution bins: 10; " + bin},
      {"read",
       "READ refl mtz file \"" + data_path("reflections/1yjp_3A_free_low.mtz") +
           "\" coid FOBS=FP SIGF=SIGFP TEST=FreeR_flag\n",
       "",
       "Reflections: 137, free: 19 (read from column FreeR_flag with flag 0), resolution bins: "
       "10; " + bin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string job = head + c.read + "XEND\n" + calc;
    const std::string xcro = c.para.empty() ? "" : "XCRO\nPARA " + c.para + "\nXEND\n";
    const ChildRun r = run_in_child([&] { run_sections(job + xcro + fcc); });
    EXPECT_EQ(r.exit_code, 1);
    const std::string stop =
        "There is no reflections defined in the test highest bin.\n"
        "Plese use Tolvek test/work reflection partition method.\n" + c.counts;
    const std::size_t at = r.out.find(stop);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Each setting the stop gives, in an XCRO before XFCC, lets the job run.
    const std::string said = r.out.substr(at);
    // The number after `lead` in the stop, "" when the stop does not say it.
    auto number_after = [&](const std::string& lead) {
      const std::size_t p = said.find(lead);
      if (p == std::string::npos) return std::string();
      const std::size_t b = p + lead.size();
      return said.substr(b, said.find_first_not_of("0123456789", b) - b);
    };
    std::vector<std::string> settings;
    if (const std::string p = number_after("XCRO PARA percent="); !p.empty())
      settings.push_back("PARA " + c.para + "percent=" + p + "\n");
    if (const std::string n = number_after("XCRO with PARA nbin="); !n.empty())
      settings.push_back("PARA nbin=" + n + "\nINPUT\n");
    else if (const std::string d = number_after("XCRO PARA nbin="); !d.empty())
      settings.push_back("PARA " + c.para + "nbin=" + d + "\n");
    EXPECT_EQ(settings.size(), 2u) << said;
    for (const std::string& s : settings) {
      const ChildRun ok = run_in_child([&] { run_sections(job + "XCRO\n" + s + "XEND\n" + fcc); });
      EXPECT_EQ(ok.exit_code, 0) << s << ok.out.substr(ok.out.size() > 2000 ? ok.out.size() - 2000 : 0);
    }
  }
}

}  // namespace
