"""Cases for the extension calls that take int32[4] factor tokens
(chol_token_solve, chol_token_logdet, chol_token_diag_inv,
chol_token_selinv, lu_token_solve, lu_token_slogdet, lu_token_selinv): one token (4) or one per item (batch, 4), factors of any
value dtype, tokens that are genuine, made by the float64 calls, stale,
forged, or the other engine's."""

import numpy as np

from fuzz_build import Gen, HeldFactor, rhs_shape, stack_tokens
from fuzz_case import ANY, ERROR, OK, Case, close, finite, first_problem
from fuzz_dtypes import cast, is_complex, pick, random_values, rtol_of, widened
from fuzz_engines import CHOL, CHOL_EXT, LU, LU_EXT
from fuzz_failures import determinant_problem, item_failure, nan_problem
from fuzz_forms_ext import _defined_entries, slogdet_ref, token_logdets
from fuzz_matrices import read_all, read_upper, valid_matrix, value_variants
from probe_jax import typed

_OTHER = {"chol": LU_EXT, "lu": CHOL_EXT}
_FLOAT64_LAYER = {"chol": CHOL, "lu": LU}


def _spoil(g: Gen, held: HeldFactor):
    """Makes the token stale, forged or the other engine's, or leaves it;
    returns (expect, message, note)."""
    r = g.rng.random()
    stale = f"INVALID_ARGUMENT: {g.engine.stale_message}"
    if r < 0.7:
        return OK, None, "token"
    if r < 0.78:
        held.after = "clear"
        return ERROR, stale, "stale-token(clear)"
    # set_num_cache_size trims the float64 calls' slots only: a held factor
    # of the extension calls does not live in one.
    if r < 0.9:  # a genuine token of the other engine names nothing here
        other = _OTHER[g.engine.name]
        held.maker, held.m = other, valid_matrix(g.rng, other.name, ext=True)
        held.vals, held.attrs = held.m.vals, other.pick_method(g.rng)
        return ERROR, stale, "other-engine-token"
    forged = g.engine.forged_tokens(0)
    k = int(g.rng.integers(0, len(forged)))
    held.forged = lambda real, k=k: g.engine.forged_tokens(real)[k][0]
    return ERROR, forged[k][1], f"forged-token#{k}"


