// Rigid-body fitting against numpy least-squares superpositions, domain paths
// and the morph frames on a hinge pair with a known motion.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Diff.hpp"
#include "Fit.hpp"
#include "PDB.hpp"
#include "keep.hpp"
#include "PSF.hpp"
#include "Vector.hpp"

namespace fs = std::filesystem;

namespace {

float Fit(const StructureRecord* fixed, const StructureRecord* moving, int selector,
          const DomainAnalysis* da = nullptr, const ReferenceConnectivity* rc = nullptr) {
  FitSelection(da, rc, fixed, moving, selector);
  FitStart();
  FitSearch();
  return FitRMSD();
}

struct Frame {
  std::vector<std::string> records;  // ATOM/HETATM lines
  std::vector<float> xyz;
  int ter = 0;
  int conect = 0;
};

// Splits morph output into models (or one frame for a MODEL-less file).
std::vector<Frame> ReadFrames(const std::string& path) {
  std::ifstream in(path);
  std::vector<Frame> frames;
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.rfind("MODEL", 0) == 0) {
      frames.emplace_back();
      open = true;
      continue;
    }
    if (!open) {
      frames.emplace_back();
      open = true;
    }
    Frame& f = frames.back();
    if (line.rfind("ATOM", 0) == 0 || line.rfind("HETATM", 0) == 0) {
      f.records.push_back(line);
      for (int k = 0; k < 3; ++k) f.xyz.push_back(std::stof(line.substr(30 + 8 * k, 8)));
    } else if (line == "TER") {
      ++f.ter;
    } else if (line.rfind("CONECT", 0) == 0) {
      ++f.conect;
    } else if (line == "ENDMDL") {
      open = false;
    }
  }
  return frames;
}

float MaxDeviation(const Frame& f, const StructureRecord* s) {
  float worst = 0.0f;
  for (int a = 0; a < s->atom_count(); ++a) {
    const float* p = &s->atoms[a].x;
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(f.xyz[3 * a + k] - p[k]));
  }
  return worst;
}

StructureRecord* FromFrame(const StructureRecord* like, const Frame& f) {
  auto* s = Keep(new StructureRecord(*like));
  for (int a = 0; a < s->atom_count(); ++a) {
    s->atoms[a].x = f.xyz[3 * a];
    s->atoms[a].y = f.xyz[3 * a + 1];
    s->atoms[a].z = f.xyz[3 * a + 2];
  }
  return s;
}

