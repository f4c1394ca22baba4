#!/usr/bin/env bash
# Runs the test suite (or the pytest arguments given) against the
# AddressSanitizer/UndefinedBehaviorSanitizer build, and fails on any
# sanitizer report. pytest captures only Python's streams (--capture=sys),
# so a report the runtime writes to file descriptor 2 is never lost when it
# stops the process; stderr is kept in build/asan/stderr.log and scanned.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/asan_env.sh
LOG="$ROOT/build/asan/stderr.log"
status=0
python -m pytest -q -p no:cacheprovider --capture=sys tests "$@" 2>"$LOG" || status=$?
cat "$LOG" >&2
if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error: |SUMMARY: UndefinedBehaviorSanitizer' "$LOG"; then
  echo "sanitize: sanitizer report (see above)" >&2
  exit 1
fi
exit "$status"