class Factors:
    """The factors a token case uses: values of one dtype on one valid
    pattern, their dense matrices, and the token operand naming them, (4)
    or (batch, 4): separate factor calls stacked, or one batched call."""

    def __init__(self, g: Gen, batch):
        rng = g.rng
        self.complex = bool(rng.random() < 0.5)
        self.dtype = pick(rng, self.complex)
        self.m = m = valid_matrix(rng, g.engine.name, complex_=self.complex, ext=True)
        self.attrs = g.engine.pick_method(rng)
        reader = read_upper if g.engine.name == "chol" else read_all
        self.batch = batch
        self.expect, self.message, self.note = OK, None, f"factor:{self.dtype.name}"
        # Per item: None, or how the factorization failed (made with
        # on_failure=1, the token names the record of the failure).
        self.failures = [None] * (1 if batch is None else batch)
        if batch is None:
            vals = cast(m.vals, self.dtype)
            if m.n and rng.random() < 0.12:
                vals, self.failures[0] = _failing(g, m, vals), True
                self.attrs = {**self.attrs, "on_failure": np.int64(1)}
                self.note += "+failed-factor"
            held = HeldFactor(g.engine, m, vals, attrs=self.attrs)
            if self.failing:
                self.expect, self.message, spoil = OK, None, "token"
            elif not self.complex and self.dtype == np.float64 and rng.random() < 0.15:
                held.maker, held.attrs = _FLOAT64_LAYER[g.engine.name], {}
                self.note += "+float64-layer-token"
            if not self.failing:
                self.expect, self.message, spoil = _spoil(g, held)
            self.note += f"+{spoil}"
            if self.expect == OK and rng.random() < 0.05:
                self._reshape(g, held)
            self.operand, self.denses = held, [reader(m.rows, m.cols, widened(vals), m.n)]
            self._judge(g)
            return
        if rng.random() < 0.4:  # one batched factor call
            vals = cast(value_variants(rng, m, batch).reshape(batch, m.nnz), self.dtype)
            if batch and m.n and rng.random() < 0.2:
                k = int(rng.integers(0, batch))
                vals[k], self.failures[k] = _failing(g, m, vals[k]), True
                self.attrs = {**self.attrs, "on_failure": np.int64(1)}
                self.note += f"+failed-item{k}"
            held = HeldFactor(g.engine, m, vals, attrs=self.attrs)
            if batch and not self.failing and rng.random() < 0.15:
                held.after = "clear"
                self.expect, self.message = ERROR, f"INVALID_ARGUMENT: {g.engine.stale_message}"
                self.note += "+stale-batch(clear)"
            self.operand = held
            self.denses = [reader(m.rows, m.cols, widened(v), m.n) for v in vals]
            self.note += "+batched-factor-call"
            self._judge(g)
            return
        count = max(1, min(batch, 3))
        vals = cast(value_variants(rng, m, count).reshape(count, m.nnz), self.dtype)
        helds = [HeldFactor(g.engine, m, v, attrs=self.attrs) for v in vals]
        which = rng.integers(0, count, batch)
        after = None
        if batch and rng.random() < 0.3:
            k = int(which[int(rng.integers(0, batch))])
            self.expect, self.message, spoil = _spoil(g, helds[k])
            self.note += f"+{spoil}"
            if helds[k].after is not None:  # made stale once all tokens exist
                first = int(np.flatnonzero(which == k)[0])
                after = "clear" if helds[k].after == "clear" else ("trim", first)
                helds[k].after = None
        denses = [reader(m.rows, m.cols, widened(v), m.n) for v in vals]
        self.denses = [denses[k] for k in which]
        self.operand = (stack_tokens([helds[k] for k in which], shared=False, after=after)
                        if batch else np.zeros((0, 4), np.int32))
        self.note += f"+{count}-factors"

    @property
    def failing(self) -> bool:
        return any(self.failures)

    def _judge(self, g: Gen):
        """Each failed item's kind, from its dense reference."""
        self.failures = [item_failure(g.engine.name, d) if f else None
                         for f, d in zip(self.failures, self.denses)]

    def _reshape(self, g: Gen, held: HeldFactor):
        """A token that is not int32 (4) or (batch, 4)."""
        shape = [(2,), (8,), (4, 1), (2, 2)][int(g.rng.integers(0, 4))]
        held.transform = lambda t, s=shape: np.resize(t, s)
        self.expect, self.note = ERROR, self.note + f"+token{shape}"
        self.message = ("INVALID_ARGUMENT: morvane: factor token must be int32 (4) or (batch, 4)"
                        if g.engine.name == "chol" else
                        "INVALID_ARGUMENT: morvane(lu): factor token must be int32[4] or (batch, 4)")

    @property
    def items(self) -> list:
        return [None] if self.batch is None else list(range(self.batch))

    @property
    def lead(self) -> tuple:
        return () if self.batch is None else (self.batch,)

    def case(self, g: Gen, operands, results, attrs, check, slots, label) -> Case:
        return Case(g.handler, operands, results, attrs, self.expect, check, message=self.message,
                    slots=slots, batched=self.batch is not None, ext=True,
                    items=None if self.batch is None else self.batch,
                    label=[self.m.note, f"n={self.m.n}", self.note, *label])


def _failing(g: Gen, m, vals):
    """Values on m's pattern the engine cannot factor: a diagonal entry
    negated (Cholesky: not positive definite), a column zeroed (LU:
    singular)."""
    vals = vals.copy()
    j = int(g.rng.integers(0, m.n))
    if g.engine.name == "chol":
        vals[(m.rows == j) & (m.cols == j)] *= -1
    else:
        vals[m.cols == j] = 0
    return vals


def _batch(g: Gen):
    return None if g.rng.random() < 0.6 else int(g.rng.choice([0, 1, 2, 3, 5]))


