// The eigen solver against numpy.linalg.eig and the rotation layer against
// scipy.spatial.transform, on committed generator output.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EigenRG.hpp"
#include "Vector.hpp"

namespace {

using cd = std::complex<double>;

// Non-comment lines of a fixture, as whitespace-separated numbers.
std::vector<std::vector<double>> ReadRows(const char* name) {
  std::ifstream in(DataPath(name));
  // A missing fixture is reported here but the run goes on with no rows, because a gtest ASSERT
  // cannot return from a function that has a value. The tests that compare the number of cases
  // then fail as well.
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::vector<double> v;
    double x;
    while (ss >> x) v.push_back(x);
    rows.push_back(v);
  }
  return rows;
}

// Eigenvalue k is wr[k] + i wi[k], and z holds the n x n vectors column by column. ierr starts at
// -1 so that a solver which never sets it cannot pass a check for 0.
struct EigenResult {
  std::vector<double> wr, wi, z;
  int ierr = -1;
};

// Turns the row-major input into the column-major layout that rg takes: with n = 3, the element in
// row 0, column 1 moves from rowmajor[1] to a[3]. The solver works on this copy, so the caller's
// matrix is untouched.
EigenResult RunRg(int n, const std::vector<double>& rowmajor) {
  EigenResult r;
  std::vector<double> a(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[i + j * n] = rowmajor[i * n + j];
  r.wr.assign(n, 0);
  r.wi.assign(n, 0);
  r.z.assign(n * n, 0);
  std::vector<int> iv1(n);
  std::vector<double> fv1(n);
  int matz = 1;
  rg(&n, &n, a.data(), r.wr.data(), r.wi.data(), &matz, r.z.data(), iv1.data(), fv1.data(),
     &r.ierr);
  return r;
}

// Eigenvector k as complex numbers, following the solver's storage of pairs.
std::vector<cd> Vector(const EigenResult& r, int n, int k) {
  // A conjugate pair shares two columns, real parts first and imaginary parts second. If wi[0] >
  // 0, vector 0 is column 0 + i column 1 and vector 1 is column 0 - i column 1. The column
  // arithmetic relies on the member with the positive imaginary part coming first.
  std::vector<cd> v(n);
  for (int i = 0; i < n; ++i) {
    if (r.wi[k] == 0.0)
      v[i] = r.z[i + k * n];
    else if (r.wi[k] > 0.0)
      v[i] = cd(r.z[i + k * n], r.z[i + (k + 1) * n]);
    else
      v[i] = cd(r.z[i + (k - 1) * n], -r.z[i + k * n]);
  }
  return v;
}

TEST(EigenSolver, AgreesWithNumpyOnRandomGeneralMatrices) {
  auto rows = ReadRows("eigen_cases.txt");
  size_t p = 0;
  int cases = 0;
  // Each case is one row with n, n matrix rows, then n reference rows of 2 + 2n numbers: the
  // eigenvalue's real and imaginary parts, then the vector's components as such pairs. For n = 3
  // that is 7 rows.
  while (p < rows.size()) {
    const int n = static_cast<int>(rows[p++][0]);
    std::vector<double> m;
    for (int i = 0; i < n; ++i) m.insert(m.end(), rows[p + i].begin(), rows[p + i].end());
    p += n;
    // The eigenvalue tolerance grows with the largest entry but never drops below 1e-9: a largest
    // entry of 50 allows 5e-8.
    double scale = 0;
    for (double x : m) scale = std::max(scale, std::fabs(x));
    EigenResult r = RunRg(n, m);
    ASSERT_EQ(r.ierr, 0);
    for (int k = 0; k < n; ++k) {
      const auto& ref = rows[p + k];
      cd lambda(ref[0], ref[1]);
      // Same eigenvalue somewhere among ours (the order differs from numpy's).
      int best = -1;
      double best_d = 1e300;
      for (int j = 0; j < n; ++j) {
        double d = std::abs(cd(r.wr[j], r.wi[j]) - lambda);
        if (d < best_d) best_d = d, best = j;
      }
      EXPECT_LT(best_d, 1e-9 * std::max(1.0, scale))
          << "case " << cases << " eigenvalue " << lambda;
      // Same eigenvector up to a complex factor: |<u, v>| = 1 for unit vectors.
      std::vector<cd> v = Vector(r, n, best);
      // std::norm gives the squared magnitude, hence the root after the sum. Only our vector is
      // scaled to length 1; the reference has to be of unit length already.
      double norm = 0;
      for (auto& c : v) norm += std::norm(c);
      norm = std::sqrt(norm);
      cd dot = 0;
      for (int i = 0; i < n; ++i)
        dot += std::conj(cd(ref[2 + 2 * i], ref[3 + 2 * i])) * v[i] / norm;
      EXPECT_NEAR(std::abs(dot), 1.0, 1e-7) << "case " << cases << " eigenvalue " << lambda;
    }
    p += n;
    ++cases;
  }
  // Catches an empty or shortened fixture, for which the loop above would check too little and
  // still pass.
  EXPECT_EQ(cases, 12);
}

TEST(EigenSolver, SmallCasesAndErrorCode) {
  // Identity: every row isolated; unit vectors.
  EigenResult id = RunRg(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(id.wr[k], 1.0);
    EXPECT_EQ(id.wi[k], 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(id.z[i + 3 * k], i == k ? 1.0 : 0.0);
  }
  EigenResult d = RunRg(3, {1, 0, 0, 0, -1, 0, 0, 0, -1});
  EXPECT_EQ(d.wr, (std::vector<double>{1, -1, -1}));
  // Rotation about z: row 3 isolated, the pair first with positive imaginary part.
  const double c = std::cos(0.7), s = std::sin(0.7);
  EigenResult rz = RunRg(3, {c, -s, 0, s, c, 0, 0, 0, 1});
  EXPECT_NEAR(rz.wr[0], c, 1e-14);
  EXPECT_NEAR(rz.wr[1], c, 1e-14);
  EXPECT_NEAR(rz.wr[2], 1.0, 1e-14);
  EXPECT_NEAR(rz.wi[0], s, 1e-14);
  EXPECT_NEAR(rz.wi[1], -s, 1e-14);
  // Elements 6 to 8 are the third column, the vector of eigenvalue 1. It is compared exactly
  // because the isolated row needs no iteration.
  EXPECT_EQ(rz.z[6], 0.0);
  EXPECT_EQ(rz.z[7], 0.0);
  EXPECT_EQ(rz.z[8], 1.0);

  // A leading dimension smaller than the order is refused with 10 * n, here 30. The 7 left in wr
  // shows that no eigenvalue was written.
  int nm = 2, n = 3, matz = 1, ierr = 0;
  double a[9] = {}, wr[3] = {7, 7, 7}, wi[3] = {}, z[9] = {}, fv1[3];
  int iv1[3];
  rg(&nm, &n, a, wr, wi, &matz, z, iv1, fv1, &ierr);
  EXPECT_EQ(ierr, 30);
  EXPECT_EQ(wr[0], 7.0);

  // Eigenvalues only leave z alone and agree with the vector path.
  double b[9] = {2, 1, 0, -1, 3, 4, 0.5, 0, 1}, z2[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  double wr2[3], wi2[3];
  n = 3;
  nm = 3;
  matz = 0;
  rg(&nm, &n, b, wr2, wi2, &matz, z2, iv1, fv1, &ierr);
  EXPECT_EQ(ierr, 0);
  for (double x : z2) EXPECT_EQ(x, 9.0);
  // The same matrix as b, written by rows because RunRg transposes it, whereas b went to rg
  // directly and is listed by columns.
  EigenResult full = RunRg(3, {2, -1, 0.5, 1, 3, 0, 0, 4, 1});
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(wr2[k], full.wr[k], 1e-12);
    EXPECT_NEAR(wi2[k], full.wi[k], 1e-12);
  }
}

// One rotation with its angle in degrees, its row-major matrix m, and the matrix expected after
// the fraction f of the turn.
struct RotationCase {
  float axis[3];
  float angle;
  float m[9];
  float f;
  float slerp[9];
};

std::vector<RotationCase> ReadRotations() {
  auto rows = ReadRows("geometry_cases.txt");
  std::vector<RotationCase> out;
  // Three rows make a case. Testing p + 2 drops an incomplete last group and also holds for an
  // empty file, where size() - 2 would wrap around.
  for (size_t p = 0; p + 2 < rows.size(); p += 3) {
    RotationCase c{};
    for (int i = 0; i < 3; ++i) c.axis[i] = static_cast<float>(rows[p][i]);
    c.angle = static_cast<float>(rows[p][3]);
    for (int i = 0; i < 9; ++i) c.m[i] = static_cast<float>(rows[p + 1][i]);
    c.f = static_cast<float>(rows[p + 2][0]);
    for (int i = 0; i < 9; ++i) c.slerp[i] = static_cast<float>(rows[p + 2][1 + i]);
    out.push_back(c);
  }
  return out;
}

TEST(Rotations, AxisAngleMatchesScipy) {
  auto cases = ReadRotations();
  ASSERT_EQ(cases.size(), 15u);
  for (const auto& c : cases) {
    float r[9];
    AxisAngleToMatrix(r, c.axis, c.angle);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r[i], c.m[i], 2e-6) << "angle " << c.angle;

    float axis[3], angle;
    MatrixToAxisAngle(c.m, axis, &angle);
    float len = Length3f(axis);
    // The returned axis need not have unit length, so its length divides the dot product below and
    // must not be near zero.
    ASSERT_GT(len, 0.1f) << "angle " << c.angle;
    float along = Dot3f(axis, c.axis) / len;
    EXPECT_NEAR(std::fabs(along), 1.0f, 1e-4f) << "angle " << c.angle;
    // (a, angle) and (-a, -angle) are the same rotation.
    float signed_angle = along > 0 ? angle : -angle;
    if (std::fabs(c.angle) > 0.5f)
      EXPECT_NEAR(signed_angle, c.angle, 0.02f) << "angle " << c.angle;
    else
      EXPECT_NEAR(signed_angle, c.angle, 0.05f) << "angle " << c.angle;
    // The pair rebuilds the matrix.
    float back[9];
    // An angle error of 0.02 degrees is about 3.5e-4 radians and can show up at that size in the
    // entries, so the bound is wider than for the direct conversion.
    AxisAngleToMatrix(back, axis, angle);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], c.m[i], 5e-4) << "angle " << c.angle;
  }
}

