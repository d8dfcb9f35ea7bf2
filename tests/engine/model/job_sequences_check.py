#!/usr/bin/python3
"""Job sequences: a job that changes its state on the way (a later XCRY, a
model read after another, waters added, B or coordinates moved by a host)
must end with the numbers a fresh job on its final state gives.

Each rows file tests/engine/model/job_sequences/<group>.py defines

  ROWS = [dict(...), ...]
  TIMEOUT = 400          # optional: a longer time limit than every test's
                         # (TEST_TIME_LIMIT), for a group that needs it

and each row is a dict with the keys

  name     a short label, printed with the row's result (required)
  job      the sequenced job's script text (required)
  fresh    the script of a fresh job on the job's final state; it may read
           files the job wrote (waters, B, coordinates) under {tmp}; or a
           callable fresh(job_output, tmp) giving it, which may write such
           files from what the job printed
  model    a model table of tests/data/model (e.g. "1cbs": 1cbs.table) given
           to both jobs with `tolvek_script --model`; without it the scripts
           read their models with XMOD
  setup    a callable setup(tmp, data) run before the jobs, to write the
           files the scripts read (reflection lists, B files, models)
  compare  what must be equal, any of
             "fc"        the FC/PHIC the job writes to {out} and the fresh job
                         to its {out}: the same reflections and the same
                         values, bit for bit; with `reference` the worst shell
                         against the exact sums within 1e-4 of the fresh
                         job's instead
             "r"         the last R and free R printed ("RFactor:",
                         "RFree:") within 0.001
             "warnings"  every line the fresh job says on standard error is
                         said by the job too (the job may have said more
                         about its earlier states); with "same_stderr": True
                         standard error must be the same text
           (default ("fc", "r", "warnings"): "r" only where the fresh job
           prints an R)
  reference  exact sums for the worst shell: dict(model=M, d=D, form=F) of
           tests/data/model/fcs_<M>_<D>.txt (tools/gen_fc_shells_reference.py;
           F one of own, p60, b5, b100), or a callable reference(data) giving
           (cell text, {(h, k, l): complex})
  printed  regular expressions whose last match (all groups) in the standard
           output must be the same in both jobs, or absent from both (counts
           of reflections kept, grid sizes, solvent volumes)
  expect_r (R, free R) the job must print, within 0.001
  stops    text the job must stop with (exit status not 0, {out} not
           written): the row then has no fresh job
  follow   a script (or a callable follow(job_output) giving one) run as a
           new job after the row's job: it must exit 0 and say nothing on
           standard error (the advice a warning gives, followed, is silent)
  follow_r (R, free R) the follow-up must print, within 0.001 (the
           advice followed reaches what it promises)
  env      extra environment of both jobs (TOLVEK_THREADS is 2 by default)

Placeholders filled in every script: {data} the test data folder
(tests/data), {tmp} the row's own working folder, {out} the reflection file
the script writes its FC PHIC to ({tmp}/job.mtz for the job,
{tmp}/fresh.mtz for the fresh job, {tmp}/follow.mtz for the follow-up).
Literal braces in a script are written {{ and }}.

Usage: job_sequences_check.py ROWS_FILE --tolvek-script PATH --data DIR
       --work DIR [--row NAME]
Exit status 0 when every row holds, 1 otherwise, 77 (skip) without gemmi.
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", ".."))
try:
    import gemmi  # noqa: F401
    import fc_settings_check as fset
    import fc_shells_check as fs
    import xfcc_check as xc
except ImportError as e:
    print(f"gemmi is not available: {e}")
    sys.exit(77)
from testwork import fresh_work  # noqa: E402

R_TOLERANCE = 0.001
SHELL_TOLERANCE = 1e-4
DEFAULT_COMPARE = ("fc", "r", "warnings")
R_LINE = re.compile(r"^RFactor:\s+([0-9.]+)\s*$", re.M)
FREE_LINE = re.compile(r"^RFree:\s+([0-9.]+)\s*$", re.M)


def load_rows(path):
    found = importlib.util.spec_from_file_location("rows_" + os.path.basename(path)[:-3], path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.ROWS


def run_job(args, tmp, row, text, out, tag):
    """Runs one script of the row; returns the finished process."""
    if os.path.exists(out):
        os.remove(out)
    path = os.path.join(tmp, tag + ".tvk")
    with open(path, "w") as f:
        f.write(text.format(data=args.data, tmp=tmp, out=out))
    command = [args.tolvek_script]
    if row.get("model"):
        command += ["--model", os.path.join(args.data, "model", row["model"] + ".table")]
    env = dict(os.environ, TOLVEK_THREADS="2")
    env.update(row.get("env", {}))
    return subprocess.run(command + [path], capture_output=True, text=True, timeout=900, env=env)


def r_values(stdout):
    r, free = R_LINE.findall(stdout), FREE_LINE.findall(stdout)
    return (float(r[-1]) if r else None, float(free[-1]) if free else None)


def said(stderr, tmp):
    """The lines said on standard error, the row's folder written {tmp}."""
    return [line.replace(tmp, "{tmp}") for line in stderr.splitlines() if line.strip()]


