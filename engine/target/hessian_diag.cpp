// Diagonal Hessian of the reflection target from the lookup tables: per atom
// a short sum over the ordered pairs of its form-factor Gaussians of table
// entries read at the pair's summed width tau = b_j + b_k + 2B.
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "target/target.hpp"

namespace {

// Borrowed pointers to the shared records, gathered once so that the per-atom helpers need no
// lookups or checks of their own.
struct diag_records {
  tqtargetfunc* tf;
  const tqsyspart* sp;
  const tqhesstab* ht;
  const molformfact* mf;
  const atfrmfactbase* fb;
  const molsys* ms;
  const tqatomb* ab;
  const tqatomocc* ao;
};

// Stops at the first record that is absent. It tests the records themselves, not the arrays inside
// them.
diag_records fetch(const char* who) {
  diag_records r;
  r.tf = tq_need(tq_get_tqtargetfunc(), who, "tqtargetfuncobject has not been created yet.\n");
  r.sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  r.ht = tq_need(tq_get_tqhesstab(), who, "tqhesstab object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  r.fb = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  return r;
}

// Table sums of one atom: x, y, z, occupancy, and B (with its coupling to
// the occupancy) or the three U values (with theirs).
struct atom_sums {
  double sx = 0, sy = 0, sz = 0, so = 0, sb = 0, sbo = 0, su1 = 0, su2 = 0, su3 = 0, suo = 0;
  // Doubles all ten sums. A sum added to the struct must be added here too, or its mixed pairs
  // would count once instead of twice.
  void twice() {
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
  }
};

// The atom's sums over its Gaussian pairs: the unordered pairs j > k count
// twice, then the pairs j = j once.
atom_sums sum_pairs(const diag_records& r, int i, bool hb) {
  const tqhesstab* ht = r.ht;
  const int ng = r.mf->ngauss[i];
  const double* a = r.fb->coef_a[r.mf->aff_row[i]];
  const double* b = r.fb->coef_b[r.mf->aff_row[i]];
  // The sign of the slot tells the two kinds of atom apart: 0 and up is an index into b_list,
  // while a negative one is the complement of an index into the six-value U records, so -1 reads
  // from u_list[0] and -2 from u_list[6].
  const int slot = r.ab->b_slot[i];
  const int p = r.sp->atom_part[i];
  double B;
  if (slot >= 0) {
    B = r.ab->b_list[slot];
  } else {
    const double* u = r.ab->u_list + 6 * ~slot;
    // The tables are entered by one width, so an anisotropic atom uses the B equivalent to the
    // mean of its first three U values: 0.04, 0.05 and 0.06 average 0.05 and give B of about 3.95.
    B = 78.95684051513672 * (u[0] + u[1] + u[2]) / 3.0;
  }
  atom_sums s;
  auto add = [&](double w, double tau) {
    const int bin = tq_hesstab_bin(tau);
    // A negative bin means that the tables have no entry for this width; the pair then adds
    // nothing.
    if (bin < 0) return;
    s.sx += 19.73920990076579 * w * ht->tab_xx[p][bin];
    s.sy += 19.73920990076579 * w * ht->tab_yy[p][bin];
    s.sz += 19.73920990076579 * w * ht->tab_zz[p][bin];
    s.so += 0.5 * w * ht->tab_oo[p][bin];
    if (!hb) return;
    if (slot >= 0) {
      s.sb += 0.03125 * w * ht->tab_bb[p][bin];
      s.sbo += -0.125 * w * ht->tab_bo[p][bin];
    } else {
      // tab_uu keeps three values side by side per bin, so bin 4 is read at 12, 13 and 14, while
      // the other tables hold one value per bin.
      s.su1 += 194.818203753245 * w * ht->tab_uu[p][3 * bin];
      s.su2 += 194.818203753245 * w * ht->tab_uu[p][3 * bin + 1];
      s.su3 += 194.818203753245 * w * ht->tab_uu[p][3 * bin + 2];
      s.suo += -9.86960495038289 * w * ht->tab_uo[p][bin];
    }
  };
  // With three Gaussians this visits (1,0), (2,0) and (2,1); doubled, and with the three equal
  // pairs added below, they make the nine ordered pairs. With a single Gaussian the loop does
  // nothing.
  for (int j = 1; j < ng; ++j)
    for (int k = 0; k < j; ++k) add(a[j] * a[k], b[j] + b[k] + B + B);
  // Must stand between the two loops: any later and the equal pairs would be doubled as well.
  s.twice();
  for (int j = 0; j < ng; ++j) add(a[j] * a[j], 2.0 * b[j] + B + B);
  return s;
}

// A fixed atom with nothing refined gets zeros.
void clear_atom(tqtargetfunc* tf, int i, bool hxyz, bool hb, bool ho) {
  // Zeros are written explicitly because the caller skips the sums for this atom, and values from
  // an earlier call would otherwise stay in the arrays.
  if (hxyz)
    for (int c = 0; c < 3; ++c) tf->hxyz[3 * i + c] = 0.0;
  if (hb)
    for (int c = 0; c < 3; ++c) tf->hu[3 * i + c] = 0.0;
  if (ho) tf->ho[i] = 0.0;
  if (hb && ho) tf->huo[i] = 0.0;
}

// Each derivative by position, B or U brings one factor of the occupancy and a derivative by the
// occupancy itself brings none. At o = 0.5 the position, B and U terms are thus scaled by 0.25,
// the coupling terms by 0.5 and the occupancy term not at all.
void store_atom(tqtargetfunc* tf, int i, int slot, double o, const atom_sums& s, bool hxyz, bool hb,
                bool ho) {
  if (hxyz) {
    tf->hxyz[3 * i] = s.sx * o * o;
    tf->hxyz[3 * i + 1] = s.sy * o * o;
    tf->hxyz[3 * i + 2] = s.sz * o * o;
  }
  if (ho) tf->ho[i] = s.so;
  if (!hb) return;
  if (slot >= 0) {
    // An isotropic atom fills just the first of its three places in hu; the other two are left as
    // they were, so readers must look at the slot's sign first.
    tf->hu[3 * i] = s.sb * o * o;
    if (ho) tf->huo[i] = s.sbo * o;
  } else {
    tf->hu[3 * i] = s.su1 * o * o;
    tf->hu[3 * i + 1] = s.su2 * o * o;
    tf->hu[3 * i + 2] = s.su3 * o * o;
    if (ho) tf->huo[i] = s.suo * o;
  }
}

// Follows the same flags as the storing code, since an array that was not asked for may be null.
void debug_listing(const diag_records& r, bool hxyz, bool hb, bool ho) {
  const tqtargetfunc* tf = r.tf;
  const int natom = r.ms->natom;
  if (hxyz)
    for (int i = 0; i < natom; ++i)
      std::printf("DEBUG HESS(XYZ): %8d %15.8e %15.8e %15.8e\n", i, tf->hxyz[3 * i],
                  tf->hxyz[3 * i + 1], tf->hxyz[3 * i + 2]);
  if (ho)
    for (int i = 0; i < natom; ++i) std::printf("DEBUG HESS(OO): %8d %15.8e\n", i, tf->ho[i]);
  if (hb)
    for (int i = 0; i < natom; ++i) {
      if (r.ab->b_slot[i] < 0)
        std::printf("DEBUG HESS(UU): %8d %15.8e %15.8e %15.8e\n", i, tf->hu[3 * i],
                    tf->hu[3 * i + 1], tf->hu[3 * i + 2]);
      else
        std::printf("DEBUG HESS(BB): %8d %15.8e\n", i, tf->hu[3 * i]);
    }
  if (hb && ho)
    for (int i = 0; i < natom; ++i) std::printf("DEBUG HESS(UO): %8d %15.8e\n", i, tf->huo[i]);
  std::fflush(stdout);
}

}  // namespace

// Fills the requested Hessian arrays of the target record atom by atom. The arrays must already be
// allocated for the whole model; nothing is allocated for them here.
void tq_calc_target_diag_hession() {
  const char* who = "tq_calc_target_diag_hession():";
  const diag_records r = fetch(who);
  tqtargetfunc* tf = r.tf;

  // Has to come before the atom loop, which reads the tables through the record pointer fetched
  // above.
  tq_make_hesstab();

  const int natom = r.ms->natom;
  const bool hxyz = tf->need_hxyz, hb = tf->need_hb, ho = tf->need_ho;
  // Only the requested arrays are tested, and all four share the one allocated atom count.
  if ((hxyz && (!tf->hxyz || tf->natom_alloc < natom)) ||
      (ho && (!tf->ho || tf->natom_alloc < natom)) ||
      (hb && (!tf->hu || tf->natom_alloc < natom)) ||
      (hb && ho && (!tf->huo || tf->natom_alloc < natom)))
    tq_fail(who, "the Hessian arrays have not been made for the %d atoms of the model.\n", natom);

  for (int i = 0; i < natom; ++i) {
    // Being frozen is not enough to skip the sums: a frozen atom whose B or occupancy is still
    // refined goes through the full calculation, position terms included.
    if (r.ms->frzat->frozen[i] == 1 && !r.ab->refine_b[i] && !r.ao->refine_occ[i]) {
      clear_atom(tf, i, hxyz, hb, ho);
      continue;
    }
    const atom_sums s = sum_pairs(r, i, hb);
    store_atom(tf, i, r.ab->b_slot[i], r.ao->occupancy[i], s, hxyz, hb, ho);
  }
  if (tq_get_verbsys_debug()) debug_listing(r, hxyz, hb, ho);
}
