// Diagonal-Hessian lookup tables over the summed Gaussian width tau. The
// record holds the bin layout from creation; the per-partition tables are
// made at the first evaluation.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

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

// Frees every table with the partition count it was made for.
void free_tables(tqhesstab* ht) {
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
}
}  // namespace

void tq_delete_tqhesstab() {
  tqhesstab* ht = tq_get_tqhesstab();
  if (!ht) return;
  // Tables are freed with the partition count they were made for; the
  // partition record is not consulted, so teardown cannot stop here.
  free_tables(ht);
  tq_delete_record(ht);
  tq_set_tqhesstab(nullptr);
}

// ---------------------------------------------------------------------------
// Table allocation, bins and the table computation
// ---------------------------------------------------------------------------

namespace {

constexpr double kTwoPiSingle = 6.28318548202515;  // 2 pi, pi in single precision

template <class T>
void open_table(T**& table, int npart, int solvent, int per_bin, int nbin, const char* table_tag,
                const char* row_tag) {
  if (!table) {
    table = tq_alloc_array<T*>(npart, table_tag);
    for (int p = 0; p < npart; ++p) table[p] = nullptr;
  }
  for (int p = 0; p < npart; ++p) {
    if (p == solvent) {
      if (table[p]) tq_free_array(table[p]);
    } else if (!table[p]) {
      table[p] = tq_alloc_array<T>(per_bin * nbin, row_tag);
    }
  }
}

}  // namespace

int tq_open_hesstab_mem() {
  const char* who = "tq_open_hesstab_mem():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  tqhesstab* ht = tq_need(tq_get_tqhesstab(), who, "tqhesstab object has not been created yet \n");
  const int npart = sp->npart;
  // Tables made for another partition count are remade for the current one.
  if (ht->tab_xx && ht->ntable != npart) free_tables(ht);
  const int nb = ht->nbin;
  const int sv = sp->solvent_part;
  ht->ntable = npart;
  open_table(ht->nti, npart, sv, 1, nb, "ponm_nti", "pnp_nti");
  open_table(ht->nta, npart, sv, 1, nb, "ponm_nta", "pnp_nta");
  open_table(ht->nt, npart, sv, 1, nb, "ponm_nt", "pnp_nt");
  open_table(ht->tab_xx, npart, sv, 1, nb, "pnp_hxx", "pnp_hxx");
  open_table(ht->tab_yy, npart, sv, 1, nb, "pnp_hyy", "pnp_hyy");
  open_table(ht->tab_zz, npart, sv, 1, nb, "pnp_hzz", "pnp_hzz");
  open_table(ht->tab_oo, npart, sv, 1, nb, "pnp_hoo", "pnp_hoo");
  open_table(ht->tab_bb, npart, sv, 1, nb, "pnp_hbb", "pnp_hbb");
  open_table(ht->tab_bo, npart, sv, 1, nb, "pnp_hbo", "pnp_hbo");
  open_table(ht->tab_uu, npart, sv, 3, nb, "pnp_huu", "pnp_huu");
  open_table(ht->tab_uo, npart, sv, 1, nb, "pnp_huo", "pnp_huo");
  return 0;
}

int tq_hesstab_bin(double tau) {
  const tqhesstab* ht = tq_need(
      tq_get_tqhesstab(), "tq_hesstab_bin():", "tqhesstab object has not been created yet \n");
  if (tau >= ht->tau_end4) return -1;
  if (tau <= ht->tau_end1) return static_cast<int>(tau * ht->tau_inv_step1);
  if (tau <= ht->tau_end2)
    return static_cast<int>((tau - ht->tau_end1) * ht->tau_inv_step2) + ht->bin_end1;
  if (tau <= ht->tau_end3)
    return static_cast<int>((tau - ht->tau_end2) * ht->tau_inv_step3) + ht->bin_end2;
  const int b = static_cast<int>((tau - ht->tau_end3) * ht->tau_inv_step4) + ht->bin_end3;
  return b < ht->nbin ? b : -1;
}

double tq_hesstab_tau(const tqhesstab* ht, int b) {
  if (b < ht->bin_end1) return b * ht->tau_step1;
  if (b < ht->bin_end2) return ht->tau_end1 + (b - ht->bin_end1) * ht->tau_step2;
  if (b < ht->bin_end3) return ht->tau_end2 + (b - ht->bin_end2) * ht->tau_step3;
  return ht->tau_end3 + (b - ht->bin_end3) * ht->tau_step4;
}

