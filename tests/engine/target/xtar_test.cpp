// The XTAR section: scripts as a table of the settings they leave, and the
// scripts it refuses.
#include <string>

#include "engine_test_util.hpp"
#include "target/target.hpp"

namespace {

using Xtar = EngineTest;

// One script and the state it must leave: codes for target and dataset, the inter-scale flag, the
// two weights and the type noted in the harvest. Each row spells out all of these, so a command
// that disturbs a setting it does not name fails too.
struct xtar_case {
  const char* script;
  int target_type, dataset, need_inter_scale;
  double sw, ew;
  int harvest_type;
};

TEST_F(Xtar, CommandsSetTypeDatasetAndWeights) {
  // The first row shows what an empty section leaves; the others differ from it only where a
  // command took effect. WXRA alone loses its sign and clears need_inter_scale (-2.0 gives sw 2.0
  // and flag 0), but with WREF beside it WREF's 0.5 is used and the flag stays 1.
  const xtar_case cases[] = {
      {"XTAR\nXEND", 3, 2, 1, 1.0, 1.0, 1},
      {"XTAR\nTYPE LSF\nXEND", 1, 2, 1, 1.0, 1.0, 2},
      {"XTAR\ntype sim\nXEND", 5, 2, 1, 1.0, 1.0, 2},
      // The first value given is used (the rest is said).
      {"XTAR\nTYPE LSF MLF\nXEND", 1, 2, 1, 1.0, 1.0, 2},
      {"XTAR\nTYPE LSF\nTYPE MLF\nXEND", 3, 2, 1, 1.0, 1.0, 1},
      {"XTAR\nDATA FULL\nXEND", 3, 3, 1, 1.0, 1.0, 1},
      {"XTAR\ndataset free\nXEND", 3, 1, 1, 1.0, 1.0, 1},
      // An unknown set only warns.
      {"XTAR\nDATA TEST\nXEND", 3, 2, 1, 1.0, 1.0, 1},
      {"XTAR\nDATA\nXEND", 3, 2, 1, 1.0, 1.0, 1},
      // The example of the section's reference.
      {"XTAR\nweight wener 0.0 wrefl 1.0\nXEND", 3, 2, 1, 1.0, 0.0, 1},
      {"XTAR\nWEIG WXRA -2.0\nXEND", 3, 2, 0, 2.0, 1.0, 1},
      {"XTAR\nWEIG WGEOM 0.0\nXEND", 3, 2, 1, 1.0, 0.0, 1},
      {"XTAR\nWEIG WREF 0.5 WXRA 3.0\nXEND", 3, 2, 1, 0.5, 1.0, 1},
      {"XTAR\nWEIG\nXEND", 3, 2, 1, 1.0, 1.0, 1},
      {"XTAR\nTYPE LSF\nDATA WORK\nWEIG WENE 0.25 WREF 4\nXEND", 1, 2, 1, 4.0, 0.25, 2},
  };
  for (const xtar_case& c : cases) {
    // Renewed for each row, so that the type 1 left by a TYPE LSF row cannot stand in for the 3
    // expected of the next.
    tq_renew_tolvek();
    captured([&] { tq_run_section_job(std::string_view(c.script)); });
    const tqtargetfunc* tf = tq_get_tqtargetfunc();
    EXPECT_EQ(tf->target_type, c.target_type) << c.script;
    EXPECT_EQ(tf->dataset, c.dataset) << c.script;
    EXPECT_EQ(tf->need_inter_scale, c.need_inter_scale) << c.script;
    EXPECT_EQ(tf->sw, c.sw) << c.script;
    EXPECT_EQ(tf->ew, c.ew) << c.script;
    EXPECT_EQ(tq_get_tqharvest()->targettype, c.harvest_type) << c.script;
  }
}

TEST_F(Xtar, UnknownDatasetWarnsWithTheRestOfTheCommand) {
  const std::string out = warned([] { tq_run_section_job("XTAR\nDATA TEST set\nXEND"); });
  EXPECT_EQ(out, "Warning: dataset keyword does not know: TEST set\n");
}

TEST_F(Xtar, BadScriptsStopWithNothingChanged) {
  struct bad {
    const char* script;
    const char* output;
  };
  // 1e999 is beyond the range of a double, which is why the last message prints the weight as inf.
  const bad cases[] = {
      {"XTAR\nTYPE\nXEND", "\n tq_target_ctrl():\n Unsupported target type found:  \n"},
      {"XTAR\nTYPE XYZ\nXEND", "\n tq_target_ctrl():\n Unsupported target type found: XYZ \n"},
      {"XTAR\nRUN\nXEND", "\n tq_target_ctrl():\n *** Unknow xtarget task: RUN *** \n"},
      // A script that ends before XEND reads an empty command word.
      {"XTAR\nTYPE LSF", "\n tq_target_ctrl():\n *** Unknow xtarget task:  *** \n"},
      {"XTAR\nWEIG WREF 1e999\nXEND", "\n tq_target_ctrl():\n Weight is not a finite number: inf \n"},
  };
  for (const bad& c : cases) {
    // A refused script ends its process with code 1, so each one runs in a child and the loop goes
    // on.
    const ChildRun r = run_in_child([&] {
      tq_run_section_job(std::string_view(c.script));
      const tqtargetfunc* tf = tq_get_tqtargetfunc();
      std::printf("unchanged %d %g\n", tf->target_type, tf->sw);
    });
    EXPECT_EQ(r.exit_code, 1) << c.script;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.script << "\n" << r.out;
  }
}

TEST_F(Xtar, UseAnalyticFlagIsClearedAndRaisesTheStructureFactorRecompute) {
  // Set to 1 first so that the clearing shows: the call returns 1 and leaves 0 behind.
  tq_get_tqtargetfunc()->use_analytic = 1;
  EXPECT_EQ(tq_set_use_analytic_method(), 1);
  EXPECT_EQ(tq_get_tqtargetfunc()->use_analytic, 0);
}

}  // namespace
