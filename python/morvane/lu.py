"""General square sparse matrices through KLU. Every COO entry counts;
duplicates are summed.

Values and right-hand sides may be float32, float64, complex64 or
complex128; results have the promoted dtype of the two. morvane computes in
double precision whatever the input: single-precision operands are widened
in the native layer and results narrowed back. A real matrix with a complex
right-hand side solves its real and imaginary parts with the one real
factorization. Everything works with jax_enable_x64 off (float32/complex64
values, int32 indices, int32[4] factor tokens).

Two engines factor the matrix: KLU (left-looking, fastest when the factors
stay about as sparse as A: circuits, networks) and UMFPACK (multifrontal
with dense kernels, for matrices with mesh-like fill). `method="auto"` (the
default) lets each pattern choose once, from KLU's analysis of it (see
docs/caching.md); "klu" and "umfpack" force one.

`on_failure="nan"` gives NaN results (per batch element under vmap) for a
singular matrix instead of an error; a singular matrix's slogdet is
(0, -inf) either way, as `jnp.linalg.slogdet` gives it.
"""

import functools

import jax
import jax.numpy as jnp

from . import _lu_ops as ops
from ._derivatives import general_matvec, linear_solve, no_derivative
from ._held_factor import HeldFactor
from ._inputs import (as_coo, as_rhs, as_values, canonical_dtype, check_method,
                      check_on_failure, check_trans, is_empty, real_dtype, result_dtype)
from ._slogdet import SlogdetResult

_NONE, _TRANSPOSE, _CONJUGATE = 0, 1, 2


def _system(trans: int, dtype) -> int:
    # A^H of a real matrix is A^T.
    if trans == _CONJUGATE and not jnp.issubdtype(dtype, jnp.complexfloating):
        return _TRANSPOSE
    return trans


# The transpose of each system's solve, for `linear_solve`: JAX's plain
# transpose; that of A^H is conj(A), whose solve is conj(A^-1 conj(r)).
_TRANSPOSED = {_NONE: (_TRANSPOSE, False), _TRANSPOSE: (_NONE, False), _CONJUGATE: (_NONE, True)}


def lu_solve(A, b, trans=False, method="auto", on_failure="raise"):
    """Solve A x = b, A^T x = b or A^H x = b for a general sparse matrix.

    Args:
      A: the matrix (BCOO, `morvane.COO`, `(rows, cols, values, n)` tuple or
        SciPy sparse outside jit); values float32, float64, complex64 or
        complex128.
      b: right-hand side of shape (n,) or (n, k), of any of those dtypes.
      trans: False or "N" (A), True or "T" (A^T), "H" (A^H, the conjugate
        transpose; the same as "T" for a real matrix).
      method: "auto", "klu" or "umfpack": the engine (see the module doc).
      on_failure: "raise" (the default): a singular matrix (or one whose
        values are not finite) is an error; "nan": x is NaN instead, for
        each such matrix of a vmapped batch alone, so that an optimizer or
        a Newton iteration can react. Bad indices and shapes raise either
        way.

    Returns:
      x, shaped like b, of the promoted dtype of A's values and b.

    Raises:
      TypeError / ValueError for wrong dtypes, shapes, trans or method, at
      trace time; at run time one of `morvane.SolverError`
      (jax.errors.JaxRuntimeError on a compiled function's first execution,
      ValueError from JAX's fast path on later ones once a first one
      succeeded) with "INVALID_ARGUMENT: morvane...: ..." for bad indices or
      values that are not finite, "INTERNAL: morvane(klu): ..." (or
      morvane(umfpack)) for a singular matrix::

        try:
            x = jax.jit(morvane.lu_solve)(A, b)
        except morvane.SolverError as e:
            ...

    Differentiable (forward and reverse, any order) in b and in the matrix
    values, with JAX's conventions for complex numbers; the derivatives of a
    NaN result are NaN.
    """
    where = "morvane.lu_solve"
    m = as_coo(A, where)
    b = as_rhs(b, m.n, where)
    trans = check_trans(trans, where)
    method = check_method(method, where)
    code = check_on_failure(on_failure, where)
    if is_empty(m):
        return jnp.zeros(b.shape, result_dtype(m.values, b))
    return _solve(m.rows, m.cols, m.values, b, trans, method, code)


# The cores below are jitted so that eager calls reuse one compiled program
# instead of tracing the derivative and batching machinery every time;
# inside a caller's jit they are inlined.
@functools.partial(jax.jit, static_argnums=(4, 5, 6))
def _solve(rows, cols, values, b, trans, method, on_failure):
    dtype = result_dtype(values, b)
    trans = _system(trans, values.dtype)
    op_values = jnp.conj(values) if trans == _CONJUGATE else values

    def run(system, r):
        return ops.solve(trans=system, method=method, on_failure=on_failure)(rows, cols, values, r)

    matvec = functools.partial(general_matvec, rows, cols, op_values,
                               transpose=trans != _NONE)
    return linear_solve(run, trans, b.astype(dtype), _TRANSPOSED, matvec)


