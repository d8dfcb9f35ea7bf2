"""Job sequences of a refinement host: fixed atoms moved through
tq_set_atom_coord (by the three roads a host takes to them), their radii cut
by an ECUT given later, and B moved after a warned asked setting; each
followed by a target evaluation (tq_calc_target_ref_fgh), whose structure
factors must be those a fresh job on the final state makes. An all-zero-occupancy model on an asked
grid writes the exact sum's zeros.

The models are 1cbs (tests/data/model/1cbs.table without hydrogens) written
as PDB files by the rows' set-up, the reflections those of
fcs_1cbs_1.8.txt; the moved model has atoms 1-500 shifted 0.6 A along the
cell's diagonal, its coordinates rounded as the PDB file holds them, so the
host's coordinates and the file's are the same numbers.
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools"))
import fc_settings_check as fset  # noqa: E402
import fc_shells_check as fs  # noqa: E402
import xfcc_check as xc  # noqa: E402

MOVED = 500
SHIFT = 0.6 / math.sqrt(3.0)


def table_path(data):
    return os.path.join(data, "model", "1cbs.table")


def atom_lines(data):
    """The table's lines, each with its heavy-atom number (0 for a hydrogen
    or a header line)."""
    n = 0
    with open(table_path(data)) as f:
        for line in f:
            w = line.split()
            heavy = bool(w) and not line.startswith(("#", "PIECE")) and int(w[6]) >= 2
            n += heavy
            yield line, (n if heavy else 0)


def moved_xyz(line):
    return [round(float(v) + SHIFT, 3) for v in line.split()[:3]]


def write_tables(tmp, data, b=None, occ=None):
    """own.table / moved.table (as the model, with every B `b` or every
    occupancy `occ` where given) and their PDB files; moved.xyz, the host's
    lines "i x y z" of the moved atoms."""
    with open(os.path.join(tmp, "own.table"), "w") as own, \
            open(os.path.join(tmp, "moved.table"), "w") as moved, \
            open(os.path.join(tmp, "moved.xyz"), "w") as xyz:
        for line, n in atom_lines(data):
            if not n:
                own.write(line)
                moved.write(line)
                continue
            w = line.split()
            if b is not None:
                w[3] = repr(float(b))
            if occ is not None:
                w[4] = repr(float(occ))
            own.write(" ".join(w) + "\n")
            if n <= MOVED:
                p = moved_xyz(line)
                xyz.write(f"{n} {p[0]:.3f} {p[1]:.3f} {p[2]:.3f}\n")
                w[:3] = [f"{v:.3f}" for v in p]
            moved.write(" ".join(w) + "\n")
    for name in ("own", "moved"):
        fset.write_model(os.path.join(tmp, name + ".table"), "own",
                         os.path.join(tmp, name + ".pdb"))


def write_reflections(tmp, data):
    _, _, rows = fs.read_reference(data, "1cbs", "1.8")
    xc.write_hkl(rows, os.path.join(tmp, "1cbs.hkl"))


def setup_moved(tmp, data):
    write_tables(tmp, data)
    write_reflections(tmp, data)


def setup_b25(tmp, data):
    """Every B 25 in the model files; the host then sets every B to 5."""
    write_tables(tmp, data, b=25.0)
    write_reflections(tmp, data)
    fset.write_b_values(table_path(data), "b5", os.path.join(tmp, "b5.b"))
    fset.write_model(table_path(data), "b5", os.path.join(tmp, "b5.pdb"))


def setup_zero_occ(tmp, data):
    write_tables(tmp, data, occ=0.0)
    write_reflections(tmp, data)


def moved_reference(data):
    """cctbx's direct sum (it1992) over the moved model, at the reflections
    of fcs_1cbs_1.8.txt."""
    import gen_fc_shells_reference as gen
    cell, _, rows = fs.read_reference(data, "1cbs", "1.8")
    tcell, spg, atoms = gen.read_table(table_path(data))
    for i, a in enumerate(atoms[:MOVED]):
        a["xyz"] = [round(v + SHIFT, 3) for v in a["xyz"]]
    hkls = sorted(rows)
    fc = gen.direct_sum(tcell, spg, atoms, hkls, "own")
    return cell, {h: complex(f) for h, f in zip(hkls, fc)}


CRYSTAL = ("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90.0 90.0 90.0\nRESO 1.7999 100\n"
           'read refl hkl file "{tmp}/1cbs.hkl" coid FOBS SIGF\nXEND\n')
ATOMS = "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
WRITE = 'XFCC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'


def job(model, settings, host, first="XFCC\nCALC\nXEND\n"):
    """The crystal, the model file, the settings, the engine's structure
    factors (`first`), the host's section, and the structure factors of its
    last target evaluation written."""
    return (CRYSTAL + 'XMOD\nREAD PDB FILE "{tmp}/' + model + '.pdb"\nXEND\n' + ATOMS +
            settings + first + "HOST\n" + host + "XEND\n" + WRITE)


MOVE = 'COORD FILE "{tmp}/moved.xyz"\n'
FRAC40 = "XGRI\nFRAC 0.40\nXEND\n"
B0_20 = "XFFT\nB0 20\nXEND\n"
ECUT = "XCUT\nPARA ECUT 0.05\nXEND\n"
SETTINGS_45 = "XGRI\nFRAC 0.45\nXEND\n" + B0_20
# The zero-occupancy model's job on an asked grid against the engine's own.
ZERO = CRYSTAL + 'XMOD\nREAD PDB FILE "{tmp}/own.pdb"\nXEND\n' + ATOMS
CALC_WRITE = 'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'

ROWS = [
    # Every atom fixed, as the sections leave them: the host moves 1-500.
    dict(name="fixed atoms moved, all fixed", setup=setup_moved,
         job=job("own", "", MOVE + "TARGET\n"),
         fresh=job("moved", "", "TARGET\n"), same_stderr=True),
    # Every atom freed, 1-500 fixed again and evaluated, then moved.
    dict(name="fixed atoms moved, 1-500 fixed after all freed", setup=setup_moved,
         job=job("own", "", "FREE XYZ ALL\nFIX XYZ 1 500\nTARGET\n" + MOVE + "TARGET\n"),
         fresh=job("moved", "", "FREE XYZ ALL\nFIX XYZ 1 500\nTARGET\n"),
         same_stderr=True),
    # 1-500 freed, moved and fixed again before the next evaluation: the
    # same atoms are fixed as when their part was made.
    dict(name="fixed atoms moved, 1-500 freed, moved, fixed again", setup=setup_moved,
         job=job("own", "", "FREE XYZ 1 500\n" + MOVE + "FIX XYZ 1 500\nTARGET\n"),
         fresh=job("moved", "", "TARGET\n"), same_stderr=True),
    # On an asked grid, against cctbx's direct sum over the moved model.
    dict(name="fixed atoms moved, XGRI FRAC 0.40, against the exact sum", setup=setup_moved,
         job=job("own", FRAC40, MOVE + "TARGET\n"),
         fresh=job("moved", FRAC40, "TARGET\n"), reference=moved_reference,
         compare=("fc", "warnings")),
    # Moved on XFFT B0 20: only the fixed atoms' mark remakes their part
    # before it is measured (a stale part reads as a shell off by tens of
    # percent, said with advice measured on the remade one).
    dict(name="fixed atoms moved, XFFT B0 20", setup=setup_moved,
         job=job("own", B0_20, MOVE + "TARGET\n"),
         fresh=job("moved", B0_20, "TARGET\n"), same_stderr=True),
    # Their radii cut by an explicit ECUT given after their part was made:
    # the atoms are as they were, the part is not.
    dict(name="fixed atoms' radii cut after their part was made", setup=setup_moved,
         job=job("own", "", "TARGET\n", first="XFCC\nCALC\nXEND\n" + ECUT),
         fresh=job("own", ECUT, "TARGET\n"), same_stderr=True),
    # A warned asked setting (about 1.5% at B 25), then every B 5 through
    # the host: the figure for the new state (about 5%) is said again.
    dict(name="B moved after a warned asked setting", setup=setup_b25,
         job=job("own", SETTINGS_45, 'BFAC FILE "{tmp}/b5.b"\nTARGET\n'),
         fresh=job("b5", SETTINGS_45, "TARGET\n")),
    # Every occupancy 0 on an asked grid: the exact sum is 0, and so is the
    # FFT; the occupancy warning, no stop.
    dict(name="every occupancy 0, XGRI FRAC 0.40", setup=setup_zero_occ,
         job=ZERO + FRAC40 + CALC_WRITE, fresh=ZERO + CALC_WRITE),
]