fs::path TempDir(const std::string& tag) {
  fs::path d =
      fs::temp_directory_path() / ("tessant_fit_" + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The hinge pair as loaded, connected and split into the two rigid halves
// the generator made (bonds of residues up to the hinge, and the rest).
struct Hinge {
  StructureRecord* a;
  StructureRecord* b;
  ReferenceConnectivity* rc;
  DomainAnalysis* da;
  int hinge = 0;
  float angle = 0;
};

Hinge MakeHinge() {
  Hinge h;
  h.a = ReadFile(DataPath("hinge_a.pdb"));
  h.b = ReadFile(DataPath("hinge_b.pdb"));
  std::ifstream info(DataPath("hinge_info.txt"));
  std::string key;
  while (info >> key) {
    if (key == "hinge")
      info >> h.hinge;
    else if (key == "angle")
      info >> h.angle;
    else
      std::getline(info, key);
  }
  StructureRecord* t[2] = {h.a, h.b};
  testing::internal::CaptureStderr();
  h.rc = Keep(PSFConnect(t, 0, 2, 0.4f, 3.2f));
  std::vector<int> labels(h.rc->bond_count());
  for (int k = 0; k < h.rc->bond_count(); ++k) {
    const AtomPair& b = h.rc->bonds[k];
    labels[k] = std::max(h.a->atoms[b.first].resi, h.a->atoms[b.second].resi) > h.hinge ? 1 : 0;
  }
  h.da = Keep(DiffDomainsFromLabels(h.rc, h.a, labels));
  testing::internal::GetCapturedStderr();
  return h;
}

float RotationAngleDeg(const float* r) {
  double c = (r[0] + r[4] + r[8] - 1.0) / 2.0;
  c = std::max(-1.0, std::min(1.0, c));
  return static_cast<float>(std::acos(c) * 180.0 / M_PI);
}

}  // namespace

TEST(Fit, AgreesWithNumpyLeastSquares) {
  std::ifstream in(DataPath("kabsch_expected.txt"));
  std::string fa, fb, sel;
  double expected;
  int n = 0;
  while (in >> fa >> fb >> sel >> expected) {
    StructureRecord* a = ReadFile(DataPath(fa));
    StructureRecord* b = ReadFile(DataPath(fb));
    float r = Fit(a, b, sel == "all" ? kFitAllAtoms : kFitAlphaCarbons);
    EXPECT_NEAR(r, expected, 1e-4) << fa << " " << fb << " " << sel;
    // The search is the fixed schedule of rotation and translation sweeps.
    EXPECT_EQ(FitLastSweeps(), 120);
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(Fit, RigidCopiesAndSelections) {
  StructureRecord* a = ReadFile(DataPath("hinge_a.pdb"));
  StructureRecord moved(*a);
  float r[9];
  const float axis[3] = {0.2f, 0.9f, -0.4f};
  AxisAngleToMatrix(r, axis, 7.0f);
  RigidTransform t{};
  std::copy(r, r + 9, t.rotation);
  for (AtomRecord& at : moved.atoms) {
    float p[3] = {at.x, at.y, at.z}, q[3];
    TransformPoint(&t, p, q);
    at.x = q[0] + 2.5f;
    at.y = q[1] - 1.0f;
    at.z = q[2] + 3.0f;
  }
  EXPECT_LT(Fit(a, &moved, kFitAllAtoms), 1e-3f);
  // Identical structures: the start transform already superimposes them.
  EXPECT_LT(Fit(a, a, kFitAllAtoms), 1e-5f);
  int cas = 0;
  for (const AtomRecord& at : a->atoms) cas += std::string(at.name) == "CA";
  FitSelection(nullptr, nullptr, a, a, kFitAlphaCarbons);
  EXPECT_EQ(FitSelectedCount(), cas);
  FitSelection(nullptr, nullptr, a, a, -3);
  EXPECT_EQ(FitSelectedCount(), 0);
  EXPECT_EQ(FitTrialRMSD(FitTransform()), 0.0f);
}

TEST(FitDeath, BadSelectionsAreFatal) {
  StructureRecord* a =
      ReadText("ATOM      1  N   GLY A   1       1.000   2.000   3.000  1.00 10.00\n");
  StructureRecord* b = ReadText(
      "ATOM      1  N   GLY A   1       1.000   2.000   3.000  1.00 10.00\n"
      "ATOM      2  CA  GLY A   1       2.000   2.000   3.000  1.00 10.00\n");
  StructureRecord* c =
      ReadText("ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00 10.00\n");
  EXPECT_EXIT(Fit(a, a, kFitAlphaCarbons), testing::ExitedWithCode(1),
              "FitStart-ERR: no atoms selected");
  EXPECT_EXIT(Fit(a, b, kFitAllAtoms), testing::ExitedWithCode(1),
              "FitSelection-ERR: mismatched atoms");
  EXPECT_EXIT(Fit(a, c, kFitAllAtoms), testing::ExitedWithCode(1),
              "FitSelection-ERR: mismatched atoms");
  EXPECT_EXIT(Fit(a, a, 0), testing::ExitedWithCode(1),
              "FitSelection-ERR: domain analysis missing");
  Hinge h = MakeHinge();
  EXPECT_EXIT(Fit(h.a, h.b, 2, h.da, h.rc), testing::ExitedWithCode(1),
              "domain 3 does not exist \\(2 domains\\)");
}

TEST(DomainPaths, HingeHalvesTurnByTheKnownAngle) {
  Hinge h = MakeHinge();
  ASSERT_EQ(h.da->domain_count, 2);
  EXPECT_EQ(h.da->bond_contact_at(0, 1), 1);
  EXPECT_EQ(h.da->variant_only[0], 0);
  // The junction is the peptide bond at the hinge.
  for (int a = 0; a < h.a->atom_count(); ++a) {
    if (h.da->junction_atom[a]) {
      EXPECT_TRUE(h.a->atoms[a].resi == h.hinge || h.a->atoms[a].resi == h.hinge + 1);
    }
  }

  std::vector<DomainPath> paths;
  std::vector<int> order;
  std::vector<MorphAtom> atoms;
  testing::internal::CaptureStderr();
  PlanDomainPaths(h.da, h.rc, h.a, h.b, {}, 10, &paths, &order, &atoms);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(paths.size(), 2u);
  // Relative rotation of the halves is the generator's hinge angle.
  float rel[9];
  const float* r0 = paths[0].transform.rotation;
  const float* r1 = paths[1].transform.rotation;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += static_cast<double>(r0[3 * k + i]) * r1[3 * k + j];
      rel[3 * i + j] = static_cast<float>(s);
    }
  EXPECT_NEAR(RotationAngleDeg(rel), h.angle, 0.05);
  // Each half's own path rotation is the fitted one (sense chosen the short way).
  for (const DomainPath& p : paths) {
    EXPECT_NEAR(std::fabs(p.angle), RotationAngleDeg(p.transform.rotation), 0.05);
    EXPECT_LE(std::fabs(p.angle), 180.0f);
  }
  // The path ends are the fitted transform applied to the domain.
  for (int i = 0; i < 2; ++i) {
    RigidTransform f1;
    PathForward(&paths[i], 1.0f, &f1);
    for (int b = h.da->first_bond[i]; b != -1; b = h.da->next_bond[b]) {
      int a = h.rc->bonds[b].first;
      float p[3];
      TransformPoint(&f1, &h.a->atoms[a].x, p);
      EXPECT_LT(Distance3f(p, &h.b->atoms[a].x), 0.01) << "domain " << i << " atom " << a;
    }
  }
  EXPECT_EQ(order[0], 0);
  for (const MorphAtom& m : atoms) EXPECT_EQ(m.in_domain, 1);
  // Without refinement every offset stays zero.
  testing::internal::CaptureStderr();
  PlanDomainPaths(h.da, h.rc, h.a, h.b, {1}, 0, &paths, &order, &atoms);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" reversing rotation of domain 2\n"), std::string::npos);
  for (const DomainPath& p : paths)
    for (float o : p.offset) EXPECT_EQ(o, 0.0f);
}

