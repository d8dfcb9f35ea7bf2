#!/usr/bin/python3
"""Reflection files the engine wrote, read by independent readers: gemmi for
mmCIF and MTZ, cctbx for CNS (iotbx.cns), scalepack (iotbx.scalepack) and
d*TREK (iotbx.dtrek).

  text_read_check.py FORMAT FILE [ITEM ...]

prints one line per reflection, "h k l" and the values of the items asked for
(%.9g; "?" for a missing one), sorted by index. Items: mmcif and mtz take tags
or labels (F_meas_au, FP, ...); cns takes its names (FOBS, SIGMA, ...); sca
gives I SIGI (of h k l, and of the mate as its own reflection); dtrek takes
column names (fIntensity, ...); dtrek-crystal prints the header's cell and
space group as iotbx reads them ("cell a b c alpha beta gamma", "group N")
and the number of rows. A reader's refusal is printed as
"refused: <reason>" with exit status 3. Exit status 77 without the readers.
"""
import sys


def read_back(fmt, path, items):
    """{(h, k, l): [values of items]}; raises on a file the reader refuses."""
    rows = {}
    if fmt == "mmcif":
        import gemmi
        doc = gemmi.cif.read(path)
        block = doc.sole_block()
        t = block.find("_refln.", ["index_h", "index_k", "index_l"] + list(items))
        for r in t:
            vals = [None if gemmi.cif.is_null(r[3 + i]) else float(r[3 + i])
                    for i in range(len(items))]
            rows[(int(r[0]), int(r[1]), int(r[2]))] = vals
    elif fmt == "mtz":
        import gemmi
        m = gemmi.read_mtz_file(path)
        cols = [m.column_with_label(x) for x in ("H", "K", "L") + tuple(items)]
        for i in range(m.nreflections):
            hkl = tuple(int(c[i]) for c in cols[:3])
            rows[hkl] = [None if c[i] != c[i] else float(c[i]) for c in cols[3:]]
    elif fmt == "cns":
        from iotbx.cns import reflection_reader
        with open(path) as f:
            cns = reflection_reader.cns_reflection_file(f)
        objs = cns.reciprocal_space_objects
        for n, name in enumerate(items):
            o = objs[name]
            for h, v in zip(o.indices, o.data):
                rows.setdefault(tuple(h), [None] * len(items))[n] = \
                    float(abs(v) if isinstance(v, complex) else v)
    elif fmt == "sca":
        from iotbx.scalepack import merge
        with open(path) as f:
            r = merge.reader(f)
        for h, i, s in zip(r.miller_indices, r.i_obs, r.sigmas):
            rows[tuple(h)] = [float(i), float(s)]
    elif fmt == "dtrek-crystal":
        from iotbx.dtrek import reflnlist_reader
        with open(path) as f:
            r = reflnlist_reader.reflnlist(f)
        print("cell " + " ".join("%g" % v for v in r.unit_cell().parameters()))
        print("group %d" % r.space_group_info().type().number())
        print("rows %d" % r.miller_indices.size())
    elif fmt == "dtrek":
        from iotbx.dtrek import reflnlist_reader
        with open(path) as f:
            r = reflnlist_reader.reflnlist(f)
        cols = [r.column_dict[x] for x in items]
        for n, h in enumerate(r.miller_indices):
            rows[tuple(h)] = [float(c[n]) for c in cols]
    else:
        raise SystemExit("unknown format " + fmt)
    return rows


def main():
    fmt, path, items = sys.argv[1], sys.argv[2], sys.argv[3:]
    try:
        import gemmi  # noqa: F401
        import iotbx  # noqa: F401
    except ImportError:
        sys.exit(77)
    try:
        rows = read_back(fmt, path, items)
    except Exception as e:  # the reader's own refusal, whatever its class
        print("refused: %s" % (str(e).splitlines() or [type(e).__name__])[0])
        sys.exit(3)
    for hkl in sorted(rows):
        print("%d %d %d" % hkl, " ".join("?" if v is None else "%.9g" % v for v in rows[hkl]))


if __name__ == "__main__":
    main()
