#!/usr/bin/env bash
# The filtering proxy beside squid, tinyproxy and privoxy from Debian, and
# nginx serving directly, in one run, all on 127.0.0.1 against one nginx
# origin. Every proxy blocks the same 1 million hosts (a host also matching its
# subdomains) and runs in the foreground with a private configuration, no
# logging to system places and no caching. One after the other, each proxy is
# started and timed to its first answered request, checked to block a listed
# host and to serve the page, loaded with wrk (a 1 KiB page, 1 and 32
# connections, a new connection for every request), timed fetching a 10 MiB
# body with curl, measured for resident memory, and ended; the filtering proxy
# is then started once more, to time a start from its compiled list image and
# its memory right after. Prints a table, the
# ratios of the proxy to the best peer, and one line per goal.
#   bench/peers_load.sh [seconds]   (seconds per wrk run, default 10)
# TARNWICK=path uses that proxy binary instead of building build/app/tarnwick.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/peers_load.sh [seconds]" >&2
  exit 2
fi
# A peer that has not answered through itself this long after its start is
# reported as not started; with 1 million entries some take tens of seconds.
start_bound=180
peers=(squid tinyproxy privoxy)

source bench/lib.sh

# Installs the peers when missing. Their packages would start system services;
# a policy-rc.d that forbids it is put in place for the installation when the
# system has none, so the only peer daemons are the ones this script starts.
ensure_peers() {
  local missing=() p status=0 policy=/usr/sbin/policy-rc.d own_policy=
  for p in "${peers[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq || status=$?
  ((status)) || DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" || status=$?
  [ -z "$own_policy" ] || "${sudo[@]}" rm -f "$policy"
  return "$status"
}

ensure_load_tools
ensure_peers
[ -n "${TARNWICK:-}" ] || build_targets tarnwick
# squid leaves root for its own user at start-up, and reads its files and
# writes its log after that: it must be able to pass through the scratch folder.
chmod 711 "$work"

# The lists, each in its proxy's syntax, all from the same 1 million hosts.
# The last entry is "localhost": a proxy that failed to block it would fetch
# the page from the origin and answer 200, so the check can't pass through a
# failed name lookup, and no lookup leaves the machine. No entry matches the
# origin, 127.0.0.1; squid is told not to look its name up (-n).
python3 - "$work" <<'PY'
import random, sys
d = sys.argv[1]
random.seed(7)
letters = "abcdefghijklmnopqrstuvwxyz"
tlds = ["com", "net", "org", "cn", "info"]
hosts, seen = [], set()
while len(hosts) < 999999:
    h = "".join(random.choice(letters) for _ in range(random.randint(4, 12))) + "." + tlds[len(hosts) % 5]
    if h not in seen:
        seen.add(h)
        hosts.append(h)
hosts.append("localhost")
def write(name, lines, head=""):
    with open(f"{d}/{name}", "w", newline="") as f:
        f.write(head)
        f.writelines(lines)
write("black.txt", (h + "\r\n" for h in hosts))
# squid dstdomain: a leading dot matches the domain and its subdomains.
write("squid-black.txt", ("." + h + "\n" for h in hosts))
# tinyproxy: fnmatch, which its manual calls the fastest of its filter types;
# regular expressions, (^|\.)host\.tld$, made it take about a minute and over
# 8 GiB to load these hosts. fnmatch has no alternation, so each host is given
# twice: itself and its subdomains.
write("tinyproxy-black.txt", (f"{h}\n*.{h}\n" for h in hosts))
# privoxy: a host pattern with a leading dot matches the domain and its
# subdomains.
write("privoxy-black.action", ("." + h + "\n" for h in hosts), "{+block{listed}}\n")
PY

