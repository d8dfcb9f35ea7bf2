#!/usr/bin/python3
"""Two roads of the engine side by side on a job with a large HKL file: 6c83
written in P 1 (19,748 atoms) and every P 1 reflection to 1.8 A as an HKL
file of 13 MB. Job `read`: XCRY READ of the file alone; job `fc`: the read,
then the model's structure factors (XFCC CALC), as bench/model/bench_fc_gemmi.py.

A road is a tolvek_script binary with environment settings; the two alternate
(A B B A ...), and the medians of CPU time (user + system, each child's own
resource use) and wall time are printed with their ratio B / A and the load
average of the runs:

  VEYLA_DATA=$PWD/data /usr/bin/python3 bench/reflections/bench_ab.py \\
      --a build/tolvek_script --env-a TOLVEK_SIMD=sse2 \\
      --b build/tolvek_script [--env-b K=V ...] [--job read|fc] [--runs 10] [--pause 6]

--pause S sleeps S seconds before every run (cold: on this project's virtual
machines freed memory goes back to the host within 4-5 s); without it the
runs follow one another (warm). A ratio taken at a load above 2 is noise.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "model"))
from bench_fc_gemmi import p1_files, timed  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--a", required=True, help="tolvek_script of road A")
    ap.add_argument("--b", required=True, help="tolvek_script of road B")
    ap.add_argument("--env-a", action="append", default=[])
    ap.add_argument("--env-b", action="append", default=[])
    ap.add_argument("--job", choices=("read", "fc"), default="read")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--pause", type=float, default=0.0)
    ap.add_argument("--threads", default="", help="TOLVEK_THREADS for both (default: unset)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_ab_") as work:
        table, _, script = p1_files(work, 1.8)
        if args.job == "read":
            with open(script) as f:
                text = f.read()
            with open(script, "w") as f:
                f.write(text[:text.index("XEND\n") + 5])
        base = {k: v for k, v in os.environ.items() if k not in ("TOLVEK_THREADS", "TOLVEK_SIMD")}
        if args.threads:
            base["TOLVEK_THREADS"] = args.threads
        roads = {}
        for key, exe, extra in (("A", args.a, args.env_a), ("B", args.b, args.env_b)):
            env = dict(base)
            env.update(kv.split("=", 1) for kv in extra)
            roads[key] = ([os.path.abspath(exe), "--model", table, script], env)
        t = {"A": [], "B": []}
        loads = []
        for n in range(args.runs):
            for key in ("A", "B") if n % 2 == 0 else ("B", "A"):
                t[key].append(timed(*roads[key], args.pause))
            loads.append(os.getloadavg()[0])
        cpu = {k: statistics.median(c for c, _ in v) for k, v in t.items()}
        wall = {k: statistics.median(w for _, w in v) for k, v in t.items()}
        mode = f"cold, {args.pause:g} s pause" if args.pause > 0 else "warm"
        print(f"job {args.job}, {os.path.getsize(script.replace('fc.tvk', '6c83_p1.hkl'))} "
              f"bytes of HKL, median of {args.runs} ({mode}), load {min(loads):.1f}-"
              f"{max(loads):.1f}")
        for k, extra in (("A", args.env_a), ("B", args.env_b)):
            print(f"  {k} {' '.join(extra) or '(default)'}: CPU {cpu[k]:.4f} s, wall {wall[k]:.4f} s")
        print(f"  B / A: CPU {cpu['B'] / cpu['A']:.3f}, wall {wall['B'] / wall['A']:.3f}")


if __name__ == "__main__":
    main()
