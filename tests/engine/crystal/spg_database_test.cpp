// The space-group database against gemmi's table, the lookup rules, the
// operator and asymmetric-unit texts, and damaged database files.
#include <algorithm>
#include <cstring>
#include <set>

#include "crystal/int_rotation.hpp"
#include "spg_test_util.hpp"

namespace {

// Operator code of the reference file: rotation elements as base-3 digits,
// translations in 24ths as base-24 digits. The rotation is the whole-number
// one every user of the operators takes (tq_int_rotation_of), so gemmi's
// operators check it too.
long long op_code(const double* m) {
  // The matrix is 4x4 by rows, with the translation in column 3. Rotation digits are the entries
  // plus 1, so -1, 0, 1 become 0, 1, 2. For x,y,z the digits 2 1 1 1 2 1 1 1 2 give 16484, and
  // three zero translations multiply that by 24 * 24 * 24 to 227874816.
  tq_int_rotation r;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(tq_int_rotation_of(m, r));
  long long code = 0;
  for (int i = 0; i < 9; ++i) code = code * 3 + (r[i] + 1);
  // The inner remainder can be negative, so 24 is added and the remainder taken again. A
  // translation of -1/4 gives -6, then 18, the same digit as 3/4: operators that differ by whole
  // cells share a code.
  for (int i = 0; i < 3; ++i) code = code * 24 + ((std::lround(m[i * 4 + 3] * 24) % 24 + 24) % 24);
  return code;
}

// Sorting makes two operator sets comparable whatever order they are stored in. Repeated operators
// stay in the list, so a duplicate still causes a mismatch.
std::vector<long long> engine_codes() {
  tqspg* spg = tq_get_tqspg();
  std::vector<long long> codes;
  for (int k = 0; k < spg->n_symm_opers; ++k) codes.push_back(op_code(spg->symm_oper_matrix[k]));
  std::sort(codes.begin(), codes.end());
  return codes;
}

// One line of the reference file. The upper limits already carry the small shift the engine
// applies, and the codes keep the order of the file, which has to be ascending because they are
// compared with the sorted list of engine_codes.
struct ref_entry {
  int number, n_prim, n_cent, system;
  std::string short_name, full_name;
  double upper[3];
  std::vector<long long> codes;
};

std::vector<ref_entry> load_reference() {
  std::vector<ref_entry> out;
  for (const std::string& line : reference_lines("spg_reference.txt")) {
    auto f = split(line, '|');
    // Lines without exactly eight fields are passed over without a message. The caller's check on
    // the number of entries notices if too many are lost.
    if (f.size() != 8) continue;
    ref_entry e;
    e.number = std::stoi(f[0]);
    e.n_prim = std::stoi(f[1]);
    e.n_cent = std::stoi(f[2]);
    e.system = std::stoi(f[3]);
    e.short_name = f[4];
    e.full_name = f[5];
    auto ups = split(f[6], ' ');
    for (int a = 0; a < 3; ++a) {
      // Limits are in 24ths, with a trailing '=' when the limit itself is included; stoi stops at
      // that sign. So "12=" becomes 0.5 + 0.00001 and "24" becomes 1 - 0.00001.
      int num = std::stoi(ups[a]);
      bool incl = ups[a].back() == '=';
      e.upper[a] = num / 24.0 + (incl ? 1e-5 : -1e-5);
    }
    std::stringstream ss(f[7]);
    // Reads until the field is used up, so the number of codes may differ from line to line.
    long long c;
    while (ss >> c) e.codes.push_back(c);
    out.push_back(e);
  }
  return out;
}

// Gives a spelling the lookup has to accept although it is not the database's own: "P 1 21 1"
// becomes "p1211".
std::string squeezed_lower(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads the engine's current space group and asymmetric unit, so it has to follow directly on the
// lookup it checks. The text in how says which lookup that was if a check fails.
void expect_entry(const ref_entry& e, const std::string& how) {
  tqspg* spg = tq_get_tqspg();
  SCOPED_TRACE(how);
  EXPECT_EQ(spg->spg_id, e.number);
  EXPECT_EQ(spg->n_symm_opers_prim, e.n_prim);
  EXPECT_EQ(spg->n_symm_opers_cent, e.n_cent);
  EXPECT_EQ(spg->crystal_system_id, e.system);
  // Compares the full operator set, which is the primitive operators combined with the centring
  // ones, and so catches a wrong setting that has the right number and counts.
  EXPECT_EQ(engine_codes(), e.codes);
  tqasu* asu = tq_get_tqasu();
  // The tolerance is a tenth of the 0.00001 shift. An included and an excluded limit lie 0.00002
  // apart, so confusing the two still fails.
  EXPECT_NEAR(asu->asu_up_x, e.upper[0], 1e-6);
  EXPECT_NEAR(asu->asu_up_y, e.upper[1], 1e-6);
  EXPECT_NEAR(asu->asu_up_z, e.upper[2], 1e-6);
}

TEST_F(CrystalTest, EverySettingLoadsAsGemmiHasIt) {
  auto ref = load_reference();
  // Stops the test at once if the reference was read short; otherwise the loop would pass with few
  // entries or none.
  ASSERT_GE(ref.size(), 559u);
  std::set<int> numbers;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const ref_entry& e = ref[i];
    // The short name is tried for each entry of the reference, the other settings included. Number
    // and full name are tried only for the first 230.
    tq_set_spg_by_name("spgbase.dat", e.short_name.c_str());
    expect_entry(e, "short name " + e.short_name);
    if (i < 230) {
      // The standard settings come first, one per number.
      numbers.insert(e.number);
      // A number alone cannot tell settings apart, so it has to lead to the standard one.
      tq_set_spg_by_number("spgbase.dat", e.number);
      expect_entry(e, "number " + std::to_string(e.number));
      tq_set_spg_by_name("spgbase.dat", squeezed_lower(e.full_name).c_str());
      expect_entry(e, "full name " + e.full_name);
    }
  }
  // A set drops repeats, so 230 members from 230 entries means that no number occurs twice among
  // them.
  EXPECT_EQ(numbers.size(), 230u);
}

// Entries that are not whole numbers: rounded to the nearest (halves away
// from 0) and said; entries no rotation has give 0.
TEST(IntRotation, RoundsAndSaysWhetherWhole) {
  // Not a number compares false with everything, so it has to be caught apart from the range and
  // rounding rules; the last case puts it on the diagonal.
  const double nan = std::nan("");
  const struct {
    // The nine rotation entries by rows. The cases mark the range: 64 and -64 are kept as whole,
    // while 65 gives 0 and false. A value such as 0.9999999 is still rounded to 1, but reported as
    // not whole.
    double m[9];
    bool whole;
    tq_int_rotation want;
  } cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, true, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {{0, -1, 0, 1, -1, 0, 0, 0, 1}, true, {0, -1, 0, 1, -1, 0, 0, 0, 1}},
      {{-64, 0, 0, 0, 64, 0, 0, 0, 1}, true, {-64, 0, 0, 0, 64, 0, 0, 0, 1}},
      {{0.9999999, 0, 0, 0, 1, 0, 0, 0, 1}, false, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {{1, -0.5, 0.5, 0, 1, 0, 0, 0, -1.0000001}, false, {1, -1, 1, 0, 1, 0, 0, 0, -1}},
      {{65, 0, 0, 0, 1, 0, 0, 0, 1}, false, {0, 0, 0, 0, 1, 0, 0, 0, 1}},
      {{1, 0, 0, 0, nan, 0, 0, 0, 1e300}, false, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The 4x4 layout of the operators: rows of x, y, z and the translation.
    double m[16] = {};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) m[row * 4 + col] = c.m[row * 3 + col];
      // A translation that is not whole must change neither the result nor the rotation; only the
      // 3x3 part counts.
      m[row * 4 + 3] = 0.25;
    }
    m[15] = 1;
    tq_int_rotation r;
    // No wanted entry is 7, so an entry the function fails to write shows up.
    r.fill(7);
    EXPECT_EQ(tq_int_rotation_of(m, r), c.whole) << c.m[0] << " " << c.m[4];
    EXPECT_EQ(r, c.want);
  }
}

