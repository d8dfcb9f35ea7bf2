#!/usr/bin/python3
"""An unmerged MTZ file for the tolvekmap checks of what the user typed.

Run with /usr/bin/python3 from the repository root. Deterministic; the output
is committed so the tests do not need this script.

Output: tests/data/tolvekmap/1cbs_unmerged.mtz, the reflections of
tests/data/mtz/1cbs_map.mtz to 3.5 A laid out as unmerged data are: each
unique reflection twice, as two observations in batches 1 and 2, with the
M/ISYM column (type Y) telling the symmetry operator that takes the reduced
indices to the measured ones (1: the identity, 3: the second operator of
P 21 21 21) and the BATCH column (type B). It keeps the map columns (FP SIGFP
FWT PHWT FOM), so a map job that names them finds them: only the layout
tells the file is unmerged. Batch headers are not written (gemmi's Python
MTZ object cannot make them); the two columns are what mark the file.
"""
import os

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz")
OUT = os.path.join(ROOT, "tests", "data", "tolvekmap", "1cbs_unmerged.mtz")
KEEP = ["FP", "SIGFP", "FWT", "PHWT", "FOM"]


def main():
    src = gemmi.read_mtz_file(SRC)
    data = np.array(src, copy=False)
    labels = src.column_labels()
    d = src.make_d_array()
    rows = data[d >= 3.5]
    hkl = rows[:, 0:3]
    cols = rows[:, [labels.index(k) for k in KEEP]]

    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = src.spacegroup
    mtz.cell = src.cell
    mtz.add_dataset("unmerged").wavelength = 1.0
    mtz.add_column("M/ISYM", "Y")
    mtz.add_column("BATCH", "B")
    for k in KEEP:
        mtz.add_column(k, src.column_with_label(k).type)
    out = []
    for isym, batch in ((1, 1), (3, 2)):
        n = len(hkl)
        out.append(np.hstack([hkl, np.full((n, 1), isym), np.full((n, 1), batch), cols]))
    table = np.vstack(out).astype(np.float32)
    # Unmerged files list the observations in batch order within each reflection.
    order = np.lexsort((table[:, 4], table[:, 2], table[:, 1], table[:, 0]))
    mtz.set_data(table[order])
    mtz.history = ["unmerged layout of 1cbs_map.mtz to 3.5 A (tools/gen_unmerged_mtz.py)"]
    mtz.write_to_file(OUT)


main()
