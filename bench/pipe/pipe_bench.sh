#!/usr/bin/env bash
# The agent's request path beside its floors, in one run under Wine:
#   project      qzusbiz bench: get_drive_info through the client object, the bus's
#                pipe and the agent (T threads of one client process)
#   floor        a raw named-pipe request/reply of the same frame sizes, byte mode,
#                one pipe instance per client thread
#   floor+drive  the same, the server doing the service's drive queries per request
#   drive        the service's drive queries alone, in one process
# at 1, 8 and 32 clients; each figure is the median of the repeats. Called by
# "./run bench pipe" with WINE64 (the wine loader), BIN (the programs) and OUT
# (a folder for logs) set.
#   pipe_bench.sh [--requests N] [--repeats K] [--drive C:\] [--log-level LEVEL]
# (--log-level goes to the agent; without it the agent logs at its default.)
set -euo pipefail

requests=2000
repeats=3
drive='C:\'
clients=(1 8 32)
agent_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --requests) requests="$2"; shift 2 ;;
    --repeats) repeats="$2"; shift 2 ;;
    --drive) drive="$2"; shift 2 ;;
    --log-level) agent_options=(--log-level "$2"); shift 2 ;;
    *) echo "usage: ./run bench pipe [--requests N] [--repeats K] [--drive C:\\] [--log-level LEVEL]" >&2; exit 2 ;;
  esac
done
: "${WINE64:?}" "${BIN:?}" "${OUT:?}"
mkdir -p "$OUT"
rm -f "$OUT"/*.txt
pipe='\\.\pipe\qz_floor_bench'

# "bench: ... 1234 requests/s ... p50 1.23 ms  p99 4.56 ms ..." as "p50 p99 requests/s".
figures() {
  tr -d '\r' | awk '/^bench: / {
    rate = p50 = p99 = ""
    for (i = 2; i <= NF; i++) {
      if ($i == "requests/s") rate = $(i - 1)
      if ($i == "p50") p50 = $(i + 1)
      if ($i == "p99") p99 = $(i + 1)
    }
    if (rate != "" && p50 != "" && p99 != "") print p50, p99, rate
  }'
}

record() {  # record KIND CLIENTS < bench output
  local line
  line="$(figures)"
  if [ -z "$line" ]; then
    echo "pipe bench: $1 at $2 clients gave no figures" >&2
    return 1
  fi
  echo "$line" >>"$OUT/$1_$2.txt"
}

floor() {  # floor KIND CLIENTS [server args]
  local kind="$1" n="$2"
  shift 2
  "$WINE64" "$BIN/pipe_floor_server.exe" --pipe "$pipe" --clients "$n" "$@" &
  local server=$!
  "$WINE64" "$BIN/pipe_floor_client.exe" --pipe "$pipe" --requests "$requests" --threads "$n" --drive "$drive" |
    record "$kind" "$n"
  wait "$server"
}

start_agent() {
  local out="$OUT/qzagent.out"
  # Gone first: the agent's own output is what is waited for, never an earlier one.
  rm -f "$out"
  "$WINE64" "$BIN/qzagent.exe" "${agent_options[@]}" --log "$("$WINE64" winepath -w "$OUT/qzagent.log" 2>/dev/null | tr -d '\r')" \
    >"$out" 2>&1 &
  AGENT=$!
  local tries=300
  until grep -q '^qzagent: serving' "$out" 2>/dev/null; do
    tries=$((tries - 1))
    if [ $tries -eq 0 ] || ! kill -0 "$AGENT" 2>/dev/null; then
      echo "pipe bench: the agent did not start" >&2
      cat "$out" >&2
      exit 1
    fi
    sleep 0.1
  done
}

AGENT=""
stop_agent() {
  [ -n "$AGENT" ] || return 0
  "$WINE64" "$BIN/qzagent.exe" stop >/dev/null 2>&1 || true
  wait "$AGENT" || true
  AGENT=""
}
trap stop_agent EXIT

for repeat in $(seq "$repeats"); do
  echo "== pipe bench: round $repeat of $repeats ($requests requests per figure)" >&2
  for n in "${clients[@]}"; do
    floor floor "$n"
    floor floor_drive "$n" --drive "$drive"
    "$WINE64" "$BIN/pipe_floor_client.exe" --drive-only --requests "$requests" --threads "$n" --drive "$drive" |
      record drive "$n"
  done
  start_agent
  "$WINE64" "$BIN/qzusbiz.exe" bench --requests 200 --threads 1 --drive "$drive" >/dev/null || true  # warm-up
  for n in "${clients[@]}"; do
    # A failed run is run again; its figures would not be the path's.
    for attempt in 1 2 3; do
      "$WINE64" "$BIN/qzusbiz.exe" bench --requests "$requests" --threads "$n" --drive "$drive" >"$OUT/run.out" 2>&1 &&
        record project "$n" <"$OUT/run.out" && break
      echo "pipe bench: the project at $n clients failed (attempt $attempt): $(tr -d '\r' <"$OUT/run.out" | tail -1)" >&2
      [ "$attempt" -lt 3 ] || exit 1
    done
  done
  stop_agent
done

# The median of column COLUMN (1 p50, 2 p99, 3 requests/s) of KIND at CLIENTS.
median() {
  cut -d' ' -f"$3" "$OUT/$1_$2.txt" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

printf '\nMedian of %s rounds, %s requests each; latencies in ms.\n' "$repeats" "$requests"
printf '%-7s | %-22s | %-22s | %-22s | %-15s | %-8s %-8s %-8s\n' clients "project p50/p99/req/s" \
  "floor p50/p99/req/s" "floor+drive p50/p99/r/s" "drive p50/req/s" "p50 x fl" "p50 x fd" "r/s x fd"
for n in "${clients[@]}"; do
  p50=$(median project "$n" 1) fd50=$(median floor_drive "$n" 1)
  rps=$(median project "$n" 3) fdrps=$(median floor_drive "$n" 3)
  printf '%-7s | %6.2f %6.2f %8.0f | %6.2f %6.2f %8.0f | %6.2f %6.2f %8.0f | %6.3f %8.0f | %-8s %-8s %-8s\n' "$n" \
    "$p50" "$(median project "$n" 2)" "$rps" \
    "$(median floor "$n" 1)" "$(median floor "$n" 2)" "$(median floor "$n" 3)" \
    "$fd50" "$(median floor_drive "$n" 2)" "$fdrps" \
    "$(median drive "$n" 1)" "$(median drive "$n" 3)" \
    "$(ratio "$p50" "$(median floor "$n" 1)")" "$(ratio "$p50" "$fd50")" "$(ratio "$rps" "$fdrps")"
done
printf '\nthroughput at 8 clients against 1: project %sx  floor %sx  floor+drive %sx  drive %sx\n' \
  "$(ratio "$(median project 8 3)" "$(median project 1 3)")" "$(ratio "$(median floor 8 3)" "$(median floor 1 3)")" \
  "$(ratio "$(median floor_drive 8 3)" "$(median floor_drive 1 3)")" \
  "$(ratio "$(median drive 8 3)" "$(median drive 1 3)")"
