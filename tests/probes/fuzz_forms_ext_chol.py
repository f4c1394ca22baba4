"""Cases for the Cholesky extension calls beyond solves: chains of partial
solves (chol_chain, one matrix or a batch, right-hand sides of any dtype),
solves with A +- C C' (chol_updown: real A and C, b of any dtype) and the
selected inverse's derivative (chol_selinv_tangent: real A and dA)."""

import numpy as np

from fuzz_build import Gen, ext_expectation, pick_matrix, rhs_shape
from fuzz_case import ANY, ERROR, OK, Case, close, finite, first_problem
from fuzz_dtypes import cast, is_complex, pick, random_values, rtol_of, widened
from fuzz_failures import nan_problem
from fuzz_forms_chol import chain_attrs, chain_check, pick_chain
from fuzz_forms_coo import COO_SLOTS, HUGE_BATCHES
from fuzz_forms_ext import _defined_entries, ext_case, ext_matrix
from fuzz_matrices import dense_solve, read_upper
from probe_jax import Zeros, typed


def _empty_chain(g: Gen) -> Case:
    """A long batch of empty items at n = 0: answered at once."""
    batch = int(g.rng.choice(HUGE_BATCHES))
    e = np.zeros(0, np.int32)
    ax_dtype = pick(g.rng)
    rhs_list = [Zeros((batch, 0), pick(g.rng)), Zeros((batch, 0, 2), pick(g.rng))]
    results = [typed(b.shape, pick(g.rng, is_complex(ax_dtype) or is_complex(b.dtype)))
               for b in rhs_list]
    modes = [0, 7, 8] if g.rng.random() < 0.5 else []  # [] copies: no solve at all
    attrs = {"mode_chain": np.array(modes, np.int64),
             "chain_lens": np.array([1, 2] if modes else [0, 0], np.int64),
             "want_logdet": np.int64(0), "n": np.int64(0), **g.engine.pick_failure(g.rng)}
    return Case(g.handler, [e, e, Zeros((batch, 0), ax_dtype), *rhs_list], results, attrs, OK,
                lambda out, case: None, slots=dict(COO_SLOTS), batched=True, ext=True,
                label=["empty-items", f"batch={batch}", f"Ax:{ax_dtype.name}"])


def ext_chain(g: Gen) -> Case:
    if g.rng.random() < 0.1:
        return _empty_chain(g)
    failure = g.engine.pick_failure(g.rng)
    a = ext_matrix(g, failure, huge_ok="rhs")
    n = a.m.n
    count = int(g.rng.choice([0, 1, 1, 2, 3]))
    rhs_list = [random_values(g.rng, rhs_shape(g, n, a.batch), pick(g.rng)) for _ in range(count)]
    picked = [pick_chain(g) for _ in rhs_list]
    attrs, attr_expect, attr_note = chain_attrs(g, [p[0] for p in picked], n)
    attrs = {**attrs, **failure}
    want = int(attrs["want_logdet"]) != 0
    dtypes = [pick(g.rng, a.complex or is_complex(b.dtype)) for b in rhs_list]
    results = [typed(b.shape, d) for b, d in zip(rhs_list, dtypes)]
    if want:
        dtypes.append(pick(g.rng, False))
        results.append(typed(a.lead, dtypes[-1]))
    check = chain_check(a.dense, rhs_list, [p[1] for p in picked], want, a.batch, a.failure)
    case = ext_case(g, a, [a.m.rows, a.m.cols, a.ax, *rhs_list], results, attrs, check,
                    dict(COO_SLOTS),
                    [f"rhs={[f'{b.dtype.name}{list(b.shape)}' for b in rhs_list]}",
                     f"chains={[p[0] for p in picked]}", f"want_logdet={int(attrs['want_logdet'])}"])
    if attr_expect != OK:
        # Modes are read as the chains run: an empty batch runs none.
        # So does a matrix whose every item is answered with NaN (on_failure=1).
        lazy = attr_note == "bad-mode-in-chain" and (
            a.batch == 0 or (not a.m.valid and a.expect == OK))
        case.demand(ANY if lazy else attr_expect, attr_note)
    return case


UPDATE_TAKES = "INVALID_ARGUMENT: morvane: the update takes one real matrix (Ax float32 or float64 of shape (nnz))"
C_MUST_BE = "INVALID_ARGUMENT: morvane: C must be real of shape (n, k) matching b's dimension n"


