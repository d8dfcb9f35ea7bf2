#!/usr/bin/python3
"""tolvekmap checks what the user typed against the MTZ file, run as a user
would: on the 1cbs sample, a wrong cell, a space group of another crystal
system, SIGFP as the phase column and FREE as the figure of merit (and, on a
file in P 1 21 1, the group's other setting P 1 1 21) each give
their warning on standard error and the map is still written (gemmi reads it
with the cell given); the file's own values give nothing on standard error;
an unmerged file (tools/gen_unmerged_mtz.py) is refused with status 1, a
message on standard output, and no map; a phase column in radians is read
in degrees with a warning that names it. Variants of the sample made with
gemmi: a figure of merit of type R and a phase column of zeros say
nothing; an amplitude label two datasets hold is warned about unless named
as dataset/label; a figure of merit of zeros is refused.

usage: check_mtz_warnings.py TOLVEKMAP TEST_DATA_DIR WORK_DIR
"""
import os
import subprocess
import sys

import gemmi
import numpy as np
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tolvekmap, data, work = (os.path.abspath(p) for p in sys.argv[1:4])
work = fresh_work(work, "mtz_warnings")
os.chdir(work)
MTZ = os.path.join(data, "mtz", "1cbs_map.mtz")
CELL = ["45.65", "47.56", "77.61", "90", "90", "90"]
PHASER = os.path.join(data, "mtz", "phaser_1.mtz")
PHASER_CELL = ["25", "25", "25", "90", "100", "90"]
failures = []


def run(name, spg, cell, amp, phi, fom, mtz=MTZ):
    out = name + ".ccp4"
    if os.path.exists(out):
        os.remove(out)
    p = subprocess.run([tolvekmap, spg] + cell + ["2.5", "30", mtz, amp, phi, fom, out],
                       capture_output=True, text=True)
    return p, out


cases = [
    ("right", "P 21 21 21", CELL, "FWT", "PHWT", "FOM", []),
    ("right_nofom", "P 21 21 21", CELL, "FWT", "PHWT", "", []),
    ("cell", "P 21 21 21", ["50", "60", "70", "90", "90", "90"], "FWT", "PHWT", "FOM",
     ["the cell given (50 60 70 90 90 90) differs by more than 0.5% (a, b, c) from the cell of "
      + MTZ + " (45.65 47.56 77.61 90 90 90)"]),
    ("spacegroup", "P 1 21 1", CELL[:4] + ["95", "90"], "FWT", "PHWT", "FOM",
     ["(beta)", 'space group "P 1 21 1" (number 4) differs from the space group of ' + MTZ +
      " (number 19, P 21 21 21)"]),
    ("columns", "P 21 21 21", CELL, "FWT", "SIGFP", "FREE",
     ["phase column SIGFP of %s is of type Q, a standard deviation, not a phase (P)" % MTZ,
      "figure-of-merit column FREE of %s is of type I, an integer, not a weight (W or R)" % MTZ]),
    # The same number in another setting: data in P 1 21 1 taken as P 1 1 21,
    # where (h,k,l) and (-h,-k,l) are one index and 00l with l odd is absent
    # (4 reflections, as gemmi counts them). The cell is given as that
    # lattice needs it (alpha = beta = 90; the file's beta of 100 would stop
    # the engine as off the group's lattice), so it differs from the file's.
    ("setting", "P 1 1 21", ["25", "25", "25", "90", "90", "100"], "FWT", "PHIFWT", "",
     ['4 reflections of the data read from "%s" are systematically absent in P 1 1 21, with '
      'MAP_COEFFA up to 284.575; they are left out of every computation' % PHASER,
      '54 indices of the data read from "%s" are given more than once after reduction to the '
      'asymmetric unit (108 reflections in all; Friedel mates counted apart); every copy' % PHASER,
      "the cell given (25 25 25 90 90 100) differs by more than 0.5% (beta, gamma) from the cell "
      "of " + PHASER,
      'space group "P 1 1 21" (P 1 1 21, number 4) is another setting than the space group of '
      + PHASER + " (P 1 21 1, number 4): the same number, other symmetry operators"], PHASER),
    ("setting_same", "P 21", PHASER_CELL, "FWT", "PHIFWT", "", [], PHASER),
]
for name, spg, cell, amp, phi, fom, want, *mtz in cases:
    p, out = run(name, spg, cell, amp, phi, fom, *mtz)
    warnings = [l for l in p.stderr.splitlines() if l.strip()]
    if p.returncode != 0:
        failures.append("%s: status %d\n%s" % (name, p.returncode, p.stdout[-2000:]))
        continue
    if len(warnings) != len(want) or any(
            not (w.startswith("Warning: ") and t in w) for w, t in zip(warnings, want)):
        failures.append("%s: standard error\n%s\nexpected warnings holding %s"
                        % (name, p.stderr, want))
    if not os.path.exists(out):
        failures.append("%s: no map written" % name)
        continue
    # The map keeps the values given.
    m = gemmi.read_ccp4_map(out)
    given = [float(x) for x in cell]
    got = [m.grid.unit_cell.a, m.grid.unit_cell.b, m.grid.unit_cell.c, m.grid.unit_cell.alpha,
           m.grid.unit_cell.beta, m.grid.unit_cell.gamma]
    if max(abs(a - b) for a, b in zip(got, given)) > 1e-3:
        failures.append("%s: map cell %s, given %s" % (name, got, given))
    if m.grid.spacegroup.number != gemmi.SpaceGroup(spg).number:
        failures.append("%s: map space group %s, given %s" % (name, m.grid.spacegroup, spg))
    print("%s: %d warnings, map written" % (name, len(warnings)))


