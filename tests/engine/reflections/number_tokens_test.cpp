// Numbers in the text reflection files are decimal: an optional sign, digits
// with an optional point, an optional exponent. Every reader refuses what
// the C library would also take for a number (hexadecimal, the words of
// infinities and NaN) with its own stop, naming the token; a decimal number
// in the same place reads as the value it writes.
#include <cstdio>

#include "refl_test_util.hpp"

namespace {

struct reader {
  const char* format;
  const char* coid;
  // The file with "@" where the amplitude (or intensity) of its one
  // reflection stands.
  std::string text;
  const char* stop;  // the reader's stop, before the token
};

const std::string kHead = "XCRY\nSPGN P 1\nCELL 20 20 20\n";

std::string with_token(std::string text, const std::string& token) {
  text.replace(text.find('@'), 1, token);
  return text;
}

std::string quoted(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

const reader kReaders[] = {
    {"cns", "FOBS SIGF",
     " NREFlection=1\n DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
     " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n INDE 1 0 0 FOBS=@ SIGMA=1\n",
     "tq_parser_cns_record\\(\\):\nFailed to read the value "},
    {"cif", "FOBS SIGF",
     "data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
     "_refln.F_meas_sigma_au\n1 0 0 @ 1.0\n",
     "tq_parser_mmcif_record\\(\\):\nFailed to read the value "},
    {"sca", "FOBS SIGF",
     "    1\n -987\n  20.000  20.000  20.000  90.000  90.000  90.000 p1\n   1   0   0@     1.0\n",
     "tq_parser_scalepack_record\\(\\):\nFailed to parse line 4 of scalepack file .*: \"   1   0   0"},
    {"hkl", "FOBS SIGF", "HKL    1   0   0@     1.0    20.0  0.5000 \n",
     "tq_parser_hkl_record\\(\\):\nFailed to parse line: HKL    1   0   0"},
    {"dtr", "FOBS=fI SIGF=fSigI",
     "3 2 0 1\nCRYSTAL_UNIT_CELL=20 20 20 90 90 90\nnH\nnK\nnL\nfI\nfSigI\n1 0 0 @ 1\n",
     "tq_parser_dtrek_record\\(\\):\nFailed to read the 1-th float \""},
};

// The HKL and scalepack formats' amplitude or intensity is an eight-wide field.
bool fixed_columns(const reader& rd) {
  return rd.format == std::string("hkl") || rd.format == std::string("sca");
}

const char* kFormatWord[] = {"cns", "cif", "scalepack", "hkl", "dtrek"};

TEST_F(EngineTest, TextReadersTakeDecimalNumbersOnly) {
  const char* refused[] = {"0x10", "0x1p3", "inf", "-inf", "infinity", "nan", "NaN", "nan(0x1)",
                           "1e", "1.5e+", ".", "+", "1.2.3"};
  for (std::size_t r = 0; r < std::size(kReaders); ++r) {
    const reader& rd = kReaders[r];
    for (const std::string token : refused) {
      if (rd.format == std::string("cif") && token == ".") continue;  // mmCIF's missing mark
      char field[16];
      std::snprintf(field, sizeof field, "%8s", token.c_str());
      const std::string path = write_text(std::string("tok.") + rd.format,
                                           with_token(rd.text, fixed_columns(rd)
                                                                   ? field
                                                                   : token));
      EXPECT_FATAL(run_section(kHead + "READ refl " + kFormatWord[r] + " file " + path + " coid " +
                               rd.coid + "\nXEND\n"),
                   std::string(rd.stop) + ".*" + quoted(token))
          << rd.format << " " << token;
      std::remove(path.c_str());
    }
  }
}

// The same places read decimal numbers in every spelling the definition
// allows, as the value written.
TEST_F(EngineTest, TextReadersReadEveryDecimalSpelling) {
  const struct {
    const char* token;
    float value;
  } taken[] = {{"16", 16.0f}, {"+16", 16.0f}, {"16.", 16.0f}, {"16.0", 16.0f},
               {"1.6e1", 16.0f}, {"1.6E+1", 16.0f}, {"160e-1", 16.0f}, {".16e2", 16.0f}};
  for (std::size_t r = 0; r < std::size(kReaders); ++r) {
    const reader& rd = kReaders[r];
    for (const auto& t : taken) {
      tq_renew_tolvek();
      char field[16];
      std::snprintf(field, sizeof field, "%8s", t.token);
      const std::string path = write_text(
          std::string("dec.") + rd.format,
          with_token(rd.text, fixed_columns(rd) ? field : t.token));
      captured([&] {
        run_section(kHead + "READ refl " + kFormatWord[r] + " file " + path + " coid " + rd.coid +
                    "\nXEND\n");
      });
      std::remove(path.c_str());
      const tqrefdata* d = tq_get_tqrefdata();
      ASSERT_GE(d->nrefl, 1) << rd.format << " " << t.token;
      // Scalepack's and d*TREK's intensity becomes an amplitude: sqrt(16) = 4.
      const bool intensity = rd.format == std::string("dtr") || rd.format == std::string("sca");
      const float want = intensity ? 4.0f : t.value;
      EXPECT_FLOAT_EQ(d->FOBS[0], want) << rd.format << " " << t.token;
    }
  }
}

}  // namespace
