"""Selected inverse and rank-k update/downdate timings.

Selected inverse of the 2-D Laplacian beside the numeric factorization of the
same matrix and, for small n, beside numpy.linalg.inv; updown_solve_f64 beside
factorizing A + C C' from scratch through solve_f64. Medians of repeated
runs, time.perf_counter. Run with the module and python/ on PYTHONPATH.
"""

import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import morvane_cpp  # noqa: E402
from morvane.ffi import cholesky as chol  # noqa: E402
from morvane.ffi import cholesky_extra as extra  # noqa: E402
from support import laplacian_2d  # noqa: E402


def median_time(fn, repeats):
    times = []
    for r in range(repeats):
        t0 = time.perf_counter()
        fn(r)
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def fresh(ax, r):
    """Values that differ in the last bits from every earlier run, so that
    the engine must factorize again."""
    return ax * (1.0 + 1e-12 * (r + 1))


def bench_selinv(m, repeats, dense):
    ai, aj, ax, n = laplacian_2d(m, shift=0.01)
    morvane_cpp.logdet_np(ai, aj, ax, n)  # analysis outside the timings
    t_fact = median_time(lambda r: morvane_cpp.logdet_np(ai, aj, fresh(ax, r), n), repeats)
    t_fresh = median_time(
        lambda r: morvane_cpp.selinv_np(ai, aj, fresh(ax, 100 + r), n), repeats)
    morvane_cpp.selinv_np(ai, aj, ax, n)
    t_sweep = median_time(lambda r: morvane_cpp.selinv_np(ai, aj, ax, n), repeats)
    t_dense = float("nan")
    if dense:
        A = np.zeros((n, n))
        A[ai, aj] = ax
        A = A + np.triu(A, 1).T
        t_dense = median_time(lambda r: np.linalg.inv(A), repeats)
    return n, ai.size, t_fact, t_sweep, t_fresh, t_dense


def low_rank(n, k, per_column, seed):
    rng = np.random.default_rng(seed)
    C = np.zeros((n, k))
    for c in range(k):
        C[rng.choice(n, per_column, replace=False), c] = rng.standard_normal(per_column)
    return C


def modified_coo(ai, aj, ax, C):
    """Upper-triangle COO of A + C C' (the pattern gains C's couplings)."""
    rows, cols = np.nonzero(C)
    extra_i, extra_j, extra_v = [], [], []
    for c in range(C.shape[1]):
        idx = rows[cols == c]
        for a in idx:
            for b in idx[idx >= a]:
                extra_i.append(a)
                extra_j.append(b)
                extra_v.append(C[a, c] * C[b, c])
    return (np.concatenate([ai, np.array(extra_i, np.int32)]),
            np.concatenate([aj, np.array(extra_j, np.int32)]),
            np.concatenate([ax, np.array(extra_v)]))


def bench_updown(m, k, repeats):
    ai, aj, ax, n = laplacian_2d(m, shift=0.01)
    C = low_rank(n, k, per_column=3, seed=k)
    b = np.ones(n)
    run_updown = lambda r: np.asarray(extra.updown_solve(ai, aj, ax, C, b)[0])  # noqa: E731
    run_updown(0)  # factorization of A and its LDL' copy outside the timings
    t_updown = median_time(run_updown, repeats)

    mi, mj, mv = modified_coo(ai, aj, ax, C)
    x_ref = np.asarray(chol.solve(mi, mj, mv, b))
    np.testing.assert_allclose(run_updown(0), x_ref, rtol=1e-8)  # same system

    t_refactor = median_time(lambda r: np.asarray(chol.solve(mi, mj, fresh(mv, r), b)), repeats)

    def from_scratch(r):
        morvane_cpp.clear_cache()
        np.asarray(chol.solve(mi, mj, mv, b))

    t_scratch = median_time(from_scratch, repeats)
    return n, k, t_updown, t_refactor, t_scratch


def main():
    ms = lambda t: f"{t * 1e3:9.2f}"  # noqa: E731
    print("selected inverse, 2-D Laplacian (ms, medians)")
    print(f"{'n':>7} {'nnz':>7} {'factorize':>9} {'selinv':>9} {'+refact.':>9} "
          f"{'dense inv':>9} {'selinv/fact':>11}")
    for m, repeats, dense in ((30, 9, True), (50, 7, True), (100, 7, False), (316, 5, False)):
        n, nnz, tf, ts, tr, td = bench_selinv(m, repeats, dense)
        print(f"{n:>7} {nnz:>7} {ms(tf)} {ms(ts)} {ms(tr)} {ms(td)} {ts / tf:>11.2f}")
    print()
    print("update/downdate solve vs factorizing A + C C' (ms, medians)")
    print(f"{'n':>7} {'k':>3} {'updown':>9} {'refactor':>9} {'scratch':>9} {'speed-up':>9}")
    for m in (100, 316):
        for k in (1, 8):
            n, k, tu, tf, tsc = bench_updown(m, k, 7)
            print(f"{n:>7} {k:>3} {ms(tu)} {ms(tf)} {ms(tsc)} {tf / tu:>9.1f}")


if __name__ == "__main__":
    main()
