// What built data hold that must be said on standard error, once for each
// read, in every format alike: indices given more than once, Friedel mates
// given as rows of their own, a large share under the Fo minimum, missing
// free flags, intensities of 0 or below, negative sigmas. And the free set:
// one Tolvek draws keeps a reflection with its Friedel mate and symmetry
// equivalents, one read from a file that splits them is said.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "refl_test_util.hpp"
#include "thread_watch.hpp"

namespace {

const std::string kP212121 = "XCRY\nSPGN P 21 21 21\nCELL 40 50 60\n";

struct hkl_row {
  int h, k, l;
  double f, sigf;
};

// An HKL file of the rows.
std::string hkl_file(const std::string& name, const std::vector<hkl_row>& rows) {
  std::string text;
  for (const hkl_row& r : rows) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "HKL %4d%4d%4d%8.1f%8.1f%8.1f%8.4f \n", r.h, r.k, r.l, r.f,
                  r.sigf, 0.0, 1.0);
    text += buf;
  }
  return write_text(name, text);
}

// n unique reflections of P 21 21 21 (h, k, l all above 0), F from 10 up.
std::vector<hkl_row> unique_rows(int n) {
  std::vector<hkl_row> rows;
  for (int h = 1; static_cast<int>(rows.size()) < n; ++h)
    for (int k = 1; k <= 5 && static_cast<int>(rows.size()) < n; ++k)
      for (int l = 1; l <= 5 && static_cast<int>(rows.size()) < n; ++l)
        rows.push_back({h, k, l, 10.0 + rows.size() % 7, 1.0});
  return rows;
}

// The lines the warning sink received while `f` ran.
template <class F>
std::vector<std::string> warnings_of(F f) {
  std::vector<std::string> lines;
  const tq_warning_sink before =
      tq_set_warning_sink([&](const std::string& line) { lines.push_back(line); });
  captured(f);
  tq_set_warning_sink(before);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l;
  return all;
}

