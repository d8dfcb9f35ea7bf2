// The causes and the cure the measurement of the model's structure factors
// names (fc_advice.hpp): each asked setting is looked at for the fault it
// can bring, and the cure replaces the ones found with what the engine's
// own choices are known to hold.
#include "model/fc_advice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "crystal/fft.hpp"
#include "model/density_folding.hpp"
#include "model/model.hpp"

namespace {

void add_to(std::string* list, const std::string& item, const char* sep) {
  if (!list->empty()) *list += sep;
  *list += item;
}

// What the asked settings were found to do.
struct findings {
  tq_fold::placed_terms t;   // the terms at the B0 in force
  tq_fold::placed_terms t0;  // ... and at B0 = 0
  bool have_t = false, have_t0 = false;
  double fold = 0.0;     // the folding predicted at the data's limit
  int fold_axis = 0;     // the coarsest axis
  bool folds = false;    // beyond the grid's share
  bool deblurs = false;  // an asked B0 above the engine's cap
  int short_radii = 0;   // atoms an asked ECUT cuts short
  std::string two_term;  // types of two-Gaussian rows asked beyond 1.5 A
  bool grid_cause = false, b0_cause = false;
};

// The types whose two-Gaussian rows ATMF asked for while the data are finer
// than those rows hold, separated by spaces.
std::string two_term_types(double s) {
  const ioafrmfact* io = tq_get_ioafrmfact();
  const molformfact* mf = tq_get_molformfact();
  const molsys* ms = tq_get_molsys();
  std::string list;
  if (!io || !io->aff || !mf || !mf->ngauss || !ms || !ms->atominfo || !(1.0 / s < 1.5 - 1e-6))
    return list;
  std::vector<std::string> seen;
  for (int i = 0; i < mf->natom && i < ms->natom; ++i) {
    int n = 0;
    const char* name = ms->atominfo->atom_name[i];
    if (mf->ngauss[i] != 2 || !tq_get_tqinthash_value(io->aff, name, &n) || n != 2) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.emplace_back(name);
    add_to(&list, name, " ");
  }
  return list;
}

findings look_for_causes(bool varying_on_grid, double s) {
  findings f;
  const tqgrid* g = tq_get_tqgrid();
  const tqatomb* ab = tq_get_tqatomb();
  const tqradcut* rc = tq_get_tqradcut();
  f.have_t = tq_fold::collect_terms(varying_on_grid, ab->B0, &f.t);
  f.have_t0 = tq_fold::collect_terms(varying_on_grid, 0.0, &f.t0);
  const double spacing[3] = {g->sx, g->sy, g->sz};
  if (f.have_t) {
    const double signal = tq_fold::phi(f.t, s * s, false);
    if (signal > 0.0 && std::isfinite(signal))
      f.fold = tq_fold::fold_error(f.t, s, spacing, signal, 0.0, tq_fold::kFcAliasError);
    for (int axis = 1; axis < 3; ++axis)
      if (spacing[axis] > spacing[f.fold_axis]) f.fold_axis = axis;
  }
  f.folds = f.fold > tq_fold::kFcAliasError;
  f.deblurs = ab->b0_explicit && ab->B0 > tq_largest_engine_b0(s);
  f.short_radii = rc && rc->cutoff_explicit ? tq_count_radii_short_of_default() : 0;
  f.two_term = two_term_types(s);
  const bool other = f.deblurs || f.short_radii > 0 || !f.two_term.empty();
  // An asked grid is a cause where it folds, or where nothing else is
  // found and the engine's B0 was measured on it already.
  f.grid_cause = !g->size_by_default && (f.folds || (!ab->b0_explicit && !other));
  // An asked B0 is one where it deblurs beyond the cap, or folds (or fails
  // for want of another cause) on the engine's own grid.
  f.b0_cause = ab->b0_explicit && (f.deblurs || (g->size_by_default && (f.folds || !other)));
  return f;
}

std::string fold_text(const findings& f) {
  const tqgrid* g = tq_get_tqgrid();
  const double spacing[3] = {g->sx, g->sy, g->sz};
  const int points[3] = {g->nx, g->ny, g->nz};
  const int a = f.fold_axis;
  char text[300];
  std::snprintf(text, sizeof text,
                "the grid spacing along %c, %.3f A (%d points), lets the density placed on it "
                "(B from %.2f A^2, B0 %.2f A^2) fold back onto the reflections nearest the "
                "grid's limit",
                "abc"[a], spacing[a], points[a], f.t.sharpest_b, tq_get_tqatomb()->B0);
  return text;
}

std::string deblur_text(double s) {
  const double b0 = tq_get_tqatomb()->B0;
  char text[300];
  std::snprintf(text, sizeof text,
                "XFFT B0 %.2f A^2 multiplies what the density leaves by exp(B0 s^2 / 4) = %.3g at "
                "%.2f A, where the engine's B0 stays within %.1f A^2",
                b0, std::exp(0.25 * b0 * s * s), 1.0 / s, tq_largest_engine_b0(s));
  return text;
}

std::string radii_text(int short_radii, double s) {
  char text[200];
  std::snprintf(text, sizeof text,
                "XCUT PARA ECUT %g cuts the density of %d atom%s closer than the data at %.2f A "
                "need",
                tq_get_tqradcut()->rad_cutoff, short_radii, short_radii == 1 ? "" : "s", 1.0 / s);
  return text;
}

// The grid predicted to cure: the coarsest whose folding stays within half
// the grid's share (room for the radii and the form factors beside it) at
// the B0 that will be in force on it - the engine's, kept within what its
// own grids leave, where the asked B0 goes too - as XGRI FRAC; 0 where that
// grid is no finer than the one asked (the engine's own grid then).
double grid_cure(const findings& f, double s) {
  const tqgrid* g = tq_get_tqgrid();
  const tqatomb* ab = tq_get_tqatomb();
  const double d = 1.0 / s;
  const double target = 0.5 * tq_fold::kFcAliasError;
  double spacing = 0.0;
  if ((f.b0_cause || !ab->b0_explicit) && f.have_t0)
    spacing = tq_fold::sound_spacing(f.t0, s, tq_fold::phi(f.t0, s * s, false),
                                     tq_default_regime_b0(s), target);
  else if (f.have_t)
    spacing = tq_fold::sound_spacing(f.t, s, tq_fold::phi(f.t, s * s, false), 0.0, target);
  const double frac = std::floor(100.0 * spacing / d + 1e-9) / 100.0;
  const double asked = std::max({g->sx, g->sy, g->sz});
  if (!(frac > 0.0) || frac * d >= asked - 1e-3) return 0.0;
  return frac;
}

// Finer grids measured after the one predicted, where its residual is larger
// than the prediction holds (a random P 1 model at 0.7 A and FRAC 0.48: 0.46
// predicted, 8.4%; 0.40, where the engine's B0 is 0, 0.41%): steps of this
// much down to the engine's own d/3, at most kFinerGrids of them.
constexpr double kFracStep = 0.03;
constexpr int kFinerGrids = 3;
constexpr double kEngineFrac = 1.0 / 3.0;

std::string atmf_cure(const std::string& two) {
  std::string five;
  for (std::size_t at = 0; at < two.size();) {
    const std::size_t end = std::min(two.find(' ', at), two.size());
    five += (five.empty() ? "with ATMF " : " ") + two.substr(at, end - at) + " 5";
    at = end + 1;
  }
  return five;
}

}  // namespace

