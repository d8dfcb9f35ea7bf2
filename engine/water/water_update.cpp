// Picked waters joining the atom records. After water picking the atom
// system holds, in this order, the atoms of the model, the earlier waters
// that stay (water_kept != 0) and the newly placed waters of tqwater. Every
// updater but the molsys one reads the molsys of before the update, so
// tq_update_tolvek_with_waters runs molsys last. The update lives here, with
// the record it reads (tqwater), above the model and target records it
// extends.
#include <cstdio>
#include <cstring>

#include "core/core.hpp"
#include "model/model.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

// The shape of one update, read from molsys and tqwater before anything
// changes.
struct water_plan {
  int natom = 0;     // atoms before the update
  int nonwater = 0;  // natom_nonwater
  int nold = 0;      // earlier waters
  int nkept = 0;     // earlier waters that stay
  int nplaced = 0;   // waters placed by the last picking
  int nnew = 0;      // atoms after the update
  // This borrows the array owned by molsys, so kept() must not be called once the molsys updater
  // has freed that array.
  const int16_t* kept_flags = nullptr;

  // Without flags every earlier water stays.
  bool kept(int w) const { return !kept_flags || kept_flags[w] != 0; }
};

water_plan plan_of(const molsys* ms, const tqwater* tw) {
  water_plan p;
  p.natom = ms->natom;
  p.nonwater = ms->natom_nonwater;
  p.nold = ms->natom - ms->natom_nonwater;
  p.kept_flags = ms->atominfo ? ms->atominfo->water_kept : nullptr;
  for (int w = 0; w < p.nold; ++w) p.nkept += p.kept(w) ? 1 : 0;
  p.nplaced = tw->nwater > 0 ? tw->nwater : 0;
  // For example, 1000 model atoms, 50 earlier waters of which 47 stay, and 5 placed ones give 1052
  // atoms.
  p.nnew = p.nonwater + p.nkept + p.nplaced;
  return p;
}

// Per-atom copy of the common pattern: model atoms, kept earlier waters,
// then one entry per placed water from `placed`.
template <class T, class F>
void copy_atoms(const water_plan& p, const T* from, T* to, F placed) {
  // The index i runs on through all three groups, and `to` must hold nnew entries. With 3 model
  // atoms, water flags 1, 0, 1 and 2 placed waters, the result is from[0], from[1], from[2],
  // from[3], from[5], placed(0), placed(1). Records built in this order agree on which atom an
  // index means.
  int i = 0;
  for (; i < p.nonwater; ++i) to[i] = from[i];
  for (int w = 0; w < p.nold; ++w)
    if (p.kept(w)) to[i++] = from[p.nonwater + w];
  for (int c = 0; c < p.nplaced; ++c) to[i++] = placed(c);
}

// The sites after the update must fit the fixed tables: at most 500 sites of
// at most 10 locations, each placed site within the placed waters.
void check_sites(const char* who, const water_plan& p, const tqwater* tw, const tqaltwater* aw) {
  if (p.nplaced > 0 && (!tw->xw || !tw->yw || !tw->zw || !tw->alt || !tw->occ))
    tq_fail(who, "tqwater holds %d placed waters without their arrays.\n", p.nplaced);
  int nsite = 0;
  if (aw) {
    for (int s = 0; s < aw->nsite && s < TQ_ALTWATER_MAX_SITE; ++s) {
      // An earlier site lives or dies with its first location, whatever happens to the others. The
      // rebuild in tq_update_tqaltwater_with_waters uses the same rule, and the two must stay in
      // step for this count to be right.
      const int w0 = aw->site_atom[s][0];
      if (w0 >= 0 && w0 < p.nold && p.kept(w0)) ++nsite;
    }
  }
  for (int c = 0; c < p.nplaced; ++c) {
    // A positive alt[c] = n says that placed waters c to c + n - 1 are the locations of one site;
    // zero or less starts no site.
    const int n = tw->alt[c];
    if (n <= 0) continue;
    if (n > TQ_ALTWATER_MAX_LOC)
      tq_fail(who, "placed water %d starts a site of %d locations; at most %d.\n", c, n,
              TQ_ALTWATER_MAX_LOC);
    // With 5 placed waters, a site of 3 may start at water 2 (2 + 3 = 5) but not at water 3.
    if (c + n > p.nplaced)
      tq_fail(who, "placed water %d starts a site of %d locations beyond the %d placed waters.\n",
              c, n, p.nplaced);
    ++nsite;
  }
  // Kept and new sites share one table, so 498 kept sites leave room for two new ones.
  if (nsite > TQ_ALTWATER_MAX_SITE)
    tq_fail(who, "the water update would make %d alternate water sites; at most %d.\n", nsite,
            TQ_ALTWATER_MAX_SITE);
}

}  // namespace

