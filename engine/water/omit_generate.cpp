// Omit maps made in real space: the map generation runs again and again with
// the atoms of one region left out of the model density, and the region's own
// part of each full-cell map is kept (optionally averaged over kicked trials).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "water/omit_setup.hpp"
#include "water/water.hpp"

namespace {

using tq_omit::region;

const char* const kWho = "tq_generate_regular_omit_map():";

// Adds the map tqmap holds (one full cell) over b into `sum`, whose first
// point is grid point `origin`.
void add_region(double*** sum, const int origin[3], const region& b, const tqmap* m,
                const int n[3]) {
  if (!m->map || m->map_dim[0] != n[2] || m->map_dim[1] != n[1] || m->map_dim[2] != n[0])
    tq_fail(kWho, "The generated map is not one full cell of the grid.\n");
  for (int z = b.lo[2]; z <= b.hi[2]; ++z) {
    const int gz = tq_wrap_index(z, n[2]);
    for (int y = b.lo[1]; y <= b.hi[1]; ++y) {
      const int gy = tq_wrap_index(y, n[1]);
      double* dst = sum[z - origin[2]][y - origin[1]];
      const double* src = m->map[gz][gy];
      for (int x = b.lo[0]; x <= b.hi[0]; ++x) dst[x - origin[0]] += src[tq_wrap_index(x, n[0])];
    }
  }
}

// The records the generation works on, fetched once.
struct records {
  tqelecden* ed;
  tqstructfact* sf;
  tqmap* m;
  tqomitmap* om;
  tqgrid* g;
  molsys* ms;
  tqtargetfunc* tf;
};

records fetch() {
  records r;
  tq_need(tq_get_tqcell(), kWho, "tqcell object has not been created yet \n");
  r.ed = tq_need(tq_get_tqelecden(), kWho, "tqelecden object has not been created yet \n");
  r.sf = tq_need(tq_get_tqstructfact(), kWho, "tqstructfact object has not been created yet \n");
  r.m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  r.om = tq_need(tq_get_tqomitmap(), kWho, "tqomitmap object has not been created yet \n");
  r.g = tq_need(tq_get_tqgrid(), kWho, "tqgrid object has not been created yet \n");
  r.ms = tq_need(tq_get_molsys(), kWho, "molsys object has not been created yet \n");
  r.tf = tq_need(tq_get_tqtargetfunc(), kWho, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqsyspart(), kWho, "tqsyspart object has not been created yet.\n");
  tq_need(tq_get_tqscale(), kWho, "tqscale object has not been created \n");
  return r;
}

// One generation: its records, the kicked trials and the map record's
// left-out flags.
class omit_run {
 public:
  explicit omit_run(const records& r)
      : r_(r),
        n_{r.g->nx, r.g->ny, r.g->nz},
        kicks_(r.om->kick_method == TQ_MAP_KICKED),
        trials_(kicks_ ? r.om->naverage : 1) {
    if (kicks_) saved_.save(r.ms, "pgrom_xyz");
  }

  // The map record's own left-out flags, one per atom, all cleared.
  void fresh_flags() {
    tqmap* m = r_.m;
    tq_free_array(m->excluded_atoms);
    m->excluded_atoms = tq_alloc_array<int>(r_.ms->natom, "pgrom_ex");
    m->nexcluded_atoms = r_.ms->natom;
    clear_flags();
  }
  void clear_flags() {
    std::memset(r_.m->excluded_atoms, 0, sizeof(int) * static_cast<std::size_t>(r_.ms->natom));
  }

  // The full-cell maps of every trial, with the flagged atoms left out,
  // added over b into `sum` (first point `origin`).
  void add_trials(double*** sum, const int origin[3], const region& b, bool progress) {
    for (int t = 1; t <= trials_; ++t) {
      one_map(t, progress);
      add_region(sum, origin, b, r_.m, n_);
      tq_free_tqmap_grid();
    }
  }

  void average(double*** sum, const region& v) const {
    if (trials_ > 1) tq_omit::multiply(sum, v, 1.0 / trials_);
  }
  void restore() const {
    if (kicks_) saved_.restore(r_.ms);
  }
  bool kicks() const { return kicks_; }

