"""Cases for the calls that take factor tokens: solves and log-determinants,
single and batched, with tokens that are genuine, stale or forged."""

import numpy as np

from fuzz_build import Gen, HeldFactor, rhs, stack_tokens
from fuzz_case import ANY, ERROR, OK, Case, close, finite, first_problem
from fuzz_engines import CHOL_EXT, LU_EXT
from fuzz_matrices import Matrix, read_all, read_upper, valid_matrix, value_variants
from fuzz_forms_coo import HUGE_BATCHES
from probe_jax import Zeros, f64


def _extension_token(g: Gen, held: HeldFactor):
    """The same matrix factored by the extension layer: these calls take its
    words, unless they name a complex (or, for LU, a UMFPACK)
    factorization."""
    held.maker = CHOL_EXT if g.engine.name == "chol" else LU_EXT
    if g.engine.name == "chol":  # the extension calls check entries below the diagonal: none
        m, upper = held.m, held.m.rows <= held.m.cols
        held.m = Matrix(m.rows[upper], m.cols[upper], m.vals[upper], m.n, m.dense, m.valid, m.note)
        held.vals = held.vals[upper]
    held.attrs = {"method": np.int64(1)} if g.engine.name == "lu" else {}
    r = g.rng.random()
    if r < 0.6:
        return OK, None, "extension-token"
    if r < 0.8 or g.engine.name == "chol":
        held.vals = held.vals.astype(np.complex128)
        return (ERROR, "INVALID_ARGUMENT: morvane: factor token names a complex factor"
                if g.engine.name == "chol" else
                "INVALID_ARGUMENT: morvane(klu): factor token names a complex factorization",
                "extension-token(complex)")
    held.attrs = {"method": np.int64(2)}
    return (ERROR, "INVALID_ARGUMENT: morvane(klu): factor token names a UMFPACK factorization",
            "extension-token(umfpack)")


def _spoil_token(g: Gen, held: HeldFactor):
    """Makes the token stale or forged, or one of the extension layer, or
    leaves it; returns (expect, message, note)."""
    r = g.rng.random()
    if r < 0.65:
        return OK, None, "token"
    if r < 0.75:
        return _extension_token(g, held)
    if r < 0.85:
        held.after = "clear"
        return ERROR, f"INVALID_ARGUMENT: {g.engine.stale_message}", "stale-token(clear)"
    if r < 0.9 and g.engine.name == "chol":
        held.after = "trim"
        return (ERROR, "INVALID_ARGUMENT: morvane: stale factor token (slot out of range)",
                "stale-token(trim)")
    forged = g.engine.forged_tokens(0)
    k = int(g.rng.integers(0, len(forged)))
    held.forged = lambda real, k=k: g.engine.forged_tokens(real)[k][0]
    return ERROR, forged[k][1], f"forged-token#{k}"


def _factors(g: Gen, m, count):
    vals = value_variants(g.rng, m, count)
    return [HeldFactor(g.engine, m, v) for v in vals], vals


def _dense(g, m, vals):
    return (read_upper if g.engine.name == "chol" else read_all)(m.rows, m.cols, vals, m.n)


def token_solve(g: Gen) -> Case:
    m = valid_matrix(g.rng, g.engine.name)
    (held,), (vals,) = _factors(g, m, 1)
    expect, message, note = _spoil_token(g, held)
    n_b = m.n
    if expect == OK and g.rng.random() < 0.1:  # b of another dimension
        n_b = m.n + int(g.rng.choice([-1, 1, 5])) if m.n else 2
        note = f"b-rows={n_b}"
    b = rhs(g, n_b)
    if n_b != m.n:
        expect = ANY if b.size == 0 else ERROR
    shape_note = ""
    if expect == OK and g.rng.random() < 0.1:  # token of another shape
        shape = [(1, 2), (2, 1), (3,), (1,), (2, 2)][int(g.rng.integers(0, 5))]
        held.transform = lambda t, s=shape: np.resize(t, s)
        expect = OK if int(np.prod(shape)) == 2 else ERROR
        shape_note = f"token{shape}"
    mode = g.engine.pick_mode(g.rng)
    dense = _dense(g, m, vals)

    def check(out, case):
        ref = g.engine.solve_ref(dense, b, int(case.attrs[g.engine.mode_attr]))
        return finite(np.asarray(out).reshape(-1)[: b.size], "x") if ref is None else close(out, ref, "x")
    return Case(g.handler, [held, b], f64(b.shape), {g.engine.mode_attr: np.int64(mode)},
                expect, check, message=message, slots={"token": 0, "b": 1},
                label=[m.note, f"n={m.n}", note, shape_note, f"b{b.shape}",
                       f"{g.engine.mode_attr}={mode}"])


