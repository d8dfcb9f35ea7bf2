#!/usr/bin/python3
"""Runs the 1cbs scaling script and checks R, free R and the bulk-solvent terms.

Usage: check_scale_1cbs.py TOLVEK_SCRIPT SOURCE_DIR

Runs tests/engine/scaling/scale_1cbs.tvk as committed (CG then Newton), with
the CG minimiser alone, and without the bulk-solvent partition (isotropic
scale, CG then Newton).

References: mmtbx.f_model on the same data (FP/SIGFP/FREE of 1cbs_map.mtz,
all atoms with bulk solvent, anisotropic scale): R 0.181, k_sol 0.38, B_sol
45 A^2. Without bulk solvent: gemmi Fc scaled by k and isotropic B fitted with
scipy (tests/data/scaling/scale_1cbs_nobulk.txt).
Checks, with bulk solvent and for both minimisers: R <= 0.20 and within 0.02
of 0.181; k_sol in 0.2-0.5; B_sol within 10 A^2 and R within 0.005 of the
minimum of the same target found with gemmi's mask and scipy
(tests/data/scaling/scale_1cbs_bulk.txt; mmtbx's 45 A^2 is printed beside it,
see tools/gen_scale_1cbs_bulk_reference.py). Without: R within 0.005 of
the gemmi/scipy R.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

prog, src = sys.argv[1], sys.argv[2]
script = open(os.path.join(src, "tests/engine/scaling/scale_1cbs.tvk")).read()
table = os.path.join(src, "tests/data/model/1cbs.table")
ref = {}
for line in open(os.path.join(src, "tests/data/scaling/scale_1cbs_nobulk.txt")):
    f = line.split()
    if f and not line.startswith("#"):
        ref[f[0]] = f[1:]
r_nobulk = float(ref["iso"][2])
# The joint least-squares minimum with gemmi's mask of the engine's radii
# (probe 1.4 A, shrink 1.4 A): B_sol and R compare directly.
bulk = [line.split() for line in open(os.path.join(src, "tests/data/scaling/scale_1cbs_bulk.txt"))
        if not line.startswith("#")]
bulk_row = [row for row in bulk if row[0] == "1.40" and row[1] == "1.40"][0]
bsol_ref, r_bulk = float(bulk_row[7]), float(bulk_row[8])

# Where mmtbx's 45 A^2 comes from (tools/gen_scale_1cbs_mmtbx_check.py).
mmtbx_note = [line.strip() for line in
              open(os.path.join(src, "tests/data/scaling/scale_1cbs_mmtbx.txt"))
              if line.startswith("engine target minimum")][0]

variants = [
    ("bulk, CG then Newton", script),
    ("bulk, CG", script.replace("mini newton", "mini cg")),
    ("no bulk, iso", script.replace("PART 2 BULK\n", "").replace("bscale aniso", "bscale iso")),
]
bad = []
for name, text in variants:
    with tempfile.NamedTemporaryFile("w", suffix=".tvk", delete=False) as fh:
        fh.write(text)
    t0 = time.time()
    r = subprocess.run([prog, "--model", table, fh.name], cwd=src, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    elapsed = time.time() - t0
    os.unlink(fh.name)
    out = r.stdout.decode("latin-1")
    if r.returncode != 0:
        print(out[-3000:])
        sys.exit("%s: tolvek_script failed with status %d" % (name, r.returncode))
    rs = [float(x) for x in re.findall(r"RFactor:\s+([0-9.]+)", out)]
    rfree = [float(x) for x in re.findall(r"RFree:\s+([0-9.]+)", out)]
    if not rs or not rfree:
        bad.append("%s: no R or free R printed" % name)
        continue
    if name.startswith("no bulk"):
        print("%s: R %s free R %s (gemmi Fc, scipy k and B: R %.4f); %.2f s"
              % (name, rs, rfree, r_nobulk, elapsed))
        if abs(rs[-1] - r_nobulk) > 0.005:
            bad.append("%s: R %.3f not within 0.005 of %.4f" % (name, rs[-1], r_nobulk))
        continue
    sol = re.findall(r"solvent parameters: ks=\s*([-0-9.]+) Bs=\s*([-0-9.]+)", out)
    ksol, bsol = float(sol[-1][0]), float(sol[-1][1])
    print("%s: R %s free R %s k_sol %.3f B_sol %.1f (mmtbx: R 0.181, k_sol 0.38, B_sol 45); "
          "%.2f s" % (name, rs, rfree, ksol, bsol, elapsed))
    if rs[-1] > 0.20 or abs(rs[-1] - 0.181) > 0.02:
        bad.append("%s: R out of range" % name)
    if not 0.2 <= ksol <= 0.5:
        bad.append("%s: k_sol out of 0.2-0.5" % name)
    print("    gemmi mask and scipy on the same target: B_sol %.1f, R %.4f" % (bsol_ref, r_bulk))
    print("    " + mmtbx_note)
    if abs(bsol - bsol_ref) > 10.0 or abs(rs[-1] - r_bulk) > 0.005:
        bad.append("%s: B_sol or R away from the gemmi/scipy minimum" % name)
if bad:
    sys.exit("; ".join(bad))
