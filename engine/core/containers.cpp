// The seven engine containers: slot getters and setters, and the creators and
// destroyers that build and tear down each subtree in slot order.
#include <cstdio>

#include "core/internal.hpp"

namespace {

// Common end of the accessors below when their container is null. It prints the routine's name and
// the container's, for example "tq_get_molsys():" and then " xmolsys object has not been created
// yet", and stops the program. Because it never returns, the accessors can use the container
// pointer straight after the test.
[[noreturn]] void missing(const char* name, const char* container) {
  std::printf("\n%s\n", name);
  std::printf(" %s object has not been created yet\n", container);
  tq_fatal_error();
}

}  // namespace

// The pattern of the getters here: the container is looked up afresh through its own getter, so no
// pointer to it is cached across a teardown and rebuild. A missing container is fatal, but an
// empty slot is returned as null, and the caller has to test it, for instance with tq_need.
molsys* tq_get_molsys() {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_get_molsys():", "xmolsys");
  return c->molsys_slot;
}
// The pattern of the setters here: only the pointer is stored. A record already in the slot is not
// freed, so it must be deleted first or it is lost. Null empties the slot. The record itself is
// returned, whereas the root's setters return the root.
molsys* tq_set_molsys(molsys* p) {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_set_molsys():", "xmolsys");
  c->molsys_slot = p;
  return p;
}
tqatomb* tq_get_tqatomb() {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_get_tqatomb():", "xmolsys");
  return c->tqatomb_slot;
}
tqatomb* tq_set_tqatomb(tqatomb* p) {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_set_tqatomb():", "xmolsys");
  c->tqatomb_slot = p;
  return p;
}
tqatomocc* tq_get_tqatomocc() {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_get_tqatomocc():", "xmolsys");
  return c->tqatomocc_slot;
}
tqatomocc* tq_set_tqatomocc(tqatomocc* p) {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_set_tqatomocc():", "xmolsys");
  c->tqatomocc_slot = p;
  return p;
}
tqsyspart* tq_get_tqsyspart() {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_get_tqsyspart():", "xmolsys");
  return c->tqsyspart_slot;
}
tqsyspart* tq_set_tqsyspart(tqsyspart* p) {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_set_tqsyspart():", "xmolsys");
  c->tqsyspart_slot = p;
  return p;
}
// Null here means that the container exists but holds no model record; the viewer driver tests for
// this before it adds its atoms.
tqmodel* tq_get_tqmodel() {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_get_tqmodel():", "xmolsys");
  return c->tqmodel_slot;
}
tqmodel* tq_set_tqmodel(tqmodel* p) {
  xmolsys* c = tq_get_xmolsys();
  if (!c) missing("tq_set_tqmodel():", "xmolsys");
  c->tqmodel_slot = p;
  return p;
}
// This record is both a slot of refsys and the container of the crystal slots further down, so
// each of their accessors passes through here and needs refsys to be in place as well.
tqxcry* tq_get_tqxcry() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_tqxcry():", "refsys");
  return c->tqxcry_slot;
}
tqxcry* tq_set_tqxcry(tqxcry* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_tqxcry():", "refsys");
  c->tqxcry_slot = p;
  return p;
}
xmolformfact* tq_get_xmolformfact() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_xmolformfact():", "refsys");
  return c->xmolformfact_slot;
}
xmolformfact* tq_set_xmolformfact(xmolformfact* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_xmolformfact():", "refsys");
  c->xmolformfact_slot = p;
  return p;
}
tqfft* tq_get_tqfft() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_tqfft():", "refsys");
  return c->tqfft_slot;
}
tqfft* tq_set_tqfft(tqfft* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_tqfft():", "refsys");
  c->tqfft_slot = p;
  return p;
}
// An empty slot comes back as null without a message at this level; the grid accessors, which use
// the result as their container, are the ones that then stop.
xgrid* tq_get_xgrid() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_xgrid():", "refsys");
  return c->xgrid_slot;
}
xgrid* tq_set_xgrid(xgrid* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_xgrid():", "refsys");
  c->xgrid_slot = p;
  return p;
}
xdensity* tq_get_xdensity() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_xdensity():", "refsys");
  return c->xdensity_slot;
}
xdensity* tq_set_xdensity(xdensity* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_xdensity():", "refsys");
  c->xdensity_slot = p;
  return p;
}
tqstructfact* tq_get_tqstructfact() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_tqstructfact():", "refsys");
  return c->tqstructfact_slot;
}
tqstructfact* tq_set_tqstructfact(tqstructfact* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_tqstructfact():", "refsys");
  c->tqstructfact_slot = p;
  return p;
}
tqrfactor* tq_get_tqrfactor() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_tqrfactor():", "refsys");
  return c->tqrfactor_slot;
}
tqrfactor* tq_set_tqrfactor(tqrfactor* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_tqrfactor():", "refsys");
  c->tqrfactor_slot = p;
  return p;
}
// The accessors of the target slots start from this pointer, so once tq_delete_xtarget has cleared
// it they stop with a message instead of reading a freed container.
xtarget* tq_get_xtarget() {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_get_xtarget():", "refsys");
  return c->xtarget_slot;
}
xtarget* tq_set_xtarget(xtarget* p) {
  refsys* c = tq_get_refsys();
  if (!c) missing("tq_set_xtarget():", "refsys");
  c->xtarget_slot = p;
  return p;
}
// On a missing container the getters of the crystal slots print the container getter's name, not
// their own, so the message does not tell which slot was asked for. The setters print their own
// names.
tqrefdata* tq_get_tqrefdata() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_get_tqxcry():", "tqxcry");
  return c->tqrefdata_slot;
}
tqrefdata* tq_set_tqrefdata(tqrefdata* p) {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_set_tqrefdata():", "tqxcry");
  c->tqrefdata_slot = p;
  return p;
}
tqcell* tq_get_tqcell() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_get_tqxcry():", "tqxcry");
  return c->tqcell_slot;
}
tqcell* tq_set_tqcell(tqcell* p) {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_set_tqcell():", "tqxcry");
  c->tqcell_slot = p;
  return p;
}
tqrecicell* tq_get_tqrecicell() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_get_tqxcry():", "tqxcry");
  return c->tqrecicell_slot;
}
tqrecicell* tq_set_tqrecicell(tqrecicell* p) {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_set_tqrecicell():", "tqxcry");
  c->tqrecicell_slot = p;
  return p;
}
tqspg* tq_get_tqspg() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_get_tqxcry():", "tqxcry");
  return c->tqspg_slot;
}
tqspg* tq_set_tqspg(tqspg* p) {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_set_tqspg():", "tqxcry");
  c->tqspg_slot = p;
  return p;
}
tqresol* tq_get_tqresol() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_get_tqxcry():", "tqxcry");
  return c->tqresol_slot;
}
tqresol* tq_set_tqresol(tqresol* p) {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_set_tqresol():", "tqxcry");
  c->tqresol_slot = p;
  return p;
}
tqrefreject* tq_get_tqrefreject() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_get_tqxcry():", "tqxcry");
  return c->tqrefreject_slot;
}
tqrefreject* tq_set_tqrefreject(tqrefreject* p) {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_set_tqrefreject():", "tqxcry");
  c->tqrefreject_slot = p;
  return p;
}
tqasu* tq_get_tqasu() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_get_tqxcry():", "tqxcry");
  return c->tqasu_slot;
}
tqasu* tq_set_tqasu(tqasu* p) {
  tqxcry* c = tq_get_tqxcry();
  if (!c) missing("tq_set_tqasu():", "tqxcry");
  c->tqasu_slot = p;
  return p;
}
// The two hash slots share one record type, so the compiler will not notice if they are swapped;
// only the accessor name keeps them apart.
tqatformfacthash* tq_get_tqatformfacthash5() {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_get_tqatformfacthash5():", "xmolformfact");
  return c->tqatformfacthash5_slot;
}
tqatformfacthash* tq_set_tqatformfacthash5(tqatformfacthash* p) {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_set_tqatformfacthash5():", "xmolformfact");
  c->tqatformfacthash5_slot = p;
  return p;
}
tqatformfacthash* tq_get_tqatformfacthash2() {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_get_tqatformfacthash2():", "xmolformfact");
  return c->tqatformfacthash2_slot;
}
tqatformfacthash* tq_set_tqatformfacthash2(tqatformfacthash* p) {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_set_tqatformfacthash2():", "xmolformfact");
  c->tqatformfacthash2_slot = p;
  return p;
}
atfrmfactbase* tq_get_atfrmfactbase() {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_get_atfrmfactbase():", "xmolformfact");
  return c->atfrmfactbase_slot;
}
atfrmfactbase* tq_set_atfrmfactbase(atfrmfactbase* p) {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_set_atfrmfactbase():", "xmolformfact");
  c->atfrmfactbase_slot = p;
  return p;
}
ioafrmfact* tq_get_ioafrmfact() {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_get_ioafrmfact():", "xmolformfact");
  return c->ioafrmfact_slot;
}
ioafrmfact* tq_set_ioafrmfact(ioafrmfact* p) {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_set_ioafrmfact():", "xmolformfact");
  c->ioafrmfact_slot = p;
  return p;
}
molformfact* tq_get_molformfact() {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_get_molformfact():", "xmolformfact");
  return c->molformfact_slot;
}
molformfact* tq_set_molformfact(molformfact* p) {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) missing("tq_set_molformfact():", "xmolformfact");
  c->molformfact_slot = p;
  return p;
}
// The lookup runs from the root through refsys and xgrid, and the message names the first level
// that is missing. Without xgrid it is "tq_get_tqgrid():" with xgrid; without refsys it is
// "tq_get_xgrid():" with refsys; without a root the refsys getter stops first.
tqgrid* tq_get_tqgrid() {
  xgrid* c = tq_get_xgrid();
  if (!c) missing("tq_get_tqgrid():", "xgrid");
  return c->tqgrid_slot;
}
tqgrid* tq_set_tqgrid(tqgrid* p) {
  xgrid* c = tq_get_xgrid();
  if (!c) missing("tq_set_tqgrid():", "xgrid");
  c->tqgrid_slot = p;
  return p;
}
tqsubgrid* tq_get_tqsubgrid() {
  xgrid* c = tq_get_xgrid();
  if (!c) missing("tq_get_tqsubgrid():", "xgrid");
  return c->tqsubgrid_slot;
}
tqsubgrid* tq_set_tqsubgrid(tqsubgrid* p) {
  xgrid* c = tq_get_xgrid();
  if (!c) missing("tq_set_tqsubgrid():", "xgrid");
  c->tqsubgrid_slot = p;
  return p;
}
tqboundary* tq_get_tqboundary() {
  xgrid* c = tq_get_xgrid();
  if (!c) missing("tq_get_tqboundary():", "xgrid");
  return c->tqboundary_slot;
}
tqboundary* tq_set_tqboundary(tqboundary* p) {
  xgrid* c = tq_get_xgrid();
  if (!c) missing("tq_set_tqboundary():", "xgrid");
  c->tqboundary_slot = p;
  return p;
}
tqualist* tq_get_tqualist() {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_get_tqualist():", "xdensity");
  return c->tqualist_slot;
}
tqualist* tq_set_tqualist(tqualist* p) {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_set_tqualist():", "xdensity");
  c->tqualist_slot = p;
  return p;
}
// The water update fetches this record, frees its radius array and sets the count to zero while
// the record stays in its slot, so a non-null result does not mean that radii are present.
tqradcut* tq_get_tqradcut() {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_get_tqradcut():", "xdensity");
  return c->tqradcut_slot;
}
tqradcut* tq_set_tqradcut(tqradcut* p) {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_set_tqradcut():", "xdensity");
  c->tqradcut_slot = p;
  return p;
}
tqexptab* tq_get_tqexptab() {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_get_tqexptab():", "xdensity");
  return c->tqexptab_slot;
}
tqexptab* tq_set_tqexptab(tqexptab* p) {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_set_tqexptab():", "xdensity");
  c->tqexptab_slot = p;
  return p;
}
tqelecden* tq_get_tqelecden() {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_get_tqelecden():", "xdensity");
  return c->tqelecden_slot;
}
tqelecden* tq_set_tqelecden(tqelecden* p) {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_set_tqelecden():", "xdensity");
  c->tqelecden_slot = p;
  return p;
}
tqmap* tq_get_tqmap() {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_get_tqmap():", "xdensity");
  return c->tqmap_slot;
}
tqmap* tq_set_tqmap(tqmap* p) {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_set_tqmap():", "xdensity");
  c->tqmap_slot = p;
  return p;
}
tqomitmap* tq_get_tqomitmap() {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_get_tqomitmap():", "xdensity");
  return c->tqomitmap_slot;
}
tqomitmap* tq_set_tqomitmap(tqomitmap* p) {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_set_tqomitmap():", "xdensity");
  c->tqomitmap_slot = p;
  return p;
}
tqsincostab* tq_get_tqsincostab() {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_get_tqsincostab():", "xdensity");
  return c->tqsincostab_slot;
}
tqsincostab* tq_set_tqsincostab(tqsincostab* p) {
  xdensity* c = tq_get_xdensity();
  if (!c) missing("tq_set_tqsincostab():", "xdensity");
  c->tqsincostab_slot = p;
  return p;
}
tqweight* tq_get_tqweight() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqweight():", "xtarget");
  return c->tqweight_slot;
}
tqweight* tq_set_tqweight(tqweight* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqweight():", "xtarget");
  c->tqweight_slot = p;
  return p;
}
tqcross* tq_get_tqcross() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqcross():", "xtarget");
  return c->tqcross_slot;
}
tqcross* tq_set_tqcross(tqcross* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqcross():", "xtarget");
  c->tqcross_slot = p;
  return p;
}
// As with the radii, the water update empties the three atom value arrays of this record but
// leaves the record in place, so users have to test the arrays as well as the pointer.
tqsolvent* tq_get_tqsolvent() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqsolvent():", "xtarget");
  return c->tqsolvent_slot;
}
tqsolvent* tq_set_tqsolvent(tqsolvent* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqsolvent():", "xtarget");
  c->tqsolvent_slot = p;
  return p;
}
tqscale* tq_get_tqscale() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqscale():", "xtarget");
  return c->tqscale_slot;
}
tqscale* tq_set_tqscale(tqscale* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqscale():", "xtarget");
  c->tqscale_slot = p;
  return p;
}
tqprobint* tq_get_tqprobint() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqprobint():", "xtarget");
  return c->tqprobint_slot;
}
tqprobint* tq_set_tqprobint(tqprobint* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqprobint():", "xtarget");
  c->tqprobint_slot = p;
  return p;
}
tqml* tq_get_tqml() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqml():", "xtarget");
  return c->tqml_slot;
}
tqml* tq_set_tqml(tqml* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqml():", "xtarget");
  c->tqml_slot = p;
  return p;
}
tqhesstab* tq_get_tqhesstab() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqhesstab():", "xtarget");
  return c->tqhesstab_slot;
}
tqhesstab* tq_set_tqhesstab(tqhesstab* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqhesstab():", "xtarget");
  c->tqhesstab_slot = p;
  return p;
}
// The water update sets update_bulksolvent through this record after the per-atom records have
// been extended, so the pointer has to stay valid across that whole update.
tqtargetfunc* tq_get_tqtargetfunc() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqtargetfunc():", "xtarget");
  return c->tqtargetfunc_slot;
}
tqtargetfunc* tq_set_tqtargetfunc(tqtargetfunc* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqtargetfunc():", "xtarget");
  c->tqtargetfunc_slot = p;
  return p;
}
tqrealtarget* tq_get_tqrealtarget() {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_get_tqrealtarget():", "xtarget");
  return c->tqrealtarget_slot;
}
tqrealtarget* tq_set_tqrealtarget(tqrealtarget* p) {
  xtarget* c = tq_get_xtarget();
  if (!c) missing("tq_set_tqrealtarget():", "xtarget");
  c->tqrealtarget_slot = p;
  return p;
}

