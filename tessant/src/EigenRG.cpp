/*
 * Computes the eigenvalues and, on request, the eigenvectors of a real general matrix, working in
 * the caller's arrays. rg drives the chain: balanc permutes and scales a and finds the active
 * block low..igh, elmhes reduces that block to Hessenberg form, then hqr finds the eigenvalues
 * alone, or eltran, hqr2 and balbak give the vectors as well. The order matters because each stage
 * reads what the one before left in a, such as the multipliers eltran takes from below the
 * subdiagonal. The scale and intch arrays carry the exchanges to the stages that undo them.
 */
#include "EigenRG.hpp"

#include <cmath>

namespace {

// 1-based column-major view of a caller's matrix.
struct Mat {
  double* p;
  int ld;
  // Copies share the caller's storage. With ld = 4, element (2, 3) is p[1 + 2 * 4] = p[9].
  double& operator()(int i, int j) const { return p[(i - 1) + static_cast<long>(j - 1) * ld]; }
};

inline double ds(double a, double b) {
  return dsign(&a, &b);
}

inline void cdivv(double ar, double ai, double br, double bi, double& cr, double& ci) {
  double r, i;
  cdiv(&ar, &ai, &br, &bi, &r, &i);
  cr = r;
  ci = i;
}

}  // namespace

double dsign(const double* a, const double* b) {
  double x = std::fabs(*a);
  // -0 counts as non-negative, like a comparison with zero does.
  return (*b >= 0.0) ? x : -x;
}

void cdiv(const double* ar, const double* ai, const double* br, const double* bi, double* cr,
          double* ci) {
  // Dividing by |br| + |bi| first keeps the squares of the divisor in range; the divisor must not
  // be zero. For (1 + 2i) / (3 + 4i), s is 7, then 25/49, and the result is 0.44 + 0.08i.
  double s = std::fabs(*br) + std::fabs(*bi);
  double ars = *ar / s;
  double ais = *ai / s;
  double brs = *br / s;
  double bis = *bi / s;
  s = brs * brs + bis * bis;
  *cr = (ars * brs + ais * bis) / s;
  *ci = (ais * brs - ars * bis) / s;
}

// On return a is already triangular outside low..igh. scale holds two kinds of entry: the scaling
// factor for indices inside low..igh, and for those outside the index exchanged with, stored as a
// double. balbak depends on that split.
void balanc(const int* nm_, const int* n_, double* a_, int* low, int* igh, double* scale) {
  const int n = *n_;
  Mat a{a_, *nm_};
  const double radix = 16.0;
  const double b2 = radix * radix;
  int k = 1;
  int l = n;
  double* sc = scale - 1;  // sc[1..n]

  // Exchange row/column j with m and record it.
  auto exchange = [&](int j, int m) {
    sc[m] = j;
    if (j == m) return;
    // The column swap stops at row l and the row swap starts at column k, because beyond those
    // limits both lines hold only zeros.
    for (int i = 1; i <= l; ++i) {
      double f = a(i, j);
      a(i, j) = a(i, m);
      a(i, m) = f;
    }
    for (int i = k; i <= n; ++i) {
      double f = a(j, i);
      a(j, i) = a(m, i);
      a(m, i) = f;
    }
  };

  // Rows isolating an eigenvalue go to the bottom.
  bool found = true;
  while (found) {
    found = false;
    // Looks for a row that is zero off the diagonal in columns 1..l. Shrinking l drops a column
    // and can expose another such row, so the search restarts. An upper triangular matrix of order
    // 3 ends with low = igh = 1.
    for (int j = l; j >= 1; --j) {
      bool row_zero = true;
      for (int i = 1; i <= l; ++i) {
        if (i == j) continue;
        if (a(j, i) != 0.0) {
          row_zero = false;
          break;
        }
      }
      if (row_zero) {
        exchange(j, l);
        if (l == 1) {
          *low = k;
          *igh = l;
          return;
        }
        --l;
        found = true;
        break;
      }
    }
  }
  // Columns isolating an eigenvalue go to the left.
  found = true;
  while (found) {
    found = false;
    for (int j = k; j <= l; ++j) {
      bool col_zero = true;
      for (int i = k; i <= l; ++i) {
        if (i == j) continue;
        if (a(i, j) != 0.0) {
          col_zero = false;
          break;
        }
      }
      if (col_zero) {
        exchange(j, k);
        ++k;
        found = true;
        break;
      }
    }
  }

  for (int i = k; i <= l; ++i) sc[i] = 1.0;
  bool noconv = true;
  while (noconv) {
    noconv = false;
    for (int i = k; i <= l; ++i) {
      double c = 0.0;
      double r = 0.0;
      for (int j = k; j <= l; ++j) {
        if (j == i) continue;
        c += std::fabs(a(j, i));
        r += std::fabs(a(i, j));
      }
      // With c zero the first loop below would never end; with r zero the second would not, as c
      // sinks to zero and still meets c >= g.
      if (c == 0.0 || r == 0.0) continue;
      double g = r / radix;
      double f = 1.0;
      double s = c + r;
      // f ends as a power of 16 that brings column norm and row norm closer; such a factor changes
      // only exponents, so scaling adds no rounding. c carries f squared here: from c = 1, r =
      // 1000 the loop stops at f = 16, c = 256.
      while (c < g) {
        f *= radix;
        c *= b2;
      }
      g = r * radix;
      while (c >= g) {
        f /= radix;
        c /= b2;
      }
      // (c + r) / f is the sum of both norms after scaling, 78.5 against 1001 in that example. A
      // gain of 5 percent or less is not taken, so the sweeps can end.
      if ((c + r) / f >= 0.95 * s) continue;
      g = 1.0 / f;
      sc[i] *= f;
      noconv = true;
      for (int j = k; j <= n; ++j) a(i, j) *= g;
      for (int j = 1; j <= l; ++j) a(j, i) *= f;
    }
  }
  *low = k;
  *igh = l;
}

