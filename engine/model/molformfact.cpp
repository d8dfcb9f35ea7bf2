// Per-atom form-factor assignment: number of Gaussians and table row.
#include "model/model.hpp"

#include "core/core.hpp"

void tq_new_molformfact() {
  if (tq_get_molformfact()) tq_delete_molformfact();
  tq_set_molformfact(tq_new_record<molformfact>("pnrm_mff"));
}

void tq_delete_molformfact() {
  molformfact* mf = tq_get_molformfact();
  if (!mf) return;
  if (mf->ngauss) xfree(mf->ngauss);
  if (mf->aff_row) xfree(mf->aff_row);
  tq_delete_record(mf);
  tq_set_molformfact(nullptr);
}
