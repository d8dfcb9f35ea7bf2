#!/usr/bin/python3
"""Writes a model table for the test-only `tolvek_script --model TABLE`, and
a reference summary of gemmi's reading of the same file.

Table format (text, one atom a line, "#" starts a comment line):
  PIECE <name>                 starts a new piece (one per chain)
  x y z B occ charge Z water ion vdW [U11 U22 U33 U12 U13 U23]
with coordinates in A, B in A^2, U in A^2 (an atom with six U terms is
anisotropic), Z the atomic number (0 for an unknown element), water 1 for
HOH/WAT/DOD, ion 1 for a one-atom residue that is not water, vdW gemmi's
element radius. Every altloc is kept; only the first model is read. Numbers
are written exactly (Python's shortest round-trip text), so the engine model
from a table equals, bit for bit, the one XMOD READ makes from the same file.
st.setup_entities() is called as gemmi's usual set-up; it changes no value
the table holds.

Committed outputs: tests/data/model/{1cbs,1yjp,6c83,5dpv}.table and .ref, from
tests/data/pdb/ (gen_model_table.py tests/data/pdb/6c83.pdb.gz
tests/data/model/6c83.table --ref tests/data/model/6c83.ref, and so on). The
other tables in tests/data/model/ (examples, hand-made and bad ones) are
written by hand.

Usage:
  gen_model_table.py MODEL TABLE [--ref REF] [--tile N]
  --ref REF  also write gemmi's counts and sums for the engine tests
  --tile N   repeat the model N times along a (shifted by the cell's a), for
             benchmarks of large atom systems
  --p1       every symmetry copy of the model written in space group P 1 (same
             cell), a large model whose structure factors equal the original's:
             6c83 gives 19,748 atoms (the density-radius accuracy test makes it
             in its own folder; nothing of it is committed)
"""
import argparse
import math

import gemmi

WATER = {"HOH", "WAT", "DOD"}


def atoms_of(st):
    model = st[0]
    for chain in model:
        rows = []
        for res in chain:
            is_water = res.name in WATER
            is_ion = (not is_water) and len(res) == 1
            for at in res:
                u = None
                if at.aniso.nonzero():
                    a = at.aniso
                    u = (a.u11, a.u22, a.u33, a.u12, a.u13, a.u23)
                rows.append((at.pos.x, at.pos.y, at.pos.z, at.b_iso, at.occ, at.charge,
                             at.element.atomic_number, int(is_water), int(is_ion),
                             at.element.vdw_r, u))
        yield chain.name, rows


def fmt(v):
    # The shortest text that reads back to the same double: the table route
    # and the model file reader (XMOD READ) then give bit-identical models.
    return repr(float(v))


def p1_copies(st):
    """The symmetry copies of every atom row: (op index, rows) per chain and
    operator, positions and U tensors carried by the operator."""
    cell = st.cell
    ops = list(gemmi.SpaceGroup(st.spacegroup_hm).operations())
    orth = cell.orth.mat.tolist()
    frac = cell.frac.mat.tolist()

    def mul(p, q):
        return [[sum(p[i][k] * q[k][j] for k in range(3)) for j in range(3)] for i in range(3)]

    for n, op in enumerate(ops):
        rot = mul(mul(orth, [[v / op.DEN for v in row] for row in op.rot]), frac)
        for name, rows in atoms_of(st):
            out = []
            for r in rows:
                x, y, z, b, occ, q, zn, w, ion, vdw, u = r
                f = op.apply_to_xyz(cell.fractionalize(gemmi.Position(x, y, z)).tolist())
                p = cell.orthogonalize(gemmi.Fractional(*f))
                if u is not None:
                    m = [[u[0], u[3], u[4]], [u[3], u[1], u[5]], [u[4], u[5], u[2]]]
                    t = mul(mul(rot, m), [list(c) for c in zip(*rot)])
                    u = (t[0][0], t[1][1], t[2][2], t[0][1], t[0][2], t[1][2])
                out.append((p.x, p.y, p.z, b, occ, q, zn, w, ion, vdw, u))
            yield f"{name}{n}", out


def write_table(st, path, tile, p1=False):
    a = st.cell.a
    with open(path, "w") as f:
        f.write("# model table written by tools/gen_model_table.py from gemmi's reading\n")
        c = st.cell
        spg = "P 1" if p1 else st.spacegroup_hm
        f.write(f"# cell {c.a} {c.b} {c.c} {c.alpha} {c.beta} {c.gamma} {spg}\n")
        f.write("# x y z B occ charge Z water ion vdW [U11 U22 U33 U12 U13 U23]\n")
        for t in range(tile):
            for name, rows in (p1_copies(st) if p1 else atoms_of(st)):
                f.write(f"PIECE {name}\n" if tile == 1 else f"PIECE {name}{t}\n")
                for r in rows:
                    x, y, z, b, occ, q, zn, w, ion, vdw, u = r
                    fields = [fmt(x + t * a), fmt(y), fmt(z), fmt(b), fmt(occ), str(q), str(zn),
                              str(w), str(ion), fmt(vdw)]
                    if u is not None:
                        fields += [fmt(v) for v in u]
                    f.write(" ".join(fields) + "\n")


def write_ref(st, path):
    atoms = [r for _, rows in atoms_of(st) for r in rows]
    with open(path, "w") as f:
        f.write("# gemmi's reading of the model: counts and sums of the atoms that take part\n")
        f.write(f"model_atoms {len(atoms)}\n")
        f.write(f"pieces {sum(1 for _ in atoms_of(st))}\n")
        for hyd, lowest in (("no", 2), ("yes", 1)):
            sel = [r for r in atoms if r[6] >= lowest]
            iso = [r for r in sel if r[10] is None]
            ani = [r for r in sel if r[10] is not None]
            f.write(f"hydrogens {hyd}\n")
            f.write(f"natom {len(sel)}\n")
            f.write(f"niso {len(iso)}\n")
            f.write(f"naniso {len(ani)}\n")
            f.write(f"nwater {sum(r[7] for r in sel)}\n")
            f.write(f"nN_O {sum(1 for r in sel if r[6] in (7, 8))}\n")
            for k, name in enumerate(("x", "y", "z")):
                f.write(f"sum_{name} {math.fsum(r[k] for r in sel)!r}\n")
            f.write(f"sum_occ {math.fsum(r[4] for r in sel)!r}\n")
            f.write(f"sum_biso {math.fsum(r[3] for r in iso)!r}\n")
            for k, name in enumerate(("u11", "u22", "u33", "u12", "u13", "u23")):
                f.write(f"sum_{name} {math.fsum(r[10][k] for r in ani)!r}\n")
            for i in sorted({0, len(sel) // 2, len(sel) - 1}):
                r = sel[i]
                bu = " ".join(repr(v) for v in r[10]) if r[10] else repr(r[3])
                f.write(f"atom {i} {r[0]!r} {r[1]!r} {r[2]!r} {r[4]!r} {r[6]} {bu}\n")
        f.write("end\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("table")
    ap.add_argument("--ref")
    ap.add_argument("--tile", type=int, default=1)
    ap.add_argument("--p1", action="store_true")
    args = ap.parse_args()
    st = gemmi.read_structure(args.model)
    st.setup_entities()
    write_table(st, args.table, args.tile, args.p1)
    if args.ref:
        write_ref(st, args.ref)


if __name__ == "__main__":
    main()
