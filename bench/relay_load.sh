#!/usr/bin/env bash
# The filtered relay beside nginx, in one run, all on 127.0.0.1: wrk with 32
# connections, a new connection for every request, fetching a 1 KiB page and
# a 50 KiB HTML page (the relay puts its script into it) through the relay and
# straight from nginx; then curl fetching a 10 MiB body (streamed by the
# relay) both ways, a few times each. Prints the figures and their ratios.
#   bench/relay_load.sh [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

bash scripts/deps.sh
for p in wrk nginx-light curl; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq wrk nginx-light curl
    break
  fi
done

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target relay_bench >/dev/null

work=$(mktemp -d)
relay_pid=""
nginx_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/page1k.html"
{ head -c $((50 * 1024 - 7)) /dev/zero | tr '\0' 'y'; printf '</html>'; } > "$work/www/page50k.html"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"

# The relay: prints its port, serves until its stdin closes.
mkfifo "$work/in"
build/bench/relay_bench < "$work/in" > "$work/port" &
relay_pid=$!
exec 3> "$work/in"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")

# nginx on a free port, one worker per core, no logs.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/page1k.html" && break; sleep 0.1; done

origin="127.0.0.1:$nginx_port"
# The relay must see the script in the page it filters, or it measures nothing.
if ! curl -s -x "http://127.0.0.1:$port" "http://$origin/page50k.html" | grep -q '<script>/\*x\*/</script></html>$'; then
  echo "the relay did not filter the page" >&2
  exit 1
fi

# wrk through a proxy: the request target is the absolute URL, sent to the
# relay's port. "Connection: close" makes nginx close after each answer; the
# relay always does.
proxy_lua() {
  cat > "$work/$1.lua" <<LUA
wrk.path = "http://$origin/$1"
wrk.headers["Host"] = "$origin"
LUA
  echo "$work/$1.lua"
}
wrk_rps() {
  wrk -t2 -c32 -d"${seconds}s" -H 'Connection: close' "$@" 2>&1 | awk '/Requests\/sec/ {print $2}'
}
# Median of a few downloads, in MB/s.
curl_mbps() {
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -w '%{speed_download}\n' "$@"
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g ? "goal met" : "BELOW GOAL") }'; }

for page in page1k.html page50k.html; do
  relayed=$(wrk_rps -s "$(proxy_lua "$page")" "http://127.0.0.1:$port/")
  direct=$(wrk_rps "http://$origin/$page")
  r=$(ratio "$relayed" "$direct")
  echo "$page requests/s: relay $relayed, nginx $direct, ratio $r ($(verdict "$r" 0.5), goal 0.50)"
done

relayed=$(curl_mbps -x "http://127.0.0.1:$port" "http://$origin/big.bin")
direct=$(curl_mbps "http://$origin/big.bin")
r=$(ratio "$relayed" "$direct")
echo "10 MiB stream MB/s: relay $relayed, nginx $direct, ratio $r ($(verdict "$r" 0.8), goal 0.80)"
