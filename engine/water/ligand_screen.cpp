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

struct offset {
  int d[3];
};

double offset_len2(const tqcell* cell, const tqgrid* g, int dx, int dy, int dz) {
  const double f[3] = {static_cast<double>(dx) / g->nx, static_cast<double>(dy) / g->ny,
                       static_cast<double>(dz) / g->nz};
  double s = 0.0;
  for (int r = 0; r < 3; ++r) {
    const double* m = cell->frac2orth;
    const double o = m[4 * r] * f[0] + m[4 * r + 1] * f[1] + m[4 * r + 2] * f[2];
    s += o * o;
  }
  return s;
}

void half_widths(const tqcell* cell, const tqgrid* g, double r, int h[3]) {
  h[0] = static_cast<int>(r / cell->delta[0] / g->sx) + 1;
  h[1] = static_cast<int>(r / cell->omega[0] / g->sy) + 1;
  h[2] = static_cast<int>(r / cell->theta[0] / g->sz) + 1;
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

  const double vw = 4.188790204786386 * w->waterradius * w->waterradius * w->waterradius;
  const double thr = w->edgecut * sigma;
  const int nxm = xhi - xlo + 1, nym = yhi - ylo + 1, nzm = zhi - zlo + 1;
  const std::size_t npt = static_cast<std::size_t>(nxm) * nym * nzm;
  auto at = [&](int i, int j, int k) {
    return (static_cast<std::size_t>(k - zlo) * nym + (j - ylo)) * nxm + (i - xlo);
  };
  auto interior = [&](int i, int j, int k) {
    return i > xlo && i < xhi && j > ylo && j < yhi && k > zlo && k < zhi;
  };
  auto rho = [&](int i, int j, int k) { return map[k - zlo][j - ylo][i - xlo]; };

  // Offsets within bondup, and within eradcut in cube-shell order.
  std::vector<offset> ob, oe;
  int hb[3], he[3];
  half_widths(cell, grid, w->bondup, hb);
  const double bu2 = w->bondup * w->bondup, bl2 = w->bondlow * w->bondlow;
  for (int dz = -hb[2]; dz <= hb[2]; ++dz)
    for (int dy = -hb[1]; dy <= hb[1]; ++dy)
      for (int dx = -hb[0]; dx <= hb[0]; ++dx)
        if ((dx || dy || dz) && offset_len2(cell, grid, dx, dy, dz) <= bu2)
          ob.push_back({{dx, dy, dz}});
  half_widths(cell, grid, w->eradcut, he);
  const double er2 = w->eradcut * w->eradcut;
  {
    const int m = std::max({he[0], he[1], he[2]});
    std::vector<char> taken(
        static_cast<std::size_t>(2 * he[0] + 1) * (2 * he[1] + 1) * (2 * he[2] + 1), 0);
    auto ti = [&](int dx, int dy, int dz) {
      return (static_cast<std::size_t>(dz + he[2]) * (2 * he[1] + 1) + (dy + he[1])) *
                 (2 * he[0] + 1) +
             (dx + he[0]);
    };
    for (int s = 1; s <= m; ++s) {
      const int sx = std::min(s, he[0]), sy = std::min(s, he[1]), sz = std::min(s, he[2]);
      for (int dz = -sz; dz <= sz; ++dz)
        for (int dy = -sy; dy <= sy; ++dy)
          for (int dx = -sx; dx <= sx; ++dx) {
            if (!dx && !dy && !dz) continue;
            if (taken[ti(dx, dy, dz)]) continue;
            if (offset_len2(cell, grid, dx, dy, dz) <= er2) {
              taken[ti(dx, dy, dz)] = 1;
              oe.push_back({{dx, dy, dz}});
            }
          }
    }
  }

  tq_scratch<int> patch(npt, "pws_pg"), peak_at(npt, "pws_pc"), blob(npt, "pws_gf2");
  std::fill(patch.begin(), patch.end(), 0);
  std::fill(peak_at.begin(), peak_at.end(), 0);
  std::fill(blob.begin(), blob.end(), 0);
  for (int p = 0; p < n; ++p) peak_at[at(ig[p], jg[p], kg[p])] = p;

  // Patches.
  int npatch = 0;
  for (int p = 0; p < n; ++p) {
    const double mp = rho(ig[p], jg[p], kg[p]);
    int label = 0;
    for (const offset& o : ob) {
      const int qi = ig[p] + o.d[0], qj = jg[p] + o.d[1], qk = kg[p] + o.d[2];
      if (!interior(qi, qj, qk)) continue;
      const int lab = patch[at(qi, qj, qk)];
      if (!lab) continue;
      const int r = peak_at[at(qi, qj, qk)];
      const double dx = x[p] - x[r], dy = y[p] - y[r], dz = z[p] - z[r];
      const double d2 = dx * dx + dy * dy + dz * dz;
      bool join = d2 <= bl2;
      if (!join && d2 <= bu2) {
        const int mi = (ig[p] + qi) / 2, mj = (jg[p] + qj) / 2, mk = (kg[p] + qk) / 2;
        join = rho(mi, mj, mk) >= 0.5 * (mp + rho(qi, qj, qk)) * w->midecut;
      }
      if (join) {
        label = lab;
        break;
      }
    }
    if (!label) label = ++npatch;
    patch[at(ig[p], jg[p], kg[p])] = label;
  }

  // Start points per patch, in scan order.
  std::vector<std::vector<int>> starts(static_cast<std::size_t>(npatch) + 1);
  for (int k = zlo + 1; k < zhi; ++k)
    for (int j = ylo + 1; j < yhi; ++j)
      for (int i = xlo + 1; i < xhi; ++i) {
        const int lab = patch[at(i, j, k)];
        if (lab) starts[lab].push_back(static_cast<int>(at(i, j, k)));
      }

  std::vector<std::pair<int, int>> contacts;
  auto touch_neighbours = [&](int i, int j, int k, int lab) {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int o = blob[at(i + dx, j + dy, k + dz)];
          if (o && o != lab) contacts.emplace_back(std::min(o, lab), std::max(o, lab));
        }
  };
  auto has_label = [&](int i, int j, int k, int lab) {
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (blob[at(i + dx, j + dy, k + dz)] == lab) return true;
    return false;
  };

  // Blob growth from every start point over the offsets within eradcut.
  for (int c = 1; c <= npatch; ++c) {
    for (int s : starts[c]) {
      const int si = s % nxm + xlo, sj = (s / nxm) % nym + ylo, sk = s / (nxm * nym) + zlo;
      blob[s] = c;
      for (const offset& o : oe) {
        const int qi = si + o.d[0], qj = sj + o.d[1], qk = sk + o.d[2];
        if (!interior(qi, qj, qk)) continue;
        const std::size_t q = at(qi, qj, qk);
        if (blob[q] || rho(qi, qj, qk) < thr || !has_label(qi, qj, qk, c)) continue;
        blob[q] = c;
        touch_neighbours(qi, qj, qk, c);
      }
    }
  }
  // Further growth, at most five passes.
  for (int pass = 0; pass < 5; ++pass) {
    int added = 0;
    for (int k = zlo + 1; k < zhi; ++k)
      for (int j = ylo + 1; j < yhi; ++j)
        for (int i = xlo + 1; i < xhi; ++i) {
          const std::size_t q = at(i, j, k);
          if (blob[q] || rho(i, j, k) < thr) continue;
          int lab = 0;
          for (int dz = -1; dz <= 1 && !lab; ++dz)
            for (int dy = -1; dy <= 1 && !lab; ++dy)
              for (int dx = -1; dx <= 1 && !lab; ++dx) lab = blob[at(i + dx, j + dy, k + dz)];
          if (!lab) continue;
          blob[q] = lab;
          touch_neighbours(i, j, k, lab);
          ++added;
        }
    if (!added) break;
  }

  // Groups of touching patches (breadth first, in label order).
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
  std::vector<int> group(static_cast<std::size_t>(npatch) + 1, 0);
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
  std::vector<long long> size(static_cast<std::size_t>(ngroup) + 1, 0);
  for (std::size_t q = 0; q < npt; ++q)
    if (blob[q]) {
      blob[q] = group[blob[q]];
      ++size[blob[q]];
    }
  const double vpt = cell->volume / (static_cast<double>(grid->nx) * grid->ny * grid->nz);

  int nblob = 0;
  for (int g = 1; g <= ngroup; ++g) {
    if (!(static_cast<double>(size[g]) * vpt > vw)) continue;
    std::vector<int> members;
    for (int p = 0; p < n; ++p)
      if (blob[at(ig[p], jg[p], kg[p])] == g) {
        water_flag[p] = 0;
        members.push_back(p);
      }
    if (members.empty()) continue;
    std::printf(" ");
    std::printf("ligand blob %d has %d peaks ", ++nblob, static_cast<int>(members.size()));
    int run = 0;
    for (int p : members)
      std::printf("%4d %15.8f %15.8f %15.8f %10.4f", ++run, x[p], y[p], z[p], ed[p]);
  }
}
