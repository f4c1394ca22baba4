"""Selected inverse, the logdet gradient step, and rank-k update/downdate,
each beside raw CHOLMOD's factorization (bench/raw/raw_cholmod.c) measured
in the same run with the contenders taking turns (`timing.interleaved`).

1. Selected inverse of the 2-D Laplacian (n ~ 1e4 .. 2.5e5) and a 3-D
   Laplacian (n = 64,000): raw CHOLMOD factorize; morvane's factorization
   (logdet_np with new values); morvane.selinv on a held factorization (the
   supernodal sweep on CHOLMOD's factor) and the same with new values
   (factorization + inverse, what a gradient step pays); the scalar sweep of
   the specified selinv_np on a held factorization and its LDL' copy. Writes
   the log-log plot bench/results/selinv_scaling.png.
2. The GMRF step of examples/demo.py (value and gradient of the
   log-likelihood at n = 40,000): through morvane.logdet, and through the
   specified selinv_f64 sweep as the gradient was computed before.
3. updown_solve_f64 beside factorizing A + C C' from scratch (morvane and
   raw CHOLMOD).
Run with the module and python/ on PYTHONPATH (make bench does).
"""

import functools
import json
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import morvane  # noqa: E402
import morvane_cpp  # noqa: E402
import f64_calls  # noqa: E402
from problems import graph_laplacian_upper  # noqa: E402
from raw_library import RawCholmod  # noqa: E402
from support import laplacian_2d  # noqa: E402
from timing import interleaved, ms, once, ratio, table  # noqa: E402

RESULTS = os.path.join(HERE, "results")


def laplacian_3d(m, shift=0.01):
    """Upper-triangle COO of the 7-point Laplacian on an m^3 grid + shift I."""
    n = m ** 3
    idx = np.arange(n).reshape(m, m, m)
    rows, cols, vals = [idx.ravel()], [idx.ravel()], [np.full(n, 6.0 + shift)]
    for axis in range(3):
        a = np.take(idx, range(m - 1), axis=axis).ravel()
        b = np.take(idx, range(1, m), axis=axis).ravel()
        rows.append(a)
        cols.append(b)
        vals.append(np.full(a.size, -1.0))
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals), n)


def fresh(ax, r):
    """Values that differ in the last bits from every earlier run, so that
    the engine must factorize again."""
    return ax * (1.0 + 1e-12 * (r + 1))


def own_pattern(ai, aj, ax, extra_zeros):
    """The same matrix with `extra_zeros` more zero diagonal entries: a
    pattern of its own in the caches, so that contenders factorizing new
    values in between do not replace its held factorization."""
    k = np.arange(extra_zeros, dtype=np.int32)
    return np.append(ai, k), np.append(aj, k), np.append(ax, np.zeros(extra_zeros))


def bench_selinv(name, problem, repeats, old_repeats):
    ai, aj, ax, n = problem
    selinv = jax.jit(lambda v, r, c: morvane.selinv((r, c, v, n)))
    held_i, held_j, held_x = own_pattern(ai, aj, ax, 1)
    old_i, old_j, old_x = own_pattern(ai, aj, ax, 2)
    morvane_cpp.logdet_np(ai, aj, ax, n)  # analyses outside the timings
    once(selinv, held_x, held_i, held_j)
    once(selinv, fresh(ax, -1), ai, aj)
    morvane_cpp.selinv_np(old_i, old_j, old_x, n)
    with RawCholmod(ai, aj, ax, n) as raw:
        t = interleaved({
            "raw": lambda r: raw.seconds("factorize"),
            "fact": lambda r: once(morvane_cpp.logdet_np, ai, aj, fresh(ax, r), n),
            "selinv": lambda r: once(selinv, held_x, held_i, held_j),
            "step": lambda r: once(selinv, fresh(ax, 100 + r), ai, aj),
            "old": lambda r: (once(morvane_cpp.selinv_np, old_i, old_j, old_x, n)
                              if r < old_repeats else None),
        }, repeats)
        lnz = raw.info["lnz"]
    return {"name": name, "n": n, "lnz": lnz, **t}


