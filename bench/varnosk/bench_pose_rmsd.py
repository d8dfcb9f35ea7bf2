#!/usr/bin/python3
"""Times PyVarnosk against RDKit's rdMolAlign.CalcRMS (symmetry-aware, no
alignment, same process) and obrms (a process per pair) on the test pose pairs
and on a few highly symmetric molecules made here with fixed seeds.

    PYTHONPATH=build/python /usr/bin/python3 bench/varnosk/bench_pose_rmsd.py [repeats]

Prints, per pair, the three RMSDs and the median time of each tool with the
ratios peer/PyVarnosk (above 1: PyVarnosk is faster). PyVarnosk's time includes
reading both files. RDKit is timed twice: end to end (reading both MOL2 files,
removing hydrogens, CalcRMS), and CalcRMS alone on molecules read beforehand.
obrms's time includes its process start.
"""
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from rdkit import Chem
from rdkit.Chem import AllChem, rdMolAlign

from pyvarnosk.varnosk import PyVarnosk

ROOT = pathlib.Path(__file__).resolve().parents[2]
MOL2 = ROOT / "tests" / "data" / "mol2"
SYMMETRIC = {
    "hexaphenylbenzene": "c1ccc(cc1)-c1c(-c2ccccc2)c(-c2ccccc2)c(-c2ccccc2)c(-c2ccccc2)c1-c1ccccc1",
    "tetraphenylmethane": "C(c1ccccc1)(c1ccccc1)(c1ccccc1)c1ccccc1",
    "tetra-tert-butylmethane-like": "CC(C)(C)C(C(C)(C)C)(C(C)(C)C)C(C)(C)C",
    "cyclohexane-hexamethyl": "CC1C(C)C(C)C(C)C(C)C1C",
}


def write_mol2(mol, conf_id, path, order):
    """A plain MOL2 writer (RDKit has none): element types, ar/1/2/3 bonds."""
    pos = mol.GetConformer(conf_id).GetPositions()
    new_id = {old: k + 1 for k, old in enumerate(order)}
    lines = ["@<TRIPOS>MOLECULE", path.stem, f"{mol.GetNumAtoms()} {mol.GetNumBonds()} 0 0 0",
             "SMALL", "NO_CHARGES", "", "@<TRIPOS>ATOM"]
    for k, old in enumerate(order):
        a = mol.GetAtomWithIdx(int(old))
        t = a.GetSymbol() + (".ar" if a.GetIsAromatic() else ("" if a.GetSymbol() == "H" else ".3"))
        x, y, z = pos[old]
        lines.append(f"{k + 1:7d} {a.GetSymbol()}{k + 1:<6d} {x:10.4f}{y:10.4f}{z:10.4f} {t} 1 LIG 0.0")
    lines.append("@<TRIPOS>BOND")
    for k, b in enumerate(mol.GetBonds()):
        t = {1.0: "1", 1.5: "ar", 2.0: "2", 3.0: "3"}[b.GetBondTypeAsDouble()]
        lines.append(f"{k + 1:6d}{new_id[b.GetBeginAtomIdx()]:6d}{new_id[b.GetEndAtomIdx()]:6d} {t}")
    path.write_text("\n".join(lines) + "\n")


def symmetric_pairs(tmp):
    rng = np.random.default_rng(11)
    pairs = []
    for name, smiles in SYMMETRIC.items():
        mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
        cids = list(AllChem.EmbedMultipleConfs(mol, numConfs=2, randomSeed=42))
        heavy = [a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() > 1]
        rdMolAlign.AlignMol(mol, mol, prbCid=cids[1], refCid=cids[0],
                            atomMap=[(i, i) for i in heavy])
        a, b = tmp / f"{name}_1.mol2", tmp / f"{name}_2.mol2"
        write_mol2(mol, cids[0], a, np.arange(mol.GetNumAtoms()))
        write_mol2(mol, cids[1], b, rng.permutation(mol.GetNumAtoms()))
        pairs.append((a, b))
    return pairs


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), value


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    pairs = []
    for line in (MOL2 / "generated" / "obrms_reference.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            a, b, _ = line.split()
            pairs.append((MOL2 / a, MOL2 / b))
    with tempfile.TemporaryDirectory() as tmpdir:
        pairs += symmetric_pairs(pathlib.Path(tmpdir))
        print(f"{'pair':30s} {'heavy':>5s} {'rmsd':>7s} {'rdkit':>7s} {'obrms':>7s} "
              f"{'varnosk ms':>10s} {'rdkit ms':>8s} {'rdk-calc':>8s} {'obrms ms':>8s} "
              f"{'rdkit/v':>7s} {'calc/v':>7s} {'obrms/v':>7s}")
        ratios_rd, ratios_calc, ratios_ob = [], [], []
        for a, b in pairs:
            tv, p = median_time(lambda: PyVarnosk(str(a), str(b)), repeats)
            ma = Chem.RemoveHs(Chem.MolFromMol2File(str(a), removeHs=False), sanitize=False)
            mb = Chem.RemoveHs(Chem.MolFromMol2File(str(b), removeHs=False), sanitize=False)
            tc, rd = median_time(lambda: rdMolAlign.CalcRMS(mb, ma), repeats)

            def rdkit_end_to_end():
                x = Chem.RemoveHs(Chem.MolFromMol2File(str(a), removeHs=False), sanitize=False)
                y = Chem.RemoveHs(Chem.MolFromMol2File(str(b), removeHs=False), sanitize=False)
                return rdMolAlign.CalcRMS(y, x)
            tr, _ = median_time(rdkit_end_to_end, max(3, repeats // 3))
            to, ob = median_time(lambda: subprocess.run(["obrms", str(a), str(b)],
                                                        capture_output=True, text=True,
                                                        timeout=600).stdout,
                                 max(3, repeats // 3))
            ob = float(ob.split()[-1])
            ratios_rd.append(tr / tv)
            ratios_calc.append(tc / tv)
            ratios_ob.append(to / tv)
            print(f"{a.stem:30s} {ma.GetNumAtoms():5d} {p.rmsd:7.4f} {rd:7.4f} {ob:7.4f} "
                  f"{tv * 1e3:10.3f} {tr * 1e3:8.3f} {tc * 1e3:8.3f} {to * 1e3:8.2f} "
                  f"{tr / tv:7.1f} {tc / tv:7.1f} {to / tv:7.0f}")
        print(f"median ratios: rdkit end-to-end/varnosk {statistics.median(ratios_rd):.1f}, "
              f"rdkit CalcRMS alone/varnosk {statistics.median(ratios_calc):.1f}, "
              f"obrms/varnosk {statistics.median(ratios_ob):.0f}")


if __name__ == "__main__":
    main()