void elmhes(const int* nm_, const int* n_, const int* low_, const int* igh_, double* a_,
            int* intch) {
  const int n = *n_, low = *low_, igh = *igh_;
  Mat a{a_, *nm_};
  int* iv = intch - 1;
  const int la = igh - 1;
  const int kp1 = low + 1;
  if (la < kp1) return;
  for (int m = kp1; m <= la; ++m) {
    const int mm1 = m - 1;
    double x = 0.0;
    int i = m;
    // Takes the largest entry of column m - 1 from row m down as pivot, so that no multiplier
    // exceeds 1 in size and rounding errors grow less.
    for (int j = m; j <= igh; ++j) {
      if (std::fabs(a(j, mm1)) > std::fabs(x)) {
        x = a(j, mm1);
        i = j;
      }
    }
    iv[m] = i;
    if (i != m) {
      for (int j = mm1; j <= n; ++j) {
        double y = a(i, j);
        a(i, j) = a(m, j);
        a(m, j) = y;
      }
      for (int j = 1; j <= igh; ++j) {
        double y = a(j, i);
        a(j, i) = a(j, m);
        a(j, m) = y;
      }
    }
    if (x == 0.0) continue;
    for (int ii = m + 1; ii <= igh; ++ii) {
      double y = a(ii, mm1);
      if (y == 0.0) continue;
      // The multiplier is stored where the entry it eliminates stood. The row subtraction needs
      // the matching column addition to keep the eigenvalues. With pivot 4 and entry 2, y is 0.5.
      y /= x;
      a(ii, mm1) = y;
      for (int j = m; j <= n; ++j) a(ii, j) -= y * a(m, j);
      for (int j = 1; j <= igh; ++j) a(j, m) += y * a(j, ii);
    }
  }
}

void eltran(const int* nm_, const int* n_, const int* low_, const int* igh_, const double* a_,
            const int* intch, double* z_) {
  const int n = *n_, low = *low_, igh = *igh_;
  Mat a{const_cast<double*>(a_), *nm_};
  Mat z{z_, *nm_};
  const int* iv = intch - 1;
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= n; ++i) z(i, j) = 0.0;
    z(j, j) = 1.0;
  }
  const int kl = igh - low - 1;
  if (kl < 1) return;
  // Replays the steps of elmhes last to first: for low = 1, igh = 4, mp is 3, then 2. The
  // multipliers of step mp lie in column mp - 1 of a but belong in column mp of z.
  for (int mm = 1; mm <= kl; ++mm) {
    const int mp = igh - mm;
    for (int i = mp + 1; i <= igh; ++i) z(i, mp) = a(i, mp - 1);
    const int i = iv[mp];
    if (i == mp) continue;
    for (int j = mp; j <= igh; ++j) {
      z(mp, j) = z(i, j);
      z(i, j) = 0.0;
    }
    z(i, mp) = 1.0;
  }
}

