"""Memory checks, one per process (python memory_checks.py NAME): each
measures the resident set size around a workload and prints its figures
and verdict as one protocol line. Before each reading the garbage
collector runs and glibc returns free pages (malloc_trim), so that RSS
shows what is held rather than what the allocator keeps for reuse."""

import ctypes
import gc
import json
import os
import sys

import jax
import numpy as np

import probe_jax  # noqa: F401  (float64 JAX, handlers registered)
import morvane
import morvane_cpp
from supervisor import PROTOCOL

import f64_calls  # noqa: E402  (from the tests folder, which probe_jax puts on the path)

_libc = ctypes.CDLL("libc.so.6")


def rss_mb() -> float:
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def grid(m, unsymmetric=False, shift=0.0):
    """The 5-point operator on an m x m grid: Laplacian (upper triangle) or,
    unsymmetric, with convection (all entries). Returns (rows, cols, values, n)."""
    n = m * m
    idx = np.arange(n).reshape(m, m)
    pairs = [(idx[:, :-1].ravel(), idx[:, 1:].ravel()), (idx[:-1, :].ravel(), idx[1:, :].ravel())]
    rows, cols, vals = [np.arange(n)], [np.arange(n)], [np.full(n, 4.0 + shift)]
    for a, b in pairs:
        rows.append(a), cols.append(b), vals.append(np.full(a.size, -1.0))
        if unsymmetric:
            rows.append(b), cols.append(a), vals.append(np.full(a.size, -0.5))
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals), n)


def cached_calls(total=100_000, warm=10_000, limit_mb=4.0):
    """The same patterns and values, call after call: nothing may grow. The
    public API on float64 and complex64 values, and the float64 custom
    calls with their int64[2] tokens."""
    r, c, v, n = grid(12, shift=0.5)
    A = morvane.COO(r, c, v, n)
    ru, cu, vu, _ = grid(12, unsymmetric=True)
    L = morvane.COO(ru, cu, vu, n)
    Ac = morvane.COO(r, c, (v * (1 + 0.1j * (r < c))).astype(np.complex64), n)
    Lc = morvane.COO(ru, cu, (vu * (1 + 0.1j)).astype(np.complex64), n)
    b, bc = np.ones(n), np.ones(n, np.complex64)
    F, LF = morvane.factor(A), morvane.lu_factor(L)
    lu_grad = jax.jit(jax.grad(lambda w: morvane.lu_logabsdet(morvane.COO(ru, cu, w, n))))
    factor_grad = jax.jit(jax.grad(lambda f: f.logabsdet(), allow_int=True))
    token, lu_token = f64_calls.factor(r, c, v, n), f64_calls.lu_factor(ru, cu, vu, n)
    # Symmetric indefinite (a negative shift) for MUMPS.
    S = morvane.COO(r, c, np.where(r == c, v - 4.25, v), n)
    DF = morvane.ldl_factor(S)
    calls = [lambda: morvane.ldl_solve(S, b), lambda: morvane.inertia(S), lambda: DF.solve(b),
             lambda: morvane.solve(A, b), lambda: morvane.logdet(A),
             lambda: morvane.lu_solve(L, b), lambda: morvane.lu_logabsdet(L),
             lambda: F.solve(b), lambda: LF.logabsdet(),
             lambda: morvane.solve(Ac, bc), lambda: morvane.lu_solve(Lc, bc),
             lambda: f64_calls.solve(r, c, v, b), lambda: f64_calls.lu_solve(ru, cu, vu, b),
             lambda: f64_calls.solve_factor(token, b), lambda: f64_calls.lu_logdet_factor(lu_token),
             lambda: morvane.lu_selinv(L), lambda: morvane.lu_selinv(Lc), lambda: lu_grad(vu),
             lambda: factor_grad(LF)]
    count0 = None
    for k in range(total):
        out = calls[k % len(calls)]()
        if k == warm:
            jax.block_until_ready(out)
            before, count0 = rss_mb(), morvane.factorization_count()
    jax.block_until_ready(out)
    after = rss_mb()
    grown = after - before
    refactored = morvane.factorization_count() - count0
    ok = grown <= limit_mb and refactored == 0
    return ok, {"calls": total, "rss_before_mb": before, "rss_after_mb": after,
                "grown_mb": grown, "limit_mb": limit_mb, "new_factorizations": refactored}


