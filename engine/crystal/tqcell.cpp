// The unit cell: the six parameters (XCRY CELL), an optional user
// orthogonalisation (XCRY ORTH), and everything derived from them by the
// checker: angles, volume, the orthogonal/fractional matrices, the metric
// tensor, the U-tensor transforms, and the reciprocal cell.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/constants.hpp"
#include "core/digest.hpp"
#include "crystal/crystal.hpp"

namespace {

tqcell* cell_or_fail(const char* who,
                     const char* msg = "tqcell object has not been created yet \n") {
  // The message goes through "%s", so a percent sign in it is not read as a format.
  tqcell* cell = tq_get_tqcell();
  if (!cell) tq_fail(who, "%s", msg);
  return cell;
}

// Copies the rotation part of a row-major 4 x 4 matrix and drops the translation column, for steps
// that act on directions or tensors and not on positions.
void mat3_of_mat4(const double* m4, double* m3) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m3[i * 3 + j] = m4[i * 4 + j];
}

void tq_set_tqcell_csang(tqcell* c) {
  for (int i = 0; i < 3; ++i) {
    double rad = c->cell[3 + i] * tq::kPi / tq::kDegPerHalfTurn;
    c->cosang[i] = std::cos(rad);
    c->sinang[i] = std::sin(rad);
    // An angle of 0 divides by zero here without being caught; tq_set_tqcell_volume, which runs
    // next, refuses such a cell before the value is used.
    c->rsinang[i] = 1.0 / c->sinang[i];
  }
}

void tq_set_tqcell_volume(tqcell* c) {
  const double* ca = c->cosang;
  // This is the squared volume of a cell with unit edges. Right angles give 1; 90, 90, 120 gives 1
  // - 0.25 = 0.75; 30, 30, 90 gives 1 - 0.75 - 0.75 = -0.5, three angles that cannot meet in one
  // corner. The test below is written with a negation so that NaN is refused as well.
  double root = 1.0 - ca[0] * ca[0] - ca[1] * ca[1] - ca[2] * ca[2] + 2.0 * ca[0] * ca[1] * ca[2];
  // Angles that close no cell would spread NaN through every later number.
  if (!(root > 0.0))
    tq_fail("tq_set_tqcell_volume():",
            " Cell angles %f %f %f give no real cell volume (1 - cos^2 alpha - cos^2 beta - "
            "cos^2 gamma + 2 cos alpha cos beta cos gamma = %g) \n",
            c->cell[3], c->cell[4], c->cell[5], root);
  // An angle is taken through its cosine, so 190 or -90 degrees would pass
  // as another (wrong) cell: only angles strictly between 0 and 180 describe one.
  static const char* const names[3] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; ++i)
    if (!(c->cell[3 + i] > 0.0 && c->cell[3 + i] < tq::kDegPerHalfTurn))
      tq_fail("tq_set_tqcell_volume():",
              " Cell angle %s (%f) does not lie between 0 and 180 degrees \n", names[i],
              c->cell[3 + i]);
  c->volume = c->cell[0] * c->cell[1] * c->cell[2] * std::sqrt(root);
}

// Stores the sine and cosine of the tilt of one edge against the plane of the other two, where
// sinang belongs to the angle between those two. Edge times out[0] is the height of the cell over
// that plane. With right angles the pair is 1 and 0.
void set_d_pair(const tqcell* c, double sinang, double* out) {
  double d = c->volume / (c->cell[0] * c->cell[1] * c->cell[2] * sinang);
  out[0] = d;
  double rest = 1.0 - d * d;
  // Rounding can carry d slightly past 1 and make rest negative, so tiny and negative values
  // become 0 instead of reaching the square root.
  out[1] = rest < 1e-15 ? 0.0 : std::sqrt(rest);
}

// Standard frame: a along x, b in the x-y plane, c* along z.
void standard_frac2orth(const tqcell* c, double* f3) {
  // The columns of f3 are the cell vectors a, b and c, stored row by row. The last element is the
  // height of c above the a-b plane, so the product of the diagonal is the cell volume.
  double a = c->cell[0], b = c->cell[1], cc = c->cell[2];
  const double* ca = c->cosang;
  const double* sa = c->sinang;
  f3[0] = a;
  f3[1] = b * ca[2];
  f3[2] = cc * ca[1];
  f3[3] = 0.0;
  f3[4] = b * sa[2];
  f3[5] = cc * (ca[0] - ca[1] * ca[2]) / sa[2];
  f3[6] = 0.0;
  f3[7] = 0.0;
  f3[8] = c->volume / (a * b * sa[2]);
}