def _batched_tokens(g: Gen, batch: int):
    """(token operand, per-item dense matrices, n, expect, message, note)."""
    m = valid_matrix(g.rng, g.engine.name)
    shared = g.rng.random() < 0.4
    helds, vals = _factors(g, m, 1 if shared else max(1, min(batch, 3)))
    which = np.zeros(batch, int) if shared else g.rng.integers(0, len(helds), batch)
    expect, message, note = OK, None, "shared-token" if shared else f"{len(helds)}-factors"
    after = None
    if batch and g.rng.random() < 0.3:
        k = int(which[int(g.rng.integers(0, batch))])
        expect, message, spoil = _spoil_token(g, helds[k])
        note += f"+{spoil}"
        if helds[k].after is not None:  # made stale once all tokens exist
            first = int(np.flatnonzero(which == k)[0])  # k's place among the parts
            after = "clear" if helds[k].after == "clear" else ("trim", first)
            helds[k].after = None
    denses = [_dense(g, m, v) for v in vals]
    if shared:
        operand = stack_tokens([helds[0]], shared=True, after=after)
    elif batch == 0:
        operand = np.zeros((0, 2), np.int64)
    else:
        operand = stack_tokens([helds[k] for k in which], shared=False, after=after)
    return operand, [denses[k] for k in which], m.n, expect, message, f"{m.note}+{note}"


def token_solve_batched(g: Gen) -> Case:
    if g.rng.random() < 0.15:  # one token shared by a long batch of empty items
        m = valid_matrix(g.rng, g.engine.name)
        batch = int(g.rng.choice(HUGE_BATCHES))
        b = Zeros((batch, m.n, 0))
        return Case(g.handler, [HeldFactor(g.engine, m, m.vals), b], f64(b.shape),
                    {g.engine.mode_attr: np.int64(0)}, OK, lambda out, case: None,
                    slots={"token": 0, "b": 1}, batched=True,
                    label=[m.note, f"n={m.n}", "empty-items", f"b{b.shape}"])
    batch = int(g.rng.choice([0, 1, 2, 3, 5]))
    operand, denses, n, expect, message, note = _batched_tokens(g, batch)
    b = rhs(g, n, batch=batch)
    mode = g.engine.pick_mode(g.rng)

    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        step = b[0].size if batch else 0
        problems = []
        for k in range(batch):
            ref = g.engine.solve_ref(denses[k], b[k], int(case.attrs[g.engine.mode_attr]))
            got = flat[k * step:(k + 1) * step]
            problems.append(finite(got, f"x[{k}]") if ref is None else close(got, ref, f"x[{k}]"))
        return first_problem(*problems)
    return Case(g.handler, [operand, b], f64(b.shape), {g.engine.mode_attr: np.int64(mode)},
                expect, check, message=message, slots={"token": 0, "b": 1}, batched=True,
                label=[note, f"n={n}", f"batch={batch}", f"b{b.shape}",
                       f"{g.engine.mode_attr}={mode}"])


def token_logdet(g: Gen) -> Case:
    m = valid_matrix(g.rng, g.engine.name)
    (held,), (vals,) = _factors(g, m, 1)
    expect, message, note = _spoil_token(g, held)
    dense = _dense(g, m, vals)

    def check(out, case):
        return close(out, g.engine.logdet_ref(dense), "logdet")
    return Case(g.handler, [held], f64(()), {}, expect, check, message=message,
                slots={"token": 0}, label=[m.note, f"n={m.n}", note])


def token_logdet_batched(g: Gen) -> Case:
    batch = int(g.rng.choice([0, 1, 2, 3, 5]))
    operand, denses, n, expect, message, note = _batched_tokens(g, batch)
    if callable(operand) and "shared" in note:  # this call takes (batch, 2) only
        single = operand
        operand = lambda: np.tile(single(), (batch, 1))  # noqa: E731

    def check(out, case):
        return close(out, np.array([g.engine.logdet_ref(d) for d in denses]), "logdet")
    return Case(g.handler, [operand], f64((batch,)), {}, expect, check, message=message,
                slots={"token": 0}, batched=True, label=[note, f"n={n}", f"batch={batch}"])
