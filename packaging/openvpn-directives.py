#!/usr/bin/env python3
"""Prints the OpenVPN directives that lantora's documents name, one per line with its files.

Usage: packaging/openvpn-directives.py FILE...
Markdown: the first word of every `code span` and of every indented
code-block line, when it is a hyphenated lower-case word; YAML: code spans in
its comments. roff (the manual
page): words set in bold (.B, .BR, \\fB...\\fR) and words in 'single quotes'.
Management commands and program names that look the same are left out here
(NOT_DIRECTIVES); everything else must be an option Debian's OpenVPN accepts.
"""
import pathlib
import re
import sys

HYPHENATED = re.compile(r"^[a-z][a-z0-9]*(?:-[a-z0-9]+)+$")

# Hyphenated words of the documents that are no server directives.
NOT_DIRECTIVES = {
    # management-interface commands lantora sends
    "client-auth", "client-auth-nt", "client-deny", "client-kill", "client-pending-auth",
    # management-interface commands of OpenVPN 2.7 that the pass-through refuses
    "push-update-broad", "push-update-cid",
    # the management command with which a client answers a text challenge
    "cr-response",
    # a directive of OpenVPN 2.7 (2.6 ignores it; lantora warns)
    "override-username",
    # a flag of auth-gen-token, not a directive of its own
    "external-auth",
    # programs and Debian packages
    "lantora-cel", "oidc-provider", "google-perftools", "google-pprof", "pk-sig", "playwright-core",
    "systemd-analyze", "systemd-nspawn", "update-ca-certificates", "deb-systemd-helper", "deb-systemd-invoke",
    "systemd-container", "python3-jsonschema", "lemonldap-ng", "lemonldap-ng-fastcgi-server", "redis-server",
    "redis-sentinel", "redis-tools", "redis-benchmark",
    # Redis settings the deployment notes name
    "maxmemory-policy",
    # the first word of log messages quoted in the documents
    "sign-in",
    # tools of the test command
    "clang-format", "clang-tidy", "clang-analyzer", "libclang-rt-19-dev", "clang-19",
}


def code_spans(text):
    for m in re.finditer(r"`([^`\n]+)`", text):
        yield m.group(1).split()[0] if m.group(1).split() else ""


def words_markdown(text):
    yield from code_spans(text)
    in_fence = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence or (line.startswith("    ") and line.strip()):
            parts = line.strip().lstrip("#").split()
            if parts:
                yield parts[0]


def words_roff(text):
    text = text.replace("\\-", "-").replace("\\&", "")
    for line in text.splitlines():
        if line.startswith((".B ", ".BR ")):
            for word in re.findall(r'"([^"]*)"|(\S+)', line.split(" ", 1)[1]):
                yield (word[0] or word[1]).split(" ")[0]
    for m in re.finditer(r"\\fB(.*?)\\f[RP]", text):
        yield m.group(1).split(" ")[0]
    for m in re.finditer(r"'([^'\n]+)'", text):
        yield m.group(1).split()[0]


def main():
    found = {}
    for name in sys.argv[1:]:
        path = pathlib.Path(name)
        text = path.read_text()
        if re.search(r"\.\d$", path.name):
            words = words_roff(text)
        elif path.suffix == ".yaml":
            words = code_spans(text)  # its comments; the keys are lantora's own
        else:
            words = words_markdown(text)
        for w in words:
            w = w.strip(".,;()")
            if w.endswith(":"):
                continue  # a YAML key or a message, not a directive
            if HYPHENATED.match(w) and w not in NOT_DIRECTIVES:
                found.setdefault(w, set()).add(path.name)
    for w in sorted(found):
        print(w, ",".join(sorted(found[w])))


if __name__ == "__main__":
    main()
