#!/usr/bin/python3
"""Small MTZ fixtures for the map tests, written with gemmi.

  p1_single.mtz   P1, cell 10 10 10 90 90 90, the one coefficient (1,0,0)
                  with FWT = 1000 (the cell volume), PHWT = 0 and FOM = 0.5:
                  its map is 2 cos(2 pi x/nx), sqrt(2) cos(2 pi x/nx) at unit rms.
                  A second reflection (0,0,5) of amplitude 0 sets the
                  resolution to 2 A, so the grid is fine, and adds nothing.

Usage: gen_map_fixtures.py OUTDIR
"""
import os
import sys

import gemmi
import numpy as np


def write(path, cell, sg, hkl, values, labels, types):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.find_spacegroup_by_name(sg)
    mtz.set_cell_for_all(gemmi.UnitCell(*cell))
    mtz.add_dataset("fixture")
    for lab, t in zip(labels, types):
        mtz.add_column(lab, t)
    data = np.column_stack([np.asarray(hkl, dtype=np.float32)] +
                           [np.asarray(v, dtype=np.float32) for v in values])
    mtz.set_data(data)
    mtz.write_to_file(path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "p1_single.mtz"), (10, 10, 10, 90, 90, 90), "P 1",
          [[1, 0, 0], [0, 0, 5]], [[1000.0, 0.0], [0.0, 0.0], [0.5, 0.5]],
          ["FWT", "PHWT", "FOM"], ["F", "P", "W"])


if __name__ == "__main__":
    main()
