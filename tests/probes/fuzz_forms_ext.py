"""Cases for the extension layer's calls that take a matrix as COO operands
(chol_solve, chol_logdet, chol_factor, chol_selinv, lu_solve, lu_slogdet,
lu_factor, lu_selinv): values of any float or complex dtype, one matrix (Ax of shape
(nnz)) or a batch of value sets ((batch, nnz)) in the same handler, complex
Hermitian matrices for Cholesky, results of either precision."""

from dataclasses import dataclass
from typing import Callable

import numpy as np

from fuzz_build import Gen, ext_expectation, pick_matrix, rhs_shape
from fuzz_case import ANY, ERROR, OK, Case, close, finite, first_problem
from fuzz_failures import determinant_problem, item_failure, nan_problem
from fuzz_dtypes import cast, is_complex, pick, random_values, rtol_of, widened
from fuzz_forms_coo import COO_SLOTS, HUGE_BATCHES
from fuzz_matrices import Matrix, read_all, read_upper, value_variants
from probe_jax import Zeros, f64, i32, run_call, typed


@dataclass
class ExtMatrix:
    """A matrix as an extension call takes it: Ax in its dtype, (nnz) or
    (batch, nnz), and what the call on it must produce."""
    m: Matrix
    ax: np.ndarray
    batch: int | None  # None: one matrix
    expect: str
    message: object
    note: str
    reader: Callable
    engine: str = "chol"

    @property
    def items(self) -> list:
        return [None] if self.batch is None else list(range(self.batch))

    @property
    def lead(self) -> tuple:
        return () if self.batch is None else (self.batch,)

    @property
    def complex(self) -> bool:
        return is_complex(self.ax.dtype)

    def dense(self, k):
        """The matrix item k reads (the values as the call receives them)."""
        vals = self.ax if k is None else self.ax[k]
        return self.reader(self.m.rows, self.m.cols, widened(vals), self.m.n)

    def failure(self, k):
        """What the dense reference says of item k: None (factorable),
        UNFACTORABLE or SINGULAR (fuzz_failures.py)."""
        return item_failure(self.engine, self.dense(k))

    def labels(self) -> list:
        return [self.m.note, f"n={self.m.n}", f"Ax:{self.ax.dtype.name}{list(self.ax.shape)}",
                self.note]


def spoiled_item(g: Gen, m: Matrix, vals, attrs):
    """(values, exact message) of one value set the engine must refuse: a
    value that counts made NaN, or for LU sometimes a zero column."""
    vals = vals.copy()
    if g.engine.name == "lu" and g.rng.random() < 0.5:
        vals[m.cols == m.cols[g.rng.integers(0, m.nnz)]] = 0.0
        return vals, g.engine.engine_message(attrs, "matrix is singular", "INTERNAL")
    counted = np.flatnonzero(m.rows <= m.cols) if g.engine.name == "chol" else np.arange(m.nnz)
    vals[g.rng.choice(counted)] = np.nan
    return vals, g.engine.engine_message(attrs, "matrix values are not finite")


def ext_matrix(g: Gen, attrs: dict, huge_ok=False, batched=None, complex_=None,
               singular_answers=False) -> ExtMatrix:
    """A matrix of a random value dtype, one or a batch of value sets.
    With on_failure=1 in `attrs` (or a singular LU matrix in a call that
    answers its determinant) a matrix the engine cannot factor gives
    NaN in its own item's results instead of an error."""
    rng = g.rng
    complex_ = bool(rng.random() < 0.5) if complex_ is None else complex_
    dtype = pick(rng, complex_)
    batched = bool(rng.random() < 0.4) if batched is None else batched
    m = pick_matrix(g, huge_ok=False if batched else huge_ok, complex_=complex_)
    reader = read_upper if g.engine.name == "chol" else read_all
    if not batched:
        expect, message = ext_expectation(g, m, attrs, singular_answers)
        return ExtMatrix(m, cast(m.vals, dtype), None, expect, message, "", reader,
                         g.engine.name)
    batch = int(rng.choice([0, 1, 2, 3, 5]))
    vals = value_variants(rng, m, batch) if m.valid else np.tile(m.vals, (batch, 1))
    vals = vals.reshape(batch, m.nnz)
    expect, message = (ext_expectation(g, m, attrs, singular_answers) if batch
                       else (OK if m.valid else ANY, None))
    note = f"batch={batch}"
    if m.valid and batch and m.nnz and rng.random() < 0.15:
        k = int(rng.integers(0, batch))
        vals[k], message = spoiled_item(g, m, vals[k], attrs)
        expect, note = ERROR, f"{note}+spoiled-item{k}"
        singular = g.engine.name == "lu" and "singular" in getattr(message, "pattern", "")
        if int(attrs.get("on_failure", 0)) == 1 or (singular_answers and singular):
            expect, message = OK, None  # the item answers; its check compares it
    return ExtMatrix(m, cast(vals, dtype), batch, expect, message, note, reader, g.engine.name)