// The container is hung on the root before its slots are filled, so that a creator which reaches
// it through the accessors finds it. Call this only when no xmolsys is live: the root setter
// overwrites the old pointer without freeing what it points to.
void tq_new_xmolsys() {
  xmolsys* c = tq_new_record<xmolsys>("pnx_xmol");
  tq_set_xmolsys(c);
  tq_new_molsys();
  tq_new_tqatomb();
  tq_new_tqatomocc();
  tq_new_tqsyspart();
  tq_new_tqmodel();
}

// Takes the slots down in the reverse of their creation order. Each is tested first, so a
// container that is only partly filled can be removed too. A null container is a quiet return, but
// a missing root is still fatal, because the getter stops there.
void tq_delete_xmolsys() {
  xmolsys* c = tq_get_xmolsys();
  if (!c) return;
  if (c->tqmodel_slot) tq_delete_tqmodel();
  if (c->tqsyspart_slot) tq_delete_tqsyspart();
  if (c->tqatomocc_slot) tq_delete_tqatomocc();
  if (c->tqatomb_slot) tq_delete_tqatomb();
  if (c->molsys_slot) tq_delete_molsys();
  // The pointer is cleared only after the slots are gone, since their destroyers may look the
  // container up, and before the record is released, so that no getter can hand out freed memory.
  // The local c keeps the record reachable for the last step.
  tq_set_xmolsys(nullptr);
  tq_delete_record(c);
}

