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
#include "target/target_set.hpp"

// Builds, for each partition except the bulk solvent, sums over the target's reflections that
// depend on an atom only through its Gaussian widths. A new record fixes the bins; tq_make_hesstab
// then opens the tables, marks the bins that the model's atoms reach, zeroes the sums and adds
// each reflection's terms to the marked bins. The marks must come before the filling, because
// unmarked bins are skipped and stay at zero. tq_hesstab_bin and tq_hesstab_tau turn a width into
// a bin and back, and both depend on the same layout fields of the shared record.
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
  // Each bin_end is the running count of bins up to the end of its range: 5/0.25 gives 20, 15/0.5
  // brings it to 50, 30/0.75 to 90 and 50/1 makes nbin 140. Table rows are sized by nbin, so the
  // layout must not change once rows exist.
  ht->bin_end1 = static_cast<int>(ht->tau_end1 / ht->tau_step1);
  ht->bin_end2 = ht->bin_end1 + static_cast<int>((ht->tau_end2 - ht->tau_end1) / ht->tau_step2);
  ht->bin_end3 = ht->bin_end2 + static_cast<int>((ht->tau_end3 - ht->tau_end2) / ht->tau_step3);
  ht->nbin = ht->bin_end3 + static_cast<int>((ht->tau_end4 - ht->tau_end3) / ht->tau_step4);
  tq_set_tqhesstab(ht);
}

namespace {
// The row loop needs the count the table was made with, since the outer array does not carry its
// own length. A row may be null, as the bulk-solvent partition has none.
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
  // Reset only after the last table is gone, since the frees above rely on the old count.
  ht->ntable = 0;
}
}  // namespace

void tq_delete_tqhesstab() {
  tqhesstab* ht = tq_get_tqhesstab();
  if (!ht) return;
  // Tables are freed with the partition count they were made for; the
  // partition record is not consulted, so teardown cannot stop here.
  free_tables(ht);
  // The global pointer is cleared right after the record goes, so that later getters find no
  // record instead of a dangling one.
  tq_delete_record(ht);
  tq_set_tqhesstab(nullptr);
}

// ---------------------------------------------------------------------------
// Table allocation, bins and the table computation
// ---------------------------------------------------------------------------

namespace {

constexpr double kTwoPiSingle = 6.28318548202515;  // 2 pi, pi in single precision

// The partition record and the tables, which every table routine reads first.
struct table_records {
  tqsyspart* sp;
  tqhesstab* ht;
};

table_records tables_or_stop(const char* who) {
  table_records r;
  r.sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet. \n");
  r.ht = tq_need(tq_get_tqhesstab(), who, "tqhesstab object has not been created yet \n");
  return r;
}

// Makes whatever is missing and keeps rows that exist, so repeated calls are cheap, but old values
// survive and have to be cleared by the caller. per_bin is the number of values stored side by
// side for one bin.
template <class T>
void open_table(T**& table, int npart, int solvent, int per_bin, int nbin, const char* table_tag,
                const char* row_tag) {
  if (!table) {
    table = tq_alloc_array<T*>(npart, table_tag);
    for (int p = 0; p < npart; ++p) table[p] = nullptr;
  }
  for (int p = 0; p < npart; ++p) {
    if (p == solvent) {
      // The bulk-solvent index can move while the partition count stays the same; the row made for
      // the partition that is now solvent is dropped, and the former solvent partition gets its
      // row in the other branch.
      if (table[p]) tq_free_array(table[p]);
    } else if (!table[p]) {
      table[p] = tq_alloc_array<T>(per_bin * nbin, row_tag);
    }
  }
}

}  // namespace

// Brings the tables in line with the present partitions without setting their contents. A negative
// solvent_part matches no index, so then every partition gets rows.
int tq_open_hesstab_mem() {
  const table_records tr = tables_or_stop("tq_open_hesstab_mem():");
  tqsyspart* sp = tr.sp;
  tqhesstab* ht = tr.ht;
  const int npart = sp->npart;
  // Tables made for another partition count are remade for the current one.
  if (ht->tab_xx && ht->ntable != npart) free_tables(ht);
  const int nb = ht->nbin;
  const int sv = sp->solvent_part;
  // Recorded before the rows are made, because free_tables and the check in tq_set_need_this_tao
  // both go by this count.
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
  // Three values per bin, read and written as 3 * b + 0, 1 and 2; the other tables hold one.
  open_table(ht->tab_uu, npart, sv, 3, nb, "pnp_huu", "pnp_huu");
  open_table(ht->tab_uo, npart, sv, 1, nb, "pnp_huo", "pnp_huo");
  return 0;
}

