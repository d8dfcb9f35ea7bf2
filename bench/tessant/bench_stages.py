#!/usr/bin/python3
"""Time and peak memory of each stage of a full tessant morph script.

usage: bench_stages.py TESSANT [--runs N] [--cases hinge,nmr,large]
                       [--large RESIDUES] [--growth 100,300,...]
                       [--save DIR | --check DIR]

Cases (all run the same user script: load, reference, compare, analyze, fit,
write fits, write the domain commands, write a morph of 9 steps):
  hinge  the hinge example pair (tessant/examples/hinge_{a,b}.pdb)
  nmr    models 1 and 2 of the 1adz NMR entry (tests/data/tessant)
  large  the generated pair of tools/gen_tessant_large.py (RESIDUES, default
         993: three LDH chains against three)
Each stage is timed (wall and CPU, user + system) as the difference of two
runs of the script cut after it and after the stage before (medians of N
runs, default 3); on a shared machine the CPU time is the steadier figure. The
peak memory is
the largest resident set of the run cut after the stage (getrusage of the
child). --growth runs the full script of generated pairs of those sizes.
--save DIR keeps every case's outputs (standard output, standard error and
the written files) in DIR; --check DIR compares them byte for byte with a
saved set and fails on any difference.
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAGES = [
    ("load+reference", "load\n  pdb filename {a} end\n  pdb filename {b} end\nend\nreference end\n"),
    ("compare", "compare end\n"),
    ("analyze", "analyze end\n"),
    ("fit", "fit mode all structure 1 end\n"),
    ("write", "write\n  fits end\n  analysis domains domains.txt end\n"
              "  interpolation steps 9 output morph.pdb end\nend\n"),
]


def run(exe, script, cwd):
    path = os.path.join(cwd, "run.tsn")
    with open(path, "w") as f:
        f.write(script + "stop\n")
    out = open(os.path.join(cwd, "stdout.txt"), "w")
    err = open(os.path.join(cwd, "stderr.txt"), "w")
    t0 = time.perf_counter()
    p = subprocess.Popen([exe, "run.tsn"], cwd=cwd, stdout=out, stderr=err)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    out.close()
    err.close()
    if status != 0:
        sys.exit("tessant failed in %s (status %d); see %s/stderr.txt" % (cwd, status, cwd))
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def case_files(name, work, residues):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    if name == "hinge":
        src = [os.path.join(ROOT, "tessant", "examples", f) for f in ("hinge_a.pdb", "hinge_b.pdb")]
    elif name == "nmr":
        src = [os.path.join(ROOT, "tests", "data", "tessant", f)
               for f in ("1adz_m01.pdb", "1adz_m02.pdb")]
    else:
        subprocess.check_call(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_tessant_large.py"),
                               str(residues), d])
        src = [os.path.join(d, "large_1.pdb"), os.path.join(d, "large_2.pdb")]
    for s, t in zip(src, ("a.pdb", "b.pdb")):
        if os.path.abspath(s) != os.path.join(d, t):
            shutil.copy(s, os.path.join(d, t))
    return d


def bench_case(exe, d, runs):
    rows, prev, prev_cpu = [], 0.0, 0.0
    for k in range(len(STAGES)):
        script = "".join(s for _, s in STAGES[:k + 1]).format(a="a.pdb", b="b.pdb")
        walls, cpus, peak = [], [], 0.0
        for _ in range(runs):
            w, m, c = run(exe, script, d)
            walls.append(w)
            cpus.append(c)
            peak = max(peak, m)
        med, cpu = statistics.median(walls), statistics.median(cpus)
        rows.append((STAGES[k][0], med - prev, med, cpu - prev_cpu, cpu, peak))
        prev, prev_cpu = med, cpu
    return rows


def outputs(d):
    return ["stdout.txt", "stderr.txt", "domains.txt", "morph.pdb"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tessant")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cases", default="hinge,nmr,large")
    ap.add_argument("--large", type=int, default=993)
    ap.add_argument("--growth", default="")
    ap.add_argument("--save")
    ap.add_argument("--check")
    ap.add_argument("--work")
    a = ap.parse_args()
    exe = os.path.abspath(a.tessant)
    work = a.work or tempfile.mkdtemp(prefix="tessant_bench_")
    failed = False
    cases = [c for c in a.cases.split(",") if c]
    for name in cases:
        d = case_files(name, work, a.large)
        rows = bench_case(exe, d, a.runs)
        label = name if name != "large" else "large (%d residues)" % a.large
        print("== %s" % label)
        print("%-16s %9s %12s %9s %11s %10s" %
              ("stage", "wall s", "cumulative", "cpu s", "cumulative", "peak MiB"))
        for stage, t, cum, c, ccum, peak in rows:
            print("%-16s %9.3f %12.3f %9.3f %11.3f %10.1f" % (stage, t, cum, c, ccum, peak))
        # The last run was the full script: its outputs are the case's record.
        for f in outputs(d):
            if a.save:
                os.makedirs(os.path.join(a.save, name), exist_ok=True)
                shutil.copy(os.path.join(d, f), os.path.join(a.save, name, f))
            if a.check:
                ref = os.path.join(a.check, name, f)
                same = filecmp.cmp(ref, os.path.join(d, f), shallow=False)
                print("  %-12s %s" % (f, "identical" if same else "DIFFERS from " + ref))
                failed |= not same
        sys.stdout.flush()
    if a.growth:
        print("== growth (full script)")
        print("%9s %7s %7s %9s %9s %10s" %
              ("residues", "atoms", "bonds", "wall s", "cpu s", "peak MiB"))
        for n in [int(x) for x in a.growth.split(",")]:
            d = case_files("large", os.path.join(work, "growth_%d" % n), n)
            script = "".join(s for _, s in STAGES).format(a="a.pdb", b="b.pdb")
            walls, cpus, peak = [], [], 0.0
            for _ in range(a.runs):
                w, m, c = run(exe, script, d)
                walls.append(w)
                cpus.append(c)
                peak = max(peak, m)
            err = open(os.path.join(d, "stderr.txt")).read()
            atoms = sum(1 for l in open(os.path.join(d, "a.pdb")) if l.startswith("ATOM"))
            bonds = ""
            for l in err.splitlines():
                if "bonds shared" in l:
                    bonds = l.split()[l.split().index("bonds") - 1]
            print("%9d %7d %7s %9.3f %9.3f %10.1f" %
                  (n, atoms, bonds, statistics.median(walls), statistics.median(cpus), peak))
            sys.stdout.flush()
    if not a.work:
        shutil.rmtree(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
