#!/usr/bin/python3
"""An mmCIF reflection file that uses CIF's rules for values, and what gemmi
reads from it.

Writes tests/data/reflections/cif_rules.cif: a _refln loop with values in
quotes holding blanks (in a column the engine does not read, and in the
status), a text field, comments, and every PDBx _refln.status code, statuses of no
known code ("?", ".", "q", and the codes in upper case, "F", "O", "X": gemmi
keeps such rows, their flag missing) and a line holding a tab after the last
row; and
tests/data/reflections/cif_rules.ref: gemmi's reading (python3-gemmi), one
"row h k l F sigF status flag" line a reflection, in file order, the flag
being the free flag gemmi's conversion to MTZ gives (0 free, 1 work set, nan
missing).
Run: /usr/bin/python3 tools/gen_refl_mmcif_rules.py
"""
import os

import gemmi

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "tests", "data", "reflections")

TEXT = """data_rules
_cell.length_a 30
_cell.length_b 40
_cell.length_c 50
_cell.angle_alpha 90
_cell.angle_beta 90
_cell.angle_gamma 90
_symmetry.space_group_name_H-M 'P 1'
loop_
_refln.index_h
_refln.index_k
_refln.details
_refln.index_l
_refln.F_meas_au
_refln.F_meas_sigma_au
_refln.status
1 0 'a b' 0 10.5 1.5 o
2 0 "it's  two" 0 11.5 1.5 f
3 0 'quote'inside' 0 12.5 1.5 'o'
4 0
;
a text field
 over two lines
;
0 13.5 1.5 x
5 0 plain 0 14.5 1.5 <   # a comment
6 0 . 0 15.5 1.5 -
7 0 ? 0 16.5 1.5 h 8 0 'two on a line' 0 17.5 1.5 l
9 0 "#not a comment" 0 18.5 1.5 o
10 0 a 0 19.5 1.5 ?
11 0 b 0 20.5 1.5 .
12 0 c 0 21.5 1.5 q
13 0 d 0 22.5 1.5 F
14 0 e 0 23.5 1.5 O
15 0 g 0 24.5 1.5 X
\t
"""


def main():
    path = os.path.join(OUT, "cif_rules.cif")
    with open(path, "w") as f:
        f.write(TEXT)
    rb = gemmi.as_refln_blocks(gemmi.cif.read(path))[0]
    h = rb.make_int_array("index_h", -1)
    k = rb.make_int_array("index_k", -1)
    l = rb.make_int_array("index_l", -1)
    f = rb.make_float_array("F_meas_au")
    s = rb.make_float_array("F_meas_sigma_au")
    # A status as gemmi reads it; "?" and "." (no value) as written.
    status = [gemmi.cif.as_string(v) or v for v in rb.block.find_loop("_refln.status")]
    mtz = gemmi.CifToMtz().convert_block_to_mtz(rb)
    flag = mtz.column_with_label("FreeR_flag").array
    lines = ["# made by tools/gen_refl_mmcif_rules.py: what python3-gemmi %s reads" %
             gemmi.__version__]
    for i in range(len(h)):
        lines.append("row %d %d %d %.6g %.6g %s %g" %
                     (h[i], k[i], l[i], f[i], s[i], status[i], flag[i]))
    with open(os.path.join(OUT, "cif_rules.ref"), "w") as fh:
        fh.write("\n".join(lines) + "\n")


main()
