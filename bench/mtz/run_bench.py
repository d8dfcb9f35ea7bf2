#!/usr/bin/python3
"""MTZ read benchmark: the engine's reader (file to format object) against
python3-gemmi's read_mtz_file on the same large file (made by
tools/gen_mtz_large.py), timed side by side in one run, medians of several
runs each. Two settings:
  cold: every read in a fresh process (both pay for first-touch memory);
  warm: repeated reads in one process (both may reuse freed memory), with
        the default allocator settings and with freed memory kept.
Only the read call itself is timed, inside each process.
Run: /usr/bin/python3 bench/mtz/run_bench.py BUILD_DIR [RUNS]
"""
import os
import statistics
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
GEMMI = """
import sys, time, gemmi
p, n = sys.argv[1], int(sys.argv[2])
for _ in range(n):
    t = time.perf_counter(); m = gemmi.read_mtz_file(p); t = time.perf_counter() - t
    del m
    print("gemmi_read %.6f" % t, file=sys.stderr)
"""


def timings(cmd, env, key):
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stderr
    return [float(line.split()[1]) for line in out.splitlines() if line.startswith(key + " ")]


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    path = os.path.join(build, "bench_large_500k.mtz")
    if not os.path.exists(path):
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_mtz_large.py"), path], check=True)
    exe = os.path.join(build, "tests", "engine", "bench_mtz_read")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    gem = ["/usr/bin/python3", "-c", GEMMI, path]
    cold_g, cold_e, xcry = [], [], []
    for _ in range(runs):  # interleaved, so both see the same machine load
        cold_g += timings(gem + ["1"], env, "gemmi_read")
        cold_e += timings([exe, path, "1"], env, "engine_read")
        xcry += timings([exe, path, "1"], env, "engine_xcry")
    warm_g = timings(gem + [str(runs + 1)], env, "gemmi_read")[1:]
    warm_e = timings([exe, path, str(runs + 1), "--read-only"], env, "engine_read")[1:]
    # The same with the C allocator told to keep freed memory (the engine frees
    # everything at each teardown, and glibc hands large freed blocks back to
    # the system, so every read pays first-touch page faults again).
    keep = dict(env, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=268435456")
    kept_g = timings(gem + [str(runs + 1)], keep, "gemmi_read")[1:]
    kept_e = timings([exe, path, str(runs + 1), "--read-only"], keep, "engine_read")[1:]
    med = statistics.median
    print("file %s (%d bytes), %d runs, medians" % (path, os.path.getsize(path), runs))
    print("cold  gemmi %.4f s  engine %.4f s  ratio engine/gemmi %.2f" % (med(cold_g), med(cold_e),
                                                                         med(cold_e) / med(cold_g)))
    print("warm  gemmi %.4f s  engine %.4f s  ratio engine/gemmi %.2f" % (med(warm_g), med(warm_e),
                                                                         med(warm_e) / med(warm_g)))
    print("warm, freed memory kept  gemmi %.4f s  engine %.4f s  ratio engine/gemmi %.2f" % (
        med(kept_g), med(kept_e), med(kept_e) / med(kept_g)))
    print("engine XCRY read and build, cold: %.4f s" % med(xcry))


if __name__ == "__main__":
    main()
