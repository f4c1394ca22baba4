"""A Newton step on a sparse nonlinear system: morvane's sparse Jacobian
(column colouring, one JVP per colour) and sparse LU beside the dense path
JAX users take by default (jax.jacfwd and a dense LU).

    PYTHONPATH=python python bench/bench_jacobian.py [--repeats N] [--small]

The system is the stage equation of an implicit step of the 2-D Brusselator
(examples/stiff_problems.py), F(y) = y - h f(y) with h = 10^-3, on 2 x m^2
unknowns. Per step: the colouring of the pattern (made once per pattern at
trace time; its time and colours against the largest row count, the lower
bound), the pattern's detection by `morvane.jacobian_pattern` (checked
equal to the hand-written one; first call and a repeat), the compressed JVPs (jitted `sparse_jacobian`), the factorization
and solve of `lu_solve` with new values (UMFPACK and method="auto"), and
the dense step (jitted jax.jacfwd + jnp.linalg.solve) where it fits. The
contenders take turns in every repeat (medians of one run); the dense step
runs at n <= 2 x 64^2. Also the colours each greedy order reaches on
stencil, reaction-diffusion, banded and random patterns (the choice of
`_colouring`'s "auto"). Writes bench/results/jacobian.txt and
bench/results/jacobian.png.
"""

import argparse
import json
import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import morvane  # noqa: E402
from morvane import _colouring  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import jacobian_patterns  # noqa: E402
from stiff_problems import Brusselator  # noqa: E402
from timing import every, interleaved, once, table  # noqa: E402

RESULTS = os.path.join(HERE, "results")
H = 1e-3
DENSE_LIMIT = 2 * 64 * 64


def orders_table(m):
    rows = []
    for name, (r, c, n) in jacobian_patterns.families(m).items():
        r, c = np.asarray(r, np.int64), np.asarray(c, np.int64)
        cells = [name, n]
        for order in _colouring.ORDERS + ("auto",):
            t0 = time.perf_counter()
            col = _colouring._compute(r, c, n, order)
            cells.append(f"{col.count} ({time.perf_counter() - t0:.2f}s)")
        cells.insert(2, col.max_row)
        rows.append(cells)
    table(f"Colours by greedy order (time), patterns of about {m}^2 unknowns",
          ["pattern", "n", "max row", *_colouring.ORDERS, "auto"], rows)
    return rows


