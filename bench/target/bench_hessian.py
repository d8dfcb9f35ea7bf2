#!/usr/bin/python3
"""The diagonal Hessian of the reflection target by its two routes, on 1yjp,
the 200-atom 1cbs piece, the whole 1cbs model and 6c83, each at 2 A: the
lookup tables plus the per-atom diagonal against the analytic sums (which
give gradient and diagonal Hessian together). Every atom is refined in
coordinates, B and occupancy; medians over several runs, one machine. On a
model larger than --analytic-limit atoms the analytic route sums only the
first that many atoms and its time is scaled to all atoms (its cost is
proportional to the atoms it sums); the output says so.

Usage: bench_hessian.py BUILD_DIR [--runs N] [--work DIR] [--analytic-limit N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_fc_reference import read_table  # noqa: E402
from bench_gradient import make_mtz  # noqa: E402

MODELS = [
    ("1yjp", os.path.join(ROOT, "tests", "data", "target", "1yjp_loaded.table")),
    ("1cbs piece", os.path.join(ROOT, "tests", "data", "target", "1cbs200_loaded.table")),
    ("1cbs", os.path.join(ROOT, "tests", "data", "model", "1cbs.table")),
    ("6c83", os.path.join(ROOT, "tests", "data", "model", "6c83.table")),
]


def run(build, table, mtz, spg, cell, runs, limit):
    exe = os.path.join(build, "tests", "engine", "bench_hessian")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    res = subprocess.run([exe, table, mtz, spg, " ".join(str(c) for c in cell), "2.0", str(runs),
                          str(limit)], capture_output=True, text=True, env=env, check=True)
    rows = [json.loads(l) for l in res.stderr.splitlines() if l.startswith("{")]
    out = {k: statistics.median(r[k] for r in rows) for k in ("evaluation", "tables", "analytic")}
    out.update({k: rows[0][k] for k in ("natom", "nrefl", "nop", "analytic_atoms")})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None)
    ap.add_argument("--analytic-limit", type=int, default=1300)
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="bench_hessian_")
    rows = []
    for name, table in MODELS:
        cell, spg, atoms = read_table(table)
        mtz = os.path.join(work, name.replace(" ", "_") + "_2A.mtz")
        make_mtz(mtz, cell, spg)
        limit = 0 if len(atoms) <= args.analytic_limit else args.analytic_limit
        r = run(args.build, table, mtz, spg, cell, args.runs, limit)
        full = r["analytic"] * r["natom"] / r["analytic_atoms"]
        note = "" if r["analytic_atoms"] == r["natom"] else \
            " (timed on %d atoms, scaled to %d)" % (r["analytic_atoms"], r["natom"])
        print("%-10s %5d atoms, %6d reflections, %d operators: tables + diagonal %.2f ms, "
              "analytic gradient + Hessian %.1f ms%s, analytic/tables %.0f" % (
                  name, r["natom"], r["nrefl"], r["nop"], 1e3 * r["tables"], 1e3 * full, note,
                  full / r["tables"]))
        rows.append((name, r["natom"], r["nrefl"], r["tables"], full))
    # Growth against the 1cbs piece: 1yjp's times are too short to divide by.
    base = rows[1]
    for name, natom, nrefl, tab, ana in rows[2:]:
        print("%s against %s: atoms x%.1f, reflections x%.1f; tables x%.1f, analytic x%.1f" % (
            name, base[0], natom / base[1], nrefl / base[2], tab / base[3], ana / base[4]))


if __name__ == "__main__":
    main()
