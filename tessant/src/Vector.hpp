// Geometry layer: 3-vectors, 3x3 matrices (row-major, acting on column
// vectors) and the 15-float rigid transform. Nothing here allocates, prints or
// keeps state.
#pragma once

#include <cmath>

struct Vector3f {
  float x, y, z;
};
struct Vector3d {
  double x, y, z;
};
using Matrix33f = float[9];
using Matrix33d = double[9];

// rotation (row-major 3x3), center, translation: T(p) = rotation (p - center) + translation.
struct RigidTransform {
  // Element (i, j) is rotation[3 * i + j]. TransformPoint takes row i from the three entries that
  // start at 3 * i.
  float rotation[9];
  float center[3];
  // Added after the rotation, and center is not added back. The center point itself therefore maps
  // to translation, and a pure rotation about center needs translation equal to center.
  float translation[3];
};

float Deg2Rad(float x);
float Rad2Deg(float x);

inline void Subtract3f(const float* a, const float* b, float* c) {
  c[0] = a[0] - b[0];
  c[1] = a[1] - b[1];
  c[2] = a[2] - b[2];
}
inline void Add3f(const float* a, const float* b, float* c) {
  c[0] = a[0] + b[0];
  c[1] = a[1] + b[1];
  c[2] = a[2] + b[2];
}
inline void Average3f(const float* a, const float* b, float* c) {
  c[0] = (a[0] + b[0]) / 2.0f;
  c[1] = (a[1] + b[1]) / 2.0f;
  c[2] = (a[2] + b[2]) / 2.0f;
}
inline void Scale3f(const float* a, float s, float* c) {
  c[0] = a[0] * s;
  c[1] = a[1] * s;
  c[2] = a[2] * s;
}
inline float Dot3f(const float* a, const float* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
// The three components go through locals, so c may be the same array as a or b. The order matters:
// (1,0,0) x (0,1,0) gives (0,0,1), and swapping the arguments flips the sign.
inline void Cross3f(const float* a, const float* b, float* c) {
  float x = a[1] * b[2] - a[2] * b[1];
  float y = a[2] * b[0] - a[0] * b[2];
  float z = a[0] * b[1] - a[1] * b[0];
  c[0] = x;
  c[1] = y;
  c[2] = z;
}
void Project3f(const float* a, const float* b, float* c);
inline float Length3f(const float* a) {
  float s = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  return static_cast<float>(std::sqrt(static_cast<double>(s)));
}
// Works in place. A vector no longer than 1e-9 becomes zero instead of being divided by a tiny
// length, so the result has length 1 or 0 and a caller that needs a direction must allow for zero.
inline void Normalize3f(float* a) {
  float len = Length3f(a);
  if (len > 1e-9f) {
    a[0] /= len;
    a[1] /= len;
    a[2] /= len;
  } else {
    a[0] = a[1] = a[2] = 0.0f;
  }
}
inline double Distance3f(const float* a, const float* b) {
  float d[3];
  Subtract3f(a, b, d);
  float s = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return std::sqrt(static_cast<double>(s));
}
// The differences are widened to double before they are squared, while Distance3f sums in float
// and widens only for the root. The two can therefore disagree in the last digits.
inline double DistanceSq3f(const float* a, const float* b) {
  double dx = static_cast<double>(a[0] - b[0]);
  double dy = static_cast<double>(a[1] - b[1]);
  double dz = static_cast<double>(a[2] - b[2]);
  return dx * dx + dy * dy + dz * dz;
}
float GetAngle3f(const float* a, const float* b);

void MatrixVector33f(const float* m, const float* v, float* w);
void MatrixVector33d(const double* m, const float* v, float* w);
void MultiplyMatrix33d(const double* a, const double* b, double* c);

// p is fully read into d before q is written, so q may be p. With the identity rotation, center
// (1,0,0) and translation (5,0,0), the point (3,0,0) becomes (2,0,0) and then (7,0,0). Each row is
// summed in double and rounded to float once.
inline void TransformPoint(const RigidTransform* t, const float* p, float* q) {
  float d[3];
  Subtract3f(p, t->center, d);
  float r[3];
  for (int i = 0; i < 3; ++i)
    r[i] = static_cast<float>(static_cast<double>(t->rotation[3 * i]) * d[0] +
                              static_cast<double>(t->rotation[3 * i + 1]) * d[1] +
                              static_cast<double>(t->rotation[3 * i + 2]) * d[2]);
  q[0] = r[0] + t->translation[0];
  q[1] = r[1] + t->translation[1];
  q[2] = r[2] + t->translation[2];
}
// Only b is moved; a must already be in the frame that t maps into. The result is squared, so
// compare it with a squared cutoff.
inline double TransformDistanceSq(const float* a, const RigidTransform* t, const float* b) {
  float tb[3];
  TransformPoint(t, b, tb);
  float d[3];
  Subtract3f(a, tb, d);
  return static_cast<double>(d[0]) * d[0] + static_cast<double>(d[1]) * d[1] +
         static_cast<double>(d[2]) * d[2];
}
void CopyTransform(RigidTransform* dst, const RigidTransform* src);
void TranslateTransform(RigidTransform* dst, const RigidTransform* src, int axis, float d);
void RotateTransform(RigidTransform* dst, const RigidTransform* src, int axis, float angle_radians);

void RotationAxis(double* m, float* axis);
void MatrixToAxisAngle(const float* m, float* axis, float* angle);
void AxisAngleToMatrix(float* r, const float* axis, float angle);
void AxisAngleToMatrixXYZ(float angle, float x, float y, float z, float* r);
void InterpolateTransform(RigidTransform* dst, const RigidTransform* src, const float* pivot,
                          const float* axis, float angle, float arc, int no_rotation, int straight,
                          float f, const float* offset);

double SafeSqrt(double x);
double Length3d(const double* v);
void Normalize3d(double* v);
void NormalizeColumn3d(double* a, double* b, double* c);
void Orthonormalize33d(double* m);
