// Engine containers: records of member pointers, one getter and one setter
// per slot, and the creators/destroyers they call in slot order. Every record
// struct is defined in the header of the subsystem that owns it; here they are
// only declared, so any code can hold a pointer to any record.
#pragma once

// Containers (defined in the core).
struct xmolsys;
struct refsys;
struct tqxcry;
struct xmolformfact;
struct xgrid;
struct xdensity;
struct xtarget;

// Records owned by the subsystems.
struct molsys;
struct tqatomb;
struct tqatomocc;
struct tqsyspart;
struct tqmodel;
struct tqfft;
struct tqstructfact;
struct tqrfactor;
struct tqrefdata;
struct tqcell;
struct tqrecicell;
struct tqspg;
struct tqresol;
struct tqrefreject;
struct tqasu;
struct tqatformfacthash;
struct atfrmfactbase;
struct ioafrmfact;
struct molformfact;
struct tqgrid;
struct tqsubgrid;
struct tqboundary;
struct tqualist;
struct tqradcut;
struct tqexptab;
struct tqelecden;
struct tqmap;
struct tqomitmap;
struct tqsincostab;
struct tqweight;
struct tqcross;
struct tqsolvent;
struct tqscale;
struct tqprobint;
struct tqml;
struct tqhesstab;
struct tqtargetfunc;
struct tqrealtarget;
struct tqwater;
struct tqminimizer;
struct tqminparm;
struct tqharvest;
struct tqverbsys;
struct tqwilson;

// Container creators and destroyers: each builds (tears down) its subtree.
void tq_new_xmolsys();
void tq_delete_xmolsys();
void tq_new_refsys();
void tq_delete_refsys();
void tq_new_tqxcry();
void tq_delete_tqxcry();
void tq_new_xmolformfact();
void tq_delete_xmolformfact();
void tq_new_xgrid();
void tq_delete_xgrid();
void tq_new_xdensity();
void tq_delete_xdensity();
void tq_new_xtarget();
void tq_delete_xtarget();

// Slot getters return the member (null when it does not exist); setters store
// the given pointer (null included) and return it. A missing container is fatal.
// xmolsys
molsys* tq_get_molsys();
molsys* tq_set_molsys(molsys* p);
tqatomb* tq_get_tqatomb();
tqatomb* tq_set_tqatomb(tqatomb* p);
tqatomocc* tq_get_tqatomocc();
tqatomocc* tq_set_tqatomocc(tqatomocc* p);
tqsyspart* tq_get_tqsyspart();
tqsyspart* tq_set_tqsyspart(tqsyspart* p);
tqmodel* tq_get_tqmodel();
tqmodel* tq_set_tqmodel(tqmodel* p);
// refsys
tqxcry* tq_get_tqxcry();
tqxcry* tq_set_tqxcry(tqxcry* p);
xmolformfact* tq_get_xmolformfact();
xmolformfact* tq_set_xmolformfact(xmolformfact* p);
tqfft* tq_get_tqfft();
tqfft* tq_set_tqfft(tqfft* p);
xgrid* tq_get_xgrid();
xgrid* tq_set_xgrid(xgrid* p);
xdensity* tq_get_xdensity();
xdensity* tq_set_xdensity(xdensity* p);
tqstructfact* tq_get_tqstructfact();
tqstructfact* tq_set_tqstructfact(tqstructfact* p);
tqrfactor* tq_get_tqrfactor();
tqrfactor* tq_set_tqrfactor(tqrfactor* p);
xtarget* tq_get_xtarget();
xtarget* tq_set_xtarget(xtarget* p);
// tqxcry
tqrefdata* tq_get_tqrefdata();
tqrefdata* tq_set_tqrefdata(tqrefdata* p);
tqcell* tq_get_tqcell();
tqcell* tq_set_tqcell(tqcell* p);
tqrecicell* tq_get_tqrecicell();
tqrecicell* tq_set_tqrecicell(tqrecicell* p);
tqspg* tq_get_tqspg();
tqspg* tq_set_tqspg(tqspg* p);
tqresol* tq_get_tqresol();
tqresol* tq_set_tqresol(tqresol* p);
tqrefreject* tq_get_tqrefreject();
tqrefreject* tq_set_tqrefreject(tqrefreject* p);
tqasu* tq_get_tqasu();
tqasu* tq_set_tqasu(tqasu* p);
// xmolformfact
tqatformfacthash* tq_get_tqatformfacthash5();
tqatformfacthash* tq_set_tqatformfacthash5(tqatformfacthash* p);
tqatformfacthash* tq_get_tqatformfacthash2();
tqatformfacthash* tq_set_tqatformfacthash2(tqatformfacthash* p);
atfrmfactbase* tq_get_atfrmfactbase();
atfrmfactbase* tq_set_atfrmfactbase(atfrmfactbase* p);
ioafrmfact* tq_get_ioafrmfact();
ioafrmfact* tq_set_ioafrmfact(ioafrmfact* p);
molformfact* tq_get_molformfact();
molformfact* tq_set_molformfact(molformfact* p);
// xgrid
tqgrid* tq_get_tqgrid();
tqgrid* tq_set_tqgrid(tqgrid* p);
tqsubgrid* tq_get_tqsubgrid();
tqsubgrid* tq_set_tqsubgrid(tqsubgrid* p);
tqboundary* tq_get_tqboundary();
tqboundary* tq_set_tqboundary(tqboundary* p);
// xdensity
tqualist* tq_get_tqualist();
tqualist* tq_set_tqualist(tqualist* p);
tqradcut* tq_get_tqradcut();
tqradcut* tq_set_tqradcut(tqradcut* p);
tqexptab* tq_get_tqexptab();
tqexptab* tq_set_tqexptab(tqexptab* p);
tqelecden* tq_get_tqelecden();
tqelecden* tq_set_tqelecden(tqelecden* p);
tqmap* tq_get_tqmap();
tqmap* tq_set_tqmap(tqmap* p);
tqomitmap* tq_get_tqomitmap();
tqomitmap* tq_set_tqomitmap(tqomitmap* p);
tqsincostab* tq_get_tqsincostab();
tqsincostab* tq_set_tqsincostab(tqsincostab* p);
// xtarget
tqweight* tq_get_tqweight();
tqweight* tq_set_tqweight(tqweight* p);
tqcross* tq_get_tqcross();
tqcross* tq_set_tqcross(tqcross* p);
tqsolvent* tq_get_tqsolvent();
tqsolvent* tq_set_tqsolvent(tqsolvent* p);
tqscale* tq_get_tqscale();
tqscale* tq_set_tqscale(tqscale* p);
tqprobint* tq_get_tqprobint();
tqprobint* tq_set_tqprobint(tqprobint* p);
tqml* tq_get_tqml();
tqml* tq_set_tqml(tqml* p);
tqhesstab* tq_get_tqhesstab();
tqhesstab* tq_set_tqhesstab(tqhesstab* p);
tqtargetfunc* tq_get_tqtargetfunc();
tqtargetfunc* tq_set_tqtargetfunc(tqtargetfunc* p);
tqrealtarget* tq_get_tqrealtarget();
tqrealtarget* tq_set_tqrealtarget(tqrealtarget* p);

