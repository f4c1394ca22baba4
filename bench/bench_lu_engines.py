"""General sparse systems with new values on every call: morvane's KLU
(refactorization) and UMFPACK engines and method="auto" beside the raw
libraries (bench/raw/raw_lu.c) and SciPy's splu, per matrix family.

    PYTHONPATH=build/<dir>:python python bench/bench_lu_engines.py [--repeats N] [--small]

All contenders take turns in every repeat (medians of one run); the load
average of the machine is printed beside every family. morvane calls are a
jitted morvane.lu_solve with operands on the device; "new" changes the
values on every call (its cache then refactors in place), "repeated" solves
with values it has cached. Each morvane contender has a pattern of its own,
so that none replaces another's cached factorizations: the KLU one gets the
entries in compressed-column order, as the raw harness hands them to KLU
(values then need no permutation), the others the same entries starting
further along that order. Slow contenders run in fewer repeats, and SciPy
runs in a child process that is given up after SCIPY_LIMIT seconds. Ratios
above 1 favour morvane. Writes bench/results/lu_engines.png.
"""

import argparse
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402

import morvane  # noqa: E402
import morvane_cpp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kkt_matrices  # noqa: E402
import lu_matrices  # noqa: E402
from raw_lu import RawLU  # noqa: E402
from scipy_lu import SciPyLU  # noqa: E402
from timing import every, interleaved, once, ratio, table  # noqa: E402

PLOT = os.path.join(HERE, "results", "lu_engines.png")
SCIPY_LIMIT = 60.0
# A contender whose first call takes longer than this runs every other repeat.
SLOW = 2.0