void set_orthogonalisation(tqcell* c) {
  // A sum near zero means that no matrix has been given, and the standard frame is built below.
  double s = 0.0;
  for (int i = 0; i < 12; ++i) s += std::fabs(c->orth2frac[i]);
  // A matrix held for another cell (given by ORTH with it, or the standard
  // frame made for it) is not this cell's.
  if (c->orth_pending != 0.0) {
    // A newly given matrix is tied to the present cell and survives later runs as long as the six
    // parameters stay bitwise equal. For the standard frame orth_for_cell stays zero, so it never
    // matches a real cell and the frame is rebuilt on each run.
    std::memcpy(c->orth_for_cell, c->cell, sizeof c->orth_for_cell);
    c->orth_pending = 0.0;
  } else if (std::memcmp(c->orth_for_cell, c->cell, sizeof c->orth_for_cell) != 0) {
    s = 0.0;
    std::memset(c->orth_for_cell, 0, sizeof c->orth_for_cell);
  }
  double f3[9], o3[9];
  if (s < 1e-10) {
    standard_frac2orth(c, f3);
    std::memset(c->frac2orth, 0, sizeof c->frac2orth);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) c->frac2orth[i * 4 + j] = f3[i * 3 + j];
    c->frac2orth[15] = 1.0;
    if (tq_mat3_inverse(f3, o3) != 0)
      tq_fail("tq_set_tqcell_orth2frac_default():",
              "Failed to inverse fraction-to-orthogonal matrix \n");
    std::memset(c->orth2frac, 0, sizeof c->orth2frac);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) c->orth2frac[i * 4 + j] = o3[i * 3 + j];
    c->orth2frac[15] = 1.0;
    return;
  }
  mat3_of_mat4(c->orth2frac, o3);
  if (tq_mat3_inverse(o3, f3) != 0)
    tq_fail("tq_set_tqcell_frac2orth():", "Failed to inverse orthogonal-to-fraction matrix \n");
  std::memset(c->frac2orth, 0, sizeof c->frac2orth);
  for (int i = 0; i < 3; ++i) {
    double t = 0.0;
    for (int j = 0; j < 3; ++j) {
      c->frac2orth[i * 4 + j] = f3[i * 3 + j];
      // A fractional position is f = O x + t, so x = F f - F t with F the inverse of O, and the
      // translation column becomes -F t. With a right-angled 50 A edge and t = 0.5, that is -25.
      t += f3[i * 3 + j] * c->orth2frac[j * 4 + 3];
    }
    c->frac2orth[i * 4 + 3] = -t;
  }
  c->frac2orth[15] = 1.0;
}

void set_reciprocal(const tqcell* c, tqrecicell* r) {
  double a = c->cell[0], b = c->cell[1], cc = c->cell[2], v = c->volume;
  const double* ca = c->cosang;
  const double* sa = c->sinang;
  // A reciprocal edge is the area of the opposite face over the volume: for a right-angled 50 x 60
  // x 70 cell, 60 * 70 / 210000 = 0.02 = 1/50.
  r->rcell[0] = b * cc * sa[0] / v;
  r->rcell[1] = cc * a * sa[1] / v;
  r->rcell[2] = a * b * sa[2] / v;
  r->rcosang[0] = (ca[1] * ca[2] - ca[0]) / (sa[1] * sa[2]);
  r->rcosang[1] = (ca[2] * ca[0] - ca[1]) / (sa[2] * sa[0]);
  r->rcosang[2] = (ca[0] * ca[1] - ca[2]) / (sa[0] * sa[1]);
  for (int i = 0; i < 3; ++i) {
    // Rounding can carry a cosine of a right or flat angle a hair past 1.
    double cosv = std::fmax(-1.0, std::fmin(1.0, r->rcosang[i]));
    // The angle and its sine come from the clamped cosine, because acos of a value past 1 is NaN;
    // the stored rcosang keeps its unclamped value.
    double ang = std::acos(cosv);
    r->rcell[3 + i] = ang * tq::kDegPerHalfTurn / tq::kPi;
    r->rsinang_star[i] = std::sin(ang);
  }
  r->rvolume = 1.0 / v;
  const double* rc = r->rcell;
  const double* rcos = r->rcosang;
  // The coefficients of 1/d^2 for a reflection h k l, in the order hh, kk, ll, hk, hl, kl. The
  // factor 2 of the mixed terms is already included, so a caller must not double them again.
  r->dspacing_coef[0] = rc[0] * rc[0];
  r->dspacing_coef[1] = rc[1] * rc[1];
  r->dspacing_coef[2] = rc[2] * rc[2];
  r->dspacing_coef[3] = 2.0 * rc[0] * rc[1] * rcos[2];
  r->dspacing_coef[4] = 2.0 * rc[0] * rc[2] * rcos[1];
  r->dspacing_coef[5] = 2.0 * rc[1] * rc[2] * rcos[0];
}

