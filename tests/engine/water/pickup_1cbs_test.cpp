// Water pick-up on 1cbs without its waters, run in-process: the peak search on
// the engine's own written map against numpy, the sub-grid FFT mode against
// the whole grid, and a host's exclude list that the added waters outgrow.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "water/water.hpp"
#include "water_test_util.hpp"

namespace {

// 1cbs without waters, 1cbs_map.mtz FP, all atoms with bulk solvent, scaled;
// `fft` is an optional XFFT section.
void setup_1cbs(const std::string& fft = "") {
  add_test_model("water/1cbs_nowat.table");
  captured([&] {
    run_sections(cbs_crystal_section() + fft +
                 "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
                 "XTAR\nTYPE LSF\nXEND\nXOVE\nPARA bscale aniso mini newton\nXEND\n");
  });
}

struct water_site {
  double x, y, z, h;
};

std::vector<water_site> placed_waters() {
  const tqwater* w = tq_get_tqwater();
  std::vector<water_site> out;
  for (int q = 0; q < w->nwater; ++q) out.push_back({w->xw[q], w->yw[q], w->zw[q], w->peak[q]});
  return out;
}

struct ref_peak {
  int i, j, k;
  double x, y, z, h;
  bool doubtful;
};

// numpy's peaks of a CCP4 map (map_peaks_check.py); false when python3,
// gemmi or numpy is missing.
bool numpy_peaks(const std::string& path, double thr_rms, double* threshold,
                 std::vector<ref_peak>& peaks) {
  const std::string cmd = "/usr/bin/python3 " TEST_ENGINE_DIR "/water/map_peaks_check.py " + path +
                          " " + std::to_string(thr_rms);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
  if (pclose(p) != 0) return false;
  std::istringstream in(text);
  std::string key;
  int n = -1;
  in >> key >> *threshold >> key >> n;
  for (std::string line; n > 0 && std::getline(in, line);) {
    if (line.empty()) continue;
    std::istringstream w(line);
    ref_peak r{};
    std::string mark;
    w >> r.i >> r.j >> r.k >> r.x >> r.y >> r.z >> r.h >> mark;
    r.doubtful = mark == "?";
    peaks.push_back(r);
  }
  return static_cast<int>(peaks.size()) == n;
}

using WaterPickup1cbs = EngineTest;

// The search's full peak list (every peak above the threshold, as the ligand
// screen asks for it) on the water map XWAT wrote, against numpy's strict
// maxima and parabolas on the file: the same grid points, positions within
// 0.01 A; and every placed water is one of numpy's peaks.
TEST_F(WaterPickup1cbs, PeakSearchOnTheWrittenMapEqualsNumpy) {
  setup_1cbs();
  const std::string path = testing::TempDir() + "water_peaks_1cbs.ccp4";
  captured([&] {
    run_sections("XWAT\nPARA NPEAK 150 THRE 3.0\nADD\nWRIT CCP4 FILE \"" + path + "\"\nXEND\n");
  });
  const std::vector<water_site> waters = placed_waters();
  ASSERT_GT(waters.size(), 100u);

  double threshold = 0.0;
  std::vector<ref_peak> ref;
  if (!numpy_peaks(path, 3.0, &threshold, ref)) GTEST_SKIP() << "python3 with gemmi and numpy";
  std::remove(path.c_str());

  // The map is still the water map; the list of every peak above threshold.
  tq_get_tqwater()->ligscreen = 1;
  int *ig, *jg, *kg, *nbl, *nbh, n = 0;
  double *xc, *yc, *zc, *ed;
  captured([&] { tq_search_peaks_on_map(&ig, &jg, &kg, &xc, &yc, &zc, &ed, &n, &nbl, &nbh); });
  std::printf("engine peaks %d, numpy peaks %zu (threshold %.6g)\n", n, ref.size(), threshold);
  ASSERT_GT(n, 300);

  std::vector<bool> matched(ref.size(), false);
  int doubtful_unmatched = 0;
  for (int q = 0; q < n; ++q) {
    std::size_t r = 0;
    while (r < ref.size() && !(ref[r].i == ig[q] && ref[r].j == jg[q] && ref[r].k == kg[q])) ++r;
    if (r == ref.size()) {
      ADD_FAILURE() << "engine peak at grid " << ig[q] << " " << jg[q] << " " << kg[q] << " height "
                    << ed[q] << " is not numpy's";
      continue;
    }
    matched[r] = true;
    EXPECT_NEAR(xc[q], ref[r].x, 0.01) << "peak " << q;
    EXPECT_NEAR(yc[q], ref[r].y, 0.01) << "peak " << q;
    EXPECT_NEAR(zc[q], ref[r].z, 0.01) << "peak " << q;
    EXPECT_NEAR(ed[q], ref[r].h, 1e-5 * std::fabs(ref[r].h)) << "peak " << q;
  }
  for (std::size_t r = 0; r < ref.size(); ++r) {
    if (matched[r]) continue;
    if (ref[r].doubtful) {
      ++doubtful_unmatched;
      continue;
    }
    ADD_FAILURE() << "numpy peak at grid " << ref[r].i << " " << ref[r].j << " " << ref[r].k
                  << " height " << ref[r].h << " was not found";
  }
  std::printf("numpy points within rounding of a verdict, not engine peaks: %d\n",
              doubtful_unmatched);
  EXPECT_LE(doubtful_unmatched, 10);
  for (const water_site& w : waters) {
    bool found = false;
    for (const ref_peak& r : ref)
      found |= std::fabs(w.x - r.x) <= 0.01 && std::fabs(w.y - r.y) <= 0.01 &&
               std::fabs(w.z - r.z) <= 0.01;
    EXPECT_TRUE(found) << "placed water " << w.x << " " << w.y << " " << w.z;
  }
  for (int** a : {&ig, &jg, &kg, &nbl, &nbh}) tq_free_array(*a);
  for (double** a : {&xc, &yc, &zc, &ed}) tq_free_array(*a);
}

// The same pick-up with the FFT grid cut into sub-grids under a memory budget
// (XFFT MEMORY): the same waters, in the same order, as on the whole grid.
TEST_F(WaterPickup1cbs, SubGridModeGivesTheWholeGridWaters) {
  std::vector<water_site> got[2];
  for (int mode = 0; mode < 2; ++mode) {
    if (mode == 1) {
      tq_shutdown_tolvek();
      tq_renew_tolvek();
    }
    setup_1cbs(mode == 0 ? "" : "XFFT\nMEMORY 2\nXEND\n");
    captured([] { run_sections("XWAT\nPARA NPEAK 150 THRE 3.0\nADD\nXEND\n"); });
    const tqsubgrid* sg = tq_get_tqsubgrid();
    EXPECT_EQ(sg->whole_grid, mode == 0 ? 1 : 0);
    if (mode == 1) {
      EXPECT_GT(sg->nsubz, 1);
    }
    got[mode] = placed_waters();
  }
  ASSERT_GT(got[0].size(), 100u);
  ASSERT_EQ(got[1].size(), got[0].size());
  double worst = 0.0;
  for (std::size_t q = 0; q < got[0].size(); ++q) {
    const water_site &a = got[0][q], &b = got[1][q];
    worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y, a.z - b.z));
    EXPECT_NEAR(a.h, b.h, 1e-5 * std::fabs(a.h)) << "water " << q;
  }
  std::printf("largest shift between the modes: %.3g A\n", worst);
  EXPECT_LE(worst, 1e-4);
}

