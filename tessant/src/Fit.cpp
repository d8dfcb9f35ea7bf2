/*
 * Superposes one structure on another by a step search over rotations and translations that lowers
 * the RMSD, and prints fit statistics. All calls share the single g_fit: FitSelection fills its
 * point lists, FitStart sets the centroids and a starting transform, FitSearch refines it, and the
 * other accessors read the result, so they have to run in that order. FitStructures applies each
 * result to the coordinates of the moving structure, while WriteFits only reports and leaves both
 * structures as they were.
 */
#include "Fit.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Script.hpp"
#include "Util.hpp"

namespace {

// The one fit of the program; every selection replaces the point lists.
struct FitState {
  int atom_count = 0;
  std::vector<int> selected;
  int count = 0;
  float fixed_centroid[3] = {};
  float moving_centroid[3] = {};
  std::vector<float> fixed;   // 3 per selected atom
  std::vector<float> moving;  // 3 per selected atom
  RigidTransform transform{};
  int sweeps = 0;
};

FitState g_fit;

const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

void SetIdentity(float* m) {
  std::memcpy(m, kIdentity, sizeof kIdentity);
}

// Works on whatever point lists are current; an empty selection gives 0 instead of a division by
// zero.
double RmsdUnder(const RigidTransform* t) {
  if (g_fit.count == 0) return 0.0;
  double sum = 0.0;
  for (int k = 0; k < g_fit.count; ++k)
    sum += TransformDistanceSq(&g_fit.fixed[3 * k], t, &g_fit.moving[3 * k]);
  return std::sqrt(sum / g_fit.count);
}

}  // namespace

// Replaces the point lists but leaves transform alone, which lets WriteFits measure one domain
// under another's transform. A selector of 0 or more is a zero-based domain; a negative one other
// than the two constants selects nothing, which FitStart then reports as fatal.
void FitSelection(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                  const StructureRecord* fixed, const StructureRecord* moving, int selector) {
  if (!fixed || !moving) FatalError("FitSelection", "structure missing");
  const int n = fixed->atom_count();
  // Matched structures hold the same atoms; anything else would index past
  // the moving structure's atoms.
  if (moving->atom_count() != n) FatalError("FitSelection", "mismatched atoms (BUG ALERT!)");
  g_fit.atom_count = n;
  g_fit.selected.assign(n, 0);
  if (selector >= 0) {
    if (!da) FatalError("FitSelection", "domain analysis missing; run analyze first");
    if (!rc) FatalError("FitSelection", "reference connectivity missing; run reference first");
    if (selector >= da->domain_count) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "domain %d does not exist (%d domains)", selector + 1,
                    da->domain_count);
      FatalError("FitSelection", msg);
    }
    int guard = 0;
    for (int b = da->first_bond[selector]; b != -1; b = da->next_bond[b]) {
      // guard catches a next_bond chain that loops: a walk over more bonds than exist must have
      // repeated one.
      if (b < 0 || b >= rc->bond_count() || ++guard > rc->bond_count())
        FatalError("FitSelection", "domain bond list does not match the reference connectivity");
      const AtomPair& p = rc->bonds[b];
      if (p.first < 0 || p.first >= n || p.second < 0 || p.second >= n)
        FatalError("FitSelection", "domain bond names an atom outside the structure");
      g_fit.selected[p.first] = 1;
      g_fit.selected[p.second] = 1;
    }
  } else if (selector == kFitAllAtoms) {
    for (int a = 0; a < n; ++a) g_fit.selected[a] = 1;
  } else if (selector == kFitAlphaCarbons) {
    for (int a = 0; a < n; ++a) g_fit.selected[a] = std::strcmp(fixed->atoms[a].name, "CA") == 0;
  }
  int count = 0;
  for (int a = 0; a < n; ++a) count += g_fit.selected[a];
  g_fit.count = count;
  g_fit.fixed.assign(3 * static_cast<std::size_t>(count), 0.0f);
  g_fit.moving.assign(3 * static_cast<std::size_t>(count), 0.0f);
  int k = 0;
  for (int a = 0; a < n; ++a) {
    if (!g_fit.selected[a]) continue;
    const AtomRecord& fa = fixed->atoms[a];
    const AtomRecord& ma = moving->atoms[a];
    if (!PDBSameAtom(&fa, &ma)) FatalError("FitSelection", "mismatched atoms (BUG ALERT!)");
    g_fit.fixed[3 * k] = fa.x;
    g_fit.fixed[3 * k + 1] = fa.y;
    g_fit.fixed[3 * k + 2] = fa.z;
    g_fit.moving[3 * k] = ma.x;
    g_fit.moving[3 * k + 1] = ma.y;
    g_fit.moving[3 * k + 2] = ma.z;
    ++k;
  }
}

