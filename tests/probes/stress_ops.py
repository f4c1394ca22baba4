"""What a stress thread does: one jitted call (or a cache control) at a
time, its result checked against the dense answers: the public API (the
extension calls) on matrices of every value dtype, one value set or a
vmapped batch of a family's value sets (whose items the worker pool runs at
once, beside other threads' calls), and the float64 custom calls of the
module surface on float64 ones. The pool's size changes as a cache
control does. A factor token may go stale
when another thread clears the caches; then, and only then, the exact
stale-token message is accepted. Held factors of the public API are bounded
(morvane.set_factor_capacity, which the cache controls lower and raise
while other threads use their factors): a factor evicted by another
thread's factors gives the exact evicted-token message, at any time, and
never another factor's answer. With on_failure="nan" a matrix that is not
positive definite (or singular) gives NaN, in its own item of a vmapped
batch only, and its factor gives NaN through its token; a freed factor is
stale at once."""

import functools
import re
import threading

import jax
import numpy as np

import morvane
import morvane_cpp
from probe_jax import error_text

import f64_calls  # noqa: E402  (from the tests folder, which probe_jax puts on the path)

STALE = {
    "chol": "INVALID_ARGUMENT: morvane: stale factor token (pattern cleared)",
    "lu": "INVALID_ARGUMENT: morvane(klu): stale factor token (slot cleared)",
    "ldl": "INVALID_ARGUMENT: morvane(mumps): stale factor token (cleared)",
}
# A factor of the public API evicted (or freed): any time, from any thread.
EVICTED = re.compile(r"INVALID_ARGUMENT: morvane(\((klu|mumps)\))?: stale factor token \(freed, "
                     r"or evicted: at most \d+ factors made by morvane\.(lu_|ldl_)?factor are "
                     r"held.*")
THREAD_COUNTS = [1, 2, 3, 4]
# Never below the number of value sets of a pattern (3): trimming held
# Cholesky slots while tokens are in use may let a token name another factor.
NUM_CACHE_SIZES = [3, 8, 1000]
LU_CACHE_SIZES = [1, 2, 32]
# Small enough that eight threads evict each other's factors.
FACTOR_CAPACITIES = [2, 4, 16]


class Generation:
    """Counts cache clears; odd while one is running. A token made at an
    odd count, or before a clear, may be stale."""

    def __init__(self):
        self._lock = threading.Lock()
        self.value = 0

    def bump(self):
        with self._lock:
            self.value += 1


