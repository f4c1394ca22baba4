"""Cholesky custom calls as functions that work under jit and any vmap.

Each builder takes the static attributes and returns the operation, cached
so that repeated traces reuse one function object.
"""

import functools

import numpy as np

from ._batching import batchable
from .ffi import cholesky as ffi
from .ffi._call import f64, ffi_call

_EMPTY = np.zeros(0, np.int64)


@functools.lru_cache(maxsize=None)
def solve_op(mode: int):
    return batchable(
        lambda ai, aj, ax, b: ffi.solve(ai, aj, ax, b, mode=mode),
        lambda ai, aj, ax, b: ffi.solve_batched(ai, aj, ax, b, mode=mode))


def _logdet_batched(n):
    # One log-determinant per value row: a chain call with no right-hand sides.
    def run(ai, aj, ax):
        (ld,) = ffi_call("factor_solve_batched_f64", [f64(ax.shape[:1])], ai, aj, ax,
                         mode_chain=_EMPTY, chain_lens=_EMPTY, want_logdet=1, n=n)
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
    return batchable(lambda ai, aj, ax: ffi_call("selinv_f64", f64(ax.shape), ai, aj, ax, n=n))


def _chain_call(handler, mode_chain, chain_lens, want_logdet, n):
    def run(ai, aj, ax, *rhs):
        results = [f64(r.shape) for r in rhs]
        if want_logdet:
            results.append(f64(ax.shape[:-1]))
        out = ffi_call(handler, results, ai, aj, ax, *rhs,
                       mode_chain=np.asarray(mode_chain, np.int64),
                       chain_lens=np.asarray(chain_lens, np.int64),
                       want_logdet=int(want_logdet), n=n)
        return tuple(out)
    return run


@functools.lru_cache(maxsize=None)
def chain_op(mode_chain: tuple, chain_lens: tuple, want_logdet: bool, n: int):
    args = (mode_chain, chain_lens, want_logdet, n)
    return batchable(_chain_call("factor_solve_f64", *args),
                     _chain_call("factor_solve_batched_f64", *args))


@functools.lru_cache(maxsize=None)
def updown_op(mode: int, downdate: bool):
    def run(ai, aj, ax, c, b):
        x, ld = ffi_call("updown_solve_f64", (f64(b.shape), f64(())), ai, aj, ax, c, b,
                         mode=mode, downdate=int(downdate))
        return x, ld
    return batchable(run)
