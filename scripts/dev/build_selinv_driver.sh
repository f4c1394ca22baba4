#!/usr/bin/env bash
# Builds the standalone selected-inverse driver (scripts/dev/selinv_driver.cpp)
# against the engine sources, CHOLMOD and OpenBLAS, into ${1:-/tmp/selinv_driver}.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="${1:-/tmp/selinv_driver}"
${CXX:-g++} -std=c++17 -O3 -DNDEBUG -g -Wall -Wextra ${EXTRA_FLAGS:-} -I"$ROOT/src" -I/usr/include/suitesparse \
  "$ROOT/scripts/dev/selinv_driver.cpp" \
  "$ROOT/src/cholesky/selinv_plan.cpp" \
  "$ROOT/src/cholesky/supernodal_selinv.cpp" \
  "$ROOT/src/cholesky/simplicial_selinv.cpp" \
  "$ROOT/src/cholesky/factor_selinv.cpp" \
  -lcholmod -lsuitesparseconfig -lopenblas -o "$OUT"
