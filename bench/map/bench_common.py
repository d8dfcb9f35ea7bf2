"""Shared pieces of the map benchmarks: where the repository and the shared
fixtures are, one timed run of a program, the machine's load, and a
measurement repeated while the machine is busy.

A ratio taken while other jobs load the machine says little: the programs
compete with those jobs unequally. Every measurement therefore carries the
load (the one-minute load average, as uptime prints it) of its worst moment,
and one taken above the limit is repeated after a pause, up to a number of
attempts; the attempt with the least load is kept and marked when even that
one was above the limit.
"""
import os
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def shared_dir(override=""):
    """The shared fixtures: --shared when given, else ../shared beside the
    repository's root (the layout of the working machines); from a linked
    worktree, ../shared beside the main checkout."""
    if override:
        return os.path.abspath(override)
    beside = os.path.join(os.path.dirname(ROOT), "shared")
    if os.path.isdir(beside):
        return beside
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--path-format=absolute",
                        "--git-common-dir"], capture_output=True, text=True)
    if r.returncode == 0:
        main_root = os.path.dirname(r.stdout.strip())
        return os.path.join(os.path.dirname(main_root), "shared")
    return beside


def load():
    """One-minute load average."""
    return os.getloadavg()[0]


def timed_run(cmd, env, repeat=1):
    """Wall seconds, CPU seconds (user + system) and peak resident KB of one
    run, from /usr/bin/time -v. With `repeat` above 1 the command runs that
    many times in a row under one timer (for a run shorter than the clock's
    resolution of a hundredth of a second): the times are those of one run,
    the total divided by the count, and the peak is the largest run's."""
    if repeat > 1:
        loop = 'i=0; while [ $i -lt "$0" ]; do "$@" || exit 1; i=$((i+1)); done'
        cmd = ["/bin/sh", "-c", loop, str(repeat), *cmd]
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", *cmd], capture_output=True, text=True, env=env)
    wall = (time.perf_counter() - t0) / repeat
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
    peak, cpu = -1, 0.0
    for line in r.stderr.splitlines():
        if "Maximum resident set size" in line:
            peak = int(line.split()[-1])
        elif "User time (seconds)" in line or "System time (seconds)" in line:
            cpu += float(line.split()[-1])
    return wall, cpu / repeat, peak


def rusage_run(cmd, env, launcher, repeat=1, pause=0.0):
    """Wall seconds, CPU seconds (user + system), peak resident KB, system
    seconds and minor page faults of `cmd`, as the launcher (bench/map/launch.c
    compiled) reports them: it forks and runs the command as a shell would and
    times it from the fork to wait4, so neither this interpreter's start of a
    child nor a second program in between counts. With `repeat` above 1 the
    command runs that many times and the figures are those of one run (the
    sums divided by the count; the peak is the largest run's). With `pause`,
    each run starts that many seconds after the one before ended (see
    bench_map.py --cold)."""
    wall = cpu = sys_s = 0.0
    peak = faults = 0
    for _ in range(max(1, repeat)):
        if pause > 0:
            time.sleep(pause)
        p = subprocess.run([launcher, *cmd], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        err = p.stderr.decode(errors="replace")
        last = err.strip().splitlines()[-1].split() if err.strip() else []
        if p.returncode != 0 or len(last) != 7 or last[0] != "launch":
            raise SystemExit(f"failed: {' '.join(cmd)}\n{err[-2000:]}")
        wall += float(last[1])
        cpu += float(last[2]) + float(last[3])
        sys_s += float(last[3])
        peak = max(peak, int(last[4]))
        faults += int(last[5])
    n = max(1, repeat)
    return wall / n, cpu / n, peak, sys_s / n, faults / n


def measure_quietly(measure, max_load, attempts, wait, what=""):
    """Runs measure() and returns (its result, the highest load seen while it
    ran). While that load is above max_load the measurement is taken again
    after `wait` seconds, up to `attempts` times; the quietest attempt is
    kept."""
    best = None
    for attempt in range(max(1, attempts)):
        before = load()
        result = measure()
        worst = max(before, load())
        if best is None or worst < best[1]:
            best = (result, worst)
        if worst <= max_load:
            break
        if attempt + 1 < attempts:
            print(f"  {what}: load {worst:.1f} above {max_load:g}, again in {wait:g} s",
                  flush=True)
            time.sleep(wait)
    return best


def load_mark(value, max_load):
    """The load as printed beside a ratio: a '!' marks one above the limit,
    whose ratios are noise."""
    return f"{value:5.1f}{'!' if value > max_load else ' '}"
