#!/usr/bin/env bash
# ThreadSanitizer build of the extension in build/tsan, running the stress
# probe. Neither Python nor jaxlib is instrumented, so their own
# synchronisation is invisible to the sanitizer: reports are kept in files
# and only those with a frame in morvane's sources fail the run
# (scripts/tsan_filter.py); scripts/tsan.supp silences the libraries.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PATH="$ROOT/.venv/bin:$PATH"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread" \
  -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
# Only the module: generating its stubs would import it without the runtime.
cmake --build build/tsan --target morvane_cpp >/dev/null
REPORTS="$ROOT/build/tsan/reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
status=0
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp:log_path=$REPORTS/tsan:report_signal_unsafe=0:history_size=4:exitcode=0" \
PYTHONPATH="$ROOT/build/tsan:$ROOT/python" \
  python tests/probes/stress.py --seconds "${MORVANE_STRESS_TSAN_SECONDS:-60}" \
    --hang-seconds 300 "$@" || status=$?
python scripts/tsan_filter.py "$REPORTS" || status=1
exit "$status"
