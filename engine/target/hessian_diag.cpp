// Diagonal Hessian of the reflection target from the lookup tables: per atom
// a short sum over the ordered pairs of its form-factor Gaussians of table
// entries read at the pair's summed width tau = b_j + b_k + 2B.
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "target/target.hpp"

void tq_calc_target_diag_hession() {
  const char* who = "tq_calc_target_diag_hession():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfuncobject has not been created yet.\n");
  const tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  const tqhesstab* ht =
      tq_need(tq_get_tqhesstab(), who, "tqhesstab object has not been created yet.\n");
  const molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  const atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  const molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  const tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  const tqatomocc* ao =
      tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");

  tq_make_hesstab();

  const int natom = ms->natom;
  const bool hxyz = tf->need_hxyz, hb = tf->need_hb, ho = tf->need_ho;
  if ((hxyz && (!tf->hxyz || tf->natom_alloc < natom)) ||
      (ho && (!tf->ho || tf->natom_alloc < natom)) ||
      (hb && (!tf->hu || tf->natom_alloc < natom)) ||
      (hb && ho && (!tf->huo || tf->natom_alloc < natom)))
    tq_fail(who, "the Hessian arrays have not been made for the %d atoms of the model.\n", natom);

  for (int i = 0; i < natom; ++i) {
    if (ms->frzat->frozen[i] == 1 && !ab->refine_b[i] && !ao->refine_occ[i]) {
      if (hxyz)
        for (int c = 0; c < 3; ++c) tf->hxyz[3 * i + c] = 0.0;
      if (hb)
        for (int c = 0; c < 3; ++c) tf->hu[3 * i + c] = 0.0;
      if (ho) tf->ho[i] = 0.0;
      if (hb && ho) tf->huo[i] = 0.0;
      continue;
    }
    const int ng = mf->ngauss[i];
    const double* a = fb->coef_a[mf->aff_row[i]];
    const double* b = fb->coef_b[mf->aff_row[i]];
    const double o = ao->occupancy[i];
    const int slot = ab->b_slot[i];
    const int p = sp->atom_part[i];
    double B;
    if (slot >= 0) {
      B = ab->b_list[slot];
    } else {
      const double* u = ab->u_list + 6 * ~slot;
      B = 78.95684051513672 * (u[0] + u[1] + u[2]) / 3.0;
    }
    double sx = 0, sy = 0, sz = 0, so = 0, sb = 0, sbo = 0, su1 = 0, su2 = 0, su3 = 0, suo = 0;
    auto add = [&](double w, double tau) {
      const int bin = tq_hesstab_bin(tau);
      if (bin < 0) return;
      sx += 19.73920990076579 * w * ht->tab_xx[p][bin];
      sy += 19.73920990076579 * w * ht->tab_yy[p][bin];
      sz += 19.73920990076579 * w * ht->tab_zz[p][bin];
      so += 0.5 * w * ht->tab_oo[p][bin];
      if (!hb) return;
      if (slot >= 0) {
        sb += 0.03125 * w * ht->tab_bb[p][bin];
        sbo += -0.125 * w * ht->tab_bo[p][bin];
      } else {
        su1 += 194.818203753245 * w * ht->tab_uu[p][3 * bin];
        su2 += 194.818203753245 * w * ht->tab_uu[p][3 * bin + 1];
        su3 += 194.818203753245 * w * ht->tab_uu[p][3 * bin + 2];
        suo += -9.86960495038289 * w * ht->tab_uo[p][bin];
      }
    };
    for (int j = 1; j < ng; ++j)
      for (int k = 0; k < j; ++k) add(a[j] * a[k], b[j] + b[k] + B + B);
    sx *= 2.0;
    sy *= 2.0;
    sz *= 2.0;
    so *= 2.0;
    sb *= 2.0;
    sbo *= 2.0;
    su1 *= 2.0;
    su2 *= 2.0;
    su3 *= 2.0;
    suo *= 2.0;
    for (int j = 0; j < ng; ++j) add(a[j] * a[j], 2.0 * b[j] + B + B);

    if (hxyz) {
      tf->hxyz[3 * i] = sx * o * o;
      tf->hxyz[3 * i + 1] = sy * o * o;
      tf->hxyz[3 * i + 2] = sz * o * o;
    }
    if (ho) tf->ho[i] = so;
    if (hb) {
      if (slot >= 0) {
        tf->hu[3 * i] = sb * o * o;
        if (ho) tf->huo[i] = sbo * o;
      } else {
        tf->hu[3 * i] = su1 * o * o;
        tf->hu[3 * i + 1] = su2 * o * o;
        tf->hu[3 * i + 2] = su3 * o * o;
        if (ho) tf->huo[i] = suo * o;
      }
    }
  }

  if (tq_get_verbsys_debug()) {
    if (hxyz)
      for (int i = 0; i < natom; ++i)
        std::printf("DEBUG HESS(XYZ): %8d %15.8e %15.8e %15.8e", i, tf->hxyz[3 * i],
                    tf->hxyz[3 * i + 1], tf->hxyz[3 * i + 2]);
    if (ho)
      for (int i = 0; i < natom; ++i) std::printf("DEBUG HESS(OO): %8d %15.8e", i, tf->ho[i]);
    if (hb)
      for (int i = 0; i < natom; ++i) {
        if (ab->b_slot[i] < 0)
          std::printf("DEBUG HESS(UU): %8d %15.8e %15.8e %15.8e", i, tf->hu[3 * i],
                      tf->hu[3 * i + 1], tf->hu[3 * i + 2]);
        else
          std::printf("DEBUG HESS(BB): %8d %15.8e", i, tf->hu[3 * i]);
      }
    if (hb && ho)
      for (int i = 0; i < natom; ++i) std::printf("DEBUG HESS(UO): %8d %15.8e", i, tf->huo[i]);
    std::fflush(stdout);
  }
}