def _x_kind_spoil(g: Gen, f: Factors, b_complex: bool, x_complex: bool):
    """Sometimes a result x of the wrong kind: (x_complex, expect, message,
    note)."""
    if f.expect != OK or f.failing or g.rng.random() > 0.1:
        return x_complex, f.expect, f.message, ""
    runs = len(f.items) > 0
    if g.engine.name == "chol":
        if b_complex:  # checked before any token is read
            return False, ERROR, "INVALID_ARGUMENT: morvane: result x must be complex64 or complex128", "x-real"
        if f.complex:
            return (False, ERROR if runs else OK,
                    "INVALID_ARGUMENT: morvane: result x must be complex for a complex factor" if runs else None,
                    "x-real")
        return True, OK, None, "x-complex"  # a real factor solves complex x too
    if b_complex:  # checked before any token is read
        return False, ERROR, "INVALID_ARGUMENT: morvane(lu): result x must be complex64 or complex128", "x-real"
    if not runs:
        return not x_complex, OK, None, "x-other-kind"
    if x_complex:
        message = None if not f.complex else (
            "INVALID_ARGUMENT: morvane(lu): the factor token names a complex factorization but result x is real")
        return False, ERROR, message, "x-real"
    return (True, ERROR, "INVALID_ARGUMENT: morvane(lu): the factor token names a real factorization "
            "but result x is complex", "x-complex")


def ext_token_solve(g: Gen) -> Case:
    f = Factors(g, _batch(g))
    n, rng = f.m.n, g.rng
    n_b, note = n, ""
    if f.expect == OK and not f.failing and f.items and rng.random() < 0.1:  # b of another dimension
        n_b = n + int(rng.choice([-1, 1, 5])) if n else 2
        note = f"b-rows={n_b}"
    b = random_values(rng, rhs_shape(g, n_b, f.batch), pick(rng))
    x_complex, expect, message, x_note = f.complex or is_complex(b.dtype), f.expect, f.message, ""
    if n_b != n:
        prefix = "morvane: " if g.engine.name == "chol" else "morvane(lu): "
        expect, message = ERROR, (f"INVALID_ARGUMENT: {prefix}b has {n_b} rows but the factor "
                                  f"token's matrix has dimension {n}")
    else:
        x_complex, expect, message, x_note = _x_kind_spoil(g, f, is_complex(b.dtype), x_complex)
    x_dtype = pick(rng, x_complex)
    mode = g.engine.pick_mode(rng)

    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        problems = []
        for i, k in enumerate(f.items):
            bk = widened(b if k is None else b[k])
            got, what = flat[i * bk.size:(i + 1) * bk.size], "x" if k is None else f"x[{k}]"
            if f.failures[i]:
                problems.append(nan_problem(got, what))
                continue
            ref = g.engine.solve_ref(f.denses[i], bk, int(case.attrs[g.engine.mode_attr]))
            problems.append(finite(got, what) if ref is None else close(got, ref, what, rtol_of(out)))
        return first_problem(*problems)
    case = f.case(g, [f.operand, b], typed(b.shape, x_dtype), {g.engine.mode_attr: np.int64(mode)},
                  check, {"token": 0, "b": 1},
                  [note, x_note, f"b:{b.dtype.name}{list(b.shape)}", f"x:{x_dtype.name}",
                   f"{g.engine.mode_attr}={mode}"])
    case.expect, case.message = expect, message
    return case


def ext_token_logdet(g: Gen) -> Case:
    """chol_token_logdet (real log det) and lu_token_slogdet (sign in the
    factor's kind, real log |det|)."""
    f = Factors(g, _batch(g))
    log_dtype = pick(g.rng, False)
    if g.engine.name == "chol":
        def check(out, case):
            flat = np.asarray(out).reshape(-1)
            return first_problem(*[
                nan_problem(flat[i:i + 1], f"logdet[{i}]") if f.failures[i] else
                close(flat[i:i + 1], g.engine.logdet_ref(d), f"logdet[{i}]", rtol_of(out))
                for i, d in enumerate(f.denses)])
        return f.case(g, [f.operand], typed(f.lead, log_dtype), {}, check, {"token": 0},
                      [f"logdet:{log_dtype.name}"])
    sign_complex, note = f.complex, ""
    expect, message = f.expect, f.message
    if expect == OK and not f.failing and f.items and g.rng.random() < 0.1:
        sign_complex, expect, note = not f.complex, ERROR, "sign-other-kind"
        message = ("INVALID_ARGUMENT: morvane(lu): the factor token names a "
                   + ("complex factorization but result sign is real" if f.complex
                      else "real factorization but result sign is complex"))
    sign_dtype = pick(g.rng, sign_complex)

    def check(out, case):
        signs, logs = np.asarray(out[0]).reshape(-1), np.asarray(out[1]).reshape(-1)
        problems = []
        for i, d in enumerate(f.denses):
            if f.failures[i]:
                problems.append(determinant_problem(signs[i:i + 1], logs[i:i + 1], f.failures[i],
                                                    f"slogdet[{i}]"))
                continue
            sign, logabs = slogdet_ref(d)
            problems += [close(signs[i:i + 1], sign, f"sign[{i}]", rtol_of(out[0])),
                         close(logs[i:i + 1], logabs, f"logabsdet[{i}]", rtol_of(out[1]))]
        return first_problem(*problems)
    case = f.case(g, [f.operand], [typed(f.lead, sign_dtype), typed(f.lead, log_dtype)], {}, check,
                  {"token": 0}, [note, f"sign:{sign_dtype.name}"])
    case.expect, case.message = expect, message
    return case


