"""The LDL^T extension calls (MUMPS): every value dtype, one matrix or a
batch of value sets (Ax of shape (nnz) or (batch, nnz)), the matrix by its
upper triangle (complex values as a complex symmetric matrix), int32[4]
factor tokens, int32 (positive, negative, zero) inertia counts. Result
dtypes are chosen by the caller: x must be complex when A or b is, sign
when A is, logabsdet is real."""

import numpy as np

from .._checks import as_index
from ._call import ffi_call
from ._call import result as _shape


def solve(ai, aj, ax, b, x_dtype):
    """x with A x = b; b is (n)/(n, k), or (batch, n[, k]) with a
    (batch, nnz) Ax."""
    return ffi_call("ldl_solve", _shape(b.shape, x_dtype), as_index(ai, "Ai"),
                    as_index(aj, "Aj"), ax, b)


def slogdet(ai, aj, ax, n, sign_dtype, log_dtype):
    """(sign, log |det A|), scalars or one per row of a (batch, nnz) Ax."""
    lead = ax.shape[:-1]
    return tuple(ffi_call("ldl_slogdet", (_shape(lead, sign_dtype), _shape(lead, log_dtype)),
                          as_index(ai, "Ai"), as_index(aj, "Aj"), ax, n=n))


def inertia(ai, aj, ax, n):
    """int32 (positive, negative, zero) counts, (3) or (batch, 3)."""
    return ffi_call("ldl_inertia", _shape((*ax.shape[:-1], 3), np.int32), as_index(ai, "Ai"),
                    as_index(aj, "Aj"), ax, n=n)


def factor(ai, aj, ax, n):
    """int32[4] token of the held factorization, (batch, 4) for a batch."""
    return ffi_call("ldl_factor", _shape((*ax.shape[:-1], 4), np.int32), as_index(ai, "Ai"),
                    as_index(aj, "Aj"), ax, n=n)


def token_solve(token, b, x_dtype):
    """Solve with the factor a token (4) names, or one per item of a
    (batch, 4) token with a (batch, n[, k]) b."""
    return ffi_call("ldl_token_solve", _shape(b.shape, x_dtype), token, b)


def token_slogdet(token, sign_dtype, log_dtype):
    lead = token.shape[:-1]
    return tuple(ffi_call("ldl_token_slogdet", (_shape(lead, sign_dtype), _shape(lead, log_dtype)),
                          token))


def token_inertia(token):
    return ffi_call("ldl_token_inertia", _shape((*token.shape[:-1], 3), np.int32), token)
