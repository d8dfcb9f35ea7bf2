#!/usr/bin/python3
"""scipy's conjugate-gradient minimiser on the test functions of the engine's
minimiser tests (tests/engine/scaling/cg_problems.hpp defines them the same
way): iterations, function evaluations and the point reached.

Writes tests/data/scaling/cg_scipy_reference.txt:
  name nit nfev n x1 .. xn
"""
import os
import sys

import numpy as np
from scipy.optimize import minimize


def rosen(n):
    x0 = np.array([-1.2 if i % 2 == 0 else 1.0 for i in range(n)])

    def fg(x):
        f = np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)
        g = np.zeros_like(x)
        t = x[1:] - x[:-1] ** 2
        g[:-1] += -400.0 * x[:-1] * t - 2.0 * (1.0 - x[:-1])
        g[1:] += 200.0 * t
        return f, g

    return "rosenbrock%d" % n, x0, fg


def rotated(d):
    n = len(d)
    v = np.arange(1.0, n + 1.0)
    q = np.eye(n) - 2.0 * np.outer(v, v) / v.dot(v)
    return q @ np.diag(d) @ q


def quadratic(name, d, c):
    a = rotated(np.asarray(d, float))
    c = np.asarray(c, float)

    def fg(x):
        e = x - c
        g = a @ e
        return 0.5 * e.dot(g), g

    return name, np.zeros(len(c)), fg


def problems():
    yield rosen(2)
    yield rosen(10)
    n = 8
    d = [10.0 ** (4.0 * i / (n - 1)) for i in range(n)]
    c = [(-1.0 if i % 2 else 1.0) * (1.0 + 0.5 * i) for i in range(n)]
    yield quadratic("quadratic_cond1e4", d, c)
    yield quadratic("quadratic_rank3of6", [1.0, 10.0, 100.0, 0.0, 0.0, 0.0],
                    [1.0, -2.0, 0.5, 3.0, -1.0, 2.0])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "tests", "data", "scaling", "cg_scipy_reference.txt")
    lines = ["# scipy.optimize.minimize(method='CG', jac=True, gtol=1e-10, maxiter=100000)",
             "# name nit nfev n x..."]
    for name, x0, fg in problems():
        r = minimize(fg, x0, jac=True, method="CG",
                     options={"gtol": 1e-10, "maxiter": 100000})
        lines.append("%s %d %d %d %s" % (name, r.nit, r.nfev, len(r.x),
                                         " ".join("%.17g" % v for v in r.x)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
