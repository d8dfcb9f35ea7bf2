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

using offset = tq_grid_offset;

// Fractional to orthogonal (rows with translation) and the grid sizes: the
// positions of the peaks.
struct blob_geometry {
  const double* F;
  int n[3];
};

struct peak {
  double pos[3];
  int grid[3];  // local box indices
  double height;
  int group;  // 0-based
};

// The work map's box on local indices.
struct blob_box {
  box_limits bx;
  int Nz, Ny, Nx;
  double*** w;
  bool interior(int z, int y, int x) const {
    return z > 0 && z < Nz - 1 && y > 0 && y < Ny - 1 && x > 0 && x < Nx - 1;
  }
};

blob_geometry geometry_of(const tqcell* cell, const tqgrid* grid) {
  return {cell->frac2orth, {grid->nx, grid->ny, grid->nz}};
}

blob_box box_of(tqrealtarget* rt) {
  blob_box b;
  b.bx = {rt->box_zlo, rt->box_zhi, rt->box_ylo, rt->box_yhi, rt->box_xlo, rt->box_xhi};
  b.Nz = b.bx.nz();
  b.Ny = b.bx.ny();
  b.Nx = b.bx.nx();
  b.w = rt->work_map;
  return b;
}

// A point above all 26 neighbours and not zero.
bool is_local_peak(double*** w, int z, int y, int x) {
  const double w0 = w[z][y][x];
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if ((dx || dy || dz) && !(w[z + dz][y + dy][x + dx] < w0)) return false;
  return w0 != 0.0;
}

// The peak's height and sub-grid offset from a parabola through the three
// points along each axis.
double interpolated_height(double*** w, int z, int y, int x, double off[3]) {
  const double w0 = w[z][y][x];
  auto fit = [&](double o, double t, double* d_out) {
    const double D = t + o - 2.0 * w0;
    const double d = (o - t) / (2.0 * D);
    *d_out = d;
    const double m = o * d * (d - 1.0) / 2.0 + w0 * (1.0 - d * d) + t * d * (d + 1.0) / 2.0;
    return m / w0;
  };
  const double rx = fit(w[z][y][x - 1], w[z][y][x + 1], &off[0]);
  const double ry = fit(w[z][y - 1][x], w[z][y + 1][x], &off[1]);
  const double rz = fit(w[z - 1][y][x], w[z + 1][y][x], &off[2]);
  return w0 * rx * ry * rz;
}

// The group of the first earlier peak within reach that the new peak joins:
// within bondlow, or within bondup with the density midway high enough; -1
// when none.
int joined_group(const tqrealtarget* rt, const blob_box& b, const std::vector<offset>& near,
                 int*** peak_at, const std::vector<peak>& peaks, const peak& p) {
  const box_limits& bx = b.bx;
  double*** w = b.w;
  const int x = p.grid[0], y = p.grid[1], z = p.grid[2];
  const double w0 = w[z][y][x];
  const double low2 = rt->bondlow * rt->bondlow, up2 = rt->bondup * rt->bondup;
  for (const offset& o : near) {
    const int x2 = x + o.d[0], y2 = y + o.d[1], z2 = z + o.d[2];
    if (!b.interior(z2, y2, x2) || peak_at[z2][y2][x2] < 0) continue;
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
    if (join) return q.group;
  }
  return -1;
}

// Peaks of the work map above the peak cut, in scan order, each joined to
// an earlier peak's group or starting a new one; returns the group count.
int find_peaks(const tqrealtarget* rt, const blob_geometry& geo, const std::vector<offset>& near,
               const blob_box& b, std::vector<peak>& peaks) {
  const double peak_cut = rt->threshold * rt->map_rms;
  const int Nz = b.Nz, Ny = b.Ny, Nx = b.Nx;
  int*** peak_at = tq_new_3d_int_array(Nz, Ny, Nx, "psolb_pk");
  for (int z = 0; z < Nz; ++z)
    for (int y = 0; y < Ny; ++y)
      for (int x = 0; x < Nx; ++x) peak_at[z][y][x] = -1;
  int ngroup = 0;
  for (int z = 1; z < Nz - 1; ++z)
    for (int y = 1; y < Ny - 1; ++y)
      for (int x = 1; x < Nx - 1; ++x) {
        if (!is_local_peak(b.w, z, y, x)) continue;
        double off[3];
        const double h = interpolated_height(b.w, z, y, x, off);
        if (!(h >= peak_cut)) continue;
        peak p;
        const double fr[3] = {(x + b.bx.xlo + off[0]) / geo.n[0],
                              (y + b.bx.ylo + off[1]) / geo.n[1],
                              (z + b.bx.zlo + off[2]) / geo.n[2]};
        for (int r = 0; r < 3; ++r)
          p.pos[r] = geo.F[4 * r] * fr[0] + geo.F[4 * r + 1] * fr[1] + geo.F[4 * r + 2] * fr[2] +
                     geo.F[4 * r + 3];
        p.grid[0] = x;
        p.grid[1] = y;
        p.grid[2] = z;
        p.height = h;
        p.group = joined_group(rt, b, near, peak_at, peaks, p);
        if (p.group < 0) p.group = ngroup++;
        peak_at[z][y][x] = static_cast<int>(peaks.size());
        peaks.push_back(p);
      }
  tq_free_3d_int_array(peak_at);
  return ngroup;
}

