"""Dtype and shape checks shared by the wrappers.

The handlers take int32 indices and float64 values. Indices of another
integer type are converted explicitly; values must already be float64, so
that nothing is ever computed in lower precision behind the caller's back.
"""

import jax
import numpy as np


def require_x64() -> None:
    if not jax.config.jax_enable_x64:
        raise RuntimeError(
            "morvane computes in float64: enable it with "
            "jax.config.update('jax_enable_x64', True) before calling morvane")


def _array(x):
    # NumPy and JAX arrays (and tracers) pass as they are; lists become NumPy.
    return x if hasattr(x, "dtype") else np.asarray(x)


def as_index(x, name: str, where: str = "morvane"):
    """int32 index array; other integer dtypes are converted explicitly."""
    x = _array(x)
    dtype = np.dtype(x.dtype)
    if not np.issubdtype(dtype, np.integer):
        raise TypeError(f"{where}: {name} must hold integer indices, got {dtype}")
    return x if dtype == np.int32 else x.astype(np.int32)


def as_values(x, name: str, where: str = "morvane"):
    """float64 array; any other dtype is refused."""
    require_x64()
    x = _array(x)
    dtype = np.dtype(x.dtype)
    if dtype != np.float64:
        raise TypeError(
            f"{where}: {name} must be float64, got {dtype}; morvane never computes "
            "in lower precision")
    return x


def as_token(x, name: str = "token"):
    require_x64()
    x = _array(x)
    dtype = np.dtype(x.dtype)
    if dtype != np.int64:
        raise TypeError(f"morvane: {name} must be int64, got {dtype}")
    return x
