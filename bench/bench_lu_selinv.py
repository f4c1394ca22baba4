"""The LU selected inverse and the gradient of lu_logabsdet beside the
factorization of the same engine, and beside what a user could do without
them.

1. On the RC ladder (n = 10^5, KLU) and the 2-D convection-diffusion matrix
   (n near 10^5, UMFPACK), in one run with the contenders taking turns
   (`timing.interleaved`): the raw library's factorization (+ solve,
   bench/raw/raw_lu.c, new values each time; KLU both klu_factor and
   klu_refactor), morvane's factorization (lu_slogdet with new values),
   lu_selinv of values already factored (the inverse alone), lu_selinv with
   new values (factorization + inverse), a value-and-gradient step of
   lu_logabsdet with new values, and SciPy's splu + solve. Targets: the
   inverse within 3x the factorization, the gradient step within 4x.
2. The alternatives at n = 10^3, 10^4, 10^5 on both families: lu_selinv
   (new values), n solves with a held factor (A^-1 column by column, in
   blocks of right-hand sides, then the entries read out) and NumPy's dense
   inverse. A contender past its time limit is extrapolated from the part
   it finished (marked "est."); the dense inverse is not tried where its
   two n x n arrays would not fit in memory.

    PYTHONPATH=build/<dir>:python python bench/bench_lu_selinv.py [--small]

Writes bench/results/lu_selinv.txt (the tables as printed).
"""

import argparse
import contextlib
import io
import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import morvane  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lu_matrices  # noqa: E402
from raw_lu import RawLU  # noqa: E402
from scipy_lu import SciPyLU  # noqa: E402
from timing import every, interleaved, once, ratio, table  # noqa: E402

RESULTS = os.path.join(HERE, "results", "lu_selinv.txt")
SCIPY_LIMIT = 60.0
ALTERNATIVE_LIMIT = 60.0   # seconds a contender of the second table may run
MEMORY_BYTES = 24 * 2**30  # the machine's memory


def load():
    return f"{os.getloadavg()[0]:.1f}"