def _update_n0(g: Gen) -> Case:
    """n = 0 with a C holding nothing but many columns."""
    e = np.zeros(0, np.int32)
    k = int(g.rng.choice([2**20, 2**30]))
    b_dtype = pick(g.rng)
    return Case(g.handler, [e, e, np.zeros(0, pick(g.rng, False)), Zeros((0, k), pick(g.rng, False)),
                            np.zeros(0, b_dtype)],
                [typed((0,), pick(g.rng, is_complex(b_dtype))), typed((), pick(g.rng, False))],
                {"mode": np.int64(0), "downdate": np.int64(0), **g.engine.pick_failure(g.rng)}, OK,
                lambda out, case: close(out[1], 0.0, "logdet"),
                slots={**COO_SLOTS, "c": 3, "b": 4}, ext=True, label=["n=0", f"C(0, {k})"])


def ext_updown(g: Gen) -> Case:
    """chol_updown: real A (float32 or float64, one matrix) and C; b of any
    dtype. A complex or batched A, or a complex C, is refused."""
    rng = g.rng
    if rng.random() < 0.05:
        return _update_n0(g)
    m = pick_matrix(g)
    failure = g.engine.pick_failure(g.rng)
    nan_mode = bool(failure["on_failure"])
    expect, message = ext_expectation(g, m, failure)
    # A matrix the engine cannot factor, answered with NaN (on_failure=1).
    a_fails = expect == OK and not m.valid
    ax = cast(m.vals, pick(rng, False))
    k = int(rng.choice([0, 1, 2, 3]))
    C = rng.standard_normal((m.n, k))
    downdate = int(rng.choice([0, 0, 1, -3]))
    dense = read_upper(m.rows, m.cols, widened(ax), m.n) if expect == OK and not a_fails else None
    if dense is not None and downdate and m.n:
        lam = np.linalg.eigvalsh(dense)[0]
        C *= rng.choice([0.3, 3.0]) * np.sqrt(lam / max(k, 1) / max(m.n, 1))
    C = cast(C, pick(rng, False))
    M = None
    if dense is not None:
        Cw = widened(C)
        M = dense + (-1.0 if downdate else 1.0) * (Cw @ Cw.T)
        if downdate and m.n:
            lam, low = np.linalg.eigvalsh(dense)[0], np.linalg.eigvalsh(M)[0]
            expect = OK if low > 1e-6 * lam else (ERROR if low < -1e-6 * lam else ANY)
            if expect == ERROR and nan_mode:
                expect, a_fails = OK, True
            elif expect == ERROR:
                message = "INTERNAL: morvane: updated matrix A ± C C' is not positive definite"
    b = random_values(rng, rhs_shape(g, m.n), pick(rng))
    x_dtype, log_dtype = pick(rng, is_complex(b.dtype)), pick(rng, False)
    note = f"C:{C.dtype.name}{list(C.shape)}"
    r = rng.random()
    if r < 0.05:  # a complex matrix
        ax, expect, message, note = ax.astype(np.complex128), ERROR, UPDATE_TAKES, note + "+complex-A"
    elif r < 0.1:  # a batch of one
        ax, expect, message, note = ax[None], ERROR, UPDATE_TAKES, note + "+batched-A"
    elif r < 0.15 and expect != ERROR:
        C, expect, message, note = C.astype(np.complex64), ERROR, C_MUST_BE, note + "+complex-C"
    mode = g.engine.pick_mode(rng)

    def check(out, case):
        x, ld = out
        if a_fails:
            return first_problem(nan_problem(np.asarray(x).reshape(-1)[: b.size], "x"),
                                 nan_problem(np.asarray(ld).reshape(-1)[:1], "logdet"))
        md = int(case.attrs["mode"])
        bw = widened(b)
        ref = dense_solve(M, bw) if md == 0 else None
        return first_problem(finite(np.asarray(x).reshape(-1)[: b.size], "x") if ref is None
                             else close(x, ref, "x", rtol_of(x)),
                             close(ld, np.linalg.slogdet(M)[1], "logdet", rtol_of(ld)))
    return Case(g.handler, [m.rows, m.cols, ax, C, b], [typed(b.shape, x_dtype), typed((), log_dtype)],
                {"mode": np.int64(mode), "downdate": np.int64(downdate), **failure}, expect, check,
                message=message, slots={**COO_SLOTS, "c": 3, "b": 4}, ext=True,
                label=[m.note, f"n={m.n}", f"Ax:{ax.dtype.name}", note, f"downdate={downdate}",
                       f"b:{b.dtype.name}{list(b.shape)}", f"mode={mode}"])


TANGENT_REAL = ("INVALID_ARGUMENT: morvane: the selected inverse's derivative takes real "
                "matrices (Ax float32 or float64)")
TANGENT_SHAPE = "INVALID_ARGUMENT: morvane: dAx must be real (float32 or float64) with the shape of Ax"
TANGENT_MIRRORED = "INVALID_ARGUMENT: morvane: mirrored must be 0 or 1"