void tq_set_need_this_tao() {
  const char* who = "tq_set_need_this_tao():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  tqhesstab* ht = tq_need(tq_get_tqhesstab(), who, "tqhesstab object has not been created yet \n");
  const molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet \n");
  const atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet \n");
  const molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  const tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet \n");
  const tqatomocc* ao =
      tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  const tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet \n");
  if (!ht->nt || ht->ntable != sp->npart)
    tq_fail(who, "the Hessian tables have not been made for the current partitions.\n");
  const int natom = ms->natom;
  if (mf->natom < natom || ab->natom < natom || ao->natom < natom || sp->natom < natom ||
      !fb->coef_b)
    tq_fail(who, "the per-atom records do not cover the %d atoms of the model.\n", natom);
  for (int p = 0; p < sp->npart; ++p) {
    if (!ht->nt[p]) continue;
    for (int b = 0; b < ht->nbin; ++b) ht->nt[p][b] = ht->nti[p][b] = ht->nta[p][b] = 0;
  }
  for (int i = 0; i < natom; ++i) {
    if (ms->frzat->frozen[i] == 1 && !ab->refine_b[i] && !ao->refine_occ[i]) continue;
    const int p = sp->atom_part[i];
    if (p < 0 || p >= sp->npart || !ht->nt[p])
      tq_fail(who, "atom %d belongs to no partition with Hessian tables.\n", i + 1);
    const int slot = ab->b_slot[i];
    double B;
    if (slot >= 0) {
      B = ab->b_list[slot];
    } else {
      const double* u = ab->u_list + 6 * ~slot;
      B = 78.95684051513672 * (u[0] + u[1] + u[2]) / 3.0;
    }
    const double* bc = fb->coef_b[mf->aff_row[i]];
    for (int j = 0; j < mf->ngauss[i]; ++j) {
      for (int k = 0; k <= j; ++k) {
        const int bin = tq_hesstab_bin(bc[j] + bc[k] + B + B);
        if (bin < 0) continue;
        ht->nt[p][bin] = 1;
        if (tf->need_hb) (slot >= 0 ? ht->nti : ht->nta)[p][bin] = 1;
      }
    }
  }
}

