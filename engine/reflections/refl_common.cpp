// Pieces the reflection-file writers share.
#include <cmath>

#include "core/constants.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/refl_internal.hpp"

void tq_amp_phase(double A, double B, double* amp, double* phase) {
  *amp = std::sqrt(A * A + B * B);
  double p = 0.0;
  if (*amp > 0.0) p = std::atan2(B, A) * 180.0 / tq::kPi;
  if (p < 0.0) p += 360.0;
  // atan2 of a tiny negative B gives -0.0 .. -1e-300, which plus 360 rounds to
  // 360 itself; keep the phase below 360.
  if (p >= 360.0) p -= 360.0;
  *phase = p;
}

void tq_refl_model_ab(int n, const double** a, const double** b) {
  const tqstructfact* sf = tq_get_tqstructfact();
  *a = sf && sf->a_raw.rows && sf->a_raw.ntable > 0 && sf->a_raw.nrefl == n ? sf->a_raw.rows[0]
                                                                            : nullptr;
  *b = sf && sf->b_raw.rows && sf->b_raw.ntable > 0 && sf->b_raw.nrefl == n ? sf->b_raw.rows[0]
                                                                            : nullptr;
}

bool tq_refl_model_fcalc(int n, float** fc, const char* fc_tag, float** phic,
                         const char* phic_tag) {
  const double *a = nullptr, *b = nullptr;
  tq_refl_model_ab(n, &a, &b);
  if (!a || !b) return false;
  float* f = fc ? (*fc = tq_refl_array<float>(n, fc_tag)) : nullptr;
  float* p = phic ? (*phic = tq_refl_array<float>(n, phic_tag)) : nullptr;
  for (int i = 0; i < n; ++i) {
    double amp = 0.0, phase = 0.0;
    tq_amp_phase(a[i], b[i], &amp, &phase);
    if (f) f[i] = static_cast<float>(amp);
    if (p) p[i] = static_cast<float>(phase);
  }
  return true;
}

tq_build_needs tq_refl_build_needs(const char* name, const tqrefreject* reject) {
  tqresol* res = tq_need(tq_get_tqresol(), name, " Resolution object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), name, " tqcell object has not been created yet \n");
  if (!reject) tq_fail(name, " Reflection rejection schema object has not been created yet\n");
  return {res, cell};
}

void tq_refl_need_indices(const char* name, const char* what, const int* h, const int* k,
                          const int* l) {
  if (!h) tq_fail(name, "%s does not have H column. \n", what);
  if (!k) tq_fail(name, "%s does not have K column. \n", what);
  if (!l) tq_fail(name, "%s does not have l column. \n", what);
}
