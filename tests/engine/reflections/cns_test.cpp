// CNS files: declarations, items found by name over several lines, the
// record layout with its continuation lines, and the write-read round trip.
#include <array>
#include <cmath>
#include <sstream>

#include "refl_test_util.hpp"

namespace {

const std::string kHead = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";

const char* const kSmall =
    "! CELL 25 25 25 90 100 90 P21 0\n NREFlection=3\n ANOMalous=fAlse\n"
    " DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
    " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n"
    " DECLare NAME=TEST DOMAin=RECIprocal TYPE=INTE END\n"
    " DECLare NAME=PA DOMAin=RECIprocal TYPE=REAL END\n"
    " INDE 1 0 0 FOBS=123.4 SIGMA= 2.0 TEST=F PA=1\n"
    " inde -1 2 3 FOBS 50.5 TEST=o\n     SIGMA=1.5\n"
    " INDE 0 0 1 TEST=1 SIGMA=3 FOBS = 7.25 FCALC=9\n";

TEST_F(EngineTest, CnsItemsByName) {
  const std::string path = write_text("a.cns", kSmall);
  cnsdata* o = tq_alloc_cnsdata();
  tq_read_refdata_cns_file(path.c_str(), o);
  ASSERT_EQ(o->nrefl, 3);
  EXPECT_EQ(o->anomalous, 0);
  EXPECT_EQ(o->h[1], -1);
  EXPECT_EQ(o->l[1], 3);
  const float fo[3] = {123.4f, 50.5f, 7.25f}, sig[3] = {2.0f, 1.5f, 3.0f};
  const short test[3] = {1, 0, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(o->value[COID_FOBS][i], fo[i]);
    EXPECT_FLOAT_EQ(o->value[COID_SIGF][i], sig[i]);
    EXPECT_EQ(o->TEST[i], test[i]);
  }
  EXPECT_EQ(o->value[COID_FC], nullptr);  // not declared
  tq_free_cnsdata(o);

  // INPU on CNS data takes TEST 1 as the free set.
  run_section(kHead + "READ refl cns file " + path + " coid FOBS SIGF TEST\nXEND\n");
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 3);
  std::remove(path.c_str());
}

TEST_F(EngineTest, CnsLongAndCrLfLines) {
  // A record line far longer than any fixed buffer, its FOBS value around
  // column 131, and the same file with CR LF line ends.
  const std::string pad(113, ' ');
  const std::string text = " DECLare NAME=FOBS TYPE=REAL END\n DECLare NAME=TEST TYPE=INTE END\n" +
                           std::string(" INDE 1 2 3") + pad + "FOBS=123.45 TEST=1" +
                           std::string(300, ' ') + "\n INDE 4 5 6 TEST=0 FOBS=6.5\n";
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& t : {text, crlf}) {
    const std::string path = write_text("long.cns", t);
    cnsdata* o = tq_alloc_cnsdata();
    tq_read_refdata_cns_file(path.c_str(), o);
    ASSERT_EQ(o->nrefl, 2);
    EXPECT_EQ(o->h[1], 4);
    EXPECT_EQ(o->l[0], 3);
    EXPECT_FLOAT_EQ(o->value[COID_FOBS][0], 123.45f);
    EXPECT_FLOAT_EQ(o->value[COID_FOBS][1], 6.5f);
    EXPECT_EQ(o->TEST[0], 1);
    EXPECT_EQ(o->TEST[1], 0);
    tq_free_cnsdata(o);
    std::remove(path.c_str());
  }
  // CR LF through the section: the same three reflections as with LF.
  std::string small_crlf;
  for (const char* c = kSmall; *c; ++c)
    small_crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  const std::string path = write_text("crlf.cns", small_crlf);
  run_section(kHead + "READ refl cns file " + path + " coid FOBS SIGF TEST\nXEND\n");
  const tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, 3);
  EXPECT_FLOAT_EQ(rd->FOBS[0], 123.4f);
  EXPECT_FLOAT_EQ(rd->SIGF[1], 1.5f);
  EXPECT_EQ(rd->TEST[1], 0);
  std::remove(path.c_str());
}

