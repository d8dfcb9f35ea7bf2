// Map coefficients that mix input columns with the model: the joins by index
// (order, missing and extra reflections, repeated indices, weights), the
// single-weight flag, the temporaries, and the stops, which leave no map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/core.hpp"
#include "maps/maps.hpp"
#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"

namespace {

using MixedMaps = EngineTest;

const std::string kMtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
const std::string kMixed = std::string(TEST_DATA_DIR) + "/maps/mixed/";

std::string crystal(const std::string& coid) {
  return "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3.5 50\n"
         "READ refl mtz file \"" +
         kMtz + "\" coid FOBS=FP SIGF=SIGFP TEST=FREE " + coid + "\nXEND\n";
}

// 1cbs, one partition, least-squares target, at 3.5 A so that each map is quick.
void setup_1cbs(const std::string& coid) {
  load_table(model_data("1cbs.table"));
  run_sections(crystal(coid) +
               "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXTAR\nTYPE LSF\nXEND\n");
}

// A message as a POSIX extended regular expression matching it literally.
std::string literal(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

bool file_exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

using hkl = std::tuple<int, int, int>;

// The list tq_assemble_input_map_coeff makes, sized as the map generation
// sizes it.
struct coef_list {
  int n = -1;
  int16_t unit_weight = -1;
  std::vector<int> h, k, l;
  std::vector<double> amp, phase;
  explicit coef_list(int size) : h(size), k(size), l(size), amp(size), phase(size) {}
  hkl at(int i) const { return {h[i], k[i], l[i]}; }
};

coef_list assemble(int size) {
  coef_list c(size);
  captured([&] {
    tq_assemble_input_map_coeff(&c.n, &c.unit_weight, c.h.data(), c.k.data(), c.l.data(),
                                c.amp.data(), c.phase.data());
  });
  return c;
}

// The model's coefficients of the current data, as the model structure
// factors stand after the last assembly.
void model_coefficients(std::vector<double>& amp, std::vector<double>& phase) {
  const int n = tq_get_tqrefdata()->nrefl;
  amp.assign(n, -1.0);
  phase.assign(n, -1.0);
  tq_set_map_coef(amp.data(), phase.data());
}

TEST_F(MixedMaps, CoefficientsJoinTheModelAndTheColumnsByIndices) {
  setup_1cbs("MAP_COEFFA=FP PHIB=PHWT");
  // A map from the model first: grids, scale and structure factors in place.
  captured([] {
    run_sections(
        "XMAP\nMAPDEF generated with amplitude calc phase calc\nPARAM type unweighted u 0 v -1\n"
        "GENERATE\nXEND\n");
  });
  tqmap* m = tq_get_tqmap();
  m->u = 0.0;
  m->v = -1.0;
  m->map_type = TQ_MAP_TYPE_UNWEIGHTED;
  tqrefdata* d = tq_get_tqrefdata();
  const int nd = d->nrefl;
  ASSERT_GT(nd, 1000);
  std::map<hkl, int> in_data;
  for (int i = 0; i < nd; ++i) in_data[{d->h[i], d->k[i], d->l[i]}] = i;

  // A second set by hand: the data backwards with every third reflection
  // left out, the first kept one again later with another amplitude (the
  // later one counts), three reflections the data lack ((h, k, -l) of a data
  // reflection, and indices so far out that the matcher looks them up by
  // hash rather than in a table over their box).
  std::vector<int> sh, sk, sl;
  std::vector<float> sa, sp;
  for (int i = nd - 1, c = 0; i >= 0; --i, ++c) {
    if (c % 3 == 2) continue;
    sh.push_back(d->h[i]);
    sk.push_back(d->k[i]);
    sl.push_back(d->l[i]);
    sa.push_back(1.0f + static_cast<float>(i));
    sp.push_back(static_cast<float>((7 * i) % 360));
  }
  const int repeated = 0;  // position in the second set of the repeated reflection
  int mate = 0;
  while (sl[mate] == 0) ++mate;
  const hkl extra[3] = {{1000, 0, 3}, {-2000, 5000, 1}, {sh[mate], sk[mate], -sl[mate]}};
  for (const hkl& x : extra) {
    sh.push_back(std::get<0>(x));
    sk.push_back(std::get<1>(x));
    sl.push_back(std::get<2>(x));
    sa.push_back(5.0f);
    sp.push_back(45.0f);
  }
  sh.push_back(sh[repeated]);
  sk.push_back(sk[repeated]);
  sl.push_back(sl[repeated]);
  sa.push_back(-77.0f);
  sp.push_back(sp[repeated]);
  tqrefdata second;
  second.nrefl = static_cast<int>(sh.size());
  second.h = sh.data();
  second.k = sk.data();
  second.l = sl.data();
  second.MAP_COEFFA = sa.data();
  second.MAP_COEFFP = sp.data();
  second.unit_synthesis_weight = 0;
  d->unit_synthesis_weight = 1;
  const int size = std::max(nd, second.nrefl);
  std::vector<double> ma, mp;

  // Phase input: the second set's reflections that the data hold, in the
  // second set's order (the repeated one twice), model amplitude, input phase.
  m->second_refdata = &second;
  m->amplitude_source = 2;
  m->phase_source = 1;
  coef_list c = assemble(size);
  model_coefficients(ma, mp);
  std::vector<int> want;  // second-set positions in order
  for (int j = 0; j < second.nrefl; ++j)
    if (in_data.count({sh[j], sk[j], sl[j]})) want.push_back(j);
  ASSERT_EQ(c.n, static_cast<int>(want.size()));
  EXPECT_EQ(c.n, second.nrefl - 3);
  EXPECT_EQ(c.unit_weight, 1);  // the current data's flag
  for (int i = 0; i < c.n; ++i) {
    const int j = want[i];
    ASSERT_EQ(c.at(i), hkl(sh[j], sk[j], sl[j])) << i;
    const int r = in_data[c.at(i)];
    EXPECT_EQ(c.amp[i], ma[r]) << i;
    EXPECT_EQ(c.phase[i], static_cast<double>(sp[j])) << i;
  }

  // Amplitude input: the data's reflections that the second set holds, in
  // the data's order, input amplitude (the later of a repeated reflection),
  // model phase.
  m->amplitude_source = 1;
  m->phase_source = 2;
  c = assemble(size);
  model_coefficients(ma, mp);
  std::map<hkl, float> second_amp;
  for (int j = 0; j < second.nrefl; ++j) second_amp[{sh[j], sk[j], sl[j]}] = sa[j];
  int i = 0;
  for (int r = 0; r < nd; ++r) {
    const hkl x{d->h[r], d->k[r], d->l[r]};
    if (!second_amp.count(x)) continue;
    ASSERT_LT(i, c.n);
    ASSERT_EQ(c.at(i), x) << i;
    EXPECT_EQ(c.amp[i], static_cast<double>(second_amp[x])) << i;
    EXPECT_EQ(c.phase[i], mp[r]) << i;
    ++i;
  }
  EXPECT_EQ(i, c.n);
  // The repeated reflection takes its later amplitude.
  const hkl rep(sh[repeated], sk[repeated], sl[repeated]);
  for (int j = 0; j < c.n; ++j) {
    if (c.at(j) == rep) {
      EXPECT_EQ(c.amp[j], -77.0);
    }
  }

  // Without a second set: every reflection of the data in order, 0 and 0
  // where the weight, widened to double, is below 1e-5: the float nearest
  // 1e-5 lies just below it, the next float up counts.
  m->second_refdata = nullptr;
  ASSERT_NE(d->WT, nullptr);
  const float nearest = 1e-5f, above = std::nextafter(1e-5f, 1.0f);
  ASSERT_LT(static_cast<double>(nearest), 1e-5);
  ASSERT_GE(static_cast<double>(above), 1e-5);
  int light = 0;
  for (int r = 0; r < nd; r += 7) {
    d->WT[r] = r % 2 ? nearest : above;
    light += r % 2;
  }
  for (int source : {1, 2}) {
    m->amplitude_source = source;
    m->phase_source = 3 - source;
    c = assemble(size);
    model_coefficients(ma, mp);
    ASSERT_EQ(c.n, nd) << source;
    int zeroed = 0;
    for (int r = 0; r < nd; ++r) {
      ASSERT_EQ(c.at(r), hkl(d->h[r], d->k[r], d->l[r])) << r;
      if (static_cast<double>(d->WT[r]) < 1e-5) {
        EXPECT_EQ(c.amp[r], 0.0) << r;
        EXPECT_EQ(c.phase[r], 0.0) << r;
        ++zeroed;
        continue;
      }
      const double want_amp = source == 1 ? static_cast<double>(d->MAP_COEFFA[r]) : ma[r];
      const double want_phase = source == 1 ? mp[r] : static_cast<double>(d->PHIB[r]);
      EXPECT_EQ(c.amp[r], want_amp) << source << " " << r;
      EXPECT_EQ(c.phase[r], want_phase) << source << " " << r;
    }
    EXPECT_EQ(zeroed, light) << source;
  }
  d->unit_synthesis_weight = 0;
  // The record must not free the borrowed arrays.
  second.h = second.k = second.l = nullptr;
  second.MAP_COEFFA = second.MAP_COEFFP = nullptr;
}

// The model's amplitudes or phases and the column copy are the assembly's
// own: each is freed before it returns, and maps in a row hold no more
// blocks than one.
TEST_F(MixedMaps, TemporariesAreFreedBeforeTheReturn) {
  setup_1cbs("MAP_COEFFA=FP PHIB=PHWT");
  const std::string second = "READ refl mtz file \"" + kMixed + "mixed_second.mtz\" coid ";
  const std::string maps[] = {
      "MAPDEF generated with amplitude input phase calc\n",
      "MAPDEF generated with amplitude calc phase input\n",
      second + "MAP_COEFFA=FS\nMAPDEF generated with amplitude input phase calc\n",
      second + "MAP_COEFFP=PHIB\nMAPDEF generated with amplitude calc phase input\n",
  };
  for (const std::string& map : maps) {
    const std::string script = "XMAP\n" + map + "PARAM type unweighted u 0 v -1\nGENERATE\nXEND\n";
    captured([&] { run_sections(script); });
    const auto blocks = tq_get_xmalloc_block_count();
    std::vector<std::string> trace;
    tq_trace_xmalloc(&trace);
    captured([&] { run_sections(script); });
    tq_trace_xmalloc(nullptr);
    EXPECT_EQ(tq_get_xmalloc_block_count(), blocks) << map;
    for (const char* tag : {"pgm_FA", "pgm_FB"}) {
      const auto made = std::count(trace.begin(), trace.end(), std::string(tag));
      const auto freed = std::count(trace.begin(), trace.end(), std::string("-") + tag);
      EXPECT_EQ(made, 1) << map << tag;
      EXPECT_EQ(freed, made) << map << tag;
      // Freed within the assembly: before the list's copy into the record.
      const auto last_free =
          std::find(trace.rbegin(), trace.rend(), std::string("-") + tag).base() - trace.begin();
      const auto kept = std::find(trace.begin(), trace.end(), std::string("pmg_fa1")) - trace.begin();
      EXPECT_LT(last_free, kept) << map << tag;
    }
    const bool from_second = map.find("READ") != std::string::npos;
    const auto copies = std::count(trace.begin(), trace.end(), std::string("pgm_at"));
    EXPECT_EQ(copies, from_second ? 1 : 0) << map;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), std::string("-pgm_at")), copies) << map;
  }
}

