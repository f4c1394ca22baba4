"""KLU custom calls for general square sparse matrices: solves, log |det A|,
factor tokens. `trans` nonzero solves with the transpose of A."""

from .._checks import as_token, as_f64
from ._call import coo_operands, f64, ffi_call, i64



def lu_solve(ai, aj, ax, b, trans=0):
    """x with A x = b (A^T x = b when `trans`); b is (n) or (n, k)."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    b = as_f64(b, "b")
    return ffi_call("lu_solve_f64", f64(b.shape), ai, aj, ax, b, trans=trans)


def lu_solve_batched(ai, aj, ax, b, trans=0):
    """Batched solve: Ax is (batch, nnz), b is (batch, n) or (batch, n, k)."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    b = as_f64(b, "b")
    return ffi_call("lu_solve_batched_f64", f64(b.shape), ai, aj, ax, b, trans=trans)


def lu_factor(ai, aj, ax, n):
    """Holds the LU factorization of A; returns its int64[2] token."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    return ffi_call("lu_factor_f64", i64((2,)), ai, aj, ax, n=n)


def lu_solve_factor(token, b, trans=0):
    """Solve with the factorization a token names."""
    b = as_f64(b, "b")
    return ffi_call("lu_solve_factor_f64", f64(b.shape), as_token(token), b, trans=trans)


def lu_solve_factor_batched(token, b, trans=0):
    """Batched token solve: token (2) shared or (batch, 2); b (batch, n[, k])."""
    b = as_f64(b, "b")
    return ffi_call("lu_solve_factor_batched_f64", f64(b.shape), as_token(token), b,
                    trans=trans)


def lu_logdet(ai, aj, ax, n):
    """log |det A| as a float64 scalar (the sign is not computed)."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    return ffi_call("lu_logdet_f64", f64(()), ai, aj, ax, n=n)


def lu_logdet_batched(ai, aj, ax, n):
    """One log |det A| per row of a (batch, nnz) Ax."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    return ffi_call("lu_logdet_batched_f64", f64(ax.shape[:1]), ai, aj, ax, n=n)


def lu_logdet_factor(token):
    """log |det A| of the matrix whose factorization a token names."""
    return ffi_call("lu_logdet_factor_f64", f64(()), as_token(token))


def lu_logdet_factor_batched(tokens):
    """One log |det A| per row of a (batch, 2) token array."""
    tokens = as_token(tokens, "tokens")
    return ffi_call("lu_logdet_factor_batched_f64", f64(tokens.shape[:1]), tokens)
