#!/usr/bin/env bash
# Static-file throughput against nginx: the same 10 KB public file served by nginx (its own
# temporary config and prefix), by `tolvek dev` and by `tolvek start` (after `tolvek build`),
# each measured with `wrk -t2 -c8 -d10s` over loopback. Prints the req/s ratios tolvek/nginx
# (goal >= 0.8 under start) and tolvek's resident memory after the run (goal <= 30 MB); then
# req/s of `/__tolvek/trace?path=/` and of a 404 path on the example app (both rediscover the
# routes on every request).
# Usage: bench/static.sh [tolvek-binary] [duration]   (default: build/tolvek, 10s)
# Needs Debian's nginx-light and wrk (scripts/setup installs them).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tolvek="$(realpath "${1:-$here/../build/tolvek}")"
duration="${2:-10s}"
demo="$here/../examples/demo"
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
for tool in "$nginx" wrk node; do
  command -v "$tool" > /dev/null || { echo "static.sh: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

# Inside the repository, so that the build of the site resolves React from its node_modules.
mkdir -p "$here/out"
work="$(mktemp -d "$here/out/static-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# Waits until something answers HTTP on the port.
wait_for() {
  for _ in $(seq 100); do
    if node -e "fetch('http://127.0.0.1:$1/').then(() => process.exit(0), () => process.exit(1))" 2> /dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "static.sh: nothing answers on port $1" >&2
  exit 1
}

# Requests per second that wrk reports for the URL.
requests_per_second() {
  wrk -t2 -c8 -d"$duration" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

# The project: one page and a 10 KB public file.
mkdir -p "$work/site/app" "$work/site/public" "$work/nginx/logs"
echo 'export default function Page() { return <main /> }' > "$work/site/app/page.tsx"
head -c 10240 /dev/urandom | base64 -w 100 | head -c 10240 > "$work/site/public/file.txt"

nginx_port="$(free_port)"
cat > "$work/nginx/nginx.conf" << EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site/public;
  }
}
EOF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx/stderr" &
pids+=($!)

tolvek_port="$(free_port)"
"$tolvek" dev --root "$work/site" --host 127.0.0.1 --port "$tolvek_port" > "$work/tolvek.log" 2>&1 &
tolvek_pid=$!
pids+=("$tolvek_pid")

(cd "$here/.." && "$tolvek" build --root "$work/site" > "$work/build.log" 2>&1)
start_port="$(free_port)"
(cd "$here/.." && exec "$tolvek" start --root "$work/site" --host 127.0.0.1 --port "$start_port") > "$work/start.log" 2>&1 &
pids+=($!)

wait_for "$nginx_port"
wait_for "$tolvek_port"
wait_for "$start_port"

nginx_rps="$(requests_per_second "http://127.0.0.1:$nginx_port/file.txt")"
tolvek_rps="$(requests_per_second "http://127.0.0.1:$tolvek_port/file.txt")"
rss_kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$tolvek_pid/status")"
start_rps="$(requests_per_second "http://127.0.0.1:$start_port/file.txt")"

demo_port="$(free_port)"
"$tolvek" dev --root "$demo" --host 127.0.0.1 --port "$demo_port" > "$work/demo.log" 2>&1 &
pids+=($!)
wait_for "$demo_port"
trace_rps="$(requests_per_second "http://127.0.0.1:$demo_port/__tolvek/trace?path=/")"
missing_rps="$(requests_per_second "http://127.0.0.1:$demo_port/no/such/page")"

awk -v n="$nginx_rps" -v t="$tolvek_rps" -v s="$start_rps" -v rss="$rss_kb" -v tr="$trace_rps" -v nf="$missing_rps" 'BEGIN {
  printf "10 KB public file, wrk -t2 -c8:\n"
  printf "  nginx         %10.0f req/s\n", n
  printf "  tolvek dev    %10.0f req/s\n", t
  printf "  tolvek start  %10.0f req/s\n", s
  printf "  ratio tolvek dev/nginx: %.2f, tolvek start/nginx: %.2f (goal >= 0.8)\n", t / n, s / n
  printf "  tolvek resident memory after the run: %.1f MB (goal <= 30 MB)\n", rss / 1024
  printf "example app (routes discovered on every request):\n"
  printf "  /__tolvek/trace?path=/  %8.0f req/s\n", tr
  printf "  404 page                %8.0f req/s\n", nf
}'
