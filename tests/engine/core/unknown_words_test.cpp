// Words a section passes over: each is said on standard error with the
// section, the word, the script line and the nearest known word.
#include <string>
#include <vector>

#include "engine_test_util.hpp"

namespace {

TEST(NearestKnownWord, SlipsAndStartsFindTheirWord) {
  const struct {
    const char* word;
    std::vector<std::string_view> known;
    const char* nearest;
  } cases[] = {
      {"REDA", {"READ", "XEND"}, "READ"},     // two letters swapped
      {"CALK", {"CALC", "XEND"}, "CALC"},     // one changed
      {"calc", {"CALC", "XEND"}, "CALC"},     // case does not count
      {"sigma", {"amplitude", "intensity", "sigcut", "rmscut", "minimum"}, "sigcut"},  // start
      {"precent", {"percent", "seed", "NBIN"}, "percent"},
      {"WRTE", {"READ", "XEND"}, ""},         // nothing close
      {"xy", {"sigcut", "rmscut"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tq_nearest_known_word(c.word, c.known), c.nearest) << c.word;
}

using UnknownWords = EngineTest;

TEST_F(UnknownWords, AreSaidWithSectionLineAndNearestWord) {
  const struct {
    const char* script;
    const char* err;
  } cases[] = {
      {"XMOD\n\nREDA PDB FILE second.pdb\nXEND\n",
       "Warning: XMOD line 3: unknown command REDA (did you mean READ?); the command is ignored\n"},
      {"XRFA\nCALK\nXEND\n",
       "Warning: XRFA line 2: unknown command CALK (did you mean CALC?); the command is ignored\n"},
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJECT amplitude sigma=3\nXEND\n",
       "Warning: XCRY line 4: REJECT takes no key sigma (did you mean sigcut?); the key is "
       "ignored\n"},
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE intensity sigcut 2 minimum 3\nXEND\n",
       "Warning: XCRY line 4: REJE takes no key minimum; the key is ignored\n"},
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE sigcut=3\nXEND\n",
       "Warning: XCRY line 4: REJECT names neither amplitude nor intensity; the command changes "
       "nothing (REJECT amplitude sigcut=3, say)\n"},
      // Text that no accessor took: the keys the command looked up are its
      // known words.
      {"XVER\nPARA verb_mem 1 verb_mme 2\nXEND\n",
       "Warning: XVER line 2: PARA did not read \"verb_mme 2\" (did you mean verb_mem?); the "
       "text is ignored\n"},
      // Known words say nothing.
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE amplitude sigcut=3 rmscut 4 minimum=1\nXEND\n"
       "XRFA\nXEND\n",
       ""},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_for_stderr(c.script);
    EXPECT_EQ(r.exit_code, 0) << c.script;
    EXPECT_EQ(r.out, c.err) << c.script;
  }
}

// A YES/NO setting given another value keeps its setting and says so (the
// sections may stop later for what the script lacks: only the warning counts).
TEST_F(UnknownWords, YesNoSettingsSayOtherValues) {
  const struct {
    const char* script;
    const char* err;  // "" when no YES/NO warning is due
  } cases[] = {
      {"XGRI\nCOAR maybe\nXEND\n",
       "Warning: XGRI line 2: COAR takes YES or NO, not \"maybe\"; the setting is left as it "
       "was\n"},
      {"XMOL\nHYDR 1\nXEND\n",
       "Warning: XMOL line 2: HYDR takes YES or NO, not \"1\"; the setting is left as it was\n"},
      {"XFFT\nSINC  ja \nXEND\n",
       "Warning: XFFT line 2: SINC takes YES or NO, not \"ja\"; the setting is left as it was\n"},
      {"XWAT\nPARA NEGA perhaps\nXEND\n",
       "Warning: XWAT line 2: PARA NEGA takes YES or NO, not \"perhaps\"; the setting is left as "
       "it was\n"},
      {"XGRI\nASUC yes\nXEND\n", ""},
      {"XFFT\nSINC No\nXEND\n", ""},
      {"XWAT\nPARA NEGA YES\nXEND\n", ""},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_for_stderr(c.script);
    if (*c.err)
      EXPECT_NE(r.out.find(c.err), std::string::npos) << c.script << r.out;
    else
      EXPECT_EQ(r.out.find("takes YES or NO"), std::string::npos) << c.script << r.out;
  }
}

}  // namespace
