# Sourced, not run: builds the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan and exports what a Python
# process needs to load it. Python itself is not instrumented, so the
# sanitizer runtimes are preloaded and leak reports (the interpreter's) are
# off. Every report stops the process: ASan always does, UBSan by
# halt_on_error.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PATH="$ROOT/.venv/bin:$PATH"
cmake -S "$ROOT" -B "$ROOT/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANE_SANITIZE=ON -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
cmake --build "$ROOT/build/asan" >/dev/null
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$ROOT/build/asan:$ROOT/python"