TEST(Rotations, ScrewInterpolationMatchesSlerp) {
  for (const auto& c : ReadRotations()) {
    RigidTransform motion{};
    // The motion takes x to R(x - S) + E: center holds the point turned about, translation the
    // place where it lands.
    const float S[3] = {1.0f, -2.0f, 3.0f}, E[3] = {4.0f, 0.5f, -1.0f};
    for (int i = 0; i < 3; ++i) motion.center[i] = S[i], motion.translation[i] = E[i];
    const float pivot[3] = {0, 0, 0}, offset[3] = {0.5f, 0.0f, -0.25f};
    RigidTransform t{};
    InterpolateTransform(&t, &motion, pivot, c.axis, c.angle, 0.0f, 0, 1, c.f, offset);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(t.rotation[i], c.slerp[i], 2e-5) << "angle " << c.angle;
    // Straight path: linear between S and E, offset weighted 0 at the ends, 1 half-way.
    double k =
        (std::cos(M_PI / 2 * std::fabs(0.5 - c.f)) - std::cos(M_PI / 4)) / (1 - std::cos(M_PI / 4));
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(t.translation[i], S[i] * (1 - c.f) + c.f * E[i] + k * offset[i], 1e-5);
    // At f = 1 a point of the domain lands where the whole motion puts it.
    RigidTransform end{};
    InterpolateTransform(&end, &motion, pivot, c.axis, c.angle, 0.0f, 0, 1, 1.0f, offset);
    float p[3] = {2.0f, 1.0f, 0.0f}, q[3];
    TransformPoint(&end, p, q);
    for (int i = 0; i < 3; ++i) {
      double want = E[i];
      // The offset is absent here because its weight is back to 0 at f = 1. With these values p -
      // S is (1, 3, -3).
      for (int j = 0; j < 3; ++j) want += c.m[3 * i + j] * (p[j] - S[j]);
      EXPECT_NEAR(q[i], want, 1e-4);
    }
  }
}

