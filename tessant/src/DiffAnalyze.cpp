// Domain analysis: junction lists, covalent groups, clusters and domains.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "Diff.hpp"
#include "DiffGroups.hpp"
#include "Util.hpp"

namespace {

float MeanDistance(const ComparisonMatrix* cm, int u, int v) {
  float md, mdc;
  cm->distances(u, v, &md, &mdc);
  return md;
}

// Both changes of the pair under the cutoffs; the angle is measured only when
// the distance change is.
bool BelowCutoffs(const ComparisonMatrix* cm, int u, int v, float D, float A, float* change) {
  float md;
  cm->distances(u, v, &md, change);
  return *change < D && cm->angle_change(u, v) < A;
}

// Per atom, front-to-back: the bonds at the atom (covalent list, highest bond
// number first) and those bonds plus, in front of them, the bonds at its
// neighbour atoms (neighbour list), each bond once.
struct Junctions {
  std::vector<std::vector<int>> covalent;
  std::vector<std::vector<int>> near;
};

Junctions DiffBuildJunctions(const ReferenceConnectivity* rc, const StructureRecord* s,
                             long long* estimate) {
  const int N = s->atom_count();
  Junctions j;
  // Built back to front (push_back = put at the front), reversed at the end.
  std::vector<std::vector<int>> cov(N), near(N);
  for (int b = 0; b < rc->bond_count(); ++b)
    for (int a : {rc->bonds[b].first, rc->bonds[b].second}) {
      cov[a].push_back(b);
      near[a].push_back(b);
    }
  std::fprintf(stderr, " Analyze: found %i potential group junctions...\n", 2 * rc->bond_count());
  long long total = 0;
  for (const AtomPair& p : rc->neighbors) {
    if (p.first < 0 || p.first >= N || p.second < 0 || p.second >= N) continue;
    for (int k = 0; k < 2; ++k) {
      int a = k ? p.second : p.first;
      int c = k ? p.first : p.second;
      for (auto it = cov[a].rbegin(); it != cov[a].rend(); ++it)
        if (std::find(near[c].begin(), near[c].end(), *it) == near[c].end()) near[c].push_back(*it);
    }
  }
  long long est = 0;
  for (int a = 0; a < N; ++a) {
    total += static_cast<long long>(near[a].size());
    long long L = static_cast<long long>(near[a].size());
    est += (L / 2) * (L / 2 - 1) / 2;
  }
  std::fprintf(stderr, " Analyze: found %lli potential neighbor junctions....\n", total);
  std::fprintf(stderr, " Analyze: found %lli total potential junction pairs....\n", est);
  *estimate = est;
  j.covalent.resize(N);
  j.near.resize(N);
  for (int a = 0; a < N; ++a) {
    j.covalent[a].assign(cov[a].rbegin(), cov[a].rend());
    j.near[a].assign(near[a].rbegin(), near[a].rend());
  }
  return j;
}

float ShapeOf(double sum_x, long long n, float empty_value) {
  if (n == 0) return empty_value;
  double m = sum_x / static_cast<double>(n);
  return static_cast<float>(std::pow(m, 6.0) / static_cast<double>(n));
}

// A candidate pair of bonds for one covalent group, keyed by its distance
// change.
struct GroupPair {
  int b1, b2;
  float key;
};

// Bond pairs that share an atom and whose changes are below the group
// cutoffs, in ascending key; equal keys keep the order they were generated in.
std::vector<GroupPair> GroupPairs(const ComparisonMatrix* cm, const Junctions& jl, float Dg,
                                  float Ag) {
  std::vector<GroupPair> cand;
  for (const auto& list : jl.covalent)
    for (int b1 : list)
      for (int b2 : list) {
        if (!(b1 < b2)) continue;
        float change;
        if (BelowCutoffs(cm, b1, b2, Dg, Ag, &change)) cand.push_back({b1, b2, change});
      }
  std::stable_sort(cand.begin(), cand.end(),
                   [](const GroupPair& a, const GroupPair& b) { return a.key < b.key; });
  return cand;
}

// Grows covalent groups one bond pair at a time: a pair of free bonds starts
// a group, a free bond joins its partner's group, and a pair across two groups
// merges them, each only while every bond pair inside stays compatible and
// the group's shape stays acceptable.
bool Compatible(const CovalentGroups& cg, int u, int v) {
  float change;
  return BelowCutoffs(cg.cm, u, v, cg.Dg, cg.Ag, &change);
}

void StartGroup(CovalentGroups& cg, int b1, int b2) {
  if (DiffBondSetShape(cg, b1, -1, b2, -1) > cg.Sg) return;
  int g = static_cast<int>(cg.lists.size());
  cg.lists.push_back({b1, b2});
  cg.sum_x.push_back(MeanDistance(cg.cm, b1, b2));
  cg.npairs.push_back(1);
  cg.group[b1] = cg.group[b2] = g;
}

void JoinGroup(CovalentGroups& cg, int g, int b) {
  double cross = 0.0;
  for (int u : cg.lists[g]) {
    if (!Compatible(cg, b, u)) return;
    cross += MeanDistance(cg.cm, b, u);
  }
  if (DiffBondSetShape(cg, b, g, -1, -1) > cg.Sg) return;
  cg.lists[g].push_front(b);
  cg.sum_x[g] += cross;
  cg.npairs[g] += static_cast<long long>(cg.lists[g].size()) - 1;
  cg.group[b] = g;
}

void MergeGroups(CovalentGroups& cg, int g1, int g2) {
  for (int u : cg.lists[g1])
    for (int v : cg.lists[g2])
      if (!Compatible(cg, u, v)) return;
  if (DiffBondSetShape(cg, -1, g1, -1, g2) > cg.Sg) return;
  double cross = 0.0;
  for (int u : cg.lists[g1])
    for (int v : cg.lists[g2]) cross += MeanDistance(cg.cm, u, v);
  const long long n =
      cg.npairs[g1] + cg.npairs[g2] +
      static_cast<long long>(cg.lists[g1].size()) * static_cast<long long>(cg.lists[g2].size());
  const double sx = cg.sum_x[g1] + cg.sum_x[g2] + cross;
  std::deque<int> merged = cg.lists[g2];
  merged.insert(merged.end(), cg.lists[g1].begin(), cg.lists[g1].end());
  for (int v : cg.lists[g2]) cg.group[v] = g1;
  cg.lists[g1] = std::move(merged);
  cg.lists[g2].clear();
  cg.sum_x[g1] = sx;
  cg.npairs[g1] = n;
  cg.sum_x[g2] = 0;
  cg.npairs[g2] = 0;
}

void AddGroupPair(CovalentGroups& cg, const GroupPair& c) {
  const int g1 = cg.group[c.b1], g2 = cg.group[c.b2];
  if (g1 < 0 && g2 < 0)
    StartGroup(cg, c.b1, c.b2);
  else if ((g1 < 0) != (g2 < 0))
    JoinGroup(cg, g1 < 0 ? g2 : g1, g1 < 0 ? c.b1 : c.b2);
  else if (g1 != g2)
    MergeGroups(cg, g1, g2);
}

BondGroups DiffFormGroups(const ComparisonMatrix* cm, const ReferenceConnectivity* rc,
                          const Junctions& jl, float Dg, float Ag, float Sg) {
  const int B = rc->bond_count();
  std::vector<GroupPair> cand = GroupPairs(cm, jl, Dg, Ag);
  std::fprintf(stderr, " Analyze: found %i potential covalent bond pairs...\n",
               static_cast<int>(cand.size()));
  CovalentGroups gb{cm, Dg, Ag, Sg, std::vector<int>(B, -1), {}, {}, {}};
  for (const GroupPair& c : cand) AddGroupPair(gb, c);
  std::vector<std::deque<int>>& lists = gb.lists;
  for (int b = 0; b < B; ++b)
    if (gb.group[b] < 0) {
      gb.group[b] = static_cast<int>(lists.size());
      lists.push_back({b});
    }
  std::fprintf(stderr, " Analyze: found %i initial covalent groups...\n",
               static_cast<int>(lists.size()));
  BondGroups out;
  out.bond_group.assign(B, -1);
  for (const auto& l : lists) {
    if (l.empty()) continue;
    int g = static_cast<int>(out.members.size());
    out.members.emplace_back(l.begin(), l.end());
    for (int b : l) out.bond_group[b] = g;
  }
  std::fprintf(stderr, " Analyze: found %i merged covalent groups...\n",
               static_cast<int>(out.members.size()));
  return out;
}

// Mean midpoint distances and mean distance changes of one bond against a
// run of bonds, exactly as ComparisonMatrix::distances gives them. For a
// measured pair of structures the run's midpoints are gathered once, one
// array per coordinate, and four pairs are measured at a time.
class RowMeasure {
 public:
  RowMeasure(const ComparisonMatrix* cm, const int* bonds, std::size_t n)
      : cm_(cm), bonds_(bonds), gathered_(!cm->pairs && cm->structure_count == 2) {
    if (!gathered_) return;
    for (auto& c : xyz_) c.resize(n);
    for (std::size_t q = 0; q < n; ++q) {
      const float* m = &cm->mid[static_cast<std::size_t>(bonds[q]) * 6];
      for (int k = 0; k < 6; ++k) xyz_[k][q] = m[k];
    }
  }
  // Bond u against entries [from, to) of the run, into md[0 ..] and mdc[0 ..].
  void Row(int u, std::size_t from, std::size_t to, float* md, float* mdc) const {
    if (!gathered_) {
      for (std::size_t q = from; q < to; ++q)
        cm_->distances(u, bonds_[q], &md[q - from], &mdc[q - from]);
      return;
    }
    const float* a = &cm_->mid[static_cast<std::size_t>(u) * 6];
    std::size_t q = from;
#ifdef __SSE2__
    const __m128 half_of = _mm_set1_ps(2.0f);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 c[6];
    for (int k = 0; k < 6; ++k) c[k] = _mm_set1_ps(a[k]);
    for (; q + 4 <= to; q += 4) {
      __m128 d[2];
      for (int s = 0; s < 2; ++s) {
        const __m128 dx = _mm_sub_ps(c[3 * s], _mm_loadu_ps(&xyz_[3 * s][q]));
        const __m128 dy = _mm_sub_ps(c[3 * s + 1], _mm_loadu_ps(&xyz_[3 * s + 1][q]));
        const __m128 dz = _mm_sub_ps(c[3 * s + 2], _mm_loadu_ps(&xyz_[3 * s + 2][q]));
        const __m128 sq =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        // The square root in double, rounded back to float, two lanes at a time.
        const __m128 lo = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(sq)));
        const __m128 hi = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(sq, sq))));
        d[s] = _mm_movelh_ps(lo, hi);
      }
      _mm_storeu_ps(&md[q - from], _mm_div_ps(_mm_add_ps(d[0], d[1]), half_of));
      _mm_storeu_ps(&mdc[q - from], _mm_and_ps(_mm_sub_ps(d[0], d[1]), magnitude));
    }
