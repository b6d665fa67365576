#!/usr/bin/env python3
"""Prints the configuration reference as a Markdown table from `lantora --help`.

Usage: scripts/config-reference.py path/to/lantora > reference.md
The README's configuration reference is generated with it, so it stays true.
Other generators (the manual page) import `options()` from here.
"""
import re
import subprocess
import sys


def options(binary):
    """The options of `binary --help` as (name, kind, default, env, help) tuples."""
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    lines = usage.replace("\r", "").split("\n")
    rows = []
    i = 0
    while i < len(lines):
        m = re.match(r"^  --(\S+)(?: (\w+))?$", lines[i])
        if m and i + 1 < len(lines) and lines[i + 1].startswith("    \t"):
            name, kind = m.group(1), m.group(2) or "bool"
            help_text = lines[i + 1][5:]
            env = default = ""
            d = re.search(r" \(default (.*)\)$", help_text)
            if d:
                default, help_text = d.group(1), help_text[: d.start()]
            e = re.search(r" \(env: (\w+)\)$", help_text)
            if e:
                env, help_text = e.group(1), help_text[: e.start()]
            rows.append((name, kind, default, env, help_text))
            i += 2
        else:
            i += 1
    return rows


def main():
    print("| option | type | default | environment | meaning |")
    print("|---|---|---|---|---|")
    for name, kind, default, env, text in options(sys.argv[1]):
        esc = lambda s: s.replace("|", "\\|")
        print(f"| `{name}` | {kind} | {esc(default) and '`' + esc(default) + '`'} | `{env}` | {esc(text)} |" if env else
              f"| `{name}` | {kind} | {esc(default)} | | {esc(text)} |")


if __name__ == "__main__":
    main()
