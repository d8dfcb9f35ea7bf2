// The section runner and dispatcher, the two sections the core owns (XTER,
// XVER) and the verbosity record they and the other subsystems read.
#include <cstdio>

#include "core/internal.hpp"

// --- verbosity record ------------------------------------------------------

void tq_new_tqverbsys() {
  tqverbsys* v = tq_new_record<tqverbsys>("pnp_verb");
  *v = tqverbsys{};
  // Has to follow the reset above, which would overwrite it.
  v->verb_ls = 2;
  tq_set_tqverbsys(v);
}

// Clears the shared pointer before releasing the record, so the getter does not hand out a
// released one; a second call finds null and does nothing.
void tq_delete_tqverbsys() {
  tqverbsys* v = tq_get_tqverbsys();
  if (!v) return;
  tq_set_tqverbsys(nullptr);
  tq_delete_record(v);
}

// Does not return null: without a record the run stops here, so the accessors below use the result
// untested.
tqverbsys* check_and_get_tqverbsys() {
  tqverbsys* v = tq_get_tqverbsys();
  if (!v) {
    std::printf("\n%s\n", "check_and_get_tqverbsys():");
    std::printf("The Tolvek verbose system is not created yet\n");
    tq_fatal_error();
  }
  return v;
}

void tq_set_verb_mtz(int v) {
  check_and_get_tqverbsys()->verb_mtz = v;
}
int tq_get_verb_mtz() {
  return check_and_get_tqverbsys()->verb_mtz;
}
void tq_set_verb_hkl(int v) {
  check_and_get_tqverbsys()->verb_hkl = v;
}
int tq_get_verb_hkl() {
  return check_and_get_tqverbsys()->verb_hkl;
}
// The PARA keys of XVER do not include this field, unlike verb_mtz and verb_hkl above.
void tq_set_verbsys_debug(int v) {
  check_and_get_tqverbsys()->debug = v;
}
int tq_get_verbsys_debug() {
  return check_and_get_tqverbsys()->debug;
}

// --- runner and dispatcher --------------------------------------------------

void tq_run_section_job(const std::vector<std::string>& lines) {
  tq_set_parser_from_text(lines, 0);
  // Handles one section: the dispatcher reads a single section word, and that section's controller
  // reads on from there.
  tq_tolvek_ctrl();
  // Lines after the section's XEND are dropped unread. XTER removes the engine.
  if (tq_tolvek_exists()) tq_reset_tqparser();
}

// Splits at each newline and keeps empty lines: "a\n\nb\n" gives "a", "" and "b", the final
// newline adding no fourth line.
void tq_run_section_job(std::string_view script) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t nl = script.find('\n', start);
    // A last line without a newline runs to the end of the script; start then lands one past the
    // size, which ends the loop.
    if (nl == std::string_view::npos) nl = script.size();
    lines.emplace_back(script.substr(start, nl - start));
    start = nl + 1;
  }
  // An empty script becomes one empty line, so the overload above gets at least one line from
  // here.
  if (lines.empty()) lines.emplace_back();
  tq_run_section_job(lines);
}

namespace {
struct section_entry {
  const char* word;
  // Returns 0 for success; another value stops the run only if the entry has a failure line.
  int (*ctrl)();
  // Line printed, and the run stopped, when the controller reports a failure;
  // null where the result is not looked at.
  const char* failure;
};
// Tested in this order.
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

// Runs the one section named by the next command word. The word must equal a table entry exactly,
// and an unknown one stops the run.
int tq_tolvek_ctrl() {
  std::string word;
  tq_get_tolvek_cmd_word(word);
  for (const section_entry& s : kSections) {
    if (word != s.word) continue;
    // The controller call must stay on the left of the &&: with the operands swapped, a section
    // whose failure line is null would never run.
    if (s.ctrl() != 0 && s.failure) {
      std::printf("\n%s\n", "tq_tolvek_ctrl():");
      std::printf("%s", s.failure);
      tq_fatal_error();
    }
    // Reached also when a controller without a failure line returned nonzero, so 0 here does not
    // prove that the section succeeded.
    return 0;
  }
  std::printf("\n%s\n", "tq_tolvek_ctrl():");
  std::printf("*** Unknow tolvek task: %s ***\n", word.c_str());
  tq_fatal_error();
}

// --- XTER -----------------------------------------------------------------

namespace {
[[noreturn]] void xter_fail(const char* line) {
  std::printf("\n%s\n", " tq_xter_ctrl():");
  std::printf("%s", line);
  tq_fatal_error();
}
}  // namespace

// Carries out the WRIT commands up to XEND, then shuts the engine down, which is why the runner
// asks whether the engine still exists before it resets the parser.
int tq_xter_ctrl() {
  tqverbsys* v = tq_get_tqverbsys();
  if (!v) xter_fail("The Tolvek verbose system is not created yet\n");
  std::string cmd, w;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "WRIT") {
      if (!tq_get_next_tolvek_word(w)) xter_fail("Failed to write keyword.\n");
      // Compares four characters without regard to case: "refl" and "REFLECTIONS" pass, while
      // "REF" fails because its end is compared with the 'L'.
      if (tq_strn_differs_nocase(w, "REFL", 4)) xter_fail("Unknown write keyword.\n");
      tq_write_refdata_ctrl();
    } else if (cmd == "XEND") {
      break;
    } else {
      std::printf("\n%s\n", " tq_xter_ctrl():");
      std::printf(" *** Unknow xter task: %s *** \n", cmd.c_str());
      tq_fatal_error();
    }
  }
  // The verbosity record and the memory figure are read before the shutdown below.
  if (tq_get_tqverbsys()->verb_mem)
    std::printf("Maximum memory used in Tolvek: %10.3f MB\n", tq_get_max_memory_size());
  std::fflush(stdout);
  tq_shutdown_tolvek();
  return 0;
}

// --- XVER -----------------------------------------------------------------

int tq_xverbose_ctrl() {
  // Tested once on entry, so the PARA branch can use the record's pointer without a test of its
  // own.
  if (!tq_get_tqverbsys()) {
    std::printf("\n%s\n", "tq_xverbose_ctrl():");
    std::printf(" tqverbsys object has not been created yet.\n");
    tq_fatal_error();
  }
  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      tqverbsys* v = tq_get_tqverbsys();
      // Each call gets the address of a field, so a value read goes straight into the shared
      // record and holds for later sections too.
      tq_get_tolvek_key_int_value("verb_ml", &v->verb_ml);
      tq_get_tolvek_key_int_value("verb_ls", &v->verb_ls);
      tq_get_tolvek_key_int_value("verb_mtz", &v->verb_mtz);
      tq_get_tolvek_key_int_value("verb_hkl", &v->verb_hkl);
      tq_get_tolvek_key_int_value("verb_cns", &v->verb_cns);
      tq_get_tolvek_key_int_value("verb_mem", &v->verb_mem);
      tq_get_tolvek_key_int_value("verb_cpu", &v->verb_cpu);
      tq_get_tolvek_key_int_value("verb_binr", &v->verb_binr);
    } else if (cmd == "XEND") {
      // Returns with the engine still up, unlike XTER, so the settings outlive this section.
      return 0;
    } else {
      std::printf("\n%s\n", "tq_xverbose_ctrl():");
      std::printf(" *** Unknow xverb task: %s ***\n", cmd.c_str());
      tq_fatal_error();
    }
  }
}