def reference_of(args, row):
    ref = row["reference"]
    if callable(ref):
        return ref(args.data)
    cell, _, rows = fs.read_reference(args.data, ref["model"], ref["d"])
    return cell, {h: v[ref.get("form", "own")] for h, v in rows.items()}


def compare_fc(args, row, job_out, fresh_out, problems):
    if not os.path.exists(job_out) or not os.path.exists(fresh_out):
        problems.append("no FC written by the " +
                        ("job" if not os.path.exists(job_out) else "fresh job"))
        return ""
    mine, fresh = xc.read_fc(job_out), xc.read_fc(fresh_out)
    if row.get("reference"):
        cell, exact = reference_of(args, row)
        a = fset.worst_shell(cell, mine, exact)
        b = fset.worst_shell(cell, fresh, exact)
        if not abs(a - b) <= SHELL_TOLERANCE:
            problems.append(f"worst shell {100 * a:.4f}%, the fresh job's {100 * b:.4f}%")
        return f"worst shell {100 * a:.3f}% (fresh {100 * b:.3f}%)"
    if set(mine) != set(fresh):
        problems.append(f"{len(mine)} reflections written, the fresh job {len(fresh)}")
        return ""
    off = [h for h in fresh if mine[h] != fresh[h]]
    if off:
        worst = max(off, key=lambda h: abs(mine[h] - fresh[h]))
        problems.append(f"{len(off)} of {len(fresh)} Fc differ from the fresh job's (the most "
                        f"at {worst}: {abs(mine[worst]):.4f} against {abs(fresh[worst]):.4f})")
    return f"{len(fresh)} Fc" + ("" if off else " equal")


def compare(args, row, tmp, job, fresh, problems):
    """The row's comparisons of the job with the fresh job; returns notes."""
    notes = []
    what = row.get("compare", DEFAULT_COMPARE)
    if "fc" in what:
        notes.append(compare_fc(args, row, os.path.join(tmp, "job.mtz"),
                                os.path.join(tmp, "fresh.mtz"), problems))
    r_job, r_fresh = r_values(job.stdout), r_values(fresh.stdout)
    if "r" in what and (r_fresh[0] is not None or row.get("compare")):
        for name, a, b in (("R", r_job[0], r_fresh[0]), ("free R", r_job[1], r_fresh[1])):
            if a is None or b is None or abs(a - b) > R_TOLERANCE:
                problems.append(f"{name} {a}, the fresh job's {b}")
        notes.append(f"R {r_job[0]} / {r_job[1]} (fresh {r_fresh[0]} / {r_fresh[1]})")
    if "warnings" in what:
        mine, theirs = said(job.stderr, tmp), said(fresh.stderr, tmp)
        if row.get("same_stderr"):
            missing = [] if mine == theirs else theirs or ["(nothing)"]
        else:
            missing = [line for line in theirs if line not in mine]
        if missing:
            problems.append("the fresh job says what the job does not:\n    " +
                            "\n    ".join(missing) + "\n  the job said:\n    " +
                            "\n    ".join(mine or ["(nothing)"]))
    for pattern in row.get("printed", []):
        a = re.findall(pattern, job.stdout, re.M)
        b = re.findall(pattern, fresh.stdout, re.M)
        if (a[-1] if a else None) != (b[-1] if b else None):
            problems.append(f"printed /{pattern}/: {a[-1] if a else None!r}, the fresh job "
                            f"{b[-1] if b else None!r}")
        elif b:
            notes.append(f"{b[-1]}")
    return notes


