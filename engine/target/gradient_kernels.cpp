// Gradient-density kernels of one isotropic atom image: over the grid points
// within the atom's density radius, the gradient map times the derivatives of
// the atom's Gaussian density o sum_g a_g (4 pi t_g)^3/2 exp(-4 pi^2 t_g r^2),
// t_g = 1/(b_g + B + B0), with respect to its position, its B and its
// occupancy. Exponentials come from the exp(-x) table. Each output is written
// only under its need flag of the target record.
#include <cmath>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/grid_scan.hpp"
#include "model/model.hpp"
#include "target/target.hpp"

namespace {

// The engine's single-precision forms of 4 pi, 4 pi^2 and 2 pi.
constexpr double kFourPi = 12.56637096405029;
// These single-precision roundings differ from the exact values near the eighth digit, so swapping
// in full double constants would shift the gradients slightly.
constexpr double kFourPiSq = 39.47842025756836;
constexpr double kTwoPi = 6.28318548202515;

// One body serves the four entries below, with Map deciding how the walker reads the grid. The
// per-Gaussian factors are worked out once, each visited point adds its map value times the
// density derivative to running sums, and the occupancy and the coordinate matrix are applied
// after the walk. Results overwrite the outputs rather than add to them, and an output whose flag
// is off keeps the caller's value.
template <class Map>
void iso_gradient(const char* who, const char* aniso_msg, int atom, double x, double y, double z,
                  const Map& map, double* d_xyz, double* d_b, double* d_o) {
  atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  // A negative slot marks an anisotropic atom, which has no entry in b_list, so it must be turned
  // away before the slot serves as an index.
  if (ab->b_slot[atom] < 0) tq_fail(who, aniso_msg, atom);
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqexptab* et = tq_get_tqexptab();
  if (!et || !et->table || et->n <= 0) tq_fail(who, "tqexptab object has not been created yet.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet.\n");

  const bool wx = tf->need_gxyz, wb = tf->need_gb, wo = tf->need_go;
  const double B = ab->b_list[ab->b_slot[atom]];
  const double o = ao->occupancy[atom];
  const int ng = mf->ngauss[atom];
  const int row = mf->aff_row[atom];
  const double R = rc->radius[atom];
  const int ne = et->n;
  const double* E = et->table;

  // Each factor has room for five Gaussians, so the atom's ngauss must not exceed 5.
  double co[5], cx[5], sc[5], cb1[5], cb2[5];
  for (int k = 0; k < ng; ++k) {
    const double a = fb->coef_a[row][k];
    const double t = 1.0 / (fb->coef_b[row][k] + B + ab->B0);
    const double q = std::sqrt(kFourPi * t);
    co[k] = a * q * q * q;
    // The derivative of exp(-c r^2) along X is -2 c X exp(-c r^2); the factor X is left for the
    // point loop.
    cx[k] = -a * q * q * q * 2.0 * kFourPiSq * t;
    // Turns r2 straight into a table position: with 4 pi^2 t = 8, dx = 0.01 and r2 = 0.5, sc is
    // 800 and the position is 400, that is exp(-4).
    sc[k] = kFourPiSq * t / et->dx;
    // B acts through t, with dt/dB = -t^2, in two places: cb1 is the change of the prefactor, and
    // cb2, still to be multiplied by r2, that of the exponent.
    cb1[k] = -a * q * 3.0 * kTwoPi * t * t;
    cb2[k] = a * q * kFourPiSq * kFourPi * t * t * t;
  }

  double Sx = 0.0, Sy = 0.0, Sz = 0.0, SB = 0.0, So = 0.0;
  const tq_scan::cell_terms s = tq_scan::make_cell_terms(g, cell);
  tq_scan::walk(
      s, R, x, y, z, map, [](double) {}, [](double, double) {},
      [&](double G, double X, double Y, double Z, double r2) {
        double px = 0.0, py = 0.0, pz = 0.0, pb = 0.0, po = 0.0;
        for (int k = 0; k < ng; ++k) {
          const double m = r2 * sc[k];
          // Past the table's end the exponential counts as zero. The test is made per Gaussian,
          // since a sharp one runs out at a smaller r2 than a broad one, and its negated form also
          // keeps a NaN from becoming an index.
          if (!(m < ne)) continue;
          const double e = E[static_cast<int>(m)];
          if (wx) {
            // The derivative is by the atom's position, not the grid point's, which flips the sign
            // that cx carries.
            px -= cx[k] * e * X;
            py -= cx[k] * e * Y;
            pz -= cx[k] * e * Z;
          }
          if (wb) pb += (cb1[k] + cb2[k] * r2) * e;
          if (wo) po += co[k] * e;
        }
        if (wx) {
          Sx += px * G;
          Sy += py * G;
          Sz += pz * G;
        }
        if (wb) SB += pb * G;
        if (wo) So += po * G;
      });

  if (wx) {
    // The sums are along the axes of X, Y and Z. Taking the gradient back to the caller's
    // coordinates needs the transpose of the matrix, hence the steps of three through D.
    const double* D = cell->user2std;
    Sx *= o;
    Sy *= o;
    Sz *= o;
    d_xyz[0] = D[0] * Sx + D[3] * Sy + D[6] * Sz;
    d_xyz[1] = D[1] * Sx + D[4] * Sy + D[7] * Sz;
    d_xyz[2] = D[2] * Sx + D[5] * Sy + D[8] * Sz;
  }
  if (wb) *d_b = SB * o;
  // The density is linear in the occupancy, so no factor o belongs here: an atom at occupancy 0
  // gets zero position and B gradients but can still get a nonzero one for occupancy.
  if (wo) *d_o = So;
}

}  // namespace

void tq_calc_geden_atom_iso(int atom, double x, double y, double z, double*** map,
                            double*** /*unused*/, double* d_xyz, double* d_b, double* d_o) {
  iso_gradient("tq_calc_geden_atom_iso():", "This is an anisotropic atom %d.\n", atom, x, y, z,
               tq_scan::zmajor{map, 0, 0}, d_xyz, d_b, d_o);
}

// A count nsub below 1 is raised to 1, so this entry never hands the walker the 0 that the
// whole-map entry passes.
void tq_calc_subg_eden_atom_iso(int atom, int j, int nsub, double x, double y, double z,
                                double*** map, double*** /*unused*/, double* d_xyz, double* d_b,
                                double* d_o) {
  iso_gradient("tq_calc_subg_eden_atom_iso():", "This is an anisotropic atom %d \n", atom, x, y, z,
               tq_scan::zmajor{map, j, nsub < 1 ? 1 : nsub}, d_xyz, d_b, d_o);
}

void tq_calc_geden_atom_iso_xmajor(int atom, double x, double y, double z, double*** map,
                                   double* d_xyz, double* d_b, double* d_o) {
  iso_gradient("tq_calc_geden_atom_iso():", "This is an anisotropic atom %d.\n", atom, x, y, z,
               tq_scan::xmajor{map, 0, 0, 0, 0, 0, 0}, d_xyz, d_b, d_o);
}

// Offsets and counts go to the walker as given, without the raising to 1 done in the z-major form.
void tq_calc_subg_eden_atom_iso_xmajor(int atom, int ox, int oy, int oz, int nsx, int nsy, int nsz,
                                       double x, double y, double z, double*** map, double* d_xyz,
                                       double* d_b, double* d_o) {
  iso_gradient("tq_calc_subg_eden_atom_iso():", "This is an anisotropic atom %d \n", atom, x, y, z,
               tq_scan::xmajor{map, ox, oy, oz, nsx, nsy, nsz}, d_xyz, d_b, d_o);
}
