#!/usr/bin/python3
"""Bonds that openbabel perceives in model 1 of 1adz, for the connectivity test.

Run from the repository root after gen_tessant_fixtures.py. Writes
tests/data/tessant/1adz_m01_obabel_bonds.txt: one bond a line as
"resi name resi name", atoms named as in the PDB file. obabel keeps the file's
atom order, so its bond records map back to the ATOM lines by position.
"""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PDB = os.path.join(ROOT, "tests", "data", "tessant", "1adz_m01.pdb")
OUT = os.path.join(ROOT, "tests", "data", "tessant", "1adz_m01_obabel_bonds.txt")

atoms = []
with open(PDB) as f:
    for line in f:
        if line.startswith(("ATOM", "HETATM")):
            atoms.append((int(line[22:26]), line[12:16].strip()))
mol2 = subprocess.run(["obabel", "-ipdb", PDB, "-omol2"], capture_output=True, text=True, check=True).stdout
section = None
bonds = []
for line in mol2.splitlines():
    if line.startswith("@<TRIPOS>"):
        section = line.strip()
        continue
    if section == "@<TRIPOS>BOND" and line.strip():
        f = line.split()
        bonds.append((int(f[1]) - 1, int(f[2]) - 1))
with open(OUT, "w") as f:
    f.write("# obabel -ipdb 1adz_m01.pdb -omol2: %d bonds as resi name resi name\n" % len(bonds))
    for a, b in bonds:
        f.write("%d %s %d %s\n" % (atoms[a] + atoms[b]))