void tq_check_water_update(const char* who) {
  molsys* ms = tq_get_molsys();
  tqwater* tw = tq_get_tqwater();
  // With either object absent there is no plan to test, and the check passes silently. A null
  // tqaltwater is accepted too: then only the placed sites count.
  if (ms && tw) check_sites(who, plan_of(ms, tw), tw, ms->tqaltwater);
}

void tq_update_molformfact_with_waters() {
  const char* who = "tq_update_molformfact_with_waters():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object does not exist yet. \n");
  molformfact* mf = tq_need(tq_get_molformfact(), who, "molformfact object does not exist yet. \n");
  tqwater* tw = tq_need(tq_get_tqwater(), who, "tqwater object has not been created yet \n");
  // Form factors not made for this atom system (none yet, or left from an
  // earlier one) cannot be extended: they are dropped, and the next set-up
  // makes them for the new atom system.
  if (!mf->ngauss || !mf->aff_row || mf->natom != ms->natom) {
    tq_free_array(mf->ngauss);
    tq_free_array(mf->aff_row);
    mf->natom = 0;
    return;
  }
  const water_plan p = plan_of(ms, tw);
  int n_o = 0;
  // The oxygen entry is looked up only when a water is placed. The call also sets n_o, so it has
  // to come before the copies that capture both values.
  const int row_o = p.nplaced > 0 ? tq_pickup_afrmfactbase_index("O", &n_o) : 0;
  int* ng = tq_alloc_array<int>(p.nnew, "pumww_ng");
  int* row = tq_alloc_array<int>(p.nnew, "pumww_af");
  copy_atoms(p, mf->ngauss, ng, [n_o](int) { return n_o; });
  copy_atoms(p, mf->aff_row, row, [row_o](int) { return row_o; });
  tq_free_array(mf->ngauss);
  tq_free_array(mf->aff_row);
  mf->ngauss = ng;
  mf->aff_row = row;
  // The new count is recorded here while molsys still holds the old one. The two agree again once
  // the molsys updater has run, which is what the test at the top of the next update relies on.
  mf->natom = p.nnew;
}

