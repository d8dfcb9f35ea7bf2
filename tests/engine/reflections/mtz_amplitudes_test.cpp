// MTZ data without amplitudes among the columns read: intensities (IOBS,
// IMEAN) or the mean of a Friedel pair (I(+) and I(-), F(+) and F(-)) made
// FOBS and SIGF, said once a read; the missing values of the columns read
// counted for each column, said once a read.
#include <cmath>
#include <map>
#include <tuple>

#include "refl_test_util.hpp"

namespace {

const std::string kPhaserHead = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file ";

struct run_result {
  std::string out, err;
};

template <class F>
run_result run_with_warnings(F f) {
  run_result r;
  const tq_warning_sink old = tq_set_warning_sink([&](const std::string& l) { r.err += l; });
  r.out = captured(f);
  tq_set_warning_sink(old);
  return r;
}

using hkl = std::tuple<int, int, int>;

// tests/data/reflections/phaser_pairs_mean.ref (tools/gen_mtz_read_cases.py,
// cctbx): per reflection the amplitude and sigma of the mean of F(+) and
// F(-), then of the mean of I(+) and I(-) made amplitudes (sigma_zero_pairs.ref:
// the mean of I(+) and I(-) as intensities).
std::map<hkl, std::array<double, 4>> pair_means(
    const std::string& file = "reflections/phaser_pairs_mean.ref") {
  std::ifstream in(data_path(file));
  std::map<hkl, std::array<double, 4>> m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    int h, k, l;
    std::array<double, 4> v{};
    ls >> h >> k >> l >> v[0] >> v[1] >> v[2] >> v[3];
    m[{h, k, l}] = v;
  }
  return m;
}

