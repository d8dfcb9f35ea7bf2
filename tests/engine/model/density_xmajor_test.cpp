// The x-major density builds: the kernels paint the same values as the live
// [z][y][x] kernels into an [x][y][z] grid, the x-major partition map equals
// the live map transposed, and its sub-grids (interleaved on all three axes,
// one record each on scratch unit 10) are the interleaved pieces of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

// The live density of partition 0 ([z][y][x], flattened): fixed atoms, varying
// atoms, or both.
enum which_atoms { kAll, kFixedOnly };

std::vector<double> live_density(which_atoms which) {
  const tqgrid* g = tq_get_tqgrid();
  double*** f = tq_new_3d_double_array(g->nz, g->ny, g->nx, "test_ed");
  double*** v = tq_new_3d_double_array(g->nz, g->ny, g->nx, "test_ed");
  tq_calc_elec_den_map(-1, 0, -1, f);
  tq_calc_elec_den_map(0, 0, -1, v);
  std::vector<double> out(static_cast<std::size_t>(g->nz) * g->ny * g->nx);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = f[0][0][i] + (which == kAll ? v[0][0][i] : 0.0);
  tq_free_3d_double_array(f);
  tq_free_3d_double_array(v);
  return out;
}

// tqelecden's x-major grid, flattened [x][y][z].
std::vector<double> xmajor_grid() {
  const tqelecden* ed = tq_get_tqelecden();
  const std::size_t n = static_cast<std::size_t>(ed->nplane) * ed->nrow * ed->ncol;
  return std::vector<double>(ed->eden[0][0], ed->eden[0][0] + n);
}

// Largest |xmajor[x][y][z] - live[z][y][x]| over the grid, and the largest
// live value.
std::pair<double, double> transposed_difference(const std::vector<double>& xm,
                                                const std::vector<double>& live) {
  const tqgrid* g = tq_get_tqgrid();
  double diff = 0.0, top = 0.0;
  for (int z = 0; z < g->nz; ++z)
    for (int y = 0; y < g->ny; ++y)
      for (int x = 0; x < g->nx; ++x) {
        const double l = live[(static_cast<std::size_t>(z) * g->ny + y) * g->nx + x];
        const double m = xm[(static_cast<std::size_t>(x) * g->ny + y) * g->nz + z];
        diff = std::max(diff, std::fabs(m - l));
        top = std::max(top, std::fabs(l));
      }
  return {diff, top};
}

// Sub-grid mode with nsx x nsy x nsz pieces: the records on scratch unit 10,
// z offset fastest, are the pieces of the whole x-major grid `whole`, bit for
// bit; points of a piece beyond the grid stay 0.
void expect_subgrid_records(int part, int nsx, int nsy, int nsz, const std::vector<double>& whole) {
  const tqgrid* g = tq_get_tqgrid();
  tqsubgrid* sub = tq_get_tqsubgrid();
  const tqsubgrid keep = *sub;
  sub->whole_grid = 0;
  sub->nsubx = nsx;
  sub->nsuby = nsy;
  sub->nsubz = nsz;
  sub->ngx = (g->nx + nsx - 1) / nsx;
  sub->ngy = (g->ny + nsy - 1) / nsy;
  sub->ngz = (g->nz + nsz - 1) / nsz;
  const int gx = sub->ngx, gy = sub->ngy, gz = sub->ngz;
  tq_calc_elec_den_map_xmajor(part);
  const tqelecden* ed = tq_get_tqelecden();
  EXPECT_EQ(ed->nplane, gx);
  EXPECT_EQ(ed->ncol, gz);
  std::vector<double> rec(static_cast<std::size_t>(gx) * gy * gz);
  int record = 0;
  long differ = 0, nonzero = 0;
  for (int i = 0; i < nsx; ++i)
    for (int j = 0; j < nsy; ++j)
      for (int k = 0; k < nsz; ++k) {
        tq_scratch10_read(++record, static_cast<int>(rec.size()), rec.data());
        for (int a = 0; a < gx; ++a)
          for (int b = 0; b < gy; ++b)
            for (int c = 0; c < gz; ++c) {
              const int x = i + nsx * a, y = j + nsy * b, z = k + nsz * c;
              const bool in = x < g->nx && y < g->ny && z < g->nz;
              const double want =
                  in ? whole[(static_cast<std::size_t>(x) * g->ny + y) * g->nz + z] : 0.0;
              const double got = rec[(static_cast<std::size_t>(a) * gy + b) * gz + c];
              differ += got != want;
              nonzero += got != 0.0;
            }
      }
  EXPECT_EQ(differ, 0) << nsx << "x" << nsy << "x" << nsz;
  EXPECT_GT(nonzero, 0);
  EXPECT_FATAL(tq_scratch10_read(record + 1, static_cast<int>(rec.size()), rec.data()),
               "Record " + std::to_string(record + 1) + " of scratch unit 10 has not been written");
  *sub = keep;
}

class DensityXMajor : public EngineTest {
 protected:
  // 1yjp, isotropic, P 1 21 1 on 48 x 10 x 48 points.
  void setup_1yjp() {
    load_table(model_data("1yjp.table"));
    captured([] {
      run_sections(
          "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.5 99\nXEND\n"
          "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
          "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXCUT\nPARA ECUT 1e-5\nXEND\n"
          "XGRI\nNGRI NX 48 NY 10 NZ 48\nXEND\nXFFT\nXEND\n");
      prepare();
    });
  }
  // 40 anisotropic atoms of 6c83, P 1.
  void setup_6c83() {
    load_table(model_data("6c83a40.table"));
    captured([] {
      run_sections(
          "XCRY\nSPGN P 1\nCELL 63.047 69.916 173.718 90 90 90\nRESO 2.0 99\nXEND\n"
          "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
          "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXCUT\nPARA ECUT 1e-5\nXEND\n"
          "XGRI\nNGRI NX 64 NY 72 NZ 180\nXEND\nXFFT\nXEND\n");
      prepare();
    });
  }
  static void prepare() {
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    tq_run_tqexptab_checker();
    tq_calc_tqradcut();
  }
};

