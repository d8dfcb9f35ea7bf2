// The screens of the pick-up over the peak list: symmetry copies of one site
// (the copy farther from the model goes), clashes with any symmetry image of a
// model atom, and new waters too close to a higher one or its images.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"
#include "water/water.hpp"

namespace {

void to_frac(const double* m, double x, double y, double z, double f[3]) {
  f[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
  f[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
  f[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
}

// Orthogonal vector of a fractional difference (no translation).
void frac_vec_to_orth(const double* m, const double d[3], double o[3]) {
  for (int r = 0; r < 3; ++r) o[r] = m[4 * r] * d[0] + m[4 * r + 1] * d[1] + m[4 * r + 2] * d[2];
}

void apply_op(const double* op, const double f[3], double g[3]) {
  for (int r = 0; r < 3; ++r)
    g[r] = op[4 * r] * f[0] + op[4 * r + 1] * f[1] + op[4 * r + 2] * f[2] + op[4 * r + 3];
}

bool atom_active(const molsys* ms, int i) {
  if (i < ms->natom_nonwater) return true;
  const int16_t* kept = ms->atominfo ? ms->atominfo->water_kept : nullptr;
  return !kept || kept[i - ms->natom_nonwater] != 0;
}

// Smallest squared distance from each peak to an active atom (1e10 without).
void model_distances(const molsys* ms, int n, const double* x, const double* y, const double* z,
                     double* dm) {
  for (int i = 0; i < n; ++i) {
    double best = 1e10;
    for (int a = 0; a < ms->natom; ++a) {
      if (!atom_active(ms, a)) continue;
      const double dx = ms->coord->x[a] - x[i], dy = ms->coord->y[a] - y[i],
                   dz = ms->coord->z[a] - z[i];
      best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    dm[i] = best;
  }
}

// The one neighbour search of the screens: points hashed by orthogonal boxes
// of edge `s` counted from `origin`, so that every point within s of a place
// lies in the 27 boxes around the place's box. Points may be added between
// searches.
class box_hash {
 public:
  box_hash(double s, const double origin[3]) : s_(s), origin_{origin[0], origin[1], origin[2]} {}
  void add(const double p[3], int id) { boxes_[key_of(p, 0, 0, 0)].push_back(id); }
  // Calls hit(id) for the points of the 27 boxes around `o` until one returns
  // true; true when one did.
  template <class Hit>
  bool any_near(const double o[3], Hit&& hit) const {
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          const auto it = boxes_.find(key_of(o, dx, dy, dz));
          if (it == boxes_.end()) continue;
          for (int id : it->second)
            if (hit(id)) return true;
        }
    return false;
  }

 private:
  // The box index along axis r, held inside +-2^40 so that a far or
  // non-finite place cannot overflow; boxes that far share keys, which only
  // adds points to a search, each still tested by its distance.
  std::int64_t box(int r, double v) const {
    constexpr double kFar = 1099511627776.0;
    const double b = std::floor((v - origin_[r]) / s_);
    return static_cast<std::int64_t>(!(b > -kFar) ? -kFar : b > kFar ? kFar : b);
  }
  std::uint64_t key_of(const double p[3], int dx, int dy, int dz) const {
    const std::int64_t off = std::int64_t{1} << 20, mask = (std::int64_t{1} << 21) - 1;
    return (static_cast<std::uint64_t>((box(0, p[0]) + dx + off) & mask) << 42) |
           (static_cast<std::uint64_t>((box(1, p[1]) + dy + off) & mask) << 21) |
           static_cast<std::uint64_t>((box(2, p[2]) + dz + off) & mask);
  }
  double s_;
  double origin_[3];
  std::unordered_map<std::uint64_t, std::vector<int>> boxes_;
};

// The records every screen reads, fetched in this order.
struct screen_records {
  tqspg* spg;
  molsys* ms;
  tqcell* cell;
};

screen_records fetch(const char* who) {
  screen_records r;
  r.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object does not exist yet. \n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  return r;
}

}  // namespace

void tq_remove_symm_peaks(int n, const double* x, const double* y, const double* z, int* flag) {
  const char* who = "tq_remove_symm_peaks():";
  const screen_records rec = fetch(who);
  const tqspg* spg = rec.spg;
  const molsys* ms = rec.ms;
  const tqcell* cell = rec.cell;
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet \n");
  if (n < 1) return;
  const double d = 2.0 * std::max({grid->sx, grid->sy, grid->sz});
  const double d2 = d * d;
  tq_scratch<double> dm(n, "prsp_dm"), fr(3 * static_cast<std::size_t>(n), "prsp_cw");
  model_distances(ms, n, x, y, z, dm.get());
  for (int i = 0; i < n; ++i) to_frac(cell->orth2frac, x[i], y[i], z[i], &fr[3 * i]);

  // Distances are to the nearest lattice image, so a site and its copy
  // across a cell face are one site.
  for (int i = 0; i < n; ++i) {
    for (int s = 0; s < spg->n_symm_opers; ++s) {
      double g[3];
      apply_op(spg->symm_oper_matrix[s], &fr[3 * i], g);
      for (int i2 = 0; i2 < n; ++i2) {
        if (i2 == i) continue;
        double df[3], o[3];
        for (int a = 0; a < 3; ++a) {
          df[a] = g[a] - fr[3 * i2 + a];
          df[a] -= std::nearbyint(df[a]);
        }
        frac_vec_to_orth(cell->frac2orth, df, o);
        if (!(o[0] * o[0] + o[1] * o[1] + o[2] * o[2] < d2)) continue;
        if (i2 > i)
          (dm[i2] >= dm[i] ? flag[i2] : flag[i]) = 0;
        else
          (dm[i2] > dm[i] ? flag[i2] : flag[i]) = 0;
      }
    }
  }
}

void tq_remove_symm_peaks_lattice(int n, const double* x, const double* y, const double* z,
                                  int* flag) {
  const char* who = "tq_remove_symm_peaks_lattice():";
  const screen_records rec = fetch(who);
  const tqspg* spg = rec.spg;
  const molsys* ms = rec.ms;
  const tqcell* cell = rec.cell;
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet \n");
  if (n < 1) return;
  const double d = 2.0 * std::max({grid->sx, grid->sy, grid->sz});
  const double d2 = d * d;
  for (int i = 0; i < n; ++i) {
    double f[3];
    to_frac(cell->orth2frac, x[i], y[i], z[i], f);
    for (int s = 0; s < spg->n_symm_opers; ++s) {
      double g[3];
      apply_op(spg->symm_oper_matrix[s], f, g);
      for (int a = -2; a <= 2; ++a)
        for (int b = -2; b <= 2; ++b)
          for (int c = -2; c <= 2; ++c) {
            const double h[3] = {g[0] + a, g[1] + b, g[2] + c};
            double o[3];
            frac_vec_to_orth(cell->frac2orth, h, o);
            for (int r = 0; r < 3; ++r) o[r] += cell->frac2orth[4 * r + 3];
            for (int i2 = 0; i2 < n; ++i2) {
              if (i2 == i) continue;
              const double dx = o[0] - x[i2], dy = o[1] - y[i2], dz = o[2] - z[i2];
              if (!(dx * dx + dy * dy + dz * dz < d2)) continue;
              double dmi = 0.0, dmi2 = 0.0;
              model_distances(ms, 1, &x[i], &y[i], &z[i], &dmi);
              model_distances(ms, 1, &x[i2], &y[i2], &z[i2], &dmi2);
              (dmi2 > dmi ? flag[i2] : flag[i]) = 0;
            }
          }
    }
  }
}

void tq_clash_screen(int n, const double* x, const double* y, const double* z, int* flag, int natom,
                     const double* ax, const double* ay, const double* az, const int* atomic_number,
                     const unsigned char* active, int nops, const double (*ops)[16],
                     const double* orth2frac, const double* frac2orth, double dist_min,
                     double h_min) {
  int k = 0;
  for (int i = 0; i < n; ++i) k += flag[i] ? 1 : 0;
  if (k == 0 || natom < 1 || nops < 1) return;
  // Boxes of the search reach every atom image within the larger cut-off.
  const double s = std::max({dist_min, h_min, 8.0});
  const double cut_hb = h_min, cut_hy = dist_min;

  auto image = [&](double px, double py, double pz, int op, int a, int b, int c, double o[3]) {
    double f[3], g[3];
    to_frac(orth2frac, px, py, pz, f);
    apply_op(ops[op], f, g);
    g[0] += a;
    g[1] += b;
    g[2] += c;
    for (int r = 0; r < 3; ++r)
      o[r] = frac2orth[4 * r] * g[0] + frac2orth[4 * r + 1] * g[1] + frac2orth[4 * r + 2] * g[2] +
             frac2orth[4 * r + 3];
  };

  int nact = 0;
  for (int i = 0; i < natom; ++i) nact += !active || active[i] ? 1 : 0;
  const std::size_t nimg = static_cast<std::size_t>(nact) * nops * 27;
  tq_scratch<double> ai(3 * nimg, "prwhc_oc");
  tq_scratch<int> an(nimg, "prwhc_aan");
  std::size_t q = 0;
  for (int i = 0; i < natom; ++i) {
    if (active && !active[i]) continue;
    for (int op = 0; op < nops; ++op)
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b)
          for (int c = -1; c <= 1; ++c) {
            image(ax[i], ay[i], az[i], op, a, b, c, &ai[3 * q]);
            an[q++] = atomic_number[i];
          }
  }
  // The boxes counted from the lowest image.
  double mn[3] = {1e20, 1e20, 1e20};
  for (std::size_t t = 0; t < nimg; ++t)
    for (int r = 0; r < 3; ++r) mn[r] = std::min(mn[r], ai[3 * t + r]);
  box_hash near(s, mn);
  for (std::size_t t = 0; t < nimg; ++t) near.add(&ai[3 * t], static_cast<int>(t));
  auto hits = [&](const double o[3]) {
    return near.any_near(o, [&](int t) {
      const double cut = an[t] == 7 || an[t] == 8 ? cut_hb : cut_hy;
      const double dx = ai[3 * t] - o[0], dy = ai[3 * t + 1] - o[1], dz = ai[3 * t + 2] - o[2];
      if (std::fabs(dx) > cut || std::fabs(dy) > cut || std::fabs(dz) > cut) return false;
      return dx * dx + dy * dy + dz * dz <= cut * cut;
    });
  };

  for (int i = 0; i < n; ++i) {
    if (!flag[i]) continue;
    bool clash = false;
    for (int op = 0; op < nops && !clash; ++op)
      for (int a = -1; a <= 1 && !clash; ++a)
        for (int b = -1; b <= 1 && !clash; ++b)
          for (int c = -1; c <= 1 && !clash; ++c) {
            double o[3];
            image(x[i], y[i], z[i], op, a, b, c, o);
            clash = hits(o);
          }
    if (clash) flag[i] = 0;
  }
}

void tq_water_pair_screen(int n, const double* x, const double* y, const double* z,
                          const int* order, int* flag, int nops, const double (*ops)[16],
                          const double* orth2frac, const double* frac2orth, double h_min) {
  if (n < 1 || nops < 1 || !(h_min > 0.0)) return;
  // A water within h_min of a point of the unit cell has its fraction within
  // reach[a] of [0, 1) on axis a (the length of orth2frac's row a times h_min).
  double reach[3];
  for (int a = 0; a < 3; ++a) {
    const double* r = orth2frac + 4 * a;
    reach[a] = h_min * std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) + 1e-9;
  }
  // The images of the kept waters near the unit cell, hashed by orthogonal
  // boxes of at least h_min: the 27 boxes around a point hold every image
  // within h_min of it.
  const double s = std::max(h_min, 0.5);
  const double origin[3] = {0.0, 0.0, 0.0};
  std::vector<double> img;
  box_hash boxes(s, origin);
  auto orth = [&](const double f[3], double o[3]) {
    for (int r = 0; r < 3; ++r)
      o[r] = frac2orth[4 * r] * f[0] + frac2orth[4 * r + 1] * f[1] + frac2orth[4 * r + 2] * f[2];
  };
  auto in_cell_frac = [&](int i, double f[3]) {
    to_frac(orth2frac, x[i], y[i], z[i], f);
    for (int a = 0; a < 3; ++a) f[a] -= std::floor(f[a]);
  };
  auto keep = [&](int i) {
    double f[3];
    in_cell_frac(i, f);
    for (int op = 0; op < nops; ++op) {
      double g[3];
      apply_op(ops[op], f, g);
      for (double& v : g) v -= std::floor(v);
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b)
          for (int c = -1; c <= 1; ++c) {
            const double h[3] = {g[0] + a, g[1] + b, g[2] + c};
            bool near = true;
            for (int r = 0; r < 3; ++r) near &= h[r] >= -reach[r] && h[r] < 1.0 + reach[r];
            if (!near) continue;
            double o[3];
            orth(h, o);
            boxes.add(o, static_cast<int>(img.size() / 3));
            img.insert(img.end(), o, o + 3);
          }
    }
  };
  auto clashes = [&](int i) {
    double f[3], o[3];
    in_cell_frac(i, f);
    orth(f, o);
    return boxes.any_near(o, [&](int t) {
      const double ex = img[3 * t] - o[0], ey = img[3 * t + 1] - o[1], ez = img[3 * t + 2] - o[2];
      return ex * ex + ey * ey + ez * ez <= h_min * h_min;
    });
  };
  for (int q = 0; q < n; ++q) {
    const int i = order[q];
    if (!flag[i]) continue;
    if (clashes(i))
      flag[i] = 0;
    else
      keep(i);
  }
}

