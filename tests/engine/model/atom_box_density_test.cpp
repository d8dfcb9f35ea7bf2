// The density of one atom on a box for a host program: the crystal-grid box
// against gemmi's DensityCalculatorX of the atom alone (isotropic 1cbs atoms,
// anisotropic 6c83 atoms; tools/gen_host_map_refs.py), the orthogonal box,
// what the entries leave as they found it, and the atom numbers they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model_test_util.hpp"

namespace {

struct atom_box {
  std::string table;
  int number = 0;
  int box[6] = {0, 0, 0, 0, 0, 0};  // x0 x1 y0 y1 z0 z1, ends excluded
  std::vector<double> values;
};

std::vector<atom_box> read_boxes() {
  std::vector<atom_box> out;
  std::ifstream in(std::string(TEST_DATA_DIR) + "/maps/generated/atom_box_density.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    std::string key;
    w >> key;
    if (key == "atom") {
      out.emplace_back();
      w >> out.back().table >> out.back().number;
    } else if (key == "box") {
      for (int& v : out.back().box) w >> v;
    } else {
      out.back().values.push_back(std::stod(key));
    }
  }
  return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

class AtomBoxDensity : public EngineTest {
 protected:
  // The model of `table` in its cell on gemmi's grid, with the radii of
  // ECUT 1e-5 and an overall B0 (which the crystal-grid entry leaves out).
  void setup(const std::string& table) {
    const bool is_1cbs = table == "1cbs.table";
    load_table(model_data(table));
    const std::string crystal =
        is_1cbs ? "SPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 99\n"
                : "SPGN P 1\nCELL 63.047 69.916 173.718 90 90 90\nRESO 2.0 99\n";
    const std::string grid = is_1cbs ? "NGRI NX 64 NY 64 NZ 96\n" : "NGRI NX 64 NY 72 NZ 180\n";
    captured([&] {
      run_sections("XCRY\n" + crystal +
                   "XEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
                   "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXCUT\nPARA ECUT 1e-5\nXEND\n"
                   "XGRI\n" +
                   grid + "XEND\nXFFT\nXEND\n");
      tq_run_atfrmfactbase_checker();
      tq_make_molformfact();
      tq_run_tqexptab_checker();
      tq_calc_tqradcut();
    });
    tq_get_tqatomb()->B0 = 15.0;
  }
};

std::vector<double> paint(const atom_box& c, int times = 1) {
  const int* b = c.box;
  std::vector<double> out(c.values.size(), 0.0);
  const int xf = b[0] + 1, yf = b[2] + 1, zf = b[4] + 1;
  for (int t = 0; t < times; ++t)
    tq_fcalc_eleden_atom(&c.number, &xf, &b[1], &yf, &b[3], &zf, &b[5], out.data());
  return out;
}

// Each atom's box correlates with gemmi's density of the atom alone, on the
// same scale; the entry adds to the array and puts B0 back.
TEST_F(AtomBoxDensity, CrystalGridBoxMatchesGemmi) {
  const auto boxes = read_boxes();
  ASSERT_EQ(boxes.size(), 6u);
  std::string current;
  for (const auto& c : boxes) {
    if (c.table != current) {
      if (!current.empty()) {
        tq_shutdown_tolvek();
        tq_renew_tolvek();
        tq_set_verbsys_debug(0);
      }
      setup(c.table);
      current = c.table;
    }
    ASSERT_EQ(c.values.size(), static_cast<size_t>(c.box[1] - c.box[0]) * (c.box[3] - c.box[2]) *
                                   (c.box[5] - c.box[4]));
    const auto got = paint(c);
    double sum_got = 0, sum_want = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      sum_got += got[i];
      sum_want += c.values[i];
    }
    EXPECT_GE(correlation(got, c.values), 0.9999) << c.table << " atom " << c.number;
    EXPECT_NEAR(sum_got / sum_want, 1.0, 1e-3) << c.table << " atom " << c.number;
    EXPECT_EQ(tq_get_tqatomb()->B0, 15.0);
    const auto twice = paint(c, 2);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(twice[i], 2.0 * got[i]);
  }
}

// The box clips the atom's sphere: a box beside it stays untouched, and a
// part of the box gets exactly the part of the whole box's values.
TEST_F(AtomBoxDensity, BoxClipsTheSphere) {
  setup("1cbs.table");
  const auto boxes = read_boxes();
  const atom_box& c = boxes.front();
  const auto whole = paint(c);
  atom_box part = c;
  part.box[0] += 4;
  part.box[3] -= 3;
  const auto cut = paint(part);
  const int nx = c.box[1] - c.box[0], ny = c.box[3] - c.box[2];
  const int px = part.box[1] - part.box[0], py = part.box[3] - part.box[2];
  for (int z = part.box[4]; z < part.box[5]; ++z)
    for (int y = part.box[2]; y < part.box[3]; ++y)
      for (int x = part.box[0]; x < part.box[1]; ++x)
        ASSERT_EQ(cut[((z - part.box[4]) * py + (y - part.box[2])) * px + (x - part.box[0])],
                  whole[((z - c.box[4]) * ny + (y - c.box[2])) * nx + (x - c.box[0])]);
  atom_box away = c;
  away.box[0] += 40;
  away.box[1] += 40;
  const int xf = away.box[0] + 1, yf = away.box[2] + 1, zf = away.box[4] + 1;
  std::vector<double> out(c.values.size(), 7.0);
  tq_fcalc_eleden_atom(&away.number, &xf, &away.box[1], &yf, &away.box[3], &zf, &away.box[5],
                       out.data());
  for (double v : out) ASSERT_EQ(v, 7.0);
}

// The orthogonal box: with the atom's own B it is the crystal-grid box of an
// orthogonal cell divided by the occupancy (to a step of the exponential
// table); an extra B replaces the atom's B.
TEST_F(AtomBoxDensity, OrthogonalBox) {
  setup("1cbs.table");
  const auto boxes = read_boxes();
  const atom_box& c = boxes.front();
  tq_get_tqatomb()->B0 = 0.0;
  const auto grid = paint(c);
  const tqgrid* g = tq_get_tqgrid();
  const molsys* ms = tq_get_molsys();
  const int i = ms->imapper[c.number - 1];
  const double occ = tq_get_tqatomocc()->occupancy[i];
  const double x = ms->coord->x[i], y = ms->coord->y[i], z = ms->coord->z[i];
  const int n[3] = {c.box[1] - c.box[0], c.box[3] - c.box[2], c.box[5] - c.box[4]};
  const double ox = c.box[0] * g->sx, oy = c.box[2] * g->sy, oz = c.box[4] * g->sz;
  std::vector<double> out(grid.size(), 0.0);
  double extra = 0.0;
  pl_fcalc_eleden_atom(&c.number, &x, &y, &z, &n[0], &n[1], &n[2], &g->sx, &g->sy, &g->sz, &ox, &oy,
                       &oz, &extra, out.data());
  double top = 0;
  for (double v : grid) top = std::max(top, v);
  for (size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k] * occ, grid[k], 2e-4 * top) << k;