#endif
    for (; q < to; ++q) {
      const float b0[3] = {xyz_[0][q], xyz_[1][q], xyz_[2][q]};
      const float b1[3] = {xyz_[3][q], xyz_[4][q], xyz_[5][q]};
      const float d0 = ComparisonMatrix::MidpointDistance(a, b0);
      const float d1 = ComparisonMatrix::MidpointDistance(a + 3, b1);
      md[q - from] = (d0 + d1) / 2.0f;
      mdc[q - from] = std::fabs(d0 - d1);
    }
  }

 private:
  const ComparisonMatrix* cm_;
  const int* bonds_;
  bool gathered_;
  std::vector<float> xyz_[6];  // x, y, z of structure 0, then of structure 1
};

struct Candidate {
  int ga, gb;
  float key;
  float second;
  int state;  // 0 unevaluated, 1 fuse, 2 move, 3 rejected
};

// Orders the candidates by key: candidate i may precede j when its key is
// not larger. This is the heap sort of SortRecords step for step (so equal
// keys land where it puts them), with each heap slot carrying its key beside
// its index so a comparison reads neighbouring memory; the records move once.
void SortCandidates(std::vector<Candidate>& cand, std::vector<int>& order,
                    std::vector<Candidate>& sorted) {
  const int count = static_cast<int>(cand.size());
  if (count <= 1) return;
  order.resize(cand.size() + 1);
  thread_local std::vector<float> heap_keys;
  heap_keys.resize(cand.size() + 1);
  int* idx = order.data();  // 1-based: idx[1 .. count]
  float* hk = heap_keys.data();
  for (int p = 1; p <= count; ++p) {
    idx[p] = p;
    hk[p] = cand[p - 1].key;
  }
  int l = count / 2 + 1;
  int r = count;
  for (;;) {
    int t;
    float tk;
    if (l > 1) {
      --l;
      t = idx[l];
      tk = hk[l];
    } else {
      t = idx[r];
      tk = hk[r];
      idx[r] = idx[1];
      hk[r] = hk[1];
      --r;
      if (r == 1) {
        idx[1] = t;
        hk[1] = tk;
        break;
      }
    }
    int i = l;
    int j = 2 * l;
    while (j <= r) {
      if (j < r) j += !(hk[j + 1] <= hk[j]);
      if (!(hk[j] <= tk)) {
        idx[i] = idx[j];
        hk[i] = hk[j];
        i = j;
        j += j;
      } else {
        j = r + 1;
      }
    }
    idx[i] = t;
    hk[i] = tk;
  }
  sorted.resize(cand.size());
  for (int p = 0; p < count; ++p) sorted[p] = cand[idx[p + 1] - 1];
  cand.swap(sorted);
}

