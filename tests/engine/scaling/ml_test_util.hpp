// A synthetic likelihood data set placed straight into the engine's records:
// reflections with |s|, centric flags, multiplicities, Fo and sigma, every
// reflection in the work set, and npart model partitions in a_raw/b_raw (and
// a_scaled/b_scaled, the same values).
#pragma once

#include <cmath>
#include <random>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

namespace mltest {

template <class T>
T* block(int n, T value, const char* tag) {
  T* p = static_cast<T*>(xmalloc(sizeof(T) * static_cast<std::size_t>(n), tag));
  for (int i = 0; i < n; ++i) p[i] = value;
  return p;
}

inline void set_table(tqsftable* t, int npart, int n) {
  tq_free_sftable(t);
  t->rows = block<double*>(npart, nullptr, "mlt_sft");
  for (int p = 0; p < npart; ++p) t->rows[p] = block<double>(n, 0.0, "mlt_sfr");
  t->ntable = npart;
  t->nrefl = n;
}

struct data_options {
  int n = 300;
  int npart = 1;
  unsigned seed = 7;
  bool weights = false;
  double smin = 0.05, smax = 0.6;
};

// Fo is drawn around the summed partitions with a spread of 30%, so the
// targets are away from their minimum and every derivative is sizeable.
inline void make_data(const data_options& o) {
  tqrefdata* rd = tq_get_tqrefdata();
  tq_release_tqrefdata_arrays(rd);
  const int n = o.n;
  rd->nrefl = n;
  rd->FOBS = block<float>(n, 0.0f, "mlt_fo");
  rd->SIGF = block<float>(n, 0.0f, "mlt_sig");
  rd->centric = block<short>(n, 0, "mlt_cen");
  rd->epsilon = block<int>(n, 1, "mlt_eps");
  rd->smod = block<double>(n, 0.0, "mlt_s");
  if (o.weights) rd->WT = block<float>(n, 1.0f, "mlt_wt");
  std::mt19937 gen(o.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  tqstructfact* sf = tq_get_tqstructfact();
  for (tqsftable* t : {&sf->a_raw, &sf->b_raw, &sf->a_scaled, &sf->b_scaled})
    set_table(t, o.npart, n);
  for (int i = 0; i < n; ++i) {
    rd->smod[i] = o.smin + (o.smax - o.smin) * (i + 0.5) / n;
    rd->centric[i] = i % 7 == 3;
    rd->epsilon[i] = i % 11 == 5 ? 2 : 1;
    double A = 0, B = 0;
    for (int p = 0; p < o.npart; ++p) {
      const double amp = (p == 0 ? 40.0 : 15.0) * (0.3 + u(gen));
      const double ph = rd->centric[i] ? (u(gen) < 0.5 ? 0.0 : M_PI) : 2 * M_PI * u(gen);
      sf->a_raw.rows[p][i] = sf->a_scaled.rows[p][i] = amp * std::cos(ph);
      sf->b_raw.rows[p][i] = sf->b_scaled.rows[p][i] = amp * std::sin(ph);
      A += amp * std::cos(ph);
      B += amp * std::sin(ph);
    }
    rd->FOBS[i] = static_cast<float>(std::hypot(A, B) * (0.7 + 0.6 * u(gen)) + 1.0);
    rd->SIGF[i] = static_cast<float>(0.5 + 2.0 * u(gen));
  }
  tqsyspart* sp = tq_get_tqsyspart();
  sp->npart = o.npart;
  tqcross* c = tq_get_tqcross();
  tq_free_array(c->work);
  tq_free_array(c->free);
  tq_free_array(c->order);
  c->nrefl = n;
  c->nwork = n;
  c->nfree = 0;
  c->work = block<int>(n, 0, "mlt_work");
  c->order = block<int>(n, 0, "mlt_order");
  for (int i = 0; i < n; ++i) c->work[i] = c->order[i] = i;
}

}  // namespace mltest

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mltest {

// The synthetic 1cbs data set of tools/gen_ml_fixtures.py, every reflection
// in the work set, one partition (Fc) in a_raw and a_scaled; D per reflection
// returned. Truth of the header line: k, B, a0, a1.
struct synth_truth {
  double k = 0, B = 0, a0 = 0, a1 = 0;
  std::vector<double> D;
};

// bins: the Fo drawn with D constant per bin (columns FoBins, DBins).
inline synth_truth load_synth(const std::string& path, bool bins) {
  std::ifstream f(path);
  synth_truth t;
  std::string line;
  std::vector<std::vector<double>> rows;
  while (std::getline(f, line)) {
    if (line.rfind("# synthetic", 0) == 0) {
      std::sscanf(
          line.c_str(),
          "# synthetic likelihood data from gemmi Fc of 1cbs; truth k %lf B %lf a0 %lf a1 %lf",
          &t.k, &t.B, &t.a0, &t.a1);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<double> r(13);
    for (double& v : r) in >> v;
    rows.push_back(r);
  }
  data_options o;
  o.n = static_cast<int>(rows.size());
  make_data(o);
  tqrefdata* rd = tq_get_tqrefdata();
  tqstructfact* sf = tq_get_tqstructfact();
  for (int i = 0; i < o.n; ++i) {
    const auto& r = rows[static_cast<std::size_t>(i)];
    rd->smod[i] = r[3];
    rd->centric[i] = static_cast<short>(r[4]);
    rd->epsilon[i] = static_cast<int>(r[5]);
    sf->a_raw.rows[0][i] = sf->a_scaled.rows[0][i] = r[6];
    sf->b_raw.rows[0][i] = sf->b_scaled.rows[0][i] = r[7];
    rd->FOBS[i] = static_cast<float>(bins ? r[11] : r[8]);
    rd->SIGF[i] = static_cast<float>(r[9]);
    t.D.push_back(bins ? r[12] : r[10]);
  }
  return t;
}

}  // namespace mltest