TEST_F(CrystalTest, NamesCrystallographersTypeFindTheirGroup) {
  struct Case {
    const char* name;
    // The operator count and crystal system separate settings that share a number. 146 has 9
    // operators and system 6 on hexagonal axes, but 3 operators and system 5 for "R 3:R". A bare
    // "R 3" or "H 3" has to give the hexagonal one.
    int number, n_ops, system;
  } cases[] = {
      {"p 21 21 21", 19, 4, 3},   {"P212121", 19, 4, 3},
      {"'P 21 21 21'", 19, 4, 3}, {"\"p21 21 21\"", 19, 4, 3},
      {"P 21", 4, 2, 2},          {"P 1 21 1", 4, 2, 2},
      {"C 2", 5, 4, 2},           {"c121", 5, 4, 2},
      {"P 21/c", 14, 4, 2},       {"P 1 21/c 1", 14, 4, 2},
      {"R 3", 146, 9, 6},         {"H 3", 146, 9, 6},
      {"R 3:H", 146, 9, 6},       {"R 3:R", 146, 3, 5},
      {"r 3 2 : r", 155, 6, 5},   {"F d -3 m", 227, 192, 8},
      {"P 1 1 21", 4, 2, 2},      {"I 41/a m d", 141, 32, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each lookup replaces the group in the record, so this also checks that nothing of the
    // previous, perhaps much larger, group remains in the counts.
    tq_set_spg_by_name("spgbase.dat", c.name);
    tqspg* spg = tq_get_tqspg();
    EXPECT_EQ(spg->spg_id, c.number);
    EXPECT_EQ(spg->n_symm_opers, c.n_ops);
    EXPECT_EQ(spg->crystal_system_id, c.system);
  }
  // "P 1 1 21" is the c-unique setting: its screw axis runs along z.
  tq_set_spg_by_name("spgbase.dat", "P 1 1 21");
  // Index 1 is the second operator, as the identity comes first. With y as the unique axis it
  // would read -x,y+1/2,-z instead.
  EXPECT_EQ(tq_get_tqspg()->symm_oper_string_prim[1], "-x,-y,z+1/2");
}

// The current symbols with the glide letter e name the groups spelled with a,
// b or c, as gemmi takes them (origin choices kept).
TEST_F(CrystalTest, GlideESymbolsNameTheirGroup) {
  // The same number is not enough: two origin choices of 68 share it. The test therefore loads the
  // old spelling, keeps its operators, and asks the new spelling for the same set.
  const struct {
    const char* e_name;
    const char* old_name;
    int number;
  } cases[] = {
      {"C m c e", "C m c a", 64},     {"Cmce", "Cmca", 64},         {"A e m 2", "A b m 2", 39},
      {"A e a 2", "A b a 2", 41},     {"C m m e", "C m m a", 67},   {"C c c e", "C c c a", 68},
      {"c c c e:2", "C c c a:2", 68}, {"B m e b", "B m a b", 64},   {"A e a a:1", "A b a a:1", 68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e_name);
    tq_set_spg_by_name("spgbase.dat", c.old_name);
    // Taken as a copy before the next lookup, which overwrites the record these codes are read
    // from.
    const std::vector<long long> want = engine_codes();
    tq_set_spg_by_name("spgbase.dat", c.e_name);
    EXPECT_EQ(tq_get_tqspg()->spg_id, c.number);
    EXPECT_EQ(engine_codes(), want);
  }
}

// A six-fold screw axis along z gives translations in sixths, which makes it a good case for the
// denominators that the grid has to respect.
TEST_F(CrystalTest, EntryFillsNamesAndDenominators) {
  tq_set_spg_by_name("spgbase.dat", "P 61 2 2");
  tqspg* spg = tq_get_tqspg();
  EXPECT_EQ(spg->short_spg_name, "P 61 2 2");
  EXPECT_EQ(spg->crystal_system_name, "hexagonal");
  EXPECT_EQ(spg->crystal_system_id, 7);
  EXPECT_EQ(spg->laue_name, "6/mmm");
  EXPECT_EQ(spg->patterson_name, "P 6/m m m");
  EXPECT_TRUE(spg->schoenflies_name.empty());
  // None of this group's operators moves x or y, so these lists stay empty.
  EXPECT_EQ(spg->ntnx, 0);
  EXPECT_EQ(spg->ntny, 0);
  // Sixths in lowest terms are 1/6, 1/3, 1/2, 2/3 and 5/6, hence 6, 3 and 2. Going through a set
  // leaves their order in the list open.
  std::set<int> tz(spg->tnz, spg->tnz + spg->ntnz);
  EXPECT_EQ(tz, (std::set<int>{6, 3, 2}));
  EXPECT_EQ(spg->n_asu_denom_z, 1);
  EXPECT_EQ(spg->asu_denom_z[0], 8);
  // Inverses are inverses, translations wrapped into [0, 1).
  for (int k = 0; k < spg->n_symm_opers; ++k) {
    // The rotation part of the product must be the identity. Its translation need only be a whole
    // number of cells, because of the wrapping: two shifts of 1/2 along a screw axis add up to 1,
    // not 0.
    double prod[16];
    tq_mat4_multiply(prod, spg->symm_oper_matrix[k], spg->symm_oper_matrix_inv[k]);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(prod[i * 4 + j], i == j ? 1.0 : 0.0, 1e-12);
      double t = prod[i * 4 + 3];
      EXPECT_NEAR(t - std::round(t), 0.0, 1e-6);
      EXPECT_GE(spg->symm_oper_matrix[k][i * 4 + 3], 0.0);
      EXPECT_LT(spg->symm_oper_matrix[k][i * 4 + 3], 1.0);
    }
  }
}

