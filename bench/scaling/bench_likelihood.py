#!/usr/bin/python3
"""Likelihood timings: the engine's kernels (one million evaluations with
derivatives) and its binned and continuous estimations, beside mmtbx's
alpha/beta estimation (mmtbx.max_lik.maxlik.alpha_beta_est_manager) on the
same synthetic 1cbs data (tests/data/ml/synth_1cbs.txt) and on a random data
set of N reflections; and on the real 1cbs data (FP/SIGFP/FREE with the model
and its waters): the engine's XFCC SCAL with the default target MLF less the
same run with XTAR TYPE LSF (the likelihood refit), beside mmtbx's estimation
on FP and cctbx Fc of the model.

  bench_likelihood.py BUILD_DIR [N] [repeats]
"""
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SYNTH = os.path.join(HERE, "..", "..", "tests", "data", "ml", "synth_1cbs.txt")


def ours(exe, args, repeats):
    runs = {}
    for _ in range(repeats):
        out = subprocess.run([exe] + args, check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            w = line.split()
            if len(w) > 1 and w[1].startswith("n=") or (len(w) > 1 and w[1].startswith("seconds=")):
                kv = dict(x.split("=") for x in w[1:])
                runs.setdefault(w[0], []).append(float(kv["seconds"]))
    return {k: sorted(v)[len(v) // 2] for k, v in runs.items()}


def mmtbx_time(hkl, fo, fc, eps, repeats, cell=(45.65, 47.56, 77.61, 90, 90, 90), sg="P 21 21 21"):
    from cctbx import crystal, miller
    from cctbx.array_family import flex
    from mmtbx.max_lik import maxlik
    cs = crystal.symmetry(unit_cell=cell, space_group_symbol=sg)
    ms = miller.set(cs, flex.miller_index([tuple(int(v) for v in h) for h in hkl]),
                    anomalous_flag=False)
    f_obs = ms.array(data=flex.double([float(v) for v in fo]))
    f_calc = ms.array(data=flex.complex_double([complex(v) for v in fc]))
    flags = flex.bool(len(fo), False)
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        m = maxlik.alpha_beta_est_manager(f_obs=f_obs, f_calc=f_calc, free_reflections_per_bin=1000,
                                          flags=flags, interpolation=True,
                                          epsilons=flex.double([float(v) for v in eps]))
        m.alpha_beta()
        times.append(time.perf_counter() - t)
    return sorted(times)[len(times) // 2]


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    exe = os.path.join(build, "tests", "engine", "bench_likelihood")
    a = ours(exe, [str(n)], repeats)
    b = ours(exe, ["0", SYNTH], repeats)
    print("engine, median of %d runs (seconds):" % repeats)
    for k, v in list(a.items()) + list(b.items()):
        print("  %-28s %8.4f" % (k, v))
    d = np.loadtxt(SYNTH)
    hkl, fc = d[:, 0:3], d[:, 6] + 1j * d[:, 7]
    t = mmtbx_time(hkl, d[:, 11], fc, d[:, 5], repeats)
    print("mmtbx alpha_beta_est_manager on synth_1cbs (%d reflections): %.4f s" % (len(fc), t))
    # The random set: mmtbx on |F| drawn the same way in numpy.
    rng = np.random.default_rng(7)
    big = np.array([(h, k, l) for h in range(0, 60) for k in range(0, 60) for l in range(1, 60)])
    big = big[:n]
    fcn = rng.normal(0, 40, n) + 1j * rng.normal(0, 40, n)
    fon = np.abs(0.8 * fcn + rng.normal(0, 20, n) + 1j * rng.normal(0, 20, n))
    t = mmtbx_time(big, fon, fcn, np.ones(n), repeats, cell=(200, 200, 200, 90, 90, 90), sg="P 1")
    print("mmtbx alpha_beta_est_manager on %d random reflections: %.4f s" % (n, t))
    real_1cbs(build, repeats)


def real_1cbs(build, repeats):
    src = os.path.join(HERE, "..", "..")
    exe = os.path.join(build, "tests", "engine", "tolvek_script")
    table = os.path.join(src, "tests", "data", "model", "1cbs.table")
    script = open(os.path.join(src, "tests", "engine", "scaling", "scal_mlf.tvk")).read()
    lsf = script.replace("XFCC\n", "XTAR\nTYPE LSF\nXEND\nXFCC\n", 1)
    env = dict(os.environ, VEYLA_DATA=os.path.join(src, "data"))
    times = {}
    for name, text in (("mlf", script), ("lsf", lsf)):
        path = os.path.join("/tmp", "bench_1cbs_%s_%d.tvk" % (name, os.getpid()))
        with open(path, "w") as f:
            f.write(text)
        runs = []
        for _ in range(repeats):
            t = time.perf_counter()
            subprocess.run([exe, "--model", table, path], cwd=src, env=env, check=True,
                           capture_output=True)
            runs.append(time.perf_counter() - t)
        os.remove(path)
        times[name] = sorted(runs)[len(runs) // 2]
    print("engine on real 1cbs: XFCC CALC+SCAL with MLF %.4f s, with LSF %.4f s, "
          "likelihood refit %.4f s" % (times["mlf"], times["lsf"], times["mlf"] - times["lsf"]))
    import iotbx.mtz
    import iotbx.pdb
    from cctbx.array_family import flex
    from mmtbx.max_lik import maxlik
    fix = os.path.join(src, "..", "..", "shared", "fixtures")
    if not os.path.isdir(fix):
        fix = "/work/shared/fixtures"
    arrays = {a.info().labels[0]: a for a in
              iotbx.mtz.object(os.path.join(fix, "mtz", "1cbs_map.mtz")).as_miller_arrays()}
    f_obs = arrays["FP"].resolution_filter(d_min=1.8, d_max=8.0)
    flags = arrays["FREE"].common_set(f_obs)
    f_obs, flags = f_obs.common_sets(flags)
    xrs = iotbx.pdb.input(os.path.join(fix, "pdb", "1cbs.cif.gz")).xray_structure_simple()
    f_calc = f_obs.structure_factors_from_scatterers(xrs, algorithm="fft").f_calc()
    runs = []
    for _ in range(repeats):
        t = time.perf_counter()
        m = maxlik.alpha_beta_est_manager(f_obs=f_obs, f_calc=f_calc, free_reflections_per_bin=260,
                                          flags=flags.data() != 0, interpolation=True,
                                          epsilons=f_obs.epsilons().data().as_double())
        m.alpha_beta()
        runs.append(time.perf_counter() - t)
    print("mmtbx alpha_beta_est_manager on real 1cbs (%d reflections; the work set, "
          "about 50 bins as the engine fits): %.4f s"
          % (f_obs.size(), sorted(runs)[len(runs) // 2]))


if __name__ == "__main__":
    main()