// Records are read as CNS reads them, a stream of words: a record over
// several lines, several records on one line, "=" apart from its words,
// comments left out.
TEST_F(EngineTest, CnsRecordsAreAStreamOfWords) {
  tq_cns_declarations d;
  d.declared[2] = d.complex[2] = true;  // FOBS, with its phase
  d.declared[5] = true;                 // TEST
  const std::string text =
      "  inde 1 -2 3 TEST=f fobs= 10.5 20 SIGMA=2 INDE 4 5\n 6 FOBS\n= 7.5 { a comment\n over "
      "lines } 30 TEST 12 ! INDE 9 9 9\nINDEx=7 8 9 PA=1 2 3 FOBS=1 =2 TEST=o";
  tq_cns_words w(text.data(), text.data() + text.size(), 10, "inline");
  tq_cns_record r;
  const struct {
    int h, k, l;
    float f, phase;
    int test, line;
  } want[] = {{1, -2, 3, 10.5f, 20.0f, 1, 10}, {4, 5, 6, 7.5f, 30.0f, 12, 13},
              {7, 8, 9, 1.0f, 2.0f, 0, 14}};
  for (const auto& x : want) {
    ASSERT_TRUE(tq_parser_cns_record(w, d, &r));
    EXPECT_EQ(r.h, x.h);
    EXPECT_EQ(r.k, x.k);
    EXPECT_EQ(r.l, x.l);
    EXPECT_EQ(r.given[2], 1);
    EXPECT_EQ(r.given[4], 0);  // SIGMA is not declared
    EXPECT_FLOAT_EQ(r.value[2][0], x.f);
    EXPECT_FLOAT_EQ(r.value[2][1], x.phase);
    EXPECT_EQ(r.test, x.test);
    EXPECT_EQ(w.line_number(), x.line);
  }
  EXPECT_FALSE(tq_parser_cns_record(w, d, &r));
  // An index, a value or a flag is its whole word; a number is a value of
  // the item before it, and the record's words must be there.
  const char* const bad[][2] = {
      {"  inde 1 -2 3.5 fobs= 10.5 20", "Failed to read HKL index from line:\n  inde 1 -2 3\\.5"},
      {"  inde 1 -2 3 fobs= 10.5abc 20", "Failed to read the value 10\\.5abc of FOBS"},
      {"  inde 1 -2 3 fobs= 10.5\n 2O", "Failed to read the value 2O of FOBS in line:\n 2O\n"},
      {"  inde 1 -2 3 TEST=1x", "Failed to read the value 1x of TEST"},
      {"  inde 1 -2 3 4 fobs=1 2", "Value 4 after the index with no item name in line"},
      {"  inde 1 -2 3 fobs=1 2 3", "Value 3 after FOBS with no item name in line"},
      {"  inde 1 -2", "Failed to read HKL index from line"},
      {"  inde 1 -2 3-4 fobs=1 2", "Failed to read HKL index from line"},
      {"  inde 1 2 3 fobs=", "The file ends before the value of FOBS in line"},
      {"  inde 1 2 3 { fobs=1 2", "cns file inline ends inside a comment"},
  };
  for (const auto& b : bad) {
    const std::string t = b[0];
    REFL_EXPECT_FATAL(
        {
          tq_cns_words bw(t.data(), t.data() + t.size(), 1, "inline");
          tq_parser_cns_record(bw, d, &r);
        },
        b[1])
        << b[0];
  }
}