void set_operation_trans(tqcell* c) {
  const char* who = "tq_set_tqcell_operation_trans():";
  double a = c->cell[0], b = c->cell[1], cc = c->cell[2];
  const double* ca = c->cosang;
  const double* sa = c->sinang;
  double* b0 = c->frac2orth_std;
  b0[0] = a;
  b0[1] = b * ca[2];
  b0[2] = cc * ca[1];
  b0[3] = 0.0;
  b0[4] = b * sa[2];
  b0[5] = cc * (ca[0] - ca[2] * ca[1]) / sa[2];
  b0[6] = 0.0;
  b0[7] = 0.0;
  // theta[0] is the volume over a*b*c*sin(gamma), so this is the same height that
  // standard_frac2orth computes from the volume.
  b0[8] = cc * c->theta[0];
  if (tq_mat3_inverse(b0, c->orth2frac_std) != 0)
    tq_fail(who, " Failed to perform matrix inversion.\n");
  double o3[9], f3[9];
  mat3_of_mat4(c->orth2frac, o3);
  mat3_of_mat4(c->frac2orth, f3);
  // The product first takes user orthogonal coordinates to fractions and then to the standard
  // frame, so the order of the factors matters. When no user matrix was given it is the identity
  // apart from rounding.
  tq_mat3_multiply(c->user2std, b0, o3);
  if (tq_mat3_inverse(c->user2std, c->std2user) != 0)
    tq_fail(who, " Failed to perform matrix inversion.\n");
  tq_calc_U_tran_matrix_rtur(c->std2user, c->std2user_utran);
  tq_calc_U_tran_matrix_rtur(c->user2std, c->user2std_utran);
  tq_calc_U_tran_matrix_rurt(o3, c->orth2frac_utran);
  tq_calc_U_tran_matrix_rurt(f3, c->frac2orth_utran);
}

// The elements are the dot products of the cell edges, so the matrix is symmetric. The cosines
// come in the order alpha, beta, gamma, which is why the a-b term takes index 2. It serves the
// real and the reciprocal cell alike.
void metric(double a, double b, double c, const double* cosang, double* g) {
  g[0] = a * a;
  g[1] = a * b * cosang[2];
  g[2] = a * c * cosang[1];
  g[3] = g[1];
  g[4] = b * b;
  g[5] = b * c * cosang[0];
  g[6] = g[2];
  g[7] = g[5];
  g[8] = c * c;
}

}  // namespace

void tq_new_tqcell() {
  tqcell* cell = tq_new_record<tqcell>("pnp_cell");
  tq_set_tqcell(cell);
}

void tq_delete_tqcell() {
  tqcell* cell = tq_get_tqcell();
  if (!cell) return;
  tq_set_tqcell(nullptr);
  tq_delete_record(cell);
}

void tq_set_tqcell_cell(float a, float b, float c, float alpha, float beta, float gamma) {
  tqcell* cell = cell_or_fail("tq_set_tqcell_cell():");
  const float v[6] = {a, b, c, alpha, beta, gamma};
  // Only the parameters are stored; angles, volume and matrices stay as they were until
  // tq_run_tqcell_checker runs.
  for (int i = 0; i < 6; ++i) cell->cell[i] = v[i];
}

