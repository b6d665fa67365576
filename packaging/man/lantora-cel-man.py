#!/usr/bin/env python3
"""Writes the lantora-cel(1) manual page (roff) from `lantora-cel --help`.

Usage: packaging/man/lantora-cel-man.py path/to/lantora-cel path/to/lantora-cel.1 [version]
The help text is the one source: its first line is the synopsis, its first
paragraph the description, the indented "--" lines the options, and the
sections that end with ":" ("Example document:", "Variables:") follow as
literal blocks.
"""
import pathlib
import re
import subprocess
import sys


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def main():
    binary, out = sys.argv[1], sys.argv[2]
    version = sys.argv[3] if len(sys.argv) > 3 else "dev"
    help_text = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    paragraphs = re.split(r"\n\s*\n", help_text.strip("\n"))
    usage = paragraphs[0].removeprefix("Usage: ").split()
    lines = [f'.TH LANTORA\\-CEL 1 "" "lantora {roff(version)}" "User Commands"', ".SH NAME",
             "lantora\\-cel \\- evaluate a CEL expression as the lantora daemon does", ".SH SYNOPSIS",
             f".B {roff(usage[0])}"]
    lines += [f".RI {roff(word)}" for word in usage[1:]]
    lines += [".SH DESCRIPTION", roff(" ".join(paragraphs[1].split()))]
    options = [p for p in paragraphs[2:] if p.lstrip().startswith("--")]
    blocks = [p for p in paragraphs[2:] if not p.lstrip().startswith("--")]
    lines.append(".SH OPTIONS")
    for para in options:
        for m in re.finditer(r"^\s*(--\S+)\s+(.*(?:\n\s{6,}[^-\s].*)*)", para, re.M):
            lines += [".TP", f"\\fB{roff(m.group(1))}\\fR", roff(" ".join(m.group(2).split()))]
    for para in blocks:
        head, _, body = para.partition("\n")
        lines += [f".SH {roff(head.rstrip(':').upper())}", ".nf", ".RS 2"]
        lines += [roff(line) for line in body.splitlines()]
        lines += [".RE", ".fi"]
    lines += [".SH SEE ALSO", ".BR lantora (8)"]
    pathlib.Path(out).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