 private:
  // The bulk-solvent mask is made from every atom, left out or not, so its
  // structure factors change only when the atoms move: they are made for the
  // first map and for every kicked trial, and the other boxes of an unkicked
  // composite take them as they are (the same mask, the same numbers).
  void one_map(int trial, bool progress) {
    r_.sf->recompute_fixed = 1;
    if (kicks_ || !solvent_current_) r_.tf->update_bulksolvent = 1;
    if (kicks_) {
      saved_.kick(r_.ms, r_.om->kick_seed, r_.om->kick_length);
      if (progress) {
        std::printf("\n");
        std::printf("generate kick omit/composite-map: %-4d", trial);
      }
    }
    tq_generate_map();
    solvent_current_ = !kicks_;
  }

  const records& r_;
  const int n_[3];
  const bool kicks_;
  const int trials_;
  tq_omit::saved_coords saved_;
  bool solvent_current_ = false;
};

// The single omit map: the selected atoms (or those of the selection's box)
// left out, the omit volume kept.
void make_single_map(const records& r, omit_run& run) {
  tqomitmap* om = r.om;
  const region v = tq_omit::omit_volume(om);
  tq_omit::renew_map(&om->omit_map, v, "pgrom_om", kWho);
  run.fresh_flags();
  int* flags = r.m->excluded_atoms;
  if (om->omit_atom_count > 0) {
    for (int e = 0; e < om->omit_atom_count; ++e)
      if (om->omit_atoms[e] >= 0 && om->omit_atoms[e] < r.ms->natom) flags[om->omit_atoms[e]] = 1;
  } else {
    set_excluded_atoms_from_vol(flags, om->omit_phased_x[0], om->omit_phased_x[1],
                                om->omit_phased_y[0], om->omit_phased_y[1], om->omit_phased_z[0],
                                om->omit_phased_z[1]);
  }
  run.add_trials(om->omit_map, v.lo, v, true);
  run.average(om->omit_map, v);
  tq_omit::scale_map(om->omit_map, v, om->need_scale, &om->omit_average, &om->omit_sigma);
}

// The composite map: each box left out in turn, and kept.
void make_composite_map(const records& r, omit_run& run) {
  tqomitmap* om = r.om;
  const region v = tq_omit::comp_volume(om);
  tq_omit::renew_map(&om->comp_map, v, "pgrom_cm", kWho);
  run.fresh_flags();
  const int origin[3] = {om->comp_phased_x[0][0], om->comp_phased_y[0][0],
                         om->comp_phased_z[0][0]};
  for (int b = 0; b < om->comp_count; ++b) {
    // Every box takes its atoms from the unkicked coordinates.
    run.restore();
    run.clear_flags();
    const region box = tq_omit::comp_box(om, b);
    set_excluded_atoms_from_vol(r.m->excluded_atoms, box.lo[0], box.hi[0], box.lo[1], box.hi[1],
                                box.lo[2], box.hi[2]);
    run.add_trials(om->comp_map, origin, box, false);
  }
  run.average(om->comp_map, v);
  tq_omit::scale_map(om->comp_map, v, om->need_scale, &om->comp_average, &om->comp_sigma);
}

}  // namespace

void tq_generate_regular_omit_map() {
  const records r = fetch();
  tqmap* m = r.m;
  tqomitmap* om = r.om;
  const bool any = om->omit_selected || om->comp_count != 0;
  if (any && r.ms->natom < 1) tq_fail(kWho, "The model has no atoms: there is nothing to omit.\n");
  if (any && om->omit_selected && om->omit_atom_count <= 0 && !om->omit_phased_set)
    tq_fail(kWho, "The omit selection is empty.\n");

  tq_omit::set_map_for_omit(m, om);
  m->need_scale = 0;
  m->kick_method = TQ_MAP_PLAIN;
  if (!any) return;

  // A list a host program set stays its own: the boxes get flags of their
  // own, and the host's list is back in place when the maps are made.
  int* const host_list = m->excluded_atoms;
  const int host_count = m->nexcluded_atoms;
  m->excluded_atoms = nullptr;
  m->nexcluded_atoms = 0;
  // The density builder already leaves out the atoms flagged in the map
  // record; the omit-region removal on top would take them out twice.
  r.ed->in_omit = 0;

  omit_run run(r);
  if (om->omit_selected) make_single_map(r, run);
  if (om->comp_count != 0) make_composite_map(r, run);

  run.restore();
  tq_free_array(m->excluded_atoms);
  m->excluded_atoms = host_list;
  m->nexcluded_atoms = host_count;
  r.ed->in_omit = 0;
  // The structure factors were made last with the last box left out (and,
  // with kicks, the solvent from the last trial's coordinates): the next
  // model map makes them again for the model as it is.
  r.sf->recompute_fixed = 1;
  if (run.kicks()) r.tf->update_bulksolvent = 1;
}