class Calls:
    """The jitted calls, shared by all threads."""

    def __init__(self, chol_families, lu_families=()):
        self.solve = jax.jit(morvane.solve)
        self.logdet = jax.jit(morvane.logdet)
        self.selinv = jax.jit(morvane.selinv)
        self.factor = jax.jit(morvane.factor)
        self.fsolve = jax.jit(lambda F, b: F.solve(b))
        self.flogdet = jax.jit(lambda F: F.logdet())
        # One batched call per dimension: the matrix's n is static.
        self.vsolve, self.vlogdet, self.vselinv, self.vfactor = {}, {}, {}, {}
        for fam in chol_families:
            n = fam[0].A.n
            axes = (morvane.COO(None, None, 0, n), 0)
            self.vsolve[n] = jax.jit(jax.vmap(morvane.solve, in_axes=axes))
            self.vlogdet[n] = jax.jit(jax.vmap(morvane.logdet, in_axes=(axes[0],)))
            self.vselinv[n] = jax.jit(jax.vmap(morvane.selinv, in_axes=(axes[0],)))
            self.vfactor[n] = jax.jit(jax.vmap(
                lambda A, b: (lambda F: (F.solve(b), F.logdet()))(morvane.factor(A)),
                in_axes=axes))
        self.vlu_solve, self.vlu_logabsdet, self.vlu_factor, self.vlu_selinv = {}, {}, {}, {}
        for fam in lu_families:
            n = fam[0].A.n
            axes = (morvane.COO(None, None, 0, n), 0)
            self.vlu_solve[n] = jax.jit(jax.vmap(morvane.lu_solve, in_axes=axes))
            self.vlu_logabsdet[n] = jax.jit(jax.vmap(morvane.lu_logabsdet, in_axes=(axes[0],)))
            self.vlu_selinv[n] = jax.jit(jax.vmap(morvane.lu_selinv, in_axes=(axes[0],)))
            self.vlu_factor[n] = jax.jit(jax.vmap(
                lambda A, b: (lambda F: (F.solve(b, trans=True), F.logabsdet()))(
                    morvane.lu_factor(A)), in_axes=axes))
        self.lu_solve = jax.jit(morvane.lu_solve, static_argnames="trans")
        self.lu_logabsdet = jax.jit(morvane.lu_logabsdet)
        self.lu_factor = jax.jit(morvane.lu_factor)
        self.lsolve = jax.jit(lambda L, b, trans: L.solve(b, trans=trans), static_argnums=2)
        nan = functools.partial
        self.nan_solve = jax.jit(nan(morvane.solve, on_failure="nan"))
        self.nan_factor = jax.jit(nan(morvane.factor, on_failure="nan"))
        self.nan_lu_solve = jax.jit(nan(morvane.lu_solve, on_failure="nan"))
        self.nan_lu_factor = jax.jit(nan(morvane.lu_factor, on_failure="nan"))
        self.nan_vsolve = {}
        for fam in chol_families:
            n = fam[0].A.n
            axes = (morvane.COO(None, None, 0, n), 0)
            self.nan_vsolve[n] = jax.jit(jax.vmap(nan(morvane.solve, on_failure="nan"),
                                                  in_axes=axes))
        self.llogdet = jax.jit(lambda L: L.logabsdet())
        self.lu_selinv = jax.jit(morvane.lu_selinv)
        # The second derivative of logdet along the diagonal entries (the
        # selected inverse's tangent, chol_selinv_tangent), per value set.
        self.vcurvature = jax.jit(lambda A: jax.vmap(lambda values: jax.jvp(
            jax.grad(lambda v: morvane.logdet(morvane.COO(A.rows, A.cols, v, A.n))),
            (values,), ((A.rows == A.cols).astype(values.dtype),))[1])(A.values))
        # Gradients of log|det A| in the values: (A^-1)(c, r) at each entry
        # (r, c), from the matrix or from a held factor.
        self.lu_grad = jax.jit(lambda A: jax.grad(
            lambda v: morvane.lu_logabsdet(morvane.COO(A.rows, A.cols, v, A.n)))(A.values))
        self.lgrad = jax.jit(lambda L: jax.grad(lambda f: f.logabsdet(), allow_int=True)(L)._values)
        # The float64 custom calls of the module surface, with int64[2] tokens.
        self.f64_solve = jax.jit(lambda A, b: f64_calls.solve(A.rows, A.cols, A.values, b))
        self.f64_logdet = jax.jit(lambda A: f64_calls.logdet(A.rows, A.cols, A.values, A.n))
        self.f64_factor = jax.jit(lambda A: f64_calls.factor(A.rows, A.cols, A.values, A.n))
        self.f64_fsolve = jax.jit(f64_calls.solve_factor)
        self.f64_flogdet = jax.jit(f64_calls.logdet_factor)
        self.f64_lu_solve = jax.jit(
            lambda A, b, trans: f64_calls.lu_solve(A.rows, A.cols, A.values, b, trans=trans),
            static_argnums=2)
        self.f64_lu_logdet = jax.jit(lambda A: f64_calls.lu_logdet(A.rows, A.cols, A.values, A.n))
        self.f64_lu_factor = jax.jit(lambda A: f64_calls.lu_factor(A.rows, A.cols, A.values, A.n))
        self.f64_lsolve = jax.jit(lambda t, b, trans: f64_calls.lu_solve_factor(t, b, trans=trans),
                                  static_argnums=2)
        self.f64_llogdet = jax.jit(f64_calls.lu_logdet_factor)
        # LDL^T (MUMPS); complex families are complex symmetric.
        self.ldl_solve = jax.jit(lambda A, b: morvane.ldl_solve(A, b, complex_symmetric=True))
        self.ldl_slogdet = jax.jit(lambda A: morvane.ldl_slogdet(A, complex_symmetric=True))
        self.inertia = jax.jit(morvane.inertia)
        self.ldl_factor = jax.jit(lambda A: morvane.ldl_factor(A, complex_symmetric=True))
        self.dsolve = jax.jit(lambda F, b: F.solve(b))
        self.dslogdet = jax.jit(lambda F: F.slogdet())
        self.dinertia = jax.jit(lambda F: F.inertia())