  // Extra B 40 alone: the same as the atom's B set to 40.
  const int slot = tq_get_tqatomb()->b_slot[i];
  extra = 40.0;
  std::fill(out.begin(), out.end(), 0.0);
  pl_fcalc_eleden_atom(&c.number, &x, &y, &z, &n[0], &n[1], &n[2], &g->sx, &g->sy, &g->sz, &ox, &oy,
                       &oz, &extra, out.data());
  tq_get_tqatomb()->b_list[slot] = 40.0;
  std::vector<double> own(out.size(), 0.0);
  double zero = 0.0;
  pl_fcalc_eleden_atom(&c.number, &x, &y, &z, &n[0], &n[1], &n[2], &g->sx, &g->sy, &g->sz, &ox, &oy,
                       &oz, &zero, own.data());
  EXPECT_EQ(out, own);
  EXPECT_NE(out, std::vector<double>(out.size(), 0.0));
}

// Atom numbers outside the model (from 1) stop both entries.
TEST_F(AtomBoxDensity, RefusesAtomsOutsideTheModel) {
  setup("1cbs.table");
  const int nmodel = tq_get_molsys()->origmolsys->natom;
  const std::string range = "atoms 1 to " + std::to_string(nmodel);
  double out[8] = {0};
  const int one = 1, two = 2;
  const double p = 1.0, s = 0.5, zero = 0.0;
  for (const int number : {0, nmodel + 1, -5}) {
    const std::string msg =
        "Atom number " + std::to_string(number) + " is outside the model: " + range;
    EXPECT_FATAL(tq_fcalc_eleden_atom(&number, &one, &two, &one, &two, &one, &two, out),
                 "tq_fcalc_eleden_atom\\(\\):\n" + msg);
    EXPECT_FATAL(pl_fcalc_eleden_atom(&number, &p, &p, &p, &two, &two, &two, &s, &s, &s, &zero,
                                      &zero, &zero, &zero, out),
                 "pl_fcalc_eleden_atom\\(\\):\n" + msg);
  }
}

}  // namespace
