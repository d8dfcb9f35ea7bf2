// The XCRY section's commands, the reflection read and write commands, the
// MTZ header records written, and the records' defaults.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "refl_test_util.hpp"

namespace {

const std::string kPhaser = "READ refl mtz file " + data_path("mtz/phaser_1.mtz");

TEST_F(EngineTest, RecordDefaults) {
  tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->format, 0);
  EXPECT_EQ(rd->nrefl, 0);
  EXPECT_EQ(rd->mtzdata, nullptr);
  EXPECT_EQ(rd->smax, 1e10);
  EXPECT_EQ(rd->smin, -1e10);
  for (int id = 1; id <= TQ_NCOID; ++id) EXPECT_EQ(rd->wanted[id], id <= 3 ? 1 : 0) << id;
  tqcross* c = tq_get_tqcross();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->seed, 137);
  EXPECT_EQ(c->percent, 5.0);
  EXPECT_EQ(c->nbin, 10);
  EXPECT_EQ(c->nrefl + c->nwork + c->nfree, 0);
  EXPECT_EQ(c->order, nullptr);
  tqrfactor* r = tq_get_tqrfactor();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rfree, -1.0);
  EXPECT_EQ(r->r, -1.0);
  tq_set_tqcross_percent(10.0);
  tq_set_tqcross_seed(7);
  tq_set_tqcross_nbin(20);
  EXPECT_EQ(c->percent, 10.0);
  EXPECT_EQ(c->seed, 7);
  EXPECT_EQ(c->nbin, 20);
}

