"""General square sparse matrices through KLU. Every COO entry counts;
duplicates are summed."""

import functools

import jax

from . import _lu_ops as ops
from ._held_factor import HeldFactor
from ._derivatives import general_matvec, no_derivative
from ._matrix import as_coo, as_rhs, static_flag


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

    Raises TypeError / ValueError for wrong dtypes or shapes; at run time a
    JaxRuntimeError (INVALID_ARGUMENT for bad indices, INTERNAL for a
    singular matrix). Differentiable (forward and reverse, any order) in b
    and in the matrix values.
    """
    where = "morvane.lu_solve"
    m = as_coo(A, where)
    b = as_rhs(b, m.n, where)
    trans = static_flag(trans, where, "trans")
    fwd, bwd = ops.solve_op(trans), ops.solve_op(not trans)
    return _solve_pair(
        lambda r: fwd(m.rows, m.cols, m.values, r),
        lambda r: bwd(m.rows, m.cols, m.values, r),
        functools.partial(general_matvec, m.rows, m.cols, m.values, transpose=trans), b)


def lu_logabsdet(A):
    """log |det A| of a general sparse matrix (the sign is not computed).
    Not differentiable in the matrix values (NotImplementedError)."""
    where = "morvane.lu_logabsdet"
    m = as_coo(A, where)
    values = no_derivative(
        m.values, f"{where}: derivatives with respect to the matrix values are not available")
    return ops.logabsdet_op(m.n)(m.rows, m.cols, values)


@jax.tree_util.register_pytree_node_class
class LUFactor(HeldFactor):
    """A numeric LU factorization held by the engine, named by an int64[2]
    token. Valid until `morvane.clear_cache()`; see docs/caching.md."""

    def solve(self, b, trans=False):
        """Solve A x = b (A^T x = b when `trans`); differentiable in b."""
        b = as_rhs(b, self.n, "LUFactor.solve")
        trans = static_flag(trans, "LUFactor.solve", "trans")
        fwd, bwd = ops.token_solve_op(trans), ops.token_solve_op(not trans)
        return _solve_pair(lambda r: fwd(self.token, r), lambda r: bwd(self.token, r),
                           lambda x: x, b)

    def logabsdet(self):
        """log |det A| of the factored matrix."""
        return ops.token_logabsdet_op()(self.token)



def lu_factor(A):
    """Factorizes A once and returns an `LUFactor` for later solves and
    log-determinants. Gradients do not flow through a factor: use `lu_solve`
    to differentiate in the matrix values."""
    where = "morvane.lu_factor"
    m = as_coo(A, where)
    values = no_derivative(
        m.values, f"{where}: a factor token carries no derivative; differentiate "
        "morvane.lu_solve instead")
    return LUFactor(ops.factor_op(m.n)(m.rows, m.cols, values), m.n)
