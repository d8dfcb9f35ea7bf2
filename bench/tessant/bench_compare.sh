#!/usr/bin/env bash
# Comparison and domain analysis of a ~330-residue pair and a ~1,000-residue
# pair: wall time (hyperfine) and peak memory (/usr/bin/time -v).
#
# usage: bench/tessant/bench_compare.sh BUILD_DIR
# The comparison and the analysis measure every pair of reference bonds in
# every pair of structures: time grows as B^2 S^2 / 4 (B bonds, S
# structures). A small comparison keeps one 12-byte record per pair; from
# about 1,100 bonds on it keeps only the bond geometry and the analysis
# measures pairs as it reads them, so memory grows with the analysis's table
# of group pairs (about B^2 / 3 bytes). bench_stages.py times every stage.
# The pairs are the LDH chains of
# tests/data/pdb/1i10_{A,H}.pdb.gz, as in bench_morph.sh.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 - "$root" <<'PY'
import gzip, sys
root = sys.argv[1]
def chain(name, new_id, dx=0.0):
    out = []
    with gzip.open("%s/tests/data/pdb/1i10_%s.pdb.gz" % (root, name), "rt") as f:
        for l in f:
            if l.startswith("ATOM"):
                x = float(l[30:38]) + dx
                out.append(l[:21] + new_id + l[22:30] + "%8.3f" % x + l[38:])
    return out
open("small_1.pdb", "w").writelines(chain("A", "A"))
open("small_2.pdb", "w").writelines(chain("H", "A"))
open("large_1.pdb", "w").writelines(chain("A", "A") + chain("H", "B") + chain("A", "C", 80.0))
open("large_2.pdb", "w").writelines(chain("H", "A") + chain("A", "B") + chain("H", "C", 80.0))
PY
for size in small large; do
  printf 'load pdb filename %s_1.pdb end pdb filename %s_2.pdb end end\nreference end\nstop\n' "$size" "$size" > "$size.load.tsn"
  printf 'load pdb filename %s_1.pdb end pdb filename %s_2.pdb end end\nreference end\ncompare end\nstop\n' "$size" "$size" > "$size.compare.tsn"
  printf 'load pdb filename %s_1.pdb end pdb filename %s_2.pdb end end\nreference end\ncompare end\nanalyze end\nstop\n' "$size" "$size" > "$size.analyze.tsn"
  /usr/bin/time -v "$build/tessant/tessant" "$size.analyze.tsn" 2> "$size.log" > /dev/null
  echo "== $size: $(grep -o '[0-9]* bonds shared' $size.log)"
  grep -E "consolidated domains|Maximum resident set size|Elapsed \(wall" "$size.log"
done
# Differences of the three runs give the comparison and the analysis alone.
hyperfine -N --warmup 1 --runs 5 \
  -n "small: load+reference" "$build/tessant/tessant small.load.tsn" \
  -n "small: + compare" "$build/tessant/tessant small.compare.tsn" \
  -n "small: + analyze" "$build/tessant/tessant small.analyze.tsn" \
  -n "large: load+reference" "$build/tessant/tessant large.load.tsn" \
  -n "large: + compare" "$build/tessant/tessant large.compare.tsn" \
  -n "large: + analyze" "$build/tessant/tessant large.analyze.tsn"
