// The verbosity record every subsystem reads, and XVER, the section that sets it.
#include <cstdio>

#include "core/internal.hpp"

// Keeps the one verbosity record that the getters and setters here share, and lets a script change
// it. The record has to be created before a getter, a setter or the XVER loop runs, since each of
// them goes through tq_need for it; only deletion accepts that there is none. The loop hands the
// record's fields by address to the key reader, so a PARA line writes straight into the shared
// record.
void tq_new_tqverbsys() {
  tqverbsys* v = tq_new_record<tqverbsys>("pnp_verb");
  *v = tqverbsys{};
  // Set after the whole-record reset above, which would otherwise wipe it out.
  v->verb_ls = 2;
  tq_set_tqverbsys(v);
}

void tq_delete_tqverbsys() {
  tqverbsys* v = tq_get_tqverbsys();
  if (!v) return;
  // Unregistered before it is freed, so that the global pointer does not refer to a deleted
  // record.
  tq_set_tqverbsys(nullptr);
  tq_delete_record(v);
}

tqverbsys* check_and_get_tqverbsys() {
  return tq_need(tq_get_tqverbsys(),
                 "check_and_get_tqverbsys():", "The Tolvek verbose system is not created yet\n");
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
void tq_set_verbsys_debug(int v) {
  check_and_get_tqverbsys()->debug = v;
}
int tq_get_verbsys_debug() {
  return check_and_get_tqverbsys()->debug;
}

int tq_xverbose_ctrl() {
  tq_need(tq_get_tqverbsys(),
          "tq_xverbose_ctrl():", " tqverbsys object has not been created yet.\n");
  std::string cmd;
  // PARA may come several times; XEND is the word that ends the section with 0.
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      tqverbsys* v = tq_get_tqverbsys();
      tq_get_tolvek_key_int_value("verb_ml", &v->verb_ml);
      tq_get_tolvek_key_int_value("verb_ls", &v->verb_ls);
      tq_get_tolvek_key_int_value("verb_mtz", &v->verb_mtz);
      tq_get_tolvek_key_int_value("verb_hkl", &v->verb_hkl);
      tq_get_tolvek_key_int_value("verb_cns", &v->verb_cns);
      tq_get_tolvek_key_int_value("verb_mem", &v->verb_mem);
      tq_get_tolvek_key_int_value("verb_cpu", &v->verb_cpu);
      tq_get_tolvek_key_int_value("verb_binr", &v->verb_binr);
    } else if (cmd == "XEND") {
      return 0;
    } else {
      tq_fail("tq_xverbose_ctrl():", " *** Unknow xverb task: %s ***\n", cmd.c_str());
    }
  }
}
