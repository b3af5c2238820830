#!/usr/bin/env bash
# Load on the HTTP server's default handler beside nginx, in one run: wrk with
# 32 connections, every request on a new connection, both serving the same
# 1 KiB file from 127.0.0.1. Prints both request rates and their ratio.
#   bench/http_serv_load.sh [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
source bench/lib.sh
ensure_load_tools
build_targets serve_files

# The server answers files of its own folder.
head -c 1024 /dev/zero | tr '\0' 'x' > build/bench/load_page.html
mkdir "$work/www"
cp build/bench/load_page.html "$work/www/"
trap 'cleanup; rm -f build/bench/load_page.html' EXIT

start_server files build/bench/serve_files
port=$server_port
start_nginx "$work/www" load_page.html

ours=$(run_wrk "http://127.0.0.1:$port/load_page.html")
theirs=$(run_wrk "http://127.0.0.1:$nginx_port/load_page.html")
echo "== HTTP server (default handler)"; echo "$ours"
echo "== nginx"; echo "$theirs"
a=$(rps "$ours"); b=$(rps "$theirs")
echo "requests/s: server $a, nginx $b, ratio $(ratio "$a" "$b")"
