"""Smoke test of an installed wheel, run by check_wheel.sh in a fresh venv.

Solves with every engine against dense NumPy, then checks from the process's
own memory map that every SuiteSparse, BLAS/LAPACK and Fortran/OpenMP
runtime library it loaded came from inside the installed wheel, and that the
wheel carries the licence of every Debian package it took a library from.
With MORVANE_SYSTEM_LIBS_HIDDEN=1 it first proves that the system's copies
really are out of the loader's reach.
"""

import ctypes
import importlib.metadata
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

# Libraries the wheel must carry; any other copy of them must not be mapped
# from outside the venv (NumPy and SciPy map their own OpenBLAS, inside it).
BUNDLED = re.compile(
    r"lib(cholmod|klu|umfpack|amd|camd|colamd|ccolamd|btf|suitesparseconfig|metis"
    r"|[dz]mumps_seq|mumps_common_seq|pord_seq|mpiseq_seq|scotch|scotcherr|esmumps"
    r"|openblas\w*|blas|lapack|gfortran|quadmath|gomp)[-.]")
REQUIRED = ("cholmod", "klu", "dmumps_seq", "zmumps_seq", "scotch", "openblas")


def fail(msg):
    sys.exit(f"wheel smoke: {msg}")


def check_system_copies_hidden():
    for soname in ("libcholmod.so.3", "libklu.so.1", "libdmumps_seq-5.5.so", "libopenblas.so.0"):
        try:
            ctypes.CDLL(soname)
        except OSError:
            continue
        fail(f"{soname} still loads from the system; hiding it failed")


def check_results():
    import jax
    jax.config.update("jax_enable_x64", True)
    import morvane

    n = 6
    A = np.diag(np.full(n, 4.0)) + np.diag(np.full(n - 1, -1.0), 1) + np.diag(np.full(n - 1, -1.0), -1)
    A[0, n - 1] = 0.5  # unsymmetric for the LU engine
    b = np.arange(1.0, n + 1)
    rows, cols = (x.astype(np.int32) for x in np.nonzero(A))
    general = morvane.COO(rows, cols, A[rows, cols], n)
    S = np.triu(A) + np.triu(A, 1).T
    spd = morvane.COO(rows, cols, S[rows, cols], n)
    np.testing.assert_allclose(morvane.solve(spd, b), np.linalg.solve(S, b), rtol=1e-12)
    np.testing.assert_allclose(morvane.logdet(spd), np.linalg.slogdet(S)[1], rtol=1e-12)
    np.testing.assert_allclose(morvane.lu_solve(general, b), np.linalg.solve(A, b), rtol=1e-12)
    K = S - 5.0 * np.eye(n)  # symmetric indefinite, through MUMPS
    kkt = morvane.COO(rows, cols, K[rows, cols], n)
    np.testing.assert_allclose(morvane.ldl_solve(kkt, b), np.linalg.solve(K, b), rtol=1e-12)
    eigs = np.linalg.eigvalsh(K)
    assert [int(x) for x in morvane.inertia(kkt)] == [(eigs > 0).sum(), (eigs < 0).sum(), 0]
    return Path(morvane.__file__).resolve().parents[1]


def mapped_libraries():
    paths = set()
    for line in Path("/proc/self/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and ".so" in fields[5]:
            paths.add(Path(fields[5]))
    return paths


def check_mapped_from_wheel(site):
    libs_dir = site / "morvane.libs"
    bundled = [p for p in mapped_libraries() if BUNDLED.match(p.name)]
    outside = [str(p) for p in bundled if not p.is_relative_to(Path(sys.prefix).resolve())]
    if outside:
        fail("loaded from outside the venv: " + ", ".join(sorted(outside)))
    ours = [p.name for p in bundled if p.parent == libs_dir]
    for name in REQUIRED:
        if not any(lib.startswith(f"lib{name}") for lib in ours):
            fail(f"no lib{name} from {libs_dir} is mapped (mapped: {sorted(ours)})")
    return sorted(ours)


def check_licenses():
    dist = importlib.metadata.distribution("morvane")
    sbom = json.loads(dist.read_text("sboms/auditwheel.cdx.json"))
    packages = {c["name"] for c in sbom["components"] if c.get("purl", "").startswith("pkg:deb/")}
    declared = set(dist.metadata.get_all("License-File") or [])
    for pkg in packages:
        path = f"morvane.libs/{pkg}/copyright"
        if path not in declared or not dist.read_text(f"licenses/{path}"):
            fail(f"no licence for {pkg}")
    return sorted(packages)


def check_report():
    from morvane._report import FIELDS

    out = subprocess.run([sys.executable, "-m", "morvane"], check=True,
                         capture_output=True, text=True).stdout
    labels = {line.split("  ")[0] for line in out.splitlines() if not line.startswith(" ")}
    missing = set(FIELDS) - labels
    if missing or "morvane.libs/libcholmod" not in out:
        fail(f"python -m morvane lacks {sorted(missing)} or the wheel's CHOLMOD:\n{out}")


def main():
    if os.environ.get("MORVANE_SYSTEM_LIBS_HIDDEN") == "1":
        check_system_copies_hidden()
    site = check_results()
    ours = check_mapped_from_wheel(site)
    packages = check_licenses()
    check_report()
    print(f"wheel smoke: results match NumPy; mapped from the wheel: {', '.join(ours)}; "
          f"licences of {len(packages)} Debian packages")


if __name__ == "__main__":
    main()