def mode_attrs(g: Gen) -> dict:
    return {g.engine.mode_attr: np.int64(g.engine.pick_mode(g.rng)), **g.engine.pick_method(g.rng),
            **g.engine.pick_failure(g.rng)}


def ext_case(g: Gen, a: ExtMatrix, operands, results, attrs, check, slots, label) -> Case:
    return Case(g.handler, operands, results, attrs, a.expect, check, message=a.message,
                slots=slots, batched=a.batch is not None, ext=True,
                label=a.labels() + [x for x in label if x])


def _empty_items(g: Gen) -> Case:
    """A long batch whose items hold nothing: at n = 0 solved at once, at
    n > 0 refused at once (no entries)."""
    rng = g.rng
    batch = int(rng.choice(HUGE_BATCHES))
    n = int(rng.choice([0, 0, 3]))
    shape = (batch, n, 0) if n or rng.random() < 0.5 else (batch, 0)
    ax_dtype, b_dtype = pick(rng), pick(rng)
    x_dtype = pick(rng, is_complex(ax_dtype) or is_complex(b_dtype))
    e = np.zeros(0, np.int32)
    attrs = {g.engine.mode_attr: np.int64(0), **g.engine.pick_method(rng),
             **g.engine.pick_failure(rng)}
    return Case(g.handler, [e, e, Zeros((batch, 0), ax_dtype), Zeros(shape, b_dtype)],
                typed(shape, x_dtype), attrs, OK if n == 0 or int(attrs["on_failure"]) else ERROR,
                lambda out, case: None,
                slots={**COO_SLOTS, "b": 3}, batched=True, ext=True,
                label=["empty-items", f"Ax:{ax_dtype.name}", f"b:{b_dtype.name}{list(shape)}"])


def ext_solve(g: Gen) -> Case:
    """chol_solve and lu_solve."""
    if g.rng.random() < 0.1:
        return _empty_items(g)
    attrs = mode_attrs(g)
    a = ext_matrix(g, attrs, huge_ok="rhs")
    b = random_values(g.rng, rhs_shape(g, a.m.n, a.batch), pick(g.rng))
    x_dtype = pick(g.rng, a.complex or is_complex(b.dtype))

    def check(out, case):
        mode = int(case.attrs[g.engine.mode_attr])
        flat = np.asarray(out).reshape(-1)
        problems = []
        for i, k in enumerate(a.items):
            bk = widened(b if k is None else b[k])
            got, what = flat[i * bk.size:(i + 1) * bk.size], "x" if k is None else f"x[{k}]"
            if a.failure(k):
                problems.append(nan_problem(got, what))
                continue
            ref = g.engine.solve_ref(a.dense(k), bk, mode)
            problems.append(finite(got, what) if ref is None
                            else close(got, ref, what, rtol_of(out)))
        return first_problem(*problems)
    return ext_case(g, a, [a.m.rows, a.m.cols, a.ax, b], typed(b.shape, x_dtype), attrs, check,
                    {**COO_SLOTS, "b": 3},
                    [f"b:{b.dtype.name}{list(b.shape)}", f"x:{x_dtype.name}",
                     *(f"{k}={int(v)}" for k, v in attrs.items())])


def slogdet_ref(dense):
    """(sign, log |det|) with sign 1 and log 0 at n = 0."""
    sign, logabs = np.linalg.slogdet(dense)
    return sign, float(logabs)