def selinv_rows(results):
    return [[r["name"], r["n"], f"{r['lnz'] / 1e6:.1f}M", ms(r["raw"]), ms(r["fact"]),
             ms(r["selinv"]), ratio(r["selinv"], r["raw"]), ratio(r["selinv"], r["fact"]),
             ms(r["step"]), ms(r["old"]), ratio(r["old"], r["selinv"])] for r in results]


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    grid2d = [r for r in results if r["name"].startswith("2-D")]
    other = [r for r in results if not r["name"].startswith("2-D")]
    fig, ax = plt.subplots(figsize=(7, 5))
    series = [("raw", "raw CHOLMOD factorize", "k", "o"),
              ("fact", "morvane factorize", "tab:gray", "s"),
              ("old", "scalar sweep (selinv_f64)", "tab:red", "v"),
              ("selinv", "supernodal selected inverse", "tab:blue", "^")]
    for key, label, color, marker in series:
        ax.loglog([r["n"] for r in grid2d], [r[key] for r in grid2d], color=color,
                  marker=marker, label=f"{label} (2-D)")
        ax.loglog([r["n"] for r in other], [r[key] for r in other], color=color,
                  marker=marker, linestyle="none", markerfacecolor="none", markersize=9)
    ax.plot([], [], "ko", markerfacecolor="none", markersize=9, label="open: 3-D Laplacian")
    ax.set_xlabel("n")
    ax.set_ylabel("seconds (median)")
    threads = os.environ.get("OPENBLAS_NUM_THREADS")
    ax.set_title("Selected inverse vs factorization, Laplacians"
                 + (f" (OPENBLAS_NUM_THREADS={threads})" if threads else ""), fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --- the GMRF step ------------------------------------------------------------


@functools.partial(jax.custom_jvp, nondiff_argnums=(3,))
def _logdet_before(rows, cols, values, n):
    return f64_calls.logdet(rows, cols, values, n)


@_logdet_before.defjvp
def _logdet_before_jvp(n, primals, tangents):
    """The gradient as it was computed before: logdet_f64, then the scalar
    sweep of selinv_f64."""
    rows, cols, values = primals
    z = f64_calls.selinv(rows, cols, values, n)
    w = jnp.where(rows < cols, 2.0, jnp.where(rows == cols, 1.0, 0.0))
    return _logdet_before(rows, cols, values, n), jnp.sum(w * z * tangents[2])


def bench_gmrf_step(m=200, replicates=4, repeats=7):
    rows, cols, lap, n, diag = graph_laplacian_upper(m)
    diag = jnp.asarray(diag, jnp.float64)
    y = np.random.default_rng(2).standard_normal((n, replicates))
    weights = jnp.where(rows < cols, 2.0, 1.0)

    def loglik(logdet):
        def f(theta):
            q = jnp.exp(theta[0]) * lap + jnp.exp(theta[1]) * diag
            quad = jnp.sum(weights * q * jnp.sum(y[rows] * y[cols], axis=1))
            return 0.5 * replicates * logdet(q) - 0.5 * quad
        return jax.jit(jax.value_and_grad(f))

    after = loglik(lambda q: morvane.logdet((rows, cols, q, n)))
    before = loglik(lambda q: _logdet_before(rows, cols, q, n))
    theta = lambda r: jnp.array([0.1 + 1e-3 * r, -0.5])  # noqa: E731
    np.testing.assert_allclose(after(theta(0))[1], before(theta(0))[1], rtol=1e-9)
    with RawCholmod(rows, cols, np.asarray(lap + diag), n) as raw:
        t = interleaved({
            "raw": lambda r: raw.seconds("factorize"),
            "after": lambda r: once(after, theta(r)),
            "before": lambda r: once(before, theta(100 + r)),
        }, repeats)
    return [[f"{m}x{m}", n, ms(t["raw"]), ms(t["before"]), ms(t["after"]),
             ratio(t["before"], t["after"]), ratio(t["after"], t["raw"])]]


# --- update/downdate -----------------------------------------------------------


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
    run_updown = lambda r: np.asarray(f64_calls.updown_solve(ai, aj, ax, C, b)[0])  # noqa: E731
    run_updown(0)  # factorization of A and its LDL' copy outside the timings

    mi, mj, mv = modified_coo(ai, aj, ax, C)
    np.testing.assert_allclose(run_updown(0), np.asarray(f64_calls.solve(mi, mj, mv, b)), rtol=1e-8)

    def from_scratch(r):
        morvane_cpp.clear_cache()
        np.asarray(f64_calls.solve(mi, mj, mv, b))

    with RawCholmod(mi, mj, mv, n) as raw:
        t = interleaved({
            "updown": lambda r: once(run_updown, r),
            "refactor": lambda r: once(lambda: np.asarray(f64_calls.solve(mi, mj, fresh(mv, r), b))),
            "raw": lambda r: raw.seconds("factorize_solve"),
            "scratch": lambda r: once(from_scratch, r),
        }, repeats)
    return [n, k, ms(t["updown"]), ms(t["refactor"]), ms(t["raw"]), ms(t["scratch"]),
            ratio(t["refactor"], t["updown"]), ratio(t["refactor"], t["raw"])]


def main():
    cases = [("2-D 100x100", laplacian_2d(100, 0.01), 7, 7),
             ("2-D 200x200", laplacian_2d(200, 0.01), 7, 5),
             ("2-D 316x316", laplacian_2d(316, 0.01), 7, 3),
             ("2-D 500x500", laplacian_2d(500, 0.01), 5, 1),
             ("3-D 40x40x40", laplacian_3d(40), 5, 1)]
    results = []
    os.makedirs(RESULTS, exist_ok=True)
    for name, problem, repeats, old_repeats in cases:
        r = bench_selinv(name, problem, repeats, old_repeats)
        results.append(r)
        morvane_cpp.clear_cache()
    with open(os.path.join(RESULTS, "selinv_scaling.json"), "w") as f:
        json.dump(results, f, indent=1)
    table("1. Selected inverse, Laplacians (ms, medians of interleaved runs; 'selinv' on a held "
          "factor, 'fact+selinv' with new values)",
          ["matrix", "n", "nnz(L)", "raw fact", "fact", "selinv", "/raw fact", "/fact",
           "fact+selinv", "scalar sweep", "sweep/selinv"], selinv_rows(results))
    plot(results, os.path.join(RESULTS, "selinv_scaling.png"))  # also: --plot-only
    print(f"   plot: {os.path.relpath(os.path.join(RESULTS, 'selinv_scaling.png'))}")

    table("2. GMRF step of examples/demo.py: value and gradient of the log-likelihood (ms)",
          ["lattice", "n", "raw fact", "before (sweep)", "after", "before/after", "after/raw fact"],
          bench_gmrf_step())

    rows = [bench_updown(m, k, 7) for m in (100, 316) for k in (1, 8)]
    table("3. Update/downdate solve vs factorizing A + C C' (ms, medians of interleaved runs)",
          ["n", "k", "updown", "refactor", "raw fact+solve", "scratch", "refactor/updown",
           "refactor/raw"], rows)


if __name__ == "__main__":
    if "--plot-only" in sys.argv:  # redraw from the last run's numbers
        with open(os.path.join(RESULTS, "selinv_scaling.json")) as f:
            plot(json.load(f), os.path.join(RESULTS, "selinv_scaling.png"))
    else:
        main()
