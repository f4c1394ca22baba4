"""Sparse Jacobians from a known pattern, one JVP per colour.

The columns of the pattern are coloured at trace time (`_colouring`); the
product of the Jacobian with the sum of a colour's unit vectors holds, in
each row, the one entry of that colour's columns the row can have. So
`count` JVPs, evaluated together under `jax.vmap`, give every entry.
"""

import numpy as np

import jax
import jax.numpy as jnp

from . import _colouring
from ._inputs import COO
from ._pattern import jacobian_pattern

_WHERE = "morvane.sparse_jacobian"


class _Plan:
    """What the trace needs from a pattern: the seed matrix and, per entry,
    where its value lies in the compressed products (or nothing, for a
    repeated position, so that summing duplicates gives the entry once)."""

    def __init__(self, rows, cols, n, colouring):
        self.n = n
        self.colouring = colouring
        self.seeds = np.zeros((colouring.count, n), np.int8)
        self.seeds[colouring.colours, np.arange(n)] = 1
        flat = rows.astype(np.int64) * n + cols
        _, first = np.unique(flat, return_index=True)
        self.keep = np.zeros(rows.shape[0], bool)
        self.keep[first] = True
        self.gather = (colouring.colours[cols].astype(np.int64) * n + rows).astype(np.int64)


_PLANS: dict = {}


def concrete_pattern(rows, cols, where: str = _WHERE, n=None):
    """(rows, cols) as int64 NumPy arrays; they must be known at trace time
    since the colouring is built from them."""
    out = []
    for name, a in (("rows", rows), ("cols", cols)):
        if isinstance(a, jax.core.Tracer):
            raise TypeError(
                f"{where}: the pattern's {name} must be concrete (NumPy arrays or "
                "constants), not traced values: the columns are coloured at trace time")
        a = np.asarray(a)
        if a.ndim != 1:
            raise ValueError(f"{where}: the pattern's {name} must be one-dimensional, got shape {a.shape}")
        if a.size and not np.issubdtype(a.dtype, np.integer):
            raise TypeError(f"{where}: the pattern's {name} must hold integer indices, got {a.dtype}")
        out.append(a.astype(np.int64))
    rows, cols = out
    if rows.shape != cols.shape:
        raise ValueError(
            f"{where}: the pattern's rows and cols must have the same length, got "
            f"{rows.shape[0]} and {cols.shape[0]}")
    if n is not None:
        for name, a in (("rows", rows), ("cols", cols)):
            if a.size and (a.min() < 0 or a.max() >= n):
                bad = int(a.min()) if a.min() < 0 else int(a.max())
                raise ValueError(
                    f"{where}: the pattern's {name} holds the index {bad}, outside [0, {n}) "
                    f"for a function of {n} unknowns")
    return rows, cols


def plan(rows, cols, n) -> _Plan:
    key = (n, rows.tobytes(), cols.tobytes())
    hit = _PLANS.get(key)
    if hit is None:
        hit = _Plan(rows, cols, n, _colouring.colour(rows, cols, n))
        if len(_PLANS) >= 32:
            _PLANS.pop(next(iter(_PLANS)))
        _PLANS[key] = hit
    return hit


def compressed_values(jvp, p: _Plan, dtype):
    """Entry values from `jvp(v)` (the Jacobian times v, shape (n,)) with
    one product per colour, under vmap."""
    if p.colouring.count == 0:
        return jnp.zeros(p.keep.shape[0], dtype)
    products = jax.vmap(jvp)(jnp.asarray(p.seeds, dtype))
    values = products.reshape(-1)[p.gather]
    if p.keep.all():
        return values
    return jnp.where(p.keep, values, jnp.zeros((), values.dtype))


def _matvec(rows, cols, values, v, n):
    return jnp.zeros(n, jnp.result_type(values, v)).at[rows].add(values * v[cols])


