"""What issue 18's safeguards cost.

1. The symmetry check of the Cholesky and LDL^T extension calls against
   the factorization: jitted `morvane.logdet` (CHOLMOD) and
   `morvane.ldl_slogdet` (MUMPS) of one SPD matrix given as its
   upper triangle (no entry below the diagonal: nothing to check) and as the
   full symmetric matrix (every entry below the diagonal compared with its
   mirror), on the same values (the cached factor answers: what remains is
   reading the COO input and, for the full matrix, the check) and on new
   values every call (a numeric factorization each time). Contenders take
   turns in every repeat (the machine is shared).
2. The memory a held factor takes (RSS after gc and malloc_trim, per factor
   of `morvane.factor`, `morvane.lu_factor` and `morvane.ldl_factor`) at
   n = 10^4 and 10^5, which the default capacity multiplies."""

import ctypes
import gc
import os
import sys

import jax
import numpy as np
import scipy.sparse as sp

jax.config.update("jax_enable_x64", True)
import morvane  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, ms, table  # noqa: E402


def laplacian(shape):
    """The 5- or 7-point Laplacian on a grid, shifted to be well conditioned."""
    parts = [sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)) for m in shape]
    A = parts[0]
    for p in parts[1:]:
        A = sp.kron(A, sp.eye(p.shape[0])) + sp.kron(sp.eye(A.shape[0]), p)
    return (A + 0.01 * sp.eye(A.shape[0])).tocoo()


def coo(A, upper):
    keep = A.row <= A.col if upper else np.ones(A.nnz, bool)
    return A.row[keep].astype(np.int32), A.col[keep].astype(np.int32), A.data[keep]


LOGDETS = {"CHOLMOD": morvane.logdet, "MUMPS": lambda M: morvane.ldl_slogdet(M)[1]}


def symmetry_cost(name, A, engine, repeats=9):
    n = A.shape[0]
    of = LOGDETS[engine]
    logdet = jax.jit(lambda r, c, v: of(morvane.COO(r, c, v, n)))
    forms = {"upper": coo(A, True), "full": coo(A, False)}
    same, new = {}, {}
    for form, (r, c, v) in forms.items():
        jax.block_until_ready(logdet(r, c, v))  # compile, analyse, factor once
        # Each form is its own pattern with its own working factor: the
        # same values find it factored; new values refactor it.
        same[f"{form}, same values"] = lambda k, r=r, c=c, v=v: _time(logdet, r, c, v)
        new[f"{form}, new values"] = (
            lambda k, r=r, c=c, v=v: _time(logdet, r, c, v * (1.0 + 1e-3 * (k + 1))))
    t = interleaved(same, repeats) | interleaved(new, repeats)
    check = t["full, same values"] - t["upper, same values"]
    factor = t["upper, new values"] - t["upper, same values"]
    return [name, engine, n, forms["upper"][0].size, forms["full"][0].size,
            ms(t["upper, same values"]), ms(t["full, same values"]), ms(t["upper, new values"]),
            ms(t["full, new values"]), f"{check / factor:8.3f}"]


def _time(fn, *args):
    import time
    t0 = time.perf_counter()
    jax.block_until_ready(fn(*args))
    return time.perf_counter() - t0


def rss_mb():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def held_memory(name, A, count):
    n = A.shape[0]
    r, c, v = coo(A, True)
    gr, gc_, gv = coo(A, False)
    out = [name, n]
    for make, (rows, cols, vals) in ((morvane.factor, (r, c, v)),
                                     (morvane.lu_factor, (gr, gc_, gv)),
                                     (morvane.ldl_factor, (r, c, v))):
        morvane.clear_cache()
        jax.block_until_ready(make(morvane.COO(rows, cols, vals * 2.0, n)).token)
        before = rss_mb()
        kept = [make(morvane.COO(rows, cols, vals * (1.0 + 0.01 * (k + 1)), n))
                for k in range(count)]
        jax.block_until_ready([F.token for F in kept])
        out.append(f"{(rss_mb() - before) / count:8.1f}")
        del kept
    morvane.clear_cache()
    return out


def main():
    matrices = [("2-D Laplacian 100^2", laplacian((100, 100))),
                ("2-D Laplacian 300^2", laplacian((300, 300))),
                ("3-D Laplacian 30^3", laplacian((30, 30, 30)))]
    rows = [symmetry_cost(name, A, engine) for name, A in matrices for engine in LOGDETS]
    table("Symmetry check (jitted logdet / ldl_slogdet, ms; check / factorization = (full - "
          "upper, same values) / (upper new - upper same))",
          ["matrix", "engine", "n", "nnz upper", "nnz full", "upper same", "full same", "upper new",
           "full new", "check/factor"], rows)
    capacity = morvane.factor_capacity()
    mem = [held_memory("2-D Laplacian 100^2", laplacian((100, 100)), 8),
           held_memory("2-D Laplacian 316^2", laplacian((316, 316)), 4)]
    table(f"Memory per held factor (MB of RSS; the default capacity holds {capacity} per engine)",
          ["matrix", "n", "factor (Cholesky)", "lu_factor (LU)", "ldl_factor (LDL^T)"], mem)


if __name__ == "__main__":
    main()
