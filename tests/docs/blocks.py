#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The documents' shell blocks as one bash script, and the comparison of an
output that a document quotes with the output its command gave.

  blocks.py script DOC WORKDIR   prints the bash script that runs DOC's blocks
  blocks.py compare EXPECTED ACTUAL
  blocks.py links DOC...         every relative link leads to a file and heading

A fenced block opened with ```sh is a command to run. An HTML comment on the
line just before a fence changes what happens to it:

  <!-- docs-check: skip (REASON) -->    the sh block is not run; the check says
                                         why (hardware, root, a system service)
  <!-- docs-check: needs PROGRAM -->     the sh block runs only where PROGRAM is
                                         on the PATH, else it is skipped and said so
  <!-- docs-check: needs-option PROGRAM OPTION -->
                                         the sh block runs only once PROGRAM's
                                         --help lists OPTION
  <!-- docs-check: file NAME -->         the block (any language) is written to
                                         NAME, in the folder the blocks are in
  <!-- docs-check: output -->            the block is what the sh block before it
                                         prints on standard output

In a quoted output, "..." within a line stands for any text on that line (a
time, a pseudo-terminal's path), and a line that holds only "..." for any
number of lines, none included. Trailing blanks do not count.
"""
import os
import re
import shlex
import sys

MARK = re.compile(r"^<!--\s*docs-check:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")


def parse(path):
    """The fenced blocks of PATH: (line, language, text, mark)."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    mark = None
    while i < len(lines):
        m = MARK.match(lines[i].strip())
        if m:
            mark = m.group(1)
            i += 1
            continue
        f = FENCE.match(lines[i])
        if f:
            indent, lang = f.group(1), f.group(2)
            start = i + 1
            body = []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                line = lines[i]
                body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
                i += 1
            blocks.append((start, lang, "\n".join(body) + "\n", mark))
            mark = None
        elif lines[i].strip():
            mark = None
        i += 1
    return blocks


def heredoc(text, tag):
    assert tag not in text
    return f"<<'{tag}'\n{text}{tag}\n"


def script(doc, work):
    out = [f"# the shell blocks of {doc}", f"__rw_doc={shlex.quote(doc)}"]
    blocks = parse(doc)
    n = 0
    for k, (line, lang, text, mark) in enumerate(blocks):
        where = f"{doc}:{line}"
        if mark and mark.startswith("file "):
            name = mark[5:].strip()
            out.append(f"cat > {shlex.quote(name)} " + heredoc(text, "RW_DOCS_FILE_END"))
            out.append(f"echo '== {where}: wrote {name}'")
            continue
        if lang != "sh":
            continue
        n += 1
        expected = None
        if k + 1 < len(blocks) and blocks[k + 1][3] == "output":
            expected = blocks[k + 1][2]
        if mark and mark.startswith("skip"):
            reason = mark[4:].strip().strip("()") or "marked so"
            out.append(f"echo {shlex.quote(f'SKIP: {where} ({reason})')}")
            out.append("__rw_skipped=$((__rw_skipped + 1))")
            continue
        if re.search(r"(^|[;&|(]\s*)sudo\s", text, re.M):
            sys.exit(f"{where}: a block with sudo must be marked skip (root is not the check's to use)")
        cond = None
        if mark and mark.startswith("needs-option "):
            prog, option = shlex.split(mark[len("needs-option "):])
            cond = (f"[[ -x {shlex.quote(prog)} ]] && {shlex.quote(prog)} --help 2>&1 | grep -q -- {shlex.quote(option)}",
                    f"{prog} has no {option} yet")
        elif mark and mark.startswith("needs "):
            prog = mark[len("needs "):].strip()
            cond = (f"command -v {shlex.quote(prog)} >/dev/null", f"needs {prog}, not installed")
        elif mark and mark != "output":
            sys.exit(f"{where}: unknown docs-check mark: {mark}")
        actual = f"{work}/actual.{n}"
        body = [f"__rw_begin {shlex.quote(where)}" + ("" if expected is None else f" {shlex.quote(actual)}")]
        if expected is None:
            body.append("{\n" + text + "}")
            body.append("__rw_done $?")
        else:
            exp = f"{work}/expected.{n}"
            body.append(f"cat > {shlex.quote(exp)} " + heredoc(expected, "RW_DOCS_OUTPUT_END").rstrip("\n"))
            body.append("{\n" + text + "} > " + shlex.quote(actual))
            body.append(f"__rw_compare $? {shlex.quote(exp)} {shlex.quote(actual)}")
        if cond:
            out.append(f"if {cond[0]}; then")
            out.extend(body)
            out.append(f"else echo {shlex.quote(f'SKIP: {where} ({cond[1]})')}; __rw_skipped=$((__rw_skipped + 1)); fi")
        else:
            out.extend(body)
    return "\n".join(out) + "\n"


LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors of a document's headings, as a Markdown renderer makes them."""
    found = set()
    for line in open(path, encoding="utf-8"):
        m = re.match(r"^#+\s+(.*?)\s*$", line)
        if m:
            text = re.sub(r"[`*]", "", m.group(1)).lower()
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


def links(docs):
    """Every relative link of the documents leads to a file, and to a heading there."""
    bad = []
    for doc in docs:
        inside_fence = False
        for number, line in enumerate(open(doc, encoding="utf-8"), 1):
            if FENCE.match(line):
                inside_fence = not inside_fence
            if inside_fence:
                continue
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                if not os.path.exists(full):
                    bad.append(f"{doc}:{number}: {target}: no such file")
                elif anchor and full.endswith(".md") and anchor not in anchors(full):
                    bad.append(f"{doc}:{number}: {target}: no such heading")
    for b in bad:
        print(b)
    return 1 if bad else 0


def pattern(expected):
    parts = []
    for line in expected.rstrip("\n").split("\n"):
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append(re.escape(line.rstrip()).replace(r"\.\.\.", "[^\n]*") + r"\n")
    return re.compile("".join(parts))


def compare(expected_path, actual_path):
    expected = open(expected_path, encoding="utf-8").read()
    actual = open(actual_path, encoding="utf-8", errors="replace").read()
    actual = "\n".join(l.rstrip() for l in actual.rstrip("\n").split("\n")) + "\n"
    if pattern(expected).fullmatch(actual):
        return 0
    print("the output above differs from the one the document quotes:")
    sys.stdout.write(expected)
    return 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "script":
        sys.stdout.write(script(sys.argv[2], sys.argv[3]))
    elif len(sys.argv) >= 3 and sys.argv[1] == "links":
        sys.exit(links(sys.argv[2:]))
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