mkdir "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/page.html"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
start_nginx "$work/www" page.html
nginx_pid=${pids[-1]}
origin="127.0.0.1:$nginx_port"
page_lua=$(proxy_lua "$origin" page.html)
blocked_url="http://localhost:$nginx_port/page.html"
redirect_url="http://$origin/blocked.html"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now_ns() { date +%s%N; }
# True when the argument is a number above 0.
num() { [[ ${1:-} =~ ^[0-9.]+$ ]] && awk -v x="$1" 'BEGIN { exit !(x > 0) }'; }

# await_answer PORT PID: polls every 10 ms for the page through the proxy on
# PORT until it answers 200, the process PID ends or start_bound passes since
# t0 (set just before the start). Sets start_s to the seconds since t0.
await_answer() {
  local deadline=$((t0 + start_bound * 1000000000)) code now
  while :; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -x "http://127.0.0.1:$1" \
      "http://$origin/page.html" || true)
    now=$(now_ns)
    if [ "$code" = 200 ]; then
      start_s=$(awk -v d=$((now - t0)) 'BEGIN { printf "%.2f", d / 1e9 }')
      return 0
    fi
    kill -0 "$2" 2>/dev/null || return 1
    ((now < deadline)) || return 1
    sleep 0.01
  done
}

# stop PID: ends a process this script started, waiting for it (squid takes a
# moment to shut down), and takes it off the list that the cleanup ends.
stop() {
  local pid=$1 rest=() p
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || rest+=("$p"); done
  pids=("${rest[@]}")
}