// Needs a FitSelection before it and must come before FitSearch, which refines whatever transform
// stands: here no rotation, the moving centroid as center and the fixed one as translation.
void FitStart() {
  // Without atoms there is no centroid; a transform made up here would move
  // whole structures by NaN.
  if (g_fit.count == 0) FatalError("FitStart", "no atoms selected for the fit");
  float sf[3] = {0, 0, 0}, sm[3] = {0, 0, 0};
  for (int k = 0; k < g_fit.count; ++k)
    for (int i = 0; i < 3; ++i) {
      sf[i] += g_fit.fixed[3 * k + i];
      sm[i] += g_fit.moving[3 * k + i];
    }
  const float n = static_cast<float>(g_fit.count);
  for (int i = 0; i < 3; ++i) {
    g_fit.fixed_centroid[i] = sf[i] / n;
    g_fit.moving_centroid[i] = sm[i] / n;
  }
  SetIdentity(g_fit.transform.rotation);
  std::memcpy(g_fit.transform.center, g_fit.moving_centroid, sizeof g_fit.moving_centroid);
  std::memcpy(g_fit.transform.translation, g_fit.fixed_centroid, sizeof g_fit.fixed_centroid);
}

float FitRMSD() {
  return static_cast<float>(RmsdUnder(&g_fit.transform));
}

float FitTrialRMSD(const RigidTransform* t) {
  return static_cast<float>(RmsdUnder(t));
}

int FitSelectedCount() {
  return g_fit.count;
}
// Points into the shared state, so the next FitStart or FitSearch can change what the caller sees;
// copy it to keep it.
const RigidTransform* FitTransform() {
  return &g_fit.transform;
}
int FitLastSweeps() {
  return g_fit.sweeps;
}

// m selects plus or minus rotation, then plus or minus translation, each tried on the three axes
// in turn. A trial replaces the transform only when it lowers the RMSD, so the result is never
// worse than the start, though it may be a local minimum.
void FitSearch() {
  float a = 3.1415f;
  float t = 1.0f;
  float best = FitRMSD();
  int m = 0;
  g_fit.sweeps = 0;
  for (;;) {
    ++g_fit.sweeps;
    for (int axis = 0; axis < 3 && best > 0.0f; ++axis) {
      RigidTransform trial;
      switch (m) {
        case 0:
          RotateTransform(&trial, &g_fit.transform, axis, a);
          break;
        case 1:
          RotateTransform(&trial, &g_fit.transform, axis, -a);
          break;
        case 2:
          TranslateTransform(&trial, &g_fit.transform, axis, t);
          break;
        default:
          TranslateTransform(&trial, &g_fit.transform, axis, -t);
          break;
      }
      float r = FitTrialRMSD(&trial);
      if (r < best) {
        g_fit.transform = trial;
        best = r;
      }
    }
    // A step shrinks to two thirds once both signs were tried. m returns to 0 while a is above
    // 0.01, so translations wait until a has shrunk 15 times, to about 0.0072; from then on all
    // four kinds take turns.
    if (m == 1) a = static_cast<float>((2.0f * a) / 3.0);
    if (m == 3) t = static_cast<float>((2.0f * t) / 3.0);
    ++m;
    if (m > 3)
      m = 0;
    else if (m > 1 && a > 0.01f)
      m = 0;
    // The step sizes do not depend on the data, so the loop ends after 120 sweeps, when t has
    // shrunk 23 times.
    if (std::fabs(a) < 0.0001f && std::fabs(t) < 0.0001f) break;
  }
}

// target counts from 0 but domain from 1. Mode 0 fits all atoms, 1 the alpha carbons, 2 one
// domain; another mode leaves the structures where they are.
void FitStructures(int mode, int domain, int target, const DomainAnalysis* da,
                   StructureTable* table, int count, const ReferenceConnectivity* rc) {
  if (target < 0 || target >= count || !table->structures[target]) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "structure %d is not loaded (%d loaded)", target + 1, count);
    FatalError("Fit", msg);
  }
  if (mode == 2) {
    // Checked ahead of the loop, so that a bad domain number is reported before any structure has
    // moved.
    if (!da) FatalError("Fit", "domain analysis missing; run analyze first");
    if (domain < 1 || domain > da->domain_count) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "domain %d does not exist (%d domains)", domain,
                    da->domain_count);
      FatalError("Fit", msg);
    }
  }
  StructureRecord* fixed = table->structures[target];
  for (int i = 0; i < count; ++i) {
    if (i == target) continue;
    int selector;
    if (mode == 0) {
      std::fprintf(stderr, " Fitting all atoms\n");
      selector = kFitAllAtoms;
    } else if (mode == 1) {
      std::fprintf(stderr, " Fitting alpha carbons\n");
      selector = kFitAlphaCarbons;
    } else if (mode == 2) {
      std::fprintf(stderr, " Fitting domain %i\n", domain);
      selector = domain - 1;
    } else {
      continue;
    }
    StructureRecord* moving = table->structures[i];
    FitSelection(da, rc, fixed, moving, selector);
    FitStart();
    FitSearch();
    std::fprintf(stderr, " Fit: RMSD = %4.2f\n", static_cast<double>(FitRMSD()));
    // The whole structure moves, including atoms that were not selected for the fit.
    for (AtomRecord& atom : moving->atoms) {
      float p[3] = {atom.x, atom.y, atom.z};
      float q[3];
      TransformPoint(&g_fit.transform, p, q);
      atom.x = q[0];
      atom.y = q[1];
      atom.z = q[2];
    }
  }
}