namespace {

// The QR iteration shared by hqr and hqr2. With vectors, the reflections act
// on the whole rows/columns of h and on z; without, only on the active block.
void qr_iterate(int n, int low, int igh, Mat h, double* wr_, double* wi_, Mat* z, double* norm_out,
                int* ierr) {
  const bool vectors = z != nullptr;
  double* wr = wr_ - 1;
  double* wi = wi_ - 1;
  *ierr = 0;
  double norm = 0.0;
  int k = 1;
  for (int i = 1; i <= n; ++i) {
    // The norm covers row i from column i - 1 on, because places below the subdiagonal may still
    // hold multipliers from elmhes.
    for (int j = k; j <= n; ++j) norm += std::fabs(h(i, j));
    k = i;
    if (i >= low && i <= igh) continue;
    wr[i] = h(i, i);
    wi[i] = 0.0;
  }
  *norm_out = norm;

  int en = igh;
  // Sums the exceptional shifts taken off the diagonal, which are added back to the roots as they
  // are found.
  double t = 0.0;
  int itn = 30 * n;
  while (en >= low) {
    int its = 0;
    int na = en - 1;
    int enm2 = na - 1;
    for (;;) {
      // Look for a single small subdiagonal element.
      int l = en;
      // An entry is negligible when adding it to the neighbouring diagonal sizes leaves the double
      // unchanged. If none is, l ends at low.
      for (l = en; l > low; --l) {
        double s = std::fabs(h(l - 1, l - 1)) + std::fabs(h(l, l));
        if (s == 0.0) s = norm;
        double tst1 = s;
        double tst2 = tst1 + std::fabs(h(l, l - 1));
        if (tst2 == tst1) break;
      }
      double x = h(en, en);
      if (l == en) {
        // One root found.
        if (vectors) {
          h(en, en) = x + t;
          wr[en] = h(en, en);
        } else {
          wr[en] = x + t;
        }
        wi[en] = 0.0;
        en = na;
        break;
      }
      double y = h(na, na);
      double w = h(en, na) * h(na, en);
      if (l == na) {
        // Two roots found.
        double p = (y - x) / 2.0;
        double q = p * p + w;
        double zz = std::sqrt(std::fabs(q));
        if (vectors) {
          h(en, en) = x + t;
          x = h(en, en);
          h(na, na) = y + t;
        } else {
          x = x + t;
        }
        if (q >= 0.0) {
          // Giving the square root the sign of p avoids cancellation, and the second root follows
          // from w. With t = 0, y = 4, x = 1, w = -2: p = 1.5, q = 0.25, zz = 2, and the roots are
          // 3 and 2.
          zz = p + ds(zz, p);
          wr[na] = x + zz;
          wr[en] = wr[na];
          if (zz != 0.0) wr[en] = x - w / zz;
          wi[na] = 0.0;
          wi[en] = 0.0;
          if (vectors) {
            x = h(en, na);
            double s = std::fabs(x) + std::fabs(zz);
            p = x / s;
            q = zz / s;
            double r = std::sqrt(p * p + q * q);
            p /= r;
            q /= r;
            for (int j = na; j <= n; ++j) {
              zz = h(na, j);
              h(na, j) = q * zz + p * h(en, j);
              h(en, j) = q * h(en, j) - p * zz;
            }
            for (int i = 1; i <= en; ++i) {
              zz = h(i, na);
              h(i, na) = q * zz + p * h(i, en);
              h(i, en) = q * h(i, en) - p * zz;
            }
            for (int i = low; i <= igh; ++i) {
              zz = (*z)(i, na);
              (*z)(i, na) = q * zz + p * (*z)(i, en);
              (*z)(i, en) = q * (*z)(i, en) - p * zz;
            }
          }
        } else {
          wr[na] = x + p;
          wr[en] = x + p;
          wi[na] = zz;
          wi[en] = -zz;
        }
        en = enm2;
        break;
      }
      if (itn == 0) {
        *ierr = en;
        return;
      }
      if (its == 10 || its == 20) {
        // Exceptional shift.
        t += x;
        for (int i = low; i <= en; ++i) h(i, i) -= x;
        double s = std::fabs(h(en, na)) + std::fabs(h(na, enm2));
        x = 0.75 * s;
        y = x;
        w = -0.4375 * s * s;
      }
      ++its;
      --itn;
      // Look for two consecutive small subdiagonal elements.
      int m = enm2;
      double p = 0.0, q = 0.0, r = 0.0, zz = 0.0;
      // p, q and r are the first column of the double-shift step, up to scale, built from x, y and
      // w so that complex shifts need only real arithmetic. The exit at m == l comes before h(m, m
      // - 1), which lies outside the block, is read.
      for (m = enm2; m >= l; --m) {
        zz = h(m, m);
        r = x - zz;
        double s = y - zz;
        p = (r * s - w) / h(m + 1, m) + h(m, m + 1);
        q = h(m + 1, m + 1) - zz - r - s;
        r = h(m + 2, m + 1);
        s = std::fabs(p) + std::fabs(q) + std::fabs(r);
        p /= s;
        q /= s;
        r /= s;
        if (m == l) break;
        double tst1 = std::fabs(p) *
                      (std::fabs(h(m - 1, m - 1)) + std::fabs(zz) + std::fabs(h(m + 1, m + 1)));
        double tst2 = tst1 + std::fabs(h(m, m - 1)) * (std::fabs(q) + std::fabs(r));
        if (tst2 == tst1) break;
      }
      const int mp2 = m + 2;
      // The sweep below reads h(kk + 2, kk - 1) as the third entry of its column, so leftovers
      // must be cleared. The elmhes multipliers lie in these places too, which is why eltran has
      // to run before hqr2.
      for (int i = mp2; i <= en; ++i) {
        h(i, i - 2) = 0.0;
        if (i != mp2) h(i, i - 3) = 0.0;
      }
      // Double QR step on rows l..en and columns m..en.
      for (int kk = m; kk <= na; ++kk) {
        const bool notlas = kk != na;
        if (kk != m) {
          p = h(kk, kk - 1);
          q = h(kk + 1, kk - 1);
          r = notlas ? h(kk + 2, kk - 1) : 0.0;
          x = std::fabs(p) + std::fabs(q) + std::fabs(r);
          if (x == 0.0) continue;
          p /= x;
          q /= x;
          r /= x;
        }
        // s takes the sign of p so that p + s cannot cancel. A column (3, 4, 0), scaled by x = 7,
        // gives s = 5/7, then x = 1.6, y = 0.8, q = 0.5; the reflection turns it into (-5, 0, 0).
        double s = ds(std::sqrt(p * p + q * q + r * r), p);
        if (kk != m) {
          h(kk, kk - 1) = -s * x;
        } else if (l != m) {
          h(kk, kk - 1) = -h(kk, kk - 1);
        }
        p += s;
        x = p / s;
        y = q / s;
        zz = r / s;
        q /= p;
        r /= p;
        // Eigenvalues depend on the active block alone, but the vectors need the full triangular
        // form, so the updates then reach column n and row 1.
        const int jlast = vectors ? n : en;
        const int jcol = (en < kk + 3) ? en : kk + 3;
        const int ifirst = vectors ? 1 : l;
        if (notlas) {
          for (int j = kk; j <= jlast; ++j) {
            p = h(kk, j) + q * h(kk + 1, j) + r * h(kk + 2, j);
            h(kk, j) -= p * x;
            h(kk + 1, j) -= p * y;
            h(kk + 2, j) -= p * zz;
          }
          for (int i = ifirst; i <= jcol; ++i) {
            p = x * h(i, kk) + y * h(i, kk + 1) + zz * h(i, kk + 2);
            h(i, kk) -= p;
            h(i, kk + 1) -= p * q;
            h(i, kk + 2) -= p * r;
          }
          if (vectors) {
            for (int i = low; i <= igh; ++i) {
              p = x * (*z)(i, kk) + y * (*z)(i, kk + 1) + zz * (*z)(i, kk + 2);
              (*z)(i, kk) -= p;
              (*z)(i, kk + 1) -= p * q;
              (*z)(i, kk + 2) -= p * r;
            }
          }
        } else {
          for (int j = kk; j <= jlast; ++j) {
            p = h(kk, j) + q * h(kk + 1, j);
            h(kk, j) -= p * x;
            h(kk + 1, j) -= p * y;
          }
          for (int i = ifirst; i <= jcol; ++i) {
            p = x * h(i, kk) + y * h(i, kk + 1);
            h(i, kk) -= p;
            h(i, kk + 1) -= p * q;
          }
          if (vectors) {
            for (int i = low; i <= igh; ++i) {
              p = x * (*z)(i, kk) + y * (*z)(i, kk + 1);
              (*z)(i, kk) -= p;
              (*z)(i, kk + 1) -= p * q;
            }
          }
        }
      }
    }
  }
}

}  // namespace

