// Ligand-blob screen of the pick-up: peaks are joined into patches, each
// patch grows into a blob of connected density above edgecut sigma, touching
// blobs make one group, and the peaks of every group larger than a water
// sphere lose their water flag. Labels are 32-bit and contacts a sparse set
// of pairs, so any number of patches is handled.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "water/water.hpp"

namespace {

using offset = tq_grid_offset;

using contact_list = std::vector<std::pair<int, int>>;

// The map box lo..hi (inclusive) the peaks were found in, [z][y][x].
struct map_box {
  double*** map;
  int lo[3], hi[3];
  int nx, ny, nz;
  std::size_t npt;

  map_box(double*** m, int xlo, int xhi, int ylo, int yhi, int zlo, int zhi)
      : map(m),
        lo{xlo, ylo, zlo},
        hi{xhi, yhi, zhi},
        nx(xhi - xlo + 1),
        ny(yhi - ylo + 1),
        nz(zhi - zlo + 1),
        npt(static_cast<std::size_t>(nx) * ny * nz) {}
  std::size_t at(int i, int j, int k) const {
    return (static_cast<std::size_t>(k - lo[2]) * ny + (j - lo[1])) * nx + (i - lo[0]);
  }
  bool interior(int i, int j, int k) const {
    return i > lo[0] && i < hi[0] && j > lo[1] && j < hi[1] && k > lo[2] && k < hi[2];
  }
  double rho(int i, int j, int k) const { return map[k - lo[2]][j - lo[1]][i - lo[0]]; }
};

// The peak list of the screen.
struct peak_list {
  int n;
  const double *x, *y, *z, *ed;
  const int *ig, *jg, *kg;
  std::size_t at(const map_box& b, int p) const { return b.at(ig[p], jg[p], kg[p]); }
};

// Joins each peak to the patch of an earlier peak within bondlow, or within
// bondup when the density half-way keeps up; else it opens a patch. Returns
// the number of patches; patch[] holds the labels at the peaks' points.
int label_patches(const map_box& b, const peak_list& pk, const tqwater* w,
                  const std::vector<offset>& ob, int* patch, int* peak_at) {
  const double bu2 = w->bondup * w->bondup, bl2 = w->bondlow * w->bondlow;
  for (int p = 0; p < pk.n; ++p) peak_at[pk.at(b, p)] = p;
  int npatch = 0;
  for (int p = 0; p < pk.n; ++p) {
    const int pi = pk.ig[p], pj = pk.jg[p], pkk = pk.kg[p];
    const double mp = b.rho(pi, pj, pkk);
    int label = 0;
    for (const offset& o : ob) {
      const int qi = pi + o.d[0], qj = pj + o.d[1], qk = pkk + o.d[2];
      if (!b.interior(qi, qj, qk)) continue;
      const int lab = patch[b.at(qi, qj, qk)];
      if (!lab) continue;
      const int r = peak_at[b.at(qi, qj, qk)];
      const double dx = pk.x[p] - pk.x[r], dy = pk.y[p] - pk.y[r], dz = pk.z[p] - pk.z[r];
      const double d2 = dx * dx + dy * dy + dz * dz;
      bool join = d2 <= bl2;
      if (!join && d2 <= bu2) {
        const int mi = (pi + qi) / 2, mj = (pj + qj) / 2, mk = (pkk + qk) / 2;
        join = b.rho(mi, mj, mk) >= 0.5 * (mp + b.rho(qi, qj, qk)) * w->midecut;
      }
      if (join) {
        label = lab;
        break;
      }
    }
    if (!label) label = ++npatch;
    patch[pk.at(b, p)] = label;
  }
  return npatch;
}

// Grows every patch into its blob of density at or above `thr`: first from
// each of its points over the offsets within eradcut, then in up to five
// passes over the box. Blobs that meet are recorded as contacts.
contact_list grow_blobs(const map_box& b, const int* patch, int npatch,
                        const std::vector<offset>& oe, double thr, int* blob) {
  // Start points per patch, in scan order.
  std::vector<std::vector<int>> starts(static_cast<std::size_t>(npatch) + 1);
  for (int k = b.lo[2] + 1; k < b.hi[2]; ++k)
    for (int j = b.lo[1] + 1; j < b.hi[1]; ++j)
      for (int i = b.lo[0] + 1; i < b.hi[0]; ++i) {
        const int lab = patch[b.at(i, j, k)];
        if (lab) starts[lab].push_back(static_cast<int>(b.at(i, j, k)));
      }

  contact_list contacts;
  auto touch_neighbours = [&](int i, int j, int k, int lab) {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int o = blob[b.at(i + dx, j + dy, k + dz)];
          if (o && o != lab) contacts.emplace_back(std::min(o, lab), std::max(o, lab));
        }
  };
  auto has_label = [&](int i, int j, int k, int lab) {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (blob[b.at(i + dx, j + dy, k + dz)] == lab) return true;
    return false;
  };