def families(small):
    if small:
        return [("RC ladder", lu_matrices.circuit(20_000), "klu"),
                ("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(100), "umfpack")]
    return [("RC ladder", lu_matrices.circuit(100_000), "klu"),
            ("2-D convection-diffusion", lu_matrices.convection_diffusion_2d(316), "umfpack")]


def engine_run(name, problem, method, repeats):
    rows, cols, vals, n = problem
    fns, sets = {}, {}
    kinds = ["factor", "selinv held", "selinv new", "value+grad"]
    for k, kind in enumerate(kinds):
        r, c, v = lu_matrices.own_pattern(rows, cols, vals, k)
        sets[kind] = [jax.device_put(v * (1.0 + 1e-3 * (i + 1))) for i in range(repeats + 3)]
        M = lambda v, r=r, c=c: morvane.COO(r, c, v, n)  # noqa: E731
        if kind == "factor":
            fns[kind] = jax.jit(lambda v, M=M: morvane.lu_slogdet(M(v), method=method))
        elif kind.startswith("selinv"):
            fns[kind] = jax.jit(lambda v, M=M: morvane.lu_selinv(M(v), method=method))
        else:
            fns[kind] = jax.jit(jax.value_and_grad(
                lambda v, M=M: morvane.lu_logabsdet(M(v), method=method)))
        for v in sets[kind][:3]:  # compile, build the plans, fill the caches
            jax.block_until_ready(fns[kind](v))
    raw_op = "umfpack_factor_solve" if method == "umfpack" else "klu_factor_solve"
    load_before = load()
    with RawLU(rows, cols, vals, n) as raw, SciPyLU(rows, cols, vals, n, SCIPY_LIMIT) as scipy:
        contenders = {
            "raw factor": lambda r: raw.seconds(raw_op),
            "factor": lambda r: once(fns["factor"], sets["factor"][3 + r]),
            "selinv held": lambda r: once(fns["selinv held"], sets["selinv held"][2]),
            "selinv new": lambda r: once(fns["selinv new"], sets["selinv new"][3 + r]),
            "value+grad": lambda r: once(fns["value+grad"], sets["value+grad"][3 + r]),
            "splu": every(2, lambda r: scipy.seconds()),
        }
        if method == "klu":
            contenders["raw refactor"] = lambda r: raw.seconds("klu_refactor_solve")
        t = interleaved(contenders, repeats)
        t["scipy note"] = scipy.gave_up
    t["load"] = f"{load_before}-{load()}"
    return t


def ms_cell(t, key):
    return f"{t[key] * 1e3:.1f}" if key in t else "-"


def engine_table(results):
    rows = []
    for name, n, method, t in results:
        splu = ms_cell(t, "splu") if "splu" in t else (t["scipy note"] or "-")
        rows.append((name, n, method, t["load"], ms_cell(t, "raw factor"), ms_cell(t, "raw refactor"),
                     ms_cell(t, "factor"), ms_cell(t, "selinv held"), ms_cell(t, "selinv new"),
                     ms_cell(t, "value+grad"), splu,
                     ratio(t["selinv held"], t["factor"]), ratio(t["value+grad"], t["factor"]),
                     ratio(t["selinv held"], t["raw factor"]), ratio(t["value+grad"], t["raw factor"])))
    table("Selected inverse and gradient step beside the factorization, ms (medians, "
          "contenders interleaved; new values on every call but 'selinv held')",
          ("matrix", "n", "engine", "load", "raw factor", "raw refactor", "morvane factor",
           "selinv held", "selinv new", "value+grad", "splu+solve", "held/factor",
           "grad/factor", "held/raw", "grad/raw"), rows)


def n_solves(rows, cols, vals, n, limit):
    """Seconds for A^-1 at the entries through n solves with a held factor,
    in blocks of right-hand sides; (seconds, estimated)."""
    F = morvane.lu_factor(morvane.COO(rows, cols, vals, n))
    block = max(1, min(n, int(2**26 // (8 * n))))  # about 64 MB of right-hand sides
    solve = jax.jit(lambda F, B: F.solve(B))
    jax.block_until_ready(solve(F, jnp.eye(n, block)))
    t0 = time.perf_counter()
    done = 0
    out = np.empty(rows.size)
    while done < n:
        k = min(block, n - done)
        B = np.zeros((n, block))  # one shape: the last block is padded
        B[done + np.arange(k), np.arange(k)] = 1.0
        X = np.asarray(solve(F, B))
        # Column c of A^-1 holds (A^-1)(c', c); the entry (r, c) needs (c, r).
        picked = (rows >= done) & (rows < done + k)
        out[picked] = X[cols[picked], rows[picked] - done]
        done += k
        elapsed = time.perf_counter() - t0
        if elapsed > limit and done < n:
            return elapsed * n / done, True
    return time.perf_counter() - t0, False


def dense_inverse(rows, cols, vals, n, limit):
    """Seconds for NumPy's dense inverse, or None where it cannot fit."""
    if 3 * 8 * n * n > MEMORY_BYTES:
        return None, False
    D = np.zeros((n, n))
    np.add.at(D, (rows, cols), vals)
    t0 = time.perf_counter()
    np.linalg.inv(D)
    return time.perf_counter() - t0, False


def alternatives(small):
    sizes = {"RC ladder": [1_000, 10_000] + ([] if small else [100_000]),
             "2-D convection-diffusion": [32, 100] + ([] if small else [316])}
    rows_out = []
    for name, sides in sizes.items():
        for side in sides:
            if name == "RC ladder":
                r, c, v, n = lu_matrices.circuit(side)
            else:
                r, c, v, n = lu_matrices.convection_diffusion_2d(side)
            selinv = jax.jit(lambda v, r=r, c=c, n=n: morvane.lu_selinv(morvane.COO(r, c, v, n)))
            jax.block_until_ready(selinv(v))
            t_sel = np.median([once(selinv, v * (1 + 1e-3 * (k + 1))) for k in range(3)])
            t_solves, est_solves = n_solves(r, c, v, n, ALTERNATIVE_LIMIT)
            t_dense, _ = dense_inverse(r, c, v, n, ALTERNATIVE_LIMIT)
            dense_cell = (f"{t_dense:.2f}" if t_dense is not None
                          else f"impossible ({2 * 8 * n * n / 2**30:.0f} GB)")
            rows_out.append((name, n, f"{t_sel:.4f}",
                             f"{t_solves:.2f}{' est.' if est_solves else ''}", dense_cell,
                             f"{t_solves / t_sel:.0f}x",
                             f"{t_dense / t_sel:.0f}x" if t_dense is not None else "-"))
            print(f"{name} n={n}: done (load {load()})", flush=True)
    table("The alternatives, seconds for A^-1 at every entry of A (new values; 'est.': "
          f"extrapolated past {ALTERNATIVE_LIMIT:.0f} s)",
          ("matrix", "n", "lu_selinv", "n solves with the factor", "dense inverse (NumPy)",
           "solves/selinv", "dense/selinv"), rows_out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--small", action="store_true", help="small matrices, for a quick check")
    args = parser.parse_args()
    captured = io.StringIO()

    class Tee(io.TextIOBase):
        def write(self, s):
            sys.__stdout__.write(s)
            captured.write(s)
            return len(s)

        def flush(self):
            sys.__stdout__.flush()

    with contextlib.redirect_stdout(Tee()):
        results = []
        for name, problem, method in families(args.small):
            results.append((name, problem[3], method, engine_run(name, problem, method, args.repeats)))
            print(f"{name}: done (load {results[-1][3]['load']})", flush=True)
        engine_table(results)
        alternatives(args.small)
    if not args.small:
        os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
        with open(RESULTS, "w") as f:
            f.write(captured.getvalue())
        print(f"\nresults written to {RESULTS}")


if __name__ == "__main__":
    main()