void hqr(const int* nm, const int* n, const int* low, const int* igh, double* h, double* wr,
         double* wi, int* ierr) {
  double norm = 0.0;
  qr_iterate(*n, *low, *igh, Mat{h, *nm}, wr, wi, nullptr, &norm, ierr);
}

void hqr2(const int* nm_, const int* n_, const int* low_, const int* igh_, double* h_, double* wr_,
          double* wi_, double* z_, int* ierr) {
  const int n = *n_, low = *low_, igh = *igh_;
  Mat h{h_, *nm_};
  Mat z{z_, *nm_};
  double norm = 0.0;
  qr_iterate(n, low, igh, h, wr_, wi_, &z, &norm, ierr);
  if (*ierr != 0) return;
  if (norm == 0.0) return;
  double* wr = wr_ - 1;
  double* wi = wi_ - 1;

  // Back substitution for the vectors of the upper triangular form.
  for (int en = n; en >= 1; --en) {
    double p = wr[en];
    double q = wi[en];
    const int na = en - 1;
    // en runs downwards, so a pair is met first at its member with negative imaginary part and
    // solved there for both columns; the other is skipped.
    if (q > 0.0) continue;
    if (q == 0.0) {
      // Real vector.
      int m = en;
      h(en, en) = 1.0;
      double zz = 0.0, s = 0.0;
      for (int i = na; i >= 1; --i) {
        double w = h(i, i) - p;
        double r = 0.0;
        for (int j = m; j <= en; ++j) r += h(i, j) * h(j, en);
        // Row i is the lower row of a 2 by 2 block. Its w and r wait in zz and s until row i - 1,
        // where both unknowns are solved together.
        if (wi[i] < 0.0) {
          zz = w;
          s = r;
          continue;
        }
        m = i;
        if (wi[i] == 0.0) {
          double t = w;
          // A zero divisor means a root equal to p. It is replaced by a fraction of norm too small
          // to change norm when added.
          if (t == 0.0) {
            double tst1 = norm;
            t = tst1;
            double tst2;
            do {
              t = 0.01 * t;
              tst2 = norm + t;
            } while (tst2 > tst1);
          }
          h(i, en) = -r / t;
        } else {
          double x = h(i, i + 1);
          double y = h(i + 1, i);
          double qq = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i];
          double t = (x * s - zz * r) / qq;
          h(i, en) = t;
          if (std::fabs(x) > std::fabs(zz))
            h(i + 1, en) = (-r - w * t) / x;
          else
            h(i + 1, en) = (-s - y * t) / zz;
        }
        // Overflow control.
        double t = std::fabs(h(i, en));
        // The column is scaled down once 1 / t is lost when added to t: 1e9 triggers it, 1e3 does
        // not.
        if (t != 0.0) {
          double tst1 = t;
          double tst2 = tst1 + 1.0 / tst1;
          if (tst2 <= tst1)
            for (int j = i; j <= en; ++j) h(j, en) /= t;
        }
      }
      continue;
    }
    // Complex vector, last vector component chosen imaginary so that the
    // eigenvector matrix is triangular.
    int m = na;
    // Columns na and en receive the real and imaginary parts of the vector for p - qi, the root
    // with positive imaginary part. The row with the larger off-diagonal entry is used to solve
    // for it.
    if (std::fabs(h(en, na)) > std::fabs(h(na, en))) {
      h(na, na) = q / h(en, na);
      h(na, en) = -(h(en, en) - p) / h(en, na);
    } else {
      cdivv(0.0, -h(na, en), h(na, na) - p, q, h(na, na), h(na, en));
    }
    h(en, na) = 0.0;
    h(en, en) = 1.0;
    const int enm2 = na - 1;
    if (enm2 == 0) continue;
    double zz = 0.0, r = 0.0, s = 0.0;
    for (int i = enm2; i >= 1; --i) {
      double w = h(i, i) - p;
      double ra = 0.0;
      double sa = 0.0;
      for (int j = m; j <= en; ++j) {
        ra += h(i, j) * h(j, na);
        sa += h(i, j) * h(j, en);
      }
      if (wi[i] < 0.0) {
        zz = w;
        r = ra;
        s = sa;
        continue;
      }
      m = i;
      if (wi[i] == 0.0) {
        cdivv(-ra, -sa, w, q, h(i, na), h(i, en));
      } else {
        double x = h(i, i + 1);
        double y = h(i + 1, i);
        double vr = (wr[i] - p) * (wr[i] - p) + wi[i] * wi[i] - q * q;
        double vi = (wr[i] - p) * 2.0 * q;
        if (vr == 0.0 && vi == 0.0) {
          double tst1 =
              norm * (std::fabs(w) + std::fabs(q) + std::fabs(x) + std::fabs(y) + std::fabs(zz));
          vr = tst1;
          double tst2;
          do {
            vr = 0.01 * vr;
            tst2 = tst1 + vr;
          } while (tst2 > tst1);
        }
        cdivv(x * r - zz * ra + q * sa, x * s - zz * sa - q * ra, vr, vi, h(i, na), h(i, en));
        if (std::fabs(x) > std::fabs(zz) + std::fabs(q)) {
          h(i + 1, na) = (-ra - w * h(i, na) + q * h(i, en)) / x;
          h(i + 1, en) = (-sa - w * h(i, en) - q * h(i, na)) / x;
        } else {
          cdivv(-r - y * h(i, na), -s - y * h(i, en), zz, q, h(i + 1, na), h(i + 1, en));
        }
      }
      double t = std::fmax(std::fabs(h(i, na)), std::fabs(h(i, en)));
      if (t != 0.0) {
        double tst1 = t;
        double tst2 = tst1 + 1.0 / tst1;
        if (tst2 <= tst1) {
          for (int j = i; j <= en; ++j) {
            h(j, na) /= t;
            h(j, en) /= t;
          }
        }
      }
    }
  }
  // Vectors of isolated roots.
  for (int i = 1; i <= n; ++i) {
    if (i >= low && i <= igh) continue;
    for (int j = i; j <= n; ++j) z(i, j) = h(i, j);
  }
  // Multiply by the transformation matrix to give vectors of the original.
  for (int j = n; j >= low; --j) {
    // j goes down because column j of z is overwritten while the columns before it are still read
    // for the remaining products.
    const int m = (j < igh) ? j : igh;
    for (int i = low; i <= igh; ++i) {
      double zz = 0.0;
      for (int k = low; k <= m; ++k) zz += z(i, k) * h(k, j);
      z(i, j) = zz;
    }
  }
}