// A Friedel pair read without FOBS gives FOBS and SIGF from its mean (the
// side given where the other is missing: phaser_1.mtz lacks F(-) on its 142
// centric reflections, gemmi counts 948 of 1090), as cctbx's average of
// Bijvoet mates makes them (1/sigma^2 weights); the
// pair's missing side rejects no reflection, and the note says what was made,
// once a read, with the labels that read one side instead.
TEST_F(EngineTest, FriedelPairsWithoutFobsGiveTheirMean) {
  const auto want = pair_means();
  ASSERT_EQ(want.size(), 1090u);
  const struct {
    const char* file;
    const char* coid;
    int column;  // of the reference: 0 the F pair, 2 the I pair
    std::string note;
  } cases[] = {
      {"mtz/phaser_1.mtz", "FP SIGFP FM SIGFM", 0,
       "FOBS and SIGF are made from the mean of the amplitudes FP=F(+) and FM=F(-) weighted by "
       "1/sigma^2 (the one given where the other is missing: 142 reflections; a side whose "
       "sigma is 0 or below weighs nothing), sigma = "
       "1/sqrt(1/sigma+^2 + 1/sigma-^2); FOBS=F(+) SIGF=SIGF(+) reads one of them instead\n"},
      {"reflections/phaser_ipm.mtz", "IP SIGIP IM SIGIM", 2,
       "FOBS and SIGF are made from the mean of the intensities IP=I(+) and IM=I(-) weighted by "
       "1/sigma^2 (the one given where the other is missing: 142 reflections; a side whose "
       "sigma is 0 or below weighs nothing), sigma = "
       "1/sqrt(1/sigma+^2 + 1/sigma-^2), then F = sqrt(I) and sigma(F) = sigma(I)/(2F); "
       "IOBS=I(+) SIGI=SIGI(+) reads one of them instead\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coid);
    tq_renew_tolvek();
    const std::string path = data_path(c.file);
    const run_result r = run_with_warnings(
        [&] { run_section(kPhaserHead + path + " coid " + c.coid + "\nXEND\n"); });
    EXPECT_EQ(r.err, "Note: the mtz file \"" + path +
                         "\" gives no amplitudes (FOBS) among the columns read: " + c.note);
    tqrefdata* rd = tq_get_tqrefdata();
    ASSERT_NE(rd->FOBS, nullptr);
    ASSERT_NE(rd->SIGF, nullptr);
    // Every reflection but those the Fo minimum of 1 takes; amplitudes made
    // of intensities have none (only F = 0 goes).
    int above = 0;
    for (const auto& [key, v] : want)
      above += v[static_cast<std::size_t>(c.column)] >= (c.column == 2 ? 1e-30 : 1.0);
    EXPECT_EQ(rd->nrefl, above);
    for (int i = 0; i < rd->nrefl; ++i) {
      const auto& v = want.at({rd->h[i], rd->k[i], rd->l[i]});
      const double f = v[static_cast<std::size_t>(c.column)];
      const double sf = v[static_cast<std::size_t>(c.column) + 1];
      ASSERT_NEAR(rd->FOBS[i], f, 2e-6 * f) << i;
      ASSERT_NEAR(rd->SIGF[i], sf, 2e-6 * sf) << i;
    }
    // Built again from the same read: nothing said again.
    const run_result again =
        run_with_warnings([&] { tq_build_tqrefdata(rd, tq_get_tqrefreject(), 0); });
    EXPECT_EQ(again.err, "");
  }
}

// A side of a Friedel pair whose sigma is 0 or below weighs nothing: the
// other side is the mean (F(+) 400 sigma 0 and F(-) 900 sigma 9 give 900 and
// 9, not their plain mean 650), and a pair whose sigmas are both 0 or below
// gives 0, which the rules reject: cctbx's average of the Bijvoet mates
// (tests/data/reflections/sigma_zero_pairs.ref, tools/gen_mtz_read_cases.py).
TEST_F(EngineTest, FriedelSidesWithASigmaOfZeroOrBelowWeighNothing) {
  const auto want = pair_means("reflections/sigma_zero_pairs.ref");
  ASSERT_EQ(want.size(), 5u);
  const std::string path = data_path("reflections/sigma_zero_pairs.mtz");
  for (const bool intensities : {false, true}) {
    SCOPED_TRACE(intensities ? "I(+) I(-)" : "F(+) F(-)");
    tq_renew_tolvek();
    run_with_warnings([&] {
      run_section("XCRY\nSPGN P 1\nCELL 20 20 20\nREAD refl mtz file " + path + " coid " +
                  (intensities ? "IP SIGIP IM SIGIM" : "FP SIGFP FM SIGFM") + "\nXEND\n");
    });
    const tqrefdata* rd = tq_get_tqrefdata();
    ASSERT_NE(rd->FOBS, nullptr);
    // The pair whose sigmas are both 0 or below is rejected (F = 0).
    ASSERT_EQ(rd->nrefl, 4);
    for (int i = 0; i < rd->nrefl; ++i) {
      const auto& v = want.at({rd->h[i], rd->k[i], rd->l[i]});
      double f = v[0], sf = v[1];
      if (intensities) {
        f = std::sqrt(v[2]);
        sf = v[3] / (2.0 * f);
      }
      EXPECT_NEAR(rd->FOBS[i], f, 1e-6 * f) << rd->h[i];
      EXPECT_NEAR(rd->SIGF[i], sf, 1e-6 * sf) << rd->h[i];
    }
  }
}

// The advice a note gives: the labels before " reads one of them instead".
std::string advised_labels(const std::string& note) {
  const std::string tail = " reads one of them instead";
  const std::size_t e = note.find(tail);
  const std::size_t b = note.rfind("; ", e);
  if (e == std::string::npos || b == std::string::npos) return {};
  return note.substr(b + 2, e - b - 2);
}

// R against intensities made amplitudes equals R against the amplitudes they
// were made of (tests/data/reflections/1cbs_intensities.mtz: FP^2 and
// 2 FP SIGFP of 1cbs_map.mtz to 3 A, tools/gen_read_check_mtz.py; the same as
// gemmi's mtz2cif writes it, read with IOBS SIGI TEST only; and as the
// Friedel pair I(+) = I(-) of 1cbs_ipm.mtz, read whole, by one side, and as
// the note's advice says), the model 1cbs.
TEST_F(EngineTest, IntensitiesOnlyGiveTheRFactorOfTheirAmplitudes) {
  const std::string crystal = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3 100\n";
  const std::string model = "XMOD\nREAD PDB FILE \"" + data_path("pdb/1cbs.cif.gz") +
                            "\"\nXEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
                            "XFCC\nCALC\nSCAL\nXEND\n";
  auto read = [](const char* format, const std::string& file, const std::string& coid) {
    return std::string("READ refl ") + format + " file \"" + data_path(file) + "\" coid " +
           coid + "\n";
  };
  const std::string ipm = "reflections/1cbs_ipm.mtz";
  struct outcome {
    double r = 0, rfree = 0;
    int nrefl = 0;
    std::string err;
  };
  auto run = [&](const std::string& read_line) {
    tq_renew_tolvek();
    outcome o;
    o.err = run_with_warnings([&] { run_sections(crystal + read_line + "XEND\n" + model); }).err;
    o.r = tq_get_tqrfactor()->r;
    o.rfree = tq_get_tqrfactor()->rfree;
    o.nrefl = tq_get_tqrefdata()->nrefl;
    return o;
  };
  const outcome ref = run(read("mtz", "mtz/1cbs_map.mtz", "FOBS=FP SIGF=SIGFP TEST=FREE"));
  ASSERT_GT(ref.nrefl, 2500);
  ASSERT_GT(ref.r, 0.1);
  const struct {
    std::string read, said;
  } cases[] = {
      {read("mtz", "reflections/1cbs_intensities.mtz", "IOBS=I SIGI=SIGI TEST=FREE"),
       "FOBS and SIGF are made from the intensities IOBS=I and SIGI=SIGI"},
      {read("cif", "reflections/1cbs_intensities.cif", "IOBS SIGI TEST"), ""},
      {read("mtz", ipm, "IP=I(+) SIGIP=SIGI(+) IM=I(-) SIGIM=SIGI(-) TEST=FREE"),
       "IOBS=I(+) SIGI=SIGI(+) reads one of them instead"},
      {read("mtz", ipm, "IP=I(+) SIGIP=SIGI(+) TEST=FREE"),
       "FOBS and SIGF are made from one side of a Friedel pair, the intensities IP=I(+) and "
       "SIGIP=SIGI(+), F = sqrt(I)"},
  };
  std::string advice;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    const outcome o = run(c.read);
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    EXPECT_EQ(o.nrefl, ref.nrefl);
    EXPECT_NEAR(o.r, ref.r, 1e-5);
    EXPECT_NEAR(o.rfree, ref.rfree, 1e-5);
    if (advice.empty()) advice = advised_labels(o.err);
  }
  // The note's advice, followed, reads the intensities as intensities.
  ASSERT_EQ(advice, "IOBS=I(+) SIGI=SIGI(+)");
  const outcome advised = run(read("mtz", ipm, advice + " TEST=FREE"));
  EXPECT_EQ(advised.nrefl, ref.nrefl);
  EXPECT_NEAR(advised.r, ref.r, 1e-5);
  EXPECT_NEAR(advised.rfree, ref.rfree, 1e-5);
}

