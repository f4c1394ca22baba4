"""Jitted sparse SPD solves on the 2-D Laplacian beside SciPy and dense JAX.

Columns: first call (compile, analysis, factorization, solve); repeated call
with the same values (the numeric factorization is reused); new values on
the cached pattern (refactorization only); scipy.sparse.linalg.spsolve; and,
at the small size, a dense jnp.linalg.solve.
"""

import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import morvane  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from problems import laplacian_upper, to_scipy  # noqa: E402
from timing import median, median_varying, ms, once, table  # noqa: E402


def run(m):
    rows, cols, vals, n = laplacian_upper(m, shift=1e-2)
    b = np.random.default_rng(0).standard_normal(n)
    solve = jax.jit(lambda v, b: morvane.solve((rows, cols, v, n), b))
    first = once(solve, vals, b)
    repeat = median(solve, vals, b)
    new = median_varying(lambda i: (vals * (1.0 + 1e-3 * (i + 1)), b), solve)
    A = to_scipy(rows, cols, vals, n, symmetric_upper=True)
    scipy_t = median(spla.spsolve, A, b, repeats=3)
    dense = "-"
    if n <= 20000:
        Ad = jnp.asarray(A.toarray())
        dsolve = jax.jit(jnp.linalg.solve)
        once(dsolve, Ad, b)
        dense = ms(median(dsolve, Ad, b, repeats=3))
    return [f"{m}x{m}", n, ms(first), ms(repeat), ms(new), ms(scipy_t), dense,
            f"{scipy_t / repeat:8.1f}x", f"{scipy_t / new:6.2f}x"]


if __name__ == "__main__":
    rows = [run(m) for m in (100, 500)]
    table("Cholesky solve, 2-D Laplacian (times in ms)",
          ["grid", "n", "first", "same values", "new values", "spsolve", "dense jnp",
           "spsolve/same", "spsolve/new"], rows)