void tq_update_tqsyspart_with_waters() {
  const char* who = " tq_update_tqsyspart_with_waters():";
  molsys* ms = tq_need(tq_get_molsys(), who, "tolvek->molsys object does not exist yet. \n");
  tqwater* tw = tq_need(tq_get_tqwater(), who, " tqwater object has not been created yet \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, " tqsyspart object has not been created yet \n");
  // Without partitions of this atom system (XPAR has not run since XMOL)
  // there is nothing to extend; XPAR puts the waters in partition 0 later.
  if (!sp->atom_part || sp->npart <= 0 || sp->natom != ms->natom || !sp->part_natom ||
      sp->water_part < 0 || sp->water_part >= sp->npart)
    return;
  const water_plan p = plan_of(ms, tw);
  int* atom_part = tq_alloc_array<int>(p.nnew, "pupww_wp");
  const int wp = sp->water_part;
  copy_atoms(p, sp->atom_part, atom_part, [wp](int) { return wp; });
  // The table of atom lists can have its own length, so the lists are freed over ntable entries
  // but rebuilt over npart. A length that is not set falls back to npart.
  const int ntable = sp->ntable > 0 ? sp->ntable : sp->npart;
  // The counts are made afresh rather than adjusted, because dropped waters may come from
  // different partitions and the later atoms have moved down.
  for (int q = 0; q < sp->npart; ++q) sp->part_natom[q] = 0;
  for (int i = 0; i < p.nnew; ++i)
    if (atom_part[i] >= 0 && atom_part[i] < sp->npart) ++sp->part_natom[atom_part[i]];
  for (int q = 0; q < ntable; ++q) tq_free_array(sp->part_atoms[q]);
  int* fill = tq_alloc_array<int>(sp->npart, "pupww_fill");
  for (int q = 0; q < sp->npart; ++q) {
    fill[q] = 0;
    // Sizes are counted first, then each list is allocated at its exact size, and a last pass
    // fills it.
    if (sp->part_natom[q] > 0)
      sp->part_atoms[q] = tq_alloc_array<int>(sp->part_natom[q], "pupww_aip");
  }
  for (int i = 0; i < p.nnew; ++i) {
    const int q = atom_part[i];
    // This range test must match the one used for counting, or a list would overflow. Atoms with a
    // partition number out of range are in no list, and the atoms in each list come out in
    // ascending order.
    if (q >= 0 && q < sp->npart) sp->part_atoms[q][fill[q]++] = i;
  }
  xfree(fill);
  tq_free_array(sp->atom_part);
  sp->atom_part = atom_part;
  sp->natom = p.nnew;
}

void tq_update_tqaltwater_with_waters() {
  const char* who = "tq_update_tqaltwater_with_waters():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object does not exist yet.\n");
  tqwater* tw = tq_need(tq_get_tqwater(), who, "tqwater object has not been created yet.\n");
  tqaltwater* aw = tq_need(ms->tqaltwater, who, "tqaltwater object has not been created yet.\n");
  const water_plan p = plan_of(ms, tw);
  // The check is repeated because this updater can be called by itself, and the fixed tables are
  // written below without further bounds tests on nsite.
  check_sites(who, p, tw, aw);

  // Earlier water index -> new water index (-1 for a dropped water).
  tq_scratch<int> ohm(static_cast<std::size_t>(p.nold), "pupww_ohm");
  // Flags 1, 0, 1 give the map 0, -1, 1.
  for (int w = 0, k = 0; w < p.nold; ++w) ohm[w] = p.kept(w) ? k++ : -1;
  // Indices outside the earlier waters, including the -1 of an empty location, also come back as
  // -1.
  auto new_index = [&](int w) { return w >= 0 && w < p.nold ? ohm[w] : -1; };

  int nsite = 0, nloc = 0;
  // Counting comes first, to size the arrays. The conditions here must be the same as in the two
  // filling loops below, since add_location does not check its position against nloc.
  for (int s = 0; s < aw->nsite; ++s)
    if (new_index(aw->site_atom[s][0]) >= 0) {
      ++nsite;
      // All locations of a kept site are counted, even those whose water is dropped, because they
      // keep their place in the site.
      nloc += aw->site_nloc[s];
    }
  for (int c = 0; c < p.nplaced; ++c)
    if (tw->alt[c] > 0) {
      ++nsite;
      nloc += tw->alt[c];
    }

  const int nwater = p.nnew - p.nonwater;
  tq_scratch<int> site_nloc(static_cast<std::size_t>(nsite), "pupww_nsl");
  double** site_occ = tq_new_2d_double_array(nsite, TQ_ALTWATER_MAX_LOC, "pupww_slo");
  int** site_atom = tq_new_2d_int_array(nsite, TQ_ALTWATER_MAX_LOC, "pupww_sla");
  // With no locations, or no waters, these stay null, and the loops that would write to them do
  // not run.
  int* alto_atom = nloc > 0 ? tq_alloc_array<int>(nloc, "pupww_aal") : nullptr;
  int* alto_site = nloc > 0 ? tq_alloc_array<int>(nloc, "pupww_asa") : nullptr;
  int* alto_loc = nloc > 0 ? tq_alloc_array<int>(nloc, "pupww_ala") : nullptr;
  int* water_site = nwater > 0 ? tq_alloc_array<int>(nwater, "pupww_aso") : nullptr;
  int* water_loc = nwater > 0 ? tq_alloc_array<int>(nwater, "pupww_alo") : nullptr;

  int ns = 0, na = 0;
  auto add_location = [&](int site, int loc, int water) {
    alto_site[na] = site;
    alto_loc[na] = loc;
    // The flat list holds atom indices while site_atom holds water indices, hence the offset by
    // the model atoms. A location without a water is marked -1 in both.
    alto_atom[na] = water >= 0 ? p.nonwater + water : -1;
    ++na;
  };
  // Kept sites move up to close the gaps left by dropped ones. They are built in separate tables,
  // so the old rows stay readable until the copy back at the end.
  for (int s = 0; s < aw->nsite; ++s) {
    if (new_index(aw->site_atom[s][0]) < 0) continue;
    site_nloc[ns] = aw->site_nloc[s];
    for (int j = 0; j < TQ_ALTWATER_MAX_LOC; ++j) {
      site_occ[ns][j] = j < aw->site_nloc[s] ? aw->site_occ[s][j] : 0.0;
      // A dropped alternate becomes -1 here, but the site keeps its number of locations and the
      // occupancies stay as they were.
      site_atom[ns][j] = j < aw->site_nloc[s] ? new_index(aw->site_atom[s][j]) : -1;
    }
    for (int j = 0; j < aw->site_nloc[s]; ++j) add_location(ns, j, site_atom[ns][j]);
    ++ns;
  }
  for (int c = 0; c < p.nplaced; ++c) {
    const int n = tw->alt[c];
    if (n <= 0) continue;
    site_nloc[ns] = n;
    for (int j = 0; j < TQ_ALTWATER_MAX_LOC; ++j) {
      site_occ[ns][j] = j < n ? tw->occ[c + j] : 0.0;
      // Placed waters are numbered after the kept ones. With 47 kept, a site of 3 starting at
      // placed water 2 gets waters 49, 50 and 51.
      site_atom[ns][j] = j < n ? p.nkept + c + j : -1;
    }
    for (int j = 0; j < n; ++j) add_location(ns, j, site_atom[ns][j]);
    ++ns;
  }
  // Waters that belong to no site keep -1 in both arrays.
  for (int w = 0; w < nwater; ++w) water_site[w] = water_loc[w] = -1;
  // The reverse map, from water to site and location, is derived from the finished tables, so it
  // covers kept and placed sites alike. Locations without a water are passed over.
  for (int s = 0; s < nsite; ++s)
    for (int j = 0; j < site_nloc[s]; ++j) {
      const int w = site_atom[s][j];
      if (w < 0 || w >= nwater) continue;
      water_site[w] = s;
      water_loc[w] = j;
    }

  tq_free_array(aw->alto_atom);
  tq_free_array(aw->alto_site);
  tq_free_array(aw->alto_loc);
  tq_free_array(aw->water_site);
  tq_free_array(aw->water_loc);
  aw->nalto = nloc;
  aw->alto_atom = alto_atom;
  aw->alto_site = alto_site;
  aw->alto_loc = alto_loc;
  aw->water_site = water_site;
  aw->water_loc = water_loc;
  aw->nwater = nwater;
  aw->nsite = nsite;
  // The whole fixed table is rewritten, so rows beyond nsite do not keep waters of the earlier
  // numbering.
  for (int s = 0; s < TQ_ALTWATER_MAX_SITE; ++s) {
    const bool used = s < nsite;
    aw->site_nloc[s] = used ? site_nloc[s] : 0;
    for (int j = 0; j < TQ_ALTWATER_MAX_LOC; ++j) {
      aw->site_occ[s][j] = used ? site_occ[s][j] : 0.0;
      aw->site_atom[s][j] = used ? site_atom[s][j] : -1;
      // These indices are not carried over, even for kept sites.
      aw->site_ivar[s][j] = 0;
    }
    // Every site in use is marked fixed here, the kept ones included; unused rows keep their old
    // flag.
    if (used) aw->site_fixed[s] = 1;
  }
  tq_free_2d_double_array(site_occ);
  tq_free_2d_int_array(site_atom);
}