def _check(fun, x, rows, cols, values, n):
    """Compare J v from the entries with jax.jvp for one random v."""
    rng = np.random.default_rng(0x6a61)
    v = rng.standard_normal(n)
    if jnp.iscomplexobj(x):
        v = v + 1j * rng.standard_normal(n)
    v = jnp.asarray(v, x.dtype)
    exact = jax.jvp(fun, (x,), (v,))[1]
    ours = _matvec(rows, cols, values, v, n)
    scale = _matvec(rows, cols, jnp.abs(values), jnp.abs(v), n) + jnp.abs(exact)
    eps = jnp.finfo(jnp.result_type(values)).eps
    excess = jnp.abs(ours - exact) - jnp.sqrt(eps) * scale
    worst = jnp.argmax(excess)
    bad = excess[worst] > 0

    def report(bad, worst, ours, exact):
        if bool(np.any(bad)):
            raise ValueError(_mismatch(np.asarray(worst), np.asarray(ours), np.asarray(exact)))

    if any(isinstance(a, jax.core.Tracer) for a in (bad, worst, ours, exact)):
        jax.debug.callback(report, bad, worst, ours[worst], exact[worst])
    else:
        report(bad, worst, ours[worst], exact[worst])


def _mismatch(worst, ours, exact):
    worst, ours, exact = (np.ravel(a) for a in (worst, ours, exact))
    k = int(np.argmax(np.abs(ours - exact)))
    return (f"{_WHERE}: the pattern misses a nonzero of the Jacobian: in row {int(worst[k])}, "
            f"J v from the pattern's entries is {ours[k]:.6g} but jax.jvp gives {exact[k]:.6g} "
            "(the largest mismatch, for a random v)")


def sparse_jacobian(fun, x, rows=None, cols=None, check=False):
    """The Jacobian of `fun` at `x` on the sparsity pattern (rows, cols), as
    a `morvane.COO`.

    Args:
      fun: a function from arrays of shape (n,) to arrays of shape (n,).
      x: the point, shape (n,), real or complex (for a complex x the
        Jacobian is the complex derivative of a holomorphic `fun`, as
        `jax.jacfwd(fun, holomorphic=True)` gives it).
      rows, cols: the pattern, NumPy integer arrays (concrete at trace time)
        of equal length with indices in [0, n): every (row, col) where the
        Jacobian can be nonzero. A position given twice gets its value once.
        Both None (the default): the pattern `morvane.jacobian_pattern`
        finds in `fun`'s jaxpr, found again at every trace (call
        `jacobian_pattern` once and pass its result to skip that).
      check: compare J v from the result with `jax.jvp` for a random v and
        raise ValueError naming the largest mismatch when the pattern
        misses a nonzero (under jit the comparison runs with the program and
        its error arrives as one of `morvane.SolverError`).

    Returns:
      `COO(rows, cols, values, n)` with the given rows and cols (int32) and
      the Jacobian's value at each.

    The columns are coloured once per pattern, at trace time (two columns
    sharing no row share a colour), and `fun` is differentiated with one
    JVP per colour, all under one `jax.vmap`. Works under jit, vmap (over
    x) and grad (second derivatives through it as far as JAX
    differentiates `fun`).
    """
    x = jnp.asarray(x) if not isinstance(x, jax.core.Tracer) else x
    if x.ndim != 1:
        raise ValueError(f"{_WHERE}: x must be one-dimensional (the n unknowns), got shape {tuple(x.shape)}")
    if not jnp.issubdtype(x.dtype, jnp.inexact):
        raise TypeError(f"{_WHERE}: x must hold floating or complex values, got {x.dtype}")
    n = x.shape[0]
    if (rows is None) != (cols is None):
        raise ValueError(f"{_WHERE}: give both rows and cols of the pattern, or neither to detect it")
    if rows is not None:
        rows, cols = concrete_pattern(rows, cols, _WHERE, n)
    out = jax.eval_shape(fun, x)
    name = getattr(fun, "__name__", type(fun).__name__)
    if not hasattr(out, "shape") or tuple(out.shape) != (n,):
        got = tuple(out.shape) if hasattr(out, "shape") else type(out).__name__
        raise ValueError(
            f"{_WHERE}: fun {name!r} must map x of shape ({n},) to an array of shape ({n},) "
            f"(a square Jacobian), but returns {got}")
    if rows is None:
        rows, cols = (a.astype(np.int64) for a in jacobian_pattern(fun, x))
    dtype = jnp.result_type(x.dtype, out.dtype)
    p = plan(rows, cols, n)
    values = compressed_values(lambda v: jax.jvp(fun, (x,), (v,))[1], p, x.dtype)
    values = values.astype(dtype)
    r32, c32 = rows.astype(np.int32), cols.astype(np.int32)
    if check:
        _check(fun, x, r32, c32, values, n)
    return COO(r32, c32, values, n)