_SINGLE = (np.dtype(np.float32), np.dtype(np.complex64))


def differs(got, want, what, dtype=None):
    """A description of how `got` misses `want` (at the tolerance of its
    precision: single-precision results are narrowed doubles), or None.
    `dtype`, when given, is the dtype the result must have."""
    got, want = np.asarray(got), np.asarray(want)
    if dtype is not None and got.dtype != np.dtype(dtype):
        return f"{what}: result dtype {got.dtype}, expected {np.dtype(dtype)}"
    rtol, atol = (1e-5, 1e-5) if got.dtype in _SINGLE else (1e-7, 1e-9)
    scale = max(1.0, float(np.abs(want).max())) if want.size else 1.0
    if got.shape != want.shape or not np.allclose(got, want, rtol=rtol, atol=atol * scale):
        return f"{what}: wrong answer (max error {np.abs(got - want).max() if got.shape == want.shape else got.shape})"
    return None


def _real(dtype):
    return np.dtype(np.float32 if np.dtype(dtype) in _SINGLE else np.float64)


def stale_ok(exc, engine, made_at, gen: Generation, public=True) -> bool:
    # A batched call names the item it failed at.
    text = re.sub(r" \(batch element \d+\)$", "", error_text(exc))
    if public and EVICTED.fullmatch(text):
        return True
    return text == STALE[engine] and (made_at % 2 == 1 or gen.value != made_at)


def _token_ops(p, gen, rng, engine, factor, solve, logdet, dtype):
    """Factors p's matrix, then solves or takes log-determinants with it a
    few times; `solve(token, b, trans)` and `logdet(token)`."""
    made_at = gen.value
    token = factor(p.A)
    for _ in range(int(rng.integers(1, 4))):
        trans = bool(engine == "lu" and rng.random() < 0.5)
        try:
            if rng.random() < 0.5:
                problem = differs(solve(token, p.b, trans), p.xt if trans else p.x,
                                  f"{engine} token solve", dtype)
            else:
                problem = differs(logdet(token), p.logdet, f"{engine} token logdet", _real(dtype))
        except (jax.errors.JaxRuntimeError, ValueError) as exc:
            if stale_ok(exc, engine, made_at, gen, public=hasattr(token, "solve")):
                return "stale"
            raise
        if problem:
            return problem
    return None


def _bad(A, engine):
    """A's values made unfactorable: negated (an SPD matrix becomes negative
    definite) for Cholesky, zero (singular) for LU."""
    values = -A.values if engine == "chol" else A.values * 0
    return morvane.COO(A.rows, A.cols, values, A.n)


def _all_nan(x, what):
    return None if np.all(np.isnan(np.asarray(x))) else f"{what}: not NaN for a failing matrix"


def nan_solve(calls, fam, p, gen, rng, engine):
    """on_failure="nan": the right answer for p, NaN for its failing twin."""
    call = calls.nan_solve if engine == "chol" else calls.nan_lu_solve

    def solve(A):
        return call(A, p.b)
    if rng.random() < 0.5:
        return differs(solve(p.A), p.x, f"{engine} solve, on_failure nan", p.b.dtype)
    return _all_nan(solve(_bad(p.A, engine)), f"{engine} solve, on_failure nan")


