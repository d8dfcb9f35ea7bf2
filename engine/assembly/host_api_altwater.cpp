// Host accessors: alternate water sites. A site groups alternative positions
// of one water; each location has an occupancy and a variable index the
// host assigns, and a site's fixed flag keeps its occupancies out of the
// refinement.
#include "assembly/assembly.hpp"
#include "assembly/host_api.hpp"
#include "core/core.hpp"
#include "model/model.hpp"

namespace {

constexpr const char* kW1 = "tqaltwater object has not been created yet \n";

// A null molsys and a molsys without its tqaltwater record both come out as a null pointer, so one
// message covers both cases and the callers never test the pointer themselves.
tqaltwater* need_altwater(const char* who) {
  molsys* ms = tq_get_molsys();
  return tq_need(ms ? ms->tqaltwater : nullptr, who, kW1);
}

// 0-based site of s, stopping when s is outside 1 .. sites.
int site_index(const char* who, const tqaltwater* aw, int s) {
  // The lower bound matters as much as the upper one: s = 0 would give index -1 into the site
  // arrays.
  if (s < 1 || s > aw->nsite) tq_fail(who, "Invalid altsite : %d \n", s);
  return s - 1;
}

// 0-based (site, location) of (s, l), with the site's own location count.
void site_loc(const char* who, const tqaltwater* aw, int s, int l, int* si, int* li) {
  // The order of the tests matters: site_nloc[s - 1] may be read only after s is known to lie in 1
  // .. nsite. For a site with 2 locations, (4, 2) gives si = 3 and li = 1, while (4, 3) stops the
  // run.
  if (s < 1 || s > aw->nsite || l < 1 || l > aw->site_nloc[s - 1])
    tq_fail(who, "Invalid altsite /loc : %d, %d \n", s, l);
  *si = s - 1;
  *li = l - 1;
}

}  // namespace

void tq_get_recip_water_altsites(int* out) {
  *out = need_altwater("tq_get_recip_water_altsites():")->nsite;
}

void tq_get_recip_nalto(int* out) {
  *out = need_altwater("tq_get_recip_nalto():")->nalto;
}

void tq_get_recip_alto_info(int* j, int* atom, int* site, int* loc, int* nloc, int* is_free,
                            int* ivar) {
  const char* who = "tq_get_recip_alto_info():";
  const tqaltwater* aw = need_altwater(who);
  tq_host::check_index(who, "alternate O-atom index", *j, aw->nalto);
  const int a = *j - 1;
  const int s = aw->alto_site[a];
  const int l = aw->alto_loc[a];
  *atom = aw->alto_atom[a] + 1;
  // Both entries come from the alternate-atom list, not from the caller, so a bad one is reported
  // as zeros rather than stopping the run. The limit on l is the table's row width, which keeps
  // site_ivar[s][l] inside its row. An atom entry of -1 has already gone out as 0.
  if (s < 0 || s >= aw->nsite || l < 0 || l >= TQ_ALTWATER_MAX_LOC) {
    // An entry without a site: nothing to report beyond its atom.
    *site = *loc = *nloc = *is_free = *ivar = 0;
    return;
  }
  *site = s + 1;
  *loc = l + 1;
  *nloc = aw->site_nloc[s];
  *is_free = aw->site_fixed[s] == 1 ? 0 : 1;
  *ivar = aw->site_ivar[s][l];
}

// Reads the same site_ivar entry as tq_get_recip_water_alt_ivar, reached by the same (site,
// location) check; the name given in an error message is what differs.
void tq_get_recip_alto_occ_ivar(int* s, int* l, int* out) {
  const char* who = "tq_get_recip_alto_occ_ivar():";
  const tqaltwater* aw = need_altwater(who);
  int si, li;
  site_loc(who, aw, *s, *l, &si, &li);
  *out = aw->site_ivar[si][li];
}

void tq_is_recip_water_altsite_free(int* s, int* out) {
  const char* who = "tq_is_recip_water_altsite_free():";
  const tqaltwater* aw = need_altwater(who);
  *out = aw->site_fixed[site_index(who, aw, *s)] == 1 ? 0 : 1;
}

