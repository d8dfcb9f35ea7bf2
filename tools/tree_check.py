"""What the source-tree checkers (check_layers.py, check_warnings.py) share:
the command line and the self-test, which plants each fault a checker knows
in a throw-away tree and expects it found, once, in order.

A checker is a function that takes the folder to read (a pathlib.Path) and
returns its fault lines, "file:line: what", in a fixed order.
"""
import pathlib
import sys
import tempfile


def self_test(faults, tree, expected, under=""):
    """Writes `tree` ({path: text}, paths relative to the folder `under` of a
    throw-away root; '..' reaches beside it) and runs `faults` on that folder.
    Passes when the faults found start, one for one, with `expected`."""
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / under
        for name, text in tree.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_text(text)
        found = faults(folder)
    ok = len(found) == len(expected) and all(f.startswith(e) for f, e in zip(found, expected))
    print("\n".join(found))
    print("self-test:", "OK" if ok else "FAILED")
    return 0 if ok else 1


def main(faults, default, passed, self_test_run):
    """The checkers' command line: `--self-test`, or the folder to read
    (`default` when none is named). Prints each fault and returns 1, or
    prints `passed` and returns 0."""
    if sys.argv[1:] == ["--self-test"]:
        return self_test_run()
    folder = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    found = faults(folder.resolve())
    for f in found:
        print(f)
    if found:
        return 1
    print(passed)
    return 0
