"""General sparse systems with new values on every call: morvane's KLU
(refactorization) and UMFPACK engines and method="auto" beside the raw
libraries (bench/raw/raw_lu.c) and SciPy's splu, per matrix family.

    PYTHONPATH=build/<dir>:python python bench/bench_lu_engines.py [--repeats N] [--small]

All contenders take turns in every repeat (medians of one run). morvane
calls are a jitted morvane.lu_solve with operands on the device; "new"
changes the values on every call (its cache then refactors in place),
"repeated" solves with values it has cached. Ratios above 1 favour morvane.
Writes bench/results/lu_engines.png.
"""

import argparse
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import morvane  # noqa: E402
import morvane_cpp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lu_matrices  # noqa: E402
from raw_lu import RawLU  # noqa: E402
from timing import interleaved, once, ratio, table  # noqa: E402

PLOT = os.path.join(HERE, "results", "lu_engines.png")


def families(small):
    if small:
        return [("RC ladder", lu_matrices.circuit(20_000), True),
                ("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(100), True),
                ("3-D convection-diffusion", lu_matrices.convection_diffusion_3d(16), True)]
    # KLU on the 3-D mesh takes minutes per factorization: left out there.
    return [("RC ladder", lu_matrices.circuit(100_000), True),
            ("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(316), True),
            ("3-D convection-diffusion", lu_matrices.convection_diffusion_3d(40), False)]


def own_pattern(rows, cols, vals, seed):
    """The same matrix with its entries in another order: a pattern of its
    own, so that each contender has a numeric cache of its own."""
    order = np.random.default_rng(seed).permutation(rows.size)
    return rows[order], cols[order], vals[order]


def run_family(name, problem, with_klu, repeats):
    rows, cols, vals, n = problem
    b = np.ones(n)
    bd = jax.device_put(b)
    methods = ["auto", "umfpack"] + (["klu"] if with_klu else [])
    solve, sets = {}, {}
    for k, m in enumerate(methods + ["repeated"]):
        r, c, v = own_pattern(rows, cols, vals, k)
        sets[m] = [jax.device_put(v * (1.0 + 1e-3 * (i + 1))) for i in range(repeats + 3)]
        solve[m] = jax.jit(lambda v, b, r=r, c=c, m=m: morvane.lu_solve(
            morvane.COO(r, c, v, n), b, method="auto" if m == "repeated" else m))
        for v in sets[m][:3]:  # compile and fill the cache, off the clock
            jax.block_until_ready(solve[m](v, bd))
    mats = [lu_matrices.to_scipy(rows, cols, vals * (1.0 + 1e-3 * (i + 4)), n)
            for i in range(repeats)]
    with RawLU(rows, cols, vals, n) as raw:
        contenders = {
            "raw umfpack": lambda r: raw.seconds("umfpack_factor_solve"),
            "splu": lambda r: once(lambda: spla.splu(mats[r]).solve(b)),
            "repeated": lambda r: once(solve["repeated"], sets["repeated"][2], bd),
        }
        if with_klu:
            contenders["raw klu factor"] = lambda r: raw.seconds("klu_factor_solve")
            contenders["raw klu refactor"] = lambda r: raw.seconds("klu_refactor_solve")
        for m in methods:
            contenders[m] = lambda r, m=m: once(solve[m], sets[m][3 + r], bd)
        t = interleaved(contenders, repeats)
    chosen = morvane_cpp._ext.lu_analysis(rows, cols, n)["auto"]
    return name, n, rows.size, chosen, t


def cell(t, key):
    return f"{t[key] * 1e3:.1f}" if key in t else "-"


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bars = [("raw klu factor", "KLU factor (raw)"), ("raw klu refactor", "KLU refactor (raw)"),
            ("klu", "morvane, KLU"), ("raw umfpack", "UMFPACK (raw)"),
            ("umfpack", "morvane, UMFPACK"), ("auto", "morvane, auto"), ("splu", "SciPy splu")]
    fig, axes = plt.subplots(1, len(results), figsize=(5 * len(results), 4))
    for ax, (name, n, nnz, chosen, t) in zip(np.atleast_1d(axes), results):
        keys = [(k, label) for k, label in bars if k in t]
        ax.bar(range(len(keys)), [t[k] * 1e3 for k, _ in keys],
               color=["C0", "C0", "C1", "C2", "C3", "C4", "C7"][:len(keys)])
        ax.set_xticks(range(len(keys)))
        ax.set_xticklabels([label for _, label in keys], rotation=40, ha="right", fontsize=8)
        ax.set_yscale("log")
        ax.set_ylabel("ms per new-values solve")
        ax.set_title(f"{name}\nn = {n}, auto = {chosen}", fontsize=9)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--small", action="store_true", help="small matrices, for a quick check")
    args = parser.parse_args()
    results = [run_family(name, problem, with_klu, args.repeats)
               for name, problem, with_klu in families(args.small)]
    rows = []
    for name, n, nnz, chosen, t in results:
        rows.append((name, n, chosen, cell(t, "raw klu factor"), cell(t, "raw klu refactor"),
                     cell(t, "klu"), cell(t, "raw umfpack"), cell(t, "umfpack"), cell(t, "auto"),
                     cell(t, "splu"), f"{t['repeated'] * 1e3:.2f}",
                     ratio(t["klu"], t["raw klu refactor"]) if "klu" in t else "-",
                     ratio(t["umfpack"], t["raw umfpack"]), ratio(t["splu"], t["auto"]),
                     ratio(t["splu"], t["repeated"])))
    table("New values on every call, ms (medians, contenders interleaved)",
          ("matrix", "n", "auto", "raw KLU", "raw refactor", "morvane KLU", "raw UMFPACK",
           "morvane UMFPACK", "morvane auto", "splu+solve", "repeated", "KLU/raw refactor",
           "UMFPACK/raw", "splu/auto", "splu/repeated"), rows)
    plot(results, PLOT)
    print(f"\nplot written to {PLOT}")


if __name__ == "__main__":
    main()
