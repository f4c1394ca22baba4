import jax
import numpy as np

from .._inputs import as_index, as_values
from .._registry import register_handlers, target_name


def _all_empty(results) -> bool:
    shapes = [r.shape for r in jax.tree_util.tree_leaves(results)]
    return all(0 in shape for shape in shapes)


def ffi_call(handler: str, results, *operands, **attrs):
    """Calls handler `handler`; integer attributes are passed as int64."""
    register_handlers()
    attrs = {k: (np.int64(v) if not isinstance(v, np.ndarray) else v) for k, v in attrs.items()}
    # XLA drops a call whose results are all empty; marking it as having a
    # side effect keeps it, so that its checks (a bad index in an empty
    # batch, say) still run.
    return jax.ffi.ffi_call(target_name(handler), results,
                            has_side_effect=_all_empty(results))(*operands, **attrs)


def any_coo_operands(ai, aj, ax):
    """int32 indices and values of any accepted dtype, for the extension
    calls."""
    return as_index(ai, "Ai"), as_index(aj, "Aj"), as_values(ax, "Ax")


def result(shape, dtype):
    return jax.ShapeDtypeStruct(tuple(shape), dtype)
