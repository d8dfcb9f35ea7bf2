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

// A word far longer than every known word has no near neighbour, and is not
// compared letter by letter with each (a megabyte word took seconds and a
// hundred megabytes). The memory monitor does not see std::vector, so the
// bound is shown by what the search answers at and past the limit.
TEST(NearestKnownWord, FarLongerWordsHaveNone) {
  const std::vector<std::string_view> known = {"sigcut", "rmscut", "minimum"};
  // Same start, up to twice the known word and three letters more: still its word.
  EXPECT_EQ(tq_nearest_known_word("sigcut" + std::string(9, 'x'), known), "sigcut");
  EXPECT_EQ(tq_nearest_known_word("sigcut" + std::string(10, 'x'), known), "");
  EXPECT_EQ(tq_nearest_known_word("minimum" + std::string(1 << 20, 'm'), known), "");
}

// The words a warning shows: control characters (C0, DEL, C1 as a byte of
// its own or in UTF-8) and bytes that are no UTF-8 are written \xNN; UTF-8
// letters stay; a word over 64 letters is cut, its length said.
TEST_F(EngineTest, WarningsShowControlCharactersEscaped) {
  const struct {
    std::string typed;
    std::string shown;
  } cases[] = {
      {"QQQ\x9b", "QQQ\\x9b"},
      {"QQQ\xc2\x9b" "1m", "QQQ\\xc2\\x9b1m"},
      {"QQQ\xc3\xa9", "QQQ\xc3\xa9"},
      {"QQQ\xff", "QQQ\\xff"},
      {"QQQ\xe2\x82", "QQQ\\xe2\\x82"},
      {"Q" + std::string(100, 'A'), "Q" + std::string(63, 'A') + "... (101 bytes)"},
  };
  for (const auto& c : cases) {
    const ChildRun r = run_for_stderr("XRFA\n" + c.typed + "\nXEND\n");
    EXPECT_NE(r.out.find("unknown command " + c.shown + ";"), std::string::npos)
        << c.shown << "\n" << r.out;
  }
  // C0 and DEL never reach a word: the parser blanks them.
  const ChildRun r = run_for_stderr("XCRO\nPARA perc\x1b[31m=5\x7f\nXEND\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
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
      // A key given twice: the key reader takes the first, and the second is
      // said as what it is, with the value used (in any section, with any
      // kind of value).
      {"XWAT\nPARA CHID W CHID X\nXEND\n",
       "Warning: XWAT line 2: PARA did not read \"CHID X\" (CHID is given twice on the "
       "command; the first value, W, is used); the text is ignored\n"},
      {"XWAT\nPARA THRE 2.5 NPEAK 3 THRE=4\nXEND\n",
       "Warning: XWAT line 2: PARA did not read \"THRE=4\" (THRE is given twice on the command; "
       "the first value, 2.5, is used); the text is ignored\n"},
      {"XVER\nPARA verb_mem 1 verb_mem 2\nXEND\n",
       "Warning: XVER line 2: PARA did not read \"verb_mem 2\" (verb_mem is given twice on the "
       "command; the first value, 1, is used); the text is ignored\n"},
      // A key with no value: it stays on the command, said as such.
      {"XVER\nPARA verb_mem\nXEND\n",
       "Warning: key verb_mem defined with no value\n"
       "Warning: XVER line 2: PARA did not read \"verb_mem\" (verb_mem is given no value); the "
       "text is ignored\n"},
      // An "=" with no key before it, and values after it that no key reads.
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE =3 amplitude\nXEND\n",
       "Warning: XCRY line 4: REJE has \"=3\" with no key before it; the text is ignored\n"},
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE amplitude sigcut=5 =6==\nXEND\n",
       "Warning: XCRY line 4: REJE has \"=6==\" with no key before it; the text is ignored\n"},
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE amplitude sigcut=3 = 2\nXEND\n",
       "Warning: XCRY line 4: REJE has \"=2\" with no key before it; the text is ignored\n"},
      // Known words say nothing.
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE amplitude sigcut=3 rmscut 4 minimum=1\nXEND\n"
       "XRFA\nXEND\nXCRY\nREJE amplitude sigcut = 5 rmscut =4 minimum 1\nXEND\n",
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
