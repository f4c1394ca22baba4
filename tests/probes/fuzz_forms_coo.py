"""Cases for the calls that take a matrix as COO operands: solves, log-
determinants, the selected inverse and factor calls, single and batched."""

import numpy as np

from fuzz_build import Gen, matrix_expectation, pick_matrix, rhs, spoiled_values
from fuzz_case import ANY, ERROR, OK, Case, close, finite, first_problem
from fuzz_matrices import read_all, read_upper, value_variants
from probe_jax import Zeros, f64, i64, run_call

COO_SLOTS = {"ai": 0, "aj": 1, "ax": 2}


def _reader(g):
    return read_upper if g.engine.name == "chol" else read_all


def _solve_check(g, m, dense_of, b, batched):
    def check(out, case):
        mode = int(case.attrs[g.engine.mode_attr])
        items = range(b.shape[0]) if batched else [None]
        problems = []
        for k in items:
            bk = b if k is None else b[k]
            ref = g.engine.solve_ref(dense_of(k), bk, mode)
            got = out if k is None else np.asarray(out).reshape(-1)[k * bk.size:]
            what = "x" if k is None else f"x[{k}]"
            problems.append(finite(got.reshape(-1)[: bk.size], what) if ref is None
                            else close(got, ref, what))
        return first_problem(*problems)
    return check


def coo_solve(g: Gen) -> Case:
    m = pick_matrix(g, huge_ok="rhs")
    b = rhs(g, m.n)
    mode = g.engine.pick_mode(g.rng)
    check = _solve_check(g, m, lambda k: m.dense, b, batched=False)
    return Case(g.handler, [m.rows, m.cols, m.vals, b], f64(b.shape),
                {g.engine.mode_attr: np.int64(mode)}, matrix_expectation(g, m), check,
                slots={**COO_SLOTS, "b": 3}, label=[m.note, f"n={m.n}", f"b{b.shape}",
                                                    f"{g.engine.mode_attr}={mode}"])


def _batch_values(g, m):
    """(values, expectation, note) for a batch of value sets on m's pattern,
    sometimes with one set the engine must refuse."""
    batch = int(g.rng.choice([0, 1, 2, 3, 5]))
    if m.valid:
        vals = value_variants(g.rng, m, batch)
    else:
        vals = np.tile(m.vals, (batch, 1))
    expect = matrix_expectation(g, m) if batch else (OK if m.valid else ANY)
    note = f"batch={batch}"
    if m.valid and batch and g.rng.random() < 0.15:
        spoiled = spoiled_values(g, m, vals[-1])
        if spoiled is not None:
            vals[int(g.rng.integers(0, batch))] = spoiled
            expect, note = ERROR, note + "+spoiled-item"
    return vals.reshape(batch, m.nnz), expect, note


HUGE_BATCHES = [2**30, 2**40]


def _empty_items_batch(g: Gen) -> Case:
    """A long batch whose items hold nothing: Ax (batch, 0) and b
    (batch, n[, 0]). At n = 0 every item is solved at once; at n > 0 the
    first item has no entries and is refused. Either must come back at once."""
    batch = int(g.rng.choice(HUGE_BATCHES))
    n = int(g.rng.choice([0, 0, 3]))
    shape = (batch, n, 0) if n or g.rng.random() < 0.5 else (batch, 0)
    e = np.zeros(0, np.int32)
    return Case(g.handler, [e, e, Zeros((batch, 0)), Zeros(shape)], f64(shape),
                {g.engine.mode_attr: np.int64(0)}, OK if n == 0 else ERROR,
                lambda out, case: None, slots={**COO_SLOTS, "b": 3}, batched=True,
                label=["empty-items", f"b{shape}"])


def coo_solve_batched(g: Gen) -> Case:
    if g.rng.random() < 0.15:
        return _empty_items_batch(g)
    m = pick_matrix(g)
    vals, expect, note = _batch_values(g, m)
    b = rhs(g, m.n, batch=vals.shape[0])
    mode = g.engine.pick_mode(g.rng)
    reader = _reader(g)
    check = _solve_check(g, m, lambda k: reader(m.rows, m.cols, vals[k], m.n), b, batched=True)
    return Case(g.handler, [m.rows, m.cols, vals, b], f64(b.shape),
                {g.engine.mode_attr: np.int64(mode)}, expect, check,
                slots={**COO_SLOTS, "b": 3}, batched=True,
                label=[m.note, f"n={m.n}", note, f"b{b.shape}", f"{g.engine.mode_attr}={mode}"])


def coo_logdet(g: Gen) -> Case:
    m = pick_matrix(g, huge_ok=True)

    def check(out, case):
        return close(out, g.engine.logdet_ref(m.dense), "logdet")
    return Case(g.handler, [m.rows, m.cols, m.vals], f64(()), {"n": np.int64(m.n)},
                matrix_expectation(g, m), check, slots=dict(COO_SLOTS),
                label=[m.note, f"n={m.n}"])


def coo_logdet_batched(g: Gen) -> Case:
    m = pick_matrix(g)
    vals, expect, note = _batch_values(g, m)
    reader = _reader(g)

    def check(out, case):
        refs = [g.engine.logdet_ref(reader(m.rows, m.cols, v, m.n)) for v in vals]
        return close(out, np.array(refs), "logdet")
    return Case(g.handler, [m.rows, m.cols, vals], f64(vals.shape[:1]), {"n": np.int64(m.n)},
                expect, check, slots=dict(COO_SLOTS), batched=True,
                label=[m.note, f"n={m.n}", note])


def selinv(g: Gen) -> Case:
    m = pick_matrix(g, huge_ok=True)

    def check(out, case):
        # Only positions whose mirror lies in the upper pattern are defined.
        upper = {(int(i), int(j)) for i, j in zip(m.rows, m.cols) if i <= j}
        lo, hi = np.minimum(m.rows, m.cols), np.maximum(m.rows, m.cols)
        defined = np.array([(int(i), int(j)) in upper for i, j in zip(lo, hi)], bool)
        got = np.asarray(out).reshape(-1)[: m.nnz]
        if m.n == 0:
            return close(got, np.zeros(0), "Zx")
        Z = np.linalg.inv(m.dense)[m.rows, m.cols]
        return close(got[defined], Z[defined], "Zx")
    return Case(g.handler, [m.rows, m.cols, m.vals], f64(m.vals.shape), {"n": np.int64(m.n)},
                matrix_expectation(g, m), check, slots=dict(COO_SLOTS),
                label=[m.note, f"n={m.n}"])


def coo_factor(g: Gen) -> Case:
    m = pick_matrix(g, huge_ok=True)

    def check(out, case):
        token = np.asarray(out).reshape(-1)[:2].copy()
        ld = run_call(g.engine.token_logdet_handler, f64(()), [token], {})
        return close(ld, g.engine.logdet_ref(m.dense), "logdet through the token")
    return Case(g.handler, [m.rows, m.cols, m.vals], i64((2,)), {"n": np.int64(m.n)},
                matrix_expectation(g, m), check, slots=dict(COO_SLOTS),
                label=[m.note, f"n={m.n}"])
