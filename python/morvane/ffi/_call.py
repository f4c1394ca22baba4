import jax
import numpy as np

from .._registry import register_handlers, target_name


def ffi_call(handler: str, results, *operands, **attrs):
    """Calls handler `handler`; integer attributes are passed as int64."""
    register_handlers()
    attrs = {k: (np.int64(v) if not isinstance(v, np.ndarray) else v) for k, v in attrs.items()}
    return jax.ffi.ffi_call(target_name(handler), results)(*operands, **attrs)


def f64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), np.float64)


def i64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), np.int64)
