"""Cholesky custom calls: solves, log-determinants, factor tokens."""

from .._checks import as_token, as_f64
from ._call import coo_operands, f64, ffi_call, i64



def solve(ai, aj, ax, b, mode=0):
    """x with A x = b (or another CHOLMOD system, `mode` 0..8); b is (n) or (n, k)."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    b = as_f64(b, "b")
    return ffi_call("solve_f64", f64(b.shape), ai, aj, ax, b, mode=mode)


def solve_batched(ai, aj, ax, b, mode=0):
    """Batched solve: Ax is (batch, nnz), b is (batch, n) or (batch, n, k)."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    b = as_f64(b, "b")
    return ffi_call("solve_batched_f64", f64(b.shape), ai, aj, ax, b, mode=mode)


def logdet(ai, aj, ax, n):
    """log det A as a float64 scalar."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    return ffi_call("logdet_f64", f64(()), ai, aj, ax, n=n)


def factor(ai, aj, ax, n):
    """Holds the factorization of A; returns its int64[2] token."""
    ai, aj, ax = coo_operands(ai, aj, ax)
    return ffi_call("factor_f64", i64((2,)), ai, aj, ax, n=n)


def solve_factor(token, b, mode=0):
    """Solve with the factor a token names."""
    b = as_f64(b, "b")
    return ffi_call("solve_factor_f64", f64(b.shape), as_token(token), b, mode=mode)


def solve_factor_batched(token, b, mode=0):
    """Batched token solve: token (2) shared or (batch, 2); b (batch, n[, k])."""
    b = as_f64(b, "b")
    return ffi_call("solve_factor_batched_f64", f64(b.shape), as_token(token), b, mode=mode)


def logdet_factor(token):
    """log det of the matrix whose factor a token names."""
    return ffi_call("logdet_factor_f64", f64(()), as_token(token))


def logdet_factor_batched(tokens):
    """One log-determinant per row of a (batch, 2) token array."""
    tokens = as_token(tokens, "tokens")
    return ffi_call("logdet_factor_batched_f64", f64(tokens.shape[:1]), tokens)
