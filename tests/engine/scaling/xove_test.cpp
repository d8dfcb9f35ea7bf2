// The XOVE section: scripts as a table of the scale settings they leave, the
// warnings of unknown values, and the scripts it refuses.
#include <string>

#include "engine_test_util.hpp"
#include "scaling/scaling.hpp"

namespace {

using Xove = EngineTest;

// Rows fill this by position, so the order of the fields must not change. The first row reads: 200
// cycles, 2 repeats, reso 6.0, cutoff 0.001, method 3, babinet 0, dataset 2, minimizer 1.
struct xove_case {
  const char* script;
  int ncyc, nrepeat;
  double reso, cutoff;
  int method, babinet, dataset, minimizer;
  const char* warning;  // expected in the output, or null
};

TEST_F(Xove, ParaKeysSetTheScaleOptions) {
  // The first two rows give the defaults that the others vary. BSCALE NO, ISO, ANI and MULTI store
  // 1 to 4; DATA FREE stores 1 and FULL 3; MINI CG, NEWTON and TN store 1 to 3. The ANISO, NONE
  // and CGX row lands on the defaults, so there the absence of a warning is what shows that the
  // words were known.
  const xove_case cases[] = {
      {"XOVE\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1, nullptr},
      {"XOVE\nPARA\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1, nullptr},
      {"XOVE\nPARA NCYC 50 NREPEAT 3 RESO 4.5 CUTOFF 1e-5\nXEND", 50, 3, 4.5, 1e-5, 3, 0, 2, 1,
       nullptr},
      {"XOVE\npara cutoff 0 ncyc 1\nXEND", 1, 2, 6.0, 0.0, 3, 0, 2, 1, nullptr},
      {"XOVE\nPARA BSCALE MULTI BABI YES\nXEND", 200, 2, 6.0, 0.001, 4, 1, 2, 1, nullptr},
      {"XOVE\nPARA BSCALE NO\nXEND", 200, 2, 6.0, 0.001, 1, 0, 2, 1, nullptr},
      {"XOVE\nPARA BSCALE iso\nXEND", 200, 2, 6.0, 0.001, 2, 0, 2, 1, nullptr},
      // Alternatives are tried in order: ANISO is ANI, NONE is NO, CGX is CG.
      {"XOVE\nPARA BSCALE ANISO BABI NONE MINI CGX\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1, nullptr},
      {"XOVE\nPARA BABI YES\nPARA BABI NO\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1, nullptr},
      {"XOVE\nPARA DATA FULL MINI NEWTON\nXEND", 200, 2, 6.0, 0.001, 3, 0, 3, 2, nullptr},
      {"XOVE\nPARA DATA free MINI tn\nXEND", 200, 2, 6.0, 0.001, 3, 0, 1, 3, nullptr},
      // A second PARA changes only what it names.
      {"XOVE\nPARA NCYC 7 DATA FULL\nPARA NCYC 9\nXEND", 9, 2, 6.0, 0.001, 3, 0, 3, 1, nullptr},
      // The largest counts taken.
      {"XOVE\nPARA NCYC 10000 NREPEAT 1000\nXEND", 10000, 1000, 6.0, 0.001, 3, 0, 2, 1, nullptr},
      // Unknown values warn and change nothing.
      {"XOVE\nPARA DATA TEST\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1,
       "Warning: dataset keyword does not know: TEST\n"},
      {"XOVE\nPARA BSCALE XX\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1,
       "Warning: bscale keyword does not know: XX\n"},
      {"XOVE\nPARA BABI MAYBE\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1,
       "Warning: babinet keyword does not know: MAYBE\n"},
      {"XOVE\nPARA MINI SIMPLEX\nXEND", 200, 2, 6.0, 0.001, 3, 0, 2, 1,
       "Warning: minimizer keyword does not know: SIMPLEX\n"},
  };
  for (const xove_case& c : cases) {
    // Drops what the case before set; otherwise its NCYC or DATA could show up in a row that names
    // neither.
    tq_renew_tolvek();
    const std::string out = warned([&] { tq_run_section_job(std::string_view(c.script)); });
    // Fetched after the job in each turn, so no pointer from before the renewal is used.
    const tqscale* s = tq_get_tqscale();
    EXPECT_EQ(s->ncyc, c.ncyc) << c.script;
    EXPECT_EQ(s->nrepeat, c.nrepeat) << c.script;
    // Exact comparison of doubles: the number read from the script must be the same double as the
    // literal in the row, for 4.5 as for 1e-5.
    EXPECT_EQ(s->reso, c.reso) << c.script;
    EXPECT_EQ(s->cutoff, c.cutoff) << c.script;
    EXPECT_EQ(s->method, c.method) << c.script;
    EXPECT_EQ(s->babinet, c.babinet) << c.script;
    EXPECT_EQ(s->dataset, c.dataset) << c.script;
    EXPECT_EQ(s->minimizer, c.minimizer) << c.script;
    // A null warning stands for empty output, so the quiet rows are checked for stray text as
    // well.
    EXPECT_EQ(out, c.warning ? c.warning : "") << c.script;
  }
}

TEST_F(Xove, BadScriptsStopWithNothingChanged) {
  // Here `output` is plain text looked up with find, so its parentheses are not escaped as in the
  // XMLF patterns.
  struct bad {
    const char* script;
    const char* output;
  };
  // Together with the table above, these rows pin the limits: NCYC 10000 passes and 10001 stops,
  // CUTOFF 0 passes and -1 stops. 2147483647 still fits a 32-bit int, so it is the limit on
  // repeats that refuses it and not the conversion.
  const bad cases[] = {
      {"XOVE\nPARA NCYC 0\nXEND",
       "\n tq_xoverall_ctrl():\n NCYC must be at least 1 (the scale fit needs an iteration): 0 \n"},
      {"XOVE\nPARA NREPEAT 4 CUTOFF -1\nXEND",
       "\n tq_xoverall_ctrl():\n CUTOFF must be a tolerance of 0 or more: -1 \n"},
      {"XOVE\nPARA RESO -2\nXEND",
       "\n tq_xoverall_ctrl():\n RESO must be a resolution in Angstrom (0 or more): -2 \n"},
      {"XOVE\nPARA NREPEAT -1\nXEND",
       "\n tq_xoverall_ctrl():\n NREPEAT must not be negative: -1 \n"},
      // Counts that would keep a fit running for days.
      {"XOVE\nPARA NCYC 10001\nXEND",
       "\n tq_xoverall_ctrl():\n NCYC 10001 is above the largest iteration limit, 10000 \n"},
      {"XOVE\nPARA NCYC 100 NREPEAT 2147483647\nXEND",
       "\n tq_xoverall_ctrl():\n NREPEAT 2147483647 is above the largest number of repeats, 1000 "
       "\n"},
      {"XOVE\nRUN\nXEND", "\n tq_xoverall_ctrl():\n *** Unknow xoverall task: RUN *** \n"},
      {"XOVE\nPARA NCYC x\nXEND", "Failed to convert int value from string x of key NCYC"},
  };
  for (const bad& c : cases) {
    // A refused script ends its process with exit code 1, so each one runs in a child and the loop
    // goes on.
    const ChildRun r = run_in_child([&] {
      tq_run_section_job(std::string_view(c.script));
      // Reached only when the script is accepted; the word then shows up in the output that a
      // failed check prints.
      std::printf("finished\n");
    });
    EXPECT_EQ(r.exit_code, 1) << c.script;
    // A search and not an equality, so other lines around the message do no harm.
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.script << "\n" << r.out;
  }
}

}  // namespace
