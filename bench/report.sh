#!/usr/bin/env bash
# Runs every benchmark of the project and writes bench/RESULTS.md: each figure
# beside the anchor measured in the same run (raw AES-GCM, raw OpenSSL
# verification, a plain loopback ping-pong, nginx), the ratio and the goal,
# with a description of the machine. Run it on a quiet machine: it warns when
# the load average says otherwise, and records the load before and after.
#
#   bench/report.sh [build dir]     (default build/release; Release, benchmarks on)
#   QUICK=1   tiny durations: checks that everything runs end to end; the
#             figures mean nothing and the report says so
#   OUT=path  where to write the report (default bench/RESULTS.md)
#
# The Google Benchmark binaries are found from bench/*/CMakeLists.txt
# (lantora_bench(...)), so a new benchmark is run and listed without an edit
# here; anchored figures are paired below by benchmark name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
out=${OUT:-$root/bench/RESULTS.md}
quick=${QUICK:-}

cores=$(nproc)
load_before=$(cut -d' ' -f1 /proc/loadavg)
if python3 -c "import sys; sys.exit(0 if float('$load_before') > 0.5 * $cores else 1)"; then
  echo "report: load average $load_before on $cores cores: the figures will be disturbed (quiet machine wanted)" >&2
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLANTORA_BENCH=ON >/dev/null
mapfile -t benches < <(sed -n 's/^lantora_bench(\([A-Za-z0-9_]*\).*/\1/p' "$root"/bench/*/CMakeLists.txt | sort)
[ ${#benches[@]} -gt 0 ] || { echo "report: no benchmarks found in bench/*/CMakeLists.txt" >&2; exit 1; }
echo "report: building ${benches[*]} lantora_http_bench_server"
cmake --build "$build" --target "${benches[@]}" lantora_http_bench_server >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$quick" ]; then
  gbench_args=(--benchmark_min_time=0.01)
else
  gbench_args=(--benchmark_repetitions=5)
fi
for name in "${benches[@]}"; do
  bin=$(find "$build/bench" -type f -name "$name" -perm -u+x | head -n1)
  [ -n "$bin" ] || { echo "report: $name was not built" >&2; exit 1; }
  echo "report: running $name"
  if [ "$name" = process_bench ]; then
    # A whole-process program of its own: the binary (built beside it) and
    # the number of logins, no Google Benchmark flags.
    args=("")
    [ -z "$quick" ] || args+=(500)
  else
    args=("${gbench_args[@]}" --benchmark_out="$work/$name.json" --benchmark_out_format=json)
  fi
  if ! "$bin" "${args[@]}" >"$work/$name.txt" 2>&1; then
    echo "report: $name failed:" >&2
    tail -n 20 "$work/$name.txt" >&2
    exit 1
  fi
done

echo "report: running bench/http/run.sh"
if [ -n "$quick" ]; then
  http_env=(DURATION=1s ROUNDS=1 CONNECTIONS=16 FLOODS=chunk-ext FLOOD_CONNECTIONS=10)
else
  http_env=(ROUNDS=5)
fi
# On a machine with cores to spare, both servers share two cores (the
# listener's two I/O threads, nginx with two workers) and wrk has its own.
if [ "$cores" -ge 6 ]; then
  read -r server_cpus client_cpus < <(python3 -c \
    'import os; c = sorted(os.sched_getaffinity(0)); print(f"{c[0]},{c[1]}", ",".join(map(str, c[2:6])))')
  http_env+=(SERVER_CPUS="$server_cpus" CLIENT_CPUS="$client_cpus")
fi
if ! env "${http_env[@]}" SERVER_BIN="$build/bench/http/lantora_http_bench_server" \
  "$root/bench/http/run.sh" "$build" >"$work/http.txt" 2>&1; then
  echo "report: bench/http/run.sh failed:" >&2
  tail -n 20 "$work/http.txt" >&2
  exit 1
fi
echo "report: running bench/redis/redis_bench"
cmake --build "$build" --target redis_bench >/dev/null
if ! "$build/bench/redis/redis_bench" "$([ -n "$quick" ] && echo 20000 || echo 400000)" >"$work/redis.txt" 2>&1; then
  echo "report: redis_bench failed:" >&2
  tail -n 20 "$work/redis.txt" >&2
  exit 1
fi
echo "report: running bench/storage/storage_bench"
cmake --build "$build" --target storage_bench >/dev/null
if ! "$build/bench/storage/storage_bench" "$([ -n "$quick" ] && echo 5000 || echo 200000)" >"$work/storage.txt" 2>&1; then
  echo "report: storage_bench failed:" >&2
  tail -n 20 "$work/storage.txt" >&2
  exit 1
fi
load_after=$(cut -d' ' -f1 /proc/loadavg)

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit (with uncommitted changes)"
machine=$(
  echo "- CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $cores cores online"
  echo "- memory: $(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  # shellcheck source=/dev/null
  echo "- system: $(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
  echo "- compiler: $(g++ --version | head -n1), Release build"
  echo "- commit: $commit; run at $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "- load average (1 min): $load_before before, $load_after after"
)

python3 - "$work" "$out" "$quick" "$machine" "${benches[@]}" <<'PY'
import json, re, statistics, sys
from pathlib import Path

work, out, quick, machine, benches = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
UNIT_NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}

