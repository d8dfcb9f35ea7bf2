// Centric flags and epsilon factors of reflections against gemmi, and the
// zone rules' own edge cases.
#include "spg_test_util.hpp"

namespace {

TEST_F(CrystalTest, CentricAndEpsilonAgreeWithGemmi) {
  auto lines = reference_lines("spg_reflections.txt");
  ASSERT_GE(lines.size(), 10u);
  for (const std::string& line : lines) {
    auto f = split(line, '|');
    ASSERT_EQ(f.size(), 3u);
    SCOPED_TRACE(f[0]);
    tq_delete_tqspg();
    tq_new_tqspg();
    tq_set_tqspg_spgname(f[0].c_str());
    tq_run_tqspg_checker();
    std::size_t i = 0;
    int wrong = 0;
    // Every index also through the calls for many reflections at once (the
    // reflection records' road), 000 among them.
    std::vector<int> hs, ks, ls, want_centric, want_eps;
    for (int h = -5; h <= 5; ++h)
      for (int k = -5; k <= 5; ++k)
        for (int l = -5; l <= 5; ++l) {
          if (h == 0 && k == 0 && l == 0) continue;
          ASSERT_LT(i, f[1].size());
          int centric = f[1][i] - '0';
          char e = f[2][i];
          int eps = e <= '9' ? e - '0' : e - 'a' + 10;
          ++i;
          hs.push_back(h), ks.push_back(k), ls.push_back(l);
          want_centric.push_back(centric), want_eps.push_back(eps);
          if (tq_calc_centric_ref(h, k, l) != centric || tq_calc_epsilon_ref(h, k, l) != eps) {
            if (++wrong <= 2)
              ADD_FAILURE() << h << " " << k << " " << l << ": centric "
                            << tq_calc_centric_ref(h, k, l) << " (gemmi " << centric
                            << "), epsilon " << tq_calc_epsilon_ref(h, k, l) << " (gemmi " << eps
                            << ")";
          }
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(i, f[1].size());
    hs.push_back(0), ks.push_back(0), ls.push_back(0);
    want_centric.push_back(tq_calc_centric_ref(0, 0, 0));
    want_eps.push_back(tq_calc_epsilon_ref(0, 0, 0));
    const int n = static_cast<int>(hs.size());
    std::vector<short> centric(hs.size(), -1);
    std::vector<int> eps(hs.size(), -1);
    tq_calc_centric_refs(n, hs.data(), ks.data(), ls.data(), centric.data());
    tq_calc_epsilon_refs(n, hs.data(), ks.data(), ls.data(), eps.data());
    int wrong_many = 0;
    for (int j = 0; j < n; ++j)
      if ((centric[j] != want_centric[j] || eps[j] != want_eps[j]) && ++wrong_many <= 2)
        ADD_FAILURE() << "many at once, " << hs[j] << " " << ks[j] << " " << ls[j]
                      << ": centric " << centric[j] << " epsilon " << eps[j];
    EXPECT_EQ(wrong_many, 0);
  }
}

TEST_F(CrystalTest, ZoneRulesEdgeCases) {
  struct Case {
    const char* group;
    int h, k, l, centric, epsilon;
  } cases[] = {
      {"P -1", 3, 1, 7, 1, 1},  // the inversion makes every reflection centric
      {"P 21", 3, 0, 2, 1, 1},  // h0l is centric in a b-unique monoclinic group
      {"P 21", 0, 4, 0, 0, 2},  // 0k0 has epsilon 2
      {"P 21", 1, 2, 3, 0, 1},
      {"C 2", 1, 1, 3, 0, 2},  // a general reflection: the centring count
      {"P 4", 0, 0, 4, 0, 4},
      {"I 4", 0, 0, 4, 0, 8},
      {"P 4", 0, 0, 0, 1, 4},  // 000 takes the first zone that applies
      {"P 1", 0, 0, 0, 0, 1},
      {"P -4", 0, 0, 3, 1, 2},      // -4 turns 00l into its Friedel mate
      {"P -6 m 2", 0, 0, 2, 1, 6},  // on the -6 axis, in three mirrors
      {"P m m m", 2, 0, 3, 1, 2},   // on a mirror plane
      {"I 41/a m d", 2, 2, 3, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    tq_set_spg_by_name("spgbase.dat", c.group);
    tq_set_tqspg_centric_oper();
    tq_set_tqspg_epsilon_zone();
    EXPECT_EQ(tq_calc_centric_ref(c.h, c.k, c.l), c.centric) << c.h << c.k << c.l;
    EXPECT_EQ(tq_calc_epsilon_ref(c.h, c.k, c.l), c.epsilon) << c.h << c.k << c.l;
  }
}

TEST_F(CrystalTest, TablesBeforeTheCheckerAnswerNothing) {
  EXPECT_EQ(tq_calc_centric_ref(0, 0, 1), 0);
  EXPECT_EQ(tq_calc_epsilon_ref(0, 0, 1), 0);
}

}  // namespace

// Systematic absences against gemmi (tools/gen_spg_absences.py): the same
// groups, every index of the box.
namespace {

TEST_F(CrystalTest, AbsencesAgreeWithGemmi) {
  auto lines = reference_lines("spg_absences.txt");
  ASSERT_GE(lines.size(), 10u);
  for (const std::string& line : lines) {
    auto f = split(line, '|');
    ASSERT_EQ(f.size(), 2u);
    SCOPED_TRACE(f[0]);
    tq_delete_tqspg();
    tq_new_tqspg();
    tq_set_tqspg_spgname(f[0].c_str());
    tq_run_tqspg_checker();
    const tq_absence_rule rule = tq_make_absence_rule();
    std::size_t i = 0;
    int wrong = 0;
    for (int h = -5; h <= 5; ++h)
      for (int k = -5; k <= 5; ++k)
        for (int l = -5; l <= 5; ++l) {
          if (h == 0 && k == 0 && l == 0) continue;
          ASSERT_LT(i, f[1].size());
          const bool want = f[1][i++] == '1';
          if (rule.absent(h, k, l) != want && ++wrong <= 2)
            ADD_FAILURE() << h << " " << k << " " << l << ": absent " << rule.absent(h, k, l)
                          << " (gemmi " << want << ")";
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(i, f[1].size());
  }
  // No space group: nothing is absent.
  tq_delete_tqspg();
  EXPECT_TRUE(tq_make_absence_rule().opers.empty());
  tq_new_tqspg();
}

}  // namespace
