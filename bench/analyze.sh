#!/usr/bin/env bash
# Whole-application validation against reading every source file once: median wall time of
# `tolvek analyze --root <app>` and of `find <app>/app <app>/components -type f -exec cat {} +`
# on the generated 5,000-route app, warm and interleaved, their ratio (goal <= 0.6) and
# tolvek's peak memory (goal <= 50 MB).
# Usage: bench/analyze.sh [tolvek-binary] [runs]   (default: build/tolvek, 15 runs each)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tolvek="$(realpath "${1:-$here/../build/tolvek}")"
runs="${2:-15}"
warmup=3

app="$(mktemp -d "${TMPDIR:-/tmp}/tolvek-bench-XXXXXX")"
trap 'rm -rf "$app"' EXIT
node "$here/gen-app.mjs" "$app" > /dev/null

# Microseconds since the epoch, without starting a process.
now_us() { local t="${EPOCHREALTIME/[.,]/}"; echo "$((10#$t))"; }

run_tolvek() { "$tolvek" analyze --root "$app" > /dev/null; }
run_reference() { find "$app/app" "$app/components" -type f -exec cat {} + > /dev/null; }

if ! run_tolvek; then
  echo "tolvek analyze failed on the generated app" >&2
  exit 1
fi

tolvek_times=()
reference_times=()
for ((i = 0; i < warmup + runs; i++)); do
  start=$(now_us); run_tolvek; end=$(now_us)
  ((i >= warmup)) && tolvek_times+=($((end - start)))
  start=$(now_us); run_reference; end=$(now_us)
  ((i >= warmup)) && reference_times+=($((end - start)))
done

median_us() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
t=$(median_us "${tolvek_times[@]}")
r=$(median_us "${reference_times[@]}")

# Peak resident set size in KiB: GNU time when installed, else the kernel's high-water mark
# sampled from /proc until the process ends (it only grows, so the last sample is close).
peak_rss_kib() {
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
    return
  fi
  "$@" > /dev/null &
  local pid=$! peak=0 value
  while kill -0 "$pid" 2>/dev/null; do
    value=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [[ -n "$value" && "$value" -gt "$peak" ]] && peak=$value
  done
  wait "$pid" || true
  echo "$peak"
}
rss=$(peak_rss_kib "$tolvek" analyze --root "$app")

awk -v t="$t" -v r="$r" -v rss="$rss" -v n="$runs" 'BEGIN {
  printf "tolvek analyze:        median %.1f ms (%d runs)\n", t / 1000, n
  printf "find -exec cat (ref.): median %.1f ms (%d runs)\n", r / 1000, n
  printf "ratio tolvek/reference: %.2f (goal <= 0.6)\n", t / r
  printf "tolvek peak RSS: %.1f MiB (goal <= 50)\n", rss / 1024
}'
