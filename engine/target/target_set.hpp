// The chosen reflection set of the target record (1 free, 2 work, 3 all), as
// the derivative, gradient and Hessian routines of this folder read it.
#pragma once

#include "core/core.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"

struct tq_target_set {
  const int* list = nullptr;  // reflection index of each position
  int n = 0;
};

// The list of `dataset`; a code other than 1, 2 or 3 stops with `who` and
// `bad`. The list may be null or empty: callers decide what that means.
inline tq_target_set tq_chosen_target_set(const tqcross* c, int dataset, const char* who,
                                          const char* bad) {
  tq_target_set s;
  switch (dataset) {
    case 1:
      s.list = c->free;
      s.n = c->nfree;
      break;
    case 2:
      s.list = c->work;
      s.n = c->nwork;
      break;
    case 3:
      s.list = c->order;
      s.n = c->nrefl;
      break;
    default:
      tq_fail(who, "%s", bad);
  }
  if (!s.list) s.n = 0;
  return s;
}

// 1 when reflection r is left out of the target by its weight. The column is
// single precision, so the bound is too: a weight read as 1e-5 stays in.
inline bool tq_target_weight_out(const tqrefdata* rd, int r) {
  return rd->WT && rd->WT[r] < 1e-5f;
}