// Finds the range tau falls in and counts whole steps from that range's start, rounding down. For
// tau 12.3, (12.3 - 5) * 2 is 14.6, cut to 14, and adding bin_end1 of 20 gives bin 34. A width of
// tau_end4 or more gives -1, which callers must test before indexing.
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
  // Guards a layout whose last range is not a whole number of steps: with a step of 0.75, 50 /
  // 0.75 is cut to 66 bins, and a tau in the leftover part would otherwise index one past the end.
  return b < ht->nbin ? b : -1;
}

// Gives the lower edge of bin b, the counterpart of tq_hesstab_bin: bin 34 gives 5 + 14 * 0.5 =
// 12.0, so a width of 12.3 is treated as 12.0. The range tests are strict because bin_end1 is
// already the first bin of the second range.
double tq_hesstab_tau(const tqhesstab* ht, int b) {
  if (b < ht->bin_end1) return b * ht->tau_step1;
  if (b < ht->bin_end2) return ht->tau_end1 + (b - ht->bin_end1) * ht->tau_step2;
  if (b < ht->bin_end3) return ht->tau_end2 + (b - ht->bin_end2) * ht->tau_step3;
  return ht->tau_end3 + (b - ht->bin_end3) * ht->tau_step4;
}

// Marks the bins that some atom of the model will look up, so that add_to_bins spends no time on
// the rest. It needs the rows from tq_open_hesstab_mem and stops without them.
void tq_set_need_this_tao() {
  const char* who = "tq_set_need_this_tao():";
  const table_records tr = tables_or_stop(who);
  tqsyspart* sp = tr.sp;
  tqhesstab* ht = tr.ht;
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
  // The records may be longer than the model but not shorter, since the loop below indexes them by
  // atom up to natom.
  if (mf->natom < natom || ab->natom < natom || ao->natom < natom || sp->natom < natom ||
      !fb->coef_b)
    tq_fail(who, "the per-atom records do not cover the %d atoms of the model.\n", natom);
  // Marks from an earlier evaluation are wiped first, as B values, partitions and the kinds of
  // derivative wanted may have changed since.
  for (int p = 0; p < sp->npart; ++p) {
    if (!ht->nt[p]) continue;
    for (int b = 0; b < ht->nbin; ++b) ht->nt[p][b] = ht->nti[p][b] = ht->nta[p][b] = 0;
  }
  for (int i = 0; i < natom; ++i) {
    // An atom with a frozen position and neither B nor occupancy refined marks no bins.
    if (ms->frzat->frozen[i] == 1 && !ab->refine_b[i] && !ao->refine_occ[i]) continue;
    const int p = sp->atom_part[i];
    if (p < 0 || p >= sp->npart || !ht->nt[p])
      tq_fail(who, "atom %d belongs to no partition with Hessian tables.\n", i + 1);
    // The sign of the slot tells the two kinds apart: zero or more indexes the isotropic list,
    // while a negative slot is the complement of the index into the anisotropic list, so -1 means
    // entry 0 and -3 means entry 2, at offset 12.
    const int slot = ab->b_slot[i];
    double B;
    if (slot >= 0) {
      B = ab->b_list[slot];
    } else {
      const double* u = ab->u_list + 6 * ~slot;
      // An anisotropic atom is binned by an equivalent isotropic B from the mean of its first
      // three components: 0.3 in each gives about 23.69.
      B = 78.95684051513672 * (u[0] + u[1] + u[2]) / 3.0;
    }
    const double* bc = fb->coef_b[mf->aff_row[i]];
    for (int j = 0; j < mf->ngauss[i]; ++j) {
      // The width sum is the same for (j, k) and (k, j), so half the pairs are enough to find the
      // bins.
      for (int k = 0; k <= j; ++k) {
        // The width of a product of two Gaussians of the same atom: coefficients 10 and 2.5 with B
        // 20 give 52.5, which falls in bin 90 + 2 = 92.
        const int bin = tq_hesstab_bin(bc[j] + bc[k] + B + B);
        if (bin < 0) continue;
        ht->nt[p][bin] = 1;
        // The B tables cost extra terms per bin, so they are marked only when a B Hessian is
        // wanted, and separately for isotropic and anisotropic atoms.
        if (tf->need_hb) (slot >= 0 ? ht->nti : ht->nta)[p][bin] = 1;
      }
    }
  }
}