void tq_update_tqatomocc_with_waters() {
  const char* who = "tq_update_tqatomocc_with_waters():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object does not exist yet.\n");
  tqwater* tw = tq_need(tq_get_tqwater(), who, "tqwater object has not been created yet.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  // A record that was never filled, or that was made for another atom count, is left untouched:
  // its indices would not match the plan.
  if (!ao->occupancy || !ao->refine_occ || ao->natom != ms->natom) return;
  const water_plan p = plan_of(ms, tw);
  double* occ = tq_alloc_array<double>(p.nnew, "pupww_occ");
  int16_t* refine = tq_alloc_array<int16_t>(p.nnew, "pupww_if");
  copy_atoms(p, ao->occupancy, occ, [tw](int c) { return tw->occ[c]; });
  // Placed waters start with occupancy refinement off, in contrast to their B, which
  // tq_update_tqatomb_with_waters sets to be refined.
  copy_atoms(p, ao->refine_occ, refine, [](int) { return int16_t{0}; });
  tq_free_array(ao->occupancy);
  tq_free_array(ao->refine_occ);
  ao->occupancy = occ;
  ao->refine_occ = refine;
  ao->natom = p.nnew;
}

void tq_update_tqatomb_with_waters() {
  const char* who = "tq_update_tqatomb_with_waters():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object does not exist yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created.\n");
  tqwater* tw = tq_need(tq_get_tqwater(), who, "tqwater object has not been created yet.\n");
  // As with the occupancies, B values that do not match the current atom count are left alone.
  if (!ab->b_slot || !ab->refine_b || ab->natom != ms->natom) return;
  const water_plan p = plan_of(ms, tw);
  // Old atom indices in their new order (placed waters as -1 - c).
  tq_scratch<int> order(static_cast<std::size_t>(p.nnew), "pumww_ord");
  {
    // B slots cannot simply be carried over by copy_atoms: they point into lists that are repacked
    // here, so each atom needs a new slot. The order is therefore written out once and used both
    // for counting and for filling. It must be the same order as in copy_atoms.
    int i = 0;
    for (; i < p.nonwater; ++i) order[i] = i;
    for (int w = 0; w < p.nold; ++w)
      if (p.kept(w)) order[i++] = p.nonwater + w;
    for (int c = 0; c < p.nplaced; ++c) order[i++] = -1 - c;
  }
  int niso = 0, naniso = 0;
  for (int i = 0; i < p.nnew; ++i) {
    const int old = order[i];
    // Placed waters count as isotropic.
    if (old < 0 || ab->b_slot[old] >= 0)
      ++niso;
    else
      ++naniso;
  }
  double* b_list = niso > 0 ? tq_alloc_array<double>(niso, "pumww_b") : nullptr;
  double* u_list = naniso > 0 ? tq_alloc_array<double>(6 * naniso, "pumww_u") : nullptr;
  int* b_slot = tq_alloc_array<int>(p.nnew, "pumww_iai");
  int16_t* refine = tq_alloc_array<int16_t>(p.nnew, "pumww_if");
  int k = 0, a = 0;
  for (int i = 0; i < p.nnew; ++i) {
    const int old = order[i];
    if (old < 0) {
      // A placed water gets the common B for waters, in its own entry, so that it can change
      // independently of the others.
      b_list[k] = tw->bfactor_for_water;
      b_slot[i] = k++;
      refine[i] = 1;
      continue;
    }
    refine[i] = ab->refine_b[old];
    const int s = ab->b_slot[old];
    if (s >= 0) {
      b_list[k] = ab->b_list[s];
      b_slot[i] = k++;
    } else {
      // For a negative slot ~s equals -s - 1, the same encoding that atom_b in water_pickup.cpp
      // decodes.
      for (int t = 0; t < 6; ++t) u_list[6 * a + t] = ab->u_list[6 * (~s) + t];
      // The slot takes the complement of the current a, which is then advanced: the first tensor
      // gets -1, the second -2.
      b_slot[i] = ~a++;
    }
  }
  tq_free_array(ab->b_list);
  tq_free_array(ab->u_list);
  tq_free_array(ab->b_slot);
  tq_free_array(ab->refine_b);
  tq_free_array(ab->b_ivar);
  ab->b_list = b_list;
  ab->u_list = u_list;
  ab->b_slot = b_slot;
  ab->refine_b = refine;
  ab->niso = niso;
  ab->naniso = naniso;
  // The old indices are not copied; the array is made anew at the new atom count.
  ab->b_ivar = tq_alloc_array<int>(p.nnew, "pummw_iv");
  ab->natom = p.nnew;
}

