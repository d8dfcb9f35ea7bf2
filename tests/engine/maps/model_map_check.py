#!/usr/bin/python3
"""Runs a section script on a model (tolvek_script --model TABLE SCRIPT) and
compares each CCP4 map it writes with `gemmi sf2map` of reference columns of
an MTZ file on the same grid (correlation over the whole cell).

  model_map_check.py --tolvek-script BIN --model TABLE --script S --mtz F.mtz \
      --map OUT.ccp4,F,PHI,MINCORR [--map ...] [--refl OUT.mtz,LABEL,...]

--refl names an MTZ file that the script writes and columns gemmi must find
in it (with as many reflections as the input file). Exit 77 when gemmi is
missing.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_check import read_ccp4  # noqa: E402

SKIP = 77


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--mtz", required=True)
    ap.add_argument("--map", action="append", default=[])
    ap.add_argument("--refl", action="append", default=[])
    args = ap.parse_args()
    gemmi_bin = shutil.which("gemmi")
    if not gemmi_bin:
        print("gemmi not installed: skipped")
        return SKIP
    import gemmi

    outs = [item.split(",")[0] for item in args.map + args.refl]
    for out in outs:
        if os.path.exists(out):
            os.remove(out)
    r = subprocess.run([args.tolvek_script, "--model", args.model, args.script],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout[-4000:], r.stderr[-3000:])
        raise SystemExit(f"tolvek_script failed with status {r.returncode}")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for item in args.map:
            out, f, phi, min_corr = item.split(",")
            ours = read_ccp4(out)
            nx, ny, nz = ours["grid"]
            ref = os.path.join(tmp, "ref.ccp4")
            subprocess.run([gemmi_bin, "sf2map", "-f", f, "-p", phi,
                            f"--grid={nx},{ny},{nz}", "--exact", args.mtz, ref],
                           check=True, capture_output=True)
            theirs = read_ccp4(ref)
            a, b = ours["map"], theirs["map"]
            corr = float(np.corrcoef(a.ravel(), b.ravel())[0, 1])
            good = corr >= float(min_corr)
            ok = ok and good
            print(f"{os.path.basename(out)} against {f}/{phi}: grid {nx}x{ny}x{nz}, "
                  f"correlation {corr:.5f} (at least {min_corr}) {'ok' if good else 'FAIL'}")
        nref = gemmi.read_mtz_file(args.mtz).nreflections
        for item in args.refl:
            out, *labels = item.split(",")
            mtz = gemmi.read_mtz_file(out)
            have = [c.label for c in mtz.columns]
            good = all(lab in have for lab in labels) and mtz.nreflections == nref
            for lab in labels:
                if lab in have:
                    vals = np.array(mtz.column_with_label(lab), copy=False)
                    good = good and bool(np.isfinite(vals).all()) and float(np.abs(vals).max()) > 0
            ok = ok and good
            print(f"{os.path.basename(out)}: gemmi reads {mtz.nreflections} reflections, "
                  f"columns {have} {'ok' if good else 'FAIL'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
