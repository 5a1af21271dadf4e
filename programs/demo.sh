#!/usr/bin/env bash
# The demo of the testbed's host: the agent in the background and the
# command-line client asking it about a removable drive, each step checked.
#   demo.sh WINE QZAGENT QZUSBIZ FOLDER DRIVE
# WINE runs a Windows program in the prepared prefix (WINEPREFIX set), DRIVE
# (such as E:) is mapped as a removable drive already, FOLDER takes the agent's
# log and the steps' output. Exits 0 only when every step gave what it should.
set -euo pipefail

WINE="$1"
QZAGENT="$2"
QZUSBIZ="$3"
DEMO="$4"
DRIVE="$5\\"                      # E:\
DRIVE_PATTERN="${DRIVE//\\/\\\\}"  # E:\\, as a pattern
FAILED=0
AGENT_PID=""

# A step that has not ended by then is stopped and fails: none takes more
# than a few seconds, so a step that hangs ends the demo with a record.
STEP_PATIENCE=120

# Runs qzusbiz with ARGS, shows it, and checks its status and output.
#   step zero|nonzero PATTERN ARGS...
step() {
  local expect="$1" pattern="$2" status=0
  shift 2
  printf '\n$ qzusbiz %s\n' "$*"
  timeout --kill-after=10 "$STEP_PATIENCE" "$WINE" "$QZUSBIZ" "$@" >"$DEMO/step.out" 2>&1 || status=$?
  tr -d '\r' <"$DEMO/step.out" | tee "$DEMO/step.txt"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "   ^ FAILED: no answer within $STEP_PATIENCE s, stopped"
    FAILED=1
    return
  fi
  check "$expect" "$status" "$pattern" "$DEMO/step.txt"
}

check() {
  local expect="$1" status="$2" pattern="$3" file="$4"
  if { [ "$expect" = zero ] && [ "$status" -ne 0 ]; } || { [ "$expect" = nonzero ] && [ "$status" -eq 0 ]; }; then
    echo "   ^ FAILED: exit status $status, expected $expect"
    FAILED=1
  elif ! grep -qE "$pattern" "$file"; then
    echo "   ^ FAILED: expected output matching: $pattern"
    FAILED=1
  fi
}

# Waits up to 30 s for PATTERN in FILE.
wait_for_line() {
  local file="$1" pattern="$2" tries=150
  while [ $tries -gt 0 ]; do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.2
    tries=$((tries - 1))
  done
  return 1
}

stop_agent() {
  [ -n "$AGENT_PID" ] || return 0
  "$WINE" "$QZAGENT" stop >/dev/null 2>&1 || true
  local status=0
  wait "$AGENT_PID" || status=$?
  AGENT_PID=""
  return $status
}
trap stop_agent EXIT

log="$DEMO/qzagent.log"
win_log="$("$WINE" winepath -w "$log" 2>/dev/null | tr -d '\r')"
echo "== starting the agent: qzagent --log $log --log-level trace"
"$WINE" "$QZAGENT" --log "$win_log" --log-level trace >"$DEMO/qzagent.out" 2>&1 &
AGENT_PID=$!
if ! wait_for_line "$DEMO/qzagent.out" "^qzagent: serving"; then
  tr -d '\r' <"$DEMO/qzagent.out"
  echo "demo: the agent did not start"
  exit 1
fi
tr -d '\r' <"$DEMO/qzagent.out"

step zero '^agent: +running, process [0-9]+' status
step zero "$DRIVE_PATTERN  removable: yes  immunized: no" info "$DRIVE"
step zero 'C:\\  removable: no' info 'C:\'

printf '\n$ qzusbiz watch --count 1 --timeout 30 &\n'
watch_status=0
"$WINE" "$QZUSBIZ" watch --count 1 --timeout 30 >"$DEMO/watch.out" 2>&1 &
watch_pid=$!
wait_for_line "$DEMO/watch.out" "^watching" || true
tr -d '\r' <"$DEMO/watch.out"
step zero "$DRIVE_PATTERN  immunized" immunize "$DRIVE"
wait "$watch_pid" || watch_status=$?
printf '(watch)\n'
tr -d '\r' <"$DEMO/watch.out" | grep -v '^watching' | tee "$DEMO/watch.txt"
check zero "$watch_status" "post drive_immunized  path: $DRIVE_PATTERN" "$DEMO/watch.txt"

step zero "^\\{\"drive\":\"${DRIVE_PATTERN//\\/\\\\}\",\"error\":null,\"immunized\":true,\"removable\":true\\}\$" info --json "$DRIVE"
step nonzero 'needs --force|add --force' immunize 'C:\'
step zero '^autorun: (enabled|disabled)' autorun
step nonzero 'the agent answered error 87: ' info "${DRIVE}notes"
step zero '^bench: 400 requests on 4 threads, failures 0: ' bench --requests 400 --threads 4 --drive "$DRIVE"

printf '\n$ qzagent stop\n'
agent_status=0
stop_agent || agent_status=$?
tr -d '\r' <"$DEMO/qzagent.out" | tail -n +2
check zero "$agent_status" '^qzagent: stopped$' <(tr -d '\r' <"$DEMO/qzagent.out")

printf '\nThe agent log (%s), the immunize request on its way and the post it made:\n' "$log"
tr -d '\r' <"$log" >"$DEMO/qzagent.txt"
method_line="$(grep -n 'message method: immunize_drive' "$DEMO/qzagent.txt" | head -1 | cut -d: -f1)"
if [ -n "$method_line" ]; then
  first="$(head -n "$method_line" "$DEMO/qzagent.txt" | grep -n 'quoril: request ' | tail -1 | cut -d: -f1)"
  last="$(tail -n +"$method_line" "$DEMO/qzagent.txt" | grep -n 'Posted message drive_immunized' | head -1 | cut -d: -f1)"
  sed -n "${first:-$method_line},$((method_line + ${last:-20} - 1))p" "$DEMO/qzagent.txt" | cut -c12-
else
  echo "   ^ FAILED: no immunize_drive request in the log"
  FAILED=1
fi
printf '...\n'
tail -n 3 "$DEMO/qzagent.txt" | cut -c12-

echo
if [ "$FAILED" -ne 0 ]; then
  echo "demo: some steps did not give what they should (see FAILED above)"
  exit 1
fi
echo "demo: every step gave what it should"