TEST_F(CrystalTest, CheckerCompletesOnceByName) {
  // Giving the name only stores the request; the checker does the lookup and fills in the
  // operators.
  tq_set_tqspg_spgname("p 43 21 2");
  tq_run_tqspg_checker();
  tqspg* spg = tq_get_tqspg();
  EXPECT_EQ(spg->spg_id, 96);
  EXPECT_EQ(spg->n_symm_opers, 8);
  // The U transform of the identity operator is the identity.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(spg->symm_oper_utran[0][i * 6 + j], i == j ? 1.0 : 0.0);
  // A second section may name the same group in another spelling; naming
  // another group stops (the tables above stay those of the first).
  tq_set_tqspg_spgname("P43212");
  // The spelling without blanks must be recognised as the group already in force, so this second
  // run has to pass and leave number 96 in place.
  tq_run_tqspg_checker();
  EXPECT_EQ(tq_get_tqspg()->spg_id, 96);
  tq_set_tqspg_spgname("P 1");
  // The message gives the group in force, the text as typed, and the database name and number
  // found for that text.
  EXPECT_FATAL(tq_run_tqspg_checker(),
               "tq_run_tqspg_checker\\(\\):\n The space group in force is P 43 21 2 "
               "\\(number 96\\); this XCRY asks for 'P 1' \\(P 1, number 1\\)");
}

// No name is given here: the checker has to identify the group by comparing the typed operators
// with the database entries.
TEST_F(CrystalTest, OperatorStringsFindTheirEntry) {
  for (const char* s : {"x,y,z", "-x+1/2,-y,z+1/2", "-x,y+1/2,-z+1/2", "x+1/2,-y+1/2,-z"})
    tq_insert_tqspg_symop_prim(s);
  // A primitive lattice still has one centring operator, the identity. The total is primitive
  // times centring operators, here 4 * 1.
  tq_insert_tqspg_symop_cent("x,y,z");
  tq_run_tqspg_checker();
  tqspg* spg = tq_get_tqspg();
  EXPECT_EQ(spg->spg_id, 19);
  EXPECT_EQ(spg->short_spg_name, "P 21 21 21");
  EXPECT_EQ(spg->n_symm_opers, 4);
}

TEST_F(CrystalTest, OperatorStringsWithoutEntryStillWork) {
  // A two-fold axis at x = 1/4: no database setting has it.
  tq_insert_tqspg_symop_prim("x,y,z");
  // P 1 2 1 with its axis moved by a quarter: the rotation is a standard one, but the shift of 1/2
  // in x matches no entry.
  tq_insert_tqspg_symop_prim("-x+1/2,y,-z");
  tq_insert_tqspg_symop_cent("x,y,z");
  // An unknown set of operators warns and goes on, unlike an unknown name, which stops the run.
  std::string out = warned([] { tq_run_tqspg_checker(); });
  EXPECT_EQ(out,
            "Warning: Failed to get proper space group. The symmetry information is supplied "
            "from input.\n");
  tqspg* spg = tq_get_tqspg();
  // Number 0 and an empty name mark a group known only by its operators.
  EXPECT_EQ(spg->spg_id, 0);
  EXPECT_EQ(spg->n_symm_opers, 2);
  EXPECT_TRUE(spg->short_spg_name.empty());
  // ASSERT, since the next line reads the first element of the list. The single 2 comes from the
  // 1/2 in the typed text.
  ASSERT_EQ(spg->ntnx, 1);
  EXPECT_EQ(spg->tnx[0], 2);
  EXPECT_EQ(spg->ntny, 0);
  // Epsilon factors and centric flags come from the operators themselves
  // (as gemmi gives them for P 1 2 1).
  EXPECT_EQ(tq_calc_epsilon_ref(0, 2, 0), 2);
  // The two-fold axis turns h,k,l into -h,k,-l. It leaves 0 2 0 as it is, so two operators count
  // there, but it moves 1 1 3, where only the identity counts.
  EXPECT_EQ(tq_calc_epsilon_ref(1, 1, 3), 1);
  // 3 0 1 becomes -3 0 -1, its own opposite, and is centric. 3 1 1 becomes -3 1 -1, which is not
  // the opposite because k keeps its sign.
  EXPECT_EQ(tq_calc_centric_ref(3, 0, 1), 1);
  EXPECT_EQ(tq_calc_centric_ref(3, 1, 1), 0);
}

