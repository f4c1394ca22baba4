"""Sparse symmetric positive definite matrices through CHOLMOD.

The matrix is given by COO entries on and above the diagonal: entries with
row <= col are used (a full symmetric matrix may be given, its lower
entries are ignored), duplicates are summed. See `morvane._matrix` for the
accepted matrix forms.
"""

import functools

import jax
import jax.numpy as jnp

from . import _chol_ops as ops
from ._held_factor import HeldFactor
from ._derivatives import no_derivative, symmetric_upper_matvec
from ._matrix import as_coo, as_rhs, check_mode, is_empty, static_flag

# The solve system whose operator is the transpose of each system's.
_TRANSPOSED_MODE = {0: 0, 1: 1, 2: 3, 3: 2, 4: 5, 5: 4, 6: 6, 7: 8, 8: 7}


def _identity(x):
    return x


def _linear_in_b(b, run, mode):
    """x = S b for the linear operator S of solve system `mode`, given by
    `run(mode, b)`, with forward and reverse derivatives in b."""
    return jax.lax.custom_linear_solve(
        _identity, b,
        lambda _, r: run(mode, r),
        transpose_solve=lambda _, r: run(_TRANSPOSED_MODE[mode], r))


def solve(A, b, mode=0):
    """Solve with a sparse symmetric positive definite matrix.

    Args:
      A: the matrix (BCOO, `morvane.COO`, `(rows, cols, values, n)` tuple or
        SciPy sparse outside jit); int32 indices, float64 values.
      b: float64 right-hand side of shape (n,) or (n, k).
      mode: CHOLMOD solve system: 0 solves A x = b; with P A P^T = L D L^T
        (D = I for LL' factors): 1 (L D L^T)^-1, 2 (L D)^-1, 3 (D L^T)^-1,
        4 L^-1, 5 L^-T, 6 D^-1, 7 P, 8 P^T.

    Returns:
      x, shaped like b.

    Raises:
      TypeError / ValueError for wrong dtypes or shapes, at trace time; at
      run time one of `morvane.SolverError` (jax.errors.JaxRuntimeError on a
      compiled function's first execution, ValueError from JAX's fast path
      on later ones once a first one succeeded) with "INVALID_ARGUMENT: morvane: ..." for bad indices
      or "INTERNAL: morvane: matrix is not positive definite ..."::

        try:
            x = jax.jit(morvane.solve)(A, b)
        except morvane.SolverError as e:
            ...

    Differentiable (forward and reverse, any order) in b for every mode, and
    in the matrix values for mode 0; the gradient of an entry below the
    diagonal is zero and duplicates each get the full derivative. Derivatives
    of modes 1-8 in the matrix values raise NotImplementedError.
    """
    where = "morvane.solve"
    m = as_coo(A, where, upper=True)
    mode = check_mode(mode, where)
    b = as_rhs(b, m.n, where)
    if is_empty(m):
        return jnp.zeros_like(b)
    return _solve(m.rows, m.cols, m.values, b, mode)


# The cores below are jitted so that eager calls reuse one compiled program
# instead of tracing the derivative and batching machinery every time;
# inside a caller's jit they are inlined.
@functools.partial(jax.jit, static_argnames=("mode",))
def _solve(rows, cols, values, b, mode):
    if mode == 0:
        op = ops.solve_op(0)
        return jax.lax.custom_linear_solve(
            functools.partial(symmetric_upper_matvec, rows, cols, values), b,
            lambda _, r: op(rows, cols, values, r), symmetric=True)
    values = no_derivative(
        values, f"morvane.solve: derivatives of solve system {mode} with respect to the "
        "matrix values are not available; only mode 0 is differentiable in A")
    return _linear_in_b(b, lambda md, r: ops.solve_op(md)(rows, cols, values, r), mode)


def _upper_weights(rows, cols):
    return jnp.where(rows < cols, 2.0, jnp.where(rows == cols, 1.0, 0.0))


@functools.partial(jax.custom_jvp, nondiff_argnums=(3,))
def _logdet(rows, cols, values, n):
    return ops.logdet_op(n)(rows, cols, values)


@_logdet.defjvp
def _logdet_jvp(n, primals, tangents):
    rows, cols, values = primals
    dvalues = tangents[2]
    z = ops.selinv_op(n)(rows, cols, no_derivative(
        values, "morvane.logdet: second derivatives with respect to the matrix values "
        "are not available"))
    return _logdet(rows, cols, values, n), jnp.sum(_upper_weights(rows, cols) * z * dvalues)


def logdet(A):
    """log det A of a sparse symmetric positive definite matrix (float64
    scalar). Differentiable once in the matrix values (through the selected
    inverse: d log det A = sum_k w_k Z_k dA_k, w = 2 above the diagonal, 1 on
    it, 0 below); second derivatives raise NotImplementedError. A matrix
    that is not positive definite raises one of `morvane.SolverError` at run
    time (see `solve`)."""
    m = as_coo(A, "morvane.logdet", upper=True)
    if is_empty(m):
        return jnp.zeros((), m.values.dtype)
    return _logdet_compiled(m.rows, m.cols, m.values, m.n)


_logdet_compiled = jax.jit(_logdet, static_argnums=3)


def selinv(A):
    """Entries of A^-1 at the positions of A's COO entries (float64, shaped
    like the values), without forming A^-1. Entries below the diagonal and
    repeated positions are answered too. Not differentiable."""
    m = as_coo(A, "morvane.selinv", upper=True)
    if is_empty(m):
        return jnp.zeros_like(m.values)
    return _selinv(m.rows, m.cols, m.values, m.n)