void tq_get_recip_water_altlocs(int* s, int* out) {
  const char* who = "tq_get_recip_water_altlocs():";
  const tqaltwater* aw = need_altwater(who);
  *out = aw->site_nloc[site_index(who, aw, *s)];
}

void tq_get_recip_water_altocc(int* s, int* l, double* out) {
  const char* who = "tq_get_recip_water_altocc():";
  const tqaltwater* aw = need_altwater(who);
  int si, li;
  site_loc(who, aw, *s, *l, &si, &li);
  *out = aw->site_occ[si][li];
}

// Changes the site table alone. The occupancy of the engine atom follows when
// tq_update_water_altocc copies the table into tqatomocc, so a host sets its values first and
// calls that routine afterwards.
void tq_set_recip_water_altocc(int* s, int* l, double* value) {
  const char* who = "tq_set_recip_water_altocc():";
  tqaltwater* aw = need_altwater(who);
  int si, li;
  site_loc(who, aw, *s, *l, &si, &li);
  aw->site_occ[si][li] = *value;
}

void tq_set_recip_water_alt_ivar(int* s, int* l, int* value) {
  const char* who = "tq_set_recip_water_alt_ivar():";
  tqaltwater* aw = need_altwater(who);
  int si, li;
  site_loc(who, aw, *s, *l, &si, &li);
  aw->site_ivar[si][li] = *value;
}

void tq_get_recip_water_alt_ivar(int* s, int* l, int* out) {
  const char* who = "tq_get_recip_water_alt_ivar():";
  const tqaltwater* aw = need_altwater(who);
  int si, li;
  site_loc(who, aw, *s, *l, &si, &li);
  *out = aw->site_ivar[si][li];
}

// Walks the alternate-atom list and copies each entry's site occupancy to its engine atom. For an
// entry with atom 41, site 2 and location 1 (all 0-based), occupancy[41] takes site_occ[2][1].
void tq_update_water_altocc() {
  const char* who = "tq_update_water_altocc():";
  const tqaltwater* aw = need_altwater(who);
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created. \n");
  for (int j = 0; j < aw->nalto; ++j) {
    const int s = aw->alto_site[j];
    const int i = aw->alto_atom[j];
    // A dropped water keeps its place in the list with atom -1.
    const int l = aw->alto_loc[j];
    // Entries that cannot be resolved are passed over without an error, and so are those of a site
    // with a nonzero fixed flag, whose atoms keep the occupancy they have.
    if (i < 0 || i >= ao->natom || s < 0 || s >= aw->nsite || l < 0 || l >= aw->site_nloc[s] ||
        aw->site_fixed[s] != 0)
      continue;
    ao->occupancy[i] = aw->site_occ[s][l];
  }
}

void tq_get_recip_atom_alt_info(int* i, int* site, int* loc, int* nloc, int* ivar) {
  const char* who = "tq_get_recip_atom_alt_info():";
  const tqaltwater* aw = need_altwater(who);
  const molsys* ms = tq_host::need_molsys(who, "molsys object has not been created yet \n");
  const int nw = ms->natom_nonwater;
  // Engine atoms 1 .. nw are not waters and have no place in the water arrays, so they are refused
  // before k is formed.
  if (*i <= nw || *i > ms->natom)
    tq_fail(who, "engine atom index %d is not a water: waters are %d .. %d.\n", *i, nw + 1,
            ms->natom);
  // k is the 0-based water ordinal: with nw = 1000, engine atom 1003 gives k = 2, the third water.
  const int k = *i - nw - 1;
  // A water beyond the nwater entries of the site record counts as one without a site and is
  // reported as zeros.
  const int s = k < aw->nwater ? aw->water_site[k] : -1;
  const int l = s >= 0 ? aw->water_loc[k] : -1;
  if (s < 0 || s >= aw->nsite || l < 0 || l >= TQ_ALTWATER_MAX_LOC) {
    *site = *loc = *nloc = *ivar = 0;
    return;
  }
  *site = s + 1;
  *loc = l + 1;
  *nloc = aw->site_nloc[s];
  *ivar = aw->site_ivar[s][l];
}
