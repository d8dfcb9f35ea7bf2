#!/usr/bin/python3
"""mmCIF fixture: tests/data/mtz/phaser_1.mtz converted by gemmi mtz2cif into
tests/data/reflections/phaser_1.cif, and a reference of what the engine must
build from it with "coid FOBS SIGF FP SIGFP FM SIGFM": the reflections with
a value in every one of those columns ("?" in the file, NaN in the MTZ file,
is missing and drops its reflection, as the MTZ reader drops NaN) and
Fo >= 1.0 (the default Fo minimum), and the column sums, from python3-gemmi's
reading of the MTZ file.
Run: /usr/bin/python3 tools/gen_refl_mmcif.py
"""
import os
import subprocess

import gemmi
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "tests", "data", "mtz", "phaser_1.mtz")
OUT = os.path.join(ROOT, "tests", "data", "reflections")

subprocess.run(["gemmi", "mtz2cif", SRC, os.path.join(OUT, "phaser_1.cif")], check=True)
mtz = gemmi.read_mtz_file(SRC)
labels = ["H", "K", "L", "FP", "SIGFP", "F(+)", "SIGF(+)", "F(-)", "SIGF(-)"]
a = np.column_stack([mtz.column_with_label(x).array for x in labels]).astype(np.float64)
keep = np.isfinite(a).all(axis=1)
keep[keep] = a[keep, 3] >= 1.0
with open(os.path.join(OUT, "phaser_1_cif.ref"), "w") as f:
    f.write("# made by tools/gen_refl_mmcif.py with python3-gemmi %s\n" % gemmi.__version__)
    f.write("nfile %d\n" % len(a))
    f.write("nrefl %d\n" % keep.sum())
    f.write("columns H K L FOBS SIGF FP SIGFP FM SIGFM\n")
    f.write("sum %s\n" % " ".join("%.10g" % s for s in a[keep].sum(axis=0)))
print("kept", keep.sum(), "of", len(a))
