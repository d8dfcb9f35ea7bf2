// What the user typed against the MTZ header: the warnings of the map driver
// (cell, space group, column types) and its refusal of unmerged files, on the
// header the engine's reader fills from real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "driver.hpp"
#include "reflections/column_check.hpp"
#include "reflections/reflections.hpp"

namespace {

const std::string kData = TOLVEKMAP_TEST_DATA;

class MtzCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_renew_tolvek();
    mtz = tq_alloc_mtzdata();
  }
  void TearDown() override {
    tq_free_mtzdata(mtz);
    tq_shutdown_tolvek();
  }
  void read(const std::string& path) { ASSERT_EQ(tq_read_refdata_mtz_file(path.c_str(), mtz), 0); }
  mtzcolumn* column(const char* label) {
    int c = 0, d = 0, k = 0;
    EXPECT_TRUE(tq_find_mtz_column(mtz, label, &c, &d, &k)) << label;
    return mtz->crystal[c]->dataset[d]->column[k];
  }
  mtzdata* mtz = nullptr;
};

tq_map_job job_1cbs() {
  tq_map_job j;
  j.space_group = "P 21 21 21";
  const double cell[6] = {45.65, 47.56, 77.61, 90, 90, 90};
  for (int i = 0; i < 6; ++i) j.cell[i] = cell[i];
  j.reso_high = 2.0;
  j.reso_low = 30.0;
  j.reflection_file = "1cbs_map.mtz";
  j.ampl_label = "FWT";
  j.phase_label = "PHWT";
  j.fom_label = "FOM";
  j.map_file = "out.ccp4";
  return j;
}

// A group known by its number alone, as the engine has it for operators
// without a database entry.
tq_space_group_view numbered(int number) {
  tq_space_group_view v;
  v.number = number;
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& w : v) s += w + "\n";
  return s;
}

TEST_F(MtzCheck, CellSpaceGroupAndColumnTypesOf1cbs) {
  read(kData + "/mtz/1cbs_map.mtz");
  struct Case {
    const char* what;
    void (*edit)(tq_map_job&);
    int spg;
    std::vector<std::string> want;  // one text each warning must hold, in order
  };
  const Case cases[] = {
      {"the file's own values", [](tq_map_job&) {}, 19, {}},
      {"no figure of merit", [](tq_map_job& j) { j.fom_label = "  "; }, 19, {}},
      {"0.4% off: within", [](tq_map_job& j) { j.cell[2] = 77.61 * 1.004; }, 19, {}},
      {"0.6% off in gamma",
       [](tq_map_job& j) { j.cell[5] = 90 * 1.006; },
       19,
       {"differs by more than 0.5% (gamma) from the cell of 1cbs_map.mtz "
        "(45.65 47.56 77.61 90 90 90)"}},
      {"the issue's cell",
       [](tq_map_job& j) {
         j.cell[0] = 50;
         j.cell[1] = 60;
         j.cell[2] = 70;
       },
       19,
       {"the cell given (50 60 70 90 90 90) differs by more than 0.5% (a, b, c)"}},
      {"another crystal system",
       [](tq_map_job& j) { j.space_group = "P 1 21 1"; },
       4,
       {"space group \"P 1 21 1\" (number 4) differs from the space group of 1cbs_map.mtz "
        "(number 19, P 21 21 21)"}},
      {"unknown group number: no comparison", [](tq_map_job&) {}, 0, {}},
      {"SIGFP as phase, FREE as weight, PHWT as amplitude",
       [](tq_map_job& j) {
         j.ampl_label = "PHWT";
         j.phase_label = "SIGFP";
         j.fom_label = "FREE";
       },
       19,
       {"amplitude column PHWT of 1cbs_map.mtz is of type P, a phase, not an amplitude (F or G)",
        "phase column SIGFP of 1cbs_map.mtz is of type Q, a standard deviation, not a phase (P)",
        "figure-of-merit column FREE of 1cbs_map.mtz is of type I, an integer, not a weight "
        "(W or R)"}},
      {"everything at once",
       [](tq_map_job& j) {
         j.cell[3] = 91;
         j.space_group = "P 1";
         j.fom_label = "FP";
       },
       1,
       {"(alpha)", "(number 1)", "figure-of-merit column FP"}},
  };
  for (const Case& c : cases) {
    tq_map_job j = job_1cbs();
    c.edit(j);
    const std::vector<std::string> got = tq_map_job_mtz_warnings(j, numbered(c.spg), *mtz);
    ASSERT_EQ(got.size(), c.want.size()) << c.what << "\n" << joined(got);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NE(got[i].find(c.want[i]), std::string::npos) << c.what << "\n" << got[i];
  }
  EXPECT_EQ(tq_mtz_unmerged_reason("1cbs_map.mtz", *mtz), "");
}

