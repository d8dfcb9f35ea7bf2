// Shared by the scaling target, the parameter vector and the scale factors:
// the anisotropic block by crystal system and the record checks.
#pragma once

#include <cmath>
#include <vector>

#include "core/core.hpp"

#include "scaling/scaling.hpp"

// exp(-x), 0 when x exceeds 50 (50 itself still uses exp).
inline double tq_scale_damped(double x) {
  return x > 50.0 ? 0.0 : std::exp(-x);
}

// The reduced anisotropic entries of a crystal system (1 triclinic .. 8
// cubic; an unknown system counts as triclinic) and the expanded components
// U11, U22, U33, U12, U13, U23 (0..5) each entry sets.
struct tq_aniso_ties {
  int n;           // reduced entries
  int nset[6];     // components each entry sets
  int comp[6][3];  // those components
};
const tq_aniso_ties& tq_scale_aniso_ties(int crystal_system);

// Crystal system of the space-group record; `who` names the caller in the
// missing-record message.
int tq_scale_crystal_system(const char* who, const char* message);

// The partition index of the bulk solvent (-1 when there is none). A
// partition requested but not built (9999) or out of range stops the run.
int tq_scale_solvent_index(const char* who, int solvent_part, int npart);

// The target's exponentials per reference reflection (overall B, Babinet B,
// anisotropic U and each partition's B), with the arguments they were taken
// at. A caller that evaluates the target many times while only some terms
// move (the fit's routes and its start grid) sets one for that span; the
// target then takes exp only where an argument has changed. The values are
// the same as without it.
// It also keeps the model sum of the partitions (A, B and |F| before the
// overall factors) per reference reflection with the partitions it was
// made from; the sum is taken again only when one of them has changed.
// The overall terms (B, Babinet B, U) also keep the exponential they had
// before the last change (their prior one): a route that comes back to an
// earlier point (the start grid puts the overall terms back at its start for
// every point) takes those again.
struct tq_scale_exp_memo {
  tq_scratch<double> arg, val;
  tq_scratch<double> prior_arg, prior_val;  // the overall terms' prior exponentials
  bool prior_ready[3] = {};                 // prior_arg of the term set to "none" yet
  int nlist = 0, nterm = 0;
  tq_scratch<double> model;          // 3 per reflection: A, B, |F|
  std::vector<unsigned char> parts;  // the partitions' rows and k, B it was made from
  std::vector<int> list;             // and the reference reflections
};
// The memo the target uses (null: none); returns the one it replaces.
tq_scale_exp_memo* tq_set_scale_exp_memo(tq_scale_exp_memo* memo);

// Sets `own` as the target's memo for the scope unless one is set already
// (an outer span's memo stays in use); restores the outer one at the end.
struct tq_scale_exp_scope {
  tq_scale_exp_memo* outer;
  explicit tq_scale_exp_scope(tq_scale_exp_memo* own) : outer(tq_set_scale_exp_memo(nullptr)) {
    tq_set_scale_exp_memo(outer ? outer : own);
  }
  ~tq_scale_exp_scope() { tq_set_scale_exp_memo(outer); }
  tq_scale_exp_scope(const tq_scale_exp_scope&) = delete;
  tq_scale_exp_scope& operator=(const tq_scale_exp_scope&) = delete;
};

// Whether the start grid of the bulk terms screens its points on a quarter
// of a long reference list before scoring the best ones on the whole list
// (on by default); returns the previous setting. Off scores every point on
// the whole list, the reference the screen is checked against.
bool tq_set_scale_start_screen(bool on);
