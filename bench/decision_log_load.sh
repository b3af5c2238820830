#!/usr/bin/env bash
# What the decision log costs: the built proxy with 1 million black-listed
# hosts, once with [Log] Decisions=all (a line for every request) and once
# with the log off, in one run, against one nginx origin: wrk with 32
# connections, a new connection for every request, a 1 KiB page that every
# request is allowed. The pairs run in turn (A B B A). Prints both figures,
# their ratio beside the goal, and what the log holds afterwards.
#   bench/decision_log_load.sh [seconds]   (seconds per wrk run, default 10)
# TARNWICK=path uses that proxy binary instead of building build/app/tarnwick.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/decision_log_load.sh [seconds]" >&2
  exit 2
fi
goal=0.95

source bench/lib.sh
ensure_load_tools
[ -n "${TARNWICK:-}" ] || build_targets tarnwick

black_hosts "$work/black.txt" 1000000 7
printf '\xEF\xBB\xBF[Option]\r\nBlackHostFile=black.txt\r\n' > "$work/off.ini"
printf '\xEF\xBB\xBF[Option]\r\nBlackHostFile=black.txt\r\n[Log]\r\nDecisions=all\r\n' > "$work/all.ini"
start_tarnwick off "$work/off.ini" "$work/black.txt"
off_port=$tarnwick_port
start_tarnwick all "$work/all.ini" "$work/black.txt"
all_port=$tarnwick_port

mkdir "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/page.html"
start_nginx "$work/www" page.html
lua=$(proxy_lua "127.0.0.1:$nginx_port" page.html)
run() { run_wrk -s "$lua" "http://127.0.0.1:$1"; }

seconds_total=$seconds
seconds=2
run "$off_port" >/dev/null
run "$all_port" >/dev/null
seconds=$(( (seconds_total + 1) / 2 ))
off_a=$(run "$off_port")
all_a=$(run "$all_port")
all_b=$(run "$all_port")
off_b=$(run "$off_port")

mean() { awk -v x="$(rps "$1")" -v y="$(rps "$2")" 'BEGIN { printf "%.2f", (x + y) / 2 }'; }
off=$(mean "$off_a" "$off_b")
all=$(mean "$all_a" "$all_b")
echo "== log off"; echo "$off_a"; echo "$off_b"
echo "== Decisions=all"; echo "$all_a"; echo "$all_b"
log="$work/all/state/ombrel/log"
lines=$(cat "$log"/decisions.* | wc -l)
dropped=$(cat "$log"/decisions.* | awk -F'\t' '$3 == "dropped" { n += $6 } END { print n + 0 }')
echo "log: $lines lines in $(ls "$log" | wc -l) file(s), $(du -sh "$log" | cut -f1); lines counted as dropped: $dropped"
echo "requests/s: log off $off, Decisions=all $all"
r=$(ratio "$all" "$off")
verdict=$(awk -v r="$r" -v g="$goal" 'BEGIN { print (r >= g) ? "met" : "NOT met" }')
echo "Decisions=all / off: $r (goal >= $goal: $verdict)"
