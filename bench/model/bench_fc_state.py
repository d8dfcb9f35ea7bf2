#!/usr/bin/python3
"""The time the checks that keep the model's structure factors to the job's
present state add (the digest of the atoms at every structure-factor
calculation, and the engine's B0, radii and measurement made again when it
changed):

  - the example job (tolvek/examples/1cbs_job.tvk) through tolvek;
  - a 20,000-atom model (6c83 written in P 1, 19,748 atoms without
    hydrogens, 1.8 A) whose B move in place 10 times through the host API,
    as a refinement host does (tolvek_script's HOST section: the refined B,
    then each time every B moved by up to 0.5 A^2, fixed seed), with a
    structure-factor calculation after each move: on the engine's own grid
    and on an asked one (XGRI FRAC 0.40, where each move is measured again);
  - the same model with 2,000 atoms (and with every atom) freed by the host
    and moved 10 times, each move followed by a target evaluation: the
    fixed atoms' coordinates are in their digest, the free atoms' are not,
    so a step that moves only free atoms remakes nothing.

Runs alternate between the programs given (a build before the change and
one after); medians of wall and CPU (user + system) time, with the load and
the processor.

Usage: bench_fc_state.py --before DIR --after DIR [--runs N] [--work DIR]
  DIR: a build tree holding tolvek/tolvek and tests/engine/tolvek_script
  (whose HOST section has FREE XYZ, COORD FILE and TARGET).
"""
import argparse
import os
import random
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "model"))
import bench_fc_measure as bm  # noqa: E402  (the P 1 model and the timer)

MOVES = 10


def moved_b_job(work, grid):
    """The 20,000-atom job: the model with every B = 20, its structure
    factors, then MOVES moves of every B through the host, each followed by
    structure factors."""
    import gemmi
    sg, cell, read, pdb = bm.p1_model(os.path.join(ROOT, "tests", "data"), work)
    st = gemmi.read_structure(pdb)
    refined = [a.b_iso for res in st[0].all() for a in [res.atom]]
    for cra in st[0].all():
        cra.atom.b_iso = 20.0
    start = os.path.join(work, "6c83_p1_b20.pdb")
    st.write_pdb(start)
    rng = random.Random(88)
    text = bm.JOB.format(sg=sg, cell=cell, read=read, pdb=start, grid=grid)
    b = list(refined)
    for k in range(MOVES):
        path = os.path.join(work, f"b_{k}.txt")
        with open(path, "w") as f:
            f.write("".join(f"{v!r}\n" for v in b))
        text += f'HOST\nBFAC FILE "{path}"\nXEND\nXFCC\nCALC\nXEND\n'
        b = [max(2.0, v + rng.uniform(-0.5, 0.5)) for v in b]
    name = os.path.join(work, f"moved_b{'_' + grid.split()[1] if grid else ''}.tvk")
    with open(name, "w") as f:
        f.write(text)
    return name


def moved_free_job(work, nfree):
    """The 20,000-atom job with its refined B, its structure factors, then
    the first `nfree` atoms freed by the host and moved MOVES times (each
    coordinate by up to 0.05 A, fixed seed), each move followed by a target
    evaluation, as a host's step: the rest stay fixed, their kept part made
    once."""
    import gemmi
    sg, cell, read, pdb = bm.p1_model(os.path.join(ROOT, "tests", "data"), work)
    xyz = [a.atom.pos for a in gemmi.read_structure(pdb)[0].all()]
    rng = random.Random(89)
    text = bm.JOB.format(sg=sg, cell=cell, read=read, pdb=pdb, grid="")
    text += f"HOST\nFREE XYZ 1 {nfree}\nXEND\n"
    p = [[v.x, v.y, v.z] for v in xyz[:nfree]]
    for k in range(MOVES):
        p = [[c + rng.uniform(-0.05, 0.05) for c in v] for v in p]
        path = os.path.join(work, f"xyz_{nfree}_{k}.txt")
        with open(path, "w") as f:
            f.write("".join(f"{i + 1} {v[0]!r} {v[1]!r} {v[2]!r}\n" for i, v in enumerate(p)))
        text += f'HOST\nCOORD FILE "{path}"\nTARGET\nXEND\n'
    name = os.path.join(work, f"moved_free_{nfree}.tvk")
    with open(name, "w") as f:
        f.write(text)
    return name


def timed(command):
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    before = os.times()
    subprocess.run(command, check=True, capture_output=True, env=env, cwd=ROOT)
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                           before.children_system)
    return after.elapsed - before.elapsed, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default="/tmp/bench_fc_state")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    os.makedirs(os.path.join(ROOT, "out"), exist_ok=True)
    example = os.path.join(ROOT, "tolvek", "examples", "1cbs_job.tvk")
    jobs = [("example job (1cbs_job.tvk)", "tolvek/tolvek", ["--waters", "/dev/null", example])]
    for label, grid in (("own grid", ""), ("XGRI FRAC 0.40", "FRAC 0.40\n")):
        jobs.append((f"6c83 in P 1, B moved {MOVES} times, {label}",
                     "tests/engine/tolvek_script", [moved_b_job(a.work, grid)]))
    for nfree in (2000, 19748):
        jobs.append((f"6c83 in P 1, {nfree} free atoms moved {MOVES} times, own grid",
                     "tests/engine/tolvek_script", [moved_free_job(a.work, nfree)]))
    builds = (("before", a.before), ("after", a.after))
    times = {}
    load = []
    for _ in range(a.runs):
        for label, exe, args in jobs:
            for name, tree in builds:
                load.append(os.getloadavg()[0])
                times.setdefault((label, name), []).append(
                    timed([os.path.join(tree, exe)] + args))
    cpu_name = next((line.split(":", 1)[1].strip() for line in
                     subprocess.run(["lscpu"], capture_output=True, text=True).stdout.split("\n")
                     if line.startswith("Model name")), "?")
    print(f"processor: {cpu_name}; load (1 min) {min(load):.1f}-{max(load):.1f}, "
          f"{os.cpu_count()} cores; medians of {a.runs} alternating runs")
    print("| job | before: wall s, CPU s | after: wall s, CPU s | after / before (wall) |")
    print("|---|---|---|---|")
    for label, _, _ in jobs:
        row = []
        for name, _ in builds:
            v = times[(label, name)]
            row.append((statistics.median(w for w, _ in v), statistics.median(c for _, c in v)))
        print(f"| {label} | {row[0][0]:.3f}, {row[0][1]:.3f} | {row[1][0]:.3f}, {row[1][1]:.3f} "
              f"| {row[1][0] / row[0][0]:.3f} |")


if __name__ == "__main__":
    main()
