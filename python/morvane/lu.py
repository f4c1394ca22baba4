"""General square sparse matrices through KLU. Every COO entry counts;
duplicates are summed."""

import functools

import jax
import jax.numpy as jnp

from . import _lu_ops as ops
from ._held_factor import HeldFactor
from ._derivatives import general_matvec, no_derivative
from ._matrix import as_coo, as_rhs, is_empty, static_flag


def _solve_pair(run_solve, run_transposed, matvec, b):
    return jax.lax.custom_linear_solve(
        matvec, b, lambda _, r: run_solve(r), transpose_solve=lambda _, r: run_transposed(r))


def lu_solve(A, b, trans=False):
    """Solve A x = b (A^T x = b when `trans`) for a general sparse matrix.

    Args:
      A: the matrix (BCOO, `morvane.COO`, `(rows, cols, values, n)` tuple or
        SciPy sparse outside jit); int32 indices, float64 values.
      b: float64 right-hand side of shape (n,) or (n, k).
      trans: solve with the transpose.

    Returns:
      x, shaped like b.

    Raises:
      TypeError / ValueError for wrong dtypes or shapes, at trace time; at
      run time one of `morvane.SolverError` (jax.errors.JaxRuntimeError on a
      compiled function's first execution, ValueError from JAX's fast path
      on later ones once a first one succeeded) with "INVALID_ARGUMENT: morvane: ..." for bad indices
      or "INTERNAL: morvane(klu): ..." for a singular matrix::

        try:
            x = jax.jit(morvane.lu_solve)(A, b)
        except morvane.SolverError as e:
            ...

    Differentiable (forward and reverse, any order) in b and in the matrix
    values.
    """
    where = "morvane.lu_solve"
    m = as_coo(A, where)
    b = as_rhs(b, m.n, where)
    trans = static_flag(trans, where, "trans")
    if is_empty(m):
        return jnp.zeros_like(b)
    return _solve(m.rows, m.cols, m.values, b, trans)


# The cores below are jitted so that eager calls reuse one compiled program
# instead of tracing the derivative and batching machinery every time;
# inside a caller's jit they are inlined.
@functools.partial(jax.jit, static_argnums=4)
def _solve(rows, cols, values, b, trans):
    fwd, bwd = ops.solve_op(trans), ops.solve_op(not trans)
    return _solve_pair(
        lambda r: fwd(rows, cols, values, r),
        lambda r: bwd(rows, cols, values, r),
        functools.partial(general_matvec, rows, cols, values, transpose=trans), b)


def lu_logabsdet(A):
    """log |det A| of a general sparse matrix (the sign is not computed).
    Not differentiable in the matrix values (NotImplementedError). A
    singular matrix raises one of `morvane.SolverError` at run time (see
    `lu_solve`)."""
    m = as_coo(A, "morvane.lu_logabsdet")
    if is_empty(m):
        return jnp.zeros((), m.values.dtype)
    return _logabsdet(m.rows, m.cols, m.values, m.n)


@functools.partial(jax.jit, static_argnums=3)
def _logabsdet(rows, cols, values, n):
    values = no_derivative(
        values, "morvane.lu_logabsdet: derivatives with respect to the matrix values "
        "are not available")
    return ops.logabsdet_op(n)(rows, cols, values)


@jax.tree_util.register_pytree_node_class
class LUFactor(HeldFactor):
    """A numeric LU factorization held by the engine, named by an int64[2]
    token. Valid until `morvane.clear_cache()`; see docs/caching.md. Using
    it after that raises one of `morvane.SolverError` with
    "INVALID_ARGUMENT: morvane(klu): stale factor token ..."."""

    def solve(self, b, trans=False):
        """Solve A x = b (A^T x = b when `trans`); differentiable in b."""
        b = as_rhs(b, self.n, "LUFactor.solve")
        trans = static_flag(trans, "LUFactor.solve", "trans")
        if self.n == 0:
            return jnp.zeros_like(b)
        return _token_solve(self.token, b, trans)

    def logabsdet(self):
        """log |det A| of the factored matrix."""
        if self.n == 0:
            return jnp.zeros((), jnp.float64)
        return _token_logabsdet(self.token)


@functools.partial(jax.jit, static_argnums=2)
def _token_solve(token, b, trans):
    fwd, bwd = ops.token_solve_op(trans), ops.token_solve_op(not trans)
    return _solve_pair(lambda r: fwd(token, r), lambda r: bwd(token, r), lambda x: x, b)


@jax.jit
def _token_logabsdet(token):
    return ops.token_logabsdet_op()(token)


def lu_factor(A):
    """Factorizes A once and returns an `LUFactor` for later solves and
    log-determinants. Gradients do not flow through a factor: use `lu_solve`
    to differentiate in the matrix values. Solver failures raise one of
    `morvane.SolverError` (see `lu_solve`)."""
    m = as_coo(A, "morvane.lu_factor")
    if is_empty(m):
        return LUFactor(jnp.zeros(2, jnp.int64), 0)
    return LUFactor(_factor(m.rows, m.cols, m.values, m.n), m.n)


@functools.partial(jax.jit, static_argnums=3)
def _factor(rows, cols, values, n):
    values = no_derivative(
        values, "morvane.lu_factor: a factor token carries no derivative; differentiate "
        "morvane.lu_solve instead")
    return ops.factor_op(n)(rows, cols, values)
