"""Complex LU at n = 10^5 beside SciPy's splu, and float32 against float64.

    PYTHONPATH=build/<dir>:python python bench/bench_lu_dtypes.py [--repeats N]

Every morvane contender is a jitted morvane.lu_solve with its operands
already on the device and a pattern of its own (the matrix's entries
starting at another place of their compressed-column order), so that none
replaces another's cached factorizations; the contenders take turns in every
repeat (medians of one run), and the machine's load average is printed
beside every row. "new values" changes the values on every call
(refactorization and solve), "repeated" solves with values seen before
(cached factorization).
"""

import argparse
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import morvane  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lu_matrices  # noqa: E402
from timing import interleaved, once, ratio, table  # noqa: E402


def solver(rows, cols, n):
    return jax.jit(lambda v, b: morvane.lu_solve(morvane.COO(rows, cols, v, n), b))


def value_sets(vals, count, dtype):
    return [jax.device_put((vals * (1.0 + 1e-3 * (k + 1))).astype(dtype)) for k in range(count)]


def load():
    return f"{os.getloadavg()[0]:.1f}"


def patterns(problem, count):
    """`count` patterns of one matrix, each (solver, values in its order)."""
    n = problem[3]
    rows, cols, vals = lu_matrices.column_order(*problem)
    out = []
    for k in range(count):
        r, c, v = lu_matrices.own_pattern(rows, cols, vals, k)
        out.append((solver(r, c, n), v))
    return out


def complex_case(name, problem, repeats):
    rows, cols, vals, n = problem
    (new, new_vals), (same, same_vals) = patterns(problem, 2)
    rng = np.random.default_rng(1)
    b = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    bd = jax.device_put(b)
    fresh = value_sets(new_vals, repeats + 2, np.complex128)
    for v in fresh[:2]:  # compile and fill the cache, off the clock
        jax.block_until_ready(new(v, bd))
    v0 = jax.device_put(same_vals)
    jax.block_until_ready(same(v0, bd))
    mats = [lu_matrices.to_scipy(rows, cols, vals * (1.0 + 1e-3 * (k + 1)), n)
            for k in range(repeats)]
    before = load()
    t = interleaved({
        "new": lambda r: once(new, fresh[2 + r], bd),
        "repeated": lambda r: once(same, v0, bd),
        "splu": lambda r: once(lambda: spla.splu(mats[r]).solve(b)),
    }, repeats)
    x = np.asarray(same(v0, bd))
    A = lu_matrices.to_scipy(rows, cols, vals, n)
    res = np.linalg.norm(A @ x - b) / np.linalg.norm(b)
    return (name, n, rows.size, f"{before}-{load()}", f"{t['new'] * 1e3:.1f}",
            f"{t['repeated'] * 1e3:.2f}", f"{t['splu'] * 1e3:.1f}", ratio(t["splu"], t["new"]),
            ratio(t["splu"], t["repeated"]), f"{res:.1e}")


def precision_case(name, problem, repeats):
    rows, cols, vals, n = problem
    kinds = [(kind, dt) for kind in ("new", "repeated") for dt in (np.float32, np.float64)]
    own = dict(zip(kinds, patterns(problem, len(kinds))))
    b64 = jax.device_put(np.random.default_rng(2).standard_normal(n))
    bs = {np.float32: jax.device_put(np.asarray(b64).astype(np.float32)), np.float64: b64}
    sets = {}
    for (kind, dt), (solve, v) in own.items():
        count = repeats + 2 if kind == "new" else 1
        sets[kind, dt] = value_sets(v, count, dt) if kind == "new" else [jax.device_put(v.astype(dt))]
        for x in sets[kind, dt][:2]:
            jax.block_until_ready(solve(x, bs[dt]))
    before = load()
    t = interleaved({
        (kind, dt): (lambda r, kind=kind, dt=dt: once(
            own[kind, dt][0], sets[kind, dt][2 + r] if kind == "new" else sets[kind, dt][0],
            bs[dt]))
        for kind, dt in kinds}, repeats)
    return (name, n, rows.size, f"{before}-{load()}",
            f"{t[('new', np.float64)] * 1e3:.2f}", f"{t[('new', np.float32)] * 1e3:.2f}",
            ratio(t[("new", np.float32)], t[("new", np.float64)]),
            f"{t[('repeated', np.float64)] * 1e3:.3f}", f"{t[('repeated', np.float32)] * 1e3:.3f}",
            ratio(t[("repeated", np.float32)], t[("repeated", np.float64)]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    rows = [complex_case("AC circuit G + i w C", lu_matrices.ac_circuit(100_000), args.repeats),
            complex_case("2-D Helmholtz with PML", lu_matrices.helmholtz(316), args.repeats)]
    table("Complex LU (complex128): morvane lu_solve beside SciPy splu + solve, ms",
          ("matrix", "n", "nnz", "load", "new values", "repeated", "splu+solve", "splu/new",
           "splu/repeated", "residual"), rows)
    rows = [precision_case("RC ladder", lu_matrices.circuit(100_000), args.repeats),
            precision_case("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(100),
                           args.repeats),
            precision_case("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(200),
                           args.repeats)]
    table("float32 against float64 (widened to double in the native layer), ms",
          ("matrix", "n", "nnz", "load", "new f64", "new f32", "f32/f64", "repeated f64",
           "repeated f32", "f32/f64"), rows)


if __name__ == "__main__":
    main()
