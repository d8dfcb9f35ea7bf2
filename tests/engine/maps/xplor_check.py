#!/usr/bin/python3
"""The map files of one box against independent readers.

Runs a section script that writes one box of a map as CCP4, formatted and
unformatted CNS, and an XYZ listing, then checks:
  - the formatted CNS file read by python3-cctbx (iotbx.xplor.map.reader)
    equals the CCP4 map (numpy reader) within the file's five digits, grid,
    bounds and cell included (skipped, and said so, without cctbx);
  - the unformatted file, read record by record with numpy, equals the CCP4
    map to single precision and carries the same header;
  - the XYZ listing has NX*NY*NZ + 3 lines, its values equal the CCP4 map and
    its coordinates equal gemmi's orthogonalisation of the grid points.

  xplor_check.py TOLVEK_SCRIPT SCRIPT OUT_PREFIX
"""
import os
import struct
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_check import read_ccp4  # noqa: E402


def records(raw):
    """Length-framed records of an unformatted file."""
    out, pos = [], 0
    while pos < len(raw):
        (n,) = struct.unpack_from("<i", raw, pos)
        body = raw[pos + 4:pos + 4 + n]
        (m,) = struct.unpack_from("<i", raw, pos + 4 + n)
        if m != n or len(body) != n:
            raise SystemExit(f"record framing broken at byte {pos}")
        out.append(body)
        pos += 8 + n
    return out


def main():
    tolvek_script, script, prefix = sys.argv[1:4]
    for ext in (".ccp4", "_form.map", "_unform.map", ".xyz"):
        if os.path.exists(prefix + ext):
            os.remove(prefix + ext)
    r = subprocess.run([tolvek_script, script], capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout[-3000:], r.stderr[-2000:])
        raise SystemExit(f"tolvek_script failed with status {r.returncode}")
    ccp4 = read_ccp4(prefix + ".ccp4", whole=False)
    block = ccp4["block"]  # [z][y][x] over the box
    nz, ny, nx = block.shape
    ok = True

    # Unformatted CNS.
    recs = records(open(prefix + "_unform.map", "rb").read())
    ntitle = struct.unpack("<i", recs[0])[0]
    hdr = struct.unpack("<9i", recs[1 + ntitle])
    cell = struct.unpack("<6d", recs[2 + ntitle])
    lo = [hdr[1], hdr[4], hdr[7]]
    hi = [hdr[2], hdr[5], hdr[8]]
    sections = []
    for k in range(nz):
        (kk,) = struct.unpack("<i", recs[4 + ntitle + 2 * k])
        vals = np.frombuffer(recs[5 + ntitle + 2 * k], dtype="<f8")
        if kk != k or vals.size != nx * ny:
            raise SystemExit(f"section {k}: index {kk}, {vals.size} values")
        sections.append(vals.reshape(ny, nx))
    unform = np.array(sections)
    good = ([hi[a] - lo[a] + 1 for a in range(3)] == [nx, ny, nz]
            and list(hdr[0::3]) == ccp4["grid"] and np.allclose(cell, ccp4["cell"], atol=1e-4)
            and float(np.abs(unform - block).max()) <= 1e-6 * float(np.abs(block).max()))
    print(f"unformatted CNS: {ntitle} titles, grid {hdr[0::3]}, bounds {lo}..{hi}, "
          f"largest difference from CCP4 {np.abs(unform - block).max():.2e} "
          f"{'ok' if good else 'FAIL'}")
    ok = ok and good

    # Formatted CNS through cctbx.
    try:
        import iotbx.xplor.map as xmap
    except ImportError:
        xmap = None
        print("formatted CNS: python3-cctbx not installed, cctbx check skipped")
    if xmap is not None:
        m = xmap.reader(file_name=prefix + "_form.map")
        g = m.gridding
        data = m.data.as_numpy_array()  # [x][y][z] over first..last
        ours = np.transpose(data, (2, 1, 0))
        # E12.5 keeps 0.ddddd x 10^e: half a unit of the fifth digit, plus the
        # CCP4 file's single precision.
        mag = np.abs(block)
        e = np.floor(np.log10(np.where(mag > 0, mag, 1.0))) + 1
        tol = 0.5 * 10.0 ** (e - 5) * 1.000001 + 1.2e-7 * mag
        err = np.abs(ours - block)
        good = (list(g.n) == ccp4["grid"] and list(g.first) == lo and list(g.last) == hi
                and ours.shape == block.shape and bool((err <= tol).all())
                and np.allclose(m.unit_cell.parameters(), ccp4["cell"], atol=1e-3))
        print(f"formatted CNS read by cctbx: grid {list(g.n)}, first {list(g.first)}, "
              f"last {list(g.last)}, largest relative difference from CCP4 "
              f"{float((err / (np.abs(block) + 1e-30)).max()):.2e} {'ok' if good else 'FAIL'}")
        ok = ok and good

    # XYZ listing.
    lines = open(prefix + ".xyz").read().split("\n")
    if lines[-1] == "":
        lines.pop()
    count = int(lines[0])
    good = len(lines) == nx * ny * nz + 3 and count == nx * ny * nz
    print(f"XYZ listing: {len(lines)} lines for {nx}x{ny}x{nz} points {'ok' if good else 'FAIL'}")
    ok = ok and good
    try:
        import gemmi
    except ImportError:
        gemmi = None
        print("XYZ coordinates: python3-gemmi not installed, skipped")
    if gemmi is not None:
        uc = gemmi.UnitCell(*ccp4["cell"])
        na, nb, nc = ccp4["grid"]
        worst, worst_v, i = 0.0, 0.0, 3
        for z in range(lo[2], hi[2] + 1):
            for y in range(lo[1], hi[1] + 1):
                for x in range(lo[0], hi[0] + 1):
                    line = lines[i]
                    f = [float(line[15 * j:15 * j + 15]) for j in range(4)]
                    p = uc.orthogonalize(gemmi.Fractional(x / na, y / nb, z / nc))
                    worst = max(worst, abs(f[0] - p.x), abs(f[1] - p.y), abs(f[2] - p.z))
                    v = block[z - lo[2], y - lo[1], x - lo[0]]
                    worst_v = max(worst_v, abs(f[3] - v) / max(abs(v), 1e-30))
                    i += 1
        good = worst <= 1e-5 and worst_v <= 1e-7
        print(f"XYZ coordinates against gemmi: largest difference {worst:.2e} A, values "
              f"relative {worst_v:.2e} {'ok' if good else 'FAIL'}")
        ok = ok and good
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
