#!/usr/bin/python3
"""Reference data for the engine's Newton minimiser and singular-value step.

Writes tests/data/scaling/svd_step_reference.txt: random symmetric (full rank
and rank-deficient) matrices H with right-hand sides r and the step
numpy.linalg.pinv(H, rcond=1e-6) @ r; and tests/data/scaling/newton_reference.txt:
the test problems (2-D and 10-D Rosenbrock, a quadratic of condition 1e4, a
rank-deficient quadratic, 10-D Rosenbrock from the alternating -1.2, 1 start) with the start point, the minimiser and the iterations
and evaluations scipy.optimize.minimize needs with CG and trust-exact (then
trust-exact's distance to the minimum in f and in x; for the rank-deficient
quadratic it ends on another point of the minimising set), and for the
quadratics A and b.

Usage: gen_minimizer_reference.py [OUTDIR]   (default tests/data/scaling)
"""
import pathlib
import sys

import numpy as np
from scipy.optimize import minimize, rosen, rosen_der, rosen_hess

OUT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                   pathlib.Path(__file__).resolve().parent.parent / "tests/data/scaling")
rng = np.random.default_rng(20261214)


def fmt(v):
    return " ".join(f"{x:.17e}" for x in np.ravel(v))


def svd_cases():
    cases = []
    for n in (1, 2, 3, 5, 8, 12):
        a = rng.normal(size=(n, n))
        cases.append(("full", a + a.T))
    for n, rank in ((3, 1), (4, 2), (6, 3), (10, 7)):
        b = rng.normal(size=(n, rank))
        cases.append(("rankdef", b @ np.diag(rng.normal(size=rank)) @ b.T))
    # Ill-conditioned but every singular value above the cut.
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    cases.append(("cond1e5", q @ np.diag(np.logspace(0, -5, 6)) @ q.T))
    lines = [f"{len(cases)}"]
    for kind, h in cases:
        n = h.shape[0]
        r = rng.normal(size=n)
        p = np.linalg.pinv(h, rcond=1e-6) @ r
        lines += [f"{kind} {n}", fmt(h), fmt(r), fmt(p)]
    return lines


def quad(a, b):
    f = lambda x: 0.5 * x @ a @ x - b @ x
    f.ab = (a, b)
    return (f, lambda x: a @ x - b, lambda x: a)


def newton_cases():
    out = []
    out.append(("rosen2", np.array([-1.2, 1.0]), np.ones(2), rosen, rosen_der, rosen_hess))
    # A start from which undamped Newton steps stay where the Hessian is
    # positive definite (from the alternating -1.2, 1 start they do not).
    x0 = 1.0 + 0.3 * np.random.default_rng(0).uniform(-1.0, 1.0, 10)
    out.append(("rosen10", x0, np.ones(10), rosen, rosen_der, rosen_hess))
    q, _ = np.linalg.qr(rng.normal(size=(8, 8)))
    a = q @ np.diag(np.logspace(0, 4, 8)) @ q.T
    a = 0.5 * (a + a.T)
    b = rng.normal(size=8)
    f, g, h = quad(a, b)
    out.append(("cond1e4", rng.normal(size=8), np.linalg.solve(a, b), f, g, h))
    m = rng.normal(size=(8, 5))
    a = m @ m.T
    b = a @ rng.normal(size=8)  # in the range: the minimum is an affine set
    f, g, h = quad(a, b)
    x0 = rng.normal(size=8)
    # The pseudo-inverse Newton step lands on the minimiser nearest the start.
    xmin = x0 - np.linalg.pinv(a, rcond=1e-10) @ (a @ x0 - b)
    out.append(("rankdef", x0, xmin, f, g, h))
    # 10-D Rosenbrock from the alternating -1.2, 1 start: the Hessian is
    # indefinite along the way, so undamped Newton steps need a safe fallback.
    x0 = np.array([-1.2 if i % 2 == 0 else 1.0 for i in range(10)])
    out.append(("rosen10s", x0, np.ones(10), rosen, rosen_der, rosen_hess))
    lines = [f"{len(out)}"]
    for name, x0, xmin, f, g, h in out:
        cg = minimize(f, x0, jac=g, method="CG", options={"gtol": 1e-10, "maxiter": 100000})
        te = minimize(f, x0, jac=g, hess=h, method="trust-exact", options={"gtol": 1e-10})
        lines += [f"{name} {len(x0)} {cg.nit} {cg.nfev} {te.nit} {te.nfev} "
                  f"{abs(te.fun - f(xmin)):.3e} {np.max(np.abs(te.x - xmin)):.3e}", fmt(x0), fmt(xmin)]
        if hasattr(f, "ab"):  # quadratic 0.5 x.A.x - b.x: A row by row, then b
            lines += [fmt(f.ab[0]), fmt(f.ab[1])]
    return lines


OUT.mkdir(parents=True, exist_ok=True)
(OUT / "svd_step_reference.txt").write_text("\n".join(svd_cases()) + "\n")
(OUT / "newton_reference.txt").write_text("\n".join(newton_cases()) + "\n")