TEST(Morph, HingeFramesEndOnTheInputsAndStayRigid) {
  Hinge h = MakeHinge();
  fs::path dir = TempDir("hinge");
  std::string out = (dir / "morph.pdb").string();
  testing::internal::CaptureStderr();
  WriteInterpolation(h.da, h.rc, h.a, h.b, "", out, 7, {}, 0.5f, 0.02f, 10, 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" Write: writing interpolation file " + out + "\n"), std::string::npos);
  EXPECT_NE(log.find(" Write: writing step 7 of 7...\n"), std::string::npos);
  EXPECT_EQ(log.find("NOTE"), std::string::npos);
  std::vector<Frame> frames = ReadFrames(out);
  ASSERT_EQ(frames.size(), 7u);
  for (const Frame& f : frames) ASSERT_EQ(f.records.size(), static_cast<size_t>(h.a->atom_count()));
  EXPECT_LE(MaxDeviation(frames.front(), h.a), 1e-3f);
  EXPECT_LE(MaxDeviation(frames.back(), h.b), 1e-3f);
  // Every domain stays a rigid body in every frame, and every bond keeps its
  // length within the relaxation's tolerance.
  for (size_t s = 1; s + 1 < frames.size(); ++s) {
    StructureRecord* fr = FromFrame(h.a, frames[s]);
    for (int d = 0; d < 2; ++d)
      EXPECT_LT(Fit(h.a, fr, d, h.da, h.rc), 0.05f) << "frame " << s << " domain " << d;
    for (const AtomPair& b : h.rc->bonds) {
      double l0 = Distance3f(&h.a->atoms[b.first].x, &h.a->atoms[b.second].x);
      double l = Distance3f(&fr->atoms[b.first].x, &fr->atoms[b.second].x);
      EXPECT_NEAR(l, l0, 0.02 * l0 + 2e-3) << "frame " << s;
    }
  }
  // Occupancy carries ln(weight): atoms placed by domains are above zero.
  EXPECT_NE(frames[3].records[0].substr(54, 6), "  0.00");
}