// A host's exclude list holds one flag per atom of the model it was made for.
// Waters added after it are past its end: they are not left out, and the
// density code reads no further than the list (under ASan a read past it
// stops the test). The atoms on the list stay left out.
TEST_F(WaterPickup1cbs, ExcludeListEndsBeforeTheAddedWaters) {
  setup_1cbs();
  const molsys* ms = tq_get_molsys();
  const int before = ms->natom;
  std::vector<int> list;
  for (int a = 0; a < 100; ++a) list.push_back(a);
  tq_create_exclude_atom_list(static_cast<int>(list.size()), list.data());
  EXPECT_EQ(tq_get_tqmap()->nexcluded_atoms, before);

  captured([] { run_sections("XWAT\nPARA NPEAK 40 THRE 3.0\nADD\nXEND\n"); });
  ASSERT_EQ(tq_get_tqwater()->nwater, 40);
  ASSERT_EQ(ms->natom, before + 40);
  EXPECT_EQ(tq_get_tqmap()->nexcluded_atoms, before);
  // The model's own density: u = 0, v = -1 gives Fc.
  captured([] {
    run_sections(
        "XMAP\nMAPDEF generated with amplitude calc phase calc\n"
        "PARAM type unweighted u 0 v -1\nEXTENT unit\nGENERATE\nXEND\n");
  });
  auto sample = [](double x, double y, double z) {
    const double step = 1.0;
    const int one = 1;
    double v = 0.0;
    tq_get_pdbgrid_map_density(&x, &y, &z, &step, &one, &one, &one, &v);
    return v;
  };
  auto mean_at = [&](const std::vector<int>& atoms) {
    double s = 0.0;
    for (int i : atoms) s += sample(ms->coord->x[i], ms->coord->y[i], ms->coord->z[i]);
    return s / static_cast<double>(atoms.size());
  };
  std::vector<int> left_out, kept, waters;
  for (int a = 0; a < 100; ++a) left_out.push_back(ms->imapper[a]);
  for (int a = 500; a < 600; ++a) kept.push_back(ms->imapper[a]);
  for (int i = before; i < ms->natom; ++i) waters.push_back(i);
  const double d_left = mean_at(left_out), d_kept = mean_at(kept), d_water = mean_at(waters);
  std::printf("model density at left-out atoms %.3f, kept atoms %.3f, added waters %.3f\n", d_left,
              d_kept, d_water);
  EXPECT_LT(d_left, 0.3 * d_kept);
  EXPECT_GT(d_water, 0.5 * d_kept);
  tq_delete_exclude_atom_list();
  EXPECT_EQ(tq_get_tqmap()->nexcluded_atoms, 0);
}

}  // namespace
