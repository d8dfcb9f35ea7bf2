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
    computed here by least squares (correlation >= 0.9999);
  - the same second set with each reflection moved to a random symmetry
    equivalent, half of them also to its Friedel mate (written here with
    gemmi): every acentric reflection matched by its reduced index, the same
    k and the same map;
  - that set with reflections the first set lacks (gemmi's unique list from
    1.81 A to the first set's lowest resolution less the first set's indices): the same map, and a warning naming
    how many of the second set are left unmatched.
Every matched count is the number of acentric reflections of the first set.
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
XFOF
READ refl mtz file "{tmp}/scrambled.mtz" coid FOBS=F2 SIGF=SIGF2
PARAM type unweighted u 1 v 1
GENERATE
WRITE map ccp4 file "{tmp}/scrambled.ccp4"
XEND
XFOF
READ refl mtz file "{tmp}/extra.mtz" coid FOBS=F2 SIGF=SIGF2
PARAM type unweighted u 1 v 1
GENERATE
WRITE map ccp4 file "{tmp}/extra.ccp4"
XEND
"""
        nextra = write_scrambled(os.path.join(fofo, "fofo_inverted.mtz"), mtz_in, tmp)
        with open(f"{tmp}/fofo.tvk", "w") as f:
            f.write(script)
        r = subprocess.run([tolvek_script, "--model", table, f"{tmp}/fofo.tvk"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout[-4000:], r.stderr[-2000:])
            raise SystemExit(f"tolvek_script failed with status {r.returncode}")
        ok = True
        matched = [int(x) for x in re.findall(
            r"FoFo map: (\d+) of the \d+ reflections of the second set matched", r.stdout)]
        scales = [float(x) for x in re.findall(r"scale of Fo1 onto Fo2 k = ([-0-9.e+]+)",
                                               r.stdout)]
        print("matches:", matched, "scales:", scales)

        first = gemmi.read_mtz_file(mtz_in)
        sg = first.spacegroup
        ops = sg.operations()
        hkl = np.array(first.make_miller_array(), dtype=int)
        centric = np.array([ops.is_reflection_centric(list(map(int, x))) for x in hkl])
        nacentric = int((~centric).sum())
        good = matched == [nacentric] * 4
        print(f"matched by the reduced index: {matched}, {nacentric} acentric reflections "
              f"each: {'ok' if good else 'FAIL'}")
        ok = ok and good
        warned = re.findall(r"Warning: (\d+) of the (\d+) reflections of the second data set "
                            r"\([0-9.]+%\) have no reflection of the primary data at their "
                            r"index", r.stderr)
        good = len(warned) == 1 and int(warned[0][0]) == nextra
        print(f"unmatched share said once with its count ({nextra}): {warned} "
              f"{'ok' if good else 'FAIL'}")
        ok = ok and good
        good = len(scales) == 4 and abs(scales[0] - 1.1) < 1e-6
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
        good = len(scales) == 4 and all(abs(x - k) <= 1e-5 * k for x in scales[1:])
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
        for name in ("scrambled", "extra"):
            other = read_ccp4(f"{tmp}/{name}.ccp4")["map"]
            diff = float(np.abs(other - ours["map"]).max())
            good = diff <= 1e-5 * big
            print(f"{name} set: largest difference from the inverted set's map {diff:.3e} "
                  f"{'ok' if good else 'FAIL'}")
            ok = ok and good
    return 0 if ok else 1


def write_scrambled(inverted_path, first_path, tmp):
    """The inverted set with each index moved to a random equivalent (and for
    half of them to the Friedel mate of that) as scrambled.mtz, and the same
    with F2 = 50 at the indices to 1.81 A the first set lacks as extra.mtz;
    the number of those."""
    import gemmi
    second = gemmi.read_mtz_file(inverted_path)
    ops = second.spacegroup.operations()
    rng = np.random.default_rng(11)
    hkl = np.array(second.make_miller_array(), dtype=int)
    moved = []
    for x in hkl:
        op = ops.sym_ops[int(rng.integers(len(ops.sym_ops)))]
        y = op.apply_to_hkl([int(v) for v in x])
        moved.append([-v for v in y] if rng.integers(2) else y)
    f2 = np.array(second.column_with_label("F2"), dtype=np.float32)
    s2 = np.array(second.column_with_label("SIGF2"), dtype=np.float32)
    first = gemmi.read_mtz_file(first_path)
    have = {tuple(x) for x in np.array(first.make_miller_array(), dtype=int)}
    # Within the first set's span of d, which the second set's build keeps.
    dmax = float(first.make_d_array().max())
    full = gemmi.make_miller_array(first.cell, first.spacegroup, 1.81, dmax - 0.01)
    extra = [tuple(int(v) for v in x) for x in full if tuple(int(v) for v in x) not in have]

    def write(path, rows):
        out = gemmi.Mtz(with_base=True)
        out.spacegroup = second.spacegroup
        out.set_cell_for_all(second.cell)
        out.add_dataset("second")
        out.add_column("F2", "F")
        out.add_column("SIGF2", "Q")
        out.set_data(np.array(rows, dtype=np.float32))
        out.write_to_file(path)

    rows = [[*m, f, s] for m, f, s in zip(moved, f2, s2)]
    write(f"{tmp}/scrambled.mtz", rows)
    write(f"{tmp}/extra.mtz", rows + [[*x, 50.0, 1.0] for x in extra])
    return len(extra)


if __name__ == "__main__":
    sys.exit(main())
