#!/usr/bin/env bash
# A full tessant morph (load, match, connectivity, fit, domains, 20 frames) of
# a ~330-residue pair and a ~1,000-residue pair: wall time (hyperfine) and
# peak memory (/usr/bin/time -v).
#
# usage: bench/tessant/bench_morph.sh BUILD_DIR
# The pairs are made from the two LDH chains of tests/data/pdb/1i10_{A,H}.pdb.gz:
# small = chain A against chain H (relabelled to one chain); large = three
# chains A, H, A (shifted) against H, A, H, so both files hold the same
# residues in different conformations.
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
# Domains come from compare and analyze when this build has them; otherwise
# the morph moves each structure as one domain.
probe=$("$build/tessant/tessant" <<<$'compare end\nstop\n' 2>&1 || true)
if grep -q "not available" <<<"$probe"; then
  domains=""
else
  domains=$'compare end\nanalyze end\n'
fi
for size in small large; do
  printf 'load pdb filename %s_1.pdb end pdb filename %s_2.pdb end end\nreference end\n%sfit mode all end\nwrite interpolation steps 20 output %s_morph.pdb end end\nstop\n' \
    "$size" "$size" "$domains" "$size" > "$size.tsn"
  echo "== $size: $(grep -c ^ATOM ${size}_1.pdb) and $(grep -c ^ATOM ${size}_2.pdb) atoms"
  /usr/bin/time -v "$build/tessant/tessant" "$size.tsn" 2> "$size.log" > /dev/null
  grep -E "consolidated domains|Fit: RMSD" "$size.log" || true
  grep -E "Maximum resident set size|Elapsed \(wall" "$size.log"
done
hyperfine -N --warmup 1 --runs 5 \
  -n "morph ~330 residues" "$build/tessant/tessant small.tsn" \
  -n "morph ~1000 residues" "$build/tessant/tessant large.tsn"
