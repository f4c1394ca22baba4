"""Cholesky custom calls as functions that work under jit and any vmap.

The extension calls take one matrix or a batch of value sets alike, so each
operation's batched form is the call itself with a leading batch axis on
every value operand. Each builder takes the static attributes and returns
the operation, cached so that repeated traces reuse one function object.
"""

import functools

from ._batching import batchable
from .ffi import cholesky_ext as ext


def _same_call(fn, num_pattern=2):
    return batchable(fn, fn, num_pattern=num_pattern)


@functools.lru_cache(maxsize=None)
def solve_op(mode: int):
    return _same_call(lambda ai, aj, ax, b: ext.solve(ai, aj, ax, b, mode=mode))


@functools.lru_cache(maxsize=None)
def logdet_op(n: int):
    return _same_call(lambda ai, aj, ax: ext.logdet(ai, aj, ax, n))


@functools.lru_cache(maxsize=None)
def factor_op(n: int):
    return _same_call(lambda ai, aj, ax: ext.factor(ai, aj, ax, n))


@functools.lru_cache(maxsize=None)
def token_solve_op(mode: int, dtype):
    return _same_call(lambda t, b: ext.token_solve(t, b, dtype, mode=mode), num_pattern=0)


@functools.lru_cache(maxsize=None)
def token_logdet_op(dtype):
    return _same_call(lambda t: ext.token_logdet(t, dtype), num_pattern=0)


@functools.lru_cache(maxsize=None)
def selinv_op(n: int, diag_only: bool = False):
    """(Z, log det A): the selected inverse (or A^-1's diagonal) and the log
    determinant from one factorization."""
    return _same_call(lambda ai, aj, ax: tuple(ext.selinv(ai, aj, ax, n, diag_only)))


@functools.lru_cache(maxsize=None)
def selinv_tangent_op(n: int, mirrored: bool):
    """dZ = -(A^-1 dA A^-1) at A's entries for tangents dAx of Ax's shape."""
    return _same_call(lambda ai, aj, ax, dax: ext.selinv_tangent(ai, aj, ax, dax, n, mirrored))


@functools.lru_cache(maxsize=None)
def token_diag_inv_op(n: int, dtype):
    return _same_call(lambda t: ext.token_diag_inv(t, n, dtype), num_pattern=0)


@functools.lru_cache(maxsize=None)
def chain_op(mode_chain: tuple, chain_lens: tuple, want_logdet: bool, n: int):
    return _same_call(lambda ai, aj, ax, *rhs: tuple(
        ext.chain(ai, aj, ax, rhs, mode_chain, chain_lens, want_logdet, n)))


@functools.lru_cache(maxsize=None)
def updown_op(mode: int, downdate: bool):
    return batchable(lambda ai, aj, ax, c, b: tuple(
        ext.updown(ai, aj, ax, c, b, mode=mode, downdate=downdate)))
