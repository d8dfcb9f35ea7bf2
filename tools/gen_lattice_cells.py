#!/usr/bin/python3
"""Cells against the lattices of space groups, with gemmi's verdict.

Run with /usr/bin/python3 from the repository root. Deterministic; the output
is committed so the tests do not need this script.

Output: tests/data/crystal/lattice_cells.txt, one case a line:
  group name | a b c alpha beta gamma | 1 when the cell fits the group's lattice
gemmi's UnitCell.is_compatible_with_spacegroup decides (the cell's metric left
unchanged by every operator of the group, to 1e-3 of each value). The cells
are those of 1cbs (P 21 21 21) and 5dpv (P 61 2 2) as given and with one value
broken, and one case for each other kind of lattice and setting.
"""
import os

import gemmi

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "crystal", "lattice_cells.txt")

CASES = [
    ("P 21 21 21", (45.65, 47.56, 77.61, 90, 90, 90)),
    ("P 21 21 21", (45.65, 47.56, 77.61, 95, 90, 90)),
    ("P 21 21 21", (45.65, 47.56, 77.61, 90, 90, 120)),
    ("P 61 2 2", (56.7, 56.7, 163.1, 90, 90, 120)),
    ("P 61 2 2", (56.7, 58.0, 163.1, 90, 90, 120)),
    ("P 61 2 2", (56.7, 56.7, 163.1, 90, 90, 90)),
    ("P 1", (30.1, 40.2, 50.3, 77, 83, 101)),
    ("P 1 21 1", (30.1, 40.2, 50.3, 90, 100, 90)),
    ("P 1 21 1", (30.1, 40.2, 50.3, 95, 100, 90)),
    ("P 1 1 21", (30.1, 40.2, 50.3, 90, 90, 100)),
    ("P 1 1 21", (30.1, 40.2, 50.3, 90, 100, 90)),
    ("P 41 21 2", (60.0, 60.0, 80.0, 90, 90, 90)),
    ("P 41 21 2", (60.0, 61.0, 80.0, 90, 90, 90)),
    ("R 3:H", (80.0, 80.0, 60.0, 90, 90, 120)),
    ("R 3:H", (80.0, 80.0, 60.0, 90, 90, 90)),
    ("R 3:R", (50.0, 50.0, 50.0, 80, 80, 80)),
    ("R 3:R", (50.0, 50.0, 50.0, 80, 80, 85)),
    ("P 2 3", (70.0, 70.0, 70.0, 90, 90, 90)),
    ("P 2 3", (70.0, 70.0, 71.0, 90, 90, 90)),
]


def main():
    lines = []
    for name, cell in CASES:
        fits = gemmi.UnitCell(*cell).is_compatible_with_spacegroup(gemmi.SpaceGroup(name))
        lines.append("%s | %s | %d" % (name, " ".join("%g" % v for v in cell), int(fits)))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


main()
