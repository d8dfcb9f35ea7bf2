#!/usr/bin/python3
"""One real-space evaluation (value and gradient) on 1cbs for a 10- and a
100-residue box, first call (box build) and later calls, beside
python3-cctbx's maptbx.real_space_target_simple with
real_space_gradients_simple on the same atoms and the same map (cctbx's
synthesis of the same FC/PHIC at the same grid fraction) as a yardstick: a
simpler target (map values interpolated at the atom sites, gradients by
finite differences of the interpolation), not the same computation.

Usage: realspace_bench.py BUILD_DIR [--runs N]
"""
import argparse
import json
import os
import statistics
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")


def engine(build, nres, runs):
    exe = os.path.join(build, "tests", "engine", "realspace_bench")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    out = subprocess.run([exe, os.path.join(DATA, "model", "1cbs.table"),
                          os.path.join(DATA, "realspace", "1cbs_fc.mtz"),
                          os.path.join(DATA, "realspace", "1cbs_residues.txt"), str(nres),
                          str(runs)], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stderr.strip().splitlines()[-1])


def residue_atoms(nres):
    with open(os.path.join(DATA, "realspace", "1cbs_residues.txt")) as f:
        rows = [tuple(map(int, l.split()[:2])) for l in f if not l.startswith("#")]
    first, n = rows[nres - 1]
    return first + n


def cctbx_yardstick(natoms, runs):
    import iotbx.mtz
    import iotbx.pdb
    from cctbx import maptbx
    from scitbx.array_family import flex

    pdb = iotbx.pdb.input(os.path.join(DATA, "pdb", "1cbs.cif.gz"))
    xrs = pdb.xray_structure_simple()
    mtz = iotbx.mtz.object(os.path.join(DATA, "realspace", "1cbs_fc.mtz"))
    fc = [a for a in mtz.as_miller_arrays() if a.is_complex_array()][0]
    t0 = time.perf_counter()
    fft_map = fc.fft_map(resolution_factor=0.33)
    fft_map.apply_volume_scaling()
    m = fft_map.real_map_unpadded()
    t_map = time.perf_counter() - t0
    sites = xrs.sites_cart()
    sel = flex.bool(sites.size(), False)
    for i in range(natoms):
        sel[i] = True
    times = []
    for _ in range(runs):
        t1 = time.perf_counter()
        v = maptbx.real_space_target_simple(unit_cell=xrs.unit_cell(), density_map=m,
                                            sites_cart=sites, selection=sel)
        g = maptbx.real_space_gradients_simple(unit_cell=xrs.unit_cell(), density_map=m,
                                               sites_cart=sites, delta=0.25, selection=sel)
        times.append(time.perf_counter() - t1)
    return {"atoms": natoms, "map_s": t_map, "median_s": statistics.median(times),
            "min_s": min(times), "value": v, "grid": list(m.focus()), "ngrad": g.size()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=20)
    a = ap.parse_args()
    for nres in (10, 100):
        ours = engine(a.build, nres, a.runs)
        peer = cctbx_yardstick(residue_atoms(nres), a.runs)
        print(json.dumps({"residues": nres, "engine": ours, "cctbx_simple": peer,
                          "later_over_cctbx": ours["later_median_s"] / peer["median_s"]}))


if __name__ == "__main__":
    main()