TEST(Morph, FrameCountsDestinationsAndRecords) {
  // A tiny chain whose residue numbers jump (1, 2, 4): a TER line before 4.
  const std::string text =
      "ATOM      1  N   GLY A   1       0.000   0.000   0.000  1.00 10.00\n"
      "ATOM      2  CA  GLY A   1       1.450   0.000   0.000  1.00 10.00\n"
      "ATOM      3  C   GLY A   1       2.000   1.400   0.000  1.00 10.00\n"
      "ATOM      4  N   GLY A   2       3.300   1.600   0.000  1.00 10.00\n"
      "ATOM      5  CA  GLY A   2       3.900   2.900   0.000  1.00 10.00\n"
      "ATOM      6  N   GLY A   4       9.000   9.000   9.000  1.00 30.00\n";
  StructureRecord* a = ReadText(text);
  StructureRecord* b = ReadText(text);
  for (AtomRecord& at : b->atoms) at.x += 4.0f;
  b->atoms[5].b = 50.0f;
  StructureRecord* t[2] = {a, b};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* rc = Keep(PSFConnect(t, 0, 2, 0.4f, 3.2f));
  DomainAnalysis* da = Keep(DiffSingleDomain(rc, a));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc->bond_count(), 4);
  fs::path dir = TempDir("frames");

  struct {
    int steps;
    size_t frames;
  } counts[] = {{0, 2}, {1, 2}, {2, 2}, {5, 5}};
  for (const auto& c : counts) {
    std::string out = (dir / ("n" + std::to_string(c.steps) + ".pdb")).string();
    testing::internal::CaptureStderr();
    WriteInterpolation(da, rc, a, b, "", out, c.steps, {}, 0.5f, 0.02f, 10, 0);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<Frame> f = ReadFrames(out);
    ASSERT_EQ(f.size(), c.frames) << c.steps;
    EXPECT_LE(MaxDeviation(f.front(), a), 1e-3f);
    EXPECT_LE(MaxDeviation(f.back(), b), 1e-3f);
    EXPECT_EQ(f[0].ter, 1);
    // The unbonded atom moves on the straight line, is listed, and has 0.00
    // occupancy; its B-factor is blended.
    EXPECT_NE(log.find("  NOTE: 1 atoms were interpolated linearly. They are:\n   GLY-4A-N\n"),
              std::string::npos);
    EXPECT_EQ(f.back().records[5].substr(54, 12), "  0.00 50.00");
    if (c.frames == 5) {
      EXPECT_NEAR(f[2].xyz[15], 11.0f, 1e-3);
      EXPECT_EQ(f[2].records[5].substr(60, 6), " 40.00");
    }
  }

  // A prefix writes one file per frame without MODEL lines; with an output
  // name as well, no empty output file is left behind.
  std::string prefix = (dir / "m").string();
  std::string unused = (dir / "unused.pdb").string();
  testing::internal::CaptureStderr();
  WriteInterpolation(da, rc, a, b, prefix, unused, 3, {}, 0.5f, 0.02f, 10, 1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(unused));
  for (int s = 1; s <= 3; ++s) {
    char name[32];
    std::snprintf(name, sizeof name, "m.%03d.pdb", s);
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find("MODEL"), std::string::npos);
    // CONECT records follow the atoms, which keep the ATOM records they were read with.
    EXPECT_EQ(ss.str().rfind("ATOM      1  N   GLY A   1", 0), 0u) << ss.str();
    std::vector<Frame> f = ReadFrames((dir / name).string());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].conect, 4);
  }

  // Standard output: MODEL ... ENDMDL pairs.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  WriteInterpolation(da, rc, a, b, "", "", 3, {}, 0.5f, 0.02f, 10, 0);
  testing::internal::GetCapturedStderr();
  std::string text_out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text_out.rfind("MODEL        1\nATOM      1  N   GLY A   1", 0), 0u);
  EXPECT_NE(text_out.find("ENDMDL\nMODEL        3\n"), std::string::npos);

  // Ranges and missing records are refused before anything is written.
  EXPECT_EXIT(WriteInterpolation(da, rc, a, b, "", "", 3, {1}, 0.5f, 0.02f, 10, 0),
              testing::ExitedWithCode(1), "reverse: domain 2 does not exist \\(1 domains\\)");
  EXPECT_EXIT(WriteInterpolation(nullptr, rc, a, b, "", "", 3, {}, 0.5f, 0.02f, 10, 0),
              testing::ExitedWithCode(1), "domain analysis missing");
  // The frame count has a bound: 10000 frames are allowed, one more is not,
  // and nothing is written then.
  const std::string many = (dir / "many.pdb").string();
  EXPECT_EXIT(WriteInterpolation(da, rc, a, b, "", many, 10001, {}, 0.5f, 0.02f, 10, 0),
              testing::ExitedWithCode(1),
              "WriteInterpolation-ERR: steps 10001 out of range \\(at most 10000 frames\\)");
  EXPECT_FALSE(fs::exists(many));
  testing::internal::CaptureStderr();
  WriteInterpolation(da, rc, a, b, "", many, 10000, {}, 0.5f, 0.02f, 0, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFrames(many).size(), 10000u);
  EXPECT_EXIT(WriteInterpolation(da, rc, a, b, "", (dir / "no" / "such" / "dir.pdb").string(), 3,
                                 {}, 0.5f, 0.02f, 10, 0),
              testing::ExitedWithCode(1),
              "FILE-ERR: unable to open file .*dir.pdb for writing: the folder .*/no/such does not "
              "exist. Exiting");
}

