// The viewer-side driver: a molecular viewer that hosts the engine hands over
// one molecule as per-atom arrays with the crystal, the reflection file and
// the map settings; the driver makes the molecule the engine's input model
// and runs the twelve section scripts that fit the model to the data and
// write the sigmaA map, ending with the engine torn down.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assembly/assembly.hpp"
#include "core/script_words.hpp"

namespace {

// Routine name put at the head of the driver's own failure messages; the script builder prints
// nothing and returns its problem as text.
const char* const kWho = "tolvek_veyla_driver():";

// Fixed notation with six decimals, never an exponent: 0.33 becomes 0.330000, and a magnitude
// below 0.0000005 is written as zero.
std::string f6(double v) {
  return tq_format("%f", v);
}

}  // namespace

// Returns an empty string on success and otherwise the first problem found. All checks come before
// the first script is added, so after a failure out is empty rather than half filled.
std::string tq_build_veyla_scripts(const tq_veyla_job& job,
                                   std::vector<std::vector<std::string>>& out) {
  out.clear();
  // Indexed by the format code, which starts at 1, so 2 picks mtz; entry 0 is only a filler the
  // range check below keeps out of reach.
  static const char* const formats[4] = {nullptr, "cns", "mtz", "cif"};
  if (job.reflection_format < 1 || job.reflection_format > 3)
    return "unknown reflection format " + std::to_string(job.reflection_format);
  // The problems are listed in order and the first non-empty one is returned. The map file name is
  // examined only for map types 1 and 2, because no other type puts it into a script.
  for (const std::string& e :
       {tq_script_space_group_problem(job.space_group),
        tq_script_file_name_problem("reflection file name", job.reflection_file),
        job.map_type == 1 || job.map_type == 2 ? tq_script_file_name_problem("map file name", job.map_file)
                                               : std::string()})
    if (!e.empty()) return e;

  const double* c = job.cell;
  out.push_back({"xcry\n", "spgname " + job.space_group + "\n",
                 "cell " + f6(c[0]) + " " + f6(c[1]) + " " + f6(c[2]) + " " + f6(c[3]) + " " +
                     f6(c[4]) + " " + f6(c[5]) + "\n",
                 "reso " + f6(job.reso_high) + " " + f6(job.reso_low) + "\n",
                 std::string("read refl ") + formats[job.reflection_format] + " file \"" +
                     job.reflection_file + "\" coid FOBS SIGF TEST\n",
                 "xend\n"});
  out.push_back({"xmol\n", "hydrogen no\n", "xend\n"});
  out.push_back({"xtarget\n", "type MLF\n", "weight wener 0.0 wrefl 1.0\n", "xend\n"});
  out.push_back({"xmlf\n", "param method bin ncyc 3 mini newton dataset work\n", "xend\n"});
  out.push_back({"xpartition\n", "part 1 allatom\n", "part 2 bulk\n", "xend\n"});
  out.push_back({"xover\n",
                 "param mini newton bscale aniso babinet no ncyc 100 reso 6.000000 nrepeat 2\n",
                 "xend\n"});
  out.push_back({"xbulk\n", "param vdwp 1.400000 ionp 0.800000 rshr 1.400000\n", "xend\n"});
  out.push_back({"xgrid\n", "frac 0.330000\n", "xend\n"});
  out.push_back({"xcross\n", "input\n", "xend\n"});
  out.push_back({"xfft\n", "memory 400.000000\n", "xend\n"});
  // Built apart from the others because its write line is optional: map type 1 writes a cns file,
  // 2 a ccp4 file, and with any other value the map is generated but not written.
  std::vector<std::string> xmap = {"xmap\n",
                                   "param type sigmaa u " + f6(job.u) + " v " + f6(job.v) +
                                       " scale yes cushion " + f6(job.cushion) + "\n",
                                   "extent model\n", "generate\n"};
  if (job.map_type == 1) xmap.push_back("write  cns form file \"" + job.map_file + "\"\n");
  if (job.map_type == 2) xmap.push_back("write ccp4 file \"" + job.map_file + "\"\n");
  xmap.push_back("xend\n");
  out.push_back(xmap);
  // Has to stay last: XTER shuts the engine down, and the records the earlier sections filled go
  // with it.
  out.push_back({"xter\n", "xend\n"});
  return "";
}

extern "C" void tolvek_veyla_driver(int natom, const double* x, const double* y, const double* z,
                                    const double* b, const double* occ, const int* formal_charge,
                                    const int* atomic_number, const double* vdw_radius,
                                    const int* water_flag, const int* ion_flag,
                                    const char* space_group, const double* cell, double reso_high,
                                    double reso_low, const char* reflection_file,
                                    int reflection_format, double u, double v, double cushion,
                                    const char* map_file, int map_type) {
  // Building a std::string from a null pointer is undefined, so a null from the host becomes an
  // empty string and goes through the builder's checks.
  auto str = [](const char* s) { return std::string(s ? s : ""); };
  if (reflection_format < 1 || reflection_format > 3) {
    // The host learns of a format it cannot use at once; nothing has run.
    std::printf("Unknow reflection format: %d\n", reflection_format);
    std::fflush(stdout);
    std::exit(1);
  }
  tq_veyla_job job;
  job.space_group = str(space_group);
  // A null cell is filled with zeros only so that the builder can run; the test after it turns the
  // job away.
  for (int i = 0; i < 6; ++i) job.cell[i] = cell ? cell[i] : 0.0;
  job.reso_high = reso_high;
  job.reso_low = reso_low;
  job.reflection_file = str(reflection_file);
  job.reflection_format = reflection_format;
  job.u = u;
  job.v = v;
  job.cushion = cushion;
  job.map_file = str(map_file);
  job.map_type = map_type;
  std::vector<std::vector<std::string>> scripts;
  std::string err = tq_build_veyla_scripts(job, scripts);
  // Each later test runs only while err is empty, so the host sees the first problem. Up to
  // tq_fail, which does not return, the engine has not been touched.
  if (err.empty() && !cell) err = "no cell given";
  if (err.empty() && natom <= 0)
    err = "a molecule needs at least one atom, not " + std::to_string(natom);
  if (err.empty() && (!x || !y || !z || !b || !occ || !formal_charge || !atomic_number ||
                      !vdw_radius || !water_flag || !ion_flag))
    err = "a per-atom array is missing";
  if (!err.empty()) tq_fail(kWho, "%s\n", err.c_str());

  // An engine that is already up is kept with its settings, and its debug level is left alone;
  // only a new one gets level 0.
  if (!tq_tolvek_exists()) {
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
  }
  // The atoms go in before the scripts run, since the xmol script names no coordinate file. Note
  // that the radii come after the two flag arrays here, unlike in the driver's own parameter list.
  tq_clear_tqmodel();
  tq_need(tq_get_tqmodel(), kWho, "xmodel object has not been created yet.\n");
  tq_add_xmodel_piece(natom, x, y, z, b, occ, formal_charge, atomic_number, water_flag, ion_flag,
                      vdw_radius, nullptr, nullptr);
  // The final script removes the engine, so the next call from the host finds none and builds a
  // new one.
  for (const auto& s : scripts) tq_run_section_job(s);
  std::fflush(stdout);
}
