// Helpers the reflection tests share beyond those of engine_test_util.hpp
// (engine fixture, fatal checks): script runs, fixture paths, corrupt-file
// tables and the reference tables written by the generators in tools/.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

// Fatal paths of the reflection code, in the engine-wide form of the check.
#define REFL_EXPECT_FATAL(statement, regex) EXPECT_FATAL(statement, regex)

inline std::string data_path(const std::string& rel) {
  return std::string(TEST_DATA_DIR) + "/" + rel;
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/refl_" + std::to_string(getpid()) + "_" + name;
}

// A new empty folder under the temporary folder; its path.
inline std::string temp_folder(const std::string& name) {
  const std::string dir = temp_path(name);
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// Names in a folder other than "." and "..".
inline std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Makes every write past `bytes` of a file fail (EFBIG) in this process: a
// device that fills up in the middle of a write.
inline void limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

// A small text file under the temporary folder; its path.
inline std::string write_text(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

// Output of a command; `status` gets its exit status (77: gemmi missing).
inline std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A corrupt file: its name, its text and what the reader must stop with.
struct bad_file {
  const char* name;
  const char* text;
  const char* message;
};

// Each bad file, written with the extension `ext` and read into a fresh
// record by the text reader `read` (told no format), must stop the run with
// its message.
template <class T>
void expect_read_fails(const std::vector<bad_file>& cases, const char* ext, T* (*alloc)(),
                       int (*read)(const char*, T*, const tq_told_format*)) {
  for (const bad_file& b : cases) {
    SCOPED_TRACE(b.name);
    const std::string p = write_text(std::string(b.name) + ext, b.text);
    REFL_EXPECT_FATAL(read(p.c_str(), alloc(), nullptr), b.message);
    std::remove(p.c_str());
  }
}

inline void run_section(const std::string& text) {
  tq_run_section_job(std::string_view(text));
}

// A reference table of tools/gen_refl_reference.py.
struct refl_reference {
  std::map<std::string, std::string> keys;
  std::vector<std::string> columns;
  std::vector<double> sums;
  std::vector<std::pair<int, std::vector<double>>> rows;

  explicit refl_reference(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ss(line);
      std::string key;
      ss >> key;
      if (key == "columns") {
        for (std::string w; ss >> w;) columns.push_back(w);
      } else if (key == "sum") {
        for (double v; ss >> v;) sums.push_back(v);
      } else if (key == "row") {
        int r;
        ss >> r;
        std::vector<double> v;
        for (double x; ss >> x;) v.push_back(x);
        rows.emplace_back(r, v);
      } else {
        std::string rest;
        std::getline(ss, rest);
        keys[key] = rest.substr(rest.find_first_not_of(' '));
      }
    }
  }
  std::string get(const std::string& k) const { return keys.count(k) ? keys.at(k) : std::string(); }
};

// Value of column `id` of reflection i of a built record, as a double.
inline double refl_value(tqrefdata* rd, int id, int i) {
  float* f = nullptr;
  int* n = nullptr;
  short* s = nullptr;
  float* f2 = nullptr;
  tq_get_coid_array(rd, id, &f, &n, &s, &f2);
  if (n) return n[i];
  if (s) return s[i];
  if (f) return f[i];
  ADD_FAILURE() << "column " << id << " not built";
  return 0.0;
}

// An engine block of n copies of `value` under `tag`, for tables a test fills.
template <class T>
T* block(int n, T value, const char* tag) {
  T* p = static_cast<T*>(xmalloc(sizeof(T) * static_cast<std::size_t>(n), tag));
  for (int i = 0; i < n; ++i) p[i] = value;
  return p;
}

// One model partition whose structure factor for reflection i has amplitude
// amp(i) at phase(i) radians; its scale is switched on with k 1 and B 0 (made
// once per engine), and the target's scale weight is 1.
template <class Amp, class Phase>
void set_one_partition_model(Amp amp, Phase phase) {
  tqrefdata* rd = tq_get_tqrefdata();
  const int n = rd->nrefl;
  tqstructfact* sf = tq_get_tqstructfact();
  for (tqsftable* t : {&sf->a_raw, &sf->b_raw}) {
    tq_free_sftable(t);
    t->rows = block<double*>(1, nullptr, "test_sft");
    t->rows[0] = block<double>(n, 0.0, "test_sfr");
    t->ntable = 1;
    t->nrefl = n;
  }
  for (int i = 0; i < n; ++i) {
    sf->a_raw.rows[0][i] = amp(i) * std::cos(phase(i));
    sf->b_raw.rows[0][i] = amp(i) * std::sin(phase(i));
  }
  tq_get_tqsyspart()->npart = 1;
  tqscale* sc = tq_get_tqscale();
  if (!sc->need_part_k_scale) {
    sc->need_part_k_scale = block<int>(1, 1, "test_sc");
    sc->need_part_b_scale = block<int>(1, 1, "test_sc");
    sc->part_k = block<double>(1, 1.0, "test_sc");
    sc->part_b = block<double>(1, 0.0, "test_sc");
    sc->npart = 1;
  }
  tq_get_tqtargetfunc()->sw = 1.0;
}