  for (int c = 1; c <= npatch; ++c) {
    for (int s : starts[c]) {
      const int si = s % b.nx + b.lo[0], sj = (s / b.nx) % b.ny + b.lo[1],
                sk = s / (b.nx * b.ny) + b.lo[2];
      blob[s] = c;
      for (const offset& o : oe) {
        const int qi = si + o.d[0], qj = sj + o.d[1], qk = sk + o.d[2];
        if (!b.interior(qi, qj, qk)) continue;
        const std::size_t q = b.at(qi, qj, qk);
        if (blob[q] || b.rho(qi, qj, qk) < thr || !has_label(qi, qj, qk, c)) continue;
        blob[q] = c;
        touch_neighbours(qi, qj, qk, c);
      }
    }
  }
  for (int pass = 0; pass < 5; ++pass) {
    int added = 0;
    for (int k = b.lo[2] + 1; k < b.hi[2]; ++k)
      for (int j = b.lo[1] + 1; j < b.hi[1]; ++j)
        for (int i = b.lo[0] + 1; i < b.hi[0]; ++i) {
          const std::size_t q = b.at(i, j, k);
          if (blob[q] || b.rho(i, j, k) < thr) continue;
          int lab = 0;
          for (int dz = -1; dz <= 1 && !lab; ++dz)
            for (int dy = -1; dy <= 1 && !lab; ++dy)
              for (int dx = -1; dx <= 1 && !lab; ++dx) lab = blob[b.at(i + dx, j + dy, k + dz)];
          if (!lab) continue;
          blob[q] = lab;
          touch_neighbours(i, j, k, lab);
          ++added;
        }
    if (!added) break;
  }
  return contacts;
}

// Groups of touching patches (breadth first, in label order): group[c] of
// each patch label c, numbered from 1. Returns the number of groups.
int group_patches(int npatch, contact_list& contacts, std::vector<int>& group) {
  std::sort(contacts.begin(), contacts.end());
  contacts.erase(std::unique(contacts.begin(), contacts.end()), contacts.end());
  std::vector<int> deg(static_cast<std::size_t>(npatch) + 2, 0);
  for (auto& c : contacts) {
    ++deg[c.first + 1];
    ++deg[c.second + 1];
  }
  for (int c = 1; c <= npatch; ++c) deg[c + 1] += deg[c];
  std::vector<int> adj(deg[npatch + 1]), cur(deg.begin(), deg.end() - 1);
  for (auto& c : contacts) {
    adj[cur[c.first]++] = c.second;
    adj[cur[c.second]++] = c.first;
  }
  group.assign(static_cast<std::size_t>(npatch) + 1, 0);
  int ngroup = 0;
  for (int c = 1; c <= npatch; ++c) {
    if (group[c]) continue;
    group[c] = ++ngroup;
    std::vector<int> front{c};
    for (std::size_t h = 0; h < front.size(); ++h)
      for (int e = deg[front[h]]; e < deg[front[h] + 1]; ++e)
        if (!group[adj[e]]) {
          group[adj[e]] = ngroup;
          front.push_back(adj[e]);
        }
  }
  return ngroup;
}

// Relabels the blobs by group and clears the water flag of the peaks of
// every group larger than the water sphere `vw`, listing them.
void flag_ligand_blobs(const map_box& b, const peak_list& pk, const std::vector<int>& group,
                       int ngroup, double vpt, double vw, int* blob, int* water_flag) {
  std::vector<long long> size(static_cast<std::size_t>(ngroup) + 1, 0);
  for (std::size_t q = 0; q < b.npt; ++q)
    if (blob[q]) {
      blob[q] = group[blob[q]];
      ++size[blob[q]];
    }
  int nblob = 0;
  for (int g = 1; g <= ngroup; ++g) {
    if (!(static_cast<double>(size[g]) * vpt > vw)) continue;
    std::vector<int> members;
    for (int p = 0; p < pk.n; ++p)
      if (blob[pk.at(b, p)] == g) {
        water_flag[p] = 0;
        members.push_back(p);
      }
    if (members.empty()) continue;
    std::printf(" ");
    std::printf("ligand blob %d has %d peaks ", ++nblob, static_cast<int>(members.size()));
    int run = 0;
    for (int p : members)
      std::printf("%4d %15.8f %15.8f %15.8f %10.4f", ++run, pk.x[p], pk.y[p], pk.z[p], pk.ed[p]);
  }
}

}  // namespace

void tq_water_screen(int n, const double* x, const double* y, const double* z, const double* ed,
                     const int* ig, const int* jg, const int* kg, int* water_flag, double*** map,
                     double sigma, int xlo, int xhi, int ylo, int yhi, int zlo, int zhi) {
  const char* who = "tq_water_screen():";
  tqcell* cell = tq_need(tq_get_tqcell(), who, " tqcell object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, " tqgrid object has not been created yet \n");
  tq_need(tq_get_tqsubgrid(), who, " tqsubgrid object has not been created yet \n");
  tqwater* w = tq_need(tq_get_tqwater(), who, " tqwater object has not been created yet \n");
  if (n < 1) return;

  const map_box b(map, xlo, xhi, ylo, yhi, zlo, zhi);
  const peak_list pk{n, x, y, z, ed, ig, jg, kg};
  const std::vector<offset> ob = tq_grid_offsets_within(cell, grid, w->bondup);
  const std::vector<offset> oe = tq_grid_shells_within(cell, grid, w->eradcut);

  tq_scratch<int> patch(b.npt, "pws_pg"), peak_at(b.npt, "pws_pc"), blob(b.npt, "pws_gf2");
  std::fill(patch.begin(), patch.end(), 0);
  std::fill(peak_at.begin(), peak_at.end(), 0);
  std::fill(blob.begin(), blob.end(), 0);

  const int npatch = label_patches(b, pk, w, ob, patch.get(), peak_at.get());
  contact_list contacts =
      grow_blobs(b, patch.get(), npatch, oe, w->edgecut * sigma, blob.get());
  std::vector<int> group;
  const int ngroup = group_patches(npatch, contacts, group);

  const double vw = 4.188790204786386 * w->waterradius * w->waterradius * w->waterradius;
  const double vpt = cell->volume / (static_cast<double>(grid->nx) * grid->ny * grid->nz);
  flag_ligand_blobs(b, pk, group, ngroup, vpt, vw, blob.get(), water_flag);
}
