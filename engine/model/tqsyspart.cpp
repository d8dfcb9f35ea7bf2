// Atom partitions.
#include "model/model.hpp"

#include <algorithm>
#include <cstdio>

#include "core/core.hpp"

void tq_new_tqsyspart() {
  if (tq_get_tqsyspart()) tq_delete_tqsyspart();
  tqsyspart* sp = tq_new_record<tqsyspart>("pnrp_sp");
  sp->water_part = 0;
  sp->solvent_part = -9999;
  tq_set_tqsyspart(sp);
}

void tq_delete_tqsyspart() {
  tqsyspart* sp = tq_get_tqsyspart();
  if (!sp) return;
  // The per-partition tables are walked with the length they were made with,
  // which a later change of npart cannot disturb (npart serves for tables
  // made without one).
  const int ntable = sp->ntable > 0 ? sp->ntable : sp->npart;
  if (sp->part_id) {
    for (int p = 0; p < ntable; ++p)
      if (sp->part_id[p]) xfree(sp->part_id[p]);
    xfree(sp->part_id);
    sp->part_id = nullptr;
  }
  if (sp->part_atoms) {
    for (int p = 0; p < ntable; ++p)
      if (sp->part_atoms[p]) xfree(sp->part_atoms[p]);
    xfree(sp->part_atoms);
    sp->part_atoms = nullptr;
  }
  if (sp->part_natom) xfree(sp->part_natom);
  if (sp->atom_part) xfree(sp->atom_part);
  tq_delete_record(sp);
  tq_set_tqsyspart(nullptr);
}

void tq_on_tqsyspart_solvent() {
  tqsyspart* sp = tq_get_tqsyspart();
  if (!sp)
    tq_fail("tq_on_tqsyspart_solvent():", "%s", " tqsyspart object has not been created yet \n");
  sp->solvent_part = 9999;
}

void tq_off_tqsyspart_solvent() {
  tqsyspart* sp = tq_get_tqsyspart();
  if (!sp)
    tq_fail("tq_off_tqsyspart_solvent():", "%s", " tqsyspart object has not been created yet \n");
  sp->solvent_part = -9999;
}

void tq_print_tqsyspart() {
  const tqsyspart* sp = tq_get_tqsyspart();
  if (!sp) return;
  std::printf("number of partition : %d \n", sp->npart);
  // Only the entries the tables were made with are read, whatever npart says.
  const int ntable = sp->ntable > 0 ? sp->ntable : sp->npart;
  const int n = sp->part_id && sp->part_natom ? std::min(sp->npart, ntable) : 0;
  for (int p = 0; p < n; ++p)
    std::printf("%s  %d  \n", sp->part_id[p] ? sp->part_id[p] : "", sp->part_natom[p]);
}
