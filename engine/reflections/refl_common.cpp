// Pieces the reflection-file writers share.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/refl_internal.hpp"

// Converts between the forms reflection data take on their way to and from a file: A and B into
// amplitude and phase, intensities into amplitudes, signed map coefficients into unsigned ones,
// and split or file flags into one free mask. The model path runs from the first table of the
// current structure factors through the amplitude and phase conversion into arrays made for the
// caller. The rest are checks and messages for the builders and writers. Model, split, resolution
// and cell come from the engine's current records, so these must be set before the calls that use
// them.
void tq_amp_phase(double A, double B, double* amp, double* phase) {
  *amp = std::sqrt(A * A + B * B);
  double p = 0.0;
  // A zero amplitude has no direction, so its phase stays 0.
  if (*amp > 0.0) p = std::atan2(B, A) * 180.0 / tq::kPi;
  // atan2 gives -180 to 180: A = 0, B = -2 gives -90, stored as 270.
  if (p < 0.0) p += 360.0;
  // atan2 of a tiny negative B gives -0.0 .. -1e-300, which plus 360 rounds to
  // 360 itself; keep the phase below 360.
  if (p >= 360.0) p -= 360.0;
  *phase = p;
}

void tq_refl_model_ab(int n, const double** a, const double** b) {
  // The pointers are borrowed from the current record, not copied. A and B are tested apart, so
  // one may be null without the other.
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
  // Tested before either array is made, so on false the caller's slots are untouched.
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

void tq_refl_warn_missing_label(const char* format, int id, const std::string& label,
                                const std::vector<std::string>& file_labels) {
  // No blank follows the colon in the text because each quoted label brings its own.
  tq_warn("the %s file has no column \"%s\" (requested for %s), so it is not read; the "
          "file's columns are:%s",
          format, label.c_str(), tq_coid_word(id), tq_refl_quoted_labels(file_labels).c_str());
}

std::string tq_refl_quoted_labels(const std::vector<std::string>& labels) {
  std::string text;
  for (const std::string& l : labels) text += " \"" + l + "\"";
  return text.empty() ? std::string(" none") : text;
}

tq_map_coeffs tq_refl_unsigned_map_coeffs(const tq_map_coeffs& map, int n,
                                          tq_scratch<double>& amp, tq_scratch<double>& phase) {
  if (!map.amp || !map.phase || n <= 0) return map;
  bool negative = false;
  // A NaN amplitude compares false here and so never counts as negative.
  for (int i = 0; i < n && !negative; ++i) negative = map.amp[i] < 0.0;
  if (!negative) return map;
  // The result points into these two buffers, so the caller must keep them alive as long as it
  // uses the coefficients.
  amp.reset(static_cast<std::size_t>(n), "prwm_amp");
  phase.reset(static_cast<std::size_t>(n), "prwm_phase");
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    double f = map.amp[i], p = map.phase[i];
    // For example, -3 at 200 degrees becomes 3 at 20, and -3 at 90 becomes 3 at 270.
    if (f < 0.0) {
      f = -f;
      // Phases are kept in [0, 360), as tq_amp_phase gives them.
      p += p >= 180.0 ? -180.0 : 180.0;
    }
    amp[i] = f;
    phase[i] = p;
  }
  return {amp.get(), phase.get(), map.fom};
}

std::vector<bool> tq_refl_free_set(const tqrefdata* rd, int n) {
  std::vector<bool> free(static_cast<std::size_t>(std::max(n, 0)), false);
  const tqcross* c = tq_get_tqcross();
  // A split made for another number of reflections is passed over, since its entries are row
  // numbers of other data.
  if (c && c->nfree > 0 && c->free && c->nrefl == n) {
    for (int q = 0; q < c->nfree; ++q)
      if (c->free[q] >= 0 && c->free[q] < n) free[static_cast<std::size_t>(c->free[q])] = true;
  } else if (rd && rd->TEST) {
    const bool free_is_zero = rd->format == TQ_FMT_MTZ;
    // Reads n flags, so TEST must hold at least that many.
    for (int i = 0; i < n; ++i)
      free[static_cast<std::size_t>(i)] = free_is_zero ? rd->TEST[i] == 0 : rd->TEST[i] != 0;
  }
  return free;
}

tq_build_needs tq_refl_build_needs(const char* name, const tqrefreject* reject) {
  tqresol* res = tq_need(tq_get_tqresol(), name, " Resolution object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), name, " tqcell object has not been created yet \n");
  if (!reject) tq_fail(name, " Reflection rejection schema object has not been created yet\n");
  // The rejection record is only checked, as the caller already holds it.
  return {res, cell};
}

void tq_refl_need_indices(const char* name, const char* what, const int* h, const int* k,
                          const int* l) {
  if (!h) tq_fail(name, "%s does not have H column. \n", what);
  if (!k) tq_fail(name, "%s does not have K column. \n", what);
  if (!l) tq_fail(name, "%s does not have l column. \n", what);
}

int tq_amplitudes_from_intensities(int n, const float* i, const float* si, float* f, float* sf) {
  int nonpositive = 0;
  for (int r = 0; r < n; ++r) {
    // Both inputs are copied before the outputs are written, which lets a caller convert in place.
    const float in = i[r], sin = si[r];
    // Values that are not finite are left out of the count because they become NaN or infinity,
    // not F = 0. I = 100 with sigma 4 gives F = 10 and sigma 0.2; I = -3 gives 0 and is counted.
    if (std::isfinite(in) && std::isfinite(sin) && in <= 0) ++nonpositive;
    tq_amplitude_from_intensity(in, sin, &f[r], &sf[r]);
  }
  return nonpositive;
}

void tq_refl_warn_nonpositive_intensities(const char* format, const std::string& file, int count,
                                          int total) {
  if (count <= 0) return;
  tq_warn(
      "%d of the %d intensities of the %s file \"%s\" are 0 or below; each is made F = 0 "
      "with sigma(F) = 0, so its reflection is rejected wherever F is used",
      count, total, format, file.c_str());
}