// A reflection file given as a stream (a FIFO fed by another program, or a
// shell's process substitution, /dev/fd/N) gives its bytes once: XCRY READ's
// look at the first bytes must leave them for the reader, and a reader that
// seeks (MTZ) must be able to. Each format is read from a FIFO and from a
// pipe named /dev/fd/N, each in a child with a time limit (a stream whose
// bytes were taken waits for ever), and must give what the same file on disk
// gives: the same reflections and sums, or, for bytes that are no whole
// file, the same stop. A /dev/fd/N whose descriptor is not open is said to be
// that.
TEST_F(EngineTest, StreamsGiveTheirReflectionsOnceInEveryFormat) {
  const std::string dir = temp_folder("streams");
  const std::string mtz = data_path("reflections/1yjp_3A_free_low.mtz");
  const std::string crystal = "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\n";
  // What a read built: its count and the sums of its columns, on one line.
  // d*TREK holds what it was written as intensities, and is read as such.
  const auto read_line = [&](const char* fmt, const std::string& path) {
    const bool dtrek = std::string(fmt) == "dtrek";
    run_section(crystal + "READ refl " + fmt + " file \"" + path + "\" coid " +
                (dtrek ? "IOBS=fIntensity SIGI=fSigmaI" : "FOBS SIGF") + "\nXEND\n");
    tqrefdata* rd = tq_get_tqrefdata();
    double f = 0.0, s = 0.0;
    for (int i = 0; i < rd->nrefl; ++i) {
      f += refl_value(rd, dtrek ? COID_IOBS : COID_FOBS, i);
      s += refl_value(rd, dtrek ? COID_SIGI : COID_SIGF, i);
    }
    char line[128];
    std::snprintf(line, sizeof line, "@read %d %.9g %.9g@", rd->nrefl, f, s);
    return std::string(line);
  };
  const auto said = [](const std::string& out) {
    const std::size_t at = out.find("@read ");
    return at == std::string::npos ? "no read: " + out.substr(out.size() > 400 ? out.size() - 400
                                                                                : 0)
                                   : out.substr(at, out.find('@', at + 1) + 1 - at);
  };
  // `bytes` read as `fmt` from a FIFO or from a pipe named /dev/fd/N (reached
  // through a link in the test's folder), another program writing them all,
  // once, then the end; in a child with a time limit.
  const auto through = [&](const std::string& kind, const char* fmt, const std::string& bytes) {
    const std::string path = dir + "/" + (kind == "FIFO" ? "fifo" : "fd_link");
    const ChildRun r = run_in_child([&] {
      ::alarm(10);  // a stream that waits for ever ends the child
      int to = -1, keep = -1;
      if (kind == "FIFO") {
        if (::mkfifo(path.c_str(), 0600) != 0) _exit(97);
      } else {
        int fds[2];
        if (::pipe(fds) != 0) _exit(97);
        keep = fds[0];
        to = fds[1];
        if (::symlink(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), path.c_str()) != 0)
          _exit(97);
      }
      std::thread writer([to, path, &bytes] {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        const int fd = to >= 0 ? to : ::open(path.c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
          const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
      });
      writer.detach();
      std::printf("%s\n", read_line(fmt, path).c_str());
      if (keep >= 0) ::close(keep);
    });
    std::remove(path.c_str());
    return std::make_pair(r, path);
  };
  const char* const formats[] = {"cns", "sca", "cif", "hkl", "dtrek", "mtz"};
  for (const char* fmt : formats) {
    SCOPED_TRACE(fmt);
    std::string file = mtz;
    if (std::string(fmt) != "mtz") {
      file = dir + "/x." + fmt;
      run_section(crystal + "READ refl mtz file \"" + mtz + "\" coid FOBS=FP SIGF=SIGFP\n" +
                  "WRIT refl " + fmt + " file \"" + file + "\" coid FOBS SIGF\nXEND\n");
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::string on_disk = read_line(fmt, file);
    ASSERT_NE(on_disk.find("@read 1"), std::string::npos) << on_disk;
    for (const std::string kind : {"FIFO", "/dev/fd/N"}) {
      const ChildRun r = through(kind, fmt, bytes).first;
      EXPECT_EQ(r.exit_code, 0) << kind << ": " << said(r.out);
      EXPECT_EQ(said(r.out), on_disk) << kind;
    }
  }
  // Streams that are no whole file (cut short, empty) stop the read as the
  // same bytes on disk do, with the name given.
  const std::vector<unsigned char> whole_mtz = read_bytes(mtz);
  const struct {
    const char* fmt;
    std::string bytes;
  } broken[] = {
      {"mtz", std::string(whole_mtz.begin(), whole_mtz.begin() + 600)},
      {"cns", ""},
      {"cif", "data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
              "_refln.F_meas_au\n_refln.F_meas_sigma_au\n1 2 3 4.5"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.fmt);
    const std::string file = dir + "/broken." + c.fmt;
    std::ofstream(file, std::ios::binary) << c.bytes;
    const ChildRun disk = run_in_child([&] { read_line(c.fmt, file); });
    ASSERT_EQ(disk.exit_code, 1) << disk.out;
    const std::string stop = disk.out.substr(disk.out.rfind("\n\n") + 2);
    for (const std::string kind : {"FIFO", "/dev/fd/N"}) {
      const auto [r, path] = through(kind, c.fmt, c.bytes);
      EXPECT_EQ(r.exit_code, 1) << kind << ": " << r.out;
      std::string expected = stop;
      for (std::size_t at; (at = expected.find(file)) != std::string::npos;)
        expected.replace(at, file.size(), path);
      EXPECT_NE(r.out.find(expected), std::string::npos) << kind << ": " << r.out << "\nnot\n"
                                                         << expected;
    }
  }
  // A descriptor that is not open: said to be that, not a missing file.
  const int closed = ::open(mtz.c_str(), O_RDONLY);
  ::close(closed);
  const std::string link = dir + "/closed";
  ASSERT_EQ(::symlink(("/proc/self/fd/" + std::to_string(closed)).c_str(), link.c_str()), 0);
  REFL_EXPECT_FATAL(read_line("cns", link),
                    "Cannot open " + link + ": No such file or directory \\(descriptor " +
                        std::to_string(closed) + " is not open in this run\\)");
  std::filesystem::remove_all(dir);
}

TEST_F(EngineTest, SectionWithoutReadBuildsNothing) {
  testing::internal::CaptureStdout();
  run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nXEND\n");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 0);
  EXPECT_EQ(out.find("High resolution"), std::string::npos);
  EXPECT_NE(out.find("end x-ray and crystal data settings:"), std::string::npos);
}

TEST_F(EngineTest, CellAndResolutionCommands) {
  struct {
    const char* cell;
    double expect[6];
  } cells[] = {
      {"CELL 50 60 70", {50, 60, 70, 90, 90, 90}},
      {"CELL 50,60,70,90,90,120", {50, 60, 70, 90, 90, 120}},
  };
  for (const auto& c : cells) {
    tq_renew_tolvek();
    run_section(std::string("XCRY\nSPGN P 1\n") + c.cell + "\nXEND\n");
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(tq_get_tqcell()->cell[i], c.expect[i], 1e-5) << c.cell;
  }
  struct {
    const char* reso;
    double high, low;
  } resos[] = {{"RESO 2.0", 2.0, 99999.0},
               {"RESO 20 2", 2.0, 20.0},
               {"RESO -1", 0.0, 99999.0},
               {"RESO 3,8", 3.0, 8.0}};
  for (const auto& r : resos) {
    tq_renew_tolvek();
    run_section(std::string("XCRY\nSPGN P 1\nCELL 50 60 70\n") + r.reso + "\nXEND\n");
    EXPECT_NEAR(tq_get_tqresol()->high_res, r.high, 1e-5) << r.reso;
    EXPECT_NEAR(tq_get_tqresol()->low_res, r.low, 1e-2) << r.reso;
  }
  // Completion narrows wide limits to the data: phaser_1 runs 2.5 to 19.15 A.
  tq_renew_tolvek();
  run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n" + kPhaser + "\nXEND\n");
  EXPECT_NEAR(tq_get_tqresol()->high_res, 2.5, 1e-4);
  EXPECT_NEAR(tq_get_tqresol()->low_res, 19.1511, 1e-3);
}

TEST_F(EngineTest, RejectCommand) {
  struct {
    const char* line;
    double fsig, frms, isig, fomin;
  } cases[] = {
      {"REJE amplitude sigcut=2.5 rmscut 4 minimum = 0.5", 2.5, 4.0, -99999.0, 0.5},
      {"REJE amplitude sigcut=0 minimum=0", -99999.0, -99999.0, -99999.0, 1.0},
      {"REJE intensity sigcut=3", -99999.0, -99999.0, 3.0, 1.0},
      {"REJE amplitude intensity sigcut=3", 3.0, -99999.0, -99999.0, 1.0},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    run_section(std::string("XCRY\nSPGN P 1\nCELL 10 10 10\n") + c.line + "\nXEND\n");
    const tqrefreject* r = tq_get_tqrefreject();
    EXPECT_EQ(r->Fsig, c.fsig) << c.line;
    EXPECT_EQ(r->Frms, c.frms) << c.line;
    EXPECT_EQ(r->Isig, c.isig) << c.line;
    EXPECT_EQ(r->Fo_min, c.fomin) << c.line;
  }
}

TEST_F(EngineTest, ReadCommandItems) {
  struct {
    const char* items;
    int id;
    const char* label;
  } cases[] = {
      {"coid FOBS=F_obs SIGF", COID_FOBS, "F_obs"}, {"coid FOBS=F_obs SIGF", COID_SIGF, "SIGFP"},
      {"coid fobs = F_obs", COID_FOBS, "F_obs"},    {"coid TEST", COID_TEST, "FreeR_flag"},
      {"coid FM SIGFM", COID_SIGFM, "SIGF(-)"},     {"coid H=HH K L", COID_H, "HH"},
  };
  // Labels only (no build): checked on a record filled by the read command alone.
  for (const auto& c : cases) {
    tq_renew_tolvek();
    std::string script =
        std::string("XCRY\nREAD mtz file ") + data_path("mtz/phaser_1.mtz") + " " + c.items;
    tqrefdata* rd = tq_get_tqrefdata();
    tq_set_parser_from_text({script.substr(5)}, 0);
    std::string word;
    tq_get_tolvek_cmd_word(word);
    tq_read_refdata_ctrl(rd, 0);
    tq_reset_tqparser();
    EXPECT_EQ(rd->label[c.id], c.label) << c.items;
    EXPECT_EQ(rd->format, TQ_FMT_MTZ);
    if (c.id > COID_L) {
      EXPECT_EQ(rd->wanted[c.id], 1) << c.items;
    }
  }
}

TEST_F(EngineTest, SectionErrors) {
  struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"XCRY\nFOOB\nXEND\n", "Unknow xcry task: FOOB"},
      {"XCRY\nSPGN P 1\n", "Unknow xcry task:  \\*\\*\\*"},
      {"XCRY\nCELL 50 60\nXEND\n", "Invalid specification \"50 60\" for cell"},
      {"XCRY\nORTH 1 2 3\nXEND\n", "orthogonal framce to fraction frame"},
      {"XCRY\nREAD refl file x.mtz\nXEND\n", "Unknow reflection data type FILE"},
      {"XCRY\nREAD refl mtz\nXEND\n", "Failed to get reflection data file name"},
      {"XCRY\nREAD refl mtz file /nonexistent/x.mtz\nXEND\n",
       "Failed to open file /nonexistent/x.mtz"},
      {"XCRY\nREAD refl cns file /nonexistent/x.cns\nXEND\n",
       "Failed to open cns reflection file: /nonexistent/x.cns"},
      {"XCRY\nSPGN P 1\nCELL 10 10 10\nWRIT\nXEND\n", "Failed to write keyword"},
      {"XCRY\nSPGN P 1\nCELL 10 10 10\nWRIT map\nXEND\n", "Unknown write keyword"},
      {"XCRY\nSPGN P 1\nCELL 10 10 10\nWRIT refl xyz file a\nXEND\n",
       "Unknow Fc file format \"XYZ\""},
      {"XCRY\nSPGN P 1\nCELL 10 10 10\nWRIT refl mtz file a coid MAP_COEFF\nXEND\n",
       "MAP_COEFF need a column label for MTZ"},
  };
  for (const auto& c : cases) {
    REFL_EXPECT_FATAL(run_section(c.script), c.message);
  }
  const std::string bad_coid =
      "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n" + kPhaser + " coid FOBX\nXEND\n";
  REFL_EXPECT_FATAL(run_section(bad_coid), "Invalid COID value: FOBX");
  int id = -1;
  tq_get_string_coid("fObS", &id);
  EXPECT_EQ(id, COID_FOBS);
  REFL_EXPECT_FATAL(tq_get_string_coid("FOB", &id), "Unknown string column label id \"FOB\"");
  REFL_EXPECT_FATAL(tq_get_string_coid("FOBSX", &id), "Unknown string column label id \"FOBSX\"");
}

