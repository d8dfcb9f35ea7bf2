// Definitions private to the core: the containers' slot layout and the
// parser and memory-monitor records.
#pragma once

#include "core/core.hpp"

// Container definitions: slots in creation order.
struct xmolsys {
  molsys* molsys_slot = nullptr;
  tqatomb* tqatomb_slot = nullptr;
  tqatomocc* tqatomocc_slot = nullptr;
  tqsyspart* tqsyspart_slot = nullptr;
  tqmodel* tqmodel_slot = nullptr;
};
struct refsys {
  tqxcry* tqxcry_slot = nullptr;
  xmolformfact* xmolformfact_slot = nullptr;
  tqfft* tqfft_slot = nullptr;
  xgrid* xgrid_slot = nullptr;
  xdensity* xdensity_slot = nullptr;
  tqstructfact* tqstructfact_slot = nullptr;
  tqrfactor* tqrfactor_slot = nullptr;
  xtarget* xtarget_slot = nullptr;
};
struct tqxcry {
  tqrefdata* tqrefdata_slot = nullptr;
  tqcell* tqcell_slot = nullptr;
  tqrecicell* tqrecicell_slot = nullptr;
  tqspg* tqspg_slot = nullptr;
  tqresol* tqresol_slot = nullptr;
  tqrefreject* tqrefreject_slot = nullptr;
  tqasu* tqasu_slot = nullptr;
};
struct xmolformfact {
  tqatformfacthash* tqatformfacthash5_slot = nullptr;
  tqatformfacthash* tqatformfacthash2_slot = nullptr;
  atfrmfactbase* atfrmfactbase_slot = nullptr;
  ioafrmfact* ioafrmfact_slot = nullptr;
  molformfact* molformfact_slot = nullptr;
};
struct xgrid {
  tqgrid* tqgrid_slot = nullptr;
  tqsubgrid* tqsubgrid_slot = nullptr;
  tqboundary* tqboundary_slot = nullptr;
};
struct xdensity {
  tqualist* tqualist_slot = nullptr;
  tqradcut* tqradcut_slot = nullptr;
  tqexptab* tqexptab_slot = nullptr;
  tqelecden* tqelecden_slot = nullptr;
  tqmap* tqmap_slot = nullptr;
  tqomitmap* tqomitmap_slot = nullptr;
  tqsincostab* tqsincostab_slot = nullptr;
};
struct xtarget {
  tqweight* tqweight_slot = nullptr;
  tqcross* tqcross_slot = nullptr;
  tqsolvent* tqsolvent_slot = nullptr;
  tqscale* tqscale_slot = nullptr;
  tqprobint* tqprobint_slot = nullptr;
  tqml* tqml_slot = nullptr;
  tqhesstab* tqhesstab_slot = nullptr;
  tqtargetfunc* tqtargetfunc_slot = nullptr;
  tqrealtarget* tqrealtarget_slot = nullptr;
};

// The section-script parser. Lines and the current command are held in
// std::string so no script text is ever cut or overflows a buffer.
struct tqparser {
  int ntextlines = 0;
  std::vector<std::string> textlines;
  int startlineindex = 0;
  int cursor = 0;          // 1-based last line consumed by command assembly
  int cmd_first_line = 0;  // 1-based first line of the current command
  std::string cmdline;     // the current command, less what was taken
  std::string workbuf;     // last word or value taken
};

// Teardown in progress: a fatal error raised now must not tear down again.
bool tq_teardown_running();