// Every group starts as a cluster of its own, all statistics to be computed.
void InitClusters(Clustering& cl) {
  const int G = cl.G;
  cl.cluster_groups.assign(G, {});
  cl.cluster_of.resize(G);
  for (int g = 0; g < G; ++g) {
    cl.cluster_groups[g] = {g};
    cl.cluster_of[g] = g;
  }
  cl.cluster_stats.assign(G, {});
  cl.stale.assign(G, 1);
  cl.cache.entries.clear();
  cl.cache.version.assign(G, 0);
}

// One candidate per pair of groups that meet at a junction and whose bonds
// there are compatible; the last one generated comes first.
std::vector<Candidate> CollectFusionCandidates(const Clustering& cl, const Junctions& jl) {
  const std::vector<int>& bg = cl.groups.bond_group;
  std::vector<Candidate> cand;
  std::vector<std::vector<int>> seen(cl.G);
  for (std::size_t a = 0; a < jl.covalent.size(); ++a)
    for (int b1 : jl.covalent[a])
      for (int b2 : jl.near[a]) {
        if (!(b1 < b2) || bg[b1] == bg[b2]) continue;
        float change;
        if (!BelowCutoffs(cl.cm, b1, b2, cl.Dc, cl.Ac, &change)) continue;
        int lo = std::min(bg[b1], bg[b2]), hi = std::max(bg[b1], bg[b2]);
        if (std::find(seen[lo].begin(), seen[lo].end(), hi) != seen[lo].end()) continue;
        seen[lo].push_back(hi);
        cand.push_back({bg[b1], bg[b2], 0.0f, 0.0f, 0});
      }
  std::reverse(cand.begin(), cand.end());
  return cand;
}

// Recomputes the statistics of the clusters changed by the last step.
void RefreshClusterStats(Clustering& cl) {
  for (int c = 0; c < cl.G; ++c) {
    if (cl.stale[c] && !cl.cluster_groups[c].empty())
      DiffClusterStats(cl, -1, c, -1, -1, &cl.cluster_stats[c].mean_change,
                       &cl.cluster_stats[c].shape, -1, false);
    cl.stale[c] = 0;
  }
}

// Scores one unevaluated candidate: fusing the two clusters (state 1),
// moving group ga over to gb's cluster (state 2) or neither (state 3).
void EvaluateCandidate(Clustering& cl, Candidate& k) {
  const int G = cl.G;
  const int ca = cl.cluster_of[k.ga], cb = cl.cluster_of[k.gb];
  if (ca == cb) {
    k.key = static_cast<float>(cl.cluster_stats[ca].mean_change);
    k.second = cl.cluster_stats[ca].shape;
    return;
  }
  const unsigned va = cl.cache.version[ca], vb = cl.cache.version[cb];
  auto [it, fresh] =
      cl.cache.entries.try_emplace(static_cast<std::uint64_t>(ca) * static_cast<std::uint64_t>(G) +
                                   static_cast<std::uint64_t>(cb));
  auto& e = it->second;
  if (fresh || e.version_a != va || e.version_b != vb) {
    SetStats s;
    e.acceptable =
        static_cast<char>(DiffClusterStats(cl, -1, ca, -1, cb, &s.mean_change, &s.shape, -1, true));
    e.s = e.acceptable ? s : SetStats{};
    e.version_a = va;
    e.version_b = vb;
  }
  k.state = 3;
  k.key = 10000.0f;
  if (e.acceptable) {
    k.state = 1;
    k.key = static_cast<float>(e.s.mean_change);
    k.second = e.s.shape;
  }
  // The move needs group ga over in cb's cluster to be acceptable and better
  // on the mean change; only then is ca without ga measured.
  SetStats A, R;
  const int okA = DiffClusterStats(cl, k.ga, cb, -1, -1, &A.mean_change, &A.shape, -1, true);
  if (!(okA && (!e.acceptable || A.mean_change < k.key) &&
        A.mean_change < cl.cluster_stats[ca].mean_change &&
        A.mean_change < cl.cluster_stats[cb].mean_change))
    return;
  const int okR = DiffClusterStats(cl, -1, ca, -1, -1, &R.mean_change, &R.shape, k.ga, true);
  if (okR && (A.shape < cl.cluster_stats[cb].shape || R.shape < cl.cluster_stats[ca].shape)) {
    k.state = 2;
    k.key = static_cast<float>(A.mean_change);
    k.second = A.shape;
  }
}