// CELL numbers that describe no cell stop the run naming the value: at the
// command when the number itself is unusable, at the section's end (the
// cell checker) when the six together close no cell. The edge of 0 keeps
// clearing the cell, which the end of the section then refuses.
TEST_F(EngineTest, CellNumbersThatDescribeNoCellAreRefused) {
  struct {
    const char* cell;
    const char* message;
  } cases[] = {
      {"CELL -10 60 70",
       "\n tq_xcry_ctrl\\(\\):\n Cell edge a \\(-10\\) is not a positive length \n"},
      {"CELL 50,-1e-3,70", "Cell edge b \\(-0.001\\) is not a positive length"},
      {"CELL 50 60 1e39", "Cell edge c \\(1e\\+39\\) is not a finite number"},
      {"CELL 50 60 70 90 -1e999 90", "Cell angle beta \\(-inf\\) is not a finite number"},
      // Decimal numbers only: no words for NaN or infinity, no hexadecimal.
      {"CELL 50 60 70 nan 90 90", "Invalid specification \"50 60 70 nan 90 90\" for cell"},
      {"CELL 50 60 70 nan", "Invalid specification \"50 60 70 nan\" for cell"},
      {"CELL 0x32 60 70", "Invalid specification \"0x32 60 70\" for cell"},
      {"CELL 50 60 70 190 90 90",
       "\ntq_set_tqcell_volume\\(\\):\n Cell angle alpha \\(190.000000\\) does not lie between 0 "
       "and 180 degrees"},
      {"CELL 50 60 70 90 90 1e9", "1000000000.000000"},
      {"CELL 10 10 10 30 30 120", "give no real cell volume"},
      // An edge below 1e-10 stores an all-zero cell; the stop names the edges given.
      {"CELL 0 60 70",
       "\n tq_xcry_ctrl\\(\\):\n Failed to set up cell. \n The cell edges 0 60 70 given by CELL "
       "must be finite"},
      {"CELL 0 25 25 90 90 90",
       "The cell edges 0 25 25 given by CELL must be finite and at least "
       "1e-10 A \n"},
      {"CELL 25 1e-12 25", "The cell edges 25 1e-12 25 given by CELL"},
  };
  for (const auto& c : cases)
    REFL_EXPECT_FATAL(run_section(std::string("XCRY\nSPGN P 1\n") + c.cell + "\nXEND\n"),
                      c.message);
  // A cleared cell is only refused when nothing replaces it before the end,
  // and a WRITE ends the settings as the section's end does.
  REFL_EXPECT_FATAL(run_section("XCRY\nSPGN P 1\nCELL 0 60 70\nWRIT refl mtz file x.mtz\nXEND\n"),
                    "The cell edges 0 60 70 given by CELL");
  run_section("XCRY\nSPGN P 1\nCELL 0 60 70\nCELL 50 60 70\nXEND\n");
  EXPECT_EQ(tq_get_tqcell()->cell[0], 50.0);
  EXPECT_EQ(tq_get_tqcell()->cell[3], 90.0);
}

