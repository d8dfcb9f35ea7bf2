#!/usr/bin/python3
"""Mutation fuzzer for the project's file, script and argument readers.

Runs every reader on mutated copies of the shipped fixtures (tests/data, the
engine's section scripts, tessant's example) under the sanitizer build and
reports, per reader, the cases run and the faults found. The model_* readers
are one campaign per model section (XFOR XMOD XMOL XPAR XCUT XBUL XFCC XTAR
XOVE XWIL XMLF XRFA, model maps of XMAP, XFOF, XWAT, XOMI) on a model handed
over as the host does (tolvek_script --model TABLE), with the section's
numbers made NaN, infinite, huge, negative or zero, plus model_table (hostile
atoms); model_file reads corrupted PDB and mmCIF files through XMOD READ.
Select them all with --readers model (a prefix matches every reader it
starts). The tolvek_* readers run the tolvek program itself: model files
(PDB, mmCIF, gzipped and damaged gzip) whose atom, anisotropic-atom and
chain counts must be gemmi's for the same bytes; scripts run from a file and
again from standard input, which must print the same; and the waters file of
--waters with hostile names and cells, read back with gemmi (count,
coordinates against the printed list, names, cell).

The out_* campaigns look at what the writers make: out_kind writes through
every writer (tolvek's WRITE in each reflection format, tolvekmap's map, the
--waters file) to a FIFO, a copy of the null device (a FIFO where mknod is
not permitted), symbolic links (absolute, relative, dangling, to a FIFO, a
loop) and the running script, and checks that each stays what it was;
out_precision writes 1cbs amplitudes scaled by 1 to 1e-6 through every text
writer and reads them back with gemmi or cctbx (tests/engine/reflections/
text_read_check.py); out_labels writes MTZ files whose labels may collide
(equal labels, which must be refused; labels that differ in case only are
two labels, written and read back as such); out_numbers puts tokens that are no
decimal numbers (0x10, infinity, nan(0x1), ...) in CNS, mmCIF and scalepack
values and in script keys, and the report lists how each ended.

Every repository path a case's script names is turned into a copy in the
case folder before the run, so a mutated WRITE can never overwrite a file of
the repository. Faults:

  sanitizer   an AddressSanitizer / UndefinedBehaviorSanitizer report
  leak        a LeakSanitizer report
  signal      the process died of a signal (abort, segfault, ...)
  status      an exit status the program does not document (0 and 1; tolvekmap 2,
              tessant 255 too)
  exception   a Python exception other than FileNotFoundError (varnosk)
  hang        the case ran past its time limit
  memory      the case's resident memory passed its limit
  wrong       a run that ended well gave a result an independent reader
              contradicts (see the tolvek_* readers), or read a number by
              its head: a run of an MTZ, text reflection or model-table case
              that ended well must have met every number it reads (the MTZ
              header's counts, cells and IDs, each value of a reflection row,
              each field of an atom line) as a whole number, a missing mark
              or NaN/infinity written out
  replaced    (out_kind) a FIFO, device or link given as the output is no longer
              one, a link's target was not written, or the script was replaced
  lost        (out_precision) a value read back differs from the one written by
              more than the format's digits allow, or a reflection is missing
  partial     a failed run left an output file (or an unrenamed temporary); for
              tessant, which writes each block's files as the block ends, this
              includes files of blocks that finished before a later error: look
              at the block the run stopped in before calling it a fault

Each distinct fault (kind + first project frame or message line) is saved once
under the findings folder with its input, the command and the output, and a
repro.sh that runs it again. reached.txt in that folder lists, per reader, the
kinds of warning and stop the cases reached and how many cases reached each,
to show that the shapes reach the code they are meant for.

Standard library only.  Usage (from anywhere):

  /usr/bin/python3 tools/fuzz.py [--cases N] [--readers mtz,cns,...] [--jobs 3]
      [--build build-asan] [--out /work/fuzz-findings] [--seed S] [--list]

Not part of CI.  To add a reader, write a function that returns a Reader
(seed inputs, a mutator, and a function that turns one mutated input into a
command in a case folder) and list it in READERS at the bottom.
"""

import argparse
import concurrent.futures
import gzip
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data")
PYTHON = "/usr/bin/python3"

# ----------------------------------------------------------------- mutations

INTERESTING_INTS = [0, 1, -1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                    0x7FFFFFFF, -0x80000000, 0xFFFFFFFF, 1 << 20, 1 << 28]
INTERESTING_WORDS = [
    "0", "-1", "1", "-0", "2147483647", "-2147483648", "2147483648", "99999999999999999999",
    "1e38", "-1e38", "1e309", "nan", "NaN", "inf", "-inf", "0.0", "1e-320", "", " ",
    "0x10", "+", "-", ".", "=", '"', "''", "#", "!", "&", "\t", "A" * 300, "9" * 80,
]


def mutate_bytes(data, rng):
    """A few random byte-level changes: flips, interesting values, cuts, copies."""
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3, 5])):
        op = rng.randrange(9)
        n = len(b)
        if n == 0:
            b += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
            continue
        i = rng.randrange(n)
        if op == 0:  # bit flip
            b[i] ^= 1 << rng.randrange(8)
        elif op == 1:  # random byte
            b[i] = rng.randrange(256)
        elif op == 2:  # interesting 32-bit word, either byte order
            v = rng.choice(INTERESTING_INTS) & 0xFFFFFFFF
            i &= ~3
            word = v.to_bytes(4, rng.choice(["little", "big"]))
            b[i:i + 4] = word
        elif op == 3:  # truncate
            del b[rng.randrange(n):]
        elif op == 4:  # delete a run
            del b[i:i + rng.randrange(1, 64)]
        elif op == 5:  # insert random bytes
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 32)))
        elif op == 6:  # duplicate a chunk
            j = rng.randrange(n)
            b[j:j] = b[i:i + rng.randrange(1, 256)]
        elif op == 7:  # interesting 32-bit float
            import struct
            f = rng.choice([0.0, -1.0, 1e38, -1e38, float("nan"), float("inf"), 1e-40, 3e9])
            i &= ~3
            b[i:i + 4] = struct.pack(rng.choice(["<f", ">f"]), f)
        else:  # zero a run
            k = rng.randrange(1, 64)
            b[i:i + k] = bytes(len(b[i:i + k]))
    return bytes(b)


TOKEN = re.compile(rb"[-+]?(?:\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+)|[A-Za-z_][A-Za-z_0-9*]*|\S")


# Symmetry operator terms: an axis with its translation after it, to be
# written the other way round ("y+1/2" as "1/2+y", and back).
OPERATOR_TERM = re.compile(rb"([-+]?)([xyzXYZ])([-+])(\d+/\d+|\d*\.\d+)")
OPERATOR_TERM_BACK = re.compile(rb"([-+]?)(\d+/\d+|\d*\.\d+)([-+])([xyzXYZ])")
# What follows a number in a token that is none ("12O.5", "8,432", "1.5abc").
TOKEN_TAILS = [b"abc", b"O", b",432", b".7", b"e", b"(3)", b"-", b"x"]


def mutate_shape(data, rng):
    """The shapes that readers once read by their head or passed by: a token
    quoted or made `?`/`.` (mmCIF), trailing junk after a number, a byte-order
    mark before the text, operator terms in the other order."""
    op = rng.randrange(7)
    if op == 3:
        return b"\xef\xbb\xbf" + data
    if op == 5:
        # A value of one column of one row of an mmCIF loop: every column of
        # the atom and reflection loops meets each shape, not only the few
        # that a random token lands on.
        changed = mutate_cif_loop(data, rng)
        if changed is not None:
            return changed
        op = rng.randrange(3)
    if op == 6:
        changed = rewrite_operator_lines(data, rng)
        if changed != data:
            return changed
        op = rng.randrange(3)
    if op == 4:
        swapped = OPERATOR_TERM.sub(lambda m: m.group(1) and (m.group(3) + m.group(4) + m.group(1)
                                                              + m.group(2)) or
                                    (m.group(4) + b"+" + m.group(2) if m.group(3) == b"+" else
                                     b"-" + m.group(4) + b"+" + m.group(2)), data)
        if swapped != data:
            return swapped
        return OPERATOR_TERM_BACK.sub(lambda m: m.group(3) + m.group(4) + m.group(1) + m.group(2)
                                      if m.group(1) else m.group(4) + b"+" + m.group(2), data)
    toks = [m for m in TOKEN.finditer(data)]
    if not toks:
        return data
    for _ in range(rng.choice([1, 1, 2, 5, 50])):
        t = rng.choice(toks)
        tok = data[t.start():t.end()]
        if op == 0:
            new = rng.choice([b"'%s'", b'"%s"']) % tok
        elif op == 1:
            new = rng.choice([b"?", b"."])
        else:
            new = tok + rng.choice(TOKEN_TAILS)
        if len(new) == len(tok):
            data = data[:t.start()] + new + data[t.end():]
        else:
            # Later matches shift: change one token per pass.
            return data[:t.start()] + new + data[t.end():]
    return data


# Shapes of a value in an mmCIF loop: quoted (with blanks inside the quotes
# too), unknown, inapplicable, a number with junk behind it.
LOOP_SHAPES = [b"'%s'", b'"%s"', b"?", b".", b"'?'", b"%sabc", b"%sO", b"%s(3)", b"' %s'",
               b"%s,5", b"+%s", b"-%s"]
CIF_VALUE = re.compile(rb"'[^'\n]*'|\"[^\"\n]*\"|\S+")


def cif_loops(data):
    """The loops of an mmCIF text: (item names, value spans) each, the spans
    (start, end) byte offsets of the values in file order."""
    loops, pos, lines = [], 0, data.split(b"\n")
    i = 0
    offsets = []
    for line in lines:
        offsets.append(pos)
        pos += len(line) + 1
    while i < len(lines):
        if lines[i].strip().lower() != b"loop_":
            i += 1
            continue
        i += 1
        items = []
        while i < len(lines) and lines[i].lstrip().startswith(b"_"):
            items.append(lines[i].split()[0] if lines[i].split() else b"")
            i += 1
        spans = []
        while i < len(lines):
            s = lines[i].lstrip()
            if s.startswith((b"_", b"loop_", b"data_", b"#", b";")):
                break
            spans += [(offsets[i] + m.start(), offsets[i] + m.end())
                      for m in CIF_VALUE.finditer(lines[i])]
            i += 1
        if items and spans:
            loops.append((items, spans))
    return loops