TEST(WriteFits, ReportListsDomainsByTheLimits) {
  Hinge h = MakeHinge();
  // Three domains: residues up to 20, 21 to the hinge, and the moving half.
  std::vector<int> labels(h.rc->bond_count());
  for (int k = 0; k < h.rc->bond_count(); ++k) {
    int r = std::max(h.a->atoms[h.rc->bonds[k].first].resi, h.a->atoms[h.rc->bonds[k].second].resi);
    labels[k] = r > h.hinge ? 0 : r > 20 ? 1 : 2;
  }
  DomainAnalysis* da = Keep(DiffDomainsFromLabels(h.rc, h.a, labels));
  ASSERT_EQ(da->domain_count, 3);
  struct {
    int min_size, max_domains;
    const char* header;
  } cases[] = {
      {0, 30, "|    1    2    3 \n"},
      {0, 2, "|    1    2 \n"},
      {da->domain_size[1], -1, "|    1    2 \n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    WriteFits(da, h.rc, h.a, h.b, c.min_size, c.max_domains);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Overall Fit    = 4.10 " + std::string(c.header)), std::string::npos) << out;
    // The diagonal is five blanks; the rotation table lists every domain.
    EXPECT_NE(out.find("Domain   1 Fit = 0.00 |      "), std::string::npos) << out;
    EXPECT_NE(out.find("\n    3   0.00 ("), std::string::npos) << out;
  }
  // Both parts of the fixed half turn by the generator's 20-degree move of
  // the whole model; the moving half turns further.
  testing::internal::CaptureStderr();
  WriteFits(da, h.rc, h.a, h.b, 0, -1);
  std::string out = testing::internal::GetCapturedStderr();
  std::size_t at =
      out.find("Domain  RMSD         Axis         Angle      Translation     Distance\n");
  ASSERT_NE(at, std::string::npos);
  std::istringstream rows(out.substr(at));
  std::string line;
  std::getline(rows, line);
  float angle[3] = {0, 0, 0};
  for (int d = 0; d < 3 && std::getline(rows, line); ++d) {
    int n;
    float rmsd, x, y, z;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %f (%f,%f,%f) %f", &n, &rmsd, &x, &y, &z, &angle[d]), 6)
        << line;
    EXPECT_EQ(n, d + 1);
  }
  EXPECT_NEAR(std::fabs(angle[1]), 20.0f, 0.02f);
  EXPECT_NEAR(std::fabs(angle[2]), 20.0f, 0.02f);
  EXPECT_GT(std::fabs(std::fabs(angle[0]) - 20.0f), 5.0f);
}

