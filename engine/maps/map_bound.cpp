// Map bounds: the extent of the map record turned into inclusive FFT grid
// bounds along x, y and z.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "model/model.hpp"

namespace {

// Shared by the rounding helpers and the switch below, so a failure in a helper is also reported
// under the entry point's name.
const char* const kWho = "tq_set_map_bound():";

// Grid index of a fractional coordinate, rounded half to even. A value that no
// int can hold (an absurd limit or coordinate) is an error, not a wrap-around.
int round_to_grid(double frac, int n) {
  const double v = std::nearbyint(frac * n);
  // The test is negated so that NaN, which fails every comparison, is rejected along with
  // infinities and huge values before the cast to int.
  if (!(std::fabs(v) < 1e9)) tq_fail(kWho, "Map limit %g gives a grid bound out of range.\n", frac);
  return static_cast<int>(v);
}

// Cuts toward zero, not down: with n = 100, 0.237 gives 23 and -0.014 gives -1, not -2.
int truncate_to_grid(double frac, int n) {
  const double v = std::trunc(frac * n);
  if (!(std::fabs(v) < 1e9)) tq_fail(kWho, "Map limit %g gives a grid bound out of range.\n", frac);
  return static_cast<int>(v);
}

// Slot 0 of each pair is the lower bound and slot 1 the upper, both inclusive.
void set_bounds(tqmap* m, const int lo[3], const int hi[3]) {
  m->nxbound[0] = lo[0];
  m->nxbound[1] = hi[0];
  m->nybound[0] = lo[1];
  m->nybound[1] = hi[1];
  m->nzbound[0] = lo[2];
  m->nzbound[1] = hi[2];
}

}  // namespace

// Works out lo and hi for all three axes in locals and stores them in one go at the end of each
// case, so the record never holds a half-updated set. The grid sizes must be set beforehand, since
// every case scales by them.
void tq_set_map_bound() {
  tqcell* cell = tq_need(tq_get_tqcell(), kWho, "tqcell object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), kWho, "tqgrid object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), kWho, "molsys object has not been created yet \n");
  tqmap* m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");

  const int n[3] = {grid->nx, grid->ny, grid->nz};
  int lo[3], hi[3];
  switch (m->extent) {
    case TQ_MAP_EXTENT_UNIT:
      for (int a = 0; a < 3; ++a) {
        lo[a] = 0;
        // Inclusive, so 64 points give 0..63: one full period without repeating the plane at 0.
        hi[a] = n[a] - 1;
      }
      set_bounds(m, lo, hi);
      return;
    case TQ_MAP_EXTENT_ASYM: {
      double b[6];
      tq_calc_box_with_asu(0.0, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
      for (int a = 0; a < 3; ++a) {
        lo[a] = truncate_to_grid(b[2 * a], n[a]);
        // The extra point makes up for the fraction cut off: 0.51 of 64 is 32.64, cut to 32,
        // stored as 33. An upper limit of 1.0 would give 65 and is held at 64, the periodic image
        // of plane 0.
        hi[a] = truncate_to_grid(b[2 * a + 1], n[a]) + 1;
        if (hi[a] > n[a]) hi[a] = n[a];
      }
      set_bounds(m, lo, hi);
      return;
    }
    case TQ_MAP_EXTENT_FRAC: {
      // These limits are taken as fractions of the cell, whereas the box case below reads the same
      // fields as orthogonal coordinates.
      const double* lim[3] = {m->xlimit, m->ylimit, m->zlimit};
      for (int a = 0; a < 3; ++a) {
        lo[a] = round_to_grid(lim[a][0], n[a]);
        hi[a] = round_to_grid(lim[a][1], n[a]);
      }
      set_bounds(m, lo, hi);
      return;
    }
    case TQ_MAP_EXTENT_BOX: {
      double fmin[3] = {999999.0, 999999.0, 999999.0};
      double fmax[3] = {-999999.0, -999999.0, -999999.0};
      // The bits of the corner number pick the low or high limit per axis: 5 (binary 101) takes
      // high x, low y, high z. All eight are needed because in a skewed cell any corner may hold a
      // fractional extreme.
      for (int corner = 0; corner < 8; ++corner) {
        const double xyz[3] = {m->xlimit[corner & 1], m->ylimit[(corner >> 1) & 1],
                               m->zlimit[(corner >> 2) & 1]};
        double f[3];
        tqmap_orth_to_frac(cell, xyz, f);
        for (int a = 0; a < 3; ++a) {
          if (f[a] < fmin[a]) fmin[a] = f[a];
          if (f[a] > fmax[a]) fmax[a] = f[a];
        }
      }
      for (int a = 0; a < 3; ++a) {
        lo[a] = round_to_grid(fmin[a], n[a]);
        hi[a] = round_to_grid(fmax[a], n[a]);
      }
      set_bounds(m, lo, hi);
      return;
    }
    case TQ_MAP_EXTENT_MODEL:
    case TQ_MAP_EXTENT_ATOM: {
      double fmin[3] = {999999.0, 999999.0, 999999.0};
      double fmax[3] = {-999999.0, -999999.0, -999999.0};
      // Added in orthogonal space, before the conversion, so the margin is a distance and not a
      // fraction of the cell.
      const double c = m->cushion;
      int covered = 0;
      auto cover = [&](int atom) {
        const double x = ms->coord->x[atom], y = ms->coord->y[atom], z = ms->coord->z[atom];
        const double low[3] = {x - c, y - c, z - c};
        const double high[3] = {x + c, y + c, z + c};
        double f[3];
        tqmap_orth_to_frac(cell, low, f);
        for (int a = 0; a < 3; ++a)
          if (f[a] < fmin[a]) fmin[a] = f[a];
        tqmap_orth_to_frac(cell, high, f);
        for (int a = 0; a < 3; ++a)
          if (f[a] > fmax[a]) fmax[a] = f[a];
        ++covered;
      };
      // Without coordinates the count is zero, so both atom extents end at the covered test below.
      const int natom = ms->coord ? ms->natom : 0;
      if (m->extent == TQ_MAP_EXTENT_MODEL) {
        for (int i = 0; i < natom; ++i) cover(i);
      } else if (m->atom_list) {
        // Entries come from callers' lists: one that names no atom of the
        // atom system is skipped rather than read past the arrays.
        const int* imap = m->atom_list_mode == 1 ? ms->imapper : nullptr;
        const int nmodel = ms->origmolsys ? ms->origmolsys->natom : 0;
        for (int j = 0; j < m->natom; ++j) {
          int atom = m->atom_list[j];
          if (m->atom_list_mode == 1) {
            if (!imap || atom < 0 || atom >= nmodel) continue;
            atom = imap[atom];
          }
          // Checked after the mapping too, as a mapped index may be negative or beyond the current
          // atoms.
          if (atom < 0 || atom >= natom) continue;
          cover(atom);
        }
      }
      // With nothing covered the starting values would survive, and the range check in
      // round_to_grid would let them through: 999999 * 64 is about 6.4e7, below 1e9, giving a
      // lower bound far above the upper.
      if (covered == 0)
        tq_fail(kWho, "%s",
                m->extent == TQ_MAP_EXTENT_MODEL
                    ? "The model extent has no atoms to cover.\n"
                    : "The atom-list extent names no atom of the atom system.\n");
      for (int a = 0; a < 3; ++a) {
        lo[a] = round_to_grid(fmin[a], n[a]);
        hi[a] = round_to_grid(fmax[a], n[a]);
      }
      set_bounds(m, lo, hi);
      return;
    }
    default:
      // An unknown extent leaves the bounds already in the record untouched.
      return;
  }
}
