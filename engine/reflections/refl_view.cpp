// The reflection-side services of the model and target code: the view of the
// reflection record the model reads through the source its creator registers
// (the reflection writers read model records, so the model may not include
// this folder), and the size of a target's chosen set.
#include "model/model.hpp"
#include "reflections/reflections.hpp"

int tq_refdata_view(tq_refl_view* v) {
  const tqrefdata* rd = tq_get_tqrefdata();
  if (!rd) return 0;
  v->nrefl = rd->nrefl;
  v->h = rd->h;
  v->k = rd->k;
  v->l = rd->l;
  return 1;
}

int tq_get_target_set_size(int dataset) {
  tqcross* c = tq_get_tqcross();
  if (!c) return -1;
  if (dataset < 1 || dataset > 3) return 0;
  // Without a work/free split for the current reflections the default one
  // is made first, by the rule the R factors use: the flag column when there
  // is one (0 free for MTZ data, 1 otherwise), else at random.
  const tqrefdata* rd = tq_get_tqrefdata();
  if (rd && rd->nrefl > 0 && (c->nrefl != rd->nrefl || !c->order))
    tq_set_work_free_reflection(rd->TEST ? 1 : 0,
                                static_cast<short>(rd->format == TQ_FMT_MTZ ? 0 : 1));
  if (dataset == 1) return c->nfree;
  if (dataset == 2) return c->nwork;
  if (dataset == 3) return c->nrefl;
  return 0;
}
