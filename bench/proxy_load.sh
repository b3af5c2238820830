#!/usr/bin/env bash
# Allowed requests through the filtering proxy with 1 million black-listed
# hosts and 100 thousand black URL fragments loaded, beside the same proxy with
# empty lists and nginx serving the page directly, in one run: wrk with 32
# connections, every request on a new connection, a 1 KiB page.
#   bench/proxy_load.sh [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

source bench/lib.sh
ensure_load_tools
build_targets proxy_bench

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

start_server lists build/bench/proxy_bench "$work/lists.ini"
lists_port=$server_port
start_server empty build/bench/proxy_bench
empty_port=$server_port
mkdir "$work/www"
mv "$work/page.html" "$work/www/"
start_nginx "$work/www" page.html
origin="127.0.0.1:$nginx_port"
lua=$(proxy_lua "$origin" page.html)
run() {  # url, [lua]
  run_wrk ${2:+-s "$2"} "$1"
}

# A short warm-up of each, then the two proxies in turn, so that neither
# pays alone for a machine that is busier at one moment than the other.
seconds_total=$seconds
seconds=2
run "http://127.0.0.1:$lists_port" "$lua" >/dev/null
run "http://127.0.0.1:$empty_port" "$lua" >/dev/null
seconds=$(( (seconds_total + 1) / 2 ))
empty_a=$(run "http://127.0.0.1:$empty_port" "$lua")
lists_a=$(run "http://127.0.0.1:$lists_port" "$lua")
lists_b=$(run "http://127.0.0.1:$lists_port" "$lua")
empty_b=$(run "http://127.0.0.1:$empty_port" "$lua")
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
