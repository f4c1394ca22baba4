"""Cases for the Cholesky calls beyond solves: chains of partial solves from
one factorization (single and batched) and solves with A +- C C'."""

import numpy as np

from fuzz_failures import nan_problem

from fuzz_build import Gen, matrix_expectation, pick_matrix, rhs
from fuzz_case import ANY, ERROR, OK, Case, close, finite, first_problem
from fuzz_dtypes import rtol_of
from fuzz_engines import BAD_MODES, FULL_SOLVE_CHAINS, IDENTITY_CHAINS
from fuzz_forms_coo import COO_SLOTS, HUGE_BATCHES, _batch_values
from fuzz_matrices import dense_solve, read_upper
from probe_jax import Zeros, f64


def pick_chain(g: Gen):
    """(modes, what the chain computes: 'solve', 'copy' or None)."""
    r = g.rng.random()
    if r < 0.4:
        return list(FULL_SOLVE_CHAINS[int(g.rng.integers(0, len(FULL_SOLVE_CHAINS)))]), "solve"
    if r < 0.6:
        return list(IDENTITY_CHAINS[int(g.rng.integers(0, len(IDENTITY_CHAINS)))]), "copy"
    return [int(x) for x in g.rng.integers(0, 9, int(g.rng.integers(1, 4)))], None


def chain_attrs(g: Gen, chains, n):
    """Attributes for the chains, sometimes broken in one way; returns
    (attrs, expect, note)."""
    modes = [m for c in chains for m in c]
    lens = [len(c) for c in chains]
    unused = [int(x) for x in g.rng.integers(0, 9, int(g.rng.integers(0, 3)))]
    expect, note = OK, "chains"
    r = g.rng.random()
    if r < 0.05 and lens:
        lens[int(g.rng.integers(0, len(lens)))] = int(g.rng.choice([-1, -(2**63)]))
        expect, note = ERROR, "negative-chain-len"
    elif r < 0.1 and lens:
        lens[-1] += len(unused) + int(g.rng.choice([1, 2**40]))
        expect, note = ERROR, "chain-lens-past-modes"
    elif r < 0.15 and modes:
        modes[int(g.rng.integers(0, len(modes)))] = int(g.rng.choice(BAD_MODES))
        expect, note = ERROR, "bad-mode-in-chain"
    elif r < 0.2:
        lens = lens + [0] if g.rng.random() < 0.5 or not lens else lens[:-1]
        expect, note = ERROR, "chain-count-mismatch"
    want = int(g.rng.choice([0, 0, 1, 1, -7, 2**40]))
    attrs = {"mode_chain": np.array(modes + unused, np.int64),
             "chain_lens": np.array(lens, np.int64),
             "want_logdet": np.int64(want), "n": np.int64(n)}
    return attrs, expect, note


def chain_check(dense_of, rhs_list, kinds, want, batch, failure_of=None):
    """Compares each chain's result with its dense answer, item by item, at
    the tolerance of the result's precision. An item that `failure_of(i)`
    says cannot be factored (the extension calls with on_failure=1) must
    give NaN for its solves and log-determinant."""
    def check(out, case):
        out = list(out)
        rtols = [rtol_of(x) for x in out]
        problems = []
        items = [None] if batch is None else range(batch)
        failing = {i for i in items if failure_of is not None and failure_of(i)}
        for k, (b, kind) in enumerate(zip(rhs_list, kinds)):
            for i in items:
                bi = np.asarray(b if i is None else b[i])
                bi = bi.astype(np.complex128 if np.iscomplexobj(bi) else np.float64)
                got = np.asarray(out[k]).reshape(-1)
                got = got if i is None else got[i * bi.size:(i + 1) * bi.size]
                what = f"x{k}" if i is None else f"x{k}[{i}]"
                if i in failing:
                    if kind == "solve":
                        problems.append(nan_problem(got[: bi.size], what))
                elif kind == "solve":
                    problems.append(close(got, dense_solve(dense_of(i), bi), what, rtols[k]))
                elif kind == "copy":
                    problems.append(close(got, bi, what, rtols[k]))
                else:
                    problems.append(finite(got[: bi.size], what))
        if want:
            logs = np.asarray(out[len(rhs_list)]).reshape(-1)
            for j, i in enumerate(items):
                what = "logdet" if i is None else f"logdet[{i}]"
                problems.append(nan_problem(logs[j:j + 1], what) if i in failing else
                                close(logs[j:j + 1], np.linalg.slogdet(dense_of(i))[1], what,
                                      rtols[-1]))
        return first_problem(*problems)
    return check