TEST_F(MtzCheck, AcceptedTypesAndOtherSettings) {
  read(kData + "/mtz/1cbs_map.mtz");
  // An anomalous amplitude (G) passes as amplitude, a figure of merit of
  // type R (the engine's own MTZ writer's) as a weight; a file that numbers
  // the group's other setting by adding thousands (1019) is the same group.
  column("FWT")->type = 'G';
  column("FOM")->type = 'R';
  mtz->symm->spgroup = 1019;
  EXPECT_EQ(joined(tq_map_job_mtz_warnings(job_1cbs(), numbered(19), *mtz)), "");
  column("FWT")->type = 'J';
  const std::vector<std::string> got = tq_map_job_mtz_warnings(job_1cbs(), numbered(19), *mtz);
  ASSERT_EQ(got.size(), 1u) << joined(got);
  EXPECT_NE(got[0].find("is of type J, an intensity"), std::string::npos) << got[0];
}

// The job's group as the engine sets it up, against the SYMM operators of a
// file in P 1 21 1: P 1 1 21 (number 4 too) is another setting, named in
// full; P 21 is the file's own group. A file whose operators cannot be read
// is compared by its number alone.
TEST_F(MtzCheck, AnotherSettingOfTheSameNumber) {
  read(kData + "/mtz/phaser_1.mtz");
  tq_map_job j = job_1cbs();
  j.reflection_file = "phaser_1.mtz";
  j.cell[0] = j.cell[1] = j.cell[2] = 25;
  j.cell[4] = 100;
  j.ampl_label = "FWT";
  j.phase_label = "PHIFWT";
  j.fom_label = "";
  auto group = [](const char* name) {
    tq_space_group_view v;
    EXPECT_TRUE(tq_find_spg_by_name("spgbase.dat", name, &v)) << name;
    return v;
  };
  j.space_group = "P 1 1 21";
  std::vector<std::string> got = tq_map_job_mtz_warnings(j, group("P 1 1 21"), *mtz);
  EXPECT_EQ(joined(got),
            "space group \"P 1 1 21\" (P 1 1 21, number 4) is another setting than the space "
            "group of phaser_1.mtz (P 1 21 1, number 4): the same number, other symmetry "
            "operators; the map is computed in the space group given\n");
  j.space_group = "P 21";
  EXPECT_EQ(joined(tq_map_job_mtz_warnings(j, group("P 21"), *mtz)), "");
  j.space_group = "P 1 1 21";
  mtz->symm->symm[1] = "-x,y+1/2";
  EXPECT_EQ(joined(tq_map_job_mtz_warnings(j, group("P 1 1 21"), *mtz)), "");
}