// Carries out the chosen fusion or move, then marks what it touched: the two
// clusters' statistics, the candidates that involve them and their cache rows.
void ApplyCandidate(Clustering& cl, std::vector<Candidate>& cand, Candidate take) {
  const int ca = cl.cluster_of[take.ga], cb = cl.cluster_of[take.gb];
  if (take.state == 1) {
    std::deque<int>& to = cl.cluster_groups[cb];
    std::deque<int>& from = cl.cluster_groups[ca];
    to.insert(to.begin(), from.begin(), from.end());
    for (int g : from) cl.cluster_of[g] = cb;
    from.clear();
  } else {
    std::deque<int>& from = cl.cluster_groups[ca];
    from.erase(std::find(from.begin(), from.end(), take.ga));
    cl.cluster_groups[cb].push_front(take.ga);
    cl.cluster_of[take.ga] = cb;
  }
  cl.stale[ca] = cl.stale[cb] = 1;
  for (Candidate& k : cand) {
    const int ka = cl.cluster_of[k.ga], kb = cl.cluster_of[k.gb];
    if (ka == kb) {
      k.state = 3;
      k.key = 10000.0f;
    } else if (ka == ca || ka == cb || kb == ca || kb == cb) {
      k.state = 0;
    }
  }
  ++cl.cache.version[ca];
  ++cl.cache.version[cb];
}

void DiffCluster(Clustering& cl, const ReferenceConnectivity* rc, const Junctions& jl) {
  (void)rc;
  InitClusters(cl);
  std::vector<Candidate> cand = CollectFusionCandidates(cl, jl);
  std::fprintf(stderr, " Analyze: found %i potential cluster fusions...\n",
               static_cast<int>(cand.size()));

  std::vector<int> order;
  std::vector<Candidate> sorted;
  int applied = 0;
  for (;;) {
    RefreshClusterStats(cl);
    for (Candidate& k : cand)
      if (k.state == 0) EvaluateCandidate(cl, k);
    SortCandidates(cand, order, sorted);
    Candidate* take = nullptr;
    for (Candidate& k : cand) {
      if (k.state == 3 || !(k.second <= cl.Sc) || cl.cluster_of[k.ga] == cl.cluster_of[k.gb])
        continue;
      take = &k;
      break;
    }
    if (!take) {
      std::fprintf(stderr, " Cluster: clustering complete.\n");
      return;
    }
    if (!(take->key < cl.Dc)) {
      std::fprintf(stderr, "dist too long\n");
      return;
    }
    if (++applied % 20 == 0) std::fprintf(stderr, " Analyze: working...\n");
    ApplyCandidate(cl, cand, *take);
  }
}

// The statistics of every pair of groups as DiffGroupPairStats gives them,
// except that the largest angle change is measured only as far as the
// clustering reads it: not at all when the largest distance change is over
// the cluster distance cutoff (max_z stays 0), else up to the first pair over
// the cluster angle cutoff.
void GroupPairTable(Clustering& cl) {
  const int G = cl.G;
  const ComparisonMatrix* cm = cl.cm;
  cl.stats.assign(static_cast<std::size_t>(G) * (G + 1) / 2, PairStats{0, 0, 0, 0, 0});
  // Every group's bonds in one run, group after group.
  std::vector<int> all;
  std::vector<std::size_t> start(G + 1, 0);
  std::size_t longest = 0;
  for (int g = 0; g < G; ++g) {
    all.insert(all.end(), cl.groups.members[g].begin(), cl.groups.members[g].end());
    start[g + 1] = all.size();
    longest = std::max(longest, cl.groups.members[g].size());
  }
  const RowMeasure rm(cm, all.data(), all.size());
  std::vector<float> md(longest), mdc(longest);
  // A pair whose angle change is surely within the cutoff cannot raise max_z
  // over it and is passed without its arc cosines. Each angle, from its
  // rounded cosine through the rounded arc cosine and degrees, is within
  // 1e-4 degrees of the exact angle of that cosine, so a change whose exact
  // value is 1e-3 degrees under the cutoff (cosine 1e-9 over, for the
  // rounding of the test itself) is surely within it.
  const bool filter = !cm->pairs && cm->structure_count == 2 && cl.Ac > 0.01f && cl.Ac < 179.0f;
  const double cos_limit =
      std::cos((static_cast<double>(cl.Ac) - 1e-3) * 3.14159265358979323846 / 180.0) + 1e-9;
  for (int g = 0; g < G; ++g)
    for (int h = g; h < G; ++h) {
      PairStats r{0, 0, 0, 0, 0};
      const std::vector<int>& u = cl.groups.members[g];
      const std::vector<int>& v = cl.groups.members[h];
      for (std::size_t p = 0; p < u.size(); ++p) {
        const std::size_t from = g == h ? p + 1 : 0;
        if (from >= v.size()) continue;
        rm.Row(u[p], start[h] + from, start[h] + v.size(), md.data(), mdc.data());
        for (std::size_t q = 0; q < v.size() - from; ++q) {
          ++r.count;
          r.sum_y += mdc[q];
          r.sum_x += md[q];
          r.max_y = std::max(r.max_y, mdc[q]);
        }
      }
      if (!(r.max_y > cl.Dc))
        for (std::size_t p = 0; p < u.size() && !(r.max_z > cl.Ac); ++p)
          for (std::size_t q = g == h ? p + 1 : 0; q < v.size(); ++q) {
            if (filter && cm->AngleChangeSurelyWithin(u[p], v[q], cos_limit)) continue;
            r.max_z = std::max(r.max_z, cm->angle_change(u[p], v[q]));
            if (r.max_z > cl.Ac) break;
          }
      cl.stats[cl.UpperOffset(g, h)] = r;
    }
}