TEST(Rotations, ArcPathRunsOnTheCircle) {
  // S and E at distance 5 from the pivot, 90 degrees apart.
  RigidTransform motion{};
  const float S[3] = {5, 0, 0}, E[3] = {0, 5, 0}, pivot[3] = {0, 0, 0}, axis[3] = {0, 0, 1},
              zero[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) motion.center[i] = S[i], motion.translation[i] = E[i];
  // Half-way along the arc each coordinate is 5 cos 45 = 3.5355; a straight path would give 2.5,
  // so the middle case tells the two apart.
  struct {
    float f;
    float want[3];
  } cases[] = {{0.0f, {5, 0, 0}}, {1.0f, {0, 5, 0}}, {0.5f, {3.5355339f, 3.5355339f, 0}}};
  for (const auto& c : cases) {
    RigidTransform t{};
    InterpolateTransform(&t, &motion, pivot, axis, 90.0f, 90.0f, 0, 0, c.f, zero);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.translation[i], c.want[i], 1e-4) << "f=" << c.f;
  }
}

TEST(Rotations, DegenerateInputsGiveFixedAnswers) {
  // The tiny vector has a direction, yet it must become zero instead of (1, 0, 0). The zero vector
  // is used again below as a missing axis.
  float zero[3] = {0, 0, 0}, tiny[3] = {1e-10f, 0, 0}, v[3] = {3, 0, 4};
  Normalize3f(zero);
  Normalize3f(tiny);
  Normalize3f(v);
  EXPECT_EQ(tiny[0], 0.0f);
  EXPECT_NEAR(v[0], 0.6f, 1e-7);
  EXPECT_NEAR(v[2], 0.8f, 1e-7);
  float a[3] = {1, 2, 3}, na[3] = {-1, -2, -3}, z3[3] = {0, 0, 0};
  EXPECT_FLOAT_EQ(GetAngle3f(a, z3), 90.0f);
  EXPECT_FLOAT_EQ(GetAngle3f(a, a), 0.0f);
  EXPECT_NEAR(GetAngle3f(a, na), 180.0f, 1e-4);
  // Nearly parallel vectors must not push the cosine past 1 into NaN.
  float b[3] = {0.1f, 0.2f, 0.3f}, bb[3] = {0.1f, 0.2f, 0.30000001f};
  EXPECT_FALSE(std::isnan(GetAngle3f(b, bb)));

  float m[9];
  AxisAngleToMatrix(m, zero, 30.0f);  // no axis: identity, not NaN
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m[i], (i % 4 == 0) ? 1.0f : 0.0f);

  const float ident[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float axis[3], angle;
  // Every axis fits a turn of 0, so the answer is fixed by convention as z.
  MatrixToAxisAngle(ident, axis, &angle);
  EXPECT_EQ(axis[0], 0.0f);
  EXPECT_EQ(axis[1], 0.0f);
  EXPECT_EQ(axis[2], 1.0f);
  EXPECT_EQ(angle, 0.0f);
  // A half turn has a symmetric matrix, so differences of opposite entries are all 0 and cannot
  // give the axis. Both x and -x describe this turn; the test pins x.
  const float half[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
  MatrixToAxisAngle(half, axis, &angle);
  EXPECT_NEAR(axis[0], 1.0f, 1e-6);
  EXPECT_NEAR(angle, 180.0f, 1e-3);
}

TEST(Transforms, RotateAndTranslate) {
  RigidTransform t{};
  for (int i = 0; i < 9; ++i) t.rotation[i] = (i % 4 == 0) ? 2.0f : 0.0f;  // rows of length 2
  RigidTransform r{};
  // Even a turn by 0 brings the rows back to length 1.
  RotateTransform(&r, &t, 2, 0.0f);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(r.rotation[i], (i % 4 == 0) ? 1.0f : 0.0f);
  RigidTransform q{};
  RotateTransform(&q, &r, 2, static_cast<float>(M_PI / 2));
  float p[3] = {1, 0, 0}, out[3];
  TransformPoint(&q, p, out);  // turns by -90 degrees about z
  EXPECT_NEAR(out[0], 0.0f, 1e-6);
  EXPECT_NEAR(out[1], -1.0f, 1e-6);
  RigidTransform s{};
  TranslateTransform(&s, &q, 1, 2.5f);
  EXPECT_FLOAT_EQ(s.translation[1], 2.5f);
  // s is q moved by 2.5 along y and out is where q puts p, so the squared distance between the two
  // images is 6.25.
  EXPECT_NEAR(TransformDistanceSq(out, &s, p), 2.5 * 2.5, 1e-5);
}

}  // namespace
