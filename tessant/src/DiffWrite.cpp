// Output of the comparison and the domain analysis: matrix files, the viewer
// command file with its domain colours, the dRMSD table, and the per-domain
// match command files with their residue ranges.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Diff.hpp"
#include "Output.hpp"
#include "Util.hpp"

// Writes two text matrices side by side, one line per bond with B entries each. Both triangles are
// written in full, so a reader need not mirror them, and a null stream or comparison writes
// nothing. The diagonal is written as a literal zero without asking the comparison for a bond
// paired with itself.
void DiffWriteMatrices(std::FILE* angle_stream, std::FILE* dist_stream,
                       const ComparisonMatrix* cm) {
  if (!angle_stream || !dist_stream || !cm) return;
  const int B = cm->bond_count;
  for (int i = 0; i < B; ++i) {
    for (int j = 0; j < B; ++j) {
      if (i == j) {
        std::fprintf(angle_stream, "%5.3f ", 0.0);
        std::fprintf(dist_stream, "%5.3f ", 0.0);
      } else {
        const PairComparison pc = cm->get(i, j);
        // The .angle file holds the distance changes and .dist the angle changes.
        std::fprintf(angle_stream, "%5.3f ", static_cast<double>(pc.mean_distance_change));
        std::fprintf(dist_stream, "%5.3f ", static_cast<double>(pc.mean_angle_change));
      }
    }
    std::fputs("\n", angle_stream);
    std::fputs("\n", dist_stream);
  }
}

namespace {

// The colour generator: the same seed gives the same colours everywhere.
struct ColorRandom {
  std::uint32_t state;
  int next() {
    // The arithmetic relies on unsigned 32-bit wraparound, which is well defined; a signed state
    // would overflow.
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  }
  // Scales a draw of 0 to 32767 into 1..k, never 0. With k = 1000, a draw of 16384 gives 501 and
  // the largest draw gives 1000.
  int color(int k) { return static_cast<int>(k * (next() / 32768.0)) + 1; }
};

}  // namespace

// Gives each domain of at least min_domain_size a colour from 1 to color_count, in index order, so
// a choice depends on the domains coloured before it. Smaller domains keep 0. The number and order
// of draws are part of the result: adding or dropping one changes the later colours for the same
// seed.
void DiffAssignColors(DomainAnalysis* da, int min_domain_size, int color_count, int seed) {
  ColorRandom rnd{static_cast<std::uint32_t>(seed)};
  const int D = da->domain_count;
  const int K = color_count;
  da->domain_color.assign(D, 0);
  std::vector<int> mark(K + 1);
  for (int i = 0; i < D; ++i) {
    if (da->domain_size[i] < min_domain_size) continue;
    std::fill(mark.begin(), mark.end(), 0);
    for (int j = 0; j < D; ++j) {
      // Domains not yet coloured land in mark[0], which the searches below never look at because
      // they start from 1.
      int c = da->domain_color[j];
      if (c < 0 || c > K) continue;
      mark[c] = da->neighbor_contact_at(i, j) ? 2 : 1;
    }
    int taken = 0;
    // Random tries come first to spread the colours. They can miss a free one, so the sweep after
    // them takes the lowest unused colour if there is any.
    for (int t = 0; t < K && !taken; ++t) {
      int c = rnd.color(K);
      if (mark[c] == 0) taken = c;
    }
    for (int c = 1; c <= K && !taken; ++c)
      if (mark[c] == 0) taken = c;
    // Reached with nothing taken only when every colour is in use; now a colour marked 1 will do
    // as well.
    for (int t = 0; t < K && !taken; ++t) {
      int c = rnd.color(K);
      if (mark[c] < 2) taken = c;
    }
    for (int c = 1; c <= K && !taken; ++c)
      if (mark[c] < 2) taken = c;
    // One more draw is made whatever was found. It replaces the choice if its colour is unused,
    // and it is the last resort when no search succeeded.
    int r = rnd.color(K);
    da->domain_color[i] = (!taken || mark[r] == 0) ? r : taken;
  }
}

const char* DiffChainLabel(const char* chain) {
  return chain && chain[0] ? chain : "''";
}

// Walks the domain's linked list of bonds until -1 and collects each end atom once, since bonds
// can share atoms. Atoms are placed by insertion, so that within a chain they ascend by residue
// number, insertion code and name rank.
std::vector<int> DiffDomainAtoms(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                                 const StructureRecord* reference, int d) {
  std::vector<int> list;
  std::vector<char> in(reference->atom_count(), 0);
  for (int b = da->first_bond[d]; b != -1; b = da->next_bond[b]) {
    for (int w : {rc->bonds[b].first, rc->bonds[b].second}) {
      if (in[w]) continue;
      in[w] = 1;
      const AtomRecord& aw = reference->atoms[w];
      auto pos = list.begin();
      for (; pos != list.end(); ++pos) {
        const AtomRecord& ax = reference->atoms[*pos];
        // Other chains are stepped over, and an atom with no larger one in its own chain goes to
        // the end. A chain's atoms therefore ascend but need not be adjacent: A10, B5 followed by
        // A20 stays in that order, and A15 then goes just before A20.
        if (std::strcmp(ax.chain, aw.chain) != 0) continue;
        if (ax.resi != aw.resi) {
          if (ax.resi > aw.resi) break;
          continue;
        }
        // Residues inserted under one number (184, 184A) stay apart.
        const unsigned char ix = static_cast<unsigned char>(ax.icode[0]);
        const unsigned char iw = static_cast<unsigned char>(aw.icode[0]);
        if (ix > iw || (ix == iw && ax.name_rank > aw.name_rank)) break;
      }
      list.insert(pos, w);
    }
  }
  return list;
}

