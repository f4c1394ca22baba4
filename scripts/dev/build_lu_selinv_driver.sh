#!/usr/bin/env bash
# Builds the standalone LU selected-inverse driver (scripts/dev/lu_selinv_driver.cpp)
# against the LU engine sources, KLU, UMFPACK and OpenBLAS, into ${1:-/tmp/lu_selinv_driver}.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="${1:-/tmp/lu_selinv_driver}"
${CXX:-g++} -std=c++17 -O3 -DNDEBUG -g -Wall -Wextra ${EXTRA_FLAGS:-} -I"$ROOT/src" -I/usr/include/suitesparse \
  "$ROOT/scripts/dev/lu_selinv_driver.cpp" \
  "$ROOT"/src/lu/*.cpp "$ROOT"/src/umfpack/*.cpp \
  "$ROOT/src/common/coo_structure.cpp" "$ROOT/src/common/fnv1a.cpp" \
  -lklu -lumfpack -lbtf -lamd -lcolamd -lsuitesparseconfig -lopenblas -o "$OUT"