TEST_F(EngineTest, DSpacingOfAReflection) {
  // Orthorhombic cell: d(1,0,0) = a; the 3x3 orthogonal-to-fractional part.
  const double m[9] = {1.0 / 45.65, 0, 0, 0, 1.0 / 47.56, 0, 0, 0, 1.0 / 77.61};
  EXPECT_NEAR(tq_calc_d_spacing(1, 0, 0, m), 45.65, 1e-12);
  EXPECT_NEAR(tq_calc_d_spacing(2, 2, 2, m),
              1.0 / std::sqrt(4 / (45.65 * 45.65) + 4 / (47.56 * 47.56) + 4 / (77.61 * 77.61)),
              1e-12);
}

// ---------------------------------------------------------------------------
// MTZ records written by WRIT.

std::vector<std::string> header_records(const std::string& path) {
  const std::vector<unsigned char> b = read_bytes(path);
  int32_t p;
  std::memcpy(&p, &b[4], 4);
  std::vector<std::string> recs;
  for (std::size_t at = static_cast<std::size_t>(p - 1) * 4; at + 80 <= b.size(); at += 80)
    recs.emplace_back(reinterpret_cast<const char*>(&b[at]), 80);
  return recs;
}

std::string record(const std::vector<std::string>& recs, const std::string& prefix) {
  for (const std::string& r : recs)
    if (r.compare(0, prefix.size(), prefix) == 0) return r;
  return "";
}

