"""LDL^T extension calls as functions that work under jit and any vmap. The
static arguments (result dtypes, dimension) pick the call; the batched form
of each is the same call with a leading batch axis."""

import functools

from ._batching import batchable
from .ffi import ldl_ext as ffi


@functools.lru_cache(maxsize=None)
def solve_op(x_dtype):
    def run(ai, aj, ax, b):
        return ffi.solve(ai, aj, ax, b, x_dtype)
    return batchable(run, run)


@functools.lru_cache(maxsize=None)
def slogdet_op(n: int, sign_dtype, log_dtype):
    def run(ai, aj, ax):
        return ffi.slogdet(ai, aj, ax, n, sign_dtype, log_dtype)
    return batchable(run, run)


@functools.lru_cache(maxsize=None)
def inertia_op(n: int):
    def run(ai, aj, ax):
        return ffi.inertia(ai, aj, ax, n)
    return batchable(run, run)


@functools.lru_cache(maxsize=None)
def factor_op(n: int):
    def run(ai, aj, ax):
        return ffi.factor(ai, aj, ax, n)
    return batchable(run, run)


@functools.lru_cache(maxsize=None)
def token_solve_op(x_dtype):
    def run(token, b):
        return ffi.token_solve(token, b, x_dtype)
    return batchable(run, run, num_pattern=0)


@functools.lru_cache(maxsize=None)
def token_slogdet_op(sign_dtype, log_dtype):
    def run(token):
        return ffi.token_slogdet(token, sign_dtype, log_dtype)
    return batchable(run, run, num_pattern=0)


@functools.lru_cache(maxsize=None)
def token_inertia_op():
    def run(token):
        return ffi.token_inertia(token)
    return batchable(run, run, num_pattern=0)