def nan_vmap_solve(calls, fam, p, gen, rng):
    """One failing element of a vmapped batch: NaN there only."""
    k = int(rng.integers(0, len(fam)))
    values = np.stack([(-q.A.values if i == k else q.A.values) for i, q in enumerate(fam)])
    A = morvane.COO(p.A.rows, p.A.cols, values, p.A.n)
    x = np.asarray(calls.nan_vsolve[p.A.n](A, np.stack([q.b for q in fam])))
    want = np.stack([q.x for q in fam])
    keep = [i for i in range(len(fam)) if i != k]
    return _all_nan(x[k], f"vmap solve element {k}") or differs(
        x[keep], want[keep], "vmap solve, other elements", p.b.dtype)


def nan_tokens(calls, fam, p, gen, rng, engine):
    """A factor made with on_failure="nan" from failing values gives NaN
    through its token; a good one its answers; free() makes it stale."""
    made_at = gen.value
    factor = calls.nan_factor if engine == "chol" else calls.nan_lu_factor
    failing = rng.random() < 0.5
    F = factor(_bad(p.A, engine) if failing else p.A)
    try:
        x = F.solve(p.b)
        problem = (_all_nan(x, f"{engine} failed factor's solve") if failing
                   else differs(x, p.x, f"{engine} factor solve, on_failure nan", p.b.dtype))
        if problem:
            return problem
        F.free()
        jax.block_until_ready(F.solve(p.b))
    except (jax.errors.JaxRuntimeError, ValueError) as exc:
        if EVICTED.fullmatch(error_text(exc)):
            return None  # freed (what must happen after free()) or evicted before
        if stale_ok(exc, engine, made_at, gen):
            return "stale"
        raise
    return f"{engine} factor answered after free()"


def chol_tokens(calls, fam, p, gen, rng):
    return _token_ops(p, gen, rng, "chol", calls.factor, lambda F, b, t: calls.fsolve(F, b),
                      calls.flogdet, p.b.dtype)


def lu_tokens(calls, fam, p, gen, rng):
    return _token_ops(p, gen, rng, "lu", calls.lu_factor, calls.lsolve, calls.llogdet, p.b.dtype)


def _slogdet_differs(got, p, what, dtype):
    sign, logabs = got
    return (differs(sign, np.asarray(p.sign, dtype), f"{what} sign", dtype)
            or differs(logabs, p.logdet, f"{what} logabsdet", _real(dtype)))


def _inertia_differs(got, p, what):
    got = tuple(int(x) for x in got)
    return None if got == p.inertia else f"{what}: {got}, expected {p.inertia}"


def ldl_tokens(calls, fam, p, gen, rng):
    """An LDL^T factor, then solves, determinants and (real) inertia
    through it."""
    made_at = gen.value
    F = calls.ldl_factor(p.A)
    for _ in range(int(rng.integers(1, 4))):
        r = rng.random()
        try:
            if r < 0.5:
                problem = differs(calls.dsolve(F, p.b), p.x, "ldl token solve", p.b.dtype)
            elif r < 0.75 or p.inertia is None:
                problem = _slogdet_differs(calls.dslogdet(F), p, "ldl token slogdet", p.b.dtype)
            else:
                problem = _inertia_differs(calls.dinertia(F), p, "ldl token inertia")
        except (jax.errors.JaxRuntimeError, ValueError) as exc:
            if stale_ok(exc, "ldl", made_at, gen):
                return "stale"
            raise
        if problem:
            return problem
    return None


def inertia(calls, fam, p, gen, rng):
    if p.inertia is None:
        return _slogdet_differs(calls.ldl_slogdet(p.A), p, "ldl_slogdet", p.b.dtype)
    return _inertia_differs(calls.inertia(p.A), p, "inertia")


