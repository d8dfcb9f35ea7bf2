"""Job sequences that change one part of the job's present state after a
result was kept from it (core/kept.hpp): the scale fit's limit given after
a first fit, B set below 0 through the host after a first XFCC, and a later
XCRY whose cell, limit and largest indices are the first data's but whose
reflections are fewer, a cell given again without a READ, the cell's frame
moved alone (ORTH), and the bulk solvent's partition added or dropped between
host evaluations. Each job ends with the numbers of a fresh job on its final
state.

The model is 1cbs (tests/data/model/1cbs.table without hydrogens, written as
a PDB file by the rows' set-up), the data mtz/1cbs_map.mtz.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import fc_settings_check as fset  # noqa: E402

KEPT = r"^Total number of reflections used\s*:\s*(\d+)"
# The atoms (in the engine's order, hydrogens left out) whose B the host sets
# below 0.
NEGATIVE = (1, 2, 3)


def table_path(data):
    return os.path.join(data, "model", "1cbs.table")


def write_model(tmp, data):
    fset.write_model(table_path(data), "own", os.path.join(tmp, "own.pdb"))


def setup_negative(b):
    """own.pdb; neg.b, every atom's own B but the NEGATIVE atoms' `b`, for
    the host; and neg.pdb, the model with those B."""
    def setup(tmp, data):
        write_model(tmp, data)
        fset.write_b_values(table_path(data), "own", os.path.join(tmp, "own.b"))
        with open(os.path.join(tmp, "own.b")) as f:
            values = f.read().split()
        for n in NEGATIVE:
            values[n - 1] = repr(float(b))
        with open(os.path.join(tmp, "neg.b"), "w") as f:
            f.write("\n".join(values) + "\n")
        n = 0
        with open(table_path(data)) as f, open(os.path.join(tmp, "neg.table"), "w") as g:
            for line in f:
                w = line.split()
                if w and not line.startswith(("#", "PIECE")) and int(w[6]) >= 2:
                    n += 1
                    if n in NEGATIVE:
                        w[3] = repr(float(b))
                        line = " ".join(w) + "\n"
                g.write(line)
        fset.write_model(os.path.join(tmp, "neg.table"), "own", os.path.join(tmp, "neg.pdb"))
    return setup


CELL = "45.65 47.56 77.61 90.0 90.0 90.0"


def crystal(d, reject="", cell=CELL):
    return (f"XCRY\nSPGN P 21 21 21\nCELL {cell}\n"
            f"RESO {d} 100\n{reject}"
            'read refl mtz file "{data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE\n'
            "XEND\n")


ATOMS = "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
MODEL = 'XMOD\nREAD PDB FILE "{tmp}/own.pdb"\nXEND\n' + ATOMS
NEG_MODEL = 'XMOD\nREAD PDB FILE "{tmp}/neg.pdb"\nXEND\n' + ATOMS
SCALE = "XFCC\nCALC\nSCAL\nXEND\n"
WRITE = 'XFCC\nCALC\nSCAL\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
HOST_WRITE = 'XFCC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
RESO2 = "XOVE\nPARA RESO 2\nXEND\n"
BULK = "XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
NEG_B = 'HOST\nBFAC FILE "{tmp}/neg.b"\nTARGET\nXEND\n'
TARGET = "HOST\nTARGET\nXEND\n"
REJECT = "REJECT amplitude sigcut=3\n"
# 1cbs's own frame with its origin moved a twentieth of a along x: the cell,
# its metric and so every reflection's resolution are as before; only where
# the atoms sit in the cell differs.
# Both frames are given by ORTH, so that the reflections' build reads the
# same rotation part (as single-precision numbers) in both.
ORTH0 = "ORTH 0.0219058 0 0 0  0 0.0210261 0 0  0 0 0.0128849 0\n"
ORTH = "ORTH 0.0219058 0 0 0.05  0 0.0210261 0 0  0 0 0.0128849 0\n"
MOVED_FRAME = "XCRY\n" + ORTH + "XEND\n"
# 1cbs's cell 0.3% longer: every reflection of the file is finer than 1.7 A
# in both cells, but the finest and coarsest kept lie elsewhere.
LONGER = "45.787 47.703 77.843 90.0 90.0 90.0"
DROP_BULK = "XPAR\nPART 1 ALLATOM\nXEND\n"
HOST_TARGET_WRITE = TARGET + HOST_WRITE


def frame_row(name, partitions):
    """The cell's frame alone moved by a later XCRY (no READ, same cell):
    results made from the atoms' places in the cell are made again, as a
    fresh job in that frame makes them."""
    return dict(name=name, setup=lambda tmp, data: write_model(tmp, data),
                job=crystal(1.8, ORTH0) + MODEL + partitions + "XFCC\nCALC\nXEND\n" + TARGET +
                MOVED_FRAME + HOST_TARGET_WRITE,
                fresh=crystal(1.8, ORTH) + MODEL + partitions + "XFCC\nCALC\nXEND\n" +
                HOST_TARGET_WRITE)


def partitions_row(name, first, final):
    """The partitions changed between two host evaluations, every atom's
    values as they were (all in the model's partition)."""
    return dict(name=name, setup=lambda tmp, data: write_model(tmp, data),
                job=crystal(1.8) + MODEL + first + "XFCC\nCALC\nXEND\n" + TARGET + final +
                HOST_TARGET_WRITE,
                fresh=crystal(1.8) + MODEL + final + "XFCC\nCALC\nXEND\n" +
                HOST_TARGET_WRITE)


def negative_b_row(b):
    return dict(name=f"B {b} on three atoms through the host after a first XFCC (2.5 A)",
                setup=setup_negative(b),
                job=crystal(2.5) + MODEL + "XFCC\nCALC\nXEND\n" + NEG_B + HOST_WRITE,
                fresh=crystal(2.5) + NEG_MODEL + "XFCC\nCALC\nXEND\n" + TARGET + HOST_WRITE,
                # The fresh job reads the B from a file, which warns about them.
                compare=("fc",))


ROWS = [
    # The fit's limit is a part of the state: the reference lists made for
    # the first limit are not the ones RESO 2 chooses.
    dict(name="XOVE PARA RESO 2 after a first scale fit", setup=lambda tmp, data:
         write_model(tmp, data),
         job=crystal(1.8) + MODEL + SCALE + RESO2 + WRITE,
         fresh=crystal(1.8) + MODEL + RESO2 + WRITE),
    negative_b_row(-5),
    negative_b_row(-2),
    # The same cell, limit and largest indices, fewer reflections: every
    # result made from the reflections is made again.
    # The partitions changed after a first fit: the bulk solvent's partition
    # added to the model's.
    dict(name="XPAR with the bulk solvent after a first scale fit without it",
         setup=lambda tmp, data: write_model(tmp, data),
         job=crystal(1.8) + MODEL + SCALE + BULK + WRITE,
         fresh=crystal(1.8) + MODEL + BULK + WRITE),
    dict(name="a later XCRY with fewer reflections (REJECT sigcut=3), same limit and indices",
         setup=lambda tmp, data: write_model(tmp, data),
         job=crystal(1.8) + MODEL + SCALE + crystal(1.8, REJECT) + WRITE,
         fresh=crystal(1.8, REJECT) + MODEL + WRITE,
         printed=[KEPT]),
    # The cell given again without a READ: the reflections are chosen by the
    # limits asked, not by the range the first cell's data narrowed them to.
    dict(name="XCRY CELL 0.3% longer without a new READ",
         setup=lambda tmp, data: write_model(tmp, data),
         job=crystal(1.7) + MODEL + SCALE + f"XCRY\nCELL {LONGER}\nXEND\n" + WRITE,
         fresh=crystal(1.7, cell=LONGER) + MODEL + WRITE,
         printed=[KEPT]),
    frame_row("the cell's frame moved by a later XCRY ORTH, fixed atoms", ""),
    frame_row("the cell's frame moved by a later XCRY ORTH, fixed atoms and BULK", BULK),
    partitions_row("the bulk solvent's partition added between host evaluations", "", BULK),
    partitions_row("the bulk solvent's partition dropped between host evaluations", BULK,
                   DROP_BULK),
]