def _tangent_dense(m, dv, mirrored, defined):
    """dA as the call reads it: entries on and above the diagonal, and with
    `mirrored` those below it as their mirrors. (An entry below the
    diagonal whose mirror is not in A counts when the factor's fill holds
    that position: the builder gives those a zero tangent.)"""
    D = np.zeros((m.n, m.n))
    for e in range(m.nnz):
        i, j = int(m.rows[e]), int(m.cols[e])
        if i <= j:
            D[i, j] += dv[e]
        elif mirrored and defined[e]:
            D[j, i] += dv[e]
    return D + np.triu(D, 1).T


def _empty_tangent_items(g: Gen) -> Case:
    """A long batch of value sets holding nothing: at n = 0 answered at
    once, at n > 0 refused at once (no diagonal), or with on_failure=1
    answered at once (nothing to fill)."""
    batch = int(g.rng.choice(HUGE_BATCHES))
    n = int(g.rng.choice([0, 0, 3]))
    e = np.zeros(0, np.int32)
    failure = g.engine.pick_failure(g.rng)
    return Case(g.handler, [e, e, Zeros((batch, 0), pick(g.rng, False)),
                            Zeros((batch, 0), pick(g.rng, False))],
                typed((batch, 0), pick(g.rng, False)),
                {"n": np.int64(n), "mirrored": np.int64(0), **failure},
                OK if n == 0 or int(failure["on_failure"]) else ERROR, lambda out, case: None,
                slots={**COO_SLOTS, "dax": 3}, batched=True, ext=True,
                label=["empty-items", f"batch={batch}", f"n={n}"])


def ext_selinv_tangent(g: Gen) -> Case:
    """chol_selinv_tangent: -(A^-1 dA A^-1) at A's entries per value set and
    tangent, for real A and dA; a complex A, a dA of another shape or kind
    and a mirrored flag other than 0 or 1 are refused. With on_failure=1 a
    value set that cannot be factored gives NaN in its own item."""
    rng = g.rng
    if rng.random() < 0.05:
        return _empty_tangent_items(g)
    complex_ = bool(rng.random() < 0.08)
    failure = g.engine.pick_failure(rng)
    a = ext_matrix(g, failure, huge_ok=True, complex_=complex_)
    m = a.m
    dax = random_values(rng, a.ax.shape, pick(rng, False))
    if not isinstance(dax, Zeros) and m.nnz and 0 <= m.n <= 4096:
        dax = np.where(_defined_entries(m), dax, 0).astype(dax.dtype)
    mirrored = int(rng.choice([0, 1, 1, 2, -1] if rng.random() < 0.1 else [0, 1]))
    attrs = {"n": np.int64(m.n), "mirrored": np.int64(mirrored), **failure}
    note = f"dAx:{dax.dtype.name}"
    r = rng.random()
    if complex_:
        a.expect, a.message, note = ERROR, TANGENT_REAL, note + "+complex-A"
    elif r < 0.04 and not isinstance(dax, Zeros):
        dax, a.expect, a.message = dax.astype(np.complex64), ERROR, TANGENT_SHAPE
        note += "+complex-dA"
    elif r < 0.08 and not isinstance(dax, Zeros):
        dax = dax[None] if a.batch is None else dax.reshape(-1)
        a.expect, a.message, note = ERROR, TANGENT_SHAPE, note + "+dA-shape"
    elif mirrored not in (0, 1):
        a.expect, a.message = ERROR, TANGENT_MIRRORED
    out_dtype = pick(rng, False)

    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        defined = _defined_entries(m)
        problems = []
        for i, k in enumerate(a.items):
            if a.failure(k):
                problems.append(nan_problem(flat[i * m.nnz:(i + 1) * m.nnz], f"dZx[{k}]"))
                continue
            inv = np.linalg.inv(a.dense(k)) if m.n else np.zeros((0, 0))
            dv = widened(dax if k is None else dax[k])
            D = _tangent_dense(m, dv, int(case.attrs["mirrored"]) == 1, defined)
            # Outside A's pattern (and its mirror) the answer is the tangent
            # where the factor's fill holds the position, else 0.
            got = flat[i * m.nnz:(i + 1) * m.nnz][defined]
            want = -(inv @ D @ inv)[m.rows, m.cols][defined] if m.nnz else got
            problems.append(close(got, want, f"dZx[{k}]", rtol_of(out)))
        return first_problem(*problems)
    return ext_case(g, a, [m.rows, m.cols, a.ax, dax], typed(a.ax.shape, out_dtype), attrs, check,
                    {**COO_SLOTS, "dax": 3}, [note, f"mirrored={mirrored}", f"dZ:{out_dtype.name}"])
