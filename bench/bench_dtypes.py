"""What single precision and complex values cost on the Cholesky side.

morvane computes in double precision: float32 values and right-hand sides
are widened in the native layer and results narrowed, so a float32 solve
should cost what a float64 one does (the target: at most 5% more). A
Hermitian complex128 matrix of the same pattern costs about four times the
real factorization (complex multiply-adds). Contenders are interleaved:
every repeat times each of them once, in turn.
"""

import os
import statistics
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402

import morvane  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from problems import laplacian_upper  # noqa: E402
from timing import ms, table  # noqa: E402


def interleaved(contenders, repeats=11):
    """Median seconds of each contender; every round runs each once, each
    call with its own fresh values (a new factorization every time)."""
    times = {name: [] for name in contenders}
    for name, (fn, make) in contenders.items():
        jax.block_until_ready(fn(*make(-1)))
    for i in range(repeats):
        for name, (fn, make) in contenders.items():
            args = make(i)
            t0 = time.perf_counter()
            jax.block_until_ready(fn(*args))
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def run(m):
    rows, cols, vals, n = laplacian_upper(m, shift=1e-2)
    b = np.random.default_rng(0).standard_normal(n)
    solve = jax.jit(lambda v, b: morvane.solve(morvane.COO(rows, cols, v, n), b))
    off = rows < cols

    def values(dtype, i):
        v = vals * (1.0 + 1e-3 * (i + 2))
        if np.issubdtype(dtype, np.complexfloating):
            # A magnetic Laplacian: off-diagonal couplings of modulus 1 with
            # a phase, Hermitian and (with the shift) positive definite.
            v = v * np.exp(0.1j * off)
        return v.astype(dtype)

    contenders = {
        # Arguments already on the device, as inside a jitted program.
        dt.__name__: (solve, lambda i, dt=dt: jax.device_put((values(dt, i), b.astype(dt))))
        for dt in (np.float64, np.float32, np.complex128, np.complex64)
    }
    t = interleaved(contenders)
    return [f"{m}x{m}", n, *(ms(t[k]) for k in contenders),
            f"{t['float32'] / t['float64']:6.3f}", f"{t['complex128'] / t['float64']:6.2f}"]


if __name__ == "__main__":
    rows = [run(m) for m in (100, 300)]
    table("Cholesky solve with new values per call, 2-D Laplacian (ms, medians)",
          ["grid", "n", "float64", "float32", "complex128", "complex64", "f32/f64",
           "c128/f64"], rows)
