"""Jitted sparse SPD solves on the 2-D Laplacian beside raw CHOLMOD, SciPy
and dense JAX.

Each size runs its contenders in turns within one run (see
`timing.interleaved`): raw CHOLMOD factorize + solve and morvane with new
values on the cached pattern (refactorization and solve); raw CHOLMOD solve
and morvane with the same values (the factor is reused); and
scipy.sparse.linalg.spsolve. The ratios put morvane over the raw library
(1.00x means no overhead) and SciPy over morvane. "first" is morvane's
first call (compile, analysis, factorization, solve); "dense jnp" a jitted
jnp.linalg.solve at the small size.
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
from raw_library import RawCholmod  # noqa: E402
from timing import interleaved, median, ms, once, ratio, table, timed  # noqa: E402


def run(m, repeats):
    rows, cols, vals, n = laplacian_upper(m, shift=1e-2)
    b = np.random.default_rng(0).standard_normal(n)
    solve = jax.jit(lambda v, b: morvane.solve((rows, cols, v, n), b))
    first = once(solve, vals, b)
    # The same matrix with one more (zero) entry is a pattern of its own, so
    # that the new-values runs in between do not replace its cached factor.
    rows2, cols2 = np.append(rows, 0).astype(np.int32), np.append(cols, 0).astype(np.int32)
    same = jax.jit(lambda v, b: morvane.solve((rows2, cols2, v, n), b))
    vals2 = np.append(vals, 0.0)
    once(same, vals2, b)
    A = to_scipy(rows, cols, vals, n, symmetric_upper=True)
    # Arrays already on the device, as inside a jitted program: a NumPy
    # argument would add its host-to-device copy to every call.
    bd, vals2d = jax.device_put(b), jax.device_put(vals2)
    with RawCholmod(rows, cols, vals, n) as raw:
        t = interleaved({
            "raw_new": lambda r: raw.seconds("factorize_solve"),
            "new": lambda r: once(solve, jax.device_put(vals * (1.0 + 1e-3 * (r + 1))), bd),
            "raw_same": lambda r: raw.seconds("solve"),
            "same": timed(same, vals2d, bd),
            "scipy": timed(spla.spsolve, A, b),
        }, repeats)
    dense = "-"
    if n <= 20000:
        Ad = jnp.asarray(A.toarray())
        dsolve = jax.jit(jnp.linalg.solve)
        once(dsolve, Ad, b)
        dense = ms(median(dsolve, Ad, b, repeats=3))
    return [f"{m}x{m}", n, ms(first), ms(t["raw_new"]), ms(t["new"]), ratio(t["new"], t["raw_new"]),
            ms(t["raw_same"]), ms(t["same"]), ratio(t["same"], t["raw_same"]), ms(t["scipy"]),
            ratio(t["scipy"], t["new"]), dense]


if __name__ == "__main__":
    rows = [run(m, repeats) for m, repeats in ((100, 9), (500, 5))]
    table("Cholesky solve, 2-D Laplacian (times in ms, medians of interleaved runs)",
          ["grid", "n", "first", "raw fact+solve", "new values", "new/raw", "raw solve",
           "same values", "same/raw", "spsolve", "spsolve/new", "dense jnp"], rows)
