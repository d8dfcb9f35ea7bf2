// Times the whole-cell bulk-solvent mask (atom spheres and the shrink step)
// on one model table, on a fresh engine per run, and prints one JSON line per
// run on standard error: the grid, the solvent percentage and the seconds.
//
// Usage: bench_mask TABLE SPACEGROUP A B C ALPHA BETA GAMMA RESOLUTION [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"

namespace {
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(stderr, "Usage: %s TABLE SPACEGROUP A B C ALPHA BETA GAMMA RESOLUTION [RUNS]\n",
                 argv[0]);
    return 1;
  }
  const int runs = argc > 10 ? std::atoi(argv[10]) : 5;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  model_table table;
  std::string error;
  if (!read_model_table(argv[1], table, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string setup = std::string("XMOL\nHYDR NO\nXEND\nXCRY\nSPGN ") + argv[2] + "\nCELL " +
                            argv[3] + " " + argv[4] + " " + argv[5] + " " + argv[6] + " " +
                            argv[7] + " " + argv[8] + "\nRESO " + argv[9] + "\nXEND\nXGRI\nXEND\n";
  for (int r = 0; r < runs; ++r) {
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    add_model_table(table);
    std::string section;
    for (std::size_t at = 0; at < setup.size();) {
      const std::size_t nl = setup.find('\n', at);
      section += setup.substr(at, nl - at + 1);
      if (setup.compare(at, 4, "XEND") == 0) {
        tq_run_section_job(section);
        section.clear();
      }
      at = nl + 1;
    }
    tqgrid* g = tq_get_tqgrid();
    char*** mask = tq_new_3d_char_array(g->nz, g->ny, g->nx, "bench_mask");
    const double t0 = now();
    tq_calc_cell_mask(mask);
    const double t1 = now();
    tq_free_3d_char_array(mask);
    std::fprintf(stderr,
                 "{\"run\": %d, \"atoms\": %d, \"grid\": [%d, %d, %d], \"solvent_percent\": %.3f, "
                 "\"mask_s\": %.4f}\n",
                 r, tq_get_molsys()->natom, g->nx, g->ny, g->nz, tq_get_tqharvest()->sol_vol_ratio,
                 t1 - t0);
  }
  tq_shutdown_tolvek();
  return 0;
}
