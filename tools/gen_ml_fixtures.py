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
  synth_cont_1cbs.txt a larger one for the continuous functions (see
                      synth_cont()), with the sample's own likelihood optimum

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


# Truth of the synthetic data set: the model amplitude scale
# D(s) = K e^(-B x), x = s^2/4, and the model-error variance
# SigmaA_wc(s) = exp(a0 - a1 x), a0 and a1 set in synth().
TRUTH_K, TRUTH_B = 0.8, 12.0
# Truth of the bins route: D per bin of NBIN_SYNTH equal-width |s| bins.
NBIN_SYNTH = 4
D_BINS = (0.85, 0.72, 0.6, 0.45)


def synth(fixtures):
    """Fc of 1cbs (gemmi, 2.3 A, every second reflection), Fo drawn from the
    Rice distribution (acentric) or the folded normal (centric) around
    D(s)|Fc| with var = eps SigmaA_wc (x2 centric) + 2 sigF^2."""
    import gemmi
    rng = np.random.default_rng(20261214)
    st = gemmi.read_structure(os.path.join(fixtures, "pdb", "1cbs.cif.gz"))
    st.setup_entities()
    dmin = 2.3
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    ops = st.find_spacegroup().operations()
    hkls = gemmi.make_miller_array(st.cell, st.find_spacegroup(), dmin, 30.0)
    hkls = hkls[::2]
    rows = []
    fcs = [calc.calculate_sf_from_model(st[0], [int(v) for v in h]) for h in hkls]
    f2 = np.array([abs(f) ** 2 for f in fcs])
    # SigmaA_wc of the truth: a fixed fraction of the mean |Fc|^2, so every
    # bin carries phase information of the same strength.
    a0 = math.log(0.35 * f2.mean())
    a1 = 20.0
    # The bins route has its own truth: D constant in each of NBIN_SYNTH
    # equal-width |s| bins laid out as the engine lays them out.
    svals = [1.0 / st.cell.calculate_d([int(v) for v in h]) for h in hkls]
    smin, smax = min(svals) - 1e-10, max(svals) + 1e-10
    width = (smax - smin) / NBIN_SYNTH

    def draw(centric, D, fc, var):
        if centric:
            # the centric phase is 0 or pi along the model's line
            return abs(D * abs(fc) + rng.normal(0.0, math.sqrt(var / 2)))
        z = D * fc + complex(rng.normal(0, math.sqrt(var / 2)), rng.normal(0, math.sqrt(var / 2)))
        return abs(z)

    for h, fc, s in zip(hkls, fcs, svals):
        hkl = [int(v) for v in h]
        x = s * s / 4
        eps = ops.epsilon_factor(hkl)
        centric = ops.is_reflection_centric(hkl)
        swc = math.exp(a0 - a1 * x)
        sigf = 0.05 * abs(fc) + 0.5
        var = eps * swc * (2 if centric else 1) + 2 * sigf ** 2
        D = TRUTH_K * math.exp(-TRUTH_B * x)
        Db = D_BINS[min(int((s - smin) / width), NBIN_SYNTH - 1)]
        rows.append((hkl, s, int(centric), eps, fc.real, fc.imag, draw(centric, D, fc, var), sigf,
                     D, draw(centric, Db, fc, var), Db))
    with open(os.path.join(OUT, "synth_1cbs.txt"), "w") as f:
        f.write("# synthetic likelihood data from gemmi Fc of 1cbs; truth k %.6g B %.6g "
                "a0 %.8g a1 %.6g (ln SigmaA_wc = a0 - a1 x, x = s^2/4)\n"
                % (TRUTH_K, TRUTH_B, a0, a1))
        f.write("# h k l s centric eps A B Fo sigF D FoBins DBins\n")
        for hkl, s, c, eps, a, b, fo, sigf, D, fob, Db in rows:
            f.write("%d %d %d %.8g %d %d %.7g %.7g %.7g %.5g %.6g %.7g %.4g\n"
                    % (*hkl, s, c, eps, a, b, fo, sigf, D, fob, Db))