def runs(bench):
    f = work / f"{bench}.json"
    return json.loads(f.read_text())["benchmarks"] if f.exists() else []

def base_name(run_name):
    """BM_X/arg without the modifiers Google Benchmark appends (iterations:300, real_time, ...)."""
    keep = [p for p in run_name.split("/") if ":" not in p and p not in ("real_time", "manual_time", "process_time")]
    return "/".join(keep)

def figure(bench, name, clock="cpu_time", pick="median"):
    """ns per iteration of one benchmark: the chosen aggregate with repetitions, else the run."""
    rows = [r for r in runs(bench) if base_name(r.get("run_name", r["name"])) == name and "error_occurred" not in r]
    agg = [r for r in rows if r.get("run_type") == "aggregate" and r.get("aggregate_name") == pick]
    rows = agg or [r for r in rows if r.get("run_type", "iteration") == "iteration"]
    if not rows:
        return None
    r = rows[0]
    return r[clock] * UNIT_NS[r["time_unit"]]

def fmt_ns(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"

rows = []  # (benchmark, figure, anchor, ratio, goal, verdict)

def ratio_row(label, ours, anchor_label, anchor, goal_max, unit=fmt_ns, higher_is_better=False):
    if ours is None or anchor is None or anchor == 0:
        rows.append((label, unit(ours), f"{anchor_label}: {unit(anchor)}", "n/a", goal_txt(goal_max, higher_is_better), "not measured"))
        return
    r = ours / anchor
    met = "" if goal_max is None else ("met" if (r >= goal_max if higher_is_better else r <= goal_max) else "**missed**")
    rows.append((label, unit(ours), f"{anchor_label}: {unit(anchor)}", f"{r:.2f}x", goal_txt(goal_max, higher_is_better), met))

def goal_txt(g, higher):
    return "—" if g is None else (f">= {g}x" if higher else f"<= {g}x")

# State token against raw AES-256-GCM (the fastest repetition: steadiest on a shared machine).
st = lambda n: figure("state_bench", n, pick="min")
ratio_row("state token Encrypt", st("BM_StateEncrypt"), "raw AES-GCM seal", st("BM_RawSeal"), 1.5)
ratio_row("state token Decrypt", st("BM_StateDecrypt"), "raw AES-GCM open", st("BM_RawOpen"), 1.5)
ratio_row("state token Decrypt, reused record", st("BM_StateDecryptReused"), "raw AES-GCM open", st("BM_RawOpen"), 1.5)

# JWS and ID-token verification against raw OpenSSL EVP_DigestVerify of the same signature.
for alg in ("RS256", "ES256"):
    raw = figure("jose_bench", f"BM_RawVerify/{alg}")
    ratio_row(f"JWS parse + verify {alg}", figure("jose_bench", f"BM_ParseVerify/{alg}"), "raw OpenSSL verify", raw, 1.2)
    ratio_row(f"JWS verify {alg} against a key set", figure("jose_bench", f"BM_ParseVerifyKeySet/{alg}"), "raw OpenSSL verify", raw, 1.2)
raw = figure("oauth2_bench", "BM_RawOpenSSLVerify")
ratio_row("ID-token verification (RS256)", figure("oauth2_bench", "BM_IDTokenVerify"), "raw OpenSSL verify", raw, 1.2)
login = figure("oauth2_bench", "BM_LoginCallback", clock="real_time")  # manual time: process CPU
rows.append(("daemon CPU per browser login (callback to client-auth)", fmt_ns(login),
             f"raw OpenSSL verify: {fmt_ns(raw)}", f"{login / raw:.1f}x" if login and raw else "n/a",
             "< 1 ms (absolute)", "" if login is None else ("met" if login < 1e6 else "**missed**")))

# Silent re-authentication and the SSF receiver.
reauth = figure("oauth2_bench", "BM_SilentReauth", clock="real_time")
rows.append(("daemon CPU per silent re-authentication (REAUTH to client-auth)", fmt_ns(reauth), "—", "—",
             "< 0.5 ms (absolute)", "" if reauth is None else ("met" if reauth < 5e5 else "**missed**")))
for alg in ("RS256", "ES256", "EdDSA"):
    ratio_row(f"event-token verification {alg}", figure("ssf_verify_bench", f"BM_Verify/{alg}"),
              "raw OpenSSL verify", figure("ssf_verify_bench", f"BM_RawVerify/{alg}"), 1.3)
kill = figure("ssf_latency_bench", "BM_KillLatencyKeepComing", clock="real_time")
ratio_row("SSF event to client-kill, events keep coming (median)", kill, "HTTPS poll + one command",
          figure("ssf_latency_bench", "BM_Anchor", clock="real_time"), None)
rows.append(("SSF event to client-kill, goal", fmt_ns(kill), "—", "—", "< 50 ms (absolute)",
             "" if kill is None else ("met" if kill < 5e7 else "**missed**")))
# Back-channel logout: the token against raw OpenSSL, and the provider's POST to client-kill.
for alg in ("RS256", "ES256", "EdDSA"):
    ratio_row(f"logout-token verification {alg}", figure("backchannel_verify_bench", f"BM_Verify/{alg}"),
              "raw OpenSSL verify", figure("backchannel_verify_bench", f"BM_RawVerify/{alg}"), 1.3)

def median_counter(bench, name):
    """The benchmark's own median_ms counter, in ns."""
    rows = [r for r in runs(bench) if base_name(r.get("run_name", r["name"])) == name and "error_occurred" not in r]
    rows = [r for r in rows if "median_ms" in r]
    return rows[0]["median_ms"] * 1e6 if rows else None

post = median_counter("backchannel_latency_bench", "BM_PostToKill")
ratio_row("logout POST to client-kill (median)", post, "HTTP request + one command",
          median_counter("backchannel_latency_bench", "BM_Anchor"), None)
rows.append(("logout POST to client-kill, goal", fmt_ns(post), "—", "—", "< 50 ms (absolute)",
             "" if post is None else ("met" if post < 5e7 else "**missed**")))
for n in ("1000", "10000", "100000"):
    ratio_row(f"session registry Lookup by subject, {int(n):,} sessions",
              figure("sessionregistry_bench", f"BM_LookupSubject/{n}"), "1,000 sessions",
              figure("sessionregistry_bench", "BM_LookupSubject/1000"), None)

# The whole process (its own text lines).
proc = (work / "process_bench.txt").read_text() if (work / "process_bench.txt").exists() else ""
m = re.search(r"start to ready without discovery\s+median ([\d.]+) ms", proc)
a = re.search(r"exec of lantora --version \(anchor\)\s+median ([\d.]+) ms", proc)
if m:
    ready = float(m.group(1))
    rows.append(("start to ready, whole process (without discovery)", f"{ready:.1f} ms",
                 f"exec of --version: {a.group(1) + ' ms' if a else 'n/a'}", "—", "< 100 ms (absolute)",
                 "met" if ready < 100 else "**missed**"))
m = re.search(r"resident memory at rest\s+([\d.]+) MB, ([\d.]+) MB of it anonymous", proc)
if m:
    rss = float(m.group(1))
    rows.append(("resident memory at rest", f"{rss:.1f} MB ({m.group(2)} MB anonymous)", "—", "—", "< 15 MB (absolute)",
                 "met" if rss < 15 else "**missed**"))
m = re.search(r"resident memory after (\d+) logins\s+([\d.]+) MB, ([\d.]+) MB of it anonymous", proc)
if m:
    rows.append((f"resident memory after {int(m.group(1)):,} logins", f"{m.group(2)} MB ({m.group(3)} MB anonymous)",
                 "—", "—", "—", ""))

# Management client against a plain loopback ping-pong of the same messages (its own summary lines).
ovpn = (work / "openvpn_bench.txt").read_text() if (work / "openvpn_bench.txt").exists() else ""
m = re.search(r"ping-pong of the same messages: (\d+) round trips/s", ovpn)
ping = float(m.group(1)) if m else None
rate = lambda v: "n/a" if v is None else f"{v:,.0f}/s"
for w, r, p50, p99 in re.findall(r"CONNECT -> client-pending-auth, (\d+) outstanding: (\d+)/s \(p50 (\d+) us, p99 (\d+) us\)", ovpn):
    rows.append((f"CONNECT -> client-pending-auth, {w} outstanding (p50 {p50} µs, p99 {p99} µs)", rate(float(r)),
                 f"loopback ping-pong: {rate(ping)}", f"{float(r) / ping:.2f}x" if ping else "n/a",
                 "— (0.44x before the hand-offs were cut)", ""))

# HTTP listener against nginx (bench/http/run.sh: rounds interleaved, medians here).
http = (work / "http.txt").read_text() if (work / "http.txt").exists() else ""
rounds = re.findall(r"^(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)x", http, re.M)
if rounds:
    med = lambda i: statistics.median(float(r[i]) for r in rounds)
    ratios = [float(r[4]) for r in rounds]
    r = statistics.median(ratios)
    rows.append((f"/assets/style.css, wrk keep-alive ({len(rounds)} rounds, median)", rate(med(2)),
                 f"nginx, same sheet: {rate(med(3))}", f"{r:.2f}x (rounds: {', '.join(f'{x:.2f}' for x in ratios)})",
                 ">= 0.9x", "met" if r >= 0.9 else "**missed**"))
    rows.append(("/ready, wrk keep-alive", rate(med(1)), "—", "—", "—", ""))
rss = dict(re.findall(r"^(RSS before|RSS with 1000 idle keep-alive connections): (\d+ kB)", http, re.M))
if rss:
    rows.append(("resident memory, 1,000 idle keep-alive connections", rss.get("RSS with 1000 idle keep-alive connections", "n/a"),
                 f"at rest: {rss.get('RSS before', 'n/a')}", "—", "—", ""))
floods = re.findall(r"^(.*?)\s+RSS at start (\d+ kB)\s+peak (\d+ kB)", http, re.M)

lines = ["# Benchmark results", ""]
if quick:
    lines += ["**Smoke run (QUICK=1): tiny durations, the figures below mean nothing.** Run",
              "`bench/report.sh` on a quiet machine for real figures.", ""]
lines += ["Written by `bench/report.sh`. Each anchor is measured in the same run as the figure it",
          "divides; ratios use CPU time per operation (fastest of the repetitions for the state token,",
          "the median elsewhere) and throughput for the management client and the HTTP listener.", "",
          "## Machine", "", machine, "",
          "## Figures against their anchors", "",
          "| benchmark | figure | anchor (same run) | ratio | goal | |", "|---|---|---|---|---|---|"]
lines += [f"| {' | '.join(r)} |" for r in rows]
if floods:
    lines += ["", "## Floods (peak resident memory of a fresh listener)", "", "| flood | at start | peak |", "|---|---|---|"]
    lines += [f"| {f.strip()} | {a} | {b} |" for f, a, b in floods]
lines += ["", "## Every benchmark", "", "| binary | benchmark | time per iteration (CPU; manual_time: the benchmark's own clock) |", "|---|---|---|"]
for b in benches:
    seen = set()
    for r in runs(b):
        name = r.get("run_name", r["name"])
        if name in seen or r.get("run_type", "iteration") != "iteration" and r.get("aggregate_name") != "median":
            continue
        if "error_occurred" in r:
            lines.append(f"| {b} | {name} | error: {r.get('error_message', '')} |")
            seen.add(name)
            continue
        reps = [x for x in runs(b) if x.get("run_name", x["name"]) == name and x.get("aggregate_name") == "median"]
        r = reps[0] if reps else r
        seen.add(name)
        clock = "real_time" if "manual_time" in name else "cpu_time"
        lines.append(f"| {b} | {name} | {fmt_ns(r[clock] * UNIT_NS[r['time_unit']])} |")
Path(out).write_text("\n".join(lines) + "\n")
print(f"report: wrote {out}")
PY
{
  echo
  echo "## Redis client: SET and GET beside redis-benchmark (same server, same run)"
  echo
  echo "Commands per second and p99 per round trip (one command, or one pipeline of 16), 3-byte values,"
  echo "one key; the client runs a thread per connection, redis-benchmark one event loop."
  echo
  cat "$work/redis.txt"
  echo
  echo "## Token storage: memory and Redis beside redis-benchmark (same server, same run)"
  echo
  echo "Operations per second and p99 per operation, values of a refresh record's size (300 bytes, 338"
  echo "sealed), one operation per round trip; redis-benchmark sends the same command with a value of the"
  echo "sealed size. Silent re-authentications per second with each back-end: BM_SilentReauth above"
  echo "(redis:0 memory, redis:1 Redis)."
  echo
  cat "$work/storage.txt"
} >>"$out"