def ext_token_diag_inv(g: Gen) -> Case:
    """chol_token_diag_inv: the real diagonal of A^-1 per factor; n must be
    the factor's dimension."""
    f = Factors(g, _batch(g))
    n, note = f.m.n, ""
    expect, message = f.expect, f.message
    if expect == OK and not f.failing and f.items and g.rng.random() < 0.1:
        n = f.m.n + int(g.rng.choice([-1, 1, 3])) if f.m.n else 1
        expect, note = ERROR, f"n-attr={n}"
        message = (f"INVALID_ARGUMENT: morvane: diag has {n} entries per factor but the factor "
                   f"token's matrix has dimension {f.m.n}")
    d_dtype = pick(g.rng, False)

    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        return first_problem(*[
            nan_problem(flat[i * n:(i + 1) * n], f"diag[{i}]") if f.failures[i] else
            close(flat[i * n:(i + 1) * n], np.diag(np.linalg.inv(d)).real if d.size else np.zeros(0),
                  f"diag[{i}]", rtol_of(flat)) for i, d in enumerate(f.denses)])
    case = f.case(g, [f.operand], typed(f.lead + (max(n, 0),), d_dtype), {"n": np.int64(n)}, check,
                  {"token": 0}, [note, f"diag:{d_dtype.name}"])
    case.expect, case.message = expect, message
    if n != f.m.n:  # the mutations must not move it back
        case.touched.add("n")
    return case


def ext_token_selinv(g: Gen) -> Case:
    """chol_token_selinv: A^-1 at A's entries per factor, in the factor's
    kind; nnz must be the factor's entry count."""
    f = Factors(g, _batch(g))
    nnz, z_complex, note = f.m.nnz, f.complex, ""
    expect, message = f.expect, f.message
    if expect == OK and not f.failing and f.items and g.rng.random() < 0.15:
        expect = ERROR
        if g.rng.random() < 0.5:
            nnz = f.m.nnz + int(g.rng.choice([-1, 1, 2])) if f.m.nnz else 1
            note = f"nnz-attr={nnz}"
            message = (f"INVALID_ARGUMENT: morvane: Zx has {nnz} entries per factor but the "
                       f"factor token's matrix has {f.m.nnz} entries")
        else:
            z_complex, note = not f.complex, "Zx-other-kind"
            message = ("INVALID_ARGUMENT: morvane: result Zx must be "
                       + ("complex for a complex factor" if f.complex else
                          "real for a real factor"))
    z_dtype = pick(g.rng, z_complex)
    defined = _defined_entries(f.m)

    def check(out, case):
        flat = np.asarray(out).reshape(-1)
        return first_problem(*[
            nan_problem(flat[i * nnz:(i + 1) * nnz], f"Zx[{i}]") if f.failures[i] else
            close(flat[i * nnz:(i + 1) * nnz][defined],
                  np.linalg.inv(d)[f.m.rows, f.m.cols][defined] if d.size else np.zeros(0),
                  f"Zx[{i}]", rtol_of(flat))
            for i, d in enumerate(f.denses)])
    case = f.case(g, [f.operand], typed(f.lead + (max(nnz, 0),), z_dtype), {"nnz": np.int64(nnz)},
                  check, {"token": 0}, [note, f"Zx:{z_dtype.name}"])
    case.expect, case.message = expect, message
    return case


