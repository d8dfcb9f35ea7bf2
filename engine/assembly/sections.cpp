// The section runner, the dispatch table from section words to controllers,
// and XTER, the section that ends a run.
#include <cstdio>

#include "assembly/assembly.hpp"

void tq_run_section_job(const std::vector<std::string>& lines, int first_line) {
  tq_set_parser_from_text(lines, first_line > 1 ? first_line - 1 : 0);
  tq_tolvek_ctrl();
  // Lines after the section's XEND are dropped unread. XTER removes the engine.
  if (tq_tolvek_exists()) tq_reset_tqparser();
}

void tq_run_section_job(std::string_view script) {
  std::vector<std::string> lines;
  tq_split_script_lines(script, lines);
  tq_run_section_job(lines);
}

namespace {

struct section_entry {
  const char* word;
  int (*ctrl)();
  // Line printed, and the run stopped, when the controller reports a failure;
  // null where the result is not looked at.
  const char* failure;
};

// Tested in this order. A section is built by pointing its entry at the
// controller its subsystem header declares.
const section_entry kSections[] = {
    {"XCRY", tq_xcry_ctrl, nullptr},
    {"XMOD", tq_xmod_ctrl, nullptr},
    {"XRFA", tq_xrfactor_ctrl, nullptr},
    {"XMOL", tq_xmol_ctrl, nullptr},
    {"XPAR", tq_syspart_ctrl, nullptr},
    {"XTAR", tq_target_ctrl, "Failed to process target section. \n"},
    {"XGRI", tq_grid_ctrl, nullptr},
    {"XFOR", tq_ffac_ctrl, nullptr},
    {"XWAT", tq_water_ctrl, nullptr},
    {"XCRO", tq_cross_validate_ctrl, nullptr},
    {"XVER", tq_xverbose_ctrl, nullptr},
    {"XFFT", tq_xfft_ctrl, nullptr},
    {"XFCC", tq_xfc_ctrl, nullptr},
    {"XMAP", tq_map_generation_ctrl, "Failed to process xmap generation section. \n"},
    {"XFOF", tq_fofomap_generation_ctrl, "Failed to process xfofo map generation section. \n"},
    {"XWIL", tq_wilson_ctrl, "Failed to process xwilson plot section. \n"},
    {"XOVE", tq_xoverall_ctrl, "Failed to process xoverall section. \n"},
    {"XBUL", tq_xbulk_ctrl, nullptr},
    {"XMLF", tq_xmlf_ctrl, "Failed to process xmlf section. \n"},
    {"XCUT", tq_xcut_ctrl, nullptr},
    {"XOMI", x_xomit_ctrl, nullptr},
    {"XTER", tq_xter_ctrl, nullptr},
};

}  // namespace

int tq_tolvek_ctrl() {
  std::string word;
  tq_get_tolvek_cmd_word(word);
  for (const section_entry& s : kSections) {
    if (word != s.word) continue;
    // Arrays a finished map let go are made again before any section that
    // may read them; XTER only ends the engine.
    if (word != "XTER") tq_ensure_refdata_derived();
    if (s.ctrl() != 0 && s.failure) tq_fail("tq_tolvek_ctrl():", "%s", s.failure);
    return 0;
  }
  tq_fail("tq_tolvek_ctrl():", "*** Unknow tolvek task: %s ***\n", word.c_str());
}

int tq_xter_ctrl() {
  tq_need(tq_get_tqverbsys(), " tq_xter_ctrl():", "The Tolvek verbose system is not created yet\n");
  std::string cmd, w;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "WRIT") {
      if (!tq_get_next_tolvek_word(w)) tq_fail(" tq_xter_ctrl():", "Failed to write keyword.\n");
      if (tq_strn_differs_nocase(w, "REFL", 4))
        tq_fail(" tq_xter_ctrl():", "Unknown write keyword.\n");
      tq_write_refdata_ctrl();
    } else if (cmd == "XEND") {
      break;
    } else {
      tq_fail(" tq_xter_ctrl():", " *** Unknow xter task: %s *** \n", cmd.c_str());
    }
  }
  if (tq_get_tqverbsys()->verb_mem)
    std::printf("Maximum memory used in Tolvek: %10.3f MB\n", tq_get_max_memory_size());
  std::fflush(stdout);
  tq_shutdown_tolvek();
  return 0;
}