// Bonds of domain d in list order.
std::vector<int> DomainBonds(const DomainAnalysis* da, int d) {
  std::vector<int> out;
  for (int b = da->first_bond[d]; b != -1; b = da->next_bond[b]) out.push_back(b);
  return out;
}

void PairMeans(const ComparisonMatrix* cm, const std::vector<int>& u, const std::vector<int>& v,
               bool inside, double* sum_y, double* sum_x, long long* n) {
  const RowMeasure rm(cm, v.data(), v.size());
  std::vector<float> md(v.size()), mdc(v.size());
  double sy = *sum_y, sx = *sum_x;  // summed in registers, in the same order
  for (std::size_t p = 0; p < u.size(); ++p) {
    const std::size_t from = inside ? p + 1 : 0;
    if (from >= v.size()) continue;
    rm.Row(u[p], from, v.size(), md.data(), mdc.data());
    for (std::size_t q = 0; q < v.size() - from; ++q) {
      sy += mdc[q];
      sx += md[q];
    }
    *n += static_cast<long long>(v.size() - from);
  }
  *sum_y = sy;
  *sum_x = sx;
}

}  // namespace

float DiffBondSetShape(const CovalentGroups& cg, int a, int g, int b, int h) {
  const int nb = static_cast<int>(cg.group.size());
  const int ng = static_cast<int>(cg.lists.size());
  if (g < 0 || g >= ng) g = -1;
  if (h < 0 || h >= ng || h == g) h = -1;
  auto inside = [&](int x) { return (g >= 0 && cg.group[x] == g) || (h >= 0 && cg.group[x] == h); };
  if (a < 0 || a >= nb || inside(a)) a = -1;
  if (b < 0 || b >= nb || b == a || inside(b)) b = -1;
  // Pairs inside each group come from its kept sum; the cross pairs are
  // added in a fixed order (a with g, a with b, a with h, b with g, b with h,
  // g with h) so the result does not depend on how the groups grew.
  double cross = 0.0;
  long long n = 0;
  auto with = [&](int x, int grp) {
    if (x < 0 || grp < 0) return;
    for (int u : cg.lists[grp]) {
      cross += MeanDistance(cg.cm, x, u);
      ++n;
    }
  };
  with(a, g);
  if (a >= 0 && b >= 0) {
    cross += MeanDistance(cg.cm, a, b);
    ++n;
  }
  with(a, h);
  with(b, g);
  with(b, h);
  if (g >= 0 && h >= 0)
    for (int u : cg.lists[g])
      for (int v : cg.lists[h]) {
        cross += MeanDistance(cg.cm, u, v);
        ++n;
      }
  double inner = 0.0;
  if (g >= 0) {
    inner += cg.sum_x[g];
    n += cg.npairs[g];
  }
  if (h >= 0) {
    inner += cg.sum_x[h];
    n += cg.npairs[h];
  }
  return ShapeOf(inner + cross, n, 1.0f);
}

void DiffGroupPairStats(const ComparisonMatrix* cm, const BondGroups& groups, int g, int h,
                        PairStats* record) {
  PairStats r{0, 0, 0, 0, 0};
  const auto& u = groups.members[g];
  const auto& v = groups.members[h];
  for (std::size_t p = 0; p < u.size(); ++p)
    for (std::size_t q = g == h ? p + 1 : 0; q < v.size(); ++q) {
      const PairComparison pc = cm->get(u[p], v[q]);
      ++r.count;
      r.sum_y += pc.mean_distance_change;
      r.sum_x += pc.mean_distance;
      r.max_y = std::max(r.max_y, pc.mean_distance_change);
      r.max_z = std::max(r.max_z, pc.mean_angle_change);
    }
  *record = r;
}

int DiffClusterStats(const Clustering& cl, int a, int c1, int b, int c2, double* mean_change,
                     float* shape, int excluded, bool check) {
  // The set in order: a, the groups of c1, b, the groups of c2.
  thread_local std::vector<int> set;
  set.clear();
  auto add = [&](int g) {
    if (g >= 0 && g != excluded) set.push_back(g);
  };
  add(a);
  if (c1 >= 0)
    for (int g : cl.cluster_groups[c1]) add(g);
  add(b);
  if (c2 >= 0)
    for (int g : cl.cluster_groups[c2]) add(g);
  long long n = 0;
  double sy = 0, sx = 0;
  for (std::size_t p = 0; p < set.size(); ++p)
    for (std::size_t q = p; q < set.size(); ++q) {
      const PairStats& r = cl.ps(set[p], set[q]);
      if (check && (r.max_y > cl.Dc || r.max_z > cl.Ac)) return 0;
      n += r.count;
      sy += r.sum_y;
      sx += r.sum_x;
    }
  SetStats s;
  if (n > 0) {
    s.mean_change = sy / static_cast<double>(n);
    double m = sx / static_cast<double>(n);
    s.shape = m > 0 ? static_cast<float>(std::pow(m, 6.0) / static_cast<double>(n)) : 0.0f;
  }
  *mean_change = s.mean_change;
  *shape = s.shape;
  return s.shape <= cl.Sc ? 1 : 0;
}