std::string tq_share_of_fc(double r, const char* of) {
  char text[64];
  if (!std::isfinite(r))
    std::snprintf(text, sizeof text, "more than a double holds");
  else if (r < 10.0)
    std::snprintf(text, sizeof text, "%.1f%%%s", 100.0 * r, of);
  else
    std::snprintf(text, sizeof text, "%.2g times |Fc|", r);
  return text;
}

std::string tq_fc_asked_settings() {
  const tqgrid* g = tq_get_tqgrid();
  const tqatomb* ab = tq_get_tqatomb();
  const tqradcut* rc = tq_get_tqradcut();
  std::string list;
  char text[96];
  if (!g->size_by_default) {
    std::snprintf(text, sizeof text, "the grid of %d x %d x %d points (%.3f, %.3f, %.3f A)", g->nx,
                  g->ny, g->nz, g->sx, g->sy, g->sz);
    add_to(&list, text, ", ");
  }
  if (ab->b0_explicit) {
    std::snprintf(text, sizeof text, "XFFT B0 %.2f", ab->B0);
    add_to(&list, text, ", ");
  }
  if (rc && rc->cutoff_explicit) {
    std::snprintf(text, sizeof text, "XCUT PARA ECUT %g", rc->rad_cutoff);
    add_to(&list, text, ", ");
  }
  return list.empty() ? "the engine's own settings" : list;
}

