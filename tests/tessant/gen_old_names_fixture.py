#!/usr/bin/python3
"""Fixture for hydrogen recognition with old-style names (1HB, 3HG2).

Writes, under tests/data/tessant/:
  1s40_m01_a5_20.pdb               model 1 of the NMR entry 1s40, chain A,
                                   residues 5-20 (hydrogens named 1HB, 2HB,
                                   1HG2, ...), from theseus-examples
                                   (/usr/share/doc/theseus/examples/1s40.pdb.gz)
  1s40_m01_a5_20_obabel_bonds.txt  the bonds Open Babel perceives in it
                                   (obabel -ipdb -omol2), one a line as
                                   "resi name resi name"; the first line gives
                                   their number

Run with /usr/bin/python3 from the repository root; needs the Debian packages
theseus-examples and openbabel. The outputs are committed, so the tests need
neither.
"""
import gzip
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "data", "tessant")
SRC = "/usr/share/doc/theseus/examples/1s40.pdb.gz"
PDB = os.path.join(OUT, "1s40_m01_a5_20.pdb")
BONDS = os.path.join(OUT, "1s40_m01_a5_20_obabel_bonds.txt")

with gzip.open(SRC, "rt") as f:
    lines = f.read().splitlines()
atoms = []
model = 0
for line in lines:
    if line.startswith("MODEL"):
        model += 1
    elif line.startswith("ATOM") and model == 1 and line[21] == "A" and 5 <= int(line[22:26]) <= 20:
        atoms.append(line)
with open(PDB, "w") as f:
    f.write("REMARK   1S40 MODEL 1, CHAIN A, RESIDUES 5-20 (THESEUS-EXAMPLES)\n")
    for line in atoms:
        f.write(line + "\n")
    f.write("END\n")

mol2 = subprocess.run(["obabel", "-ipdb", PDB, "-omol2"], capture_output=True, text=True,
                      check=True).stdout
section = None
label = {}
bonds = []
for line in mol2.splitlines():
    if line.startswith("@<TRIPOS>"):
        section = line[9:]
        continue
    w = line.split()
    if section == "ATOM" and len(w) >= 8:
        label[w[0]] = w[1]
    elif section == "BOND" and len(w) >= 4:
        bonds.append((w[1], w[2]))
# mol2 atoms follow the PDB records in order; name them as the PDB does.
names = ["%d %s" % (int(l[22:26]), l[12:16].strip()) for l in atoms]
assert len(names) == len(label)
with open(BONDS, "w") as f:
    f.write("# obabel -ipdb 1s40_m01_a5_20.pdb -omol2: %d bonds as resi name resi name\n"
            % len(bonds))
    for a, b in bonds:
        f.write("%s %s\n" % (names[int(a) - 1], names[int(b) - 1]))
print("%d atoms, %d bonds" % (len(atoms), len(bonds)))
