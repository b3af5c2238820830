#!/usr/bin/env bash
# HTTPS through the filtering proxy beside Squid from Debian (a plain CONNECT
# proxy here), a bare forwarder (the cost of a second hop alone) and a direct
# connection, in one run, all on 127.0.0.1 against
# one nginx TLS origin under a CA made for the run. For each way: MB/s for a
# 10 MiB HTTPS download through an allowed tunnel (curl, median of 7), and
# new HTTPS connections per second (each a CONNECT where there is a proxy, a
# full TLS handshake and one small page; 4 clients for the given seconds,
# median of 3 runs).
# Then the proxy's cost of issuing a certificate for a new host and for a
# cached one (tls_certificate_benchmark). Prints a table, the ratios to
# direct and one line per goal.
#   bench/https_load.sh [seconds]   (seconds per connection run, default 10)
# TARNWICK=path uses that proxy binary instead of building build/app/tarnwick.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/https_load.sh [seconds]" >&2
  exit 2
fi

source bench/lib.sh

ensure_load_tools
# Squid's package would start its system service: a policy-rc.d that forbids
# it is in place for the installation when the system has none.
if ! dpkg-query -W -f='${Status}' squid 2>/dev/null | grep -q 'install ok installed'; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  policy=/usr/sbin/policy-rc.d own_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq squid || true
  [ -z "$own_policy" ] || "${sudo[@]}" rm -f "$policy"
fi
if [ -z "${TARNWICK:-}" ]; then
  build_targets tarnwick tls_certificate_benchmark tcp_forward
else
  build_targets tcp_forward
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# squid leaves root for its own user: it must pass through the scratch folder.
chmod 711 "$work"

# The origin's CA and its certificate for localhost and 127.0.0.1.
mkdir -p "$work/www" "$work/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Load test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" \
  -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/tls/origin.key" -out "$work/tls/origin.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/tls/ext"
openssl x509 -req -in "$work/tls/origin.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/tls/ext" -out "$work/tls/origin.pem" 2>/dev/null
head -c 10485760 /dev/urandom > "$work/www/10m.bin"
printf 'small page\n' > "$work/www/small.txt"

# nginx with TLS, one worker per core, no logs.
start_nginx "$work/www" small.txt "$work/tls/origin.pem" "$work/tls/origin.key"
origin_port=$nginx_port
origin="https://localhost:$origin_port"

# The proxy with [Https] on and empty lists; squid as a plain CONNECT proxy.
printf '\xEF\xBB\xBF[Option]\r\n[Https]\r\nEnabled=1\r\n' > "$work/tarnwick.ini"
start_tarnwick tarnwick "$work/tarnwick.ini"

squid_port=$(free_port)
mkdir -m 777 "$work/squid"
cat > "$work/squid/squid.conf" <<CONF
http_port 127.0.0.1:$squid_port
http_access allow localhost
http_access deny all
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $work/squid/cache.log
pid_filename none
netdb_filename none
pinger_enable off
dns_nameservers 127.0.0.1
coredump_dir $work/squid
shutdown_lifetime 0 seconds
CONF
chmod 644 "$work/squid/squid.conf"
squid -N -f "$work/squid/squid.conf" > "$work/squid/out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  curl -s -o /dev/null --cacert "$work/tls/ca.pem" -x "http://127.0.0.1:$squid_port" \
    "$origin/small.txt" && break
  sleep 0.1
done

# The new-connection client: 4 processes, each opening connections one after
# the other for the given seconds; prints connections per second.
cat > "$work/connections.py" <<'PY'
import multiprocessing, socket, ssl, sys, time
proxy_port, origin_port, ca, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
context = ssl.create_default_context(cafile=ca)
context.options |= ssl.OP_NO_TICKET
request = b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"

