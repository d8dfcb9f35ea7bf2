#!/usr/bin/python3
"""Times two builds of tolvek side by side on jobs whose scale fits start
from the defaults and from what an earlier fit left, to give the cost of
choosing the start and of taking each fit on to its optimum.

Jobs (run from the repository root):
  demo       tolvek/examples/1cbs_job.tvk (one fit, Newton, bulk solvent,
             map and waters), with --waters
  restart    1cbs measured data, least-squares target, no bulk solvent:
             four models read one after another (as deposited, every B + 25,
             every B = 60, as deposited), each fitted by XFCC SCAL, with CG
  restart-n  the same with Newton
  refit      1cbs with bulk solvent, CG: ten XFCC SCAL on the same model (each
             later fit starts from the optimum the one before reached)

The two programs run alternately, REPEAT times each; wall and CPU (user +
system) seconds of each run from wait4, medians printed with the load and
the processor.

Usage: bench_scale_restart.py OLD_TOLVEK NEW_TOLVEK [REPEAT]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
old, new = sys.argv[1], sys.argv[2]
repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 7
D = "tests/data/scaling/"


def restart_job(mini):
    parts = []
    models = ["tests/data/pdb/1cbs.cif.gz", D + "scale_restart_1cbs_b25.pdb.gz",
              D + "scale_restart_1cbs_b60.pdb.gz", "tests/data/pdb/1cbs.cif.gz"]
    for i, m in enumerate(models):
        parts.append('XMOD\nREAD PDB FILE "%s"\nXEND' % m)
        if i == 0:
            parts.append('XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 8.0\n'
                         'READ refl mtz file "tests/data/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP '
                         'TEST=FREE\nXEND')
        parts.append("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND")
        if i == 0:
            parts.append("XTAR\nTYPE LSF\nXEND\nXOVE\nPARA bscale aniso mini %s\nXEND" % mini)
        parts.append("XFCC\nCALC\nSCAL\nXEND")
    return "\n".join(parts) + "\n"


def refit_job():
    parts = ['XMOD\nREAD PDB FILE "tests/data/pdb/1cbs.cif.gz"\nXEND',
             'XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n'
             'READ refl mtz file "tests/data/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE\n'
             'XEND', "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND",
             "XTAR\nTYPE LSF\nXEND\nXOVE\nPARA mini cg\nXEND", "XFCC\nCALC\nXEND"]
    parts += ["XFCC\nSCAL\nXEND"] * 10
    return "\n".join(parts) + "\n"


def timed(argv):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, VEYLA_DATA=os.path.join(root, "data")))
    _, status, use = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        sys.exit("%s failed (%d)" % (" ".join(argv), status))
    return wall, use.ru_utime + use.ru_stime


tmp = tempfile.mkdtemp()
jobs = {}
for name, mini in (("restart", "cg"), ("restart-n", "newton")):
    path = os.path.join(tmp, name + ".tvk")
    open(path, "w").write(restart_job(mini))
    jobs[name] = [path]
path = os.path.join(tmp, "refit.tvk")
open(path, "w").write(refit_job())
jobs["refit"] = [path]
jobs["demo"] = ["--waters", os.path.join(tmp, "w.pdb"), "tolvek/examples/1cbs_job.tvk"]
os.makedirs(os.path.join(root, "out"), exist_ok=True)

cpu = [l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")][0]
print("processor: %s; load before: %s" % (cpu, os.getloadavg()))
for name in ("demo", "restart", "restart-n", "refit"):
    runs = {old: [], new: []}
    for _ in range(repeat):
        for prog in (old, new):
            runs[prog].append(timed([prog] + jobs[name]))
    med = {p: (statistics.median(w for w, _ in r), statistics.median(c for _, c in r))
           for p, r in runs.items()}
    print("%-10s wall old %.3f new %.3f (%.3fx); CPU old %.3f new %.3f (%.3fx); load %.1f"
          % (name, med[old][0], med[new][0], med[new][0] / med[old][0], med[old][1], med[new][1],
             med[new][1] / med[old][1], os.getloadavg()[0]))