// Writes the atoms as terms appended to prefix. Residues flagged 1 in whole_residue are gathered
// into runs of consecutive numbers in one chain, while others are named atom by atom. The atoms
// must come grouped by residue, as DiffDomainAtoms returns them.
void DiffWriteSelection(const DomainAnalysis* da, const StructureRecord* reference,
                        std::FILE* stream, const std::vector<int>& atoms, const char* prefix) {
  if (atoms.empty()) return;
  std::fputs(prefix, stream);
  bool run_open = false;
  int run_start = 0;
  const char* run_chain = "";
  bool have_prev = false;
  int prev_resi = 0;
  const char* prev_chain = "";
  auto close_run = [&](bool newline) {
    if (run_start == prev_resi)
      std::fprintf(stream, "|%s/%d/", DiffChainLabel(run_chain), run_start);
    else
      std::fprintf(stream, "|%s/%d-%d/", DiffChainLabel(run_chain), run_start, prev_resi);
    run_open = false;
    // Later terms go on a new command line, so prefix must be a command that can be repeated with
    // cumulative effect.
    if (newline) std::fprintf(stream, "\n %s", prefix);
  };
  for (int w : atoms) {
    const AtomRecord& a = reference->atoms[w];
    const int h = da->whole_residue[w];
    if (!have_prev || a.resi != prev_resi || std::strcmp(a.chain, prev_chain) != 0) {
      // The run has to be closed before prev_resi moves on, because close_run takes prev_resi as
      // the last residue of the range.
      if (run_open && !(h == 1 && a.resi == prev_resi + 1 && std::strcmp(a.chain, run_chain) == 0))
        close_run(true);
      if (!run_open) {
        if (h == 1) {
          run_open = true;
          run_start = a.resi;
          run_chain = a.chain;
        } else {
          std::fprintf(stream, "|%s/%d/%s", DiffChainLabel(a.chain), a.resi, a.name);
        }
      } else {
        // A residue extending an open run is written singly as well as in the closing range: whole
        // residues 10 to 12 of chain A give |A/11/|A/12/|A/10-12/.
        std::fprintf(stream, "|%s/%d/", DiffChainLabel(a.chain), a.resi);
      }
      have_prev = true;
      prev_resi = a.resi;
      prev_chain = a.chain;
    } else if (h == 0) {
      std::fprintf(stream, "|%s/%d/%s", DiffChainLabel(a.chain), a.resi, a.name);
    }
  }
  if (run_open) close_run(false);
  std::fputs("\n", stream);
}

void DiffWriteDomainCommands(DomainAnalysis* da, const ReferenceConnectivity* rc,
                             const StructureRecord* reference, std::FILE* stream,
                             int min_domain_size, int color_seed) {
  // Colours must be assigned before the loop, which reads domain_color for every domain it writes.
  DiffAssignColors(da, min_domain_size, 1000, color_seed);
  std::fputs("color 0\n", stream);
  for (int d = da->domain_count - 1; d >= 0; --d) {
    if (da->domain_size[d] < min_domain_size) continue;
    std::vector<int> atoms = DiffDomainAtoms(da, rc, reference, d);
    char name[32];
    std::snprintf(name, sizeof name, "dom%04d", d + 1);
    // The selection starts empty because the prefix below selects the name together with itself,
    // so each repeated command adds to what is already there.
    std::fprintf(stream, "select %s,none\n", name);
    char prefix[80];
    std::snprintf(prefix, sizeof prefix, "select %s,%s", name, name);
    DiffWriteSelection(da, reference, stream, atoms, prefix);
    std::fprintf(stream, "color o%03d,%s\n", da->domain_color[d], name);
  }
}

