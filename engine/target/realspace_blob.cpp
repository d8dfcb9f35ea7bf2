// Real-space target: cleans the work map down to its largest connected blob.
// Peaks of the work map are joined into groups by distance (and the density
// midway), every group is grown into the density around it, groups that touch
// form patches, and only the patch with the most points is kept.
#include <algorithm>
#include <cmath>
#include <vector>

#include "target/realspace_atoms.hpp"

using namespace tq_rs;

namespace {

struct offset {
  int dx, dy, dz;
};

struct blob_geometry {
  const double* F;  // fractional to orthogonal, rows with translation
  int n[3];
  double cellfac[3];  // delta, omega, theta
  double step[3];     // a/nx, b/ny, c/nz
  double length2(int dx, int dy, int dz) const {
    const double f[3] = {double(dx) / n[0], double(dy) / n[1], double(dz) / n[2]};
    double s = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double o = F[4 * r] * f[0] + F[4 * r + 1] * f[1] + F[4 * r + 2] * f[2];
      s += o * o;
    }
    return s;
  }
  void half_widths(double reach, int h[3]) const {
    for (int k = 0; k < 3; ++k) h[k] = trunc_window(reach / cellfac[k] / step[k]) + 1;
  }
};

std::vector<offset> peak_neighbours(const blob_geometry& g, double bondup) {
  int h[3];
  g.half_widths(bondup, h);
  std::vector<offset> out;
  for (int dz = -h[2]; dz <= h[2]; ++dz)
    for (int dy = -h[1]; dy <= h[1]; ++dy)
      for (int dx = -h[0]; dx <= h[0]; ++dx)
        if ((dx || dy || dz) && g.length2(dx, dy, dz) <= bondup * bondup)
          out.push_back({dx, dy, dz});
  return out;
}

// Offsets within eradcut, shell by shell outwards, each shell in z, y, x
// order.
std::vector<offset> growth_offsets(const blob_geometry& g, double eradcut) {
  int W[3];
  g.half_widths(eradcut, W);
  const int S = std::max(W[0], std::max(W[1], W[2]));
  const int sx = 2 * W[0] + 1, sy = 2 * W[1] + 1, sz = 2 * W[2] + 1;
  std::vector<char> seen(std::size_t(sx) * sy * sz, 0);
  std::vector<offset> out;
  for (int s = 1; s <= S; ++s) {
    const int lx = std::min(s, W[0]), ly = std::min(s, W[1]), lz = std::min(s, W[2]);
    for (int dz = -lz; dz <= lz; ++dz)
      for (int dy = -ly; dy <= ly; ++dy)
        for (int dx = -lx; dx <= lx; ++dx) {
          if (!dx && !dy && !dz) continue;
          char& c = seen[(std::size_t(dz + W[2]) * sy + (dy + W[1])) * sx + (dx + W[0])];
          if (c) continue;
          c = 1;
          if (g.length2(dx, dy, dz) <= eradcut * eradcut) out.push_back({dx, dy, dz});
        }
  }
  return out;
}

struct peak {
  double pos[3];
  int grid[3];  // local box indices
  double height;
  int group;  // 0-based
};

}  // namespace

