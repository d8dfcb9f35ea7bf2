// The diagonal Hessian from the tables against central differences of the
// FFT gradient at the true model: the "observed" amplitudes are replaced by
// the loaded model's own amplitudes (least squares, scale 1), so the
// residual terms vanish. The tables average over phases, so the ratios
// scatter around 1; their median and spread are the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "target/target_test_util.hpp"

namespace {

// Observed amplitudes := the model's amplitudes (one partition, scale 1).
void make_data_noise_free() {
  tqrefdata* rd = tq_get_tqrefdata();
  const tqstructfact* sf = tq_get_tqstructfact();
  const int npart = tq_get_tqsyspart()->npart;
  for (int r = 0; r < rd->nrefl; ++r) {
    double a = 0.0, b = 0.0;
    for (int p = 0; p < npart; ++p) {
      a += sf->a_raw.rows[p][r];
      b += sf->b_raw.rows[p][r];
    }
    rd->FOBS[r] = static_cast<float>(std::sqrt(a * a + b * b));
  }
}

struct ratios {
  std::vector<double> xyz, b, occ;
};

double fraction_within(const std::vector<double>& v, double lo, double hi) {
  int n = 0;
  for (double x : v) n += x >= lo && x <= hi;
  return v.empty() ? 0.0 : static_cast<double>(n) / v.size();
}

class TableHessian : public EngineTest {};

TEST_F(TableHessian, AgainstCentralDifferencesOfTheFftGradient) {
  for (const target_case* c : {&kYjp, &kCbs}) {
    SCOPED_TRACE(c->name);
    load_target_model(*c);
    captured([&] {
      run_sections(target_script(*c, "XFFT\nXEND\n", "XTAR\nTYPE LSF\nDATA FULL\nXEND\n"));
      // Every atom refined in coordinates, B and occupancy.
      molsys* m = tq_get_molsys();
      for (int i = 0; i < m->natom; ++i) {
        m->frzat->frozen[i] = 0;
        tq_get_tqatomb()->refine_b[i] = 1;
        tq_get_tqatomocc()->refine_occ[i] = 1;
      }
      prepare_evaluation(1, 1, 1);
      evaluate(1, 0, 0);
    });
    const double before = tq_get_tqtargetfunc()->target_ref;
    make_data_noise_free();
    double after = 0.0;
    captured([&] { after = value_only(); });
    ASSERT_LT(after, 1e-9 * before);

    captured([] { evaluate(1, 1, 1); });
    // Cost of the tables plus the per-atom sums, beside one gradient evaluation.
    const auto t0 = std::chrono::steady_clock::now();
    captured([] { tq_calc_target_diag_hession(); });
    const auto t1 = std::chrono::steady_clock::now();
    captured([] { evaluate(1, 1, 0); });
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("%s: %d atoms, tables + diagonal Hessian %.1f ms, gradient evaluation %.1f ms\n",
                c->name, tq_get_molsys()->natom,
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count());
    const tqtargetfunc* tf = tq_get_tqtargetfunc();
    const int natom = tq_get_molsys()->natom;
    std::vector<double> hx(tf->hxyz, tf->hxyz + 3 * natom), hu(tf->hu, tf->hu + 3 * natom),
        ho(tf->ho, tf->ho + natom);
    const tqatomb* ab = tq_get_tqatomb();
    ratios r;
    const int step = natom > 100 ? 40 : 6;
    for (int a = 0; a < natom; a += step) {
      const std::vector<double*> p = atom_params(a);
      const bool iso = ab->b_slot[a] >= 0;
      for (std::size_t k = 0; k < p.size(); ++k) {
        const bool last = k + 1 == p.size();
        if (k >= 3 && !last && !iso) continue;  // U terms: three values for six
        const double h = k < 3 ? 0.005 : last ? 0.005 : 0.05;
        const double v0 = *p[k];
        double gp = 0.0, gm = 0.0;
        *p[k] = v0 + h;
        captured([&] {
          evaluate(1, 1, 0);
          gp = atom_gradient(a)[k];
        });
        *p[k] = v0 - h;
        captured([&] {
          evaluate(1, 1, 0);
          gm = atom_gradient(a)[k];
        });
        *p[k] = v0;
        const double cd = (gp - gm) / (2 * h);
        if (k < 3)
          r.xyz.push_back(hx[3 * a + k] / cd);
        else if (last)
          r.occ.push_back(ho[a] / cd);
        else
          r.b.push_back(hu[3 * a] / cd);
      }
    }
    for (const auto& [name, v] : {std::pair{"xyz", &r.xyz}, {"B", &r.b}, {"occupancy", &r.occ}}) {
      const double med = median(*v), in = fraction_within(*v, 0.7, 1.3),
                   wide = fraction_within(*v, 0.5, 1.5);
      std::printf("%s %s: %zu ratios, median %.3f, %.0f%% within 0.7-1.3, %.0f%% within 0.5-1.5\n",
                  c->name, name, v->size(), med, 100.0 * in, 100.0 * wide);
      // The tables average over the atom's position (its copies' phases), so
      // single atoms scatter around 1; the pairing of copies on the centric
      // zones keeps the median there (without it the 1yjp coordinate and
      // occupancy ratios sit near 0.65). Atoms whose B puts every Gaussian
      // pair past the table's end (tau of 100 or more) fall out of the band.
      EXPECT_GE(med, 0.9) << name;
      EXPECT_LE(med, 1.1) << name;
      EXPECT_GE(in, 0.9) << name;
      EXPECT_GE(wide, 0.8) << name;
    }
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

}  // namespace
