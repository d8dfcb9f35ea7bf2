// Form-factor tables and the XFOR section: the shipped tables against gemmi
// and cctbx, the file reader's rules and refusals, the row lookup and the
// per-atom assignment.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "model_test_util.hpp"

namespace {

using FormFactors = EngineTest;

// Returns the row that the hash stores for a name, or -1 when the name isn't a key. Both hashes
// number rows of the same coefficient table, so a result from either one can index coef_a and
// coef_b directly.
int row_of(tqatformfacthash* h, const char* name) {
  int row = -1;
  return tq_get_tqatformfacthash_kv(h, name, &row) ? row : -1;
}

// Evaluates the form factor as the sum of a[k] * exp(-b[k] * s^2) over five slots, with s as
// sin(theta)/lambda. A slot whose b is 0 adds its a unchanged at every s, which is how the
// constant term of a five-term row enters the sum.
double f_of(const atfrmfactbase* fb, int row, double s) {
  double f = 0.0;
  for (int k = 0; k < 5; ++k) f += fb->coef_a[row][k] * std::exp(-fb->coef_b[row][k] * s * s);
  return f;
}

// Each data line holds an element name and nine reference values, for s = 0, 0.25, up to 2.0. The
// table row is summed at the same points and must agree to a relative 1e-5.
TEST_F(FormFactors, FiveTermRowsRebuildGemmiIt92) {
  tq_run_atfrmfactbase_checker();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  ASSERT_GT(fb->ng5atfrmfact, 200);
  std::ifstream in(model_data("it92_fs.txt"));
  std::string line;
  int elements = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    std::string el;
    w >> el;
    const int row = row_of(tq_get_tqatformfacthash5(), el.c_str());
    ASSERT_GE(row, 0) << el;
    // Five-term rows fill the front of the shared table and two-term rows follow, so a row from
    // the five-term hash must lie below ng5atfrmfact.
    ASSERT_LT(row, fb->ng5atfrmfact) << el;
    // The fifth term is the constant one, so its exponent has to be exactly 0 and not merely
    // small.
    EXPECT_EQ(fb->coef_b[row][4], 0.0) << el;
    for (int i = 0; i <= 8; ++i) {
      double ref;
      w >> ref;
      const double s = 0.25 * i;
      EXPECT_NEAR(f_of(fb, row, s), ref, 1e-5 * std::fabs(ref)) << el << " s=" << s;
    }
    ++elements;
  }
  // The count also catches a data file that is absent or cut short, since the loop above would
  // then check few elements or none and still pass.
  EXPECT_EQ(elements, 98);  // H..Cf
  // Ions under the engine's names.
  for (const char* ion : {"Fe+3", "O-1", "H-1", "Mg+2", "Cl-1", "Cu+2"})
    EXPECT_GE(row_of(tq_get_tqatformfacthash5(), ion), 0) << ion;
  // Keys put the sign before the digit, so the other common spelling of the same ion must not be
  // found by a direct hash lookup.
  EXPECT_LT(row_of(tq_get_tqatformfacthash5(), "Fe3+"), 0);
}

