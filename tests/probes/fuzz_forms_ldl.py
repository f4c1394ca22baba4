"""Cases for the LDL^T extension calls (MUMPS): ldl_solve, ldl_slogdet,
ldl_inertia, ldl_factor and the token calls ldl_token_solve,
ldl_token_slogdet, ldl_token_inertia. Matrices are symmetric indefinite
(diagonally dominant with diagonal entries of either sign, or saddle points
with a zero block that need 2 x 2 or off-diagonal pivots), real or complex
symmetric (A = A^T), given by their upper triangle, some with the mirrors
of entries above the diagonal (a full symmetric matrix), which the engine
checks: an unsymmetric matrix, or a lower triangle, is refused by its
entry. Singular ones factor and report their null pivot, except to the
solve and the determinant. on_failure is drawn: with 1 ("nan") a matrix
that cannot be factored or solved gives NaN (the determinant of a singular
one (0, -inf), inertia counts of -1), and so do the tokens of its factors."""

import re

import numpy as np

from fuzz_build import Gen, HeldFactor, pick_matrix, rhs_shape, stack_tokens
from fuzz_case import ANY, ERROR, OK, Case, close, first_problem
from fuzz_dtypes import cast, is_complex, pick, random_values, rtol_of, widened
from fuzz_engines import LU_EXT
from fuzz_forms_coo import COO_SLOTS
from fuzz_failures import SINGULAR as FAILS_SINGULAR
from fuzz_failures import UNFACTORABLE, determinant_problem, nan_problem
from fuzz_forms_ext import slogdet_ref
from fuzz_matrices import (Matrix, dense_solve, phases, pick_n, sparse_offdiagonal, triplets,
                           unsymmetric, valid_matrix, value_variants)
from probe_jax import i32, typed

SINGULAR = "INTERNAL: morvane(mumps): matrix is singular"
NOT_FINITE = "INVALID_ARGUMENT: morvane(mumps): matrix values are not finite"
STALE = "INVALID_ARGUMENT: morvane(mumps): stale factor token (cleared)"
FOREIGN = "INVALID_ARGUMENT: morvane(mumps): invalid factor token (not an LDL factor)"
EMPTY = "INVALID_ARGUMENT: morvane(mumps): invalid factor token (empty)"
NO_INERTIA = "INVALID_ARGUMENT: morvane(ldl): a complex symmetric matrix has no inertia"
BAD_TOKEN = "INVALID_ARGUMENT: morvane(ldl): factor token must be int32[4] or (batch, 4)"
# The ways _bad spoils a matrix that on_failure=1 answers, and how: a null
# row and column factors (its null pivot reported) but neither solves nor
# has a determinant; too few entries (a structurally singular pattern) and
# values that are not finite do not factor.
ANSWERED = ("null", "nonfinite", "few")
NO_COUNT = np.array([-1, -1, -1])


def on_failure(rng) -> int:
    return int(rng.random() < 0.4)


def read_symmetric(rows, cols, vals, n):
    """MUMPS's reading: entries with row <= col summed, mirrored without
    conjugation (complex symmetric)."""
    upper = rows <= cols
    M = np.zeros((n, n), np.complex128 if np.iscomplexobj(vals) else np.float64)
    np.add.at(M, (rows[upper], cols[upper]), vals[upper])
    return M + np.triu(M, 1).T


def inertia_ref(dense):
    if dense.shape[0] == 0:
        return np.zeros(3, np.int64)
    e = np.linalg.eigvalsh(dense)
    tol = 1e-9 * max(1.0, float(np.abs(e).max()))
    return np.array([(e > tol).sum(), (e < -tol).sum(), (np.abs(e) <= tol).sum()])


def _dominant(rng, n, complex_):
    """Diagonally dominant with diagonal entries of random signs: as many
    positive eigenvalues as positive diagonal entries, none near zero."""
    M = sparse_offdiagonal(rng, n, symmetric=False, complex_=complex_)
    M = np.triu(M, 1)
    M = M + M.T
    signs = np.where(rng.random(n) < 0.5, -1.0, 1.0)
    if complex_:
        signs = signs * phases(rng, n) ** 0.25
    np.fill_diagonal(M, signs * (1.5 * np.abs(M).sum(axis=1) + rng.uniform(1, 2, n)))
    return M