def newton_step(m, repeats):
    problem = Brusselator(m)
    n = problem.n
    rows, cols = problem.pattern()
    diagonal = np.arange(n)
    rows, cols = np.concatenate([rows, diagonal]), np.concatenate([cols, diagonal])
    shape = (2, m, m)

    def F(y):
        return y - H * problem.vector_field(0.0, y.reshape(shape)).reshape(-1)

    # Detection from F's jaxpr: the first call pays for compiling the index
    # maps of its primitives, later ones at this size do not.
    t_detect = []
    for _ in range(2):
        t0 = time.perf_counter()
        found = morvane.jacobian_pattern(F, jnp.zeros(n))
        t_detect.append(time.perf_counter() - t0)
    flat = np.unique(rows * n + cols)
    assert np.array_equal(found[0].astype(np.int64) * n + found[1], flat), "detection differs"

    morvane._colouring._CACHE.clear()
    morvane._jacobian._PLANS.clear()
    t0 = time.perf_counter()
    colouring = morvane._colouring.colour(rows, cols, n)
    t_colour = time.perf_counter() - t0

    y0 = problem.y0().reshape(-1)
    rng = np.random.default_rng(0)
    # Point r + 1 in repeat r: the warm-up's point 0 is never timed, so
    # every timed factorization is of values not seen before.
    points = [y0 + 1e-3 * jnp.asarray(rng.standard_normal(n)) for _ in range(repeats + 1)]

    jac = jax.jit(lambda y: morvane.sparse_jacobian(F, y, rows, cols).values)
    # Each solve contender gets a pattern of its own (the entries rotated),
    # so that none replaces another's cached factorizations.
    solves = {}
    for shift, name in enumerate(("umfpack", "auto", "cached", "step umfpack", "step auto")):
        order = np.roll(np.arange(rows.size), shift)
        method = "auto" if name.endswith("auto") else "umfpack"
        solves[name] = jax.jit(lambda v, b, order=order, method=method: morvane.lu_solve(
            morvane.COO(rows[order], cols[order], v[order], n), b, method=method))
    values = [jac(y) for y in points]
    b = F(y0)
    for s in solves.values():
        s(values[0], b).block_until_ready()

    def sparse_step(name):
        s = solves[name]
        return lambda r: once(lambda y: s(jac(y), F(y)), points[r + 1])

    contenders = {
        "JVPs": lambda r: once(jac, points[r + 1]),
        "factor+solve umfpack": lambda r: once(solves["umfpack"], values[r + 1], b),
        "factor+solve auto": lambda r: once(solves["auto"], values[r + 1], b),
        "solve (cached factor)": lambda r: once(solves["cached"], values[0], b),
        "sparse step": sparse_step("step umfpack"),
        "sparse step auto": sparse_step("step auto"),
    }
    if n <= DENSE_LIMIT:
        dense = jax.jit(lambda y: jnp.linalg.solve(jax.jacfwd(F)(y), F(y)))
        dense(y0).block_until_ready()
        first = once(dense, points[0])
        step = 1 if first < 2.0 else repeats
        contenders["dense step"] = every(step, lambda r: once(dense, points[r + 1]))
        # The two paths take the same Newton step.
        sparse_x = solves["umfpack"](jac(y0), F(y0))
        assert float(jnp.max(jnp.abs(sparse_x - dense(y0)))) < 1e-9
    times = interleaved(contenders, repeats)
    return dict(m=m, n=n, colours=colouring.count, max_row=colouring.max_row,
                colour_seconds=t_colour, detect_seconds=t_detect, **{k: v for k, v in times.items()})


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    ns = [r["n"] for r in results]
    ax.loglog(ns, [r["sparse step"] for r in results], "o-", label="sparse: colour JVPs + UMFPACK")
    ax.loglog(ns, [r["sparse step auto"] for r in results], "s--", label='sparse, method="auto"')
    dense = [(r["n"], r["dense step"]) for r in results if "dense step" in r]
    ax.loglog(*zip(*dense), "^-", label="dense: jax.jacfwd + dense LU")
    ax.set_xlabel("unknowns n (2-D Brusselator, 2 x m^2)")
    ax.set_ylabel("seconds per Newton step")
    ax.set_title("Newton step with a sparse Jacobian")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--sizes", type=int, nargs="*", help="grid sizes m (2 x m^2 unknowns)")
    args = parser.parse_args()
    parser_sizes = args.sizes or ((8, 16, 32) if args.small else (8, 16, 32, 45, 64, 128, 256))
    sizes = parser_sizes
    orders = orders_table(40 if args.small else 100)
    results = []
    for m in sizes:
        results.append(newton_step(m, args.repeats))
        print(f"2 x {m}^2 done", flush=True)
    names = ["JVPs", "factor+solve umfpack", "factor+solve auto", "solve (cached factor)",
             "sparse step", "sparse step auto", "dense step"]
    rows = []
    for r in results:
        cells = [r["n"], f"{r['colours']} / {r['max_row']}", f"{r['colour_seconds'] * 1e3:.0f}",
                 "{:.0f} / {:.0f}".format(*(t * 1e3 for t in r["detect_seconds"]))]
        cells += [f"{r[k] * 1e3:.2f}" if k in r else "-" for k in names]
        cells.append(f"{r['dense step'] / r['sparse step']:.0f}x" if "dense step" in r else "-")
        rows.append(cells)
    table("Newton step on the Brusselator stage equation, milliseconds (medians, interleaved)",
          ["n", "colours / max row", "colouring", "detection (first / again)", *names,
           "dense / sparse"], rows)
    if not args.small:
        os.makedirs(RESULTS, exist_ok=True)
        with open(os.path.join(RESULTS, "jacobian.json"), "w") as f:
            json.dump(dict(newton=results, orders=orders), f, indent=1)
        plot(results, os.path.join(RESULTS, "jacobian.png"))


if __name__ == "__main__":
    main()
