#!/usr/bin/env bash
# Checks the documents against the program they describe:
# - every option name (http.…, oauth2.…, …) and every LANTORA_ variable that
#   the README, docs/*.md and the example configuration name is one that
#   `lantora --help` lists;
# - the Prometheus alert rules load in promtool, the Grafana dashboard matches
#   its schema, its queries parse (promtool, as recording rules), and both use
#   only metric families that lantora exports.
#   scripts/check-docs.sh <lantora binary>     exit 77: promtool or python3-jsonschema missing
set -euo pipefail
binary=$1
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$binary" --help >"$work/help"
python3 - "$work/help" "$src" <<'PY'
import pathlib
import re
import sys

help_text = pathlib.Path(sys.argv[1]).read_text()
src = pathlib.Path(sys.argv[2])
options = set(re.findall(r"^  --([a-z0-9.-]+)", help_text, re.M))
variables = set(re.findall(r"\(env: (LANTORA_[A-Z0-9_]+)\)", help_text))
if len(options) < 40 or "LANTORA_CONFIG_FILE" not in variables:
    sys.exit("lantora --help lists too few options")
# Dotted words of the sections that are no options, and why.
not_options = {
    "ssf.read": "the default scope of ssf.poll.scopes",
    "oauth2.userinfo": "a word of the message about oauth2.user-info with manual endpoints",
    # The login confirmation page's option, added beside this check: drop this
    # line once lantora --help lists it.
    "http.confirm-login": "added by the login confirmation page",
}
sections = "debug|http|log|ssf|oauth2|openvpn|provider"
word = re.compile(r"(?<![\w./-])((?:%s)\.[a-z0-9][a-z0-9.-]*[a-z0-9])(?![A-Za-z0-9])" % sections)
files = [src / "README.md", src / "packaging/config.yaml"] + sorted((src / "docs").glob("*.md"))
bad = []
for f in files:
    text = f.read_text()
    for m in word.finditer(text):
        name = m.group(1)
        # File and unit names (openvpn.md, openvpn.service) are no options.
        if name.endswith((".md", ".service", ".socket", ".target", ".conf", ".yaml", ".json")):
            continue
        if name in not_options and name not in options:
            continue
        # A section (oauth2.refresh) stands for its options.
        if name in options or any(o.startswith(name + ".") for o in options):
            continue
        line = text.count("\n", 0, m.start()) + 1
        bad.append(f"{f.relative_to(src)}:{line}: {name} is no option of lantora --help")
    for m in re.finditer(r"\bLANTORA_[A-Z0-9_]*[A-Z0-9]\b", text):
        if text[max(0, m.start() - 2):m.start()] == "-D":
            continue  # a CMake variable of the build
        if m.group(0) not in variables:
            line = text.count("\n", 0, m.start()) + 1
            bad.append(f"{f.relative_to(src)}:{line}: {m.group(0)} is no environment variable of lantora "
                       "(lantora refuses unknown LANTORA_ variables)")
if bad:
    sys.exit("\n".join(bad))
PY

monitoring=$src/docs/monitoring
command -v promtool >/dev/null || { echo "SKIP: promtool is not installed (scripts/setup.sh)"; exit 77; }
python3 -c 'import jsonschema' 2>/dev/null || { echo "SKIP: python3-jsonschema is not installed (scripts/setup.sh)"; exit 77; }
promtool check rules "$monitoring/lantora-alerts.yaml" >"$work/promtool.log" 2>&1 ||
  { cat "$work/promtool.log"; echo "FAIL: promtool check rules lantora-alerts.yaml"; exit 1; }

python3 - "$monitoring" "$src/internal/metrics/metrics.cpp" "$work/queries.yaml" <<'PY'
import json
import pathlib
import re
import sys

import jsonschema

monitoring = pathlib.Path(sys.argv[1])
exported = {"lantora_" + n for n in re.findall(r'"((?:build|openvpn|oauth2|ssf|backchannel|storage)_[a-z0-9_]+)"',
                                             pathlib.Path(sys.argv[2]).read_text())}
if "lantora_openvpn_client_accepted_total" not in exported:
    sys.exit("no metric families found in internal/metrics/metrics.cpp")
dashboard = json.loads((monitoring / "lantora-dashboard.json").read_text())
jsonschema.validate(dashboard, json.loads((monitoring / "dashboard.schema.json").read_text()))

bad = []
ids = [p["id"] for p in dashboard["panels"]]
if len(ids) != len(set(ids)):
    bad.append(f"panel ids repeat: {ids}")
cells = {}
for p in dashboard["panels"]:
    g = p["gridPos"]
    if g["x"] + g["w"] > 24:
        bad.append(f"panel {p['title']!r} is wider than the grid")
    for x in range(g["x"], g["x"] + g["w"]):
        for y in range(g["y"], g["y"] + g["h"]):
            if (x, y) in cells:
                bad.append(f"panels {cells[(x, y)]!r} and {p['title']!r} overlap")
            cells[(x, y)] = p["title"]
variables = {v["name"] for v in dashboard["templating"]["list"]}

def metrics_of(expr):
    return set(re.findall(r"\blantora_[a-z0-9_]+", expr))

def family(name):
    for suffix in ("_bucket", "_sum", "_count"):
        if name.endswith(suffix) and name[: -len(suffix)] in exported:
            return name[: -len(suffix)]
    return name

rules = []
for p in dashboard["panels"]:
    for t in p["targets"]:
        expr = t["expr"]
        for v in re.findall(r"\$(\w+)", expr):
            if v not in variables and not v.startswith("__"):
                bad.append(f"panel {p['title']!r} uses the unknown variable ${v}")
        for m in metrics_of(expr):
            if family(m) not in exported:
                bad.append(f"panel {p['title']!r} queries {m}, which lantora does not export")
        # As Grafana sends it: the variables filled in.
        expr = expr.replace("$__rate_interval", "5m").replace("$instance", ".*")
        rules.append({"record": f"dashboard:panel{p['id']}:{t['refId']}", "expr": expr})
alerts = (monitoring / "lantora-alerts.yaml").read_text()
for m in metrics_of(alerts):
    if family(m) not in exported:
        bad.append(f"lantora-alerts.yaml uses {m}, which lantora does not export")
if bad:
    sys.exit("\n".join(sorted(set(bad))))
pathlib.Path(sys.argv[3]).write_text(json.dumps({"groups": [{"name": "dashboard", "rules": rules}]}))
PY
promtool check rules "$work/queries.yaml" >"$work/promtool.log" 2>&1 ||
  { cat "$work/promtool.log"; echo "FAIL: a dashboard query does not parse"; exit 1; }
echo "documents checked against $(basename "$binary") --help; alert rules and dashboard checked"
