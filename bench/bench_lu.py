"""KLU through morvane's lu_solve_f64 beside SciPy's SuperLU (splu + solve)
on two unsymmetric matrices. Prints a table of median wall times.

    PYTHONPATH=build/<dir>:python python bench/bench_lu.py [--repeats N]

morvane columns, all under jax.jit with operands already on the device:
  first call   a pattern never seen: analysis, factorization and solve
  repeated     the same values again: the cached factorization is reused
  new values   other values on the cached pattern: factorization and solve
"""

import argparse
import os
import statistics
import sys
import time

import jax
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

jax.config.update("jax_enable_x64", True)

import morvane_cpp  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import f64_calls  # noqa: E402


def convection_diffusion(m, peclet=50.0):
    """Upwind 5-point convection-diffusion on an m x m grid, velocity (1, 0.5)."""
    h = 1.0 / (m + 1)
    eye = sp.identity(m, format="csr")

    def one_dim(v):
        diff = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)) / h**2
        conv = sp.diags([-1.0, 1.0], [-1, 0], shape=(m, m)) * (peclet * v / h)
        return diff + conv

    return (sp.kron(eye, one_dim(1.0)) + sp.kron(one_dim(0.5), eye)).tocoo()


def circuit(n, seed=0):
    """RC ladder with local cross-couplings and controlled sources: node i
    is tied to i+1 by a resistor and to ground by a capacitor; a few
    resistors join nearby nodes, and one-way transconductances make the
    matrix unsymmetric. About five entries per row."""
    rng = np.random.default_rng(seed)
    rows, cols, vals = [], [], []

    def conductance(a, b, g):
        rows.extend([a, b, a, b])
        cols.extend([a, b, b, a])
        vals.extend([g, g, -g, -g])

    i = np.arange(n - 1)
    conductance(i, i + 1, rng.uniform(0.5, 2.0, n - 1))
    far = rng.choice(n - 20, n // 10, replace=False)
    conductance(far, far + rng.integers(2, 20, far.size), rng.uniform(0.1, 1.0, far.size))
    src = rng.choice(n - 10, n // 5, replace=False)
    rows.append(src + rng.integers(1, 10, src.size))
    cols.append(src)
    vals.append(rng.uniform(-0.5, 0.5, src.size))
    rows.append(np.arange(n))
    cols.append(np.arange(n))
    vals.append(rng.uniform(1e-3, 1e-2, n))  # C / dt to ground
    A = sp.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                      shape=(n, n))
    A.sum_duplicates()
    return A


def median_time(fn, repeats):
    times = []
    for k in range(repeats):
        t0 = time.perf_counter()
        fn(k)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def bench_case(name, A, repeats):
    n = A.shape[0]
    I = jax.device_put(A.row.astype(np.int32))
    J = jax.device_put(A.col.astype(np.int32))
    V0 = A.data.astype(np.float64)
    b = jax.device_put(np.random.default_rng(1).standard_normal(n))
    solve = jax.jit(f64_calls.lu_solve)
    values = [jax.device_put(V0 * (1.0 + 1e-3 * (k + 1))) for k in range(repeats + 1)]
    Vd = jax.device_put(V0)
    solve(I, J, Vd, b).block_until_ready()  # compile once, off the clock

    def first(_):
        morvane_cpp.clear_cache()
        solve(I, J, Vd, b).block_until_ready()

    t_first = median_time(first, repeats)
    solve(I, J, Vd, b).block_until_ready()
    t_repeat = median_time(lambda _: solve(I, J, Vd, b).block_until_ready(), repeats)
    t_new = median_time(lambda k: solve(I, J, values[k], b).block_until_ready(), repeats)

    x = np.asarray(solve(I, J, Vd, b))
    Acsc = A.tocsc()
    bn = np.asarray(b)
    t_splu = median_time(lambda _: spla.splu(Acsc).solve(bn), repeats)
    residual = np.linalg.norm(A @ x - bn) / np.linalg.norm(bn)
    return (name, n, A.nnz, t_first, t_repeat, t_new, t_splu, residual)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    cases = [("convection-diffusion 2-D", convection_diffusion(316)),
             ("circuit (RC ladder)", circuit(100_000))]
    header = ("case", "n", "nnz", "first ms", "repeat ms", "new vals ms", "splu+solve ms",
              "splu/repeat", "splu/new", "residual")
    print(" | ".join(header))
    print(" | ".join("---" for _ in header))
    for name, A in cases:
        r = bench_case(name, A, args.repeats)
        name, n, nnz, first, repeat, new, splu, res = r
        print(f"{name} | {n} | {nnz} | {first * 1e3:.2f} | {repeat * 1e3:.3f} | {new * 1e3:.2f} | "
              f"{splu * 1e3:.2f} | {splu / repeat:.1f}x | {splu / new:.2f}x | {res:.1e}")


if __name__ == "__main__":
    main()
