#!/usr/bin/python3
"""Reads a waters file with gemmi and prints what it holds, for
waters_text_test.cpp (exit 77 when gemmi is absent, 1 when gemmi refuses it).

Output, one item a line (names between bars, numbers with %.4f):
  cell A B C ALPHA BETA GAMMA
  spacegroup |NAME|
  water |CHAIN| |RESIDUE| SEQ |ATOM| ELEMENT X Y Z OCC B

Usage: read_waters.py FILE
"""
import sys

try:
    import gemmi
except ImportError:
    sys.exit(77)


def main():
    try:
        st = gemmi.read_structure(sys.argv[1])
    except Exception as e:  # gemmi's refusal is the test's failure
        print("gemmi refused the file: %s" % e)
        return 1
    out = sys.stdout.buffer
    c = st.cell
    out.write(("cell %.4f %.4f %.4f %.4f %.4f %.4f\n" %
               (c.a, c.b, c.c, c.alpha, c.beta, c.gamma)).encode())
    out.write(("spacegroup |%s|\n" % st.spacegroup_hm).encode())
    for model in st:
        for ch in model:
            for r in ch:
                for a in r:
                    p = a.pos
                    line = "water |%s| |%s| %d |%s| %s %.4f %.4f %.4f %.4f %.4f\n" % (
                        ch.name, r.name, r.seqid.num, a.name, a.element.name, p.x, p.y, p.z,
                        a.occ, a.b_iso)
                    out.write(line.encode("utf-8"))
        break
    return 0


if __name__ == "__main__":
    sys.exit(main())
