"""What MUMPS's settings cost on a KKT family, new values on every call:
raw MUMPS (bench/raw/raw_mumps.c) with morvane's settings and with one
setting changed at a time (the ordering ICNTL(7), the ordering's use of the
KKT structure ICNTL(12), the scaling ICNTL(8), the null-pivot detection
ICNTL(24) and determinant ICNTL(33) morvane asks for, one BLAS thread), beside
morvane.ldl_solve and morvane.lu_solve(method="auto") on the same matrix.

    PYTHONPATH=python python bench/bench_mumps_settings.py [--family mpc] [--small]

All contenders take turns in every repeat (medians of one run); "vs lu
auto" is lu_solve auto's time over the contender's (above 1: faster than
lu_solve auto), "vs morvane's" raw MUMPS with morvane's settings over the
contender's. The analysis columns come from each harness's first
factorization: the ordering MUMPS used (INFOG(7)), its delayed pivots
(INFOG(13)), the flops (RINFOG(3)) and the factor's megabytes (INFOG(22)).
Writes bench/results/mumps_settings_<family>.txt.
"""

import argparse
import contextlib
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402

import morvane  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kkt_matrices  # noqa: E402
import lu_matrices  # noqa: E402
from raw_mumps import RawMumps  # noqa: E402
from timing import interleaved, once, ratio, table  # noqa: E402

FAMILIES = {
    "mpc": ("MPC KKT", lambda small: kkt_matrices.mpc_kkt(800 if small else 3600)),
    "grid": ("grid QP KKT", lambda small: kkt_matrices.grid_kkt(120 if small else 258)),
    "stokes": ("2-D Stokes (MAC)", lambda small: kkt_matrices.stokes_mac(90 if small else 183)),
}

# name -> (ICNTL(7), further K=V settings, BLAS threads or None for the default).
SETTINGS = {
    "morvane's (auto ordering)": (7, (), None),
    "AMD": (0, (), None),
    "AMF": (2, (), None),
    "SCOTCH": (3, (), None),
    "PORD": (4, (), None),
    "QAMD": (6, (), None),
    "compressed ordering ICNTL(12)=2": (7, ("12=2",), None),
    "no scaling ICNTL(8)=0": (7, ("8=0",), None),
    "no null-pivot detection ICNTL(24)=0": (7, ("24=0",), None),
    "no determinant ICNTL(33)=0": (7, ("33=0",), None),
    "one BLAS thread": (7, (), 1),
}


@contextlib.contextmanager
def blas_threads(count):
    """OPENBLAS_NUM_THREADS for a child started inside."""
    saved = os.environ.get("OPENBLAS_NUM_THREADS")
    if count is not None:
        os.environ["OPENBLAS_NUM_THREADS"] = str(count)
    try:
        yield
    finally:
        if count is not None:
            if saved is None:
                del os.environ["OPENBLAS_NUM_THREADS"]
            else:
                os.environ["OPENBLAS_NUM_THREADS"] = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--family", choices=FAMILIES, default="mpc")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    title, make = FAMILIES[args.family]
    rows, cols, vals, n = make(args.small)
    rows, cols, vals = lu_matrices.column_order(rows, cols, vals, n)
    ur, uc, uv, _ = kkt_matrices.upper(rows, cols, vals, n)
    b = jax.device_put(np.ones(n))
    solves, sets = {}, {}
    for k, name in enumerate(["ldl_solve", "lu_solve auto"]):
        if name == "ldl_solve":
            r, c, v = lu_matrices.own_pattern(ur, uc, uv, k)
            solve = lambda v, b, r=r, c=c: morvane.ldl_solve(morvane.COO(r, c, v, n), b)  # noqa: E731
        else:
            r, c, v = lu_matrices.own_pattern(rows, cols, vals, k)
            solve = lambda v, b, r=r, c=c: morvane.lu_solve(morvane.COO(r, c, v, n), b)  # noqa: E731
        solves[name] = jax.jit(solve)
        sets[name] = [jax.device_put(v * (1.0 + 1e-3 * (i + 1))) for i in range(args.repeats + 2)]
        for v in sets[name][:2]:  # compile and analyse, off the clock
            jax.block_until_ready(solves[name](v, b))
    load_before = os.getloadavg()[0]
    with contextlib.ExitStack() as stack:
        raws = {}
        for name, (ordering, settings, threads) in SETTINGS.items():
            with blas_threads(threads):
                raws[name] = stack.enter_context(RawMumps(ur, uc, uv, n, ordering, settings))
        contenders = {name: (lambda r, raw=raw: raw.seconds("factor_solve"))
                      for name, raw in raws.items()}
        for name in solves:
            contenders[name] = lambda r, name=name: once(solves[name], sets[name][2 + r], b)
        t = interleaved(contenders, args.repeats)
        infos = {name: raw.info for name, raw in raws.items()}
    load = f"{load_before:.1f}-{os.getloadavg()[0]:.1f}"
    base = "morvane's (auto ordering)"
    out = []
    for name in list(SETTINGS) + list(solves):
        info = infos.get(name, {})
        out.append((name, f"{t[name] * 1e3:.1f}", ratio(t["lu_solve auto"], t[name]),
                    ratio(t[base], t[name]) if name in SETTINGS else "-",
                    info.get("ordering", "-"), info.get("delayed_pivots", "-"),
                    f"{info['flops']:.3g}" if "flops" in info else "-",
                    info.get("factor_megabytes", "-"),
                    f"{info['analysis_seconds']:.2f}" if "analysis_seconds" in info else "-"))
    header = ("contender", "ms", "vs lu auto", "vs morvane's", "ordering", "delayed",
              "flops", "factor MB", "analysis s")
    heading = f"{title}, n = {n}, new values on every call (load {load})"
    table(heading, header, out)
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    path = os.path.join(HERE, "results", f"mumps_settings_{args.family}.txt")
    with open(path, "w") as f:
        widths = [max(len(str(r[i])) for r in [header, *out]) for i in range(len(header))]
        f.write(heading + "\n")
        f.write("  ".join(str(h).rjust(w) for h, w in zip(header, widths)) + "\n")
        for r in out:
            f.write("  ".join(str(c).rjust(w) for c, w in zip(r, widths)) + "\n")
    print(f"\nwritten to {path}")


if __name__ == "__main__":
    main()
