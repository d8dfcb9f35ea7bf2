// Merge of the reflection target with a host's energy target: the value, the
// coordinate and B/U gradient and the B/U and occupancy Hessian entries of
// the last evaluation are added into the host's arrays with the weight
// d = ref_ener_scale x sw. ref_ener_scale is worked out from the sizes of
// the two gradients when the host asks for it (ures) or it is unset.
#include "target/energy_merge.hpp"

#include <cmath>

#include "core/core.hpp"
#include "model/model.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

// The engine records one merge works from, gathered together so that the length count and the
// merge itself read the same objects. The pointers are borrowed; nothing here frees them.
struct merge_records {
  tqtargetfunc* tf;
  molsys* ms;
  tqatomb* ab;
  tqatomocc* ao;
  tqminimizer* mn;
};

merge_records fetch_merge_records(const char* who) {
  merge_records r{};
  r.tf = tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tq_need(r.ms->omapper, who, "omapper object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.mn = tq_need(tq_get_tqminimizer(), who, "tqminimizer has not been created yet.\n");
  return r;
}

// Decides which host atoms own three coordinate entries. The length count, the scale sums and the
// coordinate merge all share this test, because a differing copy of it would shift the offset of
// every later atom.
bool counted(const molsys_origmolsys* om, int m) {
  return om->fixed_xyz[m] != 1 && om->atomic_number[m] > 0;
}

int counted_atoms(const molsys* ms) {
  const molsys_origmolsys* om = ms->origmolsys;
  int n = 0;
  if (om)
    for (int m = 0; m < om->natom; ++m) n += counted(om, m) ? 1 : 0;
  return n;
}

// The scale can be derived when it is asked for or unset, a gradient is requested, coordinates are
// being refined and the energy weight is not near zero. The last condition matters because the
// formula divides by ew.
bool scale_work_needed(const merge_records& r, int gradient) {
  return (r.tf->ures || r.tf->ref_ener_scale == -99999.0) && gradient && r.mn->need_xyz_min &&
         std::fabs(r.tf->ew) > 1e-5;
}

// The per-atom arrays of tqatomb and tqatomocc are indexed for every engine
// atom; refuse records made for another atom count.
void check_atom_records(const char* who, const merge_records& r) {
  const int n = r.ms->natom;
  if (r.ab->natom < n || r.ao->natom < n)
    tq_fail(who, "B and occupancy records hold %d and %d atoms; the model has %d.\n", r.ab->natom,
            r.ao->natom, n);
}

// Counts entries by walking the atoms under the same conditions as merge, without touching host
// arrays. A change to the tests or the entry order in merge has to be repeated here, or the length
// checks no longer describe what is written. The value request adds no entries, since the value is
// a single number.
tq_merge_lengths layout(const char* who, const merge_records& r, int value, int gradient,
                        int hessian) {
  (void)value;
  tq_merge_lengths len{0, 0, 0};
  // With a reflection weight near zero merge returns at once on the same test, so no array is
  // needed and the atom records are not checked.
  if (std::fabs(r.tf->sw) <= 1e-5) return len;
  check_atom_records(who, r);
  const molsys* ms = r.ms;
  const int ncount = counted_atoms(ms);
  if (scale_work_needed(r, gradient)) {
    len.egrad = 3 * ncount;
    len.grad = 3 * ncount;
  }
  if (gradient) {
    int k = 0;
    if (r.mn->need_xyz_min) {
      // Without an energy weight the coordinate block follows the engine's own atoms, three
      // entries for each one that is not frozen. Otherwise it follows the counted host atoms, even
      // those with no engine partner.
      if (std::fabs(r.tf->ew) <= 1e-5) {
        for (int i = 0; i < ms->natom; ++i) k += ms->frzat->frozen[i] != 1 ? 3 : 0;
      } else {
        k = 3 * ncount;
      }
    }
    // A negative b_slot marks an anisotropic atom with six U entries; otherwise the atom has one B
    // entry. Two isotropic atoms and one anisotropic atom, all refined, add 1 + 1 + 6 = 8.
    if (r.mn->need_temp_min)
      for (int i = 0; i < ms->natom; ++i)
        if (r.ab->refine_b[i]) k += r.ab->b_slot[i] < 0 ? 6 : 1;
    if (k > len.grad) len.grad = k;
  }
  if (hessian) {
    if (r.tf->ener_ksparse_pt < 0)
      tq_fail(who, "the Hessian start %d is negative.\n", r.tf->ener_ksparse_pt);
    // The count starts at the host's offset, so the result is the end position in the array and
    // not the number of entries added.
    int k = r.tf->ener_ksparse_pt;
    for (int i = 0; i < ms->natom; ++i) {
      const bool occ = r.mn->need_occ_min && r.ao->refine_occ[i];
      // An anisotropic atom takes six entries for the upper triangle of the first 3x3 block and
      // three further diagonal ones, 9 in all. A refined occupancy adds three coupling terms,
      // giving 12, and its own diagonal entry is counted on the next line, giving 13.
      if (r.mn->need_temp_min && r.ab->refine_b[i]) k += r.ab->b_slot[i] < 0 ? (occ ? 12 : 9) : 1;
      if (occ) k += 1;
    }
    len.hess = k;
  }
  return len;
}

// A result array of the target record that the merge reads, or stop.
const double* need_result(const char* who, const double* a, int n_alloc, int n_need,
                          const char* what) {
  if (!a) tq_fail(who, "the %s has not been computed yet.\n", what);
  if (n_alloc < n_need)
    tq_fail(who, "the %s was computed for %d entries; the model needs %d.\n", what, n_alloc,
            n_need);
  return a;
}

void check_length(const char* who, const char* name, std::size_t have, int need) {
  if (have < static_cast<std::size_t>(need))
    tq_fail(who, "the host's %s array holds %zu entries; %d are needed.\n", name, have, need);
}

void merge(const char* who, const merge_records& r, int value, int gradient, int hessian,
           double* value_out, std::span<const double> egrad, std::span<double> grad,
           std::span<double> hess) {
  tqtargetfunc* tf = r.tf;
  if (std::fabs(tf->sw) <= 1e-5) return;
  const molsys* ms = r.ms;
  const tqatomb* ab = r.ab;
  const tqatomocc* ao = r.ao;
  const tqminimizer* mn = r.mn;
  const molsys_origmolsys* om = ms->origmolsys;
  const int nmodel = om ? om->natom : 0;
  const int natom = ms->natom;
  // Selects the numbering of the coordinate block; it has to agree with the ew test in layout.
  const bool xyz_from_model = std::fabs(tf->ew) > 1e-5;

  const bool need_gxyz = (scale_work_needed(r, gradient)) || (gradient && mn->need_xyz_min);
  const double* gxyz =
      need_gxyz ? need_result(who, tf->gxyz, tf->natom_alloc, natom, "coordinate gradient")
                : nullptr;

  // The scale is stored in the target record and kept for later merges until ures is set again.
  // This block must come before d is formed and before anything is added to grad, since the sums
  // read the host's gradient as it arrived.
  if (tf->ures || tf->ref_ener_scale == -99999.0) {
    if (scale_work_needed(r, gradient)) {
      double se = 0.0, sx = 0.0;
      std::size_t k = 0;
      for (int m = 0; m < nmodel; ++m) {
        if (!counted(om, m)) continue;
        const int j = ms->imapper[m];
        // A negative imapper entry means the host atom has no engine atom, so it is left out of
        // both sums. Its three entries still exist in the host's arrays, which is why k advances
        // outside this test.
        if (j >= 0) {
          for (int c = 0; c < 3; ++c) {
            const double e = egrad[k + c] + grad[k + c];
            se += e * e;
            sx += gxyz[3 * j + c] * gxyz[3 * j + c];
          }
        }
        k += 3;
      }
      // The ratio of the summed squares, divided by the size of ew. With se = 200, sx = 50 and ew
      // = 2 the scale is 200 / (50 x 2) = 2. A vanishing reflection gradient gives 1.0, which
      // avoids dividing by zero.
      tf->ref_ener_scale = std::fabs(sx / tf->ew) < 1e-5 ? 1.0 : se / (sx * std::fabs(tf->ew));
    } else {
      // Without the gradients there is nothing to compare, so the scale becomes 1.0, and clearing
      // ures below makes that the kept value.
      tf->ref_ener_scale = 1.0;
    }
    tf->ures = 0;
  }
  const double d = tf->ref_ener_scale * tf->sw;

  if (value) *value_out += tf->target_ref * d;

  if (gradient) {
    // k runs on from the coordinate block into the B and U block, so the order of these two
    // sections is part of the host's layout.
    std::size_t k = 0;
    if (mn->need_xyz_min) {
      if (!xyz_from_model) {
        for (int i = 0; i < natom; ++i) {
          if (ms->frzat->frozen[i] == 1) continue;
          for (int c = 0; c < 3; ++c) grad[k + c] += d * gxyz[3 * i + c];
          k += 3;
        }
      } else {
        for (int m = 0; m < nmodel; ++m) {
          if (!counted(om, m)) continue;
          const int j = ms->imapper[m];
          if (j >= 0)
            for (int c = 0; c < 3; ++c) grad[k + c] += d * gxyz[3 * j + c];
          k += 3;
        }
      }
    }
    if (mn->need_temp_min) {
      const double* gb =
          ab->niso > 0 ? need_result(who, tf->gb, tf->niso_alloc, ab->niso, "B gradient") : nullptr;
      const double* gu = ab->naniso > 0
                             ? need_result(who, tf->gu, tf->naniso_alloc, ab->naniso, "U gradient")
                             : nullptr;
      for (int i = 0; i < natom; ++i) {
        if (!ab->refine_b[i]) continue;
        const int slot = ab->b_slot[i];
        if (slot < 0) {
          // The complement turns a negative slot into an index into gu: slot -1 gives 0 and slot
          // -3 gives 2, whose six terms start at gu[12].
          for (int m = 0; m < 6; ++m) grad[k + m] += d * gu[6 * ~slot + m];
          k += 6;
        } else {
          grad[k] += d * gb[slot];
          k += 1;
        }
      }
    }
  }

  if (hessian) {
    const double* hu =
        mn->need_temp_min ? need_result(who, tf->hu, tf->natom_alloc, natom, "B/U Hessian diagonal")
                          : nullptr;
    const double* ho = mn->need_occ_min ? need_result(who, tf->ho, tf->natom_alloc, natom,
                                                      "occupancy Hessian diagonal")
                                        : nullptr;
    const double* huo =
        mn->need_temp_min && mn->need_occ_min
            ? need_result(who, tf->huo, tf->natom_alloc, natom, "mixed B-occupancy Hessian term")
            : nullptr;
    // From here each entry is written by advancing k, so the order of the statements below is the
    // order of the host's sparse entries.
    std::size_t k = static_cast<std::size_t>(tf->ener_ksparse_pt);
    for (int i = 0; i < natom; ++i) {
      const bool occ = mn->need_occ_min && ao->refine_occ[i];
      if (mn->need_temp_min && ab->refine_b[i]) {
        const double h0 = hu[3 * i], h1 = hu[3 * i + 1], h2 = hu[3 * i + 2];
        if (ab->b_slot[i] < 0) {
          // Adds the mixed B-occupancy term at the end of a row of the U block, and takes up no
          // entry when the occupancy is not refined.
          auto couple = [&] {
            if (occ) hess[k++] += d * huo[i];
          };
          // The upper triangle is written row by row: h0 h1 h1, then h0 h1, then h0, each row
          // followed by its coupling term if there is one. The last three U terms have a diagonal
          // entry h2 each and no coupling.
          hess[k++] += d * h0;
          hess[k++] += d * h1;
          hess[k++] += d * h1;
          couple();
          hess[k++] += d * h0;
          hess[k++] += d * h1;
          couple();
          hess[k++] += d * h0;
          couple();
          for (int m = 0; m < 3; ++m) hess[k++] += d * h2;
        } else {
          hess[k++] += d * h0;
        }
      }
      if (occ) hess[k++] += d * ho[i];
    }
  }
}

constexpr const char* kMergeName = "tq_merge_ener_refl_fgh():";

}  // namespace

