#include "Vector.hpp"

#include <cmath>

#include "EigenRG.hpp"

namespace {
constexpr double kPi = 3.14159265359;
}

float Deg2Rad(float x) {
  return static_cast<float>(static_cast<double>(x) * kPi / 180.0);
}
float Rad2Deg(float x) {
  return static_cast<float>(static_cast<double>(x) / kPi * 180.0);
}

void Project3f(const float* a, const float* b, float* c) {
  float d = Dot3f(a, b);
  c[0] = b[0] * d;
  c[1] = b[1] * d;
  c[2] = b[2] * d;
}

float GetAngle3f(const float* a, const float* b) {
  double la = std::sqrt(static_cast<double>(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]));
  double lb = std::sqrt(static_cast<double>(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
  double prod = la * lb;
  float c = 0.0f;
  if (prod > 1e-9) c = static_cast<float>(Dot3f(a, b) / prod);
  // Rounding can lift the cosine of (anti)parallel vectors just past 1.
  if (c > 1.0f) c = 1.0f;
  if (c < -1.0f) c = -1.0f;
  return Rad2Deg(static_cast<float>(std::acos(static_cast<double>(c))));
}

void MatrixVector33f(const float* m, const float* v, float* w) {
  float r0 = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
  float r1 = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
  float r2 = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
  w[0] = r0;
  w[1] = r1;
  w[2] = r2;
}

void MatrixVector33d(const double* m, const float* v, float* w) {
  double r[3];
  for (int i = 0; i < 3; ++i)
    r[i] = m[3 * i] * static_cast<double>(v[0]) + m[3 * i + 1] * static_cast<double>(v[1]) +
           m[3 * i + 2] * static_cast<double>(v[2]);
  w[0] = static_cast<float>(r[0]);
  w[1] = static_cast<float>(r[1]);
  w[2] = static_cast<float>(r[2]);
}

void MultiplyMatrix33d(const double* a, const double* b, double* c) {
  double t[9];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i)
      t[3 * j + i] = a[3 * j] * b[i] + a[3 * j + 1] * b[3 + i] + a[3 * j + 2] * b[6 + i];
  for (int k = 0; k < 9; ++k) c[k] = t[k];
}

void CopyTransform(RigidTransform* dst, const RigidTransform* src) {
  *dst = *src;
}

void TranslateTransform(RigidTransform* dst, const RigidTransform* src, int axis, float d) {
  *dst = *src;
  if (axis >= 0 && axis < 3) dst->translation[axis] += d;
}

