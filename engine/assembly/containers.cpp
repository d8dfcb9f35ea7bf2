// The seven engine containers: their layouts and slot accessors, generated
// from the slot table, and the creators and destroyers that build and tear
// down each subtree in slot order.
#include "assembly/assembly.hpp"
#include "assembly/slot_table.hpp"

// Container layouts: one member "<slot>_slot" per row, in creation order.
#define TQ_SLOT_MEMBER(container, type, slot, getter_name) type* slot##_slot = nullptr;
// Each slot starts out null, and the destroyers depend on that: they test a slot before tearing
// down what it holds, so a subtree that was only partly built can still be removed.
struct xmolsys {
  TQ_XMOLSYS_SLOTS(TQ_SLOT_MEMBER)
};
struct refsys {
  TQ_REFSYS_SLOTS(TQ_SLOT_MEMBER)
};
struct tqxcry {
  TQ_TQXCRY_SLOTS(TQ_SLOT_MEMBER)
};
struct xmolformfact {
  TQ_XMOLFORMFACT_SLOTS(TQ_SLOT_MEMBER)
};
struct xgrid {
  TQ_XGRID_SLOTS(TQ_SLOT_MEMBER)
};
struct xdensity {
  TQ_XDENSITY_SLOTS(TQ_SLOT_MEMBER)
};
struct xtarget {
  TQ_XTARGET_SLOTS(TQ_SLOT_MEMBER)
};
#undef TQ_SLOT_MEMBER

// Getters return the member (null when it does not exist); setters store the
// given pointer (null included) and return it. A missing container stops the
// run with the accessor's name line.
#define TQ_SLOT_ACCESSORS(container, type, slot, getter_name)                           \
  type* tq_get_##slot() {                                                               \
    return tq_need(tq_get_##container(), getter_name,                                   \
                   " " #container " object has not been created yet\n")                 \
        ->slot##_slot;                                                                  \
  }                                                                                     \
  type* tq_set_##slot(type* p) {                                                        \
    tq_need(tq_get_##container(),                                                       \
            "tq_set_" #slot "():", " " #container " object has not been created yet\n") \
        ->slot##_slot = p;                                                              \
    return p;                                                                           \
  }

// Each row becomes a getter and setter pair that first asks for its own container, so a lookup
// climbs the tree: tq_get_tqgrid() calls tq_get_xgrid(), which needs refsys, which needs the root.
// A missing level anywhere on that path stops the run.
TQ_CONTAINER_SLOTS(TQ_SLOT_ACCESSORS)

#undef TQ_SLOT_ACCESSORS

void tq_new_xmolsys() {
  xmolsys* c = tq_new_record<xmolsys>("pnx_xmol");
  // The container has to be in its slot before any child is created, because a child is stored
  // through a setter that stops the run when the container is missing.
  tq_set_xmolsys(c);
  tq_new_molsys();
  tq_new_tqatomb();
  tq_new_tqatomocc();
  tq_new_tqsyspart();
  tq_new_tqmodel();
}

// Children go in reverse order of creation while the container is still reachable through its
// getter. A null container returns at once, so a second call does nothing as long as the root
// exists.
void tq_delete_xmolsys() {
  xmolsys* c = tq_get_xmolsys();
  if (!c) return;
  if (c->tqmodel_slot) tq_delete_tqmodel();
  if (c->tqsyspart_slot) tq_delete_tqsyspart();
  if (c->tqatomocc_slot) tq_delete_tqatomocc();
  if (c->tqatomb_slot) tq_delete_tqatomb();
  if (c->molsys_slot) tq_delete_molsys();
  // The root slot is emptied before the record is released, so no getter can hand out a pointer to
  // freed memory. The local pointer keeps the record reachable for the last step.
  tq_set_xmolsys(nullptr);
  tq_delete_record(c);
}

// Four of the children are containers themselves, and their creators fill whole subtrees before
// the next slot here is begun. The xdensity records, for example, are made when those of tqxcry
// and xgrid already exist.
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

// The nested containers must be torn down while refsys is still attached: their destroyers find
// themselves through getters that pass through refsys, and these would stop the run if its slot
// were cleared first.
void tq_delete_refsys() {
  refsys* c = tq_get_refsys();
  if (!c) return;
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

// Storing this container goes through a setter that needs refsys, so the call is valid only once
// refsys is in its root slot.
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

// The reflection data, created first, is removed last, after the cell, symmetry, resolution and
// asymmetric unit records.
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
  // The two hash tables share one creator, which returns the new table and cannot know which slot
  // it is for. The assignment is therefore made here, unlike the other children, whose creators
  // take no destination and return nothing used here.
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
  // The shared hash destroyer takes the table as an argument, so this code must clear the slot
  // itself. It does so before the release, leaving no slot that points to a table being freed.
  if (c->tqatformfacthash2_slot) {
    tqatformfacthash* h = c->tqatformfacthash2_slot;
    c->tqatformfacthash2_slot = nullptr;
    tq_delete_tqatformfacthash(h);
  }
  if (c->tqatformfacthash5_slot) {
    tqatformfacthash* h = c->tqatformfacthash5_slot;
    c->tqatformfacthash5_slot = nullptr;
    tq_delete_tqatformfacthash(h);
  }
  tq_set_xmolformfact(nullptr);
  tq_delete_record(c);
}

// A new grid record needs a creator call here, a matching test and destroyer call at the mirrored
// place in tq_delete_xgrid, and a row in the slot table.
void tq_new_xgrid() {
  xgrid* c = tq_new_record<xgrid>("pnx_xg");
  tq_set_xgrid(c);
  tq_new_tqgrid();
  tq_new_tqsubgrid();
  tq_new_tqboundary();
}

// With creation order grid, subgrid, boundary, the teardown runs boundary, subgrid, grid.
void tq_delete_xgrid() {
  xgrid* c = tq_get_xgrid();
  if (!c) return;
  if (c->tqboundary_slot) tq_delete_tqboundary();
  if (c->tqsubgrid_slot) tq_delete_tqsubgrid();
  if (c->tqgrid_slot) tq_delete_tqgrid();
  tq_set_xgrid(nullptr);
  tq_delete_record(c);
}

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

// Each slot is tested separately, so a record already removed on its own, with its slot set to
// null, is skipped without disturbing the rest.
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

// The setter called first needs refsys, and the nine creators after it need this container, so
// neither step can move.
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
  // Detaching comes after the last child, since the child accessors stop the run once xtarget is
  // null.
  tq_set_xtarget(nullptr);
  tq_delete_record(c);
}
