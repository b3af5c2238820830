#!/usr/bin/env bash
# The filtered relay beside nginx, in one run, all on 127.0.0.1: wrk with 32
# connections, a new connection for every request, fetching a 1 KiB page and
# a 50 KiB HTML page (the relay puts its script into it) through the relay and
# straight from nginx; then curl fetching a 10 MiB body (streamed by the
# relay) both ways, fifteen times each. Prints the figures and their ratios.
#   bench/relay_load.sh [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

source bench/lib.sh
ensure_load_tools
build_targets relay_bench

mkdir "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/page1k.html"
{ head -c $((50 * 1024 - 7)) /dev/zero | tr '\0' 'y'; printf '</html>'; } > "$work/www/page50k.html"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"

start_server relay build/bench/relay_bench
port=$server_port
start_nginx "$work/www" page1k.html

origin="127.0.0.1:$nginx_port"
# The relay must see the script in the page it filters, or it measures nothing.
if ! curl -s -x "http://127.0.0.1:$port" "http://$origin/page50k.html" | grep -q '<script>/\*x\*/</script></html>$'; then
  echo "the relay did not filter the page" >&2
  exit 1
fi

wrk_rps() { rps "$(run_wrk "$@")"; }
# One download's speed in MB/s.
curl_mbps() { curl -s -o /dev/null -w '%{speed_download}' "$@" | awk '{ printf "%.1f", $1 / 1e6 }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g ? "goal met" : "BELOW GOAL") }'; }

# The median of three rounds, each the relay and then nginx, so that a
# machine that is busier at one moment than another weighs on both alike.
for page in page1k.html page50k.html; do
  lua=$(proxy_lua "$origin" "$page")
  relayed=() direct=() ratios=()
  for _ in 1 2 3; do
    a=$(wrk_rps -s "$lua" "http://127.0.0.1:$port/")
    b=$(wrk_rps "http://$origin/$page")
    relayed+=("$a") direct+=("$b") ratios+=("$(ratio "$a" "$b")")
  done
  r=$(median "${ratios[@]}")
  echo "$page requests/s: relay $(median "${relayed[@]}"), nginx $(median "${direct[@]}"), ratio $r (rounds: ${ratios[*]}) ($(verdict "$r" 0.5), goal 0.50)"
done

# A download takes only milliseconds, so single ones scatter widely: the
# median of fifteen each, the relay and nginx in turn.
relayed_runs=() direct_runs=()
for _ in $(seq 15); do
  relayed_runs+=("$(curl_mbps -x "http://127.0.0.1:$port" "http://$origin/big.bin")")
  direct_runs+=("$(curl_mbps "http://$origin/big.bin")")
done
relayed_mbps=$(median "${relayed_runs[@]}") direct_mbps=$(median "${direct_runs[@]}")
r=$(ratio "$relayed_mbps" "$direct_mbps")
echo "10 MiB stream MB/s: relay $relayed_mbps, nginx $direct_mbps, ratio $r ($(verdict "$r" 0.8), goal 0.80)"
