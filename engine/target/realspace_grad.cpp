// Real-space target: derivatives of T = sum of D^2 (D = scaled map - model
// density) with respect to the coordinates, B or U and occupancy of every
// refined atom, dT/dp = -2 sum D drho/dp over the atom's points.
#include <cmath>

#include "target/realspace_atoms.hpp"

using namespace tq_rs;

namespace {

// P-transposed: a gradient in the walk's offset frame to the atom-coordinate
// frame.
void to_atom_frame(const walk_cell& wc, const double g[3], double out[3]) {
  // P is stored by rows, so P[c], P[3 + c] and P[6 + c] are its column c. g and out must be
  // different arrays: out[0] is written before g[0] is read for the next component.
  for (int c = 0; c < 3; ++c) out[c] = wc.P[c] * g[0] + wc.P[3 + c] * g[1] + wc.P[6 + c] * g[2];
}

}  // namespace

// Walks the grid points around one isotropic atom and gathers, for all parameters in one pass, the
// sums of D drho/dp. The factor -2 is left to tq_calc_real_gradient. An output is written only
// when its need flag is set, so the caller presets the rest.
void tq_calc_real_gradient_atom_iso(int n, int need_gxyz, int need_gb, int need_go, int zlo,
                                    int zhi, int ylo, int yhi, int xlo, int xhi, double*** diff,
                                    double* gxyz, double* gb, double* go) {
  const char* who = "tq_calc_real_gradient_atom_iso():";
  tqcell* cell0 = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  if (n < 0 || n >= ms->natom || !ms->coord)
    tq_fail(who, "atom %d is not in the atom system.\n", n);
  double f[3];
  tq_cell_orth_to_frac(cell0, ms->coord->x[n], ms->coord->y[n], ms->coord->z[n], f);
  atom_terms at;
  const kernel_ctx kc = kernel_records(who, kernel_kind::grad_iso, n, f[0], f[1], f[2], &at);
  double Cp[kMaxGauss], c[kMaxGauss], G[kMaxGauss], H[kMaxGauss], K[kMaxGauss];
  for (int k = 0; k < at.ng; ++k) {
    // With w = 1 / (b + B), one term of the density is a (4 pi w)^1.5 exp(-4 pi^2 w r2). Cp is its
    // height at the centre; c turns r2 into a position in the exponential table, hence the
    // division by dx. The occupancy is left out until after the walk.
    const double wk = 1.0 / (at.b[k] + at.B);
    Cp[k] = at.a[k] * std::pow(kFourPi * wk, 1.5);
    c[k] = kFourPiSq * wk / kc.et->dx;
    G[k] = -2.0 * kFourPiSq * wk * Cp[k];
    const double s = at.a[k] * std::sqrt(kFourPi * wk);
    // H and K split the derivative by B: H comes from the w^1.5 in front, K * r2 from the w in the
    // exponent. At the centre only H counts, and for a positive a it is negative, since a larger B
    // flattens the peak.
    H[k] = -s * 3.0 * kTwoPiBDeriv * wk * wk;
    K[k] = s * kFourPiSq * kFourPi * wk * wk * wk;
  }
  double sx = 0.0, sy = 0.0, sz = 0.0, sb = 0.0, so = 0.0;
  walk_atom(kc.wc, at.R, f[0], f[1], f[2], box_limits{zlo, zhi, ylo, yhi, xlo, xhi},
            [&](int z, int y, int x, double X, double Y, double Z, double r2) {
              double tx = 0.0, ty = 0.0, tz = 0.0, tb = 0.0, to = 0.0;
              for (int k = 0; k < at.ng; ++k) {
                const double t = r2 * c[k];
                // The negated test drops a term past the table's end, and a NaN too, before the
                // cast to an index. The cast cuts the fraction: t = 7.9 reads entry 7, without
                // interpolation.
                if (!(t < kc.et->n)) continue;
                const double e = kc.et->table[static_cast<int>(t)];
                tx -= G[k] * e * X;
                ty -= G[k] * e * Y;
                tz -= G[k] * e * Z;
                tb += (H[k] + K[k] * r2) * e;
                to += Cp[k] * e;
              }
              // diff is indexed from the box corner. The driver's difference map holds 0 off the
              // target points, so those points add nothing to the sums.
              const double D = diff[z - zlo][y - ylo][x - xlo];
              sx += tx * D;
              sy += ty * D;
              sz += tz * D;
              sb += tb * D;
              so += to * D;
            });
  if (need_gxyz) {
    const double g[3] = {sx * at.occ, sy * at.occ, sz * at.occ};
    to_atom_frame(kc.wc, g, gxyz);
  }
  if (need_gb) *gb = sb * at.occ;
  // The density is linear in the occupancy, so this derivative is the density at unit occupancy
  // and takes no occ factor, unlike the coordinate and B sums above.
  if (need_go) *go = so;
}

