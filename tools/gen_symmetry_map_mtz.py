#!/usr/bin/python3
"""Small MTZ files of calculated structure factors in space groups whose
symmetry relates grid axes, for the map tests of tolvekmap's grid.

Each file holds FWT and PHWT for the unique reflections (gemmi's reciprocal
asymmetric unit, systematic absences left out) down to dmin, calculated by
gemmi from a few oxygen atoms at random positions (fixed seed) with their
symmetry copies, so amplitudes and phases agree with the space group:

  sym_p3121.mtz  P 31 2 1, 30 30 40 90 90 120, dmin 2.0 (a and b related)
  sym_i4m.mtz    I 4/m,    33 33 45 90 90 90,  dmin 2.0 (a and b related)
  sym_f23.mtz    F 2 3,    90 90 90 90 90 90,  dmin 3.0 (a, b and c related)
  sym_p41212.mtz P 41 21 2, 40 40 56 90 90 90, dmin 2.0 (a and b related;
                 translations of a quarter cell along c)
  sym_p6_limit.mtz P 6,    101 101 60.6 90 90 120, dmin 5.05 (reflections
                 such as 0 0 12 lie at d = 5.05, on the limit the map is
                 asked for, which single precision holds as 5.0500002)

Usage: gen_symmetry_map_mtz.py OUTDIR
"""
import os
import sys

import gemmi
import numpy as np

SEED = 20261213
N_ATOMS = 12
B_ISO = 20.0

CASES = [
    ("sym_p3121.mtz", "P 31 2 1", (30, 30, 40, 90, 90, 120), 2.0),
    ("sym_i4m.mtz", "I 4/m", (33, 33, 45, 90, 90, 90), 2.0),
    ("sym_f23.mtz", "F 2 3", (90, 90, 90, 90, 90, 90), 3.0),
    ("sym_p41212.mtz", "P 41 21 2", (40, 40, 56, 90, 90, 90), 2.0),
    ("sym_p6_limit.mtz", "P 6", (101, 101, 60.6, 90, 90, 120), 5.05),
]


def random_structure(rng, sg_name, cell):
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = sg_name
    chain = gemmi.Chain("A")
    for i in range(N_ATOMS):
        res = gemmi.Residue()
        res.name = "HOH"
        res.seqid = gemmi.SeqId(i + 1, " ")
        atom = gemmi.Atom()
        atom.name = "O"
        atom.element = gemmi.Element("O")
        atom.pos = st.cell.orthogonalize(gemmi.Fractional(*rng.random(3)))
        atom.b_iso = B_ISO
        atom.occ = 1.0
        res.add_atom(atom)
        chain.add_residue(res)
    model = gemmi.Model("1")
    model.add_chain(chain)
    st.add_model(model)
    st.setup_cell_images()
    return st


def write_case(rng, path, sg_name, cell, dmin):
    sg = gemmi.SpaceGroup(sg_name)
    st = random_structure(rng, sg_name, cell)
    hkl = gemmi.make_miller_array(st.cell, sg, dmin)
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    sf = np.array([calc.calculate_sf_from_model(st[0], [int(v) for v in h]) for h in hkl])
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = sg
    mtz.set_cell_for_all(st.cell)
    mtz.add_dataset("synthetic")
    mtz.add_column("FWT", "F")
    mtz.add_column("PHWT", "P")
    phases = np.degrees(np.angle(sf))
    data = np.column_stack([hkl.astype(np.float32), np.abs(sf).astype(np.float32),
                            phases.astype(np.float32)])
    mtz.set_data(data)
    mtz.write_to_file(path)
    print(f"{path}: {len(hkl)} reflections")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(SEED)
    for name, sg_name, cell, dmin in CASES:
        write_case(rng, os.path.join(out, name), sg_name, cell, dmin)


if __name__ == "__main__":
    main()