float DiffDomainShape(const DomainAnalysis* da, const ComparisonMatrix* cm, int d, int e) {
  std::vector<int> a = DomainBonds(da, d);
  double sy = 0, sx = 0;
  long long n = 0;
  PairMeans(cm, a, a, true, &sy, &sx, &n);
  if (e >= 0) {
    std::vector<int> b = DomainBonds(da, e);
    PairMeans(cm, a, b, false, &sy, &sx, &n);
    PairMeans(cm, b, b, true, &sy, &sx, &n);
  }
  return ShapeOf(sx, n, 1.0f);
}

void DiffChangeMeans(const DomainAnalysis* da, const ComparisonMatrix* cm, int d, int e,
                     double* within, double* between) {
  std::vector<int> a = DomainBonds(da, d);
  double sy = 0, sx = 0;
  long long n = 0;
  PairMeans(cm, a, a, true, &sy, &sx, &n);
  *within = n ? sy / static_cast<double>(n) : 0.0;
  if (e >= 0 && between) {
    std::vector<int> b = DomainBonds(da, e);
    sy = sx = 0;
    n = 0;
    PairMeans(cm, a, b, false, &sy, &sx, &n);
    *between = n ? sy / static_cast<double>(n) : 0.0;
  }
}

namespace {

// Fills the numbered single entry of domain d, from the kept sums of its
// list when there are any.
void FillSingle(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                int d) {
  const bool keyed = cache->ids.size() == static_cast<std::size_t>(cache->n);
  auto& s = cache->singles[d];
  if (s.valid) return;
  DomainPairCache::Sums* kept = nullptr;
  if (keyed) {
    auto [it, fresh] = cache->single_sums.try_emplace(cache->ids[d]);
    kept = &it->second;
    if (!fresh) {
      s.sum_x = kept->sum_x;
      s.npairs = kept->npairs;
      s.within = s.npairs ? kept->sum_y / static_cast<double>(s.npairs) : 0.0;
      s.valid = 1;
      return;
    }
  }
  std::vector<int> a = DomainBonds(da, d);
  double sy = 0;
  s.sum_x = 0;
  s.npairs = 0;
  PairMeans(cm, a, a, true, &sy, &s.sum_x, &s.npairs);
  s.within = s.npairs ? sy / static_cast<double>(s.npairs) : 0.0;
  s.valid = 1;
  if (kept) *kept = {sy, s.sum_x, s.npairs};
}

}  // namespace

double PairCacheWithin(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                       int d) {
  if (d < 0 || d >= cache->n) FatalError("PairCacheWithin", "domain number out of range");
  FillSingle(cache, da, cm, d);
  return cache->singles[d].within;
}

void PairCacheAdopt(DomainPairCache* cache, const DomainAnalysis* da) {
  const DomainPairCache* m = da->measured.get();
  if (!m || da->measured_first != da->first_bond || da->measured_next != da->next_bond ||
      m->ids.size() < static_cast<std::size_t>(cache->n))
    return;
  cache->ids.assign(m->ids.begin(), m->ids.begin() + cache->n);
  cache->pair_sums = m->pair_sums;
  cache->single_sums = m->single_sums;
  cache->extensions = m->extensions;
}

void PairCacheInit(DomainPairCache* cache, int n) {
  cache->n = n;
  cache->pairs.assign(static_cast<std::size_t>(n) * n,
                      DomainPairCache::Pair{0, 0, 0, 0, 0, 0, 0, -1});
  cache->singles.assign(n, DomainPairCache::Single{0, 0, 0, 0});
}

void PairCacheClaim(DomainPairCache* cache, int j, int k) {
  if (j < 0 || k < 0 || j >= cache->n || k >= cache->n)
    FatalError("PairCacheGet", "domain number out of range");
  auto& p = cache->pairs[static_cast<std::size_t>(j) * cache->n + k];
  if (p.valid) return;
  p = {1, 0, 0, 0, 0, 0, 0, j};
  cache->pairs[static_cast<std::size_t>(k) * cache->n + j] = {1, 0, 0, 0, 0, 0, 0, j};
}

namespace {

// Measures the sums across domains j and k with j's bonds outer, from the
// kept sums when there are any, and fills both numbered entries.
void MeasurePair(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                 int j, int k) {
  const bool keyed = cache->ids.size() == static_cast<std::size_t>(cache->n);
  FillSingle(cache, da, cm, j);
  FillSingle(cache, da, cm, k);
  double sy = 0, sx = 0;
  long long n = 0;
  DomainPairCache::Sums* kept = nullptr;
  bool known = false;
  if (keyed) {
    // The sums depend on the order of the two lists: kept per ordered pair.
    auto [it, fresh] = cache->pair_sums.try_emplace({cache->ids[j], cache->ids[k]});
    kept = &it->second;
    known = !fresh;
  }
  const DomainPairCache::Sums* base = nullptr;
  std::size_t offset = 0;
  if (keyed && !known) {
    auto ext = cache->extensions.find(cache->ids[j]);
    if (ext != cache->extensions.end()) {
      auto b = cache->pair_sums.find({ext->second.parent, cache->ids[k]});
      if (b != cache->pair_sums.end()) {
        base = &b->second;
        offset = ext->second.offset;
      }
    }
  }
  if (known) {
    sy = kept->sum_y;
    sx = kept->sum_x;
    n = kept->npairs;
  } else if (base) {
    sy = base->sum_y;
    sx = base->sum_x;
    n = base->npairs;
    std::vector<int> a = DomainBonds(da, j);
    a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(offset));
    std::vector<int> b = DomainBonds(da, k);
    PairMeans(cm, a, b, false, &sy, &sx, &n);
    *kept = {sy, sx, n};
  } else {
    std::vector<int> a = DomainBonds(da, j);
    std::vector<int> b = DomainBonds(da, k);
    PairMeans(cm, a, b, false, &sy, &sx, &n);
    if (kept) *kept = {sy, sx, n};
  }
  const double bt = n ? sy / static_cast<double>(n) : 0.0;
  const double wj = cache->singles[j].within, wk = cache->singles[k].within;
  cache->pairs[static_cast<std::size_t>(j) * cache->n + k] = {1, bt, wj, wk, sx, n, 1, j};
  cache->pairs[static_cast<std::size_t>(k) * cache->n + j] = {1, bt, wk, wj, sx, n, 1, j};
}

}  // namespace

