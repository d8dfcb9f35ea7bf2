#!/usr/bin/python3
"""MTZ files as gemmi writes them, for the MTZ reader and builder's cases.

Run with /usr/bin/python3 from the repository root. Deterministic; the outputs
are committed so the tests do not need this script.

Outputs, under tests/data/reflections/:
- inf_ranges.mtz: the reflections of tests/data/mtz/1cbs_map.mtz to 4 A with
  FP SIGFP FREE FWT PHWT and a column EXTRA (type F) holding +inf and -inf,
  which gemmi puts in its COLUMN record as the range -Inf Inf; FP holds +inf
  on one reflection (0-based row 5), so FP's range is "... Inf" too.
- unmerged_45_batches.mtz: the reflections of 1cbs_map.mtz to 6 A laid out
  as unmerged data (M/ISYM of type Y, BATCH of type B, each reflection in one
  of batches 1 to 45) with 45 batch headers. gemmi's Python MTZ object cannot
  make batch headers, so they are put in the file as the format has them
  (MTZBATS, then per batch a BH record, a TITLE record, 29 integers and 156
  reals, a BHCH record); gemmi and cctbx must both count 45 of them.
- intensity_amplitude_cctbx.mtz: the intensities of
  tests/data/reflections/intensity_amplitude_cctbx.txt as IMEAN (type J) and
  SIGIMEAN (type Q), case n at (n+1, 0, 0), P 1, cell 20 A.
- phaser_ipm.mtz: tests/data/mtz/phaser_1.mtz's F(+) SIGF(+) F(-) SIGF(-)
  made intensities I(+) SIGI(+) I(-) SIGI(-) (types K and M: I = F^2,
  sigma(I) = 2 F sigma(F)), missing where F(-) is (the centric reflections).
- phaser_pairs_mean.ref: per reflection of phaser_1.mtz (h k l), the
  amplitude and sigma of cctbx's average of the Bijvoet mates F(+) and F(-)
  (miller.array.merge_equivalents of the non-anomalous array: the mean
  weighted by 1/sigma^2, sigma = 1/sqrt(sum 1/sigma^2), the one given when
  the other is missing; use_internal_variance=False, the sigma the two
  measurements' own sigmas give), then the same average of I(+) and I(-) of
  phaser_ipm.mtz made amplitudes, F = sqrt(I), sigma(F) = sigma(I)/(2F), in
  double precision.
- sigma_zero_pairs.mtz and sigma_zero_pairs.ref: Friedel pairs F(+) F(-)
  and I(+) I(-) (P 1, cell 20 A) whose sigmas are 0 or below on one side,
  on both or on neither, and per reflection (h k l) cctbx's average of each
  pair as for phaser_pairs_mean.ref: a side whose sigma is 0 or below weighs
  nothing, so the other side is the mean, and a pair whose sigmas are both 0
  or below gives 0 with sigma 0. The I columns are given as the intensities
  (not made amplitudes) in the reference.
- 1yjp_3A_free_low.mtz: the reflections of tests/data/model/1yjp_hkl.mtz to
  3 A (138) with FP SIGFP and a FreeR_flag column whose free flag (0) marks
  every fifth reflection of those with d above 3.4 A only: a free set with
  none in the highest resolution bins.
"""
import math
import os
import struct

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MTZ_1CBS = os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz")
MTZ_PHASER = os.path.join(ROOT, "tests", "data", "mtz", "phaser_1.mtz")
MTZ_1YJP = os.path.join(ROOT, "tests", "data", "model", "1yjp_hkl.mtz")
OUT = os.path.join(ROOT, "tests", "data", "reflections")


def new_mtz(src, dataset):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = src.spacegroup
    mtz.cell = src.cell
    mtz.add_dataset(dataset).wavelength = 1.0
    return mtz


def columns_of(src, labels, dmin):
    data = np.array(src, copy=False)
    have = src.column_labels()
    rows = data[src.make_d_array() >= dmin]
    return rows[:, 0:3], [rows[:, have.index(k)] for k in labels]


def inf_ranges():
    src = gemmi.read_mtz_file(MTZ_1CBS)
    keep = ["FP", "SIGFP", "FREE", "FWT", "PHWT"]
    hkl, cols = columns_of(src, keep, 4.0)
    mtz = new_mtz(src, "inf")
    for k in keep:
        mtz.add_column(k, src.column_with_label(k).type)
    mtz.add_column("EXTRA", "F")
    extra = np.full(len(hkl), 10.0)
    extra[2], extra[3] = np.inf, -np.inf
    cols[0] = cols[0].copy()
    cols[0][5] = np.inf
    mtz.set_data(np.column_stack([hkl] + cols + [extra]).astype(np.float32))
    mtz.history = ["infinite values in EXTRA and FP (tools/gen_mtz_read_cases.py)"]
    path = os.path.join(OUT, "inf_ranges.mtz")
    mtz.write_to_file(path)
    back = gemmi.read_mtz_file(path)
    assert np.isinf(back.column_with_label("EXTRA").max_value)


