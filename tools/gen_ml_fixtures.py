#!/usr/bin/python3
"""Reference values for the likelihood code, from scipy (and gemmi for the
synthetic data set).

Writes under tests/data/ml/:
  bessel_ref.txt      x, i0e(x), i1e(x)/i0e(x)
  prob_int_ref.txt    a b c d, ln of the circle integral of
                      exp(a cos p + b sin p + c cos 2p + d sin 2p)/2pi, and the
                      mean cos p, sin p, cos 2p, sin 2p (scipy.integrate.quad)
  kernel_ref.txt      centric var fo1 fo2 A B and the difference of
                      -log p(Fo) between fo1 and fo2 (scipy.stats.rice for an
                      acentric reflection, scipy.stats.foldnorm for a centric one)
  synth_1cbs.txt      a synthetic data set from gemmi Fc of 1cbs (see synth())

Run: /usr/bin/python3 tools/gen_ml_fixtures.py [fixtures folder]
"""
import math
import os
import sys

import numpy as np
from scipy import integrate, special, stats

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "ml")


def bessel():
    xs = [0.0, 1e-6, 0.1, 0.5, 1.0, 2.0, 3.0, 3.5, 3.7, 3.749, 3.75, 3.751, 3.8, 4.0, 5.0,
          7.5, 10.0, 20.0, 50.0, 100.0, 500.0, 2000.0]
    xs += [-x for x in xs if x > 0]
    with open(os.path.join(OUT, "bessel_ref.txt"), "w") as f:
        f.write("# x i0e(x) i1e(x)/i0e(x)   (scipy.special)\n")
        for x in xs:
            f.write("%.17g %.17g %.17g\n" % (x, special.i0e(x), special.i1e(x) / special.i0e(x)))


def prob_int():
    cases = [(0.0, 0.0, 2.0, 0.0), (1.0, 0.5, 0.3, -0.2), (3.0, -2.0, 1.0, 1.5),
             (-5.0, 4.0, -2.0, 0.7), (10.0, 3.0, 2.0, 2.0), (0.2, 0.1, 0.05, 0.0),
             (0.0, 0.0, 0.0, 3.0),
             # largest exponent between 40 and 80 (shift 40) and above 80 (shift 80)
             (45.0, 5.0, 3.0, -1.0), (60.0, -20.0, 2.0, 4.0), (95.0, 10.0, 4.0, 1.0),
             (-70.0, 60.0, 5.0, -5.0)]
    with open(os.path.join(OUT, "prob_int_ref.txt"), "w") as f:
        f.write("# a b c d lnI C1 S1 C2 S2   (scipy.integrate.quad)\n")
        for a, b, c, d in cases:
            ex = lambda p: a * math.cos(p) + b * math.sin(p) + c * math.cos(2 * p) + d * math.sin(2 * p)
            ps = np.linspace(0, 2 * math.pi, 20001)
            g = max(ex(p) for p in ps)
            w = lambda p: math.exp(ex(p) - g)
            opts = dict(limit=400, epsabs=1e-13, epsrel=1e-12)
            W = integrate.quad(w, 0, 2 * math.pi, **opts)[0]
            mom = [integrate.quad(lambda p, k=k: fn(k * p) * w(p), 0, 2 * math.pi, **opts)[0] / W
                   for fn, k in ((math.cos, 1), (math.sin, 1), (math.cos, 2), (math.sin, 2))]
            lnI = math.log(W / (2 * math.pi)) + g
            f.write("%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n"
                    % (a, b, c, d, lnI, *mom))


def neglog(centric, var, fo, A, B):
    F = math.hypot(A, B)
    sigma = math.sqrt(var / 2.0)
    if centric:
        return -stats.foldnorm.logpdf(fo, c=F / sigma, scale=sigma)
    return -stats.rice.logpdf(fo, b=F / sigma, scale=sigma)


def kernels():
    # centric, var, fo1, fo2, A, B; X|F| = 2 fo |F| / var spans small, both
    # sides of 3.75 and 30, and about 2000.
    cases = [(0, 50.0, 3.0, 5.0, 1.0, 0.5), (0, 200.0, 20.0, 12.0, 8.0, -6.0),
             (0, 40.0, 14.0, 9.0, 5.0, 3.0), (0, 10.0, 30.0, 25.0, 20.0, -15.0),
             (0, 400.0, 500.0, 505.0, 300.0, 400.0), (0, 1000.0, 900.0, 880.0, -600.0, 700.0),
             (1, 50.0, 3.0, 5.0, 1.0, 0.0), (1, 200.0, 20.0, 12.0, 0.0, -10.0),
             (1, 40.0, 14.0, 9.0, 5.0, 3.0), (1, 10.0, 30.0, 25.0, 20.0, -15.0),
             (1, 400.0, 500.0, 505.0, 300.0, 400.0), (1, 30.0, 1.0, 2.0, 3.0, 4.0)]
    with open(os.path.join(OUT, "kernel_ref.txt"), "w") as f:
        f.write("# centric var fo1 fo2 A B  [-log p(fo1)] - [-log p(fo2)]"
                " -log p(fo1) -log p(fo2)"
                "   (scipy.stats rice / foldnorm, sigma^2 = var/2)\n")
        for c, var, fo1, fo2, A, B in cases:
            n1, n2 = neglog(c, var, fo1, A, B), neglog(c, var, fo2, A, B)
            f.write("%d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n"
                    % (c, var, fo1, fo2, A, B, n1 - n2, n1, n2))


def main():
    os.makedirs(OUT, exist_ok=True)
    bessel()
    prob_int()
    kernels()


if __name__ == "__main__":
    main()