// A file in CNS's free format holds what cctbx reads from it
// (tools/gen_refl_cns.py), and NREFlection is the count of its records: the
// records, and the header too, are one stream of words (statements several
// to a line, after a comment, their keys over lines); a complex item given
// its amplitude alone has the phase 0, and an item declared after the first
// records is read from the records after it (those before it lack it, which
// is said).
TEST_F(EngineTest, CnsFreeFormatAsCctbxReadsIt) {
  for (const char* name : {"free_format", "header_words", "late_items"}) {
    SCOPED_TRACE(name);
    const std::string stem = data_path("reflections/cns/") + name;
    std::ifstream ref(std::string(name) == "free_format" ? data_path("reflections/cns/cctbx.ref")
                                                          : stem + ".ref");
    std::vector<std::array<double, 7>> rows;
    int anomalous = -1;
    for (std::string line; std::getline(ref, line);) {
      std::istringstream ss(line);
      std::string key;
      ss >> key;
      if (key == "anomalous") ss >> anomalous;
      if (key != "row") continue;
      std::array<double, 7> r{};
      for (double& x : r) {
        std::string w;
        ss >> w;
        x = w == "nan" ? std::nan("") : std::stod(w);
      }
      rows.push_back(r);
    }
    ASSERT_GE(rows.size(), 3u);
    const std::string path = stem + ".cns";
    cnsdata* o = tq_alloc_cnsdata();
    const std::string said = warned([&] { tq_read_refdata_cns_file(path.c_str(), o); });
    EXPECT_EQ(said, std::string(name) == "late_items"
                        ? "Warning: cns file " + path +
                              " declares SIGMA in line 6, after 1 records, which do not give "
                              "it: its value is missing in those, and a reflection that lacks "
                              "an item read is rejected\n"
                        : "");
    ASSERT_EQ(o->nrefl, static_cast<int>(rows.size()));
    EXPECT_EQ(o->anomalous, anomalous);
    for (int i = 0; i < o->nrefl; ++i) {
      const auto& w = rows[static_cast<std::size_t>(i)];
      EXPECT_EQ(o->h[i], w[0]);
      EXPECT_EQ(o->k[i], w[1]);
      EXPECT_EQ(o->l[i], w[2]);
      EXPECT_FLOAT_EQ(o->value[COID_FOBS][i], w[3]);
      ASSERT_NE(o->value[COID_PHIB], nullptr);
      EXPECT_NEAR(o->value[COID_PHIB][i], w[4], 1e-4);
      ASSERT_NE(o->value[COID_SIGF], nullptr);
      if (std::isnan(w[5]))
        EXPECT_TRUE(std::isnan(o->value[COID_SIGF][i])) << i;
      else
        EXPECT_FLOAT_EQ(o->value[COID_SIGF][i], w[5]);
      ASSERT_NE(o->TEST, nullptr);
      EXPECT_EQ(o->TEST[i], w[6]);
    }
    tq_free_cnsdata(o);
  }

  // A count that differs from the records read, or is none, is said.
  const std::string body =
      " DECLare NAME=FOBS TYPE=REAL END\n INDE 1 0 0 FOBS=1 INDE 2 0 0 FOBS=2\n";
  const struct {
    const char* nref;
    std::string said;
  } counts[] = {
      {" NREFlection=2\n", ""},
      {" NREFlection=5\n", "says NREFlection=5 but holds 2 reflections (INDE records); the 2 "
                           "read are used\n"},
      {" NREFlection=many\n", "gives NREFlection no count (\"NREFlection=many\"); the number of "
                              "reflections read is not checked against it\n"},
  };
  for (const auto& c : counts) {
    const std::string p = write_text("nref.cns", c.nref + body);
    cnsdata* n = tq_alloc_cnsdata();
    const std::string said = warned([&] { tq_read_refdata_cns_file(p.c_str(), n); });
    EXPECT_EQ(n->nrefl, 2);
    EXPECT_EQ(said, c.said.empty() ? "" : "Warning: cns file " + p + " " + c.said) << c.nref;
    tq_free_cnsdata(n);
    std::remove(p.c_str());
  }
}