def mutate_cif_loop(data, rng):
    """One value of an mmCIF loop (a column picked first, then a row) in one
    of LOOP_SHAPES; None for a text without loops."""
    loops = cif_loops(data)
    if not loops:
        return None
    # Half the time the loop by its size: the atoms or reflections most often.
    if rng.random() < 0.5:
        items, spans = rng.choice(loops)
    else:
        items, spans = rng.choices(loops, weights=[len(s) for _, s in loops])[0]
    col = rng.randrange(len(items))
    rows = max(1, len(spans) // len(items))
    k = min(rng.randrange(rows) * len(items) + col, len(spans) - 1)
    a, b = spans[k]
    old = data[a:b].strip(b"'\"")
    shape = rng.choice(LOOP_SHAPES)
    new = shape % old if b"%s" in shape else shape
    return data[:a] + new + data[b:]


# Symmetry operators: the same operator written another way (terms in
# another order, fractions as decimals and back, blanks between terms), and
# operators no group has or that are no operators.
HOSTILE_OPERATORS = [b"X,Y,Z", b"-X,Y+1/2,-Z", b"1/2+X,Y,Z", b"X+1/2+1/2,Y,Z", b"X,Y",
                     b"X,Y,Z,X", b"2*X,Y,Z", b"X+1/0,Y,Z", b"X+0.333333,Y,Z", b"X+.5,Y,Z",
                     b"X+1/3,Y,Z", b"-X-Y,X,Z+2/3", b"X,Y,Z+99999999999", b"+,Y,Z", b"X,,Z",
                     b"Y,X,Z", b"X,Y,Z+1/2/2", b"1/2,Y,Z", b"X+nan,Y,Z", b"X+1e308,Y,Z",
                     b"X-X,Y,Z", b"X+X,Y,Z", b"-Y+1/2+X,Y,Z", b"x+1/2,y+1/2,z", b"X+3/2,Y,Z-1"]
FRACTIONS = {b"1/2": [b"0.5", b".5", b"0.50000", b"2/4"], b"1/4": [b"0.25", b".25"],
             b"3/4": [b"0.75"], b"1/3": [b"0.3333333", b"0.33333333333"],
             b"2/3": [b"0.6666667", b"0.66666666667"], b"1/6": [b"0.1666667"],
             b"5/6": [b"0.8333333"], b"0.5": [b"1/2"], b".5": [b"1/2"], b"0.25": [b"1/4"]}
OPERATOR_TEXT = re.compile(rb"[-+ ]*[0-9./xyzXYZ]+(?:\s*[-+]\s*[0-9./xyzXYZ]+)*"
                           rb"(?:\s*,\s*[-+ ]*[0-9./xyzXYZ]+(?:\s*[-+]\s*[0-9./xyzXYZ]+)*){2}")


def rewrite_operator(op, rng, blanks=False):
    """The operator `op` ("-x,1/2+y,-z") with each part's terms in a random
    order, and some fractions written as decimals (and back)."""
    parts = []
    for part in op.split(b","):
        terms = re.findall(rb"[-+]?[^-+]+", part.replace(b" ", b""))
        rng.shuffle(terms)
        out = b""
        for j, t in enumerate(terms):
            sign, body = (t[:1], t[1:]) if t[:1] in b"-+" and t[:1] else (b"+", t)
            if body in FRACTIONS and rng.random() < 0.5:
                body = rng.choice(FRACTIONS[body])
            sep = b" " if blanks and rng.random() < 0.3 else b""
            if j == 0:
                out += (b"" if sign == b"+" and rng.random() < 0.7 else sign) + body
            else:
                out += sep + sign + sep + body
        parts.append(out)
    return b",".join(parts)


def rewrite_operator_lines(data, rng):
    """The operators of SYMP, SYMC and SYMM lines rewritten (rewrite_operator),
    or one of them made hostile."""
    lines = data.split(b"\n")
    at = [i for i, l in enumerate(lines) if l.lstrip()[:4].upper() in (b"SYMP", b"SYMC", b"SYMM")]
    if not at:
        return data
    for i in (at if rng.random() < 0.5 else [rng.choice(at)]):
        head, _, rest = lines[i].lstrip().partition(b" ")
        if rng.random() < 0.2:
            rest = rng.choice(HOSTILE_OPERATORS)
        else:
            rest = OPERATOR_TEXT.sub(lambda m: rewrite_operator(m.group(), rng), rest)
        lines[i] = head + b" " + rest
    return b"\n".join(lines)


def mutate_text(data, rng):
    """Token- and line-level changes for text inputs, with some byte noise."""
    if rng.random() < 0.15:
        return mutate_bytes(data, rng)
    if rng.random() < 0.2:
        return mutate_shape(data, rng)
    lines = data.split(b"\n")
    for _ in range(rng.choice([1, 1, 2, 3])):
        if not lines:
            lines = [b""]
        op = rng.randrange(8)
        li = rng.randrange(len(lines))
        line = lines[li]
        toks = list(TOKEN.finditer(line))
        if op <= 2 and toks:  # replace a token (numbers most often)
            nums = [t for t in toks if t.group()[:1].isdigit() or t.group()[:1] in b"-+."]
            t = rng.choice(nums if nums and op < 2 else toks)
            new = rng.choice(INTERESTING_WORDS).encode()
            if op == 2 and len(toks) > 1:
                new = rng.choice(toks).group()
            lines[li] = line[:t.start()] + new + line[t.end():]
        elif op == 3:  # delete a line
            del lines[li]
        elif op == 4:  # duplicate a line, sometimes many times
            lines[li:li] = [line] * rng.choice([1, 1, 2, 50, 1000])
        elif op == 5:  # swap two lines
            lj = rng.randrange(len(lines))
            lines[li], lines[lj] = lines[lj], lines[li]
        elif op == 6:  # cut the file
            lines = lines[:li] + ([line[:rng.randrange(len(line) + 1)]] if rng.random() < 0.5 else [])
        else:  # delete or double a token
            if toks:
                t = rng.choice(toks)
                rep = b"" if rng.random() < 0.5 else t.group() + b" " + t.group()
                lines[li] = line[:t.start()] + rep + line[t.end():]
    return b"\n".join(lines)


def mutate_args(args, rng):
    """Changes to an argument list: replaced, dropped, added, swapped words."""
    a = list(args)
    for _ in range(rng.choice([1, 1, 2])):
        op = rng.randrange(6)
        i = rng.randrange(len(a)) if a else 0
        if op <= 2 and a:
            if rng.random() < 0.6:
                a[i] = rng.choice(INTERESTING_WORDS)
            else:
                a[i] = mutate_text(a[i].encode(), rng).decode("latin-1")
        elif op == 3 and a:
            del a[i]
        elif op == 4:
            a.insert(i, rng.choice(INTERESTING_WORDS + ["--help", "-h"]))
        elif a:
            j = rng.randrange(len(a))
            a[i], a[j] = a[j], a[i]
    return [x.replace("\0", "") for x in a]


# ------------------------------------------------------------ MTZ headers

def mtz_header_records(data):
    """Offsets of the 80-byte header records of an MTZ file (the header
    position read in either byte order), or [] when it lies outside."""
    for order in ("little", "big"):
        if len(data) < 8:
            return []
        off = (int.from_bytes(data[4:8], order, signed=True) - 1) * 4
        if 80 <= off < len(data) and data[off:off + 4].isalpha():
            return list(range(off, len(data) - 79, 80))
    return []


def mtz_words(rec):
    """The words of a header record as the reader splits them (at blanks; a
    single-quoted word holds blanks; the record ends at a NUL byte), each
    without blanks around it."""
    words, cur, quoted = [], b"", False
    for ch in rec.split(b"\0", 1)[0]:
        c = bytes([ch])
        if not quoted and c == b"'":
            quoted = True
        elif quoted and c == b"'" and cur:
            words.append(cur)
            cur, quoted = b"", False
        elif not quoted and c == b" ":
            if cur:
                words.append(cur)
            cur = b""
        elif not (quoted and c == b"'"):
            cur += c
    if cur:
        words.append(cur)
    return [w.strip() for w in words]


# The words of each header record that the reader takes as numbers, by
# position ("i" whole numbers, "r" reals).
MTZ_NUMBER_WORDS = {b"NCOL": "iii", b"NDIF": "i", b"SYMI": "ii?i", b"CELL": "rrrrrr",
                    b"SORT": "iiiii", b"COLU": "??rriii", b"PROJ": "i", b"CRYS": "i",
                    b"DATA": "i", b"DCEL": "irrrrrr", b"DWAV": "ir", b"VALM": "r"}


def mutate_mtz(data, rng):
    """An MTZ file: byte changes, or its header records changed as text
    (words with junk behind a number, quoted or unknown words, operators of
    SYMM records in another order or hostile, labels repeated across
    datasets, records repeated)."""
    recs = mtz_header_records(data)
    if not recs or rng.random() < 0.5:
        return mutate_bytes(data, rng)
    b = bytearray(data)
    named = lambda *k: [o for o in recs if bytes(b[o:o + 4]) in k]
    op = rng.randrange(6)
    pick = None
    if op == 0 and named(b"SYMM"):
        o = rng.choice(named(b"SYMM"))
        rest = bytes(b[o + 5:o + 80]).strip()
        new = rng.choice(HOSTILE_OPERATORS) if rng.random() < 0.3 else \
            rewrite_operator(rest, rng, blanks=True)
        pick = (o, bytes(b[o:o + 5]) + new)
    elif op <= 2:
        o = rng.choice(named(*MTZ_NUMBER_WORDS) or recs)
        words = bytes(b[o:o + 80]).split()
        if len(words) > 1:
            k = rng.randrange(1, len(words))
            if op == 1:
                words[k] += rng.choice(TOKEN_TAILS)
            else:
                words[k] = rng.choice([b"'%s'" % words[k], b"?", b".", b"'' %s" % words[k],
                                       b"nan", b"-" + words[k], b"99999999999", b"1e39"])
            pick = (o, b" ".join(words))
    elif op == 3 and len(named(b"COLU")) > 1:
        # A label that two columns (of two datasets, when there are) carry.
        a, c = rng.sample(named(b"COLU"), 2)
        wa, wc = bytes(b[a:a + 80]).split(), bytes(b[c:c + 80]).split()
        if len(wa) > 1 and len(wc) > 1:
            wc[1] = wa[1]
            pick = (c, b" ".join(wc))
    elif op == 4:
        o = rng.choice(recs)
        return bytes(b[:o] + b[o:o + 80] * rng.choice([1, 2, 50]) + b[o:])
    if pick is None:
        return mutate_bytes(data, rng)
    o, text = pick
    b[o:o + 80] = text[:80].ljust(80)
    return bytes(b)


def mtz_with_batches(data, n):
    """An MTZ file with `n` batch headers of zero words added (NCOL's batch
    count set to match): the batch reader's seed."""
    recs = mtz_header_records(data)
    end = [o for o in recs if data[o:o + 15] == b"MTZENDOFHEADERS"]
    ncol = [o for o in recs if data[o:o + 4] == b"NCOL"]
    head_end = [o for o in recs if data[o:o + 4].rstrip() == b"END"]
    if not end or not ncol or not head_end:
        return None
    words = data[ncol[0]:ncol[0] + 80].split()
    b = bytearray(data)
    b[ncol[0]:ncol[0] + 80] = (b"NCOL %8s %12s %8d" % (words[1], words[2], n)).ljust(80)
    batches = b"MTZBATS".ljust(80)
    for k in range(n):
        batches += (b"BH %8d %7d %7d %7d" % (k + 1, 185, 29, 156)).ljust(80)
        batches += (b"TITLE batch %d" % (k + 1)).ljust(80)
        batches += bytes(4 * 185)
        batches += b"BHCH X    Y    Z".ljust(80)
    # The BATCH record of the main header lists the batch numbers.
    listed = (b"BATCH" + b"".join(b" %5d" % (k + 1) for k in range(n))).ljust(80)
    return bytes(b[:head_end[0]] + listed + b[head_end[0]:end[0]] + batches + b[end[0]:])


NUMBER_WORD = re.compile(rb"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?\Z")
INTEGER_WORD = re.compile(rb"[-+]?\d+\Z")
# The engine reads decimal numbers only (no hexadecimal, no "nan" or "inf"):
# a run that ended well took nothing else for a number.


def is_real_word(w):
    return bool(NUMBER_WORD.match(w))


def mtz_header_check(case, status, text):
    """A run that ended well read every number of the header whole: a word
    that is no number where the reader takes one is a head read."""
    if status != 0:
        return None
    data = read(os.path.join(case, "input.mtz"))
    for o in mtz_header_records(data):
        rec = data[o:o + 80]
        if rec[:4] in (b"END ", b"MTZE", b"MTZB") or rec[:3] == b"END":
            break
        kinds = MTZ_NUMBER_WORDS.get(rec[:4])
        if not kinds:
            continue
        words = mtz_words(rec)
        if rec[:4] == b"VALM" and len(words) > 1 and words[1][:3] == b"NAN":
            continue
        for k, w in zip(kinds, words[1:]):
            # A column's range of NaN NaN (a column with no value), or of
            # -Inf or Inf at an end (a column holding an infinite value).
            if rec[:4] == b"COLU" and k == "r" and \
                    w.upper().lstrip(b"+-") in (b"NAN", b"INF", b"INFINITY"):
                continue
            ok = INTEGER_WORD.match(w) if k == "i" else is_real_word(w) if k == "r" else True
            if not ok:
                return "header record %r read with the word %r" % (rec.rstrip().decode("latin-1"),
                                                                   w.decode("latin-1"))
    return None


# --------------------------------------------------- text reflection rows

def refl_data_rows(fmt, data):
    """(line number, values the reader takes as numbers) of each reflection
    row of a text reflection file."""
    lines = data.split(b"\n")
    if fmt == "cif":
        names = mmcif_value_items()
        for items, spans in cif_loops(data):
            if not any(i.startswith(b"_refln.") for i in items):
                continue
            for k, (a, b) in enumerate(spans):
                item = items[k % len(items)]
                if item in names:
                    yield data.count(b"\n", 0, a) + 1, [(item, data[a:b])]
            return  # the reader takes the first loop of _refln items
        return
    if fmt == "sca":
        # Scalepack records are read by their columns (3I4, 4F8): each field
        # that holds text, but for a field of asterisks, which holds none.
        for n, line in enumerate(lines[3:], 4):
            line = line.rstrip(b" \t\r")
            fields = [line[a:a + w].strip() for a, w in
                      ((0, 4), (4, 4), (8, 4), (12, 8), (20, 8), (28, 8), (36, 8))]
            yield n, [(None, f) for f in fields if f and f.strip(b"*")]
        return
    start = 0
    if fmt == "dtrek":
        head = lines[0].split() if lines else []
        # Counts of integer, real and text columns and of header lines.
        if len(head) < 4 or not all(INTEGER_WORD.match(w) for w in head[:4]):
            return
        start = 1 + sum(int(w) for w in head[:4])
    in_records = False
    for n, line in enumerate(lines[start:], start + 1):
        words = line.split()
        if fmt == "hkl" and not (words and words[0][:3].upper() == b"HKL"):
            continue
        # CNS: the lines from the first INDE on, the header's statements
        # left out (records run over lines and share them; the header's
        # other lines are not read).
        if fmt == "cns":
            in_records = in_records or bool(words and words[0][:4].upper() == b"INDE")
            if (not in_records or not words or words[0][:1] in (b"!", b"{") or
                    words[0][:4].upper() in (b"NREF", b"DECL", b"ANOM", b"GROU")):
                continue
        # Words that start as numbers do; keys and names start with letters.
        yield n, [(None, w.split(b"=")[-1]) for w in words if w[:1] in b"-+.0123456789" and w]


_MMCIF_ITEMS = []


def mmcif_value_items():
    """The _refln items the mmCIF reflection reader takes (from its table)."""
    if not _MMCIF_ITEMS:
        src = read(os.path.join(ROOT, "engine", "reflections", "mmcif.cpp"))
        _MMCIF_ITEMS.extend(set(re.findall(rb'\{"(_refln\.[A-Za-z_0-9]+)"', src)))
    return _MMCIF_ITEMS


NUMBER_RUN = re.compile(rb"(?:[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)+\Z")


def refl_text_check(fmt):
    """A run that ended well took every number of every reflection row whole
    (or as a missing mark): a value that is no number means a head was read."""
    def check(case, status, text):
        if status != 0:
            return None
        data = read(os.path.join(case, "input." + fmt))
        for n, values in refl_data_rows(fmt, data):
            for item, w in values:
                if item is not None:
                    # A status is a code, a whole flag, or (any other word, as
                    # gemmi reads it) a missing flag: none is a number's head.
                    if w in (b"?", b".") or item == b"_refln.status":
                        continue
                    if not is_real_word(w):
                        return "line %d: %s read from %r" % (n, item.decode(), w.decode("latin-1"))
                elif not NUMBER_RUN.match(w):
                    return "line %d: a row read with %r" % (n, w.decode("latin-1"))
        return None
    return check


# ------------------------------------------------------------------- readers


class Reader:
    """One reader: seed inputs, a mutator, and how to run one input.

    seeds:   list of (name, bytes) or, for argument readers, (name, [args]).
    mutate:  function(seed_value, rng) -> mutated value.
    command: function(case_dir, value) -> (argv, env, outputs, input_files) where
             outputs are paths a failed run must not leave behind, and
             input_files are files the case wrote (not counted as outputs).
    """

    def __init__(self, name, seeds, mutate, command, timeout=10.0, rss_mb=1024, statuses=(0, 1),
                 asan="", temps_only=False, check=None):
        self.name, self.seeds, self.mutate, self.command = name, seeds, mutate, command
        # check(case, status, output) -> None, or the text of a silent wrong
        # result (a "wrong" fault); called for runs that found no other fault.
        self.check = check
        self.timeout, self.rss_mb, self.statuses = timeout, rss_mb, statuses
        self.asan = asan  # extra ASAN_OPTIONS for this reader
        # A script of many sections writes each command's file when the command
        # ends: after a later error only an unrenamed temporary is a partial file.
        self.temps_only = temps_only


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Context:
    def __init__(self, build, work):
        self.build, self.work = build, work
        self.script = os.path.join(build, "tests", "engine", "tolvek_script")
        self.tolvekmap = os.path.join(build, "tolvekmap", "tolvekmap")
        self.tolvek = os.path.join(build, "tolvek", "tolvek")
        self.tessant = os.path.join(build, "tessant", "tessant")
        self.python_dir = os.path.join(build, "python")
        self.env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
        self._preload = None

    def preload(self):
        """The sanitizer runtimes, for the uninstrumented interpreter."""
        if self._preload is None:
            libs = []
            for lib in ("libasan.so", "libubsan.so"):
                p = subprocess.run(["g++", "-print-file-name=" + lib], capture_output=True,
                                   text=True).stdout.strip()
                if os.path.isabs(p):
                    libs.append(p)
            self._preload = ":".join(libs)
        return self._preload


def engine_reader(ctx, name, fmt, seeds, coid, binary, head=None):
    """A reflection file read by XCRY's READ command through tolvek_script."""
    head = head or "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 30\n"

    def command(case, data):
        path = os.path.join(case, "input." + fmt)
        write(path, data)
        script = os.path.join(case, "run.tvk")
        out = os.path.join(case, "out.mtz")
        write(script, (head + 'READ refl %s file "%s" coid %s\n'
                       'WRIT refl mtz file "%s" coid FOBS\nXEND\nXTER\nXEND\n'
                       % (fmt, path, coid, out)).encode())
        return [ctx.script, script], ctx.env, [], [path, script, out]

    return Reader(name, seeds, mutate_mtz if binary else mutate_refl_text, command,
                  check=mtz_header_check if binary else refl_text_check(fmt))


ROW_INDICES = re.compile(rb"^(\s*(?:[A-Za-z]+=?\s+)?)(-?\d+)(\s+)(-?\d+)(\s+)(-?\d+)(?=\s)")


def mutate_refl_text(data, rng):
    """Text reflection files: text changes, and some rows given again as
    their Friedel mates (indices negated) or again as they are, so that the
    checks of repeated and Friedel-related indices and of the free set meet
    them."""
    if rng.random() < 0.8:
        return mutate_text(data, rng)
    lines = data.split(b"\n")
    rows = [i for i, l in enumerate(lines) if ROW_INDICES.match(l)]
    if not rows:
        return mutate_text(data, rng)
    for i in sorted(rng.sample(rows, min(len(rows), rng.choice([1, 3, 30]))), reverse=True):
        same = rng.random() < 0.3
        # A record's continuation lines (CNS wraps long records) go with it.
        j = i + 1
        while j < len(lines) and lines[j][:1] == b" " and lines[j].strip() and \
                not ROW_INDICES.match(lines[j]):
            j += 1
        mate = [ROW_INDICES.sub(lambda m: m.group(1) + b"".join(
            g if k % 2 or same else (g[1:] if g[:1] == b"-" else b"-" + g)
            for k, g in enumerate(m.groups()[1:])), lines[i])] + lines[i + 1:j]
        at = j if rng.random() < 0.5 else len(lines) - 1
        lines[at:at] = mate
    return b"\n".join(lines)


def make_text_seeds(ctx):
    """Text reflection seeds: the engine's own writers run on real MTZ fixtures."""
    seeds = {}
    sources = [("phaser", os.path.join(DATA, "mtz", "phaser_1.mtz"), "FOBS SIGF PHIB FOM",
                "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 2.5 8\n"),
               ("p1", os.path.join(DATA, "maps", "generated", "p1_single.mtz"), None, None)]
    fmts = [("cns", "cns"), ("hkl", "hkl"), ("dtrek", "dtrek"), ("scalepack", "sca"),
            ("mmcif", "cif")]
    d = os.path.join(ctx.work, "seeds")
    os.makedirs(d, exist_ok=True)
    # p1_single.mtz: learn its cell and columns from the MTZ header.
    for tag, mtz, coid, head in sources:
        if coid is None:
            continue
        lines = [head, 'READ refl mtz file "%s" coid %s\n' % (mtz, coid)]
        for name, word in fmts:
            cols = "FOBS SIGF" if name in ("scalepack",) else "FOBS SIGF PHIB FOM TEST"
            if name == "hkl":
                cols = "FOBS SIGF PHIB FOM"
            lines.append('WRIT refl %s file "%s/%s.%s" coid %s\n' % (word, d, tag, name, cols))
        lines.append("XEND\nXCRO\nPARA percent=5\nXEND\n")
        script = os.path.join(d, tag + ".tvk")
        # Free flags first so that TEST can be written.
        text = lines[0] + lines[1] + "XEND\nXCRO\nPARA percent=5\nXEND\nXCRY\n" + "".join(
            lines[2:-1]) + "XEND\n"
        write(script, text.encode())
        r = subprocess.run([ctx.script, script], env=ctx.env, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("seed script failed:\n" + text + r.stdout + r.stderr)
    for name, _ in fmts:
        seeds[name] = [(p, read(os.path.join(d, p))) for p in sorted(os.listdir(d))
                       if p.endswith("." + name)]
    seeds["mmcif"].append(("phaser_1.cif", read(os.path.join(DATA, "reflections",
                                                             "phaser_1.cif"))))
    # Core CIF names (_refln_index_h, _cell_length_a), read under their mmCIF aliases.
    seeds["mmcif"].append(("cu3182_core_cif.hkl", read(os.path.join(DATA, "reflections",
                                                                    "cu3182_core_cif.hkl"))))
    return seeds


def shrink_text(data, keep=400):
    """The head of a long text seed: many cases run on small inputs."""
    lines = data.split(b"\n")
    return b"\n".join(lines[:keep]) + b"\n"


def engine_test_scripts():
    """The engine's test scripts with their placeholders filled in."""
    seeds = []
    for dirpath, _, files in os.walk(os.path.join(ROOT, "tests", "engine")):
        for f in sorted(files):
            if f.endswith(".tvk") or f.endswith(".tvk.in"):
                t = read(os.path.join(dirpath, f)).decode()
                t = t.replace("@TEST_DATA_DIR@", DATA).replace("@MEMORY@", "64")
                t = t.replace("@F@", "FWT").replace("@PHI@", "PHWT").replace("@READ@", "")
                # The small single-reflection MTZ keeps map cases quick.
                t = t.replace(DATA + "/mtz/1cbs_map.mtz", DATA + "/mtz/phaser_1.mtz")
                seeds.append((f, t.encode()))
    # Groups given by operators, written translation first and last, then a
    # later XCRY that gives its group again (the same, another setting).
    mtz = os.path.join(DATA, "mtz", "phaser_1.mtz")
    first = ("XCRY\nSYMP x,y,z\nSYMP -x,1/2+y,-z\nSYMC x,y,z\nCELL 25 25 25 90 100 90\nRESO 2.5\n"
             'READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP\nXEND\n' % mtz)
    for name, later in (("symp_same.tvk", "SYMP -x,y+1/2,-z\nSYMP x,y,z\nSYMC x,y,z\n"),
                        ("symp_setting.tvk", "SYMP x,y,z\nSYMP -x,-y,1/2+z\nSYMC x,y,z\n"),
                        ("symp_spgname.tvk", "SPGNAME P 1 21 1\n")):
        seeds.append((name, (first + "XCRY\n" + later + "CELL 25 25 25 90 100 90\n"
                             'WRITE refl mtz file "out.mtz" coid FOBS SIGF\nXEND\n').encode()))
    return seeds


# tessant ends with status 255 (exit(-1)) when no atoms are left to morph: its
# documented way to tell "nothing matched" from other errors.
TESSANT_STATUSES = (0, 1, 255)


def readers(ctx):
    out = []
    mtz_seeds = [(p, read(os.path.join(DATA, p))) for p in
                 ("maps/generated/p1_single.mtz", "mtz/phaser_1.mtz",
                  "reflections/phaser_1_be.mtz", "reflections/two_datasets.mtz",
                  "maps/generated/1cbs_freer.mtz")]
    # Batch headers (none of the fixtures has them), in both byte orders.
    mtz_seeds += [(p + "+batches", mtz_with_batches(d, n)) for (p, d), n in
                  zip(mtz_seeds[1:4], (3, 1, 2))]
    out.append(engine_reader(ctx, "mtz", "mtz", mtz_seeds, "FOBS SIGF", True))
    # Each MTZ case reads the file with a column request that fits it.
    mtz = out[-1]
    base_cmd = mtz.command

    def mtz_command(case, data):
        argv, env, outs, ins = base_cmd(case, data)
        script = argv[1]
        text = read(script).decode()
        # The columns the file's header names (phaser_1 has FWT but no PHWT).
        labels = set()
        for o in mtz_header_records(data):
            w = mtz_words(data[o:o + 80])
            if len(w) > 1 and w[0][:4] == b"COLU":
                labels.add(w[1])
        cols = "FOBS=FP SIGF=SIGFP"
        if b"PHWT" in labels:
            cols = "MAP_COEFFA=FWT MAP_COEFFP=PHWT"
        elif b"FreeR_flag" in labels:
            cols += " TEST=FreeR_flag"
        write(script, text.replace("coid FOBS SIGF\n", "coid %s\n" % cols)
              .replace("coid FOBS\n", "coid %s\n" % cols.split()[0].split("=")[0]).encode())
        return argv, env, outs, ins

    mtz.command = mtz_command

    text = make_text_seeds(ctx)
    words = {"cns": "cns", "hkl": "hkl", "dtrek": "dtrek", "scalepack": "sca", "mmcif": "cif"}
    coids = {"cns": "FOBS SIGF", "hkl": "FOBS SIGF", "dtrek": "FOBS SIGF", "scalepack": "FOBS SIGF",
             "mmcif": "FOBS SIGF"}
    for name in ("cns", "hkl", "dtrek", "scalepack", "mmcif"):
        seeds = [(n, shrink_text(d)) for n, d in text[name]]
        # Long runs of empty lines, behind the first line and at the end.
        first, _, rest = seeds[0][1].partition(b"\n")
        seeds += [(seeds[0][0] + "+blank_run", first + b"\n" * 100001 + rest),
                  (seeds[0][0] + "+blank_tail", seeds[0][1] + b"\n" * 100000)]
        out.append(engine_reader(ctx, name, words[name], seeds, coids[name], False))

    # CCP4 maps: the engine's map reader has no section command, so a small
    # harness built against the sanitizer build's engine library reads them.
    harness = build_map_harness(ctx)
    map_seeds = [(p, read(os.path.join(DATA, "reflections", p)))
                 for p in ("axes312_be.ccp4", "gemmi_p212121.ccp4")]
    map_seeds.append(("non_zero_origin_map.ccp4", read(os.path.join(DATA, "maps",
                                                                    "non_zero_origin_map.ccp4"))))

    def map_command(case, data):
        path = os.path.join(case, "input.ccp4")
        write(path, data)
        return [harness, path], ctx.env, [], [path]

    out.append(Reader("ccp4map", map_seeds, mutate_bytes, map_command))

    # X-PLOR/CNS maps, formatted and unformatted: the same harness writes its
    # seeds with the engine's writers (both unformatted layouts) and reads a
    # file with the readers, header first, then the map over the header's box.
    xplor = build_xplor_harness(ctx)
    xdir = os.path.join(ctx.work, "xplor_seeds")
    os.makedirs(xdir, exist_ok=True)
    r = subprocess.run([xplor, "seed", xdir], env=ctx.env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("X-PLOR seed writing failed:\n" + r.stdout + r.stderr)
    for kind, mutate in (("formatted", mutate_text), ("unformatted", mutate_bytes)):
        seeds = [(p, read(os.path.join(xdir, p))) for p in sorted(os.listdir(xdir))
                 if p.startswith(kind)]

        def xplor_command(case, data, kind=kind):
            path = os.path.join(case, "input.map")
            write(path, data)
            return [xplor, kind, path], ctx.env, [], [path]

        out.append(Reader("xplor_" + kind, seeds, mutate, xplor_command))

    # Engine section scripts.
    script_seeds = engine_test_scripts()

    def script_command(case, data):
        script = os.path.join(case, "run.tvk")
        out_map = os.path.join(case, "out.ccp4")
        write(script, data.replace(b"@MAP_OUT@", out_map.encode()))
        return [ctx.script, script], ctx.env, [], [script]

    # A script writes each command's file when the command ends: after a later
    # error only an unrenamed temporary is a partial file.
    out.append(Reader("script", script_seeds, mutate_text, script_command, temps_only=True))

    # tolvekmap's arguments (on a small MTZ so most cases reach the map).
    def map_args(mtz_path):
        return ["P 21 21 21", "45.65", "47.56", "77.61", "90", "90", "90", "2.5", "8.0", mtz_path,
                "FWT", "PHWT", "", "@OUT@"]

    arg_seeds = [("phaser_FWT", map_args(os.path.join(DATA, "mtz", "phaser_1.mtz"))),
                 ("phaser_FOM", map_args(os.path.join(DATA, "mtz", "phaser_1.mtz"))[:12] +
                  ["FOM", "@OUT@"])]

    def args_command(case, args):
        out_map = os.path.join(case, "out.ccp4")
        argv = [ctx.tolvekmap] + [a.replace("@OUT@", out_map) for a in args]
        return argv, ctx.env, [out_map], []

    # Status 2 is tolvekmap's documented answer to an argument it cannot parse.
    out.append(Reader("tolvekmap", arg_seeds, mutate_args, args_command, statuses=(0, 1, 2)))

    # tessant: the script, a PDB file, and the P2B tables.
    tsn = read(os.path.join(ROOT, "tessant", "examples", "hinge_morph.tsn")).decode()
    tsn = tsn.replace("tessant/examples/", os.path.join(ROOT, "tessant", "examples") + "/")
    tsn = tsn.replace("out/", "@CASE@/")
    morph_script = ("load\n  pdb filename @A@ end\n  pdb filename @B@ end\nend\nreference end\n"
                    "compare end\nanalyze end\nfit mode all structure 1 end\nwrite\n"
                    "  analysis domains @CASE@/dom.txt end\n"
                    "  interpolation steps 3 output @CASE@/morph.pdb end\nend\nstop\n")

    def tessant_run(case, script_text):
        script = os.path.join(case, "run.tsn")
        write(script, script_text.replace(b"@CASE@", case.encode()))
        outs = [os.path.join(case, n) for n in
                ("hinge_morph.pdb", "hinge_domains.txt", "morph.pdb", "dom.txt")]
        return [ctx.tessant, script], ctx.env, outs, [script]

    def tsn_command(case, data):
        return tessant_run(case, data)

    # At most a few equal lines in a row: a thousand morphs written are slow by
    # request, not a hang.
    out.append(Reader("tessant_script", [("hinge_morph.tsn", tsn.encode())],
                      lambda d, rng: cap_repeats(mutate_text(d, rng)), tsn_command, timeout=20.0,
                      statuses=TESSANT_STATUSES))

    pdb_pairs = [("hinge_a.pdb", "hinge_b.pdb"), ("match_a.pdb", "match_b.pdb"),
                 ("1a1p.pdb", "1a1p.pdb")]
    pdb_seeds = [(a, read(os.path.join(DATA, "tessant", a)) + b"\0" +
                  os.path.join(DATA, "tessant", b).encode()) for a, b in pdb_pairs]
    # Bare CR line ends (once read as one atom), and LF, CR and CR LF mixed.
    hinge_a = read(os.path.join(DATA, "tessant", "hinge_a.pdb"))
    hinge_b = os.path.join(DATA, "tessant", "hinge_b.pdb").encode()
    pdb_seeds.append(("hinge_a_cr.pdb", hinge_a.replace(b"\n", b"\r") + b"\0" + hinge_b))
    mixed_ends = b"".join(line + (b"\n", b"\r", b"\r\n")[i % 3]
                          for i, line in enumerate(hinge_a.split(b"\n")))
    pdb_seeds.append(("hinge_a_mixed_ends.pdb", mixed_ends + b"\0" + hinge_b))

    def pdb_mutate(value, rng):
        data, other = value.rsplit(b"\0", 1)
        return mutate_text(data, rng) + b"\0" + other

    def pdb_command(case, value):
        data, other = value.rsplit(b"\0", 1)
        path = os.path.join(case, "input.pdb")
        write(path, data)
        argv, env, outs, ins = tessant_run(case, morph_script.replace("@A@", path).replace(
            "@B@", other.decode()).encode())
        return argv, env, outs, ins + [path]

    out.append(Reader("tessant_pdb", pdb_seeds, pdb_mutate, pdb_command, timeout=20.0,
                      statuses=TESSANT_STATUSES))

    p2b_seeds = [(n, pdb_to_p2b(read(os.path.join(DATA, "tessant", n))))
                 for n in ("1a1p.pdb", "match_a.pdb")]

    def p2b_command(case, data):
        path = os.path.join(case, "input.p2b")
        write(path, data)
        script = ("load\n  p2b filename %s end\n  p2b filename %s end\nend\nreference end\n"
                  "write pdbs prefix %s/w end end\nstop\n" % (path, path, case))
        argv, env, outs, ins = tessant_run(case, script.encode())
        return argv, env, outs, ins + [path]

    out.append(Reader("tessant_p2b", p2b_seeds, mutate_text, p2b_command, timeout=20.0,
                      statuses=TESSANT_STATUSES))

    # varnosk: MOL2 poses through the Python module.
    mol2 = [("dioxin", "dioxin.mol2", "generated/dioxin_pose2.mol2"),
            ("acetate", "generated/acetate.mol2", "generated/acetate_swapped.mol2"),
            ("1ABF", "LIG_1ABF.mol2", "generated/LIG_1ABF_pose2.mol2")]
    mol2_seeds = [(n, read(os.path.join(DATA, "mol2", a)) + b"\0" +
                   os.path.join(DATA, "mol2", b).encode()) for n, a, b in mol2]
    venv = dict(ctx.env, PYTHONPATH=ctx.python_dir, PYTHONDONTWRITEBYTECODE="1")
    if ctx.preload():
        venv["LD_PRELOAD"] = ctx.preload()
    code = ("import sys\nfrom pyvarnosk.varnosk import PyVarnosk\n"
            "for a, b in ((sys.argv[1], sys.argv[2]), (sys.argv[2], sys.argv[1])):\n"
            "    try:\n        p = PyVarnosk(a, b)\n    except FileNotFoundError:\n        continue\n"
            "    print(p.rmsd, p.total_of_possible_mappings, repr(p.error))\n"
            "    p.optimal_mapping\n")

    def mol2_command(case, value):
        data, other = value.rsplit(b"\0", 1)
        path = os.path.join(case, "input.mol2")
        write(path, data)
        return [PYTHON, "-c", code, path, other.decode()], venv, [], [path]

    # The interpreter is not instrumented and keeps memory to its exit: no
    # leak checks here (the C++ core's own tests check its leaks).
    out.append(Reader("mol2", mol2_seeds, pdb_mutate, mol2_command, timeout=20.0,
                      asan=":detect_leaks=0"))
    out += model_readers(ctx)
    out += tolvek_readers(ctx)
    out += out_kind_readers(ctx)
    out += out_value_readers(ctx)
    return out


# ------------------------------------------------------------ model sections
#
# One campaign per model section: section scripts that run the section in the
# context it needs (crystal data, an atom system, partitions, a target) on a
# model handed over as the host does (tolvek_script --model TABLE), and a
# mutator that mostly changes the section under test: its numbers become NaN,
# infinities, huge, negative or zero values, its keywords other keywords of
# the section, and lines of its vocabulary are added. Small models (1yjp, 59
# atoms; 1cbs to 3 A) keep the cases quick.

MODEL_NUMBERS = ["nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e308", "-1e308", "1e38",
                 "1e30", "1e12", "-1e12", "1e9", "2147483647", "2147483648", "-2147483648",
                 "4294967297", "99999999999999999999", "-1", "-50", "-0.5", "0", "-0", "0.0",
                 "1e-320", "1e-12", "0.001", "0.5", "1", "3", "7", "100", "1000", "100000"]

NUMBER = re.compile(rb"(?<![A-Za-z_/.])[-+]?(?:\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+)(?![A-Za-z_/])")

# Lines each section understands (numbers in them are mutated as they go in).
MODEL_VOCAB = {
    "XFOR": ["ATMF C 5 N 5 O 5 S 5", "ATMF H 2 C 2", "ATMF FE 5", "ATMF C 3", "ATMF C 0",
             "DIFF ELECTRON", "DIFF NEUTRON", "DIFF"],
    "XMOD": ['READ PDB FILE "@DATA@/pdb/1yjp.pdb"', 'READ PDB FILE "@CASE@/missing.pdb"',
             "READ VEL FILE x.vel", "READ PDB", "READ XYZ FILE a"],
    "XMOL": ["HYDR NO", "HYDR YES", "ISO", "ANIS", "ISO 5", "ANIS 1 2 3"],
    "XPAR": ["PART 1 ALLATOM", "PART 2 BULK", "PART 3 ALLATOM", "PART BULK", "PART 1 NONE",
             "PART"],
    "XCUT": ["PARA ECUT 0.004", "PARA ECUT 1e-5", "PARA ECUT 0.5", "PARA"],
    "XBUL": ["PARA VDWP 1.4 IONP 0.8 RSHR 1.4", "PARA EDEN 0.35 TEMP 46", "PARA VDWR 1.0",
             "PARA IONR 0.5", "PARA RSHR 0.9", "PARA"],
    "XFCC": ["CALC", "SCAL", 'WRIT REFL mtz file "@CASE@/fc2.mtz" coid FC PHIC',
             "REPL FC WITH FP FROM mtz file \"@MTZ@\" coid FP=FP",
             "REPL PHIC WITH FP FROM mtz file \"@MTZ@\" coid FP=FP"],
    "XTAR": ["TYPE MLF", "TYPE LSF", "TYPE SIM", "TYPE", "DATA WORK", "DATA FULL", "DATA FREE",
             "WEIGHT wener 0.0 wrefl 1.0", "WEIGHT wgeom 2 wxray -1"],
    "XOVE": ["PARA ncyc 100 nrepeat 2 reso 6 cutoff 0.001",
             "PARA bscale aniso babi yes data full mini newton", "PARA bscale multi mini tn",
             "PARA bscale iso mini cg", "PARA bscale no", "PARA ncyc 1 nrepeat 0"],
    "XWIL": ["NBIN 20", "NBIN 1", "RESO 1.8 4.5", "RESO 3", "SCAL 1.9 4.0", "SCAL 2",
             "PLOT @CASE@/wilson2.txt", "RUN",
             'WRITE SCALEDREFL refl mtz file "@CASE@/w2.mtz" coid FOBS=FP SIGF=SIGFP'],
    "XMLF": ["PARA method bin ncyc 3 mini newton dataset work", "PARA method fun ncyc 2",
             "PARA nbin 20", "PARA nbin 1", "PARA babi yes", "PARA data full mini cg",
             "PARA method bin nbin 5"],
    "XRFA": ["CALC", "PRINT bins", "CALC CALC"],
    "XMAP": ["PARAM type sigmaa u 2 v 1 scale yes cushion 3.0",
             "PARAM type unweighted u 1 v 1 scale no cushion 5",
             "PARAM type unweighted u 0 v -1", "KICK seed 137 length 0.3 naverage 2",
             "KICK seed -1 length 1 naverage 1", "EXTENT unit", "EXTENT asym", "EXTENT model",
             "EXTENT box xmin -5 xmax 5 ymin -5 ymax 5 zmin -5 zmax 5",
             "EXTENT frac xmin 0 xmax 0.5 ymin 0 ymax 0.5 zmin 0 zmax 0.5", "GENERATE",
             'WRITE ccp4 file "@CASE@/m2.ccp4"', 'WRITE cns formatted file "@CASE@/m2.cns"',
             'WRITE refl mtz file "@CASE@/c2.mtz" coid FOBS=FP MAP_COEFFA=FWT MAP_COEFFP=PHWT'],
    "XFOF": ["PARAM type unweighted u 1 v 1", "PARAM type sigmaa u 2 v 1 cushion 2",
             "EXTENT unit", "EXTENT asym",
             "EXTENT box xmin -5 xmax 5 ymin -5 ymax 5 zmin -5 zmax 5", "GENERATE",
             "READ refl mtz file \"@MTZ@\" coid FOBS=FP SIGF=SIGFP",
             "READ refl mtz file \"@MTZ@\" coid SIGF=SIGFP",
             'WRITE map ccp4 file "@CASE@/f2.ccp4"'],
    "XWAT": ["PARA NPEAK 20 THRE 3.0", "PARA BFAC 20 CUSHION 5 MAPTYPE sigmaa",
             "PARA LIGSCREEN YES NEGA YES SPEC YES", "PARA DMIN 2.2 DMAX 4 HMIN 2.2 HMAX 4",
             "PARA ERADCUT 3 BONDLOW 2 BONDUP 2.5 MIDECUT 2 EDGECUT 2 WATERRADIUS 1.5",
             "PARA SDIST 2.6 BMIN 1 BMAX 100 U 1 V 1", "PARA CHID W RESN WAT ANAM OW", "ADD",
             'WRIT CCP4 FILE "@CASE@/w2.map"'],
    "XOMI": ["PARA TYPE UNWEIGHTED U 2 V 1", "PARA TYPE SIGMAA SCALE YES",
             "PARA OMITMETHOD BOX RADIUS 3 CUSHION 1 OMITCUSHION 1",
             "PARA OMITMETHOD SPHERE RADIUS 2", "COMP 20", "COMP 50", "COMP 0",
             "KICK SEED 137 LENGTH 0.3 NAVERAGE 2", "EXTE UNIT", "EXTE ASYM",
             "EXTE BOX XMIN -5 XMAX 5 YMIN -5 YMAX 5 ZMIN -5 ZMAX 5", "GENE",
             'WRIT COMP CCP4 FILE "@CASE@/o2.map"', "CLEA"],
}

# Keywords that may stand in for one another inside a section.
MODEL_WORDS = [b"MLF", b"LSF", b"SIM", b"WORK", b"FULL", b"FREE", b"YES", b"NO", b"ISO",
               b"ANISO", b"MULTI", b"CG", b"NEWTON", b"TN", b"BIN", b"FUN", b"SIGMAA",
               b"UNWEIGHTED", b"COMBINED", b"FOMWEIGHT", b"UNIT", b"ASYM", b"MODEL", b"BOX",
               b"FRAC", b"SPHERE", b"ELECTRON", b"NEUTRON", b"ALLATOM", b"BULK", b"CALC",
               b"INPUT", b"XEND", b""]

# The data each model runs on: the head of its scripts.
MODEL_DATA = {
    "1yjp": ("model/1yjp.table", "model/1yjp_hkl.mtz",
             "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.8 100\n"
             "READ refl mtz file \"@MTZ@\" coid FOBS=FP SIGF=SIGFP\nXEND\n"),
    "1cbs": ("model/1cbs.table", "mtz/1cbs_map.mtz",
             "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3.0 100\n"
             "READ refl mtz file \"@MTZ@\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n"),
}

MOL = "XMOL\nHYDR NO\nXEND\n"
PAR = "XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
PAR1 = "XPAR\nPART 1 ALLATOM\nXEND\n"
FCC = "XFCC\nCALC\nXEND\n"
RFA = "XRFA\nCALC\nXEND\n"
LSF = "XTAR\nTYPE LSF\nXEND\n"
MLF = "XTAR\nTYPE MLF\nXEND\n"
OVE = "XOVE\nPARA bscale aniso mini newton\nXEND\n"

# Per section: (name, models, text after the data head). The section under
# test is the first one of its word in the text.
MODEL_CASES = {
    "XFOR": [("ele", "1yjp 1cbs", MOL + PAR + "XFOR\nDIFF ELECTRON\nATMF C 5 N 5 O 5 S 5\nXEND\n"
              + FCC + RFA),
             ("neu", "1yjp", MOL + PAR1 + "XFOR\nDIFF NEUTRON\nATMF C 2\nXEND\n" + FCC)],
    "XMOD": [("read", "1yjp", "XMOD\nREAD PDB FILE \"@DATA@/pdb/1yjp.pdb\"\nXEND\n" + MOL +
              PAR + FCC + RFA)],
    "XMOL": [("plain", "1yjp 1cbs", "XMOL\nHYDR NO\nXEND\n" + PAR + FCC + RFA),
             ("hydr", "1yjp", "XMOL\nHYDR YES\nANIS\nXEND\n" + PAR1 + FCC)],
    "XPAR": [("bulk", "1yjp 1cbs", MOL + "XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n" + FCC +
              RFA + "XPAR\nPART 1 ALLATOM\nXEND\n" + FCC)],
    "XCUT": [("ecut", "1yjp 1cbs", MOL + PAR + "XCUT\nPARA ECUT 0.004\nXEND\n" + FCC + RFA)],
    "XBUL": [("para", "1yjp 1cbs", MOL + PAR + "XBUL\nPARA VDWP 1.4 IONP 0.8 RSHR 1.4\n"
              "PARA EDEN 0.35 TEMP 46\nXEND\n" + FCC + RFA)],
    "XFCC": [("calc", "1yjp", MOL + PAR + LSF + "XFCC\nCALC\nWRIT REFL mtz file "
              "\"@CASE@/fc.mtz\" coid FC PHIC\nSCAL\nXEND\n"),
             ("repl", "1cbs", MOL + PAR + "XFCC\nCALC\nREPL FC WITH FC PHIC WITH PHIC FROM mtz "
              "file \"@MTZ@\" coid FC=FC PHIC=PHIC\nSCAL\nXEND\n")],
    "XTAR": [("mlf", "1yjp 1cbs", MOL + PAR + "XTAR\nTYPE MLF\nDATA WORK\nWEIGHT wener 0.0 "
              "wrefl 1.0\nXEND\n" + "XFCC\nCALC\nSCAL\nXEND\n" + RFA)],
    "XOVE": [("fit", "1yjp 1cbs", MOL + PAR + LSF + "XOVE\nPARA ncyc 100 nrepeat 2 reso 6 "
              "cutoff 0.001 bscale aniso babi no data work mini cg\nXEND\n" + FCC + RFA)],
    "XWIL": [("plot", "1yjp 1cbs", MOL + PAR1 + "XWIL\nNBIN 20\nRESO 1.8 4.5\nSCAL 1.9 4.0\n"
              "PLOT @CASE@/wilson.txt\nRUN\nWRITE SCALEDREFL refl mtz file \"@CASE@/w.mtz\" "
              "coid FOBS=FP SIGF=SIGFP\nXEND\n")],
    "XMLF": [("bin", "1yjp 1cbs", MOL + PAR + MLF + "XMLF\nPARA method bin ncyc 3 mini newton "
              "dataset work\nPARA NBIN 20\nXEND\n" + "XFCC\nCALC\nSCAL\nXEND\n" + RFA),
             ("fun", "1yjp", MOL + PAR + MLF + "XMLF\nPARA method fun ncyc 2 babi yes\nXEND\n" +
              "XFCC\nCALC\nSCAL\nXEND\n")],
    "XRFA": [("calc", "1yjp 1cbs", MOL + PAR + FCC + "XRFA\nCALC\nPRINT bins\nXEND\n")],
    "XMAP": [("sigmaa", "1yjp 1cbs", MOL + PAR + MLF + OVE + "XMAP\nMAPDEF generated with "
              "amplitude calc phase calc\nPARAM type sigmaa u 2 v 1\nEXTENT unit\nGENERATE\n"
              "WRITE ccp4 file \"@CASE@/m.ccp4\"\nWRITE refl mtz file \"@CASE@/c.mtz\" coid "
              "FOBS=FP MAP_COEFFA=FWT MAP_COEFFP=PHWT MAP_FOM=FOM\nXEND\n"),
             ("kick", "1yjp", MOL + PAR + LSF + "XMAP\nMAPDEF generated with amplitude calc "
              "phase calc\nPARAM type unweighted u 2 v 1 cushion 3\nKICK seed 137 length 0.3 "
              "naverage 2\nEXTENT model\nGENERATE\nWRITE cns formatted file "
              "\"@CASE@/k.map\"\nXEND\n")],
    "XFOF": [("fofo", "1yjp", MOL + PAR + LSF + "XFOF\nREAD refl mtz file \"@MTZ@\" coid "
              "FOBS=FP SIGF=SIGFP\nPARAM type unweighted u 1 v 1\nEXTENT unit\nGENERATE\n"
              "WRITE map ccp4 file \"@CASE@/f.ccp4\"\nXEND\n"),
             ("inverted", "1cbs", MOL + PAR + LSF + "XFOF\nREAD refl mtz file "
              "\"@DATA@/maps/fofo/fofo_inverted.mtz\" coid FOBS=F2 SIGF=SIGF2\nPARAM type "
              "unweighted u 1 v 1\nEXTENT unit\nGENERATE\nWRITE map ccp4 file "
              "\"@CASE@/f.ccp4\"\nXEND\n")],
    "XWAT": [("add", "1yjp 1cbs", MOL + PAR1 + LSF + "XWAT\nPARA NPEAK 20 THRE 3.0 LIGSCREEN "
              "YES\nADD\nWRIT CCP4 FILE \"@CASE@/w.map\"\nXEND\n" + FCC)],
    "XOMI": [("comp", "1yjp 1cbs", MOL + PAR1 + LSF + "XOVE\nPARA bscale iso mini newton\nXEND\n"
              "XOMI\nPARA TYPE UNWEIGHTED U 2 V 1\nCOMP 20\nGENE\nWRIT COMP CCP4 FILE "
              "\"@CASE@/o.map\"\nXEND\n"),
             ("kick", "1yjp", MOL + PAR1 + LSF + "XOMI\nPARA OMITMETHOD BOX CUSHION 1\nCOMP 50\n"
              "KICK SEED 137 LENGTH 0.3 NAVERAGE 2\nEXTE UNIT\nGENE\nWRIT COMP CCP4 FILE "
              "\"@CASE@/o.map\"\nWRIT REFL mtz file \"@CASE@/o.mtz\" coid FOBS=FP\nCLEA\n"
              "XEND\n")],
}


def model_value(table, script):
    return table.encode() + b"\0" + script.encode()


def section_range(lines, word):
    """First line of the section `word` and the line of its XEND (or None)."""
    w = word.encode()
    for i, line in enumerate(lines):
        if line.strip().upper()[:4] == w:
            for j in range(i + 1, len(lines)):
                if lines[j].strip().upper()[:4] == b"XEND":
                    return i, j
            return i, len(lines)
    return None


def with_numbers(line, rng):
    """A vocabulary line with some of its numbers made hostile."""
    out, last = [], 0
    for m in NUMBER.finditer(line):
        out.append(line[last:m.start()])
        out.append(rng.choice(MODEL_NUMBERS).encode() if rng.random() < 0.6 else m.group())
        last = m.end()
    out.append(line[last:])
    return b"".join(out)


def cap_repeats(script, most=4):
    """At most `most` equal lines in a row: a command that does a map's work
    a thousand times over is slow by request, not a hang."""
    out = []
    for line in script.split(b"\n"):
        if len(out) >= most and all(l == line for l in out[-most:]):
            continue
        out.append(line)
    return b"\n".join(out)


def mutate_model_section(word):
    mtz = os.path.join(DATA, MODEL_DATA["1yjp"][1])
    vocab = [v.replace("@DATA@", DATA).replace("@MTZ@", mtz).encode() for v in MODEL_VOCAB[word]]

    def mutate(value, rng):
        table, script = value.split(b"\0", 1)
        lines = script.split(b"\n")
        r = section_range(lines, word)
        if r is None or rng.random() < 0.12:
            return table + b"\0" + cap_repeats(mutate_text(script, rng))
        first, end = r
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            body = list(range(first + 1, end))
            op = rng.randrange(10)
            numeric = [i for i in body if NUMBER.search(lines[i])]
            if op <= 3 and numeric:  # a number of the section becomes hostile
                i = rng.choice(numeric)
                ms = list(NUMBER.finditer(lines[i]))
                m = rng.choice(ms)
                lines[i] = (lines[i][:m.start()] + rng.choice(MODEL_NUMBERS).encode() +
                            lines[i][m.end():])
            elif op <= 5:  # a line of the section's vocabulary goes in
                at = rng.randrange(first + 1, end + 1)
                lines.insert(at, with_numbers(rng.choice(vocab), rng))
                end += 1
            elif op == 6 and body:  # a keyword becomes another
                i = rng.choice(body)
                words = [m for m in re.finditer(rb"[A-Za-z][A-Za-z]+", lines[i])]
                if words:
                    m = rng.choice(words)
                    lines[i] = lines[i][:m.start()] + rng.choice(MODEL_WORDS) + lines[i][m.end():]
            elif op == 7 and body:  # a line goes, or comes again (GENE twice, ...)
                i = rng.choice(body)
                if rng.random() < 0.5:
                    del lines[i]
                    end -= 1
                else:
                    lines.insert(i, lines[i])
                    end += 1
            elif op == 8 and body:  # a line of the section gets text-level changes
                i = rng.choice(body)
                lines[i] = mutate_text(lines[i], rng).replace(b"\n", b" ")
            else:  # the section runs again, or an earlier one is dropped
                if rng.random() < 0.5:
                    lines[end + 1:end + 1] = lines[first:end + 1]
                else:
                    r2 = section_range(lines[:first], rng.choice(["XTAR", "XPAR", "XOVE", "XMOL"]))
                    if r2:
                        del lines[r2[0]:r2[1] + 1]
                        first -= r2[1] + 1 - r2[0]
                        end -= r2[1] + 1 - r2[0]
        return table + b"\0" + cap_repeats(b"\n".join(lines))

    return mutate


def model_command(ctx):
    def command(case, value):
        table, script = value.split(b"\0", 1)
        path = os.path.join(case, "run.tvk")
        write(path, script.replace(b"@CASE@", case.encode()))
        return [ctx.script, "--model", table.decode(), path], ctx.env, [], [path]

    return command


def mutate_model_table(value, rng):
    """Atom lines of a model table with hostile numbers (coordinates, B,
    occupancy, charge, Z, radii, U terms), lines dropped or repeated."""
    table, script = value.split(b"\0", 1)
    lines = table.split(b"\n")
    atoms = [i for i, l in enumerate(lines) if l[:1] not in (b"#", b"P") and l.strip()]
    for _ in range(rng.choice([1, 1, 2, 3, 6])):
        if not atoms:
            break
        i = rng.choice(atoms)
        f = lines[i].split()
        op = rng.randrange(10)
        if op <= 5 and f:
            k = rng.randrange(len(f))
            f[k] = rng.choice(MODEL_NUMBERS).encode()
            lines[i] = b" ".join(f)
        elif op <= 7 and f:
            # A field quoted, unknown, or a number with junk behind it.
            k = rng.randrange(len(f))
            f[k] = rng.choice([b"'%s'" % f[k], b"?", b".", f[k] + rng.choice(TOKEN_TAILS)])
            lines[i] = b" ".join(f)
        elif op == 6:
            lines.insert(i, lines[i])
        else:
            lines[i] = b""
    return b"\n".join(lines) + b"\0" + script


def layout_seeds():
    """Model texts in the shapes that once took time growing with the square
    of their size (a long head of blank and comment lines before the kind is
    told, atoms alternating between chains or models, a chain part of many
    residues) and text that is no model before the atoms, each small, so that
    their mutations reach the counts and bounds that now guard them."""
    yjp = read(os.path.join(DATA, "pdb", "1yjp.pdb"))
    atoms = [l for l in yjp.split(b"\n") if l[:6] in (b"ATOM  ", b"HETATM")]
    out = [("blank_head.pdb", b"\n" * 2000 + b"  \t \r\n" * 500 + b"# comment\n" * 200 + yjp)]
    # PDB atoms alternating between chains A and B, and one atom per model.
    alt = [l[:21] + (b"A" if i % 2 else b"B") + l[22:] for i, l in enumerate(atoms)]
    out.append(("alternating_chains.pdb", b"\n".join(alt) + b"\nEND\n"))
    models = b"".join(b"MODEL %8d\n%s\nENDMDL\n" % (i + 1, l) for i, l in enumerate(atoms))
    out.append(("one_atom_models.pdb", models + b"END\n"))
    # The same in mmCIF, with a part of one residue per atom.
    head = (b"data_layout\nloop_\n" + b"".join(
        b"_atom_site.%s\n" % t for t in (
            b"group_PDB", b"id", b"type_symbol", b"label_atom_id", b"label_alt_id",
            b"label_comp_id", b"label_asym_id", b"label_seq_id", b"Cartn_x", b"Cartn_y",
            b"Cartn_z", b"occupancy", b"B_iso_or_equiv", b"auth_seq_id", b"auth_asym_id",
            b"pdbx_PDB_model_num")))
    # Quoted and unknown model numbers and chain names: gemmi compares a model
    # number's token with the value, a chain name by its value.
    for name, pick in (("alternating_chains.cif", lambda i: (b"AB"[i % 2:i % 2 + 1], 1, b"1")),
                       ("one_atom_models.cif", lambda i: (b"A", 1, b"%d" % (i + 1))),
                       ("many_residues.cif", lambda i: (b"A", i + 1, b"1")),
                       ("quoted_model.cif", lambda i: (b"A", 1 + i // 5, b"'1'")),
                       ("unknown_model.cif", lambda i: (b"A", 1 + i // 5, b"?.."[i % 3:i % 3 + 1])),
                       ("quoted_chain.cif", lambda i: ((b"'A'", b"A")[i % 2], 1 + i // 5, b"1"))):
        rows = []
        for i, l in enumerate(atoms):
            chain, resi, model = pick(i)
            rows.append(b"ATOM %d C CA . ALA %s %d %s %s %s 1.00 20.00 %d %s %s" % (
                i + 1, chain, resi, l[30:38].strip(), l[38:46].strip(), l[46:54].strip(), resi,
                chain, model))
        out.append((name, head + b"\n".join(rows) + b"\n"))
    prose = b"A line of a document that is no model file, as a text editor wrote it.\n"
    out.append(("prose_then_atoms.pdb", prose * 99 + yjp))
    # A byte-order mark before the model; a long run of empty lines before it.
    out.append(("bom.pdb", b"\xef\xbb\xbf" + yjp))
    out.append(("empty_lines.pdb", b"\n" * 200000 + yjp))
    return out


def model_readers(ctx):
    out = []
    command = model_command(ctx)
    for word, cases in MODEL_CASES.items():
        seeds = []
        for name, models, body in cases:
            for model in models.split():
                table, mtz, head = MODEL_DATA[model]
                text = (head + body).replace("@MTZ@", os.path.join(DATA, mtz))
                text = text.replace("@DATA@", DATA)
                seeds.append(("%s_%s_%s" % (word, name, model),
                              model_value(os.path.join(DATA, table), text)))
        out.append(Reader("model_" + word.lower(), seeds, mutate_model_section(word), command,
                          timeout=60.0, temps_only=True))

    # The model itself, as the host hands it over: hostile atoms through a
    # script that reaches densities, bulk solvent, scaling, maps and omit boxes.
    tdir = os.path.join(ctx.work, "model_tables")
    os.makedirs(tdir, exist_ok=True)
    script = (MOL + PAR + FCC + RFA + "XMAP\nMAPDEF generated with amplitude calc phase calc\n"
              "PARAM type unweighted u 2 v 1\nEXTENT model\nGENERATE\nXEND\n" +
              "XOMI\nCOMP 50\nGENE\nXEND\n")
    table_seeds = []
    for model in ("1yjp", "1cbs"):
        table, mtz, head = MODEL_DATA[model]
        text = (head + script).replace("@MTZ@", os.path.join(DATA, mtz))
        table_seeds.append((model, read(os.path.join(DATA, table)) + b"\0" + text.encode()))

    def table_command(case, value):
        table, script_text = value.split(b"\0", 1)
        tpath = os.path.join(case, "model.table")
        write(tpath, table)
        path = os.path.join(case, "run.tvk")
        write(path, script_text)
        return [ctx.script, "--model", tpath, path], ctx.env, [], [tpath, path]

    def table_check(case, status, text):
        # A run that ended well read every field of every atom line whole.
        if status != 0:
            return None
        for n, line in enumerate(read(os.path.join(case, "model.table")).split(b"\n"), 1):
            f = line.split()
            if not f or f[0][:1] == b"#" or f[0] == b"PIECE":
                continue
            for k, w in enumerate(f):
                if not (INTEGER_WORD.match(w) if 5 <= k <= 8 else is_real_word(w)):
                    return "line %d: field %d read from %r" % (n, k + 1, w.decode("latin-1"))
        return None

    out.append(Reader("model_table", table_seeds, mutate_model_table, table_command,
                      timeout=60.0, temps_only=True, check=table_check))

    # Corrupted model files read by XMOD READ (PDB and mmCIF text with text
    # changes, gzipped files with byte changes), and the model built from
    # them taken through the atom system, partitions with bulk solvent,
    # structure factors and R factors on the 1yjp data.
    pdb_dir = os.path.join(DATA, "pdb")
    model_text = [(p, read(os.path.join(pdb_dir, p))) for p in
                  ("1yjp.pdb", "mixed.pdb", "bad/aniso_npd.pdb")]
    model_text += [(p[:-3], gzip.decompress(read(os.path.join(pdb_dir, p))))
                   for p in ("mixed.cif.gz", "1yjp.cif.gz")]
    model_text += layout_seeds()
    model_gz = [(p, read(os.path.join(pdb_dir, p))) for p in
                ("mixed.cif.gz", "1yjp.cif.gz", "bad/truncated.pdb.gz")]
    _, mtz, head = MODEL_DATA["1yjp"]
    head = head.replace("@MTZ@", os.path.join(DATA, mtz))

    def file_command(case, data):
        path = os.path.join(case, "input.model")
        write(path, data)
        script = os.path.join(case, "run.tvk")
        write(script, (head + 'XMOD\nREAD PDB FILE "%s"\nXEND\nXMOL\nHYDR YES\nXEND\n' % path +
                       PAR + FCC + RFA).encode())
        return [ctx.script, script], ctx.env, [], [path, script]

    out.append(Reader("model_file", model_text, mutate_text, file_command, timeout=60.0,
                      temps_only=True))
    out.append(Reader("model_file_gz", model_gz, mutate_bytes, file_command, timeout=60.0,
                      temps_only=True))
    return out


# ------------------------------------------------------- the tolvek program
#
# What the tolvek program reads and writes itself: model files through XMOD
# READ (their atom and chain counts checked against gemmi's reading of the
# same bytes), scripts from a file and from standard input (the same output
# both ways), and the waters file of --waters (read back with gemmi: count,
# coordinates, names, cell).

MODEL_LINE = re.compile(r" model file .*: (\d+) atoms \((\d+) anisotropic\) in (\d+) chains?\n")


def gemmi_model_counts(data, work):
    """Atoms, anisotropic atoms and chains of the first model as gemmi's own
    reader sees the same bytes (None when it cannot read them)."""
    try:
        import gemmi
    except ImportError:
        return None
    try:
        if data[:2] == b"\x1f\x8b":
            data = gzip.decompress(data)
    except Exception:
        return None
    head = data.lstrip(b" \t\r\n\f\v")
    while head.startswith(b"#"):
        head = head.split(b"\n", 1)[1].lstrip(b" \t\r\n\f\v") if b"\n" in head else b""
    cif = head[:5].lower() == b"data_"
    path = os.path.join(work, "gemmi_view." + ("cif" if cif else "pdb"))
    write(path, data)
    try:
        st = gemmi.read_structure(path, format=gemmi.CoorFormat.Mmcif if cif else
                                  gemmi.CoorFormat.Pdb)
    except Exception:
        return None
    finally:
        os.remove(path)
    if len(st) == 0:
        return None
    chains = [ch for ch in st[0] if sum(len(r) for r in ch) > 0]
    atoms = [a for ch in chains for r in ch for a in r]
    aniso = sum(1 for a in atoms if a.aniso.u11 + a.aniso.u22 + a.aniso.u33 != 0)
    return len(atoms), aniso, len(chains)


def tolvek_model_check(case, status, text):
    if status != 0:
        return None
    m = MODEL_LINE.search(text)
    if not m:
        return "no model line in a run that ended well"
    ours = tuple(int(x) for x in m.groups())
    theirs = gemmi_model_counts(read(os.path.join(case, "input.model")), case)
    if theirs is not None and ours != theirs:
        return "atoms/aniso/chains %s, gemmi reads %s" % (ours, theirs)
    return None


def restore_copies(case):
    """The case's copies of repository files as they were before a run."""
    top = os.path.join(case, "repo")
    for dirpath, _, files in os.walk(top):
        for f in files:
            dst = os.path.join(dirpath, f)
            src = os.path.join(ROOT, os.path.relpath(dst, top))
            if os.path.isfile(src):
                shutil.copyfile(src, dst)


def normal_log(text):
    """A log without what may differ between two runs of one script: times,
    memory figures, and the sanitizer's own lines."""
    out = []
    for line in text.splitlines():
        if re.search(r"(?i)\btime\b|seconds|memory|\bMB\b|elapsed", line):
            continue
        out.append(re.sub(r"\.part\w+", ".part", line))
    return "\n".join(out)


def printed_waters(text):
    """The last pick-up list of a log: "%4d %15.8f %15.8f %15.8f %10.4f"."""
    if "new placed waters:" not in text:
        return []
    body = text.rsplit("new placed waters:", 1)[1].split("end water placement.", 1)[0]
    rows = re.findall(r"^\s*(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+\S+\s*$", body, re.M)
    return [tuple(float(v) for v in r[1:]) for r in rows]


def xwat_names(script):
    """CHID, RESN and ANAM as the script's last XWAT PARA lines give them."""
    names = {"CHID": "X", "RESN": "HOH", "ANAM": "O"}
    for line in script.decode("utf-8", "replace").splitlines():
        # The script's words: a double-quoted text is one word; an unquoted
        # "#" or "!" starts a comment.
        words = [q if q else w for q, w in re.findall(r'"([^"]*)"|([^\s"]+)', line)]
        for i, w in enumerate(words):
            if w[:1] in ("#", "!") and ('"' + w + '"') not in line:
                words = words[:i]
                break
        if not words or words[0].upper()[:4] != "PARA":
            continue
        for i, w in enumerate(words[1:-1], 1):
            for k in names:
                if w.upper() == k:
                    names[k] = words[i + 1]
    return names


def waters_check(case, status, text):
    if status != 0:
        return None
    m = re.search(r"tolvek: (\d+) waters? written to (\S+)", text)
    if not m:
        return None
    n, path = int(m.group(1)), os.path.join(case, m.group(2))
    try:
        import gemmi
        st = gemmi.read_structure(path)
        atoms = [(ch.name, r.name, a.name, a.pos) for ch in st[0] for r in ch for a in r] \
            if len(st) else []
    except Exception as e:
        return "gemmi cannot read the waters file: %s" % str(e)[:80]
    if len(atoms) != n:
        return "%d atoms in the file, %d written" % (len(atoms), n)
    placed = printed_waters(text)
    # The PDB columns keep three decimals; tolvek takes the extension in any case.
    tol = 6e-4 if path.lower().endswith((".pdb", ".ent")) else 1e-5
    if len(placed) == n:
        for k, ((_, _, _, pos), p) in enumerate(zip(atoms, placed)):
            if max(abs(pos.x - p[0]), abs(pos.y - p[1]), abs(pos.z - p[2])) > tol:
                return "water %d at %s, printed %s" % (k + 1, pos, p)
    want = xwat_names(read(os.path.join(case, "run.tvk")))
    for chain, resn, atom, _ in atoms:
        for got, key in ((chain, "CHID"), (resn, "RESN"), (atom, "ANAM")):
            if not want[key].startswith(got) or not got:
                return "%s %r in the file for %r" % (key, got, want[key])
    cell = re.search(rb"^\s*CELL\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*$",
                     read(os.path.join(case, "run.tvk")), re.M | re.I)
    if cell:
        try:
            given = [float(v) for v in cell.groups()]
        except ValueError:
            given = None
        if given:
            got = (st.cell.a, st.cell.b, st.cell.c, st.cell.alpha, st.cell.beta, st.cell.gamma)
            for g, w in zip(got, given):
                if abs(g - w) > 1e-3 + 1e-6 * abs(w):
                    return "cell %s in the file for %s" % (got, given)
    return None


HOSTILE_NAMES = ["\u00e9", "\u00fc\u00fc", "\u6c34", "W", "w", "ZZZZZ", "HOHOH", "A1", "0",
                 '"a b"', "#", "!", "&", "\u03a9", "OW1", "\u00e9A", "A\u00e9", "x" * 40]
HOSTILE_CELLS = ["100000 100000 100000 90 90 90", "9999.999 47.56 77.61 90 90 90",
                 "45.65 47.56 77.61 90 90 90", "1e5 47.56 77.61 90 90 90",
                 "45.65 47.56 77.61 90 90 179.9", "45.65 47.56 77.61 0.001 90 90"]


def tolvek_readers(ctx):
    out = []
    head = MODEL_DATA["1yjp"][2].replace("@MTZ@", os.path.join(DATA, MODEL_DATA["1yjp"][1]))

    # Model files through the program (PDB and mmCIF text, gzipped files with
    # byte changes).
    pdb_dir = os.path.join(DATA, "pdb")
    text_seeds = [(p, read(os.path.join(pdb_dir, p))) for p in ("1yjp.pdb", "mixed.pdb")]
    text_seeds += [(p[:-3], gzip.decompress(read(os.path.join(pdb_dir, p))))
                   for p in ("mixed.cif.gz", "1yjp.cif.gz")]
    text_seeds += layout_seeds()
    gz_seeds = [(p, read(os.path.join(pdb_dir, p))) for p in
                ("mixed.cif.gz", "1yjp.cif.gz", "bad/truncated.pdb.gz")]

    def model_command(case, data):
        path = os.path.join(case, "input.model")
        write(path, data)
        script = os.path.join(case, "run.tvk")
        write(script, (head + 'XMOD\nREAD PDB FILE "input.model"\nXEND\nXMOL\nHYDR YES\nXEND\n' +
                       PAR + FCC + RFA).encode())
        return [ctx.tolvek, script], ctx.env, [], [path, script]

    out.append(Reader("tolvek_model", text_seeds, mutate_text, model_command, timeout=60.0,
                      temps_only=True, check=tolvek_model_check))
    out.append(Reader("tolvek_model_gz", gz_seeds, mutate_bytes, model_command, timeout=60.0,
                      temps_only=True, check=tolvek_model_check))

    # Scripts: the engine's test scripts, from a file and from standard input.
    script_seeds = [(f, t.replace(b"@MAP_OUT@", b"out.ccp4")) for f, t in engine_test_scripts()]

    def stdin_command(case, data):
        script = os.path.join(case, "run.tvk")
        write(script, data)
        return [ctx.tolvek, script], ctx.env, [], [script]

    def run_again(case, script_bytes, via_stdin):
        """The script run once more in a fresh state of the case folder:
        (status, output) or the text of a fault."""
        restore_copies(case)
        for f in os.listdir(case):
            if f not in ("run.tvk", "repo", "output.txt", "lsan.supp"):
                p = os.path.join(case, f)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
        path = os.path.join(case, "again.tvk")
        write(path, script_bytes)
        env = dict(ctx.env, ASAN_OPTIONS=ASAN % (1024, 1024), UBSAN_OPTIONS=UBSAN,
                   TOLVEK_MEMORY_MB="512")
        try:
            with open(path, "rb") as f:
                r = subprocess.run([ctx.tolvek, "-" if via_stdin else path], cwd=case, env=env,
                                   stdin=f if via_stdin else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=60, preexec_fn=limits(61, 512))
        except subprocess.TimeoutExpired:
            return "a second run did not end"
        finally:
            os.remove(path)
        again = r.stdout.decode("latin-1")
        if "ERROR: AddressSanitizer" in again or "runtime error:" in again:
            return "a sanitizer report in a second run"
        return r.returncode, normal_log(again.replace(path, "SCRIPT")
                                        .replace("standard input", "SCRIPT"))

    def differs(what, first, second):
        if first[0] != second[0]:
            return "status %d %s, %d" % (first[0], what, second[0])
        for la, lb in zip(first[1].splitlines() + [""], second[1].splitlines() + [""]):
            if la != lb:
                return "output differs %s: %r / %r" % (what, la[:60], lb[:60])
        return None

    def stdin_check(case, status, text):
        # The two runs name their script differently; nothing else may differ.
        first = (status, normal_log(text.replace(os.path.join(case, "run.tvk"), "SCRIPT")))
        data = read(os.path.join(case, "run.tvk"))
        again = run_again(case, data, True)
        if isinstance(again, str):
            return again
        wrong = differs("from a file and from standard input", first, again)
        if wrong or b"\r" not in data:
            return wrong
        # CR and CRLF line ends read as LF ones do.
        lf = run_again(case, data.replace(b"\r\n", b"\n").replace(b"\r", b"\n"), False)
        return lf if isinstance(lf, str) else differs("with CR line ends and with LF", first, lf)

    def script_mutate(data, rng):
        if rng.random() < 0.15:
            return data.replace(b"\n", rng.choice([b"\r", b"\r\n"]))
        return mutate_text(data, rng)

    out.append(Reader("tolvek_script", script_seeds, script_mutate, stdin_command, timeout=30.0,
                      temps_only=True, check=stdin_check))

    # The waters file: 1cbs without its waters, picked at 2.5 A, with the
    # names and the cell made hostile.
    model = os.path.join(ctx.work, "1cbs_nowat.pdb")
    try:
        import gemmi
        st = gemmi.read_structure(os.path.join(pdb_dir, "1cbs.cif.gz"))
        st.remove_waters()
        st.write_pdb(model)
    except ImportError:
        return out
    wat_script = (
        "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 2.5 100\n"
        'READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n'
        'XMOD\nREAD PDB FILE "%s"\nXEND\n' % (os.path.join(DATA, "mtz", "1cbs_map.mtz"), model) +
        MOL + PAR1 + LSF + "XWAT\nPARA NPEAK 30 THRE 3.0\nPARA CHID W RESN HOH ANAM O\nADD\nXEND\n")
    wat_seeds = [("pdb", b"waters.pdb\0" + wat_script.encode()),
                 ("cif", b"waters.cif\0" + wat_script.encode())]

    def wat_mutate(value, rng):
        name, script = value.split(b"\0", 1)
        text = script.decode("utf-8", "replace")
        op = rng.randrange(6)
        if op <= 2:
            key = rng.choice(["CHID", "RESN", "ANAM"])
            text = re.sub(r"(?<=%s )\S+" % key, lambda _: rng.choice(HOSTILE_NAMES), text)
        elif op == 3:
            text = re.sub(r"(?m)^CELL .*$", "CELL " + rng.choice(HOSTILE_CELLS), text)
        elif op == 4:
            name = rng.choice([b"waters.pdb", b"waters.cif", b"w.PDB", b"w.ent", b"sub/w.pdb"])
        else:
            # At most a few equal lines in a row: a thousand ADDs are slow by request.
            return name + b"\0" + cap_repeats(mutate_text(script, rng))
        return name + b"\0" + text.encode()

    def wat_command(case, value):
        name, script = value.split(b"\0", 1)
        path = os.path.join(case, "run.tvk")
        write(path, script)
        target = os.path.join(case, name.decode("latin-1"))
        return [ctx.tolvek, "--waters", name.decode("latin-1"), path], ctx.env, [target], [path]

    out.append(Reader("tolvek_waters", wat_seeds, wat_mutate, wat_command, timeout=60.0,
                      check=waters_check, statuses=(0, 1, 2)))
    return out


# ------------------------------------------------------------------ outputs
# Campaigns on what the writers make rather than on what the readers take:
# outputs that are not regular files (a FIFO, a copy of the null device,
# symbolic links, the running script), small values through every text
# writer read back by gemmi or cctbx, MTZ labels that collide, and number
# tokens that are no decimal numbers in files and scripts.

OUT_HEAD = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 2.5 8\n"
OUT_MTZ = os.path.join(DATA, "mtz", "1cbs_map.mtz")
OUT_WRITERS = ["mtz", "cns", "cif", "scalepack", "dtrek", "hkl", "map", "waters"]
OUT_KINDS = ["fifo", "device", "link", "link_rel", "link_dangling", "link_fifo", "link_loop",
             "script", "script_link"]
NUMBER_TOKENS = ["0x10", "0x1p3", "infinity", "-infinity", "nan(0x1)", "inf", "-inf", "nan",
                 "NaN", "Inf", "1e1", "16", "16.", ".5e1"]
NUMBER_PLACES = ["cns", "mmcif", "scalepack", "script_reso", "script_cell"]
# Per token and place: how the runs ended (accepted / refused), for the report.
NUMBER_RESULTS = {}
NUMBER_LOCK = threading.Lock()


def text_reader():
    """tests/engine/reflections/text_read_check.py as a module (gemmi, cctbx)."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "engine", "reflections"))
    import text_read_check
    return text_read_check


class Drain:
    """Reads a FIFO from before the program starts until it is stopped, so
    that a writer never blocks on a full pipe."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = bytearray()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                b = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                b = None
            if b:
                self.data += b
                continue
            if self.stop.is_set():
                break
            time.sleep(0.005)

    def finish(self):
        self.stop.set()
        self.thread.join()
        os.close(self.fd)
        return bytes(self.data)


def out_kind_readers(ctx):
    state = {}  # case folder -> what the check needs
    lock = threading.Lock()
    seeds = [("%s-%s" % (w, k), ("%s %s" % (w, k)).encode()) for w in OUT_WRITERS
             for k in OUT_KINDS if not (k.startswith("script") and w in ("map", "waters"))]

    def mutate(value, rng):
        w = rng.choice(OUT_WRITERS)
        kinds = [k for k in OUT_KINDS if not (k.startswith("script") and w in ("map", "waters"))]
        return ("%s %s" % (w, rng.choice(kinds))).encode()

    def make_special(case, kind):
        """The output path of the case and what it is made of."""
        real = os.path.join(case, "real")
        os.makedirs(real, exist_ok=True)
        write(os.path.join(real, "old.out"), b"old\n")
        path = os.path.join(case, "out.special")
        info = {"kind": kind, "path": path}
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "device":
            try:
                os.mknod(path, 0o666 | 0o020000, os.makedev(1, 3))
            except OSError:
                os.mkfifo(path)  # not permitted here: a FIFO stands in
                info["kind"] = kind = "fifo"
            else:
                info["rdev"] = os.stat(path).st_rdev
        elif kind == "link":
            os.symlink(os.path.join(real, "old.out"), path)
            info["target"] = os.path.join(real, "old.out")
        elif kind == "link_rel":
            os.symlink("real/old.out", path)
            info["target"] = os.path.join(real, "old.out")
        elif kind == "link_dangling":
            os.symlink("real/new.out", path)
            info["target"] = os.path.join(real, "new.out")
        elif kind == "link_fifo":
            os.mkfifo(os.path.join(real, "pipe"))
            os.symlink("real/pipe", path)
            info["fifo"] = os.path.join(real, "pipe")
        elif kind == "link_loop":
            os.symlink("out.special", path)
        fifo = info.get("fifo") or (path if kind == "fifo" else None)
        if fifo:
            info["drain"] = Drain(fifo)
        return path, info

    def command(case, value):
        w, kind = value.decode().split()
        script = os.path.join(case, "run.tvk")
        if kind.startswith("script"):
            # The data outside the repository, so that the script runs as
            # written (a repository path would be turned into a copy).
            mtz = os.path.join(ctx.work, "out_kind_1cbs.mtz")
            with lock:
                if not os.path.exists(mtz):
                    shutil.copy(OUT_MTZ, mtz)
            path = script
            if kind == "script_link":
                path = os.path.join(case, "script.link")
                os.symlink("run.tvk", path)
            info = {"kind": kind, "path": path}
        else:
            path, info = make_special(case, kind)
        info["writer"] = w
        if w == "map":
            argv = [ctx.tolvekmap, "P 21 21 21", "45.65", "47.56", "77.61", "90", "90", "90",
                    "3.0", "8.0", OUT_MTZ, "FWT", "PHWT", "", path]
            ins = []
        elif w == "waters":
            model = os.path.join(ctx.work, "1cbs_nowat.pdb")
            text = ("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 2.5 100\n"
                    'READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n'
                    'XMOD\nREAD PDB FILE "%s"\nXEND\n' % (OUT_MTZ, model) + MOL + PAR1 + LSF +
                    "XWAT\nPARA NPEAK 10 THRE 3.0\nADD\nXEND\n")
            write(script, text.encode())
            argv = [ctx.tolvek, "--waters", path, script]
            ins = [script]
        else:
            mtz = os.path.join(ctx.work, "out_kind_1cbs.mtz") if kind.startswith("script") \
                else OUT_MTZ
            text = OUT_HEAD + ('READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP\n'
                               'WRIT refl %s file "%s" coid FOBS SIGF\nXEND\n' % (mtz, w, path))
            write(script, text.encode())
            info["script_bytes"] = text.encode()
            argv = [ctx.tolvek, script]
            ins = [script]
        with lock:
            state[case] = info
        return argv, ctx.env, [], ins

    def check(case, status, text):
        with lock:
            info = state.pop(case)
        kind, path = info["kind"], info["path"]
        got = info["drain"].finish() if "drain" in info else None
        try:
            st = os.lstat(path)
        except OSError:
            return "replaced: %s output %s is gone" % (kind, path)
        import stat as S
        if kind in ("fifo",) and not S.S_ISFIFO(st.st_mode):
            return "replaced: the FIFO became another kind of file (%o)" % st.st_mode
        if kind == "device" and (not S.S_ISCHR(st.st_mode) or st.st_rdev != info["rdev"]):
            return "replaced: the device became another kind of file (%o)" % st.st_mode
        if kind.startswith("link") and not S.S_ISLNK(st.st_mode):
            return "replaced: the symbolic link became a plain file"
        if kind == "link_fifo" and not S.S_ISFIFO(os.lstat(info["fifo"]).st_mode):
            return "replaced: the FIFO behind the link became another kind of file"
        if kind.startswith("script"):
            if status == 0 or read(os.path.join(case, "run.tvk")) != info["script_bytes"]:
                return "the WRITE over the running script went through (status %d)" % status
            return None
        if kind == "link_loop":
            return None if status != 0 else "a write through a looping link ended well"
        left = [f for f in os.listdir(os.path.join(case, "real")) if ".part" in f]
        if left:
            return "temporaries left beside the link's target: %s" % " ".join(left)
        if status == 0:
            if "target" in info:
                body = read(info["target"]) if os.path.exists(info["target"]) else b""
                if body in (b"", b"old\n"):
                    return "the link's target was not written"
            if got is not None and not got:
                return "nothing came through the FIFO"
            if got is not None and info["writer"] == "mtz" and not got.startswith(b"MTZ "):
                return "the FIFO got no MTZ file"
        elif "target" in info and os.path.exists(info["target"]) and \
                read(info["target"]) not in (b"old\n",):
            return "a failed write changed the link's target"
        return None

    return [Reader("out_kind", seeds, mutate, command, timeout=60.0, check=check,
                   statuses=(0, 1, 2))]


def scaled_mtz(ctx, scale):
    """1cbs_map.mtz with FP and SIGFP times `scale` (made once per scale)."""
    path = os.path.join(ctx.work, "scaled_%g.mtz" % scale)
    with NUMBER_LOCK:
        if not os.path.exists(path):
            import gemmi
            import numpy as np
            m = gemmi.read_mtz_file(OUT_MTZ)
            data = np.array(m, copy=True)
            for lab in ("FP", "SIGFP"):
                data[:, m.column_labels().index(lab)] *= scale
            m.set_data(data)
            m.write_to_file(path + ".tmp")
            os.rename(path + ".tmp", path)
    return path


def out_value_readers(ctx):
    out = []
    # Small values through every text writer, read back by gemmi or cctbx.
    fmts = {"cif": ("mmcif", ["F_meas_au", "F_meas_sigma_au"], False, 2e-5),
            "cns": ("cns", ["FOBS", "SIGMA"], False, 2e-5),
            "dtrek": ("dtrek", ["fIntensity", "fSigmaI"], True, 2e-5),
            "scalepack": ("sca", [], True, 1.5e-4)}
    scales = [1.0, 1e-3, 1e-4, 1e-5, 1e-6]
    seeds = [("%s-%g" % (f, s), ("%s %r" % (f, s)).encode()) for f in fmts for s in scales]
    reference = {}

    def mutate(value, rng):
        return ("%s %r" % (rng.choice(sorted(fmts)),
                           rng.choice(scales) * rng.choice([1, 1, 0.37, 2.9]))).encode()

    def command(case, value):
        f, scale = value.decode().split()
        mtz = scaled_mtz(ctx, float(scale))
        script = os.path.join(case, "run.tvk")
        out_path = os.path.join(case, "out." + f)
        # No Fo minimum: the amplitudes are on a small scale on purpose.
        write(script, (OUT_HEAD + "REJE amplitude minimum=0.000000000001\n"
                       'READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP\n'
                       'WRIT refl %s file "%s" coid FOBS SIGF\nXEND\n' % (mtz, f, out_path))
              .encode())
        return [ctx.script, script], ctx.env, [out_path], [script]

    def check(case, status, text):
        script = read(os.path.join(case, "run.tvk")).decode()
        f = re.search(r"WRIT refl (\w+)", script).group(1)
        mtz = re.search(r'READ refl mtz file "([^"]+)"', script).group(1)
        reader, items, intensities, tol = fmts[f]
        out_path = os.path.join(case, "out." + f)
        if status != 0:
            if f == "scalepack" and "would keep fewer than three significant digits" in text:
                return None  # the documented refusal
            if f == "scalepack" and "does not fit a field of 8 characters" in text:
                return None
            return "lost: the %s write failed: %s" % (f, text.strip().splitlines()[-1:])
        with NUMBER_LOCK:
            if mtz not in reference:
                import gemmi
                m = gemmi.read_mtz_file(mtz)
                cols = [m.column_with_label(x) for x in ("H", "K", "L", "FP", "SIGFP")]
                reference[mtz] = {(int(h), int(k), int(l)): (float(a), float(b))
                                  for h, k, l, a, b in zip(*[c.array for c in cols])}
        ref = reference[mtz]
        try:
            back = text_reader().read_back(reader, out_path, items)
        except Exception as e:
            return "lost: %s refused the written %s file: %s" % (reader, f, str(e)[:80])
        m = re.search(r"Total number of reflections used\s*:\s*(\d+)", text)
        used = int(m.group(1)) if m else None
        lost = []
        if used is not None and len(back) != used:
            lost.append("%d of %d reflections read back" % (len(back), used))
        for hkl, vals in back.items():
            r = ref.get(hkl) or ref.get(tuple(-x for x in hkl))
            if r is None:
                continue
            fo, sf = r
            want = (fo * fo, 2 * fo * sf) if intensities else (fo, sf)
            for v, w in zip(vals, want):
                if v is None or abs(v - w) > tol * abs(w) + 1e-30:
                    lost.append("%s: %r for %r" % (hkl, v, w))
                    break
        if lost:
            return "lost: %d values (%s)" % (len(lost), "; ".join(lost[:3]))
        return None

    out.append(Reader("out_precision", seeds, mutate, command, timeout=60.0, check=check))

    # MTZ labels: two columns under one label (any case) must be refused.
    pool = ["H", "K", "L", "h", "l", "X", "x", "FP", "SIGFP", "fp", "FreeR_flag", "FREE", "F",
            "SIGF", "A", None]
    label_seeds = [("h", b"H - -"), ("xx", b"X X -"), ("free", b"- - FP"), ("ok", b"FX SX TX")]

    def label_mutate(value, rng):
        return " ".join(rng.choice(pool) or "-" for _ in range(3)).encode()

    def label_command(case, value):
        a, b, c = value.decode().split()
        coid = " ".join(k if v == "-" else "%s=%s" % (k, v)
                        for k, v in (("FOBS", a), ("SIGF", b), ("TEST", c)))
        out_path = os.path.join(case, "out.mtz")
        script = os.path.join(case, "run.tvk")
        write(script, (OUT_HEAD + 'READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP TEST=FREE\n'
                       'WRIT refl mtz file "%s" coid %s\nXEND\n' % (OUT_MTZ, out_path, coid))
              .encode())
        return [ctx.script, script], ctx.env, [out_path], [script]

    def label_check(case, status, text):
        script = read(os.path.join(case, "run.tvk")).decode()
        coid = re.search(r"WRIT refl mtz file \S+ coid (.*)", script).group(1).split()
        labels = ["H", "K", "L"]
        for word, default in zip(("FOBS", "SIGF", "TEST"), ("FP", "SIGFP", "FreeR_flag")):
            given = [w.split("=", 1)[1] for w in coid if w.startswith(word + "=")]
            labels.append(given[0] if given else default)
        # MTZ labels are case-sensitive: only equal labels collide.
        collide = len(set(labels)) < len(labels)
        out_path = os.path.join(case, "out.mtz")
        if collide:
            if status == 0 or os.path.exists(out_path):
                return "colliding labels %s were written" % " ".join(labels)
            return None
        if status != 0:
            return "distinct labels %s were refused" % " ".join(labels)
        import gemmi
        m = gemmi.read_mtz_file(out_path)
        got = [c.label for c in m.columns]
        if got != labels:
            return "labels %s written as %s" % (labels, got)
        return None

    out.append(Reader("out_labels", label_seeds, label_mutate, label_command, check=label_check))

    # Number tokens that are no decimal numbers, in files and script keys.
    text_seeds = make_text_seeds(ctx)
    base = {"cns": shrink_text(text_seeds["cns"][0][1], 40),
            "mmcif": read(os.path.join(DATA, "reflections", "phaser_1.cif")),
            "scalepack": shrink_text(text_seeds["scalepack"][0][1], 40)}
    num_seeds = [("%s-%s" % (p, t), ("%s %s" % (p, t)).encode()) for p in NUMBER_PLACES
                 for t in NUMBER_TOKENS]

    def num_mutate(value, rng):
        return ("%s %s" % (rng.choice(NUMBER_PLACES), rng.choice(NUMBER_TOKENS))).encode()

    def put_token(place, tok):
        """(file bytes or None, format word, script head) with `tok` in place."""
        if place == "cns":
            data = re.sub(rb"(INDE[^\n]*?FOBS=\s*)\S+", lambda m: m.group(1) + tok.encode(),
                          base["cns"], count=1)
            return data, "cns", OUT_HEAD
        if place == "mmcif":
            lines = base["mmcif"].split(b"\n")
            tags = [i for i, l in enumerate(lines) if l.startswith(b"_refln.")]
            col = [lines[i].split()[0] for i in tags].index(b"_refln.F_meas_au")
            row = tags[-1] + 1
            w = lines[row].split()
            w[col] = tok.encode()
            lines[row] = b" ".join(w)
            return b"\n".join(lines), "cif", None
        if place == "scalepack":
            # The intensity's field of 8 columns, right-aligned as written.
            lines = base["scalepack"].split(b"\n")
            lines[3] = lines[3][:12] + tok.encode().rjust(8) + lines[3][20:]
            return b"\n".join(lines), "sca", OUT_HEAD
        if place == "script_reso":
            return None, None, OUT_HEAD.replace("RESO 2.5 8", "RESO 2.5 " + tok)
        return None, None, OUT_HEAD.replace("CELL 45.65", "CELL " + tok)

    num_state = {}

    def num_command(case, value):
        place, tok = value.decode().split()
        with NUMBER_LOCK:
            num_state[case] = (place, tok)
        data, word, head = put_token(place, tok)
        script = os.path.join(case, "run.tvk")
        if data is None:
            body = head + 'READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP\nXEND\n' % OUT_MTZ
            write(script, body.encode())
            return [ctx.script, script], ctx.env, [], [script]
        path = os.path.join(case, "input." + word)
        write(path, data)
        if head is None:
            head = OUT_HEAD
        write(script, (head + 'READ refl %s file "%s" coid FOBS SIGF\nXEND\n' % (word, path))
              .encode())
        return [ctx.script, script], ctx.env, [], [path, script]

    def num_check(case, status, text):
        with NUMBER_LOCK:
            place, tok = num_state.pop(case)
        outcome = "accepted" if status == 0 else "refused"
        with NUMBER_LOCK:
            row = NUMBER_RESULTS.setdefault((tok, place), {})
            row[outcome] = row.get(outcome, 0) + 1
        return None

    out.append(Reader("out_numbers", num_seeds, num_mutate, num_command, check=num_check))
    return out


def pdb_to_p2b(pdb):
    """P2B tables (atoms, then bonds) from the ATOM records of a PDB file."""
    rows = [b"+ NAME RESI RESN CHAIN SEGI X Y Z B"]
    for line in pdb.split(b"\n"):
        if line.startswith(b"ATOM") or line.startswith(b"HETATM"):
            seg = line[72:76].strip() or b"-"
            rows.append(b"| %s %s %s %s %s %s %s %s %s" % (
                line[12:16].strip(), line[22:26].strip(), line[17:20].strip(),
                line[21:22].strip() or b"-", seg, line[30:38].strip(), line[38:46].strip(),
                line[46:54].strip(), line[60:66].strip() or b"0"))
    rows += [b"", b"+ FROM TO", b"| 1 2", b"| 2 3", b""]
    return b"\n".join(rows) + b"\n"


HARNESS_SRC = r"""
// Reads one CCP4 map with the engine's reader and prints its header words.
#include <cstdio>
#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "@HEADER@"
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tq_renew_tolvek();
  int nx, ny, nz, x0, x1, y0, y1, z0, z1, spg;
  double cell[6], dmin, dmax, dmean, rms;
  double*** map = nullptr;
  tq_rd_ccp4_map(argv[1], &nx, &ny, &nz, &x0, &x1, &y0, &y1, &z0, &z1, &spg, cell, &dmin, &dmax,
                 &dmean, &rms, &map);
  std::printf("%d %d %d %d..%d %d..%d %d..%d %d %g %g\n", nx, ny, nz, x0, x1, y0, y1, z0, z1, spg,
              dmin, dmax);
  // Every point the reader claims to have read is touched.
  double sum = 0;
  for (int z = 0; z <= z1 - z0; ++z)
    for (int y = 0; y <= y1 - y0; ++y)
      for (int x = 0; x <= x1 - x0; ++x) sum += map[z][y][x];
  std::printf("%g\n", sum);
  tq_free_3d_double_array(map);
  tq_shutdown_tolvek();
  return 0;
}
"""


XPLOR_HARNESS_SRC = r"""
// Writes X-PLOR/CNS seed maps with the engine's writers ("seed DIR"), or reads
// one ("formatted FILE" / "unformatted FILE"): the header, then the map over
// the header's bounds, every value touched.
#include <cstdio>
#include <string>
#include <vector>
#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tq_renew_tolvek();
  const std::string mode = argv[1], path = argv[2];
  if (mode == "seed") {
    tq_run_section_job("XCRY\nSPGN P 1\nCELL 10 11 12 90 95 90\nXEND\n");
    std::vector<double> v(3 * 4 * 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 5 - 2.0) * 1.5e-3 * (i + 1);
    const tqcell* cell = tq_get_tqcell();
    tq_write_xplor_map_formatted(path + "/formatted.map", "REMARKS seed", -1, 1, 0, 3, 2, 3, 8,
                                 9, 10, cell, v.data(), 0.01, 2.5);
    tq_write_xplor_map_unformatted(path + "/unformatted.map", "REMARKS seed", -1, 1, 0, 3, 2, 3,
                                   8, 9, 10, cell, v.data(), 0.01, 2.5);
    tq_shutdown_tolvek();
    return 0;
  }
  int na, x0, x1, nb, y0, y1, nc, z0, z1;
  double cell[6], avg = 0, sig = 0;
  const bool formatted = mode == "formatted";
  if (formatted)
    tq_read_xplor_header_formatted(path, &na, &x0, &x1, &nb, &y0, &y1, &nc, &z0, &z1, cell);
  else
    tq_read_xplor_header_unformatted(path, &na, &x0, &x1, &nb, &y0, &y1, &nc, &z0, &z1, cell);
  const long long n = (long long)(x1 - x0 + 1) * (y1 - y0 + 1) * (z1 - z0 + 1);
  if (n <= 0 || n > 50000000) return 0;
  std::vector<double> map(n);
  if (formatted)
    tq_read_xplor_map_formatted(path, x0, x1, y0, y1, z0, z1, map.data(), &avg, &sig);
  else
    tq_read_xplor_map_unformatted(path, x0, x1, y0, y1, z0, z1, map.data(), &avg, &sig);
  double sum = 0;
  for (double x : map) sum += x;
  std::printf("%lld %g %g %g\n", n, sum, avg, sig);
  tq_shutdown_tolvek();
  return 0;
}
"""


def build_xplor_harness(ctx):
    """Builds the X-PLOR/CNS map harness against the sanitizer build's engine."""
    lib = os.path.join(ctx.build, "engine", "libtolvek_engine.a")
    exe = os.path.join(ctx.work, "xplor_harness")
    src = os.path.join(ctx.work, "xplor_harness.cpp")
    if not os.path.exists(lib):
        sys.exit("cannot build the X-PLOR harness (no %s)" % lib)
    write(src, XPLOR_HARNESS_SRC.encode())
    cmd = ["g++", "-std=c++20", "-g", "-O1", "-fsanitize=address,undefined",
           "-fno-omit-frame-pointer", "-I" + os.path.join(ROOT, "engine"), src, lib, "-o", exe]
    # The engine reads gzipped model files (zlib).
    libs = subprocess.run(["pkg-config", "--libs", "lapack", "blas"], capture_output=True,
                          text=True).stdout.split()
    r = subprocess.run(cmd + libs + ["-lz", "-lm"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("X-PLOR harness build failed:\n" + r.stderr)
    return exe


def build_map_harness(ctx):
    """Builds the CCP4 map harness against the sanitizer build's engine."""
    lib = os.path.join(ctx.build, "engine", "libtolvek_engine.a")
    exe = os.path.join(ctx.work, "ccp4map_harness")
    # The reader has lived in more than one subsystem: take the header that declares it.
    m, include = None, None
    for sub in ("maps", "reflections"):
        header = read(os.path.join(ROOT, "engine", sub, sub + ".hpp")).decode()
        m = re.search(r"void tq_rd_ccp4_map\(([^)]*)\)", header)
        if m:
            include = "%s/%s.hpp" % (sub, sub)
            break
    if not m or not os.path.exists(lib):
        sys.exit("cannot build the CCP4 map harness (no %s or reader declaration)" % lib)
    src = os.path.join(ctx.work, "ccp4map_harness.cpp")
    params = m.group(1)
    n_args = params.count(",") + 1
    text = HARNESS_SRC.replace("@HEADER@", include)
    if n_args != 17:  # the reader's signature changed: pass what it asks for
        sys.exit("tq_rd_ccp4_map takes %d arguments; update HARNESS_SRC in tools/fuzz.py:\n%s"
                 % (n_args, params))
    write(src, text.encode())
    cmd = ["g++", "-std=c++20", "-g", "-O1", "-fsanitize=address,undefined",
           "-fno-omit-frame-pointer", "-I" + os.path.join(ROOT, "engine"), src, lib,
           "-o", exe]
    libs = subprocess.run(["pkg-config", "--libs", "lapack", "blas"], capture_output=True,
                          text=True).stdout.split()
    r = subprocess.run(cmd + libs + ["-lz", "-lm"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("harness build failed:\n" + r.stderr)
    return exe


# ------------------------------------------------------------------- running

# The quarantine of freed blocks is kept to 64 MB (default 256): with the
# engine's worker threads a long fit that allocates and frees in every step
# otherwise holds some 700 MB of freed memory resident (16 MB in the plain
# build), and the memory limit below is meant for what the program keeps.
ASAN = ("detect_leaks=1:abort_on_error=0:halt_on_error=1:symbolize=1:allocator_may_return_null=0"
        ":hard_rss_limit_mb=%d:max_allocation_size_mb=%d:detect_stack_use_after_return=0"
        ":quarantine_size_mb=64")
UBSAN = "print_stacktrace=1:halt_on_error=1"


def rss_mb(pid):
    """Resident memory of a process and its children, in MB (from /proc)."""
    total = 0
    pids = [pid]
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                pids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def limits(cpu_seconds, fsize_mb):
    def apply():
        import resource
        os.setsid()
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds + 1))
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_mb << 20, fsize_mb << 20))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


REPO_PATH = re.compile(re.escape(ROOT.encode()) + rb"/[^\s\"'&\0]*")


def localise(case, path):
    """Points every repository path of a case's script at a copy in the case
    folder: a mutated WRITE may name any file the script names, and must
    never overwrite a file of the repository."""
    text = read(path)
    copies = {}

    def copy_of(m):
        src = os.path.normpath(m.group().decode("latin-1"))
        if src not in copies:
            # The copy's name stays inside the case folder whatever the path holds.
            rel = os.path.relpath(src, ROOT)
            if rel.startswith("..") or os.path.isabs(rel):
                rel = os.path.join("outside", os.path.basename(src) or "x")
            dst = os.path.join(case, "repo", rel)
            copies[src] = dst
            if os.path.isdir(src):
                os.makedirs(dst, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                if os.path.isfile(src):
                    shutil.copyfile(src, dst)
        return copies[src].encode("latin-1")

    new = REPO_PATH.sub(copy_of, text)
    if new != text:
        write(path, new)


def run_case(reader, case, value):
    argv, env, outputs, inputs = reader.command(case, value)
    for path in inputs:
        if path.endswith((".tvk", ".tsn")) and os.path.isfile(path):
            localise(case, path)
    env = dict(env)
    env["ASAN_OPTIONS"] = ASAN % (reader.rss_mb, reader.rss_mb) + reader.asan
    env["UBSAN_OPTIONS"] = UBSAN
    # The engine checks every map against its memory budget before allocating
    # it; given half the case's limit, a map it may make (over a far atom's box,
    # a wide cushion) stops there instead of counting as a memory fault.
    env["TOLVEK_MEMORY_MB"] = str(reader.rss_mb // 2)
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(case, "lsan.supp")
    write(os.path.join(case, "lsan.supp"), b"leak:libpython\nleak:_PyObject\nleak:PyMem_\n")
    before = set(os.listdir(case))
    log = open(os.path.join(case, "output.txt"), "wb")
    start = time.monotonic()
    # A program being relinked by a build running beside the fuzzer cannot be
    # started for a moment: try again rather than end the whole run.
    for attempt in range(20):
        try:
            p = subprocess.Popen(argv, cwd=case, env=env, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL,
                                 preexec_fn=limits(int(reader.timeout) + 1, 512))
            break
        except OSError:
            if attempt == 19:
                raise
            time.sleep(0.5)
    kind = None
    peak = 0.0
    while True:
        try:
            p.wait(timeout=0.05)
            break
        except subprocess.TimeoutExpired:
            pass
        peak = max(peak, rss_mb(p.pid))
        if peak > reader.rss_mb * 1.25:
            kind = "memory"
        elif time.monotonic() - start > reader.timeout:
            kind = "hang"
        if kind:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
            break
    log.close()
    elapsed = time.monotonic() - start
    text = read(os.path.join(case, "output.txt")).decode("latin-1")
    status = p.returncode
    if kind is None:
        if "hard rss limit" in text or "allocation-size-too-big" in text or \
                "out of memory" in text or "requested allocation size" in text:
            kind = "memory"
        elif "ERROR: LeakSanitizer" in text:
            kind = "leak"
        elif "ERROR: AddressSanitizer" in text or "runtime error:" in text:
            kind = "sanitizer"
        elif status == -signal.SIGXCPU or status == -signal.SIGKILL:
            kind = "hang"
        elif status is not None and status < 0:
            kind = "signal"
        elif "Traceback (most recent call last)" in text:
            kind = "exception"
        elif status not in reader.statuses:
            kind = "status"
        elif status != 0:
            left = [f for f in set(os.listdir(case)) - before]
            left += [os.path.basename(o) for o in outputs if os.path.exists(o)]
            left = [f for f in left if f != "output.txt"]
            if reader.temps_only:
                left = [f for f in left if ".part" in f]
            if left:
                kind = "partial"
                text += "\n[fuzz] left behind after the failed run: %s\n" % " ".join(sorted(left))
    if reader.check is not None and (kind is None or reader.name.startswith("out_")):
        # The output campaigns' checks also end what they started (a FIFO's
        # reader) and see a replaced file whatever else went wrong.
        wrong = reader.check(case, status, text)
        if wrong and kind is None:
            kind = "wrong"
            for k in ("replaced", "lost"):
                if wrong.startswith(k + ":"):
                    kind = k
            text += "\n[fuzz] wrong result: %s\n" % wrong
    if kind is None and status == 0:
        # A finished run must not leave temporaries either.
        tmp = [f for f in os.listdir(case) if ".part" in f]
        if tmp:
            kind = "partial"
            text += "\n[fuzz] temporaries left after a clean run: %s\n" % " ".join(tmp)
    return kind, status, elapsed, peak, text, argv, env


FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (\S+) (\S+)")


def signature(kind, text):
    """Kind plus the first frame in project code (or the report's first line)."""
    if kind in ("wrong", "replaced", "lost"):
        m = re.search(r"\[fuzz\] wrong result: (.*)", text)
        return "wrong %s" % re.sub(r"-?\d+(\.\d+)?", "N", m.group(1)[:100] if m else "")
    for m in FRAME.finditer(text):
        fn, where = m.group(1), m.group(2)
        if ROOT in where or "/engine/" in where or "/tessant/" in where or "/varnosk/" in where:
            where = re.sub(r":\d+$", "", where.replace(ROOT + "/", ""))
            return "%s %s %s" % (kind, fn, where)
    for line in text.splitlines():
        if "ERROR:" in line or "runtime error" in line or "Error" in line:
            line = re.sub(r"0x[0-9a-f]+|\d+", "N", line.strip())
            return "%s %s" % (kind, line[:120])
    if kind == "partial":
        m = re.search(r"left behind after the failed run: (.*)", text)
        last = [l for l in text.splitlines() if l.strip() and not l.startswith("[fuzz]")]
        return "partial %s / %s" % (re.sub(r"\.part\w+", ".partX", m.group(1)) if m else "",
                                   re.sub(r"\d+", "N", last[-1][:80]) if last else "")
    return kind


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.cases = {}
        self.faults = {}  # reader -> {kind: count}
        self.unique = {}  # signature -> (reader, folder)
        self.time = {}
        self.reached = {}  # reader -> {warning or stop, words only: cases}


def reached_messages(text):
    """The warnings and the stop of a run, as kinds: the words of each line
    without numbers, paths or quoted names (which differ from case to case)."""
    out = set()
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Warning:"):
            msg = line
        elif re.match(r"^tq_\w+\(\):$", line.strip()) and i + 1 < len(lines):
            msg = "stop " + line.strip() + " " + lines[i + 1]
        else:
            continue
        msg = re.sub(r'"[^"]*"|\S*/\S*|-?\d+(\.\d+)?(e[-+]?\d+)?', "_", msg)
        out.add(" ".join(msg.split()[:12]))
    return out


def save_finding(out_dir, reader, sig, value, kind, status, text, argv, env, case):
    h = hashlib.sha1(sig.encode()).hexdigest()[:10]
    d = os.path.join(out_dir, reader.name, "%s-%s" % (kind, h))
    if os.path.exists(d):
        return d, False
    os.makedirs(d)
    for f in os.listdir(case):
        src = os.path.join(case, f)
        if os.path.isfile(src) and f != "lsan.supp" and os.path.getsize(src) < (8 << 20):
            shutil.copy(src, os.path.join(d, f))
    # The run's output with what the fuzzer found in it (a wrong result's reason).
    write(os.path.join(d, "output.txt"), text.encode("latin-1", "replace"))
    keep = ("VEYLA_DATA", "PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
            "PYTHONDONTWRITEBYTECODE")
    # The case folder's files are copied beside repro.sh; paths in the command
    # and scripts are rewritten to point there.
    def fix(s):
        return s.replace(case, "$HERE")

    lines = ["#!/bin/sh", "# %s" % sig, "# exit status %s" % status, 'HERE=$(cd "$(dirname "$0")" && pwd)']
    for k in keep:
        if k in env:
            lines.append("export %s='%s'" % (k, env[k]))
    for f in os.listdir(d):
        p = os.path.join(d, f)
        if f.endswith((".tvk", ".tsn")):
            t = read(p).decode("latin-1")
            if case in t:
                write(p + ".in", t.replace(case, "@HERE@").encode("latin-1"))
                lines.append('sed "s|@HERE@|$HERE|g" "$HERE/%s.in" > "$HERE/%s"' % (f, f))
    q = []
    for a in argv:
        a = fix(a)
        q.append('"%s"' % a.replace("\\", "\\\\").replace('"', '\\"').replace("`", "\\`")
                 if "$HERE" in a else "'%s'" % a.replace("'", "'\\''"))
    lines.append('cd "$HERE" && exec ' + " ".join(q))
    write(os.path.join(d, "repro.sh"), ("\n".join(lines) + "\n").encode())
    os.chmod(os.path.join(d, "repro.sh"), 0o755)
    return d, True


def fuzz_reader(reader, n, jobs, rng_seed, work, out_dir, stats, verbose):
    stats.cases[reader.name] = 0
    stats.faults[reader.name] = {}
    t0 = time.monotonic()

    def one(i):
        rng = random.Random("%s-%s-%d" % (rng_seed, reader.name, i))
        _, seed = reader.seeds[i % len(reader.seeds)]
        value = seed
        for _ in range(rng.choice([1, 1, 1, 2, 4])):
            value = reader.mutate(value, rng)
        case = tempfile.mkdtemp(prefix="%s-%d-" % (reader.name, i), dir=work)
        try:
            kind, status, elapsed, peak, text, argv, env = run_case(reader, case, value)
            with stats.lock:
                stats.cases[reader.name] += 1
                seen = stats.reached.setdefault(reader.name, {})
                for m in reached_messages(text):
                    seen[m] = seen.get(m, 0) + 1
                if kind:
                    c = stats.faults[reader.name]
                    c[kind] = c.get(kind, 0) + 1
                    sig = signature(kind, text)
                    if (reader.name, sig) not in stats.unique:
                        d, new = save_finding(out_dir, reader, sig, value, kind, status, text,
                                              argv, env, case)
                        stats.unique[(reader.name, sig)] = (reader.name, d)
                        if verbose:
                            print("  [%s] %s -> %s" % (reader.name, sig, d), flush=True)
        finally:
            shutil.rmtree(case, ignore_errors=True)

    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        list(ex.map(one, range(n)))
    stats.time[reader.name] = time.monotonic() - t0


KINDS = ["sanitizer", "leak", "signal", "status", "exception", "hang", "memory", "partial",
         "wrong", "replaced", "lost"]


def table(stats, names):
    head = "%-15s %7s %7s  " % ("reader", "cases", "faults") + " ".join("%9s" % k for k in KINDS)
    rows = [head, "-" * len(head)]
    for n in names:
        if n not in stats.cases:
            continue
        f = stats.faults[n]
        uniq = sum(1 for r, _ in stats.unique.values() if r == n)
        rows.append("%-15s %7d %7s  " % (n, stats.cases[n], "%d/%d" % (sum(f.values()), uniq)) +
                    " ".join("%9d" % f.get(k, 0) for k in KINDS) +
                    "   (%.0f s)" % stats.time.get(n, 0))
    rows.append("faults: failing cases / distinct signatures")
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-asan"))
    ap.add_argument("--cases", type=int, default=2000, help="cases per reader")
    ap.add_argument("--readers", default="", help="comma-separated names (default: all)")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--out", default="/work/fuzz-findings")
    ap.add_argument("--list", action="store_true", help="list the readers and exit")
    ap.add_argument("-q", "--quiet", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    for exe in ("tests/engine/tolvek_script", "tolvek/tolvek", "tolvekmap/tolvekmap",
                "tessant/tessant"):
        if not os.access(os.path.join(build, exe), os.X_OK):
            sys.exit("%s/%s is missing: build the sanitizer tree first\n"
                     "  cmake -S . -B build-asan -G Ninja -DSANITIZE=ON && "
                     "cmake --build build-asan -j3" % (build, exe))
    work = tempfile.mkdtemp(prefix="fuzz-")
    try:
        ctx = Context(build, work)
        all_readers = readers(ctx)
        if a.list:
            for r in all_readers:
                print("%-15s %d seeds" % (r.name, len(r.seeds)))
            return
        # A name that is not a reader selects every reader it starts
        # ("model" is every model campaign).
        names = a.readers.split(",") if a.readers else []
        chosen = [r for r in all_readers if not names or r.name in names or
                  any(n not in {x.name for x in all_readers} and r.name.startswith(n)
                      for n in names)]
        os.makedirs(a.out, exist_ok=True)
        stats = Stats()
        for r in chosen:
            if not a.quiet:
                print("== %s: %d cases" % (r.name, a.cases), flush=True)
            fuzz_reader(r, a.cases, a.jobs, a.seed, work, a.out, stats, not a.quiet)
            if not a.quiet:
                print(table(stats, [r.name]).splitlines()[2], flush=True)
        report = table(stats, [r.name for r in chosen])
        if NUMBER_RESULTS:
            # How each number token ended in each place (no fault either way:
            # the readers' rule decides which is right).
            rows = ["%-10s %-12s %s" % ("token", "place", "runs")]
            for (tok, place), c in sorted(NUMBER_RESULTS.items()):
                rows.append("%-10s %-12s %s" % (tok, place, " ".join(
                    "%s %d" % kv for kv in sorted(c.items()))))
            report += "\n\nnumber tokens:\n" + "\n".join(rows)
        print()
        print(report)
        with open(os.path.join(a.out, "summary.txt"), "a") as f:
            f.write("%s seed=%s build=%s\n%s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), a.seed,
                                                  build, report))
            for (_, sig), (r, d) in sorted(stats.unique.items()):
                f.write("  %-14s %s\n      %s\n" % (r, sig, d))
        # What the cases reached: each warning and stop kind with its cases.
        with open(os.path.join(a.out, "reached.txt"), "a") as f:
            f.write("%s seed=%s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), a.seed))
            for name, seen in sorted(stats.reached.items()):
                for m, k in sorted(seen.items(), key=lambda x: -x[1]):
                    f.write("  %-15s %6d  %s\n" % (name, k, m))
        sys.exit(1 if stats.unique else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
