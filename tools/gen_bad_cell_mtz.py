#!/usr/bin/python3
"""MTZ files whose cell is no cell, for XCRY's check of a file's cell.

Run with /usr/bin/python3 from the repository root. Deterministic; the outputs
are committed so the tests do not need this script.

Outputs, under tests/data/reflections/ (two reflections of P 21 21 21, FP and
SIGFP; the CELL and every DCELL record rewritten after gemmi wrote the file):
- cell_zero.mtz: the cell 0 0 0 0 0 0;
- cell_negative.mtz: -45.65 47.56 77.61 90 90 90;
- cell_zero_angles.mtz: 45.65 47.56 77.61 0 0 0.
"""
import os

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write(name, cell):
    path = os.path.join(ROOT, "tests/data/reflections", name)
    m = gemmi.Mtz(with_base=True)
    m.spacegroup = gemmi.SpaceGroup("P 21 21 21")
    m.add_dataset("d")
    m.add_column("FP", "F")
    m.add_column("SIGFP", "Q")
    m.set_data(np.array([[1, 2, 3, 10, 1], [2, 2, 3, 11, 1]], dtype=np.float32))
    m.set_cell_for_all(gemmi.UnitCell(45.65, 47.56, 77.61, 90, 90, 90))
    m.write_to_file(path)
    b = bytearray(open(path, "rb").read())
    i = b.index(b"CELL ")
    b[i:i + 80] = ("CELL    " + " ".join("%10.4f" % v for v in cell)).ljust(80).encode()
    j = b.find(b"DCELL ")
    while j >= 0:
        ds = b[j:j + 80].split()[1].decode()
        b[j:j + 80] = ("DCELL   %s " % ds + " ".join("%10.4f" % v for v in cell)).ljust(80).encode()
        j = b.find(b"DCELL ", j + 80)
    open(path, "wb").write(bytes(b))


def main():
    write("cell_zero.mtz", (0, 0, 0, 0, 0, 0))
    write("cell_negative.mtz", (-45.65, 47.56, 77.61, 90, 90, 90))
    write("cell_zero_angles.mtz", (45.65, 47.56, 77.61, 0, 0, 0))


if __name__ == "__main__":
    main()
