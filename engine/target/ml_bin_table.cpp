// The two per-position likelihood tables of the target record: the bin of
// every position of the chosen reflection set (parameters by bins) and the
// continuous likelihood scale of every partition and position.
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "target/target_set.hpp"

namespace {

// The chosen set of the target record. A table over no reflection would be a
// null table that the target later indexes: an empty set stops here.
tq_target_set chosen(const tqtargetfunc* tf, const tqcross* c, const char* who, const char* bad) {
  const tq_target_set s = tq_chosen_target_set(c, tf->dataset, who, bad);
  if (s.n <= 0) tq_fail(who, "No reflection defined to calculate target gradient.\n");
  return s;
}

}  // namespace

void tq_set_ml_whichbin() {
  const char* who = "tq_set_ml_whichbin():";
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  const tq_target_set s =
      chosen(tf, c, who, "Not valid choice for choosing reflection data set. \n");
  if (!rd->smod)
    tq_fail(who, "The reflection data have not been checked against the crystal yet.\n");
  const tqmlbin* mb = ml->tqmlbin;
  if (!mb || !mb->range || mb->nbin < 1)
    tq_fail(who, "The likelihood bins have not been set up yet.\n");
  // The table follows the current set: a longer set gets a new table.
  if (tf->whichbin && tf->nwhichbin < s.n) tq_free_array(tf->whichbin);
  if (!tf->whichbin) {
    tf->whichbin = tq_alloc_array<int>(s.n, "psmh_wb");
    tf->nwhichbin = s.n;
  }
  for (int i = 0; i < s.n; ++i) {
    const double x = rd->smod[s.list[i]];
    int bin = mb->nbin - 1;
    for (int j = 0; j < mb->nbin; ++j) {
      if (mb->range[j][0] <= x && x < mb->range[j][1]) {
        bin = j;
        break;
      }
    }
    tf->whichbin[i] = bin;
  }
  if (tq_get_verbsys_debug()) {
    for (int i = 0; i < s.n - 30; i += 30) {
      std::printf("DEBUG WHICHBIN: %6d %4d %6d %4d %6d %4d %6d %4d %6d %4d %6d %4d", i,
                  tf->whichbin[i], i + 5, tf->whichbin[i + 5], i + 10, tf->whichbin[i + 10], i + 15,
                  tf->whichbin[i + 15], i + 20, tf->whichbin[i + 20], i + 25, tf->whichbin[i + 25]);
    }
  }
}

double tq_set_ml_cont_scale_factor() {
  const char* who = "tq_set_ml_cont_scale_factor():";
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  const tq_target_set s =
      chosen(tf, c, who, "Not valid choice for choosing reflection data set.\n");
  if (!rd->smod)
    tq_fail(who, "The reflection data have not been checked against the crystal yet.\n");
  const int npart = sp->npart;
  const tqmlcon* mc = ml->tqmlcon;
  if (!mc || !mc->k_part || mc->npart < npart)
    tq_fail(who, "The continuous ML parameters have not been estimated yet.\n");
  tqtargettable& t = tf->ml_cont_scale;
  // Rows follow the current partition count and set length.
  if (t.rows && (t.ntable < npart || t.npos < s.n)) {
    for (int p = 0; p < t.ntable; ++p) tq_free_array(t.rows[p]);
    tq_free_array(t.rows);
    t.ntable = t.npos = 0;
  }
  if (!t.rows) {
    t.rows = tq_alloc_array<double*>(npart, "tqmcsf_ms");
    for (int p = 0; p < npart; ++p) t.rows[p] = nullptr;
    t.ntable = npart;
    t.npos = s.n;
  }
  for (int p = 0; p < npart; ++p) {
    if (!t.rows[p]) t.rows[p] = tq_alloc_array<double>(t.npos, "tqmcsf_msi");
    for (int i = 0; i < s.n; ++i)
      t.rows[p][i] = tq_calc_ml_cont_scale_factor(mc, p, rd->smod[s.list[i]]);
  }
  return 0.0;
}