void tq_update_molsys_with_waters() {
  const char* who = "tq_update_molsys_with_waters():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object does not exist yet. \n");
  tqwater* tw = tq_need(tq_get_tqwater(), who, "tqwater object has not been created yet \n");
  // The plan is taken while natom and the flags are still those of before the update. Everything
  // is built in new arrays first, and the old ones are released only after the last read.
  const water_plan p = plan_of(ms, tw);
  const int n = p.nnew;
  molsys_coord* c = ms->coord;
  molsys_atominfo* ai = ms->atominfo;
  int* omapper = tq_alloc_array<int>(n, "pumww_omap");
  double* x = tq_alloc_array<double>(n, "pumww_x");
  double* y = tq_alloc_array<double>(n, "pumww_y");
  double* z = tq_alloc_array<double>(n, "pumww_z");
  int* fq = tq_alloc_array<int>(n, "pumww_fq");
  int* an = tq_alloc_array<int>(n, "pumww_an");
  auto* name = tq_alloc_array<char[6]>(n, "pumww_xs");
  int* ion = tq_alloc_array<int>(n, "pumww_ion");
  double* vdw = tq_alloc_array<double>(n, "pumww_vdw");
  int16_t* hphob = tq_alloc_array<int16_t>(n, "pumww_iha");
  int16_t* hb = tq_alloc_array<int16_t>(n, "pumww_ihb");
  int* frozen = tq_alloc_array<int>(n, "pumww_fr");
  // Placed waters have no entry to inherit and get the fixed value -100.
  copy_atoms(p, ms->omapper, omapper, [](int) { return -100; });
  copy_atoms(p, c->x, x, [tw](int k) { return tw->xw[k]; });
  copy_atoms(p, c->y, y, [tw](int k) { return tw->yw[k]; });
  copy_atoms(p, c->z, z, [tw](int k) { return tw->zw[k]; });
  copy_atoms(p, ai->formal_charge, fq, [](int) { return 0; });
  // Each placed water is a single oxygen atom, with atomic number 8 and the name "O" to match.
  copy_atoms(p, ai->atomic_number, an, [](int) { return 8; });
  copy_atoms(p, ai->ion_flag, ion, [](int) { return 0; });
  copy_atoms(p, ai->vdw_radius, vdw, [tw](int) { return tw->o_vdw_radius; });
  copy_atoms(p, ai->hydrophobic, hphob, [](int) { return int16_t{0}; });
  copy_atoms(p, ai->hbond, hb, [](int) { return int16_t{1}; });
  copy_atoms(p, ms->frzat->frozen, frozen, [](int) { return 0; });
  {
    // Names are char arrays, which cannot be assigned, so copy_atoms does not fit and its order is
    // repeated by hand. The two must stay the same.
    int i = 0;
    for (; i < p.nonwater; ++i) std::memcpy(name[i], ai->atom_name[i], 6);
    for (int w = 0; w < p.nold; ++w)
      if (p.kept(w)) std::memcpy(name[i++], ai->atom_name[p.nonwater + w], 6);
    for (int k = 0; k < p.nplaced; ++k) std::snprintf(name[i++], 6, "%s", "O");
  }
  const int nwater = n - p.nonwater;
  char(*wa)[4] = nullptr;
  char(*wr)[5] = nullptr;
  char* wc = nullptr;
  int16_t* wk = nullptr;
  // When no water is left these four arrays stay null.
  if (nwater > 0) {
    wa = tq_alloc_array<char[4]>(nwater, "pumww_wa");
    wr = tq_alloc_array<char[5]>(nwater, "pumww_wr");
    wc = tq_alloc_array<char>(nwater, "pumww_wc");
    wk = tq_alloc_array<int16_t>(nwater, "pumww_wac");
    int k = 0;
    for (int w = 0; w < p.nold; ++w) {
      if (!p.kept(w)) continue;
      // Names may be absent for the earlier waters; they then become empty strings, and the chain
      // a blank.
      if (ai->water_atom_name)
        std::memcpy(wa[k], ai->water_atom_name[w], 4);
      else
        wa[k][0] = '\0';
      if (ai->water_residue_name)
        std::memcpy(wr[k], ai->water_residue_name[w], 5);
      else
        wr[k][0] = '\0';
      wc[k] = ai->water_chain ? ai->water_chain[w] : ' ';
      // The dropped waters are gone from the new arrays, so every remaining water starts again as
      // kept.
      wk[k] = 1;
      ++k;
    }
    // The index k continues after the kept waters, which gives the placed ones the same positions
    // as in the coordinates.
    for (int q = 0; q < p.nplaced; ++q, ++k) {
      // strnlen bounds the read, so the source need not end in a null within its 4 characters. At
      // most 3 characters and the terminator are written; the residue name below likewise gets at
      // most 4.
      std::snprintf(wa[k], 4, "%.*s", static_cast<int>(strnlen(tw->atom_name, 4)), tw->atom_name);
      std::snprintf(wr[k], 5, "%.*s", static_cast<int>(strnlen(tw->res_name, 5)), tw->res_name);
      wc[k] = tw->chain_id[0];
      wk[k] = 1;
    }
  }
  tq_free_array(ms->omapper);
  tq_free_array(c->x);
  tq_free_array(c->y);
  tq_free_array(c->z);
  tq_free_array(ai->formal_charge);
  tq_free_array(ai->atomic_number);
  tq_free_array(ai->atom_name);
  tq_free_array(ai->ion_flag);
  tq_free_array(ai->vdw_radius);
  tq_free_array(ai->hydrophobic);
  tq_free_array(ai->hbond);
  tq_free_array(ms->frzat->frozen);
  tq_free_array(ai->water_atom_name);
  tq_free_array(ai->water_residue_name);
  tq_free_array(ai->water_chain);
  // The plan still points to this array, so no call to kept() may follow.
  tq_free_array(ai->water_kept);
  ms->omapper = omapper;
  c->x = x;
  c->y = y;
  c->z = z;
  ai->formal_charge = fq;
  ai->atomic_number = an;
  ai->atom_name = name;
  ai->ion_flag = ion;
  ai->vdw_radius = vdw;
  ai->hydrophobic = hphob;
  ai->hbond = hb;
  ms->frzat->frozen = frozen;
  ai->water_atom_name = wa;
  ai->water_residue_name = wr;
  ai->water_chain = wc;
  ai->water_kept = wk;
  // natom_nonwater stays as it is, since waters alone are dropped or added. The new natom is what
  // the other records are compared with at the next update.
  ms->natom = n;
  tq_note_model_reading(ms, ms->readings);
}

