#!/usr/bin/python3
"""Every writer of tolvek and tolvekmap into the places a user names, run as
a user runs them.

  outputs_check.py TOLVEK TOLVEKMAP DATA_DIR WORK_DIR

The writers: the reflection files of XCRY WRITE (MTZ, mmCIF, CNS, scalepack,
HKL, d*TREK), the maps of XMAP WRITE (CCP4, CNS formatted, XYZ listing) and
tolvekmap's CCP4 map, all from 1cbs_map.mtz (scalepack from phaser_1.mtz,
whose intensities fit its fields). Each is first written to a plain
file (the reference), then, one run each, to:
  - a FIFO whose reader gets the whole file: the reference byte for byte (the
    map's header included, which the writer finishes last), and for the MTZ
    mmCIF and CCP4 files gemmi reads what the reader captured (an mmCIF block
    is named after its file: the names aside);
  - a pipe named as /dev/fd/N (a shell's process substitution): the same;
  - descriptors of the run (/proc/self/fd/N): one opened for appending on a
    file (3>>acc) gets the whole file after the file's earlier lines, the
    same file (its inode and mode) kept; one open for reading only on a file
    of mode 444 (3<ro) is refused (exit 1) saying so, the file as it was;
    one open on a removed file writes into it, and nothing appears in the
    folder under its old name;
  - /proc/self/fd/1 (what /dev/stdout leads to) when standard output is the
    pipe that carries the log: refused
    before the first byte (exit 1) with a message that names a regular file
    as the remedy, and no byte of the file in the log;
  - a path in a folder that does not exist: exit 1 with the system's reason
    and the missing folder named, in the log and on standard error;
  - a file under a file-size limit (ulimit -f, 100 KB, or 16 KB for the smaller
    scalepack file): exit 1 (no death by
    SIGXFSZ) with the system's reason, the old file kept as it was and no
    NAME.partXXXXXX left beside it;
  - a folder without write permission (skipped as root, who may write it).
The readers of the same formats name the system's reason for a file in a
folder that does not exist. Streams are reached through links in the work
folder (never a system path by its own name), so that a fault of the output
code can harm that folder only; every run and every reader has a time limit of
its own, so that a stream that is never closed fails the check in minutes.
"""
import os
import re
import resource
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

try:
    import gemmi
except ImportError:
    gemmi = None

CRYSTAL = "SPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
MAP_ARGS = ["P 21 21 21", "45.65", "47.56", "77.61", "90", "90", "90", "1.8", "8.0"]
LIMIT = 100 * 1024
RUN_SECONDS = 60  # one writer's run takes seconds


def refl_script(mtz, fmt, coids, crystal=CRYSTAL, phase="PHWT"):
    return lambda out: (
        "XCRY\n" + crystal +
        f'READ refl mtz file "{mtz}" coid FOBS=FP SIGF=SIGFP PHIB={phase} FOM=FOM\n'
        f'WRIT refl {fmt} file "{out}" coid {coids}\nXEND\n')


def map_script(mtz, write):
    return lambda out: (
        "XCRY\n" + CRYSTAL.replace("RESO 1.8 100", "RESO 1.8 8.0") +
        f'READ refl mtz file "{mtz}" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\nXEND\n'
        "XGRID\nfrac 0.33\nXEND\nXFFT\nmemory 400\nXEND\n"
        "XMAP\nmapdef generated with amplitude input phase input\n"
        "param type unweighted u 1 v 0 scale yes cushion 4.0\nextent unit\ngenerate\n"
        f'{write} file "{out}"\nXEND\n')


class Writer:
    def __init__(self, name, kind, tolvek=None, script=None, tolvekmap=None, mtz=None,
                 limit=LIMIT):
        # kind: "mtz", "ccp4", "cif" (gemmi reads them) or "text"
        self.name, self.kind, self.limit = name, kind, limit
        self.tolvek, self.script, self.tolvekmap, self.mtz = tolvek, script, tolvekmap, mtz

    def run(self, out, stdout=subprocess.PIPE, pass_fds=(), limit=None):
        if self.script:
            cmd, inp = [self.tolvek, "-"], self.script(out).encode()
        else:
            cmd, inp = [self.tolvekmap] + MAP_ARGS + [self.mtz, "FWT", "PHWT", "", out], b""

        def limited():
            if limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        p = subprocess.run(cmd, input=inp, stdout=stdout, stderr=subprocess.PIPE,
                           pass_fds=pass_fds, preexec_fn=limited, timeout=RUN_SECONDS)
        out_text = p.stdout.decode("utf-8", "replace") if p.stdout is not None else ""
        return p.returncode, out_text, p.stderr.decode("utf-8", "replace")


def drain(fd, into):
    with os.fdopen(fd, "rb") as f:
        into.append(f.read())


def same_file(kind, a, b):
    """Byte for byte; an mmCIF file's block is named after the file."""
    if kind == "cif":
        a, b = (re.sub(rb"^(data_|_\w+\.entry_id ).*$", rb"\1X", x, flags=re.M) for x in (a, b))
    return a == b


