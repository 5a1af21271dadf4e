#!/usr/bin/env bash
# The agent's request path beside its floors, in one run under Wine:
#   project      qzusbiz bench: get_drive_info through the client object, the bus's
#                pipe and the agent (T threads of one client process)
#   floor        a raw named-pipe request/reply of the same frame sizes, one read
#                per frame, one pipe instance per client thread; measured in byte
#                and in message mode, and the mode with the higher throughput is
#                the floor at that count
#   floor+drive  the same, the server doing the service's drive queries per request
#   drive        the service's drive queries alone, in one process
# at 1, 2, 8 and 64 clients, the kinds taking turns within each round; each
# figure is the median of the rounds. Beside latencies and throughput: context
# switches per request (of the processes on the path and of the wineserver)
# and the wineserver's request reads per request (its round trips). Writes
# latencies.png (latency distributions and throughput against clients) into
# OUT, and ends with the module's cold load time. Called by "./run bench pipe" with WINE64 (the wine loader), BIN (the
# programs) and OUT (a folder for logs) set.
#   pipe_bench.sh [--requests N] [--repeats K] [--drive C:\] [--log-level LEVEL]
# (--log-level goes to the agent; without it the agent logs at its default.)
set -Eeuo pipefail
# A command that fails ends the run: it says which, so that no run ends unexplained.
trap 'echo "pipe bench: stopped: \"$BASH_COMMAND\" failed (exit $?) at line $LINENO${FUNCNAME:+ in $FUNCNAME, called from line ${BASH_LINENO[0]}}" >&2' ERR

