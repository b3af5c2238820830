#!/usr/bin/env bash
# Soak of the filtering proxy with 1 million black-listed hosts loaded (none
# of them the origin's) in front of nginx, every request on a new connection:
#  (a) N requests through the proxy with wrk at 32 connections, every answer a
#      whole 200;
#  (b) resident memory and open descriptors back to their warm level after
#      the load (warm: measured after a warm-up load);
#  (c) idle browser connections held open (half with a partial request head,
#      half with nothing) while other browsers are served: latency with and
#      without them;
#  (d) the lists reloaded (the update control command) from a changed file
#      while wrk runs, with no failed request.
# Prints the figures and one PASS/FAIL line per check; exits 1 on any FAIL.
#   bench/soak_load.sh [--short]
#   TARNWICK   the proxy program (default: build/app/tarnwick, built first)
#   SANITIZED  1 for a sanitizer build: smaller numbers, slower program
set -euo pipefail
cd "$(dirname "$0")/.."

requests=100000 idle=500 hosts=1000000 warm=5000 latency_s=5 reload_s=15
if [ "${1:-}" = "--short" ]; then
  requests=20000 idle=200 warm=2000 latency_s=3 reload_s=8
elif [ -n "${1:-}" ]; then
  echo "usage: bench/soak_load.sh [--short]" >&2
  exit 2
fi
if [ "${SANITIZED:-0}" = 1 ]; then
  requests=$((requests / 10)) idle=$((idle / 2)) hosts=$((hosts / 5)) warm=$((warm / 5))
  reload_s=$((reload_s * 2))
fi
# Memory may settle a little above its warm level (allocator caches); the
# descriptors must come back exactly, once the last sockets have closed.
rss_tolerance_pct=10 rss_tolerance_kb=8192

source bench/lib.sh
trap 'stop_started; cleanup' EXIT
ensure_load_tools
[ -n "${TARNWICK:-}" ] || build_targets tarnwick
[ -x "${TARNWICK:-build/app/tarnwick}" ] || { echo "no proxy program: set TARNWICK" >&2; exit 2; }

