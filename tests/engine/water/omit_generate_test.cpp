// The real-space omit generator beside the map generation it repeats: every
// box of a composite against a map made afresh with that box left out, and
// the state it leaves for the maps that follow (a host's exclude list, the
// bulk solvent of the unkicked model).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "maps/maps.hpp"
#include "model/model.hpp"
#include "target/target.hpp"
#include "water/water.hpp"
#include "water_test_util.hpp"

namespace {

using OmitGenerator = EngineTest;

// 1cbs at 3 A (a small grid) with a bulk-solvent partition (47 % of the
// cell is solvent) and an isotropic overall scale.
void add_cbs_with_solvent() {
  add_test_model("model/1cbs.table");
  run_sections(cbs_crystal_section("3.0") +
               "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
               "XTAR\nTYPE LSF\nXEND\nXOVE\nPARA bscale iso mini newton\nXEND\n");
}

// The map tqmap holds, flattened.
std::vector<double> held_map() {
  const tqmap* m = tq_get_tqmap();
  if (!m->map) return {};
  const std::size_t n = static_cast<std::size_t>(m->map_dim[0]) * m->map_dim[1] * m->map_dim[2];
  return std::vector<double>(m->map[0][0], m->map[0][0] + n);
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

double largest_magnitude(const std::vector<double>& a) {
  double d = 0.0;
  for (double v : a) d = std::max(d, std::fabs(v));
  return d;
}

// The boxes of an unkicked composite with bulk solvent take the solvent's
// structure factors of the first map; each box must still equal a map made
// on its own with the solvent made again, over the box's points.
TEST_F(OmitGenerator, EveryBoxEqualsItsOwnMapWithTheSolventMadeAgain) {
  captured([] {
    add_cbs_with_solvent();
    run_sections("XOMI\nCOMP 20\nGENE\nXEND\n");
  });
  const tqomitmap* om = tq_get_tqomitmap();
  ASSERT_EQ(om->comp_count, 8);
  int lo[3], hi[3];
  double*** comp = composite_omit_map(lo, hi);
  ASSERT_NE(comp, nullptr);

  // The composite's maps all take the scale its first map fitted, and so do
  // these.
  tqmap* m = tq_get_tqmap();
  const molsys* ms = tq_get_molsys();
  const tqgrid* g = tq_get_tqgrid();
  const int n[3] = {g->nx, g->ny, g->nz};
  double worst = 0.0, top = 0.0;
  int points = 0;
  for (int b = 0; b < om->comp_count; ++b) {
    const int blo[3] = {om->comp_phased_x[b][0], om->comp_phased_y[b][0], om->comp_phased_z[b][0]};
    const int bhi[3] = {om->comp_phased_x[b][1], om->comp_phased_y[b][1], om->comp_phased_z[b][1]};
    m->excluded_atoms = tq_alloc_array<int>(ms->natom, "test_ex");
    m->nexcluded_atoms = ms->natom;
    std::fill(m->excluded_atoms, m->excluded_atoms + ms->natom, 0);
    set_excluded_atoms_from_vol(m->excluded_atoms, blo[0], bhi[0], blo[1], bhi[1], blo[2], bhi[2]);
    tq_get_tqstructfact()->recompute_fixed = 1;
    tq_get_tqtargetfunc()->update_bulksolvent = 1;
    captured([] { tq_generate_map(); });
    for (int z = blo[2]; z <= bhi[2]; ++z)
      for (int y = blo[1]; y <= bhi[1]; ++y)
        for (int x = blo[0]; x <= bhi[0]; ++x) {
          const double own =
              m->map[tq_wrap_index(z, n[2])][tq_wrap_index(y, n[1])][tq_wrap_index(x, n[0])];
          const double got = comp[z - lo[2]][y - lo[1]][x - lo[0]];
          worst = std::max(worst, std::fabs(own - got));
          top = std::max(top, std::fabs(own));
          ++points;
        }
    tq_free_array(m->excluded_atoms);
    m->nexcluded_atoms = 0;
    tq_free_tqmap_grid();
  }
  const int total = (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
  EXPECT_EQ(points, total);  // the boxes tile the composite volume
  EXPECT_GT(top, 0.0);
  EXPECT_LE(worst, 1e-12 * top) << "largest difference " << worst << " of " << top;
}

// A host's exclude list outlives XOMI GENE (which makes its own flags for the
// boxes), and the model map after it equals the one before it: the list is
// used again, and nothing of the last box or the last kicked trial
// (coordinates, the solvent made from them) is left behind.
TEST_F(OmitGenerator, HostExcludeListAndModelComeBackAfterGeneration) {
  const std::string map =
      "XMAP\nMAPDEF generated with amplitude calc phase calc\n"
      "PARAM type unweighted u 0 v -1\nEXTENT unit\nGENERATE\nXEND\n";
  const int list[] = {0, 1, 2, 3, 4, 5, 300, 301, 302};
  for (const char* kick : {"", "KICK NAVERAGE 2\n"}) {
    SCOPED_TRACE(*kick ? "kicked" : "unkicked");
    tq_renew_tolvek();
    captured([] { add_cbs_with_solvent(); });
    tq_create_exclude_atom_list(9, list);
    const tqmap* m = tq_get_tqmap();
    const std::vector<int> flags(m->excluded_atoms, m->excluded_atoms + m->nexcluded_atoms);
    // The first map also fits the scale, which the omit maps then keep.
    captured([&] { run_sections(map); });
    const std::vector<double> before = held_map();
    ASSERT_FALSE(before.empty());

    captured([&] { run_sections(std::string("XOMI\nCOMP 20\n") + kick + "GENE\nXEND\n"); });
    ASSERT_NE(tq_get_tqomitmap()->comp_map, nullptr);
    ASSERT_NE(m->excluded_atoms, nullptr);
    EXPECT_EQ(std::vector<int>(m->excluded_atoms, m->excluded_atoms + m->nexcluded_atoms), flags);

    captured([&] { run_sections(map); });
    const std::vector<double> after = held_map();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_LE(largest_difference(before, after), 1e-12 * largest_magnitude(before));
  }
}

}  // namespace