namespace {

// Every record the table computation reads, fetched in one place.
struct hesstab_inputs {
  tqsyspart* sp;
  tqhesstab* ht;
  const tqtargetfunc* tf;
  const tqml* ml;
  const tqscale* sc;
  const tqexptab* et;
  const tqrefdata* rd;
  const tqcross* cr;
  const tqspg* spg;
  const tqcell* cell;
};

hesstab_inputs fetch_inputs(const char* who) {
  hesstab_inputs in;
  const table_records tr = tables_or_stop(who);
  in.sp = tr.sp;
  in.ht = tr.ht;
  in.tf = tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet \n");
  in.ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  in.sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  in.et = tq_get_tqexptab();
  if (!in.et || !in.et->table) tq_fail(who, "%s", "tqexptab object has not been created yet \n");
  in.rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  in.cr = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet \n");
  in.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  in.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  return in;
}

// The reflections of the target's chosen set; an empty set says so and
// leaves the tables at zero.
tq_target_set table_set(const char* who, const hesstab_inputs& in) {
  tq_target_set s = tq_chosen_target_set(in.cr, in.tf->dataset, who,
                                         "Not valid choice for choosing reflection data set. \n");
  if (!s.list || s.n <= 0) {
    std::printf("\n%s\n%s", who, "No reflection defined to calculate target gradient. \n");
    // Also covers a negative count, so the caller's test and the filling loop both treat the set
    // as empty.
    s.n = 0;
  }
  return s;
}

// The rows outlive an evaluation and add_to_bins only adds to them, so without this step the sums
// would pile up from one evaluation to the next.
void zero_tables(tqhesstab* ht, int npart) {
  const int nb = ht->nbin;
  for (int p = 0; p < npart; ++p) {
    if (!ht->tab_xx[p]) continue;
    for (int b = 0; b < nb; ++b) {
      ht->tab_xx[p][b] = ht->tab_yy[p][b] = ht->tab_zz[p][b] = ht->tab_oo[p][b] = 0.0;
      ht->tab_bb[p][b] = ht->tab_bo[p][b] = ht->tab_uo[p][b] = 0.0;
      for (int m = 0; m < 3; ++m) ht->tab_uu[p][3 * b + m] = 0.0;
    }
  }
}

// Everything a reflection is read through must cover the set.
void check_set_inputs(const char* who, const hesstab_inputs& in, const tq_target_set& s) {
  const tqtargetfunc* tf = in.tf;
  const tqrefdata* rd = in.rd;
  const tqml* ml = in.ml;
  const int n = s.n, npart = in.sp->npart;
  // npos counts positions in the chosen set, not reflection indices; the derivatives are stored by
  // position.
  if (!tf->ahah || !tf->bhbh || tf->npos < n)
    tq_fail(who,
            "the target's second derivatives have not been computed for the %d "
            "reflections of the set.\n",
            n);
  if (!rd->h || !rd->smod || !rd->s)
    tq_fail(who, "the reflection data have not been checked against the crystal yet.\n");
  if (in.spg->n_symm_opers < 1 || !in.spg->symm_oper_matrix)
    tq_fail(who, "the space group has no operators yet.\n");
  // The filling loop uses these indices directly on the reflection columns, so a bad one has to
  // stop here.
  for (int i = 0; i < n; ++i)
    if (s.list[i] < 0 || s.list[i] >= rd->nrefl)
      tq_fail(who, "reflection %d of the set is outside the %d reflections.\n", s.list[i],
              rd->nrefl);
  // The checks follow what partition_scale reads: SIM uses no scale, the other targets need the
  // least-squares scale, and only MLF goes on to the likelihood data.
  if (tf->target_type == TQ_TARGET_SIM) return;
  const tqscale* sc = in.sc;
  if (!sc->ls_scale_factor || sc->nls_scale_factor < npart || sc->nrefl < rd->nrefl)
    tq_fail(who, "the least-squares scale factors have not been computed yet.\n");
  if (tf->target_type != TQ_TARGET_MLF) return;
  if (ml->method == TQ_ML_BINS && (!tf->whichbin || tf->nwhichbin < n || !ml->tqmlbin ||
                                   !ml->tqmlbin->sigmaA || ml->tqmlbin->npart_alloc < npart))
    tq_fail(who, "the likelihood bins have not been set up yet.\n");
  if (ml->method == TQ_ML_CONTINUOUS &&
      (!tf->ml_cont_scale.rows || tf->ml_cont_scale.ntable < npart || tf->ml_cont_scale.npos < n))
    tq_fail(who, "the continuous likelihood scale has not been computed yet.\n");
}

// Operator-pair sums of one reflection, made from the rotated indices: two
// copies whose rotated indices are equal (or opposite) keep a fixed phase
// difference (or sum) wherever the atom sits, so their pair term does not
// average out. Equal rotations give equal rotated indices for every
// reflection; the per-reflection test adds the centric zones and the
// special reflections of the group, where an acentric group's copies pair
// as well (leaving them out halves the centric reflections' part).
class pair_sums {
 public:
  // The scratch arrays are sized once by the operator count and reused for every reflection. D, S,
  // D0 and S0 hold nothing meaningful until of_reflection has run.
  explicit pair_sums(int nops)
      : nops_(nops),
        same_(nops * nops, "pkh_map1"),
        opposite_(nops * nops, "pkh_map2"),
        q_(3 * nops, "pkh_fosh"),
        phi_(nops, "pkh_arg"),
        hr_(3 * nops, "pkh_hrot") {}
  // D, S per orthogonal axis (products of the rotated indices in the
  // orthogonal frame) and D0, S0 (the pairs' cosines alone).
  double D[3], S[3], D0, S0;

