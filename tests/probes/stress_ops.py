"""What a stress thread does: one jitted morvane call (or a cache control)
at a time, its result checked against the dense answers. A factor token
may go stale when another thread clears the caches; then, and only then,
the exact stale-token message is accepted."""

import threading

import jax
import numpy as np

import morvane
from probe_jax import error_text

STALE = {
    "chol": "INVALID_ARGUMENT: morvane: stale factor token (pattern cleared)",
    "lu": "INVALID_ARGUMENT: morvane(klu): stale factor token (slot cleared)",
}
# Never below the number of value sets of a pattern (3): trimming held
# Cholesky slots while tokens are in use may let a token name another factor.
NUM_CACHE_SIZES = [3, 8, 1000]
LU_CACHE_SIZES = [1, 2, 32]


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

    def __init__(self, chol_families):
        self.solve = jax.jit(morvane.solve)
        self.logdet = jax.jit(morvane.logdet)
        self.selinv = jax.jit(morvane.selinv)
        self.factor = jax.jit(morvane.factor)
        self.fsolve = jax.jit(lambda F, b: F.solve(b))
        self.flogdet = jax.jit(lambda F: F.logdet())
        # One batched solve per dimension: the matrix's n is static.
        self.vsolve = {}
        for fam in chol_families:
            n = fam[0].A.n
            axes = (morvane.COO(None, None, 0, n), 0)
            self.vsolve[n] = jax.jit(jax.vmap(morvane.solve, in_axes=axes))
        self.lu_solve = jax.jit(morvane.lu_solve, static_argnames="trans")
        self.lu_logabsdet = jax.jit(morvane.lu_logabsdet)
        self.lu_factor = jax.jit(morvane.lu_factor)
        self.lsolve = jax.jit(lambda L, b, trans: L.solve(b, trans=trans), static_argnums=2)
        self.llogdet = jax.jit(lambda L: L.logabsdet())


def differs(got, want, what):
    got, want = np.asarray(got), np.asarray(want)
    scale = max(1.0, float(np.abs(want).max())) if want.size else 1.0
    if got.shape != want.shape or not np.allclose(got, want, rtol=1e-7, atol=1e-9 * scale):
        return f"{what}: wrong answer (max error {np.abs(got - want).max() if got.shape == want.shape else got.shape})"
    return None


def stale_ok(exc, engine, made_at, gen: Generation) -> bool:
    return (error_text(exc) == STALE[engine]
            and (made_at % 2 == 1 or gen.value != made_at))


def chol_token_ops(calls, p, gen, rng):
    made_at = gen.value
    F = calls.factor(p.A)
    for _ in range(int(rng.integers(1, 4))):
        try:
            if rng.random() < 0.5:
                problem = differs(calls.fsolve(F, p.B), p.X, "CholeskyFactor.solve")
            else:
                problem = differs(calls.flogdet(F), p.logdet, "CholeskyFactor.logdet")
        except (jax.errors.JaxRuntimeError, ValueError) as exc:
            if stale_ok(exc, "chol", made_at, gen):
                return "stale"
            raise
        if problem:
            return problem
    return None


def lu_token_ops(calls, p, gen, rng):
    made_at = gen.value
    L = calls.lu_factor(p.A)
    for _ in range(int(rng.integers(1, 4))):
        trans = bool(rng.random() < 0.5)
        try:
            if rng.random() < 0.5:
                problem = differs(calls.lsolve(L, p.b, trans), p.xt if trans else p.x,
                                  "LUFactor.solve")
            else:
                problem = differs(calls.llogdet(L), p.logdet, "LUFactor.logabsdet")
        except (jax.errors.JaxRuntimeError, ValueError) as exc:
            if stale_ok(exc, "lu", made_at, gen):
                return "stale"
            raise
        if problem:
            return problem
    return None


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
    elif r < 0.8:
        morvane.cache_size()
    else:
        count = morvane.factorization_count()
        if count < last_count[0]:
            return f"factorization_count went down: {last_count[0]} -> {count}"
        last_count[0] = count
    return None


def one_op(calls, chol, lu, gen, rng, last_count):
    """(kind, problem or None or 'stale')."""
    r = rng.random()
    fam = chol[int(rng.integers(0, len(chol)))] if r < 0.55 else lu[int(rng.integers(0, len(lu)))]
    p = fam[int(rng.integers(0, len(fam)))]
    if r < 0.1:
        return "solve", differs(calls.solve(p.A, p.b), p.x, "solve")
    if r < 0.18:
        return "solve(n,3)", differs(calls.solve(p.A, p.B), p.X, "solve(B)")
    if r < 0.26:
        return "logdet", differs(calls.logdet(p.A), p.logdet, "logdet")
    if r < 0.3:
        return "selinv", differs(calls.selinv(p.A), p.zx, "selinv")
    if r < 0.38:
        A = morvane.COO(p.A.rows, p.A.cols, np.stack([q.A.values for q in fam]), p.A.n)
        x = calls.vsolve[p.A.n](A, np.stack([q.b for q in fam]))
        return "vmap solve", differs(x, np.stack([q.x for q in fam]), "vmap solve")
    if r < 0.55:
        return "cholesky tokens", chol_token_ops(calls, p, gen, rng)
    if r < 0.65:
        trans = bool(rng.random() < 0.5)
        return "lu_solve", differs(calls.lu_solve(p.A, p.b, trans=trans), p.xt if trans else p.x,
                                   "lu_solve")
    if r < 0.73:
        return "lu_logabsdet", differs(calls.lu_logabsdet(p.A), p.logdet, "lu_logabsdet")
    if r < 0.93:
        return "lu tokens", lu_token_ops(calls, p, gen, rng)
    return "cache control", cache_control(rng, gen, last_count)
