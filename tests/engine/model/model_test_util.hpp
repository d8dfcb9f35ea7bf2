// Helpers of the atom-model tests: fixture paths, model tables into the
// engine, scripted sections, gemmi's reference summaries, and form-factor
// files of a test's own under a private data folder.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "crystal/fft.hpp"
#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"

inline std::string model_data(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/model/" + name;
}

// Reads a model table into the engine's input model (the test fails on a
// table it cannot read).
inline void load_table(const std::string& path) {
  model_table t;
  std::string error;
  ASSERT_TRUE(read_model_table(path, t, error)) << error;
  add_model_table(t);
}

// One block ("hydrogens no" / "hydrogens yes") of a .ref file written by
// tools/gen_model_table.py.
struct model_ref {
  std::map<std::string, double> value;
  struct atom {
    int index;
    double x, y, z, occ;
    int z_number;
    std::vector<double> bu;  // B, or six U terms
  };
  std::vector<atom> atoms;
};

inline model_ref read_model_ref(const std::string& path, bool hydrogens) {
  std::ifstream in(path);
  model_ref r;
  std::string line;
  bool in_block = false;
  const std::string want = hydrogens ? "yes" : "no";
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string key;
    w >> key;
    if (key == "hydrogens") {
      std::string v;
      w >> v;
      in_block = v == want;
      continue;
    }
    if (key == "model_atoms" || key == "pieces") {
      double v;
      w >> v;
      r.value[key] = v;
      continue;
    }
    if (!in_block || key.empty() || key[0] == '#' || key == "end") continue;
    if (key == "atom") {
      model_ref::atom a;
      w >> a.index >> a.x >> a.y >> a.z >> a.occ >> a.z_number;
      for (double v; w >> v;) a.bu.push_back(v);
      r.atoms.push_back(a);
    } else {
      double v;
      w >> v;
      r.value[key] = v;
    }
  }
  return r;
}

// A private data folder holding form-factor files of the test's own; the
// engine finds them through VEYLA_DATA, which the destructor puts back.
class form_factor_files {
 public:
  explicit form_factor_files(const std::string& tag) {
    dir_ = std::string(::testing::TempDir()) + "/ff_" + tag + "_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0755);
    mkdir((dir_ + "/xray").c_str(), 0755);
    const char* old = std::getenv("VEYLA_DATA");
    old_ = old ? old : "";
    setenv("VEYLA_DATA", dir_.c_str(), 1);
  }
  ~form_factor_files() { setenv("VEYLA_DATA", old_.c_str(), 1); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
  }
  std::string path(const std::string& name) const { return dir_ + "/xray/" + name; }

 private:
  std::string dir_;
  std::string old_;
};

// The atom count, coordinates and the like of the current atom system.
inline molsys* ms() {
  return tq_get_molsys();
}

// Fills every work grid the FFT record holds with NaN, as another user of
// the grids could leave them: whatever reads a value it did not write shows.
inline void poison_fft_work_grids() {
  tqfft* f = tq_get_tqfft();
  for (int k = 0; k < TQ_FFT_NWORK; ++k)
    if (f->work[k]) {
      const long n = static_cast<long>(f->work_n[k][0]) * f->work_n[k][1] * f->work_n[k][2];
      std::fill(f->work[k][0][0], f->work[k][0][0] + n, std::nan(""));
    }
}
