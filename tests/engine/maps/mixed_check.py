#!/usr/bin/python3
"""Maps that mix input columns with the 1cbs model, against gemmi.

One section script (tolvek_script --model 1cbs.table, one partition, 2.5 A)
writes the model's structure factors with XFCC WRIT REFL (their phases) and
the model's map coefficients |k Fc| of an XMAP map with u 0, v -1 (WRITE
REFL), then the mixed maps:

  fo_model     amplitude input phase calc, FP of the crystal data: gemmi's map
               of FP with the XFCC phases;
  fs_model     the same with FS of the second set (tests/data/maps/mixed):
               FS of the crystal data's reflections that the second set holds;
  model_phib   amplitude calc phase input, the second set's PHIB read as
               MAP_COEFFP: |k Fc| with PHIB of the second set's reflections that
               the crystal data hold (the set lacks a quarter of them, and holds
               reflections beyond 2.5 A and (h, k, -l) indices that the data
               lack);
  model_phib2  the same PHIB read as PHIB, the crystal data holding PHIB
               (= PHWT) too: the second set's phases win, the same map;
  model_phwt   the crystal data's own PHIB (no second set): |k Fc| with PHWT;
  model_nophase the second set read without a phase column: the crystal
               data's PHIB again, the map of model_phwt.

Each map is compared with `gemmi sf2map` of its coefficients (matched on the
indices here) on the engine's grid, both at unit rms: correlation >= 0.9999
and largest difference <= 1e-3. The coefficients that WRITE REFL puts out
after model_phib must be |k Fc| and PHIB where the second set holds the
reflection and 0 elsewhere. Exit 77 without gemmi.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_check import compare, read_ccp4, unit_rms  # noqa: E402

SKIP = 77


class Limits:
    min_corr = 0.9999
    max_diff = 1e-3


def columns(gemmi, path, *labels):
    mtz = gemmi.read_mtz_file(path)
    hkl = [tuple(int(v) for v in x) for x in mtz.make_miller_array()]
    cols = [np.array(mtz.column_with_label(lab), dtype=np.float64) for lab in labels]
    return hkl, cols


def gemmi_map(gemmi, gemmi_bin, tmp, name, hkl, amp, phase, grid):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup("P 21 21 21")
    mtz.set_cell_for_all(gemmi.UnitCell(45.65, 47.56, 77.61, 90, 90, 90))
    mtz.add_dataset("ref")
    mtz.add_column("F", "F")
    mtz.add_column("PHI", "P")
    mtz.set_data(np.column_stack([np.array(hkl, np.float32), np.array(amp, np.float32),
                                  np.array(phase, np.float32)]))
    mtz.write_to_file(f"{tmp}/{name}_ref.mtz")
    nx, ny, nz = grid
    subprocess.run([gemmi_bin, "sf2map", "-f", "F", "-p", "PHI", f"--grid={nx},{ny},{nz}",
                    "--exact", f"{tmp}/{name}_ref.mtz", f"{tmp}/{name}_ref.ccp4"], check=True,
                   capture_output=True)
    return read_ccp4(f"{tmp}/{name}_ref.ccp4")["map"]


def script(tmp, data):
    mtz = os.path.join(data, "mtz", "1cbs_map.mtz")
    second = os.path.join(data, "maps", "mixed", "mixed_second.mtz")

    def xmap(name, mapdef, read=""):
        return (f"XMAP\n{read}MAPDEF generated with {mapdef}\nPARAM type unweighted u 0 v -1\n"
                f"EXTENT unit\nGENERATE\nWRITE ccp4 file \"{tmp}/{name}.ccp4\"\n")

    read = f"READ refl mtz file \"{second}\" coid "
    return (
        f"XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 2.5 100\n"
        f"READ refl mtz file \"{mtz}\" coid FOBS=FP SIGF=SIGFP TEST=FREE MAP_COEFFA=FP "
        f"PHIB=PHWT\nXEND\n"
        f"XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXTAR\nTYPE LSF\nXEND\n"
        f"XFCC\nCALC\nWRIT REFL mtz file \"{tmp}/fc.mtz\" coid FC PHIC\nXEND\n"
        f"XMAP\nMAPDEF generated with amplitude calc phase calc\nPARAM type unweighted u 0 v -1\n"
        f"GENERATE\nWRITE refl mtz file \"{tmp}/kfc.mtz\" coid MAP_COEFFA=KFC MAP_COEFFP=PHKFC\n"
        f"XEND\n"
        + xmap("fo_model", "amplitude input phase calc") + "XEND\n"
        + xmap("fs_model", "amplitude input phase calc", read + "MAP_COEFFA=FS\n") + "XEND\n"
        + xmap("model_phib", "amplitude calc phase input", read + "MAP_COEFFP=PHIB\n")
        + f"WRITE refl mtz file \"{tmp}/model_phib.mtz\" coid MAP_COEFFA=F MAP_COEFFP=PHI\n"
        + "XEND\n"
        + xmap("model_phib2", "amplitude calc phase input", read + "PHIB=PHIB\n") + "XEND\n"
        + xmap("model_phwt", "amplitude calc phase input") + "XEND\n"
        + xmap("model_nophase", "amplitude calc phase input", read + "MAP_COEFFA=FS\n")
        + "XEND\n")


def main():
    tolvek_script, table, data = sys.argv[1], sys.argv[2], sys.argv[3]
    gemmi_bin = shutil.which("gemmi")
    if not gemmi_bin:
        print("gemmi not installed: skipped")
        return SKIP
    import gemmi

    with tempfile.TemporaryDirectory() as tmp:
        with open(f"{tmp}/mixed.tvk", "w") as f:
            f.write(script(tmp, data))
        r = subprocess.run([tolvek_script, "--model", table, f"{tmp}/mixed.tvk"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout[-4000:], r.stderr[-2000:])
            raise SystemExit(f"tolvek_script failed with status {r.returncode}")

        hkl, (phic,) = columns(gemmi, f"{tmp}/fc.mtz", "PHIC")
        khkl, (kfc,) = columns(gemmi, f"{tmp}/kfc.mtz", "KFC")
        src, (fp, phwt) = columns(gemmi, os.path.join(data, "mtz", "1cbs_map.mtz"), "FP", "PHWT")
        shkl, (fs, phib) = columns(gemmi, os.path.join(data, "maps", "mixed", "mixed_second.mtz"),
                                   "FS", "PHIB")
        fp_of = dict(zip(src, fp))
        phwt_of = dict(zip(src, phwt))
        phic_of = dict(zip(hkl, phic))
        kfc_of = dict(zip(khkl, kfc))
        fs_of = dict(zip(shkl, fs))
        if khkl != hkl:
            raise SystemExit("the XFCC and XMAP files hold different reflections")
        data_set = set(hkl)
        in_both = [x for x in shkl if x in data_set]
        print(f"{len(hkl)} reflections to 2.5 A; the second set holds {len(shkl)}, "
              f"{len(in_both)} of them in the data")

        ok = True
        # The coefficients kept after the map, in the data's order.
        chkl, (camp, cphase) = columns(gemmi, f"{tmp}/model_phib.mtz", "F", "PHI")
        phib_of = dict(zip(shkl, phib))
        want_amp = np.array([kfc_of[x] if x in phib_of else 0.0 for x in chkl])
        want_phase = np.array([phib_of.get(x, 0.0) for x in chkl])
        good = (chkl == hkl and np.allclose(camp, want_amp, rtol=1e-6, atol=0)
                and np.allclose(cphase, want_phase, rtol=0, atol=1e-3))
        print(f"model_phib coefficients: |k Fc| and PHIB on the {len(in_both)} shared "
              f"reflections, 0 on the other {len(chkl) - len(in_both)} "
              f"{'ok' if good else 'FAIL'}")
        ok = ok and good

        shared = [x for x in hkl if x in fs_of]
        refs = {
            "fo_model": (hkl, [fp_of[x] for x in hkl], [phic_of[x] for x in hkl]),
            "fs_model": (shared, [fs_of[x] for x in shared], [phic_of[x] for x in shared]),
            "model_phib": (in_both, [kfc_of[x] for x in in_both], [phib_of[x] for x in in_both]),
            "model_phwt": (hkl, [kfc_of[x] for x in hkl], [phwt_of[x] for x in hkl]),
        }
        refs["model_phib2"] = refs["model_phib"]
        refs["model_nophase"] = refs["model_phwt"]
        for name, (rh, ramp, rphase) in refs.items():
            ours = read_ccp4(f"{tmp}/{name}.ccp4")
            ref = gemmi_map(gemmi, gemmi_bin, tmp, name, rh, ramp, rphase, ours["grid"])
            ok = compare(f"{name} against gemmi sf2map ({len(rh)} coefficients)",
                         unit_rms(ours["map"]), unit_rms(ref), Limits) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
