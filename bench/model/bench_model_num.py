#!/usr/bin/python3
"""XMOD READ of mmCIF atom sites whose model number is written quoted ('1')
against the same file with 1, at 7,000, 14,000 and 28,000 atoms (one chain of
alanine CA atoms): CPU time (user + system) of `tolvek` running only the read,
medians over alternating runs. A quoted model number once made every atom a
chain part of its own, merged in time growing with the square of the count.
With --before, a second tolvek (an older build) runs alternately beside it.

Usage: bench_model_num.py TOLVEK [--before TOLVEK] [--runs N] [--work DIR]
"""
import argparse
import os
import resource
import statistics
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEAD = ("data_bench\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
        "_atom_site.label_atom_id\n_atom_site.label_alt_id\n_atom_site.label_comp_id\n"
        "_atom_site.label_asym_id\n_atom_site.label_seq_id\n_atom_site.Cartn_x\n"
        "_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.occupancy\n"
        "_atom_site.B_iso_or_equiv\n_atom_site.auth_seq_id\n_atom_site.auth_asym_id\n"
        "_atom_site.pdbx_PDB_model_num\n")


def write_cif(path, atoms, model):
    with open(path, "w") as f:
        f.write(HEAD)
        for i in range(1, atoms + 1):
            resi = 1 + (i - 1) // 8
            f.write("ATOM %d C CA . ALA A %d %.3f %.3f %.3f 1.00 20.00 %d A %s\n"
                    % (i, resi, (i % 40) * 1.5, (i // 40 % 40) * 1.5, (i // 1600) * 1.5, resi,
                       model))


def cpu_seconds(tolvek, job):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([tolvek, job], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL,
                   env=dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data")))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tolvek")
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="bench_model_num_")
    os.makedirs(work, exist_ok=True)
    programs = [("after", a.tolvek)] + ([("before", a.before)] if a.before else [])
    print("load: " + open("/proc/loadavg").read().split()[0])
    for atoms in (7000, 14000, 28000):
        for label, model in (("quoted", "'1'"), ("plain", "1")):
            cif = os.path.join(work, "m%d_%s.cif" % (atoms, label))
            job = cif + ".tvk"
            write_cif(cif, atoms, model)
            with open(job, "w") as f:
                f.write('XMOD\nREAD PDB FILE "%s"\nXEND\n' % cif)
            times = {name: [] for name, _ in programs}
            for _ in range(a.runs):
                for name, exe in programs:
                    times[name].append(cpu_seconds(exe, job))
            row = "  ".join("%s %.3f s" % (name, statistics.median(t)) for name, t in times.items())
            print("%6d atoms, model number %-6s %s" % (atoms, label, row))
    print("load: " + open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