// The results of an earlier call go before new ones are made.
void clear_blob_results(tqrealtarget* rt) {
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
}

// Peaks ordered by group, scan order within a group: the record's peak
// arrays, and the order the growth visits them in.
struct grouped_peaks {
  int ngroup;
  int* start;  // ngroup + 1 entries
  double* pxyz;
  int* pgrid;
  double* pval;
  std::vector<int> by_group;  // peak index per grouped place
  int largest;                // group with the most peaks
};

grouped_peaks order_by_group(const std::vector<peak>& peaks, int ngroup, const box_limits& bx) {
  grouped_peaks gp;
  gp.ngroup = ngroup;
  const int npeak = static_cast<int>(peaks.size());
  gp.start = tq_alloc_array<int>(ngroup + 1, "psolb_gs");
  std::vector<int> count(ngroup, 0);
  for (const peak& p : peaks) ++count[p.group];
  gp.start[0] = 0;
  for (int g = 0; g < ngroup; ++g) gp.start[g + 1] = gp.start[g] + count[g];
  gp.pxyz = tq_alloc_array<double>(3 * npeak, "psolb_pxyz");
  gp.pgrid = tq_alloc_array<int>(3 * npeak, "psolb_pgrid");
  gp.pval = tq_alloc_array<double>(npeak, "pi2");
  std::vector<int> fill(gp.start, gp.start + ngroup);
  gp.by_group.resize(npeak);
  for (int i = 0; i < npeak; ++i) {
    const peak& p = peaks[i];
    const int at = fill[p.group]++;
    gp.by_group[at] = i;
    for (int r = 0; r < 3; ++r) gp.pxyz[3 * at + r] = p.pos[r];
    gp.pgrid[3 * at] = p.grid[0] + bx.xlo;
    gp.pgrid[3 * at + 1] = p.grid[1] + bx.ylo;
    gp.pgrid[3 * at + 2] = p.grid[2] + bx.zlo;
    gp.pval[at] = p.height;
  }
  gp.largest = 0;
  for (int g = 1; g < ngroup; ++g)
    if (count[g] > count[gp.largest]) gp.largest = g;
  return gp;
}

// Growth of the groups into the density above the growth cut: a label (group
// + 1) per box point, and the links between groups whose grown points touch,
// as adjacency lists (only points on a border between two groups add to
// them, so they stay small where a k-by-k table would grow with the square
// of the group count).
class group_growth {
 public:
  group_growth(const blob_box& b, double grow_cut, int ngroup)
      : b_(b), grow_cut_(grow_cut), adj_(ngroup) {
    label_ = tq_new_3d_int_array(b.Nz, b.Ny, b.Nx, "psolb_lab");
    for (int z = 0; z < b.Nz; ++z)
      for (int y = 0; y < b.Ny; ++y)
        for (int x = 0; x < b.Nx; ++x) label_[z][y][x] = 0;
  }
  // Every group from its peaks outwards, the largest first.
  void grow_all(const std::vector<peak>& peaks, const grouped_peaks& gp,
                const std::vector<offset>& grow) {
    grow_group(peaks, gp, grow, gp.largest);
    for (int g = 0; g < gp.ngroup; ++g)
      if (g != gp.largest) grow_group(peaks, gp, grow, g);
  }
  // Up to ten sweeps give unlabelled points above the cut the first label
  // of their neighbourhood.
  void sweep() {
    for (int pass = 0; pass < 10; ++pass)
      if (!sweep_once()) break;
  }
  int*** label() const { return label_; }
  std::vector<std::vector<int>>& links() { return adj_; }

