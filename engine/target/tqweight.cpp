// The weight record: one 4-byte value that shares the target container.
#include "target/target.hpp"

#include "core/core.hpp"

void tq_new_tqweight() {
  if (tq_get_tqweight()) tq_delete_tqweight();
  tq_set_tqweight(tq_new_record<tqweight>("pnp_pw"));
}

void tq_delete_tqweight() {
  tqweight* w = tq_get_tqweight();
  if (!w) return;
  tq_delete_record(w);
  tq_set_tqweight(nullptr);
}
