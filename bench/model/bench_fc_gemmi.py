#!/usr/bin/python3
"""The model's structure factors at default settings against gemmi sfcalc,
side by side: 6c83 written in P 1 with all its symmetry copies (19,748
atoms, anisotropic), every P 1 reflection to 1.8 A, Fc only.

Runs alternate: ours on one thread (TOLVEK_THREADS=1), gemmi sfcalc (one
thread), ours on the default threads, in the six orders of the three in
turn, so that each program follows each other one about as often (a run of
ours started right after gemmi sfcalc pays for the memory gemmi has just
given back: on the default threads some 0.2 s more CPU and 25 ms more wall
time than after one of ours; use a multiple of 6 runs). CPU time (user +
system) comes from each child's resource use, wall time from the clock; medians are printed
with the two ratios the structure factors are held to, each with the load
average (`uptime`) of its runs:

  ours 1 thread CPU / gemmi CPU           (goal <= 0.2)
  ours default threads wall / 1 thread wall  (goal <= 0.3)

Usage (from the repository root, after a build):
  VEYLA_DATA=$PWD/data /usr/bin/python3 bench/model/bench_fc_gemmi.py \\
      build/tolvek_script [--runs 6] [--dmin 1.8]
A ratio taken at a load above 2 is noise: wait and run again. --pause S
sleeps S seconds before every run (cold: on this project's virtual machines
freed memory goes back to the host within 4-5 s, so 6 s makes every run pay
for fresh pages as a user's single run does); without it the runs follow one
another (warm).
"""
import argparse
import itertools
import os
import statistics
import subprocess
import sys
import tempfile
import time

import gemmi

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")
CELL = (63.047, 69.916, 173.718, 90, 90, 90)


def p1_files(work, dmin):
    """The P 1 model table, the same model as a PDB file for gemmi, the
    reflections and our script."""
    table = os.path.join(work, "6c83_p1.table")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_model_table.py"),
                    os.path.join(DATA, "pdb", "6c83.pdb.gz"), table, "--p1"], check=True)
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*CELL)
    st.spacegroup_hm = "P 1"
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    res = None
    with open(table) as f:
        for n, line in enumerate(l for l in f if l[0] not in "#P"):
            v = line.split()
            if n % 50 == 0:
                if res is not None:
                    chain.add_residue(res)
                res = gemmi.Residue()
                res.name = "UNK"
                res.seqid = gemmi.SeqId(n // 50 + 1, " ")
            at = gemmi.Atom()
            at.name = "X"
            at.element = gemmi.Element(int(v[6]))
            at.pos = gemmi.Position(*[float(t) for t in v[:3]])
            at.b_iso = float(v[3])
            at.occ = float(v[4])
            if len(v) == 16:
                at.aniso = gemmi.SMat33f(*[float(t) for t in v[10:16]])
            res.add_atom(at)
    chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    pdb = os.path.join(work, "6c83_p1.pdb")
    st.write_pdb(pdb)
    hkl = os.path.join(work, "6c83_p1.hkl")
    with open(hkl, "w") as f:
        for h, k, l in gemmi.make_miller_array(st.cell, gemmi.SpaceGroup("P 1"), dmin).tolist():
            f.write("HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n" % (h, k, l, 100.0, 1.0, 0.0, 1.0))
    script = os.path.join(work, "fc.tvk")
    with open(script, "w") as f:
        f.write(f"XCRY\nSPGN P 1\nCELL {' '.join(str(c) for c in CELL)}\n"
                f"RESO {dmin - 0.001:.3f} 100\n"
                f'read refl hkl file "{hkl}" coid FOBS SIGF\nXEND\n'
                "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXGRI\nXEND\nXFFT\nXEND\n"
                "XFCC\nCALC\nXEND\n")
    return table, pdb, script


def timed(argv, env, pause=0.0):
    """CPU (user + system) and wall seconds of one child run, after a pause."""
    if pause > 0:
        time.sleep(pause)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execve(argv[0], argv, env)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return usage.ru_utime + usage.ru_stime, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tolvek_script")
    ap.add_argument("--runs", type=int, default=6)
    ap.add_argument("--dmin", type=float, default=1.8)
    ap.add_argument("--gemmi", default="/usr/bin/gemmi")
    ap.add_argument("--pause", type=float, default=0.0)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_fc_gemmi_") as work:
        table, pdb, script = p1_files(work, args.dmin)
        ours = [os.path.abspath(args.tolvek_script), "--model", table, script]
        theirs = [args.gemmi, "sfcalc", f"--dmin={args.dmin}",
                  f"--to-mtz={os.path.join(work, 'gemmi.mtz')}", pdb]
        one = dict(os.environ, TOLVEK_THREADS="1", OMP_NUM_THREADS="1")
        default = {k: v for k, v in os.environ.items() if k != "TOLVEK_THREADS"}
        t = {"one": [], "gemmi": [], "many": []}
        loads = []
        runs = {"one": (ours, one), "gemmi": (theirs, one), "many": (ours, default)}
        orders = list(itertools.permutations(runs))
        for n in range(args.runs):
            for key in orders[n % len(orders)]:
                argv, env = runs[key]
                t[key].append(timed(argv, env, args.pause))
            loads.append(os.getloadavg()[0])
        cpu = {k: statistics.median(c for c, _ in v) for k, v in t.items()}
        wall = {k: statistics.median(w for _, w in v) for k, v in t.items()}
        load = f"load {min(loads):.1f}-{max(loads):.1f}"
        mode = f"cold, {args.pause:g} s pause" if args.pause > 0 else "warm"
        print(f"6c83 in P 1, 19,748 atoms, {args.dmin} A, median of {args.runs} ({mode}):")
        print(f"  ours, one thread: CPU {cpu['one']:.2f} s, wall {wall['one']:.2f} s")
        print(f"  gemmi sfcalc:     CPU {cpu['gemmi']:.2f} s")
        print(f"  ours, default threads: wall {wall['many']:.2f} s")
        print(f"  one-thread CPU / gemmi CPU = {cpu['one'] / cpu['gemmi']:.3f}  ({load})")
        print(f"  threads wall / one-thread wall = {wall['many'] / wall['one']:.3f}  ({load})")
        print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
