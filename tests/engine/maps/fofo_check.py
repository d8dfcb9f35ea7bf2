#!/usr/bin/python3
"""Fo-Fo maps of 1cbs against independent numbers.

Runs one section script (tolvek_script --model 1cbs.table) that writes the
model's phases (an XMAP map with u 0, v -1 and WRITE REFL), then two XFOF maps:
  - second set = the first re-indexed by (h, k, l) -> (-h, -k, l) with
    F2 = 1.1 FP, u = v = 1: the operator with that rotation must be chosen,
    k = 1.1 and the map is zero;
  - second set = the Friedel mates (-h, -k, -l), F2 = FP (1 + 0.3 sin(h+2k+3l)):
    matched through inversion; the map must equal `gemmi sf2map` of
    u F2 - v k FP over the acentric reflections with the engine's phases, k
    computed here by least squares (correlation >= 0.9999).
Exit 77 without gemmi.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_check import read_ccp4  # noqa: E402

SKIP = 77


def main():
    tolvek_script, table, data = sys.argv[1], sys.argv[2], sys.argv[3]
    gemmi_bin = shutil.which("gemmi")
    if not gemmi_bin:
        print("gemmi not installed: skipped")
        return SKIP
    import gemmi

    mtz_in = os.path.join(data, "mtz", "1cbs_map.mtz")
    fofo = os.path.join(data, "maps", "fofo")
    with tempfile.TemporaryDirectory() as tmp:
        script = f"""XCRY
SPGN P 21 21 21
CELL 45.65 47.56 77.61 90 90 90
RESO 1.8 100
READ refl mtz file "{mtz_in}" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
XMOL
HYDR NO
XEND
XPAR
PART 1 ALLATOM
PART 2 BULK
XEND
XTAR
TYPE LSF
XEND
XOVE
PARA bscale aniso mini newton
XEND
XMAP
MAPDEF generated with amplitude calc phase calc
PARAM type unweighted u 0 v -1
GENERATE
WRITE refl mtz file "{tmp}/phases.mtz" coid FOBS=FP MAP_COEFFA=FC MAP_COEFFP=PHC
XEND
XFOF
READ refl mtz file "{fofo}/fofo_reindexed.mtz" coid FOBS=F2 SIGF=SIGF2
PARAM type unweighted u 1 v 1
EXTENT unit
GENERATE
WRITE ccp4 file "{tmp}/zero.ccp4"
XEND
XFOF
READ refl mtz file "{fofo}/fofo_inverted.mtz" coid FOBS=F2 SIGF=SIGF2
PARAM type unweighted u 1 v 1
GENERATE
WRITE map ccp4 file "{tmp}/fofo.ccp4"
XEND
"""
        with open(f"{tmp}/fofo.tvk", "w") as f:
            f.write(script)
        r = subprocess.run([tolvek_script, "--model", table, f"{tmp}/fofo.tvk"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout[-4000:], r.stderr[-2000:])
            raise SystemExit(f"tolvek_script failed with status {r.returncode}")
        ok = True
        matched = re.findall(r"FoFo map: (\d+) reflections matched through operator (\d+)"
                             r"( with inversion)?", r.stdout)
        scales = [float(x) for x in re.findall(r"scale of Fo1 onto Fo2 k = ([-0-9.e+]+)",
                                               r.stdout)]
        print("matches:", matched, "scales:", scales)

        first = gemmi.read_mtz_file(mtz_in)
        sg = first.spacegroup
        ops = sg.operations()
        hkl = np.array(first.make_miller_array(), dtype=int)
        centric = np.array([ops.is_reflection_centric(list(map(int, x))) for x in hkl])
        nacentric = int((~centric).sum())
        # The operator whose rotation is diag(-1, -1, 1), counted from 1 in
        # the group's order; gemmi's order is the same for P 21 21 21.
        want_op = 1 + [list(o.rot) for o in ops.sym_ops].index(
            [[-24, 0, 0], [0, -24, 0], [0, 0, 24]])
        good = (len(matched) == 2 and int(matched[0][0]) == nacentric
                and int(matched[0][1]) == want_op and matched[0][2] == ""
                and int(matched[1][0]) == nacentric and matched[1][2] != "")
        print(f"re-indexed set: operator {want_op} expected, {nacentric} acentric reflections; "
              f"inverted set through inversion: {'ok' if good else 'FAIL'}")
        ok = ok and good
        good = len(scales) == 2 and abs(scales[0] - 1.1) < 1e-6
        print(f"k of the re-indexed set {scales[0] if scales else None} (1.1) "
              f"{'ok' if good else 'FAIL'}")
        ok = ok and good

        zero = read_ccp4(f"{tmp}/zero.ccp4")["map"]
        ours = read_ccp4(f"{tmp}/fofo.ccp4")
        big = float(np.abs(ours["map"]).max())
        good = float(np.abs(zero).max()) <= 1e-5 * big
        print(f"u = v = 1 with F2 = 1.1 FP: largest |map| {np.abs(zero).max():.3e} "
              f"(Fo-Fo map's largest {big:.3e}) {'ok' if good else 'FAIL'}")
        ok = ok and good

        ph = gemmi.read_mtz_file(f"{tmp}/phases.mtz")
        phase = {tuple(x): p for x, p in zip(np.array(ph.make_miller_array(), dtype=int),
                                             ph.column_with_label("PHC"))}
        second = gemmi.read_mtz_file(os.path.join(fofo, "fofo_inverted.mtz"))
        f2 = {tuple(-x): v for x, v in zip(np.array(second.make_miller_array(), dtype=int),
                                           second.column_with_label("F2"))}
        fp = np.array(first.column_with_label("FP"), dtype=np.float64)
        keep = [i for i in range(len(hkl)) if not centric[i]]
        fo1 = fp[keep]
        fo2 = np.array([f2[tuple(hkl[i])] for i in keep], dtype=np.float64)
        k = float((fo1 * fo2).sum() / (fo1 * fo1).sum())
        good = len(scales) == 2 and abs(scales[1] - k) <= 1e-5 * k
        print(f"k of the inverted set {scales[1] if len(scales) > 1 else None} "
              f"(numpy {k:.6f}) {'ok' if good else 'FAIL'}")
        ok = ok and good
        amp = fo2 - k * fo1
        out = gemmi.Mtz(with_base=True)
        out.spacegroup = sg
        out.set_cell_for_all(first.cell)
        out.add_dataset("fofo")
        out.add_column("F", "F")
        out.add_column("PHI", "P")
        rows = np.column_stack([hkl[keep].astype(np.float32), amp.astype(np.float32),
                                np.array([phase[tuple(hkl[i])] for i in keep], np.float32)])
        out.set_data(rows)
        out.write_to_file(f"{tmp}/ref.mtz")
        nx, ny, nz = ours["grid"]
        subprocess.run([gemmi_bin, "sf2map", "-f", "F", "-p", "PHI", f"--grid={nx},{ny},{nz}",
                        "--exact", f"{tmp}/ref.mtz", f"{tmp}/ref.ccp4"], check=True,
                       capture_output=True)
        ref = read_ccp4(f"{tmp}/ref.ccp4")["map"]
        corr = float(np.corrcoef(ours["map"].ravel(), ref.ravel())[0, 1])
        good = corr >= 0.9999
        print(f"Fo-Fo map against gemmi sf2map of u F2 - v k FP: correlation {corr:.6f} "
              f"{'ok' if good else 'FAIL'}")
        ok = ok and good
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
