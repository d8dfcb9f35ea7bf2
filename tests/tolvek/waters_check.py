#!/usr/bin/python3
"""tolvek --waters on 1cbs, checked with gemmi (exit 77 when gemmi is absent).

Streams get PDB (the bytes a file gets), a descriptor opened on a .cif file
mmCIF, a descriptor opened for appending the waters after its file's lines. The model is 1cbs without its waters (written here with gemmi from
tests/data/pdb/1cbs.cif.gz), the data 1cbs_map.mtz. Each case runs tolvek on a
script that reads them, fits the scale and picks waters, then reads the
waters file with gemmi and compares it with the pick-up list the engine
printed: the count, each coordinate, names, chain, B and occupancy, one
residue per water, the cell and the space group. Cases where no file may be
written check that none is, temporary files included.

Usage: waters_check.py TOLVEK DATA_DIR WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

try:
    import gemmi
except ImportError:
    sys.exit(77)

CELL = (45.65, 47.56, 77.61, 90.0, 90.0, 90.0)


def script(data, model, xwat):
    return (
        "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
        f'READ refl mtz file "{data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n'
        f'XMOD\nREAD PDB FILE "{model}"\nXEND\n'
        "XMOL\nHYDR NO\nXEND\n"
        "XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
        "XTAR\nTYPE LSF\nXEND\n"
        "XOVE\nPARA bscale aniso mini newton\nXEND\n"
        f"{xwat}"
        "XTER\nXEND\n")


def printed_waters(out):
    """The last pick-up list of the log: "new placed waters:" on a line of its
    own, then one line "%4d %15.8f %15.8f %15.8f %10.4f" per water."""
    if "new placed waters:" not in out:
        return []
    lines = out.rsplit("new placed waters:", 1)[1].split("\n")
    if lines[0].strip():
        sys.exit("the pick-up list runs on after its heading: %r" % lines[0][:120])
    waters = []
    for line in lines[1:]:
        m = re.fullmatch(r"\s*(\d+)\s+(-?\d+\.\d+)\s+(-?\d+\.\d+)\s+(-?\d+\.\d+)"
                         r"\s+(-?\d+\.\d+)", line)
        if not m:
            break
        if int(m.group(1)) != len(waters) + 1:
            sys.exit("unexpected water list at %s" % m.group(1))
        waters.append(tuple(float(v) for v in m.group(2, 3, 4)))
    return waters


def run(tolvek, work, name, text, out_file, pass_fds=()):
    path = os.path.join(work, "run_" + name + ".tvk")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    # A run is a few seconds; one that waits on a stream for ever fails here.
    res = subprocess.run([tolvek, "--waters", out_file, path], capture_output=True, text=True,
                         errors="replace", pass_fds=pass_fds, timeout=300)
    if "Sanitizer" in res.stderr or "runtime error:" in res.stderr:
        print(res.stderr[-3000:])
        sys.exit("FAIL: a sanitizer report in the run of %s" % name)
    return res


def leftovers(work, out_file):
    base = os.path.basename(out_file)
    return [f for f in os.listdir(work) if f.startswith(base)]


def check_file(out_file, placed, resname, atom, chain, b, tol):
    errors = []
    st = gemmi.read_structure(out_file)
    if tuple(round(v, 3) for v in (st.cell.a, st.cell.b, st.cell.c, st.cell.alpha,
                                   st.cell.beta, st.cell.gamma)) != CELL:
        errors.append("cell %s" % st.cell)
    sg = st.find_spacegroup()
    if not sg or sg.number != 19:
        errors.append("space group %r" % st.spacegroup_hm)
    if len(st) != 1:
        errors.append("%d models" % len(st))
        return errors
    residues = [r for ch in st[0] for r in ch]
    atoms = [(ch, r, a) for ch in st[0] for r in ch for a in r]
    if len(atoms) != len(placed) or len(residues) != len(placed):
        errors.append("%d atoms in %d residues for %d placed waters" %
                      (len(atoms), len(residues), len(placed)))
        return errors
    for k, ((ch, r, a), p) in enumerate(zip(atoms, placed)):
        d = max(abs(a.pos.x - p[0]), abs(a.pos.y - p[1]), abs(a.pos.z - p[2]))
        what = "water %d" % (k + 1)
        if d > tol:
            errors.append("%s at %s, printed %s" % (what, a.pos, p))
        if (r.name, a.name, ch.name, a.element.name) != (resname, atom, chain, "O"):
            errors.append("%s named %s %s %s %s" % (what, r.name, a.name, ch.name, a.element.name))
        if abs(a.b_iso - b) > 1e-3 or abs(a.occ - 1.0) > 1e-6 or len(r) != 1:
            errors.append("%s B %g occupancy %g, %d atoms" % (what, a.b_iso, a.occ, len(r)))
        if r.seqid.num != k + 1:
            errors.append("%s numbered %s" % (what, r.seqid))
    return errors


def main():
    tolvek, data, work = sys.argv[1:4]
    work = fresh_work(work, "waters")
    st = gemmi.read_structure(os.path.join(data, "pdb", "1cbs.cif.gz"))
    st.remove_waters()
    model = os.path.join(work, "1cbs_nowat.pdb")
    st.write_pdb(model)
    failed = 0

    def report(name, errors):
        nonlocal failed
        print("%s %s" % ("ok  " if not errors else "FAIL", name))
        for e in errors[:10]:
            print("   ", e)
        failed += bool(errors)

    pick = "XWAT\nPARA NPEAK 150%s\nADD\nXEND\n"
    cases = [
        # name, extra PARA keys, file, residue, atom, chain, B, tolerance
        ("defaults to PDB", " THRE 3.0", "waters.pdb", "HOH", "O", "X", 20.0, 6e-4),
        ("own names to mmCIF", " CHID w RESN WATR ANAM OW BFAC 31.5", "waters.cif", "WATR", "OW",
         "w", 31.5, 1e-6),
    ]
    for name, keys, fname, resname, atom, chain, b, tol in cases:
        out_file = os.path.join(work, fname)
        res = run(tolvek, work, fname, script(data, model, pick % keys), out_file)
        placed = printed_waters(res.stdout)
        errors = []
        if res.returncode != 0:
            errors.append("status %d: %s %s" % (res.returncode, res.stdout[-1500:], res.stderr))
        elif len(placed) < 20:
            errors.append("only %d waters placed" % len(placed))
        else:
            errors += check_file(out_file, placed, resname, atom, chain, b, tol)
            if ("tolvek: %d waters written to %s" % (len(placed), out_file)) not in res.stdout:
                errors.append("no written line: %s" % res.stdout[-300:])
        if leftovers(work, fname) != [fname]:
            errors.append("files left: %s" % leftovers(work, fname))
        report("%s (%d waters)" % (name, len(placed)), errors)

    # Streams, which have no name to tell the format: PDB, the bytes of the
    # file of the first case (the same run), read by gemmi. Each is reached
    # through a link in the work folder: a pipe on a descriptor of the run, a
    # FIFO. A descriptor opened on a file whose name says mmCIF gets mmCIF.
    first = open(os.path.join(work, "waters.pdb"), "rb").read()
    for kind in ("pipe on /dev/fd/N", "FIFO"):
        got = []
        link = os.path.join(work, "stream")
        if os.path.lexists(link):
            os.remove(link)
        if kind == "FIFO":
            os.mkfifo(link)
            fds = ()
            reader = threading.Thread(
                target=lambda: got.append(open(link, "rb").read()), daemon=True)
        else:
            rfd, wfd = os.pipe()
            os.symlink("/dev/fd/%d" % wfd, link)
            fds = (wfd,)
            reader = threading.Thread(
                target=lambda: got.append(os.fdopen(rfd, "rb").read()), daemon=True)
        reader.start()
        try:
            res = run(tolvek, work, "stream", script(data, model, pick % " THRE 3.0"), link,
                      pass_fds=fds)
        finally:
            if fds:
                os.close(fds[0])
            elif reader.is_alive():
                # A run that stopped before opening the FIFO leaves its reader
                # waiting: a writer of our own lets it go.
                os.close(os.open(link, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(60)
        captured = os.path.join(work, "captured.pdb")
        with open(captured, "wb") as f:
            f.write(got[0] if got else b"")
        errors = []
        if res.returncode != 0:
            errors.append("status %d: %s %s" % (res.returncode, res.stdout[-500:], res.stderr))
        elif (got[0] if got else b"") != first:
            errors.append("%d bytes, not those of waters.pdb" % len(got[0] if got else b""))
        else:
            errors += check_file(captured, printed_waters(res.stdout), "HOH", "O", "X", 20.0,
                                 6e-4)
        report("--waters into a %s: PDB" % kind, errors)
        os.remove(link)
    out_file = os.path.join(work, "by_fd.cif")
    fd = os.open(out_file, os.O_WRONLY | os.O_CREAT, 0o644)
    link = os.path.join(work, "fd_on_cif")
    os.symlink("/dev/fd/%d" % fd, link)
    res = run(tolvek, work, "by_fd", script(data, model, pick % ""), link, pass_fds=(fd,))
    os.close(fd)
    errors = []
    if res.returncode != 0:
        errors.append("status %d: %s" % (res.returncode, res.stderr))
    else:
        errors += check_file(out_file, printed_waters(res.stdout), "HOH", "O", "X", 20.0, 1e-6)
        if not open(out_file).read().startswith("data_"):
            errors.append("not mmCIF")
    report("--waters into /dev/fd/N open on a .cif file: mmCIF", errors)
    os.remove(link)

    # A descriptor opened for appending (3>>acc.pdb): the waters go after the
    # file's earlier lines, into that file, which is not renamed over.
    out_file = os.path.join(work, "acc.pdb")
    with open(out_file, "wb") as f:
        f.write(b"REMARK earlier line\n")
    inode = os.stat(out_file).st_ino
    fd = os.open(out_file, os.O_WRONLY | os.O_APPEND)
    link = os.path.join(work, "fd_appending")
    os.symlink("/proc/self/fd/%d" % fd, link)
    try:
        res = run(tolvek, work, "appending", script(data, model, pick % " THRE 3.0"), link,
                  pass_fds=(fd,))
    finally:
        os.close(fd)
        os.remove(link)
    errors = []
    held = open(out_file, "rb").read()
    if res.returncode != 0:
        errors.append("status %d: %s" % (res.returncode, res.stderr))
    elif held != b"REMARK earlier line\n" + first:
        errors.append("the file holds %d bytes, not its line and those of waters.pdb" % len(held))
    if os.stat(out_file).st_ino != inode:
        errors.append("the file was replaced by another")
    report("--waters into a descriptor opened for appending: after the file's lines", errors)

    # Two ADDs in one run: the file holds the second one's waters.
    out_file = os.path.join(work, "second.cif")
    res = run(tolvek, work, "second", script(data, model, (pick % "") + (pick % " CHID Y")),
              out_file)
    errors = []
    if res.returncode != 0:
        errors.append("status %d" % res.returncode)
    else:
        errors += check_file(out_file, printed_waters(res.stdout), "HOH", "O", "Y", 20.0, 1e-6)
    report("the last of two ADDs", errors)

    # No file: no ADD (status 1); a residue name PDB cannot hold, a chain cut
    # inside a character (status 1); an ADD that places nothing writes the
    # cell only (status 0).
    refusals = [
        ("no XWAT ADD", "", "none.pdb", 1, "the script ran no XWAT ADD"),
        ("four-letter residue to PDB", pick % " RESN WATR", "long.pdb", 1,
         "the residue name WATR does not fit PDB's three columns"),
        # XWAT keeps the first byte of the two of é: not text in any format.
        ("chain cut inside a character", pick % " CHID é", "cut.pdb", 1,
         "(XWAT CHID) ends inside a character"),
    ]
    for name, xwat, fname, status, says in refusals:
        out_file = os.path.join(work, fname)
        res = run(tolvek, work, fname, script(data, model, xwat), out_file)
        errors = []
        if res.returncode != status or says not in res.stderr:
            errors.append("status %d, stderr %r" % (res.returncode, res.stderr))
        if "(no file written)" not in res.stderr or leftovers(work, fname):
            errors.append("files left: %s" % leftovers(work, fname))
        report(name, errors)

    out_file = os.path.join(work, "empty.pdb")
    res = run(tolvek, work, "empty", script(data, model, pick % " THRE 1000"), out_file)
    errors = []
    if res.returncode != 0 or "placed no waters" not in res.stderr:
        errors.append("status %d, stderr %r" % (res.returncode, res.stderr))
    else:
        st = gemmi.read_structure(out_file)
        if st.cell.a != 45.65 or st.spacegroup_hm != "P 21 21 21" or (len(st) and
                                                                      st[0].count_atom_sites()):
            errors.append("cell %s, space group %r" % (st.cell, st.spacegroup_hm))
    report("an ADD that places no water", errors)

    print("%d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