tq_merge_lengths tq_merge_ener_refl_lengths(int value, int gradient, int hessian) {
  const char* who = "tq_merge_ener_refl_lengths():";
  return layout(who, fetch_merge_records(who), value, gradient, hessian);
}

void tq_merge_ener_refl_fgh(int value, int gradient, int hessian, double* value_out,
                            std::span<const double> egrad, std::span<double> grad,
                            std::span<double> hess) {
  const merge_records r = fetch_merge_records(kMergeName);
  // The lengths are worked out and checked before merge starts, so a short array stops the run
  // while the host's data are still unchanged.
  const tq_merge_lengths len = layout(kMergeName, r, value, gradient, hessian);
  check_length(kMergeName, "energy gradient", egrad.size(), len.egrad);
  check_length(kMergeName, "gradient", grad.size(), len.grad);
  check_length(kMergeName, "Hessian", hess.size(), len.hess);
  if (value && std::fabs(r.tf->sw) > 1e-5 && !value_out)
    tq_fail(kMergeName, "the host's value is missing.\n");
  merge(kMergeName, r, value, gradient, hessian, value_out, egrad, grad, hess);
}

void tq_merge_ener_refl_fgh(int* value, int* gradient, int* hessian, double* value_out,
                            double* egrad, double* grad, double* hess) {
  const merge_records r = fetch_merge_records(kMergeName);
  // The layout is computed here just to give the bare pointers a length; the sized entry then
  // computes it again for its own checks.
  const tq_merge_lengths len = layout(kMergeName, r, *value, *gradient, *hessian);
  auto span_of = [](double* p, int n) {
    // A null pointer becomes an empty span. That passes when the layout needs nothing from the
    // array and is refused by the length check otherwise.
    return p ? std::span<double>(p, static_cast<std::size_t>(n)) : std::span<double>();
  };
  const std::span<double> e = span_of(egrad, len.egrad);
  tq_merge_ener_refl_fgh(*value, *gradient, *hessian, value_out,
                         std::span<const double>(e.data(), e.size()), span_of(grad, len.grad),
                         span_of(hess, len.hess));
}

