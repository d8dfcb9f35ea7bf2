// XMLF: the settings each PARA key writes, the warnings of unknown values,
// and the fatal cases.
#include <string>

#include "engine_test_util.hpp"
#include "scaling/scaling.hpp"

namespace {

using Xmlf = EngineTest;

// Field order matters, because the rows below fill it by position: {3, 50, 0, 2, 2, 1} is 3
// cycles, 50 bins, babinet 0, dataset 2, minimizer 2, method 1.
struct ml_state {
  int ncyc, nbin, babinet, dataset, minimizer, method;
};

// Copies the values out of the engine's records, so a snapshot taken before tq_renew_tolvek can
// still be compared after it.
ml_state state() {
  const tqml* ml = tq_get_tqml();
  return {ml->ncyc,    ml->tqmlbin->nbin, ml->tqmlcon->babinet,
          ml->dataset, ml->minimizer,     ml->method};
}

// A field added to ml_state must be added here too, or a difference in it passes unnoticed.
bool operator==(const ml_state& a, const ml_state& b) {
  return a.ncyc == b.ncyc && a.nbin == b.nbin && a.babinet == b.babinet && a.dataset == b.dataset &&
         a.minimizer == b.minimizer && a.method == b.method;
}

TEST_F(Xmlf, ParaKeysTable) {
  // Taken before any script runs, so a row that wants `d` says the section left the starting
  // settings alone.
  const ml_state d = state();
  struct row {
    const char* lines;
    ml_state want;
    const char* printed;
  } rows[] = {
      {"PARA", d, ""},
      // The viewer driver's line.
      {"param method bin ncyc 3 mini newton dataset work", {3, 50, 0, 2, 2, 1}, ""},
      {"PARA ncyc 5 mini newton", {5, 50, 0, 2, 2, 1}, ""},
      {"PARA NBIN 20 BABI YES DATA FREE METH FUN MINI CG", {3, 20, 1, 1, 1, 2}, ""},
      {"PARA babi none data full", {3, 50, 0, 3, d.minimizer, 1}, ""},
      {"PARA MINI CGX", {3, 50, 0, 2, 1, 1}, ""},
      {"PARA NBIN 0", d, "Warning: number of bins must be at least 1, kept: 0\n"},
      {"PARA MINI TN", d, "Warning: minimizer keyword does not know: TN\n"},
      {"PARA DATA TEST", d, "Warning: dataset keyword does not know: TEST\n"},
      {"PARA BABI MAYBE", d, "Warning: babinet keyword does not know: MAYBE\n"},
      {"PARA METH junk", d, "Warning: method keyword does not know: junk\n"},
      // The largest counts taken.
      {"PARA NCYC 1000 NBIN 100000", {1000, 100000, 0, 2, d.minimizer, 1}, ""},
      // A second PARA changes only the keys it names.
      {"PARA NCYC 7 METH FUN\nPARA NBIN 30", {7, 30, 0, 2, d.minimizer, 2}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.lines);
    // Each row starts afresh: "PARA MINI CGX" wants dataset 2 although the row before it set 3.
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    const std::string out =
        warned([&] { tq_run_section_job(std::string("XMLF\n") + r.lines + "\nXEND\n"); });
    // The whole output is compared, so an empty `printed` demands silence.
    EXPECT_EQ(out, r.printed);
    EXPECT_TRUE(state() == r.want);
  }
}

TEST_F(Xmlf, FatalCases) {
  // The expected text is a pattern, hence the escaped parentheses and asterisks.
  EXPECT_FATAL(tq_run_section_job("XMLF\nRUN\nXEND\n"),
               "\n tq_xmlf_ctrl\\(\\):\n \\*\\*\\* Unknow xmlf task: RUN \\*\\*\\* \n");
  EXPECT_FATAL(tq_run_section_job("XMLF\nPARA NBIN x\nXEND\n"),
               "Failed to convert int value from string x of key NBIN");
  // Counts that would run the fits for days, or ask for bins by the billion.
  EXPECT_FATAL(tq_run_section_job("XMLF\nPARA NCYC 2147483647\nXEND\n"),
               "\n tq_xmlf_ctrl\\(\\):\n NCYC 2147483647 is above the largest number of cycles, 1000 \n");
  // One above the 100000 bins that the table accepts, which pins the limit from both sides.
  EXPECT_FATAL(tq_run_section_job("XMLF\nPARA NBIN 100001\nXEND\n"),
               "\n tq_xmlf_ctrl\\(\\):\n NBIN 100001 is above the largest number of bins, 100000 \n");
}

}  // namespace
