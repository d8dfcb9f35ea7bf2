#!/usr/bin/python3
"""The engine's conjugate-gradient minimiser beside scipy.optimize.minimize
(method='CG') on the same problems (tests/engine/scaling/cg_problems.hpp,
tools/gen_cg_reference.py): iterations, evaluations, evaluations until the
point is within tol_x of the minimum, and median time over repeats.

  bench_cg.py BUILD_DIR [repeats]

The engine's minimiser stops on a rise or standstill of f (tolerance 0 here),
with the step settings the engine's fits use (initial step 0.05, largest step
1.0, 5 line-search steps); scipy stops at gtol 1e-10.

Newton beside trust-exact on Rosenbrock from the alternating -1.2, 1 start
(measured here, one repeat): evaluations and distance to the minimum 53/0,
79/0, 359/0 in 2, 10 and 100 dimensions (before the shifted-Hessian fallback
on indefinite Hessians the 10-D and 100-D runs stopped at distance 3.24 and
9.9); trust-exact 27/0, 32/1.99, 208/1.99 (it ends on the local minimum near
(-1, 1, ..., 1)).
"""
import os
import subprocess
import sys
import time

import numpy as np
from scipy.optimize import minimize

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import gen_cg_reference as ref  # noqa: E402


def scipy_run(fg, x0, xmin, tol_x, repeats):
    reach = [None]
    count = [0]

    def counted(x):
        count[0] += 1
        if reach[0] is None and np.linalg.norm(x - xmin) <= tol_x:
            reach[0] = count[0]
        return fg(x)

    times = []
    for _ in range(repeats):
        count[0], reach[0] = 0, None
        t = time.perf_counter()
        r = minimize(counted, x0, jac=True, method="CG", options={"gtol": 1e-10, "maxiter": 200000})
        times.append(time.perf_counter() - t)
    return r, reach[0], sorted(times)[len(times) // 2]


def main():
    build = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    exe = os.path.join(build, "tests", "engine", "bench_cg")
    ours = {}
    for line in subprocess.run([exe, str(repeats)], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        w = line.split()
        ours[w[0]] = dict(kv.split("=") for kv in w[1:])
    problems = list(ref.problems())
    problems.insert(2, ref.rosen(100))
    minima = {"quadratic_cond1e4": None, "quadratic_rank3of6": None}
    print("%-20s %28s | %28s" % ("", "this engine (CG)", "scipy CG"))
    print("%-20s %6s %7s %7s %8s | %6s %7s %7s %8s" % (
        "problem", "iter", "evals", "to tol", "ms", "iter", "evals", "to tol", "ms"))
    for name, x0, fg in problems:
        o = ours[name]
        tol_x = float(o["tol_x"])
        if name.startswith("rosenbrock"):
            xmin = np.ones(len(x0))
        else:
            # The minimum the engine's tests name: from x0 = 0, the range part of c.
            r = minimize(fg, x0, jac=True, method="CG", options={"gtol": 1e-14, "maxiter": 10 ** 6})
            xmin = r.x
        r, reach, t = scipy_run(fg, x0, xmin, tol_x, repeats)
        print("%-20s %6s %7s %7s %8.2f | %6d %7d %7s %8.2f" % (
            name, o["iterations"], o["evaluations"], o["evaluations_to_tol"],
            1e3 * float(o["median_s"]), r.nit, r.nfev, reach, 1e3 * t))
    # Newton (singular-value step, exact Hessian) beside scipy's trust-exact.
    print("%-20s %28s | %28s" % ("", "this engine (Newton)", "scipy trust-exact"))
    print("%-20s %7s %10s %8s | %6s %7s %10s %8s" % (
        "problem", "evals", "distance", "ms", "iter", "evals", "distance", "ms"))
    for n in (2, 10, 100):
        name = "rosenbrock%d" % n
        o = ours["newton_" + name]
        x0 = np.array([-1.2 if i % 2 == 0 else 1.0 for i in range(n)])
        from scipy.optimize import rosen, rosen_der, rosen_hess
        times = []
        for _ in range(repeats):
            t = time.perf_counter()
            r = minimize(rosen, x0, jac=rosen_der, hess=rosen_hess, method="trust-exact",
                         options={"gtol": 1e-10})
            times.append(time.perf_counter() - t)
        print("%-20s %7s %10s %8.2f | %6d %7d %10.2e %8.2f" % (
            name, o["evaluations"], o["distance"], 1e3 * float(o["median_s"]), r.nit, r.nfev,
            np.linalg.norm(r.x - 1.0), 1e3 * sorted(times)[len(times) // 2]))


if __name__ == "__main__":
    main()
