// The engine's record tree as tables: one row per slot. Each table is an
// X-macro; the slot accessors, the container layouts and the root record are
// generated from these rows and written nowhere else.
//
// Container rows: X(container, type, slot, getter_name)
//   container    the record holding the slot (its getter is tq_get_<container>)
//   type         the slot's record type
//   slot         accessor suffix: tq_get_<slot>() / tq_set_<slot>(p); member <slot>_slot
//   getter_name  the routine name line the getter prints when the container is
//                missing (setters print "tq_set_<slot>():")
// Rows are in creation order.
#pragma once

#define TQ_XMOLSYS_SLOTS(X)                               \
  X(xmolsys, molsys, molsys, "tq_get_molsys():")          \
  X(xmolsys, tqatomb, tqatomb, "tq_get_tqatomb():")       \
  X(xmolsys, tqatomocc, tqatomocc, "tq_get_tqatomocc():") \
  X(xmolsys, tqsyspart, tqsyspart, "tq_get_tqsyspart():") \
  X(xmolsys, tqmodel, tqmodel, "tq_get_tqmodel():")

#define TQ_REFSYS_SLOTS(X)                                        \
  X(refsys, tqxcry, tqxcry, "tq_get_tqxcry():")                   \
  X(refsys, xmolformfact, xmolformfact, "tq_get_xmolformfact():") \
  X(refsys, tqfft, tqfft, "tq_get_tqfft():")                      \
  X(refsys, xgrid, xgrid, "tq_get_xgrid():")                      \
  X(refsys, xdensity, xdensity, "tq_get_xdensity():")             \
  X(refsys, tqstructfact, tqstructfact, "tq_get_tqstructfact():") \
  X(refsys, tqrfactor, tqrfactor, "tq_get_tqrfactor():")          \
  X(refsys, xtarget, xtarget, "tq_get_xtarget():")

// The getters of this container print the container's getter name.
#define TQ_TQXCRY_SLOTS(X)                                \
  X(tqxcry, tqrefdata, tqrefdata, "tq_get_tqxcry():")     \
  X(tqxcry, tqcell, tqcell, "tq_get_tqxcry():")           \
  X(tqxcry, tqrecicell, tqrecicell, "tq_get_tqxcry():")   \
  X(tqxcry, tqspg, tqspg, "tq_get_tqxcry():")             \
  X(tqxcry, tqresol, tqresol, "tq_get_tqxcry():")         \
  X(tqxcry, tqrefreject, tqrefreject, "tq_get_tqxcry():") \
  X(tqxcry, tqasu, tqasu, "tq_get_tqxcry():")

#define TQ_XMOLFORMFACT_SLOTS(X)                                                      \
  X(xmolformfact, tqatformfacthash, tqatformfacthash5, "tq_get_tqatformfacthash5():") \
  X(xmolformfact, tqatformfacthash, tqatformfacthash2, "tq_get_tqatformfacthash2():") \
  X(xmolformfact, atfrmfactbase, atfrmfactbase, "tq_get_atfrmfactbase():")            \
  X(xmolformfact, ioafrmfact, ioafrmfact, "tq_get_ioafrmfact():")                     \
  X(xmolformfact, molformfact, molformfact, "tq_get_molformfact():")

#define TQ_XGRID_SLOTS(X)                               \
  X(xgrid, tqgrid, tqgrid, "tq_get_tqgrid():")          \
  X(xgrid, tqsubgrid, tqsubgrid, "tq_get_tqsubgrid():") \
  X(xgrid, tqboundary, tqboundary, "tq_get_tqboundary():")

#define TQ_XDENSITY_SLOTS(X)                               \
  X(xdensity, tqualist, tqualist, "tq_get_tqualist():")    \
  X(xdensity, tqradcut, tqradcut, "tq_get_tqradcut():")    \
  X(xdensity, tqexptab, tqexptab, "tq_get_tqexptab():")    \
  X(xdensity, tqelecden, tqelecden, "tq_get_tqelecden():") \
  X(xdensity, tqmap, tqmap, "tq_get_tqmap():")             \
  X(xdensity, tqomitmap, tqomitmap, "tq_get_tqomitmap():") \
  X(xdensity, tqsincostab, tqsincostab, "tq_get_tqsincostab():")

#define TQ_XTARGET_SLOTS(X)                                        \
  X(xtarget, tqweight, tqweight, "tq_get_tqweight():")             \
  X(xtarget, tqcross, tqcross, "tq_get_tqcross():")                \
  X(xtarget, tqsolvent, tqsolvent, "tq_get_tqsolvent():")          \
  X(xtarget, tqscale, tqscale, "tq_get_tqscale():")                \
  X(xtarget, tqprobint, tqprobint, "tq_get_tqprobint():")          \
  X(xtarget, tqml, tqml, "tq_get_tqml():")                         \
  X(xtarget, tqhesstab, tqhesstab, "tq_get_tqhesstab():")          \
  X(xtarget, tqtargetfunc, tqtargetfunc, "tq_get_tqtargetfunc():") \
  X(xtarget, tqrealtarget, tqrealtarget, "tq_get_tqrealtarget():")

#define TQ_CONTAINER_SLOTS(X) \
  TQ_XMOLSYS_SLOTS(X)         \
  TQ_REFSYS_SLOTS(X)          \
  TQ_TQXCRY_SLOTS(X)          \
  TQ_XMOLFORMFACT_SLOTS(X)    \
  TQ_XGRID_SLOTS(X)           \
  TQ_XDENSITY_SLOTS(X)        \
  TQ_XTARGET_SLOTS(X)

// Root rows: X(type, slot, field, missing_line). With no root, both accessors
// print "tq_get_<slot>" / "tq_set_<slot>" and missing_line, then stop.
#define TQ_ROOT_SLOTS(X)                                     \
  X(tqmemmonitor, tqmemmonitor, memmonitor, kNotSetUp)       \
  X(tqtimerfactory, tqtimerfactory, timerfactory, kNotSetUp) \
  X(tqparser, tqparser, parser, kNotSetUp)                   \
  X(xmolsys, xmolsys, molsys_container, kNoObject)           \
  X(refsys, refsys, refsys_container, kNoObject)             \
  X(tqwater, tqwater, water, kNoObject)                      \
  X(tqminimizer, tqminimizer, minimizer, kNoObject)          \
  X(tqminparm, tqminparm, minparm, kNoObject)                \
  X(tqharvest, tqharvest, harvest, kNoObject)                \
  X(tqverbsys, tqverbsys, verbsys, kNoObject)                \
  X(tqwilson, tqwilson, wilson, kNoObject)