// The nested containers are built completely, one after the other, inside this call. Their
// creators store themselves with setters that need refsys, which is why it is registered first;
// otherwise tq_new_tqxcry would end in the fatal message of tq_set_tqxcry.
void tq_new_refsys() {
  refsys* c = tq_new_record<refsys>("pnr_refsys");
  tq_set_refsys(c);
  tq_new_tqxcry();
  tq_new_xmolformfact();
  tq_new_tqfft();
  tq_new_xgrid();
  tq_new_xdensity();
  tq_new_tqstructfact();
  tq_new_tqrfactor();
  tq_new_xtarget();
}

// Must run while xmolsys is still alive, because the target records read the partition record
// there as they are deleted. The root's teardown order provides for this.
void tq_delete_refsys() {
  refsys* c = tq_get_refsys();
  if (!c) return;
  // The slot is not cleared here because tq_delete_xtarget does that itself; the other nested
  // containers behave the same way.
  if (c->xtarget_slot) tq_delete_xtarget();
  if (c->tqrfactor_slot) tq_delete_tqrfactor();
  if (c->tqstructfact_slot) tq_delete_tqstructfact();
  if (c->xdensity_slot) tq_delete_xdensity();
  if (c->xgrid_slot) tq_delete_xgrid();
  if (c->tqfft_slot) tq_delete_tqfft();
  if (c->xmolformfact_slot) tq_delete_xmolformfact();
  if (c->tqxcry_slot) tq_delete_tqxcry();
  tq_set_refsys(nullptr);
  tq_delete_record(c);
}

