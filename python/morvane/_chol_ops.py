"""Cholesky custom calls as functions that work under jit and any vmap.

Each builder takes the static attributes and returns the operation, cached
so that repeated traces reuse one function object.
"""

import functools

from ._batching import batchable
from .ffi import cholesky as ffi
from .ffi import cholesky_extra as extra


@functools.lru_cache(maxsize=None)
def solve_op(mode: int):
    return batchable(
        lambda ai, aj, ax, b: ffi.solve(ai, aj, ax, b, mode=mode),
        lambda ai, aj, ax, b: ffi.solve_batched(ai, aj, ax, b, mode=mode))


def _logdet_batched(n):
    # One log-determinant per value row: a chain call with no right-hand sides.
    def run(ai, aj, ax):
        (ld,) = extra.factor_solve_batched(ai, aj, ax, [], (), (), True, n)
        return ld
    return run


@functools.lru_cache(maxsize=None)
def logdet_op(n: int):
    return batchable(lambda ai, aj, ax: ffi.logdet(ai, aj, ax, n), _logdet_batched(n))


@functools.lru_cache(maxsize=None)
def factor_op(n: int):
    return batchable(lambda ai, aj, ax: ffi.factor(ai, aj, ax, n))


@functools.lru_cache(maxsize=None)
def token_solve_op(mode: int):
    return batchable(
        lambda t, b: ffi.solve_factor(t, b, mode=mode),
        lambda t, b: ffi.solve_factor_batched(t, b, mode=mode),
        num_pattern=0)


@functools.lru_cache(maxsize=None)
def token_logdet_op():
    return batchable(ffi.logdet_factor, ffi.logdet_factor_batched, num_pattern=0)


@functools.lru_cache(maxsize=None)
def selinv_op(n: int):
    return batchable(lambda ai, aj, ax: extra.selinv(ai, aj, ax, n))


@functools.lru_cache(maxsize=None)
def chain_op(mode_chain: tuple, chain_lens: tuple, want_logdet: bool, n: int):
    def single(ai, aj, ax, *rhs):
        return tuple(extra.factor_solve(ai, aj, ax, rhs, mode_chain, chain_lens, want_logdet, n))

    def batched(ai, aj, ax, *rhs):
        return tuple(extra.factor_solve_batched(ai, aj, ax, rhs, mode_chain, chain_lens,
                                                want_logdet, n))

    return batchable(single, batched)


@functools.lru_cache(maxsize=None)
def updown_op(mode: int, downdate: bool):
    return batchable(lambda ai, aj, ax, c, b: tuple(
        extra.updown_solve(ai, aj, ax, c, b, mode=mode, downdate=downdate)))
