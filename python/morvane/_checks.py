"""Dtype and shape checks shared by the wrappers.

Indices are int32; indices of another integer type are converted
explicitly. The public functions take float32, float64, complex64 and
complex128 values (the native layer computes in double precision and
narrows results).
"""

import jax
import jax.numpy as jnp
import numpy as np

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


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


VALUE_DTYPES = tuple(np.dtype(t) for t in (np.float32, np.float64, np.complex64, np.complex128))


def canonical_dtype(x) -> np.dtype:
    """The dtype JAX gives an array (or a dtype): float64 becomes float32
    when 64-bit types are disabled."""
    return np.dtype(jax.dtypes.canonicalize_dtype(getattr(x, "dtype", x)))


def as_values(x, name: str, where: str = "morvane"):
    """A value array of float32, float64, complex64 or complex128; integer,
    boolean and half-precision values are refused rather than converted."""
    x = _array(x)
    if canonical_dtype(x) not in VALUE_DTYPES:
        raise TypeError(
            f"{where}: {name} has dtype {np.dtype(x.dtype)}; morvane takes float32, float64, "
            "complex64 or complex128 values")
    return x


def result_dtype(*arrays) -> np.dtype:
    """The promotion of the dtypes of arrays (or dtypes), as JAX represents
    it."""
    return np.dtype(jax.dtypes.canonicalize_dtype(np.result_type(*(canonical_dtype(a) for a in arrays))))


def real_dtype(dtype) -> np.dtype:
    """float32 for float32/complex64, float64 for float64/complex128."""
    return np.dtype(np.finfo(np.dtype(dtype)).dtype)