TEST_F(MixedMaps, StopsWithTheirMessagesAndWriteNoMap) {
  const std::string out = ::testing::TempDir() + "mixed_never.ccp4";
  const std::string second = "READ refl mtz file \"" + kMixed;
  const std::string amp_in = "MAPDEF generated with amplitude input phase calc\n";
  const std::string phase_in = "MAPDEF generated with amplitude calc phase input\n";
  struct Case {
    bool model;
    const char* coid;  // the crystal data's columns beyond FOBS, SIGF and TEST
    std::string xmap;
    const char* message;
  } cases[] = {
      // No model: the map checker asks for atoms.
      {false, "MAP_COEFFA=FP", amp_in, "no atoms has been defined for reflection system."},
      // No phase column in either set, no amplitude column.
      {true, "", phase_in, "There is no input phase data defined yet."},
      {true, "", amp_in, "There is no input amplitude data defined yet."},
      // A second set without the column the map takes from it; its PHIB
      // counts as phases only when the crystal data hold PHIB too.
      {true, "", second + "mixed_second.mtz\" coid MAP_COEFFA=FS\n" + phase_in,
       "There is no input phase data defined yet."},
      {true, "", second + "mixed_second.mtz\" coid PHIB=PHIB\n" + phase_in,
       "There is no input phase data defined yet."},
      {true, "MAP_COEFFA=FP", second + "mixed_second.mtz\" coid MAP_COEFFP=PHIB\n" + amp_in,
       "There is no input amplitude data defined yet."},
      // A second set with no reflections.
      {true, "", second + "mixed_empty.mtz\" coid MAP_COEFFP=PHIB\n" + phase_in,
       "There is no reflection survived."},
      // The model side stops after the temporaries exist.
      {true, "MAP_COEFFA=FP", amp_in + "PARAM type sigmaa\n", "XTAR TYPE MLF"},
      {true, "PHIB=PHWT", phase_in + "PARAM type fomweight\n",
       "has no coefficients from the model"},
      {true, "PHIB=PHWT", phase_in + "PARAM type combined\n",
       "Has not implemented map type = combined"},
  };
  for (const Case& c : cases) {
    std::remove(out.c_str());
    const std::string script =
        "XMAP\n" + c.xmap + "GENERATE\nWRITE ccp4 file \"" + out + "\"\nXEND\n";
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(2, 1);
          if (c.model) {
            setup_1cbs(c.coid);
          } else {
            run_sections(crystal(c.coid));
          }
          run_sections(script);
          std::fflush(stdout);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), literal(c.message))
        << script;
    EXPECT_FALSE(file_exists(out)) << script;
  }
}

}  // namespace