# Resident memory of PID and all its descendants, in MiB.
rss_mib() {
  local todo=("$1") total=0 p v kids
  while ((${#todo[@]})); do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))
    read -r -a kids <<< "$(ps -o pid= --ppid "$p" | tr '\n' ' ' || true)"
    todo+=("${kids[@]}")
  done
  awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }'
}

# Latency at PERCENT of wrk --latency output, in milliseconds.
wrk_ms() {
  echo "$1" | awk -v p="$2%" '$1 == p {
    v = $2
    if (v ~ /us$/) m = v / 1000; else if (v ~ /ms$/) m = v + 0
    else if (v ~ /m$/) m = v * 60000; else if (v ~ /s$/) m = v * 1000
    printf "%.2f", m }'
}
# What went wrong in a wrk run, if anything: socket errors and answers that
# were not 2xx or 3xx, after the count of answers.
wrk_trouble() {
  echo "$1" | awk '/requests in/ { sub(/^ +/, ""); n = $0 }
    /Socket errors|Non-2xx/ { sub(/^ +/, ""); t = t "; " $0 }
    END { if (t != "") print n t }'
}

# Median of five downloads of the 10 MiB body, in MB/s; a download that is
# not a complete 200 makes the figure "-".
curl_mbps() {
  local line bad=0 speeds=() code size speed
  for _ in 1 2 3 4 5; do
    line=$(curl -s -o /dev/null --max-time 120 -w '%{http_code} %{size_download} %{speed_download}' "$@" || true)
    read -r code size speed <<< "$line"
    if [ "$code" = 200 ] && [ "$size" = $((10 * 1024 * 1024)) ]; then speeds+=("$speed"); else bad=1; fi
  done
  if ((bad)); then echo "-"; return; fi
  awk -v s="$(median "${speeds[@]}")" 'BEGIN { printf "%.1f", s / 1e6 }'
}

declare -A fig status blocked
notes=()

# measure NAME PID [PORT]: the load figures of a proxy on PORT, or of the
# origin itself without PORT; then the memory of PID.
measure() {
  local name=$1 pid=$2 port=${3:-} target via=() proxy=() out trouble c t
  if [ -n "$port" ]; then
    target="http://127.0.0.1:$port/"
    via=(-s "$page_lua")
    proxy=(-x "http://127.0.0.1:$port")
  else
    target="http://$origin/page.html"
  fi
  for c in 1 32; do
    t=(-t2 -c32)
    ((c == 1)) && t=(-t1 -c1)
    # A long time-out, so that a slow peer's latencies are counted rather
    # than dropped as time-outs.
    out=$(run_wrk "${t[@]}" --latency --timeout 60s "${via[@]}" "$target" || true)
    fig[$name,rps$c]=$(rps "$out")
    # wrk gives latencies of 0 when no request was answered.
    if num "${fig[$name,rps$c]}"; then
      fig[$name,p50_$c]=$(wrk_ms "$out" 50)
      fig[$name,p99_$c]=$(wrk_ms "$out" 99)
    fi
    trouble=$(wrk_trouble "$out")
    [ -z "$trouble" ] || notes+=("$name, $c connection(s): $trouble")
  done
  fig[$name,mbps]=$(curl_mbps "${proxy[@]}" "http://$origin/big.bin")
  fig[$name,rss]=$(rss_mib "$pid")
}

# check_proxy NAME PORT BLOCK_CODE: the page through the proxy must come back
# whole, and the listed host must be answered with BLOCK_CODE (and, for a
# redirect, with the configured block page as its target).
check_proxy() {
  local name=$1 port=$2 want=$3 line code size location
  line=$(curl -s -o /dev/null --max-time 60 -w '%{http_code} %{size_download}' \
    -x "http://127.0.0.1:$port" "http://$origin/page.html" || true)
  read -r code size <<< "$line"
  if [ "$code" != 200 ] || [ "$size" != 1024 ]; then
    notes+=("$name: the page came back as HTTP $code with $size bytes")
  fi
  line=$(curl -s -o /dev/null --max-time 60 -w '%{http_code} %{redirect_url}' \
    -x "http://127.0.0.1:$port" "$blocked_url" || true)
  read -r code location <<< "$line"
  if [ "$code" = "$want" ] && { [ "$want" != 302 ] || [ "$location" = "$redirect_url" ]; }; then
    blocked[$name]="yes ($code)"
  elif [ "$code" = 200 ]; then
    blocked[$name]="NO (200)"
  else
    blocked[$name]="unexpected ($code${location:+ to $location})"
  fi
}

# run_peer NAME PORT PID BLOCK_CODE: the start-up time, the checks and the load
# of one started proxy (its files in $work/NAME), which is ended afterwards.
run_peer() {
  local name=$1 port=$2 pid=$3 want=$4
  echo "== $name" >&2
  if await_answer "$port" "$pid"; then
    fig[$name,start]=$start_s
    check_proxy "$name" "$port" "$want"
    measure "$name" "$pid" "$port"
    status[$name]=ok
  else
    status[$name]="did not answer within ${start_bound}s"
    if ! kill -0 "$pid" 2>/dev/null; then
      local code=0
      wait "$pid" || code=$?
      status[$name]="ended at start-up (status $code)"
    fi
    echo "$name: ${status[$name]}" >&2
    for f in "$work/$name"/*.log "$work/$name/out"; do
      [ ! -s "$f" ] || tail -n 5 "$f" >&2
    done
  fi
  stop "$pid"
}

# The filtering proxy: its port is known once it says it listens, after its
# lists are loaded (start_tarnwick looks for that line every 0.1 s, so its
# start-up figure may be up to that much high); from there on it is run as
# the peers are.
printf '\xEF\xBB\xBF[Option]\r\nBlackHostFile=black.txt\r\nRedirectUrl=%s\r\n' "$redirect_url" > "$work/tarnwick.ini"
t0=$(now_ns)
if start_tarnwick tarnwick "$work/tarnwick.ini" "$work/black.txt"; then
  run_peer tarnwick "$tarnwick_port" "$tarnwick_pid" 302
else
  status[tarnwick]="did not start"
fi
# The first start read the lists and wrote the compiled list image into its
# cache folder; a second start in the same folder maps that image instead:
# its time to the first answer and its memory right after.
if [ "${status[tarnwick]}" = ok ]; then
  t0=$(now_ns)
  if restart_tarnwick tarnwick && await_answer "$tarnwick_port" "$tarnwick_pid"; then
    fig[tarnwick,start_image]=$start_s
    fig[tarnwick,rss_image]=$(rss_mib "$tarnwick_pid")
  fi
  stop "$tarnwick_pid"
fi

# squid: no cache, no access log, no pid file, no ICMP pinger; its own log in
# the scratch folder; names it would have to look up go to 127.0.0.1 only.
# -N keeps it one process in the foreground.
mkdir -m 777 "$work/squid"
port=$(free_port)
cat > "$work/squid/squid.conf" <<CONF
http_port 127.0.0.1:$port
acl black dstdomain -n "$work/squid-black.txt"
http_access deny black
http_access allow localhost
http_access deny all
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $work/squid/cache.log
pid_filename none
netdb_filename none
pinger_enable off
dns_nameservers 127.0.0.1
coredump_dir $work/squid
shutdown_lifetime 0 seconds
CONF
chmod 644 "$work/squid-black.txt" "$work/squid/squid.conf"
t0=$(now_ns)
squid -N -f "$work/squid/squid.conf" > "$work/squid/out" 2>&1 &
pids+=($!)
run_peer squid "$port" "$!" 403

# tinyproxy: -d keeps it in the foreground; nothing but critical messages,
# which go to its standard output here.
mkdir "$work/tinyproxy"
port=$(free_port)
cat > "$work/tinyproxy/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients 100
Allow 127.0.0.1
LogLevel Critical
Filter "$work/tinyproxy-black.txt"
FilterType fnmatch
FilterDefaultDeny No
CONF
t0=$(now_ns)
tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf" > "$work/tinyproxy/out" 2>&1 &
pids+=($!)
run_peer tinyproxy "$port" "$!" 403

# privoxy: its configuration folder in the scratch folder with the one action
# file; the block page templates of the package; no log file, so its few
# start-up messages go to its standard error.
mkdir "$work/privoxy"
mv "$work/privoxy-black.action" "$work/privoxy/black.action"
port=$(free_port)
cat > "$work/privoxy/config" <<CONF
confdir $work/privoxy
templdir /etc/privoxy/templates
actionsfile black.action
listen-address 127.0.0.1:$port
toggle 1
enable-remote-toggle 0
enable-remote-http-toggle 0
enable-edit-actions 0
CONF
t0=$(now_ns)
privoxy --no-daemon "$work/privoxy/config" > "$work/privoxy/out" 2>&1 &
pids+=($!)
run_peer privoxy "$port" "$!" 403

echo "== nginx directly" >&2
measure nginx "$nginx_pid"
status[nginx]=ok

# The report.
v() { local x=${fig[$1,$2]:-}; echo "${x:--}"; }
echo
echo "Figures (all on 127.0.0.1, one shared machine: other work runs beside them, so they are noisy)."
echo "1 KiB page, every request on a new connection; wrk ${seconds}s per run; 10 MiB body: median of 5 curl fetches."
printf '%-10s %8s %9s %8s %8s %9s %8s %8s %8s %8s  %-12s %s\n' \
  "" "start s" "req/s@1" "p50@1" "p99@1" "req/s@32" "p50@32" "p99@32" "MB/s" "RSS MiB" "blocks" "status"
printf '%-10s %8s %9s %8s %8s %9s %8s %8s %8s %8s  %-12s %s\n' \
  "" "" "" "ms" "ms" "" "ms" "ms" "" "" "listed host" ""
for name in tarnwick "${peers[@]}" nginx; do
  printf '%-10s %8s %9s %8s %8s %9s %8s %8s %8s %8s  %-12s %s\n' "$name" \
    "$(v "$name" start)" "$(v "$name" rps1)" "$(v "$name" p50_1)" "$(v "$name" p99_1)" \
    "$(v "$name" rps32)" "$(v "$name" p50_32)" "$(v "$name" p99_32)" \
    "$(v "$name" mbps)" "$(v "$name" rss)" "${blocked[$name]:--}" "${status[$name]}"
done
for n in "${notes[@]}"; do echo "note: $n"; done
if [[ ${notes[*]} == *"read "[1-9]* ]]; then
  echo "note: a proxy that closes the connection after its answer without a \"Connection: close\" header"
  echo "      makes wrk send its next request on the closed connection first: one read error per answer;"
  echo "      the answers themselves are complete and counted."
fi

# The best peer for each figure: the highest rate, the lowest time or memory.
best() {  # key higher|lower: sets best_value and best_name
  best_value='' best_name=''
  local p x
  for p in "${peers[@]}"; do
    x=${fig[$p,$1]:-}
    [[ $x =~ ^[0-9.]+$ ]] || continue
    if [ -z "$best_value" ] || awk -v a="$x" -v b="$best_value" -v h="$2" \
      'BEGIN { exit !(h == "higher" ? a > b : a < b) }'; then
      best_value=$x best_name=$p
    fi
  done
}
echo
echo "tarnwick / best of squid, tinyproxy, privoxy (above 1 is better for req/s and MB/s, below 1 for the rest):"
for pair in rps1:higher p50_1:lower p99_1:lower rps32:higher p50_32:lower p99_32:lower \
  mbps:higher start:lower rss:lower; do
  key=${pair%%:*}
  best "$key" "${pair#*:}"
  ours=${fig[tarnwick,$key]:-}
  if num "$ours" && num "$best_value"; then
    printf '  %-7s %s (%s %s)\n' "$key" \
      "$(awk -v a="$ours" -v b="$best_value" 'BEGIN { printf "%.3g", a / b }')" "$best_name" "$best_value"
  else
    printf '  %-7s -\n' "$key"
  fi
done

# goal TEXT A OP B: "goal met" when the awk comparison A OP B holds.
goal() {
  local verdict
  if num "$2" && num "$4"; then
    verdict=$(awk -v a="$2" -v b="$4" "BEGIN { print (a $3 b) ? \"goal met\" : \"BELOW GOAL\" }")
  else
    verdict="no figure"
  fi
  echo "$1: $verdict"
}
sq() { echo "${fig[squid,$1]:--}"; }
tw() { echo "${fig[tarnwick,$1]:--}"; }
echo
x=$(awk -v s="$(sq rps32)" 'BEGIN { if (s > 0) print 1.5 * s }')
goal "requests/s at 32 connections >= 1.5 x squid's ($(tw rps32) vs $(sq rps32))" "$(tw rps32)" ">=" "$x"
p99_1=$(goal x "$(tw p99_1)" "<=" "$(sq p99_1)")
p99_32=$(goal x "$(tw p99_32)" "<=" "$(sq p99_32)")
verdict="${p99_1#x: }"
[ "$verdict" = "goal met" ] && verdict="${p99_32#x: }"
echo "p99 latency <= squid's at 1 and at 32 connections ($(tw p99_1) vs $(sq p99_1) ms, $(tw p99_32) vs $(sq p99_32) ms): $verdict"
goal "start-up to the first answer < 2 s ($(tw start) s)" "$(tw start)" "<" 2
echo "a second start, with the list image in place: $(tw start_image) s to the first answer, $(tw rss_image) MiB right after"
goal "start with the list image < 0.35 s ($(tw start_image) s)" "$(tw start_image)" "<" 0.35
goal "memory right after a start with the image < 60 MiB ($(tw rss_image) MiB)" "$(tw rss_image)" "<" 60
goal "resident memory <= squid's ($(tw rss) vs $(sq rss) MiB)" "$(tw rss)" "<=" "$(sq rss)"
best mbps higher
x=$(awk -v s="$best_value" 'BEGIN { if (s > 0) print 1.5 * s }')
goal "10 MiB MB/s >= 1.5 x the best peer's ($(tw mbps) vs ${best_name:-no peer} ${best_value:--})" "$(tw mbps)" ">=" "$x"
