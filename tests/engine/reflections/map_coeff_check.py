#!/usr/bin/python3
"""Runs the 1cbs map-coefficient script (map_coeff_1cbs.tvk.in) on the model
table and checks what it wrote with independent readers:

  * the MTZ file's amplitude column FWT holds no negative value, and gemmi's
    synthesis of FWT/PHWT (transform_f_phi_to_map on the engine's grid) is
    the engine's map (correlation and largest difference after the one
    scale between the two maps' units);
  * the CNS and d*TREK files carry the same coefficients as the MTZ file,
    every amplitude at least 0;
  * the free R line has beside it which free set it is (the file's free-set
    column was asked for under a label the file does not have), and standard
    error names that label and the file's labels.

  map_coeff_check.py TOLVEK_SCRIPT MODEL_TABLE SCRIPT OUT_PREFIX
Exit 77 when gemmi is missing.
"""
import os
import re
import subprocess
import sys

try:
    import gemmi
    import numpy as np
except ImportError:
    print("python3-gemmi not installed: skipped")
    sys.exit(77)


def text_coefficients(path, pattern):
    """(h, k, l) -> (amplitude, phase) from the lines of a text file."""
    out = {}
    with open(path) as f:
        for line in f:
            m = pattern.search(line)
            if m:
                h, k, l, amp, phase = m.groups()
                out[(int(h), int(k), int(l))] = (float(amp), float(phase))
    return out


def main():
    tolvek_script, table, script, prefix = sys.argv[1:5]
    for ext in (".ccp4", ".mtz", ".cns", ".dtrek"):
        if os.path.exists(prefix + ext):
            os.remove(prefix + ext)
    r = subprocess.run([tolvek_script, "--model", table, script], capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout[-4000:], r.stderr[-3000:])
        raise SystemExit(f"tolvek_script failed with status {r.returncode}")
    ok = True

    def check(good, what):
        nonlocal ok
        ok = ok and good
        print(f"{what}: {'ok' if good else 'FAIL'}")

    # The free R line and its neighbour; the label on standard error.
    m = re.search(r"RFree: +([0-9.]+)\n(.*)\n", r.stdout)
    check(m is not None and m.group(2).startswith(
        "Free set: not read from the data (no TEST column); ") and "seed = 137" in m.group(2),
        "line beside RFree " + repr(m.group(0) if m else None))
    check('no column "FreeR_flag" (requested for TEST)' in r.stderr
          and '"FREE" "FP" "SIGFP"' in r.stderr, "standard error names FreeR_flag and FREE")

    mtz = gemmi.read_mtz_file(prefix + ".mtz")
    fwt = np.array(mtz.column_with_label("FWT"), copy=False)
    check(float(fwt.min()) >= 0.0, f"FWT holds no negative value (min {fwt.min():.3f}, "
          f"max {fwt.max():.3f}, {fwt.size} reflections)")

    ours = gemmi.read_ccp4_map(prefix + ".ccp4")
    ours.setup(float("nan"))
    a = np.array(ours.grid, copy=False).astype(np.float64)
    check(not np.isnan(a).any(), f"engine map covers the cell ({a.shape})")
    theirs = mtz.transform_f_phi_to_map("FWT", "PHWT", exact_size=list(a.shape))
    b = np.array(theirs, copy=False).astype(np.float64)
    corr = float(np.corrcoef(a.ravel(), b.ravel())[0, 1])
    scale = float((a * b).sum() / (b * b).sum())
    diff = float(np.abs(a - scale * b).max() / a.std())
    check(corr > 0.99999 and diff < 0.01,
          f"gemmi's FWT/PHWT map against the engine's: correlation {corr:.7f}, scale {scale:.6g}, "
          f"largest difference {diff:.2e} of the map's rms")

    # The same coefficients in the text formats (printed to 3 decimals).
    ref = {}
    for (h, k, l), f, p in zip(mtz.make_miller_array(), fwt,
                               mtz.column_with_label("PHWT")):
        ref[(int(h), int(k), int(l))] = complex(f * np.cos(np.radians(p)),
                                                f * np.sin(np.radians(p)))
    num = r"(-?[0-9.]+)"
    cns = text_coefficients(prefix + ".cns", re.compile(
        r"INDE +(-?\d+) +(-?\d+) +(-?\d+) .*MAP_COEFF= *" + num + " +" + num))
    # d*TREK: the column names (a type letter, then the name) one a line after
    # the header keywords, then one reflection a line.
    dtrek = {}
    with open(prefix + ".dtrek") as f:
        lines = f.read().split("\n")
    cols = [s.strip() for s in lines if re.fullmatch(r"\s*[nfs][A-Za-z]\w*\s*", s)]
    ia, ip = cols.index("fMAPCOEFAMPLI"), cols.index("fMAPCOEFPHASE")
    for line in lines:
        w = line.split()
        if len(w) == len(cols) and re.fullmatch(r"-?\d+", w[0]):
            dtrek[(int(w[0]), int(w[1]), int(w[2]))] = (float(w[ia]), float(w[ip]))
    for name, got in (("CNS", cns), ("d*TREK", dtrek)):
        amps = np.array([v[0] for v in got.values()])
        worst = max(abs(complex(f * np.cos(np.radians(p)), f * np.sin(np.radians(p))) - ref[hkl])
                    for hkl, (f, p) in got.items()) if got else float("inf")
        check(len(got) == len(ref) and float(amps.min()) >= 0.0 and worst < 0.01,
              f"{name}: {len(got)} coefficients, min amplitude {amps.min():.3f}, "
              f"largest difference from the MTZ coefficient {worst:.2e}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