def build_clear_cycles(cycles=1000, warm=100, limit_mb=2.0):
    """Patterns, factors and tokens (of both layers, real and complex) built
    and cleared again and again."""
    r, c, v, n = grid(20, shift=0.5)
    ru, cu, vu, _ = grid(20, unsymmetric=True)
    A, L, b = morvane.COO(r, c, v, n), morvane.COO(ru, cu, vu, n), np.ones(n)
    Ac = morvane.COO(r, c, v * (1 + 0.1j * (r < c)), n)
    Lc = morvane.COO(ru, cu, (vu * (1 + 0.1j)).astype(np.complex64), n)
    before = None
    for k in range(cycles):
        morvane.logdet(A)
        morvane.factor(morvane.COO(r, c, 2 * v, n)).solve(b)
        morvane.factor(Ac).solve(b)
        morvane.lu_solve(L, b)
        morvane.lu_factor(Lc).solve(b)
        f64_calls.solve_factor(f64_calls.factor(r, c, 3 * v, n), b)
        f64_calls.lu_solve_factor(f64_calls.lu_factor(ru, cu, 2 * vu, n), b)
        jax.block_until_ready(morvane.lu_factor(L).logabsdet())
        morvane.ldl_solve(morvane.COO(r, c, np.where(r == c, v - 4.25, v), n), b)
        jax.block_until_ready(morvane.ldl_factor(morvane.COO(r, c, -v, n)).solve(b))
        morvane.clear_cache()
        if k == warm:
            before = rss_mb()
    after = rss_mb()
    return after - before <= limit_mb, {"cycles": cycles, "rss_before_mb": before,
                                        "rss_after_mb": after, "grown_mb": after - before,
                                        "limit_mb": limit_mb}


def _lu_values(vu, k):
    """Value set k on one pattern: every value scaled a little differently."""
    return vu * (1.0 + 1e-3 * np.cos(np.arange(vu.size) + 7.0 * k))


def _plateau(solve, capacity, value_sets, margin_mb):
    """Runs solve(k) for value sets k = 0, 1, ...: what the first call takes,
    what one more factorization takes, and whether everything held stays
    within `capacity` factorizations (plus one in flight)."""
    base = rss_mb()
    jax.block_until_ready(solve(0))
    one = rss_mb()
    jax.block_until_ready(solve(1))
    factor_mb = rss_mb() - one
    for k in range(2, value_sets):
        jax.block_until_ready(solve(k))
    after = rss_mb()
    bound = one - base + (capacity + 1) * factor_mb + margin_mb
    ok = factor_mb > 1.0 and after - base <= bound
    return ok, {"capacity": capacity, "value_sets": value_sets, "factor_mb": factor_mb,
                "first_call_mb": one - base, "held_mb": after - base, "bound_mb": bound}


def lu_plateau(value_sets=40, margin_mb=12.0):
    """The public LU functions keep 2 factorizations per pattern by default:
    many distinct value sets on one pattern hold no more (new values
    refactor the oldest in place)."""
    ru, cu, vu, n = grid(100, unsymmetric=True)
    b = np.ones(n)
    ok, figures = _plateau(lambda k: morvane.lu_solve(morvane.COO(ru, cu, _lu_values(vu, k), n), b),
                           2, value_sets, margin_mb)
    return ok, {"n": n, **figures}


def lu_plateau_complex(value_sets=30, margin_mb=12.0):
    """The same default for complex values (complex factorizations), through
    the transposed solve of a gradient's backward pass as well."""
    ru, cu, vu, n = grid(100, unsymmetric=True)
    b = np.ones(n, np.complex128)

    def solve(k):
        A = morvane.COO(ru, cu, _lu_values(vu, k) * (1 + 0.3j), n)
        return morvane.lu_solve(A, b), morvane.lu_solve(A, b, trans="H")
    ok, figures = _plateau(solve, 2, value_sets, margin_mb)
    return ok, {"n": n, **figures}


def lu_capacity_float64_calls(capacity=4, value_sets=30, margin_mb=12.0):
    """The float64 custom calls keep up to the capacity set by
    morvane_cpp.set_lu_cache_size (first in, first out)."""
    ru, cu, vu, n = grid(100, unsymmetric=True)
    b = np.ones(n)
    morvane_cpp.set_lu_cache_size(capacity)
    ok, figures = _plateau(lambda k: f64_calls.lu_solve(ru, cu, _lu_values(vu, k), b), capacity,
                           value_sets, margin_mb)
    return ok, {"n": n, **figures}


