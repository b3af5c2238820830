#!/usr/bin/env bash
# Allowed requests through the filtering proxy with 1 million black-listed
# hosts and 100 thousand black URL fragments loaded, beside the same proxy with
# empty lists and nginx serving the page directly, in one run: wrk with 32
# connections, every request on a new connection, a 1 KiB page.
#   bench/proxy_load.sh [seconds]   (default 10)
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
cmake --build build -j "$(nproc)" --target proxy_bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Lists: none of their entries matches the page's host, so every request is
# allowed after the lookups have run.
python3 - "$work" <<'PY'
import random, sys
d = sys.argv[1]
random.seed(7)
letters = "abcdefghijklmnopqrstuvwxyz"
lab = lambda a, b: "".join(random.choice(letters) for _ in range(random.randint(a, b)))
with open(f"{d}/black.txt", "w") as f:
    for i in range(1000000):
        f.write(f"{lab(4, 12)}.{['com','net','org','cn','info'][i % 5]}\r\n")
with open(f"{d}/urls.txt", "w") as f:
    for i in range(100000):
        f.write(f"{['/ads/','banner','track.php?id=','/pop','click'][i % 5]}{lab(3, 10)}\r\n")
PY
printf '\xEF\xBB\xBF[Option]\r\nBlackHostFile=%s\r\nBlackUrlFile=%s\r\n' "$work/black.txt" "$work/urls.txt" > "$work/lists.ini"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/page.html"

# Each proxy serves until its stdin closes: a fifo held open by this shell.
start_proxy() {  # name, ini (optional); sets proxy_port
  mkfifo "$work/$1.in"
  build/bench/proxy_bench ${2:+"$2"} < "$work/$1.in" > "$work/$1.port" &
  pids+=($!)
  exec {fd}> "$work/$1.in"
  for _ in $(seq 600); do [ -s "$work/$1.port" ] && break; sleep 0.1; done
  proxy_port=$(head -n1 "$work/$1.port")
}
start_proxy lists "$work/lists.ini"; lists_port=$proxy_port
start_proxy empty; empty_port=$proxy_port

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$nginx_port; root $work; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/page.html" && break; sleep 0.1; done

# Through a proxy the request line carries the absolute URL.
cat > "$work/proxied.lua" <<LUA
wrk.path = "http://127.0.0.1:$nginx_port/page.html"
wrk.headers["Host"] = "127.0.0.1:$nginx_port"
LUA
run() {  # url, [lua]
  wrk -t2 -c32 -d"${seconds}s" ${2:+-s "$2"} -H 'Connection: close' "$1" 2>&1
}
rps() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
# A short warm-up of each, then the two proxies in turn, so that neither
# pays alone for a machine that is busier at one moment than the other.
seconds_total=$seconds
seconds=2
run "http://127.0.0.1:$lists_port" "$work/proxied.lua" >/dev/null
run "http://127.0.0.1:$empty_port" "$work/proxied.lua" >/dev/null
seconds=$(( (seconds_total + 1) / 2 ))
empty_a=$(run "http://127.0.0.1:$empty_port" "$work/proxied.lua")
lists_a=$(run "http://127.0.0.1:$lists_port" "$work/proxied.lua")
lists_b=$(run "http://127.0.0.1:$lists_port" "$work/proxied.lua")
empty_b=$(run "http://127.0.0.1:$empty_port" "$work/proxied.lua")
seconds=$seconds_total
direct=$(run "http://127.0.0.1:$nginx_port/page.html")
echo "== proxy, 1M hosts + 100k URL fragments"; echo "$lists_a"; echo "$lists_b"
echo "== proxy, empty lists"; echo "$empty_a"; echo "$empty_b"
echo "== nginx directly"; echo "$direct"
a=$(awk -v x="$(rps "$lists_a")" -v y="$(rps "$lists_b")" 'BEGIN { printf "%.2f", (x + y) / 2 }')
b=$(awk -v x="$(rps "$empty_a")" -v y="$(rps "$empty_b")" 'BEGIN { printf "%.2f", (x + y) / 2 }')
c=$(rps "$direct")
echo "requests/s: with lists $a, empty lists $b, nginx direct $c"
echo "with lists / empty lists: $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
echo "with lists / direct:      $(awk -v a="$a" -v c="$c" 'BEGIN { printf "%.2f", a / c }')"
