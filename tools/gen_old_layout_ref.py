#!/usr/bin/python3
"""A PDB file of the old layout and what cctbx reads from it.

Writes tests/data/pdb/1hpv_old_layout.pdb.gz, pymol-data's tutorial 1hpv.pdb
(/usr/share/pymol/data/tut/1hpv.pdb) gzipped as it is: its records carry the
ID code in columns 73-76 and the line's number in 77-80 ("1HPV 186"), the
layout before those columns held the element and the charge; and
tests/data/pdb/1hpv_old_layout.ref: cctbx's reading (iotbx.pdb), the atom
count, the count of each element (the scattering type cctbx takes from the
atom's name) and the sums of the coordinates.
Run: /usr/bin/python3 tools/gen_old_layout_ref.py
"""
import collections
import gzip
import os

import iotbx.pdb

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SOURCE = "/usr/share/pymol/data/tut/1hpv.pdb"
OUT = os.path.join(ROOT, "tests", "data", "pdb")


def main():
    with open(SOURCE, "rb") as f:
        text = f.read()
    path = os.path.join(OUT, "1hpv_old_layout.pdb.gz")
    with gzip.GzipFile(path, "wb", mtime=0) as f:
        f.write(text)
    pdb = iotbx.pdb.input(file_name=SOURCE)
    xs = pdb.xray_structure_simple()
    types = collections.Counter(s.scattering_type for s in xs.scatterers())
    sites = pdb.atoms().extract_xyz()
    sums = [sum(x[c] for x in sites) for c in range(3)]
    with open(os.path.join(OUT, "1hpv_old_layout.ref"), "w") as f:
        f.write("# made by tools/gen_old_layout_ref.py: what iotbx.pdb reads\n")
        f.write("atoms %d\n" % xs.scatterers().size())
        for t in sorted(types):
            f.write("element %s %d\n" % (t, types[t]))
        f.write("xyz_sum %.3f %.3f %.3f\n" % tuple(sums))


main()
