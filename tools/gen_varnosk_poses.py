#!/usr/bin/python3
"""Second poses of the MOL2 test ligands, with obrms reference RMSDs.

For each ligand in tests/data/mol2/ this writes tests/data/mol2/generated/<name>_pose2.mol2:
an RDKit conformer (fixed seed) laid over the original pose, its coordinates
permuted by a graph automorphism (so symmetric rings and groups are flipped),
turned and shifted rigidly, and written with atoms and bonds in shuffled order
and renumbered ids. Then it runs `obrms original pose2` (heavy-atom,
symmetry-corrected, no superposition) and writes the values to
tests/data/mol2/generated/obrms_reference.txt.

It also writes acetate.mol2 and acetate_swapped.mol2: a carboxylate written with
one double and one single C-O bond, and the same pose with the two oxygens
swapped. obrms treats the oxygens as equivalent (RMSD 0); bond types written in
the file keep them apart here, so that pair differs from obrms by design. Run with /usr/bin/python3 from the
repository root; needs python3-rdkit, python3-numpy and openbabel.
"""
import pathlib
import subprocess

import numpy as np
from rdkit import Chem
from rdkit.Chem import AllChem, rdMolAlign

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "tests" / "data" / "mol2"
OUT = SRC / "generated"
LIGANDS = ["dioxin", "LIG_1ABF", "LIG_1HPV", "LIG_1HPX", "LIG_1QBS", "LIG_1XL5"]
SEED = 20261213


def sections(path):
    """The MOLECULE, ATOM and BOND lines of the first molecule."""
    out, name = {}, None
    for line in path.read_text().splitlines():
        if line.startswith("@<TRIPOS>"):
            name = line.strip()[9:]
            if name in out:  # a second molecule
                break
            out[name] = []
        elif name is not None and line.strip():
            out[name].append(line)
    return out["MOLECULE"], out["ATOM"], out["BOND"]


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = np.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(a) * k + (1 - np.cos(a)) * k @ k


def second_pose(name, rng):
    path = SRC / f"{name}.mol2"
    molecule, atoms, bonds = sections(path)
    mol = Chem.MolFromMol2File(str(path), removeHs=False)
    n = mol.GetNumAtoms()
    assert n == len(atoms), name
    orig = mol.GetConformer().GetPositions()

    conf_mol = Chem.Mol(mol)
    heavy = [a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() > 1]
    if AllChem.EmbedMolecule(conf_mol, randomSeed=SEED) == 0:
        rdMolAlign.AlignMol(conf_mol, mol, atomMap=[(i, i) for i in heavy])
        xyz = conf_mol.GetConformer().GetPositions()
    else:
        xyz = orig + rng.normal(0, 0.3, orig.shape)

    # Flip symmetric parts: atom i takes the place of atom perm[i].
    autos = [m for m in mol.GetSubstructMatches(mol, uniquify=False, useChirality=True,
                                                maxMatches=5000)
             if list(m) != list(range(n))]
    if autos:
        perm = autos[rng.integers(len(autos))]
        xyz = xyz[list(perm)]

    centre = xyz[heavy].mean(axis=0)
    xyz = (xyz - centre) @ rotation(rng.normal(size=3), 8.0).T + centre
    xyz += np.array([0.4, -0.3, 0.25])

    order = rng.permutation(n)  # new position k holds old atom order[k]
    new_id = {int(atoms[old].split()[0]): k + 1 for k, old in enumerate(order)}
    lines = ["@<TRIPOS>MOLECULE", molecule[0], f"{n:5d} {len(bonds):5d}     0     0     0"]
    lines += molecule[2:4] + ["", "@<TRIPOS>ATOM"]
    for k, old in enumerate(order):
        f = atoms[old].split()
        x, y, z = xyz[old]
        rest = " ".join(f[5:])
        lines.append(f"{k + 1:7d} {f[1]:<8s}{x:10.4f}{y:10.4f}{z:10.4f} {rest}")
    lines.append("@<TRIPOS>BOND")
    for k, b in enumerate(rng.permutation(len(bonds))):
        f = bonds[b].split()
        a1, a2 = new_id[int(f[1])], new_id[int(f[2])]
        if rng.random() < 0.5:
            a1, a2 = a2, a1
        lines.append(f"{k + 1:6d}{a1:6d}{a2:6d} {f[3]}")
    target = OUT / f"{name}_pose2.mol2"
    target.write_text("\n".join(lines) + "\n")
    return path, target


ACETATE = """@<TRIPOS>MOLECULE
acetate
 4 3 0 0 0
SMALL
NO_CHARGES

@<TRIPOS>ATOM
      1 C1          0.0000    0.0000    0.0000 C.3     1  ACT  0.0
      2 C2          1.5000    0.0000    0.0000 C.2     1  ACT  0.0
      3 O1          2.1000    {y3:7.4f}    0.0000 O.co2   1  ACT  0.0
      4 O2          2.1000    {y4:7.4f}    0.0000 O.co2   1  ACT  0.0
@<TRIPOS>BOND
     1     1     2 1
     2     2     3 2
     3     2     4 1
"""


def carboxylate_pair():
    a, b = OUT / "acetate.mol2", OUT / "acetate_swapped.mol2"
    a.write_text(ACETATE.format(y3=1.05, y4=-1.05))
    b.write_text(ACETATE.format(y3=-1.05, y4=1.05))
    return a, b


def main():
    OUT.mkdir(exist_ok=True)
    rng = np.random.default_rng(SEED)
    rows = []
    pairs = []
    for name in LIGANDS:
        pairs.append(second_pose(name, rng))
    pairs.append(carboxylate_pair())
    for ref, pose in pairs:
        res = subprocess.run(["obrms", str(ref), str(pose)], capture_output=True, text=True,
                             check=True)
        value = float(res.stdout.split()[-1])
        rows.append(f"{ref.relative_to(SRC)} {pose.relative_to(SRC)} {value:.6f}")
        print(rows[-1])
    (OUT / "obrms_reference.txt").write_text(
        "# first second obrms-heavy-atom-symmetry-corrected-RMSD (tools/gen_varnosk_poses.py)\n"
        + "\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
