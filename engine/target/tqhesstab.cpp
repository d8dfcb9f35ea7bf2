// Diagonal-Hessian lookup tables over the summed Gaussian width tau. The
// record holds the bin layout from creation; the per-partition tables are
// made at the first evaluation.
#include "target/target.hpp"

#include "core/core.hpp"

void tq_new_tqhesstab() {
  if (tq_get_tqhesstab()) tq_delete_tqhesstab();
  tqhesstab* ht = tq_new_record<tqhesstab>("pnp_htab");
  ht->tau_end1 = 5.0;
  ht->tau_end2 = 20.0;
  ht->tau_end3 = 50.0;
  ht->tau_end4 = 100.0;
  ht->tau_step1 = 0.25;
  ht->tau_step2 = 0.5;
  ht->tau_step3 = 0.75;
  ht->tau_step4 = 1.0;
  ht->tau_inv_step1 = 1.0 / ht->tau_step1;
  ht->tau_inv_step2 = 1.0 / ht->tau_step2;
  ht->tau_inv_step3 = 1.0 / ht->tau_step3;
  ht->tau_inv_step4 = 1.0 / ht->tau_step4;
  ht->bin_end1 = static_cast<int>(ht->tau_end1 / ht->tau_step1);
  ht->bin_end2 = ht->bin_end1 + static_cast<int>((ht->tau_end2 - ht->tau_end1) / ht->tau_step2);
  ht->bin_end3 = ht->bin_end2 + static_cast<int>((ht->tau_end3 - ht->tau_end2) / ht->tau_step3);
  ht->nbin = ht->bin_end3 + static_cast<int>((ht->tau_end4 - ht->tau_end3) / ht->tau_step4);
  tq_set_tqhesstab(ht);
}

namespace {
template <class T>
void free_table(T**& table, int ntable) {
  if (!table) return;
  for (int p = 0; p < ntable; ++p)
    if (table[p]) xfree(table[p]);
  xfree(table);
  table = nullptr;
}
}  // namespace

void tq_delete_tqhesstab() {
  tqhesstab* ht = tq_get_tqhesstab();
  if (!ht) return;
  // Tables are freed with the partition count they were made for; the
  // partition record is not consulted, so teardown cannot stop here.
  const int n = ht->ntable;
  free_table(ht->nti, n);
  free_table(ht->nta, n);
  free_table(ht->nt, n);
  free_table(ht->tab_xx, n);
  free_table(ht->tab_yy, n);
  free_table(ht->tab_zz, n);
  free_table(ht->tab_oo, n);
  free_table(ht->tab_bb, n);
  free_table(ht->tab_bo, n);
  free_table(ht->tab_uu, n);
  free_table(ht->tab_uo, n);
  ht->ntable = 0;
  tq_delete_record(ht);
  tq_set_tqhesstab(nullptr);
}