// Anisotropic counterpart of the routine above: each term is C exp(-r'Tr / 2), with sig, inv and T
// holding six values per term in the order 11 22 33 12 13 23. It also returns bare sums of D
// drho/dp and writes only what the flags ask for.
void tq_calc_real_gradient_atom_aniso(int n, int need_gxyz, int need_gb, int need_go, int zlo,
                                      int zhi, int ylo, int yhi, int xlo, int xhi, double*** diff,
                                      const double* sig, const double* det, const double* inv,
                                      const double* T, double* gxyz, double* gu, double* go) {
  const char* who = "tq_calc_real_gradient_atom_aniso():";
  tqcell* cell0 = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  if (n < 0 || n >= ms->natom || !ms->coord)
    tq_fail(who, "atom %d is not in the atom system.\n", n);
  double f[3];
  tq_cell_orth_to_frac(cell0, ms->coord->x[n], ms->coord->y[n], ms->coord->z[n], f);
  atom_terms at;
  const kernel_ctx kc = kernel_records(who, kernel_kind::grad_aniso, n, f[0], f[1], f[2], &at);
  double C[kMaxGauss];
  for (int k = 0; k < at.ng; ++k)
    C[k] = at.a[k] / std::sqrt(kTwoPiAniso * kTwoPiAniso * kTwoPiAniso * det[k]);
  // dT_k/dU_i in the walk's frame and d ln det / dU_i, per term.
  double Dk[kMaxGauss][6] = {};
  double W[kMaxGauss][6][6] = {};
  if (need_gb) {
    const double* tr = kc.cell->std2user_utran;
    const double fi[6] = {1, 1, 1, 2, 2, 2};
    for (int k = 0; k < at.ng; ++k) {
      const double* s = sig + 6 * k;
      const double* iv = inv + 6 * k;
      // An off-diagonal element stands at two places of the symmetric matrix, so its derivative of
      // ln det counts twice; that is the 2 in fi.
      for (int i = 0; i < 6; ++i) Dk[k][i] = fi[i] * iv[i];
      // d(adj_j)/d(s_i), adj in the order 11 22 33 12 13 23.
      double dadj[6][6] = {};
      // adj11 = s22 s33 - s23^2
      dadj[1][0] = s[2];
      dadj[2][0] = s[1];
      dadj[5][0] = -2.0 * s[5];
      // adj22 = s11 s33 - s13^2
      dadj[0][1] = s[2];
      dadj[2][1] = s[0];
      dadj[4][1] = -2.0 * s[4];
      // adj33 = s11 s22 - s12^2
      dadj[0][2] = s[1];
      dadj[1][2] = s[0];
      dadj[3][2] = -2.0 * s[3];
      // adj12 = s13 s23 - s12 s33
      dadj[4][3] = s[5];
      dadj[5][3] = s[4];
      dadj[3][3] = -s[2];
      dadj[2][3] = -s[3];
      // adj13 = s12 s23 - s22 s13
      dadj[3][4] = s[5];
      dadj[5][4] = s[3];
      dadj[1][4] = -s[4];
      dadj[4][4] = -s[1];
      // adj23 = s12 s13 - s11 s23
      dadj[3][5] = s[4];
      dadj[4][5] = s[3];
      dadj[0][5] = -s[5];
      dadj[5][5] = -s[0];
      for (int i = 0; i < 6; ++i) {
        double V[6];
        // Quotient rule for inv = adj / det. For sig = diag(2, 4, 5), det is 40: by s11, inv11
        // changes by -0.5 * 0.5 = -0.25, while inv22 gives -0.5 * 0.25 + 5 / 40 = 0, as it must.
        for (int j = 0; j < 6; ++j) V[j] = -fi[i] * iv[i] * iv[j] + (1.0 / det[k]) * dadj[i][j];
        for (int m = 0; m < 6; ++m) {
          double sum = 0.0;
          for (int j = 0; j < 6; ++j) sum += tr[6 * m + j] * V[j];
          W[k][i][m] = sum;
        }
      }
    }
  }
  const double half_dx = 0.5 / kc.et->dx;
  double sxyz[3] = {0.0, 0.0, 0.0}, su[6] = {0, 0, 0, 0, 0, 0}, so = 0.0;
  walk_atom(kc.wc, at.R, f[0], f[1], f[2], box_limits{zlo, zhi, ylo, yhi, xlo, xhi},
            [&](int z, int y, int x, double X, double Y, double Z, double) {
              double tx = 0.0, ty = 0.0, tz = 0.0, to = 0.0, tu[6] = {0, 0, 0, 0, 0, 0};
              for (int k = 0; k < at.ng; ++k) {
                const double* t = T + 6 * k;
                const double q = quad_form(t, X, Y, Z) * half_dx;
                if (!(q < kc.et->n)) continue;
                const double e = C[k] * kc.et->table[static_cast<int>(q)];
                to += e;
                // The slope by the atom's position is the term's density times T applied to the
                // offset; t[3], t[4] and t[5] serve both symmetric places.
                tx += e * (t[0] * X + t[3] * Y + t[4] * Z);
                ty += e * (t[3] * X + t[1] * Y + t[5] * Z);
                tz += e * (t[4] * X + t[5] * Y + t[2] * Z);
                if (need_gb)
                  for (int i = 0; i < 6; ++i) tu[i] -= e * (Dk[k][i] + quad_form(W[k][i], X, Y, Z));
              }
              const double D = diff[z - zlo][y - ylo][x - xlo];
              sxyz[0] += tx * D;
              sxyz[1] += ty * D;
              sxyz[2] += tz * D;
              so += to * D;
              for (int i = 0; i < 6; ++i) su[i] += tu[i] * D;
            });
  if (need_gxyz) {
    const double g[3] = {sxyz[0] * at.occ, sxyz[1] * at.occ, sxyz[2] * at.occ};
    to_atom_frame(kc.wc, g, gxyz);
  }
  // Both the square root of det and the exponent carry a factor one half; tu leaves it out and it
  // is applied once here.
  if (need_gb)
    for (int i = 0; i < 6; ++i) gu[i] = 0.5 * at.occ * su[i];
  if (need_go) *go = so;
}