void tq_make_hesstab() {
  const char* who = "tq_make_hesstab():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  tqhesstab* ht = tq_need(tq_get_tqhesstab(), who, "tqhesstab object has not been created yet \n");
  const tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet \n");
  const tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  const tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  const tqexptab* et = tq_get_tqexptab();
  if (!et || !et->table) tq_fail(who, "%s", "tqexptab object has not been created yet \n");
  const tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  const tqcross* cr = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet \n");
  const tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  const tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");

  const int* list = nullptr;
  int n = 0;
  switch (tf->dataset) {
    case 1:
      list = cr->free;
      n = cr->nfree;
      break;
    case 2:
      list = cr->work;
      n = cr->nwork;
      break;
    case 3:
      list = cr->order;
      n = cr->nrefl;
      break;
    default:
      tq_fail(who, "%s", "Not valid choice for choosing reflection data set. \n");
  }
  if (!list || n <= 0) {
    std::printf("\n%s\n%s", who, "No reflection defined to calculate target gradient. \n");
    n = 0;
  }

  tq_open_hesstab_mem();
  tq_set_need_this_tao();

  const int npart = sp->npart;
  const int nb = ht->nbin;
  for (int p = 0; p < npart; ++p) {
    if (!ht->tab_xx[p]) continue;
    for (int b = 0; b < nb; ++b) {
      ht->tab_xx[p][b] = ht->tab_yy[p][b] = ht->tab_zz[p][b] = ht->tab_oo[p][b] = 0.0;
      ht->tab_bb[p][b] = ht->tab_bo[p][b] = ht->tab_uo[p][b] = 0.0;
      for (int m = 0; m < 3; ++m) ht->tab_uu[p][3 * b + m] = 0.0;
    }
  }

  if (n > 0) {
    // Everything a reflection is read through must cover the set.
    if (!tf->ahah || !tf->bhbh || tf->npos < n)
      tq_fail(who,
              "the target's second derivatives have not been computed for the %d "
              "reflections of the set.\n",
              n);
    if (!rd->h || !rd->smod || !rd->s)
      tq_fail(who, "the reflection data have not been checked against the crystal yet.\n");
    if (spg->n_symm_opers < 1 || !spg->symm_oper_matrix)
      tq_fail(who, "the space group has no operators yet.\n");
    for (int i = 0; i < n; ++i)
      if (list[i] < 0 || list[i] >= rd->nrefl)
        tq_fail(who, "reflection %d of the set is outside the %d reflections.\n", list[i],
                rd->nrefl);
    if (tf->target_type != 5) {
      if (!sc->ls_scale_factor || sc->nls_scale_factor < npart || sc->nrefl < rd->nrefl)
        tq_fail(who, "the least-squares scale factors have not been computed yet.\n");
      if (tf->target_type == 3) {
        if (ml->method == 1 && (!tf->whichbin || tf->nwhichbin < n || !ml->tqmlbin ||
                                !ml->tqmlbin->sigmaA || ml->tqmlbin->npart_alloc < npart))
          tq_fail(who, "the likelihood bins have not been set up yet.\n");
        if (ml->method == 2 && (!tf->ml_cont_scale.rows || tf->ml_cont_scale.ntable < npart ||
                                tf->ml_cont_scale.npos < n))
          tq_fail(who, "the continuous likelihood scale has not been computed yet.\n");
      }
    }
  }

  // Operator-pair masks, made per reflection from the rotated indices: two
  // copies whose rotated indices are equal (or opposite) keep a fixed phase
  // difference (or sum) wherever the atom sits, so their pair term does not
  // average out. Equal rotations give equal rotated indices for every
  // reflection; the per-reflection test adds the centric zones and the
  // special reflections of the group, where an acentric group's copies pair
  // as well (leaving them out halves the centric reflections' part).
  const int nops = spg->n_symm_opers;
  tq_scratch<int> same(nops * nops, "pkh_map1");
  tq_scratch<int> opposite(nops * nops, "pkh_map2");
  tq_scratch<double> q(3 * nops, "pkh_fosh");
  tq_scratch<double> phi(nops, "pkh_arg");
  tq_scratch<double> hr(3 * nops, "pkh_hrot");
  const double* M = cell->orth2frac;
  const double e_scale = 0.25 / et->dx;

  for (int p = 0; p < npart; ++p) {
    if (!ht->tab_xx[p]) continue;
    const int* nt = ht->nt[p];
    const int* nti = ht->nti[p];
    const int* nta = ht->nta[p];
    for (int i = 0; i < n; ++i) {
      const int r = list[i];
      if (rd->WT && rd->WT[r] < 1e-5) continue;
      const double hh[3] = {static_cast<double>(rd->h[r]), static_cast<double>(rd->k[r]),
                            static_cast<double>(rd->l[r])};
      for (int m = 0; m < nops; ++m) {
        const double* R = spg->symm_oper_matrix[m];
        double hp[3];
        for (int j = 0; j < 3; ++j) hp[j] = R[j] * hh[0] + R[4 + j] * hh[1] + R[8 + j] * hh[2];
        for (int c = 0; c < 3; ++c)
          q[3 * m + c] = M[c] * hp[0] + M[4 + c] * hp[1] + M[8 + c] * hp[2];
        phi[m] = kTwoPiSingle * (hh[0] * R[3] + hh[1] * R[7] + hh[2] * R[11]);
        for (int j = 0; j < 3; ++j) hr[3 * m + j] = hp[j];
      }
      for (int m = 0; m < nops; ++m) {
        for (int m2 = 0; m2 < nops; ++m2) {
          bool sm = true, op = true;
          for (int j = 0; j < 3; ++j) {
            sm = sm && std::fabs(hr[3 * m + j] - hr[3 * m2 + j]) <= 0.01;
            op = op && std::fabs(hr[3 * m + j] + hr[3 * m2 + j]) <= 0.01;
          }
          same[m * nops + m2] = sm ? 1 : 0;
          opposite[m * nops + m2] = op ? 1 : 0;
        }
      }
      double D[3] = {0, 0, 0}, S[3] = {0, 0, 0}, D0 = 0.0, S0 = 0.0;
      for (int m = 0; m < nops; ++m) {
        for (int m2 = 0; m2 < nops; ++m2) {
          if (same[m * nops + m2]) {
            const double cs = std::cos(phi[m] - phi[m2]);
            for (int c = 0; c < 3; ++c) D[c] += q[3 * m + c] * q[3 * m2 + c] * cs;
            D0 += cs;
          }
          if (opposite[m * nops + m2]) {
            const double cs = std::cos(phi[m] + phi[m2]);
            for (int c = 0; c < 3; ++c) S[c] += q[3 * m + c] * q[3 * m2 + c] * cs;
            S0 += cs;
          }
        }
      }
      double k = 1.0;
      if (tf->target_type != 5) {
        k = sc->ls_scale_factor[p][r];
        if (tf->target_type == 3) {
          if (ml->method == 1)
            k *= ml->tqmlbin->sigmaA[p][tf->whichbin[i]];
          else if (ml->method == 2)
            k *= tf->ml_cont_scale.rows[p][i];
        }
      }
      const double alpha = tf->ahah[i] * k * k;
      const double beta = tf->bhbh[i] * k * k;
      const double u = rd->s[r][0], v = rd->s[r][1];
      const double s2 = rd->smod[r] * rd->smod[r];
      double t[3];
      for (int c = 0; c < 3; ++c) t[c] = alpha * (D[c] - S[c]) + beta * (D[c] + S[c]);
      const double too = alpha * (D0 + S0) + beta * (D0 - S0);
      const double tbb = too * s2 * s2;
      const double tbo = too * s2;
      const double tu1 = u * u * u * u * too;
      const double tu2 = u * u * v * v * too;
      const double tu3 = 4.0 * (u * v) * (u * v) * too;
      const double tuo = u * u * too;
      const double e = e_scale * s2;
      for (int b = 0; b < nb; ++b) {
        if (!nt[b]) continue;
        const int index = static_cast<int>(tq_hesstab_tau(ht, b) * e);
        if (index >= et->n) continue;
        const double E = et->table[index];
        ht->tab_xx[p][b] += t[0] * E;
        ht->tab_yy[p][b] += t[1] * E;
        ht->tab_zz[p][b] += t[2] * E;
        ht->tab_oo[p][b] += too * E;
        if (nti[b]) {
          ht->tab_bb[p][b] += tbb * E;
          ht->tab_bo[p][b] += tbo * E;
        }
        if (nta[b]) {
          ht->tab_uu[p][3 * b] += tu1 * E;
          ht->tab_uu[p][3 * b + 1] += tu2 * E;
          ht->tab_uu[p][3 * b + 2] += tu3 * E;
          ht->tab_uo[p][b] += tuo * E;
        }
      }
    }
  }

  if (tq_get_verbsys_debug()) {
    for (int p = 0; p < npart; ++p) {
      if (!ht->tab_xx[p]) continue;
      for (int b = 0; b < nb - 10; b += 10) {
        if (!ht->nt[p][b]) continue;
        std::printf("DEBUG HESSTAB: %6d %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e", b,
                    ht->tab_xx[p][b], ht->tab_yy[p][b], ht->tab_zz[p][b], ht->tab_oo[p][b],
                    ht->tab_xx[p][b + 5], ht->tab_yy[p][b + 5], ht->tab_zz[p][b + 5],
                    ht->tab_oo[p][b + 5]);
        if (ht->nti[p][b])
          std::printf("DEBUG HESSTAB: %6d %12.5e %12.5e %12.5e %12.5e", b, ht->tab_bb[p][b],
                      ht->tab_bo[p][b], ht->tab_bb[p][b + 5], ht->tab_bo[p][b + 5]);
        if (ht->nta[p][b])
          std::printf("DEBUG HESSTAB: %6d %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e",
                      b, ht->tab_uu[p][3 * b], ht->tab_uu[p][3 * b + 1], ht->tab_uu[p][3 * b + 2],
                      ht->tab_uo[p][b], ht->tab_uu[p][3 * (b + 5)], ht->tab_uu[p][3 * (b + 5) + 1],
                      ht->tab_uu[p][3 * (b + 5) + 2], ht->tab_uo[p][b + 5]);
      }
    }
    std::fflush(stdout);
  }
}