void balbak(const int* nm_, const int* n_, const int* low_, const int* igh_, const double* scale,
            const int* m_, double* z_) {
  const int n = *n_, low = *low_, igh = *igh_, m = *m_;
  Mat z{z_, *nm_};
  const double* sc = scale - 1;
  if (m == 0) return;
  if (igh != low) {
    for (int i = low; i <= igh; ++i) {
      double s = sc[i];
      for (int j = 1; j <= m; ++j) z(i, j) *= s;
    }
  }
  for (int ii = 1; ii <= n; ++ii) {
    int i = ii;
    if (i >= low && i <= igh) continue;
    // Visits low - 1 down to 1, then igh + 1 up to n, the reverse of the order in which balanc
    // exchanged. With low = 3, ii = 1, 2 becomes i = 2, 1.
    if (i < low) i = low - ii;
    int k = static_cast<int>(sc[i]);
    if (k == i) continue;
    for (int j = 1; j <= m; ++j) {
      double s = z(i, j);
      z(i, j) = z(k, j);
      z(k, j) = s;
    }
  }
}

// The contents of a are destroyed. fv1 needs n entries for the scale array; z is not touched when
// *matz is 0.
void rg(const int* nm, const int* n, double* a, double* wr, double* wi, const int* matz, double* z,
        int* iv1, double* fv1, int* ierr) {
  if (*n > *nm) {
    *ierr = 10 * *n;
    return;
  }
  int low = 0, igh = 0;
  balanc(nm, n, a, &low, &igh, fv1);
  elmhes(nm, n, &low, &igh, a, iv1);
  if (*matz == 0) {
    hqr(nm, n, &low, &igh, a, wr, wi, ierr);
    return;
  }
  eltran(nm, n, &low, &igh, a, iv1, z);
  hqr2(nm, n, &low, &igh, a, wr, wi, z, ierr);
  if (*ierr != 0) return;
  balbak(nm, n, &low, &igh, fv1, n, z);
}
