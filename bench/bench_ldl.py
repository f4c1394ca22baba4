"""Symmetric indefinite KKT and saddle-point systems with new values on
every call: morvane.ldl_solve (MUMPS LDL^T) beside raw MUMPS with the same
settings (bench/raw/raw_mumps.c), morvane.lu_solve(method="auto") and
SciPy's splu + solve, per matrix family of bench/kkt_matrices.py, with the
relative residual of each and the memory a held factorization takes.

    PYTHONPATH=python python bench/bench_ldl.py [--repeats N] [--small]

All contenders take turns in every repeat (medians of one run); the load
average is printed beside every family. morvane calls are jitted with
operands on the device, each on a pattern of its own; ldl_solve reads the
upper triangle, lu_solve and splu the whole matrix. Ratios above 1 favour
ldl_solve. "factor MB" is the growth of the process's resident set while
one factor token of each kind is held (MUMPS's own count, INFOG(22), for the
raw harness). Writes bench/results/ldl.txt.
"""

import argparse
import ctypes
import gc
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import morvane  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kkt_matrices  # noqa: E402
import lu_matrices  # noqa: E402
from raw_mumps import RawMumps  # noqa: E402
from scipy_lu import SciPyLU  # noqa: E402
from timing import interleaved, once, ratio  # noqa: E402

RESULTS = os.path.join(HERE, "results", "ldl.txt")
SCIPY_LIMIT = 60.0
_libc = ctypes.CDLL("libc.so.6")


def families(small):
    if small:
        return [("grid QP KKT", kkt_matrices.grid_kkt(120)),
                ("MPC KKT", kkt_matrices.mpc_kkt(800)),
                ("2-D Stokes (MAC)", kkt_matrices.stokes_mac(90))]
    return [("grid QP KKT", kkt_matrices.grid_kkt(258)),
            ("MPC KKT", kkt_matrices.mpc_kkt(3600)),
            ("2-D Stokes (MAC)", kkt_matrices.stokes_mac(183))]


def rss_mb():
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def residual(r, c, v, n, x, b):
    A = sp.coo_matrix((v, (r, c)), shape=(n, n)).tocsr()
    return float(np.linalg.norm(A @ np.asarray(x) - b) / np.linalg.norm(b))


def held_factor_mb(make):
    """Resident growth while the factor `make(1.5)` returns is held, on a
    pattern analysed afresh (the caches cleared, the call compiled
    beforehand): the factor, its workspace and the pattern's analysis."""
    jax.block_until_ready(make(1.25).token)
    morvane.clear_cache()
    before = rss_mb()
    F = make(1.5)
    jax.block_until_ready(F.token)
    grown = rss_mb() - before
    del F
    morvane.clear_cache()
    return grown


def run_family(name, problem, repeats):
    rows, cols, vals, n = problem
    rows, cols, vals = lu_matrices.column_order(rows, cols, vals, n)
    ur, uc, uv, _ = kkt_matrices.upper(rows, cols, vals, n)
    b = np.ones(n)
    bd = jax.device_put(b)
    scale = lambda v, i: v * (1.0 + 1e-3 * (i + 1))  # noqa: E731
    ldl_solve = jax.jit(lambda v, b: morvane.ldl_solve(morvane.COO(ur, uc, v, n), b))
    lr, lc, lv = lu_matrices.own_pattern(rows, cols, vals, 1)
    lu_solve = jax.jit(lambda v, b: morvane.lu_solve(morvane.COO(lr, lc, v, n), b))
    ldl_sets = [jax.device_put(scale(uv, i)) for i in range(repeats + 3)]
    lu_sets = [jax.device_put(scale(lv, i)) for i in range(repeats + 3)]
    for i in range(3):  # compile, analyse and fill the caches, off the clock
        jax.block_until_ready((ldl_solve(ldl_sets[i], bd), lu_solve(lu_sets[i], bd)))
    res = {}
    sym = sp.coo_matrix((uv, (ur, uc)), shape=(n, n))
    sym = (sym + sp.triu(sym, 1).T).tocsr()
    res["ldl_solve"] = float(np.linalg.norm(sym @ np.asarray(ldl_solve(jax.device_put(uv), bd)) - b)
                             / np.linalg.norm(b))
    res["lu auto"] = residual(lr, lc, lv, n, lu_solve(jax.device_put(lv), bd), b)
    A = sp.coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsc()
    res["splu"] = residual(rows, cols, vals, n, spla.splu(A).solve(b), b)
    memory = {"ldl_factor": held_factor_mb(lambda s: morvane.ldl_factor(morvane.COO(ur, uc, uv * s, n))),
              "lu_factor": held_factor_mb(lambda s: morvane.lu_factor(morvane.COO(lr, lc, lv * s, n)))}
    for i in range(3):  # the caches again, off the clock
        jax.block_until_ready((ldl_solve(ldl_sets[i], bd), lu_solve(lu_sets[i], bd)))
    load_before = f"{os.getloadavg()[0]:.1f}"
    with RawMumps(ur, uc, uv, n) as raw, SciPyLU(rows, cols, vals, n, SCIPY_LIMIT) as scipy:
        raw.seconds("factor_solve")
        t = interleaved({
            "raw mumps": lambda r: raw.seconds("factor_solve"),
            "ldl_solve": lambda r: once(ldl_solve, ldl_sets[3 + r], bd),
            "lu auto": lambda r: once(lu_solve, lu_sets[3 + r], bd),
            "splu": lambda r: scipy.seconds(),
        }, repeats)
        memory["raw mumps"] = raw.info["factor_megabytes"]
        info = raw.info
    return dict(name=name, n=n, nnz=uv.size, t=t, res=res, memory=memory, info=info,
                load=f"{load_before}-{os.getloadavg()[0]:.1f}")


def report(results):
    lines = ["| family | n | upper nnz | raw MUMPS ms | ldl_solve ms | lu_solve auto ms | "
             "splu ms | ldl / raw | lu auto / ldl | splu / ldl | residual ldl, lu auto, splu | "
             "factor MB ldl, lu, raw | load |",
             "|" + "---|" * 13]
    for r in results:
        t, res, mem = r["t"], r["res"], r["memory"]
        cell = lambda k: f"{t[k] * 1e3:.0f}" if k in t else "-"  # noqa: E731
        rat = lambda a, b: ratio(t[a], t[b]).strip() if a in t and b in t else "-"  # noqa: E731
        lines.append(
            f"| {r['name']} | {r['n']} | {r['nnz']} | {cell('raw mumps')} | {cell('ldl_solve')} | "
            f"{cell('lu auto')} | {cell('splu')} | {rat('ldl_solve', 'raw mumps')} | "
            f"{rat('lu auto', 'ldl_solve')} | {rat('splu', 'ldl_solve')} | "
            f"{res['ldl_solve']:.1e}, {res['lu auto']:.1e}, {res['splu']:.1e} | "
            f"{mem['ldl_factor']:.0f}, {mem['lu_factor']:.0f}, {mem['raw mumps']} | {r['load']} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    results = []
    for name, problem in families(args.small):
        results.append(run_family(name, problem, args.repeats))
        print(f"{name}: done", flush=True)
    text = report(results)
    print(text)
    if not args.small:
        os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
        with open(RESULTS, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