def f64_chol_tokens(calls, fam, p, gen, rng):
    return _token_ops(p, gen, rng, "chol", calls.f64_factor,
                      lambda t, b, trans: calls.f64_fsolve(t, b), calls.f64_flogdet, np.float64)


def f64_lu_tokens(calls, fam, p, gen, rng):
    return _token_ops(p, gen, rng, "lu", calls.f64_lu_factor, calls.f64_lsolve, calls.f64_llogdet,
                      np.float64)


def lu_token_grads(calls, fam, p, gen, rng):
    made_at = gen.value
    factor = calls.lu_factor(p.A)
    try:
        return differs(calls.lgrad(factor), p.zt, "lu token gradient", p.b.dtype)
    except (jax.errors.JaxRuntimeError, ValueError) as exc:
        if stale_ok(exc, "lu", made_at, gen):
            return "stale"
        raise


def vmap_solve(calls, fam, p, gen, rng):
    A = morvane.COO(p.A.rows, p.A.cols, np.stack([q.A.values for q in fam]), p.A.n)
    x = calls.vsolve[p.A.n](A, np.stack([q.b for q in fam]))
    return differs(x, np.stack([q.x for q in fam]), "vmap solve", p.b.dtype)


def _family_batch(fam, rng):
    """The family's value sets in a random order, some repeated in a row
    (runs of equal items are one unit of the pool), as one batched matrix,
    with the problems they are."""
    picks = rng.integers(0, len(fam), int(rng.integers(2, 9)))
    picks = np.repeat(picks, rng.integers(1, 3, picks.size))
    problems = [fam[int(k)] for k in picks]
    p = problems[0]
    A = morvane.COO(p.A.rows, p.A.cols, np.stack([q.A.values for q in problems]), p.A.n)
    return A, problems


def vmap_chol(calls, fam, p, gen, rng):
    A, problems = _family_batch(fam, rng)
    n, real = A.n, _real(p.b.dtype)
    which = rng.integers(0, 3)
    if which == 0:
        return differs(calls.vlogdet[n](A), [q.logdet for q in problems], "vmap logdet", real)
    if which == 1:
        return differs(calls.vselinv[n](A), np.stack([q.zx for q in problems]), "vmap selinv",
                       p.b.dtype)
    made_at = gen.value
    try:
        x, ld = calls.vfactor[n](A, np.stack([q.b for q in problems]))
    except (jax.errors.JaxRuntimeError, ValueError) as exc:
        if stale_ok(exc, "chol", made_at, gen):
            return "stale"
        raise
    return (differs(x, np.stack([q.x for q in problems]), "vmap factor solve", p.b.dtype)
            or differs(ld, [q.logdet for q in problems], "vmap factor logdet", real))


def vmap_curvature(calls, fam, p, gen, rng):
    """Along the diagonal entries D (a repeated diagonal entry counts each
    time) the gradient of logdet moves by -(A^-1 D A^-1), twice at an upper
    entry (it stands for its mirror too), not at all at a lower one (the
    upper triangle is what is read); real matrices only."""
    if np.iscomplexobj(p.b):
        return None
    A, problems = _family_batch(fam, rng)
    rows, cols = np.asarray(A.rows), np.asarray(A.cols)
    D = np.diag(np.bincount(rows[rows == cols], minlength=A.n).astype(float))
    weight = np.where(rows < cols, 2.0, np.where(rows == cols, 1.0, 0.0))
    want = []
    for q in problems:
        inv = np.linalg.inv(q.dense)
        want.append(-weight * (inv @ D @ inv)[rows, cols])
    return differs(calls.vcurvature(A), np.stack(want), "vmap logdet curvature", p.b.dtype)


