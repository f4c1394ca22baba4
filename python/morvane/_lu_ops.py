"""LU custom calls as functions that work under jit and any vmap."""

import functools

from ._batching import batchable
from .ffi import lu as ffi


@functools.lru_cache(maxsize=None)
def solve_op(trans: bool):
    t = int(trans)
    return batchable(
        lambda ai, aj, ax, b: ffi.lu_solve(ai, aj, ax, b, trans=t),
        lambda ai, aj, ax, b: ffi.lu_solve_batched(ai, aj, ax, b, trans=t))


@functools.lru_cache(maxsize=None)
def logabsdet_op(n: int):
    return batchable(lambda ai, aj, ax: ffi.lu_logdet(ai, aj, ax, n),
                     lambda ai, aj, ax: ffi.lu_logdet_batched(ai, aj, ax, n))


@functools.lru_cache(maxsize=None)
def factor_op(n: int):
    return batchable(lambda ai, aj, ax: ffi.lu_factor(ai, aj, ax, n))


@functools.lru_cache(maxsize=None)
def token_solve_op(trans: bool):
    t = int(trans)
    return batchable(
        lambda tok, b: ffi.lu_solve_factor(tok, b, trans=t),
        lambda tok, b: ffi.lu_solve_factor_batched(tok, b, trans=t),
        num_pattern=0)


@functools.lru_cache(maxsize=None)
def token_logabsdet_op():
    return batchable(ffi.lu_logdet_factor, ffi.lu_logdet_factor_batched, num_pattern=0)
