#!/usr/bin/python3
"""Model structure factors (XFCC CALC with the default density radii) of two
builds side by side: 1cbs (1,213 atoms, 1.8 A) and 6c83 written in P 1 with
its symmetry copies (19,748 atoms, 2.0 A). Runs alternate A B A B ..., one
thread each; the CPU time (user + system) of every run is taken from the
child's resource use, and the medians and their ratio are printed with the
load average.

  bench_fc_radii.py OLD_TOLVEK_SCRIPT NEW_TOLVEK_SCRIPT [--runs N]

Run from the repository root with VEYLA_DATA=$PWD/data.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")
TAIL = ("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXGRI\nXEND\nXFFT\nXEND\n"
        "XFCC\nCALC\nXEND\n")


def jobs(work):
    one = os.path.join(work, "1cbs.tvk")
    with open(one, "w") as f:
        f.write("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
                f'read refl mtz file "{DATA}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP\n'
                "XEND\n" + TAIL)
    table = os.path.join(work, "6c83_p1.table")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_model_table.py"),
                    os.path.join(DATA, "pdb", "6c83.pdb.gz"), table, "--p1"], check=True)
    # Every P 1 reflection to 2.0 A.
    import gemmi
    hkl = os.path.join(work, "6c83_p1.hkl")
    cell = gemmi.UnitCell(63.047, 69.916, 173.718, 90, 90, 90)
    with open(hkl, "w") as f:
        for h, k, l in gemmi.make_miller_array(cell, gemmi.SpaceGroup("P 1"), 2.0).tolist():
            f.write("HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n" % (h, k, l, 100.0, 1.0, 0.0, 1.0))
    big = os.path.join(work, "6c83_p1.tvk")
    with open(big, "w") as f:
        f.write("XCRY\nSPGN P 1\nCELL 63.047 69.916 173.718 90 90 90\nRESO 1.999 100\n"
                f'read refl hkl file "{hkl}" coid FOBS SIGF\nXEND\n' + TAIL)
    return [("1cbs", os.path.join(DATA, "model", "1cbs.table"), one), ("6c83 P1", table, big)]


def cpu_seconds(binary, table, script):
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execv(binary, [binary, "--model", table, script])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{binary} failed on {script}")
    return usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.environ["TOLVEK_THREADS"] = "1"
    with tempfile.TemporaryDirectory(prefix="bench_fc_radii_") as work:
        for name, table, script in jobs(work):
            times = {"old": [], "new": []}
            loads = []
            for _ in range(args.runs):
                for which in ("old", "new"):
                    times[which].append(cpu_seconds(getattr(args, which), table, script))
                loads.append(os.getloadavg()[0])
            old, new = statistics.median(times["old"]), statistics.median(times["new"])
            print(f"{name}: CPU old {old:.2f} s, new {new:.2f} s, new/old {new / old:.2f} "
                  f"(median of {args.runs}, load {min(loads):.1f}-{max(loads):.1f})")


if __name__ == "__main__":
    main()