def vmap_lu(calls, fam, p, gen, rng):
    A, problems = _family_batch(fam, rng)
    n, real = A.n, _real(p.b.dtype)
    which = rng.integers(0, 4)
    if which == 0:
        b = np.stack([q.b for q in problems])
        return differs(calls.vlu_solve[n](A, b), np.stack([q.x for q in problems]),
                       "vmap lu_solve", p.b.dtype)
    if which == 3:
        # Items of one pattern at once, each with its own selected-inverse blocks.
        return differs(calls.vlu_selinv[n](A), np.stack([q.zt for q in problems]),
                       "vmap lu_selinv", p.b.dtype)
    if which == 1:
        return differs(calls.vlu_logabsdet[n](A), [q.logdet for q in problems],
                       "vmap lu_logabsdet", real)
    made_at = gen.value
    try:
        x, ld = calls.vlu_factor[n](A, np.stack([q.b for q in problems]))
    except (jax.errors.JaxRuntimeError, ValueError) as exc:
        if stale_ok(exc, "lu", made_at, gen):
            return "stale"
        raise
    return (differs(x, np.stack([q.xt for q in problems]), "vmap lu factor solve", p.b.dtype)
            or differs(ld, [q.logdet for q in problems], "vmap lu factor logabsdet", real))


def lu_solve(calls, fam, p, gen, rng):
    trans = bool(rng.random() < 0.5)
    return differs(calls.lu_solve(p.A, p.b, trans=trans), p.xt if trans else p.x, "lu_solve",
                   p.b.dtype)


def f64_lu_solve(calls, fam, p, gen, rng):
    trans = int(rng.random() < 0.5)
    return differs(calls.f64_lu_solve(p.A, p.b, trans), p.xt if trans else p.x, "lu_solve_f64",
                   np.float64)


# kind: (weight, engine, float64 families only, operation)
OPS = {
    "solve": (8, "chol", False, lambda c, f, p, g, r: differs(c.solve(p.A, p.b), p.x, "solve", p.b.dtype)),
    "solve(n,3)": (6, "chol", False,
                   lambda c, f, p, g, r: differs(c.solve(p.A, p.B), p.X, "solve(B)", p.b.dtype)),
    "logdet": (6, "chol", False,
               lambda c, f, p, g, r: differs(c.logdet(p.A), p.logdet, "logdet", _real(p.b.dtype))),
    "selinv": (4, "chol", False, lambda c, f, p, g, r: differs(c.selinv(p.A), p.zx, "selinv", p.b.dtype)),
    "vmap solve": (7, "chol", False, vmap_solve),
    "vmap chol": (7, "chol", False, vmap_chol),
    "vmap logdet curvature": (3, "chol", False, vmap_curvature),
    "cholesky tokens": (13, "chol", False, chol_tokens),
    "solve_f64": (3, "chol", True,
                  lambda c, f, p, g, r: differs(c.f64_solve(p.A, p.b), p.x, "solve_f64", np.float64)),
    "logdet_f64": (2, "chol", True,
                   lambda c, f, p, g, r: differs(c.f64_logdet(p.A), p.logdet, "logdet_f64", np.float64)),
    "factor_f64 tokens": (4, "chol", True, f64_chol_tokens),
    "lu_solve": (8, "lu", False, lu_solve),
    "lu_logabsdet": (6, "lu", False, lambda c, f, p, g, r: differs(
        c.lu_logabsdet(p.A), p.logdet, "lu_logabsdet", _real(p.b.dtype))),
    "lu tokens": (15, "lu", False, lu_tokens),
    "vmap lu": (7, "lu", False, vmap_lu),
    "lu_selinv": (4, "lu", False,
                  lambda c, f, p, g, r: differs(c.lu_selinv(p.A), p.zt, "lu_selinv", p.b.dtype)),
    "lu_logabsdet grad": (4, "lu", False,
                          lambda c, f, p, g, r: differs(c.lu_grad(p.A), p.zt, "lu_logabsdet grad",
                                                        p.b.dtype)),
    "lu token grads": (4, "lu", False, lu_token_grads),
    "lu_solve_f64": (3, "lu", True, f64_lu_solve),
    "lu_logdet_f64": (2, "lu", True, lambda c, f, p, g, r: differs(
        c.f64_lu_logdet(p.A), p.logdet, "lu_logdet_f64", np.float64)),
    "lu_factor_f64 tokens": (4, "lu", True, f64_lu_tokens),
    "on_failure nan": (5, "chol", False, lambda c, f, p, g, r: nan_solve(c, f, p, g, r, "chol")),
    "lu on_failure nan": (4, "lu", False, lambda c, f, p, g, r: nan_solve(c, f, p, g, r, "lu")),
    "vmap on_failure nan": (4, "chol", False, nan_vmap_solve),
    "cholesky tokens, nan and free": (5, "chol", False,
                                      lambda c, f, p, g, r: nan_tokens(c, f, p, g, r, "chol")),
    "lu tokens, nan and free": (5, "lu", False,
                                lambda c, f, p, g, r: nan_tokens(c, f, p, g, r, "lu")),
    "ldl_solve": (6, "ldl", False, lambda c, f, p, g, r: differs(
        c.ldl_solve(p.A, p.b), p.x, "ldl_solve", p.b.dtype)),
    "ldl_solve(n,3)": (3, "ldl", False, lambda c, f, p, g, r: differs(
        c.ldl_solve(p.A, p.B), p.X, "ldl_solve(B)", p.b.dtype)),
    "ldl_slogdet": (3, "ldl", False, lambda c, f, p, g, r: _slogdet_differs(
        c.ldl_slogdet(p.A), p, "ldl_slogdet", p.b.dtype)),
    "inertia": (3, "ldl", False, inertia),
    "ldl tokens": (8, "ldl", False, ldl_tokens),
    "cache control": (7, None, False, None),
}
_KINDS = list(OPS)
_WEIGHTS = np.array([OPS[k][0] for k in _KINDS], float) / sum(OPS[k][0] for k in _KINDS)


