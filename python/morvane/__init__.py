"""Sparse direct solvers for JAX on the CPU: CHOLMOD sparse Cholesky and KLU
sparse LU as XLA FFI custom calls."""

import morvane_cpp

from ._registry import register_handlers
from .ffi import cholesky as _chol_ffi

register_handlers()

# Cache controls of the native module.
from morvane_cpp import (  # noqa: E402
    cache_size,
    clear_cache,
    factorization_count,
    set_lu_cache_size,
    set_num_cache_size,
    set_supernodal,
)

__all__ = [
    "cache_size", "clear_cache", "factorization_count", "set_lu_cache_size",
    "set_num_cache_size", "set_supernodal", "register_handlers",
]