def with_batch_headers(data, n):
    """The MTZ file `data` with n batch headers added, NCOL's batch count set."""
    head = (struct.unpack("<i", data[4:8])[0] - 1) * 4
    recs = [data[o:o + 80] for o in range(head, len(data), 80)]
    out = []
    for r in recs:
        if r.startswith(b"NCOL"):
            w = r.split()
            r = (b"NCOL %8d %12d %8d" % (int(w[1]), int(w[2]), n)).ljust(80)
        if r.startswith(b"END "):
            # The BATCH record of the main header lists the batch numbers.
            for first in range(1, n + 1, 12):
                nums = b"".join(b" %5d" % k for k in range(first, min(first + 12, n + 1)))
                out.append((b"BATCH" + nums).ljust(80))
        if r.startswith(b"MTZENDOFHEADERS"):
            out.append(b"MTZBATS".ljust(80))
            for k in range(1, n + 1):
                out.append((b"BH %8d %7d %7d %7d" % (k, 185, 29, 156)).ljust(80))
                out.append((b"TITLE batch %d" % k).ljust(80))
                ints = [185, 29, 156] + [0] * 26
                ints[20] = 1  # the dataset the batch belongs to
                out.append(struct.pack("<29i", *ints) + struct.pack("<156f", *([0.0] * 156)))
                out.append(b"BHCH X    Y    Z".ljust(80))
        out.append(r)
    return data[:head] + b"".join(out)


def unmerged():
    src = gemmi.read_mtz_file(MTZ_1CBS)
    keep = ["FP", "SIGFP"]
    hkl, cols = columns_of(src, keep, 6.0)
    mtz = new_mtz(src, "unmerged")
    mtz.add_column("M/ISYM", "Y")
    mtz.add_column("BATCH", "B")
    for k in keep:
        mtz.add_column(k, src.column_with_label(k).type)
    n = len(hkl)
    isym = np.ones(n)
    batch = 1 + np.arange(n) % 45
    mtz.set_data(np.column_stack([hkl, isym, batch] + cols).astype(np.float32))
    mtz.history = ["unmerged layout of 1cbs_map.mtz to 6 A (tools/gen_mtz_read_cases.py)"]
    path = os.path.join(OUT, "unmerged_45_batches.mtz")
    mtz.write_to_file(path)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(with_batch_headers(data, 45))
    assert len(gemmi.read_mtz_file(path).batches) == 45
    import iotbx.mtz  # noqa: E402 (cctbx: the second count)
    assert iotbx.mtz.object(path).batches().size() == 45