// Cell numbers too wide for the fixed-point fields of CELL and DCELL (edges
// of a million angstrom) go in the exponent or plain form that fits, so that
// the records keep their 80 characters and a reader takes the cell back.
TEST_F(EngineTest, WideCellNumbersKeepTheRecordsWhole) {
  const std::string out = temp_path("widecell.mtz");
  run_section("XCRY\nSPGN P 21\nCELL 1234567.8 2345678.9 3456789 90 100 90\nRESO 1 1e9\n" +
              kPhaser + " coid FOBS\nWRIT refl mtz file " + out + "\nXEND\n");
  const std::vector<std::string> recs = header_records(out);
  EXPECT_EQ(record(recs, "CELL").substr(0, 76),
            "CELL   1234567.8     2345679     3456789    90.00000   100.00000    90.00000");
  EXPECT_EQ(record(recs, "DCELL").substr(0, 78),
            "DCELL      0  1234567.8    2345679    3456789    90.0000   100.0000    90.0000");
  int status = 0;
  const std::string report = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py mtz " + out, &status);
  std::remove(out.c_str());
  if (status == 77) GTEST_SKIP() << "python3-gemmi not installed";
  ASSERT_EQ(status, 0) << report;
  EXPECT_NE(report.find("\ncell 1.23457e+06 2.34568e+06 3.45679e+06 90 100 90\n"),
            std::string::npos)
      << report;
}