def _chain_case(g: Gen, m, vals, expect, note, batch):
    count = int(g.rng.choice([0, 1, 1, 2, 3]))
    n = m.n
    rhs_list = [rhs(g, n, batch) for _ in range(count)]
    picked = [pick_chain(g) for _ in rhs_list]
    attrs, attr_expect, attr_note = chain_attrs(g, [p[0] for p in picked], n)
    want = int(attrs["want_logdet"]) != 0
    results = [f64(b.shape) for b in rhs_list]
    if want:
        results.append(f64(() if batch is None else (batch,)))
    dense_of = ((lambda i: m.dense) if batch is None else
                (lambda i: read_upper(m.rows, m.cols, vals[i], n)))
    check = chain_check(dense_of, rhs_list, [p[1] for p in picked], want, batch)
    case = Case(g.handler, [m.rows, m.cols, vals, *rhs_list], results, attrs, expect, check,
                slots=dict(COO_SLOTS), batched=batch is not None,
                label=[m.note, f"n={n}", note, f"rhs={[b.shape for b in rhs_list]}",
                       f"chains={[p[0] for p in picked]}", f"want_logdet={int(attrs['want_logdet'])}"])
    if attr_expect != OK:
        # Modes are read as the chains run: an empty batch runs none.
        lazy = batch == 0 and attr_note == "bad-mode-in-chain"
        case.demand(ANY if lazy else attr_expect, attr_note)
    return case


def chain(g: Gen) -> Case:
    m = pick_matrix(g, huge_ok="rhs")
    return _chain_case(g, m, m.vals, matrix_expectation(g, m), "single", None)


def chain_batched(g: Gen) -> Case:
    if g.rng.random() < 0.15:  # a long batch of empty items: answered at once
        batch = int(g.rng.choice(HUGE_BATCHES))
        e = np.zeros(0, np.int32)
        rhs_list = [Zeros((batch, 0)), Zeros((batch, 0, 2))]
        modes = [0, 7, 8] if g.rng.random() < 0.5 else []  # [] copies: no solve at all
        attrs = {"mode_chain": np.array(modes, np.int64),
                 "chain_lens": np.array([1, 2] if modes else [0, 0], np.int64),
                 "want_logdet": np.int64(0), "n": np.int64(0)}
        return Case(g.handler, [e, e, Zeros((batch, 0)), *rhs_list],
                    [f64(b.shape) for b in rhs_list], attrs, OK, lambda out, case: None,
                    slots=dict(COO_SLOTS), batched=True, label=["empty-items", f"batch={batch}"])
    m = pick_matrix(g)
    vals, expect, note = _batch_values(g, m)
    return _chain_case(g, m, vals, expect, note, vals.shape[0])


def updown(g: Gen) -> Case:
    if g.rng.random() < 0.05:  # n = 0 with a C holding nothing but many columns
        e = np.zeros(0, np.int32)
        k = int(g.rng.choice([2**20, 2**30]))
        return Case(g.handler, [e, e, np.zeros(0), Zeros((0, k)), np.zeros(0)],
                    [f64((0,)), f64(())], {"mode": np.int64(0), "downdate": np.int64(0)},
                    OK, lambda out, case: close(out[1], 0.0, "logdet"),
                    slots={**COO_SLOTS, "c": 3, "b": 4}, label=["n=0", f"C(0, {k})"])
    m = pick_matrix(g)
    expect = matrix_expectation(g, m)
    k = int(g.rng.choice([0, 1, 2, 3]))
    C = g.rng.standard_normal((m.n, k))
    downdate = int(g.rng.choice([0, 0, 1, -3]))
    note = f"C{C.shape}"
    if expect == OK and downdate and m.n:
        lam = np.linalg.eigvalsh(m.dense)[0]
        C *= g.rng.choice([0.3, 3.0]) * np.sqrt(lam / max(k, 1) / max(m.n, 1))
        low = np.linalg.eigvalsh(m.dense - C @ C.T)[0]
        expect = OK if low > 1e-6 * lam else (ERROR if low < -1e-6 * lam else ANY)
    sign = -1.0 if downdate else 1.0
    M = None if m.dense is None else m.dense + sign * (C @ C.T)
    b = rhs(g, m.n)
    mode = g.engine.pick_mode(g.rng)

    def check(out, case):
        x, ld = out
        md = int(case.attrs["mode"])
        ref = dense_solve(M, b) if md == 0 else None
        return first_problem(finite(np.asarray(x).reshape(-1)[: b.size], "x") if ref is None
                             else close(x, ref, "x"),
                             close(ld, np.linalg.slogdet(M)[1], "logdet"))
    return Case(g.handler, [m.rows, m.cols, m.vals, C, b], [f64(b.shape), f64(())],
                {"mode": np.int64(mode), "downdate": np.int64(downdate)}, expect, check,
                slots={**COO_SLOTS, "c": 3, "b": 4},
                label=[m.note, f"n={m.n}", note, f"downdate={downdate}", f"b{b.shape}", f"mode={mode}"])
