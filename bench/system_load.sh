#!/usr/bin/env bash
# What the system service's account lookup costs: every request on a new
# connection, through the per-user proxy and through the same proxy serving
# as the system service (one sock_diag lookup per connection), in one run.
# A protected client (wrk run as a bare uid) takes the filtered relay like
# the per-user proxy's clients; an unprotected one (root) is passed through
# unfiltered, set beside the per-user proxy passing a white host through.
# Needs root, to run wrk as another uid.
#   bench/system_load.sh [seconds]   (default 10; BUILD=dir names the build
#                                     folder, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD:-build}
protected_uid=48301

if [ "$(id -u)" -ne 0 ]; then
  echo "system_load.sh: run as root (wrk runs as uid $protected_uid)" >&2
  exit 1
fi
source bench/lib.sh
command -v wrk >/dev/null && command -v nginx >/dev/null || ensure_load_tools
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target proxy_bench >/dev/null
# The protected wrk reads its script from here.
chmod 755 "$work"

head -c 1024 /dev/zero | tr '\0' 'x' > "$work/page.html"
mkdir "$work/www"
mv "$work/page.html" "$work/www/"
printf '\xEF\xBB\xBF[Option]\r\nWhiteHostFile=%s\r\n' "$work/white.txt" > "$work/white.ini"
printf '127.0.0.1\r\n' > "$work/white.txt"

start_server relay "$build/bench/proxy_bench"
relay_port=$server_port
start_server white "$build/bench/proxy_bench" "$work/white.ini"
white_port=$server_port
start_server system "$build/bench/proxy_bench" --protect "$protected_uid"
system_port=$server_port
start_nginx "$work/www" page.html
origin="127.0.0.1:$nginx_port"
lua=$(proxy_lua "$origin" page.html)
chmod 644 "$lua"

run() {  # port, [uid]
  if [ -n "${2:-}" ]; then
    setpriv --reuid="$2" --regid="$2" --clear-groups \
      wrk -t2 -c32 -d"${seconds}s" -H 'Connection: close' -s "$lua" "http://127.0.0.1:$1" 2>&1
  else
    run_wrk -s "$lua" "http://127.0.0.1:$1"
  fi
}

# Warm-up, then each pair in turn twice (A B B A), so that neither side pays
# alone for a moment when the machine is busier.
seconds_total=$seconds
seconds=2
run "$relay_port" >/dev/null
run "$system_port" "$protected_uid" >/dev/null
seconds=$(( (seconds_total + 1) / 2 ))
relay_a=$(run "$relay_port")
prot_a=$(run "$system_port" "$protected_uid")
prot_b=$(run "$system_port" "$protected_uid")
relay_b=$(run "$relay_port")
white_a=$(run "$white_port")
unprot_a=$(run "$system_port")
unprot_b=$(run "$system_port")
white_b=$(run "$white_port")

mean() { awk -v x="$(rps "$1")" -v y="$(rps "$2")" 'BEGIN { printf "%.2f", (x + y) / 2 }'; }
relay=$(mean "$relay_a" "$relay_b")
prot=$(mean "$prot_a" "$prot_b")
white=$(mean "$white_a" "$white_b")
unprot=$(mean "$unprot_a" "$unprot_b")
echo "== per-user proxy, filtered relay"; echo "$relay_a"; echo "$relay_b"
echo "== system mode, protected uid (filtered relay + lookup)"; echo "$prot_a"; echo "$prot_b"
echo "== per-user proxy, white host passed through"; echo "$white_a"; echo "$white_b"
echo "== system mode, unprotected uid (passed through + lookup)"; echo "$unprot_a"; echo "$unprot_b"
echo "requests/s: per-user relay $relay, protected $prot; per-user white $white, unprotected $unprot"
echo "protected / per-user relay:  $(ratio "$prot" "$relay")"
echo "unprotected / per-user white: $(ratio "$unprot" "$white")"