std::string tq_fc_cure_text(const tq_fc_cure& c) {
  std::string text;
  if (c.frac > 0.0) {
    char grid[64];
    std::snprintf(grid, sizeof grid, "with XGRI FRAC %.2f", c.frac);
    add_to(&text, grid, " and ");
  }
  if (c.engine_grid) add_to(&text, "without XGRI SPACING, NGRID or FRAC", " and ");
  if (c.engine_b0) add_to(&text, "without XFFT B0", " and ");
  if (c.engine_ecut) add_to(&text, "without XCUT PARA ECUT", " and ");
  if (!c.five_types.empty()) add_to(&text, atmf_cure(c.five_types), " and ");
  return text;
}

tq_fc_settings_text tq_explain_fc_settings(bool varying_on_grid, double s) {
  const findings f = look_for_causes(varying_on_grid, s);
  tq_fc_settings_text out;
  if (f.folds) add_to(&out.causes, fold_text(f), "; ");
  if (f.deblurs) add_to(&out.causes, deblur_text(s), "; ");
  if (f.short_radii > 0) add_to(&out.causes, radii_text(f.short_radii, s), "; ");
  if (!f.two_term.empty())
    add_to(&out.causes,
           "ATMF asks for the two-Gaussian form factors of " + f.two_term +
               ", which are off by 1% and more beyond 1.5 A",
           "; ");
  if (out.causes.empty()) out.causes = "no single setting was found to be the cause";
  tq_fc_cure base;
  base.engine_b0 = f.b0_cause;
  base.engine_ecut = f.short_radii > 0;
  base.five_types = f.two_term;
  const bool found = f.grid_cause || f.b0_cause || f.short_radii > 0 || !f.two_term.empty();
  if (!found) {
    // Nothing found to blame: the engine's own choice for each asked setting.
    const tqradcut* rc = tq_get_tqradcut();
    base.engine_grid = !tq_get_tqgrid()->size_by_default;
    base.engine_b0 = tq_get_tqatomb()->b0_explicit != 0;
    base.engine_ecut = rc && rc->cutoff_explicit;
    out.cures.push_back(base);
    return out;
  }
  if (!f.grid_cause) {
    out.cures.push_back(base);
  } else {
    const double frac = grid_cure(f, s);
    for (int i = 0; frac > 0.0 && i <= kFinerGrids; ++i) {
      tq_fc_cure c = base;
      c.frac = std::round(100.0 * (frac - i * kFracStep)) / 100.0;
      if (i > 0 && !(c.frac > kEngineFrac + 0.005)) break;
      out.cures.push_back(c);
    }
    tq_fc_cure engine = base;
    engine.engine_grid = true;
    out.cures.push_back(engine);
  }
  // An asked B0 not found to be the cause may still be what the cures
  // above keep failing with (XFFT B0 100 on 1cbs's B 5 form at 3 A with XGRI
  // FRAC 0.48: every grid tried with B0 100 above 1%, the engine's B0 on
  // FRAC 0.48 within): its own cure, on the asked grid, and then the
  // engine's own choice for every asked setting, which holds 1% whatever
  // the model.
  const tqradcut* rc = tq_get_tqradcut();
  const bool grid_asked = !tq_get_tqgrid()->size_by_default;
  if (tq_get_tqatomb()->b0_explicit && !base.engine_b0) {
    tq_fc_cure own = base;
    own.engine_b0 = true;
    out.cures.push_back(own);
  }
  tq_fc_cure engine_all = base;
  engine_all.engine_grid = grid_asked;
  engine_all.engine_b0 = tq_get_tqatomb()->b0_explicit != 0;
  engine_all.engine_ecut = rc && rc->cutoff_explicit;
  const auto same = [&](const tq_fc_cure& c) {
    return c.frac == engine_all.frac && c.engine_grid == engine_all.engine_grid &&
           c.engine_b0 == engine_all.engine_b0 && c.engine_ecut == engine_all.engine_ecut &&
           c.five_types == engine_all.five_types;
  };
  if (std::none_of(out.cures.begin(), out.cures.end(), same)) out.cures.push_back(engine_all);
  return out;
}
