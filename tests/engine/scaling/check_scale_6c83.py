#!/usr/bin/python3
"""The bulk-solvent fit on a second structure: synthetic 6c83 data with a
known solvent term (tools/gen_scale_6c83_reference.py makes them again here,
3.0 to 8.0 A), the 1cbs scaling script on the 6c83 model table with both
minimisers, beside the truth and mmtbx.f_model on the same data
(tests/data/scaling/scale_6c83_mmtbx.txt).

Checks: k_sol in 0.2-0.5 and B_sol within 25 A^2 of mmtbx's; R at most 0.12,
and at least 0.05 below the fit without the bulk-solvent partition (0.178
here), so the solvent term carries what it should. The engine's R (0.092)
is above mmtbx's (0.034), and its fitted k and B tensor sit below the truth
(1.16 and about 6.3 A^2 on every axis). That comes from the solvent term, not
from the atoms' Fc: on the same data made without the solvent (ksol 0) the
fit without the partition gives R 0.007, k 1.288 and B 7.4/4.4/10.4 (truth
1.3 and 8/5/11; the 0.6 A^2 left is the FFT route's sampling at 3 A), and the
engine's FFT Fc of 6c83 match cctbx's exact sum per shell
(engine_model SfFft.AnisotropicFallOffMatchesCctbxPerShell). The engine's
solvent contribution differs from gemmi's mask transform used for the data:
its default mask takes element van der Waals radii with a 1.4 A probe and
shrink (the data: cctbx radii, 1.1 and 0.9), on the coarse grid; data made
with gemmi's mask at the engine's radii and probe bring R to 0.074 and the
B offset to about 3.3 A^2, the rest being the mask's sampling.

Usage: check_scale_6c83.py TOLVEK_SCRIPT SOURCE_DIR
"""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile

prog, src = sys.argv[1], sys.argv[2]
gen_module = importlib.util.spec_from_file_location(
    "gen_scale_6c83", os.path.join(src, "tools/gen_scale_6c83_reference.py"))
gen = importlib.util.module_from_spec(gen_module)
gen_module.loader.exec_module(gen)
ref = {}
for line in open(os.path.join(src, "tests/data/scaling/scale_6c83_mmtbx.txt")):
    f = line.split()
    if f and not line.startswith("#"):
        ref[f[0]] = f[1:]
mm = dict(zip(ref["mmtbx"][0::2], map(float, ref["mmtbx"][1::2])))
table = os.path.join(src, "tests/data/model/6c83.table")

with tempfile.TemporaryDirectory() as tmp:
    mtz = os.path.join(tmp, "6c83_synth.mtz")
    cell, _ = gen.make_data(mtz)
    script = open(os.path.join(src, "tests/engine/scaling/scale_1cbs.tvk")).read()
    script = script.replace("CELL 45.65 47.56 77.61 90 90 90",
                            "CELL %.3f %.3f %.3f 90 90 90" % (cell.a, cell.b, cell.c))
    script = script.replace("RESO 1.8 8.0", "RESO %.1f %.1f" % (gen.DMIN, gen.DMAX))
    script = script.replace('"tests/data/mtz/1cbs_map.mtz"', '"%s"' % mtz)
    variants = [("bulk, CG then Newton", script),
                ("bulk, CG", script.replace("mini newton", "mini cg")),
                ("no bulk", script.replace("PART 2 BULK\n", ""))]
    results = {}
    for name, text in variants:
        path = os.path.join(tmp, "run.tvk")
        with open(path, "w") as fh:
            fh.write(text)
        r = subprocess.run([prog, "--model", table, path], cwd=src, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        out = r.stdout.decode("latin-1")
        if r.returncode != 0:
            print(out[-3000:])
            sys.exit("%s: tolvek_script failed with status %d" % (name, r.returncode))
        rs = [float(x) for x in re.findall(r"RFactor:\s+([0-9.]+)", out)]
        sol = re.findall(r"solvent parameters: ks=\s*([-0-9.]+) Bs=\s*([-0-9.]+)", out)
        if not rs:
            sys.exit("%s: no R printed" % name)
        results[name] = (rs[-1], [float(v) for v in sol[-1]] if sol else None)

bad = []
r_nobulk = results["no bulk"][0]
print("no bulk: R %.3f" % r_nobulk)
for name in ("bulk, CG then Newton", "bulk, CG"):
    r, (ks, bs) = results[name]
    print("%s: R %.3f k_sol %.3f B_sol %.1f (truth %s; mmtbx R %.4f k_sol %.3f B_sol %.1f)"
          % (name, r, ks, bs, " ".join(ref["truth"]), mm["R"], mm["k_sol"], mm["B_sol"]))
    if not 0.2 <= ks <= 0.5:
        bad.append("%s: k_sol %.3f out of 0.2-0.5" % (name, ks))
    if abs(bs - mm["B_sol"]) > 25.0:
        bad.append("%s: B_sol %.1f not within 25 of mmtbx's %.1f" % (name, bs, mm["B_sol"]))
    if r > 0.12 or r > r_nobulk - 0.05:
        bad.append("%s: R %.3f (no bulk %.3f)" % (name, r, r_nobulk))
if bad:
    sys.exit("; ".join(bad))