failures=0
check() {  # name, condition result (0 pass), details
  if [ "$2" = 0 ]; then echo "PASS $1: $3"; else echo "FAIL $1: $3"; failures=$((failures + 1)); fi
}
# wrk_ok LINE: the run had answers and every one was a whole 200 without a
# socket error. The proxy's answers carry Content-Length and "Connection:
# Close", so wrk's read error stands only for a real failure.
wrk_ok() {
  local line=$1 k
  [ -n "$line" ] && [ "$(figure "$line" requests)" -gt 0 ] || return 1
  for k in bad connect read write status timeout; do
    [ "$(figure "$line" "$k")" = 0 ] || return 1
  done
}
# wrk_run SECONDS: wrk through the proxy for SECONDS; wrk_count PER_THREAD:
# until each of its two threads has PER_THREAD answers. Each prints wrk's
# figures line.
proxy_url() { echo "http://127.0.0.1:$tarnwick_port"; }
wrk_run() {
  wrk -t2 -c32 -d"$1s" --timeout 30s -H 'Connection: close' -s "$lua" "$(proxy_url)" -- 0 - 2>&1 |
    grep '^requests ' || true
}
wrk_count() { run_wrk_counted "$lua" "$(proxy_url)" "$1" | grep '^requests ' || true; }
# Waits (at most 30 s) for the proxy's descriptors to come down to $1.
wait_fds() {
  for _ in $(seq 300); do
    [ "$(proc_fd_count "$tarnwick_pid")" -le "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

echo "== $hosts black hosts, $requests requests, $idle idle connections${SANITIZED:+ (SANITIZED=$SANITIZED)}"
proxy_dir=$work/proxy
black_hosts "$work/black.txt" "$hosts" 7
printf '\xEF\xBB\xBF[Option]\r\nBlackHostFile=black.txt\r\nRedirectUrl=http://127.0.0.1:9/block.html\r\n' \
  > "$work/tarnwick.ini"
mkdir "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/page.html"
# nginx's workers may run as another user; they must reach the page.
chmod 755 "$work" "$work/www"
start_nginx "$work/www" page.html
origin="127.0.0.1:$nginx_port"
lua=$(checked_proxy_lua "$origin" page.html 1024)
start=$(date +%s.%N)
start_tarnwick proxy "$work/tarnwick.ini" "$work/black.txt"
echo "proxy started with the lists in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

# Warm level: after a warm-up load, once its sockets have closed.
line=$(wrk_count $((warm / 2)))
fd_base=$(proc_fd_count "$tarnwick_pid")
sleep 2
warm_fds=$(proc_fd_count "$tarnwick_pid")
warm_rss=$(proc_rss_kb "$tarnwick_pid")
echo "warm-up: $line"
echo "warm level: VmRSS $warm_rss kB, $warm_fds descriptors"
wrk_ok "$line" || check "warm-up load" 1 "$line"

# (a)
line=$(wrk_count $((requests / 2)))
done_requests=$(figure "$line" requests)
echo "load: $line"
rate=$(awk -v n="$done_requests" -v s="$(figure "$line" seconds)" 'BEGIN { printf "%.0f", n / s }')
ok=1
wrk_ok "$line" && [ "$done_requests" -ge "$requests" ] && ok=0
check "requests" $ok "$done_requests of $requests done, $rate/s, none failed: $line"

# (b)
wait_fds "$warm_fds" && fds_ok=0 || fds_ok=1
sleep 1
after_fds=$(proc_fd_count "$tarnwick_pid")
after_rss=$(proc_rss_kb "$tarnwick_pid")
rss_limit=$((warm_rss + warm_rss * rss_tolerance_pct / 100 + rss_tolerance_kb))
check "descriptors" $fds_ok "$after_fds after the load, $warm_fds warm (right after the warm-up $fd_base)"
memory="VmRSS $after_rss kB after the load, $warm_rss kB warm, limit $rss_limit kB (+$rss_tolerance_pct % + $rss_tolerance_kb kB)"
if [ "${SANITIZED:-0}" = 1 ]; then
  # A sanitizer's allocator holds freed memory back (quarantine, shadow), so
  # the resident size says nothing about the program's own.
  echo "INFO memory (not judged under a sanitizer): $memory"
else
  [ "$after_rss" -le "$rss_limit" ] && ok=0 || ok=1
  check "memory" $ok "$memory"
fi

# (c) Latency alone, then with the idle connections open. They are held for
# less than the proxy's 20 s browser time-out, which would close them.
alone=$(wrk_run "$latency_s")
# A process of its own holds them, so that wrk inherits none (its event loop
# takes no descriptor above its own few).
( for i in $(seq "$idle"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$tarnwick_port"
    if ((i % 2)); then printf 'GET http://%s/page.html HTTP/1.1\r\nHost: %s\r\n' "$origin" "$origin" >&"$fd"; fi
  done
  touch "$work/idle.ready"
  exec sleep $((latency_s + 10)) ) &
holder_pid=$!
pids+=("$holder_pid")
for _ in $(seq 100); do [ -e "$work/idle.ready" ] && break; sleep 0.1; done
sleep 1
held_fds=$(proc_fd_count "$tarnwick_pid")
with_idle=$(wrk_run "$latency_s")
kill "$holder_pid" 2>/dev/null || true
wait "$holder_pid" 2>/dev/null || true
echo "without idle connections: $alone"
echo "with $idle idle connections ($held_fds proxy descriptors): $with_idle"
a_p99=$(figure "$alone" p99_us) b_p99=$(figure "$with_idle" p99_us)
a_mean=$(figure "$alone" mean_us) b_mean=$(figure "$with_idle" mean_us)
# Served without delay: a browser queued behind the idle ones would wait
# for their 20 s time-out; the noise of a shared machine stays well within 3
# times or half a second more.
ok=1
if wrk_ok "$alone" && wrk_ok "$with_idle" && [ "$held_fds" -ge "$idle" ] &&
  awk -v a="$a_p99" -v b="$b_p99" 'BEGIN { exit !(b <= 3 * a || b <= a + 500000) }'; then
  ok=0
fi
check "idle connections" $ok "p99 $a_p99 us alone, $b_p99 us with $idle idle; mean $a_mean us, $b_mean us"

# (d) A changed list, reloaded while wrk runs: the new list blocks a marker
# host that the old one let through (to a name that does not resolve).
marker=reload-marker.invalid
before=$(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$tarnwick_port" "http://$marker/" || true)
black_hosts "$work/black2.txt" "$hosts" 11
printf '%s\r\n' "$marker" >> "$work/black2.txt"
mv "$work/black2.txt" "$proxy_dir/black.txt"
wrk_run "$reload_s" > "$work/reload.wrk" &
wrk_pid=$!
pids+=("$wrk_pid")
sleep 2
start=$(date +%s.%N)
page=$(tarnwick_control proxy update || true)
reload_time=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
after=$(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$tarnwick_port" "http://$marker/" || true)
wait "$wrk_pid" || true
line=$(cat "$work/reload.wrk")
echo "under reload: $line"
ok=1
if wrk_ok "$line" && [[ $page == *"configuration updated successfully"* ]] && [ "$after" = 302 ] &&
  [ "$before" != 302 ]; then
  ok=0
fi
check "reload under load" $ok "reload took $reload_time s; marker host $before before, $after after; $(figure "$line" requests) requests during it"
echo "VmRSS after the reload: $(proc_rss_kb "$tarnwick_pid") kB"

kill -0 "$tarnwick_pid" 2>/dev/null && ok=0 || ok=1
check "proxy alive" $ok "pid $tarnwick_pid"
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
