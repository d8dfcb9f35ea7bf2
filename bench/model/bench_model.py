#!/usr/bin/python3
"""Atom-model set-up (XMOL + XPAR + form factors + radii) on 6c83 and on 6c83
tiled ten times (about 49,000 atoms), beside python3-gemmi reading the same
source file; medians over several runs, and the growth from one size to the
other.

Usage: bench_model.py BUILD_DIR [--runs N] [--work DIR]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PDB = os.path.join(ROOT, "tests", "data", "pdb", "6c83.pdb.gz")
CELL = ("63.047", "69.916", "173.718")


def gemmi_read(path, runs, tile):
    code = ("import gemmi,time,sys\nt=[]\nfor _ in range(%d):\n t0=time.perf_counter()\n"
            " st=gemmi.read_structure(sys.argv[1])\n"
            " n=sum(1 for _ in st[0].all())\n t.append(time.perf_counter()-t0)\n"
            "print(min(t), sorted(t)[len(t)//2], n)" % runs)
    if tile > 1:
        # gemmi reads the source once per copy: the same work as one file of
        # `tile` times the atoms.
        code = code.replace("st=gemmi.read_structure(sys.argv[1])",
                            "sts=[gemmi.read_structure(sys.argv[1]) for _ in range(%d)]; st=sts[0]" % tile)
        code = code.replace("n=sum(1 for _ in st[0].all())",
                            "n=sum(sum(1 for _ in s[0].all()) for s in sts)")
    out = subprocess.run(["/usr/bin/python3", "-c", code, path], capture_output=True, text=True,
                         check=True).stdout.split()
    return float(out[1]), int(out[2])


def engine(build, table, runs):
    exe = os.path.join(build, "tests", "engine", "bench_model")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    res = subprocess.run([exe, table, *CELL, str(runs)], capture_output=True, text=True, env=env,
                         check=True)
    rows = [json.loads(l) for l in res.stderr.splitlines() if l.startswith("{")]
    med = {k: statistics.median(r[k] for r in rows) for k in rows[0] if k != "natom"}
    med["natom"] = rows[0]["natom"]
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work", default="/tmp/bench_model")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    results = []
    for tile in (1, 10):
        table = os.path.join(args.work, f"6c83_x{tile}.table")
        if not os.path.exists(table):
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_model_table.py"),
                            PDB, table, "--tile", str(tile)], check=True)
        e = engine(args.build, table, args.runs)
        g, gn = gemmi_read(PDB, args.runs, tile)
        results.append((tile, e, g, gn))
        print(f"6c83 x{tile}: {e['natom']} atoms; engine set-up {e['total']*1e3:.1f} ms "
              f"(xmol {e['xmol']*1e3:.1f}, xpar {e['xpar']*1e3:.1f}, form factors "
              f"{e['form_factors']*1e3:.1f}, exp table {e['exp_table']*1e3:.1f}, radii "
              f"{e['radii']*1e3:.1f}; table read "
              f"{e['read_table']*1e3:.1f}, pieces added {e['add_pieces']*1e3:.1f}); "
              f"gemmi reading {gn} atoms {g*1e3:.1f} ms; ratio engine/gemmi {e['total']/g:.2f}")
    (t1, e1, g1, _), (t10, e10, g10, _) = results
    print(f"growth x10 atoms: engine set-up x{e10['total']/e1['total']:.1f}, "
          f"gemmi x{g10/g1:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
