#!/usr/bin/env bash
# Runs one test entry: with_backtraces.sh <seconds> <report file> <command…>
#
# An entry still running <seconds> in (shortly before its CTest time limit)
# is most likely stuck, perhaps in a deadlock of the program it started: then
# every thread of the test and of each process it started gets a backtrace,
# appended to the report file and written to standard error. CTest still
# stops the entry at its limit, so an entry that timed out is run once more as
# before; the report file keeps the first run's backtraces when the second
# passes (CTest shows the output of failed runs only).
set -u

after=$1
report=$2
shift 2

# Started as a job of its own, which a script's job would get with Ctrl+C and
# its quit key ignored (and so would every program the test starts): both are
# given back their usual meaning.
( trap - INT QUIT; exec "$@" ) &
test_pid=$!
# A stop meant for the entry reaches the test.
trap 'kill -TERM "$test_pid" 2>/dev/null' TERM INT HUP

# The test first, then what it started, parents before their children.
family() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; order[NR] = $1 }
    END {
      seen[root] = 1; print root
      for (grew = 1; grew;) {
        grew = 0
        for (i = 1; i <= NR; i++) {
          p = order[i]
          if (!(p in seen) && (parent[p] in seen)) { seen[p] = 1; print p; grew = 1 }
        }
      }
    }'
}

backtraces() {
  local dir pid name jobs=() pids=()
  dir=$(mktemp -d)
  for pid in $(family "$test_pid"); do
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    # The browser's many processes are not ours to explain.
    case $name in chrom*) continue ;; esac
    pids+=("$pid")
    {
      printf '=== process %s: %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      timeout 90 gdb -p "$pid" -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' </dev/null 2>&1
    } >"$dir/$pid.txt" &
    jobs+=("$!")
  done
  # Only these: the test is a job of this shell too.
  wait "${jobs[@]}"
  {
    printf '##### %s still running after %s s, %s: backtraces of every thread\n' "$*" "$after" "$(date -u '+%F %T UTC')"
    for pid in "${pids[@]}"; do cat "$dir/$pid.txt"; done
  } >"$dir/report"
  mkdir -p "$(dirname "$report")"
  cat "$dir/report" >>"$report"
  cat "$dir/report" >&2
  rm -rf "$dir"
}

sleep "$after" &
timer=$!
wait -n -p ended "$test_pid" "$timer"
status=$?
while [ "${ended:-}" != "$test_pid" ] && [ "${ended:-}" != "$timer" ]; do
  # Woken by a signal: keep waiting for one of the two.
  wait -n -p ended "$test_pid" "$timer"
  status=$?
done
if [ "$ended" = "$timer" ]; then
  backtraces "$@"
  wait "$test_pid"
  status=$?
else
  kill "$timer" 2>/dev/null
  wait "$timer" 2>/dev/null
fi
# A test ended by a signal ends the entry the same way, so CTest names it.
if [ "$status" -gt 128 ]; then
  trap - TERM INT HUP
  kill -s "$((status - 128))" "$$"
fi
exit "$status"