// The driver turns XCRY's own file checks off for its crystal section only:
// it words the cell difference once in its own terms, its XCRY says nothing,
// and an XCRY run after the map job warns again. The engine is the fixture's,
// so the driver leaves it running.
TEST_F(MtzCheck, DriverQuietsXcryChecksForItsOwnSectionOnly) {
  const std::string file = kData + "/mtz/1cbs_map.mtz";
  const std::string map = ::testing::TempDir() + "/quiet_checks.ccp4";
  ::testing::internal::CaptureStderr();
  const int status = tq_mtz_map_driver("P 21 21 21", 50, 47.56, 77.61, 90, 90, 90, 2.0, 30.0,
                                       file.c_str(), "FWT", "PHWT", "", map.c_str());
  std::remove(map.c_str());
  const bool engine_left = tq_tolvek_exists() != 0;
  if (engine_left)
    tq_run_section_job("XCRY\nSPGN P 21 21 21\nCELL 50 47.56 77.61 90 90 90\nREAD refl mtz file \"" +
                       file + "\" coid FOBS=FP SIGF=SIGFP\nXEND\n");
  std::fflush(stderr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(engine_left);
  auto count = [&](const std::string& what) {
    int n = 0;
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  const std::string driver = "Warning: the cell given (50 47.56 77.61 90 90 90) differs";
  const std::string xcry = "Warning: the cell given in XCRY (50 47.56 77.61 90 90 90) differs";
  EXPECT_EQ(count(driver), 1) << err;
  EXPECT_EQ(count(xcry), 1) << err;
  EXPECT_LT(err.find(driver), err.find(xcry)) << err;
}

TEST_F(MtzCheck, UnmergedFiles) {
  // Written by tools/gen_unmerged_mtz.py: the 1cbs columns with M/ISYM and BATCH.
  read(kData + "/tolvekmap/1cbs_unmerged.mtz");
  EXPECT_EQ(tq_mtz_unmerged_reason("u.mtz", *mtz),
            "u.mtz holds unmerged data (column M/ISYM of type Y): refinement and maps need "
            "merged data, one value for each unique reflection, and each observation would be "
            "taken as a reflection of its own; merge the observations first");
  // A BATCH column alone, or batch headers, tell the same.
  column("M/ISYM")->type = 'I';
  EXPECT_NE(tq_mtz_unmerged_reason("u.mtz", *mtz).find("(column BATCH of type B)"),
            std::string::npos);
  column("BATCH")->type = 'I';
  EXPECT_EQ(tq_mtz_unmerged_reason("u.mtz", *mtz), "");
  // The file's count of batch headers, whichever dataset their numbers name.
  mtz->nbatch = 1;
  EXPECT_NE(tq_mtz_unmerged_reason("u.mtz", *mtz).find("(1 batch header)"), std::string::npos);
  mtz->nbatch = 45;
  EXPECT_NE(tq_mtz_unmerged_reason("u.mtz", *mtz).find("(45 batch headers)"), std::string::npos);
}

// The map job frees the file's column values once the record is built: they
// are not held beside the map. Every column block is freed before the map's
// first block (the half-transformed spectrum the writer finishes) is asked
// for, and the job writes the same map as before.
TEST(MapJobMemory, FileColumnsGoBeforeTheMap) {
  const std::string map = ::testing::TempDir() + "file_columns_map.ccp4";
  std::vector<std::string> trace;
  tq_trace_xmalloc(&trace);
  const int rc = tq_mtz_map_driver("P 21 21 21", 45.65, 47.56, 77.61, 90, 90, 90, 1.8, 8.0,
                                   (kData + "/mtz/1cbs_map.mtz").c_str(), "FWT", "PHWT", "",
                                   map.c_str());
  tq_trace_xmalloc(nullptr);
  tq_shutdown_tolvek();
  ASSERT_EQ(rc, 0);
  const auto map_at = std::find(trace.begin(), trace.end(), "pgm_fcr");
  ASSERT_NE(map_at, trace.end());
  const long made = std::count(trace.begin(), map_at, "prmr_cd");
  const long freed = std::count(trace.begin(), map_at, "-prmr_cd");
  EXPECT_GT(made, 0);
  EXPECT_EQ(freed, made);
  std::remove(map.c_str());
}

}  // namespace

namespace {

// A column holding infinite values has the range -Inf Inf in a file gemmi
// writes (tools/gen_mtz_read_cases.py: EXTRA, not read by the map job): the
// map is made from the columns named, with no warning.
TEST(MapJobInfiniteRanges, AColumnNotReadDoesNotStopTheMap) {
  const std::string map = ::testing::TempDir() + "inf_ranges_map.ccp4";
  std::string said;
  const tq_warning_sink old = tq_set_warning_sink([&](const std::string& l) { said += l; });
  const int rc = tq_mtz_map_driver("P 21 21 21", 45.65, 47.56, 77.61, 90, 90, 90, 4.0, 8.0,
                                   (kData + "/reflections/inf_ranges.mtz").c_str(), "FWT", "PHWT",
                                   "", map.c_str());
  tq_set_warning_sink(old);
  tq_shutdown_tolvek();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(said, "");
  std::remove(map.c_str());
}

}  // namespace
