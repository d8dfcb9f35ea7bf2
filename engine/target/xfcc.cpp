// The XFCC section: model structure factors for the current reflections
// (CALC, through the reflection target's driver), their amplitude or phase
// taken from another reflection file (REPL), and the reflection writer (WRIT).
// SCAL is in model_sf.cpp, beside the model structure factors.
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

// The weights REPL found before it zeroed those of reflections missing from
// the other file; XEND puts them back, so the zeros stay inside the section.
struct saved_weights {
  tq_scratch<float> wt;
  int n = 0;
  const float* column = nullptr;  // the WT array the copy was taken from
};

void save_weights(saved_weights& s) {
  if (s.column) return;  // the first REPL of the section holds the originals
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->WT || rd->nrefl <= 0) return;
  s.wt.reset(static_cast<std::size_t>(rd->nrefl), "pxfc_wt");
  for (int i = 0; i < rd->nrefl; ++i) s.wt[i] = rd->WT[i];
  s.n = rd->nrefl;
  s.column = rd->WT;
}

void restore_weights(saved_weights& s) {
  tqrefdata* rd = tq_get_tqrefdata();
  // Only onto the same column: a data set read since has weights of its own.
  if (s.column && rd && rd->WT == s.column && rd->nrefl == s.n)
    for (int i = 0; i < s.n; ++i) rd->WT[i] = s.wt[i];
  s.wt.release();
  s.column = nullptr;
  s.n = 0;
}

// The column id of the word after "FC WITH" / "PHIC WITH".
int replace_column(const char* who, const char* clause) {
  std::string word;
  if (!tq_get_next_tolvek_word(word))
    tq_fail(who, "Failed to get \"replace %s\" keyword.\n", clause);
  if (tq_strn_differs_nocase(word, "WITH", 4))
    tq_fail(who, "Wrong \"replace %s\" keyword: %s\n", clause, word.c_str());
  if (!tq_get_next_tolvek_word(word))
    tq_fail(who, "Failed to get \"replace %s with\" keyword.\n", clause);
  int id = 0;
  tq_get_string_coid(word.c_str(), &id);
  return id;
}

}  // namespace

void tq_xfc_calc_ctrl() {
  const char* who = "tq_xfc_calc_ctrl():";
  atfrmfactbase* ff = tq_need(tq_get_atfrmfactbase(), who,
                              "atomformfactorbase object has not been created yet. \n");
  if (!ff->coef_a || !ff->coef_b) tq_run_atfrmfactbase_checker();
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet. \n");
  if (rd->nrefl <= 0) tq_fail(who, "no reflection data has been defined. \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet. \n");
  if (ms->natom <= 0) tq_fail_no_atoms(who);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  if (sp->npart <= 0) tq_fail(who, "no partition has been defined for reflection system. \n");
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet. \n");
  if (!mf->ngauss || !mf->aff_row) tq_make_molformfact();
  tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet. \n");
  tq_need_current_grid();
  tq_run_tqexptab_checker();
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  sf->prefactor_stale = 1;
  sf->recompute_fixed = 1;
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet \n");
  rc->update_flag = 1;
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  // A fit the new state calls for is left to the first evaluation after
  // this one, as in a fresh job.
  tq_refit_scale_for_state();
  const int saved_scale = sc->update_overallscale;
  sc->update_overallscale = 0;
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  const int saved_dispatch = tf->calc_derivatives;
  tf->calc_derivatives = 0;
  int f = 1, g = 0, h = 0;
  tq_calc_target_ref_fgh(&f, &g, &h);
  sc->update_overallscale = saved_scale;
  tf->calc_derivatives = saved_dispatch;
}