void PairCacheGet(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                  int j, int k, double* within_j, double* within_k, double* between) {
  if (j < 0 || k < 0 || j >= cache->n || k >= cache->n)
    FatalError("PairCacheGet", "domain number out of range");
  FillSingle(cache, da, cm, j);
  FillSingle(cache, da, cm, k);
  PairCacheClaim(cache, j, k);
  auto& p = cache->pairs[static_cast<std::size_t>(j) * cache->n + k];
  if (!p.measured) MeasurePair(cache, da, cm, p.outer, p.outer == j ? k : j);
  *within_j = p.within_row;
  *within_k = p.within_col;
  *between = p.between;
}

float PairCacheShape(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                     int j, int k) {
  double wj, wk, bt;
  PairCacheGet(cache, da, cm, j, k, &wj, &wk, &bt);
  const auto& p = cache->pairs[static_cast<std::size_t>(j) * cache->n + k];
  const auto& sj = cache->singles[j];
  const auto& sk = cache->singles[k];
  return ShapeOf(sj.sum_x + p.sum_x + sk.sum_x, sj.npairs + p.npairs + sk.npairs, 1.0f);
}

void PairCacheForget(DomainPairCache* cache, int d) {
  if (d < 0 || d >= cache->n) return;
  cache->singles[d].valid = 0;
  for (int c = 0; c < cache->n; ++c) {
    cache->pairs[static_cast<std::size_t>(d) * cache->n + c].valid = 0;
    cache->pairs[static_cast<std::size_t>(c) * cache->n + d].valid = 0;
  }
}

void PairCacheFree(DomainPairCache* cache) {
  cache->pairs.clear();
  cache->pairs.shrink_to_fit();
  cache->singles.clear();
  cache->singles.shrink_to_fit();
  cache->ids.clear();
  cache->pair_sums.clear();
  cache->single_sums.clear();
  cache->extensions.clear();
  cache->n = 0;
}

