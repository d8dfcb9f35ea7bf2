"""A later XCRY: finer data, coarser data, another cell (its data made by
tools/gen_cell_data.py), with and without a bulk-solvent partition, on the
engine's own grid and on an asked one; each job ends with the numbers of a
fresh job that reads only its final data (the grid, the reflections kept,
Fc, R and free R, the solvent volume, what is said). And data whose index
no grid can sample: the job stops naming the reflection, and the limit it
advises, followed, runs in silence. Rows in the format of
../job_sequences_check.py."""
import os
import re

import gemmi

CELL = (45.65, 47.56, 77.61, 90, 90, 90)
MODEL = "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
WRITE = 'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
GRID = r"^grid: .*$"
KEPT = r"^Total number of reflections used\s*:\s*(\d+)"
SOLVENT = r"^solvent volume percentage:.*$"


def edges(factor):
    return tuple(round(e * factor, 4) for e in CELL[:3]) + CELL[3:]


def complete_hkl(path, cell, d, extra=()):
    """Every reflection of P 21 21 21 to d in the cell (and the extra
    indices), FOBS 100, as an HKL file; with extra ones, a CNS file (the
    HKL format's fixed columns do not hold such indices)."""
    miller = gemmi.make_miller_array(gemmi.UnitCell(*cell), gemmi.SpaceGroup("P 21 21 21"), d)
    rows = [tuple(h) for h in miller.tolist()] + list(extra)
    with open(path, "w") as f:
        if extra:
            f.write(f" NREFlection={len(rows)}\n ANOMalous=FALSe\n"
                    " DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
                    " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n")
            for h, k, l in rows:
                f.write(f" INDE {h} {k} {l} FOBS=100 SIGMA=1\n")
            return
        for h, k, l in rows:
            f.write("HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n" % (h, k, l, 100.0, 1.0, 0.0, 1.0))


def crystal(d, read, cell=CELL):
    return (f"XCRY\nSPGN P 21 21 21\nCELL {' '.join(map(str, cell))}\nRESO {d} 100\n"
            f"{read}\nXEND\n")


def hkl(name):
    return f'read refl hkl file "{{tmp}}/{name}" coid FOBS SIGF'


def grid_section(grid):
    return f"XGRI\n{grid}\nXEND\n" if grid else ""


def later(d0, d1, grid="", factor=None):
    """The model's structure factors on complete data to d0, then on complete
    data to d1 (of the cell times `factor`, when given)."""
    cell = edges(factor) if factor else CELL

    def setup(tmp, data):
        complete_hkl(os.path.join(tmp, "first.hkl"), CELL, d0)
        complete_hkl(os.path.join(tmp, "final.hkl"), cell, d1 - 0.05 if factor else d1)
    final = crystal(d1, hkl("final.hkl"), cell)
    what = f"then the cell's edges x{factor}" if factor else f"then {d1} A"
    return dict(
        name=f"1cbs {d0} A {what}" + (f", {grid}" if grid else ""),
        model="1cbs", setup=setup,
        job=crystal(d0, hkl("first.hkl")) + MODEL + grid_section(grid) + "XFCC\nCALC\nXEND\n" +
        final + WRITE,
        fresh=final + MODEL + grid_section(grid) + WRITE,
        printed=[GRID, KEPT])


# With a bulk-solvent partition and the overall scale fitted (XFCC SCAL).
READ_PDB = 'XMOD\nREAD PDB FILE "{data}/pdb/1cbs.pdb.gz"\nXEND\n'
BULK = ("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
        "XOVE\nPARA bscale aniso mini newton\nXEND\n")
SCALE = 'XFCC\nCALC\nSCAL\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
OWN = 'read refl mtz file "{data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE'


def cell_data(factor):
    return (f'read refl mtz file "{{data}}/model/1cbs_cell{factor}.mtz" '
            "coid FOBS=FP SIGF=SIGFP TEST=FREE")


def bulk(d0, d1, grid="", factor=None, expect_r=None):
    """1cbs's own data to d0, then its own data to d1 or the data of the cell
    times `factor` (to 2.5 A), with BULK."""
    final = (crystal(d1, cell_data(factor), edges(factor)) if factor else crystal(d1, OWN))
    what = f"then the cell's edges x{factor}" if factor else f"then {d1} A"
    row = dict(
        name=f"1cbs own data {d0} A {what} with BULK" + (f", {grid}" if grid else ""),
        job=READ_PDB + crystal(d0, OWN) + grid_section(grid) + BULK + "XFCC\nCALC\nSCAL\nXEND\n" +
        final + SCALE,
        fresh=READ_PDB + final + grid_section(grid) + BULK + SCALE,
        printed=[GRID, KEPT, SOLVENT])
    if expect_r:
        row["expect_r"] = expect_r
    return row


def bulk_fake(d0, d1, grid=""):
    """Complete data of FOBS 100 to d0, then to d1 (finer than 1cbs's own),
    with BULK: the fit is no refinement, but the job and the fresh one make
    the same numbers."""
    def setup(tmp, data):
        complete_hkl(os.path.join(tmp, "first.hkl"), CELL, d0)
        complete_hkl(os.path.join(tmp, "final.hkl"), CELL, d1)
    final = crystal(d1, hkl("final.hkl"))
    return dict(
        name=f"1cbs {d0} A then {d1} A with BULK" + (f", {grid}" if grid else ""),
        setup=setup,
        job=READ_PDB + crystal(d0, hkl("first.hkl")) + grid_section(grid) + BULK +
        "XFCC\nCALC\nSCAL\nXEND\n" + final + SCALE,
        fresh=READ_PDB + final + grid_section(grid) + BULK + SCALE,
        printed=[GRID, KEPT, SOLVENT])


# Data with an index no FFT grid samples (1cbs's 2 A reflections and one
# more): on the engine's own grid the job stops naming it and the limit that
# leaves it out; that limit, followed, runs in silence.
ADVICE = re.compile(r"XCRY RESO ([0-9.]+) \(the finest d")


def impossible(index):
    def setup(tmp, data):
        complete_hkl(os.path.join(tmp, "extra.cns"), CELL, 2.0, [index])
    read = 'read refl cns file "{tmp}/extra.cns" coid FOBS SIGF'

    def follow(said):
        found = ADVICE.search(said)
        reso = found.group(1) if found else "none"
        return crystal(reso, read) + MODEL + WRITE
    return dict(
        name=f"1cbs 2 A and the reflection {' '.join(map(str, index))}, the engine's grid",
        model="1cbs", setup=setup,
        job=crystal(0, read) + MODEL + WRITE,
        stops=f"the reflection {' '.join(map(str, index))} (d = ",
        follow=follow)


ROWS = [
    later(3.0, 1.2),
    later(3.0, 1.2, "FRAC 0.40"),
    later(1.8, 1.2),
    later(1.8, 1.2, "FRAC 0.40"),
    later(1.8, 2.5),
    later(1.8, 2.5, "FRAC 0.40"),
] + [later(1.8, 1.8, factor=f) for f in (1.003, 1.01, 1.06)] + [
    bulk(1.8, 2.5, expect_r=(0.163, 0.168)),
    bulk(3.0, 1.8),
    bulk(3.0, 1.8, "FRAC 0.40"),
    bulk_fake(1.8, 1.2),
] + [bulk(2.5, 2.5, factor=f) for f in (1.003, 1.01, 1.06)] + [
    impossible((1000000, 0, 0)),
    # 2^31 - 1: h 0 0 with h odd is absent in P 21 21 21.
    impossible((2147483647, 1, 0)),
]
