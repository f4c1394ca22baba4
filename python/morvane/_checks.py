"""Dtype and shape checks shared by the wrappers.

The handlers take int32 indices and float64 values. Indices of another
integer type are converted explicitly; values must already be float64, so
that nothing is ever computed in lower precision behind the caller's back.
"""

import jax
import jax.numpy as jnp
import numpy as np


def _dtype(x):
    return np.dtype(x.dtype if hasattr(x, "dtype") else np.asarray(x).dtype)


def require_x64() -> None:
    if not jax.config.jax_enable_x64:
        raise RuntimeError(
            "morvane computes in float64: enable it with "
            "jax.config.update('jax_enable_x64', True) before calling morvane")


def as_index(x, name: str):
    """int32 index array; other integer dtypes are converted explicitly."""
    dtype = _dtype(x)
    if not np.issubdtype(dtype, np.integer):
        raise TypeError(f"morvane: {name} must hold integers (int32), got {dtype}")
    return jnp.asarray(x, dtype=jnp.int32)


def as_values(x, name: str):
    """float64 array; any other dtype is refused."""
    require_x64()
    dtype = _dtype(x)
    if dtype != np.float64:
        raise TypeError(f"morvane: {name} must be float64, got {dtype}")
    return jnp.asarray(x)


def as_token(x, name: str = "token"):
    require_x64()
    dtype = _dtype(x)
    if dtype != np.int64:
        raise TypeError(f"morvane: {name} must be int64, got {dtype}")
    return jnp.asarray(x)