def families(small):
    """(name, matrix, KLU contenders): "all" runs morvane's KLU and the raw
    harness's, "morvane" only morvane's, "none" neither. The raw harness
    orders for the diagonal (AMD), as morvane does unless the diagonal is
    weak: on the KKT and Stokes matrices morvane's KLU takes COLAMD instead,
    and the raw one, minutes per factorization at full size, is no
    reference for it."""
    if small:
        return [("RC ladder", lu_matrices.circuit(20_000), "all"),
                ("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(100), "all"),
                ("3-D convection-diffusion", lu_matrices.convection_diffusion_3d(16), "all"),
                ("grid QP KKT", kkt_matrices.grid_kkt(120), "all"),
                ("MPC KKT", kkt_matrices.mpc_kkt(800), "all"),
                ("2-D Stokes (MAC)", kkt_matrices.stokes_mac(90), "all")]
    # KLU on the 3-D mesh takes minutes per factorization: left out there.
    return [("RC ladder", lu_matrices.circuit(100_000), "all"),
            ("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(316), "all"),
            ("3-D convection-diffusion", lu_matrices.convection_diffusion_3d(40), "none"),
            ("grid QP KKT", kkt_matrices.grid_kkt(258), "morvane"),
            ("MPC KKT", kkt_matrices.mpc_kkt(3600), "all"),
            ("2-D Stokes (MAC)", kkt_matrices.stokes_mac(183), "morvane")]


def load():
    return f"{os.getloadavg()[0]:.1f}"


def paced(run):
    """`run` as a contender; if its first call is slower than SLOW, it then
    sits out every other repeat."""
    step = [1]

    def contender(r):
        if r % step[0]:
            return None
        t = run(r)
        if r == 0 and t > SLOW:
            step[0] = 2
        return t

    return contender


def run_family(name, problem, klu, repeats):
    n = problem[3]
    rows, cols, vals = lu_matrices.column_order(*problem)
    b = np.ones(n)
    bd = jax.device_put(b)
    methods = ["auto", "umfpack"] if klu == "none" else ["klu", "auto", "umfpack"]
    solve, sets = {}, {}
    for k, m in enumerate(methods + ["repeated"]):
        r, c, v = lu_matrices.own_pattern(rows, cols, vals, k)
        sets[m] = [jax.device_put(v * (1.0 + 1e-3 * (i + 1))) for i in range(repeats + 3)]
        solve[m] = jax.jit(lambda v, b, r=r, c=c, m=m: morvane.lu_solve(
            morvane.COO(r, c, v, n), b, method="auto" if m == "repeated" else m))
        for v in sets[m][:3]:  # compile and fill the cache, off the clock
            jax.block_until_ready(solve[m](v, bd))
    load_before = load()
    with RawLU(rows, cols, vals, n) as raw, SciPyLU(rows, cols, vals, n, SCIPY_LIMIT) as scipy:
        contenders = {
            "raw umfpack": paced(lambda r: raw.seconds("umfpack_factor_solve")),
            "splu": paced(lambda r: scipy.seconds()),
            "repeated": lambda r: once(solve["repeated"], sets["repeated"][2], bd),
        }
        if klu == "all":
            contenders["raw klu factor"] = paced(lambda r: raw.seconds("klu_factor_solve"))
            contenders["raw klu refactor"] = paced(lambda r: raw.seconds("klu_refactor_solve"))
        for m in methods:
            contenders[m] = paced(lambda r, m=m: once(solve[m], sets[m][3 + r], bd))
        t = interleaved(contenders, repeats)
        scipy_note = scipy.gave_up
    chosen = morvane_cpp._ext.lu_analysis(rows, cols, n)["auto"]
    return dict(name=name, n=n, nnz=rows.size, chosen=chosen, t=t, scipy=scipy_note,
                load=f"{load_before}-{load()}")


def cell(t, key, digits=1):
    return f"{t[key] * 1e3:.{digits}f}" if key in t else "-"


def ratio_cell(t, a, b):
    return ratio(t[a], t[b]) if a in t and b in t else "-"


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bars = [("raw klu factor", "KLU factor (raw)", "C0"), ("raw klu refactor", "KLU refactor (raw)", "C9"),
            ("klu", "morvane, KLU", "C1"), ("raw umfpack", "UMFPACK (raw)", "C2"),
            ("umfpack", "morvane, UMFPACK", "C3"), ("auto", "morvane, auto", "C4"),
            ("splu", "SciPy splu", "C7")]
    fig, axes = plt.subplots(1, len(results), figsize=(5 * len(results), 4.2))
    for ax, res in zip(np.atleast_1d(axes), results):
        t = dict(res["t"])
        limited = "splu" not in t and res["scipy"] and res["scipy"].startswith(">")
        if limited:
            t["splu"] = SCIPY_LIMIT
        keys = [(k, label, color) for k, label, color in bars if k in t]
        heights = [t[k] * 1e3 for k, _, _ in keys]
        drawn = ax.bar(range(len(keys)), heights, color=[c for _, _, c in keys])
        if limited:
            drawn[-1].set_hatch("//")
            drawn[-1].set_alpha(0.5)
            ax.annotate(f"> {SCIPY_LIMIT:.0f} s\n(stopped)", (len(keys) - 1, heights[-1]),
                        ha="center", va="bottom", fontsize=7)
        ax.set_xticks(range(len(keys)))
        ax.set_xticklabels([label for _, label, _ in keys], rotation=40, ha="right", fontsize=8)
        ax.set_yscale("log")
        ax.set_ylabel("ms per new-values solve")
        ax.set_title(f"{res['name']}\nn = {res['n']}, auto = {res['chosen']}", fontsize=9)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--small", action="store_true", help="small matrices, for a quick check")
    args = parser.parse_args()
    results = []
    for name, problem, klu in families(args.small):
        results.append(run_family(name, problem, klu, args.repeats))
        print(f"{name}: done (load {results[-1]['load']})", flush=True)
    rows = []
    for res in results:
        t = res["t"]
        splu = cell(t, "splu") if "splu" in t else (res["scipy"] or "-")
        rows.append((res["name"], res["n"], res["chosen"], res["load"], cell(t, "raw klu factor"),
                     cell(t, "raw klu refactor"), cell(t, "klu"), cell(t, "raw umfpack"),
                     cell(t, "umfpack"), cell(t, "auto"), splu, cell(t, "repeated", 2),
                     ratio_cell(t, "klu", "raw klu refactor"), ratio_cell(t, "umfpack", "raw umfpack"),
                     ratio_cell(t, "splu", "auto"), ratio_cell(t, "splu", "repeated")))
    table("New values on every call, ms (medians, contenders interleaved)",
          ("matrix", "n", "auto", "load", "raw KLU", "raw refactor", "morvane KLU", "raw UMFPACK",
           "morvane UMFPACK", "morvane auto", "splu+solve", "repeated", "KLU/raw refactor",
           "UMFPACK/raw", "splu/auto", "splu/repeated"), rows)
    plot(results, PLOT)
    print(f"\nplot written to {PLOT}")


if __name__ == "__main__":
    main()