def lu_slogdet(A, method="auto", on_failure="raise"):
    """`SlogdetResult(sign, logabsdet)` of a general sparse matrix, like
    `jnp.linalg.slogdet`: sign is +-1 for a real matrix and a complex number
    of modulus 1 for a complex one (dtype of the values); logabsdet is real.
    A singular matrix gives (0, -inf), as `jnp.linalg.slogdet` does, whatever
    `on_failure` says; values that are not finite raise one of
    `morvane.SolverError` at run time, or give (NaN, NaN) with
    `on_failure="nan"`. Not differentiable in the matrix values
    (NotImplementedError). `method` as in `lu_solve`."""
    where = "morvane.lu_slogdet"
    m = as_coo(A, where)
    method = check_method(method, where)
    code = check_on_failure(on_failure, where)
    if is_empty(m):
        dtype = canonical_dtype(m.values)
        return SlogdetResult(jnp.ones((), dtype), jnp.zeros((), real_dtype(dtype)))
    return SlogdetResult(*_slogdet(m.rows, m.cols, m.values, m.n, where, method, code))


def lu_logabsdet(A, method="auto", on_failure="raise"):
    """log |det A| of a general sparse matrix (real dtype of the values'
    precision): -inf for a singular matrix. Not differentiable in the matrix
    values (NotImplementedError). Values that are not finite raise one of
    `morvane.SolverError` at run time (see `lu_solve`), or give NaN with
    `on_failure="nan"`. `method` as in `lu_solve`."""
    where = "morvane.lu_logabsdet"
    m = as_coo(A, where)
    method = check_method(method, where)
    code = check_on_failure(on_failure, where)
    if is_empty(m):
        return jnp.zeros((), real_dtype(canonical_dtype(m.values)))
    return _slogdet(m.rows, m.cols, m.values, m.n, where, method, code)[1]


@functools.partial(jax.jit, static_argnums=(3, 4, 5, 6))
def _slogdet(rows, cols, values, n, where, method, on_failure):
    values = no_derivative(
        values, f"{where}: derivatives with respect to the matrix values are not available")
    return ops.slogdet(n=n, method=method, on_failure=on_failure)(rows, cols, values)


@jax.tree_util.register_pytree_node_class
class LUFactor(HeldFactor):
    """A numeric LU factorization held by the engine, named by an int32[4]
    token; a batch of them ((batch, 4)) when made under jax.vmap, whose
    methods outside vmap take and give arrays with that leading batch axis
    (`batch_shape`). The dtype of the factored values is static data.

    Held factors are bounded as `CholeskyFactor`'s are (see there and
    docs/caching.md): stale after eviction, `free()`, collection of every
    factor object naming them, or `morvane.clear_cache()`, with
    "INVALID_ARGUMENT: morvane(klu): stale factor token ...". A factor made
    with on_failure="nan" from a singular matrix solves to NaN and has
    slogdet (0, -inf)."""

    FREE_TARGET = ops.TOKEN_FREE

    def solve(self, b, trans=False):
        """Solve A x = b, A^T x = b or A^H x = b (`trans` as in
        `lu_solve`); x has the promoted dtype of A's values and b.
        Differentiable in b. For a batch of factors outside vmap, b has the
        batch axes first: (*batch_shape, n) or (*batch_shape, n, k)."""
        where = "LUFactor.solve"
        if self.batch_shape:
            b = self._check_batched_rhs(where, as_values(b, "b", where))
        else:
            b = as_rhs(b, self.n, where)
        trans = check_trans(trans, where)
        if self.n == 0:
            return jnp.zeros(b.shape, result_dtype(self.dtype, b))
        return self._batched_call(where, lambda t, r: _token_solve(t, r, trans, self.dtype), b)

    def slogdet(self):
        """`SlogdetResult(sign, logabsdet)` of the factored matrix, as
        `lu_slogdet`."""
        if self.n == 0:
            lead = self.batch_shape
            return SlogdetResult(jnp.ones(lead, self.dtype), jnp.zeros(lead, real_dtype(self.dtype)))
        return SlogdetResult(*self._batched_call(
            "LUFactor.slogdet", lambda t: _token_slogdet(t, self.dtype)))

    def logabsdet(self):
        """log |det A| of the factored matrix."""
        return self.slogdet()[1]


@functools.partial(jax.jit, static_argnums=(2, 3))
def _token_solve(token, b, trans, factor_dtype):
    dtype = result_dtype(factor_dtype, b)
    trans = _system(trans, factor_dtype)

    def run(system, r):
        return ops.token_solve(trans=system)(token, r)

    # The token carries no derivative; only b's enters.
    return linear_solve(run, trans, b.astype(dtype), _TRANSPOSED)


@functools.partial(jax.jit, static_argnums=1)
def _token_slogdet(token, dtype):
    return ops.token_slogdet(dtype=dtype)(token)


def lu_factor(A, method="auto", on_failure="raise"):
    """Factorizes A once and returns an `LUFactor` for later solves and
    determinants; every call holds a new factor (bounded: see `LUFactor`).
    Gradients do not flow through a factor: use `lu_solve` to differentiate
    in the matrix values. Solver failures raise one of `morvane.SolverError`
    (see `lu_solve`); with `on_failure="nan"` a singular matrix gives a
    factor that solves to NaN and whose slogdet is (0, -inf). `method` as
    in `lu_solve`."""
    where = "morvane.lu_factor"
    m = as_coo(A, where)
    method = check_method(method, where)
    code = check_on_failure(on_failure, where)
    return LUFactor.of_matrix(m, lambda: _factor(m.rows, m.cols, m.values, m.n, method, code))


@functools.partial(jax.jit, static_argnums=(3, 4, 5))
def _factor(rows, cols, values, n, method, on_failure):
    values = no_derivative(
        values, "morvane.lu_factor: a factor token carries no derivative; differentiate "
        "morvane.lu_solve instead")
    return ops.factor(n=n, method=method, on_failure=on_failure)(rows, cols, values)