def ext_logdet(g: Gen) -> Case:
    """chol_logdet (one real log det per value set) and lu_slogdet (sign in
    the matrix's kind, real log |det|)."""
    method = {**g.engine.pick_method(g.rng), **g.engine.pick_failure(g.rng)}
    a = ext_matrix(g, method, huge_ok=True, singular_answers=g.engine.name == "lu")
    attrs = {"n": np.int64(a.m.n), **method}
    log_dtype = pick(g.rng, False)
    if g.engine.name == "chol":
        results = typed(a.lead, log_dtype)

        def check(out, case):
            flat = np.asarray(out).reshape(-1)
            problems = []
            for i, k in enumerate(a.items):
                what = "logdet" if k is None else f"logdet[{k}]"
                problems.append(nan_problem(flat[i:i + 1], what) if a.failure(k) else
                                close(flat[i:i + 1], g.engine.logdet_ref(a.dense(k)), what,
                                      rtol_of(out)))
            return first_problem(*problems)
    else:
        sign_dtype = pick(g.rng, a.complex)
        results = [typed(a.lead, sign_dtype), typed(a.lead, log_dtype)]

        def check(out, case):
            signs, logs = np.asarray(out[0]).reshape(-1), np.asarray(out[1]).reshape(-1)
            problems = []
            for i, k in enumerate(a.items):
                what = "slogdet" if k is None else f"slogdet[{k}]"
                failure = a.failure(k)
                if failure:
                    problems.append(determinant_problem(signs[i:i + 1], logs[i:i + 1], failure,
                                                        what))
                    continue
                sign, logabs = slogdet_ref(a.dense(k))
                problems += [close(signs[i:i + 1], sign, f"{what} sign", rtol_of(out[0])),
                             close(logs[i:i + 1], logabs, f"{what} log|det|", rtol_of(out[1]))]
            return first_problem(*problems)
    return ext_case(g, a, [a.m.rows, a.m.cols, a.ax], results, attrs, check, dict(COO_SLOTS),
                    [f"results:{[r.dtype.name for r in (results if isinstance(results, list) else [results])]}",
                     *(f"{k}={int(v)}" for k, v in method.items())])


def token_logdets(engine, tokens, complex_):
    """log |det| (and sign for LU) of the factors that int32[4] tokens name,
    through the engine's extension token call."""
    out = []
    for t in tokens:
        t = np.ascontiguousarray(t)
        if engine.name == "chol":
            out.append((None, float(run_call("chol_token_logdet", f64(()), [t], {}))))
        else:
            sign_dtype = np.complex128 if complex_ else np.float64
            sign, logabs = run_call("lu_token_slogdet", [typed((), sign_dtype), f64(())], [t], {})
            out.append((complex(sign), float(logabs)))
    return out


def ext_factor(g: Gen) -> Case:
    """chol_factor and lu_factor: int32[4] tokens, (batch, 4) for a batch,
    checked through the token log-determinant calls."""
    method = {**g.engine.pick_method(g.rng), **g.engine.pick_failure(g.rng)}
    a = ext_matrix(g, method, huge_ok=True)
    attrs = {"n": np.int64(a.m.n), **method}

    def check(out, case):
        # A result may be larger than the tokens written, or reshaped.
        tokens = np.asarray(out).reshape(-1)[: 4 * len(a.items)].reshape(-1, 4)
        got = token_logdets(g.engine, tokens, a.complex)
        if len(got) != len(a.items):
            return f"{len(got)} tokens for {len(a.items)} value sets"
        problems = []
        for (sign, logabs), k in zip(got, a.items):
            failure = a.failure(k)
            if failure:  # the token of a failed factorization: NaN through every use
                what = f"through token {k}"
                problems.append(nan_problem([logabs], what) if sign is None else
                                determinant_problem(sign, logabs, failure, what))
                continue
            sign_ref, log_ref = slogdet_ref(a.dense(k))
            problems.append(close(logabs, g.engine.logdet_ref(a.dense(k)) if sign is None
                                  else log_ref, f"logdet through token {k}"))
            if sign is not None:
                problems.append(close(sign, sign_ref, f"sign through token {k}"))
        return first_problem(*problems)
    return ext_case(g, a, [a.m.rows, a.m.cols, a.ax], i32(a.lead + (4,)), attrs, check,
                    dict(COO_SLOTS), [*(f"{k}={int(v)}" for k, v in method.items())])


def _defined_entries(m: Matrix):
    """Positions whose value the selected inverse defines: those whose
    mirror lies in the upper pattern."""
    upper = {(int(i), int(j)) for i, j in zip(m.rows, m.cols) if i <= j}
    lo, hi = np.minimum(m.rows, m.cols), np.maximum(m.rows, m.cols)
    return np.array([(int(i), int(j)) in upper for i, j in zip(lo, hi)], bool)