// Isotropic atoms: the x-major map is the live map transposed, and every
// sub-grid split (uneven ones pad with zeros) gives its pieces.
TEST_F(DensityXMajor, IsotropicMapIsTheLiveMapTransposed) {
  setup_1yjp();
  const auto live = live_density(kAll);
  tq_calc_elec_den_map_xmajor(0);
  const auto whole = xmajor_grid();
  const auto [diff, top] = transposed_difference(whole, live);
  ASSERT_GT(top, 1.0);
  EXPECT_LE(diff, 1e-12 * top);
  for (const auto& s : {std::array<int, 3>{2, 1, 3}, std::array<int, 3>{3, 3, 5}})
    expect_subgrid_records(0, s[0], s[1], s[2], whole);
  // The whole grid again after sub-grid mode: the grid is remade at full size.
  tq_calc_elec_den_map_xmajor(0);
  EXPECT_EQ(xmajor_grid(), whole);
}

// Anisotropic atoms (tensors from the operator-frame build): the same, to
// rounding of the tensor inversion.
TEST_F(DensityXMajor, AnisotropicMapIsTheLiveMapTransposed) {
  setup_6c83();
  const auto live = live_density(kAll);
  tq_calc_elec_den_map_xmajor(0);
  const auto whole = xmajor_grid();
  const auto [diff, top] = transposed_difference(whole, live);
  ASSERT_GT(top, 0.1);
  EXPECT_LE(diff, 1e-12 * top);
  expect_subgrid_records(0, 2, 3, 2, whole);
}

// With the analytic switch set, only the fixed atoms are painted; another
// partition's map is empty.
TEST_F(DensityXMajor, AnalyticSwitchLeavesOutVaryingAtoms) {
  setup_1yjp();
  molsys* ms = tq_get_molsys();
  for (int i = 0; i < ms->natom; ++i) {
    const bool fixed = i % 3 == 0;
    ms->frzat->frozen[i] = fixed;
    tq_get_tqatomb()->refine_b[i] = !fixed;
    tq_get_tqatomocc()->refine_occ[i] = !fixed;
  }
  const auto fixed = live_density(kFixedOnly);
  tq_get_tqtargetfunc()->use_analytic = 1;
  tq_calc_elec_den_map_xmajor(0);
  tq_get_tqtargetfunc()->use_analytic = 0;
  const auto [diff, top] = transposed_difference(xmajor_grid(), fixed);
  ASSERT_GT(top, 1.0);
  EXPECT_LE(diff, 1e-12 * top);
  tq_calc_elec_den_map_xmajor(1);
  const auto none = xmajor_grid();
  EXPECT_EQ(*std::max_element(none.begin(), none.end()), 0.0);
}

// The kernels directly: one image painted by each x-major kernel equals the
// live kernel's transposed, bit for bit; the isotropic builds stop for an
// anisotropic atom with their own messages.
TEST_F(DensityXMajor, KernelsAndTheirRefusals) {
  setup_6c83();
  const tqgrid* g = tq_get_tqgrid();
  const int nx = g->nx, ny = g->ny, nz = g->nz;
  double*** zm = tq_new_3d_double_array(nz, ny, nx, "test_ed");
  double*** xm = tq_new_3d_double_array(nx, ny, nz, "test_ed");
  double*** xs = tq_new_3d_double_array(nx / 2, ny / 3, nz, "test_ed");
  const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
  std::fill(zm[0][0], zm[0][0] + n, 0.0);
  std::fill(xm[0][0], xm[0][0] + n, 0.0);
  std::fill(xs[0][0], xs[0][0] + n / 6, 0.0);
  double unk[30], det[5], inv[30], inv_oper[30];
  tq_calc_aniso_unk(3, unk, det, inv);
  tq_transform_aniso_u_to_oper(3, inv, inv_oper);
  const double f[3] = {0.02, 0.5, 0.995};  // cut at the cell edges
  tq_calc_eden_atom_aniso(3, f[0], f[1], f[2], det, inv_oper, zm);
  tq_calc_eden_atom_aniso_xmajor(3, f[0], f[1], f[2], det, inv_oper, xm);
  tq_calc_subg_eden_atom_aniso_xmajor(3, 1, 2, 0, 2, 3, 1, f[0], f[1], f[2], det, inv_oper, xs);
  long differ = 0, painted = 0;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        differ += xm[x][y][z] != zm[z][y][x];
        painted += zm[z][y][x] != 0.0;
        if (x % 2 == 1 && y % 3 == 2) differ += xs[x / 2][y / 3][z] != zm[z][y][x];
      }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(painted, 100);
  tq_free_3d_double_array(zm);
  tq_free_3d_double_array(xm);
  tq_free_3d_double_array(xs);

  double*** any = tq_new_3d_double_array(nx, ny, nz, "test_ed");
  EXPECT_FATAL(tq_calc_eden_atom_iso_xmajor(3, 0.5, 0.5, 0.5, any),
               "tq_calc_eden_atom_iso\\(\\):\nThis is an anisotropic atom 3.");
  EXPECT_FATAL(tq_calc_eden_atom_iso_subg_xmajor(3, 0, 0, 0, 2, 2, 2, 0.5, 0.5, 0.5, any),
               "tq_calc_eden_atom_iso\\(\\):\nThis is an anisotropic atom: 3");
  tq_free_3d_double_array(any);
}

}  // namespace