def check_row(args, row, work, n):
    tmp = os.path.join(work, f"row{n}")
    os.makedirs(tmp, exist_ok=True)
    if row.get("setup"):
        row["setup"](tmp, args.data)
    problems, notes = [], []
    job_out = os.path.join(tmp, "job.mtz")
    job = run_job(args, tmp, row, row["job"], job_out, "job")
    if row.get("stops"):
        ok = job.returncode != 0 and row["stops"] in job.stdout + job.stderr
        if not ok:
            problems.append(f"expected a stop naming {row['stops']!r}; exit {job.returncode}: "
                            f"{(job.stdout[-800:] + job.stderr[-800:])!r}")
        if os.path.exists(job_out):
            problems.append("the stopped job wrote its reflection file")
        notes.append("stopped")
    else:
        if job.returncode != 0:
            problems.append(f"the job exited with {job.returncode}: "
                            f"{job.stdout[-1500:]}{job.stderr[-1500:]}")
        text = row["fresh"]
        if callable(text):
            text = text(job.stdout + job.stderr, tmp)
        fresh = run_job(args, tmp, row, text, os.path.join(tmp, "fresh.mtz"), "fresh")
        if fresh.returncode != 0:
            problems.append(f"the fresh job exited with {fresh.returncode}: "
                            f"{fresh.stdout[-1500:]}{fresh.stderr[-1500:]}")
        if not problems:
            notes += compare(args, row, tmp, job, fresh, problems)
    if row.get("expect_r") and not row.get("stops"):
        r = r_values(job.stdout)
        if any(v is None or abs(v - e) > R_TOLERANCE for v, e in zip(r, row["expect_r"])):
            problems.append(f"R / free R {r}, expected {row['expect_r']}")
    if row.get("follow") and not problems:
        text = row["follow"](job.stdout + job.stderr) if callable(row["follow"]) else row["follow"]
        after = run_job(args, tmp, row, text, os.path.join(tmp, "follow.mtz"), "follow")
        if after.returncode != 0 or said(after.stderr, tmp):
            problems.append(f"the follow-up exited with {after.returncode} and said "
                            f"{after.stderr[-1500:]!r}")
        r = r_values(after.stdout)
        if row.get("follow_r") and any(v is None or abs(v - e) > R_TOLERANCE
                                        for v, e in zip(r, row["follow_r"])):
            problems.append(f"the follow-up's R / free R {r}, expected {row['follow_r']}")
        notes.append("follow-up silent")
    ok = not problems
    print(("ok   " if ok else "FAIL ") + row["name"] + ": " + "; ".join(x for x in notes if x) +
          ("" if ok else "\n  " + "\n  ".join(problems)))
    sys.stdout.flush()
    return ok


def main():
    p = argparse.ArgumentParser()
    p.add_argument("rows")
    p.add_argument("--tolvek-script", required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--row", help="run only the rows whose name holds this text")
    args = p.parse_args()
    args.data = os.path.abspath(args.data)
    rows = load_rows(args.rows)
    work = fresh_work(args.work, os.path.basename(args.rows)[:-3])
    ok = True
    for n, row in enumerate(rows):
        if args.row and args.row not in row["name"]:
            continue
        ok = check_row(args, row, work, n) and ok
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