TEST_F(CrystalTest, CentredOperatorStringsGiveCentredEpsilon) {
  // R 3 on hexagonal axes typed as operators; whether or not the set is
  // recognised, 00l has epsilon 9 and a general reflection 3 (gemmi).
  for (const char* s : {"x,y,z", "-y,x-y,z", "-x+y,-x,z"}) tq_insert_tqspg_symop_prim(s);
  for (const char* s : {"x,y,z", "x+2/3,y+1/3,z+1/3", "x+1/3,y+2/3,z+2/3"})
    tq_insert_tqspg_symop_cent(s);
  // The output is captured and dropped, because a warning may or may not appear and both are
  // accepted.
  captured([] { tq_run_tqspg_checker(); });
  EXPECT_EQ(tq_get_tqspg()->n_symm_opers, 9);
  // All three rotations leave 00l in place, and each counts once per centring operator: 3 * 3 = 9.
  // For 1 2 3 only the identity does, which leaves 1 * 3.
  EXPECT_EQ(tq_calc_epsilon_ref(0, 0, 3), 9);
  EXPECT_EQ(tq_calc_epsilon_ref(1, 2, 3), 3);
  EXPECT_EQ(tq_calc_centric_ref(1, 2, 3), 0);
}

// The capacity starts at 20 and grows by 20, so entry 21 takes it to 40 and entry 41 to 60. The 45
// equal strings also show that repeats are stored as given.
TEST_F(CrystalTest, UserOperatorListsGrowInSteps) {
  tqspg* spg = tq_get_tqspg();
  for (int i = 0; i < 45; ++i) tq_insert_tqspg_symop_prim("x,y,z");
  EXPECT_EQ(spg->n_user_symop_prim, 45);
  EXPECT_EQ(spg->user_symop_prim_capacity, 60);
  // The two lists are counted apart; filling one must not touch the other.
  EXPECT_EQ(spg->n_user_symop_cent, 0);
}

TEST_F(CrystalTest, OperatorTextParses) {
  struct Case {
    const char* text;
    // Three rows of x, y, z and translation, the first twelve entries of the 4x4 matrix.
    double rows[12];
    // Taken only from a translation written as a fraction: +1/2 gives 2, while 0.5 gives 1. In
    // "1/2*x" the fraction is a factor of the axis, so that denominator is 1 too.
    int denom[3];
  } cases[] = {
      {"-x+1/2,y+1/2,-z", {-1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, -1, 0}, {2, 2, 1}},
      {"x-y,x,z+1/6", {1, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1.0 / 6}, {1, 1, 6}},
      {" X , Y , Z-1/4 ", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -0.25}, {1, 1, 4}},
      {"h,k,l", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {1, 1, 1}},
      {"a*,b*,c*", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {1, 1, 1}},
      {"2x,x+x,z+0.5", {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0.5}, {1, 1, 1}},
      {"x+2/3,y+1/3,z+1/3", {1, 0, 0, 2.0 / 3, 0, 1, 0, 1.0 / 3, 0, 0, 1, 1.0 / 3}, {3, 3, 3}},
      // The translation first, as other programs write it, with or without a sign.
      {"-X,1/2+Y,-Z", {-1, 0, 0, 0, 0, 1, 0, 0.5, 0, 0, -1, 0}, {1, 2, 1}},
      {"+1/2+x, 1/4 - y ,+z", {1, 0, 0, 0.5, 0, -1, 0, 0.25, 0, 0, 1, 0}, {2, 4, 1}},
      {"1/2-x+y,0.5+y,-1/3+z", {-1, 1, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, -1.0 / 3}, {2, 1, 3}},
      {"1/2*x,y,3z", {0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Left unset on purpose of the check below: an entry the parser did not write would hold an
    // arbitrary value.
    double m[16];
    int d[3];
    tq_parse_spg_symm_oper(c.text, m, d);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(m[i], c.rows[i], 1e-7) << i;
    EXPECT_EQ(m[15], 1.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i], c.denom[i]);
  }
}