// A cell so sheared that no crystal has it (an angle of 0.0001 degrees)
// still closes, but everything scanned over it grows without bound: the
// solvent mask's sphere of grid points, for one, grows as 1/sin(beta). The
// flattest cells of real lattices, the primitive cells of rhombohedral
// lattices on hexagonal axes, stay far above the bounds: one with c/a = 80
// still has sin(alpha) = 0.037 and a volume factor of 0.0012.
void tq_check_tqcell_shear(const double* cell6) {
  const char* who = "tq_check_tqcell_shear():";
  static const char* const names[3] = {"alpha", "beta", "gamma"};
  double cosang[3];
  for (int i = 0; i < 3; ++i) {
    const double rad = cell6[3 + i] * tq::kPi / tq::kDegPerHalfTurn;
    cosang[i] = std::cos(rad);
    const double sine = std::sin(rad);
    // The negated comparison also refuses a NaN sine.
    if (!(sine >= kTqCellMinSine))
      tq_fail(who,
              " Cell angle %s (%g degrees, sine %g) is too close to 0 or 180 degrees: a cell "
              "angle's sine must be at least %g (%.2f to %.2f degrees), which every real "
              "crystal's cell is; a flatter cell would make the solvent mask and grid scans "
              "take time without bound \n",
              names[i], cell6[3 + i], sine, kTqCellMinSine,
              std::asin(kTqCellMinSine) * tq::kDegPerHalfTurn / tq::kPi,
              tq::kDegPerHalfTurn - std::asin(kTqCellMinSine) * tq::kDegPerHalfTurn / tq::kPi);
  }
  const double root = 1.0 - cosang[0] * cosang[0] - cosang[1] * cosang[1] -
                      cosang[2] * cosang[2] + 2.0 * cosang[0] * cosang[1] * cosang[2];
  // Single sines do not catch every flat cell: three angles of 120 degrees each have a sine of
  // 0.87, yet they lie in one plane and the factor is 0. A root that rounding pushes below zero
  // counts as 0 too.
  const double factor = root > 0.0 ? std::sqrt(root) : 0.0;
  if (!(factor >= kTqCellMinVolumeFactor))
    tq_fail(who,
            " Cell angles %g %g %g give a volume factor of %g (the cell volume over a*b*c), "
            "below %g, which every real crystal's cell is above; a flatter cell would make the "
            "solvent mask and grid scans take time without bound \n",
            cell6[3], cell6[4], cell6[5], factor, kTqCellMinVolumeFactor);
}

void tq_set_tqcell_orth2frac(const float* rows12) {
  tqcell* cell = cell_or_fail("tq_set_tqcell_orth2frac():");
  for (int i = 0; i < 12; ++i) cell->orth2frac[i] = rows12[i];
  // The flag tells set_orthogonalisation that the matrix belongs to the cell in force at the next
  // check, so ORTH and CELL may be given in either order before it.
  cell->orth_pending = 1.0;
  cell->orth2frac[12] = cell->orth2frac[13] = cell->orth2frac[14] = 0.0;
  cell->orth2frac[15] = 1.0;
}

int tq_run_tqcell_checker() {
  const char* who = "tq_run_tqcell_checker():";
  tqcell* cell = cell_or_fail(who);
  // Written so that a NaN edge is refused too; an infinite one would give
  // an infinite volume and zero reciprocal edges.
  for (int i = 0; i < 3; ++i)
    if (!(cell->cell[i] >= 1e-10 && std::isfinite(cell->cell[i])))
      tq_fail(who,
              " Failed to set up cell. \n"
              " The cell edges %g %g %g must be finite and at least 1e-10 A \n",
              cell->cell[0], cell->cell[1], cell->cell[2]);
  // Only three zeros together mean that the angles were left out; a single zero goes on to the
  // volume check and is refused. The replacement must come before tq_set_tqcell_others, whose
  // comparison of the stored cell with the current one covers the angles too.
  if (cell->cell[3] == 0.0 && cell->cell[4] == 0.0 && cell->cell[5] == 0.0) {
    tq_warn("alpha, beta and gamma angles will be assigned 90 degree.");
    std::fflush(stdout);
    cell->cell[3] = cell->cell[4] = cell->cell[5] = 90.0;
  }
  tq_set_tqcell_others();
  return 0;
}