// Runs inside tq_new_refsys, as the first slot, so the crystal records exist before the form
// factor, grid, density and target containers are made.
void tq_new_tqxcry() {
  tqxcry* c = tq_new_record<tqxcry>("pnp_xcry");
  tq_set_tqxcry(c);
  tq_new_tqrefdata();
  tq_new_tqcell();
  tq_new_tqrecicell();
  tq_new_tqspg();
  tq_new_tqresol();
  tq_new_tqrefreject();
  tq_new_tqasu();
}

// Needs refsys to be still registered: with refsys already cleared, the getter would stop the
// program instead of returning null. For that reason tq_delete_refsys calls this before it clears
// its own pointer.
void tq_delete_tqxcry() {
  tqxcry* c = tq_get_tqxcry();
  if (!c) return;
  if (c->tqasu_slot) tq_delete_tqasu();
  if (c->tqrefreject_slot) tq_delete_tqrefreject();
  if (c->tqresol_slot) tq_delete_tqresol();
  if (c->tqspg_slot) tq_delete_tqspg();
  if (c->tqrecicell_slot) tq_delete_tqrecicell();
  if (c->tqcell_slot) tq_delete_tqcell();
  if (c->tqrefdata_slot) tq_delete_tqrefdata();
  tq_set_tqxcry(nullptr);
  tq_delete_record(c);
}

