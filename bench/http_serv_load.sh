#!/usr/bin/env bash
# Load on the HTTP server's default handler beside nginx, in one run: wrk with
# 32 connections, every request on a new connection, both serving the same
# 1 KiB file from 127.0.0.1. Prints both request rates and their ratio.
#   bench/http_serv_load.sh [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

bash scripts/deps.sh
for p in wrk nginx-light; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq wrk nginx-light
    break
  fi
done

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target serve_files >/dev/null

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -f build/bench/load_page.html
  rm -rf "$work"
}
trap cleanup EXIT

head -c 1024 /dev/zero | tr '\0' 'x' > build/bench/load_page.html
cp build/bench/load_page.html "$work/load_page.html"

# Our server: prints its port, serves until its stdin closes.
mkfifo "$work/in"
build/bench/serve_files < "$work/in" > "$work/port" &
server_pid=$!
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
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; root $work; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/load_page.html" && break; sleep 0.1; done

# "Connection: close" makes nginx close after each answer; our server always
# does. wrk then opens a new connection for every request.
run() {
  wrk -t2 -c32 -d"${seconds}s" -H 'Connection: close' "$1" 2>&1
}
ours=$(run "http://127.0.0.1:$port/load_page.html")
theirs=$(run "http://127.0.0.1:$nginx_port/load_page.html")
echo "== tarnwick HTTP server (default handler)"; echo "$ours"
echo "== nginx"; echo "$theirs"
rps() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
a=$(rps "$ours"); b=$(rps "$theirs")
echo "requests/s: server $a, nginx $b, ratio $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
