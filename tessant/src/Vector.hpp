// Geometry layer: 3-vectors, 3x3 matrices (row-major, acting on column
// vectors) and the 15-float rigid transform. Nothing here allocates, prints or
// keeps state.
#pragma once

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
  float rotation[9];
  float center[3];
  float translation[3];
};

float Deg2Rad(float x);
float Rad2Deg(float x);

void Subtract3f(const float* a, const float* b, float* c);
void Add3f(const float* a, const float* b, float* c);
void Average3f(const float* a, const float* b, float* c);
void Scale3f(const float* a, float s, float* c);
float Dot3f(const float* a, const float* b);
void Cross3f(const float* a, const float* b, float* c);
void Project3f(const float* a, const float* b, float* c);
float Length3f(const float* a);
void Normalize3f(float* a);
double Distance3f(const float* a, const float* b);
double DistanceSq3f(const float* a, const float* b);
float GetAngle3f(const float* a, const float* b);

void MatrixVector33f(const float* m, const float* v, float* w);
void MatrixVector33d(const double* m, const float* v, float* w);
void MultiplyMatrix33d(const double* a, const double* b, double* c);

void TransformPoint(const RigidTransform* t, const float* p, float* q);
double TransformDistanceSq(const float* a, const RigidTransform* t, const float* b);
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
