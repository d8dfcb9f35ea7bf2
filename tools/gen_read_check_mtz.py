#!/usr/bin/python3
"""MTZ files for the checks of what XCRY READ is given.

Run with /usr/bin/python3 from the repository root. Deterministic; the outputs
are committed so the tests do not need this script.

Outputs, under tests/data/reflections/:
- case_labels.mtz: 20 reflections (h = 1..20, k = 2, l = 3) of the 1cbs cell
  and group with columns FP, SIGFP (F = 100 + h, sigma 1) and fp, sigfp
  (F = 200 + h, sigma 2): two columns whose labels differ only in case, which
  MTZ keeps apart.
- 1cbs_intensities.mtz: the reflections of tests/data/mtz/1cbs_map.mtz to
  3.0 A with FREE, the intensities I = FP^2 (type J) and SIGI = 2 FP SIGFP
  (type Q): data that read as amplitudes (FOBS=I) are far out of their range.
- 1cbs_intensities_typed_f.mtz: the same values with I of type F, so that
  only their spread tells they are intensities.
- 1cbs_intensities.cif: 1cbs_intensities.mtz as `gemmi mtz2cif` writes it
  (_refln.intensity_meas, intensity_sigma and status, _cell and _symmetry).
- 1cbs_ipm.mtz: the same reflections with FREE and the Friedel pair I(+)
  SIGI(+) I(-) SIGI(-) (types K and M), each side I = FP^2 and
  SIGI = 2 FP SIGFP: data of no anomalous signal, whose either side read as
  IOBS gives back FP.
"""
import os
import subprocess

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz")
OUT = os.path.join(ROOT, "tests", "data", "reflections")


def case_labels(src):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = src.spacegroup
    mtz.cell = src.cell
    mtz.add_dataset("case").wavelength = 1.0
    for label, kind in (("FP", "F"), ("SIGFP", "Q"), ("fp", "F"), ("sigfp", "Q")):
        mtz.add_column(label, kind)
    h = np.arange(1, 21, dtype=np.float32)
    ones = np.ones_like(h)
    mtz.set_data(np.column_stack([h, 2 * ones, 3 * ones, 100 + h, ones, 200 + h, 2 * ones]))
    mtz.history = ["columns FP and fp (tools/gen_read_check_mtz.py)"]
    mtz.write_to_file(os.path.join(OUT, "case_labels.mtz"))


def intensities(src):
    data = np.array(src, copy=False)
    labels = src.column_labels()
    rows = data[src.make_d_array() >= 3.0]
    fp = rows[:, labels.index("FP")]
    sig = rows[:, labels.index("SIGFP")]
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = src.spacegroup
    mtz.cell = src.cell
    mtz.add_dataset("intensities").wavelength = 1.0
    for label, kind in (("FREE", "I"), ("I", "J"), ("SIGI", "Q")):
        mtz.add_column(label, kind)
    table = np.column_stack([rows[:, 0:3], rows[:, labels.index("FREE")], fp * fp, 2 * fp * sig])
    mtz.set_data(table.astype(np.float32))
    mtz.history = ["intensities FP^2 of 1cbs_map.mtz to 3 A (tools/gen_read_check_mtz.py)"]
    mtz.write_to_file(os.path.join(OUT, "1cbs_intensities.mtz"))
    mtz.column_with_label("I").type = "F"
    mtz.write_to_file(os.path.join(OUT, "1cbs_intensities_typed_f.mtz"))
    subprocess.run(["gemmi", "mtz2cif", "1cbs_intensities.mtz", "1cbs_intensities.cif"],
                   cwd=OUT, check=True)

    pairs = gemmi.Mtz(with_base=True)
    pairs.spacegroup = src.spacegroup
    pairs.cell = src.cell
    pairs.add_dataset("anomalous").wavelength = 1.0
    for label, kind in (("FREE", "I"), ("I(+)", "K"), ("SIGI(+)", "M"), ("I(-)", "K"),
                        ("SIGI(-)", "M")):
        pairs.add_column(label, kind)
    i, si = fp * fp, 2 * fp * sig
    table = np.column_stack([rows[:, 0:3], rows[:, labels.index("FREE")], i, si, i, si])
    pairs.set_data(table.astype(np.float32))
    pairs.history = ["I(+) = I(-) = FP^2 of 1cbs_map.mtz to 3 A (tools/gen_read_check_mtz.py)"]
    pairs.write_to_file(os.path.join(OUT, "1cbs_ipm.mtz"))


def main():
    src = gemmi.read_mtz_file(SRC)
    case_labels(src)
    intensities(src)


main()
