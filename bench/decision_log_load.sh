#!/usr/bin/env bash
# What the decision log costs: the built proxy with 1 million black-listed
# hosts, once with [Log] Decisions=all (a line for every request) and once
# with the log off, in one run, against one nginx origin: wrk with 32
# connections, a new connection for every request, a 1 KiB page that every
# request is allowed. The two run in turn, A B B A, for several rounds: on
# two shared cores one pair of runs differs by several percent either way.
# Prints each round's ratio, the mean figures and their ratio beside the
# goal, and what the log holds afterwards.
#   bench/decision_log_load.sh [seconds] [rounds]   (seconds per pair of runs,
#                                                    default 10; rounds, default 3)
# TARNWICK=path uses that proxy binary instead of building build/app/tarnwick.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-3}
if ! [[ $seconds =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/decision_log_load.sh [seconds] [rounds]" >&2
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
offs=() alls=()
for round in $(seq "$rounds"); do
  off_a=$(rps "$(run "$off_port")")
  all_a=$(rps "$(run "$all_port")")
  all_b=$(rps "$(run "$all_port")")
  off_b=$(rps "$(run "$off_port")")
  offs+=("$off_a" "$off_b")
  alls+=("$all_a" "$all_b")
  echo "round $round: log off $off_a $off_b, Decisions=all $all_a $all_b:" \
    "$(awk -v a="$all_a" -v b="$all_b" -v c="$off_a" -v d="$off_b" 'BEGIN { printf "%.2f", (a + b) / (c + d) }')"
done

mean() { printf '%s\n' "$@" | awk '{ t += $1 } END { printf "%.2f", t / NR }'; }
off=$(mean "${offs[@]}")
all=$(mean "${alls[@]}")
log="$work/all/state/ombrel/log"
lines=$(cat "$log"/decisions.* | wc -l)
dropped=$(cat "$log"/decisions.* | awk -F'\t' '$3 == "dropped" { n += $6 } END { print n + 0 }')
echo "log: $lines lines in $(ls "$log" | wc -l) file(s), $(du -sh "$log" | cut -f1); lines counted as dropped: $dropped"
echo "requests/s: log off $off, Decisions=all $all"
r=$(ratio "$all" "$off")
verdict=$(awk -v r="$r" -v g="$goal" 'BEGIN { print (r >= g) ? "met" : "NOT met" }')
echo "Decisions=all / off: $r (goal >= $goal: $verdict)"
