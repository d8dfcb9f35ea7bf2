#!/usr/bin/python3
"""The cost of the bulk-solvent mask on the engine's own grid when the model's
structure factors are asked on another grid: the 5dpv job of
tests/engine/model/solvent_grid_check.py (2.5 A, 4,000 reflections, the
overall scale and the solvent fitted) on the engine's grid and on XGRI FRAC
0.45, this build (A) against a base build (B), alternating, medians
(farm-bench), with the load and the processor beside them.

  bench/model/bench_mask_grid.py BUILD BASE_BUILD [RUNS]
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "engine", "model"))
from solvent_grid_check import CASES, SCRIPT  # noqa: E402


def main():
    build, base = sys.argv[1], sys.argv[2]
    runs = sys.argv[3] if len(sys.argv) > 3 else "11"
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    cpu = [l for l in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
           if l.startswith("Model name")]
    with tempfile.TemporaryDirectory() as work:
        for name, grid in CASES:
            if name not in ("engine grid", "FRAC 0.45"):
                continue
            job = os.path.join(work, name.replace(" ", "_") + ".tvk")
            with open(job, "w") as f:
                f.write(SCRIPT.format(data=os.path.join(ROOT, "tests", "data"), grid=grid))
            load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
            print(f"== {name}; {load}; {' '.join(cpu[0].split()) if cpu else ''}", flush=True)
            subprocess.run(["farm-bench", "-n", runs, "--timeout", "300", "--vs",
                            f"{base}/tolvek/tolvek {job}", "--", f"{build}/tolvek/tolvek", job],
                           env=env, check=True)


if __name__ == "__main__":
    main()