def gemmi_reads(kind, path):
    """What gemmi makes of the file, or None when it cannot read it."""
    if gemmi is None or kind == "text":
        return "not checked"
    try:
        if kind == "cif":
            return "%d reflections" % len(gemmi.cif.read(path).sole_block().find_values(
                "_refln.index_h"))
        if kind == "mtz":
            m = gemmi.read_mtz_file(path)
            return "%d reflections, columns %s" % (m.nreflections,
                                                    " ".join(c.label for c in m.columns))
        g = gemmi.read_ccp4_map(path).grid
        return "grid %d %d %d" % (g.nu, g.nv, g.nw)
    except Exception:  # noqa: BLE001 (any failure is the finding)
        return None


def main():
    tolvek, tolvekmap, data, work = sys.argv[1:5]
    work = fresh_work(work, "outputs")
    mtz = os.path.join(data, "mtz", "1cbs_map.mtz")
    writers = [
        Writer("MTZ", "mtz", tolvek, refl_script(mtz, "mtz", "FOBS SIGF")),
        Writer("mmCIF", "cif", tolvek, refl_script(mtz, "cif", "FOBS SIGF")),
        Writer("CNS", "text", tolvek, refl_script(mtz, "cns", "FOBS SIGF")),
        # 1cbs's intensities do not fit scalepack's fields: smaller data, a lower limit.
        Writer("scalepack", "text", tolvek, refl_script(
            os.path.join(data, "mtz", "phaser_1.mtz"), "sca", "FOBS SIGF",
            "SPGN P 1 21 1\nCELL 25 25 25 90 100 90\nRESO 2.5 100\n", "PHIB"), limit=16384),
        Writer("HKL", "text", tolvek, refl_script(mtz, "hkl", "FOBS SIGF PHIB FOM")),
        Writer("d*TREK", "text", tolvek, refl_script(mtz, "dtrek", "FOBS SIGF")),
        Writer("CCP4 map", "ccp4", tolvek, map_script(mtz, "write ccp4")),
        Writer("CNS map", "text", tolvek, map_script(mtz, "write cns form")),
        Writer("XYZ map", "text", tolvek, map_script(mtz, "write xyz")),
        Writer("tolvekmap", "ccp4", tolvekmap=tolvekmap, mtz=mtz),
    ]
    bad = []
    for i, w in enumerate(writers):
        d = os.path.join(work, "w%d" % i)
        os.makedirs(d)

        def check(case, ok, say):
            print("%-10s %-12s %s" % (w.name, case, say if ok else "FAIL: " + say))
            if not ok:
                bad.append("%s, %s: %s" % (w.name, case, say))

        # The reference: a plain file.
        ref_path = os.path.join(d, "ref.out")
        status, log, err = w.run(ref_path)
        if status != 0 or not os.path.exists(ref_path):
            check("file", False, "status %d writing a plain file: %s" % (status, log[-500:]))
            continue
        ref = open(ref_path, "rb").read()
        check("file", True, "%d bytes, gemmi: %s" % (len(ref), gemmi_reads(w.kind, ref_path)))

        # A FIFO and a pipe named /dev/fd/N: the reader gets the whole file.
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        for case in ("FIFO", "/dev/fd/N"):
            got = []
            if case == "FIFO":
                reader = threading.Thread(target=lambda: drain(os.open(fifo, os.O_RDONLY), got),
                                          daemon=True)
                reader.start()
                status, log, err = w.run(fifo)
            else:
                rfd, wfd = os.pipe()
                reader = threading.Thread(target=drain, args=(rfd, got), daemon=True)
                reader.start()
                link = os.path.join(d, "fd_link")
                os.symlink("/dev/fd/%d" % wfd, link)
                try:
                    status, log, err = w.run(link, pass_fds=(wfd,))
                finally:
                    os.close(wfd)
                    os.remove(link)
            if case == "FIFO":
                # A run that stopped before opening the FIFO leaves its reader
                # waiting: a writer of our own lets it go.
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            reader.join(120)
            data_in = got[0] if got else b""
            captured = os.path.join(d, "captured")
            with open(captured, "wb") as f:
                f.write(data_in)
            reads = gemmi_reads(w.kind, captured)
            same = same_file(w.kind, data_in, ref)
            check(case, status == 0 and same and reads is not None,
                  "status %d, %d bytes (%s the plain file's), gemmi: %s%s"
                  % (status, len(data_in), "the same as" if same else "NOT",
                     reads, "" if status == 0 else " " + (err or log)[-300:]))

        # Descriptors of the run, each reached through a link to
        # /proc/self/fd/N: written into as the shell opened them, never
        # renamed over the file they are open on.
        for case in ("3>>acc", "3<ro", "removed"):
            target = os.path.join(d, "fd_file")
            with open(target, "wb") as f:
                f.write(b"earlier lines\n")
            if case == "3<ro":
                os.chmod(target, 0o444)
            fd = os.open(target, {"3>>acc": os.O_WRONLY | os.O_APPEND,
                                  "3<ro": os.O_RDONLY, "removed": os.O_RDWR | os.O_APPEND}[case])
            before = os.stat(target)
            if case == "removed":
                os.remove(target)
            link = os.path.join(d, "fd_link")
            os.symlink("/proc/self/fd/%d" % fd, link)
            try:
                status, log, err = w.run(link, pass_fds=(fd,))
                if case == "removed":
                    os.lseek(fd, 0, os.SEEK_SET)
                    held = b"".join(iter(lambda: os.read(fd, 1 << 20), b""))
            finally:
                os.close(fd)
                os.remove(link)
            names = sorted(os.listdir(d))
            if case == "removed":
                got = same_file(w.kind, held, b"earlier lines\n" + ref)
                ok = status == 0 and got and "fd_file" not in names \
                    and not any("deleted" in n for n in names)
                say = "status %d, the removed file %s, folder %s" % (
                    status, "got the file" if got else "did NOT get the file", " ".join(names))
            else:
                now = os.stat(target)
                held = open(target, "rb").read()
                same = now.st_ino == before.st_ino and now.st_mode == before.st_mode
                if case == "3>>acc":
                    ok = status == 0 and same and same_file(w.kind, held,
                                                            b"earlier lines\n" + ref)
                else:
                    said = "descriptor %d is open for reading only" % fd
                    ok = status == 1 and same and held == b"earlier lines\n" and said in log \
                        and said in err
                say = "status %d, %d bytes, %s file, mode %o, %s" % (
                    status, len(held), "the same" if same else "ANOTHER", now.st_mode & 0o777,
                    (err.strip().splitlines() or ["nothing said"])[-1][:150])
                os.chmod(target, 0o644)
                os.remove(target)
            check(case, ok, say)

        # Standard output, the log's pipe: refused before the first byte.
        log_link = os.path.join(d, "stdout")
        os.symlink("/proc/self/fd/1", log_link)
        status, log, err = w.run(log_link)
        said = "Name a regular file" in log and "Name a regular file" in err
        clean = ref[:64] not in log.encode("utf-8", "replace")
        check("stdout", status == 1 and said and clean and os.path.islink(log_link),
              "status %d, %s" % (status, (err.strip().splitlines() or ["nothing said"])[0][:150]))

        # A folder that does not exist: the system's reason and the folder;
        # tolvekmap finds it before it reads anything.
        lost = os.path.join(d, "nodir", "o.out")
        status, log, err = w.run(lost)
        why = "No such file or directory (there is no folder %s)" % os.path.dirname(lost)
        if w.name == "tolvekmap":
            why = "there is no folder %s; nothing was read or computed" % os.path.dirname(lost)
        check("no folder", status == 1 and why in log and why in err,
              "status %d, %s" % (status, err.strip()[:200] or "nothing on standard error"))

        # A file-size limit: the write fails with its reason, nothing is left
        # beside the old file, which stays as it was.
        old = os.path.join(d, "old.out")
        with open(old, "w") as f:
            f.write("old\n")
        status, log, err = w.run(old, limit=w.limit)
        left = sorted(n for n in os.listdir(d) if n.startswith("old.out"))
        kept = open(old).read() == "old\n"
        check("ulimit -f", status == 1 and "File too large" in log and left == ["old.out"]
              and kept, "status %d, left %s, old file %s, %s"
              % (status, left, "kept" if kept else "CHANGED",
                 (err.strip().splitlines() or ["nothing said"])[-1][:150]))

        # A folder without write permission (root may write any folder).
        if os.geteuid() != 0:
            ro = os.path.join(d, "ro")
            os.makedirs(ro)
            os.chmod(ro, 0o555)
            status, log, err = w.run(os.path.join(ro, "o.out"))
            check("read-only", status == 1 and "Permission denied" in log,
                  "status %d, %s" % (status, err.strip()[:200]))
            os.chmod(ro, 0o755)

    # The readers: a file in a folder that does not exist.
    lost = os.path.join(work, "nodir", "in.x")
    why = "No such file or directory (there is no folder %s)" % os.path.dirname(lost)
    for fmt in ("mtz", "cif", "cns", "sca", "hkl", "dtrek"):
        p = subprocess.run([tolvek, "-"], input=("XCRY\n" + CRYSTAL +
                           f'READ refl {fmt} file "{lost}" coid FOBS SIGF\nXEND\n').encode(),
                           capture_output=True)
        log = p.stdout.decode("utf-8", "replace")
        ok = p.returncode == 1 and why in log
        print("read %-6s %s" % (fmt, "names the reason" if ok else "FAIL: " + log[-300:]))
        if not ok:
            bad.append("the %s reader does not name the reason" % fmt)

    if bad:
        print("\n".join(["FAILED:"] + bad))
        sys.exit(1)
    print("all writers and readers behave")


if __name__ == "__main__":
    main()
