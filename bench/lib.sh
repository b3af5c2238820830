# Shared by the load scripts: tools, a scratch folder, servers on 127.0.0.1
# that this script starts and ends by pid, and the figures wrk prints.
# Source it from the project root.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Installs what the build and the load need, when missing.
ensure_load_tools() {
  bash scripts/deps.sh
  local p
  for p in wrk nginx-light curl; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      local sudo=()
      [ "$(id -u)" -ne 0 ] && sudo=(sudo)
      "${sudo[@]}" apt-get update -qq
      DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq wrk nginx-light curl
      return
    fi
  done
}

# Builds the given targets in build/.
build_targets() {
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$(nproc)" --target "$@" >/dev/null
}

# start_server NAME PROGRAM [ARGS...]: a bench server that prints its port and
# serves until its stdin closes; stdin is a fifo this shell holds open. Sets
# server_port.
start_server() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  "$@" < "$work/$name.in" > "$work/$name.port" &
  pids+=($!)
  exec {fd}> "$work/$name.in"
  for _ in $(seq 600); do [ -s "$work/$name.port" ] && break; sleep 0.1; done
  server_port=$(head -n1 "$work/$name.port")
}

# start_nginx ROOT PROBE_PATH [CERT KEY]: nginx on a free port, one worker per
# core, no logs, serving ROOT; with CERT and KEY over TLS only, every
# connection a full handshake (no session reuse, no keep-alive). Sets
# nginx_port.
start_nginx() {
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local listen="listen 127.0.0.1:$nginx_port;" scheme=http
  if [ -n "${3:-}" ]; then
    listen="listen 127.0.0.1:$nginx_port ssl; ssl_certificate $3; ssl_certificate_key $4;
    ssl_session_cache off; ssl_session_tickets off; keepalive_timeout 0;"
    scheme=https
  fi
  cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { $listen root $1; }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  for _ in $(seq 50); do curl -sk -o /dev/null "$scheme://127.0.0.1:$nginx_port/$2" && break; sleep 0.1; done
}

# A wrk script for requests through a proxy: the request line carries the
# absolute URL of PATH on ORIGIN. Prints the script's path.
proxy_lua() {  # origin path
  local file="$work/proxied_$(echo "$2" | tr -c 'a-zA-Z0-9' '_').lua"
  cat > "$file" <<LUA
wrk.path = "http://$1/$2"
wrk.headers["Host"] = "$1"
LUA
  echo "$file"
}