namespace {

struct gradocc_records {
  tqtargetfunc* tf;
  molsys* ms;
  tqatomocc* ao;
};

gradocc_records fetch_gradocc(const char* who) {
  gradocc_records r{};
  r.tf = tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  if (r.ao->natom < r.ms->natom)
    tq_fail(who, "the occupancy record holds %d atoms; the model has %d.\n", r.ao->natom,
            r.ms->natom);
  return r;
}

// This count and the fill loop in tq_calc_target_gradocc use the same flag test, so the count is
// exactly the number of entries written.
int gradocc_count(const gradocc_records& r) {
  int n = 0;
  for (int i = 0; i < r.ms->natom; ++i) n += r.ao->refine_occ[i] ? 1 : 0;
  return n;
}

constexpr const char* kGradoccName = "tq_calc_target_gradocc():";

}  // namespace

int tq_target_gradocc_length() {
  return gradocc_count(fetch_gradocc("tq_target_gradocc_length():"));
}

void tq_calc_target_gradocc(double* value, std::span<double> gocc) {
  const gradocc_records r = fetch_gradocc(kGradoccName);
  const int n = gradocc_count(r);
  check_length(kGradoccName, "occupancy gradient", gocc.size(), n);
  *value = r.tf->target_ref * r.tf->ref_ener_scale;
  // Leaving here means a run that refines no occupancies gets its value without an occupancy
  // gradient having been computed.
  if (n == 0) return;
  const double* go =
      need_result(kGradoccName, r.tf->go, r.tf->natom_alloc, r.ms->natom, "occupancy gradient");
  // The output is packed: with refine_occ flags 0, 1, 1 the gradients of atoms 1 and 2 go to
  // entries 0 and 1.
  std::size_t k = 0;
  for (int i = 0; i < r.ms->natom; ++i)
    if (r.ao->refine_occ[i]) gocc[k++] = go[i] * r.tf->ref_ener_scale;
}

void tq_calc_target_gradocc(double* value, double* gocc) {
  const int n = gradocc_count(fetch_gradocc(kGradoccName));
  tq_calc_target_gradocc(
      value, gocc ? std::span<double>(gocc, static_cast<std::size_t>(n)) : std::span<double>());
}
