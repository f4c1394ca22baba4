#!/usr/bin/env bash
# Checks the self-contained wheel as a user without SuiteSparse or MUMPS would get it:
# builds it (scripts/wheel.sh), installs it into a fresh venv and runs
# scripts/wheel_smoke.py there with the system's SuiteSparse, MUMPS (and SCOTCH), BLAS/LAPACK
# and their Fortran/OpenMP runtimes hidden from the loader, in a private
# mount namespace where each of those files is covered by /dev/null.
# Skipped when nothing it depends on changed since it last passed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
say() { echo "wheel check: $*" >&2; }

STAMP=build/wheel/.checked
inputs_hash() {
  find CMakeLists.txt pyproject.toml requirements-dev.txt src python \
       scripts/wheel.sh scripts/wheel_licenses.py scripts/wheel_smoke.py scripts/check_wheel.sh \
       -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.txt' -o -name '*.toml' \
                  -o -name '*.typed' -o -name '*.pyi' -o -name '*.sh' \) -print0 \
    | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
want="$(inputs_hash)"
if [[ -f "$STAMP" && "$(cat "$STAMP")" == "$want" ]]; then
  say "unchanged since it passed; skipped"
  exit 0
fi
start=$SECONDS

wheel="$(bash scripts/wheel.sh)"
say "$(basename "$wheel") built in $((SECONDS - start)) s"

VENV=build/wheel/venv
rm -rf "$VENV"
"$(.venv/bin/python -c 'import sys; print(sys._base_executable)')" -m venv "$VENV"
# The same jax, jaxlib and NumPy as the development environment.
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -c requirements-dev.txt "$wheel" \
  2> >(grep -v "^WARNING: Location" >&2)
say "installed into a fresh venv at $((SECONDS - start)) s"

# Every regular file that provides one of the libraries the wheel carries,
# wherever the loader could find it.
SYSTEM_LIBS='lib(cholmod|klu|umfpack|amd|camd|colamd|ccolamd|btf|suitesparseconfig|metis|[dz]mumps_seq|mumps_common_seq|pord_seq|mpiseq_seq|scotch|scotcherr|esmumps|openblas[a-z0-9_-]*|blas|lapack|gfortran|quadmath|gomp)[.-][^/]*so[^/]*$'
system_copies() {
  { ldconfig -p | awk '{print $NF}'; find /lib /usr/lib /usr/local/lib -name 'lib*.so*' 2>/dev/null; } \
    | grep -E "/$SYSTEM_LIBS" | xargs -r realpath -e 2>/dev/null | sort -u | grep -v "^$ROOT/"
}

# Run from inside the venv so that nothing of the checkout can be imported.
smoke=(env -C "$VENV" "$ROOT/$VENV/bin/python" "$ROOT/scripts/wheel_smoke.py")
if [[ "$(id -u)" == 0 ]] && unshare -m true 2>/dev/null; then
  mapfile -t hidden < <(system_copies)
  say "hiding ${#hidden[@]} system libraries"
  unshare -m bash -c 'for f in "${@:2:$1}"; do mount --bind /dev/null "$f"; done; shift $(($1 + 1)); exec "$@"' \
    _ "${#hidden[@]}" "${hidden[@]}" env MORVANE_SYSTEM_LIBS_HIDDEN=1 "${smoke[@]}"
else
  # Without a mount namespace the system's copies stay loadable, but the
  # memory map still shows which copies the extension used.
  say "no mount namespace available; checking the loaded libraries only"
  "${smoke[@]}"
fi

echo "$want" > "$STAMP"
say "passed in $((SECONDS - start)) s"
