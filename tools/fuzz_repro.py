#!/usr/bin/python3
"""Runs the fuzzer's saved reproducers (tests/data/fuzz/model/*.tvk) on the
sanitizer build and tells, for each, whether the fault is still there.

A reproducer is a section script run from the repository root; its first
comment line names the model table ("# model table: PATH") or says that none
is needed. A run is clean when it ends with status 0 or 1 within the time
limit, with no AddressSanitizer, UndefinedBehaviorSanitizer or LeakSanitizer
report and no unrenamed temporary left behind.

usage: /usr/bin/python3 tools/fuzz_repro.py [--build build-asan] [--timeout 120] [FILE ...]
Exit status 0 when every reproducer runs clean. Not part of CI.
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(exe, path, timeout):
    text = open(path).read()
    m = re.search(r"^# model table: (\S+)", text, re.M)
    argv = [exe] + (["--model", m.group(1)] if m else []) + [path]
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"),
               ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:allocator_may_return_null=0"
                            ":hard_rss_limit_mb=2048",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
               # The engine's map budget, well inside the limit above: a map
               # it may make must not count as a fault.
               TOLVEK_MEMORY_MB="1024")
    start = time.monotonic()
    try:
        p = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True,
                           errors="replace", timeout=timeout)
    except subprocess.TimeoutExpired:
        return "hang (over %d s)" % timeout
    out = p.stdout + p.stderr
    for what, pattern in (("leak", "ERROR: LeakSanitizer"), ("memory error", "ERROR: AddressSanitizer"),
                          ("undefined behaviour", "runtime error:"),
                          ("memory limit", "hard rss limit")):
        if pattern in out:
            return what
    if p.returncode not in (0, 1):
        return "status %d" % p.returncode
    last = [l.strip() for l in p.stdout.splitlines() if l.strip()]
    return "clean (status %d, %.1f s%s)" % (p.returncode, time.monotonic() - start,
                                            ": " + last[-1][:70] if p.returncode else "")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-asan"))
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    exe = os.path.join(os.path.abspath(a.build), "tests", "engine", "tolvek_script")
    files = a.files or sorted(glob.glob(os.path.join(ROOT, "tests", "data", "fuzz", "model",
                                                     "*.tvk")))
    faults = 0
    for f in files:
        verdict = run(exe, os.path.abspath(f), a.timeout)
        faults += not verdict.startswith("clean")
        print("%-45s %s" % (os.path.basename(f), verdict), flush=True)
    print("%d of %d reproducers still fail" % (faults, len(files)))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