def expect_refused(name, mtz, msg):
    """The job on `mtz` stops with status 1 and `msg` on standard output,
    before any map is written."""
    p, out = run(name, "P 21 21 21", CELL, "FWT", "PHWT", "FOM", mtz=mtz)
    if p.returncode != 1 or msg not in p.stdout or os.path.exists(out):
        failures.append("%s: status %d, map %s\n%s" % (name, p.returncode, os.path.exists(out),
                                                       p.stdout[-1500:]))
    else:
        print("%s: refused, no map" % name)


# Unmerged data: refused before any map work.
unmerged = os.path.join(data, "tolvekmap", "1cbs_unmerged.mtz")
expect_refused("unmerged", unmerged,
               "%s holds unmerged data (column M/ISYM of type Y): refinement and maps need "
               "merged data, one value for each unique reflection, and each observation would be "
               "taken as a reflection of its own; merge the observations first" % unmerged)

# Phases in radians: the same file with PHWT turned into radians (gemmi) is
# still read in degrees, and standard error says the column looks like radians.
rad = gemmi.read_mtz_file(MTZ)
data = rad.array.copy()
col = rad.column_with_label("PHWT").idx
data[:, col] = np.radians(data[:, col])
rad.set_data(data)
RAD = os.path.join(work, "1cbs_radians.mtz")
rad.write_to_file(RAD)
p, out = run("radians", "P 21 21 21", CELL, "FWT", "PHWT", "", mtz=RAD)
warnings = [l for l in p.stderr.splitlines() if l.strip()]
said = ("phases of column PHWT (read as MAP_COEFFP) of %s all lie within +-2 pi" % RAD)
if p.returncode != 0 or len(warnings) != 1 or not warnings[0].startswith("Warning: the ") \
        or said not in warnings[0] or not os.path.exists(out):
    failures.append("radians: status %d, map %s, standard error\n%s"
                    % (p.returncode, os.path.exists(out), p.stderr))
else:
    print("radians: %s" % warnings[0])



def variant(name, change):
    """1cbs_map.mtz changed by `change` (given the gemmi Mtz and its data
    array, returns the data to keep), written to WORK_DIR/name."""
    m = gemmi.read_mtz_file(MTZ)
    table = change(m, m.array.copy())
    m.set_data(table)
    path = os.path.join(work, name)
    m.write_to_file(path)
    return path


def column(m, label):
    return m.column_with_label(label).idx


def fom_real(m, a):
    m.column_with_label("FOM").type = "R"
    return a


def zero_phases(m, a):
    a[:, column(m, "PHWT")] = 0.0
    return a


def zero_fom(m, a):
    a[:, column(m, "FOM")] = 0.0
    return a


def second_dataset(m, a):
    # FWT of a second dataset "deriv", 2 FWT.
    m.add_dataset("deriv").wavelength = 1.0
    m.add_column("FWT", "F")
    return np.column_stack([a, 2 * a[:, column(m, "FWT")]])


# Not warned: a figure of merit of type R (as the engine writes it), a phase
# column of zeros (a placeholder, no unit); warned: a label two datasets
# hold, unless named as dataset/label.
TWO = variant("1cbs_two.mtz", second_dataset)
quiet_cases = [
    ("fom_real", variant("1cbs_fom_r.mtz", fom_real), "FWT", "FOM", []),
    ("zero_phases", variant("1cbs_phi0.mtz", zero_phases), "FWT", "", []),
    ("two_datasets", TWO, "FWT", "FOM",
     ["amplitude label FWT of %s names a column in 2 datasets (" % TWO,
      "); the column of ", "is read; a label of the form dataset/label (deriv/FWT) or "
      "crystal/dataset/label picks another"]),
    ("two_datasets_named", TWO, "deriv/FWT", "FOM", []),
]
for name, mtz, amp, fom, want in quiet_cases:
    p, out = run(name, "P 21 21 21", CELL, amp, "PHWT", fom, mtz=mtz)
    warnings = [l for l in p.stderr.splitlines() if l.strip()]
    said = len(warnings) == (1 if want else 0) and all(t in warnings[0] for t in want)
    if p.returncode != 0 or not said or not os.path.exists(out):
        failures.append("%s: status %d, map %s, standard error\n%s"
                        % (name, p.returncode, os.path.exists(out), p.stderr))
    else:
        print("%s: %d warnings, map written" % (name, len(warnings)))

# A figure of merit of zeros would weight every coefficient to 0: refused,
# naming the column, and no map.
ZERO = variant("1cbs_fom0.mtz", zero_fom)
expect_refused("zero_fom", ZERO,
               "Error: the figure-of-merit column FOM of %s is 0 for all 5264 reflections in use: "
               "every map coefficient would be weighted to 0 and the map would be 0 everywhere; "
               "give \"\" as fom_label for an unweighted map, or the label of the column that "
               "holds the weights" % ZERO)

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
