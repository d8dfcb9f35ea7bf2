#!/usr/bin/python3
"""Writes the model files of the model file reader's tests (XMOD READ) with
python3-gemmi, from the four source models in tests/data/pdb/:

  the other form of each source, gzipped (gemmi's writers):
    1cbs.pdb.gz   from 1cbs.cif.gz
    1yjp.cif.gz   from 1yjp.pdb
    6c83.cif.gz   from 6c83.pdb.gz
    5dpv.cif.gz   from 5dpv.pdb.gz
  mixed.pdb and mixed.cif.gz  a small hand-made model with what the four
        sources lack: ions (one-atom residues, charged), WAT and DOD waters,
        an atom of no known element, altlocs (a one-atom residue with two
        altlocs is no ion), hydrogens, ANISOU and a chain in two parts
  bad/  files the reader must refuse, each with one fault, made from
        a 16-atom excerpt of 1yjp.pdb:
    empty.pdb            no bytes
    blank.cif            blank and comment lines only
    truncated.pdb.gz     the 1yjp excerpt gzipped, cut in half
    truncated.cif        the excerpt in mmCIF, cut inside an atom row
    truncated_line.pdb   the excerpt cut inside an ATOM line
    binary.pdb           4 KiB of seeded random bytes
    binary.gz            the same bytes behind a gzip magic number
    no_atoms.pdb         CRYST1 and END only
    no_atoms.cif         a cell and no atom_site loop
    nan_coord.pdb        the excerpt with the x of its third atom "nan"
    nan_coord.cif        the excerpt in mmCIF with the same coordinate "nan"
    nan_b.pdb            the excerpt with the B of its fifth atom "nan"
    aniso_npd.pdb        the excerpt with an ANISOU of its second atom that is not
                         positive definite
    aniso_npd3.pdb       the excerpt with three such ANISOU records (atoms 2, 6, 14)
    element_rf.pdb       the excerpt with element Rf (104) on its first atom
    json.json            an mmJSON text (not read)

The gzip files carry no name or time stamp, so a second run writes the same
bytes. Usage: gen_model_files.py [OUT_DIR]   (default tests/data/pdb)
"""
import gzip
import os
import random
import sys
import tempfile

import gemmi

HERE = os.path.dirname(os.path.abspath(__file__))


MIXED = """\
CRYST1   30.000   31.000   32.000  90.00  90.00  90.00 P 1           1
ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00 10.00           N
ATOM      2  CA  ALA A   1       2.000   2.500   3.500  1.00 11.00           C
ANISOU    2  CA  ALA A   1     1200   1300   1400    100    -50     20       C
ATOM      3  C  AALA A   1       3.000   3.000   4.000  0.60 12.00           C
ATOM      4  C  BALA A   1       3.100   3.100   4.100  0.40 12.50           C
ATOM      5  H   ALA A   1       0.500   1.500   2.500  1.00 10.00           H
ATOM      6  XX  ALA A   1       4.000   4.000   4.000  1.00 15.00
TER       7      ALA A   1
HETATM    8 ZN    ZN B   1      10.000  10.000  10.000  1.00 20.00          ZN2+
HETATM    9 CL    CL B   2      11.000  10.000  10.000  0.50 25.00          CL1-
HETATM   10  O  AHOH B   3      12.000  10.000  10.000  0.50 30.00           O
HETATM   11  O  BHOH B   3      12.200  10.100  10.000  0.50 31.00           O
HETATM   12  O   WAT A 101       5.000   6.000   7.000  1.00 35.00           O
HETATM   13  O   DOD A 102       6.000   6.000   7.000  1.00 36.00           O
HETATM   14 NA    NA A 103      -1.000  -2.000  -3.000  1.00 18.00          NA1+
END
"""


def gz_bytes(data):
    return gzip.compress(data, compresslevel=9, mtime=0)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pdb_text(st):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.pdb")
        st.write_pdb(path)
        with open(path, "rb") as f:
            return f.read()


def cif_text(st):
    return st.make_mmcif_document().as_string().encode()


def replace_field(line, start, end, text):
    """Puts `text` right-aligned into columns [start, end) of a PDB line."""
    return line[:start] + text.rjust(end - start) + line[end:]


