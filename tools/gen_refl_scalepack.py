#!/usr/bin/python3
"""Scalepack fixtures and what cctbx reads from them.

Writes small merged scalepack files under tests/data/reflections/scalepack/
(fields that touch, rows with only the Friedel mate's pair, the "0 -1" mark
of no measurement, blank lines, fields of asterisks, a file without its
header, text past the 44 columns of a record and tabs (one column each, a
blank within a field), and a file written by cctbx's own writer with values past 10^6 as
"%8d") and tests/data/reflections/scalepack/cctbx.ref: for each file, the
measurements cctbx's scalepack reader (iotbx.scalepack.merge.reader) takes,
in its order, one "row h k l I sigI" line each, or "refused" with its
message.
Run: /usr/bin/python3 tools/gen_refl_scalepack.py
"""
import io
import os

from cctbx import crystal, miller
from cctbx.array_family import flex
from iotbx.scalepack import merge

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "tests", "data", "reflections", "scalepack")

HEAD = "    1\n -987\n    30.000    40.000    50.000    90.000    90.000    90.000 p1\n"

CASES = [
    # Indices below -99 and intensities of 100000 or more fill their fields.
    ("touching", HEAD +
     "   5-101  12   100.0    10.0\n"
     "   5-101-102   400.0    20.0   900.0    30.0\n"
     "-101   1   1   100.0    10.0\n"
     "   1   2   3123456.7  1234.5\n"
     "   1   2   412345678    1000\n"
     "   2   3   4   100.0    10.0123456.7  1234.5\n"
     "   1   1   1   -50.0    10.0\n"),
    # Only the mate's pair given (I+ blank, or I+ the mark of no measurement).
    ("minus_only", HEAD +
     "   1   2   3                   400.0    20.0\n"
     "   1   2   4     0.0    -1.0   900.0    30.0\n"
     "   1   2   5   100.0    10.0     0.0    -1.0\n"
     "   1   2   6     0.0    -1.0     0.0    -1.0\n"
     "   1   2   7   100.0    10.0   400.0    20.0\n"),
    # Blank lines (one at the end too) and intensities written as asterisks.
    ("blank_and_starred", HEAD +
     "   1   1   1   100.0    10.0\n"
     "\n"
     "      \n"
     "   2   2   2********    10.0   100.0    10.0\n"
     "   3   3   3   100.0    10.0********    10.0\n"
     "   4   4   4   200.0    20.0\n"
     "\n"),
    # Text past column 44 (a batch, a comment) and tabs, each one column.
    ("wide_and_tabs", HEAD +
     "   1   2   3   100.0    10.0   400.0    20.0 batch 7\n"
     "   1   2   4   100.0    10.0                 \tnote\n"
     "   1   2   5\t100.0    10.0\n"
     "\t1   2   6   100.0    10.0\n"
     "   1   2   7   100.0    10.0   400.0    20.0\t\t1.0 2.0\n"
     "   1   2   8   100.0    10.0\t\n"
     "   1   2   9   100.0\t   10.0\n"),
    # The header left out: the first records are no header.
    ("no_header",
     "   1   2   3   100.0    10.0\n"
     "   1   2   4   100.0    10.0\n"
     "   1   2   5   100.0    10.0\n"
     "   1   2   6   100.0    10.0\n"
     "   1   2   7   100.0    10.0\n"),
]


def cctbx_written():
    """An anomalous P1 array through cctbx's writer: pairs, singles of both
    hemispheres (the minus ones with I+ blank) and values past 10^6."""
    cs = crystal.symmetry(unit_cell=(30, 40, 50, 90, 90, 90), space_group_symbol="P1")
    idx = flex.miller_index([(1, 2, 3), (-1, -2, -3), (2, 0, 1), (-3, 1, 1), (4, -105, 2),
                             (-4, 105, -2), (1, 1, 0), (-1, -1, -5), (0, -2, -6)])
    i = flex.double([1234.5, 2345.6, 4.5e6, 333.3, 98765.4, 12345678.0, 150000.0, 777.7, 1.5e6])
    s = flex.double([12.3, 23.4, 4500.0, 3.3, 987.6, 123456.0, 1500.0, 7.7, 15000.0])
    ma = miller.array(miller.set(cs, idx, anomalous_flag=True), data=i, sigmas=s)
    ma.set_observation_type_xray_intensity()
    f = io.StringIO()
    f.close = lambda: None
    merge.write(file_object=f, miller_array=ma)
    return f.getvalue()


def main():
    os.makedirs(OUT, exist_ok=True)
    cases = CASES + [("cctbx_written", cctbx_written())]
    lines = ["# made by tools/gen_refl_scalepack.py: what iotbx.scalepack.merge.reader reads"]
    for name, text in cases:
        path = os.path.join(OUT, name + ".sca")
        with open(path, "w") as f:
            f.write(text)
        lines.append("case %s" % name)
        try:
            r = merge.reader(open(path))
        except merge.FormatError as e:
            lines.append("refused %s" % e)
            continue
        for h, v, s in zip(r.miller_indices, r.i_obs, r.sigmas):
            lines.append("row %d %d %d %.9g %.9g" % (h[0], h[1], h[2], v, s))
    with open(os.path.join(OUT, "cctbx.ref"), "w") as f:
        f.write("\n".join(lines) + "\n")


main()
