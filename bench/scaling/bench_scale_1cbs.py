#!/usr/bin/python3
"""Times the scaling fit plus R on 1cbs (FP/SIGFP/FREE of 1cbs_map.mtz, all
atoms with bulk solvent, anisotropic scale, CG then Newton).

Runs tests/engine/scaling/scale_1cbs.tvk through tolvek_script, and the same
script cut after XFCC CALC, best of REPEAT runs each; the difference is the
fit with R (XRFA CALC) and the refit of XFCC SCAL. Target: the fit under 2 s.
mmtbx.f_model's update_all_scales on the same data takes 12.8 s (with mask
optimisation, measured when the task was filed).

Usage: bench_scale_1cbs.py [BUILD_DIR] [REPEAT]   (default build, 3)
"""
import os
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
prog = os.path.join(build, "tests/engine/tolvek_script")
table = os.path.join(root, "tests/data/model/1cbs.table")
full = open(os.path.join(root, "tests/engine/scaling/scale_1cbs.tvk")).read()
calc_only = full[:full.index("XRFA\n")]
env = dict(os.environ, VEYLA_DATA=os.path.join(root, "data"))


def best(text):
    with tempfile.NamedTemporaryFile("w", suffix=".tvk", delete=False) as f:
        f.write(text)
    times = []
    for _ in range(repeat):
        t0 = time.time()
        r = subprocess.run([prog, "--model", table, f.name], cwd=root, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.time() - t0)
        if r.returncode != 0:
            sys.exit("tolvek_script failed")
    os.unlink(f.name)
    return min(times)


t_calc = best(calc_only)
t_full = best(full)
print("1cbs: structure factors %.3f s; with two scaling fits and R %.3f s; "
      "fits + R %.3f s (target < 2 s; mmtbx update_all_scales 12.8 s)"
      % (t_calc, t_full, t_full - t_calc))