requests=2000
repeats=3
drive='C:\'
clients=(1 2 8 64)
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
rm -f "$OUT"/*.txt "$OUT"/*.txt.base "$OUT"/load*.txt "$OUT"/*.lat "$OUT"/*.cdf "$OUT"/*.time
pipe='\\.\pipe\qz_floor_bench'
windows_path() { "$WINE64" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
OUT_W="$(windows_path "$OUT")"

# The wineserver of this prefix: its working folder is named by the prefix's
# device and inode.
server_pid() {
  local id p
  id="server-$(printf %x "$(stat -c %d "$WINEPREFIX")")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/cwd" 2>/dev/null || true)" in */"$id") echo "${p#/proc/}"; return ;; esac
  done
}
SERVER="$(server_pid || true)"
# "context switches, request reads" of the wineserver so far (zeros when unseen).
server_counts() {
  if [ -n "$SERVER" ] && [ -r "/proc/$SERVER/io" ]; then
    awk '/ctxt_switches/ { s += $2 } END { printf "%d ", s }' "/proc/$SERVER/status"
    awk '$1 == "syscr:" { print $2 }' "/proc/$SERVER/io"
  else
    echo "0 0"
  fi
}
# The context switches of every thread of a running process so far. Threads
# end meanwhile (the agent's delivery threads, once idle): one gone between
# the listing and its read is not a failure.
process_switches() {
  { cat /proc/"$1"/task/*/status 2>/dev/null || true; } | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
}
# A program's context switches over its whole life: timed WHERE PROGRAM ARGS...
timed() {
  local where="$1"
  shift
  /usr/bin/time -f '%w %c' -o "$where" "$@"
}
switches_of() { awk '{ s += $1 + $2 } END { print s + 0 }' "$@"; }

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

# How many requests a run sends: $requests, or one per client for the runs
# that measure what starting and ending the programs costs (suffix ".base").
run_requests="$requests" suffix=""

# "load: 12.34 ms" as "12.34".
figures_of_load() { tr -d '\r' | awk '$1 == "load:" { print $2 }'; }

# record KIND CLIENTS SWITCHES SERVER_READS < bench output: one line of
# "p50 p99 requests/s switches server-reads" (the last two of the whole run).
record() {
  local line
  line="$(figures)"
  if [ -z "$line" ]; then
    echo "pipe bench: $1 at $2 clients gave no figures" >&2
    return 1
  fi
  echo "$line $3 $4" >>"$OUT/$1_$2.txt$suffix"
}

floor() {  # floor KIND CLIENTS [server args]
  local kind="$1" n="$2" before after client_args=()
  shift 2
  for arg in "$@"; do [ "$arg" = --message ] && client_args+=(--message); done
  before="$(server_counts)"
  timed "$OUT/server.time" "$WINE64" "$BIN/pipe_floor_server.exe" --pipe "$pipe" --clients "$n" "$@" &
  local server=$!
  timed "$OUT/client.time" "$WINE64" "$BIN/pipe_floor_client.exe" --pipe "$pipe" --requests "$run_requests" \
    --threads "$n" --drive "$drive" --latencies "$OUT_W\\$kind-$n.lat.new" "${client_args[@]}" >"$OUT/run.out"
  wait "$server"
  after="$(server_counts)"
  set -- $before $after
  record "$kind" "$n" $(($(switches_of "$OUT/server.time" "$OUT/client.time") + $3 - $1)) $(($4 - $2)) <"$OUT/run.out"
  [ -n "$suffix" ] || cat "$OUT/$kind-$n.lat.new" >>"$OUT/$kind-$n.lat"
  rm -f "$OUT/$kind-$n.lat.new"
}

start_agent() {
  local out="$OUT/qzagent.out"
  # Gone first: the agent's own output is what is waited for, never an earlier one.
  rm -f "$out"
  "$WINE64" "$BIN/qzagent.exe" "${agent_options[@]}" --log "$(windows_path "$OUT/qzagent.log")" >"$out" 2>&1 &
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

project() {  # project CLIENTS: one run against the running agent
  local n="$1" before after agent_before agent_after
  # A failed run is run again; its figures would not be the path's.
  for attempt in 1 2 3; do
    before="$(server_counts)" agent_before="$(process_switches "$AGENT")"
    if timed "$OUT/client.time" "$WINE64" "$BIN/qzusbiz.exe" bench --requests "$run_requests" --threads "$n" \
      --drive "$drive" --latencies "$OUT_W\\project-$n.lat.new" >"$OUT/run.out" 2>&1; then
      after="$(server_counts)" agent_after="$(process_switches "$AGENT")"
      set -- $before $after
      record project "$n" $(($(switches_of "$OUT/client.time") + agent_after - agent_before + $3 - $1)) $(($4 - $2)) \
        <"$OUT/run.out" && { [ -n "$suffix" ] || cat "$OUT/project-$n.lat.new" >>"$OUT/project-$n.lat"; } && break
    fi
    echo "pipe bench: the project at $n clients failed (attempt $attempt): $(tr -d '\r' <"$OUT/run.out" | tail -1)" >&2
    # Counted and shown with the table; the other counts still run.
    echo "$n" >>"$OUT/project_failed.txt"
  done
  rm -f "$OUT/project-$n.lat.new"
}

round() {  # round N: every kind at every count, taking turns
  local n
  start_agent
  "$WINE64" "$BIN/qzusbiz.exe" bench --requests 200 --threads 1 --drive "$drive" >/dev/null || true  # warm-up
  for n in "${clients[@]}"; do
    [ -n "$suffix" ] && run_requests="$n"
    floor floor_byte "$n"
    project "$n"
    floor floor_message "$n" --message
    floor floor_drive_byte "$n" --drive "$drive"
    floor floor_drive_message "$n" --drive "$drive" --message
    [ -n "$suffix" ] ||
      "$WINE64" "$BIN/pipe_floor_client.exe" --drive-only --requests "$requests" --threads "$n" --drive "$drive" |
      record drive "$n" 0 0
  done
  stop_agent
}

echo "== pipe bench: what starting and ending the programs costs (one request per client)" >&2
suffix=.base
round
suffix="" run_requests="$requests"
for repeat in $(seq "$repeats"); do
  echo "== pipe bench: round $repeat of $repeats ($requests requests per figure)" >&2
  round
done

# The median of column COLUMN (1 p50, 2 p99, 3 requests/s, 4 switches, 5
# server reads) of KIND at CLIENTS; of the start-and-end runs with a fourth
# argument ".base".
median() {
  [ -s "$OUT/$1_$2.txt${4:-}" ] || { echo nan; return; }
  cut -d' ' -f"$3" "$OUT/$1_$2.txt${4:-}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Context switches (COLUMN 4) or server reads (5) per request, less what
# starting and ending the programs cost: per_request KIND CLIENTS COLUMN.
per_request() {
  awk -v all="$(median "$1" "$2" "$3")" -v base="$(median "$1" "$2" "$3" .base)" -v n="$requests" -v c="$2" \
    'BEGIN { printf "%.1f", (all - base) / (n - c) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# The mode of the floor (byte or message) with the higher median throughput at CLIENTS: best KIND CLIENTS.
best() {
  if awk -v a="$(median "$1_byte" "$2" 3)" -v b="$(median "$1_message" "$2" 3)" 'BEGIN { exit !(b > a) }'; then
    echo message
  else
    echo byte
  fi
}

printf '\nMedian of %s interleaved rounds, %s requests each; latencies in ms; sw/req: context switches per\n' \
  "$repeats" "$requests"
printf 'request of the processes on the path and the wineserver; srv/req: wineserver request reads per request.\n'
printf '%-7s | %-32s | %-36s | %-36s | %-15s | %-8s %-8s %-8s %-8s\n' clients "project p50/p99/req/s sw srv" \
  "floor (mode) p50/p99/req/s sw srv" "floor+drive (mode) p50/p99/r/s sw srv" "drive p50/req/s" \
  "p50 x fl" "p50 x fd" "p99 x fd" "r/s x fd"
for n in "${clients[@]}"; do
  fm="$(best floor "$n")" dm="$(best floor_drive "$n")"
  fl="floor_$fm" fd="floor_drive_$dm"
  ln -sf "$fl-$n.lat" "$OUT/floor-$n.lat"
  ln -sf "$fd-$n.lat" "$OUT/floor_drive-$n.lat"
  printf '%-7s | %6.2f %6.2f %6.0f %5.1f %4.1f | %-7s %6.2f %6.2f %6.0f %4.1f %4.1f | %-7s %6.2f %6.2f %6.0f %4.1f %4.1f | %6.3f %8.0f | %-8s %-8s %-8s %-8s\n' \
    "$n" "$(median project "$n" 1)" "$(median project "$n" 2)" "$(median project "$n" 3)" \
    "$(per_request project "$n" 4)" "$(per_request project "$n" 5)" \
    "$fm" "$(median "$fl" "$n" 1)" "$(median "$fl" "$n" 2)" "$(median "$fl" "$n" 3)" \
    "$(per_request "$fl" "$n" 4)" "$(per_request "$fl" "$n" 5)" \
    "$dm" "$(median "$fd" "$n" 1)" "$(median "$fd" "$n" 2)" "$(median "$fd" "$n" 3)" \
    "$(per_request "$fd" "$n" 4)" "$(per_request "$fd" "$n" 5)" \
    "$(median drive "$n" 1)" "$(median drive "$n" 3)" \
    "$(ratio "$(median project "$n" 1)" "$(median "$fl" "$n" 1)")" \
    "$(ratio "$(median project "$n" 1)" "$(median "$fd" "$n" 1)")" \
    "$(ratio "$(median project "$n" 2)" "$(median "$fd" "$n" 2)")" \
    "$(ratio "$(median project "$n" 3)" "$(median "$fd" "$n" 3)")"
  echo "$n $(median project "$n" 3) $(median "$fl" "$n" 3) $(median "$fd" "$n" 3)" >>"$OUT/throughput.txt"
done
if [ -s "$OUT/project_failed.txt" ]; then
  printf '\nproject runs that lost a request (no answer within its time), by clients:'
  sort -n "$OUT/project_failed.txt" | uniq -c | awk '{ printf " %s: %s", $2, $1 }'
  printf '\n'
fi
printf '\nthroughput at 8 clients against 1: project %sx  floor %sx  drive %sx\n' \
  "$(ratio "$(median project 8 3)" "$(median project 1 3)")" \
  "$(ratio "$(median "floor_$(best floor 8)" 8 3)" "$(median "floor_$(best floor 1)" 1 3)")" \
  "$(ratio "$(median drive 8 3)" "$(median drive 1 3)")"

# The picture: each count's latency distribution (every round's requests),
# project against both floors, and throughput against clients.
picture="$OUT/latencies.png"
(
  cd "$OUT"
  for file in *-*.lat; do sort -g "$file" | awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i++) print v[i], i / NR }' \
    >"${file%.lat}.cdf"; done
  {
    echo "set terminal pngcairo size 1600,1000 font ',10'"
    echo "set output '$picture'"
    echo "set multiplot layout 2,3 title 'Agent path (project) against its floors under Wine: median of $repeats rounds, $requests requests each'"
    echo "set logscale x; set grid; set key bottom right; set ylabel 'fraction of requests'; set xlabel 'latency (ms)'"
    for n in "${clients[@]}"; do
      echo "set title '$n client(s)'"
      echo "plot 'project-$n.cdf' with lines lw 2 title 'project', 'floor_drive-$n.cdf' with lines lw 2 title 'floor + drive queries', 'floor-$n.cdf' with lines lw 2 title 'raw floor'"
    done
    echo "unset logscale x; set logscale x 2; set xlabel 'clients'; set ylabel 'requests/s'; set key top left"
    echo "set title 'throughput against clients'; set yrange [0:*]"
    echo "plot 'throughput.txt' using 1:2 with linespoints lw 2 title 'project', '' using 1:4 with linespoints lw 2 title 'floor + drive queries', '' using 1:3 with linespoints lw 2 title 'raw floor'"
    echo "unset multiplot"
  } | gnuplot
) && printf '\npicture: %s\n' "$picture"

# A cold load of the module (each in a fresh process), and the same with the
# libraries it binds at their first call (winmm at the first traced call,
# shlwapi at the first bus load that needs a second try) loaded too.
module="$(windows_path "$BIN/qzusbizcomm.dll")"
for i in $(seq 11); do
  "$WINE64" "$BIN/load_time.exe" "$module" | figures_of_load >>"$OUT/load.txt"
  "$WINE64" "$BIN/load_time.exe" "$module" winmm.dll shlwapi.dll | figures_of_load >>"$OUT/load_bound.txt"
done
printf '\ncold load of the module, median of 11: %s ms; with winmm and shlwapi bound too: %s ms\n' \
  "$(sort -g "$OUT/load.txt" | sed -n 6p)" "$(sort -g "$OUT/load_bound.txt" | sed -n 6p)"