void tq_new_xmolformfact() {
  xmolformfact* c = tq_new_record<xmolformfact>("pnrm_mff");
  tq_set_xmolformfact(c);
  // The hash creator serves two slots and cannot know which one is meant, so it returns the record
  // and the slot is filled here directly. The creators after it take no argument, and their
  // results are not used.
  c->tqatformfacthash5_slot = tq_new_tqatformfacthash();
  c->tqatformfacthash2_slot = tq_new_tqatformfacthash();
  tq_new_atfrmfactbase();
  tq_new_ioafrmfact();
  tq_new_molformfact();
}

void tq_delete_xmolformfact() {
  xmolformfact* c = tq_get_xmolformfact();
  if (!c) return;
  if (c->molformfact_slot) tq_delete_molformfact();
  if (c->ioafrmfact_slot) tq_delete_ioafrmfact();
  if (c->atfrmfactbase_slot) tq_delete_atfrmfactbase();
  // The hash destroyer takes the record itself and is not told the slot, so the slot is cleared
  // here. That happens before the call, so that the getter gives null, not a table that is being
  // freed.
  if (c->tqatformfacthash2_slot) {
    tqatformfacthash* h = c->tqatformfacthash2_slot;
    c->tqatformfacthash2_slot = nullptr;
    tq_delete_tqatformfacthash(h);
  }
  // Same steps for the table created first, which is therefore released last among the slots.
  if (c->tqatformfacthash5_slot) {
    tqatformfacthash* h = c->tqatformfacthash5_slot;
    c->tqatformfacthash5_slot = nullptr;
    tq_delete_tqatformfacthash(h);
  }
  tq_set_xmolformfact(nullptr);
  tq_delete_record(c);
}