// The update after water picking: the arrays whose length is the atom count
// are freed (radii, bulk-solvent atom values, target derivatives) to be
// rebuilt at the new count, the per-atom records of the atom model are
// extended in their fixed order (molsys last), and the bulk solvent is marked
// for recomputation.
int tq_update_tolvek_with_waters() {
  const char* who = "tq_update_tolvek_with_waters():";
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet \n");
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, "tqsolvent object has not been created yet \n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet \n");
  // Refuse an update the site tables cannot hold before anything changes.
  tq_check_water_update(who);

  if (rc->radius) xfree(rc->radius);
  rc->radius = nullptr;
  rc->nradius = 0;
  for (void** v : {&sv->atom_values_1, &sv->atom_values_2, &sv->atom_values_3}) {
    if (*v) xfree(*v);
    *v = nullptr;
  }
  tq_free_tqtargetfunc_atom_arrays(tf);

  // Most of these updaters compare their own atom count with the one in molsys and read its
  // water_kept flags. If molsys went first, the counts would differ: the form factors would be
  // dropped, and partitions, occupancies and B values would be left at the old length.
  tq_update_molformfact_with_waters();
  tq_update_tqsyspart_with_waters();
  tq_update_tqaltwater_with_waters();
  tq_update_tqatomocc_with_waters();
  tq_update_tqatomb_with_waters();
  tq_update_molsys_with_waters();
  tf->update_bulksolvent = 1;
  return 1;
}

// This gives the atom count the update would produce, by the same sum as plan_of but without
// changing anything: model atoms, earlier waters still flagged, and placed waters, with a negative
// nwater taken as none. For instance 1000 + 47 + 5 gives 1052.
void tq_get_molsys_new_natom(int* natom) {
  molsys* ms = tq_get_molsys();
  if (!ms) tq_fail("tq_get_molsys_new_natom():", "%s", "molsys object does not exist yet. \n");
  tqwater* w = tq_get_tqwater();
  if (!w) tq_fail("tq_get_molsys_new_natom():", "%s", "tqwater object has not been created yet \n");
  int kept = 0;
  const int nwater_old = ms->natom - ms->natom_nonwater;
  if (ms->atominfo && ms->atominfo->water_kept) {
    for (int i = 0; i < nwater_old; ++i)
      if (ms->atominfo->water_kept[i] != 0) ++kept;
  } else if (nwater_old > 0) {
    // Without the flags every earlier water is still in use.
    kept = nwater_old;
  }
  *natom = ms->natom_nonwater + kept + (w->nwater > 0 ? w->nwater : 0);
}