def ext_token_free(g: Gen) -> Case:
    """chol_token_free and lu_token_free: no results; every factor the
    tokens name is freed (a token already gone, stale or forged, is
    nothing to free), and a later use of a freed token is a stale token,
    never another factor's answer."""
    f = Factors(g, _batch(g))
    made = {}

    def operand():
        token = f.operand() if callable(f.operand) else f.operand
        made["token"] = np.asarray(token)
        return token

    def check(out, case):
        token = made.get("token")
        if token is None or token.size == 0 or token.shape[-1] != 4:
            return None
        try:
            token_logdets(g.engine, token.reshape(-1, 4)[:1], f.complex)
        except Exception as exc:  # noqa: BLE001 - judged by its message
            text = str(exc)
            return None if "stale factor token" in text else f"use after free: {text[:200]}"
        return "a freed factor still answers through its token"

    reshaped = "+token(" in f.note
    f64_token = "float64-layer-token" in f.note
    case = f.case(g, [operand], [], {}, check, {"token": 0}, ["free"])
    # A token of the float64 calls is theirs to keep; a stale or forged
    # token names nothing to free.
    case.expect = ERROR if reshaped else (ANY if f64_token or f.expect != OK else OK)
    case.message = f.message if reshaped else None
    case.side_effect = True
    return case


def ext_lu_token_selinv(g: Gen) -> Case:
    """lu_token_selinv: Z at the factored matrix's entries, sign and log
    |det| per token; nnz must be the entries of each token's matrix, and Z
    and sign of the factor's kind."""
    f = Factors(g, _batch(g))
    nnz, note = f.m.nnz, ""
    expect, message = f.expect, f.message
    kind = f.complex
    r = g.rng.random()
    if expect == OK and f.items and r < 0.1:  # checked before a failed factor answers
        nnz = f.m.nnz + int(g.rng.choice([-1, 1, 4])) if f.m.nnz else 2
        expect, note = ERROR, f"nnz-attr={nnz}"
        message = (f"INVALID_ARGUMENT: morvane(lu): z has {nnz} entries per factor but the factor "
                   f"token's matrix has {f.m.nnz} entries")
    elif expect == OK and not f.failing and f.items and r < 0.2:
        kind, expect, note = not f.complex, ERROR, "z-other-kind"
        message = ("INVALID_ARGUMENT: morvane(lu): the factor token names a "
                   + ("complex factorization but result z or sign is real" if f.complex
                      else "real factorization but result z or sign is complex"))
    z_dtype, sign_dtype, log_dtype = pick(g.rng, kind), pick(g.rng, kind), pick(g.rng, False)
    m = f.m

    def check(out, case):
        flat = np.asarray(out[0]).reshape(-1)
        signs, logs = np.asarray(out[1]).reshape(-1), np.asarray(out[2]).reshape(-1)
        problems = []
        for i, d in enumerate(f.denses):
            if f.failures[i]:  # a failed factor's record: Z NaN, its determinant
                problems += [nan_problem(flat[i * m.nnz:(i + 1) * m.nnz], f"Z[{i}]"),
                             determinant_problem(signs[i:i + 1], logs[i:i + 1], f.failures[i],
                                                 f"[{i}]")]
                continue
            sign, logabs = slogdet_ref(d)
            problems += [close(signs[i:i + 1], sign, f"sign[{i}]", rtol_of(out[1])),
                         close(logs[i:i + 1], logabs, f"logabsdet[{i}]", rtol_of(out[2]))]
            inv = np.linalg.inv(d) if m.n else np.zeros((0, 0))
            problems.append(close(flat[i * m.nnz:(i + 1) * m.nnz], inv[m.cols, m.rows], f"Z[{i}]",
                                  rtol_of(flat)))
        return first_problem(*problems)
    case = f.case(g, [f.operand], [typed(f.lead + (max(nnz, 0),), z_dtype), typed(f.lead, sign_dtype),
                                   typed(f.lead, log_dtype)],
                  {"nnz": np.int64(nnz)}, check, {"token": 0},
                  [note, f"Z:{z_dtype.name}", f"sign:{sign_dtype.name}"])
    case.expect, case.message = expect, message
    if nnz != m.nnz:
        case.touched.add("nnz")
    return case
