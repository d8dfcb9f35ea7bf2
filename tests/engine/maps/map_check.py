#!/usr/bin/python3
"""Runs tolvekmap on an MTZ file and checks the map it writes.

Two checks:
  reference  compare with independent maps on the same grid: the committed
             reference (gemmi's map scaled to unit rms over the cell, kept
             whole or as a box, tools/gen_map_refs.py), and, when gemmi is
             installed, a whole map made now by `gemmi sf2map` on the grid
             tolvekmap chose. Both maps are scaled to unit rms about zero; the
             correlation must reach --min-corr and no point may differ by more
             than --max-diff. With neither reference the check is skipped
             (exit 77).
  analytic   the map of one P1 coefficient (1,0,0) with F = V and phase 0,
             scaled to unit rms: sqrt(2) cos(2 pi x / nx), flat along y, z.
  pair       runs two section scripts through tolvek_script and requires the
             two maps they write to agree within 1e-6 of the largest value
             (the split grid against the whole grid).

The CCP4 reader below is plain numpy so the comparison needs nothing else.
"""
import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

SKIP = 77


def read_ccp4(path, whole=True):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        raw = f.read()
    if len(raw) < 1024 or raw[208:212] != b"MAP ":
        raise SystemExit(f"{path}: not a CCP4 map")
    little = raw[212] & 0xF0 == 0x40
    e = "<" if little else ">"
    words = np.frombuffer(raw[:1024], dtype=e + "i4")
    reals = np.frombuffer(raw[:1024], dtype=e + "f4")
    nc, nr, ns, mode = (int(w) for w in words[0:4])
    start = [int(w) for w in words[4:7]]
    grid = [int(w) for w in words[7:10]]
    cell = [float(x) for x in reals[10:16]]
    axes = [int(w) - 1 for w in words[16:19]]
    spg = int(words[22])
    nsym = int(words[23])
    if mode != 2:
        raise SystemExit(f"{path}: mode {mode}, expected 2")
    data = np.frombuffer(raw[1024 + nsym:1024 + nsym + 4 * nc * nr * ns], dtype=e + "f4")
    if data.size != nc * nr * ns:
        raise SystemExit(f"{path}: truncated density")
    block = data.reshape(ns, nr, nc).astype(np.float64)
    counts = [nc, nr, ns]
    idx = [None, None, None]
    for file_axis in range(3):
        xyz = axes[file_axis]
        idx[xyz] = (start[file_axis] + np.arange(counts[file_axis])) % grid[xyz]
    # block axes are (s, r, c) = file axes (2, 1, 0); reorder to (z, y, x).
    order = [2 - axes.index(a) for a in (2, 1, 0)]
    block_zyx = np.transpose(block, order)
    out = {"grid": grid, "cell": cell, "spg": spg, "block": block_zyx,
           "where": np.ix_(idx[2], idx[1], idx[0])}
    if whole:
        # Place the block on the full cell [z][y][x]; every point of the cell
        # must be covered (maps of one unit cell, with or without repeated edges).
        full = np.full((grid[2], grid[1], grid[0]), np.nan)
        full[out["where"]] = block_zyx
        if np.isnan(full).any():
            raise SystemExit(f"{path}: the map does not cover the unit cell")
        out["map"] = full
    return out


def gemmi_reads(path, ours):
    """When gemmi's Python module is there, it must read the map with the same
    grid, cell and space group."""
    try:
        import gemmi
    except ImportError:
        return
    m = gemmi.read_ccp4_map(path)
    g = m.grid
    got = ([g.nu, g.nv, g.nw], [g.unit_cell.a, g.unit_cell.b, g.unit_cell.c, g.unit_cell.alpha,
                                g.unit_cell.beta, g.unit_cell.gamma],
           g.spacegroup.number if g.spacegroup else 0)
    if got[0] != ours["grid"] or not np.allclose(got[1], ours["cell"]) or got[2] != ours["spg"]:
        raise SystemExit(f"gemmi reads grid/cell/space group {got}")
    print(f"gemmi reads the map: grid {got[0]}, space group {g.spacegroup.hm}")


def unit_rms(m):
    return m / np.sqrt(np.mean(m * m))


def run_tolvekmap(args, out):
    cmd = [args.tolvekmap, args.spg, *args.cell.split(), str(args.dmin), str(args.dmax),
           args.mtz, args.f, args.phi, args.fom, out]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout[-3000:], r.stderr[-3000:])
        raise SystemExit(f"tolvekmap failed with status {r.returncode}")
    return r.stdout