void DiffWriteDrmsdTable(const DomainAnalysis* da, const ComparisonMatrix* cm, int min_domain_size,
                         int max_domains) {
  const int D = da->domain_count;
  DomainPairCache cache;
  PairCacheInit(&cache, D);
  PairCacheAdopt(&cache, da);
  std::fprintf(stderr,
               "Internal dRMSD Pairwise Statistics and ratios of ( union / separated group) \n");
  // A negative max_domains lifts the limit, as D + 1 lies above every domain index.
  const int limit = max_domains < 0 ? D + 1 : max_domains;
  auto listed = [&](int d) { return da->domain_size[d] >= min_domain_size && d < limit; };
  std::fprintf(stderr, "%24s", "");
  for (int d = 0; d < D; ++d)
    if (listed(d)) std::fprintf(stderr, "%4i ", d + 1);
  std::fprintf(stderr, "\n------------------------");
  for (int d = 0; d < D; ++d)
    if (listed(d)) std::fprintf(stderr, "-----");
  std::fprintf(stderr, "\n");
  for (int j = 0; j < D; ++j) {
    if (!listed(j)) continue;
    double wi, between;
    double wj = PairCacheWithin(&cache, da, cm, j);
    std::fprintf(stderr, "Domain %3i dFit = %4.2f | ", j + 1, wj);
    for (int i = 0; i < D; ++i) {
      if (!listed(i)) continue;
      if (i == j) {
        std::fprintf(stderr, "     ");
        continue;
      }
      // The ratio divides by the figure of the row's domain, so the entries (j, i) and (i, j) can
      // differ: a between value of 2.0 gives 4.0 over 0.5 but 2.0 over 1.0.
      PairCacheGet(&cache, da, cm, j, i, &wj, &wi, &between);
      std::fprintf(stderr, "%4.1f ", between / wj);
    }
    std::fprintf(stderr, "\n");
  }
  PairCacheFree(&cache);
}

// Prints the residues as comma-separated ranges ending in a newline, or nothing at all for an
// empty list. Residues 10, 11, 12 and 15 of chain A give 10A-12A,15A.
void DiffPrintResidueRanges(const StructureRecord* reference, const std::vector<int>& atoms) {
  if (atoms.empty()) return;
  char sep = ' ';
  const AtomRecord* residue = &reference->atoms[atoms.front()];  // began the current residue
  int start = residue->resi;
  int end = 0;
  bool has_end = false;
  const char* chain = residue->chain;
  auto write_range = [&](const char* tail) {
    if (has_end)
      std::fprintf(stderr, "%c%i%s-%i%s%s", sep, start, chain, end, chain, tail);
    else
      std::fprintf(stderr, "%c%i%s%s", sep, start, chain, tail);
  };
  for (std::size_t k = 1; k < atoms.size(); ++k) {
    const AtomRecord* a = &reference->atoms[atoms[k]];
    if (PDBSameResidue(a, residue)) continue;
    // A residue inserted under the last number (184A after 184) stays in the range.
    const bool inserted = a->resi == residue->resi && a->icode[0] != residue->icode[0] &&
                          std::strcmp(a->segi, residue->segi) == 0 &&
                          std::strcmp(a->chain, residue->chain) == 0;
    // The current residue moves on even for an inserted one, while start and end stay, so 185
    // after 184A still extends a range that reached 184.
    residue = a;
    if (inserted) continue;
    const int last = has_end ? end : start;
    if (std::strcmp(a->chain, chain) == 0 && a->resi == last + 1) {
      end = a->resi;
      has_end = true;
      continue;
    }
    write_range("");
    sep = ',';
    start = a->resi;
    has_end = false;
    chain = a->chain;
  }
  write_range("\n");
}

// Prints a table row for every domain, but writes a command file only for those whose domain_size
// reaches the minimum. The size column counts distinct atoms, not domain_size.
void DiffWriteMatchCommands(const DomainAnalysis* da, const ComparisonMatrix* cm,
                            const ReferenceConnectivity* rc, const StructureRecord* reference,
                            const char* prefix, int min_domain_size) {
  std::fprintf(stderr, " Write-Analysis: writing midas match commands %s.xxx...\n", prefix);
  std::fprintf(stderr, "Domain  Size  Shape-Ratio  Residues\n");
  for (int i = 0; i < da->domain_count; ++i) {
    std::vector<int> atoms = DiffDomainAtoms(da, rc, reference, i);
    std::fprintf(stderr, "%5i  %5i  %8.1f    ", i + 1, static_cast<int>(atoms.size()),
                 static_cast<double>(DiffDomainShape(da, cm, i, -1)));
    // The row is ended here because DiffPrintResidueRanges would not print its newline for an
    // empty list.
    if (atoms.empty()) {
      std::fprintf(stderr, "\n");
      continue;
    }
    DiffPrintResidueRanges(reference, atoms);
    if (da->domain_size[i] < min_domain_size) continue;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%03i", i + 1);
    const std::string name = std::string(prefix) + suffix;
    std::FILE* f = OutputOpen(name);
    if (!f) FileError(name.c_str(), true, OutputFailure());
    std::fprintf(f, "read %s.colors\n", prefix);
    // The match lines pick their atoms by the colour yellow, so this colouring has to come before
    // them and after the colours file is read.
    DiffWriteSelection(da, reference, f, atoms, "color yellow");
    std::fprintf(f, "match #1/color=yellow #0/color=yellow\n");
    std::fprintf(f, "match #2/color=yellow #0/color=yellow\n");
    // Buffered output may fail only on closing, so the result is checked here too.
    if (!OutputClose(f)) OutputCloseFailed("Write-Analysis", name);
  }
}
