"""Job sequences of the solvent mask: a model read after another (another
part of it, the same atoms shaken), waters added once and twice, the probe
radius changed after a first mask. Each job
ends with the mask, R and free R of a fresh job that reads its final state
(the last model; the model and the waters the job placed, as the job's log
lists them).

The half model is 1cbs's residues 1-70 (553 atoms, no ligand or waters):
alone its mask takes 79.0% of the cell for the solvent against 1cbs's
46.7%, so a mask kept from the other model moves R by 0.006 to 0.011."""
import math
import os
import random
import re

import gemmi


CRYSTAL = """XCRY
SPGNAME P 21 21 21
CELL 45.65 47.56 77.61 90 90 90
RESO 1.8 100
READ refl mtz file "{data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
"""

FULL = "{data}/pdb/1cbs.cif.gz"
HALF = "{tmp}/half.pdb"


def model(*paths, xbul=""):
    """A model read (XMOD with each file, XMOL, XPAR with the bulk solvent),
    then its structure factors, scale and solvent fit, R and free R."""
    reads = "".join(f'READ PDB FILE "{p}"\n' for p in paths)
    return (f"XMOD\n{reads}XEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n" +
            (f"XBUL\nPARA {xbul}\nXEND\n" if xbul else "") +
            "XTAR\nTYPE MLF\nXEND\nXOVE\nPARA bscale aniso mini newton\nXEND\n"
            "XFCC\nCALC\nSCAL\nXEND\n")


ADD = "XWAT\nPARA THRE 3.0 MAPTYPE sigmaa\nADD\nXEND\nXFCC\nCALC\nSCAL\nXEND\n"


def write_half(tmp, data):
    st = gemmi.read_structure(os.path.join(data, "pdb", "1cbs.cif.gz"))
    for chain in st[0]:
        for i in range(len(chain) - 1, -1, -1):
            if chain[i].is_water() or chain[i].seqid.num > 70:
                del chain[i]
    st.write_pdb(os.path.join(tmp, "half.pdb"))


def write_shaken(tmp, data):
    """1cbs with every atom moved 0.5 A in a random direction (seed 0): the
    same atoms, elements and radii, other coordinates."""
    rng = random.Random(0)
    st = gemmi.read_structure(os.path.join(data, "pdb", "1cbs.cif.gz"))
    for cra in st[0].all():
        v = [rng.gauss(0.0, 1.0) for _ in range(3)]
        n = math.sqrt(sum(c * c for c in v))
        p = cra.atom.pos
        cra.atom.pos = gemmi.Position(p.x + 0.5 * v[0] / n, p.y + 0.5 * v[1] / n,
                                      p.z + 0.5 * v[2] / n)
    st.write_pdb(os.path.join(tmp, "shaken.pdb"))


def placed_waters(log):
    """Every water the job's ADDs placed, from the lists its log prints
    (x, y, z to 1e-8 A)."""
    waters = []
    for block in log.split("new placed waters:")[1:]:
        for line in block.split("\n")[1:]:
            w = line.split()
            if len(w) != 5 or not re.fullmatch(r"\d+", w[0]):
                break
            waters.append(tuple(float(v) for v in w[1:4]))
    return waters


CELL = ("_cell.length_a 45.65\n_cell.length_b 47.56\n_cell.length_c 77.61\n"
        "_cell.angle_alpha 90\n_cell.angle_beta 90\n_cell.angle_gamma 90\n"
        "_symmetry.space_group_name_H-M 'P 21 21 21'\n")


def waters_file(path, waters):
    """The waters as an mmCIF file of HOH residues (O, occupancy 1, B 20, the
    section's defaults) in 1cbs's crystal, the coordinates as the log gave
    them."""
    rows = "".join(f"HETATM {i} O O . HOH W 1 {i} {x:.8f} {y:.8f} {z:.8f} 1 20 {i} W 1\n"
                   for i, (x, y, z) in enumerate(waters, 1))
    with open(path, "w") as f:
        f.write("data_waters\n" + CELL + "loop_\n" + "".join(
            "_atom_site." + k + "\n" for k in (
                "group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id",
                "label_comp_id", "label_asym_id", "label_entity_id", "label_seq_id",
                "Cartn_x", "Cartn_y", "Cartn_z", "occupancy", "B_iso_or_equiv",
                "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num")) + rows)


def with_waters(count):
    """The fresh job of a waters row: 1cbs and the waters the job's log lists
    (`count` of them, when given), read from a file."""
    def fresh(log, tmp):
        waters = placed_waters(log)
        if count is not None and len(waters) != count:
            raise AssertionError(f"the job placed {len(waters)} waters, expected {count}")
        waters_file(os.path.join(tmp, "waters.cif"), waters)
        return CRYSTAL + model(FULL, "{tmp}/waters.cif")
    return fresh


SOLVENT = r"solvent volume percentage:\s+([0-9.]+)%"
COMPARE = ("r", "warnings")

ROWS = [
    dict(name="1cbs then its residues 1-70", setup=write_half,
         job=CRYSTAL + model(FULL) + model(HALF), fresh=CRYSTAL + model(HALF),
         compare=COMPARE, printed=[SOLVENT], expect_r=(0.464, 0.470)),
    dict(name="residues 1-70 then 1cbs", setup=write_half,
         job=CRYSTAL + model(HALF) + model(FULL), fresh=CRYSTAL + model(FULL),
         compare=COMPARE, printed=[SOLVENT], expect_r=(0.184, 0.189)),
    # The same atoms at other coordinates: the mask names the coordinates as
    # read.
    dict(name="1cbs then 1cbs shaken 0.5 A", setup=write_shaken,
         job=CRYSTAL + model(FULL) + model("{tmp}/shaken.pdb"),
         fresh=CRYSTAL + model("{tmp}/shaken.pdb"), compare=COMPARE, printed=[SOLVENT]),
    # The probe radius given after a first mask: the next mask takes it.
    dict(name="1cbs, then XBUL PARA VDWP 1.0",
         job=CRYSTAL + model(FULL) + "XBUL\nPARA VDWP 1.0\nXEND\nXFCC\nCALC\nSCAL\nXEND\n",
         fresh=CRYSTAL + model(FULL, xbul="VDWP 1.0"), compare=COMPARE, printed=[SOLVENT]),
    # Waters placed: each takes the room the same O read from a file takes.
    dict(name="1cbs, XWAT ADD once", job=CRYSTAL + model(FULL) + ADD, fresh=with_waters(60),
         compare=COMPARE, printed=[SOLVENT]),
    dict(name="1cbs, XWAT ADD twice", job=CRYSTAL + model(FULL) + ADD + ADD,
         fresh=with_waters(None), compare=COMPARE, printed=[SOLVENT]),
]
