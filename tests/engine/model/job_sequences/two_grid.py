"""Job sequences of the two-grid road (XGRI COARSE YES) through a refinement
host: the fine evaluation that keeps the corrections (HOST TARGET FINE) and
the corrected coarse one (HOST TARGET COARSE), at one and three threads, at
a first step and at later ones, and after a later XCRY of finer or coarser
data. What XFCC WRIT writes after each is what a fresh host on the final
state writes, bit for bit: after a fine evaluation the model's Fc (those of
a plain evaluation), after a coarse one the corrected coarse-grid Fc.

The data are every reflection of P 21 21 21 to the limit in 1cbs's cell
(FOBS 100); the model 1cbs (tests/data/model/1cbs.table without hydrogens).
Rows in the format of ../job_sequences_check.py."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from later_xcry import BULK, CELL, OWN, READ_PDB, complete_hkl, crystal, edges, hkl  # noqa: E402,E501

MODEL = "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
# The engine's structure factors once (XFCC CALC makes the form factors and
# tables a host's evaluation reads), then the host's steps.
TWO_GRID = "XGRI\nCOARSE YES\nXEND\nXFCC\nCALC\nXEND\n"
WRITE = 'XFCC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'


def data(*limits):
    """Complete data to each limit, d<limit>.hkl."""
    def setup(tmp, _):
        for d in limits:
            complete_hkl(os.path.join(tmp, f"d{d}.hkl"), CELL, d)
    return setup


def xcry(d):
    return crystal(d, hkl(f"d{d}.hkl"))


def host(*actions):
    return "HOST\n" + "".join(a + "\n" for a in actions) + "XEND\n"


def row(name, limits, job, fresh, threads=None, **more):
    r = dict(name=name, model="1cbs", setup=data(*limits), job=job, fresh=fresh, **more)
    if threads:
        r["env"] = {"TOLVEK_THREADS": str(threads)}
    return r


def first(d, threads):
    """The first fine evaluation writes the model's Fc: a plain evaluation's."""
    return row(f"first fine evaluation, {d} A, {threads} thread(s)", [d],
               xcry(d) + MODEL + TWO_GRID + host("TARGET FINE") + WRITE,
               xcry(d) + MODEL + TWO_GRID + host("TARGET") + WRITE, threads)


def later_step(d, threads):
    """Fine, coarse, fine again: the second fine evaluation writes the
    model's Fc, not the first one's coarse-grid Fc."""
    return row(f"fine, coarse, fine again, {d} A, {threads} thread(s)", [d],
               xcry(d) + MODEL + TWO_GRID + host("TARGET FINE", "TARGET COARSE", "TARGET FINE") +
               WRITE,
               xcry(d) + MODEL + TWO_GRID + host("TARGET") + WRITE, threads)


def coarse_step(d, threads):
    """A corrected coarse evaluation after fine ones: its own Fc, those of a
    fresh host's fine then coarse evaluations."""
    return row(f"fine, fine, coarse, {d} A, {threads} thread(s)", [d],
               xcry(d) + MODEL + TWO_GRID + host("TARGET FINE", "TARGET FINE", "TARGET COARSE") +
               WRITE,
               xcry(d) + MODEL + TWO_GRID + host("TARGET FINE", "TARGET COARSE") + WRITE, threads)


# After a later XCRY the section script fits the scale to the new data
# (XFCC CALC SCAL) before the host's steps: the host's target reads the scale
# as last fitted.
RESCALE = "XFCC\nCALC\nSCAL\nXEND\n"
# The SIM target's one overall scale is fitted at every evaluation: the
# host's evaluation follows the XCRY directly.
SIM = "XTAR\nTYPE SIM\nXEND\n"
# The host's last target value: it reads the scale and the likelihood's bins
# as fitted, which the written Fc do not.
TARGET_VALUE = r"^host target: (\S+)"


def later_data(d0, d1, target="", between=RESCALE, threads=None):
    """A host's steps on data to d0, then on data to d1: each evaluation as a
    fresh host's on the data to d1."""
    steps = host("TARGET FINE", "TARGET COARSE")
    return row(f"data {d0} A then {d1} A, fine and coarse" + (", SIM" if target else "") +
               ("" if between else ", no refit asked"),
               [d0, d1],
               xcry(d0) + MODEL + target + TWO_GRID + steps + xcry(d1) + between + steps + WRITE,
               xcry(d1) + MODEL + target + TWO_GRID + steps + WRITE, threads, printed=[TARGET_VALUE])


def with_bulk(d0, d1):
    """1cbs's own data to d0, then to d1, with a bulk-solvent partition: its
    row, made by the fine pass, is left as made."""
    steps = host("TARGET FINE", "TARGET COARSE")
    first, final = crystal(d0, OWN), crystal(d1, OWN)
    return dict(name=f"1cbs own data {d0} A then {d1} A with BULK, fine and coarse",
                job=READ_PDB + first + BULK + TWO_GRID + steps + final + RESCALE + steps + WRITE,
                fresh=READ_PDB + final + BULK + TWO_GRID + steps + WRITE)


def plain_later(d0, d1, between=""):
    """A plain host evaluation on data to d0, a later XCRY of data to d1, and
    another after it (straight after, or after the sections' structure
    factors, which fit no scale): the scale is fitted to the new data as a
    fresh host's first evaluation fits it."""
    calc = "XFCC\nCALC\nXEND\n"
    return row(f"data {d0} A then {d1} A, plain evaluations, no refit asked" +
               (", XFCC CALC between" if between else ""), [d0, d1],
               xcry(d0) + MODEL + calc + host("TARGET") + xcry(d1) + between + host("TARGET") +
               WRITE,
               xcry(d1) + MODEL + calc + host("TARGET") + WRITE,
               printed=[TARGET_VALUE])


STALE = "a fine-grid evaluation of the present ones comes first"


def stale(name, change):
    """Corrections stored on one state, a corrected coarse evaluation after
    `change`: a stop, as a fresh host's first coarse evaluation stops, never
    corrections of other reflections or another grid."""
    return dict(name=f"coarse evaluation after {name}", model="1cbs", setup=data(1.8),
                job=xcry(1.8) + MODEL + TWO_GRID + host("TARGET FINE", "TARGET COARSE") + change +
                host("TARGET COARSE") + WRITE,
                stops=STALE)


ROWS = [
    first(1.8, 1),
    first(1.8, 3),
    later_step(1.8, 1),
    later_step(1.8, 3),
    coarse_step(1.8, 3),
    later_data(1.8, 1.2),
    later_data(3.0, 1.8, threads=1),
    later_data(1.8, 3.0),
    later_data(1.8, 1.2, SIM, ""),
    later_data(1.8, 3.0, SIM, ""),
    with_bulk(3.0, 1.8),
    # Nothing but the host's own evaluations after the later XCRY: the
    # scale factors fitted to the first data are made again.
    plain_later(1.8, 3.0),
    plain_later(3.0, 1.8, "XFCC\nCALC\nXEND\n"),
    later_data(3.0, 1.8, between=""),
    # The same reflections in a cell 1% longer: same count, other metric.
    stale("the cell changed", crystal(1.8, hkl("d1.8.hkl"), edges(1.01)) + RESCALE),
    # A finer grid asked (a coarser one would leave the coarse grid unused).
    stale("XGRI FRAC 0.25", "XGRI\nCOARSE YES\nFRAC 0.25\nXEND\n"),
]