 private:
  void mark_block(int z, int y, int x, int u) {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int L = label_[z + dz][y + dy][x + dx];
          if (L && L != u) {
            adj_[u - 1].push_back(L - 1);
            adj_[L - 1].push_back(u - 1);
          }
        }
  }
  bool block_has(int z, int y, int x, int u) const {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (label_[z + dz][y + dy][x + dx] == u) return true;
    return false;
  }
  void grow_group(const std::vector<peak>& peaks, const grouped_peaks& gp,
                  const std::vector<offset>& grow, int g) {
    const int u = g + 1;
    double*** w = b_.w;
    for (int at = gp.start[g]; at < gp.start[g + 1]; ++at) {
      const peak& p = peaks[gp.by_group[at]];
      label_[p.grid[2]][p.grid[1]][p.grid[0]] = u;
      for (const offset& o : grow) {
        const int x = p.grid[0] + o.d[0], y = p.grid[1] + o.d[1], z = p.grid[2] + o.d[2];
        if (!b_.interior(z, y, x) || label_[z][y][x] != 0 || !(w[z][y][x] >= grow_cut_)) continue;
        if (!block_has(z, y, x, u)) continue;
        label_[z][y][x] = u;
        mark_block(z, y, x, u);
      }
    }
  }
  int sweep_once() {
    double*** w = b_.w;
    int added = 0;
    for (int z = 1; z < b_.Nz - 1; ++z)
      for (int y = 1; y < b_.Ny - 1; ++y)
        for (int x = 1; x < b_.Nx - 1; ++x) {
          if (label_[z][y][x] != 0 || !(w[z][y][x] >= grow_cut_)) continue;
          int first = 0;
          for (int dz = -1; dz <= 1 && !first; ++dz)
            for (int dy = -1; dy <= 1 && !first; ++dy)
              for (int dx = -1; dx <= 1 && !first; ++dx) first = label_[z + dz][y + dy][x + dx];
          if (!first) continue;
          label_[z][y][x] = first;
          mark_block(z, y, x, first);
          ++added;
        }
    return added;
  }

  const blob_box& b_;
  double grow_cut_;
  int*** label_;
  std::vector<std::vector<int>> adj_;
};

// Patches: connected sets of groups, numbered by their lowest group; returns
// the patch of every group.
std::vector<int> number_patches(std::vector<std::vector<int>>& adj, int* npatch) {
  const int ngroup = static_cast<int>(adj.size());
  std::vector<int> patch_of(ngroup, -1);
  *npatch = 0;
  for (int g0 = 0; g0 < ngroup; ++g0) {
    if (patch_of[g0] >= 0) continue;
    std::vector<int> queue{g0};
    patch_of[g0] = *npatch;
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      const int g = queue[qi];
      std::vector<int>& links = adj[g];
      std::sort(links.begin(), links.end());
      links.erase(std::unique(links.begin(), links.end()), links.end());
      for (int h : links)
        if (patch_of[h] < 0) {
          patch_of[h] = *npatch;
          queue.push_back(h);
        }
    }
    ++*npatch;
  }
  return patch_of;
}

// Relabels the points by patch (patch + 1), counts each patch's points and
// clears every point outside the largest patch; returns the counts.
int* keep_largest_patch(tqrealtarget* rt, const blob_box& b, int*** label,
                        const std::vector<int>& patch_of, int npatch) {
  int* npoint = tq_alloc_array<int>(npatch, "psolb_pn");
  for (int i = 0; i < npatch; ++i) npoint[i] = 0;
  for (int z = 0; z < b.Nz; ++z)
    for (int y = 0; y < b.Ny; ++y)
      for (int x = 0; x < b.Nx; ++x) {
        int& L = label[z][y][x];
        if (L > 0) {
          L = patch_of[L - 1] + 1;
          ++npoint[L - 1];
        }
      }
  int keep = 0;
  for (int i = 1; i < npatch; ++i)
    if (npoint[i] > npoint[keep]) keep = i;
  for (int z = 0; z < b.Nz; ++z)
    for (int y = 0; y < b.Ny; ++y)
      for (int x = 0; x < b.Nx; ++x)
        if (label[z][y][x] != keep + 1) {
          b.w[z][y][x] = rt->edenminval;
          rt->grid_marker[z][y][x] = 0;
        }
  return npoint;
}

}  // namespace

void tq_sort_out_largest_blob() {
  const char* who = "tq_sort_out_largest_blob():";
  tqrealtarget* rt =
      tq_need(tq_get_tqrealtarget(), who, "tqrealtarget object has not been created yet. \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  if (!rt->work_map || !rt->grid_marker)
    tq_fail(who, "%s", "the real space refinement box has not been built yet.\n");
  const blob_geometry geo = geometry_of(cell, grid);
  const blob_box b = box_of(rt);
  const std::vector<offset> grow = tq_grid_shells_within(cell, grid, rt->eradcut);

  std::vector<peak> peaks;
  const int ngroup = find_peaks(rt, geo, tq_grid_offsets_within(cell, grid, rt->bondup), b, peaks);
  clear_blob_results(rt);
  if (peaks.empty()) return;
  const grouped_peaks gp = order_by_group(peaks, ngroup, b.bx);

  group_growth growth(b, rt->edge * rt->map_rms, ngroup);
  growth.grow_all(peaks, gp, grow);
  growth.sweep();
  int npatch = 0;
  const std::vector<int> patch_of = number_patches(growth.links(), &npatch);
  int* npoint = keep_largest_patch(rt, b, growth.label(), patch_of, npatch);

  rt->ngroup = ngroup;
  rt->group_start = gp.start;
  rt->peak_xyz = gp.pxyz;
  rt->peak_grid = gp.pgrid;
  rt->peak_value = gp.pval;
  rt->npatch = npatch;
  rt->patch_npoint = npoint;
  rt->patch_label = growth.label();
}