def intensity_table():
    rows = []
    with open(os.path.join(OUT, "intensity_amplitude_cctbx.txt")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            rows.append([float(w) for w in line.split()[:2]])
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup("P 1")
    mtz.cell = gemmi.UnitCell(20, 20, 20, 90, 90, 90)
    mtz.add_dataset("cctbx").wavelength = 1.0
    mtz.add_column("IMEAN", "J")
    mtz.add_column("SIGIMEAN", "Q")
    data = [[n + 1, 0, 0, i, s] for n, (i, s) in enumerate(rows)]
    mtz.set_data(np.array(data, dtype=np.float32))
    mtz.history = ["intensity_amplitude_cctbx.txt as IMEAN SIGIMEAN (tools/gen_mtz_read_cases.py)"]
    mtz.write_to_file(os.path.join(OUT, "intensity_amplitude_cctbx.mtz"))


def bijvoet_average(path, labels):
    """cctbx's average of the Bijvoet mates of the pair `labels` of an MTZ
    file: {(h, k, l): (value, sigma)}, the reflection as the file indexes it."""
    from iotbx import mtz as iotbx_mtz
    arrays = iotbx_mtz.object(path).as_miller_arrays()
    pair = [a for a in arrays if a.info().labels == labels][0]
    merged = pair.as_non_anomalous_array().merge_equivalents(
        use_internal_variance=False).array()
    out = {}
    for h, v, s in zip(merged.indices(), merged.data(), merged.sigmas()):
        out[h] = (v, s)
        out[tuple(-x for x in h)] = (v, s)
    return out


def anomalous_pairs():
    src = gemmi.read_mtz_file(MTZ_PHASER)
    data = np.array(src, copy=False).astype(np.float64)
    have = src.column_labels()
    fp, sfp, fm, sfm = (data[:, have.index(k)] for k in ("F(+)", "SIGF(+)", "F(-)", "SIGF(-)"))
    ip, sip, im, sim = fp * fp, 2 * fp * sfp, fm * fm, 2 * fm * sfm
    mtz = new_mtz(src, "anomalous")
    for label, kind in (("I(+)", "K"), ("SIGI(+)", "M"), ("I(-)", "K"), ("SIGI(-)", "M")):
        mtz.add_column(label, kind)
    table = np.column_stack([data[:, 0:3], ip, sip, im, sim]).astype(np.float32)
    mtz.set_data(table)
    mtz.history = ["I(+) I(-) from F(+) F(-) of phaser_1.mtz (tools/gen_mtz_read_cases.py)"]
    mtz.write_to_file(os.path.join(OUT, "phaser_ipm.mtz"))

    f_mean = bijvoet_average(MTZ_PHASER, ["F(+)", "SIGF(+)", "F(-)", "SIGF(-)"])
    i_mean = bijvoet_average(os.path.join(OUT, "phaser_ipm.mtz"),
                             ["I(+)", "SIGI(+)", "I(-)", "SIGI(-)"])
    with open(os.path.join(OUT, "phaser_pairs_mean.ref"), "w") as f:
        f.write("# h k l F sigF (cctbx's average of F(+) F(-)) F sigF (cctbx's average of I(+)\n"
                "# I(-), made amplitudes); tools/gen_mtz_read_cases.py from phaser_1.mtz\n")
        for r in range(len(data)):
            h = tuple(int(x) for x in data[r, 0:3])
            fv, fs = f_mean[h]
            iv, isg = i_mean[h]
            fi = math.sqrt(iv) if iv > 0 else 0.0
            sfi = isg / (2 * fi) if iv > 0 else 0.0
            f.write("%d %d %d %.9g %.9g %.9g %.9g\n" % (h[0], h[1], h[2], fv, fs, fi, sfi))


def sigma_zero_pairs():
    # h, F(+), SIGF(+), F(-), SIGF(-), I(+), SIGI(+), I(-), SIGI(-)
    rows = [(1, 400, 0, 900, 9, 21, 0, 30, 0.15),
            (2, 400, 9, 900, 0, 30, 0.15, 21, 0),
            (3, 100, 0, 200, 0, 5, -1, 6, -1),
            (4, 30, 1, 40, 2, 10, 1, 20, 2),
            (5, 50, -2, 60, 3, 50, 3, 60, -2)]
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup("P 1")
    mtz.cell = gemmi.UnitCell(20, 20, 20, 90, 90, 90)
    mtz.add_dataset("pairs").wavelength = 1.0
    for label, kind in (("F(+)", "G"), ("SIGF(+)", "L"), ("F(-)", "G"), ("SIGF(-)", "L"),
                        ("I(+)", "K"), ("SIGI(+)", "M"), ("I(-)", "K"), ("SIGI(-)", "M")):
        mtz.add_column(label, kind)
    mtz.set_data(np.array([(h, 0, 0) + r[1:] for r in rows for h in [r[0]]],
                          dtype=np.float32))
    mtz.history = ["Friedel pairs with sigmas of 0 or below (tools/gen_mtz_read_cases.py)"]
    path = os.path.join(OUT, "sigma_zero_pairs.mtz")
    mtz.write_to_file(path)
    f_mean = bijvoet_average(path, ["F(+)", "SIGF(+)", "F(-)", "SIGF(-)"])
    i_mean = bijvoet_average(path, ["I(+)", "SIGI(+)", "I(-)", "SIGI(-)"])
    with open(os.path.join(OUT, "sigma_zero_pairs.ref"), "w") as f:
        f.write("# h k l F sigF I sigI: cctbx's average of F(+) F(-) and of I(+) I(-) of\n"
                "# sigma_zero_pairs.mtz; tools/gen_mtz_read_cases.py\n")
        for r in rows:
            h = (r[0], 0, 0)
            f.write("%d %d %d %.9g %.9g %.9g %.9g\n" % (h + f_mean[h] + i_mean[h]))


def free_low():
    src = gemmi.read_mtz_file(MTZ_1YJP)
    hkl, cols = columns_of(src, ["FP", "SIGFP"], 3.0)
    d = src.make_d_array()
    d = d[d >= 3.0]
    low = np.flatnonzero(d > 3.4)
    flag = np.ones(len(hkl))
    flag[low[::5]] = 0
    mtz = new_mtz(src, "free_low")
    mtz.add_column("FP", "F")
    mtz.add_column("SIGFP", "Q")
    mtz.add_column("FreeR_flag", "I")
    mtz.set_data(np.column_stack([hkl] + cols + [flag]).astype(np.float32))
    mtz.history = ["1yjp_hkl.mtz to 3 A, free flags at d above 3.4 A only (tools/gen_mtz_read_cases.py)"]
    mtz.write_to_file(os.path.join(OUT, "1yjp_3A_free_low.mtz"))
    assert len(hkl) == 138


def main():
    inf_ranges()
    unmerged()
    intensity_table()
    anomalous_pairs()
    sigma_zero_pairs()
    free_low()


if __name__ == "__main__":
    import sys
    if sys.argv[1:]:
        for name in sys.argv[1:]:
            globals()[name]()
    else:
        main()