def ml_optimum(s, centric, eps, fc, fo, sigf):
    """The likelihood optimum of k, B, a0, a1 on one sample (scipy): the value
    a correct fit must reach, whatever the sample's distance from the truth."""
    from scipy import optimize
    x = s * s / 4
    w = np.where(centric, 2 * eps, eps)

    def nll(p):
        V = w * np.exp(p[2] - p[3] * x) + 2 * sigf * sigf
        Fm = p[0] * np.exp(-p[1] * x) * fc
        X = 2 * fo * Fm / V
        acen = np.log(V / (2 * fo)) + (fo * fo + Fm * Fm) / V - (np.log(special.i0e(X)) + X)
        cen = 0.5 * np.log(np.pi * V / 4) + (fo * fo + Fm * Fm) / V - (np.logaddexp(X, -X) - math.log(2))
        return np.sum(np.where(centric, cen, acen))

    p0 = [TRUTH_K, TRUTH_B, math.log(np.mean(fo * fo)), 20.0]
    r = optimize.minimize(nll, p0, method="Nelder-Mead",
                          options=dict(maxiter=40000, xatol=1e-8, fatol=1e-10))
    r = optimize.minimize(nll, r.x, method="BFGS", options=dict(gtol=1e-6))
    return r.x


def synth_cont(fixtures):
    """As synth(), for the continuous functions: every reflection to 1.6 A, so
    that the sample fixes B to a few per cent (the 2.3 A half set of synth()
    leaves B a standard error near 8%). Columns: h k l s centric eps A B Fo
    sigF D. The header adds the sample's likelihood optimum (ml_optimum)."""
    import gemmi
    rng = np.random.default_rng(20261215)
    st = gemmi.read_structure(os.path.join(fixtures, "pdb", "1cbs.cif.gz"))
    st.setup_entities()
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    ops = st.find_spacegroup().operations()
    hkls = gemmi.make_miller_array(st.cell, st.find_spacegroup(), 1.6, 30.0)
    hl = [[int(v) for v in h] for h in hkls]
    fcs = np.array([calc.calculate_sf_from_model(st[0], h) for h in hl])
    a0 = math.log(0.35 * np.mean(np.abs(fcs) ** 2))
    a1 = 20.0
    s = np.array([1.0 / st.cell.calculate_d(h) for h in hl])
    centric = np.array([ops.is_reflection_centric(h) for h in hl])
    eps = np.array([ops.epsilon_factor(h) for h in hl], dtype=float)
    x = s * s / 4
    sigf = 0.05 * np.abs(fcs) + 0.5
    var = eps * np.exp(a0 - a1 * x) * np.where(centric, 2, 1) + 2 * sigf ** 2
    D = TRUTH_K * np.exp(-TRUTH_B * x)
    sd = np.sqrt(var / 2)
    n = len(hl)
    z_acen = D * fcs + sd * rng.normal(size=n) + 1j * sd * rng.normal(size=n)
    z_cen = D * np.abs(fcs) + sd * rng.normal(size=n)
    fo = np.where(centric, np.abs(z_cen), np.abs(z_acen))
    # as written, so that the optimum is that of the file's numbers
    fo = np.array([float("%.7g" % v) for v in fo])
    sigf = np.array([float("%.5g" % v) for v in sigf])
    A = np.array([float("%.7g" % v) for v in fcs.real])
    B = np.array([float("%.7g" % v) for v in fcs.imag])
    s = np.array([float("%.8g" % v) for v in s])
    opt = ml_optimum(s, centric, eps, np.hypot(A, B), fo, sigf)
    with open(os.path.join(OUT, "synth_cont_1cbs.txt"), "w") as f:
        f.write("# synthetic likelihood data from gemmi Fc of 1cbs; truth k %.6g B %.6g "
                "a0 %.8g a1 %.6g (ln SigmaA_wc = a0 - a1 x, x = s^2/4)\n"
                % (TRUTH_K, TRUTH_B, a0, a1))
        f.write("# optimum k %.8g B %.8g a0 %.8g a1 %.8g (scipy, this sample)\n" % tuple(opt))
        f.write("# h k l s centric eps A B Fo sigF D\n")
        for i in range(n):
            f.write("%d %d %d %.8g %d %d %.7g %.7g %.7g %.5g %.6g\n"
                    % (*hl[i], s[i], int(centric[i]), eps[i], A[i], B[i], fo[i], sigf[i], D[i]))
    print("synth_cont: %d reflections, optimum %s" % (n, opt))


def main():
    os.makedirs(OUT, exist_ok=True)
    bessel()
    prob_int()
    kernels()
    fixtures = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "shared", "fixtures")
    synth(fixtures)
    synth_cont(fixtures)


if __name__ == "__main__":
    main()