# wrk with 32 connections and "Connection: close", so every request opens a
# new connection (the servers under test close after each answer anyway).
run_wrk() {
  wrk -t2 -c32 -d"${seconds}s" -H 'Connection: close' "$@" 2>&1
}
rps() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# median NUMBER...: the middle one (of an even count, the lower middle).
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# start_tarnwick NAME INI [FILES...]: the built proxy ($TARNWICK, else
# build/app/tarnwick) in a folder of its own, $work/NAME, with INI as its
# tarnwick.ini and FILES copied beside it; its runtime, settings and state
# folders are inside that folder too, GNOME's settings stay in memory and no
# session bus is reached, so no run touches the machine's desktop settings;
# this shell is its parent (it ends with it). Waits for its listening line (at most 60 s); sets tarnwick_port
# and tarnwick_pid.
start_tarnwick() {
  local name=$1 ini=$2
  shift 2
  local dir="$work/$name"
  mkdir -p "$dir/run" "$dir/cfg" "$dir/state" "$dir/tmp" "$dir/home"
  cp "${TARNWICK:-build/app/tarnwick}" "$dir/tarnwick"
  cp "$ini" "$dir/tarnwick.ini"
  (($#)) && cp "$@" "$dir/"
  restart_tarnwick "$name"
}

# restart_tarnwick NAME: starts the proxy of $work/NAME again as
# start_tarnwick left it, its files untouched (a list file copied anew would
# make its compiled list image stale). Sets tarnwick_pid and tarnwick_port.
restart_tarnwick() {
  local dir="$work/$1"
  : > "$dir/out"
  (cd "$dir" && HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/cfg" \
    XDG_STATE_HOME="$dir/state" TMPDIR="$dir/tmp" GSETTINGS_BACKEND=memory \
    DBUS_SESSION_BUS_ADDRESS= XDG_CURRENT_DESKTOP= exec ./tarnwick > "$dir/out" 2> "$dir/err") &
  tarnwick_pid=$!
  pids+=("$tarnwick_pid")
  tarnwick_port=
  for _ in $(seq 600); do
    if grep -q '^Tarnwick listening on 127.0.0.1:[0-9]*$' "$dir/out" 2>/dev/null; then
      tarnwick_port=$(sed 's/.*://' "$dir/out")
      return 0
    fi
    kill -0 "$tarnwick_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "tarnwick did not start: $(cat "$dir/err")" >&2
  return 1
}

# tarnwick_control NAME WORD [URL]: the control command WORD sent to the
# proxy in $work/NAME by that proxy's own program, one of the product's
# programs, so that commands which loosen the filter are carried out too;
# prints the reply body.
tarnwick_control() {
  local dir="$work/$1"
  shift
  (cd "$dir" && HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" ./tarnwick --control "$@")
}

# Figures of a running process from /proc: resident memory in kB, and the
# number of open descriptors.
proc_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
proc_fd_count() { ls "/proc/$1/fd" | wc -l; }

# black_hosts FILE COUNT SEED: COUNT distinct host names of lower-case letters
# (so none is an address), a random label and a count-derived one, CR LF line
# ends. Another SEED gives other names.
black_hosts() {
  awk -v n="$2" -v seed="$3" 'BEGIN {
    srand(seed); split("com net org cn info", tld, " ")
    for (i = 0; i < n; i++) {
      label = ""; len = 4 + int(rand() * 8)
      for (j = 0; j < len; j++) label = label sprintf("%c", 97 + int(rand() * 26))
      id = ""; k = i
      do { id = id sprintf("%c", 97 + k % 26); k = int(k / 26) } while (k > 0)
      printf "%s%s.%s\r\n", label, id, tld[i % 5 + 1]
    }
  }' > "$1"
}

# checked_proxy_lua ORIGIN PATH SIZE: like proxy_lua, and the script checks
# that every answer is a 200 with a SIZE-byte body. Its arguments (after
# "--"): the answers each thread waits for before it stops (0: until -d
# ends) and a file name prefix; a thread that stops creates PREFIX<n>. wrk
# itself still sleeps out -d: run_wrk_counted ends it then. At the end it
# prints one line of figures:
#   requests N bad N connect N read N write N status N timeout N mean_us N p99_us N seconds N
# where "bad" counts the answers that were not a whole 200.
checked_proxy_lua() {  # origin path size
  local file="$work/checked_$(echo "$2" | tr -c 'a-zA-Z0-9' '_').lua"
  cat > "$file" <<LUA
wrk.path = "http://$1/$2"
wrk.headers["Host"] = "$1"
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end
function init(args)
  limit = tonumber(args[1]) or 0
  marker = args[2]
  count = 0
  bad = 0
end
function response(status, headers, body)
  count = count + 1
  if status ~= 200 or #body ~= $3 then bad = bad + 1 end
  if limit > 0 and count == limit then
    io.open(marker .. id, "w"):close()
    wrk.thread:stop()
  end
end
function done(summary, latency, requests)
  local badTotal = 0
  for _, t in ipairs(threads) do badTotal = badTotal + t:get("bad") end
  local e = summary.errors
  io.write(string.format(
    "requests %d bad %d connect %d read %d write %d status %d timeout %d mean_us %.0f p99_us %.0f seconds %.2f\n",
    summary.requests, badTotal, e.connect, e.read, e.write, e.status, e.timeout,
    latency.mean, latency:percentile(99), summary.duration / 1e6))
end
LUA
  echo "$file"
}
# figure LINE NAME: the value after NAME in a checked_proxy_lua line.
figure() { echo "$1" | awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }

# run_wrk_counted LUA URL PER_THREAD: wrk (2 threads, 32 connections,
# "Connection: close") with a checked_proxy_lua script until each thread has
# PER_THREAD answers (at most 600 s); prints wrk's output.
run_wrk_counted() {
  local marker="$work/wrk-done-$RANDOM-" out="$work/wrk-counted.out"
  wrk -t2 -c32 -d600s --timeout 30s -H 'Connection: close' -s "$1" "$2" -- "$3" "$marker" \
    > "$out" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    # Both threads have stopped: SIGINT cuts wrk's wait short, and it reports.
    if [ -e "${marker}1" ] && [ -e "${marker}2" ]; then kill -INT "$pid"; break; fi
    sleep 0.05
  done
  wait "$pid" || true
  rm -f "$marker"*
  cat "$out"
}

# Ends every process this shell started and waits for each, so that none
# still writes into the scratch folder while it is removed.
stop_started() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
