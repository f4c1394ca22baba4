#!/usr/bin/env bash
# Everything `make test` runs after the set-up: the self-contained wheel's
# check, the test suite, the test
# suite on the AddressSanitizer/UBSan build, then the probes (raw-handler
# fuzzer on both builds, eight-thread stress on the normal, ASan and
# ThreadSanitizer builds, memory checks).
# Each step runs even if an earlier one failed; a table of times and
# results closes the run, and the exit status is 1 if any step failed.
# Durations (seconds) can be set through the environment; the defaults are
# the CI budget's.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PY="$ROOT/.venv/bin/python"
: "${MORVANE_FUZZ_SECONDS:=150}"
: "${MORVANE_FUZZ_ASAN_SECONDS:=240}"
: "${MORVANE_STRESS_SECONDS:=45}"
: "${MORVANE_STRESS_ASAN_SECONDS:=30}"
: "${MORVANE_STRESS_TSAN_SECONDS:=30}"
export MORVANE_STRESS_TSAN_SECONDS

names=() times=() results=()
step() {
  local name="$1"; shift
  echo "=== $name" >&2
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  names+=("$name") times+=($((SECONDS - t0))) results+=("$([[ $rc == 0 ]] && echo ok || echo FAILED)")
  return 0
}
asan() { (source scripts/asan_env.sh && "$@"); }

step "wheel" bash scripts/check_wheel.sh
step "tests" "$PY" -m pytest -q tests
step "tests, ASan+UBSan build" bash scripts/sanitize.sh
step "fuzz" "$PY" tests/probes/fuzz.py --seconds "$MORVANE_FUZZ_SECONDS"
step "fuzz, ASan+UBSan build" asan python tests/probes/fuzz.py --seconds "$MORVANE_FUZZ_ASAN_SECONDS"
step "stress" "$PY" tests/probes/stress.py --seconds "$MORVANE_STRESS_SECONDS"
step "stress, ASan+UBSan build" asan python tests/probes/stress.py --seconds "$MORVANE_STRESS_ASAN_SECONDS"
step "stress, TSan build" bash scripts/tsan.sh
step "memory" "$PY" tests/probes/memory.py

status=0
echo "=== summary" >&2
for i in "${!names[@]}"; do
  printf '%-28s %5d s  %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}" >&2
  [[ "${results[$i]}" == ok ]] || status=1
done
printf '%-28s %5d s\n' "total" "$SECONDS" >&2
exit "$status"
