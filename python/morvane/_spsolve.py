"""`spsolve` with the calling convention of
`jax.experimental.sparse.linalg.spsolve`, so that code using that one
changes an import."""

import jax.numpy as jnp
from jax.experimental import sparse as jsparse

from .lu import lu_solve

_WHERE = "morvane.spsolve"


def spsolve(data, indices, indptr, b, tol=0, reorder=1, *, on_failure="raise"):
    """Solve A x = b for the square CSR matrix (data, indices, indptr) by
    sparse LU (KLU or UMFPACK, chosen per pattern as in `lu_solve`).

    The arguments are those of `jax.experimental.sparse.linalg.spsolve`:
    `indptr` has n + 1 entries for an n x n matrix, b has shape (n,) (here
    also (n, k)). `tol` and `reorder` are accepted for compatibility and
    checked as there, but the LU engines choose their own fill-reducing
    ordering and report a singular matrix themselves (one of
    `morvane.SolverError` at run time) instead of comparing pivots with
    `tol`.

    Unlike the JAX one it works under `jax.vmap` (value sets and right-hand
    sides sharing a pattern run as one batched call) and is differentiable
    in `data` and `b`, forward and reverse. The result has the promoted
    dtype of data and b. `on_failure="nan"` gives NaN for a singular
    matrix instead of raising, as `lu_solve` does.
    """
    indptr = indptr if hasattr(indptr, "ndim") else jnp.asarray(indptr)
    indices = indices if hasattr(indices, "ndim") else jnp.asarray(indices)
    for name, a in (("data", data), ("indices", indices), ("indptr", indptr)):
        if jnp.ndim(a) != 1:
            raise ValueError(f"{_WHERE}: {name} must be one-dimensional, got shape {jnp.shape(a)}")
    if jnp.shape(data) != jnp.shape(indices):
        raise ValueError(
            f"{_WHERE}: data and indices must have the same length, got {jnp.shape(data)[0]} "
            f"and {jnp.shape(indices)[0]}")
    if reorder not in (0, 1, 2, 3):
        raise ValueError(f"{_WHERE}: reorder must be 0, 1, 2 or 3, got {reorder!r}")
    if float(tol) < 0:
        raise ValueError(f"{_WHERE}: tol must be non-negative, got {tol!r}")
    n = indptr.shape[0] - 1
    if n < 0:
        raise ValueError(f"{_WHERE}: indptr must have n + 1 entries, got none")
    A = jsparse.BCSR((data, indices, indptr), shape=(n, n))
    return lu_solve(A, b, on_failure=on_failure)
