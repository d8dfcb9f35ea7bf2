#!/usr/bin/python3
"""What python3-gemmi reads from a file the engine wrote, one fact a line,
for the reflection tests to compare with the engine's own data.
  gemmi_check.py mtz FILE  -> spg, cell, nrefl, labels (label:type), sums
  gemmi_check.py map FILE  -> spg, cell, grid, axes, start, count, values
                              (x fastest, over the map's extent), origin
                              (words 50-52), symmetrize (ok, or gemmi's error
                              when the map cannot be expanded by symmetry)
  gemmi_check.py cif FILE  -> blocks (reflection blocks), block name, cell,
                              spg (0: none), nrefl, tags, per tag the number
                              of missing values and the sum of the others
                              (status: the count of free reflections as
                              gemmi's conversion to MTZ takes them, FreeR_flag
                              0, and of the others)
Exit status 77 when gemmi is not installed.
"""
import sys

try:
    import gemmi
    import numpy as np
except ImportError:
    sys.exit(77)


def fmt(v):
    return "%.9g" % v


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "mtz":
        m = gemmi.read_mtz_file(path)
        c = m.cell
        print("spg", m.spacegroup.number)
        print("cell", " ".join("%g" % v for v in (c.a, c.b, c.c, c.alpha, c.beta, c.gamma)))
        print("nrefl", m.nreflections)
        print("labels", " ".join("%s:%s" % (col.label, col.type) for col in m.columns))
        a = np.array(m, copy=False).astype(np.float64)
        print("sums", " ".join(fmt(s) for s in a.sum(axis=0)))
    elif kind == "cif":
        rblocks = gemmi.as_refln_blocks(gemmi.cif.read(path))
        print("blocks", len(rblocks))
        rb = rblocks[0]
        print("name", rb.block.name)
        c = rb.cell
        print("cell", " ".join("%g" % v for v in (c.a, c.b, c.c, c.alpha, c.beta, c.gamma)))
        print("spg", rb.spacegroup.number if rb.spacegroup else 0)
        tags = list(rb.column_labels())
        print("nrefl", len(rb.make_miller_array()))
        print("tags", " ".join(tags))
        for t in tags:
            if t == "status":
                mtz = gemmi.CifToMtz().convert_block_to_mtz(rb)
                flag = np.array(mtz.column_with_label("FreeR_flag"), dtype=np.float64)
                print("status free", int((flag == 0).sum()), "other", int((flag != 0).sum()))
                continue
            v = np.array(rb.make_float_array(t), dtype=np.float64)
            print("column", t, int(np.isnan(v).sum()), fmt(np.nansum(v)))
    else:
        m = gemmi.read_ccp4_map(path)
        h = [m.header_i32(i) for i in range(1, 25)]
        c = m.grid.unit_cell
        print("spg", h[22])
        print("cell", " ".join("%g" % v for v in (c.a, c.b, c.c, c.alpha, c.beta, c.gamma)))
        print("grid", *h[7:10])
        print("axes", *h[16:19])
        print("start", *h[4:7])
        print("count", *h[0:3])
        print("mode", h[3])
        print("stats", fmt(m.header_float(20)), fmt(m.header_float(21)), fmt(m.header_float(22)),
              fmt(m.header_float(55)))
        print("labels", m.header_str(57, 80).rstrip() + "|" + m.header_str(77, 80).rstrip())
        print("origin", *[m.header_i32(i) for i in (50, 51, 52)])
        try:
            s = gemmi.read_ccp4_map(path)
            s.setup(float("nan"))
            s.grid.symmetrize_max()
            print("symmetrize", "ok")
        except Exception as e:  # gemmi's message is the result
            print("symmetrize", str(e).replace("\n", " "))
        nc, nr, ns = h[0:3]
        # No symmetry expansion: only the points the file holds are compared.
        m.grid.spacegroup = gemmi.SpaceGroup("P 1")
        m.setup(float("nan"))
        g = m.grid
        vals = []
        x0, y0, z0 = h[4:7]
        for z in range(z0, z0 + ns):
            for y in range(y0, y0 + nr):
                for x in range(x0, x0 + nc):
                    vals.append(fmt(g.get_value(x % h[7], y % h[8], z % h[9])))
        print("values", " ".join(vals))


if __name__ == "__main__":
    main()
