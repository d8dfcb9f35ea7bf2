#!/usr/bin/python3
"""An MTZ file whose amplitude label stands in two datasets, for the reading
of a label that more than one dataset holds.

Run with /usr/bin/python3 from the repository root. Deterministic; the output
is committed so the tests do not need this script.

Output: tests/data/reflections/two_datasets.mtz, the reflections of
tests/data/mtz/1cbs_map.mtz to 4 A (P 21 21 21) in one crystal "xtal" with
two datasets as a native and a derivative data set are laid out: "native"
holds FP and SIGFP as in 1cbs_map.mtz, "deriv" holds FP = 2 FP + 10 and
SIGFP = 2 SIGFP under the same labels. The base dataset holds H, K, L only.
"""
import os

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz")
OUT = os.path.join(ROOT, "tests", "data", "reflections", "two_datasets.mtz")


def main():
    src = gemmi.read_mtz_file(SRC)
    data = np.array(src, copy=False)
    labels = src.column_labels()
    rows = data[src.make_d_array() >= 4.0]
    fp = rows[:, labels.index("FP")]
    sigfp = rows[:, labels.index("SIGFP")]

    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = src.spacegroup
    mtz.cell = src.cell
    for name in ("native", "deriv"):
        ds = mtz.add_dataset(name)
        ds.crystal_name = "xtal"
        ds.project_name = "two"
        ds.wavelength = 1.0
        mtz.add_column("FP", "F")
        mtz.add_column("SIGFP", "Q")
    table = np.column_stack([rows[:, 0:3], fp, sigfp, 2 * fp + 10, 2 * sigfp])
    mtz.set_data(table.astype(np.float32))
    mtz.history = ["1cbs_map.mtz to 4 A as native and derivative (tools/gen_two_dataset_mtz.py)"]
    mtz.write_to_file(OUT)


main()