def lu_lowered_capacity(filled=12, margin_mb=12.0):
    """Lowering the capacity frees, at the next insertion, every entry
    beyond it."""
    ru, cu, vu, n = grid(100, unsymmetric=True)
    b = np.ones(n)
    morvane.set_lu_cache_size(32)
    base = rss_mb()
    jax.block_until_ready(morvane.lu_solve(morvane.COO(ru, cu, _lu_values(vu, 0), n), b))
    one = rss_mb()
    for k in range(1, filled):
        jax.block_until_ready(morvane.lu_solve(morvane.COO(ru, cu, _lu_values(vu, k), n), b))
    full = rss_mb()
    factor_mb = (full - one) / (filled - 1)
    morvane.set_lu_cache_size(1)
    jax.block_until_ready(morvane.lu_solve(morvane.COO(ru, cu, _lu_values(vu, filled), n), b))
    after = rss_mb()
    bound = one - base + 2 * factor_mb + margin_mb
    ok = factor_mb > 1.0 and after - base <= bound
    return ok, {"n": n, "filled": filled, "factor_mb": factor_mb, "full_mb": full - base,
                "held_after_lowering_mb": after - base, "bound_mb": bound}


def ldl_plateau(value_sets=30, margin_mb=12.0):
    """MUMPS keeps 2 factorizations per pattern: further value sets
    refactor the oldest instance in place."""
    r, c, v, n = grid(100)
    b = np.ones(n)
    ok, figures = _plateau(
        lambda k: morvane.ldl_solve(morvane.COO(r, c, _lu_values(np.where(r == c, v - 4.25, v), k), n), b),
        2, value_sets, margin_mb)
    return ok, {"n": n, **figures}


def cholesky_plateau(value_sets=30, margin_mb=12.0):
    """One working factor per pattern: distinct value sets do not add up."""
    r, c, v, n = grid(100)
    b = np.ones(n)
    base = rss_mb()
    for k in range(2):
        jax.block_until_ready(morvane.solve(morvane.COO(r, c, v * (1.1 + 0.01 * k), n), b))
    two = rss_mb()
    for k in range(2, value_sets):
        jax.block_until_ready(morvane.solve(morvane.COO(r, c, v * (1.1 + 0.01 * k), n), b))
    after = rss_mb()
    return after - two <= margin_mb, {"n": n, "value_sets": value_sets, "after_two_mb": two - base,
                                      "held_mb": after - base, "margin_mb": margin_mb}


def clear_releases(n=1_000_000, margin_mb=8.0):
    """clear_cache gives back what a large matrix took in each engine, its
    workspace and the LU solves' scratch included (a diagonal matrix: the factor is no larger than
    the matrix, the workspace is what stays)."""
    d = np.arange(n, dtype=np.int32)
    A = morvane.COO(d, d, np.full(n, 2.0), n)
    b = np.ones(n)
    # JAX's first calls take memory of their own (about 34 MB) that no
    # clear_cache gives back: spent on a small matrix before measuring.
    s = np.arange(4, dtype=np.int32)
    small = morvane.COO(s, s, np.full(4, 2.0), 4)
    jax.block_until_ready((morvane.solve(small, np.ones(4)), morvane.lu_solve(small, np.ones(4)),
                           morvane.ldl_solve(small, np.ones(4))))
    morvane.clear_cache()
    figures, ok = {"n": n, "margin_mb": margin_mb}, True
    B = np.ones((n, 4))  # several columns: the LU solves' working copy
    # SCOTCH, which MUMPS orders large matrices with, keeps about 44 MB at
    # n = 10^6 after its first use, whatever is freed (the same in a C
    # program of MUMPS alone; no more with further uses): spent once here.
    base = rss_mb()
    jax.block_until_ready(morvane.ldl_solve(morvane.COO(d, d, np.full(n, 3.0), n), B))
    morvane.clear_cache()
    figures["scotch_first_use_kept_mb"] = rss_mb() - base
    for name, run in (("cholesky", lambda: morvane.solve(A, b)),
                      ("lu", lambda: morvane.lu_solve(A, B, method="klu")),
                      ("umfpack", lambda: morvane.lu_solve(A, b, method="umfpack")),
                      ("mumps", lambda: morvane.ldl_solve(A, B))):
        base = rss_mb()
        jax.block_until_ready(run())
        used = rss_mb()
        morvane.clear_cache()
        held = rss_mb() - base
        figures[f"{name}_used_mb"], figures[f"{name}_held_after_clear_mb"] = used - base, held
        ok = ok and held <= margin_mb
    return ok, figures