TEST_F(EngineTest, CnsBadFiles) {
  expect_read_fails<cnsdata>(
      {
          {"anom_word", " ANOMalous = maybe\n INDE 1 2 3\n",
           "Wrong value for ANOMalous=maybe in line 1 of cns file"},
          {"anom_last", " ANOMalous =", "Wrong value for ANOMalous= in line 1"},
          {"two_indices", " DECLare NAME=FOBS TYPE=REAL\n INDE 1 2 FOBS=3\n",
           "Failed to read HKL index from line"},
          {"coeff_real", " DECLare NAME=MAP_COEFF TYPE=REAL\n",
           "MAP_COEFF should be defined as \"TYPE=COMP\""},
          {"item_missing",
           " DECLare NAME=FOBS TYPE=REAL\n DECLare NAME=SIGMA TYPE=REAL\n"
           " INDE 1 0 0 FOBS=1 SIGMA=2\n INDE 2 0 0 FOBS=3\n INDE 3 0 0 FOBS=4 SIGMA=5\n",
           "Reflection 2 of cns file .* gives item SIGMA not at all"},
          {"item_twice", " DECLare NAME=FOBS TYPE=REAL\n INDE 1 0 0 FOBS=1\n FOBS=2\n",
           "Reflection 1 of cns file .* gives item FOBS more than once"},
          {"index_int_min", " DECLare NAME=FOBS TYPE=REAL\n INDE 1 -2147483648 0 FOBS=1\n",
           "tq_parser_cns_record\\(\\):\nHKL index outside \\+-2147483647 in line:\n INDE 1 "
           "-2147483648 0"},
          {"index_huge", " DECLare NAME=FOBS TYPE=REAL\n INDE 99999999999999999999 0 0 FOBS=1\n",
           "HKL index outside"},
          {"test_past_short", " DECLare NAME=TEST TYPE=INTE\n INDE 1 0 0 TEST=65537\n",
           "TEST value 65537 does not fit its 16-bit field"},
          {"real_test_past_short", " DECLare NAME=TEST TYPE=REAL\n INDE 1 0 0 TEST=-40000.0\n",
           "TEST value -40000.0 does not fit its 16-bit field"},
          {"bare_cr", " DECLare NAME=FOBS TYPE=REAL\r INDE 1 0 0 FOBS=1\r",
           "has a carriage return inside a line"},
      },
      ".cns", tq_alloc_cnsdata, tq_read_refdata_cns_file);
  // A file of no record says so, and names the format a file of records
  // of another kind has.
  const std::string none = write_text("none.cns", " NREFlection=0\n");
  REFL_EXPECT_FATAL(run_section(kHead + "READ refl cns file " + none + "\nXEND\n"),
                    "cns file " + none + " holds no reflection record. A CNS record is the word "
                    "INDE, the indices h k l and the declared items");
  std::remove(none.c_str());
}

TEST_F(EngineTest, CnsWriteLayoutAndRoundTrip) {
  const std::string out = temp_path("rt.cns");
  run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
              " coid FOBS SIGF PHIB IOBS=FP SIGI=SIGFP\nWRIT refl cns file " + out +
              " coid FOBS SIGF PHIB IOBS SIGI TEST\nXEND\n");
  const tqrefdata* a = tq_get_tqrefdata();
  const int n = a->nrefl;
  std::vector<std::array<double, 6>> before;
  for (int i = 0; i < n; ++i)
    before.push_back({double(a->h[i]), a->FOBS[i], a->SIGF[i], a->PHIB[i], a->IOBS[i], a->SIGI[i]});
  std::ifstream f(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0].substr(0, 6), "! CELL");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 5), "    0");
  EXPECT_EQ(lines[2], " ANOMalous=FALSe { equiv. to HERMitian=TRUE}");
  EXPECT_EQ(lines[5], " DECLare NAME=FOBS                   DOMAin=RECIprocal   TYPE=COMP END");
  // IOBS and SIGI fill 24 + 36 = 60 columns, FOBS with its phase (31) wraps.
  const std::string& rec = lines[8];
  EXPECT_EQ(rec.size(), 60u);
  EXPECT_EQ(lines[9].substr(0, 24), std::string(19, ' ') + "FOBS=");
  for (const std::string& l : lines) EXPECT_LT(l.size(), 80u);

  tq_renew_tolvek();
  run_section(kHead + "READ refl cns file " + out + " coid FOBS SIGF PHIB IOBS SIGI TEST\nXEND\n");
  const tqrefdata* b = tq_get_tqrefdata();
  ASSERT_EQ(b->nrefl, n);
  for (int i = 0; i < n; ++i) {
    const auto& r = before[static_cast<std::size_t>(i)];
    ASSERT_EQ(b->h[i], r[0]);
    const double got[6] = {double(b->h[i]), b->FOBS[i], b->SIGF[i],
                           b->PHIB[i],      b->IOBS[i], b->SIGI[i]};
    for (int c = 1; c < 6; ++c)
      ASSERT_NEAR(got[c], r[static_cast<std::size_t>(c)], 5e-5 + 1e-6 * std::fabs(got[c])) << i;
    ASSERT_EQ(b->TEST[i], 0);
  }
  std::remove(out.c_str());
}

}  // namespace
