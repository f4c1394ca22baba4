"""Pieces shared by the differentiation rules: the one rule of every solve
(`linear_solve`), the matrix-vector products it differentiates the matrix
values through, and the guards for operands that have no derivative."""

import functools

import jax
import jax.numpy as jnp
from jax.custom_derivatives import SymbolicZero


@functools.lru_cache(maxsize=None)
def _guard(message: str):
    @jax.custom_jvp
    def guard(x):
        return x

    # The rule runs only when the input carries a nonzero tangent, that is
    # when the caller really differentiates through this operand.
    @guard.defjvp
    def guard_jvp(primals, tangents):
        raise NotImplementedError(message)

    return guard


def no_derivative(x, message: str):
    """x unchanged; differentiating through it raises NotImplementedError
    with `message` at trace time instead of giving a wrong derivative."""
    return _guard(message)(x)


@functools.lru_cache(maxsize=None)
def _tie(message: str):
    @jax.custom_jvp
    def tie(x, source):
        return x

    # Symbolic zeros tell a source that carries no tangent from one whose
    # tangent happens to be zero.
    def tie_jvp(primals, tangents):
        x, _ = primals
        dx, dsource = tangents
        if not isinstance(dsource, SymbolicZero):
            raise NotImplementedError(message)
        return x, jnp.zeros_like(x) if isinstance(dx, SymbolicZero) else dx

    tie.defjvp(tie_jvp, symbolic_zeros=True)
    return tie


def no_derivative_through(x, source, message: str):
    """x unchanged, where x was computed from `source` by a path that has no
    derivative (a factor token made from it): differentiating in `source`
    raises NotImplementedError with `message` at trace time. Unlike a guard
    on `source` alone, the tie is part of x's computation, so no staging
    drops it."""
    return _tie(message)(x, source)


def _identity(x):
    return x


def linear_solve(run, system: int, b, transposed, matvec=_identity, symmetric: bool = False):
    """x = S b, S the inverse operator of solve system `system`, given by
    `run(system, r)`; differentiable forward and reverse, to any order, in b
    and in whatever `matvec` (the product with S^-1; the identity for
    derivatives in b only) closes over.

    `transposed[system]` is `(paired, conjugate)`: JAX's transpose of S (the
    plain transpose, also for complex values) applied to r is
    `run(paired, r)`, or `conj(run(paired, conj(r)))` when `conjugate`. With
    `symmetric`, S is its own transpose."""

    def solve(_, r):
        return run(system, r)

    if symmetric:
        return jax.lax.custom_linear_solve(matvec, b, solve, symmetric=True)
    paired, conjugate = transposed[system]

    def transpose_solve(_, r):
        if conjugate:
            return jnp.conj(run(paired, jnp.conj(r)))
        return run(paired, r)

    return jax.lax.custom_linear_solve(matvec, b, solve, transpose_solve=transpose_solve)


def symmetric_upper_matvec(rows, cols, values, x, hermitian=True):
    """A x for the symmetric (Hermitian, for complex values, unless not
    `hermitian`) matrix whose upper triangle the COO entries give: entries
    with row <= col count, mirrored (conjugated when Hermitian); entries
    below the diagonal are ignored; duplicates add up. x is (n,) or (n, k)."""
    upper = rows <= cols
    off = rows < cols
    if hermitian:
        # A Hermitian matrix's diagonal is real: only its real part counts.
        v = jnp.where(off, values, jnp.where(upper, jnp.real(values), 0.0))
        v_mirror = jnp.where(off, jnp.conj(values), 0.0)
    else:
        v = jnp.where(upper, values, 0.0)
        v_mirror = jnp.where(off, values, 0.0)
    if x.ndim == 2:
        v, v_mirror = v[:, None], v_mirror[:, None]
    y = jnp.zeros_like(x).at[rows].add(v * x[cols])
    return y.at[cols].add(v_mirror * x[rows])


def general_matvec(rows, cols, values, x, transpose=False):
    """A x (or A^T x) for the general matrix of the COO entries; duplicates
    add up."""
    if transpose:
        rows, cols = cols, rows
    v = values[:, None] if x.ndim == 2 else values
    return jnp.zeros_like(x).at[rows].add(v * x[cols])
