"""Cholesky extension calls. Each takes values of any accepted dtype and one
matrix (Ax of shape (nnz)) or a batch of value sets on one pattern (Ax of
shape (batch, nnz), right-hand sides and tokens with the same leading
axis), so one wrapper serves the single and the batched form."""

import numpy as np

from .._inputs import as_values, real_dtype, result_dtype
from ._call import any_coo_operands, ffi_call, result


def _spans(mode_chain, chain_lens):
    return (np.asarray(mode_chain, dtype=np.int64).reshape(-1),
            np.asarray(chain_lens, dtype=np.int64).reshape(-1))


def solve(ai, aj, ax, b, mode=0):
    """x for solve system `mode` of A; b is (n)/(n, k), with Ax's batch axis."""
    ai, aj, ax = any_coo_operands(ai, aj, ax)
    b = as_values(b, "b")
    return ffi_call("chol_solve", result(b.shape, result_dtype(ax, b)), ai, aj, ax, b, mode=mode)


def logdet(ai, aj, ax, n):
    """log det A (real, in the precision of the values), one per value set."""
    ai, aj, ax = any_coo_operands(ai, aj, ax)
    return ffi_call("chol_logdet", result(ax.shape[:-1], real_dtype(result_dtype(ax))),
                    ai, aj, ax, n=n)


def factor(ai, aj, ax, n):
    """Holds the factorization of each value set; int32[4] tokens."""
    ai, aj, ax = any_coo_operands(ai, aj, ax)
    return ffi_call("chol_factor", result((*ax.shape[:-1], 4), np.int32), ai, aj, ax, n=n)


def token_solve(token, b, dtype, mode=0):
    """Solve with the factors that tokens name; `dtype` is the result's (it
    is complex when the factor or b is)."""
    b = as_values(b, "b")
    return ffi_call("chol_token_solve", result(b.shape, dtype), token, b, mode=mode)


def token_logdet(token, dtype):
    """log det of the factored matrices, as `dtype`."""
    return ffi_call("chol_token_logdet", result(token.shape[:-1], dtype), token)


def selinv(ai, aj, ax, n, diag_only=False):
    """(Z, log det A) per value set from one factorization: Z is A^-1 at the
    entries (Ai[k], Aj[k]) in Ax's dtype, or with `diag_only` the n diagonal
    entries of A^-1 (real)."""
    ai, aj, ax = any_coo_operands(ai, aj, ax)
    dtype = result_dtype(ax)
    lead = ax.shape[:-1]
    z = result((*lead, n), real_dtype(dtype)) if diag_only else result(ax.shape, dtype)
    return ffi_call("chol_selinv", (z, result(lead, real_dtype(dtype))), ai, aj, ax, n=n,
                    diag_only=int(bool(diag_only)))


def token_diag_inv(token, n, dtype):
    """The diagonal of A^-1 (n, real `dtype`) for the factors tokens name."""
    return ffi_call("chol_token_diag_inv", result((*token.shape[:-1], n), dtype), token, n=n)


def chain(ai, aj, ax, rhs_list, mode_chain, chain_lens, want_logdet, n):
    """One factorization per value set, then rhs_list[k] through its chain
    of solve systems; the results, then log det A when asked for."""
    ai, aj, ax = any_coo_operands(ai, aj, ax)
    rhs = [as_values(b, "rhs") for b in rhs_list]
    results = [result(b.shape, result_dtype(ax, b)) for b in rhs]
    if want_logdet:
        results.append(result(ax.shape[:-1], real_dtype(result_dtype(ax))))
    modes, lens = _spans(mode_chain, chain_lens)
    return ffi_call("chol_chain", results, ai, aj, ax, *rhs, mode_chain=modes,
                    chain_lens=lens, want_logdet=int(bool(want_logdet)), n=n)


def updown(ai, aj, ax, C, b, mode=0, downdate=False):
    """(x, log det) for (A +- C C') x = b with real A and C."""
    ai, aj, ax = any_coo_operands(ai, aj, ax)
    C = as_values(C, "C")
    b = as_values(b, "b")
    dtype = result_dtype(ax, C, b)
    return ffi_call("chol_updown", (result(b.shape, dtype), result((), real_dtype(dtype))),
                    ai, aj, ax, C, b, mode=mode, downdate=int(bool(downdate)))