void tq_xfc_replace_ctrl() {
  const char* who = "tq_xfc_replace_ctrl():";
  tq_scratch<char> buf(1024, "pxfc_str");
  int replace_amp = 0, replace_phase = 0;
  int amp_id = 0, phase_id = 0;
  std::string word;
  for (;;) {
    if (!tq_get_next_tolvek_word(word))
      tq_fail(who, "Failed to get replace keyword [amplitude | phase]. \n");
    if (!tq_strn_differs_nocase(word, "FC", 2)) {
      replace_amp = 1;
      amp_id = replace_column(who, "FC");
    } else if (!tq_strn_differs_nocase(word, "PHIC", 4)) {
      replace_phase = 1;
      phase_id = replace_column(who, "PHIC");
    } else if (!tq_strn_differs_nocase(word, "FROM", 4)) {
      break;
    } else {
      tq_fail(who, "Wrong syntax for \"replace\" command.\n");
    }
  }

  // The current data are checked before the other file is read: the
  // temporary record is the section's own, and a stop must not strand it.
  tqrefdata* rd = nullptr;
  tqstructfact* sf = nullptr;
  if (replace_amp || replace_phase) {
    rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
    if (!rd->WT) tq_fail(who, "reflection weight has not been set up yet.\n");
    sf = tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
    if (!sf->a_raw.rows || !sf->b_raw.rows || sf->a_raw.ntable < 1 || sf->b_raw.ntable < 1 ||
        !sf->a_raw.rows[0] || !sf->b_raw.rows[0] || sf->a_raw.nrefl != rd->nrefl ||
        sf->b_raw.nrefl != rd->nrefl)
      tq_fail(who, "structure factor has not been calculated yet.\n");
  }

  tqrefdata* other = tq_alloc_tqrefdata();
  {
    // The other file's data are the command's own: a stop while they are
    // read, built or used frees them before the engine goes.
    const tq_fatal_hold hold_other(
        [](void* p) { tq_free_tqrefdata(static_cast<tqrefdata*>(p)); }, other);
    tq_read_refdata_ctrl(other, 0);
    tqrefreject* reject = tq_alloc_tqrefreject();
    {
      const tq_fatal_hold hold_reject(
          [](void* p) { tq_free_tqrefreject(static_cast<tqrefreject*>(p)); }, reject);
      reject->F_cut = 0;
      reject->I_cut = 0;
      reject->Fsig = reject->Frms = reject->Isig = reject->Irms = 0.0;
      tq_build_tqrefdata(other, reject, 0);
    }
    tq_free_tqrefreject(reject);
    float* amp = nullptr;
    float* phase = nullptr;
    float* unused_f = nullptr;
    int* unused_i = nullptr;
    short* unused_s = nullptr;
    if (replace_amp) tq_get_coid_array(other, amp_id, &amp, &unused_i, &unused_s, &unused_f);
    if (replace_phase)
      tq_get_coid_array(other, phase_id, &phase, &unused_i, &unused_s, &unused_f);
    if (replace_amp && !amp)
      tq_fail(who, "need to replace Fc, but the replaced one has not been set up yet.\n");
    if (replace_phase && !phase)
      tq_fail(who, "need to replace PhiC, but the replaced one has not been set up yet.\n");
    if (replace_amp || replace_phase)
      tq_replace_amp_phase_by_hkl(replace_amp, replace_phase, rd->nrefl, rd->h, rd->k, rd->l,
                                  sf->a_raw.rows[0], sf->b_raw.rows[0], rd->WT, other->nrefl,
                                  other->h, other->k, other->l, amp, phase);
  }
  tq_free_tqrefdata(other);
}

int tq_xfc_ctrl() {
  const char* who = "tq_xfc_ctrl():";
  std::printf(" \n");
  std::printf("begin Fc calculation:\n");
  tq_scratch<char> buf(1024, "pxfc_buf");
  saved_weights weights;
  std::string cmd, word;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "CALC") {
      tq_xfc_calc_ctrl();
    } else if (cmd == "REPL") {
      tqrefdata* rd = tq_get_tqrefdata();
      if (!rd || rd->nrefl <= 0) tq_fail(who, "refdata object has not been created yet. \n");
      save_weights(weights);
      tq_xfc_replace_ctrl();
    } else if (cmd == "SCAL") {
      tq_xfc_scale_ctrl();
    } else if (cmd == "WRIT") {
      if (!tq_get_next_tolvek_word(word)) tq_fail(who, "Failed to write keyword.\n");
      if (tq_strn_differs_nocase(word, "REFL", 4)) tq_fail(who, "Unknown write keyword.\n");
      if (tq_write_refdata_ctrl() != 0) tq_fail(who, "Failed to write reflection data. \n");
    } else if (cmd == "XEND") {
      break;
    } else {
      tq_fail(who, "*** Unknow xfc task: \"%s\" ****\n", cmd.c_str());
    }
  }
  restore_weights(weights);
  std::printf("end Fc calculation.\n");
  return 0;
}
