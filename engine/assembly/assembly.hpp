// The assembly layer, on top of every subsystem: the engine root and its
// record tree (the seven containers and the slots they hold), the creation and
// teardown orders of every subsystem's records, and the section runner with
// its dispatch table. Programs and tests include this header; no engine
// subsystem does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

// Containers: records of slots (layouts in engine/assembly/slot_table.hpp).
struct xmolsys;
struct refsys;
struct tqxcry;
struct xmolformfact;
struct xgrid;
struct xdensity;
struct xtarget;

// The one engine root. Slots are filled by their creators through the setters
// and read by everything else through the getters.
struct tolvek_system {
  void* workbuf = nullptr;  // 2048 bytes, tag "pnp_ms"; never read
  tqmemmonitor* memmonitor = nullptr;
  tqtimerfactory* timerfactory = nullptr;  // never filled
  tqparser* parser = nullptr;
  xmolsys* molsys_container = nullptr;
  refsys* refsys_container = nullptr;
  tqwater* water = nullptr;
  tqminimizer* minimizer = nullptr;
  tqminparm* minparm = nullptr;
  tqharvest* harvest = nullptr;
  tqverbsys* verbsys = nullptr;
  tqwilson* wilson = nullptr;
};

// Root life cycle (tq_shutdown_tolvek and tq_tolvek_exists are in core.hpp).
void tq_new_tolvek();
void tq_delete_tolvek();
void tq_renew_tolvek();
tolvek_system* tq_get_tolvek();
void tq_set_tolvek(tolvek_system* root);

// Root slots of the containers. With no root they print their name and stop.
xmolsys* tq_get_xmolsys();
tolvek_system* tq_set_xmolsys(xmolsys* p);
refsys* tq_get_refsys();
tolvek_system* tq_set_refsys(refsys* p);

// Container creators and destroyers: each builds (tears down) its subtree in
// slot order (teardown in reverse).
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

// Container slots held by containers. A missing parent container is fatal.
tqxcry* tq_get_tqxcry();
tqxcry* tq_set_tqxcry(tqxcry* p);
xmolformfact* tq_get_xmolformfact();
xmolformfact* tq_set_xmolformfact(xmolformfact* p);
xgrid* tq_get_xgrid();
xgrid* tq_set_xgrid(xgrid* p);
xdensity* tq_get_xdensity();
xdensity* tq_set_xdensity(xdensity* p);
xtarget* tq_get_xtarget();
xtarget* tq_set_xtarget(xtarget* p);

// Section scripts: runs one section (its lines, or a text split at LF, CR or
// CR LF line ends) through the parser and the dispatcher; lines after the
// section's XEND are dropped. `first_line` is the line number of the
// section's first line in the script it was cut from, so that messages name
// the script's lines (a text's lines are counted in that text).
void tq_run_section_job(const std::vector<std::string>& lines, int first_line = 1);
void tq_run_section_job(std::string_view script);
// Calls the controller of the current section word (dispatch table in
// engine/assembly/sections.cpp).
int tq_tolvek_ctrl();
// XTER: writes reflections on request, then tears the engine down.
int tq_xter_ctrl();

// Entries for a host program. The excluded-atom list of the map record: model
// atom numbers from 0 (refused outside the model), replacing any list before;
// creating it marks the structure factors, radii, bulk solvent, overall scale
// and likelihood fit for recomputation.
extern "C" void tq_create_exclude_atom_list(int count, const int* atoms);
extern "C" void tq_delete_exclude_atom_list();

// The viewer-side driver: one molecule (per-atom arrays, every atom
// isotropic) becomes the input model's only piece, then twelve section
// scripts run (crystal and reflections with the columns FOBS SIGF TEST, atom
// system, MLF target, likelihood fit, partitions, overall scaling, bulk
// solvent, grid, cross-validation, FFT, the sigmaA map with u, v and cushion
// over the model, termination). Reflection format 1 CNS, 2 MTZ, 3 mmCIF; any
// other prints "Unknow reflection format: N" and ends the process with status
// 1 before anything runs. Map type 1 writes a formatted CNS map, 2 a CCP4
// map, any other no file. File names go into the scripts quoted; a name
// holding a double quote or a control character is refused.
struct tq_veyla_job {
  std::string space_group;
  double cell[6] = {0, 0, 0, 0, 0, 0};
  double reso_high = 0;
  double reso_low = 0;
  std::string reflection_file;
  int reflection_format = 0;
  double u = 0, v = 0, cushion = 0;
  std::string map_file;
  int map_type = 0;
};
// The twelve scripts, one string per line (each ending in a newline); an
// empty text on success, else why the job is refused.
std::string tq_build_veyla_scripts(const tq_veyla_job& job,
                                   std::vector<std::vector<std::string>>& out);
extern "C" void tolvek_veyla_driver(int natom, const double* x, const double* y, const double* z,
                                    const double* b, const double* occ, const int* formal_charge,
                                    const int* atomic_number, const double* vdw_radius,
                                    const int* water_flag, const int* ion_flag,
                                    const char* space_group, const double* cell, double reso_high,
                                    double reso_low, const char* reflection_file,
                                    int reflection_format, double u, double v, double cushion,
                                    const char* map_file, int map_type);