  // The three steps depend on each other in this order: the masks compare the rotated indices, and
  // the sums read the masks, the orthogonal vectors and the phases.
  void of_reflection(const tqspg* spg, const double* M, const double hh[3]) {
    rotate(spg, M, hh);
    masks();
    sums();
  }

 private:
  void rotate(const tqspg* spg, const double* M, const double hh[3]) {
    for (int m = 0; m < nops_; ++m) {
      const double* R = spg->symm_oper_matrix[m];
      double hp[3];
      // The operator is stored by rows of four with the translation last, so stepping by 4
      // multiplies by the transposed rotation, as indices require. For -x, y+1/2, -z the
      // reflection (1, 2, 3) becomes (-1, 2, -3).
      for (int j = 0; j < 3; ++j) hp[j] = R[j] * hh[0] + R[4 + j] * hh[1] + R[8 + j] * hh[2];
      for (int c = 0; c < 3; ++c)
        q_[3 * m + c] = M[c] * hp[0] + M[4 + c] * hp[1] + M[8 + c] * hp[2];
      // The phase shift comes from the translation and the unrotated indices: in the same example
      // 2 * 1/2 turns, that is 2 pi.
      phi_[m] = kTwoPiSingle * (hh[0] * R[3] + hh[1] * R[7] + hh[2] * R[11]);
      for (int j = 0; j < 3; ++j) hr_[3 * m + j] = hp[j];
    }
  }
  void masks() {
    for (int m = 0; m < nops_; ++m) {
      for (int m2 = 0; m2 < nops_; ++m2) {
        bool sm = true, op = true;
        for (int j = 0; j < 3; ++j) {
          // Rotated indices are whole numbers apart from rounding, so a bound of 0.01 decides
          // equality. With the identity and -x, y+1/2, -z, (0, k, 0) pairs as equal and (h, 0, l)
          // as opposite; (0, 0, 0) would be both.
          sm = sm && std::fabs(hr_[3 * m + j] - hr_[3 * m2 + j]) <= 0.01;
          op = op && std::fabs(hr_[3 * m + j] + hr_[3 * m2 + j]) <= 0.01;
        }
        same_[m * nops_ + m2] = sm ? 1 : 0;
        opposite_[m * nops_ + m2] = op ? 1 : 0;
      }
    }
  }
  // Runs over ordered pairs, so two different copies count twice and each copy pairs once with
  // itself. With the identity and -x, y+1/2, -z, (0, 3, 0) has phases 3 pi apart, so D0 is 1 + 1 -
  // 1 - 1 = 0, while (0, 2, 0) gives 4.
  void sums() {
    for (int c = 0; c < 3; ++c) D[c] = S[c] = 0.0;
    D0 = S0 = 0.0;
    for (int m = 0; m < nops_; ++m) {
      for (int m2 = 0; m2 < nops_; ++m2) {
        if (same_[m * nops_ + m2]) {
          const double cs = std::cos(phi_[m] - phi_[m2]);
          for (int c = 0; c < 3; ++c) D[c] += q_[3 * m + c] * q_[3 * m2 + c] * cs;
          D0 += cs;
        }
        if (opposite_[m * nops_ + m2]) {
          // For opposite indices the atom's position cancels in the sum of the two phases, not in
          // their difference.
          const double cs = std::cos(phi_[m] + phi_[m2]);
          for (int c = 0; c < 3; ++c) S[c] += q_[3 * m + c] * q_[3 * m2 + c] * cs;
          S0 += cs;
        }
      }
    }
  }