TEST_F(EngineTest, WrittenHeaderRecords) {
  const std::string out = temp_path("hkl.mtz");
  run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n" + kPhaser +
              " coid FOBS\nWRIT refl mtz file " + out + "\nXEND\n");
  std::vector<std::string> recs = header_records(out);
  // One reflection has Fo below 1.0.
  EXPECT_EQ(record(recs, "NCOL").substr(0, 43), "NCOL            3         1089            0");
  EXPECT_EQ(record(recs, "SORT").substr(0, 29), "SORT    1    2    3    0    0");
  EXPECT_EQ(record(recs, "VALM"), "VALM NAN" + std::string(72, ' '));
  EXPECT_EQ(record(recs, "TITLE"), "TITLE MTZ data is written from Tolvek" + std::string(43, '\0'));
  EXPECT_EQ(record(recs, "NDIF").substr(0, 15), "NDIF          1");
  EXPECT_EQ(record(recs, "SYMINF").substr(0, 64), std::string("SYMINF   2   2 P     4 ") +
                                                      std::string(23, ' ') + "'P1211' " +
                                                      std::string(7, ' ') + "PG2");
  EXPECT_EQ(record(recs, "PROJECT").substr(0, 23), "PROJECT      0 HKL_base");
  EXPECT_EQ(record(recs, "COLUMN H ").substr(38, 1), "H");
  EXPECT_EQ(record(recs, "MTZENDOFHEADERS").substr(0, 16), "MTZENDOFHEADERS ");
  EXPECT_EQ(recs.back().substr(0, 15), "MTZENDOFHEADERS");

  // Fo and a sigma that is not there: the warning, and the SORT ends 4 0.
  const std::string said = warned([&] {
    run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nWRIT refl mtz file " + out +
                " coid FOBS SIGF TEST\nXEND\n");
  });
  EXPECT_NE(
      said.find("Warning: need to write out sigma(Fo), which has not been set up yet, ignored.\n"),
      std::string::npos);
  recs = header_records(out);
  EXPECT_EQ(record(recs, "SORT").substr(0, 29), "SORT    1    2    3    4    0");
  // TEST without a free set or a flag column: all 1, limits 1 and 1.
  EXPECT_EQ(record(recs, "COLUMN FreeR_flag").substr(0, 76),
            "COLUMN FreeR_flag" + std::string(21, ' ') + "I          1.0000          1.0000    0");
  std::remove(out.c_str());
}

TEST_F(EngineTest, MapCoefficientColumnsFromTheMap) {
  const std::string out = temp_path("map.mtz");
  run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n" + kPhaser + "\nXEND\n");
  const int n = tq_get_tqrefdata()->nrefl;
  tqmap* m = tq_get_tqmap();
  m->FA = static_cast<double*>(xmalloc(sizeof(double) * n, "test_fa"));
  m->FB = static_cast<double*>(xmalloc(sizeof(double) * n, "test_fb"));
  m->FOM = static_cast<double*>(xmalloc(sizeof(double) * n, "test_fom"));
  for (int i = 0; i < n; ++i) {
    m->FA[i] = 10.0 + i;
    m->FB[i] = i % 360;
    m->FOM[i] = 0.5;
  }
  m->ncoef = n;
  run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nWRIT refl mtz file " + out +
              " coid MAP_COEFF=FWT MAP_FOM=WFOM\nXEND\n");
  const std::vector<std::string> recs = header_records(out);
  EXPECT_EQ(record(recs, "NCOL").substr(0, 43), "NCOL            6         1090            0");
  EXPECT_EQ(record(recs, "COLUMN FWT_AMPLI").substr(38, 1), "F");
  EXPECT_EQ(record(recs, "COLUMN FWT_PHASE").substr(38, 1), "P");
  EXPECT_EQ(record(recs, "COLUMN WFOM").substr(38, 1), "W");
  // The rows hold the map's values in column order H K L WFOM FWT_AMPLI FWT_PHASE.
  const std::vector<unsigned char> b = read_bytes(out);
  float row[6];
  std::memcpy(row, &b[80 + 4 * 6 * 7], sizeof row);
  EXPECT_EQ(row[3], 0.5f);
  EXPECT_EQ(row[4], 17.0f);
  EXPECT_EQ(row[5], 7.0f);
  std::remove(out.c_str());
}

}  // namespace