// One side of a Friedel pair read under the pair's items (FP=F(+)
// SIGFP=SIGF(+)) gives FOBS and SIGF of that side, as FOBS=F(+) SIGF=SIGF(+)
// reads them, and they are written.
TEST_F(EngineTest, OneSideOfAFriedelPairGivesFobs) {
  const std::string path = data_path("mtz/phaser_1.mtz");
  const std::string out = temp_path("one_side.mtz");
  std::vector<float> fo[2];
  const char* const coids[2] = {"FOBS=F(+) SIGF=SIGF(+)", "FP=F(+) SIGFP=SIGF(+)"};
  for (int k = 0; k < 2; ++k) {
    tq_renew_tolvek();
    const run_result r = run_with_warnings([&] {
      run_section(kPhaserHead + path + " coid " + coids[k] + "\nWRIT refl mtz file " + out +
                  " coid FOBS SIGF\nXEND\n");
    });
    const tqrefdata* rd = tq_get_tqrefdata();
    ASSERT_NE(rd->FOBS, nullptr) << coids[k];
    fo[k].assign(rd->FOBS, rd->FOBS + rd->nrefl);
    if (k == 1) {
      EXPECT_NE(r.err.find("made from one side of a Friedel pair, the amplitudes FP=F(+) and "
                           "SIGFP=SIGF(+)"),
                std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(fo[1], fo[0]);
  // gemmi finds the amplitudes and sigmas beside H K L in the file written.
  int status = 0;
  const std::string cols = run_command("gemmi mtz " + out + " 2>/dev/null", &status);
  if (status == 0) {
    EXPECT_NE(cols.find("Number of Columns = 5\n"), std::string::npos) << cols;
  }
  std::remove(out.c_str());
}

// A column of merged amplitudes (1cbs_map.mtz's FP, type F) read under the
// items of a Friedel side is said as what it is, not as one side of a pair,
// and the note's advice reads the same amplitudes.
TEST_F(EngineTest, MergedAmplitudesReadAsASideAreSaidAsMerged) {
  const std::string path = data_path("mtz/1cbs_map.mtz");
  const std::string head = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
                           "READ refl mtz file " + path + " coid ";
  tq_renew_tolvek();
  const run_result r = run_with_warnings([&] { run_section(head + "FP=FP SIGFP=SIGFP\nXEND\n"); });
  const std::string note =
      "FOBS and SIGF are made from the amplitudes FP=FP and SIGFP=SIGFP, a column of merged "
      "amplitudes (type F) read under the items of one side of a Friedel pair; FOBS=FP "
      "SIGF=SIGFP reads it as such\n";
  EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("one side of a Friedel pair, the"), std::string::npos) << r.err;
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_NE(rd->FOBS, nullptr);
  const std::vector<float> side(rd->FOBS, rd->FOBS + rd->nrefl);
  tq_renew_tolvek();
  const run_result advised =
      run_with_warnings([&] { run_section(head + "FOBS=FP SIGF=SIGFP\nXEND\n"); });
  EXPECT_EQ(advised.err.find("Note:"), std::string::npos) << advised.err;
  rd = tq_get_tqrefdata();
  EXPECT_EQ(std::vector<float>(rd->FOBS, rd->FOBS + rd->nrefl), side);
}

// The missing values of each column read, counted once a read when any is
// missing; columns not read are not looked at.
TEST_F(EngineTest, MissingValuesOfTheColumnsReadAreCounted) {
  const std::string path = data_path("mtz/phaser_1.mtz");
  const struct {
    const char* coid;
    int nrefl;
    std::string err;
  } cases[] = {
      {"FOBS=FP SIGF=SIGFP", 1090, ""},
      // F(-) and its sigma lack the 142 centric reflections (gemmi: 948 of
      // 1090 present).
      {"FOBS=F(-) SIGF=SIGF(-) PHIB", 948,
       "Warning: the mtz file \"" + path +
           "\" lacks values (NaN) in columns read: F(-) (read as FOBS) 142, SIGF(-) (read as "
           "SIGF) 142, of its 1090 reflections; the 142 reflections that lack one are rejected "
           "and counted among the rejected reflections\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coid);
    tq_renew_tolvek();
    const run_result r = run_with_warnings([&] {
      run_section(kPhaserHead + path + " coid " + c.coid + "\nREJE amplitude minimum=0.01\nXEND\n");
    });
    EXPECT_EQ(r.err, c.err);
    tqrefdata* rd = tq_get_tqrefdata();
    EXPECT_EQ(rd->nrefl, c.nrefl);
    const run_result again =
        run_with_warnings([&] { tq_build_tqrefdata(rd, tq_get_tqrefreject(), 0); });
    EXPECT_EQ(again.err, "");
  }
}

}  // namespace