@functools.partial(jax.jit, static_argnums=3)
def _selinv(rows, cols, values, n):
    values = no_derivative(values, "morvane.selinv: the selected inverse is not differentiable")
    return ops.selinv_op(n)(rows, cols, values)


@jax.tree_util.register_pytree_node_class
class CholeskyFactor(HeldFactor):
    """A numeric Cholesky factorization held by the engine, named by an
    int64[2] token. Valid until `morvane.clear_cache()` (or until
    `set_num_cache_size` drops its slot); see docs/caching.md. Using it
    after that raises one of `morvane.SolverError` with
    "INVALID_ARGUMENT: morvane: stale factor token ..."."""

    def solve(self, b, mode=0):
        """Solve system `mode` (as in `morvane.solve`) with this factor;
        differentiable in b."""
        where = "CholeskyFactor.solve"
        mode = check_mode(mode, where)
        b = as_rhs(b, self.n, where)
        if self.n == 0:
            return jnp.zeros_like(b)
        return _token_solve(self.token, b, mode)

    def logdet(self):
        """log det of the factored matrix."""
        if self.n == 0:
            return jnp.zeros((), jnp.float64)
        return _token_logdet(self.token)


@functools.partial(jax.jit, static_argnames=("mode",))
def _token_solve(token, b, mode):
    return _linear_in_b(b, lambda md, r: ops.token_solve_op(md)(token, r), mode)


@jax.jit
def _token_logdet(token):
    return ops.token_logdet_op()(token)


def factor(A):
    """Factorizes A once and returns a `CholeskyFactor` for later solves and
    log-determinants without presenting the matrix again. The same values
    give the same token. Gradients do not flow through a factor: use
    `solve` or `logdet` to differentiate in the matrix values. Solver
    failures raise one of `morvane.SolverError` (see `solve`)."""
    m = as_coo(A, "morvane.factor", upper=True)
    if is_empty(m):
        return CholeskyFactor(jnp.zeros(2, jnp.int64), 0)
    return CholeskyFactor(_factor(m.rows, m.cols, m.values, m.n), m.n)


@functools.partial(jax.jit, static_argnums=3)
def _factor(rows, cols, values, n):
    values = no_derivative(
        values, "morvane.factor: a factor token carries no derivative; differentiate "
        "morvane.solve or morvane.logdet instead")
    return ops.factor_op(n)(rows, cols, values)


def solve_chain(A, rhs, chains, want_logdet=False):
    """Factorizes A once and pushes each right-hand side through its own
    chain of solve systems (see `solve` for the modes).

    Args:
      A: the matrix.
      rhs: sequence of float64 arrays, each (n,) or (n, k).
      chains: sequence of mode sequences, one per right-hand side; an empty
        chain returns its right-hand side unchanged.
      want_logdet: also return log det A.

    Returns:
      A list of solutions, plus log det A when `want_logdet`. Not
      differentiable.
    """
    where = "morvane.solve_chain"
    m = as_coo(A, where, upper=True)
    rhs = [as_rhs(r, m.n, where, f"rhs[{i}]") for i, r in enumerate(rhs)]
    chains = [tuple(check_mode(md, where) for md in c) for c in chains]
    want_logdet = static_flag(want_logdet, where, "want_logdet")
    if len(chains) != len(rhs):
        raise ValueError(f"{where}: got {len(rhs)} right-hand sides but {len(chains)} chains")
    if is_empty(m):
        xs = [jnp.zeros_like(r) for r in rhs]
        return (xs, jnp.zeros((), m.values.dtype)) if want_logdet else xs
    out = _chain(m.rows, m.cols, m.values, tuple(rhs), tuple(md for c in chains for md in c),
                 tuple(len(c) for c in chains), want_logdet, m.n)
    xs = list(out[:len(rhs)])
    return (xs, out[-1]) if want_logdet else xs


@functools.partial(jax.jit, static_argnums=(4, 5, 6, 7))
def _chain(rows, cols, values, rhs, mode_chain, chain_lens, want_logdet, n):
    msg = "morvane.solve_chain: solve chains are not differentiable"
    op = ops.chain_op(mode_chain, chain_lens, want_logdet, n)
    return op(rows, cols, no_derivative(values, msg), *(no_derivative(r, msg) for r in rhs))


def updown_solve(A, C, b, downdate=False, mode=0):
    """Solves (A + C C^T) x = b, or (A - C C^T) x = b when `downdate`, through
    a rank-k modification of A's factor (A itself is factorized once and
    never modified). C is float64 (n, k); b is (n,) or (n, k). `mode` picks
    the solve system of the modified factor as in `solve`.

    Returns (x, log det(A +- C C^T)). Not differentiable."""
    where = "morvane.updown_solve"
    m = as_coo(A, where, upper=True)
    mode = check_mode(mode, where)
    downdate = static_flag(downdate, where, "downdate")
    b = as_rhs(b, m.n, where)
    C = as_rhs(C, m.n, where, "C")
    if C.ndim != 2:
        raise ValueError(f"{where}: C must have shape ({m.n}, k), got {tuple(C.shape)}")
    if is_empty(m):
        return jnp.zeros_like(b), jnp.zeros((), m.values.dtype)
    return _updown(m.rows, m.cols, m.values, C, b, mode, downdate)


@functools.partial(jax.jit, static_argnums=(5, 6))
def _updown(rows, cols, values, C, b, mode, downdate):
    msg = "morvane.updown_solve: the update/downdate solve is not differentiable"
    return ops.updown_op(mode, downdate)(
        rows, cols, no_derivative(values, msg), no_derivative(C, msg), no_derivative(b, msg))