TEST(DomainPaths, OptionRoundsAreBounded) {
  // Many small domains of two NMR models: the path options change at least
  // once, so a bound of one round is reached, reported, and the best set of
  // options met is kept; the paths still end on the end structure.
  StructureRecord* a = ReadFile(DataPath("1adz_m01.pdb"));
  StructureRecord* b = ReadFile(DataPath("1adz_m02.pdb"));
  StructureRecord* t[2] = {a, b};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* rc = Keep(PSFConnect(t, 0, 2, 0.4f, 3.2f));
  ComparisonMatrix* cm = Keep(DiffCompare(2, t, rc));
  DomainAnalysis* da =
      Keep(DiffAnalyze(cm, rc, a, 0.25f, 25.0f, 25.0f, 2.0f, 60.0f, 300.0f, 1.5f, 20, 500.0f));
  std::vector<DomainPath> paths;
  std::vector<int> order;
  std::vector<MorphAtom> atoms;
  PlanDomainPaths(da, rc, a, b, {}, 1, &paths, &order, &atoms, 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" Write: path options still changing after 1 rounds; using the best set of "
                     "options met\n"),
            std::string::npos);
  for (int i = 0; i < da->domain_count; ++i) {
    RigidTransform f1;
    PathForward(&paths[i], 1.0f, &f1);
    const AtomPair& bond = rc->bonds[da->first_bond[i]];
    float p[3];
    TransformPoint(&f1, &a->atoms[bond.first].x, p);
    // The domain's own fit leaves at most its fit RMSD between path end and atom.
    EXPECT_LT(Distance3f(p, &b->atoms[bond.first].x), 3.0) << "domain " << i;
    EXPECT_TRUE(std::isfinite(paths[i].angle) && std::isfinite(paths[i].pivot[0]));
  }
  // Without the bound the same plan settles by itself.
  testing::internal::CaptureStderr();
  PlanDomainPaths(da, rc, a, b, {}, 1, &paths, &order, &atoms);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("still changing"), std::string::npos);
}

