// Stops whose message stands alone in the log (no routine-name line before
// it): the log keeps the message as it was, and the stop keeps it too, so a
// program says it on standard error like every other stop.
#include <functional>

#include "refl_test_util.hpp"

namespace {

using AloneStops = EngineTest;

const std::string kPhaser = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                            data_path("mtz/phaser_1.mtz") + "\nXEND\n";

TEST_F(AloneStops, SayTheirMessageOnStandardError) {
  const struct {
    const char* what;
    std::function<void()> run;
    std::string message;  // the log's last text
    std::string err;      // standard error
  } cases[] = {
      {"XGRI FRAC below 0", [] { run_section("XGRI\nFRAC -1\nXEND\n"); },
       "Invalid frac value: -1.000000\n", "tolvek: Invalid frac value: -1.000000\n"},
      {"no free reflection",
       [] {
         run_section(kPhaser);
         run_section("XCRO\nPARA percent=0.01\nXEND\n");
       },
       "There is no reflection left for Rfree based on Rfree-percentage: 0.010000 \n",
       "tolvek: There is no reflection left for Rfree based on Rfree-percentage: 0.010000\n"},
      // XCRO refuses a share above 50; a host may set one.
      {"no work reflection",
       [] {
         run_section(kPhaser);
         tq_set_tqcross_percent(100.0);
         tq_set_work_free_reflection(0, 1);
       },
       "There is no reflection left for working set based on Rfree-percentage: 100.000000 \n",
       "tolvek: There is no reflection left for working set based on Rfree-percentage: "
       "100.000000\n"},
      {"column id outside 1..40",
       [] {
         float* f = nullptr;
         int* i = nullptr;
         short* s = nullptr;
         float* f2 = nullptr;
         tq_get_coid_array(tq_get_tqrefdata(), 41, &f, &i, &s, &f2);
       },
       "Invalid coid number: 41 \nWrong array pointed\n",
       "tolvek: Invalid coid number: 41\n  Wrong array pointed\n"},
      {"rejection record printed without one",
       [] {
         tq_delete_tqrefreject();
         tq_print_tqrefreject();
       },
       "Tolvek: Reflection rejection schema object has not been created yet\n",
       "tolvek: Tolvek: Reflection rejection schema object has not been created yet\n"},
  };
  for (const auto& c : cases) {
    // The log: the message alone, with no name line, after what ran before.
    const ChildRun r = run_in_child(c.run);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    ASSERT_GE(r.out.size(), c.message.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.message.size()), c.message) << c.what;
    EXPECT_EQ(r.out.find("():\n" + c.message), std::string::npos) << c.what;
    std::string pattern = "^";
    for (char ch : c.err) {
      if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) pattern += '\\';
      pattern += ch;
    }
    EXPECT_STOP_SAYS((tq_set_program_name("tolvek"), c.run()), pattern + "$") << c.what;
  }
}

}  // namespace
