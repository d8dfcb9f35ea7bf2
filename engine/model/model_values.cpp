// Values a model file may hold that no refined model carries: a B below 0,
// every B at 0 (a file written without its B values), an occupancy above 1 on
// an atom that has no alternate conformation to share it with, an occupancy
// below 0. The engine uses them as read; XMOD READ says each on the warning
// path, naming the file, how many atoms and the first of them. B values so
// large that the model's structure factors vanish at the data's resolution
// are named as the cause when a fit over them stops.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"

namespace {

// Atoms of one kind of odd value: their count and the first of them.
struct odd_atoms {
  int count = 0;
  const std::string* first = nullptr;
  double first_value = 0.0;
  void add(const std::string& label, double value) {
    if (count++ == 0) {
      first = &label;
      first_value = value;
    }
  }
};

const char* plural(int n) {
  return n == 1 ? "" : "s";
}

}  // namespace

void tq_warn_model_values(const char* file, const std::vector<tq_model_file_chain>& chains) {
  odd_atoms negative_b, over_one, negative_occ;
  int niso = 0, nzero_b = 0, naniso = 0;
  for (const tq_model_file_chain& c : chains) {
    for (int i = 0; i < c.natom(); ++i) {
      const std::string& label = c.label[static_cast<std::size_t>(i)];
      const double b = c.b[static_cast<std::size_t>(i)];
      const double occ = c.occ[static_cast<std::size_t>(i)];
      // An anisotropic atom's U is used and checked on its own; its B is not.
      if (c.aniso[static_cast<std::size_t>(i)]) {
        ++naniso;
      } else {
        ++niso;
        if (b == 0.0) ++nzero_b;
        if (b < 0.0) negative_b.add(label, b);
      }
      // An occupancy is a fraction of the crystal's unit cells; only atoms
      // that share a site (alternate conformations) may seem to add up over 1,
      // and that sum is checked with the alternates.
      if (occ > 1.0 && c.altloc_site[static_cast<std::size_t>(i)] < 0) over_one.add(label, occ);
      if (occ < 0.0) negative_occ.add(label, occ);
    }
  }
  if (negative_b.count > 0)
    tq_warn(
        "model file %s has %d atom%s with B below 0, which no real atom has (the first: %s, "
        "B = %.2f); the B values are used as given",
        file, negative_b.count, plural(negative_b.count), negative_b.first->c_str(),
        negative_b.first_value);
  if (niso > 0 && naniso == 0 && nzero_b == niso)
    tq_warn(
        "every atom of model file %s (%d atom%s) has B = 0, as in a file written without its "
        "B values; the atoms are taken as not moving at all",
        file, niso, plural(niso));
  if (over_one.count > 0)
    tq_warn(
        "model file %s has %d atom%s with occupancy above 1 and no alternate conformation "
        "(the first: %s, occupancy %.2f); the occupancies are used as given",
        file, over_one.count, plural(over_one.count), over_one.first->c_str(),
        over_one.first_value);
  if (negative_occ.count > 0)
    tq_warn(
        "model file %s has %d atom%s with occupancy below 0 (the first: %s, occupancy %.2f); "
        "the occupancies are used as given",
        file, negative_occ.count, plural(negative_occ.count), negative_occ.first->c_str(),
        negative_occ.first_value);
}

namespace {

// A model whose structure factors at the data's high-resolution limit are
// weaker than this fraction of their value for atoms at rest carries nothing
// the fits can match there: its B values, not the data, are then what a fit
// that fails has met. B = 55 d^2 on every atom gives it (180 A^2 at 1.8 A,
// 500 at 3 A), beyond any refined model.
constexpr double kFaintestModel = 1e-6;

// 1/d^2 of the reflection of the record farthest out (0 when none).
double largest_s2(const tqcell* cell) {
  tq_refl_view v{};
  if (!cell || !tq_get_refl_view(&v)) return 0.0;
  double most = 0.0;
  for (int i = 0; i < v.nrefl; ++i) {
    const double x[3] = {double(v.h[i]), double(v.k[i]), double(v.l[i])};
    double s2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      double u = 0.0;
      for (int r = 0; r < 3; ++r) u += cell->orth2frac[r * 4 + c] * x[r];
      s2 += u * u;
    }
    most = std::max(most, s2);
  }
  return most;
}

}  // namespace

namespace {

// The model's mean B and how faint its structure factors are at the data's
// high-resolution limit d (the rms of the atoms' factors exp(-B s^2 / 4)
// there, relative to atoms at rest; an anisotropic atom counts with its
// equivalent B); false when that is not below kFaintestModel or cannot be told.
bool model_is_faint(double* mean_b, double* d, double* fading) {
  const tqatomb* ab = tq_tolvek_exists() ? tq_get_tqatomb() : nullptr;
  if (!ab || ab->natom <= 0 || !ab->b_slot) return false;
  const double s2 = largest_s2(tq_tolvek_exists() ? tq_get_tqcell() : nullptr);
  if (!(s2 > 0.0)) return false;
  double sum = 0.0, bsum = 0.0;
  int n = 0;
  for (int a = 0; a < ab->natom; ++a) {
    const int slot = ab->b_slot[a];
    double b = 0.0;
    if (slot >= 0 && slot < ab->niso && ab->b_list) {
      b = ab->b_list[slot];
    } else if (slot < 0 && ~slot < ab->naniso && ab->u_list) {
      const double* u = ab->u_list + 6 * (~slot);
      b = 8.0 * tq::kPi * tq::kPi * (u[0] + u[1] + u[2]) / 3.0;
    } else {
      continue;
    }
    sum += std::exp(-b * s2 / 2.0);
    bsum += b;
    ++n;
  }
  if (n == 0) return false;
  *fading = std::sqrt(sum / n);
  *mean_b = bsum / n;
  *d = 1.0 / std::sqrt(s2);
  return *fading < kFaintestModel;
}

}  // namespace

std::string tq_model_fading_cause() {
  double mean_b, d, fading;
  if (!model_is_faint(&mean_b, &d, &fading)) return {};
  char text[600];
  std::snprintf(text, sizeof text,
                "The model's B values are the cause: with their mean of %.1f A^2 the model's "
                "structure factors at the data's high-resolution limit (%.2f A) are %.1e of "
                "those of atoms at rest, too faint for any scale to match to the data. Check the "
                "B values of the model file (no refined model has a mean B of %.0f A^2 at that "
                "resolution).\n",
                mean_b, d, fading, mean_b);
  return text;
}

void tq_warn_if_model_faint() {
  double mean_b, d, fading;
  if (!model_is_faint(&mean_b, &d, &fading)) return;
  tq_warn_about("faint-model",
                "with a mean B of %.1f A^2 the model's structure factors at the data's "
                "high-resolution limit (%.2f A) are %.1e of those of atoms at rest, too faint for "
                "any scale to match to the data; the scale is fitted as asked (no refined model "
                "has a mean B of %.0f A^2 at that resolution: check the model file's B values)",
                mean_b, d, fading, mean_b);
}