TEST(Morph, HalfTurnOfASideChainKeepsTheEndFrames) {
  // The ring of TYR 32 turned about its CA-CB axis by half a turn (and just
  // short of it): the side chain's path pivot sits on the chord's midpoint,
  // yet the first and last frames must still be the two inputs.
  for (double degrees : {180.0, 179.97}) {
    StructureRecord* a = ReadFile(DataPath("hinge_a.pdb"));
    StructureRecord* b = Keep(new StructureRecord(*a));
    auto side_chain = [](const AtomRecord& at) {
      return at.resi == 32 && std::string(at.name) != "N" && std::string(at.name) != "CA" &&
             std::string(at.name) != "C" && std::string(at.name) != "O";
    };
    const AtomRecord *ca = nullptr, *cb = nullptr;
    for (const AtomRecord& at : a->atoms)
      if (at.resi == 32 && std::string(at.name) == "CA")
        ca = &at;
      else if (at.resi == 32 && std::string(at.name) == "CB")
        cb = &at;
    ASSERT_TRUE(ca && cb);
    double u[3] = {cb->x - ca->x, cb->y - ca->y, cb->z - ca->z};
    double len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& c : u) c /= len;
    const double th = degrees * M_PI / 180.0, cs = std::cos(th), sn = std::sin(th);
    int moved = 0;
    for (AtomRecord& at : b->atoms) {
      if (!side_chain(at)) continue;
      double p[3] = {at.x - cb->x, at.y - cb->y, at.z - cb->z};
      double d = p[0] * u[0] + p[1] * u[1] + p[2] * u[2];
      double x[3] = {u[1] * p[2] - u[2] * p[1], u[2] * p[0] - u[0] * p[2],
                     u[0] * p[1] - u[1] * p[0]};
      double q[3];
      for (int k = 0; k < 3; ++k) q[k] = p[k] * cs + x[k] * sn + u[k] * d * (1 - cs);
      at.x = static_cast<float>(q[0] + cb->x);
      at.y = static_cast<float>(q[1] + cb->y);
      at.z = static_cast<float>(q[2] + cb->z);
      ++moved;
    }
    ASSERT_EQ(moved, 8);  // CB and the seven ring atoms
    StructureRecord* t[2] = {a, b};
    testing::internal::CaptureStderr();
    ReferenceConnectivity* rc = Keep(PSFConnect(t, 0, 2, 0.4f, 3.2f));
    std::vector<int> labels(rc->bond_count());
    for (int k = 0; k < rc->bond_count(); ++k)
      labels[k] =
          side_chain(a->atoms[rc->bonds[k].first]) && side_chain(a->atoms[rc->bonds[k].second]);
    DomainAnalysis* da = Keep(DiffDomainsFromLabels(rc, a, labels));
    std::string out = (TempDir("halfturn") / "m.pdb").string();
    WriteInterpolation(da, rc, a, b, "", out, 5, {}, 0.5f, 0.02f, 10, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(da->domain_count, 2);
    std::vector<Frame> frames = ReadFrames(out);
    ASSERT_EQ(frames.size(), 5u);
    // The end frames print the inputs' coordinates as the PDB writer does.
    for (auto [frame, input] : {std::pair{&frames.front(), a}, std::pair{&frames.back(), b}}) {
      for (int i = 0; i < input->atom_count(); ++i) {
        const AtomRecord& at = input->atoms[i];
        char xyz[32];
        std::snprintf(xyz, sizeof xyz, "%8.3f%8.3f%8.3f", at.x, at.y, at.z);
        EXPECT_EQ(frame->records[i].substr(30, 24), xyz) << degrees << " atom " << i;
      }
    }
    // On the way the ring stays a ring: its bonds keep their lengths.
    for (size_t s = 1; s + 1 < frames.size(); ++s) {
      StructureRecord* fr = FromFrame(a, frames[s]);
      for (const AtomPair& bd : rc->bonds) {
        double l0 = Distance3f(&a->atoms[bd.first].x, &a->atoms[bd.second].x);
        double l = Distance3f(&fr->atoms[bd.first].x, &fr->atoms[bd.second].x);
        EXPECT_NEAR(l, l0, 0.02 * l0 + 2e-3) << degrees << " frame " << s;
      }
    }
  }
}