// The reference lines list both a values before both b values, and the coefficients are compared
// one by one instead of as a summed curve.
TEST_F(FormFactors, TwoTermRowsMatchCctbx) {
  tq_run_atfrmfactbase_checker();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  EXPECT_EQ(fb->ng2atfrmfact, 6);
  std::ifstream in(model_data("two_term.txt"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    std::string el;
    double a1, a2, b1, b2;
    w >> el >> a1 >> a2 >> b1 >> b2;
    const int row = row_of(tq_get_tqatformfacthash2(), el.c_str());
    // Two-term rows start right after the last five-term row, so ng5atfrmfact is the lowest row
    // this hash may return.
    ASSERT_GE(row, fb->ng5atfrmfact) << el;
    const double* a = fb->coef_a[row];
    const double* b = fb->coef_b[row];
    EXPECT_NEAR(a[0], a1, 1e-6 * std::fabs(a1)) << el;
    EXPECT_NEAR(a[1], a2, 1e-6 * std::fabs(a2)) << el;
    EXPECT_NEAR(b[0], b1, 1e-6 * std::fabs(b1)) << el;
    EXPECT_NEAR(b[1], b2, 1e-6 * std::fabs(b2)) << el;
    // Slots 2 to 4 are unused in a two-term row and are expected to hold zeros.
    for (int k = 2; k < 5; ++k) EXPECT_EQ(a[k] + b[k], 0.0) << el;
    ++n;
  }
  EXPECT_EQ(n, 6);
}

// A neutron scattering length doesn't vary with s, so it is stored as a constant: in slot 4 of a
// five-term row, with the four Gaussian slots at zero, and in slot 0 of a two-term row.
TEST_F(FormFactors, NeutronRowsMatchGemmi) {
  run_sections("XFOR\nDIFF neutron\nXEND\n");
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  EXPECT_EQ(fb->diffraction_method, 1);
  EXPECT_EQ(tq_get_ioafrmfact()->diffraction_method, 1);
  std::ifstream in(model_data("neutron.txt"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    std::string el;
    double b;
    w >> el >> b;
    const int r5 = row_of(tq_get_tqatformfacthash5(), el.c_str());
    ASSERT_GE(r5, 0) << el;
    // The absolute 1e-12 keeps the tolerance above zero even for a length of 0, where a purely
    // relative bound would vanish.
    EXPECT_NEAR(fb->coef_a[r5][4], b, 1e-6 * std::fabs(b) + 1e-12) << el;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(fb->coef_a[r5][k] + fb->coef_b[r5][k], 0.0) << el;
    const int r2 = row_of(tq_get_tqatformfacthash2(), el.c_str());
    // Only six types have a two-term row, so a missing one is normal here and the check is skipped
    // for that element.
    if (r2 >= 0) {
      EXPECT_NEAR(fb->coef_a[r2][0], b, 1e-6 * std::fabs(b)) << el;
    }
    ++n;
  }
  EXPECT_EQ(n, 98);
  EXPECT_EQ(fb->ng2atfrmfact, 6);
  // ELECTRON takes the X-ray tables back.
  run_sections("XFOR\nDIFF ELECTRON\nXEND\n");
  EXPECT_EQ(tq_get_atfrmfactbase()->diffraction_method, 0);
  EXPECT_GT(tq_get_atfrmfactbase()->ng5atfrmfact, 200);
}

// The lookup order of one atom type, with and without the user's choices.
TEST_F(FormFactors, LookupPrefersUserThenTwoTermThenFiveTermThenElement) {
  // The tables must be filled before the case list is built, because its expected rows are looked
  // up in the hashes right there.
  tq_run_atfrmfactbase_checker();
  auto h5 = tq_get_tqatformfacthash5();
  auto h2 = tq_get_tqatformfacthash2();
  struct Case {
    const char* script;  // XFOR commands before the lookup ("" for none)
    const char* type;
    int ngauss;
    int row;
  };
  // The cases cover the fallbacks in turn. Plain C takes its two-term row unless ATMF asks for 5,
  // and a later ATMF for the same type replaces the earlier one. Fe+3 has a five-term row of its
  // own, while Fe+9 has none and falls back to Fe. The leading blank in " Zn+7" must not stop the
  // fallback to Zn.
  const Case cases[] = {
      {"", "C", 2, row_of(h2, "C")},
      {"ATMF C 5", "C", 5, row_of(h5, "C")},
      {"ATMF C 5 Fe 5\nATMF C 2", "C", 2, row_of(h2, "C")},
      {"", "Fe+3", 5, row_of(h5, "Fe+3")},
      {"", "Fe+9", 5, row_of(h5, "Fe")},
      {"", " Zn+7", 5, row_of(h5, "Zn")},
      {"", "O-1", 5, row_of(h5, "O-1")},
      {"", "Mg", 5, row_of(h5, "Mg")},
  };
  for (const Case& c : cases) {
    // Each case starts from renewed engine state, so an ATMF choice made by one case can't leak
    // into the next. The expected rows stay valid because the refill gives the same numbering.
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    if (*c.script) run_sections(std::string("XFOR\n") + c.script + "\nXEND\n");
    tq_run_atfrmfactbase_checker();
    int n = 0;
    const int row = tq_pickup_afrmfactbase_index(c.type, &n);
    EXPECT_EQ(n, c.ngauss) << c.type << " after [" << c.script << "]";
    EXPECT_EQ(row, c.row) << c.type << " after [" << c.script << "]";
  }
}

// The rows here are Fe (five-term) at 0, Fe (two-term) at 1 and c (two-term) at 2. Fe+3 matches no
// name, so its element part is looked up and gives row 0 with 5 Gaussians, although plain Fe
// prefers the two-term row 1.
TEST_F(FormFactors, ElementPartUsesOnlyTheFiveTermTable) {
  form_factor_files files("elem");
  files.write("atomformfactor5.dat", "1\nFe\n1 2 3 4 5\n6 7 8 9\n");
  files.write("atomformfactor2.dat", "2\nFe\n10 20\n30 40\nc\n1 1\n1 1\n");
  tq_run_atfrmfactbase_checker();
  int n = 0;
  EXPECT_EQ(tq_pickup_afrmfactbase_index("Fe+3", &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(tq_pickup_afrmfactbase_index("Fe", &n), 1);
  EXPECT_EQ(n, 2);
  // Names differing in case are different types.
  EXPECT_EQ(tq_pickup_afrmfactbase_index("c", &n), 2);
  // A failed lookup ends the process with status 1, so it runs in a child whose exit code and
  // output can be examined. C differs from c and has no five-term row, hence the ngauss=5 in the
  // message.
  const ChildRun r = run_in_child([] {
    int m = 0;
    tq_pickup_afrmfactbase_index("C", &m);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "\ntq_pickup_afrmfactbase_index():\nThere is no atomic form factor data with ngauss=5 "
            "for atom type \"C\" \n");
}

// File layout rules: comments, blank lines, long lines, name lines, extra
// numbers.
TEST_F(FormFactors, ReaderRules) {
  form_factor_files files("rules");
  // More than 300 characters, to show that a long comment is skipped as one line and its tail
  // isn't read as data.
  const std::string long_comment = "   # " + std::string(300, 'x') + "\n";
  // The 200 blanks put the second number far along the line, so a reader that cut lines short
  // would lose the remaining coefficients.
  const std::string long_aline = "1" + std::string(200, ' ') + "2 3 4 5 6\n";
  files.write("atomformfactor5.dat", long_comment + "\n   \n3 types follow\n" +
                                         "Fe+3 iron three\n1 2 3 4 5 99\n6 7 8 9\n"
                                         "  # another comment\n"
                                         "Natrium\n" +
                                         long_aline +
                                         "6 7 8 9 10\n"
                                         "O\n1 1 1 1 1\n2 2 2 2   \n");
  files.write("atomformfactor2.dat", "1\nH\n0.5 0.5\n10 20\n");
  tq_run_atfrmfactbase_checker();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  // Three five-term types plus one two-term type, which places H at row 3. The words after the
  // count on the header line are ignored.
  ASSERT_EQ(fb->natomformfactors, 4);
  EXPECT_STREQ(fb->type_name[0], "Fe+3");
  // Names keep only their first four characters, so Natrium is stored, and later found in the
  // hash, as Natr.
  EXPECT_STREQ(fb->type_name[1], "Natr");
  EXPECT_STREQ(fb->type_name[3], "H");
  EXPECT_EQ(fb->coef_a[0][4], 5.0);
  // A b line of a five-term type supplies four numbers; the fifth b is always 0, even when the
  // line carries an extra number as Natrium's does.
  EXPECT_EQ(fb->coef_b[0][4], 0.0);
  EXPECT_EQ(fb->coef_a[1][0], 1.0);
  EXPECT_EQ(fb->coef_a[1][4], 5.0);  // the sixth number is ignored
  EXPECT_EQ(fb->coef_b[1][3], 9.0);
  EXPECT_EQ(fb->coef_a[3][1], 0.5);
  EXPECT_EQ(fb->coef_b[3][1], 20.0);
  EXPECT_EQ(fb->coef_a[3][2], 0.0);
  EXPECT_EQ(row_of(tq_get_tqatformfacthash5(), "Natr"), 1);
  EXPECT_EQ(row_of(tq_get_tqatformfacthash2(), "H"), 3);
  EXPECT_EQ(row_of(tq_get_tqatformfacthash5(), "H"), -1);
  // The checker fills once.
  const auto blocks = tq_get_xmalloc_block_count();
  tq_run_atfrmfactbase_checker();
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

// A second DIFF replaces the table and both hashes: no name of the first
// fill stays reachable, and nothing of it is left allocated.
TEST_F(FormFactors, SecondDiffClearsBothHashes) {
  form_factor_files files("diff2");
  files.write("atomformfactor5.dat", "2\nAa\n1 1 1 1 1\n1 1 1 1\nBb\n1 1 1 1 1\n1 1 1 1\n");
  files.write("atomformfactor2.dat", "1\nCc\n1 1\n1 1\n");
  files.write("neu_atomformfactor5.dat", "1\nXx\n0 0 0 0 3\n0 0 0 0\n");
  files.write("neu_atomformfactor2.dat", "1\nYy\n3 0\n0 0\n");
  run_sections("XFOR\nDIFF ELECTRON\nXEND\n");
  // The baseline is taken after the first fill, so the equal count after the repeated DIFF means
  // the refill released as many blocks as it allocated.
  const auto blocks = tq_get_xmalloc_block_count();
  run_sections("XFOR\nDIFF ELECTRON\nXEND\n");
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
  run_sections("XFOR\nDIFF NEUTRON\nXEND\n");
  EXPECT_EQ(tq_get_atfrmfactbase()->natomformfactors, 2);
  for (const char* gone : {"Aa", "Bb"}) EXPECT_EQ(row_of(tq_get_tqatformfacthash5(), gone), -1);
  EXPECT_EQ(row_of(tq_get_tqatformfacthash2(), "Cc"), -1);
  EXPECT_EQ(row_of(tq_get_tqatformfacthash5(), "Xx"), 0);
  // Yy sits at row 1 because the single five-term type Xx takes row 0 of the new table.
  EXPECT_EQ(row_of(tq_get_tqatformfacthash2(), "Yy"), 1);
}

// Bad form-factor files and XFOR commands: each a clear stop with the file
// and the value that failed.
TEST_F(FormFactors, BadInputStopsWithItsMessage) {
  // Both valid files define only C, so each case can spoil one file or ask for a type that neither
  // file holds.
  const std::string good5 = "1\nC\n1 2 3 4 5\n6 7 8 9\n";
  const std::string good2 = "1\nC\n1 2\n3 4\n";
  struct Case {
    const char* what;
    std::string five, two;
    const char* script;
    std::string expected;  // {5} and {2} stand for the two file paths
  };
  // A count too large for a 32-bit int is reported as a read failure, unlike 0 or -4, which are
  // read and then rejected by value. In the truncated case N has its a line but no b line, so it
  // isn't counted and the message reports 1 type of 2.
  const Case cases[] = {
      {"count not a number", "many\nC\n", good2, "", "Failed to read file {5}\n"},
      {"empty file", "# only a comment\n", good2, "", "Failed to read file {5}\n"},
      {"zero count", "0\n", good2, "", "number of atom form factors defined {5} is wrong: 0\n"},
      {"negative count", good5, "-4\nC\n1 2\n3 4\n", "",
       "number of atom form factors defined {2} is wrong: -4\n"},
      {"absurd count", "99999999999\n", good2, "", "Failed to read file {5}\n"},
      {"too few a numbers", "1\nC\n1 2 3 4\n6 7 8 9\n", good2, "",
       "Failed to get data (a-factor) from atom form factor file {5}\nfor line \"1 2 3 4\" \n"},
      {"too few b numbers", good5, "1\nC\n1 2\n3 x\n", "",
       "Failed to get data (b-factor) from atom form factor file {2}\nfor line \"3 x\" \n"},
      {"nan coefficient", "1\nC\nnan 2 3 4 5\n6 7 8 9\n", good2, "",
       "Failed to get data (a-factor) from atom form factor file {5}\nfor line \"nan 2 3 4 5\" \n"},
      {"more types than declared", good5 + "N\n1 2 3 4 5\n6 7 8 9\n", good2, "",
       "There are more atom form factors specified in file {5} than declared as 1\n"},
      {"fewer types than declared", "3\nC\n1 2 3 4 5\n6 7 8 9\nN\n1 2 3 4 5\n6 7 8 9\n", good2, "",
       "There are fewer atom form factors specified in file {5} (2) than declared as 3\n"},
      {"truncated last type", good5, "2\nC\n1 2\n3 4\nN\n1 2\n", "",
       "There are fewer atom form factors specified in file {2} (1) than declared as 2\n"},
      {"DIFF junk", good5, good2, "XFOR\nDIFF junk words\nXEND\n",
       "\ntq_ffac_ctrl():\nInvalid specification: junk words for diff.\n"},
      {"ATMF C 3", good5, good2, "XFOR\nATMF C 3\nXEND\n",
       "\ntq_insert_ioafrmfact_aff():\nInvalid number of gaussians for atom form factor: 3 \n"},
      {"ATMF X 5", good5, good2, "XFOR\nATMF X 5\nXEND\n",
       "\ntq_insert_ioafrmfact_aff():\nThere is no atom form factor data with ngauss=5 for atom "
       "type X \n"},
      {"ATMF N 2", good5, good2, "XFOR\nATMF N 2\nXEND\n",
       "\ntq_insert_ioafrmfact_aff():\nThere is no atom form factor data with ngauss=2 for atom "
       "type N \n"},
      {"unknown task", good5, good2, "XFOR\nFOO\nXEND\n",
       "\ntq_ffac_ctrl():\n*** Unknow xform task: \"FOO\" ****\n"},
  };
  for (const Case& c : cases) {
    form_factor_files files(std::string("bad") + std::to_string(&c - cases));
    files.write("atomformfactor5.dat", c.five);
    files.write("atomformfactor2.dat", c.two);
    std::string expected = c.expected;
    // Cases without a script fail while the checker fills the table, so they share this message
    // heading; the XFOR cases spell out their own.
    if (!*c.script) expected = "\ntq_fill_atfrmfactbase():\n" + expected;
    // The file paths are known only once the case's files exist, so the three-character
    // placeholders are replaced here. A message names at most one file, which makes one
    // replacement per key enough.
    for (auto [key, name] :
         {std::pair{"{5}", "atomformfactor5.dat"}, {"{2}", "atomformfactor2.dat"}})
      if (auto p = expected.find(key); p != std::string::npos)
        expected.replace(p, 3, files.path(name));
    const std::string script = c.script;
    // Every case is expected to end its process, so each runs in a child, and the whole output is
    // compared, not just a part of it.
    const ChildRun r = run_in_child([&] {
      if (script.empty())
        tq_run_atfrmfactbase_checker();
      else
        run_sections(script);
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, expected) << c.what;
  }
}

// ATMF O 5 moves only oxygen to five terms, so a mix of 5 and 2 shows that the choice is applied
// per atom type. Each atom's stored row and count must equal what a direct lookup of its name
// returns.
TEST_F(FormFactors, MolformfactFollowsTheAtoms) {
  load_table(model_data("1yjp.table"));
  run_sections("XMOL\nXEND\nXFOR\nATMF O 5\nXEND\n");
  tq_make_molformfact();
  const molformfact* mf = tq_get_molformfact();
  const molsys* m = ms();
  ASSERT_EQ(mf->natom, m->natom);
  int n5 = 0;
  for (int i = 0; i < m->natom; ++i) {
    int n = 0;
    const int row = tq_pickup_afrmfactbase_index(m->atominfo->atom_name[i], &n);
    EXPECT_EQ(mf->aff_row[i], row) << i;
    EXPECT_EQ(mf->ngauss[i], n) << i;
    const bool oxygen = m->atominfo->atomic_number[i] == 8;
    EXPECT_EQ(mf->ngauss[i], oxygen ? 5 : 2) << m->atominfo->atom_name[i];
    n5 += mf->ngauss[i] == 5;
  }
  // Makes sure that the model has oxygen atoms at all; without them the five-term branch above
  // would go untested.
  EXPECT_GT(n5, 0);
  // Rebuilt in place: the same blocks, no growth.
  const auto blocks = tq_get_xmalloc_block_count();
  tq_make_molformfact();
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

}  // namespace