def compare(what, a, b, args):
    corr = float(np.corrcoef(a.ravel(), b.ravel())[0, 1])
    diff = float(np.abs(a - b).max())
    ok = corr >= args.min_corr and diff <= args.max_diff
    print(f"{what}: {a.size} points, correlation {corr:.8f}, "
          f"max difference after unit-rms scaling {diff:.3e} {'ok' if ok else 'FAIL'}")
    return ok


def pair(args):
    maps = []
    for script, out in zip(args.script, args.out):
        if os.path.exists(out):
            os.remove(out)
        r = subprocess.run([args.tolvek_script, script], capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout[-3000:], r.stderr[-3000:])
            raise SystemExit(f"{script}: tolvek_script failed with status {r.returncode}")
        maps.append(read_ccp4(out))
    a, b = maps[0]["map"], maps[1]["map"]
    if a.shape != b.shape:
        raise SystemExit(f"grids differ: {a.shape} {b.shape}")
    rel = float(np.abs(a - b).max() / np.abs(a).max())
    print(f"grid {maps[0]['grid']}: largest difference / largest value = {rel:.3e}")
    return 0 if rel <= 1e-6 else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvekmap")
    ap.add_argument("--mode", choices=["reference", "analytic", "pair"], default="reference")
    ap.add_argument("--spg")
    ap.add_argument("--cell", help="six numbers in one argument")
    ap.add_argument("--dmin", type=float)
    ap.add_argument("--dmax", type=float)
    ap.add_argument("--mtz")
    ap.add_argument("-f")
    ap.add_argument("-p", dest="phi")
    ap.add_argument("--tolvek-script")
    ap.add_argument("--script", action="append", default=[])
    ap.add_argument("--out", action="append", default=[])
    ap.add_argument("--fom", default="")
    ap.add_argument("--ref", default="", help="committed reference map (may be .gz)")
    ap.add_argument("--spg-number", type=int, default=0)
    ap.add_argument("--min-corr", type=float, default=0.9999)
    ap.add_argument("--max-diff", type=float, default=1e-3)
    args = ap.parse_args()
    if args.mode == "pair":
        return pair(args)

    tmp = tempfile.mkdtemp(prefix="mapcheck_")
    try:
        ours_path = os.path.join(tmp, "ours.ccp4")
        run_tolvekmap(args, ours_path)
        ours = read_ccp4(ours_path)
        nx, ny, nz = ours["grid"]
        want_cell = [float(x) for x in args.cell.split()]
        if not np.allclose(ours["cell"], want_cell, atol=1e-3):
            raise SystemExit(f"cell {ours['cell']} != {want_cell}")
        if args.spg_number and ours["spg"] != args.spg_number:
            raise SystemExit(f"space group number {ours['spg']} != {args.spg_number}")
        print(f"grid {nx} {ny} {nz}, cell {ours['cell']}, space group {ours['spg']}")
        gemmi_reads(ours_path, ours)

        if args.mode == "analytic":
            x = np.arange(nx)
            want = np.sqrt(2.0) * np.cos(2 * np.pi * x / nx)
            diff = np.abs(ours["map"] - want[None, None, :]).max()
            print(f"max |map - sqrt(2) cos(2 pi x/nx)| = {diff:.3e}")
            return 0 if diff < 1e-5 else 1

        ours_unit = unit_rms(ours["map"])
        checked = 0
        ok = True
        if args.ref and os.path.exists(args.ref):
            ref = read_ccp4(args.ref, whole=False)
            if ref["grid"] != ours["grid"]:
                raise SystemExit(f"committed reference grid {ref['grid']} != ours {ours['grid']}"
                                 " (regenerate it with tools/gen_map_refs.py)")
            ok &= compare("committed reference", ours_unit[ref["where"]], ref["block"], args)
            checked += 1
        gemmi = shutil.which("gemmi")
        if gemmi:
            ref_path = os.path.join(tmp, "ref.ccp4")
            cmd = [gemmi, "sf2map", "-f", args.f, "-p", args.phi, f"--grid={nx},{ny},{nz}",
                   "--exact", args.mtz, ref_path]
            if args.fom:
                cmd.insert(2, f"--weight={args.fom}")
            subprocess.run(cmd, check=True, capture_output=True)
            ref = read_ccp4(ref_path)
            if ref["grid"] != ours["grid"]:
                raise SystemExit(f"gemmi grid {ref['grid']} != ours {ours['grid']}")
            ok &= compare("gemmi sf2map now", ours_unit, unit_rms(ref["map"]), args)
            checked += 1
        if not checked:
            print("no committed reference and no gemmi: skipped")
            return SKIP
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