namespace {

// Rebuilds the record's lists from per-domain bond lists, largest first.
void InstallLists(DomainAnalysis* da, std::vector<std::vector<int>>& lists,
                  std::vector<long>* ids = nullptr) {
  const int D = static_cast<int>(lists.size());
  std::vector<int> size(std::max(D, 1));
  for (int d = 0; d < D; ++d) size[d] = static_cast<int>(lists[d].size());
  std::vector<int> order(std::max(D, 1));
  HeapSortIndex(D, size.data(), order.data(), CompareDomainSizes);
  std::vector<std::vector<int>> sorted(D);
  for (int k = 0; k < D; ++k) sorted[k] = std::move(lists[order[k]]);
  lists = std::move(sorted);
  if (ids) {
    std::vector<long> moved(D);
    for (int k = 0; k < D; ++k) moved[k] = (*ids)[order[k]];
    *ids = std::move(moved);
  }
  da->domain_count = D;
  std::fill(da->bond_domain.begin(), da->bond_domain.end(), -1);
  std::fill(da->next_bond.begin(), da->next_bond.end(), -1);
  std::fill(da->first_bond.begin(), da->first_bond.end(), -1);
  std::fill(da->domain_size.begin(), da->domain_size.end(), 0);
  for (int k = 0; k < D; ++k) {
    const std::vector<int>& l = lists[k];
    da->first_bond[k] = l.empty() ? -1 : l.front();
    da->domain_size[k] = static_cast<int>(l.size());
    for (std::size_t q = 0; q < l.size(); ++q) {
      da->bond_domain[l[q]] = k;
      da->next_bond[l[q]] = q + 1 < l.size() ? l[q + 1] : -1;
    }
  }
}

// Domains j and k touch when a bond of one lies in the neighbour list of an
// atom of the other (the notion of contact the record's neighbor_contact uses).
std::vector<char> NeighbourContacts(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                                    const Junctions& jl) {
  const int D = da->domain_count;
  std::vector<char> c(static_cast<std::size_t>(D) * D, 0);
  for (int i = 0; i < D; ++i)
    for (int b = da->first_bond[i]; b != -1; b = da->next_bond[b])
      for (int w : {rc->bonds[b].first, rc->bonds[b].second})
        for (int x : jl.near[w]) {
          int d = da->bond_domain[x];
          if (d >= 0)
            c[static_cast<std::size_t>(i) * D + d] = c[static_cast<std::size_t>(d) * D + i] = 1;
        }
  return c;
}

void DiffMergeDomains(DomainAnalysis* da, const ComparisonMatrix* cm,
                      const ReferenceConnectivity* rc, const Junctions& jl,
                      std::vector<std::vector<int>>& lists, float Cs, int N, float Ss) {
  DomainPairCache cache;
  PairCacheInit(&cache, da->domain_count);
  std::vector<char> contact = NeighbourContacts(da, rc, jl);
  // Each bond list carries an id; a number whose id changes names another
  // domain, and only its cache entries are forgotten.
  std::vector<long> ids(lists.size());
  long next_id = 0;
  for (long& id : ids) id = next_id++;
  std::vector<long> prev_ids = ids;
  cache.ids = ids;
  bool merged_any = true;
  while (merged_any) {
    merged_any = false;
    for (int j = 0; j < da->domain_count; ++j) {
      if (da->domain_size[j] < N) continue;
      for (;;) {
        const int D = da->domain_count;
        int chosen = -1;
        float best_r = 0.0f;
        for (int k = 0; k < D; ++k) {
          if (k == j || da->domain_size[k] < N) continue;
          // Domains out of contact are never merged: their order of measure
          // is fixed as the request would, the measure left until read.
          if (!contact[static_cast<std::size_t>(j) * D + k]) {
            PairCacheClaim(&cache, j, k);
            continue;
          }
          double wj, wk, bt;
          PairCacheGet(&cache, da, cm, j, k, &wj, &wk, &bt);
          float r1 = static_cast<float>(bt / wj);
          float r2 = static_cast<float>(bt / wk);
          float r = r2 > r1 ? r2 : r1;
          if (!(Cs > r)) continue;
          if (!(PairCacheShape(&cache, da, cm, j, k) <= Ss)) continue;
          if (chosen < 0 || r > best_r) {
            chosen = k;
            best_r = r;
          }
        }
        if (chosen < 0) break;
        std::fprintf(stderr, " Analyze: merging...\n");
        const std::size_t offset = lists[j].size();
        lists[j].insert(lists[j].end(), lists[chosen].begin(), lists[chosen].end());
        cache.extensions[next_id] = {ids[j], offset};
        ids[j] = next_id++;
        const int last = D - 1;
        if (chosen != last) {
          lists[chosen] = std::move(lists[last]);
          ids[chosen] = ids[last];
        }
        lists.pop_back();
        ids.pop_back();
        InstallLists(da, lists, &ids);
        // Forget every number whose bond list is not the one it had before
        // the merge (the merged domain, the emptied number and every number
        // the re-ordering moved); the rest of the cache stays valid.
        for (int d = 0; d < D; ++d)
          if (d >= da->domain_count || ids[d] != prev_ids[d]) PairCacheForget(&cache, d);
        prev_ids = ids;
        cache.ids.assign(ids.begin(), ids.end());
        cache.ids.resize(cache.n, -1);
        contact = NeighbourContacts(da, rc, jl);
        merged_any = true;
        if (j >= da->domain_count) break;
      }
    }
  }
  auto kept = std::make_shared<DomainPairCache>();
  kept->ids = ids;
  kept->pair_sums = std::move(cache.pair_sums);
  kept->single_sums = std::move(cache.single_sums);
  kept->extensions = std::move(cache.extensions);
  da->measured = std::move(kept);
  da->measured_first = da->first_bond;
  da->measured_next = da->next_bond;
  PairCacheFree(&cache);
  std::fprintf(stderr, " Analyze: found %i consolidated domains...\n", da->domain_count);
}

}  // namespace

DomainAnalysis* DiffAnalyze(const ComparisonMatrix* cm, const ReferenceConnectivity* rc,
                            const StructureRecord* reference, float group_distance_cutoff,
                            float group_angle_cutoff, float group_shape_cutoff,
                            float cluster_distance_cutoff, float cluster_angle_cutoff,
                            float cluster_shape_cutoff, float domain_similarity_cutoff,
                            int domain_size_cutoff, float domain_shape_cutoff) {
  if (!cm || !rc || !reference) FatalError("Analyze", "comparison data missing or corrupted");
  const int B = rc->bond_count();
  const int N = reference->atom_count();
  if (cm->bond_count != B)
    FatalError("Analyze",
               "comparison does not match the reference bonds; run compare after reference");
  for (const AtomPair& b : rc->bonds)
    if (b.first < 0 || b.first >= N || b.second < 0 || b.second >= N)
      FatalError("Analyze", "a reference bond names an atom the reference structure does not hold");

  long long estimate = 0;
  Junctions jl = DiffBuildJunctions(rc, reference, &estimate);
  BondGroups groups =
      DiffFormGroups(cm, rc, jl, group_distance_cutoff, group_angle_cutoff, group_shape_cutoff);
  const int G = static_cast<int>(groups.members.size());

  Clustering cl{cm,
                groups,
                G,
                cluster_distance_cutoff,
                cluster_angle_cutoff,
                cluster_shape_cutoff,
                {},
                {},
                {},
                {},
                {},
                {}};
  GroupPairTable(cl);
  DiffCluster(cl, rc, jl);

  // Stage 4a: one domain per cluster that holds a group.
  std::vector<std::vector<int>> lists;
  for (int c = 0; c < G; ++c) {
    if (cl.cluster_groups[c].empty()) continue;
    std::vector<int> l;
    for (int g : cl.cluster_groups[c])
      l.insert(l.end(), groups.members[g].begin(), groups.members[g].end());
    lists.push_back(std::move(l));
  }
  auto* da = new DomainAnalysis;
  da->bond_count = B;
  da->bond_domain.assign(B, -1);
  da->next_bond.assign(B, -1);
  da->first_bond.assign(std::max(B, 1), -1);
  da->domain_size.assign(std::max(B, 1), 0);
  InstallLists(da, lists);
  std::fprintf(stderr, " Analyze: found %i consolidated clusters...\n", da->domain_count);
  DiffMergeDomains(da, cm, rc, jl, lists, domain_similarity_cutoff, domain_size_cutoff,
                   domain_shape_cutoff);
  DiffFillContacts(da, rc, reference);
  return da;
}
