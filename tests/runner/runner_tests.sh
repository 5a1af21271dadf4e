#!/usr/bin/env bash
# The runner against stand-ins for the build, ctest and Wine: which suites its
# "test" command runs, what their ctest gets and what the closing line says;
# its help and its refusals; and the drive the demo maps and unmaps.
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

# Help: every way of asking lists the commands and exits 0; the README lists
# the same lines; an unknown command or suite is refused with the valid ones.
for asked in help -h --help; do
  status=0
  (main "$asked") >"$WORK/help" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^  ./run test ' "$WORK/help"; then
    echo "FAILED: ./run $asked exits $status with: $(cat "$WORK/help")"
    FAILURES=$((FAILURES + 1))
  fi
done
missing="$(grep '^  ./run ' "$WORK/help" | while IFS= read -r line; do
  grep -qxF -- "$line" "$(dirname "$1")/README.md" || echo "$line"
done)"
if [ -n "$missing" ]; then
  echo "FAILED: the README does not list, as ./run help does:"
  echo "$missing"
  FAILURES=$((FAILURES + 1))
fi

# refused STATUS "TEXT" ARGS...: main ARGS exits with STATUS, says TEXT and runs no suite.
refused() {
  local status="$1" text="$2" got=0
  shift 2
  rm -f "$WORK/calls"
  (main "$@") >"$WORK/out" 2>&1 || got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" "$WORK/out" || [ -e "$WORK/calls" ]; then
    echo "FAILED: ./run $* exits $got (expected $status) with: $(cat "$WORK/out")"
    FAILURES=$((FAILURES + 1))
  else
    echo "ok: ./run $* refused"
  fi
}
refused 2 'no suite "window"; the suites are: windows asan tsan tidy' test window -R x
refused 2 'no suite "windowz"' test asan tsan windowz
refused 2 "./run sanitize asan" sanitize windows
refused 2 "./run package " nonsense
refused 2 "build takes no arguments" build --fresh

# The demo's drive: a free letter, or the one given when it is free; the
# mapping undone however the demo ends, and no other drive touched.
WINEPREFIX="$WORK/prefix"
mkdir -p "$WINEPREFIX/dosdevices" "$WORK/bin" "$WORK/programs" "$WORK/elsewhere"
cat >"$WORK/bin/wine64" <<'WINE'
#!/usr/bin/env bash
echo "$*" >>"$(dirname "$0")/wine-calls"
[ "$1 $2" = "reg query" ] && cat "$(dirname "$0")/registry"
exit 0
WINE
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/wineserver"
printf '#!/bin/sh\necho "demo on $5"\nexit 3\n' >"$WORK/programs/demo.sh"
chmod +x "$WORK/bin/wine64" "$WORK/bin/wineserver" "$WORK/programs/demo.sh"
WINE64="$WORK/bin/wine64" WINESERVER="$WORK/bin/wineserver" BUILD="$WORK/build"
refuse_running_agent() { :; }
program_path() { echo "$2.exe"; }
ln -s "$WORK/elsewhere" "$WINEPREFIX/dosdevices/e:"
printf '    e:    REG_SZ    floppy\r\n    f:    REG_SZ    cdrom\r\n' >"$WORK/bin/registry"

# demo_case STATUS "LETTER MAPPED (upper case)" [LETTER:]
demo_case() {
  local status="$1" letter="$2" got=0
  shift 2
  rm -f "$WORK/bin/wine-calls"
  (demo "$@") >"$WORK/out" 2>&1 || got=$?
  local problem=""
  [ "$got" -eq "$status" ] || problem="exit $got, expected $status"
  [ "$(readlink "$WINEPREFIX/dosdevices/e:")" = "$WORK/elsewhere" ] || problem+=" E: was changed"
  [ -z "$(find "$WINEPREFIX/dosdevices" -mindepth 1 ! -name e:)" ] || problem+=" a mapping was left behind"
  if [ -n "$letter" ]; then
    grep -q "^demo on $letter:" "$WORK/out" || problem+=" the demo did not run on $letter:"
    grep -qx "reg delete HKLM.Software.Wine.Drives /v ${letter,,}: /f" "$WORK/bin/wine-calls" ||
      problem+=" ${letter}:'s type was left in the registry"
  elif grep -q '^demo on' "$WORK/out"; then
    problem+=" the demo ran"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: ./run demo $*:$problem; it said: $(cat "$WORK/out")"
    FAILURES=$((FAILURES + 1))
  else
    echo "ok: ./run demo $*"
  fi
}
build() { :; }
demo_case 3 G
demo_case 3 K k:
demo_case 2 "" E:
demo_case 2 "" F:
demo_case 2 "" C:

[ "$FAILURES" -eq 0 ] || { echo "$FAILURES runner cases failed"; exit 1; }
