// Times the engine's MTZ reader (file to format object) and the whole XCRY
// read-and-build on one file, N times in one process; prints each time.
// Usage: bench_mtz_read FILE [RUNS [--read-only]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "reflections/reflections.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 1;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const bool read_only = argc > 3 && std::string(argv[3]) == "--read-only";
  std::vector<double> read_times, xcry_times;
  // The engine prints as it reads; its output goes to /dev/null while timing.
  std::FILE* keep = std::freopen("/dev/null", "w", stdout);
  (void)keep;
  for (int r = 0; r < runs; ++r) {
    tq_renew_tolvek();
    mtzdata* obj = tq_alloc_mtzdata();
    auto t0 = std::chrono::steady_clock::now();
    tq_read_refdata_mtz_file(path.c_str(), obj);
    auto t1 = std::chrono::steady_clock::now();
    tq_free_mtzdata(obj);
    read_times.push_back(std::chrono::duration<double>(t1 - t0).count());
    if (read_only) {
      tq_shutdown_tolvek();
      continue;
    }
    t0 = std::chrono::steady_clock::now();
    tq_run_section_job(
        "XCRY\nSPGN P 21 21 21\nCELL 120 130 140\nREAD refl mtz file " + path +
        " coid FOBS=FP SIGF=SIGFP FOM TEST=FreeR_flag MAP_COEFFA=FWT MAP_COEFFP=PHWT\nXEND\n");
    t1 = std::chrono::steady_clock::now();
    xcry_times.push_back(std::chrono::duration<double>(t1 - t0).count());
    tq_shutdown_tolvek();
  }
  for (double t : read_times) std::fprintf(stderr, "engine_read %.6f\n", t);
  for (double t : xcry_times) std::fprintf(stderr, "engine_xcry %.6f\n", t);
  return 0;
}