TEST_F(CrystalTest, BadOperatorTextIsRefused) {
  // Shared by the calls below, whose results are never read because each one has to stop.
  double m[16];
  int d[3];
  EXPECT_FATAL(tq_parse_spg_symm_oper("x,y,z,x", m, d), "more than three rows");
  // The last comma already opens a fourth row, even with nothing behind it.
  EXPECT_FATAL(tq_parse_spg_symm_oper("x,y,z,", m, d), "more than three rows");
  EXPECT_FATAL(tq_parse_spg_symm_oper("x,y", m, d), "fewer than three rows");
  EXPECT_FATAL(tq_parse_spg_symm_oper("x+1/q,y,z", m, d), "Failed to get float value from q");
  EXPECT_FATAL(tq_parse_spg_symm_oper("x+1/,y,z", m, d), "Failed to get float value from ,");
  // A zero denominator has to be refused before it can put an infinite translation into the
  // matrix.
  EXPECT_FATAL(tq_parse_spg_symm_oper("x+1/0,y,z", m, d), "Invalid denominator 0");
  // What is no term of an operator stops with the text.
  const char* const no_operator[][2] = {
      {"x+,y,z", "Operator x\\+,y,z has ',' where a number or an axis is due"},
      {"x,y+w,z", "Operator x,y\\+w,z has 'w' where a number or an axis is due"},
      {"x y,y,z", "Operator x y,y,z has 'y' where a sign or a comma is due"},
      {"x,y,z;", "Operator x,y,z; has ';' where a sign or a comma is due"},
      {"1.2.3+x,y,z", "Failed to get float value from 1.2.3"},
      {"", "Operator  ends where a number or an axis is due"},
  };
  // The second column is a regular expression, so the plus signs of the quoted operator are
  // escaped there but not in the input.
  for (const auto& c : no_operator) EXPECT_FATAL(tq_parse_spg_symm_oper(c[0], m, d), c[1]) << c[0];
  EXPECT_FATAL(tq_parse_spg_symm_oper("x,y,z", nullptr, d),
               "tq_parse_spg_symm_oper\\(\\):\nThe rotran is NULL");
}

