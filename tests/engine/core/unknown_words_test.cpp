// Words a section passes over: each is said on standard error with the
// section, the word, the script line and the nearest known word.
#include <functional>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"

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

namespace {

std::string fixture(const std::string& rel) {
  return std::string(TEST_DATA_DIR) + "/" + rel;
}

}  // namespace

// A setting given twice on one command: the first value is used and the
// repeat said, by every road a section reads keys on: the items of a coid
// list, the keys REJECT and XCRO read from the command's whole text, and the
// pairs of ATMF (the parser's key accessors, XWAT PARA CHID W CHID X, above).
TEST_F(UnknownWords, KeyGivenTwiceOnACommandKeepsItsFirstValue) {
  const std::string data = "XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
                           "READ refl mtz file " +
                           fixture("mtz/1cbs_map.mtz") + " coid FOBS=FP SIGF=SIGFP TEST=FREE";
  const struct {
    std::string script;
    std::function<double()> used;
    double first;
    const char* said;
  } cases[] = {
      {data + " FOBS=FC\nXEND\n",
       [] { return tq_get_tqrefdata()->label[COID_FOBS] == "FP" ? 1.0 : 0.0; }, 1.0,
       "XCRY line 4: READ did not read \"FOBS=FC\" (FOBS is given twice on the command; the "
       "first value, FP, is used); the text is ignored\n"},
      {data + " sigf=FC\nXEND\n",
       [] { return tq_get_tqrefdata()->label[COID_SIGF] == "SIGFP" ? 1.0 : 0.0; }, 1.0,
       "READ did not read \"sigf=FC\" (SIGF is given twice on the command; the first value, "
       "SIGFP, is used)"},
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJECT amplitude sigcut=0.5 sigcut=50\nXEND\n",
       [] { return tq_get_tqrefreject()->Fsig; }, 0.5,
       "XCRY line 4: REJECT did not read \"sigcut=50\" (sigcut is given twice on the command; "
       "the first value, 0.5, is used); the text is ignored\n"},
      {"XCRY\nSPGNAME P 1\nCELL 10 20 30\nREJE intensity rmscut 3 rmscutoff = 9\nXEND\n",
       [] { return tq_get_tqrefreject()->Irms; }, 3.0,
       "REJE did not read \"rmscutoff=9\" (rmscut is given twice on the command; the first "
       "value, 3, is used)"},
      {data + "\nXEND\nXCRO\nPARA percent=5 percent=20\nXEND\n", [] { return tq_get_tqcross()->percent; }, 5.0,
       "XCRO line 2: PARA did not read \"percent=20\" (percent is given twice on the command; "
       "the first value, 5, is used); the text is ignored\n"},
      {data + "\nXEND\nXCRO\nPARA seed=3 NBIN 12 seed=4\nXEND\n",
       [] { return tq_get_tqcross()->seed; }, 3.0,
       "PARA did not read \"seed=4\" (seed is given twice on the command; the first value, 3, "
       "is used)"},
      {data + "\nXEND\nXCRO\nINPUT free_flag=0 free_flag=1\nXEND\n",
       [] { return tq_get_tqcross()->free_flag; }, 0.0,
       "XCRO line 2: INPUT did not read \"free_flag=1\" (free_flag is given twice on the "
       "command; the first value, 0, is used); the text is ignored\n"},
      {"XFOR\nATMF C 5 N 2 C 2\nXEND\n",
       [] {
         int n = 0;
         tq_get_tqinthash_value(tq_get_ioafrmfact()->aff, "C", &n);
         return n;
       },
       5.0,
       "XFOR line 2: ATMF did not read \"C 2\" (C is given twice on the command; the first "
       "value, 5, is used); the text is ignored\n"},
  };
  for (const auto& c : cases) {
    std::string said = warned([&] { run_sections(c.script); });
    EXPECT_EQ(c.used(), c.first) << c.script;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.script << "\n" << said;
    EXPECT_EQ(said.find("given twice"), said.rfind("given twice")) << "said once\n" << said;
    tq_renew_tolvek();
  }
}

// On two commands the later one is a setting made again, and wins, silently.
TEST_F(UnknownWords, SettingOnTwoCommandsTakesTheLater) {
  const std::string said = warned([] {
    run_sections("XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nREJECT amplitude "
                 "sigcut=0.5\nREJECT amplitude sigcut=2\nREAD refl mtz file " +
                 fixture("mtz/1cbs_map.mtz") +
                 " coid FOBS=FP SIGF=SIGFP\nXEND\nXFOR\nATMF C 5\nATMF C 2\nXEND\nXCRO\nPARA "
                 "percent=5\nPARA percent=20\nXEND\n");
  });
  EXPECT_EQ(said.find("given twice"), std::string::npos) << said;
  EXPECT_EQ(tq_get_tqcross()->percent, 20.0);
  EXPECT_EQ(tq_get_tqrefreject()->Fsig, 2.0);
  int n = 0;
  tq_get_tqinthash_value(tq_get_ioafrmfact()->aff, "C", &n);
  EXPECT_EQ(n, 2);
}