void RotateTransform(RigidTransform* dst, const RigidTransform* src, int axis, float angle) {
  float c = static_cast<float>(std::cos(static_cast<double>(angle)));
  float s = static_cast<float>(std::sin(static_cast<double>(angle)));
  float p[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (axis == 0) {
    float q[9] = {1, 0, 0, 0, c, s, 0, -s, c};
    for (int k = 0; k < 9; ++k) p[k] = q[k];
  } else if (axis == 1) {
    float q[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    for (int k = 0; k < 9; ++k) p[k] = q[k];
  } else if (axis == 2) {
    float q[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
    for (int k = 0; k < 9; ++k) p[k] = q[k];
  }
  RigidTransform out = *src;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out.rotation[3 * i + j] = p[3 * i] * src->rotation[j] + p[3 * i + 1] * src->rotation[3 + j] +
                                p[3 * i + 2] * src->rotation[6 + j];
  for (int i = 0; i < 3; ++i) Normalize3f(out.rotation + 3 * i);
  *dst = out;
}

double SafeSqrt(double x) {
  return x > 0.0 ? std::sqrt(x) : 0.0;
}

double Length3d(const double* v) {
  return SafeSqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void Normalize3d(double* v) {
  double len = Length3d(v);
  if (len > 1e-9) {
    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
  } else {
    v[0] = v[1] = v[2] = 0.0;
  }
}

void NormalizeColumn3d(double* a, double* b, double* c) {
  double len = SafeSqrt(*a * *a + *b * *b + *c * *c);
  if (len > 1e-9) {
    *a /= len;
    *b /= len;
    *c /= len;
  } else {
    *a = *b = *c = 0.0;
  }
}

void Orthonormalize33d(double* m) {
  auto rows = [m] {
    for (int i = 0; i < 3; ++i) Normalize3d(m + 3 * i);
  };
  auto cols = [m] {
    for (int j = 0; j < 3; ++j) NormalizeColumn3d(m + j, m + 3 + j, m + 6 + j);
  };
  rows();
  cols();
  rows();
  cols();
  rows();
}

void RotationAxis(double* m, float* axis) {
  Orthonormalize33d(m);
  double a[9], z[9], wr[3], wi[3], fv1[3];
  int iv1[3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i + 3 * j] = m[3 * i + j];
  for (double& v : z) v = 0.0;
  int nm = 3, n = 3, matz = 1, ierr = 0;
  rg(&nm, &n, a, wr, wi, &matz, z, iv1, fv1, &ierr);
  axis[0] = axis[1] = axis[2] = 0.0f;
  // A solver that did not converge leaves no eigenvectors to choose from.
  if (ierr != 0) return;
  double best_re = 0.0;
  double best_im = 1.0;
  for (int k = 0; k < 3; ++k) {
    double re = std::fabs(wr[k]);
    double im = std::fabs(wi[k]);
    if (!(re >= best_re && im <= best_im)) continue;
    float v[3] = {static_cast<float>(z[3 * k]), static_cast<float>(z[3 * k + 1]),
                  static_cast<float>(z[3 * k + 2])};
    float w[3];
    MatrixVector33d(m, v, w);
    float d[3];
    Subtract3f(w, v, d);
    float r = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (r < 0.1f) {
      axis[0] = v[0];
      axis[1] = v[1];
      axis[2] = v[2];
      best_re = re;
      best_im = im;
    }
  }
}

void MatrixToAxisAngle(const float* m, float* axis, float* angle) {
  double md[9];
  for (int k = 0; k < 9; ++k) md[k] = m[k];
  float a[3];
  RotationAxis(md, a);
  axis[0] = a[0];
  axis[1] = a[1];
  axis[2] = a[2];
  float u[3] = {a[1] * a[0] - a[2] * a[2], a[2] * a[1] - a[0] * a[0], a[0] * a[2] - a[1] * a[1]};
  if (Length3f(u) < 1e-9f) {
    float b[3] = {a[0], -2.0f * a[1], a[2]};
    Cross3f(a, b, u);
  }
  Normalize3f(u);
  float w[3];
  MatrixVector33d(md, u, w);
  *angle = GetAngle3f(u, w);
  float uw[3];
  Cross3f(u, w, uw);
  if (Dot3f(uw, a) < 0.0f) *angle = -*angle;
}

void AxisAngleToMatrixXYZ(float angle, float x, float y, float z, float* r) {
  float rad = Deg2Rad(angle);
  float s = static_cast<float>(std::sin(static_cast<double>(rad)));
  float c = static_cast<float>(std::cos(static_cast<double>(rad)));
  float len = static_cast<float>(std::sqrt(static_cast<double>(x * x + y * y + z * z)));
  // A zero axis (no eigenvector passed the test) means no usable rotation:
  // the identity keeps NaN out of every coordinate it touches.
  if (!(len > 0.0f) || !std::isfinite(len)) {
    for (int k = 0; k < 9; ++k) r[k] = (k % 4 == 0) ? 1.0f : 0.0f;
    return;
  }
  x /= len;
  y /= len;
  z /= len;
  float t = 1.0f - c;
  r[0] = t * x * x + c;
  r[1] = t * x * y - z * s;
  r[2] = t * z * x + y * s;
  r[3] = t * x * y + z * s;
  r[4] = t * y * y + c;
  r[5] = t * y * z - x * s;
  r[6] = t * z * x - y * s;
  r[7] = t * y * z + x * s;
  r[8] = t * z * z + c;
}

void AxisAngleToMatrix(float* r, const float* axis, float angle) {
  AxisAngleToMatrixXYZ(angle, axis[0], axis[1], axis[2], r);
}

namespace {

// The arc's plane when the pivot sits on the chord's midpoint (a turn of
// about half a circle): the midpoint-to-pivot direction and the plane through
// the two radii are lost to rounding there. The arc then bulges along
// chord x axis (the side the pivot leans to, or a fixed one when it leans to
// neither), and V points from the midpoint toward S. False when the axis lies
// along the chord, which leaves no plane at all.
bool HalfTurnArcFrame(const float* S, const float* E, const float* M, const float* axis, float* D,
                      float* V) {
  float chord[3], u[3], w[3], t[3];
  Subtract3f(E, S, chord);
  Normalize3f(chord);
  Scale3f(chord, Dot3f(chord, axis), t);
  Subtract3f(axis, t, u);
  Normalize3f(u);
  Cross3f(chord, u, w);
  Normalize3f(w);
  if (Length3f(w) == 0.0f) return false;
  float lean = Dot3f(D, w);
  if (lean == 0.0f) {
    // The same side for the forward and the backward path (whose chords
    // point opposite ways): the largest component of w made positive.
    int big = 0;
    for (int k = 1; k < 3; ++k)
      if (std::fabs(w[k]) > std::fabs(w[big])) big = k;
    lean = w[big];
  }
  Scale3f(w, lean < 0.0f ? -1.0f : 1.0f, D);
  Subtract3f(S, M, t);
  float along[3];
  Scale3f(D, Dot3f(t, D), along);
  Subtract3f(t, along, V);
  Normalize3f(V);
  return true;
}

}  // namespace

void InterpolateTransform(RigidTransform* dst, const RigidTransform* src, const float* pivot,
                          const float* axis, float angle, float arc, int no_rotation, int straight,
                          float f, const float* offset) {
  const float* S = src->center;
  const float* E = src->translation;
  float rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (no_rotation == 0 && std::fabs(angle) > 1e-5f) {
    AxisAngleToMatrix(rot, axis, f * angle);
  } else {
    straight = 1;
  }
  float P[3];
  float k = 0.0f;
  float A[3], B[3], M[3], N[3], D[3], V[3];
  if (straight == 0 && std::fabs(arc) > 1e-5f) {
    Subtract3f(S, pivot, A);
    Subtract3f(E, pivot, B);
    Average3f(S, E, M);
    Subtract3f(M, pivot, D);
    // A pivot within a thousandth of the half chord of the midpoint: the arc
    // turns by less than 0.12 degrees short of half a circle.
    const float half_chord = static_cast<float>(Distance3f(S, E) / 2.0);
    if (Length3f(D) <= 1e-3f * half_chord) {
      if (!HalfTurnArcFrame(S, E, M, axis, D, V)) straight = 1;
    } else {
      Cross3f(B, A, N);
      Normalize3f(N);
      Normalize3f(D);
      Cross3f(N, D, V);
      Normalize3f(V);
    }
  }
  if (straight == 0 && std::fabs(arc) > 1e-5f) {
    float L = Length3f(A);
    float phi = std::fabs(0.5f - f) * arc;
    double phr = static_cast<double>(Deg2Rad(phi));
    float u = static_cast<float>(std::fabs(L * std::sin(phr)));
    float w = static_cast<float>(std::fabs(L * std::cos(phr)));
    for (int i = 0; i < 3; ++i) P[i] = pivot[i] + w * D[i];
    for (int i = 0; i < 3; ++i) P[i] = (f <= 0.5f) ? P[i] + u * V[i] : P[i] - u * V[i];
    float cb = static_cast<float>(std::cos(static_cast<double>(Deg2Rad(arc / 2.0f))));
    if (1.0f - cb > 1e-5f)
      k = static_cast<float>((std::cos(phr) - cb) / (1.0f - cb));
    else
      k = 0.0f;
  } else {
    for (int i = 0; i < 3; ++i) P[i] = S[i] * (1.0f - f) + f * E[i];
    double cb = std::cos(static_cast<double>(Deg2Rad(45.0f)));
    double ang = static_cast<double>(Deg2Rad(90.0f * std::fabs(0.5f - f)));
    k = static_cast<float>((std::cos(ang) - cb) / (1.0 - cb));
  }
  // The path's ends are its two places exactly, whatever rounding the arc
  // met on the way (near a half turn that was more than an angstrom).
  if (f == 0.0f || f == 1.0f) {
    const float* end = f == 0.0f ? S : E;
    for (int i = 0; i < 3; ++i) P[i] = end[i];
    k = 0.0f;
  }
  for (int i = 0; i < 9; ++i) dst->rotation[i] = rot[i];
  for (int i = 0; i < 3; ++i) {
    dst->center[i] = S[i];
    dst->translation[i] = P[i] + k * offset[i];
  }
}