void tq_set_tqcell_others() {
  tqcell* c = cell_or_fail("tq_set_tqcell_others():", " tqcell object has not been created yet \n");
  tqrecicell* r = tq_get_tqrecicell();
  if (!r)
    tq_fail("tq_set_tqrecicell_from_realspace():", "tqrecicell object has not been created yet \n");
  // The order matters: the volume needs the cosines, the tilt pairs need the volume and sines, and
  // set_operation_trans needs theta and both orthogonalisation matrices. Both cell checks come
  // before the matrices are built, so a refused cell never reaches an inversion.
  tq_set_tqcell_csang(c);
  tq_set_tqcell_volume(c);
  tq_check_tqcell_shear(c->cell);
  set_d_pair(c, c->sinang[0], c->delta);
  set_d_pair(c, c->sinang[1], c->omega);
  set_d_pair(c, c->sinang[2], c->theta);
  set_orthogonalisation(c);
  set_reciprocal(c, r);
  set_operation_trans(c);
  metric(c->cell[0], c->cell[1], c->cell[2], c->cosang, c->gmetric);
  c->volume_sq = c->volume * c->volume;
  tq_calc_U_tran_matrix_rtur(c->gmetric, c->gmetric_utran);
  // The reciprocal metric uses the edges and cosines that set_reciprocal has just written, so it
  // has to follow that call.
  metric(r->rcell[0], r->rcell[1], r->rcell[2], r->rcosang, r->rgmetric);
  r->rvolume_sq = r->rvolume * r->rvolume;
  tq_calc_U_tran_matrix_rurt(r->rgmetric, r->rgmetric_utran);
}

void tq_get_cell_data(double* cell6) {
  tqcell* c = cell_or_fail("tq_get_cell_data():", "tqcell object has not been created yet.\n");
  for (int i = 0; i < 6; ++i) cell6[i] = c->cell[i];
}

void tq_get_pdb_fraction_trans(double* rows12) {
  tqcell* c =
      cell_or_fail("tq_get_pdb_fraction_trans():", "tqcell object has not been created yet.\n");
  // Twelve values are the top three rows of the 4 x 4 matrix, translation included; the fixed last
  // row is left out.
  for (int i = 0; i < 12; ++i) rows12[i] = c->orth2frac[i];
}

void tq_shift_model_by_unit(double* p) {
  tqcell* c =
      cell_or_fail("tq_shift_model_by_unit():", "tqcell object has not been created yet.\n");
  double f[3];
  tq_cell_orth_to_frac(c, p[0], p[1], p[2], f);
  // Adding 1 to the second fraction moves the point by one whole b edge. Doing it in fractions
  // keeps the shift right for any cell angles and any user frame; p is overwritten in place.
  f[1] += 1.0;
  tq_cell_frac_to_orth(c, f[0], f[1], f[2], p);
}

void tq_cell_orth_to_std_rot(const tqcell* c, double p[9]) {
  const double a = c->cell[0], b = c->cell[1], cc = c->cell[2];
  const double* ca = c->cosang;
  const double* sa = c->sinang;
  const double m[9] = {a,   b * ca[2], cc * ca[1], 0.0, b * sa[2], cc * tq_cell_std_cy(c),
                       0.0, 0.0,       cc * c->theta[0]};
  // orth2frac has rows of four, so f[k], f[4 + k] and f[8 + k] form column k of its rotation part,
  // and the translation is left out.
  const double* f = c->orth2frac;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      p[3 * r + k] = m[3 * r] * f[k] + m[3 * r + 1] * f[4 + k] + m[3 * r + 2] * f[8 + k];
}

std::uint64_t tq_cell_part_digest() {
  tq_digest d;
  // A record that does not exist adds nothing to the digest. The matrix is added beside the cell
  // because a user frame can change while the six parameters stay the same.
  if (const tqcell* c = tq_get_tqcell()) {
    for (const double v : c->cell) d.add(v);
    for (const double v : c->orth2frac) d.add(v);
  }
  if (const tqspg* spg = tq_get_tqspg()) {
    d.add(spg->n_symm_opers);
    // Twelve values per operator cover the rotation and the translation. A missing operator table
    // ends the loop at once, with only the count added.
    for (int op = 0; spg->symm_oper_matrix && op < spg->n_symm_opers; ++op)
      for (int k = 0; k < 12; ++k) d.add(spg->symm_oper_matrix[op][k]);
  }
  return d.value();
}
