"""Dtype and shape checks shared by the wrappers.

The handlers take int32 indices and float64 values. Indices of another
integer type are converted explicitly; values must already be float64, so
that nothing is ever computed in lower precision behind the caller's back.
"""

import jax
import jax.numpy as jnp
import numpy as np

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def require_x64() -> None:
    if not jax.config.jax_enable_x64:
        raise RuntimeError(
            "morvane computes in float64: enable it with "
            "jax.config.update('jax_enable_x64', True) before calling morvane")


def _array(x):
    # NumPy and JAX arrays (and tracers) pass as they are; lists become NumPy.
    return x if hasattr(x, "dtype") else np.asarray(x)


def is_traced(x) -> bool:
    return isinstance(x, jax.core.Tracer)


def as_index(x, name: str, where: str = "morvane"):
    """int32 index array; other integer dtypes are converted explicitly.
    An index outside the int32 range would wrap around in the conversion:
    a concrete one is refused here, a traced one becomes -1, which the
    solvers refuse as out of range."""
    x = _array(x)
    dtype = np.dtype(x.dtype)
    if not np.issubdtype(dtype, np.integer):
        raise TypeError(f"{where}: {name} must hold integer indices, got {dtype}")
    if dtype == np.int32:
        return x
    if np.can_cast(dtype, np.int32):
        return x.astype(np.int32)
    if is_traced(x):
        outside = x > INT32_MAX
        if np.issubdtype(dtype, np.signedinteger):
            outside = outside | (x < INT32_MIN)
        return jnp.where(outside, -1, x).astype(np.int32)
    _check_int32_range(np.asarray(x), name, where)
    return x.astype(np.int32)


def _check_int32_range(values, name, where):
    if values.size == 0:
        return
    lo, hi = values.min(), values.max()
    if lo < INT32_MIN or hi > INT32_MAX:
        bad = lo if lo < INT32_MIN else hi
        raise ValueError(
            f"{where}: {name} holds the index {int(bad)}, outside the int32 range of the "
            "solvers' indices")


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