  int nops_;
  tq_scratch<int> same_, opposite_;
  tq_scratch<double> q_, phi_, hr_;
};

// What carries the target's derivatives of position i (reflection r) to
// partition p: 1 for SIM, the least-squares scale otherwise, times sigmaA
// or the continuous likelihood scale for MLF.
double partition_scale(const hesstab_inputs& in, int p, int r, int i) {
  // Two indexings meet here: the least-squares scale is stored by reflection r, while whichbin and
  // the continuous scale are stored by position i in the set. Swapping them would read another
  // reflection's value.
  const tqtargetfunc* tf = in.tf;
  double k = 1.0;
  if (tf->target_type != TQ_TARGET_SIM) {
    k = in.sc->ls_scale_factor[p][r];
    if (tf->target_type == TQ_TARGET_MLF) {
      if (in.ml->method == TQ_ML_BINS)
        k *= in.ml->tqmlbin->sigmaA[p][tf->whichbin[i]];
      else if (in.ml->method == TQ_ML_CONTINUOUS)
        k *= tf->ml_cont_scale.rows[p][i];
    }
  }
  return k;
}

// One reflection's terms, each to be weighed by the exponential of a bin.
struct reflection_terms {
  double t[3], too, tbb, tbo, tu1, tu2, tu3, tuo;
  double e;  // s^2 over 4 dx: a bin's tau times it is the table index
};

reflection_terms terms_of(const hesstab_inputs& in, const pair_sums& ps, double k, int r, int i) {
  const tqrefdata* rd = in.rd;
  // The scale enters squared because these are second derivatives: a scale of 0.9 times a sigmaA
  // of 0.8 gives 0.72, and the factor applied is 0.5184.
  const double alpha = in.tf->ahah[i] * k * k;
  const double beta = in.tf->bhbh[i] * k * k;
  const double u = rd->s[r][0], v = rd->s[r][1];
  const double s2 = rd->smod[r] * rd->smod[r];
  reflection_terms rt;
  // Differentiating by position turns cosines into sines and the reverse, so S changes sign here
  // compared with the occupancy term below.
  for (int c = 0; c < 3; ++c) rt.t[c] = alpha * (ps.D[c] - ps.S[c]) + beta * (ps.D[c] + ps.S[c]);
  rt.too = alpha * (ps.D0 + ps.S0) + beta * (ps.D0 - ps.S0);
  // A derivative by B brings down a factor in s^2, so the B-B term takes s^4 and the mixed
  // B-occupancy term s^2. Constant factors are not included in these sums.
  rt.tbb = rt.too * s2 * s2;
  rt.tbo = rt.too * s2;
  rt.tu1 = u * u * u * u * rt.too;
  rt.tu2 = u * u * v * v * rt.too;
  rt.tu3 = 4.0 * (u * v) * (u * v) * rt.too;
  rt.tuo = u * u * rt.too;
  // Computed once per reflection so that each bin needs one multiplication. With dx 0.125 and s^2
  // 0.25, e is 0.5; a bin at tau 50 then reads entry 25, which stands for 50 * 0.25 / 4 = 3.125.
  rt.e = 0.25 / in.et->dx * s2;
  return rt;
}

// Adds one reflection's terms to partition p's needed bins.
void add_to_bins(const hesstab_inputs& in, int p, const reflection_terms& rt) {
  tqhesstab* ht = in.ht;
  const int* nt = ht->nt[p];
  const int* nti = ht->nti[p];
  const int* nta = ht->nta[p];
  for (int b = 0; b < ht->nbin; ++b) {
    if (!nt[b]) continue;
    // Rounds down to a table entry without interpolating, and uses the bin's lower edge for every
    // width in it.
    const int index = static_cast<int>(tq_hesstab_tau(ht, b) * rt.e);
    // Past the end of the exponential table the contribution is taken as zero.
    if (index >= in.et->n) continue;
    const double E = in.et->table[index];
    ht->tab_xx[p][b] += rt.t[0] * E;
    ht->tab_yy[p][b] += rt.t[1] * E;
    ht->tab_zz[p][b] += rt.t[2] * E;
    ht->tab_oo[p][b] += rt.too * E;
    if (nti[b]) {
      ht->tab_bb[p][b] += rt.tbb * E;
      ht->tab_bo[p][b] += rt.tbo * E;
    }
    if (nta[b]) {
      ht->tab_uu[p][3 * b] += rt.tu1 * E;
      ht->tab_uu[p][3 * b + 1] += rt.tu2 * E;
      ht->tab_uu[p][3 * b + 2] += rt.tu3 * E;
      ht->tab_uo[p][b] += rt.tuo * E;
    }
  }
}

// Sums every reflection of the set into the tables of every partition.
void fill_tables(const hesstab_inputs& in, const tq_target_set& s) {
  const tqhesstab* ht = in.ht;
  const tqrefdata* rd = in.rd;
  pair_sums ps(in.spg->n_symm_opers);
  for (int p = 0; p < in.sp->npart; ++p) {
    if (!ht->tab_xx[p]) continue;
    for (int i = 0; i < s.n; ++i) {
      // Both indices are passed on: i for what is stored by position in the set, r for the
      // reflection columns.
      const int r = s.list[i];
      if (rd->WT && rd->WT[r] < 1e-5) continue;
      const double hh[3] = {static_cast<double>(rd->h[r]), static_cast<double>(rd->k[r]),
                            static_cast<double>(rd->l[r])};
      ps.of_reflection(in.spg, in.cell->orth2frac, hh);
      add_to_bins(in, p, terms_of(in, ps, partition_scale(in, p, r, i), r, i));
    }
  }
}

void debug_listing(const tqhesstab* ht, int npart) {
  const int nb = ht->nbin;
  for (int p = 0; p < npart; ++p) {
    if (!ht->tab_xx[p]) continue;
    // Lists every tenth bin together with the one five further on. Stopping at nb - 10 keeps b + 5
    // inside the row: with 140 bins the last b is 120.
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
        std::printf("DEBUG HESSTAB: %6d %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e %12.5e", b,
                    ht->tab_uu[p][3 * b], ht->tab_uu[p][3 * b + 1], ht->tab_uu[p][3 * b + 2],
                    ht->tab_uo[p][b], ht->tab_uu[p][3 * (b + 5)], ht->tab_uu[p][3 * (b + 5) + 1],
                    ht->tab_uu[p][3 * (b + 5) + 2], ht->tab_uo[p][b + 5]);
    }
  }
  std::fflush(stdout);
}

}  // namespace

// Needs the target's second derivatives for the chosen set to exist already. The rows must be
// opened before the marking and the zeroing, which both write into them.
void tq_make_hesstab() {
  const char* who = "tq_make_hesstab():";
  const hesstab_inputs in = fetch_inputs(who);
  const tq_target_set s = table_set(who, in);
  tq_open_hesstab_mem();
  tq_set_need_this_tao();
  zero_tables(in.ht, in.sp->npart);
  // An empty set skips the checks, since its derivative arrays need not exist; fill_tables then
  // adds nothing and the tables stay at zero.
  if (s.n > 0) check_set_inputs(who, in, s);
  fill_tables(in, s);
  if (tq_get_verbsys_debug()) debug_listing(in.ht, in.sp->npart);
}
