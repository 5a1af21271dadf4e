#!/usr/bin/env bash
# The runner's "test" command against stand-ins for the build and for ctest:
# which suites run, what their ctest gets, and what the closing line says.
#   runner_tests.sh path/to/run
# shellcheck source=../../run
source "$1"
set +e

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
ROOT="$WORK"
FAILURES=0

# Stand-ins. The tests of a preset: TESTS_<preset with _ for ->; a preset in
# FAILING fails one test, one in BROKEN does not build.
setup() { :; }
start_wineserver() { :; }
build() { [[ " $BROKEN " != *" windows "* ]]; }
cmake() {
  [[ "$1" == --build && " $BROKEN " == *" $3 "* ]] && return 1
  return 0
}
ctest() {
  local preset="$2" list=false filter="" names
  shift 2
  local args="$*"
  while [ $# -gt 0 ]; do
    case "$1" in
      -N) list=true ;;
      -R) filter="$2"; shift ;;
    esac
    shift
  done
  local var="TESTS_${preset//-/_}"
  names="$(tr ' ' '\n' <<<"${!var}" | grep -E -- "${filter:-.}")"
  local count
  count="$(grep -c . <<<"$names")"
  if $list; then
    echo "Total Tests: $count"
    return 0
  fi
  echo "$preset $args" >>"$WORK/calls"
  if [[ " $FAILING " == *" $preset "* ]]; then
    echo "67% tests passed, 1 tests failed out of $count"
    return 8
  fi
  echo "100% tests passed, 0 tests failed out of $count"
}
# clang-tidy: run when no ctest argument is given, failing when in FAILING.
tidy() {
  echo "linux-tidy" >>"$WORK/calls"
  [[ " $FAILING " != *" linux-tidy "* ]]
}
TESTS_windows="framework_tests host_tests cli_tests"
TESTS_linux_asan="framework_tests fuzz_bus_config"
TESTS_linux_tsan="framework_tests"

# expect STATUS "CLOSING LINE" "PRESETS RUN" ./run test ARGS...
expect() {
  local status="$1" closing="$2" presets="$3" got=0
  shift 3
  rm -f "$WORK/calls"
  run_tests "$@" >"$WORK/out" 2>&1 || got=$?
  local last ran
  last="$(tail -n 1 "$WORK/out")"
  ran="$(cut -d' ' -f1 "$WORK/calls" 2>/dev/null | tr '\n' ' ')"
  if [ "$got" -ne "$status" ] || [ "$last" != "$closing" ] || [ "${ran% }" != "$presets" ]; then
    echo "FAILED: ./run test $*"
    echo "  status $got (expected $status)"
    echo "  closing line: $last"
    echo "      expected: $closing"
    echo "  suites run: ${ran% } (expected $presets)"
    FAILURES=$((FAILURES + 1))
  else
    echo "ok: ./run test $*"
  fi
}

BROKEN="" FAILING=""
expect 0 "== tests: windows passed (3 tests), linux-asan passed (2 tests), linux-tsan passed (1 test), linux-tidy passed" \
  "windows linux-asan linux-tsan linux-tidy"
expect 0 "== tests: linux-asan passed (2 tests)" "linux-asan" asan
expect 0 "== tests: windows passed (1 test), linux-tsan passed (1 test)" "windows linux-tsan" \
  windows tsan -R framework
expect 0 "== tests: windows passed (1 test), linux-asan no test matches, linux-tsan no test matches, linux-tidy no test matches" \
  "windows" -R cli_tests
expect 1 "== tests FAILED: windows no test matches, linux-asan no test matches, linux-tsan no test matches, linux-tidy no test matches; no suite has a test that matches -R cli_testz" \
  "" -R cli_testz
expect 1 "== tests FAILED: linux-tsan no test matches; no suite has a test that matches -R host" "" tsan -R host

FAILING="linux-asan"
expect 1 "== tests FAILED: windows passed (3 tests), linux-asan FAILED (1 of 2 tests), linux-tsan passed (1 test), linux-tidy passed" \
  "windows linux-asan linux-tsan linux-tidy"
FAILING="linux-tidy"
expect 1 "== tests FAILED: linux-tidy FAILED" "linux-tidy" tidy
FAILING="" BROKEN="linux-tsan"
expect 1 "== tests FAILED: windows passed (3 tests), linux-asan passed (2 tests), linux-tsan build failed, linux-tidy passed" \
  "windows linux-asan linux-tidy"
BROKEN="windows"
expect 1 "== tests FAILED: windows build failed, linux-asan passed (2 tests)" "linux-asan" windows asan

# The ctest arguments reach each suite's ctest unchanged.
BROKEN=""
rm -f "$WORK/calls"
run_tests asan -R framework --output-on-failure >/dev/null 2>&1
if [ "$(cat "$WORK/calls")" = "linux-asan -R framework --output-on-failure" ]; then
  echo "ok: ctest arguments passed on"
else
  echo "FAILED: ctest got: $(cat "$WORK/calls")"
  FAILURES=$((FAILURES + 1))
fi

[ "$FAILURES" -eq 0 ] || { echo "$FAILURES runner cases failed"; exit 1; }