def _saddle(rng, n, complex_):
    """[[H, B^T], [B, 0]] with H dominant positive definite and B of full
    row rank (an identity part): every pivot of the zero block must come
    from elsewhere."""
    m = max(1, n // 3)
    k = n - m
    if k < m:
        return _dominant(rng, n, complex_)
    H = sparse_offdiagonal(rng, k, symmetric=True, complex_=complex_)
    H = (H + H.T) / 2 if complex_ else H
    np.fill_diagonal(H, 1.5 * np.abs(H).sum(axis=1) + rng.uniform(1, 2, k))
    B = np.zeros((m, k), H.dtype)
    B[np.arange(m), rng.permutation(k)[:m]] = rng.uniform(1, 2, m)
    B += np.where(rng.random((m, k)) < 0.2, 0.3 * rng.uniform(-1, 1, (m, k)), 0.0)
    return np.block([[H, B.T], [B, np.zeros((m, m), H.dtype)]])


def ldl_matrix(rng, complex_=False, n=None) -> Matrix:
    n = pick_n(rng) if n is None else n
    M = _saddle(rng, n, complex_) if n >= 3 and rng.random() < 0.35 else _dominant(rng, n, complex_)
    I, J, V, note = triplets(rng, M, upper_only=True, lower_junk=False,
                             mirrors=rng.random() < 0.3, conjugate=False)
    return Matrix(I, J, V, n, read_symmetric(I, J, V, n), True, note)


def _bad(rng, complex_):
    """(matrix, how): a null row and column (singular: factors, but no solve
    or determinant), a non-finite counted value, too few entries for any
    matrix of its dimension to be nonsingular, or an unsymmetric matrix (an
    argument error whatever on_failure says, named by its entry)."""
    m = ldl_matrix(rng, complex_, n=int(rng.choice([1, 2, 3, 5, 8])))
    how = str(rng.choice(["null", "nonfinite", "few"] + (["asym"] if m.n > 1 else [])))
    rows, cols, vals = m.rows, m.cols, m.vals.copy()
    if how == "asym":
        rows, cols, vals, how, message = unsymmetric(
            rng, m, head="INVALID_ARGUMENT: morvane(mumps): ", conjugate=False)
        rows, cols = rows.astype(np.int32), cols.astype(np.int32)
        return Matrix(rows, cols, vals, m.n, None, False, f"bad-{how}", message)
    if how == "null":
        j = int(rng.integers(0, m.n))
        vals[(rows == j) | (cols == j)] = 0.0
    elif how == "nonfinite":
        vals[rng.choice(np.flatnonzero(rows <= cols))] = rng.choice([np.nan, np.inf, -np.inf])
    else:
        upper = np.flatnonzero(rows <= cols)
        keep = rng.permutation(upper)[: (m.n - 1) // 2]
        rows, cols, vals = rows[keep], cols[keep], vals[keep]
    return Matrix(rows, cols, vals, m.n, read_symmetric(rows, cols, vals, m.n), False,
                  f"bad-{how}")


class Operand:
    """A matrix for one call: Ax in its dtype, (nnz) or (batch, nnz)."""

    def __init__(self, g: Gen, huge_ok=False, complex_=None, batched=None):
        rng = g.rng
        self.on_failure = on_failure(rng)
        self.complex = bool(rng.random() < 0.4) if complex_ is None else complex_
        dtype = pick(rng, self.complex)
        batched = bool(rng.random() < 0.4) if batched is None else batched
        r = rng.random()
        if r < 0.75:
            m = ldl_matrix(rng, self.complex)
        elif r < 0.92 or batched or not huge_ok:
            m = _bad(rng, self.complex)
        else:
            m = pick_matrix(Gen(rng, LU_EXT, g.handler), huge_ok=huge_ok, complex_=self.complex)
            while not m.note.startswith("huge") or (huge_ok == "rhs" and not 0 <= m.n <= 2**40):
                m = pick_matrix(Gen(rng, LU_EXT, g.handler), huge_ok=huge_ok,
                                complex_=self.complex)
        self.m = m
        self.batch = int(rng.choice([0, 1, 2, 3, 5])) if batched else None
        if self.batch is None:
            vals = m.vals
        elif m.valid:
            vals = value_variants(rng, m, self.batch).reshape(self.batch, m.nnz)
        else:
            vals = np.tile(m.vals, (self.batch, 1))
        self.ax = cast(vals, dtype)
        self.how = m.note.removeprefix("bad-") if m.note.startswith(("bad", "huge")) else "valid"

    @property
    def items(self):
        return [None] if self.batch is None else list(range(self.batch))

    @property
    def lead(self):
        return () if self.batch is None else (self.batch,)

    def dense(self, k):
        vals = self.ax if k is None else self.ax[k]
        return read_symmetric(self.m.rows, self.m.cols, widened(vals), self.m.n)

    @property
    def attrs(self):
        return {"on_failure": np.int64(self.on_failure)}

    @property
    def answered(self):
        """The call answers this bad matrix (on_failure=1) item by item."""
        return not self.m.valid and self.on_failure == 1 and self.how in ANSWERED

    def failure(self):
        """How each item of an answered matrix fails (fuzz_failures.py)."""
        return UNFACTORABLE if self.how == "nonfinite" else FAILS_SINGULAR

    def outcome(self, factors_singular: bool):
        """(expect, message) of a call on this matrix; `factors_singular`:
        the call succeeds on a matrix with a null pivot."""
        if self.batch == 0:
            return (OK if self.m.valid or self.how in ANSWERED or self.how.startswith("asym")
                    else ANY), None
        if self.m.valid:
            return OK, None
        if self.m.message is not None:
            return ERROR, re.compile(self.m.message)
        if self.answered:
            return OK, None
        if self.on_failure == 1 and self.how.startswith("huge"):
            # Indices and dimension refused first, or too few entries for
            # it: a singular matrix, answered.
            return ANY, None
        if self.how == "nonfinite":
            return ERROR, NOT_FINITE
        if self.how == "null":
            return (OK, None) if factors_singular else (ERROR, SINGULAR)
        if self.how == "few":
            return ERROR, SINGULAR
        return ERROR, None

    def case(self, g, operands, results, attrs, expect, message, check, slots, label):
        return Case(g.handler, operands, results, attrs, expect, check, message=message,
                    slots=slots, batched=self.batch is not None, ext=True,
                    label=[self.m.note, f"n={self.m.n}",
                           f"Ax:{self.ax.dtype.name}{list(self.ax.shape)}", *label])


def ldl_solve(g: Gen) -> Case:
    a = Operand(g, huge_ok="rhs")
    b = random_values(g.rng, rhs_shape(g, a.m.n, a.batch), pick(g.rng))
    x_dtype = pick(g.rng, a.complex or is_complex(b.dtype))
    expect, message = a.outcome(False)

    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        problems = []
        for i, k in enumerate(a.items):
            bk = widened(b if k is None else b[k])
            part = flat[i * bk.size:(i + 1) * bk.size]
            problems.append(nan_problem(part, f"x[{k}]") if a.answered else
                            close(part, dense_solve(a.dense(k), bk), f"x[{k}]", rtol_of(out)))
        return first_problem(*problems)
    return a.case(g, [a.m.rows, a.m.cols, a.ax, b], typed(b.shape, x_dtype),
                  a.attrs, expect, message,
                  check, {**COO_SLOTS, "b": 3}, [f"b:{b.dtype.name}{list(b.shape)}",
                                                 f"x:{x_dtype.name}"])


def ldl_slogdet(g: Gen) -> Case:
    a = Operand(g, huge_ok=True)
    sign_dtype, log_dtype = pick(g.rng, a.complex), pick(g.rng, False)
    expect, message = a.outcome(False)

    def check(out, case):
        if a.answered:
            signs, logs = np.asarray(out[0]).reshape(-1), np.asarray(out[1]).reshape(-1)
            return first_problem(*[determinant_problem(signs[i:i + 1], logs[i:i + 1], a.failure(),
                                                       f"[{k}]") for i, k in enumerate(a.items)])
        refs = [slogdet_ref(a.dense(k)) for k in a.items]
        return first_problem(
            close(out[0], np.array([r[0] for r in refs]), "sign", rtol_of(out[0])),
            close(out[1], np.array([r[1] for r in refs]), "logabsdet", rtol_of(out[1])))
    return a.case(g, [a.m.rows, a.m.cols, a.ax], [typed(a.lead, sign_dtype), typed(a.lead, log_dtype)],
                  {"n": np.int64(a.m.n), **a.attrs}, expect, message, check,
                  dict(COO_SLOTS), [f"sign:{sign_dtype.name}"])


def _inertia_check(denses):
    """Each item's counts against the reference of its dense matrix, or
    (-1, -1, -1) where the dense matrix is None (an item that failed under
    on_failure=1)."""
    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        want = (np.concatenate([NO_COUNT if d is None else inertia_ref(d) for d in denses])
                if denses else np.zeros(0))
        if flat.size < want.size or not np.array_equal(flat[: want.size], want):
            return f"inertia {flat[: want.size].tolist()}, reference {want.tolist()}"
        return None
    return check


def ldl_inertia(g: Gen) -> Case:
    a = Operand(g, huge_ok=True, complex_=bool(g.rng.random() < 0.1))
    expect, message = a.outcome(True)
    if a.complex:
        expect, message = ERROR, NO_INERTIA
    # A null row factors (its zero count says so); the other answered
    # matrices do not factor at all.
    counted = not a.answered or a.how == "null"
    check = _inertia_check([a.dense(k) if counted else None for k in a.items]
                           if expect == OK else [])
    return a.case(g, [a.m.rows, a.m.cols, a.ax], i32(a.lead + (3,)),
                  {"n": np.int64(a.m.n), **a.attrs}, expect, message, check, dict(COO_SLOTS), [])


def _token_results(tokens, complex_):
    """What the token calls report of each token: (sign, logabsdet) or the
    error text, and the inertia (real factors only)."""
    from probe_jax import error_text, run_call
    out = []
    for t in tokens:
        t = np.ascontiguousarray(t)
        try:
            sign, logabs = run_call("ldl_token_slogdet", [typed((), np.complex128 if complex_
                                                                else np.float64), typed((), np.float64)], [t], {})
            out.append(("det", complex(sign), float(logabs)))
        except Exception as e:  # a singular factor: its determinant is refused
            out.append(("error", error_text(e), None))
        if not complex_:
            out.append(("inertia", run_call("ldl_token_inertia", i32((3,)), [t], {}), None))
    return out


def ldl_factor(g: Gen) -> Case:
    a = Operand(g, huge_ok=True)
    expect, message = a.outcome(True)

    def check(out, case):
        tokens = np.asarray(out).reshape(-1)[: 4 * len(a.items)].reshape(-1, 4)
        got = iter(_token_results(tokens, a.complex))
        problems = []
        for k in a.items:
            d = a.dense(k)
            kind, x, y = next(got)
            if a.answered:
                # The factor of a failed (or singular) matrix answers through
                # its token: NaN, or the determinant (0, -inf) when singular;
                # counts of -1 unless it factored (a null row).
                problems.append(f"token {k}: {x}" if kind != "det" else determinant_problem(
                    [x], [y], a.failure(), f"token {k}"))
                if not a.complex:
                    _, counts, _ = next(got)
                    want = inertia_ref(d) if a.how == "null" else NO_COUNT
                    if not np.array_equal(np.asarray(counts), want):
                        problems.append(f"inertia through token {k}: "
                                        f"{np.asarray(counts).tolist()}, expected {want.tolist()}")
                continue
            if a.m.valid:
                sign, logabs = slogdet_ref(d)
                problems += [kind == "det" or f"token {k}: {x}", close(x, sign, f"sign {k}"),
                             close(y, logabs, f"logabsdet {k}")] if kind == "det" else [f"token {k}: {x}"]
            elif kind != "error" or x != SINGULAR:
                problems.append(f"token {k} of a singular matrix gave {x}")
            if not a.complex:
                _, counts, _ = next(got)
                if not np.array_equal(np.asarray(counts), inertia_ref(d)):
                    problems.append(f"inertia through token {k}: {np.asarray(counts).tolist()}, "
                                    f"reference {inertia_ref(d).tolist()}")
        return first_problem(*[p for p in problems if p is not True])
    return a.case(g, [a.m.rows, a.m.cols, a.ax], i32(a.lead + (4,)),
                  {"n": np.int64(a.m.n), **a.attrs}, expect, message, check, dict(COO_SLOTS), [])


class Held:
    """Token operands of the token calls: factors of one value dtype on one
    valid (or singular) matrix, (4) or (batch, 4), some stale, forged or
    another engine's."""

    def __init__(self, g: Gen, complex_=None, allow_singular=True):
        rng = g.rng
        self.complex = bool(rng.random() < 0.4) if complex_ is None else complex_
        self.dtype = pick(rng, self.complex)
        self.m = m = ldl_matrix(rng, self.complex)
        self.singular = allow_singular and m.n > 0 and rng.random() < 0.1
        if self.singular:
            m.note += "+null-row"
            j = int(rng.integers(0, m.n))
            vals = m.vals.copy()
            vals[(m.rows == j) | (m.cols == j)] = 0.0
            m.vals = vals
        # Factors made with on_failure=1 answer a singular matrix's solve
        # with NaN and its determinant with (0, -inf).
        self.nan = bool(rng.random() < 0.3)
        self.batch = None if rng.random() < 0.6 else int(rng.choice([0, 1, 2, 3, 5]))
        self.expect, self.message = OK, None
        self.note = f"factor:{self.dtype.name}" + ("+nan" if self.nan else "")
        count = 1 if self.batch is None else max(1, min(self.batch, 3))
        vals = m.vals[None] if count == 1 else value_variants(rng, m, count).reshape(count, m.nnz)
        vals = cast(vals, self.dtype)
        helds = [HeldFactor(self._engine(), m, v, attrs={"on_failure": np.int64(self.nan)})
                 for v in vals]
        which = [0] if self.batch is None else list(rng.integers(0, count, self.batch))
        self.denses = [read_symmetric(m.rows, m.cols, widened(vals[k]), m.n) for k in which]
        spoil_at = 0 if self.batch is None else (int(which[int(rng.integers(0, self.batch))])
                                                 if self.batch else None)
        after = None
        self.spoiled = spoil_at is not None and rng.random() < 0.3
        if self.spoiled:
            after = self._spoil(g, helds[spoil_at])
        if self.batch is None:
            if after == "clear":
                helds[0].after = "clear"
            self.operand = helds[0]
        else:
            self.operand = (stack_tokens([helds[k] for k in which], shared=False, after=after)
                            if self.batch else np.zeros((0, 4), np.int32))

    @staticmethod
    def _engine():
        from fuzz_engines import LDL
        return LDL

    def _spoil(self, g: Gen, held: HeldFactor):
        r = g.rng.random()
        if r < 0.35:
            self.expect, self.message, self.note = ERROR, STALE, self.note + "+stale(clear)"
            return "clear"
        if r < 0.6:  # a genuine LU token names no LDL factor
            held.maker, held.m = LU_EXT, valid_matrix(g.rng, "lu")
            held.vals, held.attrs = held.m.vals, {"method": np.int64(1)}
            self.expect, self.message, self.note = ERROR, FOREIGN, self.note + "+lu-token"
            return None
        forged = [([0, 0], EMPTY), ([0, 5], FOREIGN), ([12345, 0x4C444C], FOREIGN),
                  ([2**40 + 2**39, 0x4C444C], STALE), ([-(2**63), 0x4C444C], FOREIGN)]
        k = int(g.rng.integers(0, len(forged)))
        held.forged = lambda real, k=k: forged[k][0]
        self.expect, self.message, self.note = ERROR, forged[k][1], self.note + f"+forged#{k}"
        return None

    @property
    def items(self):
        return [None] if self.batch is None else list(range(self.batch))

    @property
    def lead(self):
        return () if self.batch is None else (self.batch,)

    def case(self, g, operands, results, check, slots, label, expect=None, message=None):
        expect = self.expect if expect is None else expect
        message = self.message if message is None else message
        if self.spoiled and len(self.items) > 1 and (self.singular or self.complex):
            # Items fail in order: an unspoiled one may fail first for its
            # own cause (a singular factor, a complex one's inertia).
            message = None
        return Case(g.handler, operands, results, {}, expect, check, message=message, slots=slots,
                    batched=self.batch is not None, ext=True,
                    items=None if self.batch is None else self.batch,
                    label=[self.m.note, f"n={self.m.n}", self.note, *label])


def _runs(h: Held) -> bool:
    return bool(h.items)


def ldl_token_solve(g: Gen) -> Case:
    h = Held(g)
    b = random_values(g.rng, rhs_shape(g, h.m.n, h.batch), pick(g.rng))
    x_dtype = pick(g.rng, h.complex or is_complex(b.dtype))
    expect, message = h.expect, h.message
    if expect == OK and h.singular and _runs(h) and not h.nan:
        expect, message = ERROR, SINGULAR

    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        problems = []
        for i, k in enumerate(h.items):
            bk = widened(b if k is None else b[k])
            part = flat[i * bk.size:(i + 1) * bk.size]
            problems.append(nan_problem(part, f"x[{k}]") if h.singular else
                            close(part, dense_solve(h.denses[i], bk), f"x[{k}]", rtol_of(out)))
        return first_problem(*problems)
    return h.case(g, [h.operand, b], typed(b.shape, x_dtype), check, {"token": 0, "b": 1},
                  [f"b:{b.dtype.name}{list(b.shape)}", f"x:{x_dtype.name}"], expect, message)


def ldl_token_slogdet(g: Gen) -> Case:
    h = Held(g)
    sign_dtype, log_dtype = pick(g.rng, h.complex), pick(g.rng, False)
    expect, message = h.expect, h.message
    if expect == OK and h.singular and _runs(h) and not h.nan:
        expect, message = ERROR, SINGULAR

    def check(out, case):
        if h.singular:
            signs, logs = np.asarray(out[0]).reshape(-1), np.asarray(out[1]).reshape(-1)
            return first_problem(*[determinant_problem(signs[i:i + 1], logs[i:i + 1],
                                                       FAILS_SINGULAR, f"[{k}]")
                                   for i, k in enumerate(h.items)])
        refs = [slogdet_ref(d) for d in h.denses]
        return first_problem(
            close(out[0], np.array([r[0] for r in refs]), "sign", rtol_of(out[0])),
            close(out[1], np.array([r[1] for r in refs]), "logabsdet", rtol_of(out[1])))
    return h.case(g, [h.operand], [typed(h.lead, sign_dtype), typed(h.lead, log_dtype)], check,
                  {"token": 0}, [f"sign:{sign_dtype.name}"], expect, message)


def ldl_token_inertia(g: Gen) -> Case:
    h = Held(g, complex_=bool(g.rng.random() < 0.1))
    expect, message = h.expect, h.message
    if h.complex and expect == OK and _runs(h):
        expect, message = ERROR, NO_INERTIA
    return h.case(g, [h.operand], i32(h.lead + (3,)), _inertia_check(h.denses), {"token": 0}, [],
                  expect, message)


def ldl_token_free(g: Gen) -> Case:
    """ldl_token_free: no results; every LDL factor the tokens name is freed
    (a token already gone, forged or another engine's is nothing to free),
    and a later use of a freed token is a stale token, never another
    factor's answer."""
    from probe_jax import error_text, run_call
    h = Held(g)
    made = {}

    def operand():
        token = h.operand() if callable(h.operand) else h.operand
        made["token"] = np.asarray(token)
        return token

    def check(out, case):
        token = made.get("token")
        if h.spoiled or token is None or token.size == 0:
            return None
        try:
            run_call("ldl_token_slogdet", [typed((), np.complex128 if h.complex else np.float64),
                                           typed((), np.float64)],
                     [np.ascontiguousarray(token.reshape(-1, 4)[0])], {})
        except Exception as e:  # noqa: BLE001 - judged by its message
            text = error_text(e)
            return None if "stale factor token (freed, or evicted" in text else \
                f"use after free: {text[:200]}"
        return "a freed factor still answers through its token"

    case = h.case(g, [operand], [], check, {"token": 0}, ["free"], OK, None)
    case.side_effect = True
    return case
