"""The result type of the slogdet functions: `jnp.linalg.slogdet`'s own, a
named tuple (sign, logabsdet), so that code written for one takes the
other."""

from typing import NamedTuple

try:
    from jax._src.numpy.linalg import SlogdetResult
except ImportError:  # pragma: no cover - JAX keeps it private; the same fields otherwise
    class SlogdetResult(NamedTuple):
        sign: object
        logabsdet: object

__all__ = ["SlogdetResult"]