def _address_space_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def out_of_memory(m=500, headroom_mb=64.0):
    """A factorization (CHOLMOD, KLU, UMFPACK, MUMPS's LDL^T) that cannot
    get its memory under a lowered address space limit (RLIMIT_AS: the
    process's size now plus `headroom_mb`; a 2-D grid of m x m, whose
    factors need several times that) fails with a SolverError naming its
    engine and "out of memory"; under the same limit, small calls (a batch
    through the worker pool among them) still succeed; with the limit raised
    again, the same large call succeeds and solves the system: nothing was
    left half-built in the caches. JAX's compilation and the operands are
    made before the limit is lowered."""
    import resource

    import scipy.sparse as sp

    figures, ok = {"n": m * m, "headroom_mb": headroom_mb}, True
    s = np.arange(4, dtype=np.int32)
    small = jax.jit(jax.vmap(lambda v, b: morvane.solve(morvane.COO(s, s, v, 4), b)))
    small_values = np.full((8, 4), 2.0)
    jax.block_until_ready(small(small_values, np.ones((8, 4))))
    for engine, unsymmetric, call in (
            ("CHOLMOD", False, lambda A, b: morvane.solve(A, b)),
            ("klu", True, lambda A, b: morvane.lu_solve(A, b, method="klu")),
            ("umfpack", True, lambda A, b: morvane.lu_solve(A, b, method="umfpack")),
            ("MUMPS", False, lambda A, b: morvane.ldl_solve(A, b))):
        r, c, v, n = grid(m, unsymmetric=unsymmetric, shift=0.5)
        operands = [jax.device_put(x) for x in (r, c, v, np.ones(n))]
        run = jax.jit(lambda r, c, v, b: call(morvane.COO(r, c, v, n), b)).lower(*operands).compile()
        limit = int((_address_space_mb() + headroom_mb) * 2**20)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        try:
            try:
                jax.block_until_ready(run(*operands))
                message = "no error"
            except morvane.SolverError as e:
                message = str(e)
            small_ok = bool(np.allclose(small(small_values * 2, np.ones((8, 4))), 0.25))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        x = np.asarray(run(*operands))
        A = sp.coo_matrix((v, (r, c)), shape=(n, n)).tocsr()
        if not unsymmetric:
            A = A + sp.triu(A, 1).T
        residual = float(np.linalg.norm(A @ x - 1.0) / np.sqrt(n))
        named = engine.lower() in message.lower() and "out of memory" in message
        figures[f"{engine}_message"] = message.split("\n")[0][:120]
        figures[f"{engine}_residual_after"] = f"{residual:.1e}"
        ok = ok and named and small_ok and residual < 1e-10
    return ok, figures


def lu_selinv_blocks(value_sets=12, margin_mb=12.0):
    """The LU selected inverse keeps its plan and working blocks with the
    pattern: new values on the same structure reuse them (and the numeric
    cache's two factorizations), and clear_cache gives them back, for
    either engine."""
    ru, cu, vu, n = grid(100, unsymmetric=True)
    figures, ok = {"n": n, "margin_mb": margin_mb}, True
    for method in ("klu", "umfpack"):
        run = lambda k: morvane.lu_selinv(morvane.COO(ru, cu, _lu_values(vu, k), n),  # noqa: E731
                                          method=method)
        # JAX keeps what its first calls of each shape compiled: spent once
        # before measuring.
        jax.block_until_ready(run(0))
        morvane.clear_cache()
        base = rss_mb()
        for k in range(3):
            jax.block_until_ready(run(k))
        warm = rss_mb()
        for k in range(3, value_sets):
            jax.block_until_ready(run(k))
        after = rss_mb()
        morvane.clear_cache()
        held = rss_mb() - base
        figures.update({f"{method}_warm_mb": warm - base, f"{method}_grown_mb": after - warm,
                        f"{method}_held_after_clear_mb": held})
        ok = ok and after - warm <= margin_mb and held <= margin_mb and warm - base > 1.0
    return ok, figures


CHECKS = {f.__name__: f for f in (cached_calls, build_clear_cycles, lu_plateau, lu_plateau_complex,
                                  lu_capacity_float64_calls, lu_lowered_capacity,
                                  ldl_plateau, cholesky_plateau, clear_releases,
                                  lu_selinv_blocks, out_of_memory)}


def main():
    name = sys.argv[1]
    ok, figures = CHECKS[name]()
    figures = {k: round(v, 1) if isinstance(v, float) else v for k, v in figures.items()}
    sys.stdout.write(PROTOCOL + json.dumps({"check": name, "ok": bool(ok), "figures": figures}) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
