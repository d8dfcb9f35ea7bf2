#!/usr/bin/python3
"""The whole-cell bulk-solvent mask on 6c83 (4,937 atoms, P212121) on the
engine's grid for 1.5 A, beside gemmi's SolventMasker on the same atoms and
grid (van der Waals radii, rprobe 1.4, rshrink 1.4); medians over several runs.

Usage: bench_mask.py BUILD_DIR [--runs N] [--reso D]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLE = os.path.join(ROOT, "tests", "data", "model", "6c83.table")
CELL = ("63.047", "69.916", "173.718", "90", "90", "90")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--reso", default="1.5")
    a = ap.parse_args()
    exe = os.path.join(a.build, "tests", "engine", "bench_mask")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    r = subprocess.run([exe, TABLE, "P212121", *CELL, a.reso, str(a.runs)], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    rows = [json.loads(l) for l in r.stderr.decode().splitlines() if l.startswith("{")]
    engine = statistics.median(x["mask_s"] for x in rows)
    grid = rows[0]["grid"]
    g = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_mask_reference.py"),
                        TABLE, *map(str, grid), "--time", str(a.runs)],
                       stdout=subprocess.PIPE, check=True).stdout.decode().strip()
    gemmi = float(g.split("median")[1].split()[0])
    print("6c83, %d atoms, grid %s, solvent %.3f%%" %
          (rows[0]["atoms"], "x".join(map(str, grid)), rows[0]["solvent_percent"]))
    print("engine tq_calc_cell_mask: median %.4f s over %d runs" % (engine, len(rows)))
    print(g)
    print("ratio engine / gemmi: %.2f" % (engine / gemmi))


if __name__ == "__main__":
    sys.exit(main())