TEST_F(EngineTest, BuiltDataSayWhatTheyHold) {
  std::vector<hkl_row> repeats = unique_rows(40);
  // (1,1,1) three times: as itself, again and as its equivalent (-1,-1,1)
  // with another F; (1,1,2) twice with one F; (1,1,3) with its Friedel mate.
  repeats.push_back({1, 1, 1, 10.0, 1.0});
  repeats.push_back({-1, -1, 1, 12.0, 1.0});
  repeats.push_back({1, -1, -2, 11.0, 1.0});
  repeats.push_back({-1, -1, -3, 12.0, 1.0});
  std::vector<hkl_row> weak = unique_rows(50);
  for (int i = 0; i < 5; ++i) weak[static_cast<std::size_t>(10 * i)].f = 0.3 + 0.1 * i;
  std::vector<hkl_row> one_weak = unique_rows(50);
  one_weak[7].f = 0.5;  // 2 in 100: ordinary
  std::vector<hkl_row> negative = unique_rows(20);
  negative[3].sigf = -1.0;
  negative[4].sigf = -2.0;
  const std::string sca =
      "    1\n -987\n  40.000  50.000  60.000  90.000  90.000  90.000 p212121\n"
      "   1   2   3   100.0    10.0\n   1   2   4     0.0     1.0   400.0    20.0\n"
      "   1   2   5   -10.0     3.0   -20.0     5.0\n   1   2   6   100.0    10.0\n";
  // Anomalous scalepack data: the mates the reader splits off its records
  // are no rows the file gives, and say nothing; a mate the file gives as a
  // row of its own beside its partner is said, counted in reflections.
  const std::string sca_head =
      "    1\n -987\n  40.000  50.000  60.000  90.000  90.000  90.000 p212121\n";
  const std::string anomalous = sca_head +
                                "   1   2   3   100.0    10.0   120.0    10.0\n"
                                "   2   3   4   100.0    10.0   150.0    10.0\n"
                                "   3   4   5   100.0    10.0\n";
  const std::string mate_rows = sca_head +
                                "   1   2   3   100.0    10.0\n"
                                "  -1  -2  -3   120.0    10.0\n"
                                "   2   3   4   100.0    10.0   150.0    10.0\n";
  // Intensities on a small scale: amplitudes made of them have no Fo minimum.
  const std::string small = sca_head +
                            "   1   2   3  0.0400  0.0100\n"
                            "   2   3   4  0.2500  0.0200\n"
                            "   3   4   5  0.0900  0.0100\n";
  const struct {
    const char* name;
    std::string path;
    const char* format;
    std::vector<std::string> said;  // each a line's text ("@": the file); none: silence
  } cases[] = {
      {"repeats", hkl_file("rep.hkl", repeats), "hkl",
       {"2 indices of the data read from \"@\" are given more than once after reduction to the "
        "asymmetric unit (5 reflections in all; Friedel mates counted apart), 1 of them with "
        "different FOBS; every copy is used as a reflection of its own",
        "2 reflections of the data read from \"@\" come with their Friedel mate (-h,-k,-l) as a "
        "reflection of its own; both are used"}},
      {"unique", hkl_file("uni.hkl", unique_rows(40)), "hkl", {}},
      {"anomalous_sca", write_text("anom.sca", anomalous), "sca", {}},
      {"mate_rows_sca", write_text("materows.sca", mate_rows), "sca",
       {"2 reflections of the data read from \"@\" come with their Friedel mate (-h,-k,-l) as a "
        "reflection of its own; both are used"}},
      {"fo_min", hkl_file("weak.hkl", weak), "hkl",
       {"the Fo minimum of 1 rejects 5 of the 50 reflections of the data read from \"@\" "
        "(10.0%), amplitudes from 0.3 up: the amplitudes are on a smaller scale than the "
        "minimum assumes; REJECT amplitude minimum=0.3 keeps them"}},
      {"fo_min_ordinary", hkl_file("one.hkl", one_weak), "hkl", {}},
      {"negative_sigma", hkl_file("neg.hkl", negative), "hkl",
       {"2 reflections of the data read from \"@\" have a sigma below 0 (in SIGF); they are "
        "used as given"}},
      {"small_intensities_sca", write_text("small.sca", small), "sca", {}},
      // Of 6 intensities (two records have no mate) 3 are 0 or below.
      {"nonpositive_intensities", write_text("nonpos.sca", sca), "sca",
       {"3 of the 6 intensities of the scalepack file \"@\" are 0 or below; each is made F = 0 "
        "with sigma(F) = 0, so its reflection is rejected wherever F is used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq_renew_tolvek();
    const std::string script =
        kP212121 + "READ refl " + c.format + " file " + c.path + " coid FOBS SIGF\nXEND\n";
    const std::vector<std::string> lines = warnings_of([&] { run_section(script); });
    ASSERT_EQ(lines.size(), c.said.size()) << joined(lines);
    for (std::size_t w = 0; w < c.said.size(); ++w) {
      std::string text = "Warning: " + c.said[w];
      for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, c.path);
      EXPECT_EQ(lines[w].rfind(text, 0), 0u) << lines[w];
    }
    // Once for each read: a second build of the same read says nothing.
    EXPECT_TRUE(warnings_of([&] {
                  tq_build_tqrefdata(tq_get_tqrefdata(), tq_get_tqrefreject(), 0);
                }).empty());
    std::remove(c.path.c_str());
  }
}

// The 1cbs data on another scale and with missing free flags: the figures
// of a real file (FP and SIGFP / 100: 6,921 of 14,540 under the minimum).
TEST_F(EngineTest, MtzDataOnASmallScaleOrWithoutFlagsAreSaid) {
  const std::string src = data_path("mtz/1cbs_map.mtz");
  const std::vector<unsigned char> clean = read_bytes(src);
  constexpr int kColumns = 17, kFree = 3, kFp = 4, kSigfp = 5, kRows = 14540;
  auto value = [](std::vector<unsigned char>& b, int row, int col) {
    return reinterpret_cast<float*>(&b[80 + (static_cast<std::size_t>(row) * kColumns + col) * 4]);
  };
  std::vector<unsigned char> small = clean, unflagged = clean;
  for (int r = 0; r < kRows; ++r)
    for (int c : {kFp, kSigfp}) *value(small, r, c) /= 100.0f;
  for (int r = 100; r < 110; ++r) *value(unflagged, r, kFree) = NAN;
  const std::string read = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nREAD refl mtz file ";
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string said;
  } cases[] = {
      {"clean", clean, ""},
      {"small", small,
       "the Fo minimum of 1 rejects 6921 of the 14540 reflections of the data read from \"@\" "
       "(47.6%)"},
      {"unflagged", unflagged,
       "the mtz file \"@\" lacks values (NaN) in columns read: FREE (read as TEST) 10, of its "
       "14540 reflections; the 10 reflections that lack one are rejected and counted among the "
       "rejected reflections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq_renew_tolvek();
    const std::string path = temp_path(std::string(c.name) + ".mtz");
    write_bytes(path, c.bytes);
    const std::vector<std::string> lines = warnings_of([&] {
      run_section(read + path + " coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n");
    });
    std::remove(path.c_str());
    if (c.said.empty()) {
      EXPECT_TRUE(lines.empty()) << joined(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    std::string text = "Warning: " + c.said;
    text.replace(text.find('@'), 1, path);
    EXPECT_EQ(lines[0].rfind(text, 0), 0u) << lines[0];
  }
}

// Reflections of P 21 21 21 given as groups of rows that are one
// measurement: (h,k,l) with its Friedel mate and, for every third, a
// symmetry equivalent too. A drawn free set takes whole groups, one group
// from each stratum of groups.
TEST_F(EngineTest, DrawnFreeSetKeepsMatesAndEquivalentsTogether) {
  std::vector<hkl_row> rows;
  std::vector<int> group_of;
  const std::vector<hkl_row> base = unique_rows(300);
  for (std::size_t g = 0; g < base.size(); ++g) {
    const hkl_row& r = base[g];
    rows.push_back(r);
    rows.push_back({-r.h, -r.k, -r.l, r.f, r.sigf});
    group_of.insert(group_of.end(), 2, static_cast<int>(g));
    if (g % 3 == 0) {
      rows.push_back({-r.h, r.k, -r.l, r.f, r.sigf});
      group_of.push_back(static_cast<int>(g));
    }
  }
  const std::string path = hkl_file("groups.hkl", rows);
  captured([&] {
    run_section(kP212121 + "READ refl hkl file " + path + " coid FOBS SIGF\nXEND\n");
    run_section("XCRO\nPARA percent=10 seed=7\nXEND\n");
  });
  std::remove(path.c_str());
  const tqrefdata* rd = tq_get_tqrefdata();
  const tqcross* c = tq_get_tqcross();
  ASSERT_EQ(rd->nrefl, static_cast<int>(rows.size()));
  // The built rows are the file's, in file order.
  for (int i = 0; i < rd->nrefl; ++i)
    ASSERT_EQ(rd->h[i], rows[static_cast<std::size_t>(i)].h) << i;
  std::vector<int> free_rows(base.size(), 0), all_rows(base.size(), 0);
  for (int q = 0; q < c->nfree; ++q) ++free_rows[static_cast<std::size_t>(group_of[static_cast<std::size_t>(c->free[q])])];
  for (int g : group_of) ++all_rows[static_cast<std::size_t>(g)];
  int free_groups = 0;
  for (std::size_t g = 0; g < base.size(); ++g) {
    EXPECT_TRUE(free_rows[g] == 0 || free_rows[g] == all_rows[g]) << "group " << g;
    free_groups += free_rows[g] > 0;
  }
  EXPECT_EQ(free_groups, 30);  // 10% of the 300 groups
  EXPECT_EQ(c->nfree + c->nwork, rd->nrefl);
}

// Symmetry groups of a list long enough to be sorted on the threads: each
// group holds the rows made from one unique index (its mate, an equivalent),
// numbered as its first row comes along the order given; the same on any
// thread count.
TEST_F(EngineTest, IndexGroupsOfLongListsOnAnyThreadCount) {
  run_section(kP212121 + "XEND\n");
  std::vector<int> h, k, l, base_of;
  std::mt19937 rng(3);
  const std::vector<hkl_row> base = unique_rows(30000);
  for (std::size_t g = 0; g < base.size(); ++g) {
    const hkl_row& r = base[g];
    const int sign[3][3] = {{1, 1, 1}, {-1, -1, -1}, {-1, 1, -1}};
    for (int c = 0; c < 1 + static_cast<int>(rng() % 3); ++c) {
      h.push_back(sign[c][0] * r.h);
      k.push_back(sign[c][1] * r.k);
      l.push_back(sign[c][2] * r.l);
      base_of.push_back(static_cast<int>(g));
    }
  }
  const int n = static_cast<int>(h.size());
  // A shuffled order, and the groups' numbers it implies.
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<int> want(static_cast<std::size_t>(n)), number(base.size(), -1);
  int next = 0;
  for (int i : order) {
    int& g = number[static_cast<std::size_t>(base_of[static_cast<std::size_t>(i)])];
    if (g < 0) g = next++;
    want[static_cast<std::size_t>(i)] = g;
  }
  // The unique rows alone: each a group of its own, numbered along the order.
  const int nu = static_cast<int>(base.size());
  std::vector<int> uh, uk, ul, uorder(base.size()), uwant(base.size());
  for (const hkl_row& r : base) {
    uh.push_back(r.h);
    uk.push_back(r.k);
    ul.push_back(r.l);
  }
  for (int i = 0; i < nu; ++i) uorder[static_cast<std::size_t>(i)] = i;
  std::shuffle(uorder.begin(), uorder.end(), rng);
  for (int p = 0; p < nu; ++p)
    uwant[static_cast<std::size_t>(uorder[static_cast<std::size_t>(p)])] = p;
  thread_watch watch;
  for (int threads : watch.counts({1, 8})) {
    tq_set_thread_count(threads);
    std::vector<int> got(static_cast<std::size_t>(n));
    EXPECT_EQ(tq_refl_index_groups(n, h.data(), k.data(), l.data(), true, order.data(), got.data()),
              static_cast<int>(base.size()));
    EXPECT_EQ(got, want) << threads << " threads";
    std::vector<int> ugot(base.size());
    EXPECT_EQ(
        tq_refl_index_groups(nu, uh.data(), uk.data(), ul.data(), true, uorder.data(), ugot.data()),
        nu);
    EXPECT_EQ(ugot, uwant) << threads << " threads, unique rows";
  }
  tq_set_thread_count(0);
}

// A free set read from a CNS file whose flags put one mate of two pairs,
// and one symmetry equivalent, on the other side: said with the count; the
// set read is used as it is.
TEST_F(EngineTest, FreeSetReadThatSplitsMatesIsSaid) {
  std::string text =
      " NREFlection=10\n ANOMalous=FALSe\n DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
      " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n"
      " DECLare NAME=TEST DOMAin=RECIprocal TYPE=INTE END\n";
  const int flags_split[][4] = {{1, 2, 3, 1}, {-1, -2, -3, 0}, {2, 2, 3, 1}, {-2, -2, -3, 1},
                                {3, 2, 3, 0}, {-3, 2, -3, 1}, {4, 2, 3, 0}, {5, 2, 3, 0},
                                {6, 2, 3, 0}, {7, 2, 3, 0}};
  for (const auto& r : flags_split)
    text += " INDE " + std::to_string(r[0]) + " " + std::to_string(r[1]) + " " +
            std::to_string(r[2]) + " FOBS=10 SIGMA=1 TEST=" + std::to_string(r[3]) + "\n";
  const std::string path = write_text("split.cv", text);
  std::vector<std::string> lines = warnings_of([&] {
    run_section(kP212121 + "READ refl cns file " + path + " coid FOBS SIGF TEST\nXEND\n");
    // One bin: ten reflections in ten bins would leave the highest without a
    // free one.
    run_section("XCRO\nPARA percent=20 nbin=1\nINPU free_flag=1\nXEND\n");
  });
  std::remove(path.c_str());
  std::vector<std::string> split;
  for (const std::string& l : lines)
    if (l.find("splits") != std::string::npos) split.push_back(l);
  ASSERT_EQ(split.size(), 1u) << joined(lines);
  EXPECT_EQ(split[0].rfind("Warning: the free set read from column TEST with flag 1 splits 2 "
                           "groups of Friedel mates or symmetry equivalents given as "
                           "reflections of their own between the free and the work set",
                           0),
            0u)
      << split[0];
  EXPECT_EQ(tq_get_tqcross()->nfree, 4);
}

}  // namespace

namespace {

// Systematic absences are left out of the build whatever they hold, and said
// once for each read with their count and the largest value of what measures
// them: Fo of an HKL file (P 21 21 21's h00, 0k0, 00l; P 61 2 2's 00l), and
// the map amplitude of 1cbs_map.mtz with five rows moved onto absent indices,
// as tolvekmap reads it.
TEST_F(EngineTest, SystematicAbsencesAreLeftOut) {
  std::vector<hkl_row> p212121 = unique_rows(40);
  p212121.push_back({3, 0, 0, 50.0, 1.0});
  p212121.push_back({0, 5, 0, 80.0, 1.0});
  p212121.push_back({0, 0, 7, 30.0, 1.0});
  p212121.push_back({0, 0, 2, 30.0, 1.0});  // present: 00l with l even
  std::vector<hkl_row> p6122;
  for (int h = 1; h <= 4; ++h)
    for (int l = 0; l <= 4; ++l) p6122.push_back({h, 0, l, 20.0, 1.0});
  for (int l = 1; l <= 12; ++l) p6122.push_back({0, 0, l, 10.0 + l, 1.0});  // 6 of 12 present

  std::vector<unsigned char> mtz = read_bytes(data_path("mtz/1cbs_map.mtz"));
  constexpr int kColumns = 17, kFwt = 10;
  auto cell = [&](int row, int col) {
    return reinterpret_cast<float*>(&mtz[80 + (static_cast<std::size_t>(row) * kColumns + col) * 4]);
  };
  const int moved[5][3] = {{1, 0, 0}, {3, 0, 0}, {0, 1, 0}, {0, 0, 3}, {0, 0, 5}};
  double largest_fwt = 0.0;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 3; ++c) *cell(10 + r, c) = static_cast<float>(moved[r][c]);
    largest_fwt = std::max(largest_fwt, std::fabs(double(*cell(10 + r, kFwt))));
  }
  const std::string mtz_path = temp_path("absent.mtz");
  write_bytes(mtz_path, mtz);

  const struct {
    const char* name;
    std::string head, read;
    int nrefl;
    std::string said;  // "@": the file
  } cases[] = {
      {"P 21 21 21", kP212121, "hkl file " + hkl_file("abs.hkl", p212121) + " coid FOBS SIGF", 41,
       "3 reflections of the data read from \"@\" are systematically absent in P 21 21 21, with "
       "FOBS up to 80; they are left out of every computation"},
      {"P 61 2 2", "XCRY\nSPGN P 61 2 2\nCELL 50 50 120 90 90 120\n",
       "hkl file " + hkl_file("abs6.hkl", p6122) + " coid FOBS SIGF", 20 + 2,
       "10 reflections of the data read from \"@\" are systematically absent in P 61 2 2, with "
       "FOBS up to 21; they are left out of every computation"},
      {"map coefficients", "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n",
       "mtz file " + mtz_path + " coid MAP_COEFFA=FWT MAP_COEFFP=PHWT", 14540 - 5,
       "5 reflections of the data read from \"@\" are systematically absent in P 21 21 21, with "
       "MAP_COEFFA up to " + tq_format("%g", largest_fwt) +
           "; they are left out of every computation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq_renew_tolvek();
    const std::string script = c.head + "READ refl " + c.read + "\nXEND\n";
    const std::vector<std::string> lines = warnings_of([&] { run_section(script); });
    const tqrefdata* rd = tq_get_tqrefdata();
    EXPECT_EQ(rd->nrefl, c.nrefl);
    const tq_absence_rule rule = tq_make_absence_rule();
    for (int i = 0; i < rd->nrefl; ++i)
      EXPECT_FALSE(rule.absent(rd->h[i], rd->k[i], rd->l[i])) << rd->h[i] << rd->k[i] << rd->l[i];
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    std::string text = "Warning: " + c.said;
    text.replace(text.find('@'), 1, rd->read_path);
    EXPECT_EQ(lines[0].rfind(text, 0), 0u) << lines[0];
  }
  std::remove(mtz_path.c_str());
}

}  // namespace
