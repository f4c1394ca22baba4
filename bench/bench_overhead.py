"""Per-call overhead on a tiny system (n = 10), where the solve itself costs
next to nothing: the public API under jit and eagerly, the thin wrapper of
the custom call under jit, and the NumPy entry point that skips XLA."""

import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402

import morvane  # noqa: E402
import morvane_cpp  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import f64_calls  # noqa: E402
from problems import laplacian_upper  # noqa: E402
from timing import median, table  # noqa: E402


def per_call_us(fn, *args, calls=500):
    jax.block_until_ready(fn(*args))

    def many():
        out = None
        for _ in range(calls):
            out = fn(*args)
        return out

    return f"{median(many, repeats=5) / calls * 1e6:8.2f}"


if __name__ == "__main__":
    rows, cols, vals, n = laplacian_upper(3, shift=1.0)
    b = np.ones(n)
    A = morvane.COO(*(jax.device_put(x) for x in (rows, cols, vals)), n)
    bj = jax.device_put(b)
    api_jit = jax.jit(morvane.solve)
    raw_jit = jax.jit(f64_calls.solve)
    table("Per-call overhead, same values, n = 9 (microseconds)", ["path", "us per call"], [
        ["morvane.solve under jax.jit", per_call_us(api_jit, A, bj)],
        ["morvane.solve, eager", per_call_us(morvane.solve, A, bj)],
        ["thin custom-call wrapper under jax.jit", per_call_us(raw_jit, A.rows, A.cols, A.values, bj)],
        ["morvane_cpp.solve_np (no XLA)", per_call_us(morvane_cpp.solve_np, rows, cols, vals, b, 0)],
    ])
