#!/usr/bin/python3
"""Bad inputs to tolvekmap: each must end with a non-zero status and say what
went wrong. Usage: bad_inputs.py TOLVEKMAP TEST_DATA_DIR"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    tm, data = sys.argv[1], sys.argv[2]
    mtz = os.path.join(data, "mtz", "1cbs_map.mtz")
    cell = ["45.65", "47.56", "77.61", "90", "90", "90"]
    tmp = tempfile.mkdtemp(prefix="badmap_")
    out = os.path.join(tmp, "out.ccp4")
    # (what, arguments after the program name, message pattern)
    cases = [
        ("missing MTZ file",
         ["P 21 21 21", *cell, "1.8", "8.0", os.path.join(tmp, "none.mtz"), "FWT", "PHWT", "", out],
         r"none\.mtz"),
        ("wrong amplitude label",
         ["P 21 21 21", *cell, "1.8", "8.0", mtz, "NOSUCH", "PHWT", "", out],
         r"NOSUCH|no input amplitude"),
        ("wrong figure-of-merit label",
         ["P 21 21 21", *cell, "1.8", "8.0", mtz, "FWT", "PHWT", "NOFOM", out],
         r"NOFOM"),
        ("space group the database lacks",
         ["P 7 7 7", *cell, "1.8", "8.0", mtz, "FWT", "PHWT", "", out],
         r"space group"),
        ("resolution range with no reflections",
         ["P 21 21 21", *cell, "1.0", "1.5", mtz, "FWT", "PHWT", "", out],
         r"[Nn]o reflection"),
        ("unwritable map path",
         ["P 21 21 21", *cell, "1.8", "8.0", mtz, "FWT", "PHWT", "", os.path.join(tmp, "no", "dir", "m.ccp4")],
         r"there is no folder .*nothing was read or computed"),
    ]
    failed = 0
    for what, args, pattern in cases:
        r = subprocess.run([tm, *args], capture_output=True, text=True)
        text = r.stdout + r.stderr
        ok = r.returncode != 0 and re.search(pattern, text) is not None
        last = [ln for ln in text.splitlines() if ln.strip()][-3:]
        print(f"{'ok  ' if ok else 'FAIL'} {what}: status {r.returncode}; {' | '.join(last)}")
        failed += not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