// Runs the matching atom routine for each refined atom and stores -2 times its sums. Results are
// assigned, not added, so a repeated evaluation overwrites them; entries of atoms that are not
// refined are left untouched.
void tq_calc_real_gradient(int need_gxyz, int need_gb, int need_go, int zlo, int zhi, int ylo,
                           int yhi, int xlo, int xhi, double*** diff) {
  const char* who = "tq_calc_real_gradient():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tqatomocc* ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  // The result arrays must be the size of the current atom system.
  if ((need_gxyz && (!tf->gxyz || tf->natom_alloc < ms->natom)) ||
      (need_go && (!tf->go || tf->natom_alloc < ms->natom)) ||
      (need_gb && ((ab->niso > 0 && (!tf->gb || tf->niso_alloc < ab->niso)) ||
                   (ab->naniso > 0 && (!tf->gu || tf->naniso_alloc < ab->naniso)))))
    tq_fail(who, "%s", "the gradient arrays do not match the atom system.\n");
  for (int i = 0; i < ms->natom; ++i) {
    if (!is_refined(ms, ab, ao, i)) continue;
    // A slot of 0 or more indexes gb; a negative one encodes the anisotropic slot as -1 - s. For
    // example s = -3 means slot 2, whose six values start at gu[12].
    const int s = ab->b_slot[i];
    double g[3] = {0, 0, 0}, gu[6] = {0, 0, 0, 0, 0, 0}, gb = 0.0, go = 0.0;
    if (s >= 0) {
      tq_calc_real_gradient_atom_iso(i, need_gxyz, need_gb, need_go, zlo, zhi, ylo, yhi, xlo, xhi,
                                     diff, g, &gb, &go);
    } else {
      aniso_tensors t;
      make_aniso_tensors(i, &t);
      tq_calc_real_gradient_atom_aniso(i, need_gxyz, need_gb, need_go, zlo, zhi, ylo, yhi, xlo, xhi,
                                       diff, t.unk, t.det, t.inv, t.T, g, gu, &go);
    }
    if (need_gxyz)
      for (int k = 0; k < 3; ++k) tf->gxyz[3 * i + k] = -2.0 * g[k];
    if (need_gb) {
      if (s >= 0)
        tf->gb[s] = -2.0 * gb;
      else
        for (int k = 0; k < 6; ++k) tf->gu[6 * (-1 - s) + k] = -2.0 * gu[k];
    }
    if (need_go) tf->go[i] = -2.0 * go;
  }
}
