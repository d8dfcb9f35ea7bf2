#!/usr/bin/python3
"""CNS reflection files in free format and what cctbx reads from them.

Writes tests/data/reflections/cns/free_format.cns (two records on one line,
an index and a value continued on the next line, "=" signs apart from their
words, comments in "!" and braces) and header_words.cns (header statements
several to a line, after comments and over lines: the header is a stream of
words too) and late_items.cns (a complex FOBS given its amplitude alone,
whose phase is then 0, and a DECLare after the first record: the records
before it lack the item, "nan" in the reference), each with cctbx's reading of it (iotbx.cns.reflection_reader) in
a .ref file (cctbx.ref for free_format.cns): its NREFlection and ANOMalous,
then one "row h k l FOBS PHASE SIGMA TEST" line a reflection, in file order.
Run: /usr/bin/python3 tools/gen_refl_cns.py
"""
import math
import os

from iotbx.cns.reflection_reader import cns_reflection_file

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "tests", "data", "reflections", "cns")

TEXT = """ NREFlection=     6
 ANOMalous=FALSe { equiv. to HERMitian=TRUE}
 DECLare NAME=FOBS  DOMAin=RECIprocal   TYPE=COMPLEX END
 DECLare NAME=SIGMA DOMAin=RECIprocal   TYPE=REAL END
 DECLare NAME=TEST  DOMAin=RECIprocal   TYPE=INTEGER END
 INDE 1 2 3 FOBS= 10.5 20.0 SIGMA= 1.5 TEST= 0 INDE 2 3 4 FOBS= 11.5 30.0 SIGMA= 2.5 TEST= 1
 INDE 3 4
   5 FOBS= 12.5
   40.0 SIGMA=
   3.5 TEST=0
 INDE -4 5 6 { a comment
   over two lines } FOBS = 13.5 50.0
   SIGMA = 4.5 TEST = 0 ! to the line's end INDE 9 9 9
 inde 5 6 7 fobs=14.5 60.0 sigma=5.5 test=1 INDE 6 7 8 FOBS=15.5 70.0
   SIGMA=6.5 TEST=0
"""


HEADER_WORDS = """{ a comment first } NREFlection = 3 ANOMalous = FALSe
 DECLare NAME=FOBS DOMAin=RECIprocal
   TYPE=COMPlex END DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END
 { the flags } DECLare NAME=TEST DOMAin=RECIprocal TYPE=INTEger END
 { the first record } INDE 1 2 3 FOBS=10.5 20.0 SIGMA=1.5 TEST=0
 INDE 2 3 4 FOBS=11.5 30.0 SIGMA=2.5 TEST=1
 INDE 3 4 5 FOBS=12.5 40.0 SIGMA=3.5 TEST=0
"""

LATE_ITEMS = """ NREFlection=4
 ANOMalous=FALSe
 DECLare NAME=FOBS DOMAin=RECIprocal TYPE=COMPlex END
 DECLare NAME=TEST DOMAin=RECIprocal TYPE=INTEger END
 INDE 1 2 3 FOBS= 100.5 TEST= 0
 DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END
 INDE 2 3 4 FOBS= 200.5 30.0 SIGMA= 2.0 TEST= 1
 INDE 3 4 5 FOBS= 300.5 SIGMA= 3.0 TEST= 0
 INDE 4 5 6 FOBS= 400.5 TEST= 1 SIGMA= 4.0
"""


def write(name, text, ref):
    path = os.path.join(OUT, name)
    with open(path, "w") as f:
        f.write(text)
    r = cns_reflection_file(open(path))
    obj = r.reciprocal_space_objects
    fobs, sigma, test = obj["FOBS"], obj["SIGMA"], obj["TEST"]
    lines = ["# made by tools/gen_refl_cns.py: what iotbx.cns.reflection_reader reads",
             "nreflection %d" % r.nreflections,
             "anomalous %d" % (1 if r.anomalous else 0)]
    sigmas = dict(zip(sigma.indices, sigma.data))
    for i, h in enumerate(fobs.indices):
        assert test.indices[i] == h
        z = fobs.data[i]
        phase = math.degrees(math.atan2(z.imag, z.real)) % 360.0
        s = "%.6f" % sigmas[h] if h in sigmas else "nan"
        lines.append("row %d %d %d %.6f %.6f %s %d" % (h[0], h[1], h[2], abs(z), phase,
                                                       s, test.data[i]))
    with open(os.path.join(OUT, ref), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    write("free_format.cns", TEXT, "cctbx.ref")
    write("header_words.cns", HEADER_WORDS, "header_words.ref")
    write("late_items.cns", LATE_ITEMS, "late_items.ref")


main()