def one():
    s = socket.create_connection(("127.0.0.1", proxy_port or origin_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if proxy_port:
        s.sendall(b"CONNECT localhost:%d HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (origin_port, origin_port))
        head = b""
        while b"\r\n\r\n" not in head:
            piece = s.recv(4096)
            if not piece:
                raise OSError("proxy closed")
            head += piece
        if b" 200 " not in head.split(b"\r\n")[0]:
            raise OSError(head)
    t = context.wrap_socket(s, server_hostname="localhost")
    t.sendall(request)
    answer = b""
    while True:
        piece = t.recv(65536)
        if not piece:
            break
        answer += piece
    t.close()
    if b"small page" not in answer:
        raise OSError("no page")

def worker(queue):
    count = errors = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            one()
            count += 1
        except OSError:
            errors += 1
    queue.put((count, errors))

queue = multiprocessing.Queue()
workers = [multiprocessing.Process(target=worker, args=(queue,)) for _ in range(4)]
for w in workers: w.start()
results = [queue.get() for _ in workers]
for w in workers: w.join()
print("%.0f %d" % (sum(r[0] for r in results) / seconds, sum(r[1] for r in results)))
PY

# The ways take turns, round after round, so that a machine that speeds up or
# slows down during the run weighs on all three alike: 7 downloads and 3
# connection runs of each, medians kept.
# The bare hop: a forwarder that joins every connection to the origin and
# copies its bytes as the proxy's tunnels do, with nothing read or decided.
# Clients reach the origin through it as if it were the origin; it is what a
# second loopback hop costs on this machine, the floor under any proxy.
start_server forward build/bench/tcp_forward "$origin_port"
forward_port=$server_port

declare -A fig
ways=(direct forward tarnwick squid)
declare -A port_of=([direct]=0 [forward]=0 [tarnwick]=$tarnwick_port [squid]=$squid_port)
declare -A target_of=([direct]=$origin_port [forward]=$forward_port [tarnwick]=$origin_port
  [squid]=$origin_port)
declare -A speeds rates errors
for round in 1 2 3 4 5 6 7; do
  for name in "${ways[@]}"; do
    proxy=()
    [ "${port_of[$name]}" -ne 0 ] && proxy=(-x "http://127.0.0.1:${port_of[$name]}")
    speeds[$name]+=" $(curl -s -o /dev/null --cacert "$work/tls/ca.pem" "${proxy[@]}" \
      -w '%{speed_download}' "https://localhost:${target_of[$name]}/10m.bin")"
  done
done
for round in 1 2 3; do
  for name in "${ways[@]}"; do
    out=$(python3 "$work/connections.py" "${port_of[$name]}" "${target_of[$name]}" \
      "$work/tls/ca.pem" "$seconds")
    rates[$name]+=" ${out% *}"
    errors[$name]=$(( ${errors[$name]:-0} + ${out#* } ))
  done
done
for name in "${ways[@]}"; do
  # shellcheck disable=SC2086  # the lists are words on purpose
  fig[$name,mbs]=$(awk -v b="$(median ${speeds[$name]})" 'BEGIN { printf "%.1f", b / 1048576 }')
  # shellcheck disable=SC2086
  fig[$name,cps]=$(median ${rates[$name]})
  fig[$name,errors]=${errors[$name]}
done

printf '%-10s %12s %14s %8s\n' way "10 MiB MB/s" "new conn/s" errors
for name in direct forward tarnwick squid; do
  printf '%-10s %12s %14s %8s\n' "$name" "${fig[$name,mbs]}" "${fig[$name,cps]}" "${fig[$name,errors]}"
done
echo
echo "ratios to direct: the bare hop (forward) MB/s $(ratio "${fig[forward,mbs]}" "${fig[direct,mbs]}")," \
  "conn/s $(ratio "${fig[forward,cps]}" "${fig[direct,cps]}")"
echo "ratios to direct: tarnwick MB/s $(ratio "${fig[tarnwick,mbs]}" "${fig[direct,mbs]}")," \
  "conn/s $(ratio "${fig[tarnwick,cps]}" "${fig[direct,cps]}"); squid MB/s" \
  "$(ratio "${fig[squid,mbs]}" "${fig[direct,mbs]}"), conn/s $(ratio "${fig[squid,cps]}" "${fig[direct,cps]}")"

goal() {  # text value op bound
  local met
  met=$(awk -v v="$2" -v b="$4" -v op="$3" 'BEGIN { print (op == ">=" ? v >= b : v <= b) ? "met" : "NOT met" }')
  echo "$1: $met"
}
goal "new connections/s >= 0.95 x direct" "${fig[tarnwick,cps]}" ">=" \
  "$(awk -v d="${fig[direct,cps]}" 'BEGIN { print d * 0.95 }')"
goal "tunnel MB/s >= 0.95 x direct" "${fig[tarnwick,mbs]}" ">=" \
  "$(awk -v d="${fig[direct,mbs]}" 'BEGIN { print d * 0.95 }')"
goal "new connections/s above squid's" "${fig[tarnwick,cps]}" ">=" "${fig[squid,cps]}"
goal "tunnel MB/s above squid's" "${fig[tarnwick,mbs]}" ">=" "${fig[squid,mbs]}"

bench_bin=build/bench/tls_certificate_benchmark
if [ -x "$bench_bin" ]; then
  echo
  "$bench_bin" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(Benchmark|BM_|-)' || true
  echo "goals: a new certificate under 2 ms, a cached one under 50 us"
fi
