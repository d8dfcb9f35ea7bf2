#!/usr/bin/python3
"""An MTZ file of intensities without any sigma column, for the stop that
says what such a file can give.

Run with /usr/bin/python3 from the repository root. Deterministic; the output
is committed so the tests do not need this script.

Output, under tests/data/reflections/:
- 1cbs_imean_no_sigma.mtz: the reflections of 1cbs_intensities.mtz (1cbs to
  3.0 A) with only H K L, IMEAN (its I, type J) and FREE: no column is a
  sigma, so its intensities give no amplitudes.
"""
import os

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    src = gemmi.read_mtz_file(os.path.join(ROOT, "tests/data/reflections/1cbs_intensities.mtz"))
    out = gemmi.Mtz(with_base=True)
    out.spacegroup = src.spacegroup
    out.set_cell_for_all(src.cell)
    out.add_dataset("imean")
    out.add_column("IMEAN", "J")
    out.add_column("FREE", "I")
    cols = [np.array(src.column_with_label(x), dtype=np.float32) for x in ("H", "K", "L", "I", "FREE")]
    out.set_data(np.column_stack(cols))
    out.write_to_file(os.path.join(ROOT, "tests/data/reflections/1cbs_imean_no_sigma.mtz"))


if __name__ == "__main__":
    main()