def cache_control(rng, gen, last_count):
    """A cache control; factorization_count never goes down."""
    r = rng.random()
    if r < 0.05:
        gen.bump()
        try:
            morvane.clear_cache()
        finally:
            gen.bump()
    elif r < 0.35:
        morvane.set_num_cache_size(int(rng.choice(NUM_CACHE_SIZES)))
    elif r < 0.65:
        morvane.set_lu_cache_size(int(rng.choice(LU_CACHE_SIZES)))
    elif r < 0.72:
        morvane.set_factor_capacity(int(rng.choice(FACTOR_CAPACITIES)))
    elif r < 0.76:
        morvane.cache_size()
    elif r < 0.8:
        morvane.set_num_threads(int(rng.choice(THREAD_COUNTS)))
        # Mostly every batch to the pool; sometimes small ones in order.
        morvane_cpp._ext.set_min_parallel_unit_us(float(rng.choice([0.0, 0.0, 0.0, 200.0])))
    else:
        count = morvane.factorization_count()
        if count < last_count[0]:
            return f"factorization_count went down: {last_count[0]} -> {count}"
        last_count[0] = count
    return None


def one_op(calls, families_by_engine, gen, rng, last_count):
    """(kind, problem or None or 'stale'); the kind names the values' dtype
    when it is not float64."""
    kind = _KINDS[int(rng.choice(len(_KINDS), p=_WEIGHTS))]
    _, engine, float64_only, op = OPS[kind]
    if engine is None:
        return kind, cache_control(rng, gen, last_count)
    families = families_by_engine[engine]
    if float64_only:
        families = [f for f in families if f[0].b.dtype == np.float64]
    fam = families[int(rng.integers(0, len(families)))]
    p = fam[int(rng.integers(0, len(fam)))]
    dtype = p.b.dtype
    return kind if dtype == np.float64 else f"{kind} [{dtype.name}]", op(calls, fam, p, gen, rng)
