#!/usr/bin/python3
"""Runs the 1cbs scaling script and checks R, free R and the bulk-solvent terms.

Usage: check_scale_1cbs.py TOLVEK_SCRIPT SOURCE_DIR

Reference (mmtbx.f_model on the same data, FP/SIGFP/FREE of 1cbs_map.mtz, all
atoms with bulk solvent, anisotropic scale): R 0.181, k_sol 0.38, B_sol 45 A^2.
Checks: R <= 0.20 and within 0.02 of 0.181; k_sol in 0.2-0.5. B_sol is
reported beside mmtbx's 45 A^2 (this engine's flat-solvent mask differs).
"""
import os
import re
import subprocess
import sys
import time

prog, src = sys.argv[1], sys.argv[2]
script = os.path.join(src, "tests/engine/scaling/scale_1cbs.tvk")
table = os.path.join(src, "tests/data/model/1cbs.table")
t0 = time.time()
r = subprocess.run([prog, "--model", table, script], cwd=src, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT)
elapsed = time.time() - t0
out = r.stdout.decode("latin-1")
if r.returncode != 0:
    print(out[-3000:])
    sys.exit("tolvek_script failed with status %d" % r.returncode)
rs = [float(x) for x in re.findall(r"RFactor:\s+([0-9.]+)", out)]
rfree = [float(x) for x in re.findall(r"RFree:\s+([0-9.]+)", out)]
sol = re.findall(r"solvent parameters: ks=\s*([-0-9.]+) Bs=\s*([-0-9.]+)", out)
ksol, bsol = float(sol[-1][0]), float(sol[-1][1])
print("R %s free R %s k_sol %.3f B_sol %.1f (mmtbx: R 0.181, k_sol 0.38, B_sol 45); %.2f s"
      % (rs, rfree, ksol, bsol, elapsed))
bad = []
if not rs or rs[-1] > 0.20 or abs(rs[-1] - 0.181) > 0.02:
    bad.append("R out of range")
if not rfree:
    bad.append("no free R printed")
if not 0.2 <= ksol <= 0.5:
    bad.append("k_sol out of 0.2-0.5")
if bad:
    sys.exit("; ".join(bad))