TEST_F(CrystalTest, AsuLimitTextParses) {
  struct Case {
    const char* text;
    // An included limit is moved outward by 0.00001 and an excluded one inward, so "0<=x<=1/2"
    // becomes -0.00001 to 0.50001 and "0<x" starts at 0.00001.
    float lower, upper;
    // Denominators of the lower and the upper limit; a whole number such as 0 or 1 counts as 1.
    int d0, d1;
  } cases[] = {
      {"0<=x<=1/2", -1e-5f, 0.5f + 1e-5f, 1, 2},
      {"0<=z<1", -1e-5f, 1.0f - 1e-5f, 1, 1},
      {" 0 <= y < 3/4", -1e-5f, 0.75f - 1e-5f, 1, 4},
      {"-1/4<=x<1/4", -0.25f - 1e-5f, 0.25f - 1e-5f, 4, 4},
      {"0<x<=1/8", 1e-5f, 0.125f + 1e-5f, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float lo, up;
    int d[2];
    tq_parse_asu_limits(c.text, &lo, &up, d);
    // EXPECT_FLOAT_EQ allows four float steps, far less than the shift of 0.00001, so a limit
    // moved the wrong way fails.
    EXPECT_FLOAT_EQ(lo, c.lower);
    EXPECT_FLOAT_EQ(up, c.upper);
    EXPECT_EQ(d[0], c.d0);
    EXPECT_EQ(d[1], c.d1);
  }
}

// Because blanks are dropped before comparing, "P 21" and "P 2 1" are the same name. What remains
// has to match to the end: "P 6" must not be taken for "P 61".
TEST_F(CrystalTest, NameMatchIgnoresCaseQuotesAndBlanks) {
  struct Case {
    const char* a;
    const char* b;
    int same;
  } cases[] = {
      {"P212121", "p 21 21 21", 1},
      {"'P 21'", "P21", 1},
      {"P 21", "P 2 1", 1},
      {"P 21", "P 21 1", 0},
      {"P 1", "P 1 ", 1},
      {"P 1", "P -1", 0},
      {"", "   ", 1},
      {"R 3:H", "r3 : h", 1},
      {"P 6", "P 61", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tq_match_spg_name(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The writer turns a translation into the nearest simple fraction and drops whole cells, so 1.5 is
// written +1/2. A negative one keeps its sign, as in y-1/4, and an error of 1e-7 is absorbed.
TEST_F(CrystalTest, OperatorTextIsWritten) {
  struct Case {
    double rows[12];
    const char* text;
  } cases[] = {
      {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, "x,y,z"},
      {{-1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, -1, 0}, "-x+1/2,y+1/2,-z"},
      {{1, 0, 0, 0.75, 0, 1, 0, -0.25, 0, 0, 1, 0.5 + 1e-7}, "x+3/4,y-1/4,z+1/2"},
      {{1, -1, 0, 1.5, 1, 0, 0, 0, 0, 0, 1, 5.0 / 12}, "x-y+1/2,x,z+5/12"},
      {{0, -1, 1, 15.0 / 16, -1, 0, 0, 0, 0, 0, -1, 0}, "-y+z+15/16,-x,-z"},
  };
  for (const Case& c : cases) {
    double m[16] = {};
    // Fills the first three rows only; the zeros set above and the 1 below complete the fourth.
    std::memcpy(m, c.rows, sizeof c.rows);
    m[15] = 1;
    char buf[81];
    int end = tq_get_string_oper_by_matrix_priv(m, buf);
    EXPECT_STREQ(buf, c.text);
    // The return value is the position of the end of the text, which equals its length.
    EXPECT_EQ(end, static_cast<int>(std::strlen(c.text)));
  }
  // Sixteenths and twelfths can be written, as the cases above show, but 1/17 cannot and has to
  // stop the run instead of being rounded.
  double odd[16] = {1, 0, 0, 1.0 / 17, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  char buf[81];
  EXPECT_FATAL(tq_get_string_oper_by_matrix_priv(odd, buf),
               "tq_get_string_oper_by_matrix_priv\\(\\):");
}

TEST_F(CrystalTest, WrittenOperatorsReadBackForEveryGroup) {
  // The MTZ writer stores operators as text: reading that text back must
  // give the same matrix for every operator of every standard group.
  for (int n = 1; n <= 230; ++n) {
    tq_set_spg_by_number("spgbase.dat", n);
    tqspg* spg = tq_get_tqspg();
    for (int k = 0; k < spg->n_symm_opers; ++k) {
      char buf[81];
      tq_get_string_oper_by_matrix_priv(spg->symm_oper_matrix[k], buf);
      double m[16];
      int d[3];
      tq_parse_spg_symm_oper(buf, m, d);
      // Brings the translation back into [0, 1), the form in which the database operators are
      // held.
      tq_wrap_oper_translation(m);
      // The codes compare rotations exactly and translations to the nearest 24th, so the rounding
      // of 1/3 or 1/6 in text does no harm. ASSERT ends the test at the first operator that
      // differs.
      ASSERT_EQ(op_code(m), op_code(spg->symm_oper_matrix[k])) << n << " " << buf;
    }
  }
}

TEST_F(CrystalTest, UnknownGroupsStopTheRun) {
  // The stop keeps its sentence and names what it could not match.
  EXPECT_FATAL(tq_set_spg_by_name("spgbase.dat", "P 7"),
               " tq_set_spg_guts\\(\\):\n Failed to get proper space group\\. \\(no space group named "
               "'P 7' in spgbase\\.dat: a name is matched against the entries' short and full names");
  // A number given as a name is compared as a name.
  EXPECT_FATAL(tq_set_spg_by_name("spgbase.dat", "19"),
               "Failed to get proper space group\\. \\(no space group named '19' in spgbase\\.dat:"
               ".*numbers are not names\\)");
  EXPECT_FATAL(tq_set_spg_by_number("spgbase.dat", 231),
               "Failed to get proper space group\\. \\(no space group number 231 in spgbase\\.dat\\)");
  // Either message is accepted, as the text for a file that cannot be opened may speak of the data
  // directory or of the file.
  EXPECT_FATAL(tq_set_spg_by_name("/nonexistent/spgbase.dat", "P 1"),
               "VEYLA_DATA|Failed to open file");
  // This test has given neither a name nor operators to the checker, so it has nothing to look up.
  EXPECT_FATAL(tq_run_tqspg_checker(),
               "tq_run_tqspg_checker\\(\\):\n Failed to set up space group of the system. \n");
}

// A small, complete entry that later tests change in one place. They search it for exact pieces of
// text, so rewording a line here also means changing those searches; a piece not found makes
// replace throw.
const char* kGoodEntry =
    "spgid 4\n"
    "sspgname P 21\n"
    "fspgname P 1 21 1\n"
    "crysym monoclinic\n"
    "xyzasu 0<=x<=1/2; 0<=y<1; 0<=z<1\n"
    "primoper x,y,z\n"
    "primoper -x,y+1/2,-z\n"
    "centoper x,y,z\n"
    "endofdef\n";

TEST_F(CrystalTest, DatabaseLayoutRules) {
  // Comments after blanks, trailing blanks, keys in any case, CRLF ends;
  // key lines before the matching name line are not taken.
  std::string text =
      "   # a comment\n"
      "SPGID 3\n"
      "crysym triclinic\n"
      "sspgname P 2\n"
      "fspgname P 1 2 1\n"
      "CRYSYM Monoclinic\n"
      "primoper x,y,z\n"
      "primoper -x,y,-z\n"
      "centoper x,y,z\n"
      "ENDOFDEF   \n"
      "spgid 4\r\n"
      "sspgname P 21\r\n"
      "crysym monoclinic\r\n"
      "primoper x,y,z\r\n"
      "primoper -x,y+1/2,-z\r\n"
      "centoper x,y,z\r\n"
      "endofdef\r\n";
  std::string path = write_temp_file(text);
  // Found through the full name. The triclinic line stands before any name line of the entry and
  // so must not win over the monoclinic one after it.
  tq_set_spg_by_name(path.c_str(), "P 1 2 1");
  tqspg* spg = tq_get_tqspg();
  EXPECT_EQ(spg->spg_id, 3);
  // The name keeps the capital letter of the file, while its number is found without regard to
  // case.
  EXPECT_EQ(spg->crystal_system_name, "Monoclinic");
  EXPECT_EQ(spg->crystal_system_id, 2);
  EXPECT_EQ(spg->symm_oper_string_prim[1], "-x,y,-z");
  // No xyzasu: the box is the whole cell.
  EXPECT_EQ(tq_get_tqasu()->asu_up_x, 1.0);
  // The second entry has CRLF line ends. The short name checked below would not be equal if a
  // carriage return were left on it.
  tq_set_spg_by_number(path.c_str(), 4);
  EXPECT_EQ(tq_get_tqspg()->n_symm_opers, 2);
  EXPECT_EQ(tq_get_tqspg()->short_spg_name, "P 21");
  std::remove(path.c_str());
}

TEST_F(CrystalTest, NegativeAsuLowerLimitStillStartsAtZero) {
  std::string t = kGoodEntry;
  // 9 is the length of the text being replaced, so the y and z limits of the entry stay as they
  // were.
  t.replace(t.find("0<=x<=1/2"), 9, "-1/4<=x<=1/4");
  std::string path = write_temp_file(t);
  tq_set_spg_by_name(path.c_str(), "P 21");
  tqasu* a = tq_get_tqasu();
  // The lower limit is set to 0 although the text says -1/4; the upper one is taken from the text
  // with its usual shift.
  EXPECT_EQ(a->asu_low_x, 0.0);
  EXPECT_NEAR(a->asu_up_x, 0.25 + 1e-5, 1e-7);
  // Both denominators count for the grid.
  tqspg* spg = tq_get_tqspg();
  // The limits -1/4 and 1/4 each add their 4, so equal denominators are both kept. The y limits
  // are whole numbers and add none.
  EXPECT_EQ(spg->n_asu_denom_x, 2);
  EXPECT_EQ(spg->asu_denom_x[0], 4);
  EXPECT_EQ(spg->asu_denom_x[1], 4);
  EXPECT_EQ(spg->n_asu_denom_y, 0);
  std::remove(path.c_str());
}

TEST_F(CrystalTest, GivenMatricesFindTheirEntry) {
  tq_mat4 m[4];
  int d[4][3];
  const char* ops[] = {"x,y,z", "-x+1/2,-y,z+1/2", "-x,y+1/2,-z+1/2", "x+1/2,-y+1/2,-z"};
  // In another order than the database's: the match is by set.
  for (int i = 0; i < 4; ++i) tq_parse_spg_symm_oper(ops[3 - i], m[i], d[i]);
  // The group is identified from the matrices alone; the denominators are passed along with them.
  tq_set_spg_by_symoper_mats("spgbase.dat", 4, m, d);
  EXPECT_EQ(tq_get_tqspg()->spg_id, 19);
  // One operator short of the group: no entry, the given set alone.
  std::string out = warned([&] { tq_set_spg_by_symoper_mats("spgbase.dat", 3, m, d); });
  EXPECT_NE(out.find("The symmetry information is supplied from input.\n"), std::string::npos)
      << out;
  EXPECT_EQ(tq_get_tqspg()->spg_id, 0);
  EXPECT_EQ(tq_get_tqspg()->n_symm_opers, 3);
  // All entries are zero, so the matrix has no inverse, and the engine needs one for each
  // operator.
  tq_mat4 singular = {};
  EXPECT_FATAL(tq_set_spg_by_symoper_mats("spgbase.dat", 1, &singular, d),
               "Failed to get the inverse matrix");
}

TEST_F(CrystalTest, FreshRecordsHoldTheirDefaults) {
  tqspg* spg = tq_get_tqspg();
  EXPECT_EQ(spg->list_init_size, 20);
  EXPECT_EQ(spg->list_step, 20);
  EXPECT_EQ(spg->spg_id, 0);
  EXPECT_EQ(spg->n_symm_opers, 0);
  EXPECT_EQ(spg->symm_oper_matrix, nullptr);
  EXPECT_TRUE(spg->user_spg_name.empty());
  // Centric zones start at -1 and epsilon zones at 0.
  for (int z = 0; z < 12; ++z) EXPECT_EQ(spg->centric_oper[z], -1);
  for (int z = 0; z < 13; ++z) EXPECT_EQ(spg->epsilon_zone[z], 0);
  // Unused denominators hold 1, which asks nothing of a grid, while the counts beside them start
  // at 0.
  EXPECT_EQ(spg->asu_denom_x[0], 1);
  EXPECT_EQ(spg->asu_denom_z[1], 1);
  EXPECT_EQ(spg->n_asu_denom_y, 0);
  // Reads the record as a plain row of doubles, so it depends on the layout: a member of another
  // type or a shorter record would upset this check.
  const double* cell = reinterpret_cast<const double*>(tq_get_tqcell());
  for (int i = 0; i < 280; ++i) EXPECT_EQ(cell[i], 0.0) << i;
  const double* rcell = reinterpret_cast<const double*>(tq_get_tqrecicell());
  for (int i = 0; i < 65; ++i) EXPECT_EQ(rcell[i], 0.0) << i;
  EXPECT_EQ(tq_get_tqresol()->high_res, 0.0);
  EXPECT_EQ(tq_get_tqresol()->low_res, 0.0);
  tqrefreject* r = tq_get_tqrefreject();
  EXPECT_EQ(r->Frms, -99999.0);
  EXPECT_EQ(r->Isig, -99999.0);
  EXPECT_EQ(r->Irms, -99999.0);
  tqasu* a = tq_get_tqasu();
  EXPECT_EQ(a->asu_check_flag, 0);
  EXPECT_EQ(a->asu_up_x, 1.0);
  EXPECT_EQ(a->asu_up_y, 1.0);
  EXPECT_EQ(a->asu_up_z, 1.0);
  EXPECT_EQ(a->nxup, 0);
  EXPECT_EQ(a->asu_grid_mark, nullptr);
  EXPECT_EQ(a->n_special_points, 0);
  EXPECT_EQ(a->special_points, nullptr);
}

TEST_F(CrystalTest, DamagedDatabasesAreRefused) {
  // Returns a changed copy, so each case starts from the intact entry and has one fault only.
  auto replaced = [](const std::string& from, const std::string& to) {
    std::string t = kGoodEntry;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Two cases differ in what follows the missing endofdef: at the end of the file the entry just
  // ends, but before a second entry the message points to the line where that one starts.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {replaced("crysym monoclinic\n", ""), "Space group 4 has no crystal system"},
      {replaced("crysym monoclinic", "crysym"), "Space group 4 has no crystal system"},
      {replaced("monoclinic", "prismatic"), " Not a standard crystal system: prismatic \n"},
      {replaced("spgid 4", "spgid"), " Failed to get space group number from line:\n spgid\n"},
      {replaced("spgid 4", "spgid x4"), "Failed to get space group number from line"},
      {replaced("-x,y+1/2,-z", "-x,y+1/2,-z,x"), "more than three rows"},
      {replaced("endofdef\n", ""), "Space group entry 4 ends without endofdef"},
      {replaced("endofdef\n", "") + kGoodEntry, "Space group entry 4 has no endofdef before line"},
      {replaced("centoper x,y,z\n", ""), "Space group 4 has 0 centring and 2 primitive operators"},
      {replaced("; 0<=z<1", ""), "not three limits"},
      {replaced("0<=y<1", "0<=y<0"), "Asymmetric-unit limit out of the cell"},
  };
  for (const Case& c : cases) {
    std::string path = write_temp_file(c.text);
    // The name belongs to the entry itself, so a stop comes from the damage and not from a failed
    // search.
    EXPECT_FATAL(tq_set_spg_by_name(path.c_str(), "P 21"), c.message) << c.text;
    std::remove(path.c_str());
  }
}

TEST_F(CrystalTest, RecordPrintFollowsItsFormat) {
  tq_set_spg_by_name("spgbase.dat", "P 1");
  std::string out = captured([] { tq_print_tqspg(); });
  // The inverse may carry negative zeros, which "%f" prints with a sign.
  for (std::size_t p; (p = out.find("-0.000000")) != std::string::npos;) out.erase(p, 1);
  // Compared in full, blank lines and trailing blanks included. P 1 keeps this short: one
  // primitive and one centring operator combine to one, printed with its inverse.
  EXPECT_EQ(out,
            "\nspg_id = 1\nshort_spg_name = P 1\nfull_spg_name = P 1\nshort_pg_name = 1\n"
            "crystal_system_name = triclinic\npatterson_id = 0\npatterson_name = P -1\n"
            "laue_name = -1\nxyzasu_des = 0<=x<1; 0<=y<1; 0<=z<1\n"
            "hklasu_des = l>0 or (l=0 and (h>0 or (h=0 and k>=0)))\n\n"
            "n_symm_opers_prim = 1\nsymm_oper_string_prim[0] = x,y,z\nMatrix:\n"
            "1.000000 0.000000 0.000000 0.000000 \n0.000000 1.000000 0.000000 0.000000 \n"
            "0.000000 0.000000 1.000000 0.000000 \n0.000000 0.000000 0.000000 1.000000 \n\n"
            "n_symm_opers_cent = 1\nsymm_oper_string_cent[0] = x,y,z\nMatrix:\n"
            "1.000000 0.000000 0.000000 0.000000 \n0.000000 1.000000 0.000000 0.000000 \n"
            "0.000000 0.000000 1.000000 0.000000 \n0.000000 0.000000 0.000000 1.000000 \n\n"
            "\n\nn_symm_opers= 1\nSymmetric operation matrix: \n"
            "1.000000 0.000000 0.000000 0.000000 \n0.000000 1.000000 0.000000 0.000000 \n"
            "0.000000 0.000000 1.000000 0.000000 \n0.000000 0.000000 0.000000 1.000000 \n\n"
            "Inverse matrix: \n"
            "1.000000 0.000000 0.000000 0.000000 \n0.000000 1.000000 0.000000 0.000000 \n"
            "0.000000 0.000000 1.000000 0.000000 \n0.000000 0.000000 0.000000 1.000000 \n\n\n");
  std::string name;
  int n = 0;
  tq_get_space_group_name(name, &n);
  // The name is filled up with blanks to ten characters, and n gives that padded length rather
  // than the 3 of "P 1".
  EXPECT_EQ(name, "P 1       ");
  EXPECT_EQ(n, 10);
  // Starts at a value other than the expected 0, so the call has to write it.
  int z = 5;
  tq_get_z_value(&z);
  EXPECT_EQ(z, 0);
}

TEST_F(CrystalTest, MissingSpaceGroupRecordMessages) {
  // The record stays deleted for the whole test, so each call below meets the same missing group.
  tq_delete_tqspg();
  // The print is the exception: without a record it writes nothing and goes on, where the calls in
  // the table stop.
  EXPECT_EQ(captured([] { tq_print_tqspg(); }), "");
  struct Case {
    void (*call)();
    const char* message;
  } cases[] = {
      {[] { tq_set_tqspg_spgname("P 1"); },
       " tq_set_tqspg_spgname\\(\\):\n The tqspg object has not been created yet \n"},
      {[] { tq_insert_tqspg_symop_prim("x,y,z"); },
       " tq_insert_tqspg_symop_prim\\(\\):\n tqspg object has not been created yet \n"},
      {[] { tq_insert_tqspg_symop_cent("x,y,z"); },
       " tq_insert_tqspg_symop_cent\\(\\):\n tqspg object has not been created yet \n"},
      {[] { tq_run_tqspg_checker(); },
       "tq_run_tqspg_checker\\(\\):\n The space group object has not been created yet \n"},
      {[] { tq_set_spg_by_number("spgbase.dat", 1); },
       " tq_set_spg_guts\\(\\):\n The space group object has not been created yet \n"},
      {[] { tq_set_tqspg_centric_oper(); },
       " tq_set_tqspg_centric_oper\\(\\):\n The tqspg object has not been created yet \n"},
      {[] { tq_set_tqspg_epsilon_zone(); },
       " tq_set_tqspg_epsilon_zone\\(\\):\n The tqspg object has not been created yet \n"},
      {[] { tq_calc_centric_ref(1, 2, 3); },
       "tq_calc_centric_ref\\(\\):\n The tqspg object has not been created yet \n"},
      {[] { tq_calc_epsilon_ref(1, 2, 3); },
       "tq_calc_epsilon_ref\\(\\):\n The tqspg object has not been created yet \n"},
      {[] {
         std::string s;
         int n;
         tq_get_space_group_name(s, &n);
       },
       "tq_get_space_group_name\\(\\):\ntqspg object has not been created yet \n"},
      {[] { tq_insert_symoperstrmats(nullptr, "x,y,z", nullptr, nullptr); },
       "\n tq_insert_symoperstrmats\\(\\):\n this is a NULL pointer \n"},
  };
  // The headers differ in leading blanks and line breaks from one function to the next, so the
  // table spells out each one instead of building it from the name.
  for (const Case& c : cases) EXPECT_FATAL(c.call(), c.message);
}

}  // namespace