// A slot added here also needs its test in tq_delete_xgrid, at the mirrored place: the first one
// made is the last one removed.
void tq_new_xgrid() {
  xgrid* c = tq_new_record<xgrid>("pnx_xg");
  tq_set_xgrid(c);
  tq_new_tqgrid();
  tq_new_tqsubgrid();
  tq_new_tqboundary();
}

// Called from tq_delete_refsys after xdensity is gone and while tqfft and tqxcry still exist, so
// the grid records can still reach the crystal records during their removal.
void tq_delete_xgrid() {
  xgrid* c = tq_get_xgrid();
  if (!c) return;
  if (c->tqboundary_slot) tq_delete_tqboundary();
  if (c->tqsubgrid_slot) tq_delete_tqsubgrid();
  if (c->tqgrid_slot) tq_delete_tqgrid();
  tq_set_xgrid(nullptr);
  tq_delete_record(c);
}

// Made after xgrid and before xtarget, so the crystal and grid slots can already be looked up
// while these records are created, but the target slots cannot: their getters would stop the
// program.
void tq_new_xdensity() {
  xdensity* c = tq_new_record<xdensity>("pnx_xd");
  tq_set_xdensity(c);
  tq_new_tqualist();
  tq_new_tqradcut();
  tq_new_tqexptab();
  tq_new_tqelecden();
  tq_new_tqmap();
  tq_new_tqomitmap();
  tq_new_tqsincostab();
}

// Runs after the targets, structure factors and R factor records have been removed, so none of
// those is left holding a pointer into a density record that is freed here.
void tq_delete_xdensity() {
  xdensity* c = tq_get_xdensity();
  if (!c) return;
  if (c->tqsincostab_slot) tq_delete_tqsincostab();
  if (c->tqomitmap_slot) tq_delete_tqomitmap();
  if (c->tqmap_slot) tq_delete_tqmap();
  if (c->tqelecden_slot) tq_delete_tqelecden();
  if (c->tqexptab_slot) tq_delete_tqexptab();
  if (c->tqradcut_slot) tq_delete_tqradcut();
  if (c->tqualist_slot) tq_delete_tqualist();
  tq_set_xdensity(nullptr);
  tq_delete_record(c);
}

// The last container of refsys to be built, so creators called from here can reach the records of
// the other containers. Among its own slots, only those created earlier in this list can be
// counted on.
void tq_new_xtarget() {
  xtarget* c = tq_new_record<xtarget>("pnx_xt");
  tq_set_xtarget(c);
  tq_new_tqweight();
  tq_new_tqcross();
  tq_new_tqsolvent();
  tq_new_tqscale();
  tq_new_tqprobint();
  tq_new_tqml();
  tq_new_tqhesstab();
  tq_new_tqtargetfunc();
  tq_new_tqrealtarget();
}

// The first container to go when refsys is taken down; crystal, grid and density records are all
// still in place while the target slots are deleted.
void tq_delete_xtarget() {
  xtarget* c = tq_get_xtarget();
  if (!c) return;
  if (c->tqrealtarget_slot) tq_delete_tqrealtarget();
  if (c->tqtargetfunc_slot) tq_delete_tqtargetfunc();
  if (c->tqhesstab_slot) tq_delete_tqhesstab();
  if (c->tqml_slot) tq_delete_tqml();
  if (c->tqprobint_slot) tq_delete_tqprobint();
  if (c->tqscale_slot) tq_delete_tqscale();
  if (c->tqsolvent_slot) tq_delete_tqsolvent();
  if (c->tqcross_slot) tq_delete_tqcross();
  if (c->tqweight_slot) tq_delete_tqweight();
  // From here on a target accessor stops with its message, so code that runs later in the teardown
  // must not ask for a target slot.
  tq_set_xtarget(nullptr);
  tq_delete_record(c);
}