void WriteFits(const DomainAnalysis* da, const ReferenceConnectivity* rc,
               const StructureRecord* fixed, const StructureRecord* moving, int min_domain_size,
               int max_domains) {
  if (!da) FatalError("WriteFits", "domain analysis missing; run analyze first");
  const int D = da->domain_count;
  // A negative max_domains means no limit, as D + 1 exceeds any domain index. With max_domains =
  // 2, only domains 1 and 2 can be listed.
  const int limit = max_domains < 0 ? D + 1 : max_domains;
  auto listed = [&](int d) { return da->domain_size[d] >= min_domain_size && d < limit; };

  FitSelection(da, rc, fixed, moving, kFitAllAtoms);
  FitStart();
  FitSearch();
  float overall = FitRMSD();
  std::fprintf(
      stderr,
      "\nRMSD Statistics and relative RMSD of group in column after fitting group in row.\n");
  std::fprintf(stderr, "Overall Fit    = %4.2f | ", static_cast<double>(overall));
  for (int d = 0; d < D; ++d)
    if (listed(d)) std::fprintf(stderr, "%4i ", d + 1);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "-----------------------");
  for (int d = 0; d < D; ++d)
    if (listed(d)) std::fprintf(stderr, "-----");
  std::fprintf(stderr, "\n");
  for (int j = 0; j < D; ++j) {
    if (!listed(j)) continue;
    FitSelection(da, rc, fixed, moving, j);
    FitStart();
    FitSearch();
    float r = FitRMSD();
    std::fprintf(stderr, "Domain %3i Fit = %4.2f | ", j + 1, static_cast<double>(r));
    RigidTransform own = g_fit.transform;
    for (int d = 0; d < D; ++d) {
      if (!listed(d)) continue;
      if (d == j) {
        std::fprintf(stderr, "     ");
        continue;
      }
      // Brings in the points of domain d without a new fit, so own still holds the transform
      // fitted to domain j. An RMSD of 3.0 for d against 1.5 for j prints as 2.0.
      FitSelection(da, rc, fixed, moving, d);
      std::fprintf(stderr, "%4.1f ", static_cast<double>(FitTrialRMSD(&own) / r));
    }
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "\nRotations and Translations\n");
  std::fprintf(stderr, "Domain  RMSD         Axis         Angle      Translation     Distance\n");
  // This table covers all domains, not just the listed ones, and repeats each fit because g_fit
  // keeps only the latest.
  for (int j = 0; j < D; ++j) {
    FitSelection(da, rc, fixed, moving, j);
    FitStart();
    FitSearch();
    float rmsd = FitTrialRMSD(&g_fit.transform);
    float axis[3], angle;
    MatrixToAxisAngle(g_fit.transform.rotation, axis, &angle);
    float tr[3];
    // center and translation began as the two centroids, so their difference is the printed shift
    // and its length the distance.
    Subtract3f(g_fit.transform.translation, g_fit.transform.center, tr);
    double dist = Distance3f(g_fit.transform.translation, g_fit.transform.center);
    std::fprintf(stderr, "%5i  %5.2f (%5.2f,%5.2f,%5.2f) %7.2f  (%5.2f,%5.2f,%5.2f) %6.2f \n",
                 j + 1, static_cast<double>(rmsd), static_cast<double>(axis[0]),
                 static_cast<double>(axis[1]), static_cast<double>(axis[2]),
                 static_cast<double>(angle), static_cast<double>(tr[0]), static_cast<double>(tr[1]),
                 static_cast<double>(tr[2]), dist);
  }
}

void FitPrintTransform(const RigidTransform* t) {
  // The rotation is stored as nine floats, row after row, hence the offsets 3 and 6.
  const float* v[5] = {t->rotation, t->rotation + 3, t->rotation + 6, t->center, t->translation};
  for (const float* row : v) {
    std::fprintf(stderr, " [ ");
    for (int k = 0; k < 3; ++k) std::fprintf(stderr, "%10.7f  ", static_cast<double>(row[k]));
    std::fprintf(stderr, " ]\n");
  }
}