void tq_remove_water_heavy_clash(int n, const double* x, const double* y, const double* z,
                                 int* flag) {
  const char* who = "tq_remove_water_heavy_clash():";
  const screen_records rec = fetch(who);
  const tqspg* spg = rec.spg;
  const molsys* ms = rec.ms;
  const tqcell* cell = rec.cell;
  tqwater* w = tq_need(tq_get_tqwater(), who, " tqwater object has not been created yet \n");
  if (n < 1 || ms->natom < 1) return;
  tq_scratch<unsigned char> active(ms->natom, "prwhc_act");
  for (int i = 0; i < ms->natom; ++i) active[i] = atom_active(ms, i) ? 1 : 0;
  tq_clash_screen(n, x, y, z, flag, ms->natom, ms->coord->x, ms->coord->y, ms->coord->z,
                  ms->atominfo->atomic_number, active.get(), spg->n_symm_opers,
                  spg->symm_oper_matrix, cell->orth2frac, cell->frac2orth, w->dist_min, w->h_min);
}

void tq_remove_close_new_waters(int n, const double* x, const double* y, const double* z,
                                const int* order, int* flag) {
  const char* who = "tq_remove_close_new_waters():";
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  tqwater* w = tq_need(tq_get_tqwater(), who, " tqwater object has not been created yet \n");
  tq_water_pair_screen(n, x, y, z, order, flag, spg->n_symm_opers, spg->symm_oper_matrix,
                       cell->orth2frac, cell->frac2orth, w->h_min);
}
