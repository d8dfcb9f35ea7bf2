#!/usr/bin/python3
"""Checks that every warning of the engine and its programs takes the warning path.

A warning is said through tq_warn, tq_warn_about or tq_note
(engine/core/warnings.cpp), which write it to the warning sink: standard error,
or a host's or a test's sink. A warning printed by hand goes to standard output
beside the log, or to standard error past the sink, and no test sees it.
Fails (status 1, one line per fault) when a source file of engine/, tolvek/ or
tolvekmap/ (engine/core/warnings.cpp, the path itself, aside)
  - prints, through printf, fprintf, vprintf, puts, fputs, fwrite or a
    << of std::cout, std::cerr or std::clog, a text whose string literals
    hold a warning word (WARNING, Warning, warning, NOTE, Note:, note:,
    CAUTION, Caution), or
  - holds a string literal that starts, after blanks, with such a word and a
    colon (" WARNING: ...", "Note: ..."): a warning made by hand, to be printed
    by whoever it is handed to.

The reading is no C++ parser: comments are left out, string literals are read
with their escapes, and a print call's text runs from its name to the ';' that
ends the statement, over as many lines as it takes.

Usage: check_warnings.py [ROOT]     (default: the tree that holds tools/)
       check_warnings.py --self-test  (the checker on a small faulty tree)
"""
import pathlib
import re
import sys

import tree_check

FOLDERS = ["engine", "tolvek", "tolvekmap"]
THE_PATH = "engine/core/warnings.cpp"
SOURCES = (".cpp", ".hpp", ".h")

PRINT = re.compile(r"\b(?:std::)?(?:v?f?printf|puts|fputs|fwrite)\s*\(|"
                   r"\bstd::(?:cout|cerr|clog)\s*<<")
WORD = re.compile(r"WARN|[Ww]arning|\bNOTE\b|\b[Nn]ote:|CAUTION|\bCaution\b")
MADE_BY_HAND = re.compile(r"^\s*(?:WARNING|Warning|warning|NOTE|Note|note|CAUTION|Caution)"
                          r"\s*:")


def lexed(text):
    """The text with comments blanked (line ends kept), and its string
    literals as (offset, value) pairs."""
    out, strings = [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == "'" and not (i > 0 and (text[i - 1].isalnum())):
            # A character literal (a digit separator follows an alphanumeric).
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif c == '"':
            if i > 0 and text[i - 1] == "R":
                m = re.match(r'"([^(]*)\(', text[i:])
                end = text.find(")" + m.group(1) + '"', i) if m else -1
                if end >= 0:
                    strings.append((i, text[i + len(m.group(0)):end]))
                    j = end + len(m.group(1)) + 2
                    out.append(text[i:j])
                    i = j
                    continue
            j = i + 1
            value = []
            while j < n and text[j] != '"' and text[j] != "\n":
                if text[j] == "\\" and j + 1 < n:
                    value.append(text[j:j + 2])
                    j += 2
                else:
                    value.append(text[j])
                    j += 1
            strings.append((i, "".join(value)))
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out), strings


def statement_end(code, start):
    """The offset of the ';' that ends the statement from `start` (string
    and character literals skipped), or the end of the text."""
    depth, i, n = 0, start, len(code)
    while i < n:
        c = code[i]
        if c in "\"'":
            j = i + 1
            while j < n and code[j] != c and code[j] != "\n":
                j += 2 if code[j] == "\\" else 1
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return i
        elif c == ";" and depth <= 0:
            return i
        i += 1
    return n


def file_faults(path, rel):
    code, strings = lexed(path.read_text(errors="replace"))
    found = []

    def line_of(offset):
        return code.count("\n", 0, offset) + 1

    printed = set()
    for m in PRINT.finditer(code):
        end = statement_end(code, m.end())
        inside = [(o, s) for o, s in strings if m.start() <= o < end]
        hit = next(((o, s) for o, s in inside if WORD.search(s)), None)
        if hit:
            printed.update(o for o, _ in inside)
            found.append(f"{rel}:{line_of(m.start())}: a warning printed outside the warning "
                         f"path (tq_warn/tq_warn_about/tq_note): \"{hit[1].strip()}\"")
    for o, s in strings:
        if o not in printed and MADE_BY_HAND.search(s):
            found.append(f"{rel}:{line_of(o)}: a warning text made by hand, to be printed "
                         f"outside the warning path: \"{s.strip()}\"")
    return found


def faults(root):
    found = []
    for folder in FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel == THE_PATH:
                continue
            found.extend(file_faults(path, rel))
    return sorted(found, key=lambda f: (f.split(":")[0], int(f.split(":")[1])))


SELF_TEST_TREE = {
    "engine/core/warnings.cpp":
        'void emit() { std::fputs("Warning: ", stderr); }\n',
    "engine/model/a.cpp":
        '#include <cstdio>\n'
        'void f(int v) {\n'
        '  std::printf(" WARNING: B0 is set as negative, no effect. \\n");\n'
        '  tq_warn("B0 is set as negative, no effect.");\n'
        '  // std::printf("Warning: only a comment");\n'
        '  /* printf("NOTE: nor this") */\n'
        '  std::printf("B0: %f \\n", 1.0);\n'
        '  std::printf("%s %d\\n",\n'
        '              "the value was reset; warning", v);\n'
        '}\n',
    "engine/scaling/b.cpp":
        'void g(const char* s) {\n'
        '  pick(s, " WARNING: dataset keyword does not know: %s \\n");\n'
        '  tq_note("Note: said on the path");\n'
        '  std::string t = "a note: not a warning word";\n'
        '  char q = \'"\';\n'
        '}\n',
    "tolvek/c.cpp":
        'int main() {\n'
        '  std::fprintf(stderr, "Note: the cell is not checked\\n");\n'
        '  std::cerr << "tolvek: " << "caution, " << "CAUTION\\n";\n'
        '  std::puts("everything is fine");\n'
        '}\n',
    "tolvekmap/d.cpp":
        'void h() { std::cout << R"(Warning: raw)" << 1; }\n',
}
SELF_TEST_EXPECTED = [
    'engine/model/a.cpp:3: a warning printed outside the warning path',
    'engine/model/a.cpp:8: a warning printed outside the warning path',
    'engine/scaling/b.cpp:2: a warning text made by hand',
    'engine/scaling/b.cpp:3: a warning text made by hand',
    'tolvek/c.cpp:2: a warning printed outside the warning path',
    'tolvek/c.cpp:3: a warning printed outside the warning path',
    'tolvekmap/d.cpp:1: a warning printed outside the warning path',
]


def self_test():
    """The checker on a throw-away tree holding each fault once."""
    return tree_check.self_test(faults, SELF_TEST_TREE, SELF_TEST_EXPECTED)


def main():
    here = pathlib.Path(__file__).resolve().parent
    return tree_check.main(faults, here.parent, "warnings through the warning path: OK",
                           self_test)


if __name__ == "__main__":
    sys.exit(main())