def ext_selinv(g: Gen) -> Case:
    """chol_selinv: A^-1 at A's entries (in A's kind) or its real diagonal,
    and log det A, per value set."""
    failure = g.engine.pick_failure(g.rng)
    a = ext_matrix(g, failure, huge_ok=True)
    m = a.m
    diag_only = bool(g.rng.random() < 0.4)
    attrs = {"n": np.int64(m.n), "diag_only": np.int64(diag_only),
             "zero_unmirrored": np.int64(g.rng.random() < 0.3), **failure}
    z_dtype, log_dtype = pick(g.rng, a.complex and not diag_only), pick(g.rng, False)
    per_item = (m.n if 0 <= m.n <= 4096 else 0) if diag_only else m.nnz
    results = [typed(a.lead + (per_item,), z_dtype), typed(a.lead, log_dtype)]

    def check(out, case):
        flat, logs = np.asarray(out[0]).reshape(-1), out[1]
        logs = np.asarray(logs).reshape(-1)
        problems = []
        defined = _defined_entries(m)
        for i, k in enumerate(a.items):
            z = flat[i * per_item:(i + 1) * per_item]
            if a.failure(k):
                problems += [nan_problem(logs[i:i + 1], f"logdet[{k}]"),
                             nan_problem(z, f"Zx[{k}]")]
                continue
            problems.append(close(logs[i:i + 1], g.engine.logdet_ref(a.dense(k)),
                                  f"logdet[{k}]", rtol_of(logs)))
            inv = np.linalg.inv(a.dense(k)) if m.n else np.zeros((0, 0))
            if diag_only:
                problems.append(close(z, np.diag(inv).real, f"diag[{k}]", rtol_of(flat)))
            else:
                got, want = z[defined], inv[m.rows, m.cols][defined]
                problems.append(close(got, want, f"Zx[{k}]", rtol_of(flat)))
        return first_problem(*problems)
    return ext_case(g, a, [m.rows, m.cols, a.ax], results, attrs, check, dict(COO_SLOTS),
                    [f"diag_only={int(diag_only)}", f"Z:{z_dtype.name}"])


def ext_lu_selinv(g: Gen) -> Case:
    """lu_selinv: Z[e] = (A^-1)(Aj[e], Ai[e]) in A's kind, sign (A's kind)
    and real log |det A|, per value set."""
    method = {**g.engine.pick_method(g.rng), **g.engine.pick_failure(g.rng)}
    a = ext_matrix(g, method, huge_ok=True)
    m = a.m
    attrs = {"n": np.int64(m.n), **method}
    z_dtype, sign_dtype, log_dtype = pick(g.rng, a.complex), pick(g.rng, a.complex), pick(g.rng, False)
    results = [typed(a.lead + (m.nnz,), z_dtype), typed(a.lead, sign_dtype),
               typed(a.lead, log_dtype)]

    def check(out, case):
        flat = np.asarray(out[0]).reshape(-1)
        signs, logs = np.asarray(out[1]).reshape(-1), np.asarray(out[2]).reshape(-1)
        problems = []
        for i, k in enumerate(a.items):
            z = flat[i * m.nnz:(i + 1) * m.nnz]
            failure = a.failure(k)
            if failure:  # on_failure=1: Z NaN, the determinant as lu_slogdet's
                problems += [nan_problem(z, f"Z[{k}]"),
                             determinant_problem(signs[i:i + 1], logs[i:i + 1], failure, f"[{k}]")]
                continue
            sign, logabs = slogdet_ref(a.dense(k))
            problems += [close(signs[i:i + 1], sign, f"sign[{k}]", rtol_of(out[1])),
                         close(logs[i:i + 1], logabs, f"logabsdet[{k}]", rtol_of(out[2]))]
            inv = np.linalg.inv(a.dense(k)) if m.n else np.zeros((0, 0))
            problems.append(close(flat[i * m.nnz:(i + 1) * m.nnz], inv[m.cols, m.rows],
                                  f"Z[{k}]", rtol_of(flat)))
        return first_problem(*problems)
    return ext_case(g, a, [m.rows, m.cols, a.ax], results, attrs, check, dict(COO_SLOTS),
                    [f"Z:{z_dtype.name}", f"sign:{sign_dtype.name}",
                     *(f"{k}={int(v)}" for k, v in method.items())])