void tq_sort_out_largest_blob() {
  const char* who = "tq_sort_out_largest_blob():";
  tqrealtarget* rt =
      tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  if (!rt->work_map || !rt->grid_marker)
    tq_fail(who, "%s", "the real space refinement box has not been built yet.\n");
  blob_geometry geo;
  geo.F = cell->frac2orth;
  geo.n[0] = grid->nx;
  geo.n[1] = grid->ny;
  geo.n[2] = grid->nz;
  geo.cellfac[0] = cell->delta[0];
  geo.cellfac[1] = cell->omega[0];
  geo.cellfac[2] = cell->theta[0];
  for (int k = 0; k < 3; ++k) geo.step[k] = cell->cell[k] / geo.n[k];

  const double peak_cut = rt->threshold * rt->map_rms;
  const double grow_cut = rt->edge * rt->map_rms;
  const box_limits bx{rt->box_zlo, rt->box_zhi, rt->box_ylo, rt->box_yhi, rt->box_xlo, rt->box_xhi};
  const int Nz = bx.nz(), Ny = bx.ny(), Nx = bx.nx();
  double*** w = rt->work_map;
  auto interior = [&](int z, int y, int x) {
    return z > 0 && z < Nz - 1 && y > 0 && y < Ny - 1 && x > 0 && x < Nx - 1;
  };

  const std::vector<offset> near = peak_neighbours(geo, rt->bondup);
  const std::vector<offset> grow = growth_offsets(geo, rt->eradcut);

  // Peak search and grouping.
  int*** peak_at = tq_new_3d_int_array(Nz, Ny, Nx, "psolb_pk");
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) peak_at[z][y][x] = -1;
  std::vector<peak> peaks;
  int ngroup = 0;
  const double low2 = rt->bondlow * rt->bondlow, up2 = rt->bondup * rt->bondup;
  for (int z = 1; z < Nz - 1; ++z)
    for (int y = 1; y < Ny - 1; ++y)
      for (int x = 1; x < Nx - 1; ++x) {
        const double w0 = w[z][y][x];
        bool is_peak = true;
        for (int dz = -1; dz <= 1 && is_peak; ++dz)
          for (int dy = -1; dy <= 1 && is_peak; ++dy)
            for (int dx = -1; dx <= 1 && is_peak; ++dx)
              if ((dx || dy || dz) && !(w[z + dz][y + dy][x + dx] < w0)) is_peak = false;
        if (!is_peak || w0 == 0.0) continue;
        // Parabola through the three points along each axis.
        auto fit = [&](double o, double t, double* off) {
          const double D = t + o - 2.0 * w0;
          const double d = (o - t) / (2.0 * D);
          *off = d;
          const double m = o * d * (d - 1.0) / 2.0 + w0 * (1.0 - d * d) + t * d * (d + 1.0) / 2.0;
          return m / w0;
        };
        double d, e, f;
        const double rx = fit(w[z][y][x - 1], w[z][y][x + 1], &d);
        const double ry = fit(w[z][y - 1][x], w[z][y + 1][x], &e);
        const double rz = fit(w[z - 1][y][x], w[z + 1][y][x], &f);
        const double h = w0 * rx * ry * rz;
        if (!(h >= peak_cut)) continue;
        peak p;
        const double fr[3] = {(x + bx.xlo + d) / geo.n[0], (y + bx.ylo + e) / geo.n[1],
                              (z + bx.zlo + f) / geo.n[2]};
        for (int r = 0; r < 3; ++r)
          p.pos[r] = geo.F[4 * r] * fr[0] + geo.F[4 * r + 1] * fr[1] + geo.F[4 * r + 2] * fr[2] +
                     geo.F[4 * r + 3];
        p.grid[0] = x;
        p.grid[1] = y;
        p.grid[2] = z;
        p.height = h;
        p.group = -1;
        for (const offset& o : near) {
          const int x2 = x + o.dx, y2 = y + o.dy, z2 = z + o.dz;
          if (!interior(z2, y2, x2) || peak_at[z2][y2][x2] < 0) continue;
          const peak& q = peaks[peak_at[z2][y2][x2]];
          double dd = 0.0;
          for (int r = 0; r < 3; ++r) dd += (p.pos[r] - q.pos[r]) * (p.pos[r] - q.pos[r]);
          bool join = dd <= low2;
          if (!join && dd <= up2) {
            // Midway grid point on absolute indices, truncating toward zero.
            const int mx = (x + bx.xlo + x2 + bx.xlo) / 2 - bx.xlo;
            const int my = (y + bx.ylo + y2 + bx.ylo) / 2 - bx.ylo;
            const int mz = (z + bx.zlo + z2 + bx.zlo) / 2 - bx.zlo;
            join = w[mz][my][mx] >= 0.5 * (w0 + w[z2][y2][x2]) * rt->midecut;
          }
          if (join) {
            p.group = q.group;
            break;
          }
        }
        if (p.group < 0) p.group = ngroup++;
        peak_at[z][y][x] = static_cast<int>(peaks.size());
        peaks.push_back(p);
      }
  tq_free_3d_int_array(peak_at);

  tq_free_array(rt->group_start);
  tq_free_array(rt->peak_xyz);
  tq_free_array(rt->peak_grid);
  tq_free_array(rt->peak_value);
  tq_free_array(rt->patch_npoint);
  if (rt->patch_label) {
    tq_free_3d_int_array(rt->patch_label);
    rt->patch_label = nullptr;
  }
  rt->ngroup = 0;
  rt->npatch = 0;
  if (peaks.empty()) return;

  // Peaks ordered by group, scan order within a group.
  const int npeak = static_cast<int>(peaks.size());
  int* start = tq_alloc_array<int>(ngroup + 1, "psolb_gs");
  std::vector<int> count(ngroup, 0);
  for (const peak& p : peaks) ++count[p.group];
  start[0] = 0;
  for (int g = 0; g < ngroup; ++g) start[g + 1] = start[g] + count[g];
  double* pxyz = tq_alloc_array<double>(3 * npeak, "psolb_pxyz");
  int* pgrid = tq_alloc_array<int>(3 * npeak, "psolb_pgrid");
  double* pval = tq_alloc_array<double>(npeak, "pi2");
  std::vector<int> fill(start, start + ngroup);
  std::vector<int> by_group(npeak);
  for (int i = 0; i < npeak; ++i) {
    const peak& p = peaks[i];
    const int at = fill[p.group]++;
    by_group[at] = i;
    for (int r = 0; r < 3; ++r) pxyz[3 * at + r] = p.pos[r];
    pgrid[3 * at] = p.grid[0] + bx.xlo;
    pgrid[3 * at + 1] = p.grid[1] + bx.ylo;
    pgrid[3 * at + 2] = p.grid[2] + bx.zlo;
    pval[at] = p.height;
  }
  int largest = 0;
  for (int g = 1; g < ngroup; ++g)
    if (count[g] > count[largest]) largest = g;

  // Growth of every group, the largest first.
  int*** label = tq_new_3d_int_array(Nz, Ny, Nx, "psolb_lab");
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) label[z][y][x] = 0;
  // Links between groups, as adjacency lists: only points on a border
  // between two groups add to them, so they stay small where a k-by-k table
  // would grow with the square of the group count.
  std::vector<std::vector<int>> adj(ngroup);
  auto mark_block = [&](int z, int y, int x, int u) {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int L = label[z + dz][y + dy][x + dx];
          if (L && L != u) {
            adj[u - 1].push_back(L - 1);
            adj[L - 1].push_back(u - 1);
          }
        }
  };
  auto block_has = [&](int z, int y, int x, int u) {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (label[z + dz][y + dy][x + dx] == u) return true;
    return false;
  };
  auto grow_group = [&](int g) {
    const int u = g + 1;
    for (int at = start[g]; at < start[g + 1]; ++at) {
      const peak& p = peaks[by_group[at]];
      label[p.grid[2]][p.grid[1]][p.grid[0]] = u;
      for (const offset& o : grow) {
        const int x = p.grid[0] + o.dx, y = p.grid[1] + o.dy, z = p.grid[2] + o.dz;
        if (!interior(z, y, x) || label[z][y][x] != 0 || !(w[z][y][x] >= grow_cut)) continue;
        if (!block_has(z, y, x, u)) continue;
        label[z][y][x] = u;
        mark_block(z, y, x, u);
      }
    }
  };
  grow_group(largest);
  for (int g = 0; g < ngroup; ++g)
    if (g != largest) grow_group(g);
  for (int sweep = 0; sweep < 10; ++sweep) {
    int added = 0;
    for (int z = 1; z < Nz - 1; ++z)
      for (int y = 1; y < Ny - 1; ++y)
        for (int x = 1; x < Nx - 1; ++x) {
          if (label[z][y][x] != 0 || !(w[z][y][x] >= grow_cut)) continue;
          int first = 0;
          for (int dz = -1; dz <= 1 && !first; ++dz)
            for (int dy = -1; dy <= 1 && !first; ++dy)
              for (int dx = -1; dx <= 1 && !first; ++dx) first = label[z + dz][y + dy][x + dx];
          if (!first) continue;
          label[z][y][x] = first;
          mark_block(z, y, x, first);
          ++added;
        }
    if (!added) break;
  }

  // Patches: connected sets of groups, numbered by their lowest group.
  std::vector<int> patch_of(ngroup, -1);
  int npatch = 0;
  for (int g0 = 0; g0 < ngroup; ++g0) {
    if (patch_of[g0] >= 0) continue;
    std::vector<int> queue{g0};
    patch_of[g0] = npatch;
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      const int g = queue[qi];
      std::vector<int>& links = adj[g];
      std::sort(links.begin(), links.end());
      links.erase(std::unique(links.begin(), links.end()), links.end());
      for (int h : links)
        if (patch_of[h] < 0) {
          patch_of[h] = npatch;
          queue.push_back(h);
        }
    }
    ++npatch;
  }
  int* npoint = tq_alloc_array<int>(npatch, "psolb_pn");
  for (int i = 0; i < npatch; ++i) npoint[i] = 0;
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) {
        int& L = label[z][y][x];
        if (L > 0) {
          L = patch_of[L - 1] + 1;
          ++npoint[L - 1];
        }
      }
  int keep = 0;
  for (int i = 1; i < npatch; ++i)
    if (npoint[i] > npoint[keep]) keep = i;
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x)
        if (label[z][y][x] != keep + 1) {
          w[z][y][x] = rt->edenminval;
          rt->grid_marker[z][y][x] = 0;
        }
  rt->ngroup = ngroup;
  rt->group_start = start;
  rt->peak_xyz = pxyz;
  rt->peak_grid = pgrid;
  rt->peak_value = pval;
  rt->npatch = npatch;
  rt->patch_npoint = npoint;
  rt->patch_label = label;
}
