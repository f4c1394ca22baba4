"""The LU extension calls: every value dtype, one matrix or a batch of value
sets (Ax of shape (nnz) or (batch, nnz)), int32[4] factor tokens. `trans` is
0 (A), 1 (A^T) or 2 (A^H); `method` 0 (the pattern's automatic choice of
engine), 1 (KLU) or 2 (UMFPACK). Result dtypes are chosen by the caller: x must be
complex when A or b is, sign when A is, logabsdet is real."""

import numpy as np

from .._checks import as_index
from ._call import ffi_call
from ._call import result as _shape


def solve(ai, aj, ax, b, x_dtype, trans=0, method=0):
    """x with A x = b (or A^T, A^H); b is (n)/(n, k), or (batch, n[, k])
    with a (batch, nnz) Ax."""
    return ffi_call("lu_solve", _shape(b.shape, x_dtype), as_index(ai, "Ai"),
                    as_index(aj, "Aj"), ax, b, trans=trans, method=method)


def slogdet(ai, aj, ax, n, sign_dtype, log_dtype, method=0):
    """(sign, log |det A|), scalars or one per row of a (batch, nnz) Ax."""
    lead = ax.shape[:-1]
    return tuple(ffi_call("lu_slogdet", (_shape(lead, sign_dtype), _shape(lead, log_dtype)),
                          as_index(ai, "Ai"), as_index(aj, "Aj"), ax, n=n, method=method))


def factor(ai, aj, ax, n, method=0):
    """int32[4] token of the held factorization, (batch, 4) for a batch."""
    return ffi_call("lu_factor", _shape((*ax.shape[:-1], 4), np.int32), as_index(ai, "Ai"),
                    as_index(aj, "Aj"), ax, n=n, method=method)


def token_solve(token, b, x_dtype, trans=0):
    """Solve with the factor a token (4) names, or one per item of a
    (batch, 4) token with a (batch, n[, k]) b."""
    return ffi_call("lu_token_solve", _shape(b.shape, x_dtype), token, b, trans=trans)


def token_slogdet(token, sign_dtype, log_dtype):
    lead = token.shape[:-1]
    return tuple(ffi_call("lu_token_slogdet", (_shape(lead, sign_dtype), _shape(lead, log_dtype)),
                          token))


def selinv(ai, aj, ax, n, z_dtype, sign_dtype, log_dtype, method=0):
    """(Z, sign, log |det A|) from one factorization per value set: Z[e] is
    (A^-1)(Aj[e], Ai[e]), shaped like Ax."""
    lead = ax.shape[:-1]
    return tuple(ffi_call("lu_selinv", (_shape(ax.shape, z_dtype), _shape(lead, sign_dtype),
                                        _shape(lead, log_dtype)),
                          as_index(ai, "Ai"), as_index(aj, "Aj"), ax, n=n, method=method))


def token_selinv(token, nnz, z_dtype, sign_dtype, log_dtype):
    """The same from held factors: Z is (nnz) per token, nnz the entries of
    the factored matrix."""
    lead = token.shape[:-1]
    return tuple(ffi_call("lu_token_selinv", (_shape((*lead, nnz), z_dtype),
                                              _shape(lead, sign_dtype), _shape(lead, log_dtype)),
                          token, nnz=nnz))