def nth_atom_line(lines, n):
    k = 0
    for i, line in enumerate(lines):
        if line.startswith(("ATOM  ", "HETATM")):
            if k == n:
                return i
            k += 1
    raise SystemExit("no atom %d" % n)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "tests", "data", "pdb")
    src = os.path.join(HERE, "..", "tests", "data", "pdb")
    forms = [("1cbs.cif.gz", "1cbs.pdb.gz", pdb_text), ("1yjp.pdb", "1yjp.cif.gz", cif_text),
             ("6c83.pdb.gz", "6c83.cif.gz", cif_text), ("5dpv.pdb.gz", "5dpv.cif.gz", cif_text)]
    for source, target, text in forms:
        st = gemmi.read_structure(os.path.join(src, source))
        st.setup_entities()
        write(os.path.join(out, target), gz_bytes(text(st)))

    write(os.path.join(out, "mixed.pdb"), MIXED.encode())
    st = gemmi.read_pdb_string(MIXED)
    st.setup_entities()
    write(os.path.join(out, "mixed.cif.gz"), gz_bytes(cif_text(st)))

    bad = os.path.join(out, "bad")
    os.makedirs(bad, exist_ok=True)
    # The bad files start from a short excerpt of 1yjp: its cell and its
    # first 16 atoms.
    with open(os.path.join(src, "1yjp.pdb")) as f:
        full = f.read().splitlines(keepends=True)
    lines = [l for l in full if l.startswith("CRYST1")]
    lines += [l for l in full if l.startswith("ATOM  ")][:16] + ["END\n"]
    yjp = "".join(lines).encode()
    st = gemmi.read_pdb_string(yjp.decode())
    st.setup_entities()
    yjp_cif = cif_text(st)

    write(os.path.join(bad, "empty.pdb"), b"")
    write(os.path.join(bad, "blank.cif"), b"\n   \n# a comment\n\n")
    z = gz_bytes(yjp)
    write(os.path.join(bad, "truncated.pdb.gz"), z[:len(z) // 2])
    # mmCIF cut inside the atom_site loop, in the middle of a row.
    at = yjp_cif.index(b"\n9 ", yjp_cif.index(b"_atom_site.pdbx_PDB_model_num"))
    write(os.path.join(bad, "truncated.cif"), yjp_cif[:at + 20])
    i = nth_atom_line(lines, 10)
    write(os.path.join(bad, "truncated_line.pdb"), "".join(lines[:i]).encode() + lines[i][:40].encode())
    rng = random.Random(37)
    noise = bytes(rng.randrange(256) for _ in range(4096))
    noise = b"\x00\x01" + noise[2:]
    write(os.path.join(bad, "binary.pdb"), noise)
    write(os.path.join(bad, "binary.gz"), b"\x1f\x8b" + noise[2:])
    write(os.path.join(bad, "no_atoms.pdb"),
          b"CRYST1   21.937    4.866   23.477  90.00 107.08  90.00 P 1 21 1      2\nEND\n")
    write(os.path.join(bad, "no_atoms.cif"),
          b"data_none\n_cell.length_a 21.937\n_cell.length_b 4.866\n_cell.length_c 23.477\n"
          b"_cell.angle_alpha 90\n_cell.angle_beta 107.08\n_cell.angle_gamma 90\n")

    def edited(n, start, end, text):
        copy = list(lines)
        k = nth_atom_line(copy, n)
        copy[k] = replace_field(copy[k], start, end, text)
        return "".join(copy).encode()

    write(os.path.join(bad, "nan_coord.pdb"), edited(2, 30, 38, "nan"))
    write(os.path.join(bad, "nan_b.pdb"), edited(4, 60, 66, "nan"))
    write(os.path.join(bad, "element_rf.pdb"), edited(0, 76, 78, "RF"))
    # ANISOU after the second atom: U11 = -0.1, not positive definite.
    copy = list(lines)
    k = nth_atom_line(copy, 1)
    atom = copy[k]
    anisou = "ANISOU" + atom[6:28] + "".join(v.rjust(7) for v in
                                             ("-1000", "1000", "1000", "0", "0", "0"))
    copy.insert(k + 1, anisou + atom[70:].rstrip("\n").ljust(10) + "\n")
    write(os.path.join(bad, "aniso_npd.pdb"), "".join(copy).encode())
    # Three such atoms (the second, sixth and fourteenth): the stop counts them.
    copy = list(lines)
    for n, u in ((13, ("1000", "1000", "1000", "1500", "0", "0")),
                 (5, ("1000", "-1000", "1000", "0", "0", "0")),
                 (1, ("-1000", "1000", "1000", "0", "0", "0"))):
        k = nth_atom_line(copy, n)
        atom = copy[k]
        anisou = "ANISOU" + atom[6:28] + "".join(v.rjust(7) for v in u)
        copy.insert(k + 1, anisou + atom[70:].rstrip("\n").ljust(10) + "\n")
    write(os.path.join(bad, "aniso_npd3.pdb"), "".join(copy).encode())
    # The same x in mmCIF: the third atom's Cartn_x.
    doc = gemmi.cif.read_string(yjp_cif.decode())
    block = doc.sole_block()
    col = block.find_values("_atom_site.Cartn_x")
    col[2] = "nan"
    write(os.path.join(bad, "nan_coord.cif"), doc.as_string().encode())
    write(os.path.join(bad, "json.json"), b'{"data_1YJP": {"_atom_site": {}}}\n')


if __name__ == "__main__":
    main()
