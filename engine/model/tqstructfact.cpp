// Model structure factors per partition with their scaled, fixed-atom and
// coarse-grid companions, and the FFT pre-factors.
#include "model/model.hpp"

#include "core/core.hpp"

void tq_new_sftable(tqsftable* table, int n, const char* tag) {
  tq_free_sftable(table);
  if (n <= 0) return;
  table->rows = static_cast<double**>(xmalloc(sizeof(double*) * static_cast<std::size_t>(n), tag));
  for (int p = 0; p < n; ++p) table->rows[p] = nullptr;
  table->ntable = n;
}

void tq_free_sftable(tqsftable* table) {
  if (table->rows) {
    for (int p = 0; p < table->ntable; ++p)
      if (table->rows[p]) xfree(table->rows[p]);
    xfree(table->rows);
  }
  table->rows = nullptr;
  table->ntable = 0;
  table->nrefl = 0;
}

void tq_new_tqstructfact() {
  if (tq_get_tqstructfact()) tq_delete_tqstructfact();
  tqstructfact* sf = tq_new_record<tqstructfact>("pnrp_sf");
  sf->recompute_fixed = 1;
  sf->prefactor_stale = 1;
  sf->ncoarse = 0;
  sf->nfine = 0;
  tq_set_tqstructfact(sf);
}

void tq_delete_tqstructfact() {
  tqstructfact* sf = tq_get_tqstructfact();
  if (!sf) return;
  // Every table carries the row count it was made with, so the partition
  // record is not needed here and teardown order cannot make this fail.
  tq_free_sftable(&sf->a_raw);
  tq_free_sftable(&sf->b_raw);
  tq_free_sftable(&sf->a_scaled);
  tq_free_sftable(&sf->b_scaled);
  tq_free_sftable(&sf->a_fine);
  tq_free_sftable(&sf->b_fine);
  tq_free_sftable(&sf->a_coarse);
  tq_free_sftable(&sf->b_coarse);
  tq_free_sftable(&sf->a_aux);
  tq_free_sftable(&sf->b_aux);
  tq_free_sftable(&sf->a_fixed);
  tq_free_sftable(&sf->b_fixed);
  // The grid switch lets two pre-factor fields share one array: free each
  // distinct array once.
  double* pre[3] = {sf->prefactor, sf->prefactor_coarse, sf->prefactor_fine};
  for (int i = 0; i < 3; ++i) {
    bool seen = pre[i] == nullptr;
    for (int j = 0; j < i && !seen; ++j) seen = pre[j] == pre[i];
    if (!seen) xfree(pre[i]);
  }
  sf->prefactor = sf->prefactor_coarse = sf->prefactor_fine = nullptr;
  if (sf->coarse_list) xfree(sf->coarse_list);
  if (sf->fine_list) xfree(sf->fine_list);
  sf->coarse_list = sf->fine_list = nullptr;
  tq_delete_record(sf);
  tq_set_tqstructfact(nullptr);
}
