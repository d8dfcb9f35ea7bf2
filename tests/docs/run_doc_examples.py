#!/usr/bin/python3
"""Runs the worked examples of a reference page, so that the page cannot drift.

  run_doc_examples.py PAGE.md KIND PROGRAM SOURCE_DIR WORK_DIR

Every fenced block opened with ```KIND in PAGE.md is one example. Each runs
as written, `PROGRAM example.KIND` (tolvek or tessant), in a fresh folder of
WORK_DIR that holds links to the repository's tests/, tolvek/, tessant/ and
data/ folders and an empty out/, so paths in the examples read as they do
from the repository root: a model comes from a shipped model file (XMOD READ),
as it does for a user. An example passes when the program ends with status 0,
prints no sanitizer report, writes every out/... file the example names (or,
for a prefix, files that start with it) and prints, in order, the lines of
the ```output block that follows it, if any.
"""
import os
import re
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402


def fenced(lines, i):
    """The lines of the fenced block whose opening fence is line i, and the
    index of its closing fence."""
    body = []
    i += 1
    while i < len(lines) and lines[i].strip() != "```":
        body.append(lines[i])
        i += 1
    return body, i


def examples(page, kind):
    """(heading, line, script, expected output lines) of every example. A
    ```output block right after an example (blank lines between allowed) holds
    lines its run must print, in that order ("..." stands for any lines)."""
    text = open(page, encoding="utf-8").read()
    found = []
    heading = ""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            heading = line[3:].strip()
        if line.strip() == "```" + kind:
            body, i = fenced(lines, i)
            expected = []
            j = i + 1
            while j < len(lines) and not lines[j].strip():
                j += 1
            if j < len(lines) and lines[j].strip() == "```output":
                expected, i = fenced(lines, j)
            found.append((heading, i, "\n".join(body) + "\n", expected))
        i += 1
    return found


def missing_output(expected, out):
    """The first expected line the output lacks (in order), or None. Lines
    compare without trailing blanks."""
    got = [line.rstrip() for line in out.splitlines()]
    at = 0
    for want in expected:
        want = want.rstrip()
        if want == "...":
            continue
        while at < len(got) and got[at] != want:
            at += 1
        if at == len(got):
            return want
        at += 1
    return None


def main():
    page, kind, program, source, work = sys.argv[1:6]
    work = fresh_work(work, "examples")
    env = dict(os.environ, VEYLA_DATA=os.path.join(source, "data"))
    found = examples(page, kind)
    if not found:
        sys.exit("%s: no ```%s examples" % (page, kind))
    failures = []
    for n, (heading, line, body, expected) in enumerate(found, 1):
        d = os.path.join(work, "example%02d" % n)
        os.makedirs(os.path.join(d, "out"))
        for name in ("tests", "tolvek", "tessant", "data"):
            os.symlink(os.path.join(source, name), os.path.join(d, name))
        script = os.path.join(d, "example." + kind)
        with open(script, "w") as f:
            f.write(body)
        r = subprocess.run([program, script], cwd=d, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        out = r.stdout.decode("latin-1")
        wanted = sorted(set(re.findall(r"\bout/[\w.\-]+", body)))
        # A name is a file, or the prefix of files (PREFIX.001.pdb, PREFIX.angle).
        made = [os.path.join("out", f) for f in os.listdir(os.path.join(d, "out"))]
        missing = [w for w in wanted if not any(m == w or m.startswith(w + ".") for m in made)]
        unprinted = missing_output(expected, out)
        bad = (r.returncode != 0 or "Sanitizer" in out or "runtime error:" in out or missing
               or unprinted is not None)
        print("%s example %d (%s, line %d): status %d%s%s" % (
            "FAIL" if bad else "ok", n, heading, line, r.returncode,
            ", missing " + " ".join(missing) if missing else "",
            ", does not print %r" % unprinted if unprinted is not None else ""))
        if bad:
            failures.append(n)
            print(body + "---- output\n" + out[-4000:])
    print("%d examples, %d failed" % (len(found), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