// Member creators and destroyers, called by the containers in slot order.
void tq_new_molsys();
void tq_delete_molsys();
void tq_new_tqatomb();
void tq_delete_tqatomb();
void tq_new_tqatomocc();
void tq_delete_tqatomocc();
void tq_new_tqsyspart();
void tq_delete_tqsyspart();
void tq_new_tqmodel();
void tq_delete_tqmodel();
void tq_new_tqfft();
void tq_delete_tqfft();
void tq_new_tqstructfact();
void tq_delete_tqstructfact();
void tq_new_tqrfactor();
void tq_delete_tqrfactor();
void tq_new_tqrefdata();
void tq_delete_tqrefdata();
void tq_new_tqcell();
void tq_delete_tqcell();
void tq_new_tqrecicell();
void tq_delete_tqrecicell();
void tq_new_tqspg();
void tq_delete_tqspg();
void tq_new_tqresol();
void tq_delete_tqresol();
void tq_new_tqrefreject();
void tq_delete_tqrefreject();
void tq_new_tqasu();
void tq_delete_tqasu();
// Returns a new empty atom-type name hash; stores it nowhere.
tqatformfacthash* tq_new_tqatformfacthash();
void tq_delete_tqatformfacthash(tqatformfacthash* h);
void tq_new_atfrmfactbase();
void tq_delete_atfrmfactbase();
void tq_new_ioafrmfact();
void tq_delete_ioafrmfact();
void tq_new_molformfact();
void tq_delete_molformfact();
void tq_new_tqgrid();
void tq_delete_tqgrid();
void tq_new_tqsubgrid();
void tq_delete_tqsubgrid();
void tq_new_tqboundary();
void tq_delete_tqboundary();
void tq_new_tqualist();
void tq_delete_tqualist();
void tq_new_tqradcut();
void tq_delete_tqradcut();
void tq_new_tqexptab();
void tq_delete_tqexptab();
void tq_new_tqelecden();
void tq_delete_tqelecden();
void tq_new_tqmap();
void tq_delete_tqmap();
void tq_new_tqomitmap();
void tq_delete_tqomitmap();
void tq_new_tqsincostab();
void tq_delete_tqsincostab();
void tq_new_tqweight();
void tq_delete_tqweight();
void tq_new_tqcross();
void tq_delete_tqcross();
void tq_new_tqsolvent();
void tq_delete_tqsolvent();
void tq_new_tqscale();
void tq_delete_tqscale();
void tq_new_tqprobint();
void tq_delete_tqprobint();
void tq_new_tqml();
void tq_delete_tqml();
void tq_new_tqhesstab();
void tq_delete_tqhesstab();
void tq_new_tqtargetfunc();
void tq_delete_tqtargetfunc();
void tq_new_tqrealtarget();
void tq_delete_tqrealtarget();

// Root-slot records of other subsystems, created by the engine root.
void tq_new_tqwater();
void tq_delete_tqwater();
void tq_new_tqminimizer();
void tq_delete_tqminimizer();
void tq_new_tqminparm();
void tq_delete_tqminparm();
void tq_new_tqwilson();
void tq_delete_tqwilson();
